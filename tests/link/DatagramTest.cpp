// KDDatagramHID over the fake hidapi: reports written by Send, the acceptance and reassembly of
// received report sequences, the disconnect path, and close/reopen cycles.
#include "KDDatagramHID.h"

#include "FakeHid.h"
#include "KDHidUser.h"
#include "LinkTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using linktest::MakeReport;
using linktest::SplitMessage;

namespace {

constexpr int kDeadlineMs = 5000;
const unsigned short kVids[] = {0x206D, 0x0471, 0x261A};
const unsigned short kPids[] = {0x0003, 0x0017, 0x0A02};

linktest::Recorder<std::string> g_messages;
std::atomic<int> g_disconnects{0};

// Runs on the link's consumer thread or its read thread (on the test's thread when it calls
// HandleReport itself).
void OnMessage(const unsigned char* data, int length) {
    g_messages.Add(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)));
}

// Runs on the link's read thread.
void OnDisconnect(KDPrese* prese, void*) {
    ++g_disconnects;
    static_cast<KDDatagramHID*>(prese)->SetDisconnected();
    prese->Release();
}

class DatagramTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakehid::Reset();
        fakehid::AddDevice(0x206D, 0x0003);
        g_messages.Clear();
        g_disconnects = 0;
        link.AddApp(&user);
        link.SetDisConnectCallback(&OnDisconnect, nullptr);
    }
    void TearDown() override { link.Deinit(); }

    bool Open(unsigned int pairs = 1) { return link.Init(kVids, kPids, pairs, &vid, &pid); }
    static void PushReports(const std::vector<std::vector<uint8_t>>& reports) {
        for (const auto& r : reports) fakehid::PushRead(r);
    }
    bool SendText(const std::string& text, bool fileLayer = false) {
        std::string copy = text;
        return link.Send(0, reinterpret_cast<unsigned char*>(&copy[0]), static_cast<int>(copy.size()), fileLayer);
    }

    KDDatagramHID link;
    KDHidUser user{&link, &OnMessage, nullptr};
    unsigned short vid = 0, pid = 0;
};

// ---- Sending ------------------------------------------------------------------------------

struct SendCase {
    size_t size;
    bool fileLayer;
};

class DatagramSendTest : public DatagramTest, public ::testing::WithParamInterface<SendCase> {};

// Every report: 1025 bytes, report id 0, one command id, offsets growing by 1012, lengths
// 12 + n, flags 0x0000/0x0001 (or 0x0200/0x0201), a correct CRC over `length` bytes, and a data
// area that is zero after the used bytes.
TEST_P(DatagramSendTest, MessageIsCutIntoReportsAsThePadExpects) {
    const SendCase c = GetParam();
    ASSERT_TRUE(Open());
    const std::string text = linktest::Filler(c.size);
    ASSERT_TRUE(SendText(text, c.fileLayer));
    const auto writes = fakehid::Writes();
    const size_t expected = (c.size + 1011) / 1012;
    ASSERT_EQ(writes.size(), expected);

    std::string reassembled;
    const uint16_t cmdId = linktest::Be16(&writes[0][1]);
    EXPECT_NE(cmdId, 0);
    for (size_t i = 0; i < writes.size(); ++i) {
        std::vector<uint8_t> w = writes[i];
        ASSERT_EQ(w.size(), 1025u);
        EXPECT_EQ(w[0], 0);
        const uint8_t* r = &w[1];
        const size_t n = i + 1 < expected ? 1012 : c.size - 1012 * i;
        const uint16_t flag = static_cast<uint16_t>((c.fileLayer ? 0x0200 : 0) | (i + 1 == expected ? 1 : 0));
        EXPECT_EQ(linktest::Be16(r + 0), cmdId) << "report " << i;
        EXPECT_EQ(linktest::Be16(r + 2), flag) << "report " << i;
        EXPECT_EQ(linktest::Be16(r + 4), 12 + n) << "report " << i;
        EXPECT_EQ(linktest::Be32(r + 8), 1012 * i) << "report " << i;
        const uint16_t sent = linktest::Be16(r + 6);
        w[7] = w[8] = 0;
        EXPECT_EQ(sent, linktest::Crc16Usb(&w[1], 12 + n)) << "report " << i;
        for (size_t j = 12 + n; j < 1024; ++j) ASSERT_EQ(r[j], 0) << "report " << i << " byte " << j;
        reassembled.append(reinterpret_cast<const char*>(r + 12), n);
    }
    EXPECT_EQ(reassembled, text);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DatagramSendTest,
                         ::testing::Values(SendCase{1, false}, SendCase{1012, false}, SendCase{1013, false},
                                           SendCase{2025, false}, SendCase{1012, true}, SendCase{2025, true}),
                         [](const ::testing::TestParamInfo<SendCase>& info) {
                             return std::to_string(info.param.size) + (info.param.fileLayer ? "_file_layer" : "_app");
                         });

