// The library's JSON conversation with the pad: blocking requests with time-outs, and the
// dispatcher of everything the pad sends (replies, evaluation results, touch samples).
#include "HidJsonMgr.h"

#include "Base64Utils.h"
#include "InkwiseIdentity.h"
#include "KDErrorCode.h"
#include "ThreadUtils.h"
#include "TimeUtils.h"
#include "baselib.h"

#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// Diagnostic texts of one request kind; null where the request prints none.
struct RequestTexts {
    const char* start;
    const char* sendFailed;
    const char* timeout;
    const char* reply;  // printf format with the result
};

HidJsonMgr* HidJsonMgr::m_instance_ptr = nullptr;
std::mutex HidJsonMgr::llock;

namespace {

constexpr long kRequestLimitMs = 3000;
constexpr long kCancelLimitMs = 2000;
constexpr size_t kComposeBufferSize = 1024;  // a composed request must fit, terminator included
constexpr int kCancelled = KD_ERR_CANCEL;
constexpr int kInvalidDevice = -123;
constexpr RequestTexts kNoTexts = {nullptr, nullptr, nullptr, nullptr};

// The pads the library looks for, in the order they are tried.
unsigned short g_vids[] = {0x206D, 0x0471, 0x261A, 0x261A, 0x2207};
unsigned short g_pids[] = {0x0003, 0x0017, 0x0A02, 0x0A01, 0x0019};
constexpr int kPadCount = sizeof g_vids / sizeof g_vids[0];

void Say(const char* text) {
    if (text != nullptr) puts(text);
}

// The caller's string as JSON string contents (escaped, without the quotes).
std::string JsonStringContents(const char* s) {
    Json::StreamWriterBuilder builder;
    builder["emitUTF8"] = true;
    builder["indentation"] = "";
    const std::string quoted = Json::writeString(builder, Json::Value(s != nullptr ? s : ""));
    return quoted.substr(1, quoted.size() - 2);
}

// A member of the pad's message as text. The pad sends strings; numbers are taken by their
// value; absent members and other types read as empty.
std::string Member(const Json::Value& obj, const char* key) {
    if (!obj.isObject()) return std::string();
    const Json::Value& v = obj[key];
    if (v.isString()) return v.asString();
    if (v.isInt64()) return std::to_string(v.asInt64());
    if (v.isUInt64()) return std::to_string(v.asUInt64());
    if (v.isDouble()) return std::to_string(static_cast<long long>(std::max(-9.0e18, std::min(9.0e18, v.asDouble()))));
    return std::string();
}

// Decimal conversion as atoi does it, clamped to int instead of undefined on overflow.
int ToInt(const std::string& text) {
    errno = 0;
    long long v = strtoll(text.c_str(), nullptr, 10);
    return static_cast<int>(std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, v)));
}

int IntMember(const Json::Value& obj, const char* key) { return ToInt(Member(obj, key)); }

// Copies text into a fixed array, cut so that the terminating zero always fits.
template <size_t N>
void CopyField(char (&dst)[N], const std::string& text) {
    const size_t n = std::min(text.size(), N - 1);
    memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

// The "SetDesktopPic" request in the styled writer's layout. The picture's Base64 text needs no
// escaping and the writer never breaks a string, so the text is spliced into what the writer
// gives for the request with an empty "imgbase64": the same bytes as writing the whole request,
// without the writer's copies of a text of megabytes (tens of milliseconds for a 2 MB picture).
std::string StyledPictureRequest(const std::string& format, const std::string& base64) {
    Json::Value request;
    request["flag"] = "1";
    request["format"] = format;
    request["func"] = "SetDesktopPic";
    request["imgbase64"] = "";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const std::string frame = Json::StyledWriter().write(request);
#pragma GCC diagnostic pop
    static const std::string kSlot = "\"imgbase64\" : \"\"";
    const size_t at = frame.find(kSlot);
    if (at == std::string::npos) {  // not the layout spliced into: write it whole
        request["imgbase64"] = base64;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        return Json::StyledWriter().write(request);
#pragma GCC diagnostic pop
    }
    const size_t valueAt = at + kSlot.size() - 1;  // between the two quotes
    std::string text;
    text.reserve(frame.size() + base64.size());
    text.append(frame, 0, valueAt);
    text += base64;
    text.append(frame, valueAt, std::string::npos);
    return text;
}

}  // namespace

