// CaptureRecord: appending samples within the bounds, and the record's summary figures.
#include "CaptureRecord.h"

#include <algorithm>

namespace inkwise::evidence {

// Pad and page texts are made printable once here, so every later reader of Info() sees only bytes
// 0x20 to 0x7e; lists handed in above their limits are cut to their first kMax entries, so the
// limits hold from construction on.
CaptureRecord::CaptureRecord(RecordInfo info) : m_info(std::move(info)) {
    m_info.pad.serial = PrintableAscii(m_info.pad.serial);
    m_info.pad.vendorName = PrintableAscii(m_info.pad.vendorName);
    m_info.pad.productName = PrintableAscii(m_info.pad.productName);
    for (std::string* text : {&m_info.pad.usbManufacturer, &m_info.pad.usbProduct, &m_info.pad.usbSerial,
                              &m_info.pad.firmware, &m_info.pad.sampleRateOrigin, &m_info.timeSource})
        *text = PrintableAscii(*text);
    m_info.origin = PrintableAscii(m_info.origin);
    m_info.productVersion = PrintableAscii(m_info.productVersion);
    if (m_info.pictures.size() > kMaxPictures) m_info.pictures.resize(kMaxPictures);
    if (m_info.buttons.size() > kMaxButtons) m_info.buttons.resize(kMaxButtons);
    if (m_info.clears.size() > kMaxClears) m_info.clears.resize(kMaxClears);
}

void CaptureRecord::Clear(uint32_t tMs, const std::string& by) {
    // The clear is noted with the number of samples it drops, taken before they go; past
    // kMaxClears the samples and buttons are still dropped and only the note is lost.
    // droppedSamples is not reset.
    if (m_info.clears.size() < kMaxClears) m_info.clears.push_back({tMs, by, static_cast<uint64_t>(m_samples.size())});
    m_samples.clear();
    m_info.buttons.clear();
}

bool CaptureRecord::AppendSample(RecordSample sample) {
    if (m_samples.size() >= kMaxSamples) {
        ++m_info.droppedSamples;
        return false;
    }
    // Times are raised, not refused: after a sample at 100 ms, one stamped 95 is stored at 100.
    // After Clear the deque is empty, so the next time is taken as it comes.
    if (!m_samples.empty()) sample.tMs = std::max(sample.tMs, m_samples.back().tMs);
    m_samples.push_back(sample);
    return true;
}

void CaptureRecord::AppendButton(int32_t btnId, uint32_t tMs) {
    if (m_info.buttons.size() >= kMaxButtons) return;
    m_info.buttons.push_back({btnId, tMs, static_cast<uint64_t>(m_samples.size())});
}

void CaptureRecord::AddPicture(const PictureNote& picture) {
    if (m_info.pictures.size() >= kMaxPictures) return;
    m_info.pictures.push_back(picture);
}

size_t CaptureRecord::StrokeCount() const {
    size_t strokes = 0;
    bool down = false;
    for (const RecordSample& s : m_samples) {
        // A stroke starts at each rise from 0 to above 0: pressures 0, 5, 7, 0, 3 give 2 strokes.
        if (s.pressure > 0 && !down) ++strokes;
        down = s.pressure > 0;
    }
    return strokes;
}

uint32_t CaptureRecord::DurationMs() const {
    // A last sample at 1200 and endMs 1500 give 1500; no samples and no end give 0.
    const uint32_t last = m_samples.empty() ? 0 : m_samples.back().tMs;
    return std::max(last, m_info.endMs.value_or(0));
}

std::string CaptureRecord::PrintableAscii(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    return out;
}

}  // namespace inkwise::evidence
