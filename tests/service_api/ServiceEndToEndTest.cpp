// The real KDInkwise program against the pad emulator (through the hidapi stand-in) with pages on
// python3-websockets: the page protocol, capture in both modes, buttons, evaluation, a second
// instance, unplugging, and a flood of malformed frames.
#include "ChildProcess.h"
#include "MessageDecoding.h"
#include "PadSignature.h"
#include "PadSim.h"
#include "PageClient.h"
#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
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
// Below a run's directory: the program's state (XDG_STATE_HOME) and run-time (XDG_RUNTIME_DIR)
// directories, and the service log within the state directory.
constexpr const char* kStateSubdir = "/state";
constexpr const char* kRuntimeSubdir = "/run";
constexpr const char* kServiceLogSubdir = "/state/inkwise/service";

// The program is built like this test: under a sanitizer its memory figures say nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

using childproc::ReadFile;
using childproc::WaitUntil;

// One run of the program: started by its full path in a directory of its own, with the hidapi
// stand-in preloaded and Qt's offscreen platform; its output goes to a file. Its state and run-time
// directories are below that directory (runs in the same directory share its single-instance lock).
class ServiceProcess {
public:
    bool Start(const std::string& workDir, const std::string& padSocket, const std::vector<std::string>& args = {},
               long maxDescriptors = 0) {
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
        o.maxDescriptors = maxDescriptors;
        const std::string runtimeDir = workDir + kRuntimeSubdir;
        if (mkdir(runtimeDir.c_str(), 0700) != 0 && errno != EEXIST) return false;
        o.replaced = {"XDG_STATE_HOME", "XDG_RUNTIME_DIR"};
        o.extra = {"XDG_STATE_HOME=" + workDir + kStateSubdir, "XDG_RUNTIME_DIR=" + runtimeDir};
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

    pid_t Pid() const { return m_child.Pid(); }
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
#ifdef INKWISE_PAD_THROUGH_UHID
        // The guest build: the pad is a kernel HID device, the program uses the real hidapi. At
        // the pad's own rate: the emulated guest CPU is several times slower than this machine,
        // and at 1000 samples/s the service there falls behind the kernel's hidraw queue of 64
        // reports, which then drops the newest.
        o.uhidPath = "/dev/uhid";
        o.sampleRate = 200;
#endif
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
            printf("--- KDInkwise output ---\n%s\n--- errors ---\n%s\n", service_.Output().substr(0, 20000).c_str(),
                   service_.Errors().substr(0, 5000).c_str());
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
                connected =
                    WaitUntil([&] { return service_.Output().find("new ws connected") != std::string::npos; }, 5s);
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
    bool NextOf(const std::string& id, const std::string& func, std::string* text, int timeoutMs = 20000) {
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

    // Bytes of every file in the program's log directory.
    long long LogBytes() const {
        const std::string logDir = workDir_ + kServiceLogSubdir;
        long long total = 0;
        std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(logDir.c_str()), closedir);
        while (dir) {
            const dirent* entry = readdir(dir.get());
            if (entry == nullptr) break;
            struct stat st {};
            if (stat((logDir + "/" + entry->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += st.st_size;
        }
        return total;
    }
    // The text of every file in the program's log directory.
    // The service log of the runs in base (default: the test's directory).
    std::string LogText(const std::string& base = std::string()) const {
        const std::string logDir = (base.empty() ? workDir_ : base) + kServiceLogSubdir;
        std::string text;
        std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(logDir.c_str()), closedir);
        while (dir) {
            const dirent* entry = readdir(dir.get());
            if (entry == nullptr) break;
            if (entry->d_name[0] != '.') text += ReadFile(logDir + "/" + entry->d_name);
        }
        return text;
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

TEST_F(ServiceEndToEnd, RequestsAreAnsweredToTheirPageOnly) {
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
        {R"({"func":"GetDeviceStatus","id":12})",
         "{\n   \"func\" : \"GetDeviceStatus\",\n   \"id\" : 12,\n   \"ret\" : \"0\"\n}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        ASSERT_TRUE(pages_->Send("a", "not JSON at all"));  // answered by nothing
        ASSERT_TRUE(pages_->Send("a", c.request));
        std::string text;
        ASSERT_TRUE(pages_->NextMessage("a", &text)) << pages_->LastError();
        EXPECT_EQ(text, c.reply);
    }
    // None of a's replies reached b: its first message is the reply to its own request.
    EXPECT_EQ(Reply("b", R"({"func":"Ping"})"), "{\n   \"func\" : \"Ping\"\n}\n");
    // The static file service answers from the program's working directory.
    const std::string page = workDir_ + "/fetched.html";
    ASSERT_EQ(0, std::system(("/usr/bin/python3 -c \"import urllib.request,sys; "
                              "sys.stdout.write(urllib.request.urlopen('http://127.0.0.1:12351/index.html')"
                              ".read().decode())\" > " +
                              page)
                                 .c_str()));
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
            for (int x = std::max(0, cx - kNear); x <= std::min(799, cx + kNear); ++x) nearStroke[y * 800 + x] = true;
    };
    int onStroke = 0, darkOnStroke = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto& s = samples[i];
        if (i > 0 && samples[i - 1].pressure > 0) {
            const auto& p = samples[i - 1];
            const int steps = std::max(std::abs(s.x - p.x), std::abs(s.y - p.y)) + 1;
            for (int k = 0; k <= steps; ++k) stamp(p.x + (s.x - p.x) * k / steps, p.y + (s.y - p.y) * k / steps);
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

// A restart asked for (SIGUSR1, as the package sends after an upgrade) waits while a page's
// capture runs; once the capture ends (its page closes) the program ends with 0, for its launch
// script or user unit to start the new version.
TEST_F(ServiceEndToEnd, RestartSignalWaitsForTheRunningCapture) {
    ASSERT_TRUE(pages_->Open("a", kServicePort)) << pages_->LastError();
    Reply("a", R"({"func":"GetDeviceInfo"})");
    EXPECT_EQ(Reply("a", R"({"func":"SetCmdToDevice","flag":1,"point_type":0})"),
              "{\n   \"func\" : \"SetCmdToDevice\",\n   \"ret\" : \"0\"\n}\n");
    ASSERT_EQ(kill(service_.Pid(), SIGUSR1), 0);
    ASSERT_TRUE(WaitUntil([&] { return LogText().find("restart asked: waiting") != std::string::npos; }, 10s))
        << LogText();
    std::string text;
    EXPECT_TRUE(NextOf("a", "TouchInfo", &text)) << "the capture did not go on";
    EXPECT_TRUE(service_.Running());
    pages_->Close("a");
    int code = -1;
    ASSERT_TRUE(service_.WaitExit(&code, 30s)) << "the program did not end after the capture";
    EXPECT_EQ(code, 0);
    EXPECT_NE(LogText().find("restart asked (a new version was installed)"), std::string::npos);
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
    // The pad's state is published after its loop handled the message that the reply answered.
    EXPECT_TRUE(pad_->waitUntil(
        [](const padsim::Snapshot& s) {
            int flagsSeen = 0;
            for (const auto& m : s.messages)
                if (m->text.find("SetCmdToDevice") != std::string::npos) ++flagsSeen;
            return flagsSeen >= 4;  // flag 1 and flags 2, 3, 4
        },
        5000));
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
            text += (i ? ", " : "") + std::string(R"({"x": ")") + std::to_string(samples[i][0]) + R"(", "y": ")" +
                    std::to_string(samples[i][1]) + R"(", "pressure": ")" + std::to_string(samples[i][2]) +
                    R"(", "btnId": "-1"})";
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
                received.push_back(s["x"].asString() + "," + s["y"].asString() + "," + s["pressure"].asString() + "," +
                                   s["btnId"].asString());
        if (message["func"] == "SetEvaluateCmd" && !message.isMember("choice")) {
            replied = true;
            EXPECT_EQ(message["ret"], 0) << text;
        }
    }
    ASSERT_EQ(received.size(), signature.size());
    for (size_t i = 0; i < signature.size(); ++i) {
        const auto& s = signature[i];
        ASSERT_EQ(received[i],
                  std::to_string(s.x) + "," + std::to_string(s.y) + "," + std::to_string(s.pressure) + ",-1")
            << i;
    }
}

// A pad that never acknowledges an evaluation holds the library for the page's whole time-out:
// meanwhile another page's handshake, its "GetDeviceStatus" and a plain HTTP GET are each
// answered within 1 s.
TEST_F(ServiceEndToEnd, SilentPadDuringAnEvaluationFreezesNothingElse) {
    ASSERT_TRUE(pages_->Open("a", kServicePort)) << pages_->LastError();
    EXPECT_EQ(Reply("a", R"({"func":"GetDeviceInfo"})"), kInfoReply);
    const std::string status = "{\n   \"func\" : \"GetDeviceStatus\",\n   \"ret\" : \"0\"\n}\n";
    EXPECT_EQ(Reply("a", R"({"func":"GetDeviceStatus"})"), status);
    pad_->addFault({"SetEvaluateCmd", padsim::FaultKind::NoReply, 0, 0});
    ASSERT_TRUE(pages_->Send("a", R"({"func":"SetEvaluateCmd","flag":1,"timeout":30,"num":5})"));
    ASSERT_TRUE(pad_->waitUntil(
        [](const padsim::Snapshot& s) {
            for (const auto& m : s.messages)
                if (m->text.find("SetEvaluateCmd") != std::string::npos) return true;
            return false;
        },
        5000));

    auto start = Clock::now();
    ASSERT_TRUE(pages_->Open("b", kServicePort, 1000)) << pages_->LastError();
    EXPECT_LT(Clock::now() - start, 1s);
    start = Clock::now();
    ASSERT_TRUE(pages_->Send("b", R"({"func":"GetDeviceStatus"})"));
    std::string text;
    ASSERT_TRUE(pages_->NextMessage("b", &text, 1000)) << pages_->LastError();
    EXPECT_EQ(text, status);
    EXPECT_LT(Clock::now() - start, 1s);
    start = Clock::now();
    EXPECT_EQ(0, std::system("/usr/bin/python3 -c \"import urllib.request; "
                             "urllib.request.urlopen('http://127.0.0.1:12351/index.html', timeout=1).read()\""));
    EXPECT_LT(Clock::now() - start, 1s + 500ms);  // the interpreter's own start-up on top
    // The evaluating page is still waiting for the pad: nothing was answered in its name.
    EXPECT_FALSE(pages_->NextMessage("a", &text, 100)) << text;
}

TEST_F(ServiceEndToEnd, SecondInstanceLeavesAtOnce) {
    ASSERT_TRUE(pages_->Open("a", kServicePort)) << pages_->LastError();
    ServiceProcess second;
    ASSERT_TRUE(second.Start(workDir_, pad_->options().socketPath));
    int code = -1;
    ASSERT_TRUE(second.WaitExit(&code, 10s));
    EXPECT_EQ(code, 3) << second.Errors();
    // The count is of every process named KDInkwise on the machine (other users' services and
    // those of other namespaces count too): at least the first instance and this one.
    const std::string prefix =
        "cmd::ps -ef |grep KDInkwise|grep -v  \"grep\" |grep \"KDInkwise$\"  |wc -l\n"
        "alerady running count={";
    const std::string output = second.Output();
    ASSERT_EQ(output.compare(0, prefix.size(), prefix), 0) << output;
    const std::string rest = output.substr(prefix.size());
    size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    ASSERT_GT(digits, 0u) << output;
    EXPECT_EQ(rest.substr(digits), "\n}\n") << output;
    EXPECT_GE(std::stoi(rest.substr(0, digits)), 2) << output;
    // The first instance still serves the page.
    EXPECT_EQ(Reply("a", R"({"func":"Ping"})"), "{\n   \"func\" : \"Ping\"\n}\n");

    // An unknown option: the usage on standard error and status 2, before the check and the port.
    ServiceProcess withArgument;
    ASSERT_TRUE(withArgument.Start(workDir_, pad_->options().socketPath, {"--any"}));
    ASSERT_TRUE(withArgument.WaitExit(&code, 20s)) << withArgument.Output();
    EXPECT_EQ(code, 2) << withArgument.Errors().substr(0, 6000);
    EXPECT_NE(withArgument.Errors().find("unknown option '--any'\nUsage: KDInkwise"), std::string::npos)
        << withArgument.Errors();

    // An instance with a single-instance lock of its own (another run-time directory) gets past the
    // check and finds the port taken. Without a tray it says who holds the port, on standard
    // error and in the log, and ends with 4.
    const std::string otherDir = workDir_ + "/other";
    ASSERT_EQ(mkdir(otherDir.c_str(), 0700), 0);
    ServiceProcess elsewhere;
    ASSERT_TRUE(elsewhere.Start(otherDir, pad_->options().socketPath));
    ASSERT_TRUE(elsewhere.WaitExit(&code, 20s)) << elsewhere.Output();
    EXPECT_EQ(code, 4) << elsewhere.Errors().substr(0, 6000);
    const std::string message =
        "Port 12351 of 127.0.0.1 is in use by process " + std::to_string(service_.Pid()) + " (KDInkwise) of user ";
    EXPECT_NE(elsewhere.Errors().find(message), std::string::npos) << elsewhere.Errors();
    EXPECT_NE(LogText(otherDir).find(message), std::string::npos);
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
    ASSERT_TRUE(pad_->waitUntil(
        [](const padsim::Snapshot& s) { return s.connectionsAccepted >= 2 && s.connections >= 1; }, 10000));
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

// Junk from a page: the log and the standard output stay small, and a request's "\n" cannot
// forge a log line.
TEST_F(ServiceEndToEnd, JunkFloodLeavesTheLogSmallAndCannotForgeLines) {
    using Raw = svctest::RawWsClient;
    const long long logBefore = LogBytes();
    const size_t outBefore = service_.Output().size();
    Raw junk;
    ASSERT_TRUE(junk.Open(kServicePort));
    std::string frames;
    for (int i = 0; i < 10000; ++i) {
        std::string payload(1024, ' ');
        for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>(0x20 + (i * 31 + k * 7) % 95);
        frames += Raw::Frame(Raw::kText, payload);
    }
    ASSERT_TRUE(junk.SendBytes(frames));
    // A request after the flood: answered once the junk before it has been read (junk that
    // happens to start like JSON is answered too).
    ASSERT_TRUE(junk.SendFrame(Raw::kText, R"({"func":"Ping"})"));
    std::string reply;
    while (reply.find("Ping") == std::string::npos) ASSERT_TRUE(junk.ReadMessage(&reply, 60s));
    EXPECT_EQ(reply, "{\n   \"func\" : \"Ping\"\n}\n");

    const std::string forged = "14/12/2026 03:00:00.000 INFO FAKE: forged entry";
    Raw page;
    ASSERT_TRUE(page.Open(kServicePort));
    // Entries that pages cause share one rate, which the flood has used up: the request is sent
    // again until its entry is written (the rate lets a few through each second).
    ASSERT_TRUE(WaitUntil(
        [&] {
            page.SendFrame(Raw::kText, "{\"func\":\"Ping\",\"note\":\"x\n" + forged + "\"}");
            return WaitUntil([&] { return LogText().find("\\n" + forged) != std::string::npos; }, 1s);
        },
        30s));
    for (const std::string& text : {LogText(), service_.Output()})
        EXPECT_EQ(text.find("\n" + forged), std::string::npos) << "a forged line";

    const long long written = LogBytes() - logBefore + static_cast<long long>(service_.Output().size() - outBefore);
    printf("10000 junk frames: %lld bytes of log and standard output\n", written);
    EXPECT_LT(written, 200 * 1000);
}

// Twenty pages each holding an unfinished 15 MiB message: the budget keeps two, closes the
// others with 1009, and the memory stays near the idle figure.
TEST_F(ServiceEndToEnd, UnfinishedMessagesAcrossConnectionsStayWithinTheBudget) {
    using Raw = svctest::RawWsClient;
    ASSERT_TRUE(pages_->Open("a", kServicePort)) << pages_->LastError();
    Reply("a", R"({"func":"GetDeviceStatus"})");
    const long idle = service_.ResidentKiB();
    const std::string fragment = Raw::Frame(Raw::kText, std::string(15u << 20, 'm'), false);
    std::vector<std::unique_ptr<Raw>> clients;
    std::vector<int> codes;
    // The messages go on: a byte more of each, so that none waits for its next part as long as the
    // stall time-out however slowly the service takes the fragments in (a sanitizer build, a busy
    // machine), and pages are closed for the budget only. Fails for those closed meanwhile.
    const std::string more = Raw::Frame(Raw::kContinuation, "m", false);
    auto keepGoing = [&] {
        for (size_t i = 0; i < clients.size(); ++i)
            if (codes[i] == Raw::kStillOpen) clients[i]->SendBytes(more);
    };
    for (int i = 0; i < 20; ++i) {
        keepGoing();
        clients.push_back(std::make_unique<Raw>());
        codes.push_back(Raw::kStillOpen);
        ASSERT_TRUE(clients.back()->Open(kServicePort)) << i;
        clients.back()->SendBytes(fragment);  // fails for those closed meanwhile
    }
    // Closes come in whatever order the service takes the fragments in: look at every client in
    // turn until 18 have closed (or a generous deadline), then count what stayed open.
    int closed = 0;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         closed < 18 && std::chrono::steady_clock::now() < deadline;) {
        keepGoing();
        for (size_t i = 0; i < clients.size(); ++i) {
            if (codes[i] != Raw::kStillOpen) continue;
            codes[i] = clients[i]->WaitClose(50ms);
            closed += codes[i] != Raw::kStillOpen;
        }
    }
    const int tooLarge = static_cast<int>(std::count(codes.begin(), codes.end(), 1009));
    int open = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
        if (codes[i] == Raw::kStillOpen) codes[i] = clients[i]->WaitClose(300ms);  // a 19th close shows here
        open += codes[i] == Raw::kStillOpen;
    }
    const long held = service_.ResidentKiB();
    printf("resident memory: %ld KiB idle, %ld KiB holding the fragments\n", idle, held);
    EXPECT_EQ(tooLarge, 18);
    EXPECT_EQ(open, 2);
    if (!kSanitizerBuild) {
        EXPECT_LT(held - idle, 40 * 1000) << idle << " KiB idle, " << held << " KiB holding";
    }
    EXPECT_EQ(Reply("a", R"({"func":"GetDeviceStatus"})"),
              "{\n   \"func\" : \"GetDeviceStatus\",\n   \"ret\" : \"0\"\n}\n");
}

// The usual desktop descriptor limit: 1100 idle sockets (half of them CONNECT requests) do not lock
// a new page out.
TEST_F(ServiceEndToEnd, IdleSocketsBeyondTheDescriptorLimitLeaveRoomForANewPage) {
    pages_.reset();
    service_.Stop();
    ASSERT_TRUE(service_.Start(workDir_, pad_->options().socketPath, {}, 1024));
    ASSERT_TRUE(WaitForService()) << service_.Output();

    std::vector<int> sockets;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kServicePort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string connect = "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n";
    for (int i = 0; i < 1100; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0) << i;
        sockets.push_back(fd);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // in progress at worst
        if (i % 2 == 1) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 1000) == 1) send(fd, connect.data(), connect.size(), MSG_NOSIGNAL);
        }
    }
    const auto start = Clock::now();
    ASSERT_TRUE(pages_->Open("new", kServicePort, 1000)) << pages_->LastError();
    std::string text;
    ASSERT_TRUE(pages_->Send("new", R"({"func":"GetDeviceStatus"})", 1000));
    ASSERT_TRUE(pages_->NextMessage("new", &text, 1000));
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(text, "{\n   \"func\" : \"GetDeviceStatus\",\n   \"ret\" : \"0\"\n}\n");
    EXPECT_LT(childproc::OpenDescriptors(service_.Pid()), 1024);
    for (int fd : sockets) close(fd);
}

}  // namespace