std::string GetImageType(const std::string& path) {
    if (path.size() < 4) return "0";
    const std::string ext = path.substr(path.size() - 4);
    if (ext == ".png" || ext == ".PNG") return "1";
    if (ext == ".jpg" || ext == ".JPG") return "2";
    if (ext == ".gif") return "3";
    if (ext == ".bmp" || ext == ".BMP") return "4";
    return "0";
}

HidJsonMgr* HidJsonMgr::get_instance() {
    static std::atomic<HidJsonMgr*> instance{nullptr};
    HidJsonMgr* p = instance.load(std::memory_order_acquire);
    if (p == nullptr) {
        std::lock_guard<std::mutex> lock(llock);
        p = instance.load(std::memory_order_relaxed);
        if (p == nullptr) {
            p = new HidJsonMgr();
            m_instance_ptr = p;
            instance.store(p, std::memory_order_release);
        }
    }
    return p;
}

HidJsonMgr::HidJsonMgr() : deviceInfo(new DEVICE_INFO()) {
    KDInitUserLog();
    if (::sem_init(&binSem, 0, 0) != 0) KDLogI("sem_init binSem failed");
    if (::sem_init(&cancelSem, 0, 0) != 0) KDLogI("sem_init cancelSem failed");
    KDLogI("sem_init successed");
}

HidJsonMgr::~HidJsonMgr() {
    sem_destroy(&binSem);
    sem_destroy(&cancelSem);
    delete deviceInfo;
}

bool HidJsonMgr::init() {
    std::lock_guard<std::mutex> lock(initLock);
    if (m_hidMgr.load() == nullptr) {
        m_hidMgr = KDJCreateHidMgr(g_vids, g_pids, kPadCount, &HidJsonMgr::OnHidMsgCallback,
                                   &HidJsonMgr::OnHidFileDataMsgCallback);
    }
    return m_hidMgr.load() != nullptr;
}

void* HidJsonMgr::GetHidMgr() {
    init();
    return m_hidMgr.load();
}

void HidJsonMgr::unInit() {
    std::lock_guard<std::mutex> lock(initLock);
    KDJDestroyHidMgr(m_hidMgr.exchange(nullptr));
}

bool HidJsonMgr::isValidDevice() {
    std::lock_guard<std::mutex> lock(mutex);
    return pcode == INKWISE_PAD_PCODE && manufacturer == INKWISE_PAD_MANUFACTURER;
}

bool HidJsonMgr::isOperated() {
    std::lock_guard<std::mutex> lock(mutex);
    return m_bOperated;
}

void HidJsonMgr::setOperated(bool operated) {
    std::lock_guard<std::mutex> lock(mutex);
    m_bOperated = operated;
    m_bCancelOperated = false;
}

bool HidJsonMgr::isCancelOperated() {
    std::lock_guard<std::mutex> lock(mutex);
    return m_bCancelOperated;
}

void HidJsonMgr::setCancelOperated(bool cancel) {
    std::lock_guard<std::mutex> lock(mutex);
    m_bCancelOperated = cancel;
}

void HidJsonMgr::sem_reset(sem_t* sem) { ThreadUtils::sem_reset(sem); }

int HidJsonMgr::ReadSlot(const int& slot) {
    std::lock_guard<std::mutex> lock(mutex);
    return slot;
}

void HidJsonMgr::StoreSlot(int& slot, int value) {
    std::lock_guard<std::mutex> lock(mutex);
    slot = value;
}

void HidJsonMgr::ConfirmCmd(int& slot, int value, bool skipZero) {
    if (skipZero && value == 0) return;
    StoreSlot(slot, value);
    sem_post(&binSem);
}

void HidJsonMgr::resetValues() {
    std::lock_guard<std::mutex> lock(mutex);
    m_GetDeviceInfoResult = m_GetDeviceStatusResult = m_SetDeviceInfoResult = -1;
    m_CloseAllOperateResult = m_SendCmdDeviceResult = m_SetEvaluateCmdResult = -1;
    m_SetDeskTopPicResult = -1;
    memset(deviceInfo, 0, sizeof *deviceInfo);
}

