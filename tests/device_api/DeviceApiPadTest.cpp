// The exported device functions end to end against the pad emulator, through the hidapi stand-in
// linked ahead of the real hidapi. Each scenario runs in a child process of its own: the command
// manager is a process-wide singleton that keeps the first pad it opened.
#include "Base64Utils.h"
#include "HidJsonMgr.h"
#include "InkwiseDevice.h"
#include "PadSignature.h"
#include "PadSim.h"
#include "baselib.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds elapsed since start, truncated toward zero.
long MsSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Runs body in a forked child; the child's failed expectations fail the test.
void InChild(const std::function<void()>& body) {
    // Flushing before fork stops buffered output from being printed twice, once by the parent and
    // once by the child.
    fflush(stdout);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // In the child, the scenario runs in a copy of the process with its own manager singleton, so
    // the next scenario opens its pad afresh.
    if (pid == 0) {
        body();
        // Join the device manager's threads before the child ends (no thread outlives the test).
        HidJsonMgr::get_instance()->unInit();
        fflush(stdout);
        // _exit skips atexit handlers and static destructors in the forked copy. HasFailure
        // carries the child's verdict to the parent through the exit status.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal, such as a crash, is reported with that signal.
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the scenario failed in the child (see its output above)";
}

// Each tag gives the scenario its own socket path. The log is silent unless INKWISE_TEST_PAD_LOG
// is set.
padsim::Options PadOptions(const std::string& tag) {
    padsim::Options o;
    o.socketPath = padsim::PadSim::makeSocketPath(tag);
#ifdef INKWISE_PAD_THROUGH_UHID
    // The guest build: the pad is a kernel HID device, reached through the real hidapi.
    o.uhidPath = "/dev/uhid";
#endif
    o.log = [](const std::string& line) {
        if (getenv("INKWISE_TEST_PAD_LOG") != nullptr) fprintf(stderr, "pad: %s\n", line.c_str());
    };
    return o;
}

// A started pad that the library will find.
struct Pad {
    explicit Pad(padsim::Options o) : sim(std::move(o)) {
        std::string error;
        EXPECT_TRUE(sim.start(&error)) << error;
        setenv("INKWISE_PADSIM_SOCKET", sim.options().socketPath.c_str(), 1);
    }
    // Returns 0 for a request the pad never received.
    int Requests(const std::string& func) const {
        auto s = sim.snapshot();
        auto it = s.requests.find(func);
        return it == s.requests.end() ? 0 : it->second;
    }
    // Waits up to 5 s until the pad has received at least n requests named func.
    bool WaitRequests(const std::string& func, int n) const {
        return sim.waitUntil(
            [&](const padsim::Snapshot& s) {
                auto it = s.requests.find(func);
                return it != s.requests.end() && it->second >= n;
            },
            5000);
    }
    padsim::PadSim sim;
};

// The pad stays silent once for func; the test then answers by hand with text.
int AnswerByHand(Pad& pad, const std::string& func, const std::function<int()>& request, const std::string& text) {
    // One NoReply for func makes the pad swallow exactly the next request. The request then runs
    // on another thread, because it blocks until an answer comes.
    pad.sim.addFault({func, padsim::FaultKind::NoReply, 0, 1});
    const int before = pad.Requests(func);
    auto result = std::async(std::launch::async, request);
    // Sending the hand-written answer only after the pad has counted the request ensures the
    // library is already waiting when it arrives.
    EXPECT_TRUE(pad.WaitRequests(func, before + 1));
    pad.sim.sendMessage(text);
    // The exported function's return code, taken from the hand-written answer.
    return result.get();
}

TEST(DeviceApiPad, EveryRequestEndToEnd) {
    InChild([] {
        Pad pad(PadOptions("requests"));
        EXPECT_EQ(0, GetDeviceStatus());

        DEVICE_INFO info;
        // Filling with 0x5A makes any field the library left unwritten visible.
        memset(&info, 0x5A, sizeof info);
        ASSERT_EQ(0, GetDeviceInfo(&info));
        const padsim::Options& o = pad.sim.options();
        EXPECT_STREQ(o.vendorName.c_str(), info.VendorName);
        EXPECT_STREQ(o.productName.c_str(), info.ProductName);
        EXPECT_STREQ(o.serial.c_str(), info.serial);
        EXPECT_EQ(0, info.SignRect.left);
        EXPECT_EQ(0, info.SignRect.top);
        // The sign rectangle starts at 0,0, with the pad's width and height as right and bottom.
        EXPECT_EQ(o.signWidth, info.SignRect.right);
        EXPECT_EQ(o.signHeight, info.SignRect.bottom);
        KDPadUsbIdentity usb;
        memset(&usb, 0x5A, sizeof usb);
        ASSERT_EQ(0, GetPadUsbIdentity(&usb));  // the pair the pad was opened by, its descriptors
        EXPECT_EQ(o.vendorId, usb.vendorId);
        EXPECT_EQ(o.productId, usb.productId);
#ifndef INKWISE_PAD_THROUGH_UHID
        EXPECT_EQ(0x0100, usb.releaseNumber);
#else
        EXPECT_EQ(0, usb.releaseNumber);  // a UHID device has no USB device descriptor to read it from
#endif
        // memchr finds a terminator inside each array, so the strings never run past their fields.
        EXPECT_NE(nullptr, memchr(usb.manufacturer, '\0', sizeof usb.manufacturer));
        EXPECT_NE(nullptr, memchr(usb.serial, '\0', sizeof usb.serial));
        // A null record is refused with 12.
        EXPECT_EQ(12, GetPadUsbIdentity(nullptr));
        EXPECT_EQ(o.pressureLevel, info.PressureLevel);
        EXPECT_EQ(std::stoi(o.deviceType), info.DeviceType);
        EXPECT_EQ(0, info.reserved);

        // Caller strings travel as JSON string contents: quotes, backslashes, non-ASCII.
        const std::string vendor = "Ve\"nd\\or \xC3\xA9\xE6\x97\xA5";
        // The vendor holds a quote, a backslash and non-ASCII bytes; the product a newline; the
        // serial a tab. Each must reach the pad unchanged.
        EXPECT_EQ(0, SetDeviceInfo(vendor.c_str(), "Prod/uct\n", "SN-\t1"));
        // The pad answers before it publishes its new state.
        pad.sim.waitUntil([&](const padsim::Snapshot& now) { return now.vendorName == vendor; }, 3000);
        auto s = pad.sim.snapshot();
        EXPECT_EQ(vendor, s.vendorName);
        EXPECT_EQ("Prod/uct\n", s.productName);
        EXPECT_EQ("SN-\t1", s.serial);

        // 1 starts capture and 0 ends it, as the emulator's capturing flag shows.
        EXPECT_EQ(0, SetCmdToDevice(1));
        EXPECT_TRUE(pad.sim.waitUntil([](const padsim::Snapshot& s) { return s.capturing; }, 3000));
        EXPECT_EQ(0, SetCmdToDevice(0));
        EXPECT_TRUE(pad.sim.waitUntil([](const padsim::Snapshot& s) { return !s.capturing; }, 3000));
    });
}

// Each answer is written by hand, so the library's handling of ret and of its fields is checked
// directly.
TEST(DeviceApiPad, PadResultsPassThrough) {
    InChild([] {
        Pad pad(PadOptions("ret"));
        // The ret string "7" comes back as the return code 7.
        EXPECT_EQ(7, AnswerByHand(
                         pad, "GetDeviceStatus", [] { return GetDeviceStatus(); },
                         R"({"func":"GetDeviceStatus","ret":"7"})"));
        EXPECT_EQ(0, AnswerByHand(
                         pad, "GetDeviceStatus", [] { return GetDeviceStatus(); }, R"({"func":"GetDeviceStatus"})"))
            << "a missing ret counts as success";
        DEVICE_INFO info;
        memset(&info, 0x5A, sizeof info);
        EXPECT_EQ(5, AnswerByHand(
                         pad, "GetDeviceInfo", [&] { return GetDeviceInfo(&info); },
                         R"({"func":"GetDeviceInfo","VendorName":"x","ret":"5"})"));
        // With ret 5 the VendorName in the answer is not copied, so the first byte still holds the
        // 0x5A fill.
        EXPECT_EQ(0x5A, static_cast<unsigned char>(info.VendorName[0])) << "record untouched on error";
        // Over-long strings from the pad are cut to the record's arrays, never past them.
        const std::string longName(300, 'N');
        EXPECT_EQ(0, AnswerByHand(
                         pad, "GetDeviceInfo", [&] { return GetDeviceInfo(&info); },
                         R"({"func":"GetDeviceInfo","VendorName":")" + longName + R"(","serial":")" + longName +
                             R"(","SignWidth":"640","ret":"0"})"));
        // The 300-character names arrive cut to 55 and 19 characters. SignWidth "640" still lands
        // in SignRect.right.
        EXPECT_EQ(std::string(55, 'N'), std::string(info.VendorName));
        EXPECT_EQ(std::string(19, 'N'), std::string(info.serial));
        EXPECT_EQ(640, info.SignRect.right);
    });
}

