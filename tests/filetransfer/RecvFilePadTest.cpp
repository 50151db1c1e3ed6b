// Files the pad emulator sends (or hand-built announcements and data reports it passes on): the
// notices, the stored file, the answers, resuming, refusals, loss reports, 64 MiB files, and many
// files under random faults.
#include "FilePadFixture.h"

#include "LinkTestUtil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>

using namespace filetest;

namespace {

const std::string kRoot = "/tmp/HidData/tempFiles";

// A file type of this test process only: its directory is removed at the end of each test.
class RecvFileTest : public FilePadTest {
protected:
    void SetUp() override {
        type = "ft" + std::to_string(getpid()) + "-" + std::to_string(++s_counter);
        typeDir = kRoot + "/" + type;
        RemoveTree(typeDir);
        FilePadTest::SetUp();
    }
    void TearDown() override {
        FilePadTest::TearDown();
        RemoveTree(typeDir);
    }
    std::string Stored(const std::string& name) const { return typeDir + "/" + name; }
    // Waits until the pad's own file has succeeded or failed.
    bool WaitPadFileEnded() {
        return WaitPad([](const padsim::Snapshot& s) {
            return s.outgoing.state == padsim::OutgoingState::Succeeded ||
                   s.outgoing.state == padsim::OutgoingState::Failed;
        });
    }
    // The pad sends src with the given faults (-1: none); waits for the link's outcome notice and
    // the pad's end of the transfer, and returns the pad's state then.
    padsim::Snapshot SendFromPad(const std::string& src, int64_t loseAt, int64_t corruptAt, int ms = kDeadlineMs) {
        padsim::SendFileOptions f;
        f.path = src;
        f.fileType = type;
        f.loseAt = loseAt;
        f.corruptAt = corruptAt;
        EXPECT_TRUE(pad->sendFile(f));
        EXPECT_TRUE(WaitEnd(1, ms));
        EXPECT_TRUE(WaitPadFileEnded());
        return pad->snapshot();
    }
    // Waits for the notice that ends a file (success or failure).
    bool WaitEnd(size_t ends = 1, int ms = kDeadlineMs) {
        return g_notices.WaitUntil(
            [ends](const std::vector<Notice>& v) {
                size_t n = 0;
                for (const Notice& x : v) n += (x.kind == 2 || x.kind == 3) ? 1 : 0;
                return n >= ends;
            },
            ms);
    }
    // Waits until the link has written n file-layer messages to the pad; returns them.
    std::vector<std::string> WaitAnswers(size_t n) {
        WaitPad([n](const padsim::Snapshot& s) { return FileLayerTexts(s).size() >= n; });
        return FileLayerTexts(pad->snapshot());
    }
    void Announce(const std::string& name, size_t size, const std::string& md5, const std::string& extra = "") {
        pad->sendMessage("{\"func\":\"file_info\",\"file_name\":\"" + name + "\",\"file_size\":\"" +
                             std::to_string(size) + "\",\"isDir\":\"0\",\"md5\":\"" + md5 + "\",\"file_type\":\"" +
                             type + "\"" + extra + "}",
                         true);
    }
    // Data reports of content[from, size) as the pad sends them, offsets counted from 0.
    void SendData(uint16_t cmdId, const std::vector<uint8_t>& content, size_t from, size_t skipAt = SIZE_MAX) {
        for (size_t off = from; off < content.size(); off += 1012) {
            const size_t n = std::min<size_t>(1012, content.size() - off);
            if (off == skipAt) continue;
            const bool last = off + n == content.size();
            pad->sendRaw(linktest::MakeReport(cmdId, static_cast<uint16_t>(0x0100 | (last ? 1 : 0)),
                                              static_cast<uint32_t>(off),
                                              std::string(content.begin() + off, content.begin() + off + n)));
        }
    }
    std::string type;
    std::string typeDir;
    static int s_counter;
};
int RecvFileTest::s_counter = 0;

struct Kinds {
    int kind;
    long received;
    bool operator==(const Kinds& o) const { return kind == o.kind && received == o.received; }
};
std::ostream& operator<<(std::ostream& os, const Kinds& k) { return os << "(" << k.kind << "," << k.received << ")"; }

std::vector<Kinds> KindsOf(const std::vector<Notice>& v) {
    std::vector<Kinds> out;
    for (const Notice& n : v) out.push_back({n.kind, n.received});
    return out;
}

// A 2500-byte file in three reports: three receiving notices, the end, the outcome, then the
// answer. An older file of the same name is replaced; a flipped byte fails the digest check.
TEST_F(RecvFileTest, FileOf2500BytesGivesTheNoticeSequenceAndTheAnswer) {
    struct Case {
        bool garbled;
        int outcome;
        const char* answer;
    };
    ASSERT_EQ(mkdir(typeDir.c_str(), 0777), 0);
    for (const Case& c : {Case{false, 3, kResultSuccess}, Case{true, 2, kResultFailed}}) {
        SCOPED_TRACE(c.garbled ? "garbled" : "intact");
        g_notices.Clear();
        const std::string src = dir / "sig.png";
        ASSERT_TRUE(WritePatternFile(src, 2500, 21));
        const std::string md5 = Md5sum(src);
        ASSERT_TRUE(WritePatternFile(Stored("sig.png"), 5000, 99));  // to be replaced
        padsim::SendFileOptions f;
        f.path = src;
        f.fileType = type;
        if (c.garbled) f.garbleAt = 1500;
        const size_t answersBefore = FileLayerTexts(pad->snapshot()).size();
        ASSERT_TRUE(pad->sendFile(f));
        ASSERT_TRUE(WaitEnd());
        ASSERT_TRUE(WaitPadFileEnded());

        const auto notices = g_notices.Values();
        EXPECT_EQ(KindsOf(notices),
                  (std::vector<Kinds>{{0, 1012}, {0, 2024}, {0, 2500}, {1, 2500}, {c.outcome, 2500}}));
        for (const Notice& n : notices) {
            EXPECT_EQ(n.name, "sig.png");
            EXPECT_EQ(n.dir, typeDir);
            EXPECT_EQ(n.type, type);
            EXPECT_EQ(n.md5, md5);
            EXPECT_EQ(n.size, 2500);
            EXPECT_FALSE(n.isDir);
        }
        const auto answers = FileLayerTexts(pad->snapshot());
        ASSERT_EQ(answers.size(), answersBefore + 2);
        EXPECT_EQ(answers[answersBefore], kInfoSuccess);
        EXPECT_EQ(answers[answersBefore + 1], c.answer);
        EXPECT_EQ(FileSize(Stored("sig.png")), 2500) << "the stored file stays, whatever the check said";
        if (!c.garbled) {
            EXPECT_EQ(Md5sum(Stored("sig.png")), md5);
        }
    }
}

// A partial file is resumed at its size; another start offset is refused and changes nothing.
TEST_F(RecvFileTest, PartialFileResumesAtItsSizeAndOtherOffsetsAreRefused) {
    const std::vector<uint8_t> content = Pattern(5000, 22);
    const std::string src = dir / "whole.bin";
    ASSERT_TRUE(WriteFile(src, content));
    const std::string md5 = Md5sum(src);
    ASSERT_EQ(mkdir(typeDir.c_str(), 0777), 0);
    ASSERT_TRUE(WriteFile(Stored("part.bin"), std::vector<uint8_t>(content.begin(), content.begin() + 2024)));

    Announce("part.bin", 5000, md5, ",\"start_offset\":\"1012\"");
    auto answers = WaitAnswers(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], kInfoOffsetError);
    SendData(40, content, 1012);  // refused: nothing is stored
    ASSERT_TRUE(RoundTrip());
    EXPECT_EQ(FileSize(Stored("part.bin")), 2024);
    EXPECT_EQ(g_notices.Size(), 0u);

