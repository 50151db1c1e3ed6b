// The reassembler alone: report sequences in, outcomes out, against a table.
#include "LinkTestUtil.h"
#include "Reassembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using linktest::Filler;
using linktest::MakeReport;
using Outcome = Reassembler::Outcome;

// Flag bits for MakeReport, combined with OR: kLast marks the final report of a message, kFile
// marks file data and kFileLayer marks a file-layer message. For example, kFile | kLast = 0x0101
// is the last report of a file run.
constexpr uint16_t kLast = 0x0001;
constexpr uint16_t kFile = 0x0100;
constexpr uint16_t kFileLayer = 0x0200;

struct Step {
    std::vector<uint8_t> report;
    // Each name must be one of those that Name() returns.
    const char* expect;  // outcome: "none", "message", "block", "loss", "lossfile", "drop"
};

// Maps a Result to the strings used in Step::expect. kLoss is split by fileLost into "lossfile" or
// "loss", so one string checks both the outcome and whether the waiting file was lost. The "?"
// after the switch catches values outside the enum.
const char* Name(const Reassembler::Result& r) {
    switch (r.outcome) {
        case Outcome::kNone:
            return "none";
        case Outcome::kMessage:
            return "message";
        case Outcome::kFileBlock:
            return "block";
        case Outcome::kLoss:
            return r.fileLost ? "lossfile" : "loss";
        case Outcome::kDrop:
            return "drop";
    }
    return "?";
}

struct Case {
    const char* name;
    // Every Feed of the case sees this view. The table loop changes it in place once a run starts.
    Reassembler::FileView file;
    std::vector<Step> steps;
    std::string message;  // the last message expected, if any
};

// kA is exactly 1012 bytes, a full report's payload, so a run's next report sits at offset 1012.
// kB is a shorter 500-byte tail, so kA then kB is a 1512-byte run.
const std::string kA = Filler(1012, 'a');
const std::string kB = Filler(500, 'b');
// kNoFile has nothing announced. The two open views announce a file whose data starts at 0 or at
// 2024. kLossPending has no file open but records an earlier loss, which lets a resume start at
// any aligned offset.
const Reassembler::FileView kNoFile{};
const Reassembler::FileView kOpenAt0{true, 0, false};
const Reassembler::FileView kOpenAt2024{true, 2024, false};
const Reassembler::FileView kLossPending{false, 0, true};

