// KDInkoraServer: the singleton, the page's request protocol, the way of a request to the pad
// worker and of its reply back to its page, and the library's callbacks.
#include "KDInkoraServer.h"

#include "JsonText.h"
#include "OriginPolicy.h"
#include "PadWorker.h"
#include "Sign.h"
#include "easylog.h"

#include <json/reader.h>
#include <opencv2/core.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

std::atomic<KDInkoraServer*> KDInkoraServer::m_instance_ptr{nullptr};
Mutex KDInkoraServer::llock;

namespace {

// Request "func" values.
constexpr const char* kFuncGetDeviceStatus = "GetDeviceStatus";
constexpr const char* kFuncGetDeviceInfo = "GetDeviceInfo";
constexpr const char* kFuncSetCmdToDevice = "SetCmdToDevice";
constexpr const char* kFuncSetEvaluateCmd = "SetEvaluateCmd";
constexpr const char* kFuncGetSignatureData = "GetSignatureData";
constexpr const char* kFuncShowPadPicture = "ShowPadPicture";

// "SetCmdToDevice" flags the service acts on besides forwarding them.
constexpr int kFlagStartCapture = 1;
constexpr int kFlagClear = 2;
constexpr int kFlagConfirm = 3;
constexpr int kFlagCancel = 4;

// "SetEvaluateCmd": a "num" of kMinEvaluateNum or less is replaced by kDefaultEvaluateNum.
constexpr int kMinEvaluateNum = 3;
constexpr int kDefaultEvaluateNum = 5;

// "ret" of "SetCmdToDevice" from a page while another page holds the capture.
constexpr const char* kBusyRet = "11";
constexpr const char* kBusyMsg = "busy: another page holds the capture";
// ... while another page holds the pad with its picture on the screen, before its capture.
constexpr const char* kPadHeldMsg = "busy: another page holds the pad";
// The library's result without a pad (what "GetDeviceStatus" returns once the pad is gone).
constexpr int kStatusNoPad = 9;
// "ret" and "msg" of another page's pad request while a long one runs; "ret" of "GetDeviceStatus"
// then when the link has lost the pad.
constexpr int kLongBusyRet = 11;
constexpr const char* kLongBusyMsg = "busy: the pad is busy with another page's request";
constexpr int kStatusNoPadRet = 9;

// Parses a frame; false when it is not JSON (including nesting beyond the reader's limit).
bool ParseRequest(const std::string& text, Json::Value* root) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        return reader->parse(text.data(), text.data() + text.size(), root, nullptr);
    } catch (const std::exception&) {
        return false;  // the reader throws when nesting exceeds its stack limit
    }
}

// A decimal string of a 64-bit difference, without overflow for any input.
std::string DifferenceText(int64_t high, int64_t low) {
    const uint64_t diff = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
    return std::to_string(static_cast<int64_t>(diff));
}

}  // namespace

KDInkoraServer* KDInkoraServer::get_instance() {
    KDInkoraServer* server = m_instance_ptr.load(std::memory_order_acquire);
    if (server != nullptr) return server;
    MutexLock lock(llock);
    server = m_instance_ptr.load(std::memory_order_relaxed);
    if (server == nullptr) {
        server = new KDInkoraServer();
        m_instance_ptr.store(server, std::memory_order_release);
    }
    return server;
}

void KDInkoraServer::SetInstanceForTest(KDInkoraServer* server) {
    MutexLock lock(llock);
    m_instance_ptr.store(server, std::memory_order_release);
}

KDInkoraServer::KDInkoraServer()
    : m_capture([this](ClientId client, const std::string& text) { PostToPages(client, text, false); },
                [this] { return CaptureClock(); }, touch_info_fun),
      m_admission({[this](PageRequest request) { return Submit(std::move(request)); },
                   [this](ClientId client, const std::string& text) { PostToPages(client, text, true); },
                   [this](ClientId client, int code, const std::string& reason) { ClosePage(client, code, reason); }},
                  kMaxWaitingRequests),
      m_worker(std::make_unique<PadWorker>(kMaxWaitingRequests)) {
    // The first library call: it sets the library up and tries to open the pad. 1 (no pad yet)
    // is not an error for the service.
    Sign::CdRegisterDeviceStatusCallBack(device_status_func);
}

KDInkoraServer::~KDInkoraServer() {
    // The server thread, the pad worker and the prompt's answers call into this object: stop them
    // before the members go.
    StopServing();
    m_admission.StopAnswers();
    KDInkoraServer* self = this;
    m_instance_ptr.compare_exchange_strong(self, nullptr);
    Sign::CdUnregisterDeviceStatusCallBack(device_status_func);
}

void KDInkoraServer::StopServing() {
    CloseServer();
    m_worker->Stop();
}

void KDInkoraServer::OnServerStated() {}

