// The pad unplugged in the middle of a transfer, with a device manager whose hot-plug monitor
// closes and reopens the link on the emulator's uevents (root only): the outgoing side reports
// failure, the incoming side a failed notice, nothing hangs, and the next transfer after the
// replug succeeds. The emulator uses the last pair of the pad list, so that the uevents of other
// test runs on the machine (which use the first pair) leave this link alone.
#include "FilePadFixture.h"

#include "HidLibraryMgr.h"
#include "MonitorProbe.h"
#include "SupportedPads.h"

#include <unistd.h>

#include <algorithm>

using namespace filetest;

namespace {

// Holds every status the hot-plug monitor reports, in arrival order. The tests expect exactly {0,
// 1}: one entry after the unplug and a second after the plug.
Log<int> g_status;

// Runs on the hot-plug timer's thread.
void OnStatus(int status) { g_status.Add(status); }

// Each test starts with empty global logs and a fresh emulator and manager. SetUp returns only
// after the monitor has heard a uevent, so the unplug a test makes later is not missed.
class PlugDuringTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips rather than fails. Without root no uevent is broadcast, so the wait at the end of
        // SetUp could never succeed.
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the emulator broadcasts kernel uevents only as root";
        // These logs are globals shared by every test in the process, so each test clears them
        // first.
        g_progress.Clear();
        g_notices.Clear();
        g_messages.Clear();
        g_status.Clear();
        padsim::Options o = PadOptions("plug");
        o.vendorId = kPadIds[kPadIdCount - 1].vendorId;
        o.productId = kPadIds[kPadIdCount - 1].productId;
        o.uevents = true;
        o.fileReplyTimeoutMs = 2000;  // the pad gives its broken file up soon
        pad.reset(new padsim::PadSim(o));
        std::string error;
        ASSERT_TRUE(pad->start(&error)) << error;
        // Set before HidLibraryMgr is constructed and initialised below, so the socket path is
        // already in the environment when they run.
        setenv("INKWISE_PADSIM_SOCKET", o.socketPath.c_str(), 1);

        mgr.reset(new HidLibraryMgr());
        mgr->setHidMsgCallback(&OnMessage);
        mgr->setFileDataMsgCallback(&OnFileData);
        PadIdArrays ids;
        ASSERT_TRUE(mgr->Init(ids.vids, ids.pids, kPadIdCount));
        g_link = &mgr->Datagram();
        mgr->RegisterUsbStatusCallback(&OnStatus);
        ASSERT_TRUE(linktest::WaitUntilMonitorHears(*mgr)) << "the hot-plug monitor never received a uevent";
    }
    void TearDown() override {
        if (mgr) mgr->Deinit();
        mgr.reset();
        // g_link pointed into the manager destroyed just above; clearing it keeps it from
        // dangling.
        g_link = nullptr;
        if (pad) pad->stop();
    }
    // Unplugs, waits for the close, plugs, waits for the reopen.
    void Replug() {
        pad->unplug();
        ASSERT_TRUE(g_status.WaitUntil([](const std::vector<int>& v) { return v.size() >= 1; }, kDeadlineMs));
        pad->plug();
        ASSERT_TRUE(g_status.WaitUntil([](const std::vector<int>& v) { return v.size() >= 2; }, kDeadlineMs));
        EXPECT_EQ(g_status.Values(), (std::vector<int>{0, 1}));
        EXPECT_TRUE(mgr->Datagram().IsOpen());
    }
    std::unique_ptr<padsim::PadSim> pad;
    std::unique_ptr<HidLibraryMgr> mgr;
    TempDir dir{"plug"};
};

