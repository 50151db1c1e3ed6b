// The library's JSON conversation with the pad: blocking requests with time-outs, and the
// dispatcher of everything the pad sends (replies, evaluation results, touch samples).
#include "HidJsonMgr.h"

#include "Base64Utils.h"
#include "InkwiseIdentity.h"
#include "JsonText.h"
#include "KDErrorCode.h"
#include "SupportedPads.h"
#include "baselib.h"

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;
using jsontext::IntMember;
using jsontext::MemberText;

constexpr long kRequestLimitMs = 3000;
constexpr long kCancelLimitMs = 2000;
constexpr auto kPumpPeriod = std::chrono::milliseconds(10);  // event callback while a request waits
constexpr size_t kComposeBufferSize = 1024;                  // a composed request must fit, terminator included
constexpr int kCancelled = KD_ERR_CANCEL;
constexpr int kInvalidDevice = -123;

// Diagnostic lines of one request kind; null where the request prints none.
struct RequestTexts {
    const char* start;
    const char* sendFailed;
    const char* timeout;
    const char* reply;  // format of the line with the result
};

// What the pad is asked, and how the answer is waited for. Every reply carries "ret"; the
// "GetDeviceInfo" reply also "VendorName", "ProductName", "PressureLevel", "DeviceType",
// "SignWidth", "SignHeight", "serial", "PCode" and "Manufacturer"; a "SetEvaluateCmd" with
// "flag" 0 is the reply, with another flag the evaluation result ("ret", "choice").
struct RequestSpec {
    const char* func;  // the request's "func", and its reply's
    long limitMs;      // time-out; 0: the caller's
    bool guarded;      // refused (-123) unless the pad's identity was read and is ours
    bool cancellable;  // ended (19) by the cancel flag
    RequestTexts texts;
};

constexpr RequestSpec kRequests[HidJsonMgr::kRequestCount] = {
    {"GetDeviceStatus",
     kRequestLimitMs,
     false,
     true,
     {"KDGetDeviceStatus", "KDDeviceOnline opendevice failed", "KDDeviceOnline timeout",
      "KDDeviceOnline m_GetDeviceStatusResult=%d"}},
    {"GetDeviceInfo", kRequestLimitMs, false, true, {nullptr, nullptr, nullptr, nullptr}},
    {"SetDeviceInfo",
     kRequestLimitMs,
     false,
     true,
     {"KDSetDeviceInfo", "KDSetDeviceInfo opendevice failed", "KDSetDeviceInfo timeout", nullptr}},
    {"SetCmdToDevice",
     kRequestLimitMs,
     true,
     true,
     {"KDSetCmdToDevice", "KDSetCmdToDevice opendevice failed", "KDSetCmdToDevice timeout",
      "KDSetCmdToDevice m_SendCmdDeviceResult=%d"}},
    // Guarded by KDSetEvaluateCmd itself, before it stores the result callback.
    {"SetEvaluateCmd", 0, false, true, {nullptr, nullptr, nullptr, nullptr}},
    {"SetDesktopPic", kRequestLimitMs, false, true, {nullptr, nullptr, nullptr, nullptr}},
    // Sent by the cancel itself: only the pad's reply ends its wait.
    {"close_all_operate", kCancelLimitMs, false, false, {nullptr, nullptr, nullptr, nullptr}},
};

void Say(const char* text) {
    if (text != nullptr) KDLogI("%s", text);
}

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
    const std::string frame = jsontext::StyledText(request);
    static const std::string kSlot = "\"imgbase64\" : \"\"";
    const size_t at = frame.find(kSlot);
    if (at == std::string::npos) {  // not the layout spliced into: write it whole
        request["imgbase64"] = base64;
        return jsontext::StyledText(request);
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
    static HidJsonMgr* const instance = new HidJsonMgr();  // never destroyed: callbacks may outlive exit
    return instance;
}

