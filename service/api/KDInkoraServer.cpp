// KDInkoraServer: the singleton, the page's request protocol (parsing and checking the members),
// the way of a request through the admission and the pad access, and the library's callbacks.
#include "KDInkoraServer.h"

#include "JsonText.h"
#include "OriginPolicy.h"
#include "Sign.h"
#include "easylog.h"

#include <json/reader.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <type_traits>
#include <utility>

// The static library callbacks load this without taking llock: it is stored with release and
// loaded with acquire, so a callback sees either null or a fully built server.
std::atomic<KDInkoraServer*> KDInkoraServer::m_instance_ptr{nullptr};
// Only creation and the test override take this lock; readers of m_instance_ptr never do.
Mutex KDInkoraServer::llock;

namespace {

// Request "func" values.
constexpr const char* kFuncGetDeviceStatus = "GetDeviceStatus";
constexpr const char* kFuncGetDeviceInfo = "GetDeviceInfo";
constexpr const char* kFuncSetCmdToDevice = "SetCmdToDevice";
constexpr const char* kFuncSetEvaluateCmd = "SetEvaluateCmd";
constexpr const char* kFuncGetSignatureData = "GetSignatureData";
constexpr const char* kFuncShowPadPicture = "ShowPadPicture";

// "SetCmdToDevice" flag that starts a capture (its members are read only then).
constexpr int kFlagStartCapture = 1;

// "SetEvaluateCmd": a "num" of kMinEvaluateNum or less is replaced by kDefaultEvaluateNum.
constexpr int kMinEvaluateNum = 3;
constexpr int kDefaultEvaluateNum = 5;

// "ret" of a request refused for a member (or its "id").
constexpr int kRetBadMember = -1;

// Parses a frame; false when it is not JSON (including nesting beyond the reader's limit).
bool ParseRequest(const std::string& text, Json::Value* root) {
    // A new builder and reader are made for each frame with the builder's default settings, so no
    // parser state is shared between frames or threads.
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        // Error text is not collected: a frame that fails here is dropped by HandlerWsMsg without
        // a reply.
        return reader->parse(text.data(), text.data() + text.size(), root, nullptr);
    } catch (const std::exception&) {
        return false;  // the reader throws when nesting exceeds its stack limit
    }
}

}  // namespace

// Double-checked creation: once the instance exists the fast path takes no lock. The second load
// under llock stops two first callers from both constructing, since constructing registers the
// device status callback with the library.
KDInkoraServer* KDInkoraServer::get_instance() {
    KDInkoraServer* server = m_instance_ptr.load(std::memory_order_acquire);
    if (server != nullptr) return server;
    MutexLock lock(llock);
    // Relaxed is enough here because llock orders this load after any store made under it.
    server = m_instance_ptr.load(std::memory_order_relaxed);
    if (server == nullptr) {
        server = new KDInkoraServer();
        m_instance_ptr.store(server, std::memory_order_release);
    }
    return server;
}

// Replaces the pointer without deleting the old object. The static callbacks then reach this
// instance; null makes them return early.
void KDInkoraServer::SetInstanceForTest(KDInkoraServer* server) {
    MutexLock lock(llock);
    m_instance_ptr.store(server, std::memory_order_release);
}

// m_pages is declared before m_access and m_admission, so it is built first and can be handed to
// both. The admission passes admitted requests to Submit and reaches pages only through m_pages.
// Both are given kMaxWaitingRequests as the per-page limit.
KDInkoraServer::KDInkoraServer()
    : m_access(m_pages,
               {[this] { return CaptureClock(); }, touch_info_fun, evaluate_func,
                [this](const PageRequest& request, Json::Value* reply) { OnGetSignatureData(request, reply); },
                [this](const PageRequest& request, Json::Value* reply) { OnShowPadPicture(request, reply); }},
               kMaxWaitingRequests),
      m_admission(
          {[this](PageRequest request) { return Submit(std::move(request)); },
           [this](ClientId client, const std::string& text) { m_pages.Post(client, text, true); },
           [this](ClientId client, int code, const std::string& reason) { m_pages.Close(client, code, reason); }},
          kMaxWaitingRequests) {
    // Client ids pass unchanged between the WebSocket server and PageLink; compilation fails if
    // the two types or their "no client" values differ.
    static_assert(std::is_same_v<WsServer::ClientId, PageLink::ClientId> && WsServer::kNoClient == PageLink::kNoClient,
                  "pages are numbered alike");
    // The first library call: it sets the library up and tries to open the pad. 1 (no pad yet)
    // is not an error for the service.
    Sign::CdRegisterDeviceStatusCallBack(device_status_func);
}

