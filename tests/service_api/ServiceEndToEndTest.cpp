// The real KDInkwise program against the pad emulator (through the hidapi stand-in) with pages on
// python3-websockets: the page protocol, capture in both modes, buttons, evaluation, a second
// instance, unplugging, and a flood of malformed frames.
#include "ChildProcess.h"
#include "PageClient.h"
#include "PadSignature.h"
#include "PadSim.h"
#include "MessageDecoding.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kServicePort = 12351;

// The program is built like this test: under a sanitizer its memory figures say nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

using childproc::ReadFile;
using childproc::WaitUntil;

// One run of the program: started by its full path in a directory of its own, with the hidapi
// stand-in preloaded and Qt's offscreen platform; its output goes to a file.
class ServiceProcess {
public:
    bool Start(const std::string& workDir, const std::string& padSocket,
               const std::vector<std::string>& args = {}) {
        static int runs = 0;
        m_output = workDir + "/KDInkwise-" + std::to_string(++runs) + ".out";
        childproc::SpawnOptions o;
        o.argv = {INKWISE_SERVICE_PROGRAM};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.preload = INKWISE_PADSIM_HIDAPI;
        o.padSocket = padSocket;
        o.lsanSuppressions = INKWISE_LSAN_SUPPRESSIONS;
        o.workDir = workDir;
        o.outPath = m_output;
        o.errPath = m_output + ".err";
        return m_child.Start(o);
    }

    // Waits until the program ended by itself; its exit status in *exitCode.
    bool WaitExit(int* exitCode, std::chrono::milliseconds timeout) { return m_child.WaitExit(exitCode, timeout); }
    void Stop() { m_child.Stop(); }
    // False once the program has ended (reaped here).
    bool Running() { return m_child.Running(); }
    // What the program wrote to standard output, and to standard error.
    std::string Output() const { return ReadFile(m_output); }
    std::string Errors() const { return ReadFile(m_output + ".err"); }

    // Resident memory in KiB, from the process's status file.
    long ResidentKiB() const { return childproc::StatusField(m_child.Pid(), "VmRSS:"); }

private:
    childproc::Child m_child;
    std::string m_output;
};

class ServiceEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/inkwise-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        workDir_ = dir;
        std::ofstream(workDir_ + "/index.html") << "<html>signing page</html>\n";

        padsim::Options o;
        o.socketPath = padsim::PadSim::makeSocketPath("service");
        o.sampleRate = 1000;
        o.captureStartDelayMs = 100;
        o.evaluateDelayMs = 300;
        o.uevents = geteuid() == 0;
        o.log = [](const std::string&) {};
        pad_ = std::make_unique<padsim::PadSim>(o);
        std::string error;
        ASSERT_TRUE(pad_->start(&error)) << error;

        ASSERT_TRUE(service_.Start(workDir_, o.socketPath));
        ASSERT_TRUE(WaitForService()) << service_.Output();
    }

    void TearDown() override {
        pages_.reset();
        service_.Stop();
        if (HasFailure())
            printf("--- KDInkwise output ---\n%s\n--- errors ---\n%s\n",
                   service_.Output().substr(0, 20000).c_str(), service_.Errors().substr(0, 5000).c_str());
        pad_->stop();
        std::error_code ignored;
        std::filesystem::remove_all(workDir_, ignored);
    }

    // The program listens once a page can connect and the program logs that page; the probing
    // page is closed again. False at once when the program ends (another instance runs), or when
    // the port is served by some other program.
    bool WaitForService() {
        pages_ = std::make_unique<PageClient>();
        int attempt = 0;
        bool connected = false;
        WaitUntil(
            [&] {
                if (!service_.Running()) return true;
                const std::string id = "probe" + std::to_string(attempt++);
                if (!pages_->Open(id, kServicePort, 2000)) return false;
                connected = WaitUntil(
                    [&] { return service_.Output().find("new ws connected") != std::string::npos; }, 5s);
                pages_->Close(id);
                return true;
            },
            30s);
        if (!connected) printf("KDInkwise did not accept the page: is another program on port 12351?\n");
        return connected;
    }

    std::string Reply(const std::string& id, const std::string& request) {
        EXPECT_TRUE(pages_->Send(id, request)) << pages_->LastError();
        std::string text;
        EXPECT_TRUE(pages_->NextMessage(id, &text)) << pages_->LastError();
        return text;
    }

    // Next message on page id whose "func" is func, skipping others (counted in skipped).
    bool NextOf(const std::string& id, const std::string& func, std::string* text,
                int timeoutMs = 20000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (left <= 0 || !pages_->NextMessage(id, text, left)) return false;
            if (ParseMessage(*text)["func"].asString() == func) return true;
        }
    }

    std::vector<padsim::PenSample> Signature() const {
        const padsim::Options& o = pad_->options();
        return padsim::makeSignature(o.signWidth, o.signHeight, o.pressureLevel, o.sampleRate);
    }

    std::string workDir_;
    std::unique_ptr<padsim::PadSim> pad_;
    ServiceProcess service_;
    std::unique_ptr<PageClient> pages_;
};