    Announce("part.bin", 5000, md5, ",\"start_offset\":\"2024\"");
    answers = WaitAnswers(2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], kInfoSuccess);
    SendData(41, content, 2024);
    ASSERT_TRUE(WaitEnd());
    EXPECT_EQ(KindsOf(g_notices.Values()), (std::vector<Kinds>{{0, 3036}, {0, 4048}, {0, 5000}, {1, 5000}, {3, 5000}}));
    answers = WaitAnswers(3);
    EXPECT_EQ(answers.back(), kResultSuccess);
    EXPECT_EQ(Md5sum(Stored("part.bin")), md5);
}

// The pad's file breaks after 3036 bytes: the loss report in its exact layout, the partial file
// kept, and the pad's resumed transfer completing it.
TEST_F(RecvFileTest, LossAfter3036BytesIsReportedAndTheResumedTransferCompletes) {
    const std::string src = dir / "loss.bin";
    ASSERT_TRUE(WritePatternFile(src, 6000, 23));
    const std::string md5 = Md5sum(src);
    padsim::SendFileOptions f;
    f.path = src;
    f.fileType = type;
    f.loseAt = 3036;
    ASSERT_TRUE(pad->sendFile(f));
    ASSERT_TRUE(WaitEnd());
    ASSERT_TRUE(
        WaitPad([](const padsim::Snapshot& s) { return s.outgoing.state == padsim::OutgoingState::Succeeded; }));
    EXPECT_EQ(pad->snapshot().outgoing.resumes, 1);

    const std::string lossReport =
        "{\n"
        "   \"cur_offset\" : \"3036\",\n"
        "   \"file_name\" : \"loss.bin\",\n"
        "   \"file_type\" : \"" +
        type +
        "\",\n"
        "   \"func\" : \"file_result\",\n"
        "   \"msg\" : \"PACKETLOSS\",\n"
        "   \"ret\" : \"34\",\n"
        "   \"start_offset\" : \"0\"\n"
        "}\n";
    EXPECT_EQ(FileLayerTexts(pad->snapshot()),
              (std::vector<std::string>{kInfoSuccess, lossReport, kInfoSuccess, kResultSuccess}));
    EXPECT_EQ(
        KindsOf(g_notices.Values()),
        (std::vector<Kinds>{{0, 1012}, {0, 2024}, {0, 3036}, {0, 4048}, {0, 5060}, {0, 6000}, {1, 6000}, {3, 6000}}));
    EXPECT_EQ(Md5sum(Stored("loss.bin")), md5);
}

