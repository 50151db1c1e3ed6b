// KDInkoraServer: the service's WebSocket server object, request dispatcher and signature capture.
#pragma once

#include "EvidenceRecorder.h"
#include "InkwiseDevice.h"
#include "Mutex.h"
#include "WsServer.h"

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class PadWorker;

namespace cv {
class Mat;
}

namespace inkwise {
class ConsentPrompt;
class OriginPolicy;
enum class ConsentAnswer;
}  // namespace inkwise

// One point of the stroke window. (0, 0) marks an empty window.
struct POINT {
    int32_t x = 0;
    int32_t y = 0;
};

// How a capture's messages are paced. The defaults send a "TouchInfo" batch or a picture at every
// lift and once eleven samples are pending. batch (raw-point mode, kMinBatch to kMaxBatch): a batch
// goes once that many samples are pending. frameMs (image mode, kMinFrameMs to kMaxFrameMs; 0:
// off): a picture goes at every lift and with the first sample at least frameMs after the last
// picture, however many samples that is.
struct CaptureDelivery {
    static constexpr int kMinBatch = 1;
    static constexpr int kMaxBatch = 11;  // the batch of a capture that asks for none
    static constexpr int kMinFrameMs = 16;
    static constexpr int kMaxFrameMs = 1000;
    int batch = kMaxBatch;
    int frameMs = 0;
};

// Gives meaning to the page's JSON requests: each frame is one request, answered by one styled
// JSON reply sent only to the page (connection) that sent it, repeating the request's "id" when it
// has one (a string or a number). While capture runs it turns the pad's pen samples into
// "TouchInfo" batches (raw-point mode) or "SignImgInfo" JPEG images (image mode); these, the pad's
// button presses and the "SetEvaluateCmd" result go only to the page that started the capture
// (the holder) or the evaluation. While a page holds the capture, "SetCmdToDevice" from any other
// page is answered "ret" "11" (busy) and changes nothing; when the holder closes, its capture ends
// as with flag 4.
//
// Which pages are admitted: the service's own pages, pages without an Origin (not browsers) and
// the origins the OriginPolicy allows; an origin on no list is admitted pending the user's answer
// when the ConsentPrompt can ask (its requests wait, at most kMaxWaitingRequests), and refused at
// the handshake otherwise. One question per origin at a time; its answer applies to every
// connection of that origin waiting for it. "Always allow" and "Deny" are remembered in the user's
// list. Deny or no answer closes those connections with 1008. "Allow once" lets the origin in
// while it has an open connection and for kAllowOnceGrace after its last one closed (so that a
// page's reconnects are not asked again). When every connection of an origin asked about has gone,
// the question is withdrawn (ConsentPrompt::Withdraw): the origin is neither allowed nor denied.
//
// Pad requests run on a worker thread of their own (PadWorker), in arrival order per page and
// taking turns between pages; at most kMaxWaitingRequests of one page wait, beyond that the reply
// is "ret" "-7", in its turn after the replies to the page's earlier requests (a page that sends
// on while as many refusals wait is closed with 1008). Requests that need no pad (an unknown
// "func", a missing or malformed member) are answered at once unless earlier requests of the same
// page are still waiting. "GetDeviceStatus" asks the pad; while the pad is busy with another
// request it is answered at once with the status the pad gave last (kept up to date by hot-plug
// events), when there is one. While another page's evaluation waits for the pad, a page with
// nothing waiting is answered at once: its status from the link, its other pad requests busy (11).
// A request whose string "id" is longer than kMaxIdBytes is refused without running.
//
// Threads: HandlerWsMsg, CheckOrigin and the connection hooks run on the WebSocket server thread,
// which never calls the library's blocking requests. The pad worker runs them. touch_info_fun and
// evaluate_func run on the library's receive thread, device_status_func on its hot-plug timer
// thread; the consent answer comes on the prompt's thread (the GUI thread). They only send (never
// wait for the server thread) and take m_captureLock or m_pagesMutex for short steps. Lock order:
// m_pagesMutex before PadWorker's lock; m_captureLock is never held across a library call nor
// together with m_pagesMutex.
class KDInkoraServer : public WsServer {
public:
    // The process-wide dispatcher, created on the first call (any thread). The first call makes
    // the first library call (registering the device status callback). Never destroyed.
    static KDInkoraServer* get_instance();

