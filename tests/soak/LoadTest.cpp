// Load and soak of the real KDInkwise program with the pad emulator behind the hidapi stand-in:
// fifty pages during capture, ten thousand pages coming and going, and a long raw capture in which
// every sample must reach the page once and in order.
#include "PadSignature.h"
#include "PadSim.h"
#include "PageClient.h"
#include "SoakService.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using soak::WaitUntil;

constexpr int kServicePort = 12351;

// The program is built like this test: under a sanitizer its allocator holds freed memory back on
// purpose, and resident memory says nothing about leaks.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

Json::Value Parse(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) ADD_FAILURE() << errors << text;
    return root;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

class LoadTest : public ::testing::Test {
protected:
    // Starts the emulator with o (socket and log filled in here) and the program against it, and
    // waits until the program answers a page.
    void StartAll(padsim::Options o) {
        workDir_ = soak::MakeWorkDir("soak");
        ASSERT_FALSE(workDir_.empty());
        o.socketPath = padsim::PadSim::makeSocketPath("soak");
        o.uevents = false;
        o.log = [](const std::string&) {};
        pad_ = std::make_unique<padsim::PadSim>(o);
        std::string error;
        ASSERT_TRUE(pad_->start(&error)) << error;
        ASSERT_TRUE(service_.Start(workDir_, o.socketPath));
        pages_ = std::make_unique<PageClient>();
        int attempt = 0;
        bool answered = false;
        WaitUntil(
            [&] {
                if (!service_.Running()) return true;
                const std::string id = "probe" + std::to_string(attempt++);
                if (!pages_->Open(id, kServicePort, 2000)) return false;
                std::string text;
                answered = pages_->Send(id, R"({"func":"Ping"})") && pages_->NextMessage(id, &text, 5000) &&
                           text == "{\n   \"func\" : \"Ping\"\n}\n";
                pages_->Close(id);
                return true;
            },
            30s);
        // And it was this program that answered, not another one on the port.
        answered = answered &&
                   WaitUntil([&] { return service_.Output().find("new ws connected") != std::string::npos; }, 5s) &&
                   service_.Running();
        ASSERT_TRUE(answered) << "KDInkwise did not answer on port 12351 (another instance, or another program "
                                 "on the port?)\n"
                              << service_.Output().substr(0, 4000) << service_.Errors().substr(0, 4000);
    }

    void TearDown() override {
        pages_.reset();
        service_.Stop();
        if (HasFailure()) printf("--- KDInkwise errors ---\n%s\n", service_.Errors().substr(0, 5000).c_str());
        if (pad_) pad_->stop();
        soak::RemoveDir(workDir_);
    }

    std::string Reply(const std::string& id, const std::string& request) {
        EXPECT_TRUE(pages_->Send(id, request)) << pages_->LastError();
        std::string text;
        EXPECT_TRUE(pages_->NextMessage(id, &text)) << pages_->LastError();
        return text;
    }

    std::string workDir_;
    std::unique_ptr<padsim::PadSim> pad_;
    soak::ServiceProcess service_;
    std::unique_ptr<PageClient> pages_;
};

// Fifty pages connected while the pad streams a signature at 1000 samples a second: the page that
// started the capture receives every message (the two replies and every "TouchInfo" batch), the
// samples being the emulator's signature, once each, in order; the 49 others, asking the pad's
// status meanwhile, receive their own reply and nothing of that capture.
TEST_F(LoadTest, FiftyPagesEachReceiveOnlyTheirOwnMessages) {
    padsim::Options o;
    o.sampleRate = 1000;
    o.samplesPerMessage = 5;
    o.captureStartDelayMs = 300;
    StartAll(o);
    constexpr int kPages = 50;
    auto id = [](int i) { return "p" + std::to_string(i); };
    for (int i = 0; i < kPages; ++i) ASSERT_TRUE(pages_->Open(id(i), kServicePort)) << i << pages_->LastError();
    const long rssBefore = service_.ResidentKiB();

    ASSERT_TRUE(pages_->Send("p0", R"({"func":"GetDeviceInfo"})"));
    ASSERT_TRUE(pages_->Send("p0", R"({"func":"SetCmdToDevice","flag":1,"point_type":0})"));
    for (int i = 1; i < kPages; ++i)
        ASSERT_TRUE(pages_->Send(id(i), R"({"func":"GetDeviceStatus","id":)" + std::to_string(i) + "}"));
    const std::vector<padsim::PenSample> signature = padsim::makeSignature(800, 480, 2048, 1000);

    std::vector<std::string> received;
    size_t samples = 0;
    while (samples < signature.size()) {
        std::string text;
        ASSERT_TRUE(pages_->NextMessage("p0", &text, 20000)) << samples << " of " << signature.size();
        received.push_back(text);
        const Json::Value message = Parse(text);
        if (message["func"] != "TouchInfo") continue;
        const Json::Value& info = message["info"];
        ASSERT_GE(info.size(), 1u);
        ASSERT_LE(info.size(), 11u);
        for (const Json::Value& s : info) {
            ASSERT_LT(samples, signature.size());
            const padsim::PenSample& e = signature[samples++];
            ASSERT_EQ(s["x"].asString(), std::to_string(e.x)) << samples;
            ASSERT_EQ(s["y"].asString(), std::to_string(e.y)) << samples;
            ASSERT_EQ(s["pressure"].asString(), std::to_string(e.pressure)) << samples;
        }
    }
    ASSERT_EQ(Parse(received[0])["func"], "GetDeviceInfo");
    ASSERT_EQ(Parse(received[1])["func"], "SetCmdToDevice");
    for (int i = 1; i < kPages; ++i) {
        std::string text;
        ASSERT_TRUE(pages_->NextMessage(id(i), &text, 20000)) << id(i);
        const Json::Value reply = Parse(text);
        EXPECT_EQ(reply["func"], "GetDeviceStatus") << id(i);
        EXPECT_EQ(reply["id"], i) << id(i);
    }
    // Nothing more: the next message on every page is the reply to its own later request.
    for (int i = 0; i < kPages; ++i) ASSERT_TRUE(pages_->Send(id(i), R"({"func":"Ping"})"));
    for (int i = 0; i < kPages; ++i) {
        std::string text;
        ASSERT_TRUE(pages_->NextMessage(id(i), &text)) << id(i);
        EXPECT_EQ(text, "{\n   \"func\" : \"Ping\"\n}\n") << id(i);
    }
    const padsim::Snapshot pad = pad_->snapshot();
    EXPECT_EQ(pad.samplesSent, static_cast<int64_t>(signature.size()));
    printf(
        "50 pages: %zu messages to the capturing page (%zu samples), one reply to each other page; resident "
        "memory %ld KiB before, %ld KiB after\n",
        received.size(), samples, rssBefore, service_.ResidentKiB());
}

