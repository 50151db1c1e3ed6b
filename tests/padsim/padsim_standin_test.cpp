// A small hidapi client against the emulator: linked with the real hidapi, run with
// LD_PRELOAD=libhidapi-padsim.so so that the stand-in takes its calls.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <hidapi.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <set>
#include <string>
#include <thread>

#include <json/json.h>

#include "PadSim.h"
#include "PadTestHost.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the low byte of each wide character, which is enough for the ASCII texts these tests
// compare. A null pointer gives an empty string.
std::string narrow(const wchar_t* w) {
    std::string s;
    for (; w && *w; ++w) s.push_back(static_cast<char>(*w));
    return s;
}

// Fixture for tests that call hidapi functions, with a pad behind them. The preloaded library
// finds the pad through INKWISE_PADSIM_SOCKET.
class StandIn : public ::testing::Test {
protected:
    void SetUp() override {
        Dl_info info;
        // dladdr names the shared object that supplies hid_enumerate. If that is not the padsim
        // library, the calls would go to real devices, so the test fails with instructions.
        ASSERT_TRUE(dladdr(reinterpret_cast<void*>(&hid_enumerate), &info) && info.dli_fname);
        if (std::string(info.dli_fname).find("hidapi-padsim") == std::string::npos)
            FAIL() << "hid_enumerate comes from " << info.dli_fname << ": run with LD_PRELOAD=libhidapi-padsim.so";
        padsim::Options o;
        o.socketPath = padsim::PadSim::makeSocketPath("standin");
        o.uevents = false;
        o.log = [](const std::string&) {};
        pad = std::make_unique<padsim::PadSim>(o);
        std::string err;
        ASSERT_TRUE(pad->start(&err)) << err;
        // The variable must be set before hid_init so that the library finds this test's pad.
        setenv("INKWISE_PADSIM_SOCKET", o.socketPath.c_str(), 1);
        ASSERT_EQ(0, hid_init());
    }
    void TearDown() override {
        // hid_exit runs before the pad stops, while the library's connections can still end
        // cleanly.
        hid_exit();
        if (pad) pad->stop();
    }

    // Writes a hand-built single-report request.
    bool writeRequest(hid_device* dev, uint16_t cmd, const std::string& json) {
        // Flag 0x0001 marks a message that fits in one report. A full report write returns 1025;
        // any other count is a failure.
        padtest::Bytes r = padtest::hostReport(cmd, 0x0001, 0, json.data(), json.size());
        return hid_write(dev, r.data(), r.size()) == 1025;
    }
    // Reads reports until a whole message is there.
    bool readMessage(hid_device* dev, padtest::InMessage* m, int timeoutMs = 3000) {
        padtest::InAssembler a;
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            unsigned char buf[1025] = {0};
            int n = hid_read_timeout(dev, buf, sizeof buf, 100);
            if (n < 0) return false;
            if (n == 0) continue;
            EXPECT_EQ(1024, n);
            if (a.add(padtest::parseInput(padtest::Bytes(buf, buf + n)), m)) return true;
        }
        return false;
    }

    std::unique_ptr<padsim::PadSim> pad;
};

}  // namespace