// With no reply, the library gives up with 13 somewhere between 2 and 4.5 s.
TEST(DeviceApiPad, SilentPadTimesOutWithinTheWaitGranularity) {
    InChild([] {
        Pad pad(PadOptions("silent"));
        pad.sim.addFault({"GetDeviceStatus", padsim::FaultKind::NoReply, 0, 1});
        const auto start = Clock::now();
        EXPECT_EQ(13, GetDeviceStatus());
        const long took = MsSince(start);
        EXPECT_GE(took, 2000);
        EXPECT_LE(took, 4500);
        // The NoReply was for one request only, so the next one is answered.
        EXPECT_EQ(0, GetDeviceStatus()) << "the next request is answered";
    });
}

// The emulator reports a pcode other than the expected one.
TEST(DeviceApiPad, IdentityGuardsCaptureAndEvaluation) {
    InChild([] {
        padsim::Options o = PadOptions("identity");
        o.pcode = "SOMEONE-ELSE";
        Pad pad(o);
        // Capture is refused with -123 both before the identity is known and after GetDeviceInfo
        // has read it. The request counts below show nothing was sent.
        EXPECT_EQ(-123, SetCmdToDevice(1)) << "before the device information was read";
        DEVICE_INFO info;
        ASSERT_EQ(0, GetDeviceInfo(&info));
        EXPECT_EQ(-123, SetCmdToDevice(1)) << "a pad of another identity";
        EXPECT_EQ(-123, SetEvaluateCmd(1, 5, 3, [](int, int, int) {}));
        EXPECT_EQ(-123, SetEvaluateCmd(1, 5, 3, nullptr)) << "no callback is not a reason to skip the check";
        EXPECT_EQ(0, pad.Requests("SetCmdToDevice"));
        EXPECT_EQ(0, pad.Requests("SetEvaluateCmd"));
    });
}