const char* const kInfoReply = R"({
   "DeviceType" : "1",
   "PressureLevel" : "2048",
   "ProductName" : "",
   "SignHeight" : "480",
   "SignWidth" : "800",
   "VendorName" : "",
   "func" : "GetDeviceInfo",
   "ret" : "0",
   "serial" : "IW5000000001"
}
)";

TEST_F(ServiceEndToEnd, RequestsAreAnsweredToEveryPage) {
    ASSERT_TRUE(pages_->Open("a", kServicePort)) << pages_->LastError();
    ASSERT_TRUE(pages_->Open("b", kServicePort)) << pages_->LastError();
    struct Case {
        const char* request;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {R"({"func":"GetDeviceStatus"})", "{\n   \"func\" : \"GetDeviceStatus\",\n   \"ret\" : \"0\"\n}\n"},
        {R"({"func":"GetDeviceInfo"})", kInfoReply},
        {R"({"func":"SetCmdToDevice"})",
         "{\n   \"func\" : \"SetCmdToDevice\",\n   \"msg\" : \"flag not found\",\n   \"ret\" : \"-1\"\n}\n"},
        {R"({"func":"SetCmdToDevice","flag":"0"})", "{\n   \"func\" : \"SetCmdToDevice\",\n   \"ret\" : \"0\"\n}\n"},
        {R"({"func":"Unknown","flag":1})", "{\n   \"func\" : \"Unknown\"\n}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        ASSERT_TRUE(pages_->Send("a", "not JSON at all"));  // answered by nothing
        ASSERT_TRUE(pages_->Send("a", c.request));
        for (const char* id : {"a", "b"}) {
            std::string text;
            ASSERT_TRUE(pages_->NextMessage(id, &text)) << pages_->LastError();
            EXPECT_EQ(text, c.reply) << id;
        }
    }
    // The static file service answers from the program's working directory.
    const std::string page = workDir_ + "/fetched.html";
    ASSERT_EQ(0, std::system(("/usr/bin/python3 -c \"import urllib.request,sys; "
                              "sys.stdout.write(urllib.request.urlopen('http://127.0.0.1:12351/index.html')"
                              ".read().decode())\" > " + page).c_str()));
    EXPECT_EQ(ReadFile(page), "<html>signing page</html>\n");
}

// Image mode: "SignImgInfo" at every lift and every eleventh sample; the last image, decoded
// independently, shows the emulator's signature in black on white at the pad's size.
TEST_F(ServiceEndToEnd, ImageCaptureShowsTheEmulatorsSignature) {
    ASSERT_TRUE(pages_->Open("a", kServicePort)) << pages_->LastError();
    EXPECT_EQ(Reply("a", R"({"func":"GetDeviceInfo"})"), kInfoReply);
    EXPECT_EQ(Reply("a", R"({"func":"SetCmdToDevice","flag":1})"),
              "{\n   \"func\" : \"SetCmdToDevice\",\n   \"ret\" : \"0\"\n}\n");

    const auto samples = Signature();
    int expectedImages = 0, pending = 0;
    for (const auto& s : samples)
        if (++pending > 10 || s.pressure == 0) ++expectedImages, pending = 0;

    std::string last;
    for (int i = 0; i < expectedImages; ++i)
        ASSERT_TRUE(NextOf("a", "SignImgInfo", &last)) << i << " of " << expectedImages << ": " << pages_->LastError();
    DecodedImage image;
    std::string error;
    ASSERT_TRUE(DecodeBase64Jpeg(ParseMessage(last)["data"].asString(), &image, &error)) << error;
    ASSERT_EQ(image.width, 800);
    ASSERT_EQ(image.height, 480);

    // Near the stroke: within kNear of a segment between consecutive samples of a stroke.
    constexpr int kNear = 16;
    std::vector<bool> nearStroke(800 * 480, false);
    auto stamp = [&](int cx, int cy) {
        for (int y = std::max(0, cy - kNear); y <= std::min(479, cy + kNear); ++y)
            for (int x = std::max(0, cx - kNear); x <= std::min(799, cx + kNear); ++x)
                nearStroke[y * 800 + x] = true;
    };
    int onStroke = 0, darkOnStroke = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto& s = samples[i];
        if (i > 0 && samples[i - 1].pressure > 0) {
            const auto& p = samples[i - 1];
            const int steps = std::max(std::abs(s.x - p.x), std::abs(s.y - p.y)) + 1;
            for (int k = 0; k <= steps; ++k)
                stamp(p.x + (s.x - p.x) * k / steps, p.y + (s.y - p.y) * k / steps);
        }
        stamp(s.x, s.y);
        if (s.pressure > 0 && s.x >= 1 && s.y >= 1 && s.x < 799 && s.y < 479) {
            ++onStroke;
            int darkest = 255;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) darkest = std::min(darkest, image.Gray(s.x + dx, s.y + dy));
            darkOnStroke += darkest < 100;
        }
    }
    EXPECT_GE(darkOnStroke * 100, onStroke * 98) << darkOnStroke << " of " << onStroke;
    int strayDark = 0;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 800; ++x)
            if (!nearStroke[y * 800 + x] && image.Gray(x, y) < 235) ++strayDark;
    EXPECT_EQ(strayDark, 0);
}