TEST_F(StandIn, EnumeratesOpensAndTalks) {
    // Exactly one device must match, with the pad's identity and the USB bus type.
    hid_device_info* devs = hid_enumerate(0x206D, 0x0003);
    ASSERT_NE(nullptr, devs) << narrow(hid_error(nullptr));
    EXPECT_EQ(nullptr, devs->next);
    EXPECT_EQ(0x206D, devs->vendor_id);
    EXPECT_EQ(0x0003, devs->product_id);
    EXPECT_EQ("IW5000000001", narrow(devs->serial_number));
    EXPECT_EQ(INKWISE_PAD_MANUFACTURER, narrow(devs->manufacturer_string));
    EXPECT_EQ(HID_API_BUS_USB, devs->bus_type);
    // The serial is copied before the list is freed, because hid_open needs it afterwards.
    std::wstring serial = devs->serial_number;
    hid_free_enumeration(devs);

    hid_device* dev = hid_open(0x206D, 0x0003, serial.c_str());
    ASSERT_NE(nullptr, dev) << narrow(hid_error(nullptr));
    EXPECT_EQ(0, hid_set_nonblocking(dev, 0));
    wchar_t text[64];
    ASSERT_EQ(0, hid_get_product_string(dev, text, 64));
    EXPECT_EQ("Inkwise SP500 Signature Pad", narrow(text));

    ASSERT_TRUE(writeRequest(dev, 0x1234, R"({"func": "GetDeviceInfo"})"));
    unsigned char buf[1025] = {0};
    // The answer fits in one 1024-byte read with offset 0.
    ASSERT_EQ(1024, hid_read_timeout(dev, buf, sizeof buf, 3000));
    padtest::InReport r = padtest::parseInput(padtest::Bytes(buf, buf + 1024));
    EXPECT_TRUE(r.crcOk);
    EXPECT_EQ(0u, r.offset);
    EXPECT_EQ(0x0001, r.flag) << "one report, application layer";
    EXPECT_NE(0, r.cmd);
    // Everything past the report's declared length must be zero padding.
    EXPECT_EQ(std::string(1024 - r.length, '\0'),
              std::string(reinterpret_cast<char*>(buf) + r.length, 1024 - r.length));
    Json::Value v;
    ASSERT_TRUE(Json::Reader().parse(r.data, v)) << r.data;
    EXPECT_EQ("GetDeviceInfo", v["func"].asString());
    EXPECT_EQ("0", v["ret"].asString());
    EXPECT_EQ(INKWISE_PAD_PCODE, v["PCode"].asString());
    EXPECT_EQ("800", v["SignWidth"].asString());

    // A longer message of the pad comes as several reports in order.
    pad->sendMessage(R"({"func":"TouchInfo","info":[],"pad":")" + std::string(2100, 'p') + R"("})");
    padtest::InMessage m;
    ASSERT_TRUE(readMessage(dev, &m));
    ASSERT_EQ(3u, m.reports.size());
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(1012u * i, m.reports[i].offset);
        EXPECT_EQ(i == 2 ? 0x0001 : 0x0000, m.reports[i].flag);
        EXPECT_EQ(m.reports[0].cmd, m.reports[i].cmd);
        EXPECT_TRUE(m.reports[i].crcOk);
    }
    hid_close(dev);
}

TEST_F(StandIn, UnplugAndPlugAgain) {
    hid_device* dev = hid_open(0x206D, 0x0003, nullptr);
    ASSERT_NE(nullptr, dev) << narrow(hid_error(nullptr));
    unsigned char buf[1025];
    // With no traffic the read times out after 50 ms and returns 0, which shows the device works
    // before the unplug.
    EXPECT_EQ(0, hid_read_timeout(dev, buf, sizeof buf, 50));

    pad->unplug();
    auto t0 = Clock::now();
    // The read must fail soon after the unplug instead of waiting out its 3 s time-out.
    EXPECT_EQ(-1, hid_read_timeout(dev, buf, sizeof buf, 3000));
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000)) << "the read fails at once";
    EXPECT_EQ("device disconnected", narrow(hid_error(dev)));
    // The failure sticks: later reads and writes on the same handle also fail, as a vanished
    // hidraw node would.
    EXPECT_EQ(-1, hid_read_timeout(dev, buf, sizeof buf, 10)) << "and keeps failing";
    padtest::Bytes r = padtest::hostReport(1, 1, 0, "{}", 2);
    EXPECT_EQ(-1, hid_write(dev, r.data(), r.size()));
    hid_close(dev);
    // While unplugged, enumerate and open both find nothing and leave a global error message.
    EXPECT_EQ(nullptr, hid_enumerate(0x206D, 0x0003));
    EXPECT_EQ(nullptr, hid_open(0x206D, 0x0003, nullptr));
    EXPECT_FALSE(narrow(hid_error(nullptr)).empty());

    pad->plug();
    // sync lets the pad re-create its socket before enumeration. Ids of zero match any device.
    pad->sync();
    hid_device_info* devs = hid_enumerate(0, 0);
    ASSERT_NE(nullptr, devs);
    hid_free_enumeration(devs);
    dev = hid_open(0x206D, 0x0003, nullptr);
    ASSERT_NE(nullptr, dev);
    ASSERT_TRUE(writeRequest(dev, 2, R"({"func": "GetDeviceStatus"})"));
    padtest::InMessage m;
    ASSERT_TRUE(readMessage(dev, &m));
    EXPECT_EQ(R"({"func":"GetDeviceStatus","ret":"0"})", m.text);
    hid_close(dev);
}

