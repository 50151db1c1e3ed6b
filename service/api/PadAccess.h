// PadAccess: who may use the pad, and when: the pad worker, the holders of the pad, the capture
// and the evaluation, the pad's last status, the waiting limit and the bounds of a hold.
#pragma once

#include "CaptureSession.h"
#include "InkwiseDevice.h"
#include "Mutex.h"
#include "PageLink.h"
#include "PageRequest.h"

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class PadWorker;

// How long a page may hold the pad without using it.
struct PadHoldBounds {
    std::chrono::milliseconds pictureHold = std::chrono::seconds(60);  // a picture, no capture
    std::chrono::milliseconds captureIdle = std::chrono::minutes(10);  // no pen, no request
};

// Takes the pages' parsed, admitted requests and answers each: at once ("reply now", the reply
// filled in), later from the pad worker ("queued"), or not at all ("close the page").
//
// Pad requests run on a worker thread of their own (PadWorker), in arrival order per page and
// taking turns between pages; at most maxWaiting of one page wait, beyond that the reply is "ret"
// "-7", in its turn after the replies to the page's earlier requests, and a page that sends on
// while as many refusals wait is closed with 1008 (WaitingTurnFor). Requests that need no pad are
// answered at once unless earlier requests of the same page are still waiting. "GetDeviceStatus"
// asks the pad; while the pad is busy with another request it is answered at once with the status
// the pad gave last (kept up to date by hot-plug events), when there is one. While another page's
// evaluation waits for the pad (up to its "timeout", minutes), a page with nothing waiting is
// answered at once: its status from the link, its other pad requests busy (11).
//
// The pad belongs to one page at a time (its holder): the page whose capture runs; before a
// capture, the page whose picture is on the pad's screen ("ShowPadPicture"), until its capture
// starts, it goes, or Bounds::pictureHold passes without a capture. Another page's capture start,
// picture and evaluation are answered "11" meanwhile ("retryAfter": the seconds until a picture's
// hold ends). A capture with no pen input and no request from its page for Bounds::captureIdle
// ends as the pad's cancel button ends it: its page gets the button's "TouchInfo" (with "reason"
// "idle") and its record is discarded, saying why.
//
// Threads: Submit runs on the server thread (or on the prompt's thread for requests that waited
// for the user's answer) with the page admission's lock held; OnPageClosed on the server thread;
// OnTouchInfo and TakeEvaluationHolder on the library's receive thread; OnLinkStatus on its
// hot-plug timer thread; the pad calls, the evidence requests and the hold checks on the pad
// worker; the rest on any thread but the pad worker. m_mutex guards the holders and the bounds;
// under it only the capture's lock is taken (CaptureSession::Holder), no library call is made and
// nothing is sent. The pad facts are atomics.
class PadAccess {
public:
    using ClientId = PageLink::ClientId;
    static constexpr ClientId kNoClient = PageLink::kNoClient;

    enum class Answer {
        kReplyNow,   // request->reply is the answer; the caller posts it
        kQueued,     // the pad worker posts the reply in the page's turn
        kClosePage,  // the page sends on beyond the waiting limit: the caller closes it (1008)
    };

    // Why a page may not use the pad now.
    enum class Busy {
        kNo,
        kCapture,  // another page's capture runs
        kPad,      // another page holds the pad (its picture is on the pad's screen)
    };

    using Bounds = PadHoldBounds;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // An evidence request, run on the pad worker (KDInkoraServerEvidence.cpp).
    using EvidenceRequest = std::function<void(const PageRequest& request, Json::Value* reply)>;
    struct Hooks {
        CaptureSession::ClockFn captureClock;     // paces the capture's pictures
        CaptureSession::TouchCallback touch;      // registered while a capture runs
        void (*evaluationResult)(int, int, int);  // given to the library with an evaluation
        EvidenceRequest signatureData;            // "GetSignatureData"
        EvidenceRequest picture;                  // "ShowPadPicture"
    };

    // Who holds the pad, for the tray and the service window.
    struct Holding {
        enum class Kind { kNone, kPicture, kCapture, kEvaluation } kind = Kind::kNone;
        ClientId client = kNoClient;
        std::string origin;  // empty: a page without an Origin
    };

    // The pad's last status is kStatusUnknown until the pad or the link tells.
    static constexpr int kStatusUnknown = INT32_MIN;

    // clock (null: the steady clock) measures the bounds.
    PadAccess(PageLink& pages, Hooks hooks, size_t maxWaiting, Bounds bounds = Bounds(), Clock clock = Clock());
    // Stop().
    ~PadAccess();
    PadAccess(const PadAccess&) = delete;
    PadAccess& operator=(const PadAccess&) = delete;

    // An admitted request (see the class comment); the answer for kReplyNow is in request->reply.
    Answer Submit(PageRequest* request) EXCLUDES(m_mutex);
    // Server thread: a page closed: its waiting requests are dropped, its records forgotten, it
    // holds nothing; its capture ends (on the pad worker, before other pages' next requests).
    void OnPageClosed(ClientId client) EXCLUDES(m_mutex);
    // Library receive thread: one pen sample or button press while the capture runs.
    void OnTouchInfo(const TOUCH_INFO& info);
    // Library receive thread: the page awaiting the evaluation's result (kNoClient: none), which
    // then awaits nothing.
    ClientId TakeEvaluationHolder() EXCLUDES(m_mutex);
    // Library hot-plug timer thread: the link saw the pad attached (1) or removed (0).
    void OnLinkStatus(int status);
    // Asks the pad (on the pad worker, before other pages' requests) for its status and
    // information, once at a time.
    void RefreshPadState();