// The same break driven by hand: the partial file holds exactly the bytes before the gap.
TEST_F(RecvFileTest, BrokenRunLeavesExactlyTheBytesBeforeTheGap) {
    const std::vector<uint8_t> content = Pattern(6000, 24);
    Announce("gap.bin", 6000, "0123456789abcdef0123456789abcdef");
    WaitAnswers(1);
    SendData(50, content, 0, 3036);  // the report at 3036 never comes
    const auto answers = WaitAnswers(2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_NE(answers[1].find("\"cur_offset\" : \"3036\""), std::string::npos) << answers[1];
    ASSERT_TRUE(RoundTrip());
    EXPECT_EQ(FileSize(Stored("gap.bin")), 3036);
    EXPECT_EQ(KindsOf(g_notices.Values()), (std::vector<Kinds>{{0, 1012}, {0, 2024}, {0, 3036}}))
        << "a broken reception gives no end notice";
}

// File data that breaks an application message in progress (its last report lost) while a file
// is announced: the file's first report is dropped with the broken message, so the loss is
// reported (nothing received) and the pad resumes, instead of waiting for its own time-out.
TEST_F(RecvFileTest, FileDataBreakingAJsonRunIsReportedAsALoss) {
    const std::vector<uint8_t> content = Pattern(3000, 25);
    Announce("after-json.bin", content.size(), "0123456789abcdef0123456789abcdef");
    WaitAnswers(1);
    pad->sendRaw(linktest::MakeReport(60, 0x0000, 0, "{\"func\": \"TouchInfo\", \"info\": ["));
    SendData(61, content, 0);
    const auto answers = WaitAnswers(2);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1],
              "{\n"
              "   \"cur_offset\" : \"0\",\n"
              "   \"file_name\" : \"after-json.bin\",\n"
              "   \"file_type\" : \"" +
                  type +
                  "\",\n"
                  "   \"func\" : \"file_result\",\n"
                  "   \"msg\" : \"PACKETLOSS\",\n"
                  "   \"ret\" : \"34\",\n"
                  "   \"start_offset\" : \"0\"\n"
                  "}\n");
    ASSERT_TRUE(RoundTrip());
    EXPECT_TRUE(g_notices.Values().empty()) << "no data of the file was taken";
}

// Names and types are single path components; anything else is refused and creates nothing.
TEST_F(RecvFileTest, UnusableAnnouncementsAreRefusedAndCreateNothing) {
    const std::vector<std::string> cases = {
        R"("file_name":"x.bin","file_type":"a/b")",
        R"("file_name":"x.bin","file_type":"..")",
        R"("file_name":"x.bin","file_type":".")",
        R"("file_name":"x.bin","file_type":"../../etc")",
        R"("file_name":"a/x.bin","file_type":"T")",
        R"("file_name":"..","file_type":"T")",
        R"("file_name":"","file_type":"T")",
        R"("file_type":"T")",
        R"("file_name":"nul\u0000.bin","file_type":"T")",
        R"("file_name":"x.bin","file_type":true)",
        R"("file_name":"x.bin","file_type":"T","file_size":[1])",
        R"("file_name":"x.bin","file_type":"T","file_size":"3000000000")",
    };
    const auto rootBefore = ListDir("/tmp/HidData");
    const auto filesBefore = ListDir(kRoot);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i]);
        pad->sendMessage("{\"func\":\"file_info\"," + cases[i] + ",\"md5\":\"0\"}", true);
        const auto answers = WaitAnswers(i + 1);
        ASSERT_EQ(answers.size(), i + 1);
        EXPECT_EQ(answers[i], kInfoCreateFailed);
    }
    EXPECT_EQ(ListDir("/tmp/HidData"), rootBefore);
    EXPECT_EQ(ListDir(kRoot), filesBefore);
    EXPECT_EQ(g_notices.Size(), 0u);
}

