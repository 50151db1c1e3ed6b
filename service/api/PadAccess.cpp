// PadAccess: the answers of a busy pad, the pad worker's jobs and the library calls they make, the
// holders of the pad and the bounds of a hold.
#include "PadAccess.h"

#include "CaptureRecordStart.h"
#include "JsonText.h"
#include "PadWorker.h"
#include "Sign.h"
#include "easylog.h"

#include <cstring>
#include <utility>

namespace {

// "SetCmdToDevice" flags the service acts on besides forwarding them.
constexpr int kFlagStartCapture = 1;
constexpr int kFlagClear = 2;
constexpr int kFlagConfirm = 3;
constexpr int kFlagCancel = 4;

// "ret" of a page's pad request while another page holds the pad or runs a long request.
constexpr int kBusyRet = 11;
constexpr const char* kBusyMsg = "busy: another page holds the capture";
// ... while another page holds the pad with its picture on the screen, before its capture.
constexpr const char* kPadHeldMsg = "busy: another page holds the pad";
// ... while another page's long request (an evaluation) runs.
constexpr const char* kLongBusyMsg = "busy: the pad is busy with another page's request";
// The library's result without a pad (what "GetDeviceStatus" returns once the pad is gone).
constexpr int kStatusNoPad = 9;

// What a capture ended for idleness tells its page, and what its record says.
constexpr const char* kIdleReason = "idle";

// A decimal string of a 64-bit difference, without overflow for any input.
std::string DifferenceText(int64_t high, int64_t low) {
    const uint64_t diff = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
    return std::to_string(static_cast<int64_t>(diff));
}

// Whole seconds, rounded up.
int64_t CeilSeconds(std::chrono::steady_clock::duration d) {
    const auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
    return s < 0 ? 0 : s;
}

}  // namespace

PadAccess::PadAccess(PageLink& pages, Hooks hooks, size_t maxWaiting, Bounds bounds, Clock clock)
    : m_pages(pages),
      m_hooks(std::move(hooks)),
      m_clock(std::move(clock)),
      m_bounds(bounds),
      m_capture([this](ClientId client, const std::string& text) { m_pages.Post(client, text, false); },
                m_hooks.captureClock, m_hooks.touch),
      m_worker(std::make_unique<PadWorker>(maxWaiting)) {}

PadAccess::~PadAccess() { Stop(); }

void PadAccess::Stop() { m_worker->Stop(); }

bool PadAccess::WaitUntilIdle(std::chrono::milliseconds timeout) { return m_worker->WaitIdle(timeout); }

PadAccess::Answer PadAccess::Submit(PageRequest* request) {
    const ClientId client = request->client;
    if (client != kNoClient && m_capture.HeldBy(client)) NoteActivity();  // the capture's page is there
    if (!request->call) {
        // No pad needed: answered now, unless replies to earlier requests of the page are still
        // to come (the page gets its replies in the order of its requests).
        if (!m_worker->HasWork(client)) return Answer::kReplyNow;
    } else if (request->call->kind == PadCall::Kind::kStatus && m_worker->Busy() && !m_worker->HasWork(client)) {
        // The pad is busy with another page's request, which may take minutes (an evaluation):
        // its last answer stands until a hot-plug event.
        const int status = m_lastDeviceStatus;
        if (status != kStatusUnknown) request->reply["ret"] = std::to_string(status);
        if (status != kStatusUnknown || AnswerWhileLongRequest(request)) return Answer::kReplyNow;
    } else if (!m_worker->HasWork(client) && AnswerWhileLongRequest(request)) {
        return Answer::kReplyNow;
    }
    // The job (pad worker) owns the request; the worker never runs it after the page's Drop.
    auto shared = std::make_shared<PageRequest>(std::move(*request));
    auto refused = std::make_shared<PageRequest>(TooManyWaiting(*shared));
    const WaitingTurn turn = m_worker->Push(
        client,
        [this, shared] {
            if (shared->call)
                RunPadRequest(std::move(*shared));
            else
                PostReply(m_pages, *shared);
        },
        [this, refused] { PostReply(m_pages, *refused); });
    return turn == WaitingTurn::kClose ? Answer::kClosePage : Answer::kQueued;
}