HidJsonMgr::HidJsonMgr() { KDInitUserLog(); }

bool HidJsonMgr::init() {
    MutexLock lock(initLock);
    if (m_hidMgr.load() == nullptr) {
        PadIdArrays ids;
        m_hidMgr = KDJCreateHidMgr(ids.vids, ids.pids, kPadIdCount, &HidJsonMgr::OnHidMsgCallback,
                                   &HidJsonMgr::OnHidFileDataMsgCallback);
    }
    return m_hidMgr.load() != nullptr;
}

void* HidJsonMgr::GetHidMgr() {
    init();
    return m_hidMgr.load();
}

void HidJsonMgr::unInit() {
    MutexLock lock(initLock);
    KDJDestroyHidMgr(m_hidMgr.exchange(nullptr));
}

bool HidJsonMgr::isValidDevice() {
    MutexLock lock(mutex);
    return pcode == INKWISE_PAD_PCODE && manufacturer == INKWISE_PAD_MANUFACTURER;
}

bool HidJsonMgr::isOperated() {
    MutexLock lock(mutex);
    return m_bOperated;
}

void HidJsonMgr::setOperated(bool operated) {
    MutexLock lock(mutex);
    m_bOperated = operated;
    m_bCancelOperated = false;
}

bool HidJsonMgr::isCancelOperated() {
    MutexLock lock(mutex);
    return m_bCancelOperated;
}

void HidJsonMgr::setCancelOperated(bool cancel) {
    {
        MutexLock lock(mutex);
        m_bCancelOperated = cancel;
    }
    m_replied.notify_all();
}

int HidJsonMgr::Call(Request request, const std::string& text, long limitMs, Answer* answer) {
    const RequestSpec& spec = kRequests[request];
    Say(spec.texts.start);
    if (spec.guarded && !isValidDevice()) return kInvalidDevice;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    uint64_t seen;
    {
        // Counted before sending: the reply may come before the wait starts.
        MutexLock lock(mutex);
        seen = m_slots[request].replies;
    }
    if (KDSendHidMsg(GetHidMgr(), text.data(), static_cast<int>(text.size())) != 1) {
        Say(spec.texts.sendFailed);
        return KD_ERR_OPEN_DEVICE;
    }
    int result;
    RelockableMutexLock lock(mutex);
    for (;;) {
        if (spec.cancellable && m_bCancelOperated) {
            result = kCancelled;
            break;
        }
        // The deadline before the reply, as the callers have always seen it: a time-out of 0 or
        // less ends the wait at once even when the pad answered first.
        const Clock::time_point now = Clock::now();
        if (now > deadline) {
            lock.Unlock();
            Say(spec.texts.timeout);
            return KD_ERR_TIMEOUT;
        }
        const Slot& slot = m_slots[request];
        if (slot.replies != seen) {
            result = slot.latest.ret;
            if (answer != nullptr) *answer = slot.latest;
            break;
        }
        if (KDEventCallback pump = EventCallback.load()) {
            lock.Unlock();
            pump();
            lock.Lock();
            m_replied.wait_until(mutex, std::min(deadline, Clock::now() + kPumpPeriod));
        } else {
            m_replied.wait_until(mutex, deadline);
        }
    }
    lock.Unlock();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (spec.texts.reply != nullptr) KDLogI(spec.texts.reply, result);
#pragma GCC diagnostic pop
    return result;
}

void HidJsonMgr::Answered(Request request, const Answer& answer) {
    {
        MutexLock lock(mutex);
        Slot& slot = m_slots[request];
        ++slot.replies;
        slot.latest = answer;
    }
    m_replied.notify_all();
}

int HidJsonMgr::KDGetDeviceStatus() {
    return Call(kGetDeviceStatus, "{\"func\": \"GetDeviceStatus\"}", kRequests[kGetDeviceStatus].limitMs);
}