    ~KDInkoraServer() override;

    // Server thread: one frame from a page.
    void HandlerWsMsg(ClientId client, const std::string& msg) override;
    // Server thread: the OriginPolicy's verdict; unknown origins are asked about when the
    // ConsentPrompt can ask.
    OriginDecision CheckOrigin(const std::string& origin) override;
    // Server thread: nothing to do.
    void OnServerStated() override;
    // Server thread: a page connects while none is connected; drops the previous page's capture.
    void OnConConnect() override;
    // Server thread: a page is admitted; one that needs consent is told so and the user is asked.
    void OnClientOpened(const ClientInfo& client) override;
    // Server thread: a page closed: its waiting requests are dropped, its capture ends.
    void OnClientClosed(ClientId client) override;
    // Thread calling CloseServer: nothing to do.
    void OnServerClosed() override;

    // The lists that decide which origins are admitted (the default lists until set). Any thread;
    // applies from the next handshake.
    void SetOriginPolicy(std::shared_ptr<inkwise::OriginPolicy> policy);
    // Who asks about unknown origins; null (the default): nobody, they are refused. Not owned; it
    // must outlive the server (stop the server first). Any thread; applies from the next handshake.
    void SetConsentPrompt(inkwise::ConsentPrompt* prompt);
    // How long "Allow once" outlives the origin's last connection (tests shorten it). Any thread.
    void SetAllowOnceGrace(std::chrono::milliseconds grace);
    static constexpr std::chrono::seconds kAllowOnceGrace{30};

    // What the tray shows: the pad, the capture and the connected sites. Any thread.
    struct ServiceState {
        enum class Pad { kUnknown, kConnected, kAbsent } pad = Pad::kUnknown;
        std::string padModel;   // from the pad's last "GetDeviceInfo"; empty when never read
        std::string padSerial;
        std::string captureOrigin;  // the origin of the page capturing; empty: no capture
        bool captureRunning = false;
        std::vector<std::string> connectedOrigins;  // admitted pages' origins, sorted, once each
    };
    ServiceState GetServiceState();
    // Any thread: asks the pad (on the pad worker, before other pages' requests) for its status
    // and information, so that GetServiceState knows them without a page having asked.
    void RefreshPadState();

    // Waits until no pad request waits or runs. False when timeout passed first. Any thread but
    // the pad worker.
    bool WaitUntilIdle(std::chrono::milliseconds timeout);

    // Whether a page's signature capture or rating runs (a restart now would lose it). Any thread.
    bool CaptureRunning() EXCLUDES(m_captureLock);

    // Library receive thread: the pad reported the evaluation.
    static void evaluate_func(int ret, int choice, int flag);
    // Library hot-plug timer thread: the pad was attached (1) or removed (0). Nothing to do.
    static void device_status_func(int status);
    // Library receive thread: one pen sample or button press while capture runs. Returns 1.
    static int touch_info_fun(TOUCH_INFO info);

    // Any thread: fills the image white if there is one; the stroke window stays.
    void clearImg();
    using Delivery = CaptureDelivery;

    // Pad worker: holder's capture begins with an empty stroke window and no pending samples, in
    // image mode when renderImage, its messages paced as delivery says.
    void startCapture(ClientId holder, bool renderImage, const Delivery& delivery = Delivery());
    // Any thread: sends the samples still pending (a "TouchInfo" batch, or in image mode the image
    // that holds them) to the capture's page, empties the stroke window, clearImg(), frees the image
    // unless keepImage, releases the capture and ends it by unregistering the touch callback.
    void complete(bool keepImage);

