// inkwise-cli against the pad emulator (the hidapi stand-in preloaded into the program): every
// command's output and exit status, the signature image read back with Qt's PNG decoder.
#include "ChildProcess.h"
#include "PadSignature.h"
#include "PadSim.h"

#include <gtest/gtest.h>
#include <QImage>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The capture test rebuilds the expected samples with makeSignature at this same rate. The sample
// count it prints is compared against that list, so StartPad and that call must use one value.
constexpr int kSampleRate = 2000;  // fast pen: the whole signature in well under a second

using childproc::ReadFile;

// The result of one run of the program. exitCode keeps -1 until WaitExit stores a status through
// its pointer.
struct CliRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// A scratch directory for one test, removed with it.
class ScratchDir {
public:
    // mkdtemp replaces the XXXXXX in place. If it fails, m_path stays empty and the destructor
    // removes nothing.
    ScratchDir() {
        char dir[] = "/tmp/inkwise-cli-XXXXXX";
        if (mkdtemp(dir) != nullptr) m_path = dir;
    }
    // The error_code overload of remove_all reports failure through ignored, so the destructor
    // never throws.
    ~ScratchDir() {
        std::error_code ignored;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
    }
    // Joins with a single slash and no normalisation. A name with a directory part, such as
    // "missing/sig.png", passes through as is, which the output-check test relies on.
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Every test gets its own scratch directory, and a pad only if it calls StartPad. pid_ holds a
// child that was started but not yet collected, so TearDown can reap it after a failed assertion.
class CliTest : public ::testing::Test {
protected:
    // The defaults give a fast pen, 100 ms delays, a silent log and a signer who rates 3; the
    // evaluate test expects that rating as "3\n". adjust runs after the defaults, so a test can
    // override any of them before the emulator starts.
    void StartPad(const std::function<void(padsim::Options&)>& adjust = {}) {
        padsim::Options o;
        o.socketPath = padsim::PadSim::makeSocketPath("cli");
        o.uevents = false;
        o.sampleRate = kSampleRate;
        o.captureStartDelayMs = 100;
        o.evaluateDelayMs = 100;
        o.evaluateChoice = 3;
        o.log = [](const std::string&) {};
        if (adjust) adjust(o);
        // A second call replaces the previous emulator. The loop in
        // CaptureWithoutAConfirmedSignatureWritesNothing stops each one before the next StartPad.
        pad_ = std::make_unique<padsim::PadSim>(o);
        std::string error;
        ASSERT_TRUE(pad_->start(&error)) << error;
    }

    // A child still running here was left by an assertion between Start and Finish. SIGKILL ends
    // it and waitpid reaps it before the emulator it talks to is stopped.
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (pad_) pad_->stop();
    }

    // Starts the program with args; Finish() collects it.
    void Start(const std::vector<std::string>& args) {
        // Every run in one test writes to these same two paths. Finish reads them only after the
        // child has exited.
        outPath_ = dir_ / "stdout";
        errPath_ = dir_ / "stderr";
        childproc::SpawnOptions o;
        o.argv = {INKWISE_CLI_PROGRAM};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.preload = INKWISE_PADSIM_HIDAPI;
        // Tests that never start a pad, such as the usage and help tests, point the program at a
        // socket path that does not exist.
        o.padSocket = pad_ ? pad_->options().socketPath : std::string("/nonexistent");
        o.offscreen = false;
        o.outPath = outPath_;
        o.errPath = errPath_;
        pid_ = childproc::Spawn(o);
        ASSERT_GT(pid_, 0);
    }

    // Waits up to timeout (20 s by default). On expiry the child is killed and reaped within 5 s,
    // and the test is marked failed. The output files are still read, so the failure shows what
    // was printed.
    CliRun Finish(std::chrono::milliseconds timeout = 20s) {
        CliRun run;
        if (!childproc::WaitExit(pid_, &run.exitCode, timeout)) {
            kill(pid_, SIGKILL);
            childproc::WaitExit(pid_, &run.exitCode, 5s);
            ADD_FAILURE() << "inkwise-cli did not end in time";
        }
        // Clearing pid_ keeps TearDown from sending SIGKILL to a pid that was already reaped and
        // may have been reused.
        pid_ = -1;
        run.out = ReadFile(outPath_);
        run.err = ReadFile(errPath_);
        return run;
    }

