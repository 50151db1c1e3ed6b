// Files sent to the pad emulator, which checks every report and the MD5 digest: sizes at the
// report boundaries, refusals, silent pads, a transfer replaced by the next, callers starting and
// stopping transfers from several threads at once, late replies, names that need escaping, the
// size limit and a 64 MiB file.
#include "FilePadFixture.h"

#include <json/json.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

using namespace filetest;
using Clock = std::chrono::steady_clock;

namespace {

long MsSince(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Quote and backslash escaped, as in a JSON string.
std::string Escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string StopNotice(const std::string& path, int type, int ret, const std::string& msg) {
    return "{\"func\":\"file_stop\", \"file_name\":\"" + Escaped(path) + "\",\"isDir\":\"0\",\"file_type\":\"" +
           std::to_string(type) + "\",\"ret\":\"" + std::to_string(ret) + "\",\"msg\":\"" + Escaped(msg) + "\"}";
}

std::vector<std::string> StopNotices(const padsim::Snapshot& s) {
    std::vector<std::string> out;
    for (const std::string& t : FileLayerTexts(s))
        if (t.find("\"file_stop\"") != std::string::npos) out.push_back(t);
    return out;
}

struct SizeCase {
    size_t size;
    bool isDir;
    int type;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.size << (c.isDir ? "_dir" : ""); }

class SendFileSizes : public FilePadTest, public ::testing::WithParamInterface<SizeCase> {};

// The pad drops any report with a wrong CRC, offset, sequence or command id and checks the
// digest: an intact file with no drop and "ret" 0 proves the reports and the announcement.
TEST_P(SendFileSizes, FileArrivesIntactAndIsConfirmed) {
    const SizeCase c = GetParam();
    const std::string path = dir / "file.bin";
    const std::vector<uint8_t> content = Pattern(c.size, 7);
    ASSERT_TRUE(WriteFile(path, content));
    const std::string md5 = Md5sum(path);

    ASSERT_TRUE(SendFile(path, nullptr, c.type, c.isDir));
    ASSERT_TRUE(WaitFinals(1));
    const auto progress = g_progress.Values();
    EXPECT_EQ(Finals(progress), std::vector<int>{0});
    EXPECT_EQ(progress.size(), (c.size + 1011) / 1012 + 1);
    EXPECT_FALSE(link.IsSendingFile());

    ASSERT_TRUE(WaitPadFiles(1));
    const padsim::Snapshot s = pad->snapshot();
    ASSERT_EQ(s.files.size(), 1u);
    const padsim::ReceivedFile& f = *s.files[0];
    EXPECT_EQ(f.name, "file.bin");
    EXPECT_EQ(f.type, std::to_string(c.type));
    EXPECT_EQ(f.isDir, c.isDir);
    EXPECT_EQ(f.md5, md5);
    EXPECT_TRUE(f.md5Ok);
    EXPECT_TRUE(f.data == content);
    EXPECT_EQ(s.reportsDropped, 0);
    const auto texts = FileLayerTexts(s);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0], "{\"func\":\"file_info\", \"file_name\":\"file.bin\", \"file_size\":\"" +
                            std::to_string(c.size) + "\",\"isDir\":\"" + (c.isDir ? "1" : "0") + "\",\"md5\":\"" + md5 +
                            "\",\"file_type\":\"" + std::to_string(c.type) + "\"}");
}

INSTANTIATE_TEST_SUITE_P(Sizes, SendFileSizes,
                         ::testing::Values(SizeCase{0, false, 5}, SizeCase{1012, false, 5}, SizeCase{1013, true, 7},
                                           SizeCase{3000, false, 5}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                             return std::to_string(info.param.size) + (info.param.isDir ? "_dir" : "");
                         });