// As hidapi's hidraw back end: a read with no time-out (-1) or with one ends with -1 and errno
// EINTR when a signal handled without SA_RESTART interrupts it, and the device reads on; a reader
// woken that way for its stop request relies on both.
TEST_F(StandIn, ASignalInterruptsABlockedReadAndTheDeviceReadsOn) {
    hid_device* dev = hid_open(0x206D, 0x0003, nullptr);
    ASSERT_NE(nullptr, dev);
    struct sigaction act {};
    // The handler does nothing. With sa_flags 0, SA_RESTART is not set, so the interrupted read is
    // not restarted. The old action is restored after the loop.
    act.sa_handler = [](int) {};
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    struct sigaction old {};
    ASSERT_EQ(0, sigaction(SIGUSR2, &act, &old));
    for (const int timeoutMs : {-1, 60000}) {
        std::atomic<bool> reading{false};
        // 1 marks that the read is still in progress. The loop below keeps signalling until the
        // reader stores its real result.
        std::atomic<int> result{1};
        std::atomic<int> error{0};
        std::thread reader([&] {
            unsigned char buf[1025];
            reading = true;
            const int n = hid_read_timeout(dev, buf, sizeof buf, timeoutMs);
            // errno is thread-local, so it is saved right after the call, before anything else in
            // this thread can change it.
            error = errno;
            result = n;
        });
        while (!reading) std::this_thread::yield();
        // Sent again until the read ends: one sent before the read started is lost to it.
        while (result == 1) {
            pthread_kill(reader.native_handle(), SIGUSR2);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        reader.join();
        EXPECT_EQ(-1, result.load()) << "time-out " << timeoutMs;
        EXPECT_EQ(EINTR, error.load()) << "time-out " << timeoutMs;
    }
    sigaction(SIGUSR2, &old, nullptr);
    // The device must still answer normally after the two interrupted reads.
    ASSERT_TRUE(writeRequest(dev, 3, R"({"func": "GetDeviceStatus"})"));
    padtest::InMessage m;
    ASSERT_TRUE(readMessage(dev, &m));
    EXPECT_EQ(R"({"func":"GetDeviceStatus","ret":"0"})", m.text);
    hid_close(dev);
}

TEST_F(StandIn, NoMatchTimeOutsAndBadWrites) {
    // Neither the vendor nor the product alone may match, and a serial that differs from the pad's
    // finds nothing.
    EXPECT_EQ(nullptr, hid_enumerate(0x0471, 0x0017));
    EXPECT_EQ(nullptr, hid_enumerate(0x206D, 0x0017));
    EXPECT_EQ(nullptr, hid_open(0x206D, 0x0003, L"OTHER-SERIAL"));
    hid_device* dev = hid_open(0x206D, 0x0003, nullptr);
    ASSERT_NE(nullptr, dev);

    unsigned char buf[1025];
    auto t0 = Clock::now();
    EXPECT_EQ(0, hid_read_timeout(dev, buf, sizeof buf, 100));
    // The read must wait its full 100 ms before returning 0, with 5 ms of slack for timing.
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(95));
    hid_set_nonblocking(dev, 1);
    // In non-blocking mode an empty read returns 0 at once.
    EXPECT_EQ(0, hid_read(dev, buf, sizeof buf));

    // A write of the wrong size reaches the pad, which drops it.
    unsigned char shortWrite[100] = {0};
    EXPECT_EQ(100, hid_write(dev, shortWrite, sizeof shortWrite));
    EXPECT_TRUE(pad->waitUntil([](const padsim::Snapshot& s) { return s.reportsDropped == 1; }, 3000));
    hid_close(dev);

    unsetenv("INKWISE_PADSIM_SOCKET");
    EXPECT_EQ(nullptr, hid_enumerate(0, 0));
    EXPECT_NE(std::string::npos, narrow(hid_error(nullptr)).find("INKWISE_PADSIM_SOCKET"));
}

