// The emulator over its real socket: connections, pacing, large transfers, plugging, control.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <json/json.h>

#include "PadCodec.h"
#include "PadControl.h"
#include "PadSignature.h"
#include "PadSim.h"
#include "PadTestHost.h"

using padtest::InMessage;
using padtest::RawClient;
using Clock = std::chrono::steady_clock;

namespace {

// Fixture that runs one emulator per test on a fresh socket path, with its control socket beside
// it at the same path plus ".ctl". Uevents and log output are turned off. TearDown stops the pad
// only if startPad got as far as creating it.
class PadLoop : public ::testing::Test {
protected:
    // The caller's options are kept except the socket and control paths, uevents and the log,
    // which are always overwritten. path is set only after start succeeds, because the ASSERT
    // returns from this helper on failure.
    void startPad(padsim::Options o = {}) {
        o.socketPath = padsim::PadSim::makeSocketPath("loop");
        o.controlPath = o.socketPath + ".ctl";
        o.uevents = false;
        o.log = [](const std::string&) {};
        pad = std::make_unique<padsim::PadSim>(o);
        std::string err;
        ASSERT_TRUE(pad->start(&err)) << err;
        path = o.socketPath;
    }
    void TearDown() override {
        if (pad) pad->stop();
    }
    std::unique_ptr<padsim::PadSim> pad;
    std::string path;
};

// True if anything exists at the path, socket or file; used to check that stop and unplug remove
// their sockets.
bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

// Two raw clients on the same socket each get the hello first. An answer to a request from client
// a must also reach client b.
TEST_F(PadLoop, HelloAndAnswersGoToEveryConnection) {
    startPad();
    RawClient a, b;
    ASSERT_TRUE(a.connect(path));
    ASSERT_TRUE(b.connect(path));
    Json::Value hello;
    ASSERT_TRUE(padsim::parseObject(a.hello, &hello)) << a.hello;
    EXPECT_EQ(0x206D, hello["vendor_id"].asInt());
    EXPECT_EQ(3, hello["product_id"].asInt());
    EXPECT_EQ("IW5000000001", hello["serial_number"].asString());
    EXPECT_TRUE(hello["manufacturer_string"].isString());
    EXPECT_TRUE(hello["product_string"].isString());

    // Like a hidraw node, every open handle sees every input report.
    ASSERT_TRUE(a.sendMessage(1, R"({"func": "GetDeviceStatus"})"));
    InMessage ma, mb;
    ASSERT_TRUE(a.nextMessage(&ma, 3000));
    ASSERT_TRUE(b.nextMessage(&mb, 3000));
    EXPECT_EQ(ma.text, mb.text);
    // The connection count may lag behind the clients, so it is polled rather than read once;
    // closing b must bring it down to one.
    EXPECT_TRUE(pad->waitUntil([](const padsim::Snapshot& s) { return s.connections == 2; }, 3000));
    b.close();
    EXPECT_TRUE(pad->waitUntil([](const padsim::Snapshot& s) { return s.connections == 1; }, 3000));
}

// Starting capture with flag 1 makes the pad play a generated signature after a 100 ms capture
// delay. Each TouchInfo batch must not arrive before its last sample is due.
TEST_F(PadLoop, SamplesArriveAtTheirPace) {
    padsim::Options o;
    o.captureStartDelayMs = 100;
    startPad(o);
    // The signature's timeMs values give each sample's due time relative to the capture start.
    const auto sig = padsim::makeSignature(800, 480, 2048, 200);
    RawClient c;
    ASSERT_TRUE(c.connect(path));
    // The pad starts its clock between the request and its answer: time from the request.
    const auto start = Clock::now();
    ASSERT_TRUE(c.sendMessage(1, R"({"func": "SetCmdToDevice","flag":"1"})"));
    InMessage m;
    ASSERT_TRUE(c.nextMessage(&m, 3000));
    size_t samples = 0;
    std::vector<double> lateness;
    while (samples < 150 && c.nextMessage(&m, 3000)) {
        Json::Value v;
        ASSERT_TRUE(padsim::parseObject(m.text, &v));
        ASSERT_EQ("TouchInfo", v["func"].asString());
        samples += v["info"].size();
        double at = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // A batch is due when its last sample is due. With the 100 ms delay, a batch ending at
        // sample 5 with timeMs 16 is due at 116 ms. One millisecond of slack absorbs clock
        // rounding.
        double due = 100 + sig[samples - 1].timeMs;
        EXPECT_GE(at, due - 1) << "sample " << samples << " came early";
        lateness.push_back(at - due);
    }
    ASSERT_GE(samples, 150u);
    std::sort(lateness.begin(), lateness.end());
    // After sorting, the middle element is the median lateness. Using the median lets a few late
    // batches on a busy machine through, while steady lag still fails.
    EXPECT_LT(lateness[lateness.size() / 2], 50) << "median lateness in ms";
    ASSERT_TRUE(c.sendMessage(2, R"({"func": "SetCmdToDevice","flag":"0"})"));
    // Flag 0 ends capture, and both capture and signing must end.
    EXPECT_TRUE(pad->waitUntil([](const padsim::Snapshot& s) { return !s.capturing && !s.signing; }, 3000));
}

// The reply time-out is raised to 20 s so that the pad keeps waiting while the host reads slowly
// in the second half.
TEST_F(PadLoop, LargeFilesBothWays) {
    padsim::Options o;
    o.fileReplyTimeoutMs = 20000;
    startPad(o);
    RawClient c;
    ASSERT_TRUE(c.connect(path));

    // Host to pad: 300 KB.
    std::string data(300000, '\0');
    // The byte pattern depends on position, so a chunk written at a wrong offset changes the MD5
    // the pad checks against.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 31) ^ (i >> 9));
    const std::string md5 = padsim::md5Hex(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    ASSERT_TRUE(c.sendMessage(10,
                              R"({"func":"file_info", "file_name":"up.bin", "file_size":"300000","isDir":"0","md5":")" +
                                  md5 + R"(","file_type":"2"})",
                              0x0200));
    InMessage m;
    ASSERT_TRUE(c.nextMessage(&m, 3000));
    EXPECT_EQ(R"({"func":"file_info_result","msg":"success","ret":"0"})", m.text);
    // The data goes in 1012-byte chunks, the same step as the offsets of the pad's multi-report
    // messages. For 300000 bytes that is 297 reports. The last one starts at offset 299552,
    // carries 448 bytes and alone sets bit 0x0001 in its 0x0100 flag.
    for (uint32_t off = 0; off < data.size(); off += 1012) {
        size_t n = std::min<size_t>(1012, data.size() - off);
        ASSERT_TRUE(
            c.write(padtest::hostReport(11, off + n == data.size() ? 0x0101 : 0x0100, off, data.data() + off, n)));
    }
    // file_result comes only after the last report, once the pad has checked the size and MD5.
    ASSERT_TRUE(c.nextMessage(&m, 5000));
    EXPECT_EQ(R"({"func":"file_result","msg":"success","ret":"0"})", m.text);

    // Pad to host: 1 MB, read slowly at first so that the pad has to wait for the host.
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + (i >> 11));
    const std::string file = path + ".payload";
    // The payload is written next to the socket, so it shares the socket's unique name and is
    // unlinked at the end.
    std::ofstream(file, std::ios::binary).write(big.data(), static_cast<std::streamsize>(big.size()));
    padsim::SendFileOptions f;
    f.path = file;
    std::string err;
    // sendFile first announces the file with a message that carries its MD5, then waits for
    // file_info_result before sending data.
    ASSERT_TRUE(pad->sendFile(f, &err)) << err;
    ASSERT_TRUE(c.nextMessage(&m, 3000));
    Json::Value info;
    ASSERT_TRUE(padsim::parseObject(m.text, &info));
    EXPECT_EQ(padsim::md5Hex(reinterpret_cast<const uint8_t*>(big.data()), big.size()), info["md5"].asString());
    ASSERT_TRUE(c.sendMessage(12, R"({"func":"file_info_result","ret":"0","msg":"success"})", 0x0200));
    // Not reading for 300 ms lets the socket buffer fill, so the pad must block or pace itself
    // instead of dropping reports.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the socket fill up
    std::string received;
    while (received.size() < big.size()) {
        padtest::Bytes d;
        ASSERT_GT(c.read(&d, 5000), 0) << "stalled at " << received.size();
        padtest::InReport r = padtest::parseInput(d);
        ASSERT_TRUE(r.crcOk);
        // Every data report must carry the file-transfer bit. Each offset must equal the bytes
        // received so far, so a gap, overlap or reorder fails at once.
        ASSERT_EQ(0x0100, r.flag & 0x0100);
        ASSERT_EQ(received.size(), r.offset);
        received += r.data;
    }
    EXPECT_TRUE(received == big);
    ASSERT_TRUE(c.sendMessage(13, R"({"func":"file_result","ret":"0","msg":"success"})", 0x0200));
    // The outgoing transfer counts as succeeded only after the host's file_result, so this waits
    // for the state rather than checking it once.
    EXPECT_TRUE(pad->waitUntil(
        [](const padsim::Snapshot& s) { return s.outgoing.state == padsim::OutgoingState::Succeeded; }, 3000));
    ::unlink(file.c_str());
}