// Runs tests/soak/churn_pages.py and returns its summary.
Json::Value Churn(int cycles, int parallel, int pingEvery) {
    const std::string command = std::string("/usr/bin/python3 ") + INKWISE_CHURN_PAGES +
                                " ws://127.0.0.1:" + std::to_string(kServicePort) + "/ " + std::to_string(cycles) +
                                " " + std::to_string(parallel) + " " + std::to_string(pingEvery);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return Json::Value();
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    pclose(pipe);
    return Parse(out);
}

// Ten thousand pages open and close (four at a time, every hundredth asks for a reply): every
// cycle succeeds, and afterwards the program holds as many descriptors and threads as before and
// its resident memory is within a few MB of what it was (not judged under a sanitizer).
TEST_F(LoadTest, TenThousandConnectCyclesLeaveResourcesFlat) {
    StartAll(padsim::Options());
    const Json::Value warm = Churn(500, 4, 10);  // reach the allocator's steady state first
    ASSERT_EQ(warm["failed"], 0) << warm.toStyledString();

    // Closed connections are released on the server thread shortly after the close handshake.
    long fds = -1;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const long now = service_.OpenDescriptors();
            const bool steady = now == fds;
            fds = now;
            if (!steady) std::this_thread::sleep_for(200ms);
            return steady;
        },
        10s));
    const long threads = service_.Threads();
    const long rssBefore = service_.ResidentKiB();

    const auto start = Clock::now();
    const Json::Value result = Churn(10000, 4, 100);
    const double seconds = Seconds(start);
    EXPECT_EQ(result["done"], 10000) << result.toStyledString();
    EXPECT_EQ(result["failed"], 0) << result.toStyledString();
    EXPECT_EQ(result["pings"], 100) << result.toStyledString();

    EXPECT_TRUE(WaitUntil([&] { return service_.OpenDescriptors() <= fds; }, 10s))
        << service_.OpenDescriptors() << " descriptors after, " << fds << " before";
    EXPECT_EQ(service_.Threads(), threads);
    const long rssAfter = service_.ResidentKiB();
    printf(
        "10000 cycles in %.1f s (cycle p50 %.1f ms, p99 %.1f ms, max %.1f ms); descriptors %ld -> %ld, threads "
        "%ld -> %ld, resident memory %ld KiB -> %ld KiB\n",
        seconds, result["cycle_ms_p50"].asDouble(), result["cycle_ms_p99"].asDouble(),
        result["cycle_ms_max"].asDouble(), fds, service_.OpenDescriptors(), threads, service_.Threads(), rssBefore,
        rssAfter);
    if (!kSanitizerBuild) {
        EXPECT_LT(rssAfter - rssBefore, 4 * 1024) << rssBefore << " KiB before, " << rssAfter << " KiB after";
    }

    ASSERT_TRUE(pages_->Open("after", kServicePort)) << pages_->LastError();
    EXPECT_EQ(Reply("after", R"({"func":"GetDeviceStatus"})"),
              "{\n   \"func\" : \"GetDeviceStatus\",\n   \"ret\" : \"0\"\n}\n");
}

