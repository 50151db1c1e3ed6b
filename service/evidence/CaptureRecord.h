// CaptureRecord: the full pen record of one signature capture and what identifies it.
#pragma once

#include "DocumentHash.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace inkwise::evidence {

// The pad the record was taken on, as "GetDeviceInfo" reported it (0 / empty when never read).
struct PadIdentity {
    int32_t deviceType = 0;
    std::string serial;
    int64_t signWidth = 0;
    int64_t signHeight = 0;
    int32_t pressureLevels = 0;  // pressure runs from 0 to this value
    std::string vendorName;      // "VendorName" and "ProductName" as the pad sent them
    std::string productName;
    // The USB device: its ids (0 when not known) and the texts of its USB descriptors as the pad
    // sent them (manufacturer, product, serial number, release number as the firmware version).
    uint16_t usbVendorId = 0;
    uint16_t usbProductId = 0;
    std::string usbManufacturer;
    std::string usbProduct;
    std::string usbSerial;
    std::string firmware;
    // Samples per second; 0 when not known. sampleRateOrigin says where it comes from: "pad"
    // (the pad reported it) or "model" (the model's nominal rate).
    int32_t sampleRate = 0;
    std::string sampleRateOrigin;
    // The signing area's size in mm (the model's nominal figures); 0 when not known.
    double activeWidthMm = 0;
    double activeHeightMm = 0;
};

// A picture shown on the pad's screen while (or just before) the signer signed.
struct PictureNote {
    std::string sha256;  // lower-case hex of the picture file's bytes
    std::string format;  // "png" or "jpeg"
    int32_t width = 0;
    int32_t height = 0;
    int64_t shownUnixMs = 0;  // host wall clock when the pad accepted it
};

// One pen sample as the pad sent it (pressure 0: the pen was lifted) with the host's receive time.
// 16 bytes: a 30-minute capture at 200 samples/s holds 360 000 of them in about 5.8 MB.
struct RecordSample {
    int32_t x = 0;
    int32_t y = 0;
    int32_t pressure = 0;
    uint32_t tMs = 0;  // milliseconds since the capture started (RecordInfo::timeSource)
};
static_assert(sizeof(RecordSample) == 16, "RecordSample is kept compact");

// A clear (the page's flag 2 or the pad's button 2): the samples and buttons before it are not part
// of the signature and are dropped; the clear itself stays in the record.
struct ClearEvent {
    uint32_t tMs = 0;               // since the capture started
    std::string by;                 // "page" or "pad"
    uint64_t discardedSamples = 0;  // samples dropped by it
};

// A press of one of the pad's on-screen buttons during the capture.
struct ButtonEvent {
    int32_t btnId = 0;
    uint32_t tMs = 0;
    uint64_t afterSample = 0;  // number of samples recorded before the press
};

// What the record says about itself besides the samples.
struct RecordInfo {
    PadIdentity pad;
    std::string origin;             // the page's origin; empty when not known
    std::string productVersion;     // the service's version
    int64_t startUnixMs = 0;        // host wall clock (UTC) when the capture started
    std::optional<uint32_t> endMs;  // when the capture was confirmed; none while it runs
    std::vector<PictureNote> pictures;
    std::vector<ButtonEvent> buttons;
    uint64_t droppedSamples = 0;  // samples past kMaxSamples, not kept
    // The document the page named when it started the capture, before the signer signed; none:
    // the record is bound to no document.
    std::optional<DocumentHash> docHash;
    std::vector<ClearEvent> clears;
    // How the samples' times were taken: "pad-rate" (from the pad's sample rate, each sample's
    // place in its pad message and the message's receive time) or "host-monotonic" (each
    // sample's receive time).
    std::string timeSource = "host-monotonic";
};

// The samples are kept in arrival order in a chunked container (no reallocation peak as the
// record grows). Invariant: sample times never decrease, and at most kMaxSamples samples,
// kMaxButtons button events and kMaxPictures pictures are held; whatever comes beyond is counted
// (samples) or dropped. Not thread-safe: EvidenceRecorder guards the record being written.
class CaptureRecord {
public:
    // 30 minutes at 400 samples/s (twice the usual pad rate): 11.5 MB at most.
    static constexpr size_t kMaxSamples = 720000;
    static constexpr size_t kMaxButtons = 256;
    static constexpr size_t kMaxPictures = 16;
    static constexpr size_t kMaxClears = 256;

    explicit CaptureRecord(RecordInfo info);

    // Appends a sample; a time before the previous sample's is raised to it. False (and counted in
    // droppedSamples) once kMaxSamples are held.
    bool AppendSample(RecordSample sample);
    void AppendButton(int32_t btnId, uint32_t tMs);
    void AddPicture(const PictureNote& picture);
    // Drops the samples and buttons so far and notes the clear (beyond kMaxClears: only dropped).
    void Clear(uint32_t tMs, const std::string& by);
    void SetEnd(uint32_t tMs) { m_info.endMs = tMs; }
    // The samples' times come from this rate ("pad-rate"); origin as PadIdentity::sampleRateOrigin.
    void SetSampleRate(int32_t rate, const std::string& origin) {
        m_info.pad.sampleRate = rate;
        m_info.pad.sampleRateOrigin = origin;
        m_info.timeSource = "pad-rate";
    }

    const RecordInfo& Info() const { return m_info; }
    const std::deque<RecordSample>& Samples() const { return m_samples; }
    // Strokes: maximal runs of samples with pressure above 0.
    size_t StrokeCount() const;
    // Time of the last sample, or of the end when that is later.
    uint32_t DurationMs() const;

    // Keeps printable ASCII and replaces anything else by '?': pad and page texts go into JSON
    // and XML unescaped beyond quotes and markup characters.
    static std::string PrintableAscii(const std::string& text);

private:
    RecordInfo m_info;
    std::deque<RecordSample> m_samples;
};

}  // namespace inkwise::evidence
