// EvidenceRecorder: the record of the current capture, following the capture's start and end.
#pragma once

#include "CaptureRecord.h"
#include "Mutex.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace inkwise::evidence {

// Keeps at most one record: the one being written while capture runs, or the last finished one
// until the next capture starts. A cancelled capture leaves no record, only the note that it was
// discarded. Sample times come from the host's monotonic clock, in milliseconds since the start.
//
// Threads: every member may be called from any thread (the WebSocket server thread for the page's
// requests, the library's receive thread for samples and buttons); m_lock guards the state and is
// held only for short steps. A finished record is never changed again: Result hands it out shared.
class EvidenceRecorder {
public:
    enum class State {
        kNone,       // no capture since the service started (or since the page's connection)
        kRunning,    // capture runs; the record grows
        kFinished,   // capture confirmed (flag 3, button 3); the record is available
        kDiscarded,  // capture cancelled (flag 4, button 4) or its page went away
    };

    struct Result {
        State state = State::kNone;
        std::shared_ptr<const CaptureRecord> record;  // set when state is kFinished
    };

    explicit EvidenceRecorder(std::string productVersion);

    // Capture starts (flag 1): a new record replaces any earlier one.
    void Start(const PadIdentity& pad, const std::string& origin) EXCLUDES(m_lock);
    // Clear (flag 2, button 2): while capture runs, a new record for the same pad and page
    // replaces the current one. Otherwise nothing.
    void Restart() EXCLUDES(m_lock);
    // Confirm (flag 3, button 3): the running record is finished and kept.
    void Finish() EXCLUDES(m_lock);
    // Cancel (flag 4, button 4), or the page that captured went away: the record is dropped.
    void Discard() EXCLUDES(m_lock);

    // A pen sample, or a button press other than clear, confirm and cancel, while capture runs.
    void AddSample(int32_t x, int32_t y, int32_t pressure) EXCLUDES(m_lock);
    void AddButton(int32_t btnId) EXCLUDES(m_lock);
    // A picture the pad accepted: noted in the running record and in records started later.
    void NotePicture(const PictureNote& picture) EXCLUDES(m_lock);

    Result Current() const EXCLUDES(m_lock);

private:
    using Clock = std::chrono::steady_clock;

    void StartLocked(const PadIdentity& pad, const std::string& origin) REQUIRES(m_lock);
    uint32_t ElapsedMsLocked() const REQUIRES(m_lock);

    const std::string m_productVersion;
    mutable Mutex m_lock;
    State m_state GUARDED_BY(m_lock) = State::kNone;
    std::shared_ptr<CaptureRecord> m_record GUARDED_BY(m_lock);  // changed only while kRunning
    Clock::time_point m_start GUARDED_BY(m_lock);
    std::optional<PictureNote> m_picture GUARDED_BY(m_lock);  // the last picture shown
};

}  // namespace inkwise::evidence