    // Default geometry when the pad's information was never read.
    static constexpr int32_t kDefaultPressureLevel = 2048;
    static constexpr int64_t kDefaultSignWidth = 800;
    static constexpr int64_t kDefaultSignHeight = 480;
    // Largest image side accepted from the pad's geometry (a larger one uses the default size).
    static constexpr int64_t kMaxImageSide = 8192;
    // A message is sent once more than this many samples are pending.
    static constexpr size_t kMaxPendingSamples = 10;
    static_assert(CaptureDelivery::kMaxBatch == kMaxPendingSamples + 1, "the default batch is the largest");
    // Requests of one page that may wait for the pad (or for the user's consent).
    static constexpr size_t kMaxWaitingRequests = 64;
    // Longest "id" (a string's bytes) a reply repeats; a request with a longer one is refused.
    static constexpr size_t kMaxIdBytes = 256;
    // Longest evaluation a page may ask for: "SetEvaluateCmd" "timeout" above it is lowered to it,
    // so that one page cannot hold the pad (and every other page's requests) for longer.
    static constexpr int kMaxEvaluateTimeoutSeconds = 300;

protected:
    KDInkoraServer();

    // Hands one serialised message to page client (SendToClient). bLog asks for a log entry. Any
    // thread; never waits for the server thread. Tests override it to record messages.
    virtual void PostToPages(ClientId client, const std::string& text, bool bLog);
    // The clock that paces pictures (Delivery::frameMs). Library receive thread, under
    // m_captureLock. Tests override it to step time by hand.
    virtual std::chrono::steady_clock::time_point CaptureClock() const;
    // Closes page client with a close code and reason (CloseClient). Any thread; never waits for
    // the server thread. Tests override it to record closes.
    virtual void ClosePage(ClientId client, int code, const std::string& reason);

    // Stops the server thread and the pad worker (a running request finishes first). A derived
    // class that overrides PostToPages or ClosePage calls it in its destructor, before its own
    // members go. Idempotent.
    void StopServing();

    // Points the static callbacks at server (null: nowhere) for tests that build their own
    // instance instead of the process-wide one.
    static void SetInstanceForTest(KDInkoraServer* server);

private:
    // Result of reading an integer member of a request.
    struct IntMember {
        bool valid = true;  // false: present but not an integer the service accepts
        int value = 0;
    };
    // A request that passed its checks and needs the pad.
    struct PadCall {
        enum class Kind { kStatus, kInfo, kCommand, kEvaluate, kSignatureData, kPicture } kind = Kind::kStatus;
        int flag = 0;
        int pointType = 1;
        int timeout = 0;
        int num = 0;
        Json::Value request = Json::Value();  // kSignatureData, kPicture: the page's request
        Delivery delivery = Delivery();       // kCommand, flag 1: "batch" and "frameMs"
        // kCommand with flag 1: the document the capture is bound to ("docHash"), if named.
        std::optional<inkwise::evidence::DocumentHash> docHash = std::nullopt;
    };
    // One request of a page on its way to the pad.
    struct PageRequest {
        ClientId client = kNoClient;
        Json::Value id;     // the request's "id" (null: none)
        Json::Value reply;  // holds "func" (and the answer when no pad call is needed)
        std::optional<PadCall> call;
    };
    // What the dispatcher knows of an admitted page.
    struct Page {
        enum class Consent { kGranted, kPending, kClosing } consent = Consent::kGranted;
        std::string origin;
        std::deque<PageRequest> waiting;  // requests that came before the user's answer
    };
    // Where the ConsentPrompt's answers go; the destructor unhooks it, so an answer that comes
    // later reaches nobody.
    struct AnswerTarget {
        Mutex mutex;
        KDInkoraServer* server GUARDED_BY(mutex) = nullptr;
    };

    static IntMember ReadIntMember(const Json::Value& request, const char* key, int absentValue);
    static void RejectMember(const char* key, bool numericRet, Json::Value* reply);

    // Any thread: checks the request; nullopt (with reply filled) when it needs no pad.
    static std::optional<PadCall> PrepareRequest(const std::string& func, const Json::Value& request,
                                                 Json::Value* reply);
    static std::optional<PadCall> PrepareSetCmdToDevice(const Json::Value& request, Json::Value* reply);
    // "batch" and "frameMs" of a flag 1 request; false (reply filled) when one is out of range.
    static bool ReadDelivery(const Json::Value& request, Delivery* delivery, Json::Value* reply);
    static std::optional<PadCall> PrepareSetEvaluateCmd(const Json::Value& request, Json::Value* reply);