// A refused announcement ends the transfer; a refused result leaves its record, which the next
// StopSendFile reports with a "file_stop" (once) and the next SendFile with ret 19.
TEST_F(FilePadTest, RefusedAnnouncementEndsWithStatus3AndNoStopNotice) {
    const std::string path = dir / "big.bin";
    ASSERT_TRUE(WritePatternFile(path, 100, 1));
    std::string error;
    ASSERT_TRUE(pad->set("max-file-size", "10", &error)) << error;
    ASSERT_TRUE(SendFile(path));
    ASSERT_TRUE(WaitFinals(1));
    EXPECT_EQ(Finals(g_progress.Values()), std::vector<int>{3});
    EXPECT_EQ(g_progress.Size(), 1u) << "no data after a refusal";
    EXPECT_FALSE(link.IsSendingFile());
    EXPECT_TRUE(link.StopSendFile(0, 13, "after refusal"));
    ASSERT_TRUE(RoundTrip());
    EXPECT_EQ(pad->snapshot().fileStops, 0);
}

TEST_F(FilePadTest, RefusedResultLeavesAFailedRecordReportedByTheNextCall) {
    const std::string path = dir / "refused.bin";
    ASSERT_TRUE(WritePatternFile(path, 3000, 2));
    pad->addFault({"file_result", padsim::FaultKind::NoReply, 0, 1});
    ASSERT_TRUE(SendFile(path));
    ASSERT_TRUE(WaitPad([](const padsim::Snapshot& s) { return s.files.size() == 1; }));
    pad->sendMessage("{\"func\":\"file_result\",\"ret\":\"14\",\"msg\":\"md5 checked failed\"}", true);
    ASSERT_TRUE(WaitFinals(1));
    EXPECT_EQ(Finals(g_progress.Values()), std::vector<int>{3});
    EXPECT_FALSE(link.IsSendingFile());

    EXPECT_TRUE(link.StopSendFile(0, 13, "after \"failure\""));
    EXPECT_TRUE(link.StopSendFile(0, 13, "again"));  // the record is gone: nothing more to report
    ASSERT_TRUE(RoundTrip());
    EXPECT_EQ(StopNotices(pad->snapshot()), std::vector<std::string>{StopNotice(path, 5, 13, "after \"failure\"")});

    // Failed again, then a new transfer: the old record is reported with ret 19 first.
    g_progress.Clear();
    pad->addFault({"file_result", padsim::FaultKind::NoReply, 0, 1});
    ASSERT_TRUE(SendFile(path));
    ASSERT_TRUE(WaitPad([](const padsim::Snapshot& s) { return s.files.size() == 2; }));
    pad->sendMessage("{\"func\":\"file_result\",\"ret\":\"14\"}", true);
    ASSERT_TRUE(WaitFinals(1));
    const std::string next = dir / "next.bin";
    ASSERT_TRUE(WritePatternFile(next, 10, 3));
    ASSERT_TRUE(SendFile(next));
    ASSERT_TRUE(WaitFinals(2));
    EXPECT_EQ(Finals(g_progress.Values()), (std::vector<int>{3, 0}));
    ASSERT_TRUE(RoundTrip());
    const auto stops = StopNotices(pad->snapshot());
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_EQ(stops[1], StopNotice(path, 5, 19, "cancel operation"));
}

struct TimeoutCase {
    const char* func;   // the reply the pad keeps back
    long minMs, maxMs;  // whole-second clock: between the limit and one second more
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.func; }