void KDInkoraServer::OnConConnect() { complete(false); }

void KDInkoraServer::complete(bool keepImage) { m_capture.complete(keepImage); }

void KDInkoraServer::clearImg() { m_capture.clearImg(); }

bool KDInkoraServer::CaptureRunning() { return m_capture.Running(); }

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

void KDInkoraServer::OnClientOpened(const ClientInfo& client) { m_admission.OnClientOpened(client); }

void KDInkoraServer::OnClientClosed(ClientId client) {
    m_admission.OnClientClosed(client);
    m_worker->Drop(client);
    m_capture.Evidence().Forget(client);  // its records go with it
    // Before any other page's next request: that page may want to start its own capture. The job
    // runs on the pad worker.
    if (m_capture.ReleasePage(client)) m_worker->PushUrgent([this, client] { EndCaptureOf(client); });
}

void KDInkoraServer::OnServerClosed() {}

void KDInkoraServer::PostToPages(ClientId client, const std::string& text, bool bLog) {
    SendToClient(client, text, bLog);
}

bool KDInkoraServer::WaitUntilIdle(std::chrono::milliseconds timeout) { return m_worker->WaitIdle(timeout); }

void KDInkoraServer::HandlerWsMsg(ClientId client, const std::string& msg) {
    try {
        // The server has logged the message (escaped, cut and rate-limited per connection).
        Json::Value request;
        if (!ParseRequest(msg, &request)) return;  // not JSON: no reply

        // A "func" that is missing or not a string (or a root that is not an object) is answered
        // with an empty "func", like any request the service does not know.
        std::string func;
        if (request.isObject() && request["func"].isString()) func = request["func"].asString();
        PageRequest page;
        page.client = client;
        if (request.isObject() && (request["id"].isString() || request["id"].isNumeric())) page.id = request["id"];
        page.reply = Json::Value(Json::objectValue);
        page.reply["func"] = func;
        if (page.id.isString() && page.id.asString().size() > kMaxIdBytes) {
            // Every reply repeats the id: a long one would cost memory with every reply queued.
            // Refused without it, so the page can tell what happened.
            page.id = Json::Value();
            page.reply["ret"] = func == kFuncSetEvaluateCmd ? Json::Value(-1) : Json::Value("-1");
            page.reply["msg"] = "id longer than " + std::to_string(kMaxIdBytes) + " bytes";
            m_admission.Admit(std::move(page));
            return;
        }
        page.call = PrepareRequest(func, request, &page.reply);
        m_admission.Admit(std::move(page));
    } catch (const std::exception& e) {
        KDLogI("HandlerWsMsg: request dropped: %s", e.what());
    }
}

std::optional<PadCall> KDInkoraServer::PrepareRequest(const std::string& func, const Json::Value& request,
                                                      Json::Value* reply) {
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
    if (!request.isMember("flag")) {
        (*reply)["ret"] = "-1";
        (*reply)["msg"] = "flag not found";
        return std::nullopt;
    }
    PadCall call{PadCall::Kind::kCommand};
    const IntMember flag = ReadIntMember(request, "flag", 0);
    if (!flag.valid) return RejectMember("flag", false, reply), std::nullopt;
    call.flag = flag.value;
    if (flag.value == kFlagStartCapture) {
        const IntMember pointType = ReadIntMember(request, "point_type", 1);
        if (!pointType.valid) return RejectMember("point_type", false, reply), std::nullopt;
        call.pointType = pointType.value;
        if (!ReadDelivery(request, &call.delivery, reply)) return std::nullopt;
        if (!ReadDocHash(request, &call.docHash, reply)) return std::nullopt;
    }
    return call;
}

bool KDInkoraServer::ReadDelivery(const Json::Value& request, Delivery* delivery, Json::Value* reply) {
    struct Member {
        const char* key;
        int min;
        int max;
        int* value;
    };
    for (const Member& m : {Member{"batch", Delivery::kMinBatch, Delivery::kMaxBatch, &delivery->batch},
                            Member{"frameMs", Delivery::kMinFrameMs, Delivery::kMaxFrameMs, &delivery->frameMs}}) {
        if (!request.isMember(m.key)) continue;
        const IntMember read = ReadIntMember(request, m.key, 0);
        if (!read.valid || read.value < m.min || read.value > m.max) {
            (*reply)["ret"] = "-1";
            (*reply)["msg"] = std::string(m.key) + " must be a whole number from " + std::to_string(m.min) + " to " +
                              std::to_string(m.max);
            return false;
        }
        *m.value = read.value;
    }
    return true;
}