// The equivalent of a 30-minute raw capture at 1000 samples a second (1 800 000 samples), written
// faster than real time: the emulator signs again and again at 40 000 samples a second, 50 samples
// a message, each signature over a slightly different width so that no two are alike. Every sample
// reaches the page once and in order, in batches of 1 to 11 that a pen lift ends, and the
// program's memory stays flat but for the capture's signature record, which stops at its bound.
// INKWISE_SOAK_SAMPLES sets another total.
constexpr int kLongCaptureRate = 40000;
TEST_F(LoadTest, LongRawCaptureDeliversEverySampleOnceInOrder) {
    int64_t total = 1800000;
    if (const char* env = getenv("INKWISE_SOAK_SAMPLES")) total = std::atoll(env);
    padsim::Options o;
    o.sampleRate = kLongCaptureRate;
    o.samplesPerMessage = 50;
    o.captureStartDelayMs = 0;
    o.autoSign = false;
    StartAll(o);
    ASSERT_TRUE(pages_->Open("a", kServicePort)) << pages_->LastError();
    Reply("a", R"({"func":"GetDeviceInfo"})");
    ASSERT_EQ(Reply("a", R"({"func":"SetCmdToDevice","flag":1,"point_type":0})"),
              "{\n   \"func\" : \"SetCmdToDevice\",\n   \"ret\" : \"0\"\n}\n");
    const int64_t connections = pad_->snapshot().connectionsAccepted;

    // Signatures started and not yet fully received, oldest first.
    std::deque<std::vector<padsim::PenSample>> expected;
    int started = 0;
    int64_t planned = 0;
    auto startNext = [&] {
        const int width = 760 + started % 80;
        std::string error;
        ASSERT_TRUE(pad_->set("sign-width", std::to_string(width), &error)) << error;
        expected.push_back(padsim::makeSignature(width, 480, 2048, kLongCaptureRate));
        planned += static_cast<int64_t>(expected.back().size());
        ++started;
        pad_->sign();
    };
    startNext();

    const auto begin = Clock::now();
    long rssStart = -1;
    int64_t received = 0;
    size_t posInSignature = 0;
    int64_t messages = 0;
    auto lastProgress = Clock::now();
    while (received < planned || planned < total) {
        // The next signature follows as soon as the pad has written the previous one.
        if (planned < total && pad_->snapshot().signaturesWritten == started) startNext();
        std::string text;
        if (!pages_->NextMessage("a", &text, 200)) {
            ASSERT_LT(Seconds(lastProgress), 20.0) << "no message for 20 s after " << received << " samples";
            continue;
        }
        lastProgress = Clock::now();
        const Json::Value message = Parse(text);
        ASSERT_EQ(message["func"], "TouchInfo") << text;
        const Json::Value& info = message["info"];
        ASSERT_GE(info.size(), 1u);
        ASSERT_LE(info.size(), 11u);
        ++messages;
        for (Json::ArrayIndex k = 0; k < info.size(); ++k) {
            ASSERT_FALSE(expected.empty()) << "a sample beyond the " << planned << " written";
            const padsim::PenSample& e = expected.front()[posInSignature];
            const Json::Value& s = info[k];
            ASSERT_TRUE(s["x"].asString() == std::to_string(e.x) && s["y"].asString() == std::to_string(e.y) &&
                        s["pressure"].asString() == std::to_string(e.pressure) && s["btnId"].asString() == "-1")
                << "sample " << received << " (signature " << started - static_cast<int>(expected.size()) << ", sample "
                << posInSignature << "): " << s.toStyledString();
            if (e.pressure == 0) {
                ASSERT_EQ(k + 1, info.size()) << "a lift ends its batch, sample " << received;
            }
            ++received;
            if (++posInSignature == expected.front().size()) {
                expected.pop_front();
                posInSignature = 0;
            }
        }
        if (rssStart < 0 && received >= 100000) rssStart = service_.ResidentKiB();
    }
    const double seconds = Seconds(begin);
    // Nothing after the last sample: the next message is the reply to a later request.
    EXPECT_EQ(Reply("a", R"({"func":"GetDeviceStatus"})"),
              "{\n   \"func\" : \"GetDeviceStatus\",\n   \"ret\" : \"0\"\n}\n");
    const padsim::Snapshot pad = pad_->snapshot();
    EXPECT_EQ(received, pad.samplesSent);
    EXPECT_EQ(pad.connectionsAccepted, connections)
        << "the link was reopened: the pad dropped a connection that fell behind";
    const long rssEnd = service_.ResidentKiB();
    printf(
        "raw capture: %lld samples in %lld messages from %d signatures in %.1f s (%.0f samples/s); resident "
        "memory %ld KiB after 100000 samples, %ld KiB at the end\n",
        static_cast<long long>(received), static_cast<long long>(messages), started, seconds, received / seconds,
        rssStart, rssEnd);
    // The capture's signature record keeps the first 720 000 samples (docs/signature-record.md:
    // at most 13 MB) and nothing beyond; everything else stays flat.
    constexpr long kRecordBoundKiB = 13000000 / 1024;
    EXPECT_LT(rssEnd - rssStart, 4 * 1024 + kRecordBoundKiB) << rssStart << " KiB, then " << rssEnd << " KiB";
}

}  // namespace