bool PadAccess::AnswerWhileLongRequest(PageRequest* request) {
    const ClientId holder = m_longRequestClient;
    if (holder == kNoClient || holder == request->client) return false;
    switch (request->call->kind) {
        case PadCall::Kind::kSignatureData:
            return false;  // the record needs no pad
        case PadCall::Kind::kStatus:
            // The pad's own status was never read: the link's word. The pad answered the running
            // request's page, so unless the link has lost it since, it is there.
            request->reply["ret"] = std::to_string(m_linkAttached == 0 ? kStatusNoPad : 0);
            return true;
        default:
            SetErrorReply(&request->reply, kBusyRet, kLongBusyMsg);
            return true;
    }
}

void PadAccess::RunPadRequest(PageRequest request) {
    const PadCall& call = *request.call;
    switch (call.kind) {
        case PadCall::Kind::kStatus:
            OnGetDeviceStatus(&request.reply);
            break;
        case PadCall::Kind::kInfo:
            OnGetDeviceInfo(&request.reply);
            break;
        case PadCall::Kind::kCommand:
            OnSetCmdToDevice(request, &request.reply);
            break;
        case PadCall::Kind::kEvaluate:
            m_longRequestClient = request.client;
            OnSetEvaluateCmd(request, &request.reply);
            m_longRequestClient = kNoClient;
            break;
        case PadCall::Kind::kSignatureData:
            m_hooks.signatureData(request, &request.reply);
            break;
        case PadCall::Kind::kPicture:
            m_hooks.picture(request, &request.reply);
            break;
    }
    PostReply(m_pages, request);
}

void PadAccess::OnGetDeviceStatus(Json::Value* reply) {
    const int status = Sign::CdGetDeviceStatus();
    m_lastDeviceStatus = status;
    (*reply)["ret"] = std::to_string(status);
    SetLogPadFact("status " + std::to_string(status) + " when last asked");
}

void PadAccess::OnGetDeviceInfo(Json::Value* reply) {
    DEVICE_INFO info;
    std::memset(&info, 0, sizeof info);
    const int status = Sign::CdGetDeviceInfo(&info);
    (*reply)["ret"] = std::to_string(status);
    if (status != 0) return;
    m_capture.SetDeviceInfo(info);
    (*reply)["VendorName"] = "";
    (*reply)["ProductName"] = "";
    (*reply)["SignWidth"] = DifferenceText(info.SignRect.right, info.SignRect.left);
    (*reply)["SignHeight"] = DifferenceText(info.SignRect.bottom, info.SignRect.top);
    (*reply)["PressureLevel"] = std::to_string(info.PressureLevel);
    (*reply)["DeviceType"] = std::to_string(info.DeviceType);
    (*reply)["serial"] = std::string(info.serial, strnlen(info.serial, sizeof info.serial));
    SetLogPadFact("serial " +
                  StrUtils::EscapeForLog(std::string(info.serial, strnlen(info.serial, sizeof info.serial)), 40) +
                  ", " + (*reply)["SignWidth"].asString() + "x" + (*reply)["SignHeight"].asString());
}

void PadAccess::OnSetCmdToDevice(const PageRequest& request, Json::Value* reply) {
    const ClientId client = request.client;
    const PadCall& call = *request.call;
    // Any flag would reach the pad that another page is signing on (0 stops it as well), or
    // start a capture under another page's picture.
    if (RefuseIfHeld(client, reply)) return;
    (*reply)["ret"] = std::to_string(Sign::CdSetCmdToDevice(call.flag));

    // Whatever the pad answered, the service follows the page's request.
    switch (call.flag) {
        case kFlagStartCapture: {
            Bounds bounds;
            {
                // The capture holds the pad now, not the picture.
                MutexLock lock(m_mutex);
                if (m_pictureHolder == client) m_pictureHolder = kNoClient;
                m_captureOrigin = request.origin;
                bounds = m_bounds;
            }
            StartCaptureRecord(m_capture.Evidence(), client, m_capture.DeviceInfo(), request.origin, call.docHash);
            NoteActivity();
            m_capture.Start(client, call.pointType != 0, call.delivery);
            ArmIdleCheck(bounds.captureIdle);
            break;
        }
        case kFlagClear:
            m_capture.Evidence().Clear("page");
            m_capture.clearImg();
            break;
        case kFlagConfirm:
            m_capture.complete(true);
            break;
        case kFlagCancel:
            m_capture.complete(false);
            m_capture.Evidence().Discard(client);  // also the page's last record when no capture ran
            break;
        default:
            break;
    }
}