int HidJsonMgr::sem_timedwait_millsecs(sem_t* sem, long ms, int& slot, bool ignoreCancel) {
    const long start = TimeUtils::GetTickCount64();
    for (;;) {
        if (!ignoreCancel && isCancelOperated()) {
            StoreSlot(slot, kCancelled);
            sem_post(&cancelSem);
            // Reported directly: the slot may be reset by the cancel before the caller reads it.
            return kCancelled;
        }
        if (TimeUtils::GetTickCount64() - start > ms) return KD_ERR_TIMEOUT;
        if (sem_trywait(sem) == 0) return 0;
        if (KDEventCallback pump = EventCallback.load()) pump();
        TimeUtils::MySleep(10);
    }
}

int HidJsonMgr::Request(const RequestTexts& texts, const std::string& text, int& slot, long limitMs,
                        bool guard) {
    Say(texts.start);
    if (guard && !isValidDevice()) return kInvalidDevice;
    StoreSlot(slot, -1);
    sem_reset(&binSem);
    void* mgr = GetHidMgr();
    if (KDSendHidMsg(mgr, text.data(), static_cast<int>(text.size())) != 1) {
        StoreSlot(slot, -1);
        Say(texts.sendFailed);
        return KD_ERR_OPEN_DEVICE;
    }
    const int waited = sem_timedwait_millsecs(&binSem, limitMs, slot, false);
    if (waited == KD_ERR_TIMEOUT) {
        StoreSlot(slot, -1);
        Say(texts.timeout);
        return KD_ERR_TIMEOUT;
    }
    const int result = waited == kCancelled ? kCancelled : ReadSlot(slot);
    if (texts.reply != nullptr) printf(texts.reply, result);
    return result;
}

int HidJsonMgr::KDGetDeviceStatus() {
    static const RequestTexts texts = {"KDGetDeviceStatus", "KDDeviceOnline opendevice failed",
                                       "KDDeviceOnline timeout", "KDDeviceOnline m_GetDeviceStatusResult=%d\n"};
    return Request(texts, "{\"func\": \"GetDeviceStatus\"}", m_GetDeviceStatusResult, kRequestLimitMs, false);
}

int HidJsonMgr::KDGetDeviceInfo(DEVICE_INFO* info) {
    const int ret = Request(kNoTexts, "{\"func\": \"GetDeviceInfo\"}", m_GetDeviceInfoResult, kRequestLimitMs, false);
    if (ret == 0 && info != nullptr) {
        std::lock_guard<std::mutex> lock(mutex);
        *info = *deviceInfo;
    }
    return ret;
}

int HidJsonMgr::KDSetDeviceInfo(const char* vendorName, const char* productName, const char* serial) {
    static const RequestTexts texts = {"KDSetDeviceInfo", "KDSetDeviceInfo opendevice failed",
                                       "KDSetDeviceInfo timeout", nullptr};
    const std::string text = "{\"func\": \"SetDeviceInfo\",\"serial\":\"" + JsonStringContents(serial) +
                             "\",\"VendorName\":\"" + JsonStringContents(vendorName) +
                             "\",\"ProductName\":\"" + JsonStringContents(productName) + "\"}";
    // Requests are composed in a 1024-byte buffer on the pad's side of the protocol too: a longer
    // one is refused rather than cut into invalid JSON.
    if (text.size() >= kComposeBufferSize) {
        Say(texts.start);
        return KD_ERR_INVALID_PARAM;
    }
    return Request(texts, text, m_SetDeviceInfoResult, kRequestLimitMs, false);
}

int HidJsonMgr::KDSetCmdToDevice(int flag) {
    static const RequestTexts texts = {"KDSetCmdToDevice", "KDSetCmdToDevice opendevice failed",
                                       "KDSetCmdToDevice timeout", "KDSetCmdToDevice m_SendCmdDeviceResult=%d\n"};
    const std::string text = "{\"func\": \"SetCmdToDevice\",\"flag\":\"" + std::to_string(flag) + "\"}";
    return Request(texts, text, m_SendCmdDeviceResult, kRequestLimitMs, true);
}