// Passes its arguments on as a va_list, so the test can reach vsprintf_s with null buffers and
// formats.
int FormatInto(char* buf, size_t size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = vsprintf_s(buf, size, format, ap);
    va_end(ap);
    return n;
}

// The same wrapper for _vscprintf.
int FormattedLength(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = _vscprintf(format, ap);
    va_end(ap);
    return n;
}

// Every exported function given a null pointer it needs: a clear error (12 for the functions
// that answer codes; 0 for those answering 1 or 0, -1 for those answering a program's status),
// nothing sent to the pad and nothing written to the caller's buffer. The status request that
// follows is the only message the pad receives after the first.
TEST(DeviceApiPad, NullArgumentsAreRefusedAndNothingIsSent) {
    InChild([] {
        Pad pad(PadOptions("nulls"));
        // Opening the pad here also creates the manager that GetHidMgr returns below.
        ASSERT_EQ(0, GetDeviceStatus());  // opens the pad
        void* mgr = HidJsonMgr::get_instance()->GetHidMgr();
        ASSERT_NE(nullptr, mgr);
        // A literal nullptr as the format would be caught by compile-time format checks; a
        // variable is not.
        const char* const none = nullptr;  // a null the compiler's format checks do not see
        // buf, len and ids are static, so the captureless lambdas in the table can use them.
        static char buf[64];
        memset(buf, 0x5A, sizeof buf);
        static int len = sizeof buf;
        static unsigned short ids[] = {0x206D};
        struct Case {
            const char* call;
            int expected;
            std::function<int()> run;
        };
        // Each case pairs a call with its expected result. Calls that return bool or void are
        // mapped to int inside the lambda.
        const std::vector<Case> cases = {
            {"GetDeviceInfo(NULL)", 12, [] { return GetDeviceInfo(nullptr); }},
            {"SetDeviceInfo(NULL, NULL, NULL)", 12, [] { return SetDeviceInfo(nullptr, nullptr, nullptr); }},
            {"SetDeviceInfo(NULL, p, s)", 12, [] { return SetDeviceInfo(nullptr, "p", "s"); }},
            {"SetDeviceInfo(v, NULL, s)", 12, [] { return SetDeviceInfo("v", nullptr, "s"); }},
            {"SetDeviceInfo(v, p, NULL)", 12, [] { return SetDeviceInfo("v", "p", nullptr); }},
            {"SetDeskTopPic(NULL)", 12, [] { return SetDeskTopPic(nullptr); }},
            {"RegisterDeviceStatusCallBack(NULL)", 12, [] { return RegisterDeviceStatusCallBack(nullptr); }},
            {"GetErrorMessage(13, NULL)", 0, [] { return GetErrorMessage(13, nullptr), 0; }},
            {"KDGetErrorMsg(13, NULL, &len)", 12, [] { return KDGetErrorMsg(13, nullptr, &len); }},
            {"KDGetErrorMsg(13, buf, NULL)", 12, [] { return KDGetErrorMsg(13, buf, nullptr); }},
            {"KDGetTmpFileDir(NULL, 64, true)", 12, [] { return KDGetTmpFileDir(nullptr, 64, true); }},
            {"KDGetTmpDir(NULL, 64)", 12, [] { return KDGetTmpDir(nullptr, 64); }},
            {"KDLogI(NULL)", 12, [none] { return KDLogI(none, 1); }},
            {"KDLogD(NULL)", 12, [none] { return KDLogD(none, 1); }},
            {"vsprintf_s(NULL, 64, fmt)", -1, [] { return FormatInto(nullptr, 64, "%d", 1); }},
            {"vsprintf_s(buf, 64, NULL)", -1, [none] { return FormatInto(buf, sizeof buf, none, 1); }},
            {"_vscprintf(NULL)", -1, [none] { return FormattedLength(none, 1); }},
            {"KDJCreateHidMgr(NULL, ids, 1)", 0,
             [] { return KDJCreateHidMgr(nullptr, ids, 1, nullptr, nullptr) ? 1 : 0; }},
            {"KDJCreateHidMgr(ids, NULL, 1)", 0,
             [] { return KDJCreateHidMgr(ids, nullptr, 1, nullptr, nullptr) ? 1 : 0; }},
            {"KDJDestroyHidMgr(NULL)", 0, [] { return KDJDestroyHidMgr(nullptr); }},
            {"KDSendHidMsg(NULL, text, 2)", 0, [] { return KDSendHidMsg(nullptr, "{}", 2); }},
            {"KDSendHidMsg(mgr, NULL, 2)", 0, [mgr] { return KDSendHidMsg(mgr, nullptr, 2); }},
            {"KDUsbDeviceStatusCallBack(NULL, cb, 0)", 0,
             [] {
                 return KDUsbDeviceStatusCallBack(
                     nullptr, [](int) {}, 0);
             }},
            {"KDUsbDeviceStatusCallBack(mgr, NULL, 0)", 0,
             [mgr] { return KDUsbDeviceStatusCallBack(mgr, nullptr, 0); }},
            {"KDSendFile(NULL, path)", 0,
             [] { return KDSendFile(nullptr, "/etc/hostname", nullptr, false, 1, nullptr); }},
            {"KDSendFile(mgr, NULL)", 0, [mgr] { return KDSendFile(mgr, nullptr, "name", false, 1, nullptr); }},
            {"KDStopSendFile(NULL, 19, msg)", 0, [] { return KDStopSendFile(nullptr, 19, "stop"); }},
            {"IsSendingFile(NULL)", 0, [] { return IsSendingFile(nullptr); }},
            {"KDZipFolder(NULL, archive)", -1, [] { return KDZipFolder(nullptr, "/tmp/inkwise-null.zip", 6); }},
            {"KDZipFolder(folder, NULL)", -1, [] { return KDZipFolder("/tmp", nullptr, 6); }},
            {"KDUnZipToFolder(NULL, folder)", -1, [] { return KDUnZipToFolder(nullptr, "/tmp"); }},
            {"KDUnZipToFolder(archive, NULL)", -1, [] { return KDUnZipToFolder("/tmp/inkwise-null.zip", nullptr); }},
        };
        for (const Case& c : cases) EXPECT_EQ(c.expected, c.run()) << c.call;
        // Every byte of buf must still hold the fill, and len keeps the buffer size.
        for (char c : buf) ASSERT_EQ(0x5A, c) << "the caller's buffer was written";
        EXPECT_EQ(static_cast<int>(sizeof buf), len);
        // Neither KDZipFolder case may create the archive.
        EXPECT_NE(0, access("/tmp/inkwise-null.zip", F_OK));

        ASSERT_EQ(0, GetDeviceStatus());
        ASSERT_TRUE(pad.WaitRequests("GetDeviceStatus", 2));  // the pad answers before it publishes
        const padsim::Snapshot s = pad.sim.snapshot();
        // The only requests are the opening status and this one. Every message the pad received
        // names GetDeviceStatus.
        EXPECT_EQ(s.requests, (std::map<std::string, int>{{"GetDeviceStatus", 2}}));
        for (const auto& m : s.messages) EXPECT_NE(std::string::npos, m->text.find("GetDeviceStatus")) << m->text;
    });
}