    // Server thread: a parsed request; it waits for the user's consent, or is submitted.
    void Admit(PageRequest request);
    // Answers at once or hands the request to the pad worker.
    void SubmitLocked(PageRequest request) REQUIRES(m_pagesMutex);
    // Any thread: the reply with the request's "id", to its page only.
    void PostReply(const PageRequest& request);
    // SubmitLocked's thread: while another page's long request runs, answers request at once (true):
    // "GetDeviceStatus" from the link's state, other pad requests busy (11). False otherwise.
    bool AnswerWhileLongRequest(PageRequest* request);
    // The "-7" reply to request (no pad call).
    static PageRequest TooManyWaiting(const PageRequest& request);

    // Pad worker: the library call of a request, then its reply.
    void RunPadRequest(PageRequest request);
    void OnGetDeviceStatus(Json::Value* reply);
    void OnGetDeviceInfo(Json::Value* reply);
    void OnSetCmdToDevice(ClientId client, const PadCall& call, Json::Value* reply);
    void OnSetEvaluateCmd(ClientId client, const PadCall& call, Json::Value* reply);
    // Pad worker: the capture of a page that closed ends as with its flag 4.
    void EndCaptureOf(ClientId client);

    // Prompt's thread: the user's answer for origin.
    static void DeliverAnswer(const std::shared_ptr<AnswerTarget>& target, const std::string& origin,
                              uint64_t question, inkwise::ConsentAnswer answer);
    // question: the number OnClientOpened gave it; an answer to a withdrawn question is dropped.
    void OnConsentAnswer(const std::string& origin, uint64_t question, inkwise::ConsentAnswer answer);
    // Whether "Allow once" still lets origin in.
    bool AllowedOnceLocked(const std::string& origin) REQUIRES(m_pagesMutex);
    static std::string ConsentText(const char* state, const std::string& origin);
    // Signature evidence (KDInkoraServerEvidence.cpp), on the pad worker: the record of the page's
    // last capture, and a picture for the pad's screen.
    void OnGetSignatureData(ClientId client, const Json::Value& request, Json::Value* reply);
    void OnShowPadPicture(ClientId client, const Json::Value& request, Json::Value* reply);
    // Reads the optional "docHash" {"alg", "value"} of a request; false with reply filled ("ret"
    // "-1" and why) when it is there but wrong.
    static bool ReadDocHash(const Json::Value& request, std::optional<inkwise::evidence::DocumentHash>* docHash,
                            Json::Value* reply);
    // Pad worker: client starts a capture; a new record for the pad last read and the page's
    // origin, bound to docHash when the page named one.
    void StartEvidence(ClientId client, const std::optional<inkwise::evidence::DocumentHash>& docHash);
    // Server thread: a page closed; its records go with it.
    void DropEvidenceOf(ClientId client);
    // Library receive thread: a pen sample or button press goes into the running record.
    void RecordEvidence(const TOUCH_INFO& info);

    // Library receive thread: the body of touch_info_fun.
    void OnTouchInfo(const TOUCH_INFO& info);
    void OnButton(const TOUCH_INFO& info);
    void OnRawSample(const TOUCH_INFO& info);
    // Draws the sample and sends the image when due.
    void AddImgPoint(TOUCH_INFO info);
    // Whether the pending samples go now (the newest, pressure, just arrived).
    bool RawBatchDueLocked(int32_t pressure) const REQUIRES(m_captureLock);
    bool PictureDueLocked(int32_t pressure) REQUIRES(m_captureLock);

    void EnsureImageLocked() REQUIRES(m_captureLock);
    void UpdateWindowAndDrawLocked(const TOUCH_INFO& info) REQUIRES(m_captureLock);
    void DrawWindowLocked(int32_t pressure) REQUIRES(m_captureLock);
    void ClearImageLocked() REQUIRES(m_captureLock);
    std::string TakeRawBatchLocked() REQUIRES(m_captureLock);
    // The message for the samples not yet sent ("" when none), which are then no longer pending.
    std::string TakePendingLocked() REQUIRES(m_captureLock);
    void ResetStrokeLocked() REQUIRES(m_captureLock);
    // Another page than client holds the capture or the pad (its picture is on the pad's screen).
    bool HeldByOtherLocked(ClientId client) const REQUIRES(m_captureLock) {
        return (m_captureHolder != kNoClient && m_captureHolder != client) ||
               (m_padHolder != kNoClient && m_padHolder != client);
    }