class SendFileTimeouts : public FilePadTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(SendFileTimeouts, SilentPadEndsTheTransferWithStatus2) {
    const TimeoutCase c = GetParam();
    const std::string path = dir / "silent.bin";
    ASSERT_TRUE(WritePatternFile(path, 2500, 4));
    pad->addFault({c.func, padsim::FaultKind::NoReply, 0, 1});
    const auto start = Clock::now();
    ASSERT_TRUE(SendFile(path));
    // The reply the pad keeps back is waited for from the moment it is due.
    Clock::time_point due = start;
    if (std::string(c.func) == "file_result") {
        ASSERT_TRUE(g_progress.WaitUntil([](const std::vector<Progress>& v) { return v.size() >= 3; }, kDeadlineMs));
        due = Clock::now();
    }
    ASSERT_TRUE(WaitFinals(1, 15000));
    const long took = MsSince(due);
    EXPECT_GE(took, c.minMs - 50);
    EXPECT_LE(took, c.maxMs);
    EXPECT_EQ(Finals(g_progress.Values()), std::vector<int>{2});
    EXPECT_FALSE(link.IsSendingFile());
    EXPECT_TRUE(link.StopSendFile(0, 19, "none left"));
    ASSERT_TRUE(RoundTrip());
    EXPECT_EQ(pad->snapshot().fileStops, 0) << "a timed-out transfer leaves no record";
}

INSTANTIATE_TEST_SUITE_P(Replies, SendFileTimeouts,
                         ::testing::Values(TimeoutCase{"file_info_result", 3000, 4500},
                                           TimeoutCase{"file_result", 10000, 11500}),
                         [](const ::testing::TestParamInfo<TimeoutCase>& info) {
                             return std::string(info.param.func);
                         });

// ---- A transfer replaced while its data goes out ---------------------------------------------

Log<Progress> g_first;
std::atomic<bool> g_firstInData{false};