// uevents are off, so the pad can appear only through the next request finding it.
TEST(DeviceApiPad, NoPadGives9AndTheNextRequestFindsAPadThatAppeared) {
    InChild([] {
        padsim::Options o = PadOptions("late");
        o.uevents = false;
        setenv("INKWISE_PADSIM_SOCKET", o.socketPath.c_str(), 1);
        // The socket path is set before any pad exists, so the first request finds none and gets
        // 9. Registering a status callback then answers 1.
        EXPECT_EQ(9, GetDeviceStatus());
        EXPECT_EQ(1, RegisterDeviceStatusCallBack([](int) {}));
        Pad pad(o);
        EXPECT_EQ(0, GetDeviceStatus());
        EXPECT_EQ(0, RegisterDeviceStatusCallBack([](int) {}));
    });
}

// Each scenario runs in a forked child, so g_touches starts empty there, as in the parent. Samples
// from one scenario never reach another. g_lock guards it because the callback runs on a library
// thread.
std::mutex g_lock;
std::vector<TOUCH_INFO> g_touches;
int CollectTouch(TOUCH_INFO t) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_touches.push_back(t);
    return 0;
}

// 1000 samples per second with a 100 ms start delay. Every sample must arrive exactly once, in
// order, at that rate.
TEST(DeviceApiPad, EveryTouchSampleArrivesOnceInOrderAtFullRate) {
    InChild([] {
        padsim::Options o = PadOptions("touch");
        o.sampleRate = 1000;
        o.captureStartDelayMs = 100;
        Pad pad(o);
        DEVICE_INFO info;
        ASSERT_EQ(0, GetDeviceInfo(&info));
        ASSERT_EQ(0, RegisterTouchInfoCallBack(&CollectTouch));
        ASSERT_EQ(0, SetCmdToDevice(1));
        ASSERT_TRUE(pad.sim.waitUntil([](const padsim::Snapshot& s) { return s.signaturesWritten >= 1; }, 20000));
        // Built from the same options as the emulator, so it is the exact sample list the pad
        // sends.
        const auto expected = padsim::makeSignature(o.signWidth, o.signHeight, o.pressureLevel, o.sampleRate);
        // Samples may still be in flight after the pad has finished writing, so the test waits up
        // to 5 s for the count to catch up.
        ASSERT_TRUE(pad.sim.waitUntil(
            [&](const padsim::Snapshot&) {
                std::lock_guard<std::mutex> lock(g_lock);
                return g_touches.size() >= expected.size();
            },
            5000));
        EXPECT_EQ(0, SetCmdToDevice(0));
        std::lock_guard<std::mutex> lock(g_lock);
        // An exact count shows no sample was lost or duplicated.
        ASSERT_EQ(expected.size(), g_touches.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(expected[i].x, g_touches[i].x) << i;
            ASSERT_EQ(expected[i].y, g_touches[i].y) << i;
            ASSERT_EQ(expected[i].pressure, g_touches[i].pressure) << i;
            // Pen samples carry btnId -1.
            ASSERT_EQ(-1, g_touches[i].btnId) << i;
        }
        // The first unregister removes the callback and answers 0. The second finds none and
        // answers 1.
        EXPECT_EQ(0, UnregisterTouchInfoCallBack(nullptr));
        EXPECT_EQ(1, UnregisterTouchInfoCallBack(nullptr));
    });
}

