// The record's life (start, clear, confirm, cancel) and its bounds for a 30-minute capture.
#include "EvidenceRecorder.h"
#include "EvidenceTestSupport.h"
#include "RecordFormats.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <sstream>

namespace {

using namespace inkwise::evidence;
using State = EvidenceRecorder::State;

constexpr EvidenceRecorder::Owner kPageA = 1;
constexpr EvidenceRecorder::Owner kPageB = 2;

// Sequences of capture events, in the words of docs/signature-record.md, and what is left.
TEST(EvidenceRecorder, FollowsStartClearConfirmAndCancel) {
    struct Case {
        const char* events;  // s: sample, l: lift, 1: start, 2: clear, 3: confirm, 4: cancel, b: button 7
        State state;
        size_t samples;  // of the finished record
        size_t clears;
    };
    const std::vector<Case> cases = {
        {"", State::kNone, 0, 0},
        {"s4", State::kNone, 0, 0},  // samples and a cancel before any capture: nothing
        {"1ss3", State::kFinished, 2, 0},
        {"1s2ss3", State::kFinished, 2, 1},  // a clear drops the samples before it and is noted
        {"1s2s2ss3", State::kFinished, 2, 2},
        {"1ss4", State::kDiscarded, 0, 0},
        {"1ss34", State::kDiscarded, 0, 0},  // cancel also drops a finished record
        {"1s32s", State::kFinished, 1, 0},   // after confirm, clear and samples change nothing
        {"1s33", State::kFinished, 1, 0},
        {"1s3s1", State::kRunning, 0, 0},  // the next capture replaces the finished record
        {"1s4s1sb3", State::kFinished, 1, 0},
        {"13", State::kEmpty, 0, 0},    // confirmed without a stroke: nothing signed
        {"1ll3", State::kEmpty, 0, 0},  // lifts alone are no stroke
        {"1s23", State::kEmpty, 0, 1},  // cleared and confirmed
    };
    for (const Case& c : cases) {
        EvidenceRecorder recorder("0.1.0");
        for (const char* e = c.events; *e != '\0'; ++e) {
            switch (*e) {
                case 's':
                    recorder.AddSample(10, 20, 300);
                    break;
                case 'l':
                    recorder.AddSample(10, 20, 0);
                    break;
                case '1':
                    recorder.Start(kPageA, evidencetest::TestPad(0), "https://shop.example", std::nullopt);
                    break;
                case '2':
                    recorder.Clear("page");
                    break;
                case '3':
                    recorder.Finish();
                    break;
                case '4':
                    recorder.DiscardRunning(), recorder.Discard(kPageA);
                    break;
                case 'b':
                    recorder.AddButton(7);
                    break;
            }
        }
        const EvidenceRecorder::Result result = recorder.Current(kPageA);
        EXPECT_EQ(result.state, c.state) << c.events;
        EXPECT_EQ(result.record != nullptr, c.state == State::kFinished) << c.events;
        if (!result.record) continue;
        EXPECT_EQ(result.record->Samples().size(), c.samples) << c.events;
        EXPECT_EQ(result.record->Info().clears.size(), c.clears) << c.events;
        EXPECT_EQ(result.record->Info().origin, "https://shop.example");
        EXPECT_TRUE(result.record->Info().endMs.has_value());
    }
}

// Sample times from the pad's rate: each pad message's samples lie one sample period apart and
// end at the message's receive time; a message that would reach back over the previous sample
// (the host received it late, or the pad ran fast) is moved up to strictly increasing times.
// Without a known rate each sample keeps its message's receive time.
TEST(EvidenceRecorder, SampleTimesFollowThePadsRateWithinEachMessage) {
    using Clock = EvidenceRecorder::Clock;
    struct Message {
        int receivedMs;  // after the capture's start
        uint32_t count;
    };
    struct Case {
        int rate;
        std::vector<Message> messages;
        std::vector<uint32_t> times;  // expected, when the start is exactly known
    };
    const std::vector<Case> cases = {
        {200, {{100, 5}, {125, 5}}, {80, 85, 90, 95, 100, 105, 110, 115, 120, 125}},
        {200, {{100, 3}, {101, 3}}, {90, 95, 100, 101, 102, 103}},  // bunched up: nudged
        {400, {{50, 4}}, {42, 45, 47, 50}},                         // 2.5 ms apart, to the ms
        {200, {{2, 4}}, {0, 1, 2, 3}},                              // never before the start
        {0, {{100, 3}, {125, 2}}, {100, 100, 100, 125, 125}},       // rate unknown: receive times
    };
    for (const Case& c : cases) {
        EvidenceRecorder recorder("0.1.0");
        const Clock::time_point before = Clock::now();
        recorder.Start(kPageA, evidencetest::TestPad(c.rate), "https://shop.example", std::nullopt);
        const Clock::time_point after = Clock::now();
        // The recorder's start lies between before and after: the times may be late by that much.
        const auto slackMs = std::chrono::duration_cast<std::chrono::milliseconds>(after - before).count() + 1;
        for (const Message& m : c.messages)
            for (uint32_t i = 0; i < m.count; ++i)
                recorder.AddSample(1, 1, 100, {before + std::chrono::milliseconds(m.receivedMs), i, m.count});
        recorder.Finish();
        const auto record = recorder.Current(kPageA).record;
        ASSERT_TRUE(record);
        EXPECT_EQ(record->Info().timeSource, c.rate > 0 ? "pad-rate" : "host-monotonic");
        const auto& samples = record->Samples();
        ASSERT_EQ(samples.size(), c.times.size());
        std::ostringstream got;
        for (size_t i = 0; i < samples.size(); ++i) {
            got << samples[i].tMs << ' ';
            EXPECT_GE(samples[i].tMs + slackMs, c.times[i]) << i;
            EXPECT_LE(samples[i].tMs, c.times[i]) << i;
            if (i == 0) continue;
            if (c.rate > 0) {
                EXPECT_GT(samples[i].tMs, samples[i - 1].tMs) << i;
            } else {
                EXPECT_GE(samples[i].tMs, samples[i - 1].tMs) << i;
            }
        }
        // Within an unnudged message the steps are the period exactly, whatever the start's offset.
        if (c.rate == 200 && c.messages[0].count == 5) {
            for (size_t i = 1; i < samples.size(); ++i) EXPECT_EQ(samples[i].tMs - samples[i - 1].tMs, 5u) << got.str();
        }
    }
}

// Each page keeps its own last record: another page's capture neither replaces nor drops it, and
// pictures go only into the records of the page that showed them.
TEST(EvidenceRecorder, EachPageKeepsItsOwnRecordAndPictures) {
    std::string error;
    const auto hash = DocumentHash::Parse("sha-256", std::string(64, 'c'), &error);
    EvidenceRecorder recorder("0.1.0");
    recorder.NotePicture(kPageB, {std::string(64, 'b'), "png", 800, 480, 1});
    recorder.NotePicture(kPageA, {std::string(64, '1'), "png", 800, 480, 1});
    recorder.NotePicture(kPageA, {std::string(64, '2'), "jpeg", 800, 480, 2});
    recorder.Start(kPageA, {}, "", hash);
    recorder.NotePicture(kPageA, {std::string(64, '3'), "png", 800, 480, 3});
    recorder.AddSample(1, 1, 10);
    recorder.Finish();

    // B's capture starts under A's picture (B showed none since): B's record does not claim it.
    recorder.Start(kPageB, {}, "", std::nullopt);
    recorder.NotePicture(kPageB, {std::string(64, 'c'), "png", 800, 480, 4});
    recorder.AddSample(1, 1, 10);
    EXPECT_EQ(recorder.Current(kPageA).state, State::kFinished);
    recorder.Finish();

    const auto a = recorder.Current(kPageA).record;
    ASSERT_TRUE(a);
    ASSERT_EQ(a->Info().pictures.size(), 2u);  // the one on screen at the start, and the one shown later
    EXPECT_EQ(a->Info().pictures[0].sha256, std::string(64, '2'));
    EXPECT_EQ(a->Info().pictures[1].sha256, std::string(64, '3'));
    ASSERT_TRUE(a->Info().docHash);
    EXPECT_EQ(*a->Info().docHash, *hash);
    const auto b = recorder.Current(kPageB).record;
    ASSERT_TRUE(b);
    ASSERT_EQ(b->Info().pictures.size(), 1u);
    EXPECT_EQ(b->Info().pictures[0].sha256, std::string(64, 'c'));
    EXPECT_FALSE(b->Info().docHash);

    // The picture stays on the screen: the same page's next capture notes it again.
    recorder.Start(kPageB, {}, "", std::nullopt);
    recorder.AddSample(1, 1, 10);
    recorder.Finish();
    ASSERT_EQ(recorder.Current(kPageB).record->Info().pictures.size(), 1u);

    recorder.Forget(kPageA);
    EXPECT_EQ(recorder.Current(kPageA).state, State::kNone);
    EXPECT_EQ(recorder.Current(kPageB).state, State::kFinished);
}

// A 30-minute capture at the usual 200 samples/s, and one past the record's bound (what a pad
// twice as fast would send): the heap the record takes (malloc's own count) and the sizes of the
// JSON and InkML texts stay within the figures docs/signature-record.md gives.
TEST(EvidenceRecorder, ThirtyMinuteCaptureStaysWithinTheDocumentedFigures) {
    struct Case {
        size_t samples;
        size_t maxRecordBytes;  // documented: 6.5 MB at 200/s, 13 MB at the bound
        size_t maxJsonBytes;    // documented: 10 MB and 20 MB
        size_t maxInkmlBytes;   // documented: 8.5 MB and 17 MB
    };
    const std::vector<Case> cases = {
        {30 * 60 * 200, 6'500'000, 10'000'000, 8'500'000},
        {30 * 60 * 450, 13'000'000, 20'000'000, 17'000'000},
    };
    for (const Case& c : cases) {
        const size_t heapBefore = mallinfo2().uordblks;
        RecordInfo info;
        info.pad = evidencetest::TestPad();
        info.origin = "https://shop.example";
        info.productVersion = "0.1.0";
        auto record = std::make_unique<CaptureRecord>(info);
        for (size_t i = 0; i < c.samples; ++i) {
            // Strokes of 150 samples over the whole pad at full pressure range, then a lift.
            const int32_t k = static_cast<int32_t>(i % 151);
            const int32_t pressure = k == 150 ? 0 : 1 + (k * 13) % 2048;
            record->AppendSample({static_cast<int32_t>(i * 7 % 800), static_cast<int32_t>(i * 3 % 480), pressure,
                                  static_cast<uint32_t>(i * 1800000 / c.samples)});
        }
        const size_t recordBytes = mallinfo2().uordblks - heapBefore;
        const size_t kept = std::min(c.samples, CaptureRecord::kMaxSamples);
        EXPECT_EQ(record->Samples().size(), kept);
        EXPECT_EQ(record->Info().droppedSamples, c.samples - kept);
        const std::string json = RecordFormats::ToJson(*record);
        const std::string inkml = RecordFormats::ToInkml(*record);
        printf("%zu samples offered, %zu kept: record %zu bytes, JSON %zu bytes, InkML %zu bytes\n", c.samples, kept,
               recordBytes, json.size(), inkml.size());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_LE(recordBytes, c.maxRecordBytes);  // sanitizers' allocators count differently
#endif
        EXPECT_LE(json.size(), c.maxJsonBytes);
        EXPECT_LE(inkml.size(), c.maxInkmlBytes);
    }
}

}  // namespace