// Runs on the transfer thread: holds the first transfer in its data phase until a stop arrives.
void OnFirstProgress(int status, long sent, long total) {
    KDDatagramHID* link = g_link.load();
    g_first.Add({status, sent, total, link != nullptr && link->IsSendingFile()});
    if (status != 100 || g_firstInData.exchange(true)) return;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (link != nullptr && link->IsSendingFile() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(FilePadTest, SecondSendFileStopsTheFirstWhileItsDataGoesOut) {
    g_first.Clear();
    g_firstInData = false;
    const std::string sub = dir / "a \"quoted\" \\ dir";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    const std::string first = sub + "/first.bin";
    const std::string second = dir / "second.bin";
    ASSERT_TRUE(WritePatternFile(first, 200 * 1012, 5));
    const std::vector<uint8_t> content = Pattern(3000, 6);
    ASSERT_TRUE(WriteFile(second, content));

    ASSERT_TRUE(SendFile(first, nullptr, 5, false, &OnFirstProgress));
    ASSERT_TRUE(g_first.WaitUntil([](const std::vector<Progress>& v) { return !v.empty(); }, kDeadlineMs));
    ASSERT_TRUE(SendFile(second));
    ASSERT_TRUE(WaitFinals(1));
    EXPECT_EQ(Finals(g_progress.Values()), std::vector<int>{0});
    EXPECT_TRUE(Finals(g_first.Values()).empty()) << "the stopped transfer reports no further status";
    EXPECT_LT(g_first.Size(), 200u);

    ASSERT_TRUE(WaitPadFiles(1));
    const padsim::Snapshot s = pad->snapshot();
    EXPECT_EQ(StopNotices(s), std::vector<std::string>{StopNotice(first, 5, 19, "cancel operation")});
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_EQ(s.files[0]->name, "second.bin");
    EXPECT_TRUE(s.files[0]->md5Ok);
    EXPECT_TRUE(s.files[0]->data == content);
}

// ---- Callers at once ----------------------------------------------------------------------

constexpr int kRaceReports = 30;  // reports of each file in the race below
std::atomic<int> g_raceSelfStops{0};
std::atomic<int> g_raceRefused{0};
std::atomic<int> g_raceInCallback{0};
std::atomic<bool> g_raceOverlap{false};

// Runs on the transfer thread: records, notes two transfer threads reporting at once, and on the
// tenth report of every third transfer that gets that far asks for a stop (and tries a SendFile,
// which is refused there).
void OnRaceProgress(int status, long sent, long total) {
    if (g_raceInCallback.fetch_add(1) != 0) g_raceOverlap = true;
    OnProgress(status, sent, total);
    KDDatagramHID* link = g_link.load();
    if (status == 100 && sent == 10 * 1012 && g_raceSelfStops.fetch_add(1) % 3 == 0 && link != nullptr) {
        if (!link->SendFile(0, "/dev/null", nullptr, false, 5, &OnProgress)) ++g_raceRefused;
        link->StopSendFile(0, 17, "stopped by the callback");
    }
    g_raceInCallback.fetch_sub(1);
}

// Two threads start transfers while a third stops them, and transfers stop themselves from their
// callback. With the pad answering everything: no caller hangs, one transfer runs at a time (the
// pad sees every report in sequence), and every announced file ends exactly once, either
// confirmed (status 0) or with one "file_stop" naming it.
TEST_F(FilePadTest, SendFileAndStopSendFileFromSeveralThreadsAtOnce) {
    g_raceSelfStops = 0;
    g_raceRefused = 0;
    g_raceOverlap = false;
    constexpr int kSenders = 2, kFilesEach = 12;
    std::vector<std::string> paths;
    for (int s = 0; s < kSenders; ++s)
        for (int i = 0; i < kFilesEach; ++i) {
            paths.push_back(dir / ("race-" + std::to_string(s) + "-" + std::to_string(i) + ".bin"));
            ASSERT_TRUE(WritePatternFile(paths.back(), kRaceReports * 1012, static_cast<uint32_t>(20 + paths.size())));
        }

    std::atomic<int> started{0}, sendersDone{0};
    Log<int> finished;  // one entry per thread that returned
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s)
        threads.emplace_back([&, s] {
            for (int i = 0; i < kFilesEach; ++i) {
                if (SendFile(paths[static_cast<size_t>(s * kFilesEach + i)], nullptr, 5, false, &OnRaceProgress))
                    ++started;
                std::this_thread::sleep_for(std::chrono::microseconds(500 * (i % 5)));  // pacing, not waiting
            }
            ++sendersDone;
            finished.Add(s);
        });
    threads.emplace_back([&] {
        for (int i = 0; sendersDone < kSenders; ++i) {
            link.StopSendFile(0, 13, "stopped by another thread");
            std::this_thread::sleep_for(std::chrono::microseconds(700 * (i % 7)));
        }
        link.StopSendFile(0, 13, "stopped by another thread");  // the last transfer too, if it runs
        finished.Add(kSenders);
    });
    if (!finished.WaitUntil([](const std::vector<int>& v) { return v.size() == kSenders + 1; }, 60000)) {
        ADD_FAILURE() << "SendFile or StopSendFile callers still blocked after 60 s: deadlock";
        std::_Exit(1);  // the blocked threads cannot be joined
    }
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(link.IsSendingFile());
    ASSERT_TRUE(RoundTrip());  // everything sent has reached the pad

    const padsim::Snapshot snap = pad->snapshot();
    EXPECT_EQ(snap.reportsDropped, 0) << "two transfers' reports interleaved";
    EXPECT_EQ(snap.lossReportsSent, 0);
    EXPECT_FALSE(g_raceOverlap.load()) << "two transfer threads reported at once";
    for (const auto& f : snap.files) EXPECT_TRUE(f->md5Ok) << f->name;

    // By file name: the announcement carries the name, the stop notice the path.
    std::map<std::string, int> announced, stopped;
    for (const std::string& t : FileLayerTexts(snap)) {
        Json::Value v;
        std::istringstream in(t);
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v, nullptr)) << t;
        const std::string name = v["file_name"].asString();
        if (v["func"] == "file_info") ++announced[name];
        if (v["func"] == "file_stop") {
            ++stopped[name.substr(name.rfind('/') + 1)];
            EXPECT_TRUE(v["ret"] == "13" || v["ret"] == "17" || v["ret"] == "19") << t;
        }
    }
    int announcements = 0;
    for (const auto& a : announced) {
        EXPECT_EQ(a.second, 1) << a.first;
        announcements += a.second;
    }
    for (const auto& st : stopped) {
        EXPECT_EQ(st.second, 1) << "stop notices for " << st.first;
        EXPECT_EQ(announced.count(st.first), 1u) << st.first << " stopped, never announced";
    }
    EXPECT_EQ(announcements, started.load());
    const std::vector<int> finals = Finals(g_progress.Values());
    for (int f : finals) EXPECT_EQ(f, 0);
    EXPECT_EQ(static_cast<int>(finals.size() + stopped.size()), started.load()) << "each transfer ends exactly once";
    EXPECT_EQ(g_raceRefused.load(), (g_raceSelfStops.load() + 2) / 3) << "SendFile from the callback is refused";
}