std::optional<PadCall> KDInkoraServer::PrepareSetEvaluateCmd(const Json::Value& request, Json::Value* reply) {
    PadCall call{PadCall::Kind::kEvaluate};
    const IntMember flag = ReadIntMember(request, "flag", 0);
    if (!flag.valid) return RejectMember("flag", true, reply), std::nullopt;
    const IntMember timeout = ReadIntMember(request, "timeout", 0);
    if (!timeout.valid) return RejectMember("timeout", true, reply), std::nullopt;
    const IntMember num = ReadIntMember(request, "num", 0);
    if (!num.valid) return RejectMember("num", true, reply), std::nullopt;
    call.flag = flag.value;
    call.timeout = std::min(timeout.value, kMaxEvaluateTimeoutSeconds);
    call.num = num.value <= kMinEvaluateNum ? kDefaultEvaluateNum : num.value;
    return call;
}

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

void KDInkoraServer::RejectMember(const char* key, bool numericRet, Json::Value* reply) {
    (*reply)["ret"] = numericRet ? Json::Value(-1) : Json::Value("-1");
    (*reply)["msg"] = std::string(key) + " is not an integer";
}

void KDInkoraServer::RunPadRequest(PageRequest request) {
    const PadCall& call = *request.call;
    switch (call.kind) {
        case PadCall::Kind::kStatus:
            OnGetDeviceStatus(&request.reply);
            break;
        case PadCall::Kind::kInfo:
            OnGetDeviceInfo(&request.reply);
            break;
        case PadCall::Kind::kCommand:
            OnSetCmdToDevice(request.client, call, &request.reply);
            break;
        case PadCall::Kind::kEvaluate:
            m_longRequestClient = request.client;
            OnSetEvaluateCmd(request.client, call, &request.reply);
            m_longRequestClient = kNoClient;
            break;
        case PadCall::Kind::kSignatureData:
            OnGetSignatureData(request.client, call.request, &request.reply);
            break;
        case PadCall::Kind::kPicture:
            OnShowPadPicture(request.client, call.request, &request.reply);
            break;
    }
    PostReply(request);
}

void KDInkoraServer::OnGetDeviceStatus(Json::Value* reply) {
    const int status = Sign::CdGetDeviceStatus();
    m_lastDeviceStatus = status;
    (*reply)["ret"] = std::to_string(status);
    SetLogPadFact("status " + std::to_string(status) + " when last asked");
}

