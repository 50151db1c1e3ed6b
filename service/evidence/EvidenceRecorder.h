// EvidenceRecorder: the record of the running capture and the last record of each page.
#pragma once

#include "CaptureRecord.h"
#include "Mutex.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace inkwise::evidence {

// Keeps the record being written while a capture runs, and for each owner (a page) the last
// record of its own captures until that owner starts a new one or goes away (Forget): another
// owner's capture never touches it. A cancelled capture leaves no record, only the note that it
// was discarded; one confirmed without a stroke leaves the note that nothing was captured. Sample
// times are in milliseconds since the start. With the pad's sample rate known (PadIdentity::
// sampleRate), a sample's time is its pad message's receive time less one sample period for each
// sample after it in that message ("pad-rate"); without it, the receive time ("host-monotonic").
// Either way the times of a capture strictly increase ("pad-rate") or never decrease.
//
// Threads: every member may be called from any thread (the pad worker for the page's requests,
// the library's receive thread for samples and buttons, the server thread when a page goes);
// m_lock guards the state and is held only for short steps. A finished record is never changed
// again: Current hands it out shared.
class EvidenceRecorder {
public:
    using Owner = uint64_t;

    enum class State {
        kNone,       // no capture of this owner (since it connected)
        kRunning,    // its capture runs; the record grows
        kFinished,   // its capture was confirmed (flag 3, button 3); the record is available
        kDiscarded,  // its capture was cancelled (flag 4, button 4)
        kEmpty,      // its capture was confirmed without a single stroke: nothing was signed
    };

    struct Result {
        State state = State::kNone;
        std::shared_ptr<const CaptureRecord> record;  // set when state is kFinished
        std::string why;  // kDiscarded by the service rather than a cancel: why (else empty)
    };

    explicit EvidenceRecorder(std::string productVersion);

    // owner's capture starts (flag 1), bound to docHash when the page named one. A running
    // capture of another owner is dropped (the service lets only one page capture at a time);
    // owner's earlier record is replaced. When the picture on the pad's screen is the last one
    // owner had it show, it is noted first (what the signer sees).
    void Start(Owner owner, const PadIdentity& pad, const std::string& origin, std::optional<DocumentHash> docHash)
        EXCLUDES(m_lock);
    // Clear (flag 2 by "page", button 2 by "pad") while capture runs: the samples so far are
    // dropped, the clear is noted; binding and pictures stay. Otherwise nothing.
    void Clear(const std::string& by) EXCLUDES(m_lock);
    // Confirm (flag 3, button 3): the running record becomes its owner's last record (kEmpty when
    // it holds no stroke).
    void Finish() EXCLUDES(m_lock);
    // Cancel (flag 4, button 4) of the running capture: its owner is left with kDiscarded. why,
    // when the service ended the capture itself, says why.
    void DiscardRunning(const std::string& why = std::string()) EXCLUDES(m_lock);
    // owner's flag 4 while none of its captures runs: its last record goes (kDiscarded).
    void Discard(Owner owner) EXCLUDES(m_lock);
    // owner went away: its running capture and last record go; it is kNone again.
    void Forget(Owner owner) EXCLUDES(m_lock);

    using Clock = std::chrono::steady_clock;

    // Where a sample was in what the pad sent: the host's receive time of its message, its index
    // in the message and the message's sample count.
    // padSampleRate: the rate the pad reports (0: none); it is taken, with origin "pad", when
    // the capture's first sample comes.
    struct SamplePlace {
        Clock::time_point received;
        uint32_t index = 0;
        uint32_t count = 1;
        int32_t padSampleRate = 0;
    };

    // A pen sample, or a button press other than clear and cancel, while capture runs. A sample
    // without its place is taken as the only one of a message received now.
    void AddSample(int32_t x, int32_t y, int32_t pressure) EXCLUDES(m_lock);
    void AddSample(int32_t x, int32_t y, int32_t pressure, const SamplePlace& place) EXCLUDES(m_lock);
    void AddButton(int32_t btnId) EXCLUDES(m_lock);
    // A picture owner's page had the pad show: noted in owner's running record; it is on the
    // pad's screen until the next picture.
    void NotePicture(Owner owner, const PictureNote& picture) EXCLUDES(m_lock);

    Result Current(Owner owner) const EXCLUDES(m_lock);

private:
    struct Last {
        State state = State::kNone;
        std::shared_ptr<const CaptureRecord> record;
        std::string why;
    };

    uint32_t ElapsedMsLocked() const REQUIRES(m_lock);
    bool RunningLocked() const REQUIRES(m_lock) { return m_running != nullptr; }

    const std::string m_productVersion;
    mutable Mutex m_lock;
    std::shared_ptr<CaptureRecord> m_running GUARDED_BY(m_lock);  // null when no capture runs
    Owner m_runningOwner GUARDED_BY(m_lock) = 0;
    Clock::time_point m_start GUARDED_BY(m_lock);
    int32_t m_sampleRate GUARDED_BY(m_lock) = 0;                // of the running capture's pad; 0: not known
    std::optional<uint32_t> m_lastSampleMs GUARDED_BY(m_lock);  // the running capture's latest sample time
    std::unordered_map<Owner, Last> m_last GUARDED_BY(m_lock);
    std::optional<PictureNote> m_onPad GUARDED_BY(m_lock);  // the last picture shown, and by whom
    Owner m_onPadOwner GUARDED_BY(m_lock) = 0;
};

}  // namespace inkwise::evidence