TEST_F(DatagramTest, EachMessageTakesAFreshCommandId) {
    ASSERT_TRUE(Open());
    ASSERT_TRUE(SendText("{\"func\":\"a\"}"));
    ASSERT_TRUE(SendText("{\"func\":\"b\"}"));
    const auto writes = fakehid::Writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(linktest::Be16(&writes[1][1]), linktest::Be16(&writes[0][1]) + 1);
}

TEST_F(DatagramTest, SendRefusesWhenClosedEmptyOrReleasedAndStopsOnAShortWrite) {
    EXPECT_FALSE(SendText("closed"));
    ASSERT_TRUE(Open());
    EXPECT_FALSE(link.Send(0, nullptr, 5, false));
    std::string one = "x";
    EXPECT_FALSE(link.Send(0, reinterpret_cast<unsigned char*>(&one[0]), 0, false));
    EXPECT_TRUE(fakehid::Writes().empty());

    fakehid::FailWritesAfter(1, 100);  // the second report is written short
    EXPECT_FALSE(SendText(linktest::Filler(3000)));
    EXPECT_EQ(fakehid::Writes().size(), 1u);

    fakehid::FailWritesAfter(-1);
    link.Release();
    EXPECT_FALSE(SendText("released"));
    EXPECT_EQ(fakehid::Writes().size(), 1u);
}

// ---- Receiving ----------------------------------------------------------------------------

struct RecvCase {
    const char* name;
    std::vector<std::vector<uint8_t>> reports;
    std::vector<std::string> delivered;  // before the closing marker message
};

std::vector<std::vector<uint8_t>> Cat(std::initializer_list<std::vector<std::vector<uint8_t>>> parts) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<RecvCase> RecvCases() {
    const std::string a = "{\"func\":\"A\"}", b = "{\"func\":\"B\"}";
    const std::string big = linktest::Filler(2500, 'k');  // three reports
    const std::string two = linktest::Filler(1500, 'p');  // two reports
    const std::string exact = linktest::Filler(1012, 'e');
    const auto m = SplitMessage(10, big);
    const auto n = SplitMessage(11, two);
    auto badMiddle = m;
    badMiddle[1] = MakeReport(10, 0, 1012, big.substr(1012, 1012), /*badCrc=*/true);
    return {
        {"back_to_back", Cat({SplitMessage(1, a), SplitMessage(2, b)}), {a, b}},
        {"multi_report_and_exactly_1012", Cat({m, SplitMessage(3, exact)}), {big, exact}},
        {"lost_middle_report", {m[0], m[2]}, {}},
        {"bad_crc_mid_message", badMiddle, {}},
        // The new message breaks the first one and is dropped itself; its continuation has no start.
        {"new_message_inside_incomplete_one", {m[0], n[0], n[1], m[1], m[2]}, {}},
        {"continuation_without_start", {m[1], m[2]}, {}},
        {"offset_not_multiple_of_1012", {MakeReport(4, 1, 1000, a)}, {}},
        {"length_below_12", {MakeReport(5, 1, 0, a, false, 11)}, {}},
        {"length_above_1024", {MakeReport(5, 1, 0, a, false, 0xFFFF)}, {}},
        {"bad_crc_single_report", {MakeReport(6, 1, 0, a, true)}, {}},
        {"message_without_payload", {MakeReport(7, 1, 0, "")}, {}},
        // File-layer messages go to the file side, never to the apps.
        {"file_layer_message", SplitMessage(8, "{\"func\":\"file_info\",\"file_name\":\"x\"}", 0x0200), {}},
        {"file_data_without_announcement", {MakeReport(9, 0x0101, 0, "data")}, {}},
        {"file_data_at_wrong_first_offset", {MakeReport(9, 0x0101, 1012, "data")}, {}},
        // A bad report between two messages does not disturb either.
        {"bad_report_between_messages",
         Cat({SplitMessage(1, a), {MakeReport(2, 1, 0, b, true)}, SplitMessage(3, b)}),
         {a, b}},
    };
}