int HidJsonMgr::KDSetEvaluateCmd(int flag, int timeout, int num, KDEvaluateCallback callback) {
    if (!isValidDevice()) return kInvalidDevice;
    EvaluateCallBack = callback;  // stays stored even if sending fails
    sem_reset(&binSem);
    const std::string text = "{\"func\": \"SetEvaluateCmd\",\"flag\":\"" + std::to_string(flag) +
                             "\",\"timeout\":\"" + std::to_string(timeout) + "\",\"num\":\"" +
                             std::to_string(num) + "\"}";
    if (KDSendHidMsg(GetHidMgr(), text.data(), static_cast<int>(text.size())) != 1) {
        StoreSlot(m_SetEvaluateCmdResult, -1);
        return KD_ERR_OPEN_DEVICE;
    }
    const int waited =
        sem_timedwait_millsecs(&binSem, static_cast<long>(timeout) * 1000L, m_SetEvaluateCmdResult, false);
    if (waited == KD_ERR_TIMEOUT) {
        StoreSlot(m_SetEvaluateCmdResult, -1);
        return KD_ERR_TIMEOUT;
    }
    return waited == kCancelled ? kCancelled : ReadSlot(m_SetEvaluateCmdResult);
}

int HidJsonMgr::KDSetDeskTopPic(const char* path) {
    printf("KDSetDeskTopPic %s \n", path != nullptr ? path : "");
    if (path == nullptr) return -1;
    StoreSlot(m_SetDeskTopPicResult, -1);
    sem_reset(&binSem);
    std::string base64;
    if (!Base64Utils::FileToBase64(path, base64)) return -1;
    const std::string type = GetImageType(path);
    if (type == "0") return -2;

    const std::string text = StyledPictureRequest(type, base64);
    if (KDSendHidMsg(GetHidMgr(), text.data(), static_cast<int>(text.size())) != 1) {
        StoreSlot(m_SetDeskTopPicResult, -1);
        return KD_ERR_OPEN_DEVICE;
    }
    const int waited = sem_timedwait_millsecs(&binSem, kRequestLimitMs, m_SetDeskTopPicResult, false);
    if (waited == KD_ERR_TIMEOUT) {
        StoreSlot(m_SetDeskTopPicResult, -1);
        return KD_ERR_TIMEOUT;
    }
    return waited == kCancelled ? kCancelled : ReadSlot(m_SetDeskTopPicResult);
}

int HidJsonMgr::KDCancelOperate() {
    sem_reset(&cancelSem);
    if (isOperated()) {
        KDLogI("KDCancelOperate sleep");
        setCancelOperated(true);
        TimeUtils::MySleep(100);
        // The waits that ended have posted cancelSem; only the pad's reply may end our own wait.
        sem_reset(&cancelSem);
    }
    void* mgr = GetHidMgr();
    if (IsSendingFile(mgr)) {
        KDStopSendFile(mgr, KD_ERR_CANCEL, "cancel");
        return 0;
    }
    KDLogI("KDCancelOperate send msg");
    StoreSlot(m_CloseAllOperateResult, -1);
    const std::string text = "{\"func\": \"close_all_operate\"}";
    if (KDSendHidMsg(mgr, text.data(), static_cast<int>(text.size())) != 1) {
        StoreSlot(m_CloseAllOperateResult, -1);
        return KD_ERR_OPEN_DEVICE;
    }
    KDLogI("KDCancelOperate wait result");
    if (sem_timedwait_millsecs(&cancelSem, kCancelLimitMs, m_CloseAllOperateResult, true) == KD_ERR_TIMEOUT) {
        StoreSlot(m_CloseAllOperateResult, -1);
        return KD_ERR_TIMEOUT;
    }
    const int result = ReadSlot(m_CloseAllOperateResult);
    if (result == 0) resetValues();
    return result;
}

bool HidJsonMgr::KDRegisterDeviceSatusCallBack(KDDeviceStatusCallback callback) {
    void* mgr = GetHidMgr();
    return mgr != nullptr && KDUsbDeviceStatusCallBack(mgr, callback, 0) == 1;
}

bool HidJsonMgr::KDUnRegisterDeviceSatusCallBack(KDDeviceStatusCallback callback) {
    void* mgr = GetHidMgr();
    return mgr != nullptr && KDUsbDeviceStatusCallBack(mgr, callback, 1) == 1;
}

void HidJsonMgr::KDRegisterTouchInfoCallBack(KDTouchInfoCallback callback) { TouchInfoCallBack = callback; }

bool HidJsonMgr::KDUnRegisterTouchInfoCallBack(KDTouchInfoCallback /*callback*/) {
    return TouchInfoCallBack.exchange(nullptr) != nullptr;
}

void HidJsonMgr::regEventDisposeCallback(KDEventCallback callback) { EventCallback = callback; }

