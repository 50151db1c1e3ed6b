// KDInkoraServer: the singleton, the page's request protocol and the evaluation result.
#include "KDInkoraServer.h"

#include "Sign.h"
#include "easylog.h"

#include <json/reader.h>
#include <json/writer.h>
#include <opencv2/core.hpp>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>

std::atomic<KDInkoraServer*> KDInkoraServer::m_instance_ptr{nullptr};
std::mutex KDInkoraServer::llock;

namespace {

// Request "func" values.
constexpr const char* kFuncGetDeviceStatus = "GetDeviceStatus";
constexpr const char* kFuncGetDeviceInfo = "GetDeviceInfo";
constexpr const char* kFuncSetCmdToDevice = "SetCmdToDevice";
constexpr const char* kFuncSetEvaluateCmd = "SetEvaluateCmd";

// "SetCmdToDevice" flags the service acts on besides forwarding them.
constexpr int kFlagStartCapture = 1;
constexpr int kFlagClear = 2;
constexpr int kFlagConfirm = 3;
constexpr int kFlagCancel = 4;

// "SetEvaluateCmd": a "num" of kMinEvaluateNum or less is replaced by kDefaultEvaluateNum.
constexpr int kMinEvaluateNum = 3;
constexpr int kDefaultEvaluateNum = 5;

// Decimal text as atoi reads it: leading blanks, an optional sign, digits up to the first other
// character; no digits give 0. Unlike atoi, a value outside the int range is refused (nullopt).
std::optional<int> ParseDecimalPrefix(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > INT_MAX || value < INT_MIN) return std::nullopt;
    return static_cast<int>(value);
}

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
    std::lock_guard<std::mutex> lock(llock);
    server = m_instance_ptr.load(std::memory_order_relaxed);
    if (server == nullptr) {
        server = new KDInkoraServer();
        m_instance_ptr.store(server, std::memory_order_release);
    }
    return server;
}

void KDInkoraServer::SetInstanceForTest(KDInkoraServer* server) {
    std::lock_guard<std::mutex> lock(llock);
    m_instance_ptr.store(server, std::memory_order_release);
}

KDInkoraServer::KDInkoraServer() {
    std::memset(&m_deviceInfo, 0, sizeof m_deviceInfo);
    // The first library call: it sets the library up and tries to open the pad. 1 (no pad yet)
    // is not an error for the service.
    Sign::CdRegisterDeviceStatusCallBack(device_status_func);
}

KDInkoraServer::~KDInkoraServer() {
    // The server thread calls into this object: stop it before the members go.
    CloseServer();
    KDInkoraServer* self = this;
    m_instance_ptr.compare_exchange_strong(self, nullptr);
    {
        std::lock_guard<std::mutex> lock(m_captureLock);
        m_signImg.reset();
    }
    Sign::CdUnregisterDeviceStatusCallBack(device_status_func);
}

void KDInkoraServer::OnServerStated() {}

void KDInkoraServer::OnConConnect() { complete(false); }

void KDInkoraServer::OnServerClosed() {}

void KDInkoraServer::PostToPages(const std::string& text, bool bLog) { SendToWSClient(text, bLog); }

std::string KDInkoraServer::StyledText(const Json::Value& value) {
    // The page expects the classic styled layout; the builder API of this jsoncpp writes tabs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::StyledWriter writer;
    return writer.write(value);
#pragma GCC diagnostic pop
}

void KDInkoraServer::HandlerWsMsg(const std::string& msg) {
    try {
        KDLogD("receive data from websocket client, data=%s", msg.c_str());
        printf("receive data::%s\n", msg.c_str());

        Json::Value request;
        if (!ParseRequest(msg, &request)) return;  // not JSON: no reply

        // A "func" that is missing or not a string (or a root that is not an object) is answered
        // with an empty "func", like any request the service does not know.
        std::string func;
        if (request.isObject() && request["func"].isString()) func = request["func"].asString();
        Json::Value reply(Json::objectValue);
        reply["func"] = func;

        if (func == kFuncGetDeviceStatus)
            OnGetDeviceStatus(&reply);
        else if (func == kFuncGetDeviceInfo)
            OnGetDeviceInfo(&reply);
        else if (func == kFuncSetCmdToDevice)
            OnSetCmdToDevice(request, &reply);
        else if (func == kFuncSetEvaluateCmd)
            OnSetEvaluateCmd(request, &reply);

        PostToPages(StyledText(reply), true);
    } catch (const std::exception& e) {
        KDLogI("HandlerWsMsg: request dropped: %s", e.what());
    }
}

