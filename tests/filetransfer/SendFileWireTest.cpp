// The outgoing transfer report by report, over the fake hidapi: the announcement's exact text,
// every data report's header, flags, offset, CRC and bytes, the progress calls and the final
// status, with the pad's answers pushed by hand.
#include "KDDatagramHID.h"

#include "FakeHid.h"
#include "FileTestUtil.h"
#include "LinkTestUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using filetest::Progress;

namespace {

// Bound in milliseconds for each wait on writes or progress calls, so a stuck transfer fails the
// test instead of hanging it.
constexpr int kDeadlineMs = 5000;
const unsigned short kVid = 0x206D, kPid = 0x0003;

// Filled from the transfer thread by OnProgress and read by the test thread through WaitUntil and
// Values.
filetest::Log<Progress> g_progress;
KDDatagramHID* g_link = nullptr;

// Runs on the transfer thread.
void OnProgress(int status, long sent, long total) {
    // Records whether the link still reports a transfer at the moment of each call; the tests
    // expect this only while the status is 100.
    g_progress.Add({status, sent, total, g_link != nullptr && g_link->IsSendingFile()});
}

// Status 100 marks an intermediate progress step, so any other status (0 after success, 1 for an
// unreadable file) is the final call.
bool HasFinal(const std::vector<Progress>& v) {
    for (const Progress& p : v)
        if (p.status != 100) return true;
    return false;
}

// Reassembles the file-layer message carried by writes[from...] (reports with flag 0x0200).
std::string MessageAt(const std::vector<std::vector<uint8_t>>& writes, size_t from, size_t* next) {
    std::string text;
    size_t i = from;
    for (; i < writes.size(); ++i) {
        // Skips the report id byte at index 0 of each written frame.
        const uint8_t* r = &writes[i][1];
        const uint16_t flag = linktest::Be16(r + 2);
        // Stops at the first report without the 0x0200 flag, so data reports (flag 0x0100) after
        // the announcement are not taken in.
        if ((flag & 0x0200) == 0) break;
        // The length field counts the 12-byte header, so the payload is length minus 12.
        text.append(reinterpret_cast<const char*>(r + 12), linktest::Be16(r + 4) - 12u);
        // Bit 1 marks the message's last report; i is moved past it so that next points at the
        // first report after the message.
        if (flag & 1) {
            ++i;
            break;
        }
    }
    if (next != nullptr) *next = i;
    return text;
}

// Queues the pad's answer as file-layer reports on the fake device's read side.
void PushPadMessage(uint16_t cmdId, const std::string& text) {
    for (const auto& r : linktest::SplitMessage(cmdId, text, 0x0200)) fakehid::PushRead(r);
}

class SendFileWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakehid::Reset();
        fakehid::AddDevice(kVid, kPid);
        g_progress.Clear();
        // Set before Init so that every progress call can query the link.
        g_link = &link;
        unsigned short vid = 0, pid = 0;
        ASSERT_TRUE(link.Init(&kVid, &kPid, 1, &vid, &pid));
    }
    void TearDown() override {
        link.Deinit();
        g_link = nullptr;
    }
    KDDatagramHID link;
    filetest::TempDir dir{"wire"};
};

class SendFileSizesTest : public SendFileWireTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(SendFileSizesTest, ReportsFlagsAndProgressAsThePadExpects) {
    const size_t size = GetParam();
    const std::vector<uint8_t> content = filetest::Pattern(size, static_cast<uint32_t>(size));
    const std::string path = dir / "data.bin";
    ASSERT_TRUE(filetest::WriteFile(path, content));
    const std::string md5 = filetest::Md5sum(path);
    ASSERT_EQ(md5.size(), 32u);

    // With no display name the announcement uses the file's base name; false and 5 appear as isDir
    // "0" and file_type "5".
    ASSERT_TRUE(link.SendFile(0, path.c_str(), nullptr, false, 5, &OnProgress));
    EXPECT_TRUE(link.IsSendingFile());
    ASSERT_TRUE(fakehid::WaitForWrites(1, kDeadlineMs));
    size_t next = 0;
    EXPECT_EQ(MessageAt(fakehid::Writes(), 0, &next),
              "{\"func\":\"file_info\", \"file_name\":\"data.bin\", \"file_size\":\"" + std::to_string(size) +
                  "\",\"isDir\":\"0\",\"md5\":\"" + md5 + "\",\"file_type\":\"5\"}");
    const uint16_t announceId = linktest::Be16(&fakehid::Writes()[0][1]);