struct BigCase {
    const char* label;
    int64_t loseAt;
    int64_t corruptAt;
    int resumes;
};

void PrintTo(const BigCase& c, std::ostream* os) { *os << c.label; }

class RecvBigFile : public RecvFileTest, public ::testing::WithParamInterface<BigCase> {};

TEST_P(RecvBigFile, File64MiBArrivesByteIdentical) {
    const BigCase c = GetParam();
    const size_t size = 64u * 1024 * 1024;
    const std::string src = dir / "big.bin";
    ASSERT_TRUE(WritePatternFile(src, size, 25));
    const std::string md5 = Md5sum(src);
    const padsim::Snapshot s = SendFromPad(src, c.loseAt, c.corruptAt, kBigDeadlineMs);
    EXPECT_EQ(s.outgoing.state, padsim::OutgoingState::Succeeded) << s.outgoing.error;
    EXPECT_EQ(s.outgoing.resumes, c.resumes);
    const auto notices = g_notices.Values();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back().kind, 3);
    EXPECT_EQ(notices.back().received, static_cast<long>(size));
    EXPECT_EQ(Md5sum(Stored("big.bin")), md5);
}

// The spoiled report is the lost one, spoiled again when the pad resends it: two resumes from the
// middle of the file whatever the timing. (A fault further on would not do: the emulator may have
// sent the rest of the file, faults included, before it reads the first loss report, and the link
// drops all of that; the many-files test covers faults far apart, where one resume may heal both.)
INSTANTIATE_TEST_SUITE_P(Faults, RecvBigFile,
                         ::testing::Values(BigCase{"intact", -1, -1, 0},
                                           BigCase{"lost_then_spoiled_on_resend", 20 * 1024 * 1024,
                                                   20 * 1024 * 1024 + 1, 2}),
                         [](const ::testing::TestParamInfo<BigCase>& info) { return std::string(info.param.label); });

// Losses at the start of a run and in a row: the first report lost or spoiled (the announced
// file waits for data from its start), neighbouring reports, a report lost and then spoiled again
// when it is sent on the resume, a loss just before the last report. Each is reported, the pad
// resumes, and the file ends whole.
TEST_F(RecvFileTest, LossesAtTheStartAndInARowAreResumed) {
    struct Case {
        const char* label;
        int64_t size, loseAt, corruptAt;
        int resumes;
    };
    const Case cases[] = {
        {"first lost", 2025, 0, -1, 1},
        {"first spoiled", 2025, -1, 5, 1},
        {"first lost, spoiled again on its resend", 2025, 0, 7, 2},
        {"second lost, third spoiled", 4000, 1012, 2024, 1},
        {"second spoiled, third lost", 4000, 2024, 1100, 1},
        {"second lost, spoiled again on its resend", 4000, 1012, 1500, 2},
        {"the one before the last lost", 3037, 2024, -1, 1},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        g_notices.Clear();
        const std::string name = "edge" + std::to_string(i++) + ".bin";
        const std::string src = dir / name;
        ASSERT_TRUE(WritePatternFile(src, static_cast<size_t>(c.size), 40 + i));
        const padsim::Snapshot s = SendFromPad(src, c.loseAt, c.corruptAt);
        EXPECT_EQ(s.outgoing.state, padsim::OutgoingState::Succeeded) << s.outgoing.error;
        EXPECT_EQ(s.outgoing.resumes, c.resumes);
        EXPECT_EQ(g_notices.Values().back().kind, 3);
        EXPECT_EQ(Md5sum(Stored(name)), Md5sum(src));
    }
}