// Written by the evaluation callback on a library thread and read by the test, hence atomics.
std::atomic<int> g_evaluations{0};
std::atomic<int> g_choice{0}, g_flag{0}, g_ret{-1};
void OnEvaluation(int ret, int choice, int flag) {
    g_ret = ret;
    g_choice = choice;
    g_flag = flag;
    ++g_evaluations;
}

// The signer answers after 300 ms with the choice 4.
TEST(DeviceApiPad, EvaluationAcknowledgesThenReportsTheChoiceOnce) {
    InChild([] {
        padsim::Options o = PadOptions("evaluate");
        o.evaluateDelayMs = 300;
        o.evaluateChoice = 4;
        Pad pad(o);
        DEVICE_INFO info;
        ASSERT_EQ(0, GetDeviceInfo(&info));
        const auto start = Clock::now();
        EXPECT_EQ(0, SetEvaluateCmd(1, 10, 5, &OnEvaluation));
        // The call returns on the pad's acknowledgement, well before the signer's choice.
        EXPECT_LT(MsSince(start), 1000) << "returns on the acknowledgement";
        EXPECT_TRUE(pad.sim.waitUntil([](const padsim::Snapshot& s) { return s.evaluationsAnswered >= 1; }, 5000));
        EXPECT_TRUE(pad.sim.waitUntil([](const padsim::Snapshot&) { return g_evaluations.load() >= 1; }, 3000));
        EXPECT_EQ(0, GetDeviceStatus());  // a later event that must come after any duplicate
        // The callback ran exactly once, with ret 0, the choice 4 and a nonzero flag.
        EXPECT_EQ(1, g_evaluations.load());
        EXPECT_EQ(0, g_ret.load());
        EXPECT_EQ(4, g_choice.load());
        EXPECT_NE(0, g_flag.load());

        const auto quick = Clock::now();
        // A time-out of -1 is expected to end at once with 13, within 500 ms.
        EXPECT_EQ(13, SetEvaluateCmd(1, -1, 5, &OnEvaluation)) << "a negative time-out ends at once";
        EXPECT_LT(MsSince(quick), 500);
    });
}