int HidJsonMgr::KDGetDeviceInfo(DEVICE_INFO* info) {
    Answer answer;
    const int ret = Call(kGetDeviceInfo, "{\"func\": \"GetDeviceInfo\"}", kRequests[kGetDeviceInfo].limitMs, &answer);
    if (ret == 0 && info != nullptr) *info = answer.info;
    return ret;
}

int HidJsonMgr::KDSetDeviceInfo(const char* vendorName, const char* productName, const char* serial) {
    const std::string text = "{\"func\": \"SetDeviceInfo\",\"serial\":\"" + jsontext::Escaped(serial) +
                             "\",\"VendorName\":\"" + jsontext::Escaped(vendorName) + "\",\"ProductName\":\"" +
                             jsontext::Escaped(productName) + "\"}";
    // Requests are composed in a 1024-byte buffer on the pad's side of the protocol too: a longer
    // one is refused rather than cut into invalid JSON.
    if (text.size() >= kComposeBufferSize) {
        Say(kRequests[kSetDeviceInfo].texts.start);
        return KD_ERR_INVALID_PARAM;
    }
    return Call(kSetDeviceInfo, text, kRequests[kSetDeviceInfo].limitMs);
}

int HidJsonMgr::KDSetCmdToDevice(int flag) {
    const std::string text = "{\"func\": \"SetCmdToDevice\",\"flag\":\"" + std::to_string(flag) + "\"}";
    return Call(kSetCmdToDevice, text, kRequests[kSetCmdToDevice].limitMs);
}

int HidJsonMgr::KDSetEvaluateCmd(int flag, int timeout, int num, KDEvaluateCallback callback) {
    if (!isValidDevice()) return kInvalidDevice;
    EvaluateCallBack = callback;  // stays stored even if sending fails
    const std::string text = "{\"func\": \"SetEvaluateCmd\",\"flag\":\"" + std::to_string(flag) + "\",\"timeout\":\"" +
                             std::to_string(timeout) + "\",\"num\":\"" + std::to_string(num) + "\"}";
    return Call(kSetEvaluateCmd, text, static_cast<long>(timeout) * 1000L);
}

int HidJsonMgr::KDSetDeskTopPic(const char* path) {
    KDLogI("KDSetDeskTopPic %s", path != nullptr ? path : "");
    if (path == nullptr) return -1;
    std::string base64;
    if (!Base64Utils::FileToBase64(path, base64)) return -1;
    const std::string type = GetImageType(path);
    if (type == "0") return -2;
    return Call(kSetDesktopPic, StyledPictureRequest(type, base64), kRequests[kSetDesktopPic].limitMs);
}

int HidJsonMgr::KDCancelOperate() {
    if (isOperated()) {
        // The waiting request is woken at once and ends with 19.
        KDLogI("KDCancelOperate sleep");
        setCancelOperated(true);
    }
    void* mgr = GetHidMgr();
    if (IsSendingFile(mgr)) {
        KDStopSendFile(mgr, KD_ERR_CANCEL, "cancel");
        return 0;
    }
    KDLogI("KDCancelOperate send msg");
    KDLogI("KDCancelOperate wait result");
    return Call(kCloseAllOperate, "{\"func\": \"close_all_operate\"}", kRequests[kCloseAllOperate].limitMs);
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
        get_instance()->Dispatch(text);
    } catch (const std::exception& e) {
        KDLogI("OnHidMsgCallback dropped a message: %s", e.what());
    } catch (...) {
        KDLogI("OnHidMsgCallback dropped a message");
    }
}

namespace {
// The sample the touch callback is given now, on the consumer thread; null outside the callback.
thread_local const KDTouchSamplePlace* t_samplePlace = nullptr;
}  // namespace

bool HidJsonMgr::CurrentSamplePlace(KDTouchSamplePlace* place) {
    if (t_samplePlace == nullptr) return false;
    *place = *t_samplePlace;
    return true;
}