TEST_F(FilePadTest, IsSendingFileFromSendFileUntilTheFinalStatus) {
    EXPECT_FALSE(link.IsSendingFile());
    const std::string path = dir / "life.bin";
    ASSERT_TRUE(WritePatternFile(path, 3000, 8));
    pad->addFault({"file_info_result", padsim::FaultKind::LateReply, 300, 1});
    ASSERT_TRUE(SendFile(path));
    EXPECT_TRUE(link.IsSendingFile()) << "announced, the answer is 300 ms away";
    ASSERT_TRUE(WaitFinals(1));
    const auto v = g_progress.Values();
    ASSERT_EQ(v.size(), 4u);
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(v[i].sending) << "progress " << i;
    EXPECT_EQ(v[3].status, 0);
    EXPECT_FALSE(v[3].sending) << "over once the final status is reported";
    EXPECT_FALSE(link.IsSendingFile());
}

// ---- Late replies ------------------------------------------------------------------------

// The first transfer's answer comes after its wait ended, while the next transfer waits for its
// own "file_result": it must not be taken for that.
TEST_F(FilePadTest, LateAnnouncementReplyDoesNotCompleteTheNextTransfer) {
    const std::string path = dir / "late.bin";
    ASSERT_TRUE(WritePatternFile(path, 100, 9));
    pad->addFault({"file_info_result", padsim::FaultKind::LateReply, 6000, 1});
    pad->addFault({"file_result", padsim::FaultKind::NoReply, 0, 1});
    ASSERT_TRUE(SendFile(path));
    ASSERT_TRUE(WaitFinals(1, 6000));
    EXPECT_EQ(Finals(g_progress.Values()), std::vector<int>{2});
    ASSERT_TRUE(SendFile(path));
    ASSERT_TRUE(g_progress.WaitUntil([](const std::vector<Progress>& v) { return v.size() >= 2; }, kDeadlineMs));
    const auto dataSent = Clock::now();
    ASSERT_TRUE(WaitFinals(2, 15000));
    EXPECT_EQ(Finals(g_progress.Values()), (std::vector<int>{2, 2}));
    EXPECT_GE(MsSince(dataSent), 9950) << "ended by its own time-out, not by the late reply";
}

// An answer that arrives between two transfers is discarded when the next one starts.
TEST_F(FilePadTest, ReplyBetweenTransfersIsNotTakenByTheNext) {
    const std::string path = dir / "between.bin";
    ASSERT_TRUE(WritePatternFile(path, 100, 10));
    pad->addFault({"file_info_result", padsim::FaultKind::NoReply, 0, 1});
    ASSERT_TRUE(SendFile(path));
    ASSERT_TRUE(WaitFinals(1, 6000));
    pad->sendMessage("{\"func\":\"file_info_result\",\"ret\":\"0\",\"msg\":\"success\"}", true);
    ASSERT_TRUE(RoundTrip());                                               // the stray answer has been handed over
    pad->addFault({"file_info_result", padsim::FaultKind::NoReply, 0, 1});  // (faults hit sendMessage too)
    ASSERT_TRUE(SendFile(path));
    ASSERT_TRUE(WaitFinals(2, 6000));
    EXPECT_EQ(Finals(g_progress.Values()), (std::vector<int>{2, 2}));
    EXPECT_EQ(g_progress.Size(), 2u) << "no data went out";
}