// A null touch or evaluation callback is "no callback": the requests go out and answer as
// usual, the pad's touch samples and the signer's choice call nothing (a callback registered
// before is replaced, not kept).
TEST(DeviceApiPad, NullTouchAndEvaluationCallbacksMeanNoCallback) {
    InChild([] {
        padsim::Options o = PadOptions("nocallback");
        o.sampleRate = 1000;
        o.captureStartDelayMs = 100;
        o.evaluateDelayMs = 200;
        o.evaluateChoice = 2;
        Pad pad(o);
        DEVICE_INFO info;
        ASSERT_EQ(0, GetDeviceInfo(&info));

        ASSERT_EQ(0, RegisterTouchInfoCallBack(&CollectTouch));
        // Registering null replaces CollectTouch, so the samples that follow must reach no
        // callback.
        EXPECT_EQ(0, RegisterTouchInfoCallBack(nullptr));
        ASSERT_EQ(0, SetCmdToDevice(1));
        ASSERT_TRUE(pad.sim.waitUntil([](const padsim::Snapshot& s) { return s.signaturesWritten >= 1; }, 20000));
        // The samples the pad sent before this request have been handled by the time it answers,
        // so g_touches can be checked below.
        EXPECT_EQ(0, SetCmdToDevice(0));  // answered after every sample the pad sent before it

        g_evaluations = 0;
        // A null callback still sends the request and answers 0. The choice that follows calls
        // nothing, so g_evaluations stays 0.
        EXPECT_EQ(0, SetEvaluateCmd(1, 10, 5, nullptr));
        EXPECT_TRUE(pad.sim.waitUntil([](const padsim::Snapshot& s) { return s.evaluationsAnswered >= 1; }, 5000));
        EXPECT_EQ(0, GetDeviceStatus());  // a later event that must come after the choice

        EXPECT_EQ(1, pad.Requests("SetEvaluateCmd"));
        EXPECT_EQ(0, g_evaluations.load());
        std::lock_guard<std::mutex> lock(g_lock);
        EXPECT_TRUE(g_touches.empty()) << g_touches.size() << " samples reached a replaced callback";
        // 1 means no touch callback is registered.
        EXPECT_EQ(1, UnregisterTouchInfoCallBack(nullptr)) << "no touch callback was left registered";
    });
}

// The opening status request is the pad's first, so the blocked request below is its second. The
// flagged one later is its third.
TEST(DeviceApiPad, CancelEndsAWaitingRequestAndCloseAllWakesOnlyTheCancel) {
    InChild([] {
        Pad pad(PadOptions("cancel"));
        HidJsonMgr* mgr = HidJsonMgr::get_instance();
        ASSERT_EQ(0, GetDeviceStatus());

        // Not flagged as an operation: the close_all_operate reply wakes the cancel only.
        pad.sim.addFault({"GetDeviceStatus", padsim::FaultKind::NoReply, 0, 1});
        // This request blocks because the pad will not reply.
        auto waiting = std::async(std::launch::async, [] { return GetDeviceStatus(); });
        ASSERT_TRUE(pad.WaitRequests("GetDeviceStatus", 2));
        // Without the operation flag, the cancel sends close_all_operate once. Its reply wakes
        // only the cancel, so the blocked request ends on its own time-out with 13.
        EXPECT_EQ(0, mgr->KDCancelOperate());
        EXPECT_TRUE(pad.WaitRequests("close_all_operate", 1));  // the pad answers before it publishes
        EXPECT_EQ(1, pad.Requests("close_all_operate"));
        EXPECT_EQ(13, waiting.get());

        // Flagged as an operation: the waiting request ends with 19.
        mgr->setOperated(true);
        pad.sim.addFault({"GetDeviceStatus", padsim::FaultKind::NoReply, 0, 1});
        const auto start = Clock::now();
        // With the operation flag set, the same kind of blocked request is ended by the cancel
        // with 19, within 2.5 s.
        auto cancelled = std::async(std::launch::async, [] { return GetDeviceStatus(); });
        ASSERT_TRUE(pad.WaitRequests("GetDeviceStatus", 3));
        EXPECT_EQ(0, mgr->KDCancelOperate());
        EXPECT_EQ(19, cancelled.get());
        EXPECT_LT(MsSince(start), 2500);
        // The flag is cleared so the next status request completes normally.
        mgr->setOperated(false);
        EXPECT_EQ(0, GetDeviceStatus());
    });
}

