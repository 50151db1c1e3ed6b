// HidLibraryMgr over the fake hidapi: creation without a pad, callbacks, the close and reopen
// handlers, uevent matching, and (as root) hot plugging driven by real kernel-style uevents.
#include "HidLibraryMgr.h"
#include "SupportedPads.h"

#include "FakeHid.h"
#include "LinkTestUtil.h"
#include "MonitorProbe.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using linktest::SplitMessage;
using Action = HidLibraryMgr::UeventAction;

namespace {

constexpr int kDeadlineMs = 5000;
const std::string kPadPath = "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/0003:206D:0003.0007";

linktest::Recorder<std::string> g_first, g_second;
linktest::Recorder<int> g_status;

// Message callbacks run on the link's consumer thread, the status callback on the timer's worker
// (or on the test's thread when it calls a handler itself).
void OnFirst(const unsigned char* d, int n) { g_first.Add(std::string(reinterpret_cast<const char*>(d), n)); }
void OnSecond(const unsigned char* d, int n) { g_second.Add(std::string(reinterpret_cast<const char*>(d), n)); }
void OnStatus(int status) { g_status.Add(status); }
void OnOtherStatus(int) {}

class HidLibraryMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakehid::Reset();
        fakehid::AddDevice(0x206D, 0x0003);
        g_first.Clear();
        g_second.Clear();
        g_status.Clear();
    }
    void TearDown() override {
        if (mgr) mgr->Deinit();
        mgr.reset();
    }
    bool Create() {
        mgr.reset(new HidLibraryMgr());
        mgr->setHidMsgCallback(&OnFirst);
        PadIdArrays ids;
        return mgr->Init(ids.vids, ids.pids, kPadIdCount);
    }
    // Reads fail from now on, as when the pad is pulled out; returns once the link is lost.
    bool Unplug() {
        fakehid::SetPlugged(false);
        for (int i = 0; i < kDeadlineMs / 5; ++i) {
            if (mgr->Datagram().IsDisconnected()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    bool LinkWorks(const std::string& tag) {
        const std::string text = "{\"func\":\"" + tag + "\"}";
        for (const auto& r : SplitMessage(77, text)) fakehid::PushRead(r);
        std::string copy = text;
        return g_first.WaitFor(text, kDeadlineMs) &&
               mgr->SendHidMsg(reinterpret_cast<unsigned char*>(&copy[0]), static_cast<int>(copy.size()));
    }
    std::unique_ptr<HidLibraryMgr> mgr;
};

TEST_F(HidLibraryMgrTest, TheFivePadPairsInOrder) {
    const std::vector<std::pair<int, int>> expected = {
        {0x206D, 0x0003}, {0x0471, 0x0017}, {0x261A, 0x0A02}, {0x261A, 0x0A01}, {0x2207, 0x0019}};
    for (int i = 0; i < kPadIdCount; ++i) {
        EXPECT_EQ(std::make_pair(int(kPadIds[i].vendorId), int(kPadIds[i].productId)), expected[i]);
    }
}

TEST_F(HidLibraryMgrTest, CreatingAManagerWithoutAPadFailsAndLeavesNoThreadRunning) {
    const int threads = linktest::ThreadCount();
    fakehid::Reset();
    EXPECT_FALSE(Create());
    EXPECT_EQ(linktest::ThreadCountSettlesAt(threads + 1), threads + 1);  // only the timer's worker, until destruction
    mgr.reset();
    EXPECT_EQ(linktest::ThreadCountSettlesAt(threads), threads);
    EXPECT_EQ(fakehid::OpenHandles(), 0);
}

TEST_F(HidLibraryMgrTest, CallsThatNeedTheUserFailBeforeInit) {
    HidLibraryMgr m;
    unsigned char byte = '{';
    EXPECT_FALSE(m.SendHidMsg(&byte, 1));
    EXPECT_FALSE(m.SendFile(nullptr, "/etc/hostname", nullptr, false, 1, nullptr));
    EXPECT_FALSE(m.StopSendFile(19, "cancel"));
    EXPECT_FALSE(m.IsSendingFile());
    EXPECT_TRUE(m.Deinit());
}

TEST_F(HidLibraryMgrTest, OpensStartsAndStopsItsThreads) {
    const int threads = linktest::ThreadCount();
    ASSERT_TRUE(Create());
    EXPECT_EQ(mgr->ConnectedVid(), 0x206D);
    EXPECT_EQ(mgr->ConnectedPid(), 0x0003);
    // timer worker, read thread, consumer thread, hot-plug thread, each named by its job
    EXPECT_EQ(linktest::ThreadCount(), threads + 4);
    EXPECT_EQ(linktest::ThreadNamesMissing({"timer", "hid-read", "hid-consume", "hotplug"}),
              std::vector<std::string>{});
    EXPECT_TRUE(LinkWorks("works"));
    // Every thread waits for its events with no time-out, the hot-plug thread for a uevent and the
    // read thread for the pad: the stop wakes them. The bound only catches a lost wake-up.
    std::promise<bool> stopped;
    std::thread stopper([&] { stopped.set_value(mgr->Deinit()); });
    std::future<bool> result = stopped.get_future();
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // The stopper waits for ever: it keeps the manager.
        stopper.detach();
        static_cast<void>(mgr.release());
        FAIL() << "a stop wake-up was lost";
    }
    stopper.join();
    EXPECT_TRUE(result.get());
    mgr.reset();
    EXPECT_EQ(linktest::ThreadCountSettlesAt(threads), threads);
    EXPECT_EQ(fakehid::OpenHandles(), 0);
}

TEST_F(HidLibraryMgrTest, MessageCallbackSetAfterInitDoesNotReachTheUser) {
    ASSERT_TRUE(Create());
    mgr->setHidMsgCallback(&OnSecond);
    EXPECT_TRUE(LinkWorks("to the first"));
    EXPECT_TRUE(g_second.Values().empty());
}

TEST_F(HidLibraryMgrTest, UnregisterWithAnyArgumentClearsTheStatusCallback) {
    ASSERT_TRUE(Create());
    mgr->RegisterUsbStatusCallback(&OnStatus);
    mgr->UnRegisterUsbStatusCallback(&OnOtherStatus);
    mgr->OnCloseTimer();
    EXPECT_FALSE(mgr->Datagram().IsOpen());
    mgr->RegisterUsbStatusCallback(&OnStatus);
    mgr->OnReopenTimer();
    EXPECT_EQ(g_status.Values(), std::vector<int>{1});  // the close above called nobody
}

// The handlers as the timer runs them: close then reopen; reopen of a link that is not marked
// disconnected does nothing; reopen of a lost link that was never closed (a replug faster than
// the close) closes it first and reopens it.
TEST_F(HidLibraryMgrTest, CloseAndReopenHandlers) {
    ASSERT_TRUE(Create());
    mgr->RegisterUsbStatusCallback(&OnStatus);

    mgr->OnReopenTimer();
    EXPECT_TRUE(g_status.Values().empty());
    EXPECT_EQ(fakehid::OpenCount(), 1);

    ASSERT_TRUE(Unplug());
    mgr->OnCloseTimer();
    EXPECT_EQ(fakehid::OpenHandles(), 0);
    fakehid::SetPlugged(true);
    mgr->OnReopenTimer();
    EXPECT_EQ(fakehid::OpenCount(), 2);
    EXPECT_TRUE(LinkWorks("after close and reopen"));

    ASSERT_TRUE(Unplug());
    fakehid::SetPlugged(true);
    mgr->OnReopenTimer();
    EXPECT_EQ(fakehid::OpenCount(), 3);
    EXPECT_EQ(fakehid::OpenHandles(), 1);
    EXPECT_TRUE(LinkWorks("after a quick replug"));
    EXPECT_EQ(g_status.Values(), (std::vector<int>{0, 1, 1}));
}

TEST_F(HidLibraryMgrTest, HandlersDoNothingOnceDeinitHasRun) {
    ASSERT_TRUE(Create());
    mgr->RegisterUsbStatusCallback(&OnStatus);
    ASSERT_TRUE(Unplug());
    fakehid::SetPlugged(true);
    mgr->Deinit();
    mgr->OnReopenTimer();
    mgr->OnCloseTimer();
    EXPECT_TRUE(g_status.Values().empty());
    EXPECT_EQ(fakehid::OpenCount(), 1);
}

struct UeventCase {
    const char* header;
    Action action;
};

TEST(UeventMatchTest, OnlyAddOrRemoveOfThePadsHidrawNodeCounts) {
    const std::string hidraw = kPadPath + "/hidraw/hidraw0";
    const std::vector<UeventCase> cases = {
        {"add@/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/0003:206D:0003.0007/hidraw/hidraw0", Action::kAdd},
        {"remove@/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/0003:206D:0003.0007/hidraw/hidraw0",
         Action::kRemove},
        {"add@/devices/virtual/misc/0003:206d:0003.0001/hidraw/hidraw3", Action::kAdd},  // lower case form
        {"add@/devices/pci0000:00/usb1/1-2/1-2:1.0/0003:046D:C077.0002/hidraw/hidraw1", Action::kNone},
        {"add@/devices/pci0000:00/usb1/1-2/1-2:1.0/0003:206D:0004.0002/hidraw/hidraw1", Action::kNone},
        {"remove@/devices/pci0000:00/usb1/1-2/1-2:1.0/0003:206D:0003.0007/input/input12", Action::kNone},
        {"bind@/devices/pci0000:00/usb1/1-2/1-2:1.0/0003:206D:0003.0007/hidraw/hidraw0", Action::kNone},
        {"change@/devices/pci0000:00/usb1/1-2/1-2:1.0/0003:206D:0003.0007/hidraw/hidraw0", Action::kNone},
        {"xadd@/devices/0003:206D:0003.0007/hidraw/hidraw0", Action::kNone},
        {"", Action::kNone},
        {"add@", Action::kNone},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HidLibraryMgr::ClassifyUevent(c.header, 0x206D, 0x0003), c.action) << c.header;
    }
    // Without a known pair nothing matches.
    EXPECT_EQ(HidLibraryMgr::ClassifyUevent("add@" + hidraw, 0, 0), Action::kNone);
}