    static std::string TouchInfoText(const std::vector<TOUCH_INFO>& samples);

    Mutex m_captureLock;
    std::unique_ptr<cv::Mat> m_signImg GUARDED_BY(m_captureLock);  // null until the first image sample
    POINT m_points[4] GUARDED_BY(m_captureLock);  // oldest first, P3 (0, 0): no stroke
    std::vector<TOUCH_INFO> m_touchInfos GUARDED_BY(m_captureLock);  // samples since the last send
    bool m_bRenderImage GUARDED_BY(m_captureLock) = false;           // image mode
    DEVICE_INFO m_deviceInfo GUARDED_BY(m_captureLock);  // last successful "GetDeviceInfo"
    ClientId m_captureHolder GUARDED_BY(m_captureLock) = kNoClient;     // page that started the capture
    Delivery m_delivery GUARDED_BY(m_captureLock);                    // pacing of the running capture
    // When the last picture of a frameMs capture went (none yet: empty).
    std::optional<std::chrono::steady_clock::time_point> m_lastFrame GUARDED_BY(m_captureLock);
    ClientId m_evaluationHolder GUARDED_BY(m_captureLock) = kNoClient;  // page awaiting the result
    // The page the pad belongs to: from the first picture it shows (or its capture's start) until
    // its capture ends or it goes. Other pages' pictures, captures and evaluations are busy.
    ClientId m_padHolder GUARDED_BY(m_captureLock) = kNoClient;

    // The pad's last answer to "GetDeviceStatus" (kStatusUnknown: none since the last hot-plug).
    static constexpr int kStatusUnknown = INT32_MIN;
    std::atomic<int> m_lastDeviceStatus{kStatusUnknown};
    std::atomic<bool> m_padRefreshQueued{false};  // a RefreshPadState job waits on the pad worker
    // What the link last said about the pad (hot-plug): 1 attached, 0 removed, -1 nothing yet.
    std::atomic<int> m_linkAttached{-1};
    // The page whose request may hold the pad long (an evaluation waits for its acknowledgement up
    // to its time-out) while that request runs on the pad worker; kNoClient otherwise. Other pages
    // are answered at once meanwhile (see SubmitLocked).
    std::atomic<ClientId> m_longRequestClient{kNoClient};

    Mutex m_pagesMutex;
    std::unordered_map<ClientId, Page> m_pages GUARDED_BY(m_pagesMutex);
    // Origins asked about, each with its question's number (numbers are never reused).
    std::map<std::string, uint64_t> m_openQuestions GUARDED_BY(m_pagesMutex);
    uint64_t m_lastQuestion GUARDED_BY(m_pagesMutex) = 0;
    // Origins the user allowed once, with the time their last connection closed (or the answer).
    std::map<std::string, std::chrono::steady_clock::time_point> m_allowedOnce GUARDED_BY(m_pagesMutex);
    std::chrono::milliseconds m_allowOnceGrace GUARDED_BY(m_pagesMutex) = kAllowOnceGrace;
    std::shared_ptr<inkwise::OriginPolicy> m_policy GUARDED_BY(m_pagesMutex);  // never null
    inkwise::ConsentPrompt* m_prompt GUARDED_BY(m_pagesMutex) = nullptr;
    std::shared_ptr<AnswerTarget> m_answerTarget;  // set by the constructor, never changed

    std::unique_ptr<PadWorker> m_worker;  // started by the constructor, stopped by the destructor
    // The capture's record and each page's last one; thread-safe itself. Follows flag 1
    // (StartEvidence), the clears (flag and button 2), complete (3 keeps it; 4 and a new page drop
    // it) and the end of its page (DropEvidenceOf).
    inkwise::evidence::EvidenceRecorder m_evidence{INKWISE_VERSION};

    static std::atomic<KDInkoraServer*> m_instance_ptr;
    static Mutex llock;  // serialises the creation of m_instance_ptr
};