// The smallest valid PNG (1x1, grey).
const unsigned char kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
                              0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00,
                              0x00, 0x3A, 0x7E, 0x9B, 0x55, 0x00, 0x00, 0x00, 0x0A, 0x49, 0x44, 0x41, 0x54, 0x78,
                              0x9C, 0x63, 0x68, 0x00, 0x00, 0x00, 0x82, 0x00, 0x81, 0x77, 0xCD, 0x72, 0xB6, 0x00,
                              0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// Calls Base64Encode twice. With a null output it reports the needed length in n; the second call
// encodes into a string of that size.
std::string Base64Of(const std::vector<unsigned char>& bytes) {
    size_t n = 0;
    Base64Utils::Base64Encode(bytes.data(), bytes.size(), nullptr, &n);
    std::string text(n, '\0');
    Base64Utils::Base64Encode(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(&text[0]), &n);
    return text;
}

TEST(DeviceApiPad, DesktopPictureArrivesByteIdentical) {
    InChild([] {
        Pad pad(PadOptions("picture"));
        char dir[] = "/tmp/inkwise-pic-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        // Large enough to need many reports: the PNG followed by a long ancillary-free tail.
        std::vector<unsigned char> bytes(kPng, kPng + sizeof kPng);
        // 300000 more bytes after the PNG make the picture span many reports. SetDeskTopPic is
        // still expected to answer 0 for the file.
        for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<unsigned char>(i * 31));
        const std::string png = std::string(dir) + "/desk.png";
        std::ofstream(png, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        EXPECT_EQ(0, SetDeskTopPic(png.c_str()));
        // The emulator publishes its state after the round that sent the reply.
        EXPECT_TRUE(pad.sim.waitUntil([](const padsim::Snapshot& s) { return s.picture != nullptr; }, 3000));
        auto s = pad.sim.snapshot();
        ASSERT_NE(nullptr, s.picture);
        EXPECT_EQ("1", s.picture->format);
        EXPECT_TRUE(std::vector<uint8_t>(bytes.begin(), bytes.end()) == s.picture->data);
        // The request in the styled writer's layout, byte for byte.
        Json::Value request;
        // Only the four fields, in the styled writer's order and layout, make up the expected
        // text.
        request["flag"] = "1";
        request["format"] = "1";
        request["func"] = "SetDesktopPic";
        request["imgbase64"] = Base64Of(bytes);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        // StyledWriter is deprecated in jsoncpp, so the warning is silenced just around it.
        const std::string styled = Json::StyledWriter().write(request);
#pragma GCC diagnostic pop
        ASSERT_FALSE(s.messages.empty());
        // The last message the pad received must equal the styled text byte for byte.
        EXPECT_TRUE(styled == s.messages.back()->text) << "the request differs from the styled layout";

        const std::string txt = std::string(dir) + "/desk.txt";
        std::ofstream(txt) << "not a picture";
        // A file that is not a picture gives -2; a missing file gives -1.
        EXPECT_EQ(-2, SetDeskTopPic(txt.c_str()));
        EXPECT_EQ(-1, SetDeskTopPic((std::string(dir) + "/missing.png").c_str()));
        unlink(png.c_str());
        unlink(txt.c_str());
        rmdir(dir);
    });
}

// Guards g_statuses, which OnStatus fills from a library thread.
std::mutex g_statusLock;
std::vector<int> g_statuses;
void OnStatus(int status) {
    std::lock_guard<std::mutex> lock(g_statusLock);
    g_statuses.push_back(status);
}