// Raw mode: every sample once, in order, in batches of at most 11 that a lift always ends.
TEST_F(ServiceEndToEnd, RawCaptureForwardsEverySampleInBatches) {
    ASSERT_TRUE(pages_->Open("a", kServicePort)) << pages_->LastError();
    Reply("a", R"({"func":"GetDeviceInfo"})");
    EXPECT_EQ(Reply("a", R"({"func":"SetCmdToDevice","flag":1,"point_type":0})"),
              "{\n   \"func\" : \"SetCmdToDevice\",\n   \"ret\" : \"0\"\n}\n");
    const auto samples = Signature();
    size_t received = 0;
    std::string text;
    while (received < samples.size()) {
        ASSERT_TRUE(NextOf("a", "TouchInfo", &text)) << received << " of " << samples.size();
        const Json::Value info = ParseMessage(text)["info"];
        ASSERT_GE(info.size(), 1u);
        ASSERT_LE(info.size(), 11u);
        for (Json::ArrayIndex k = 0; k < info.size(); ++k, ++received) {
            ASSERT_LT(received, samples.size());
            const auto& s = samples[received];
            ASSERT_EQ(info[k]["x"].asString(), std::to_string(s.x)) << received;
            ASSERT_EQ(info[k]["y"].asString(), std::to_string(s.y)) << received;
            ASSERT_EQ(info[k]["pressure"].asString(), std::to_string(s.pressure)) << received;
            ASSERT_EQ(info[k]["btnId"].asString(), "-1");
            // A lift ends its batch.
            if (s.pressure == 0) {
                EXPECT_EQ(k + 1, info.size()) << received;
            }
        }
    }
}

