// KDFileReceiver alone, over a recording link: the order in which the apps' notices and the
// messages to the pad come out, callbacks that call back into the receiver, and the failed
// notice when the pad is lost.
#include "KDFileReceiver.h"

#include "LinkTestUtil.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using linktest::MakeReport;

namespace {

constexpr uint16_t kFileData = 0x0100;
constexpr uint16_t kLast = 0x0001;

// The link as the receiver sees it; every call is recorded as one line, in order. Runs on the
// test's thread, which plays the consumer thread (or the read thread for ReportDeviceLost).
class RecordingLink : public KDFileReceiver::Link {
public:
    bool SendFileLayerText(const std::string& text) override {
        Record("pad " + text);
        return true;
    }
    void HandFileReplyToSender(bool infoResult, int ret) override {
        Record(std::string(infoResult ? "sender file_info_result " : "sender file_result ") + std::to_string(ret));
    }
    void NoticeReceivedFile(KDHIDFile* file, int count, KDFILEDATATYPE type) override {
        storedPath = file->file_dir + "/" + file->file_name;
        Record("notice " + std::to_string(type) + " " + std::to_string(count) + " " + file->file_name);
    }

    KDFileReceiver* receiver = nullptr;
    std::vector<std::string> calls;
    std::string storedPath;

private:
    void Record(const std::string& line) {
        calls.push_back(line);
        // A receiver that called out with its lock held would never get past this call.
        if (receiver != nullptr) receiver->FlushFileOutbox();
    }
};

std::string Pattern(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}

std::string Announcement(const std::string& name, size_t size, const std::string& md5, size_t start) {
    return "{\"func\":\"file_info\", \"file_name\":\"" + name + "\", \"file_size\":\"" + std::to_string(size) +
           "\",\"isDir\":\"0\",\"md5\":\"" + md5 + "\",\"file_type\":\"rxunit\",\"start_offset\":\"" +
           std::to_string(start) + "\"}";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const char kInfoSuccess[] = "pad {\"func\": \"file_info_result\",\"ret\": \"0\",\"msg\": \"success\"}";

class FileReceiverTest : public ::testing::Test {
protected:
    void SetUp() override { link.receiver = &receiver; }
    void TearDown() override {
        receiver.Close();
        if (!link.storedPath.empty()) unlink(link.storedPath.c_str());
    }

    void Announce(const std::string& text) {
        std::string copy = text;
        receiver.ParsFileData(reinterpret_cast<unsigned char*>(&copy[0]), static_cast<int>(copy.size()));
    }
    // Feeds one file-data report; the receiver completes no message from file data.
    void Feed(uint16_t flag, uint32_t offset, const std::string& data) {
        std::vector<uint8_t> report = MakeReport(7, flag, offset, data);
        const KDFileReceiver::Message message = receiver.TakeReport(report.data());
        EXPECT_EQ(nullptr, message.data);
    }

    RecordingLink link;
    KDFileReceiver receiver{link};
};

TEST_F(FileReceiverTest, CompleteFileGivesItsNoticesAndRepliesInOrder) {
    const std::string content = Pattern(1017);
    // md5sum of the 1017-byte pattern.
    Announce(Announcement("receiver_order.bin", content.size(), "6182cf216cc2f814ba02fece68aede10", 0));
    Feed(kFileData, 0, content.substr(0, 1012));
    Feed(kFileData | kLast, 1012, content.substr(1012));

    const std::vector<std::string> expected = {
        kInfoSuccess,
        "notice 0 1012 receiver_order.bin",
        "notice 0 1017 receiver_order.bin",
        "notice 1 1017 receiver_order.bin",
        "notice 3 1017 receiver_order.bin",
        "pad {\"func\": \"file_result\",\"ret\": \"0\",\"msg\": \"success\"}",
    };
    EXPECT_EQ(expected, link.calls);
    EXPECT_EQ(content, ReadFile(link.storedPath));
}

TEST_F(FileReceiverTest, RepliesForTheOutgoingSideAreHandedOver) {
    for (const char* text : {"{\"func\":\"file_info_result\",\"ret\":\"0\"}", "{\"func\":\"file_result\",\"ret\":14}"})
        Announce(text);
    const std::vector<std::string> expected = {"sender file_info_result 0", "sender file_result 14"};
    EXPECT_EQ(expected, link.calls);
}

TEST_F(FileReceiverTest, LossIsReportedAndAResumedFileLostWithThePadGetsItsFailedNotice) {
    const std::string content = Pattern(2029);
    Announce(Announcement("receiver_loss.bin", content.size(), "00000000000000000000000000000000", 0));
    Feed(kFileData, 0, content.substr(0, 1012));
    Feed(kFileData | kLast, 2024, content.substr(2024));  // the middle report is lost

    ASSERT_EQ(3u, link.calls.size());
    EXPECT_EQ(kInfoSuccess, link.calls[0]);
    EXPECT_EQ("notice 0 1012 receiver_loss.bin", link.calls[1]);
    Json::Value loss;
    std::istringstream(link.calls[2].substr(4)) >> loss;
    EXPECT_EQ("file_result", loss["func"].asString());
    EXPECT_EQ("34", loss["ret"].asString());
    EXPECT_EQ("PACKETLOSS", loss["msg"].asString());
    EXPECT_EQ("receiver_loss.bin", loss["file_name"].asString());
    EXPECT_EQ("rxunit", loss["file_type"].asString());
    EXPECT_EQ("0", loss["start_offset"].asString());
    EXPECT_EQ("1012", loss["cur_offset"].asString());
    EXPECT_EQ(content.substr(0, 1012), ReadFile(link.storedPath));

    // The pad resumes where the loss report says; then the pad is lost with the file unfinished.
    link.calls.clear();
    Announce(Announcement("receiver_loss.bin", content.size(), "00000000000000000000000000000000", 1012));
    Feed(kFileData, 1012, content.substr(1012, 1012));
    receiver.ReportDeviceLost();
    const std::vector<std::string> expected = {
        kInfoSuccess,
        "notice 0 2024 receiver_loss.bin",
        "notice 2 2024 receiver_loss.bin",
    };
    EXPECT_EQ(expected, link.calls);

    // Once the link has closed the reception (and the file), a lost pad has nothing to report.
    link.calls.clear();
    receiver.Close();
    receiver.ReportDeviceLost();
    EXPECT_TRUE(link.calls.empty());
    EXPECT_EQ(content.substr(0, 2024), ReadFile(link.storedPath));
}

}  // namespace