KDInkoraServer::~KDInkoraServer() {
    // The server thread, the pad worker and the prompt's answers call into this object: stop them
    // before the members go.
    StopServing();
    // Pending consent answers would call Submit and reach m_access. They are unhooked after the
    // pad worker stops and before any member is destroyed.
    m_admission.StopAnswers();
    KDInkoraServer* self = this;
    // Clears the global pointer only if it still names this object, so an instance installed by
    // SetInstanceForTest is left in place.
    m_instance_ptr.compare_exchange_strong(self, nullptr);
    Sign::CdUnregisterDeviceStatusCallBack(device_status_func);
}

// The server is closed first, so no new frame can submit work while the pad worker is being
// stopped.
void KDInkoraServer::StopServing() {
    CloseServer();
    m_access.Stop();
}

void KDInkoraServer::OnServerStated() {}

// A new first page ends any capture the previous page left, without keeping its image.
void KDInkoraServer::OnConConnect() { complete(false); }

void KDInkoraServer::complete(bool keepImage) { m_access.Capture().complete(keepImage); }

void KDInkoraServer::clearImg() { m_access.Capture().clearImg(); }

bool KDInkoraServer::CaptureRunning() { return m_access.Running(); }

PadAccess::Holding KDInkoraServer::PadHolder() { return m_access.Holder(); }

void KDInkoraServer::SetPadHoldBounds(const PadAccess::Bounds& bounds) { m_access.SetBounds(bounds); }

std::chrono::steady_clock::time_point KDInkoraServer::CaptureClock() const { return std::chrono::steady_clock::now(); }

void KDInkoraServer::ClosePage(ClientId client, int code, const std::string& reason) {
    CloseClient(client, code, reason);
}

void KDInkoraServer::SetOriginPolicy(std::shared_ptr<inkwise::OriginPolicy> policy) {
    m_admission.SetOriginPolicy(std::move(policy));
}

void KDInkoraServer::SetConsentPrompt(inkwise::ConsentPrompt* prompt) { m_admission.SetConsentPrompt(prompt); }

void KDInkoraServer::SetAllowOnceGrace(std::chrono::milliseconds grace) { m_admission.SetAllowOnceGrace(grace); }

WsServer::OriginDecision KDInkoraServer::CheckOrigin(const std::string& origin) {
    return m_admission.CheckOrigin(origin, GetListenPort());
}

void KDInkoraServer::OnClientOpened(const ClientInfo& client) {
    m_admission.OnClientOpened(client);
    NotifyStateChanged();
}

// The admission forgets the page first; then the pad access drops that page's waiting requests and
// its capture.
void KDInkoraServer::OnClientClosed(ClientId client) {
    m_admission.OnClientClosed(client);
    m_access.OnPageClosed(client);
    NotifyStateChanged();
}

// NotifyStateChanged calls the notifier under the same lock, so replacing or clearing it waits for
// a call in progress to return.
void KDInkoraServer::SetStateChangedNotifier(std::function<void()> notify) {
    MutexLock lock(m_notifyLock);
    m_stateChanged = std::move(notify);
}

void KDInkoraServer::NotifyStateChanged() {
    MutexLock lock(m_notifyLock);
    if (m_stateChanged) m_stateChanged();
}

void KDInkoraServer::OnServerClosed() {}