// Each case runs on a fresh Reassembler. Offsets must be multiples of 1012: offset 5 is dropped,
// while 0, 1012, 2024 and 4048 are accepted. A run is broken by skipping an offset (0 then 2024
// skips 1012), by changing the command id, or by mixing file data with JSON. The last argument of
// 11 or 1025 sets a length on either side of the accepted range.
std::vector<Case> Cases() {
    return {
        {"one report", kNoFile, {{MakeReport(1, kLast, 0, "{}"), "message"}}, "{}"},
        {"two reports",
         kNoFile,
         {{MakeReport(1, 0, 0, kA), "none"}, {MakeReport(1, kLast, 1012, kB), "message"}},
         kA + kB},
        {"file layer message", kNoFile, {{MakeReport(4, kFileLayer | kLast, 0, "{\"f\":1}"), "message"}}, "{\"f\":1}"},
        {"empty last report delivers nothing", kNoFile, {{MakeReport(1, kLast, 0, ""), "none"}}, ""},
        {"bad checksum dropped, run goes on",
         kNoFile,
         {{MakeReport(1, 0, 0, kA), "none"},
          {MakeReport(1, kLast, 1012, kB, true), "drop"},
          {MakeReport(1, kLast, 1012, kB), "message"}},
         kA + kB},
        {"length out of range dropped",
         kNoFile,
         {{MakeReport(1, kLast, 0, "{}", false, 11), "drop"}, {MakeReport(1, kLast, 0, "{}", false, 1025), "drop"}},
         ""},
        {"unaligned offset dropped", kNoFile, {{MakeReport(1, kLast, 5, "{}"), "drop"}}, ""},
        {"continuation without a start dropped", kNoFile, {{MakeReport(1, kLast, 1012, kB), "drop"}}, ""},
        {"gap breaks the run",
         kNoFile,
         {{MakeReport(1, 0, 0, kA), "none"},
          {MakeReport(1, kLast, 2024, kB), "loss"},
          {MakeReport(2, kLast, 0, "{}"), "message"}},
         "{}"},
        {"other command id breaks the run",
         kNoFile,
         {{MakeReport(1, 0, 0, kA), "none"}, {MakeReport(2, 0, 1012, kB), "loss"}},
         ""},
        {"file data inside a JSON run breaks it, the waiting file is lost",
         kOpenAt0,
         {{MakeReport(1, 0, 0, kA), "none"}, {MakeReport(1, kFile, 1012, kA), "lossfile"}},
         ""},
        {"a broken JSON run with a file announced loses the file",
         kOpenAt2024,
         {{MakeReport(1, 0, 0, kA), "none"}, {MakeReport(1, kLast, 2024, kB), "lossfile"}},
         ""},
        {"file run from the announced start",
         kOpenAt2024,
         {{MakeReport(3, kFile, 2024, kA), "block"}, {MakeReport(3, kFile | kLast, 3036, kB), "block"}},
         ""},
        {"file data past the announced start: loss reported",
         kOpenAt2024,
         {{MakeReport(3, kFile, 3036, kA), "lossfile"}},
         ""},
        {"file data before the announced start dropped", kOpenAt2024, {{MakeReport(3, kFile, 0, kA), "drop"}}, ""},
        {"file gap: loss reported",
         kOpenAt0,
         {{MakeReport(3, kFile, 0, kA), "block"}, {MakeReport(3, kFile, 2024, kA), "lossfile"}},
         ""},
        {"JSON inside a file run breaks it, the file is lost",
         kOpenAt0,
         {{MakeReport(3, kFile, 0, kA), "block"}, {MakeReport(3, kLast, 1012, kB), "lossfile"}},
         ""},
        {"a recorded loss lets a resume start anywhere", kLossPending, {{MakeReport(5, kFile, 4048, kA), "block"}}, ""},
        {"data without an announcement is dropped unless at 0",
         kNoFile,
         {{MakeReport(5, kFile, 1012, kA), "drop"}, {MakeReport(5, kFile, 0, kA), "block"}},
         ""},
    };
}

TEST(Reassembler, Table) {
    // Not const, because c.file.lossPending is cleared during the run.
    for (Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        Reassembler r;
        std::string last;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            Reassembler::Result res = r.Feed(c.steps[i].report.data(), c.file);
            EXPECT_STREQ(c.steps[i].expect, Name(res)) << "step " << i;
            // Copied at once, because res.data points at memory that a later Feed may reuse (see
            // TakenMessageOutlivesTheNextRun).
            if (res.outcome == Outcome::kMessage) last.assign(reinterpret_cast<const char*>(res.data), res.length);
            // Plays the part of the file state's owner: once a run has started, the recorded loss
            // no longer applies, so later steps of the case see it cleared.
            if (res.runStarted) c.file.lossPending = false;
        }
        // last stays empty when no step delivered a message, so the cases with only drops or
        // losses expect "".
        EXPECT_EQ(c.message, last);
    }
}

