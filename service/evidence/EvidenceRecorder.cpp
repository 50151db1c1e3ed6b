// EvidenceRecorder: the record's life from capture start to confirm or cancel, kept per page.
#include "EvidenceRecorder.h"

#include <algorithm>

namespace inkwise::evidence {

EvidenceRecorder::EvidenceRecorder(std::string productVersion) : m_productVersion(std::move(productVersion)) {}

void EvidenceRecorder::Start(Owner owner, const PadIdentity& pad, const std::string& origin,
                             std::optional<DocumentHash> docHash) {
    MutexLock lock(m_lock);
    // Only one capture runs at a time, so starting here ends another owner's running one: that
    // owner is left with kDiscarded and no why. Without this, its Current would go on reporting
    // kRunning for a record that no longer exists.
    if (RunningLocked() && m_runningOwner != owner) {
        Last& other = m_last[m_runningOwner];
        other.state = State::kDiscarded;
        other.record.reset();
        other.why.clear();
    }
    // operator[] creates owner's entry on its first start. Any earlier finished, empty or
    // discarded result of owner is dropped here.
    Last& last = m_last[owner];
    last.state = State::kRunning;
    last.record.reset();
    last.why.clear();
    RecordInfo info;
    info.pad = pad;
    info.origin = origin;
    info.productVersion = m_productVersion;
    info.startUnixMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    info.docHash = std::move(docHash);
    if (pad.sampleRate > 0) info.timeSource = "pad-rate";
    // The picture still on the pad's screen goes into the new record only when this owner had it
    // shown. A picture left there by another page is not noted.
    if (m_onPad && m_onPadOwner == owner) info.pictures.push_back(*m_onPad);
    m_running = std::make_shared<CaptureRecord>(std::move(info));
    m_runningOwner = owner;
    // m_start is the zero of every time in this capture (samples, buttons, clears). m_lastSampleMs
    // is reset so that the first sample may still take the pad's reported rate.
    m_start = Clock::now();
    m_sampleRate = pad.sampleRate > 0 ? pad.sampleRate : 0;
    m_lastSampleMs.reset();
}

void EvidenceRecorder::Clear(const std::string& by) {
    MutexLock lock(m_lock);
    if (!RunningLocked()) return;
    m_running->Clear(ElapsedMsLocked(), by);
}

void EvidenceRecorder::Finish() {
    MutexLock lock(m_lock);
    if (!RunningLocked()) return;
    m_running->SetEnd(ElapsedMsLocked());
    Last& last = m_last[m_runningOwner];
    // A confirm without a stroke hands out no record. last.record stays null, as Start left it.
    if (m_running->StrokeCount() == 0) {
        last.state = State::kEmpty;
    } else {
        last.state = State::kFinished;
        last.record = m_running;
    }
    m_running.reset();
}

void EvidenceRecorder::DiscardRunning(const std::string& why) {
    MutexLock lock(m_lock);
    if (!RunningLocked()) return;
    Last& last = m_last[m_runningOwner];
    last.state = State::kDiscarded;
    last.record.reset();
    last.why = why;
    m_running.reset();
}

void EvidenceRecorder::Discard(Owner owner) {
    MutexLock lock(m_lock);
    // A running capture of this owner is dropped silently. An owner with no entry, or still kNone,
    // gets nothing; one that was running becomes kDiscarded.
    if (RunningLocked() && m_runningOwner == owner) {
        m_running.reset();
    }
    auto it = m_last.find(owner);
    if (it == m_last.end() || it->second.state == State::kNone) return;
    it->second.state = State::kDiscarded;
    it->second.record.reset();
    it->second.why.clear();
}

void EvidenceRecorder::Forget(Owner owner) {
    MutexLock lock(m_lock);
    if (RunningLocked() && m_runningOwner == owner) m_running.reset();
    // Erasing the entry makes Current answer with a default Result (kNone) for this owner.
    m_last.erase(owner);
}

void EvidenceRecorder::AddSample(int32_t x, int32_t y, int32_t pressure) {
    // Index 0 of count 1 means no later sample in the message, so no period is taken off the
    // receive time.
    AddSample(x, y, pressure, SamplePlace{Clock::now(), 0, 1});
}

void EvidenceRecorder::AddSample(int32_t x, int32_t y, int32_t pressure, const SamplePlace& place) {
    MutexLock lock(m_lock);
    if (!RunningLocked()) return;
    // This can be negative if the message arrived before Start set m_start; the clamp below turns
    // such a time into 0.
    const int64_t receivedUs = std::chrono::duration_cast<std::chrono::microseconds>(place.received - m_start).count();
    // The pad's rate replaces the model's only before the capture's first sample, so all times of
    // one capture are derived from one rate.
    if (!m_lastSampleMs && place.padSampleRate > 0) {  // the pad's own figure before the model's
        m_sampleRate = place.padSampleRate;
        m_running->SetSampleRate(m_sampleRate, "pad");
    }
    int64_t tMs;
    if (m_sampleRate > 0) {
        // The pad sends a message when it has samples: the last one was taken about when the
        // message left, each earlier one a sample period before the next.
        const uint32_t after = place.index < place.count ? place.count - 1 - place.index : 0;
        tMs = (receivedUs - static_cast<int64_t>(after) * 1000000 / m_sampleRate) / 1000;
        // Each pad-rate time is at least 1 ms after the previous one, so times strictly increase;
        // with receive times only, equal times are allowed.
        if (m_lastSampleMs) tMs = std::max<int64_t>(tMs, int64_t{*m_lastSampleMs} + 1);
    } else {
        tMs = receivedUs / 1000;
        if (m_lastSampleMs) tMs = std::max<int64_t>(tMs, *m_lastSampleMs);
    }
    // Negative times become 0, and times past UINT32_MAX ms saturate.
    const uint32_t t = static_cast<uint32_t>(std::clamp<int64_t>(tMs, 0, UINT32_MAX));
    m_lastSampleMs = t;
    m_running->AppendSample({x, y, pressure, t});
}

void EvidenceRecorder::AddButton(int32_t btnId) {
    MutexLock lock(m_lock);
    if (!RunningLocked()) return;
    m_running->AppendButton(btnId, ElapsedMsLocked());
}

void EvidenceRecorder::NotePicture(Owner owner, const PictureNote& picture) {
    MutexLock lock(m_lock);
    // The picture and its owner are kept even when no capture runs, so a later Start of the same
    // owner can note it.
    m_onPad = picture;
    m_onPadOwner = owner;
    if (RunningLocked() && m_runningOwner == owner) m_running->AddPicture(picture);
}

EvidenceRecorder::Result EvidenceRecorder::Current(Owner owner) const {
    MutexLock lock(m_lock);
    Result result;
    const auto it = m_last.find(owner);
    // An unknown owner gets the default Result: kNone, no record and an empty why.
    if (it == m_last.end()) return result;
    result.state = it->second.state;
    result.record = it->second.record;
    result.why = it->second.why;
    return result;
}

uint32_t EvidenceRecorder::ElapsedMsLocked() const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_start).count();
    return static_cast<uint32_t>(std::clamp<int64_t>(elapsed, 0, UINT32_MAX));
}

}  // namespace inkwise::evidence