// Sends through WsServer::SendToClient unless a derived class overrides it.
void KDInkoraServer::PostToPages(ClientId client, const std::string& text, bool bLog) {
    SendToClient(client, text, bLog);
}

bool KDInkoraServer::WaitUntilIdle(std::chrono::milliseconds timeout) { return m_access.WaitUntilIdle(timeout); }

// Each frame yields at most one admitted PageRequest. An exception thrown while building it drops
// the frame with only a log line and no reply.
void KDInkoraServer::HandlerWsMsg(ClientId client, const std::string& msg) {
    try {
        // The server has logged the message (escaped, cut and rate-limited per connection).
        Json::Value request;
        if (!ParseRequest(msg, &request)) return;  // not JSON: no reply

        // A "func" that is missing or not a string (or a root that is not an object) is answered
        // with an empty "func", like any request the service does not know.
        std::string func;
        // Example: {"func": 5} and ["GetDeviceInfo"] both leave func empty. PrepareRequest then
        // returns nullopt, and the reply holds only "func": "".
        if (request.isObject() && request["func"].isString()) func = request["func"].asString();
        PageRequest page;
        page.client = client;
        // An id of any other type (object, array, bool, null) is left out, and the reply carries
        // no id.
        if (request.isObject() && (request["id"].isString() || request["id"].isNumeric())) page.id = request["id"];
        page.reply = Json::Value(Json::objectValue);
        page.reply["func"] = func;
        // Only a string id is measured; a numeric id is never refused here.
        if (page.id.isString() && page.id.asString().size() > kMaxIdBytes) {
            // Every reply repeats the id: a long one would cost memory with every reply queued.
            // Refused without it, so the page can tell what happened.
            page.id = Json::Value();
            SetErrorReply(&page.reply, kRetBadMember, "id longer than " + std::to_string(kMaxIdBytes) + " bytes");
            m_admission.Admit(std::move(page));
            return;
        }
        // nullopt means no pad call is needed: either the reply already holds an error or the func
        // is unknown. A value is the work the pad access answers, queues or refuses.
        page.call = PrepareRequest(func, request, &page.reply);
        m_admission.Admit(std::move(page));
    } catch (const std::exception& e) {
        KDLogI("HandlerWsMsg: request dropped: %s", e.what());
    }
}

std::optional<PadCall> KDInkoraServer::PrepareRequest(const std::string& func, const Json::Value& request,
                                                      Json::Value* reply) {
    // Status and information requests have no members to check.
    if (func == kFuncGetDeviceStatus) return PadCall{PadCall::Kind::kStatus};
    if (func == kFuncGetDeviceInfo) return PadCall{PadCall::Kind::kInfo};
    if (func == kFuncSetCmdToDevice) return PrepareSetCmdToDevice(request, reply);
    if (func == kFuncSetEvaluateCmd) return PrepareSetEvaluateCmd(request, reply);
    // The record must follow the page's earlier requests (its flag 3), the picture needs the pad:
    // both run on the pad worker in the page's order and check their members there.
    if (func == kFuncGetSignatureData) return PadCall{PadCall::Kind::kSignatureData, 0, 1, 0, 0, request};
    if (func == kFuncShowPadPicture) return PadCall{PadCall::Kind::kPicture, 0, 1, 0, 0, request};
    return std::nullopt;
}

std::optional<PadCall> KDInkoraServer::PrepareSetCmdToDevice(const Json::Value& request, Json::Value* reply) {
    // Here "flag" is required. ReadIntMember alone would read an absent flag as 0.
    if (!request.isMember("flag")) {
        SetErrorReply(reply, kRetBadMember, "flag not found");
        return std::nullopt;
    }
    PadCall call{PadCall::Kind::kCommand};
    const IntMember flag = ReadIntMember(request, "flag", 0);
    if (!flag.valid) return RejectMember("flag", reply), std::nullopt;
    call.flag = flag.value;
    // Members after "flag" are read only for flag 1. For any other flag they are ignored even when
    // malformed, and the PadCall keeps its defaults.
    if (flag.value == kFlagStartCapture) {
        // An absent point_type reads as 1.
        const IntMember pointType = ReadIntMember(request, "point_type", 1);
        if (!pointType.valid) return RejectMember("point_type", reply), std::nullopt;
        call.pointType = pointType.value;
        if (!ReadDelivery(request, &call.delivery, reply)) return std::nullopt;
        if (!ReadDocHash(request, &call.docHash, reply)) return std::nullopt;
    }
    return call;
}