// File blocks carry their data and the run's count; a loss carries the count of the broken run
// (what the loss report tells the pad) and leaves nothing of it.
TEST(Reassembler, FileRunCountsAndLossCarriesTheBrokenRunsCount) {
    Reassembler r;
    const Reassembler::FileView file = kOpenAt2024;
    auto first = MakeReport(3, kFile, 2024, kA);
    auto res = r.Feed(first.data(), file);
    ASSERT_EQ(Outcome::kFileBlock, res.outcome);
    EXPECT_TRUE(res.runStarted);
    EXPECT_EQ(kA, std::string(reinterpret_cast<const char*>(res.data), res.length));
    // The run's count is the bytes taken so far: 1012 after the first report, then 1012 + 500 =
    // 1512.
    EXPECT_EQ(1012u, res.runBytes);
    EXPECT_FALSE(res.last);
    auto second = MakeReport(3, kFile, 3036, kB);
    res = r.Feed(second.data(), file);
    EXPECT_EQ(1512u, res.runBytes);
    EXPECT_EQ(1512u, r.RunBytes());
    // The run expects 3536 (3036 + 500) next. 9108 skips ahead, so the run breaks and the loss
    // reports the 1512 bytes it had.
    auto gap = MakeReport(3, kFile, 9108, kB);
    res = r.Feed(gap.data(), file);
    EXPECT_EQ(Outcome::kLoss, res.outcome);
    EXPECT_TRUE(res.fileLost);
    EXPECT_EQ(1512u, res.runBytes);
    EXPECT_FALSE(r.InRun());
    EXPECT_EQ(0u, r.RunBytes());

    // A JSON run broken while a file waits for its first report: the file's count is 0, not the
    // JSON run's.
    auto json = MakeReport(4, 0, 0, kA);
    ASSERT_EQ(Outcome::kNone, r.Feed(json.data(), file).outcome);
    // The report is at the announced start, so on its own it would begin the file. It becomes a
    // loss only because the JSON run of command 4 is open.
    auto breaking = MakeReport(4, kFile, 2024, kA);
    res = r.Feed(breaking.data(), file);
    EXPECT_EQ(Outcome::kLoss, res.outcome);
    EXPECT_TRUE(res.fileLost);
    EXPECT_EQ(0u, res.runBytes);
}

// A reassembled message survives the next report once taken; one carried by a single report
// stays in that report.
TEST(Reassembler, TakenMessageOutlivesTheNextRun) {
    Reassembler r;
    auto one = MakeReport(1, 0, 0, kA);
    auto two = MakeReport(1, kLast, 1012, kB);
    r.Feed(one.data(), kNoFile);
    Reassembler::Result res = r.Feed(two.data(), kNoFile);
    ASSERT_EQ(Outcome::kMessage, res.outcome);
    std::vector<unsigned char> taken;
    r.TakeMessage(&taken);
    // TakeMessage hands over the storage that res.data points at, so the pointer is unchanged and
    // the next Feed cannot overwrite those bytes.
    ASSERT_EQ(res.data, taken.data());
    auto next = MakeReport(2, 0, 0, Filler(1012, 'z'));
    r.Feed(next.data(), kNoFile);
    EXPECT_EQ(kA + kB, std::string(taken.begin(), taken.end()));

    std::vector<unsigned char> untouched;
    auto single = MakeReport(9, kLast, 0, "{}");
    Reassembler fresh;
    // The message fits in one report, so its data stays in the report and TakeMessage has nothing
    // to move.
    ASSERT_EQ(Outcome::kMessage, fresh.Feed(single.data(), kNoFile).outcome);
    fresh.TakeMessage(&untouched);
    EXPECT_TRUE(untouched.empty());
}

// A message longer than the bound is abandoned as a loss, not held.
TEST(Reassembler, MessageOverTheBoundIsAbandoned) {
    Reassembler r;
    // One report more than the bound can hold. The loop stops early as soon as the reassembler
    // gives up with a loss.
    const size_t reports = Reassembler::kMaxMessageSize / 1012 + 1;
    Reassembler::Result res;
    for (size_t i = 0; i < reports && res.outcome != Outcome::kLoss; ++i) {
        auto rep = MakeReport(1, 0, static_cast<uint32_t>(i * 1012), kA);
        res = r.Feed(rep.data(), kNoFile);
    }
    EXPECT_EQ(Outcome::kLoss, res.outcome);
    // kNoFile announces no file, so the loss cannot take a file with it.
    EXPECT_FALSE(res.fileLost);
    EXPECT_FALSE(r.InRun());
}

}  // namespace