// The library reads on one thread while others write; every request gets its answer.
TEST_F(StandIn, ConcurrentReadsAndWrites) {
    // One reader thread collects answers while two writer threads each send kPerWriter requests on
    // the same handle. Every request must be answered and counted once by the pad.
    hid_device* dev = hid_open(0x206D, 0x0003, nullptr);
    ASSERT_NE(nullptr, dev);
    constexpr int kPerWriter = 150;
    std::atomic<int> answers{0};
    std::atomic<bool> readFailed{false};
    std::thread reader([&] {
        padtest::InAssembler a;
        auto deadline = Clock::now() + std::chrono::seconds(20);
        // The 20 s deadline stops the reader if answers go missing, so the test fails instead of
        // hanging.
        while (answers < 2 * kPerWriter && Clock::now() < deadline) {
            unsigned char buf[1025];
            int n = hid_read_timeout(dev, buf, sizeof buf, 100);
            if (n < 0) {
                readFailed = true;
                return;
            }
            padtest::InMessage m;
            if (n > 0 && a.add(padtest::parseInput(padtest::Bytes(buf, buf + n)), &m)) ++answers;
        }
    });
    // Each writer numbers its commands from its own base: 1000–1149 and 5000–5149. The two ranges
    // never overlap. 27 is the length of the JSON text.
    auto writer = [&](uint16_t base) {
        for (int i = 0; i < kPerWriter; ++i) {
            padtest::Bytes r =
                padtest::hostReport(static_cast<uint16_t>(base + i), 1, 0, R"({"func": "GetDeviceStatus"})", 27);
            EXPECT_EQ(1025, hid_write(dev, r.data(), r.size()));
        }
    };
    std::thread w1(writer, 1000), w2(writer, 5000);
    w1.join();
    w2.join();
    reader.join();
    EXPECT_FALSE(readFailed);
    EXPECT_EQ(2 * kPerWriter, answers.load());
    EXPECT_TRUE(pad->waitUntil(
        [](const padsim::Snapshot& s) {
            // The pad's own count per function must reach 300 too, so no request was merged or
            // lost on the way in.
            auto it = s.requests.find("GetDeviceStatus");
            return it != s.requests.end() && it->second == 2 * kPerWriter;
        },
        3000));
    hid_close(dev);
}

// Something on the socket that is not a pad: every malformed hello is refused with a reason.
TEST_F(StandIn, RefusesABadHello) {
    const std::string path = padsim::PadSim::makeSocketPath("badhello");
    int srv = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un a;
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(0, ::bind(srv, reinterpret_cast<struct sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(srv, 4));
    // Each hello is bad in one way: not JSON, a string vendor id, a vendor id above 65535 (too big
    // for hidapi's unsigned short), an array rather than an object, and a serial of 5000
    // characters.
    const std::vector<std::string> hellos = {
        "not json", R"({"vendor_id":"206D","product_id":3})", R"({"vendor_id":70000,"product_id":3})", "[1,2]",
        R"({"vendor_id":8301,"product_id":3,"serial_number":")" + std::string(5000, 's') + R"("})"};
    std::thread server([&] {
        for (const auto& h : hellos) {
            int c = ::accept(srv, nullptr, nullptr);
            if (c < 0) return;
            ::send(c, h.data(), h.size(), MSG_NOSIGNAL);
            char b;
            ::recv(c, &b, 1, 0);  // until the stand-in hangs up
            ::close(c);
        }
    });
    setenv("INKWISE_PADSIM_SOCKET", path.c_str(), 1);
    for (size_t i = 0; i < hellos.size(); ++i) {
        // Every hello must make enumeration fail, with an error that mentions the hello.
        EXPECT_EQ(nullptr, hid_enumerate(0, 0)) << hellos[i].substr(0, 60);
        EXPECT_NE(std::string::npos, narrow(hid_error(nullptr)).find("hello")) << narrow(hid_error(nullptr));
    }
    server.join();
    ::close(srv);
    ::unlink(path.c_str());
}
