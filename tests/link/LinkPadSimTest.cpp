// The link and the device manager against the pad emulator, through the hidapi stand-in linked
// in front of the real hidapi: reports as the pad reassembles and checks them, messages and hand-
// built report sequences from the pad, a wrong-size report, and (as root) unplug and replug
// announced by the emulator's kernel-style uevents.
#include "HidLibraryMgr.h"
#include "KDDatagramHID.h"
#include "KDHidUser.h"
#include "LinkTestUtil.h"
#include "MonitorProbe.h"
#include "PadSim.h"
#include "SupportedPads.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

using linktest::MakeReport;
using linktest::SplitMessage;

namespace {

// Upper bound for every wait on the pad, the recorders and the disconnect counter.
constexpr int kDeadlineMs = 5000;
// The only vendor and product id the link is asked to open in these tests.
const unsigned short kVid = 0x206D, kPid = 0x0003;

// Shared by the callbacks below, filled on library threads, and reset by StartPad before each
// emulator starts.
linktest::Recorder<std::string> g_messages;
linktest::Recorder<int> g_status;
std::atomic<int> g_disconnects{0};

// OnMessage runs on the link's consumer thread, OnStatus on the manager's timer worker,
// OnDisconnect on the link's read thread.
void OnMessage(const unsigned char* d, int n) { g_messages.Add(std::string(reinterpret_cast<const char*>(d), n)); }
void OnStatus(int status) { g_status.Add(status); }
// Counts invocations so a test can prove the disconnect path runs exactly once, marks the link
// disconnected, then calls Release on it.
void OnDisconnect(KDPrese* prese, void*) {
    ++g_disconnects;
    static_cast<KDDatagramHID*>(prese)->SetDisconnected();
    prese->Release();
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A JSON request of exactly `size` bytes.
std::string RequestOfSize(size_t size) {
    // The head is 31 bytes and the tail 2, so the filler supplies the rest; for 1012 that is 979
    // bytes. size must be at least 33.
    const std::string head = "{\"func\":\"LinkSizeProbe\",\"pad\":\"";
    const std::string tail = "\"}";
    return head + linktest::Filler(size - head.size() - tail.size()) + tail;
}

class PadSimFixture : public ::testing::Test {
protected:
    // Must run before any link or manager is initialised: it clears the recorders and counter,
    // starts a fresh emulator on a new socket with its log silenced, and exports that socket path
    // in INKWISE_PADSIM_SOCKET.
    void StartPad(bool uevents) {
        g_messages.Clear();
        g_status.Clear();
        g_disconnects = 0;
        padsim::Options o;
        o.socketPath = padsim::PadSim::makeSocketPath("link");
        o.uevents = uevents;
        o.log = [](const std::string&) {};
        pad.reset(new padsim::PadSim(o));
        std::string error;
        ASSERT_TRUE(pad->start(&error)) << error;
        setenv("INKWISE_PADSIM_SOCKET", o.socketPath.c_str(), 1);
    }
    // Waits until the emulator sees exactly this many open connections; 0 is used to confirm a
    // close.
    bool PadConnected(int connections) {
        return pad->waitUntil([connections](const padsim::Snapshot& s) { return s.connections == connections; },
                              kDeadlineMs);
    }
    std::unique_ptr<padsim::PadSim> pad;
};

class LinkPadSimTest : public PadSimFixture {
protected:
    void SetUp() override {
        // Order matters: the pad must be running before Init, and waiting for one connection means
        // every test starts with the link open.
        StartPad(false);
        link.AddApp(&user);
        link.SetDisConnectCallback(&OnDisconnect, nullptr);
        unsigned short vid = 0, pid = 0;
        ASSERT_TRUE(link.Init(&kVid, &kPid, 1, &vid, &pid));
        ASSERT_TRUE(PadConnected(1));
    }
    // Runs even when a test has already deinitialised and reopened the link.
    void TearDown() override { link.Deinit(); }
    // Sends as app id 0, copying the text because Send takes a non-const pointer.
    bool SendText(const std::string& text, bool fileLayer = false) {
        std::string copy = text;
        return link.Send(0, reinterpret_cast<unsigned char*>(&copy[0]), static_cast<int>(copy.size()), fileLayer);
    }
    KDDatagramHID link;
    // Declared after link, so it is built after the link it points at and destroyed before it; it
    // has no file callback.
    KDHidUser user{&link, &OnMessage, nullptr};
};

// One message size, the layer to send it on, and the number of reports the pad should count for
// it.
struct SendCase {
    size_t size;
    bool fileLayer;
    int reports;
};

// The pad reassembles what the link wrote: it checks every report's CRC, offset and flags and drops
// what is wrong, so an intact message with no drop proves the reports right.
TEST_F(LinkPadSimTest, PadReceivesMessagesOfEverySizeIntact) {
    // A report carries up to 1012 payload bytes after its 12-byte header, so 1012 fits one report,
    // 1013 needs two, and 2025 needs three (1012 + 1012 + 1), on either layer.
    const SendCase cases[] = {{1012, false, 1}, {1013, false, 2}, {2025, false, 3}, {2025, true, 3}};
    int64_t reports = 0;
    size_t messages = 0;
    for (const SendCase& c : cases) {
        const std::string text = RequestOfSize(c.size);
        ASSERT_EQ(text.size(), c.size);
        ASSERT_TRUE(SendText(text, c.fileLayer));
        // Running totals, because the snapshot counts everything since the pad started.
        reports += c.reports;
        ++messages;
        // Waits for at least the expected count, then checks equality, so an extra report would
        // fail the test.
        ASSERT_TRUE(
            pad->waitUntil([&](const padsim::Snapshot& s) { return s.reportsReceived >= reports; }, kDeadlineMs))
            << c.size;
        const padsim::Snapshot s = pad->snapshot();
        EXPECT_EQ(s.reportsReceived, reports) << c.size;
        EXPECT_EQ(s.reportsDropped, 0) << c.size;
        ASSERT_EQ(s.messages.size(), messages) << c.size;
        EXPECT_EQ(s.messages.back()->text, text) << c.size;
        EXPECT_EQ(s.messages.back()->fileLayer, c.fileLayer) << c.size;
    }
}

TEST_F(LinkPadSimTest, RequestIsAnsweredThroughTheLink) {
    // The reply comes back through the user's OnMessage on the link's consumer thread.
    ASSERT_TRUE(SendText("{\"func\":\"GetDeviceInfo\"}"));
    ASSERT_TRUE(g_messages.WaitForCount(1, kDeadlineMs));
    const std::string reply = g_messages.Values()[0];
    EXPECT_TRUE(Contains(reply, "\"GetDeviceInfo\"")) << reply;
    EXPECT_TRUE(Contains(reply, "\"PCode\"")) << reply;
}

TEST_F(LinkPadSimTest, PadMessagesArriveInOrder) {
    const std::string a = "{\"func\":\"TouchInfo\",\"n\":\"1\"}";
    const std::string b = RequestOfSize(2500);
    const std::string c = "{\"func\":\"TouchInfo\",\"n\":\"3\"}";
    // b is 2500 bytes and spans three reports, so order must hold across a multi-report message.
    pad->sendMessage(a);
    pad->sendMessage(b);
    pad->sendMessage(c);
    ASSERT_TRUE(g_messages.WaitForCount(3, kDeadlineMs));
    EXPECT_EQ(g_messages.Values(), (std::vector<std::string>{a, b, c}));
}

// Hand-built report sequences sent raw by the pad; a marker message closes each one.
TEST_F(LinkPadSimTest, BrokenSequencesLoseExactlyTheBrokenMessages) {
    // big splits into reports of 1012, 1012 and 476 bytes; two splits into 1012 and 488.
    const std::string big = linktest::Filler(2500, 'k');
    const std::string two = linktest::Filler(1500, 'p');
    const auto m = SplitMessage(10, big);
    const auto n = SplitMessage(11, two);
    // The markers are the only messages expected, so in the third case neither big nor the
    // complete two sent inside it is delivered.
    const std::vector<std::pair<const char*, std::vector<std::vector<uint8_t>>>> cases = {
        {"lost middle report", {m[0], m[2]}},
        {"bad CRC mid-message", {m[0], MakeReport(10, 0, 1012, big.substr(1012, 1012), true), m[2]}},
        {"new message inside an incomplete one", {m[0], n[0], n[1], m[1], m[2]}},
    };
    int marker = 0;
    for (const auto& c : cases) {
        for (const auto& r : c.second) pad->sendRaw(r);
        // Each marker is unique, and messages arrive in order, so seeing it means everything sent
        // before it has been processed.
        const std::string next = "{\"func\":\"next\",\"n\":\"" + std::to_string(++marker) + "\"}";
        pad->sendMessage(next);
        ASSERT_TRUE(g_messages.WaitFor(next, kDeadlineMs)) << c.first;
        EXPECT_EQ(g_messages.Values().size(), static_cast<size_t>(marker)) << c.first;
    }
    // Broken sequences cost only messages, never the connection.
    EXPECT_EQ(g_disconnects.load(), 0);
}

TEST_F(LinkPadSimTest, WrongSizeReportTriggersTheDisconnectPathOnceAndTheLinkReopens) {
    // 100 bytes, where every report is 1024, starts the disconnect path.
    pad->sendRaw(std::vector<uint8_t>(100, 0));
    pad->sendMessage("{\"func\":\"after\"}");
    // Polls in 10 ms steps for up to the deadline.
    for (int i = 0; i < kDeadlineMs / 10 && g_disconnects.load() == 0; ++i) usleep(10000);
    EXPECT_EQ(g_disconnects.load(), 1);
    EXPECT_TRUE(link.IsDisconnected());
    ASSERT_TRUE(link.Deinit());
    // Deinit after a disconnect must not run the callback a second time.
    EXPECT_EQ(g_disconnects.load(), 1);
    // The emulator must see the connection closed before the same link object is reopened.
    ASSERT_TRUE(PadConnected(0));

    unsigned short vid = 0, pid = 0;
    ASSERT_TRUE(link.Init(&kVid, &kPid, 1, &vid, &pid));
    ASSERT_TRUE(SendText("{\"func\":\"GetDeviceStatus\"}"));
    EXPECT_TRUE(g_messages.WaitForCount(1, kDeadlineMs));
}

// ---- The device manager ---------------------------------------------------------------------

class MgrPadSimTest : public PadSimFixture {
protected:
    // Makes a fresh manager with the message callback and initialises it with every supported pad
    // id; the result is Init's.
    bool Create() {
        mgr.reset(new HidLibraryMgr());
        mgr->setHidMsgCallback(&OnMessage);
        PadIdArrays ids;
        return mgr->Init(ids.vids, ids.pids, kPadIdCount);
    }
    void TearDown() override {
        // A test may end without creating a manager.
        if (mgr) mgr->Deinit();
        mgr.reset();
    }
    bool RoundTrip(const char* func) {
        // Counts the replies so far, so the new reply is the entry at index before.
        const size_t before = g_messages.Values().size();
        std::string text = std::string("{\"func\":\"") + func + "\"}";
        if (!mgr->SendHidMsg(reinterpret_cast<unsigned char*>(&text[0]), static_cast<int>(text.size()))) return false;
        if (!g_messages.WaitForCount(before + 1, kDeadlineMs)) return false;
        return Contains(g_messages.Values()[before], func);
    }
    std::unique_ptr<HidLibraryMgr> mgr;
};

TEST_F(MgrPadSimTest, CreatingAManagerWithNoPadFailsAndLeavesNoThreadRunning) {
    // Baseline taken before any manager exists; a failed Create must leave the count back at this
    // value.
    const int threads = linktest::ThreadCount();
    // A socket path that no emulator listens on.
    setenv("INKWISE_PADSIM_SOCKET", padsim::PadSim::makeSocketPath("nobody").c_str(), 1);
    EXPECT_FALSE(Create());
    mgr.reset();
    EXPECT_EQ(linktest::ThreadCountSettlesAt(threads), threads);
}

TEST_F(MgrPadSimTest, UnplugAndReplugWithTheEmulatorsUevents) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the emulator broadcasts kernel uevents only as root";
    // This fixture has no SetUp, so the emulator is started here, after the root check, with
    // uevents on.
    StartPad(true);
    ASSERT_TRUE(Create());
    mgr->RegisterUsbStatusCallback(&OnStatus);
    ASSERT_TRUE(RoundTrip("GetDeviceInfo"));
    // The monitor must be listening before the unplug, or the uevent announcing it would go
    // unheard.
    ASSERT_TRUE(linktest::WaitUntilMonitorHears(*mgr)) << "the hot-plug monitor never received a uevent";
    pad->unplug();
    ASSERT_TRUE(g_status.WaitForCount(1, kDeadlineMs));
    // Unplug reports status 0 and leaves the link closed; the replug below reports 1 and reopens
    // it.
    EXPECT_EQ(g_status.Values(), std::vector<int>{0});
    EXPECT_FALSE(mgr->Datagram().IsOpen());

    pad->plug();
    ASSERT_TRUE(g_status.WaitForCount(2, kDeadlineMs));
    EXPECT_EQ(g_status.Values(), (std::vector<int>{0, 1}));
    EXPECT_TRUE(mgr->Datagram().IsOpen());
    // A fresh round trip proves the reopened link carries messages again.
    EXPECT_TRUE(RoundTrip("GetDeviceInfo"));
}

}  // namespace
