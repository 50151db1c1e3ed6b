// KDInkoraServer: the singleton, the page's request protocol and the evaluation result.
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
    : m_policy(std::make_shared<inkwise::OriginPolicy>()),
      m_answerTarget(std::make_shared<AnswerTarget>()),
      m_worker(std::make_unique<PadWorker>(kMaxWaitingRequests)) {
    m_answerTarget->server = this;
    std::memset(&m_deviceInfo, 0, sizeof m_deviceInfo);
    // The first library call: it sets the library up and tries to open the pad. 1 (no pad yet)
    // is not an error for the service.
    Sign::CdRegisterDeviceStatusCallBack(device_status_func);
}

KDInkoraServer::~KDInkoraServer() {
    // The server thread, the pad worker and the prompt's answers call into this object: stop them
    // before the members go.
    StopServing();
    {
        MutexLock lock(m_answerTarget->mutex);
        m_answerTarget->server = nullptr;
    }
    KDInkoraServer* self = this;
    m_instance_ptr.compare_exchange_strong(self, nullptr);
    {
        MutexLock lock(m_captureLock);
        m_signImg.reset();
    }
    Sign::CdUnregisterDeviceStatusCallBack(device_status_func);
}

void KDInkoraServer::StopServing() {
    CloseServer();
    m_worker->Stop();
}

void KDInkoraServer::OnServerStated() {}

void KDInkoraServer::OnConConnect() { complete(false); }

void KDInkoraServer::OnServerClosed() {}

void KDInkoraServer::PostToPages(ClientId client, const std::string& text, bool bLog) {
    SendToClient(client, text, bLog);
}

bool KDInkoraServer::WaitUntilIdle(std::chrono::milliseconds timeout) {
    return m_worker->WaitIdle(timeout);
}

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
        if (request.isObject() && (request["id"].isString() || request["id"].isNumeric()))
            page.id = request["id"];
        page.reply = Json::Value(Json::objectValue);
        page.reply["func"] = func;
        if (page.id.isString() && page.id.asString().size() > kMaxIdBytes) {
            // Every reply repeats the id: a long one would cost memory with every reply queued.
            // Refused without it, so the page can tell what happened.
            page.id = Json::Value();
            page.reply["ret"] = func == kFuncSetEvaluateCmd ? Json::Value(-1) : Json::Value("-1");
            page.reply["msg"] = "id longer than " + std::to_string(kMaxIdBytes) + " bytes";
            Admit(std::move(page));
            return;
        }
        page.call = PrepareRequest(func, request, &page.reply);
        Admit(std::move(page));
    } catch (const std::exception& e) {
        KDLogI("HandlerWsMsg: request dropped: %s", e.what());
    }
}

std::optional<KDInkoraServer::PadCall> KDInkoraServer::PrepareRequest(const std::string& func,
                                                                      const Json::Value& request,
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

std::optional<KDInkoraServer::PadCall> KDInkoraServer::PrepareSetCmdToDevice(const Json::Value& request,
                                                                             Json::Value* reply) {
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
            (*reply)["msg"] = std::string(m.key) + " must be a whole number from " + std::to_string(m.min) +
                              " to " + std::to_string(m.max);
            return false;
        }
        *m.value = read.value;
    }
    return true;
}