// ---- Names and limits --------------------------------------------------------------------

struct NameCase {
    const char* label;
    std::string fileName;  // passed to SendFile ("" : none)
    std::string onDisk;    // the file's name in the scratch directory
    std::string expected;  // announced name
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class SendFileNames : public FilePadTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(SendFileNames, AnnouncedNameReachesThePadIntact) {
    const NameCase& c = GetParam();
    const std::string path = dir / c.onDisk;
    const std::vector<uint8_t> content = Pattern(1500, 11);
    ASSERT_TRUE(WriteFile(path, content));
    ASSERT_TRUE(SendFile(path, c.fileName.empty() ? nullptr : c.fileName.c_str()));
    ASSERT_TRUE(WaitFinals(1));
    EXPECT_EQ(Finals(g_progress.Values()), std::vector<int>{0});
    ASSERT_TRUE(WaitPadFiles(1));
    const padsim::Snapshot s = pad->snapshot();
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_EQ(s.files[0]->name, c.expected);
    EXPECT_TRUE(s.files[0]->md5Ok);
}

INSTANTIATE_TEST_SUITE_P(
    Names, SendFileNames,
    ::testing::Values(NameCase{"quotes_backslash", "say \"hi\" \\ there.txt", "plain.bin", "say \"hi\" \\ there.txt"},
                      NameCase{"non_ascii", "n\xC3\xA4me \xE6\x97\xA5\xE6\x9C\xAC.png", "plain.bin",
                               "n\xC3\xA4me \xE6\x97\xA5\xE6\x9C\xAC.png"},
                      NameCase{"control_characters", "tab\there\nnewline\x01", "plain.bin", "tab\there\nnewline\x01"},
                      NameCase{"longer_than_a_report", std::string(3000, 'L') + "\"", "plain.bin",
                               std::string(3000, 'L') + "\""},
                      NameCase{"from_path_with_backslashes", "", "dir\\sub\\last.bin", "last.bin"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

TEST_F(FilePadTest, FileOver2GiBIsRefusedBeforeAnythingIsSent) {
    const std::string path = dir / "huge.bin";
    ASSERT_TRUE(WriteFile(path, std::string()));
    ASSERT_EQ(truncate(path.c_str(), 2147483648LL), 0);  // sparse
    EXPECT_FALSE(SendFile(path));
    EXPECT_FALSE(link.IsSendingFile());
    ASSERT_TRUE(RoundTrip());
    EXPECT_EQ(CountMessagesWith(pad->snapshot(), "file_info"), 0);
    EXPECT_EQ(g_progress.Size(), 0u);
}

TEST_F(FilePadTest, File64MiBArrivesByteIdentical) {
    const std::string path = dir / "big.bin";
    const size_t size = 64u * 1024 * 1024;
    ASSERT_TRUE(WritePatternFile(path, size, 12));
    const std::string md5 = Md5sum(path);
    ASSERT_TRUE(SendFile(path, "big.bin"));
    ASSERT_TRUE(WaitFinals(1, kBigDeadlineMs));
    EXPECT_EQ(Finals(g_progress.Values()), std::vector<int>{0});
    ASSERT_TRUE(WaitPadFiles(1));
    const padsim::Snapshot s = pad->snapshot();
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_TRUE(s.files[0]->md5Ok) << "the pad's own digest check";
    const std::string copy = dir / "as-received.bin";
    ASSERT_TRUE(WriteFile(copy, s.files[0]->data));
    EXPECT_EQ(Md5sum(copy), md5);
    EXPECT_EQ(FileSize(copy), static_cast<long long>(size));
    EXPECT_EQ(s.reportsDropped, 0);
}

}  // namespace