void KDInkoraServer::OnGetDeviceInfo(Json::Value* reply) {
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

void KDInkoraServer::OnSetCmdToDevice(ClientId client, const PadCall& call, Json::Value* reply) {
    // Any flag would reach the pad that another page is signing on (0 stops it as well), or
    // start a capture under another page's picture.
    const CaptureSession::Busy busy = m_capture.BusyFor(client);
    if (busy != CaptureSession::Busy::kNo) {
        (*reply)["ret"] = kBusyRet;
        (*reply)["msg"] = busy == CaptureSession::Busy::kCapture ? kBusyMsg : kPadHeldMsg;
        return;
    }
    (*reply)["ret"] = std::to_string(Sign::CdSetCmdToDevice(call.flag));

    // Whatever the pad answered, the service follows the page's request.
    switch (call.flag) {
        case kFlagStartCapture:
            m_capture.Start(client, call.pointType != 0, call.delivery, m_admission.OriginOf(client), call.docHash);
            break;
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

void KDInkoraServer::OnSetEvaluateCmd(ClientId client, const PadCall& call, Json::Value* reply) {
    // The page awaits the result from before the call: it may come as soon as the pad has the
    // request.
    const CaptureSession::Busy busy = m_capture.BeginEvaluation(client);
    if (busy != CaptureSession::Busy::kNo) {
        (*reply)["ret"] = std::atoi(kBusyRet);
        (*reply)["msg"] = busy == CaptureSession::Busy::kCapture ? kBusyMsg : kPadHeldMsg;
        return;
    }
    (*reply)["ret"] = Sign::CdSetEvaluateCmd(call.flag, call.timeout, call.num, evaluate_func);
}

void KDInkoraServer::EndCaptureOf(ClientId client) {
    if (!m_capture.HeldBy(client)) return;  // ended meanwhile (a button on the pad)
    Sign::CdSetCmdToDevice(kFlagCancel);
    m_capture.complete(false);
}

void KDInkoraServer::evaluate_func(int ret, int choice, int flag) {
    KDInkoraServer* server = m_instance_ptr.load(std::memory_order_acquire);
    if (server == nullptr) return;
    try {
        const ClientId holder = server->m_capture.TakeEvaluationHolder();
        if (holder == kNoClient) return;  // its page has gone
        Json::Value message(Json::objectValue);
        message["func"] = kFuncSetEvaluateCmd;
        message["ret"] = ret;
        message["choice"] = choice;
        message["flag"] = flag;
        server->PostToPages(holder, jsontext::StyledText(message), false);
    } catch (const std::exception& e) {
        KDLogI("evaluate_func: message dropped: %s", e.what());
    }
}

void KDInkoraServer::device_status_func(int status) {
    KDInkoraServer* server = m_instance_ptr.load(std::memory_order_acquire);
    if (server == nullptr) return;
    // Removed: the pad cannot answer any more. Attached again: the next "GetDeviceStatus" asks it.
    server->m_lastDeviceStatus = status == 0 ? kStatusNoPad : kStatusUnknown;
    server->m_linkAttached = status == 0 ? 0 : 1;
    SetLogPadFact(status == 0 ? "removed" : "attached");
}

int KDInkoraServer::touch_info_fun(TOUCH_INFO info) {
    KDInkoraServer* server = m_instance_ptr.load(std::memory_order_acquire);
    if (server == nullptr) return 1;
    try {
        server->m_capture.OnTouchInfo(info);
    } catch (const std::exception& e) {
        KDLogI("touch_info_fun: sample dropped: %s", e.what());
    }
    return 1;
}

bool KDInkoraServer::Submit(PageRequest request) {
    const ClientId client = request.client;
    if (!request.call) {
        // No pad needed: answered now, unless replies to earlier requests of the page are still
        // to come (the page gets its replies in the order of its requests).
        if (!m_worker->HasWork(client)) {
            PostReply(request);
            return true;
        }
    } else if (request.call->kind == PadCall::Kind::kStatus && m_worker->Busy() && !m_worker->HasWork(client)) {
        // The pad is busy with another page's request, which may take minutes (an evaluation):
        // its last answer stands until a hot-plug event.
        const int status = m_lastDeviceStatus;
        if (status != kStatusUnknown) request.reply["ret"] = std::to_string(status);
        if (status != kStatusUnknown || AnswerWhileLongRequest(&request)) {
            PostReply(request);
            return true;
        }
    } else if (!m_worker->HasWork(client) && AnswerWhileLongRequest(&request)) {
        PostReply(request);
        return true;
    }
    // The job (pad worker) owns the request; the worker never runs it after the page's Drop.
    auto shared = std::make_shared<PageRequest>(std::move(request));
    const bool queued = m_worker->Push(client, [this, shared] {
        if (shared->call)
            RunPadRequest(std::move(*shared));
        else
            PostReply(*shared);
    });
    if (queued) return true;
    // The "-7" follows the replies to the page's earlier requests; a page that goes on sending
    // while as many refusals wait again is closed.
    auto refused = std::make_shared<PageRequest>(TooManyWaiting(*shared));
    auto post = [this, refused] { PostReply(*refused); };
    if (!m_worker->PushAfterLast(client, post)) {
        // Its waiting jobs have just been taken: the refusal waits in their place. Otherwise the
        // admission closes the page.
        return m_worker->Push(client, post);
    }
    return true;
}

bool KDInkoraServer::AnswerWhileLongRequest(PageRequest* request) {
    const ClientId holder = m_longRequestClient;
    if (holder == kNoClient || holder == request->client) return false;
    switch (request->call->kind) {
        case PadCall::Kind::kSignatureData:
            return false;  // the record needs no pad
        case PadCall::Kind::kStatus:
            // The pad's own status was never read: the link's word. The pad answered the running
            // request's page, so unless the link has lost it since, it is there.
            request->reply["ret"] = std::to_string(m_linkAttached == 0 ? kStatusNoPadRet : 0);
            return true;
        default:
            request->reply["ret"] = request->reply["func"].asString() == "SetEvaluateCmd"
                                        ? Json::Value(kLongBusyRet)
                                        : Json::Value(std::to_string(kLongBusyRet));
            request->reply["msg"] = kLongBusyMsg;
            return true;
    }
}

void KDInkoraServer::PostReply(const PageRequest& request) {
    if (request.id.isNull()) return PostToPages(request.client, jsontext::StyledText(request.reply), true);
    Json::Value reply = request.reply;
    reply["id"] = request.id;
    PostToPages(request.client, jsontext::StyledText(reply), true);
}

KDInkoraServer::ServiceState KDInkoraServer::GetServiceState() {
    ServiceState state;
    const int status = m_lastDeviceStatus;
    if (status == 0)
        state.pad = ServiceState::Pad::kConnected;
    else if (status != kStatusUnknown)
        state.pad = ServiceState::Pad::kAbsent;
    DEVICE_INFO info;
    const ClientId holder = m_capture.Holder(&info);
    state.padModel.assign(info.ProductName, strnlen(info.ProductName, sizeof info.ProductName));
    state.padSerial.assign(info.serial, strnlen(info.serial, sizeof info.serial));
    state.captureRunning = holder != kNoClient;
    state.connectedOrigins = m_admission.ConnectedOrigins(holder, &state.captureOrigin);
    state.allowedOnceOrigins = m_admission.AllowedOnceOrigins();
    return state;
}

void KDInkoraServer::RefreshPadState() {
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