bool KDInkoraServer::ReadDelivery(const Json::Value& request, CaptureDelivery* delivery, Json::Value* reply) {
    struct Member {
        const char* key;
        int min;
        int max;
        int* value;
    };
    using Delivery = CaptureDelivery;
    // Each entry points at the field it fills, so one loop checks both members against their own
    // bounds. An absent member leaves the caller's value unchanged.
    for (const Member& m : {Member{"batch", Delivery::kMinBatch, Delivery::kMaxBatch, &delivery->batch},
                            Member{"frameMs", Delivery::kMinFrameMs, Delivery::kMaxFrameMs, &delivery->frameMs}}) {
        if (!request.isMember(m.key)) continue;
        const IntMember read = ReadIntMember(request, m.key, 0);
        // A value one below m.min or one above m.max is refused with the range in the reason. The
        // first bad member returns at once, so "frameMs" is not checked after a bad "batch".
        if (!read.valid || read.value < m.min || read.value > m.max) {
            SetErrorReply(reply, kRetBadMember,
                          std::string(m.key) + " must be a whole number from " + std::to_string(m.min) + " to " +
                              std::to_string(m.max));
            return false;
        }
        *m.value = read.value;
    }
    return true;
}

std::optional<PadCall> KDInkoraServer::PrepareSetEvaluateCmd(const Json::Value& request, Json::Value* reply) {
    PadCall call{PadCall::Kind::kEvaluate};
    // Every member of this request is optional; an absent one reads as 0.
    const IntMember flag = ReadIntMember(request, "flag", 0);
    if (!flag.valid) return RejectMember("flag", reply), std::nullopt;
    const IntMember timeout = ReadIntMember(request, "timeout", 0);
    if (!timeout.valid) return RejectMember("timeout", reply), std::nullopt;
    const IntMember num = ReadIntMember(request, "num", 0);
    if (!num.valid) return RejectMember("num", reply), std::nullopt;
    call.flag = flag.value;
    // Example: a timeout of 900 becomes 300. A negative timeout passes unchanged.
    call.timeout = std::min(timeout.value, kMaxEvaluateTimeoutSeconds);
    // Example: a num of 2 or 3 becomes 5 and 4 stays 4. An absent num reads as 0 and also becomes
    // 5.
    call.num = num.value <= kMinEvaluateNum ? kDefaultEvaluateNum : num.value;
    return call;
}

// There are three outcomes. An absent member gives absentValue as valid. A number representable as
// int, or a string that jsontext::LeadingInt accepts, gives its value. Anything else (bool, null,
// array, object, a fraction, a number beyond int) is invalid.
KDInkoraServer::IntMember KDInkoraServer::ReadIntMember(const Json::Value& request, const char* key, int absentValue) {
    if (!request.isMember(key)) return {true, absentValue};
    const Json::Value& member = request[key];
    // isInt also holds for a fraction-free real within range (1.0, 1e2).
    if (member.isInt()) return {true, member.asInt()};
    if (member.isString()) {
        std::optional<int> value = jsontext::LeadingInt(member.asString());
        if (value) return {true, *value};
    }
    return {false, 0};
}

// One reason text serves every member that is present but not readable as an integer: flag,
// point_type, timeout and num.
void KDInkoraServer::RejectMember(const char* key, Json::Value* reply) {
    SetErrorReply(reply, kRetBadMember, std::string(key) + " is not an integer");
}

