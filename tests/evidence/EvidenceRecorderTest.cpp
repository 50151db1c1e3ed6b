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

// Sequences of capture events, in the words of docs/signature-record.md, and what is left.
TEST(EvidenceRecorder, FollowsStartClearConfirmAndCancel) {
    struct Case {
        const char* events;  // s: sample, 1: start, 2: clear, 3: confirm, 4: cancel, b: button 7
        State state;
        size_t samples;  // of the finished record
    };
    const std::vector<Case> cases = {
        {"", State::kNone, 0},
        {"s4", State::kNone, 0},          // samples and a cancel before any capture: nothing
        {"1ss3", State::kFinished, 2},
        {"1s2ss3", State::kFinished, 2},  // clear starts a new record
        {"1ss4", State::kDiscarded, 0},
        {"1ss34", State::kDiscarded, 0},  // cancel also drops a finished record
        {"1s32s", State::kFinished, 1},   // after confirm, clear and samples change nothing
        {"1s33", State::kFinished, 1},
        {"1s3s1", State::kRunning, 0},    // the next capture replaces the finished record
        {"1s4s1sb3", State::kFinished, 1},
    };
    for (const Case& c : cases) {
        EvidenceRecorder recorder("0.1.0");
        for (const char* e = c.events; *e != '\0'; ++e) {
            switch (*e) {
                case 's': recorder.AddSample(10, 20, 300); break;
                case '1': recorder.Start({1, "IW1", 800, 480, 2048}, "https://shop.example"); break;
                case '2': recorder.Restart(); break;
                case '3': recorder.Finish(); break;
                case '4': recorder.Discard(); break;
                case 'b': recorder.AddButton(7); break;
            }
        }
        const EvidenceRecorder::Result result = recorder.Current();
        EXPECT_EQ(result.state, c.state) << c.events;
        EXPECT_EQ(result.record != nullptr, c.state == State::kFinished) << c.events;
        if (!result.record) continue;
        EXPECT_EQ(result.record->Samples().size(), c.samples) << c.events;
        EXPECT_EQ(result.record->Info().origin, "https://shop.example");
        EXPECT_TRUE(result.record->Info().endMs.has_value());
    }
}

TEST(EvidenceRecorder, NotesPicturesShownBeforeAndDuringTheCapture) {
    EvidenceRecorder recorder("0.1.0");
    recorder.NotePicture({std::string(64, '1'), "png", 800, 480, 1});
    recorder.NotePicture({std::string(64, '2'), "jpeg", 800, 480, 2});
    recorder.Start({}, "");
    recorder.NotePicture({std::string(64, '3'), "png", 800, 480, 3});
    recorder.Finish();
    const auto& pictures = recorder.Current().record->Info().pictures;
    ASSERT_EQ(pictures.size(), 2u);  // the one on screen at the start, and the one shown later
    EXPECT_EQ(pictures[0].sha256, std::string(64, '2'));
    EXPECT_EQ(pictures[1].sha256, std::string(64, '3'));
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
        auto record = std::make_unique<CaptureRecord>(RecordInfo{{1, "IW5000000001", 800, 480, 2048}, "https://shop.example", "0.1.0", 0, {}, {}, {}, 0});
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
        const std::string json = RecordFormats::ToJson(*record, std::nullopt);
        const std::string inkml = RecordFormats::ToInkml(*record, std::nullopt);
        printf("%zu samples offered, %zu kept: record %zu bytes, JSON %zu bytes, InkML %zu bytes\n", c.samples,
               kept, recordBytes, json.size(), inkml.size());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_LE(recordBytes, c.maxRecordBytes);  // sanitizers' allocators count differently
#endif
        EXPECT_LE(json.size(), c.maxJsonBytes);
        EXPECT_LE(inkml.size(), c.maxInkmlBytes);
    }
}

}  // namespace