class DatagramRecvTest : public DatagramTest, public ::testing::WithParamInterface<RecvCase> {};

// Each sequence is followed by a marker message: once the marker is delivered, everything before
// it has been handled, so the delivered list is complete.
TEST_P(DatagramRecvTest, SequenceDeliversExactlyTheExpectedMessages) {
    const RecvCase& c = GetParam();
    ASSERT_TRUE(Open());
    PushReports(c.reports);
    const std::string marker = "{\"func\":\"marker\"}";
    PushReports(SplitMessage(999, marker));
    ASSERT_TRUE(g_messages.WaitFor(marker, kDeadlineMs));
    std::vector<std::string> expected = c.delivered;
    expected.push_back(marker);
    EXPECT_EQ(g_messages.Values(), expected);
    EXPECT_EQ(g_disconnects.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sequences, DatagramRecvTest, ::testing::ValuesIn(RecvCases()),
                         [](const ::testing::TestParamInfo<RecvCase>& info) { return std::string(info.param.name); });

// ---- Disconnect path ----------------------------------------------------------------------

class DatagramBadReadTest : public DatagramTest, public ::testing::WithParamInterface<int> {};

// A read of another size than 1024 (or an error) ends the read thread and reports the loss once;
// reports that arrived before it are still delivered; the link then closes and reopens.
TEST_P(DatagramBadReadTest, WrongSizeReadTriggersTheDisconnectPathOnce) {
    ASSERT_TRUE(Open());
    const std::string before = "{\"func\":\"before\"}";
    PushReports(SplitMessage(1, before));
    if (GetParam() < 0) {
        fakehid::PushReadError();
    } else {
        fakehid::PushRead(std::vector<uint8_t>(static_cast<size_t>(GetParam()), 0));
    }
    PushReports(SplitMessage(2, "{\"func\":\"never read\"}"));

    ASSERT_TRUE(g_messages.WaitFor(before, kDeadlineMs));
    for (int i = 0; i < 500 && g_disconnects.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_disconnects.load(), 1);
    EXPECT_TRUE(link.IsDisconnected());
    EXPECT_FALSE(SendText("refused while lost"));

    EXPECT_TRUE(link.Deinit());
    EXPECT_EQ(g_disconnects.load(), 1);
    EXPECT_EQ(g_messages.Values(), std::vector<std::string>{before});
    EXPECT_EQ(fakehid::OpenHandles(), 0);

    ASSERT_TRUE(Open());
    EXPECT_FALSE(link.IsDisconnected());
    const std::string after = "{\"func\":\"after reopen\"}";
    PushReports(SplitMessage(3, after));
    ASSERT_TRUE(g_messages.WaitFor(after, kDeadlineMs));
    EXPECT_TRUE(SendText("works again"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, DatagramBadReadTest, ::testing::Values(-1, 1, 1023, 1025),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param < 0 ? std::string("error") : "size_" + std::to_string(info.param);
                         });

// ---- Opening and closing ------------------------------------------------------------------

TEST_F(DatagramTest, OpensTheFirstListedPairThatIsPresent) {
    fakehid::Reset();
    fakehid::AddDevice(0x261A, 0x0A02);
    fakehid::AddDevice(0x0471, 0x0017);
    ASSERT_TRUE(Open(3));
    EXPECT_EQ(vid, 0x0471);
    EXPECT_EQ(pid, 0x0017);
    EXPECT_EQ(fakehid::OpenHandles(), 1);
}

TEST_F(DatagramTest, InitFailsWithoutAPadOrWhenBlockingModeCannotBeSetAndLeavesNothingRunning) {
    const int threads = linktest::ThreadCount();
    fakehid::Reset();
    EXPECT_FALSE(Open(3));
    fakehid::AddDevice(0x206D, 0x0003);
    fakehid::SetBlockingModeFails(true);
    EXPECT_FALSE(Open(3));
    EXPECT_EQ(fakehid::OpenCount(), 1);
    EXPECT_EQ(fakehid::OpenHandles(), 0);  // the device that could not be switched was closed
    EXPECT_EQ(linktest::ThreadCountSettlesAt(threads), threads);
    EXPECT_FALSE(link.Deinit());
}

TEST_F(DatagramTest, InitOnAnOpenLinkFailsAndLeavesItRunning) {
    ASSERT_TRUE(Open());
    EXPECT_FALSE(Open());
    EXPECT_EQ(fakehid::OpenCount(), 1);
    const std::string text = "{\"func\":\"still running\"}";
    PushReports(SplitMessage(1, text));
    EXPECT_TRUE(g_messages.WaitFor(text, kDeadlineMs));
    EXPECT_TRUE(link.Deinit());
    EXPECT_FALSE(link.Deinit());
}

// The read thread waits for the pad with no time-out; the stop request wakes it. A stop right
// after the opening (the thread may not have reached its read yet, where a single wake-up would be
// lost) and a stop of a thread blocked in its read both end and join the threads while the pad
// says nothing. The bound only catches a wake-up that was lost (the stop would never end): it is
// not a speed check.
TEST_F(DatagramTest, StopWakesAReadThatWaitsForTheSilentPad) {
    constexpr auto kLostWakeUp = std::chrono::seconds(20);
    for (const bool waitUntilBlocked : {false, true}) {
        for (int cycle = 0; cycle < 20; ++cycle) {
            SCOPED_TRACE(testing::Message() << (waitUntilBlocked ? "blocked" : "at once") << " cycle " << cycle);
            ASSERT_TRUE(Open());
            if (waitUntilBlocked) {
                ASSERT_TRUE(fakehid::WaitForBlockedRead(kDeadlineMs));
            }
            std::promise<void> stopped;
            std::thread stopper([&] {
                link.Deinit();
                stopped.set_value();
            });
            if (stopped.get_future().wait_for(kLostWakeUp) != std::future_status::ready) {
                // Unblocks the read so that the test can end, then fails.
                fakehid::PushReadError();
                stopper.join();
                FAIL() << "the stop request did not wake the read thread";
            }
            stopper.join();
            EXPECT_EQ(fakehid::BlockedReads(), 0);
            EXPECT_EQ(g_disconnects, 0) << "a woken read is not a lost pad";
        }
    }
    EXPECT_EQ(fakehid::OpenHandles(), 0);
}

// Close and reopen 100 times with traffic, with every fourth opening lost by a failed read first:
// each closing joins both receive threads before the next opening starts its own (TSan and ASan
// watch), no report of one opening leaks into the next, and no thread is left behind.
TEST_F(DatagramTest, HundredCloseReopenCyclesWithTrafficAndLosses) {
    const int threads = linktest::ThreadCount();
    size_t expected = 0;
    for (int cycle = 0; cycle < 100; ++cycle) {
        ASSERT_TRUE(Open()) << "cycle " << cycle;
        const std::string text = "{\"cycle\":" + std::to_string(cycle) + "}";
        PushReports(SplitMessage(static_cast<uint16_t>(cycle + 1), text));
        ++expected;
        ASSERT_TRUE(g_messages.WaitForCount(expected, kDeadlineMs)) << "cycle " << cycle;
        ASSERT_EQ(g_messages.Values().back(), text);
        if (cycle % 4 == 3) {
            fakehid::PushReadError();
            for (int i = 0; i < 500 && !link.IsDisconnected(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ASSERT_TRUE(link.IsDisconnected());
        } else {
            ASSERT_TRUE(SendText(text));
        }
        ASSERT_TRUE(link.Deinit()) << "cycle " << cycle;
    }
    EXPECT_EQ(g_disconnects.load(), 25);
    EXPECT_EQ(fakehid::OpenHandles(), 0);
    EXPECT_EQ(linktest::ThreadCountSettlesAt(threads), threads);
}

// The consumer step alone, without threads: a JSON message of exactly 1012 bytes is delivered
// as 1012 bytes (no terminator added), and the frame's checksum field is checked in place.
TEST_F(DatagramTest, HandleReportDeliversExactly1012BytesWithoutATerminator) {
    const std::string text = linktest::Filler(1012, 'q');
    auto report = MakeReport(1, 1, 0, text);
    report.resize(1025, 0x7F);  // as a frame: bytes past the report are not looked at
    link.HandleReport(report.data());
    const auto got = g_messages.Values();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 1012u);
    EXPECT_EQ(got[0], text);
}

}  // namespace