// Unplugging ends open connections and stops accepting new ones. Plugging back in restores the
// listening socket.
TEST_F(PadLoop, UnplugRefusesAndPlugAccepts) {
    startPad();
    RawClient c;
    ASSERT_TRUE(c.connect(path));
    pad->unplug();
    padtest::Bytes d;
    // read returns -1 when the pad closes the connection, well before the 3 s time-out.
    EXPECT_EQ(-1, c.read(&d, 3000)) << "the connection ends";
    RawClient refused;
    EXPECT_FALSE(refused.connect(path));
    EXPECT_TRUE(pad->waitUntil([](const padsim::Snapshot& s) { return !s.plugged && s.connections == 0; }, 3000));
    pad->plug();
    // sync is called before connecting so that the connect does not race the pad re-creating its
    // socket.
    pad->sync();
    RawClient again;
    EXPECT_TRUE(again.connect(path));
}

// The same control commands go through the control socket and through the in-process API. The
// evaluate choice set beforehand shows up in the pad's answer, and a second pad on the same path
// is refused until the first stops.
TEST_F(PadLoop, ControlChannelAndLifecycle) {
    startPad();
    std::string reply;
    // controlRequest returns kControlOk, kControlRefused or kControlUnreachable, and fills reply
    // with the pad's text.
    EXPECT_EQ(padsim::kControlOk, padsim::controlRequest(path + ".ctl", {"status"}, &reply));
    EXPECT_NE(std::string::npos, reply.find("plugged in")) << reply;
    EXPECT_EQ(padsim::kControlOk,
              padsim::controlRequest(path + ".ctl", {"fail", "GetDeviceInfo", "late", "200", "--count", "2"}, &reply));
    EXPECT_EQ(padsim::kControlOk, padsim::controlRequest(path + ".ctl", {"set", "evaluate-choice", "3"}, &reply));
    EXPECT_EQ(padsim::kControlRefused, padsim::controlRequest(path + ".ctl", {"set", "socket", "/tmp/x"}, &reply));
    EXPECT_EQ(padsim::kControlRefused, padsim::controlRequest(path + ".ctl", {"press", "x"}, &reply));
    EXPECT_EQ(padsim::kControlRefused, padsim::controlRequest(path + ".ctl", {"bogus"}, &reply));
    EXPECT_EQ(padsim::kControlRefused, padsim::controlRequest(path + ".ctl", {"send-file", "/no/such/file"}, &reply));
    // No control socket exists at this path, which is a different case from a refusal.
    EXPECT_EQ(padsim::kControlUnreachable, padsim::controlRequest(path + ".nothing", {"status"}, &reply));
    // The same commands through the API.
    EXPECT_TRUE(pad->control({"status"}, &reply));
    EXPECT_NE(std::string::npos, reply.find("late 200 for \"GetDeviceInfo\" x2")) << reply;
    // choose needs an evaluation in progress; none is running yet, so it fails.
    EXPECT_FALSE(pad->control({"choose", "2"}, &reply)) << "no evaluation pending";

    RawClient c;
    ASSERT_TRUE(c.connect(path));
    ASSERT_TRUE(c.sendMessage(1, R"({"func": "SetEvaluateCmd","flag":"1","timeout":"30","num":"5"})"));
    InMessage m;
    // The first message after SetEvaluateCmd is skipped. The second must carry choice 3, which was
    // set through control above.
    ASSERT_TRUE(c.nextMessage(&m, 3000));
    ASSERT_TRUE(c.nextMessage(&m, 3000));
    EXPECT_EQ(R"({"choice":"3","flag":"1","func":"SetEvaluateCmd","ret":"0"})", m.text);

    // A second pad on the same path is refused; after stop the files are gone and the path is free.
    padsim::Options o;
    o.socketPath = path;
    o.log = [](const std::string&) {};
    padsim::PadSim second(o);
    std::string err;
    // The first pad still listens on this socket path, so the second one's start fails and says
    // why.
    EXPECT_FALSE(second.start(&err));
    EXPECT_NE(std::string::npos, err.find("already listens")) << err;
    pad->stop();
    EXPECT_FALSE(exists(path));
    EXPECT_FALSE(exists(path + ".ctl"));
    // A 10 ms wait for running must fail: the pad is already stopped.
    EXPECT_FALSE(pad->waitUntil([](const padsim::Snapshot& s) { return s.running; }, 10));
    // The same Options object is started again once the path is free.
    EXPECT_TRUE(second.start(&err)) << err;
    EXPECT_FALSE(pad->control({"status"}, &reply));
}
