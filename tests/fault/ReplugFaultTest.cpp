// The pad pulled out and plugged in again many times, at random moments: idle, while a request
// waits for its answer, during capture, while a file goes to the pad and while one comes from it.
// Driven through the exported device functions, with the emulator broadcasting kernel uevents to
// the library's hot-plug monitor (root only). After every replug the status callback has seen
// exactly the two changes, the first request succeeds, and at the end the process holds the same
// descriptors and threads as before.
//
// INKWISE_FAULT_CYCLES sets the number of replugs (200), INKWISE_FAULT_SEED repeats a run.
#include "HidJsonMgr.h"
#include "HidLibraryMgr.h"
#include "InkwiseDevice.h"
#include "MonitorProbe.h"
#include "PadSim.h"
#include "SupportedPads.h"
#include "baselib.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kDeadlineMs = 5000;

template <typename Pred>
bool WaitFor(Pred pred, int ms = kDeadlineMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Entries of a /proc directory listing, "." and ".." left out.
long CountEntries(const char* dir) {
    DIR* d = opendir(dir);
    if (d == nullptr) return -1;
    long n = 0;
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
    return n;
}
// Less the directory stream's own descriptor, open while the list is read.
long OpenDescriptors() { return CountEntries("/proc/self/fd") - 1; }
long Threads() { return CountEntries("/proc/self/task"); }

std::mutex g_lock;
std::vector<int> g_statuses;
// Runs on the hot-plug timer's thread.
void OnStatus(int status) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_statuses.push_back(status);
}
std::vector<int> Statuses() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_statuses;
}

std::atomic<long> g_samples{0};
// Runs on the library's consumer thread.
int OnTouch(TOUCH_INFO) {
    ++g_samples;
    return 0;
}

std::atomic<long> g_sent{0};
std::atomic<int> g_sendFinals{0};
// Runs on the transfer thread.
void OnSendProgress(int status, long sent, long) {
    if (status == 100)
        g_sent = sent;
    else
        ++g_sendFinals;
}

enum class Moment { Idle, MidRequest, MidCapture, MidSendFile, MidRecvFile, kCount };
const char* const kMomentNames[] = {"idle", "mid-request", "mid-capture", "mid-transfer to the pad",
                                    "mid-transfer from the pad"};