void PadAccess::OnSetEvaluateCmd(const PageRequest& request, Json::Value* reply) {
    // The page awaits the result from before the call: it may come as soon as the pad has the
    // request.
    Busy busy;
    std::optional<int64_t> retryAfter;
    {
        MutexLock lock(m_mutex);
        busy = BusyLocked(request.client, &retryAfter);
        if (busy == Busy::kNo) {
            m_evaluationHolder = request.client;
            m_evaluationOrigin = request.origin;
        }
    }
    if (busy != Busy::kNo) return ReplyBusy(busy, retryAfter, reply);
    const PadCall& call = *request.call;
    (*reply)["ret"] = Sign::CdSetEvaluateCmd(call.flag, call.timeout, call.num, m_hooks.evaluationResult);
}

void PadAccess::EndCaptureOf(ClientId client) {
    if (!m_capture.HeldBy(client)) return;  // ended meanwhile (a button on the pad)
    Sign::CdSetCmdToDevice(kFlagCancel);
    m_capture.complete(false);
}

void PadAccess::ArmIdleCheck(std::chrono::steady_clock::duration in) {
    m_worker->SetAlarm(std::chrono::steady_clock::now() + in, [this] { CheckIdleCapture(); });
}

void PadAccess::CheckBounds() {
    m_worker->PushUrgent([this] { CheckIdleCapture(); });
}

void PadAccess::CheckIdleCapture() {
    const ClientId holder = m_capture.Holder();
    if (holder == kNoClient) return;
    std::chrono::milliseconds bound;
    std::string origin;
    {
        MutexLock lock(m_mutex);
        bound = m_bounds.captureIdle;
        origin = m_captureOrigin;
    }
    const auto idle = Now().time_since_epoch() - std::chrono::steady_clock::duration(m_lastActivity.load());
    if (idle < bound) return ArmIdleCheck(bound - idle);
    // As the pad's cancel button ends it, with the reason for its page and its record.
    const std::string why =
        "ended after " + std::to_string(CeilSeconds(bound)) + " s without pen input or a request from its page";
    KDLogI("capture of page %llu (%s) %s", static_cast<unsigned long long>(holder),
           origin.empty() ? "no origin" : origin.c_str(), why.c_str());
    Sign::CdSetCmdToDevice(kFlagCancel);
    m_capture.Evidence().DiscardRunning(why);
    m_capture.complete(false);
    Json::Value press(Json::objectValue);
    press["x"] = "0";
    press["y"] = "0";
    press["pressure"] = "0";
    press["btnId"] = std::to_string(kFlagCancel);
    Json::Value message(Json::objectValue);
    message["func"] = "TouchInfo";
    message["info"] = Json::Value(Json::arrayValue);
    message["info"].append(press);
    message["reason"] = kIdleReason;
    m_pages.Post(holder, jsontext::StyledText(message), false);
}

PadAccess::Busy PadAccess::BusyLocked(ClientId client, std::optional<int64_t>* retryAfter) {
    const ClientId capture = m_capture.Holder();
    if (capture != kNoClient && capture != client) return Busy::kCapture;
    if (m_pictureHolder == kNoClient || m_pictureHolder == client) return Busy::kNo;
    const std::chrono::steady_clock::duration held = Now() - m_pictureSince;
    if (held >= m_bounds.pictureHold) {
        KDLogI("page %llu (%s) held the pad with a picture for %lld s without a capture: released",
               static_cast<unsigned long long>(m_pictureHolder),
               m_pictureOrigin.empty() ? "no origin" : m_pictureOrigin.c_str(),
               static_cast<long long>(CeilSeconds(m_bounds.pictureHold)));
        m_pictureHolder = kNoClient;
        return Busy::kNo;
    }
    *retryAfter = CeilSeconds(m_bounds.pictureHold - held);
    return Busy::kPad;
}

