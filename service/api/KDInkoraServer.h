// KDInkoraServer: the service's WebSocket server object and request dispatcher.
#pragma once

#include "InkwiseDevice.h"
#include "Mutex.h"
#include "PadAccess.h"
#include "PageAdmission.h"
#include "PageLink.h"
#include "PageRequest.h"
#include "WsServer.h"

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace inkwise {
class ConsentPrompt;
class OriginPolicy;
}  // namespace inkwise

// Gives meaning to the page's JSON requests: each frame is one request, answered by one styled
// JSON reply sent only to the page (connection) that sent it, repeating the request's "id" when it
// has one (a string or a number). While capture runs the pad's pen samples become "TouchInfo"
// batches (raw-point mode) or "SignImgInfo" JPEG images (image mode); these, the pad's button
// presses and the "SetEvaluateCmd" result go only to the page that started the capture (the
// holder) or the evaluation.
//
// A frame goes parse (HandlerWsMsg: a PageRequest, its members checked) -> admit (PageAdmission:
// which pages, and when, the origin policy and the user's consent decide) -> pad access
// (PadAccess: answered now, queued for the pad worker, or the page closed) -> reply. The pad
// access owns the pad worker, the capture (CaptureSession) and the rules of who may use the pad.
// A request whose string "id" is longer than kMaxIdBytes is refused without running.
//
// Threads: HandlerWsMsg, CheckOrigin and the connection hooks run on the WebSocket server thread,
// which never calls the library's blocking requests. The pad worker runs them. touch_info_fun and
// evaluate_func run on the library's receive thread, device_status_func on its hot-plug timer
// thread; the consent answer comes on the prompt's thread (the GUI thread). They only send (never
// wait for the server thread) and take the locks below for short steps.
//
// Lock order (a lock may be taken while holding the ones before it, never the other way round):
//   1. the admission's answer target lock (a consent answer being delivered),
//   2. the admission's lock (PageAdmission::m_mutex): pages, consent, policy, allow-once,
//   3. the pad worker's lock (PadWorker::m_mutex), and WsServer's hand-over lock (texts and
//      closes for pages, also the tests' recording locks), each taken and let go on its own.
// The pad access's lock (PadAccess::m_mutex: the holders) is taken with none of these held and
// only the capture's lock under it; the capture session's lock (CaptureSession::m_lock) and the
// evidence recorder's lock are leaves (the device library may hold its own lock around the touch
// callback that takes them), and holding them no other lock is taken, no library call is made and
// nothing is sent. The dispatcher itself has no lock of its own besides the one that creates the
// instance. The pad worker's jobs run holding none of these locks.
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

    // What the tray shows: the pad, the capture and the connected sites. Any thread.
    struct ServiceState {
        enum class Pad { kUnknown, kConnected, kAbsent } pad = Pad::kUnknown;
        std::string padModel;  // from the pad's last "GetDeviceInfo"; empty when never read
        std::string padSerial;
        std::string captureOrigin;  // the origin of the page capturing; empty: no capture
        bool captureRunning = false;
        std::vector<std::string> connectedOrigins;    // admitted pages' origins, sorted, once each
        std::vector<std::string> allowedOnceOrigins;  // origins "Allow once" still lets in, sorted
        // A page that holds the pad without a capture: for a picture or a rating prompt.
        PadAccess::Holding::Kind holdKind = PadAccess::Holding::Kind::kNone;
        std::string holdOrigin;
    };
    ServiceState GetServiceState();
    // Tells whoever shows the state (the tray) that it may have changed: a page came or went, or the
    // pad was plugged or unplugged. Called on the server thread or the library's timer thread, never
    // with a lock of the dispatcher held; it must only post (the tray hands it to the GUI thread).
    // Null: nobody. Any thread; clear it before what it calls goes away.
    void SetStateChangedNotifier(std::function<void()> notify);

    // Any thread: asks the pad (on the pad worker, before other pages' requests) for its status
    // and information, so that GetServiceState knows them without a page having asked.
    void RefreshPadState();

    // Waits until no pad request waits or runs. False when timeout passed first. Any thread but
    // the pad worker.
    bool WaitUntilIdle(std::chrono::milliseconds timeout);

    // Whether a page's signature capture or rating runs (a restart now would lose it). Any thread.
    bool CaptureRunning();

    // Library receive thread: the pad reported the evaluation.
    static void evaluate_func(int ret, int choice, int flag);
    // Library hot-plug timer thread: the pad was attached (1) or removed (0); the pad access notes it.
    static void device_status_func(int status);
    // Library receive thread: one pen sample or button press while capture runs. Returns 1.
    static int touch_info_fun(TOUCH_INFO info);

    // Any thread: fills the image white if there is one; the stroke window stays.
    void clearImg();
    // Any thread: ends the capture (CaptureSession::complete).
    void complete(bool keepImage);

    // Who holds the pad now (the site the tray and the service window name). Any thread.
    PadAccess::Holding PadHolder();
    // How long a page may hold the pad without using it (tests shorten it). Any thread.
    void SetPadHoldBounds(const PadAccess::Bounds& bounds);

    // Largest image side accepted from the pad's geometry (a larger one uses the default size).
    static constexpr int64_t kMaxImageSide = CaptureSession::kMaxImageSide;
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
    // The clock that paces pictures (Delivery::frameMs). Library receive thread, under the capture
    // session's lock. Tests override it to step time by hand.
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
    // The pages as the pad access and the admission reach them: through PostToPages and ClosePage.
    class Pages : public PageLink {
    public:
        explicit Pages(KDInkoraServer& server) : m_server(server) {}
        void Post(ClientId client, const std::string& text, bool bLog) override {
            m_server.PostToPages(client, text, bLog);
        }
        void Close(ClientId client, int code, const std::string& reason) override {
            m_server.ClosePage(client, code, reason);
        }

    private:
        KDInkoraServer& m_server;
    };

    // Result of reading an integer member of a request.
    struct IntMember {
        bool valid = true;  // false: present but not an integer the service accepts
        int value = 0;
    };

    static IntMember ReadIntMember(const Json::Value& request, const char* key, int absentValue);
    static void RejectMember(const char* key, Json::Value* reply);

    // Any thread: checks the request; nullopt (with reply filled) when it needs no pad.
    static std::optional<PadCall> PrepareRequest(const std::string& func, const Json::Value& request,
                                                 Json::Value* reply);
    static std::optional<PadCall> PrepareSetCmdToDevice(const Json::Value& request, Json::Value* reply);
    // "batch" and "frameMs" of a flag 1 request; false (reply filled) when one is out of range.
    static bool ReadDelivery(const Json::Value& request, CaptureDelivery* delivery, Json::Value* reply);
    static std::optional<PadCall> PrepareSetEvaluateCmd(const Json::Value& request, Json::Value* reply);
    // Reads the optional "docHash" {"alg", "value"} of a request; false with reply filled ("ret"
    // "-1" and why) when it is there but wrong.
    static bool ReadDocHash(const Json::Value& request, std::optional<inkwise::evidence::DocumentHash>* docHash,
                            Json::Value* reply);

    // The admission's Hooks::submit, with its lock held (server thread, or the prompt's thread for
    // requests that waited for the user's answer): the pad access's answer, posted when it is one.
    // False when the page must be closed (too many refusals wait).
    bool Submit(PageRequest request);

    // Signature evidence (KDInkoraServerEvidence.cpp), on the pad worker: the record of the page's
    // last capture, and a picture for the pad's screen.
    void OnGetSignatureData(const PageRequest& request, Json::Value* reply);
    void OnShowPadPicture(const PageRequest& request, Json::Value* reply);

    Pages m_pages{*this};
    // The pad worker, the capture and who holds the pad; its own lock. Stopped by StopServing.
    PadAccess m_access;
    // The pages and their consent; its own lock. Its answers are unhooked by the destructor before
    // the pad access goes.
    PageAdmission m_admission;

    static std::atomic<KDInkoraServer*> m_instance_ptr;
    static Mutex llock;  // serialises the creation of m_instance_ptr

    // Server thread, library timer thread: calls the state-changed notifier, if any.
    void NotifyStateChanged();
    Mutex m_notifyLock;
    std::function<void()> m_stateChanged GUARDED_BY(m_notifyLock);
};