// The pad's buttons are forwarded; 3 and 4 end the capture (no further samples reach the page).
// The page's flags 2 to 4 reach the pad.
TEST_F(ServiceEndToEnd, ButtonsAndFlags) {
    pad_->set("auto-sign", "0");
    ASSERT_TRUE(pages_->Open("a", kServicePort)) << pages_->LastError();
    Reply("a", R"({"func":"GetDeviceInfo"})");
    Reply("a", R"({"func":"SetCmdToDevice","flag":1,"point_type":0})");
    std::string text;
    for (int button : {2, 7, 3}) {
        pad_->press(button);
        ASSERT_TRUE(NextOf("a", "TouchInfo", &text)) << button;
        const Json::Value info = ParseMessage(text)["info"];
        ASSERT_EQ(info.size(), 1u);
        EXPECT_EQ(info[0]["btnId"].asString(), std::to_string(button));
        EXPECT_EQ(info[0]["x"].asString(), "0");
        EXPECT_EQ(info[0]["pressure"].asString(), "0");
    }
    // Capture ended with button 3: a signature written now reaches nobody. The status reply that
    // follows the whole signature is the next message.
    const int written = pad_->snapshot().signaturesWritten;
    pad_->sign();
    ASSERT_TRUE(pad_->waitUntil([&](const padsim::Snapshot& s) { return s.signaturesWritten > written; }, 20000));
    Reply("a", R"({"func":"GetDeviceStatus"})");
    EXPECT_EQ(ParseMessage(Reply("a", R"({"func":"GetDeviceStatus"})"))["func"].asString(), "GetDeviceStatus");

    for (int flag : {2, 3, 4}) {
        const std::string request = "{\"func\":\"SetCmdToDevice\",\"flag\":" + std::to_string(flag) + "}";
        EXPECT_EQ(Reply("a", request), "{\n   \"func\" : \"SetCmdToDevice\",\n   \"ret\" : \"0\"\n}\n");
    }
    int flagsSeen = 0;
    for (const auto& m : pad_->snapshot().messages)
        if (m->text.find("SetCmdToDevice") != std::string::npos) ++flagsSeen;
    EXPECT_GE(flagsSeen, 4);  // flag 1 and flags 2, 3, 4
}

// A capture that the page ends mid-stroke hands its pending samples to the page before the reply
// to Done, and the next capture starts clean in both modes: its first batch holds only its own
// samples, and its image has no line from the old pen position to the new one.
TEST_F(ServiceEndToEnd, CaptureEndedMidStrokeLeavesNothingToTheNext) {
    pad_->set("auto-sign", "0");
    ASSERT_TRUE(pages_->Open("a", kServicePort)) << pages_->LastError();
    Reply("a", R"({"func":"GetDeviceInfo"})");
    auto stroke = [](std::vector<std::array<int, 3>> samples) {
        std::string text = R"({"func": "TouchInfo", "info": [)";
        for (size_t i = 0; i < samples.size(); ++i)
            text += (i ? ", " : "") + std::string(R"({"x": ")") + std::to_string(samples[i][0]) +
                    R"(", "y": ")" + std::to_string(samples[i][1]) + R"(", "pressure": ")" +
                    std::to_string(samples[i][2]) + R"(", "btnId": "-1"})";
        return text + "]}";
    };
    for (const int pointType : {0, 1}) {
        SCOPED_TRACE(pointType ? "image mode" : "raw mode");
        const std::string start =
            R"({"func":"SetCmdToDevice","flag":1,"point_type":)" + std::to_string(pointType) + "}";
        Reply("a", start);
        // The pen is down at (200, 100) when the page presses Done. The pad sends the samples
        // before its answer to flag 3, so the service has them when the capture ends.
        pad_->sendMessage(stroke({{100, 100, 1000}, {150, 100, 1000}, {200, 100, 1000}}));
        pad_->sync();
        ASSERT_TRUE(pages_->Send("a", R"({"func":"SetCmdToDevice","flag":3})"));
        std::string text;
        ASSERT_TRUE(pages_->NextMessage("a", &text)) << pages_->LastError();
        const Json::Value flushed = ParseMessage(text);
        ASSERT_EQ(flushed["func"].asString(), pointType ? "SignImgInfo" : "TouchInfo") << text;
        if (!pointType) {
            EXPECT_EQ(flushed["info"].size(), 3u) << text;
        }
        ASSERT_TRUE(pages_->NextMessage("a", &text)) << pages_->LastError();
        EXPECT_EQ(ParseMessage(text)["func"].asString(), "SetCmdToDevice") << text;

        Reply("a", start);
        pad_->sendMessage(stroke({{600, 400, 1000}, {650, 400, 1000}, {700, 400, 1000}, {700, 400, 0}}));
        ASSERT_TRUE(NextOf("a", pointType ? "SignImgInfo" : "TouchInfo", &text)) << pages_->LastError();
        const Json::Value first = ParseMessage(text);
        if (!pointType) {
            ASSERT_EQ(first["info"].size(), 4u) << text;
            EXPECT_EQ(first["info"][0]["x"].asString(), "600");
        } else {
            DecodedImage image;
            std::string error;
            ASSERT_TRUE(DecodeBase64Jpeg(first["data"].asString(), &image, &error)) << error;
            EXPECT_LT(image.Gray(650, 400), 100) << "the new stroke is drawn";
            EXPECT_GT(image.Gray(150, 100), 235) << "the ended capture's image was cleared";
            // Along (200, 100) -> (600, 400), away from both ends: white.
            int dark = 0;
            for (int k = 5; k <= 95; ++k) dark += image.Gray(200 + 4 * k, 100 + 3 * k) < 235;
            EXPECT_EQ(dark, 0) << "a line joins the old pen position to the new stroke";
        }
        Reply("a", R"({"func":"SetCmdToDevice","flag":4})");
    }
}