void KDInkoraServer::evaluate_func(int ret, int choice, int flag) {
    // All three static callbacks read the instance this way. They do nothing while it is null, for
    // example after the destructor has cleared it.
    KDInkoraServer* server = m_instance_ptr.load(std::memory_order_acquire);
    if (server == nullptr) return;
    try {
        // The result goes only to the page returned here. kNoClient ends the call without sending
        // anything.
        const ClientId holder = server->m_access.TakeEvaluationHolder();
        if (holder == kNoClient) return;  // its page has gone
        Json::Value message(Json::objectValue);
        message["func"] = kFuncSetEvaluateCmd;
        message["ret"] = ret;
        message["choice"] = choice;
        message["flag"] = flag;
        // bLog is false, so the result is posted without a log entry.
        server->PostToPages(holder, jsontext::StyledText(message), false);
    } catch (const std::exception& e) {
        KDLogI("evaluate_func: message dropped: %s", e.what());
    }
}

void KDInkoraServer::device_status_func(int status) {
    KDInkoraServer* server = m_instance_ptr.load(std::memory_order_acquire);
    if (server == nullptr) return;
    server->m_access.OnLinkStatus(status);
    server->NotifyStateChanged();
}

int KDInkoraServer::touch_info_fun(TOUCH_INFO info) {
    KDInkoraServer* server = m_instance_ptr.load(std::memory_order_acquire);
    // Returns 1 in every path, including with no instance or a dropped sample. Exceptions are
    // caught so none reaches the library's receive thread.
    if (server == nullptr) return 1;
    try {
        server->m_access.OnTouchInfo(info);
    } catch (const std::exception& e) {
        KDLogI("touch_info_fun: sample dropped: %s", e.what());
    }
    return 1;
}

// The admission calls this with its lock held. kReplyNow posts the already filled reply at once
// and kQueued leaves the reply to the pad worker. kClosePage returns false, so the admission
// closes the page.
bool KDInkoraServer::Submit(PageRequest request) {
    switch (m_access.Submit(&request)) {
        case PadAccess::Answer::kReplyNow:
            PostReply(m_pages, request);
            return true;
        case PadAccess::Answer::kQueued:
            return true;
        case PadAccess::Answer::kClosePage:
            break;
    }
    return false;
}

KDInkoraServer::ServiceState KDInkoraServer::GetServiceState() {
    ServiceState state;
    const int status = m_access.LastStatus();
    // The pad state stays kUnknown until a status has been seen. Status 0 maps to connected and
    // any other known status to absent.
    if (status == 0)
        state.pad = ServiceState::Pad::kConnected;
    else if (status != PadAccess::kStatusUnknown)
        state.pad = ServiceState::Pad::kAbsent;
    DEVICE_INFO info;
    const ClientId holder = m_access.Capture().Holder(&info);
    // strnlen is bounded by the array size, so a name that fills the whole array without a
    // terminator is still read within it.
    state.padModel.assign(info.ProductName, strnlen(info.ProductName, sizeof info.ProductName));
    state.padSerial.assign(info.serial, strnlen(info.serial, sizeof info.serial));
    // captureRunning follows the capture session's holder rather than m_access.Running().
    state.captureRunning = holder != kNoClient;
    // The holder is passed so the admission can fill captureOrigin with that page's origin.
    state.connectedOrigins = m_admission.ConnectedOrigins(holder, &state.captureOrigin);
    state.allowedOnceOrigins = m_admission.AllowedOnceOrigins();
    const PadAccess::Holding holding = m_access.Holder();
    // Only picture and evaluation holds are reported here; a capture is already shown by
    // captureRunning and captureOrigin.
    if (holding.kind == PadAccess::Holding::Kind::kPicture || holding.kind == PadAccess::Holding::Kind::kEvaluation) {
        state.holdKind = holding.kind;
        state.holdOrigin = holding.origin;
    }
    return state;
}

void KDInkoraServer::RefreshPadState() { m_access.RefreshPadState(); }