void HidJsonMgr::OnHidMsgCallback(const unsigned char* data, int length) {
    if (data == nullptr || length <= 0) return;
    try {
        const std::string text(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        printf("OnHidMsgCallback %s\n", text.c_str());
        get_instance()->Dispatch(text);
    } catch (const std::exception& e) {
        KDLogI("OnHidMsgCallback dropped a message: %s", e.what());
    } catch (...) {
        KDLogI("OnHidMsgCallback dropped a message");
    }
}

void HidJsonMgr::Dispatch(const std::string& text) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value msg;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &msg, &errors) || !msg.isObject()) return;

    const std::string func = Member(msg, "func");
    if (func == "close_all_operate") {
        StoreSlot(m_CloseAllOperateResult, IntMember(msg, "ret"));
        sem_post(&cancelSem);
    } else if (func == "GetDeviceStatus") {
        StoreSlot(m_GetDeviceStatusResult, IntMember(msg, "ret"));
        sem_post(&binSem);
    } else if (func == "GetDeviceInfo") {
        const std::string vendor = Member(msg, "VendorName");
        const std::string product = Member(msg, "ProductName");
        const int pressure = IntMember(msg, "PressureLevel");
        const int type = IntMember(msg, "DeviceType");
        const int width = IntMember(msg, "SignWidth");
        const int height = IntMember(msg, "SignHeight");
        const std::string serial = Member(msg, "serial");
        for (const std::string* line : {&vendor, &product}) puts(line->c_str());
        printf("%d\n%d\n%d\n%d\n%s\n", pressure, type, width, height, serial.c_str());
        {
            std::lock_guard<std::mutex> lock(mutex);
            memset(deviceInfo, 0, sizeof *deviceInfo);
            CopyField(deviceInfo->VendorName, vendor);
            CopyField(deviceInfo->ProductName, product);
            deviceInfo->SignRect.right = width;
            deviceInfo->SignRect.bottom = height;
            deviceInfo->PressureLevel = pressure;
            deviceInfo->DeviceType = type;
            CopyField(deviceInfo->serial, serial);
            pcode = Member(msg, "PCode");
            manufacturer = Member(msg, "Manufacturer");
        }
        ConfirmCmd(m_GetDeviceInfoResult, IntMember(msg, "ret"), false);
    } else if (func == "SetCmdToDevice") {
        ConfirmCmd(m_SendCmdDeviceResult, IntMember(msg, "ret"), false);
    } else if (func == "SetDeviceInfo") {
        ConfirmCmd(m_SetDeviceInfoResult, IntMember(msg, "ret"), false);
    } else if (func == "SetDesktopPic") {
        ConfirmCmd(m_SetDeskTopPicResult, IntMember(msg, "ret"), false);
    } else if (func == "SetEvaluateCmd") {
        const int flag = IntMember(msg, "flag");
        const int ret = IntMember(msg, "ret");
        if (flag == 0) {
            ConfirmCmd(m_SetEvaluateCmdResult, ret, false);
        } else if (KDEvaluateCallback callback = EvaluateCallBack.exchange(nullptr)) {
            callback(ret, IntMember(msg, "choice"), flag);
        }
    } else if (func == "TouchInfo") {
        const Json::Value& info = msg["info"];
        if (!info.isArray()) return;
        const Json::ArrayIndex count = info.size();
        for (Json::ArrayIndex i = 0; i < count; ++i) {
            const Json::Value& sample = info[i];
            TOUCH_INFO touch;
            touch.x = IntMember(sample, "x");
            touch.y = IntMember(sample, "y");
            touch.pressure = IntMember(sample, "pressure");
            touch.btnId = IntMember(sample, "btnId");
            if (KDTouchInfoCallback callback = TouchInfoCallBack.load()) callback(touch);
        }
    }
}

void HidJsonMgr::OnHidFileDataMsgCallback(const char* /*name*/, const char* /*dir*/, bool /*isDir*/,
                                          const char* /*md5*/, const char* /*fileType*/, long /*fileSize*/,
                                          long received, int type) {
    switch (type) {
        case 0:
            if (received == 0) KDLogI("OnHidFileDataMsgCallback Begin");
            break;
        case 1: KDLogI("OnHidFileDataMsgCallback end"); break;
        case 2: KDLogI("OnHidFileDataMsgCallback failed"); break;
        case 3: KDLogI("OnHidFileDataMsgCallback sucess"); break;
        default: break;
    }
}