TEST_F(ServiceEndToEnd, EvaluationIsAcknowledgedThenReported) {
    ASSERT_TRUE(pages_->Open("a", kServicePort)) << pages_->LastError();
    Reply("a", R"({"func":"GetDeviceInfo"})");
    EXPECT_EQ(Reply("a", R"({"func":"SetEvaluateCmd","flag":1,"timeout":10,"num":2})"),
              "{\n   \"func\" : \"SetEvaluateCmd\",\n   \"ret\" : 0\n}\n");
    std::string text;
    ASSERT_TRUE(NextOf("a", "SetEvaluateCmd", &text)) << pages_->LastError();
    const Json::Value result = ParseMessage(text);
    EXPECT_TRUE(result["ret"].isInt());
    EXPECT_TRUE(result["flag"].isInt());
    EXPECT_EQ(result["choice"], pad_->options().evaluateChoice);
}

// A request that waits in the library while the pad streams samples: the samples still arrive
// (none lost), and the request gets the pad's answer, not a time-out.
TEST_F(ServiceEndToEnd, SamplesDuringAWaitingRequestAreNotLost) {
    ASSERT_TRUE(pages_->Open("a", kServicePort)) << pages_->LastError();
    Reply("a", R"({"func":"GetDeviceInfo"})");
    Reply("a", R"({"func":"SetCmdToDevice","flag":1,"point_type":0})");
    pad_->addFault({"SetEvaluateCmd", padsim::FaultKind::LateReply, 1500, 1});
    ASSERT_TRUE(pad_->waitUntil([](const padsim::Snapshot& s) { return s.signing; }, 5000));
    ASSERT_TRUE(pages_->Send("a", R"({"func":"SetEvaluateCmd","flag":1,"timeout":10,"num":5})"));
    // Every sample of the signature arrives once, in order, and the reply carries the pad's 0.
    const auto signature = Signature();
    std::vector<std::string> received;
    bool replied = false;
    std::string text;
    while (received.size() < signature.size() || !replied) {
        ASSERT_TRUE(pages_->NextMessage("a", &text)) << received.size() << " of " << signature.size();
        const Json::Value message = ParseMessage(text);
        if (message["func"] == "TouchInfo")
            for (const Json::Value& s : message["info"])
                received.push_back(s["x"].asString() + "," + s["y"].asString() + "," +
                                   s["pressure"].asString() + "," + s["btnId"].asString());
        if (message["func"] == "SetEvaluateCmd" && !message.isMember("choice")) {
            replied = true;
            EXPECT_EQ(message["ret"], 0) << text;
        }
    }
    ASSERT_EQ(received.size(), signature.size());
    for (size_t i = 0; i < signature.size(); ++i) {
        const auto& s = signature[i];
        ASSERT_EQ(received[i], std::to_string(s.x) + "," + std::to_string(s.y) + "," +
                                   std::to_string(s.pressure) + ",-1")
            << i;
    }
}