    // Used for commands that run to the end with no pad interaction from the test.
    CliRun Cli(const std::vector<std::string>& args) {
        Start(args);
        return Finish();
    }

    // Waits until the emulator has written its signature completely.
    bool WaitSigned(int count = 1) {
        return pad_->waitUntil(
            [count](const padsim::Snapshot& s) { return s.signaturesWritten >= count && !s.signing; }, 10000);
    }

    ScratchDir dir_;
    std::unique_ptr<padsim::PadSim> pad_;
    pid_t pid_ = -1;
    std::string outPath_, errPath_;
};

// The user name that the status line is expected to contain. Without a passwd entry this falls
// back to "uid " and the number, for example "uid 1000".
std::string UserName() {
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr ? entry->pw_name : "uid " + std::to_string(getuid());
}

// The sign area, pressure levels and serial are overridden so the info output shows values that
// differ from the emulator's defaults. The vendor and product lines are the defaults. Both outputs
// are compared whole, and status still exits 0.
TEST_F(CliTest, StatusAndInfoDescribeThePad) {
    StartPad([](padsim::Options& o) {
        o.signWidth = 640;
        o.signHeight = 400;
        o.pressureLevel = 1024;
        o.serial = "SER-42";
    });
    CliRun r = Cli({"status"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // No service runs in the test's namespace; the emulated pad has no hidraw node.
    EXPECT_EQ(r.out, "service: not running for user " + UserName() +
                         "\n"
                         "port 12351: nobody listens\n"
                         "pad permissions: no hidraw node of a supported pad\n"
                         "pad attached\n");

    r = Cli({"info"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "signing area:    640 x 400\n"
              "pressure levels: 1024\n"
              "device type:     1\n"
              "serial:          SER-42\n"
              "vendor:          Inkwise\n"
              "product:         SP500\n");
}

// The picture is a real, readable PNG, so desktop-pic and send-file get past their file checks (a
// missing file gives exit 5 "cannot be read"). Their failure then comes from the unplugged pad.
TEST_F(CliTest, EveryPadCommandSaysSoWhenNoPadIsAttached) {
    StartPad();
    pad_->unplug();
    const std::string picture = dir_ / "p.png";
    ASSERT_TRUE(QImage(4, 4, QImage::Format_RGB32).save(QString::fromStdString(picture)));
    const std::vector<std::vector<std::string>> commands = {
        {"status"},
        {"info"},
        {"capture", "--out", dir_ / "sig.png"},
        {"evaluate"},
        {"desktop-pic", picture},
        {"send-file", picture},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0]);
        const CliRun r = Cli(command);
        // Each command is expected to end with status 3 and the pad's "(code 9)" on standard
        // error. Status may print its earlier lines but never "pad attached"; every other command
        // prints nothing.
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_NE(r.err.find("failed to open device! (code 9)"), std::string::npos) << r.err;
        if (command[0] == "status")
            EXPECT_EQ(r.out.find("pad attached"), std::string::npos) << r.out;
        else
            EXPECT_EQ(r.out, "");
    }
}

// The timeout of 30 s is far longer than the signature. WaitSigned ensures press(3) confirms only
// after the full signature, so every sample is in the image.
TEST_F(CliTest, CaptureWritesTheSignedStrokesUntilConfirm) {
    StartPad();
    const std::string png = dir_ / "sig.png";
    Start({"capture", "--out", png, "--timeout", "30"});
    ASSERT_TRUE(WaitSigned());
    pad_->press(3);
    const CliRun r = Finish();
    ASSERT_EQ(r.exitCode, 0) << r.err;

    // 800, 480 and 2048 must match the emulator's default sign area and pressure levels. The
    // image-size assertions below require the same sizes.
    const std::vector<padsim::PenSample> signature = padsim::makeSignature(800, 480, 2048, kSampleRate);
    EXPECT_EQ(r.out, png + ": " + std::to_string(signature.size()) + " pen samples\n");

    const QImage image(QString::fromStdString(png));
    ASSERT_FALSE(image.isNull()) << "not a PNG Qt can read";
    ASSERT_EQ(image.width(), 800);
    ASSERT_EQ(image.height(), 480);
    // Looks in the 3x3 block around the sample, so one pixel of rounding between sample and stroke
    // still counts. valid() skips neighbours outside the image, and grey below 128 counts as ink.
    auto darkNear = [&](int x, int y) {
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (image.valid(x + dx, y + dy) && qGray(image.pixel(x + dx, y + dy)) < 128) return true;
        return false;
    };
    int penDown = 0, inked = 0;
    for (const padsim::PenSample& s : signature) {
        // Samples with zero pressure are skipped; only the others must lie under ink.
        if (s.pressure == 0) continue;
        ++penDown;
        inked += darkNear(s.x, s.y) ? 1 : 0;
    }
    EXPECT_EQ(inked, penDown) << "samples not under ink";
    // Away from the strokes the image is white.
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) ASSERT_EQ(qGray(image.pixel(x, y)), 255) << x << "," << y;
}