std::optional<KDInkoraServer::PadCall> KDInkoraServer::PrepareSetEvaluateCmd(const Json::Value& request,
                                                                             Json::Value* reply) {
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

KDInkoraServer::IntMember KDInkoraServer::ReadIntMember(const Json::Value& request, const char* key,
                                                        int absentValue) {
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
        case PadCall::Kind::kStatus: OnGetDeviceStatus(&request.reply); break;
        case PadCall::Kind::kInfo: OnGetDeviceInfo(&request.reply); break;
        case PadCall::Kind::kCommand: OnSetCmdToDevice(request.client, call, &request.reply); break;
        case PadCall::Kind::kEvaluate:
            m_longRequestClient = request.client;
            OnSetEvaluateCmd(request.client, call, &request.reply);
            m_longRequestClient = kNoClient;
            break;
        case PadCall::Kind::kSignatureData: OnGetSignatureData(request.client, call.request, &request.reply); break;
        case PadCall::Kind::kPicture: OnShowPadPicture(request.client, call.request, &request.reply); break;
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
    {
        MutexLock lock(m_captureLock);
        m_deviceInfo = info;
    }
    (*reply)["VendorName"] = "";
    (*reply)["ProductName"] = "";
    (*reply)["SignWidth"] = DifferenceText(info.SignRect.right, info.SignRect.left);
    (*reply)["SignHeight"] = DifferenceText(info.SignRect.bottom, info.SignRect.top);
    (*reply)["PressureLevel"] = std::to_string(info.PressureLevel);
    (*reply)["DeviceType"] = std::to_string(info.DeviceType);
    (*reply)["serial"] = std::string(info.serial, strnlen(info.serial, sizeof info.serial));
    SetLogPadFact("serial " + StrUtils::EscapeForLog(std::string(info.serial, strnlen(info.serial, sizeof info.serial)), 40) +
                  ", " + (*reply)["SignWidth"].asString() + "x" + (*reply)["SignHeight"].asString());
}

void KDInkoraServer::OnSetCmdToDevice(ClientId client, const PadCall& call, Json::Value* reply) {
    {
        // Any flag would reach the pad that another page is signing on (0 stops it as well), or
        // start a capture under another page's picture.
        MutexLock lock(m_captureLock);
        if (HeldByOtherLocked(client)) {
            (*reply)["ret"] = kBusyRet;
            (*reply)["msg"] = m_captureHolder != kNoClient ? kBusyMsg : kPadHeldMsg;
            return;
        }
    }
    (*reply)["ret"] = std::to_string(Sign::CdSetCmdToDevice(call.flag));

    // Whatever the pad answered, the service follows the page's request.
    switch (call.flag) {
        case kFlagStartCapture:
            startCapture(client, call.pointType != 0, call.delivery);
            StartEvidence(client, call.docHash);
            Sign::CdRegisterTouchInfoCallBack(touch_info_fun);
            break;
        case kFlagClear:
            m_evidence.Clear("page");
            clearImg();
            break;
        case kFlagConfirm:
            complete(true);
            break;
        case kFlagCancel:
            complete(false);
            m_evidence.Discard(client);  // also the page's last record when no capture ran
            break;
        default:
            break;
    }
}

void KDInkoraServer::OnSetEvaluateCmd(ClientId client, const PadCall& call, Json::Value* reply) {
    {
        // Set before the call: the result may come as soon as the pad has the request.
        MutexLock lock(m_captureLock);
        if (HeldByOtherLocked(client)) {
            (*reply)["ret"] = std::atoi(kBusyRet);
            (*reply)["msg"] = m_captureHolder != kNoClient ? kBusyMsg : kPadHeldMsg;
            return;
        }
        m_evaluationHolder = client;
    }
    (*reply)["ret"] = Sign::CdSetEvaluateCmd(call.flag, call.timeout, call.num, evaluate_func);
}

void KDInkoraServer::EndCaptureOf(ClientId client) {
    {
        MutexLock lock(m_captureLock);
        if (m_captureHolder != client) return;  // ended meanwhile (a button on the pad)
    }
    Sign::CdSetCmdToDevice(kFlagCancel);
    complete(false);
}

void KDInkoraServer::evaluate_func(int ret, int choice, int flag) {
    KDInkoraServer* server = m_instance_ptr.load(std::memory_order_acquire);
    if (server == nullptr) return;
    try {
        ClientId holder;
        {
            // The library reports one result per evaluation.
            MutexLock lock(server->m_captureLock);
            holder = server->m_evaluationHolder;
            server->m_evaluationHolder = kNoClient;
        }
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