    // Waits until no pad request waits or runs. False when timeout passed first.
    bool WaitUntilIdle(std::chrono::milliseconds timeout);
    // Lets a running request finish, drops the waiting ones and ends the pad worker. Idempotent.
    void Stop();

    // Whether a page's capture or evaluation runs.
    bool Running() EXCLUDES(m_mutex);
    // The pad's last answer to "GetDeviceStatus" (kStatusUnknown: none since the last hot-plug).
    int LastStatus() const { return m_lastDeviceStatus; }
    // Who holds the pad now.
    Holding Holder() EXCLUDES(m_mutex);
    // Applies from the next check; a running capture's idle time is checked again.
    void SetBounds(const Bounds& bounds) EXCLUDES(m_mutex);
    // Checks the running capture's idle time now (on the pad worker) rather than when it is due.
    void CheckBounds();

    // Pad worker, for the evidence requests: true, with reply the busy answer, when another page
    // holds the pad; info, when given, gets the pad's information read at the same moment.
    bool RefuseIfHeld(ClientId client, Json::Value* reply, DEVICE_INFO* info = nullptr) EXCLUDES(m_mutex);
    // Pad worker: request's page shows a picture: the pad is its own until its capture starts or
    // it goes, at most Bounds::pictureHold.
    void HoldPad(const PageRequest& request) EXCLUDES(m_mutex);

    // The capture, with the pad's information and the evidence records. Lives as long as this.
    CaptureSession& Capture() { return m_capture; }

private:
    // Submit's answers at once while another page's long request runs: "GetDeviceStatus" from the
    // link's state, other pad requests busy (11). False otherwise.
    bool AnswerWhileLongRequest(PageRequest* request);

    // Pad worker: the library call of a request, then its reply.
    void RunPadRequest(PageRequest request);
    void OnGetDeviceStatus(Json::Value* reply);
    void OnGetDeviceInfo(Json::Value* reply);
    void OnSetCmdToDevice(const PageRequest& request, Json::Value* reply) EXCLUDES(m_mutex);
    void OnSetEvaluateCmd(const PageRequest& request, Json::Value* reply) EXCLUDES(m_mutex);
    // Pad worker: the capture of a page that closed ends as with its flag 4.
    void EndCaptureOf(ClientId client);
    // Pad worker: the running capture ends when it has been idle for Bounds::captureIdle;
    // otherwise the check is due again when it could be.
    void CheckIdleCapture() EXCLUDES(m_mutex);
    void ArmIdleCheck(std::chrono::steady_clock::duration in);

    // Whether another page than client holds the pad; a picture's hold that has passed ends here.
    // retryAfter gets the seconds until the hold ends, when known.
    Busy BusyLocked(ClientId client, std::optional<int64_t>* retryAfter) REQUIRES(m_mutex);
    // The busy answer ("11").
    static void ReplyBusy(Busy busy, const std::optional<int64_t>& retryAfter, Json::Value* reply);
    std::chrono::steady_clock::time_point Now() const { return m_clock ? m_clock() : std::chrono::steady_clock::now(); }
    void NoteActivity() { m_lastActivity = Now().time_since_epoch().count(); }

    PageLink& m_pages;
    const Hooks m_hooks;
    const Clock m_clock;

    // The pad's last answer to "GetDeviceStatus" (kStatusUnknown: none since the last hot-plug).
    std::atomic<int> m_lastDeviceStatus{kStatusUnknown};
    std::atomic<bool> m_padRefreshQueued{false};  // a RefreshPadState job waits on the pad worker
    // What the link last said about the pad (hot-plug): 1 attached, 0 removed, -1 nothing yet.
    std::atomic<int> m_linkAttached{-1};
    // The page whose request may hold the pad long (an evaluation waits for its acknowledgement up
    // to its time-out) while that request runs on the pad worker; kNoClient otherwise. Other pages
    // are answered at once meanwhile (see Submit).
    std::atomic<ClientId> m_longRequestClient{kNoClient};
    // When the running capture last had pen input, a request from its page or its start (Now()).
    std::atomic<std::chrono::steady_clock::rep> m_lastActivity{0};

    Mutex m_mutex;
    Bounds m_bounds GUARDED_BY(m_mutex);
    ClientId m_pictureHolder GUARDED_BY(m_mutex) = kNoClient;  // holds the pad by its picture
    std::string m_pictureOrigin GUARDED_BY(m_mutex);
    std::chrono::steady_clock::time_point m_pictureSince GUARDED_BY(m_mutex);  // Now() of its first picture
    std::string m_captureOrigin GUARDED_BY(m_mutex);                           // of the running capture's page
    ClientId m_evaluationHolder GUARDED_BY(m_mutex) = kNoClient;               // awaits an evaluation's result
    std::string m_evaluationOrigin GUARDED_BY(m_mutex);

    // The capture; its own lock. The pad worker's jobs and the library's callbacks use it.
    CaptureSession m_capture;
    // Started by the constructor, stopped by Stop; destroyed first (its jobs use the members).
    std::unique_ptr<PadWorker> m_worker;
};