TEST_F(PlugDuringTransfer, OutgoingTransferFailsAndTheNextAfterReplugSucceeds) {
    const std::string big = dir / "big.bin";
    ASSERT_TRUE(WritePatternFile(big, 64u * 1024 * 1024, 31));
    ASSERT_TRUE(mgr->SendFile(nullptr, big.c_str(), nullptr, false, 5, &OnProgress));
    // Waiting for 4 MiB of progress makes sure the unplug lands in the data phase, far from the 64
    // MiB end.
    ASSERT_TRUE(g_progress.WaitUntil(
        [](const std::vector<Progress>& v) { return !v.empty() && v.back().sent >= 4 * 1024 * 1024; }, kBigDeadlineMs));
    pad->unplug();
    ASSERT_TRUE(
        g_progress.WaitUntil([](const std::vector<Progress>& v) { return Finals(v).size() >= 2; }, kDeadlineMs));
    EXPECT_EQ(Finals(g_progress.Values()), (std::vector<int>{3, 2})) << "short data, then no answer can come";
    EXPECT_FALSE(mgr->IsSendingFile());
    // Waits for the close status before plugging back, so the two statuses can only arrive as 0
    // then 1.
    ASSERT_TRUE(g_status.WaitUntil([](const std::vector<int>& v) { return v.size() >= 1; }, kDeadlineMs));
    pad->plug();
    ASSERT_TRUE(g_status.WaitUntil([](const std::vector<int>& v) { return v.size() >= 2; }, kDeadlineMs));
    EXPECT_EQ(g_status.Values(), (std::vector<int>{0, 1}));

    // Clearing the log means Finals below sees only the second transfer's status.
    g_progress.Clear();
    const std::string small = dir / "small.bin";
    ASSERT_TRUE(WritePatternFile(small, 300000, 32));
    ASSERT_TRUE(mgr->SendFile(nullptr, small.c_str(), nullptr, false, 5, &OnProgress));
    ASSERT_TRUE(g_progress.WaitUntil([](const std::vector<Progress>& v) { return !Finals(v).empty(); }, kDeadlineMs));
    EXPECT_EQ(Finals(g_progress.Values()), std::vector<int>{0});
    // The emulator's file list can lag behind the link's final status, hence the wait before
    // taking the snapshot.
    ASSERT_TRUE(pad->waitUntil([](const padsim::Snapshot& s) { return !s.files.empty(); }, kDeadlineMs));
    const padsim::Snapshot s = pad->snapshot();
    ASSERT_FALSE(s.files.empty());
    EXPECT_EQ(s.files.back()->name, "small.bin");
    EXPECT_TRUE(s.files.back()->md5Ok);
}

TEST_F(PlugDuringTransfer, IncomingTransferGivesAFailedNoticeAndTheNextAfterReplugSucceeds) {
    // The pid in the type gives each test process its own directory under /tmp/HidData/tempFiles.
    // That directory is removed before the transfer and again at the end.
    const std::string type = "ftplug" + std::to_string(getpid());
    const std::string typeDir = "/tmp/HidData/tempFiles/" + type;
    RemoveTree(typeDir);
    const std::string big = dir / "incoming.bin";
    ASSERT_TRUE(WritePatternFile(big, 64u * 1024 * 1024, 33));
    padsim::SendFileOptions f;
    f.path = big;
    f.fileType = type;
    ASSERT_TRUE(pad->sendFile(f));
    // Receiving notices come one per 1012-byte report, so 1000 notices is about 1,012,000 bytes of
    // the 67,108,864. The unplug therefore falls early in the file.
    ASSERT_TRUE(g_notices.WaitUntil([](const std::vector<Notice>& v) { return v.size() >= 1000; }, kBigDeadlineMs));
    pad->unplug();
    ASSERT_TRUE(g_notices.WaitUntil(
        [](const std::vector<Notice>& v) {
            return std::any_of(v.begin(), v.end(), [](const Notice& n) { return n.kind == 2; });
        },
        kDeadlineMs));
    for (const Notice& n : g_notices.Values()) {
        EXPECT_NE(n.kind, 3) << "no success for a broken file";
        if (n.kind == 2) {
            EXPECT_EQ(n.name, "incoming.bin");
        }
    }
    ASSERT_TRUE(g_status.WaitUntil([](const std::vector<int>& v) { return v.size() >= 1; }, kDeadlineMs));
    pad->plug();
    ASSERT_TRUE(g_status.WaitUntil([](const std::vector<int>& v) { return v.size() >= 2; }, kDeadlineMs));
    EXPECT_EQ(g_status.Values(), (std::vector<int>{0, 1}));
    // The pad's own side must also have given up on the broken file before the second sendFile is
    // issued. With fileReplyTimeoutMs at 2000, this takes about 2 s.
    ASSERT_TRUE(pad->waitUntil(
        [](const padsim::Snapshot& s) { return s.outgoing.state == padsim::OutgoingState::Failed; }, kDeadlineMs));

    g_notices.Clear();
    // Same path as the big file, now rewritten with 300000 bytes. Because f.path still names it,
    // reusing f sends this smaller content.
    const std::string small = dir / "incoming.bin";
    ASSERT_TRUE(WritePatternFile(small, 300000, 34));
    ASSERT_TRUE(pad->sendFile(f));
    // Waits for either outcome, so a failure shows up as a wrong kind rather than as a timeout.
    ASSERT_TRUE(g_notices.WaitUntil(
        [](const std::vector<Notice>& v) { return !v.empty() && (v.back().kind == 2 || v.back().kind == 3); },
        kDeadlineMs));
    EXPECT_EQ(g_notices.Values().back().kind, 3);
    // The stored file has replaced the broken partial one, byte for byte.
    EXPECT_EQ(Md5sum(typeDir + "/incoming.bin"), Md5sum(small));
    RemoveTree(typeDir);
}

}  // namespace
