// EvidenceRecorder: the record's life from capture start to confirm or cancel.
#include "EvidenceRecorder.h"

#include <algorithm>

namespace inkwise::evidence {

EvidenceRecorder::EvidenceRecorder(std::string productVersion) : m_productVersion(std::move(productVersion)) {}

void EvidenceRecorder::Start(const PadIdentity& pad, const std::string& origin) {
    MutexLock lock(m_lock);
    StartLocked(pad, origin);
}

void EvidenceRecorder::StartLocked(const PadIdentity& pad, const std::string& origin) {
    RecordInfo info;
    info.pad = pad;
    info.origin = origin;
    info.productVersion = m_productVersion;
    info.startUnixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    if (m_picture) info.pictures.push_back(*m_picture);
    m_record = std::make_shared<CaptureRecord>(std::move(info));
    m_start = Clock::now();
    m_state = State::kRunning;
}

void EvidenceRecorder::Restart() {
    MutexLock lock(m_lock);
    if (m_state != State::kRunning) return;
    const RecordInfo& info = m_record->Info();
    StartLocked(PadIdentity(info.pad), std::string(info.origin));
}

void EvidenceRecorder::Finish() {
    MutexLock lock(m_lock);
    if (m_state != State::kRunning) return;
    m_record->SetEnd(ElapsedMsLocked());
    m_state = State::kFinished;
}

void EvidenceRecorder::Discard() {
    MutexLock lock(m_lock);
    if (m_state == State::kNone) return;
    m_record.reset();
    m_state = State::kDiscarded;
}

void EvidenceRecorder::AddSample(int32_t x, int32_t y, int32_t pressure) {
    MutexLock lock(m_lock);
    if (m_state != State::kRunning) return;
    m_record->AppendSample({x, y, pressure, ElapsedMsLocked()});
}

void EvidenceRecorder::AddButton(int32_t btnId) {
    MutexLock lock(m_lock);
    if (m_state != State::kRunning) return;
    m_record->AppendButton(btnId, ElapsedMsLocked());
}

void EvidenceRecorder::NotePicture(const PictureNote& picture) {
    MutexLock lock(m_lock);
    m_picture = picture;
    if (m_state == State::kRunning) m_record->AddPicture(picture);
}

EvidenceRecorder::Result EvidenceRecorder::Current() const {
    MutexLock lock(m_lock);
    Result result;
    result.state = m_state;
    if (m_state == State::kFinished) result.record = m_record;
    return result;
}

uint32_t EvidenceRecorder::ElapsedMsLocked() const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_start).count();
    return static_cast<uint32_t>(std::clamp<int64_t>(elapsed, 0, UINT32_MAX));
}

}  // namespace inkwise::evidence