void PadAccess::ReplyBusy(Busy busy, const std::optional<int64_t>& retryAfter, Json::Value* reply) {
    SetErrorReply(reply, kBusyRet, busy == Busy::kCapture ? kBusyMsg : kPadHeldMsg);
    if (retryAfter) (*reply)["retryAfter"] = static_cast<Json::Int64>(*retryAfter);
}

bool PadAccess::RefuseIfHeld(ClientId client, Json::Value* reply, DEVICE_INFO* info) {
    Busy busy;
    std::optional<int64_t> retryAfter;
    {
        MutexLock lock(m_mutex);
        busy = BusyLocked(client, &retryAfter);
    }
    if (info != nullptr) *info = m_capture.DeviceInfo();
    if (busy == Busy::kNo) return false;
    ReplyBusy(busy, retryAfter, reply);
    return true;
}

void PadAccess::HoldPad(const PageRequest& request) {
    if (m_capture.HeldBy(request.client)) return;  // its capture holds the pad already
    MutexLock lock(m_mutex);
    if (m_pictureHolder == request.client) return;  // held since its first picture
    m_pictureHolder = request.client;
    m_pictureOrigin = request.origin;
    m_pictureSince = Now();
}

PadAccess::ClientId PadAccess::TakeEvaluationHolder() {
    // The library reports one result per evaluation.
    MutexLock lock(m_mutex);
    const ClientId holder = m_evaluationHolder;
    m_evaluationHolder = kNoClient;
    return holder;
}

void PadAccess::OnPageClosed(ClientId client) {
    m_worker->Drop(client);
    m_capture.Evidence().Forget(client);  // its records go with it
    {
        MutexLock lock(m_mutex);
        if (m_evaluationHolder == client) m_evaluationHolder = kNoClient;
        if (m_pictureHolder == client) m_pictureHolder = kNoClient;
    }
    // Before any other page's next request: that page may want to start its own capture. The job
    // runs on the pad worker.
    if (m_capture.HeldBy(client)) m_worker->PushUrgent([this, client] { EndCaptureOf(client); });
}

void PadAccess::OnTouchInfo(const TOUCH_INFO& info) {
    NoteActivity();
    m_capture.OnTouchInfo(info);
}

void PadAccess::OnLinkStatus(int status) {
    // Removed: the pad cannot answer any more. Attached again: the next "GetDeviceStatus" asks it.
    m_lastDeviceStatus = status == 0 ? kStatusNoPad : kStatusUnknown;
    m_linkAttached = status == 0 ? 0 : 1;
    SetLogPadFact(status == 0 ? "removed" : "attached");
}

void PadAccess::RefreshPadState() {
    // One at a time: the worker may be busy for minutes (an evaluation).
    if (m_padRefreshQueued.exchange(true)) return;
    // Pad worker.
    m_worker->PushUrgent([this] {
        m_padRefreshQueued = false;
        Json::Value reply(Json::objectValue);
        OnGetDeviceStatus(&reply);
        if (m_lastDeviceStatus == 0) OnGetDeviceInfo(&reply);
    });
}

bool PadAccess::Running() {
    if (m_capture.Holder() != kNoClient) return true;
    MutexLock lock(m_mutex);
    return m_evaluationHolder != kNoClient;
}

PadAccess::Holding PadAccess::Holder() {
    Holding holding;
    const ClientId capture = m_capture.Holder();
    MutexLock lock(m_mutex);
    if (capture != kNoClient) {
        holding = {Holding::Kind::kCapture, capture, m_captureOrigin};
    } else if (m_pictureHolder != kNoClient && Now() - m_pictureSince < m_bounds.pictureHold) {
        holding = {Holding::Kind::kPicture, m_pictureHolder, m_pictureOrigin};
    } else if (m_evaluationHolder != kNoClient) {
        holding = {Holding::Kind::kEvaluation, m_evaluationHolder, m_evaluationOrigin};
    }
    return holding;
}

void PadAccess::SetBounds(const Bounds& bounds) {
    {
        MutexLock lock(m_mutex);
        m_bounds = bounds;
    }
    CheckBounds();
}