bool WriteBytes(const std::string& path, size_t size, unsigned seed) {
    std::vector<char> bytes(size);
    std::mt19937 rng(seed);
    for (char& c : bytes) c = static_cast<char>(rng());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

TEST(ReplugFault, ReplugsAtRandomMomentsKeepStatusRequestsAndResources) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the emulator broadcasts kernel uevents only as root";
    const unsigned seed = linktest::FaultSeed();
    const int cycles = linktest::FaultCount("INKWISE_FAULT_CYCLES", 200);
    std::mt19937 rng(seed);
    auto below = [&](long n) { return std::uniform_int_distribution<long>(0, n - 1)(rng); };

    char scratch[] = "/tmp/inkwise-fault-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(scratch));
    const std::string dir = scratch;
    const std::string type = "fault" + std::to_string(getpid());
    const std::string typeDir = "/tmp/HidData/tempFiles/" + type;

    // The last pair of the pad list, so that uevents of other runs (first pair) leave it alone.
    padsim::Options o;
    // In the scratch directory: processes in PID namespaces of their own share their pid.
    o.socketPath = dir + "/pad.sock";
    o.vendorId = kPadIds[kPadIdCount - 1].vendorId;
    o.productId = kPadIds[kPadIdCount - 1].productId;
    o.sampleRate = 1000;
    o.samplesPerMessage = 10;
    o.captureStartDelayMs = 0;
    o.autoSign = false;
    o.fileReplyTimeoutMs = 2000;
    o.log = [](const std::string&) {};
    padsim::PadSim pad(o);
    std::string error;
    ASSERT_TRUE(pad.start(&error)) << error;
    setenv("INKWISE_PADSIM_SOCKET", o.socketPath.c_str(), 1);

    DEVICE_INFO info;
    ASSERT_EQ(0, GetDeviceInfo(&info));
    void* mgr = HidJsonMgr::get_instance()->GetHidMgr();
    ASSERT_NE(nullptr, mgr);
    ASSERT_TRUE(linktest::WaitUntilMonitorHears(*static_cast<HidLibraryMgr*>(mgr)))
        << "the hot-plug monitor never received a uevent";
    ASSERT_EQ(0, RegisterDeviceStatusCallBack(&OnStatus));
    ASSERT_EQ(0, RegisterTouchInfoCallBack(&OnTouch));

    // Warm up every path once (the transfer thread, the received-file directory), then count.
    const std::string warm = dir + "/warm.bin";
    ASSERT_TRUE(WriteBytes(warm, 5000, 1));
    ASSERT_EQ(1, KDSendFile(mgr, warm.c_str(), nullptr, false, 5, &OnSendProgress));
    ASSERT_TRUE(WaitFor([] { return g_sendFinals.load() >= 1; }));
    padsim::SendFileOptions in;
    in.path = warm;
    in.fileType = type;
    ASSERT_TRUE(pad.sendFile(in));
    ASSERT_TRUE(pad.waitUntil(
        [](const padsim::Snapshot& s) { return s.outgoing.state == padsim::OutgoingState::Succeeded; }, kDeadlineMs));
    ASSERT_EQ(0, SetCmdToDevice(1));
    ASSERT_EQ(0, SetCmdToDevice(0));
    ASSERT_TRUE(WaitFor([&] { return IsSendingFile(mgr) == 0; }));
    const long fdsBefore = OpenDescriptors();
    const long threadsBefore = Threads();

    int counts[static_cast<int>(Moment::kCount)] = {};
    int failedRequestsDuringUnplug = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        const Moment moment = static_cast<Moment>(below(static_cast<long>(Moment::kCount)));
        ++counts[static_cast<int>(moment)];
        SCOPED_TRACE("cycle " + std::to_string(cycle) + ", " + kMomentNames[static_cast<int>(moment)]);
        std::future<int> request;
        const std::string file = dir + "/c" + std::to_string(cycle) + ".bin";
        switch (moment) {
            case Moment::Idle:
                std::this_thread::sleep_for(std::chrono::milliseconds(below(50)));
                break;
            case Moment::MidRequest:
                // The answer is held back, so the request is waiting when the pad goes.
                pad.addFault({"GetDeviceStatus", padsim::FaultKind::LateReply, static_cast<int>(50 + below(200)), 1});
                request = std::async(std::launch::async, [] { return GetDeviceStatus(); });
                std::this_thread::sleep_for(std::chrono::milliseconds(below(150)));
                break;
            case Moment::MidCapture: {
                ASSERT_EQ(0, SetCmdToDevice(1));
                pad.sign();
                const long target = g_samples + below(500);
                WaitFor([&] { return g_samples >= target; }, 2000);
                break;
            }
            case Moment::MidSendFile: {
                const size_t size = static_cast<size_t>(64 * 1024 + below(4 * 1024 * 1024));
                ASSERT_TRUE(WriteBytes(file, size, seed + static_cast<unsigned>(cycle)));
                g_sent = 0;
                g_sendFinals = 0;
                ASSERT_EQ(1, KDSendFile(mgr, file.c_str(), nullptr, false, 5, &OnSendProgress));
                const long target = below(static_cast<long>(size));
                WaitFor([&] { return g_sent >= target || g_sendFinals > 0; });
                break;
            }
            case Moment::MidRecvFile: {
                const size_t size = static_cast<size_t>(64 * 1024 + below(4 * 1024 * 1024));
                ASSERT_TRUE(WriteBytes(file, size, seed + static_cast<unsigned>(cycle)));
                padsim::SendFileOptions f;
                f.path = file;
                f.fileType = type;
                ASSERT_TRUE(pad.sendFile(f, &error)) << error;
                const int64_t target = below(static_cast<long>(size));
                pad.waitUntil(
                    [&](const padsim::Snapshot& s) {
                        return s.outgoing.bytesSent >= target || s.outgoing.state != padsim::OutgoingState::Sending;
                    },
                    kDeadlineMs);
                break;
            }
            case Moment::kCount:
                break;
        }

        const size_t seen = static_cast<size_t>(2 * cycle);
        pad.unplug();
        ASSERT_TRUE(WaitFor([&] { return Statuses().size() >= seen + 1; })) << "no status after the unplug";
        pad.plug();
        ASSERT_TRUE(WaitFor([&] { return Statuses().size() >= seen + 2; })) << "no status after the plug";

        // Whatever was running has ended, without hanging.
        if (request.valid()) {
            ASSERT_EQ(std::future_status::ready, request.wait_for(5s)) << "the waiting request never returned";
            failedRequestsDuringUnplug += request.get() != 0 ? 1 : 0;
        }
        if (moment == Moment::MidSendFile) {
            EXPECT_TRUE(WaitFor([&] { return g_sendFinals > 0 && IsSendingFile(mgr) == 0; }))
                << "the transfer to the pad never ended";
        }
        if (moment == Moment::MidRecvFile) {
            EXPECT_TRUE(pad.waitUntil(
                [](const padsim::Snapshot& s) {
                    return s.outgoing.state == padsim::OutgoingState::Succeeded ||
                           s.outgoing.state == padsim::OutgoingState::Failed;
                },
                kDeadlineMs));
        }
        pad.clearFaults();
        EXPECT_EQ(0, GetDeviceStatus()) << "the first request after the replug failed";
        if (moment == Moment::MidCapture) {
            EXPECT_EQ(0, SetCmdToDevice(0));
        }
        unlink(file.c_str());
        if (HasFatalFailure()) break;
    }

    // No change was reported twice or left out, none came late.
    std::this_thread::sleep_for(1500ms);
    const std::vector<int> statuses = Statuses();
    ASSERT_EQ(statuses.size(), static_cast<size_t>(2 * cycles));
    for (size_t i = 0; i < statuses.size(); ++i) ASSERT_EQ(statuses[i], i % 2 == 0 ? 0 : 1) << "status " << i;

    // Threads of the ended transfers and requests may take a moment to go.
    WaitFor([&] { return OpenDescriptors() <= fdsBefore && Threads() <= threadsBefore; });
    EXPECT_EQ(fdsBefore, OpenDescriptors());
    EXPECT_EQ(threadsBefore, Threads());
    std::cout << "replugs by moment:";
    for (int m = 0; m < static_cast<int>(Moment::kCount); ++m)
        std::cout << " " << kMomentNames[m] << " " << counts[m] << ";";
    std::cout << " requests cut by the unplug: " << failedRequestsDuringUnplug << "; descriptors " << fdsBefore
              << ", threads " << threadsBefore << std::endl;

    EXPECT_EQ(0, UnregisterDeviceStatusCallBack(nullptr));
    HidJsonMgr::get_instance()->unInit();  // joins the library's threads before the process ends
    pad.stop();
    unlink(warm.c_str());
    unlink(o.socketPath.c_str());
    rmdir(dir.c_str());
    std::error_code ignored;
    std::filesystem::remove_all(typeDir, ignored);
}

}  // namespace