TEST(DeviceApiPad, StatusCallbackAcrossUnplugAndReplug) {
    // The scenario is skipped unless it runs as root, since broadcasting kernel uevents needs
    // root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to broadcast kernel uevents";
    InChild([] {
        Pad pad(PadOptions("plug"));
        ASSERT_EQ(0, GetDeviceStatus());
        ASSERT_EQ(0, RegisterDeviceStatusCallBack(&OnStatus));
        auto statuses = [] {
            std::lock_guard<std::mutex> lock(g_statusLock);
            return g_statuses;
        };
        // The unplug must produce status 0 and the replug status 1, in that order and nothing
        // else.
        pad.sim.unplug();
        EXPECT_TRUE(pad.sim.waitUntil([&](const padsim::Snapshot&) { return statuses().size() >= 1; }, 5000));
        pad.sim.plug();
        EXPECT_TRUE(pad.sim.waitUntil([&](const padsim::Snapshot&) { return statuses().size() >= 2; }, 5000));
        EXPECT_EQ((std::vector<int>{0, 1}), statuses());
        EXPECT_EQ(0, GetDeviceStatus()) << "the first request after the replug succeeds";
        EXPECT_EQ(0, UnregisterDeviceStatusCallBack(nullptr));
    });
}

// ---- Cancelling an outgoing file ----------------------------------------------------------

std::atomic<bool> g_fileInData{false};
// Counts the callback's final (non-100) statuses. A stopped transfer must produce none.
std::atomic<int> g_fileFinals{0};
// Atomic because the transfer thread reads it in HoldUntilStopped.
std::atomic<void*> g_fileMgr{nullptr};

// Runs on the transfer thread: holds the transfer in its data phase until the cancel stops it.
void HoldUntilStopped(int status, long, long) {
    // Any status other than 100 counts as final. Only the first call with 100 blocks; exchange
    // makes later 100s return at once.
    if (status != 100) {
        ++g_fileFinals;
        return;
    }
    if (g_fileInData.exchange(true)) return;
    const auto start = Clock::now();
    // Spins on 1 ms sleeps until IsSendingFile stops answering 1, or 5 s pass. This keeps the
    // transfer in its data phase until the cancel lands.
    while (IsSendingFile(g_fileMgr.load()) == 1 && MsSince(start) < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// With a file going out, the cancel stops it with a "file_stop" (ret 19, "cancel") instead of
// sending "close_all_operate"; the stopped transfer reports no final status.
TEST(DeviceApiPad, CancelStopsARunningFileTransferWithAFileStop) {
    InChild([] {
        Pad pad(PadOptions("cancelfile"));
        HidJsonMgr* mgr = HidJsonMgr::get_instance();
        ASSERT_EQ(0, GetDeviceStatus());
        g_fileMgr = mgr->GetHidMgr();
        ASSERT_NE(nullptr, g_fileMgr.load());
        char dir[] = "/tmp/inkwise-cancelfile-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        const std::string path = std::string(dir) + "/cancel.bin";
        // The 1 MiB file is long enough that the transfer is still in its data phase when the
        // callback first blocks.
        std::vector<char> bytes(1 << 20);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

        // KDSendFile answers 1 here, with the transfer running on its own thread.
        ASSERT_EQ(1, KDSendFile(g_fileMgr.load(), path.c_str(), nullptr, false, 1, &HoldUntilStopped));
        const auto start = Clock::now();
        while (!g_fileInData && MsSince(start) < 5000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(g_fileInData.load()) << "the file's data never went out";
        EXPECT_EQ(0, mgr->KDCancelOperate());
        // Right after the cancel returns, no file is being sent.
        EXPECT_EQ(0, IsSendingFile(g_fileMgr.load()));
        ASSERT_TRUE(pad.sim.waitUntil([](const padsim::Snapshot& s) { return s.fileStops == 1; }, 5000));
        std::string stop;
        for (const auto& m : pad.sim.snapshot().messages)
            if (m->text.find("\"file_stop\"") != std::string::npos) stop = m->text;
        // The file_stop message is compared whole, with ret "19" and msg "cancel". No
        // close_all_operate is sent, and the stopped transfer reports no final status.
        EXPECT_EQ("{\"func\":\"file_stop\", \"file_name\":\"" + path +
                      "\",\"isDir\":\"0\",\"file_type\":\"1\",\"ret\":\"19\",\"msg\":\"cancel\"}",
                  stop);
        EXPECT_EQ(0, pad.Requests("close_all_operate"));
        EXPECT_EQ(0, g_fileFinals.load());
        mgr->unInit();  // joins the library's threads before the child ends
        unlink(path.c_str());
        rmdir(dir);
    });
}

}  // namespace