TEST_F(ServiceEndToEnd, SecondInstanceLeavesAtOnce) {
    ASSERT_TRUE(pages_->Open("a", kServicePort)) << pages_->LastError();
    ServiceProcess second;
    ASSERT_TRUE(second.Start(workDir_, pad_->options().socketPath));
    int code = -1;
    ASSERT_TRUE(second.WaitExit(&code, 10s));
    EXPECT_EQ(code, 0) << second.Errors();
    EXPECT_EQ(second.Output(),
              "cmd::ps -ef |grep KDInkwise|grep -v  \"grep\" |grep \"KDInkwise$\"  |wc -l\n"
              "alerady running count={2\n}\n");
    // The first instance still serves the page.
    EXPECT_EQ(Reply("a", R"({"func":"Ping"})"), "{\n   \"func\" : \"Ping\"\n}\n");

    // Started with an argument, an instance is not counted and counts nobody: it gets past the
    // check (and then finds the port taken).
    ServiceProcess withArgument;
    ASSERT_TRUE(withArgument.Start(workDir_, pad_->options().socketPath, {"--any"}));
    EXPECT_TRUE(WaitUntil([&] { return withArgument.Output().find("path=") != std::string::npos; }, 10s))
        << withArgument.Output();
    withArgument.Stop();
    EXPECT_EQ(Reply("a", R"({"func":"Ping"})"), "{\n   \"func\" : \"Ping\"\n}\n");
}

TEST_F(ServiceEndToEnd, UnplugAndReplugDuringCapture) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the library learns of a replug from kernel uevents";
    ASSERT_TRUE(pages_->Open("a", kServicePort)) << pages_->LastError();
    Reply("a", R"({"func":"GetDeviceInfo"})");
    pad_->set("auto-sign", "0");
    Reply("a", R"({"func":"SetCmdToDevice","flag":1,"point_type":0})");
    pad_->unplug();
    pad_->plug();
    // The library reopens the pad about a second after the add event.
    ASSERT_TRUE(pad_->waitUntil([](const padsim::Snapshot& s) { return s.connectionsAccepted >= 2 && s.connections >= 1; }, 10000));
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Reply("a", R"({"func":"GetDeviceStatus"})") ==
                   "{\n   \"func\" : \"GetDeviceStatus\",\n   \"ret\" : \"0\"\n}\n";
        },
        10s));
    Reply("a", R"({"func":"GetDeviceInfo"})");
    EXPECT_EQ(Reply("a", R"({"func":"SetCmdToDevice","flag":1,"point_type":0})"),
              "{\n   \"func\" : \"SetCmdToDevice\",\n   \"ret\" : \"0\"\n}\n");
    pad_->sign();
    size_t received = 0;
    std::string text;
    while (received < Signature().size()) {
        ASSERT_TRUE(NextOf("a", "TouchInfo", &text)) << received;
        received += ParseMessage(text)["info"].size();
    }
    EXPECT_EQ(received, Signature().size());
}

TEST_F(ServiceEndToEnd, MalformedFramesLeaveTheServiceAnsweringWithFlatMemory) {
    ASSERT_TRUE(pages_->Open("a", kServicePort)) << pages_->LastError();
    auto stillAnswering = [&] {
        ASSERT_TRUE(pages_->Send("a", R"({"func":"Ping"})"));
        std::string text;
        ASSERT_TRUE(NextOf("a", "Ping", &text, 60000)) << pages_->LastError();
    };
    ASSERT_TRUE(pages_->Fuzz("a", 2000, 1));
    stillAnswering();
    pages_->DropMessages("a");
    const long before = service_.ResidentKiB();
    ASSERT_TRUE(pages_->Fuzz("a", 10000, 2));
    stillAnswering();
    const long after = service_.ResidentKiB();
    printf("resident memory: %ld KiB after 2000 frames, %ld KiB after 10000 more\n", before, after);
    if (kSanitizerBuild) return;  // their allocators hold freed memory back on purpose
    EXPECT_LT(after - before, 8 * 1024) << before << " KiB before, " << after << " KiB after";
}

}  // namespace