TEST(UeventMonitorTest, StepWithoutASocketReturnsAtOnce) {
    HidLibraryMgr m;
    EXPECT_EQ(m.USB_Monitoring(-1), -1);
}

// ---- Real uevents (root) ------------------------------------------------------------------

class HotPlugTest : public HidLibraryMgrTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to broadcast kernel uevents on netlink group 1";
        HidLibraryMgrTest::SetUp();
        ASSERT_TRUE(Create());
        mgr->RegisterUsbStatusCallback(&OnStatus);
        ASSERT_TRUE(linktest::WaitUntilMonitorHears(*mgr)) << "the hot-plug monitor never received a uevent";
    }
    bool Broadcast(const std::string& header) { return linktest::BroadcastUevent(header); }
    // Waits until the monitor has handled every event broadcast so far (n more than before).
    bool WaitHandled(long count) {
        for (int i = 0; i < kDeadlineMs / 5; ++i) {
            if (mgr->UeventsReceived() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Runs an event of our own on the manager's timer `ms` from now and waits for it: every
    // handler due before it has run by then.
    bool PassTimer(int ms) {
        auto done = std::make_shared<linktest::Recorder<int>>();
        mgr->Timer().add(std::chrono::milliseconds(ms), [done](KDCppTime::timer_id) { done->Add(1); });
        return done->WaitForCount(1, ms + kDeadlineMs);
    }
};

TEST_F(HotPlugTest, UnplugThenReplugClosesWithStatus0AndReopensWithStatus1) {
    ASSERT_TRUE(Unplug());
    ASSERT_TRUE(Broadcast("remove@" + kPadPath + "/hidraw/hidraw0"));
    ASSERT_TRUE(g_status.WaitForCount(1, kDeadlineMs));
    EXPECT_EQ(g_status.Values(), std::vector<int>{0});
    EXPECT_FALSE(mgr->Datagram().IsOpen());

    fakehid::SetPlugged(true);
    ASSERT_TRUE(Broadcast("add@" + kPadPath + "/hidraw/hidraw0"));
    ASSERT_TRUE(g_status.WaitForCount(2, kDeadlineMs));
    EXPECT_EQ(g_status.Values(), (std::vector<int>{0, 1}));
    EXPECT_EQ(fakehid::OpenCount(), 2);
    EXPECT_TRUE(LinkWorks("after replug"));
}

TEST_F(HotPlugTest, EventsForAnotherPairOrWithoutHidrawAreIgnored) {
    ASSERT_TRUE(Unplug());
    fakehid::AddDevice(0x046D, 0xC077);  // another model that must not be opened
    const long before = mgr->UeventsReceived();
    ASSERT_TRUE(Broadcast("add@/devices/pci0000:00/usb1/1-3/1-3:1.0/0003:046D:C077.0009/hidraw/hidraw4"));
    ASSERT_TRUE(Broadcast("add@" + kPadPath + "/input/input30"));
    ASSERT_TRUE(Broadcast("remove@" + kPadPath + "/input/input30"));
    ASSERT_TRUE(WaitHandled(before + 3));
    EXPECT_EQ(mgr->PendingTimerId(), HidLibraryMgr::kNoTimer);
    ASSERT_TRUE(PassTimer(HidLibraryMgr::kReopenDelayMs + 100));
    EXPECT_TRUE(g_status.Values().empty());
    EXPECT_EQ(fakehid::OpenCount(), 1);
}

TEST_F(HotPlugTest, AddFollowedByRemoveWithinTheReopenDelayRunsOnlyTheClose) {
    ASSERT_TRUE(Unplug());
    fakehid::SetPlugged(true);
    ASSERT_TRUE(Broadcast("add@" + kPadPath + "/hidraw/hidraw0"));
    ASSERT_TRUE(Broadcast("remove@" + kPadPath + "/hidraw/hidraw0"));
    ASSERT_TRUE(g_status.WaitForCount(1, kDeadlineMs));
    // Past the time the add's reopen was due.
    ASSERT_TRUE(PassTimer(HidLibraryMgr::kReopenDelayMs));
    EXPECT_EQ(g_status.Values(), std::vector<int>{0});
    EXPECT_EQ(fakehid::OpenCount(), 1);
    EXPECT_FALSE(mgr->Datagram().IsOpen());
}

TEST_F(HotPlugTest, DeinitWithAReopenPendingLeavesTheLinkClosed) {
    ASSERT_TRUE(Unplug());
    fakehid::SetPlugged(true);
    const long before = mgr->UeventsReceived();
    ASSERT_TRUE(Broadcast("add@" + kPadPath + "/hidraw/hidraw0"));
    ASSERT_TRUE(WaitHandled(before + 1));
    mgr->Deinit();
    ASSERT_TRUE(PassTimer(HidLibraryMgr::kReopenDelayMs + 100));
    EXPECT_TRUE(g_status.Values().empty());
    EXPECT_EQ(fakehid::OpenCount(), 1);
    EXPECT_EQ(fakehid::OpenHandles(), 0);
}

}  // namespace