KDInkoraServer::IntMember KDInkoraServer::ReadIntMember(const Json::Value& request, const char* key,
                                                        int absentValue) {
    if (!request.isMember(key)) return {true, absentValue};
    const Json::Value& member = request[key];
    // isInt also holds for a fraction-free real within range (1.0, 1e2).
    if (member.isInt()) return {true, member.asInt()};
    if (member.isString()) {
        std::optional<int> value = ParseDecimalPrefix(member.asString());
        if (value) return {true, *value};
    }
    return {false, 0};
}

void KDInkoraServer::RejectMember(const char* key, bool numericRet, Json::Value* reply) {
    (*reply)["ret"] = numericRet ? Json::Value(-1) : Json::Value("-1");
    (*reply)["msg"] = std::string(key) + " is not an integer";
}

void KDInkoraServer::OnGetDeviceStatus(Json::Value* reply) {
    (*reply)["ret"] = std::to_string(Sign::CdGetDeviceStatus());
}

void KDInkoraServer::OnGetDeviceInfo(Json::Value* reply) {
    DEVICE_INFO info;
    std::memset(&info, 0, sizeof info);
    const int status = Sign::CdGetDeviceInfo(&info);
    printf("status =%d\n", status);
    (*reply)["ret"] = std::to_string(status);
    if (status != 0) return;
    {
        std::lock_guard<std::mutex> lock(m_captureLock);
        m_deviceInfo = info;
    }
    (*reply)["VendorName"] = "";
    (*reply)["ProductName"] = "";
    (*reply)["SignWidth"] = DifferenceText(info.SignRect.right, info.SignRect.left);
    (*reply)["SignHeight"] = DifferenceText(info.SignRect.bottom, info.SignRect.top);
    (*reply)["PressureLevel"] = std::to_string(info.PressureLevel);
    (*reply)["DeviceType"] = std::to_string(info.DeviceType);
    (*reply)["serial"] = std::string(info.serial, strnlen(info.serial, sizeof info.serial));
}

void KDInkoraServer::OnSetCmdToDevice(const Json::Value& request, Json::Value* reply) {
    if (!request.isMember("flag")) {
        (*reply)["ret"] = "-1";
        (*reply)["msg"] = "flag not found";
        return;
    }
    const IntMember flag = ReadIntMember(request, "flag", 0);
    if (!flag.valid) return RejectMember("flag", false, reply);
    IntMember pointType;
    if (flag.value == kFlagStartCapture) {
        pointType = ReadIntMember(request, "point_type", 1);
        if (!pointType.valid) return RejectMember("point_type", false, reply);
    }

    (*reply)["ret"] = std::to_string(Sign::CdSetCmdToDevice(flag.value));

    // Whatever the pad answered, the service follows the page's request.
    switch (flag.value) {
        case kFlagStartCapture:
            startCapture(pointType.value != 0);
            Sign::CdRegisterTouchInfoCallBack(touch_info_fun);
            break;
        case kFlagClear:
            clearImg();
            break;
        case kFlagConfirm:
            complete(true);
            break;
        case kFlagCancel:
            complete(false);
            break;
        default:
            break;
    }
}

void KDInkoraServer::OnSetEvaluateCmd(const Json::Value& request, Json::Value* reply) {
    const IntMember flag = ReadIntMember(request, "flag", 0);
    if (!flag.valid) return RejectMember("flag", true, reply);
    const IntMember timeout = ReadIntMember(request, "timeout", 0);
    if (!timeout.valid) return RejectMember("timeout", true, reply);
    const IntMember num = ReadIntMember(request, "num", 0);
    if (!num.valid) return RejectMember("num", true, reply);
    const int effectiveNum = num.value <= kMinEvaluateNum ? kDefaultEvaluateNum : num.value;
    (*reply)["ret"] = Sign::CdSetEvaluateCmd(flag.value, timeout.value, effectiveNum, evaluate_func);
}

void KDInkoraServer::evaluate_func(int ret, int choice, int flag) {
    KDInkoraServer* server = m_instance_ptr.load(std::memory_order_acquire);
    if (server == nullptr) return;
    try {
        Json::Value message(Json::objectValue);
        message["func"] = kFuncSetEvaluateCmd;
        message["ret"] = ret;
        message["choice"] = choice;
        message["flag"] = flag;
        server->PostToPages(StyledText(message), false);
    } catch (const std::exception& e) {
        KDLogI("evaluate_func: message dropped: %s", e.what());
    }
}

void KDInkoraServer::device_status_func(int /*status*/) {}