    PushPadMessage(900, filetest::kInfoSuccess);
    // Ceiling division by the 1012 data bytes per report: 0 gives 0, 1013 gives 2, and 3000 gives
    // (3000 + 1011) / 1012 = 3.
    const size_t reports = (size + 1011) / 1012;
    ASSERT_TRUE(fakehid::WaitForWrites(next + reports, kDeadlineMs));
    // Progress of the last report is called after its write: wait for it too.
    ASSERT_TRUE(g_progress.WaitUntil([&](const std::vector<Progress>& v) { return v.size() >= reports; }, kDeadlineMs));
    const auto writes = fakehid::Writes();
    ASSERT_EQ(writes.size(), next + reports) << "nothing but the data reports after the announcement";

    std::vector<uint8_t> received;
    uint16_t dataId = 0;
    for (size_t i = 0; i < reports; ++i) {
        std::vector<uint8_t> w = writes[next + i];
        ASSERT_EQ(w.size(), 1025u);
        EXPECT_EQ(w[0], 0);
        const uint8_t* r = &w[1];
        // Every report but the last carries 1012 bytes; for 3000 the last carries 3000 - 2024 =
        // 976.
        const size_t n = i + 1 < reports ? 1012 : size - 1012 * i;
        if (i == 0) dataId = linktest::Be16(r);
        EXPECT_EQ(linktest::Be16(r), dataId) << "report " << i;
        EXPECT_EQ(linktest::Be16(r + 2), i + 1 < reports ? 0x0100 : 0x0101) << "report " << i;
        EXPECT_EQ(linktest::Be16(r + 4), 12 + n) << "report " << i;
        EXPECT_EQ(linktest::Be32(r + 8), 1012 * i) << "report " << i;
        const uint16_t crc = linktest::Be16(r + 6);
        // Clears the CRC field (r[6], r[7]) because the CRC is computed over header and payload
        // with that field at zero.
        w[7] = w[8] = 0;
        EXPECT_EQ(crc, linktest::Crc16Usb(&w[1], 12 + n)) << "report " << i;
        // The data area past the used bytes must be zero up to the 1024-byte report end.
        for (size_t j = 12 + n; j < 1024; ++j) ASSERT_EQ(r[j], 0) << "report " << i << " byte " << j;
        received.insert(received.end(), r + 12, r + 12 + n);
    }
    EXPECT_TRUE(received == content);
    // A size of 0 produces no data reports, so there is no data id to check.
    if (reports > 0) {
        EXPECT_NE(dataId, 0);
        EXPECT_NE(dataId, announceId) << "the data takes a command id of its own";
    }

    PushPadMessage(901, filetest::kResultSuccess);
    ASSERT_TRUE(g_progress.WaitUntil(HasFinal, kDeadlineMs));
    std::vector<Progress> expected;
    // One status-100 call per report with the running total: for 3000 these are 1012, 2024 and
    // 3000, then the final status 0.
    for (size_t sent = 0; sent < size;) {
        sent = std::min(size, sent + 1012);
        expected.push_back({100, static_cast<long>(sent), static_cast<long>(size), true});
    }
    expected.push_back({0, 0, 0, false});
    const auto got = g_progress.Values();
    EXPECT_EQ(got, expected);
    for (const Progress& p : got) EXPECT_EQ(p.sending, p.status == 100) << "status " << p.status;
    EXPECT_FALSE(link.IsSendingFile());
}

INSTANTIATE_TEST_SUITE_P(Sizes, SendFileSizesTest, ::testing::Values(0, 1012, 1013, 3000),
                         [](const ::testing::TestParamInfo<size_t>& info) { return std::to_string(info.param); });

// A file that cannot be opened is announced with size -1 and no digest; if the pad accepts it
// all the same, the transfer ends with status 1 and sends no data.
TEST_F(SendFileWireTest, UnreadableFileIsAnnouncedAsSuchAndEndsWithStatus1) {
    const std::string path = dir / "missing.bin";
    // The given display name replaces the path's name, and true and 3 appear as isDir "1" and
    // file_type "3".
    EXPECT_TRUE(link.SendFile(0, path.c_str(), "shown.bin", true, 3, &OnProgress));
    ASSERT_TRUE(fakehid::WaitForWrites(1, kDeadlineMs));
    EXPECT_EQ(MessageAt(fakehid::Writes(), 0, nullptr),
              "{\"func\":\"file_info\", \"file_name\":\"shown.bin\", \"file_size\":\"-1\",\"isDir\":\"1\",\"md5\":\"\","
              "\"file_type\":\"3\"}");
    PushPadMessage(902, filetest::kInfoSuccess);
    ASSERT_TRUE(g_progress.WaitUntil(HasFinal, kDeadlineMs));
    // No data progress at all: the single call is the final status 1.
    EXPECT_EQ(g_progress.Values(), (std::vector<Progress>{{1, 0, 0, false}}));
    // Only the announcement was written.
    EXPECT_EQ(fakehid::Writes().size(), 1u);
    EXPECT_FALSE(link.IsSendingFile());
}

}  // namespace