void HidJsonMgr::Dispatch(const std::string& text) {
    timespec received{};
    clock_gettime(CLOCK_MONOTONIC, &received);
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value msg;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &msg, &errors) || !msg.isObject()) return;

    const std::string func = MemberText(msg, "func");
    // Every message but the pen's stream (hundreds a second) is logged once, here.
    if (func != "TouchInfo") KDLogI("OnHidMsgCallback %s", text.c_str());
    if (func == "TouchInfo") {
        const Json::Value& info = msg["info"];
        if (!info.isArray()) return;
        const Json::ArrayIndex count = info.size();
        KDTouchSamplePlace place{};
        place.receivedNs = int64_t{received.tv_sec} * 1000000000 + received.tv_nsec;
        place.count = count;
        place.padSampleRate = m_padSampleRate.load();
        for (Json::ArrayIndex i = 0; i < count; ++i) {
            const Json::Value& sample = info[i];
            TOUCH_INFO touch;
            touch.x = IntMember(sample, "x");
            touch.y = IntMember(sample, "y");
            touch.pressure = IntMember(sample, "pressure");
            touch.btnId = IntMember(sample, "btnId");
            place.index = i;
            if (KDTouchInfoCallback callback = TouchInfoCallBack.load()) {
                t_samplePlace = &place;
                callback(touch);
                t_samplePlace = nullptr;
            }
        }
        return;
    }
    if (func == "SetEvaluateCmd") {
        const int flag = IntMember(msg, "flag");
        if (flag != 0) {
            DeliverEvaluation(msg, flag);
            return;
        }
    }
    const RequestSpec* spec =
        std::find_if(std::begin(kRequests), std::end(kRequests), [&](const RequestSpec& r) { return func == r.func; });
    if (spec == std::end(kRequests)) return;
    const Request request = static_cast<Request>(spec - kRequests);

    Answer answer;
    answer.ret = IntMember(msg, "ret");
    if (request == kGetDeviceInfo) {
        const std::string vendor = MemberText(msg, "VendorName");
        const std::string product = MemberText(msg, "ProductName");
        const std::string serial = MemberText(msg, "serial");
        DEVICE_INFO& info = answer.info;
        info.PressureLevel = IntMember(msg, "PressureLevel");
        info.DeviceType = IntMember(msg, "DeviceType");
        info.SignRect.right = IntMember(msg, "SignWidth");
        info.SignRect.bottom = IntMember(msg, "SignHeight");
        CopyField(info.VendorName, vendor);
        CopyField(info.ProductName, product);
        CopyField(info.serial, serial);
        // Not in the page's reply: the pad's own sampling rate, for the signature record's times.
        const int rate = IntMember(msg, "SampleRate");
        m_padSampleRate.store(rate > 0 && rate <= 100000 ? rate : 0);
        MutexLock lock(mutex);
        pcode = MemberText(msg, "PCode");
        manufacturer = MemberText(msg, "Manufacturer");
    }
    Answered(request, answer);
}

void HidJsonMgr::DeliverEvaluation(const Json::Value& msg, int flag) {
    if (KDEvaluateCallback callback = EvaluateCallBack.exchange(nullptr)) {
        callback(IntMember(msg, "ret"), IntMember(msg, "choice"), flag);
    }
}

void HidJsonMgr::OnHidFileDataMsgCallback(const char* /*name*/, const char* /*dir*/, bool /*isDir*/,
                                          const char* /*md5*/, const char* /*fileType*/, long /*fileSize*/,
                                          long received, int type) {
    switch (type) {
        case 0:
            if (received == 0) KDLogI("OnHidFileDataMsgCallback Begin");
            break;
        case 1:
            KDLogI("OnHidFileDataMsgCallback end");
            break;
        case 2:
            KDLogI("OnHidFileDataMsgCallback failed");
            break;
        case 3:
            KDLogI("OnHidFileDataMsgCallback sucess");
            break;
        default:
            break;
    }
}