// Each case starts a fresh emulator, optionally with autoSign. Every case must end with status 4,
// its message, and no file at the shared path. The time-out case has nothing signed and a 1 s
// limit.
TEST_F(CliTest, CaptureWithoutAConfirmedSignatureWritesNothing) {
    struct Case {
        const char* name;
        bool autoSign;
        std::vector<int> buttons;  // pressed after the signature (if any) was written
        const char* timeout;
        const char* message;
    };
    const Case cases[] = {
        {"cancel", true, {4}, "30", "the signer cancelled on the pad"},
        {"clear then confirm", true, {2, 3}, "30", "nothing was signed\n"},
        {"time-out", false, {}, "1", "nothing was signed before the time-out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartPad([&](padsim::Options& o) { o.autoSign = c.autoSign; });
        const std::string png = dir_ / "sig.png";
        Start({"capture", "--out", png, "--timeout", c.timeout});
        if (c.autoSign) {
            ASSERT_TRUE(WaitSigned());
        }
        // Button 4 cancels. Buttons 2 then 3 clear and confirm an empty pad, which gives "nothing
        // was signed".
        for (int button : c.buttons) pad_->press(button);
        const CliRun r = Finish();
        EXPECT_EQ(r.exitCode, 4) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // access returns nonzero when the file does not exist.
        EXPECT_NE(access(png.c_str(), F_OK), 0) << "an image was written";
        // Stopping here lets the next iteration's StartPad build a new emulator on a fresh socket.
        pad_->stop();
    }
}

// A file name that cannot be written is refused before capture starts (the signer never signs in
// vain), with the reason in the user's words and, for an unknown type, the supported ones.
TEST_F(CliTest, CaptureChecksTheOutputBeforeCaptureStarts) {
    // The pad runs so that its request log can show that none of the refused captures reached it.
    StartPad();
    // A directory whose name ends in .png gets past the type check but cannot be written, giving
    // "is a directory".
    ASSERT_EQ(0, mkdir((dir_ / "a dir.png").c_str(), 0700));
    struct Case {
        std::string out;
        std::string message;
    };
    const Case cases[] = {
        {dir_ / "missing/sig.png", "the directory " + (dir_ / "missing") + " does not exist"},
        {dir_ / "sig.xyz", "unknown image type; the name must end in one of .png, .jpg, .jpeg, .bmp"},
        {dir_ / "sig", "unknown image type"},
        {dir_ / "a dir.png", "is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        const CliRun r = Cli({"capture", "--out", c.out, "--timeout", "30"});
        // Each refused name is expected to exit 5. The message names the path after "inkwise-cli:
        // ", and no OpenCV text leaks through.
        EXPECT_EQ(r.exitCode, 5);
        EXPECT_NE(r.err.find("inkwise-cli: " + c.out), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("OpenCV"), std::string::npos) << r.err;
    }
    // A later request is the pad's first: no capture was started.
    EXPECT_EQ(Cli({"status"}).exitCode, 0);
    // The pad answers before it publishes its state.
    pad_->waitUntil([](const padsim::Snapshot& s) { return s.requests.count("GetDeviceStatus") != 0; }, 5000);
    // Exactly one GetDeviceStatus, from the status run, and no other request. None of the four
    // refused captures sent anything.
    EXPECT_EQ(pad_->snapshot().requests, (std::map<std::string, int>{{"GetDeviceStatus", 1}}));
}

// Signing, never confirmed: the time-out (here in the middle of the emulator's signature, which
// takes longer than a second) writes what was signed and says so with its own status.
TEST_F(CliTest, CaptureEndedByTheTimeOutWritesThePartialSignatureWithStatusSix) {
    // At the default rate the emulator's signature takes longer than the 1 s time-out. The run
    // therefore ends mid-signature.
    StartPad();
    const std::string png = dir_ / "partial.png";
    Start({"capture", "--out", png, "--timeout", "1"});
    const CliRun r = Finish();
    // Samples were sent before the time-out, so the partial image has content to write. The
    // program is then expected to exit 6 and leave a PNG that Qt can read.
    EXPECT_GT(pad_->snapshot().samplesSent, 0);
    EXPECT_EQ(r.exitCode, 6) << r.err;
    EXPECT_NE(r.err.find("time-out; writing what was signed so far"), std::string::npos) << r.err;
    EXPECT_FALSE(QImage(QString::fromStdString(png)).isNull());
}

// The emulator answers with the rating 3 set in StartPad. "--num 7" with a 10 s limit is expected
// to print it and exit 0.
TEST_F(CliTest, EvaluatePrintsTheSignersChoiceOrGivesUp) {
    StartPad();
    CliRun r = Cli({"evaluate", "--num", "7", "--timeout", "10"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "3\n");

    std::string error;
    // Changed on the running emulator, with no restart. The next evaluate then hits its 1 s limit
    // and exits 4.
    ASSERT_TRUE(pad_->set("evaluate-delay", "-1", &error)) << error;  // the signer never answers
    r = Cli({"evaluate", "--timeout", "1"});
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_NE(r.err.find("no rating within 1 s"), std::string::npos) << r.err;
}

TEST_F(CliTest, DesktopPicSendsPicturesAndRefusesOtherFiles) {
    StartPad();
    const std::string png = dir_ / "pic.png";
    QImage picture(32, 16, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    ASSERT_TRUE(picture.save(QString::fromStdString(png)));
    CliRun r = Cli({"desktop-pic", png});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The emulator publishes the picture after replying, so the test waits up to 3 s before
    // comparing the format and the bytes.
    ASSERT_TRUE(pad_->waitUntil([](const padsim::Snapshot& s) { return s.picture != nullptr; }, 3000));
    const std::string bytes = ReadFile(png);
    EXPECT_EQ(pad_->snapshot().picture->format, "1");
    EXPECT_EQ(std::string(pad_->snapshot().picture->data.begin(), pad_->snapshot().picture->data.end()), bytes);

    const std::string text = dir_ / "notes.txt";
    // Text content and a missing file are both refused with status 5, each with its own reason.
    std::ofstream(text) << "not a picture\n";
    r = Cli({"desktop-pic", text});
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_NE(r.err.find("not a PNG, JPEG, GIF or BMP picture"), std::string::npos) << r.err;

    r = Cli({"desktop-pic", dir_ / "missing.png"});
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_NE(r.err.find("cannot be read"), std::string::npos) << r.err;
}

TEST_F(CliTest, SendFileDeliversTheFileWhole) {
    StartPad();
    const std::string path = dir_ / "firmware.bin";
    std::string content;
    // i * 7 is truncated to char. Because 7 is odd, the first 256 values cover every byte value;
    // for example, 37 * 7 = 259 stores as 3.
    for (int i = 0; i < 3000; ++i) content.push_back(static_cast<char>(i * 7));
    std::ofstream(path, std::ios::binary) << content;

    const CliRun r = Cli({"send-file", path, "--type", "2"});
    // The snapshot is taken once and used for every check below. The emulator must report exactly
    // one file with the base name, the type "2", a passing MD5 and identical bytes.
    const padsim::Snapshot s = pad_->snapshot();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, path + ": sent, the pad confirmed it (3000 bytes)\n");
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_EQ(s.files[0]->name, "firmware.bin");
    EXPECT_EQ(s.files[0]->type, "2");
    EXPECT_TRUE(s.files[0]->md5Ok);
    EXPECT_EQ(std::string(s.files[0]->data.begin(), s.files[0]->data.end()), content);
}

// Missing, extra, unknown and malformed arguments, and an option that is not accepted, must each
// exit 2 and print the usage text to standard error.
TEST_F(CliTest, UsageErrorsExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"capture"},
        {"capture", "--out"},
        {"evaluate", "--num", "abc"},
        {"evaluate", "--num", "2"},
        {"info", "extra"},
        {"send-file"},
        {"desktop-pic", "a", "b"},
        {"status", "--force", "1"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        const CliRun r = Cli(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find("usage: inkwise-cli"), std::string::npos) << r.err;
    }
    const CliRun help = Cli({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    // rfind at position 0 returns 0 only when the output starts with the text.
    EXPECT_EQ(help.out.rfind("usage: inkwise-cli", 0), 0u);
    // help with an unknown command or with an option name is also a usage error.
    for (const char* bad : {"nonsense", "--out"}) {
        const CliRun r = Cli({"help", bad});
        EXPECT_EQ(r.exitCode, 2) << bad;
        EXPECT_NE(r.err.find("usage: inkwise-cli"), std::string::npos) << r.err;
    }
}

// The expected version line is built by concatenating the INKWISE_VERSION string literal at
// compile time.
TEST_F(CliTest, VersionAndOneCommandsHelp) {
    CliRun r = Cli({"--version"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "inkwise-cli " INKWISE_VERSION "\n");

    r = Cli({"help", "capture"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("usage: inkwise-cli", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n  capture --out FILE [--timeout S]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("checked before signing"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("6 capture timed out"), std::string::npos) << r.out;
    // The help for one command must not carry another command's entry.
    EXPECT_EQ(r.out.find("  evaluate"), std::string::npos) << "another command's entry: " << r.out;

    // Every command the CLI runs is in the usage text and has its help; a group shows all its forms.
    const CliRun usage = Cli({"--help"});
    // The first text of each entry is that command's usage line. The others are phrases or forms
    // its help must contain; for example, origins must show its list, allow|deny|forget and sync
    // forms.
    const std::vector<std::pair<std::string, std::vector<std::string>>> entries = {
        {"status", {"\n  status "}},
        {"doctor", {"\n  doctor ", "exit status 0 when all is well"}},
        {"info", {"\n  info "}},
        {"capture", {"\n  capture --out FILE"}},
        {"send-file", {"\n  send-file PATH"}},
        {"desktop-pic", {"\n  desktop-pic FILE"}},
        {"evaluate", {"\n  evaluate "}},
        {"origins",
         {"\n  origins list [--system]", "\n  origins allow|deny|forget ORIGIN", "\n  origins sync",
          "origins.d/50-inkwise-cli.conf"}},
        {"evidence", {"\n  evidence show ", "\n  evidence decrypt ", "\n  evidence verify ", "\n  evidence render "}},
        {"help", {"\n  help [COMMAND]"}},
    };
    for (const auto& [command, texts] : entries) {
        SCOPED_TRACE(command);
        // Each command must appear as its own indented line in the full usage text.
        EXPECT_NE(usage.out.find("\n  " + command + " "), std::string::npos) << usage.out;
        r = Cli({"help", command});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        for (const auto& text : texts) EXPECT_NE(r.out.find(text), std::string::npos) << text << " in " << r.out;
    }
}

}  // namespace