// Many files of random sizes, each with random faults the pad injects once: a data report not
// sent, one sent with a wrong checksum (both a loss the link reports and the pad resumes from),
// and now and then a data byte flipped under a matching checksum, which only the digest can
// catch. Every file reported complete is byte-identical to the pad's; only a flipped one may
// fail, and one flipped before any loss must. (Reports the pad sends between a loss and its
// resume are dropped and sent again, so a flip in them may be healed.) The last report is never
// lost here: nothing follows it, so only the pad's own time-out (10 s) could end such a transfer.
// INKWISE_FAULT_SEED repeats a run, INKWISE_FAULT_FILES sets the count.
TEST_F(RecvFileTest, ManyFilesWithRandomLossesAndResumesArriveByteIdentical) {
    const unsigned seed = linktest::FaultSeed();
    const int files = linktest::FaultCount("INKWISE_FAULT_FILES", 200);
    std::mt19937 rng(seed);
    auto below = [&](int64_t n) { return std::uniform_int_distribution<int64_t>(0, n - 1)(rng); };
    constexpr int64_t kData = 1012;
    const int64_t edgeSizes[] = {1, kData - 1, kData, kData + 1, 2 * kData, 2 * kData + 1, 64 * kData};

    int completed = 0, refused = 0, resumes = 0;
    for (int i = 0; i < files; ++i) {
        // A tenth of the sizes at report boundaries, the rest from 1 byte to 512 KiB, evenly
        // spread over the powers of two.
        const int64_t size =
            below(10) == 0 ? edgeSizes[below(std::size(edgeSizes))] : 1 + below(int64_t{2} << below(19));
        const int64_t reports = (size + kData - 1) / kData;
        const std::string name = "f" + std::to_string(i) + ".bin";
        const std::string src = dir / name;
        ASSERT_TRUE(WritePatternFile(src, static_cast<size_t>(size), static_cast<uint32_t>(seed + i)));
        padsim::SendFileOptions f;
        f.path = src;
        f.fileType = type;
        // Faults hit reports before the last; a flipped byte gets a report of its own.
        int faults = 0;
        int64_t firstLoss = reports;  // report index
        if (reports > 1) {
            if (below(2) == 0) {
                f.loseAt = below(reports - 1) * kData;
                firstLoss = std::min(firstLoss, f.loseAt / kData);
                ++faults;
            }
            if (below(3) == 0) {
                f.corruptAt = below(reports - 1) * kData + below(kData);
                firstLoss = std::min(firstLoss, f.corruptAt / kData);
                ++faults;
            }
            const int64_t flip = below(reports);
            if (below(8) == 0 && flip * kData != f.loseAt && (f.corruptAt < 0 || flip != f.corruptAt / kData))
                f.garbleAt = std::min(size - 1, flip * kData + below(kData));
        }
        SCOPED_TRACE(name + " size " + std::to_string(size) + " lose " + std::to_string(f.loseAt) + " corrupt " +
                     std::to_string(f.corruptAt) + " flip " + std::to_string(f.garbleAt));
        g_notices.Clear();
        ASSERT_TRUE(pad->sendFile(f));
        ASSERT_TRUE(WaitEnd(1, kBigDeadlineMs));
        ASSERT_TRUE(WaitPadFileEnded());
        const padsim::Snapshot s = pad->snapshot();
        const auto notices = g_notices.Values();
        const int ends = static_cast<int>(
            std::count_if(notices.begin(), notices.end(), [](const Notice& n) { return n.kind == 2 || n.kind == 3; }));
        EXPECT_EQ(ends, 1) << "one outcome per file";
        if (notices.back().kind == 3) {
            EXPECT_EQ(notices.back().received, size);
            EXPECT_EQ(s.outgoing.state, padsim::OutgoingState::Succeeded) << s.outgoing.error;
            EXPECT_EQ(Md5sum(Stored(name)), Md5sum(src));
            EXPECT_FALSE(f.garbleAt >= 0 && f.garbleAt / kData < firstLoss) << "a flipped byte was accepted";
            EXPECT_GE(s.outgoing.resumes, faults > 0 ? 1 : 0);
            EXPECT_LE(s.outgoing.resumes, faults);
            ++completed;
        } else {
            EXPECT_EQ(notices.back().kind, 2);
            EXPECT_GE(f.garbleAt, 0) << "a file without a flipped byte was lost";
            EXPECT_EQ(s.outgoing.state, padsim::OutgoingState::Failed);
            ++refused;
        }
        resumes += s.outgoing.resumes;
        unlink(src.c_str());
        unlink(Stored(name).c_str());
        if (HasFailure()) return;
    }
    std::cout << completed << " files byte-identical, " << refused << " flipped ones refused, " << resumes << " resumes"
              << std::endl;
}

}  // namespace
