// The exported device functions: each is one call on the JSON command manager. A null pointer
// that a function must read or write through is refused here with KD_ERR_INVALID_PARAM before
// anything is sent. A null touch or evaluation callback is a caller's "no callback": the request
// goes out and its result comes back, and nothing is called.
#include "HidJsonMgr.h"
#include "InkwiseDevice.h"
#include "KDErrorCode.h"
#include "KDGuard.h"
#include "baselib.h"

#include <cstring>

namespace {
// Every exported function goes through this single manager instance.
HidJsonMgr* Mgr() { return HidJsonMgr::get_instance(); }
}  // namespace

extern "C" {

void GetErrorMessage(int code, char* text) {
    if (text == nullptr) return;
    // The value of len after KDGetErrorMsg is taken as the number of bytes to copy; a failed
    // lookup gives an empty text. text must have room for that many bytes plus the terminating
    // zero.
    char buf[1024] = {0};
    int len = sizeof buf;
    if (KDGetErrorMsg(code, buf, &len) != KD_OK) len = 0;
    memcpy(text, buf, static_cast<size_t>(len));
    text[len] = '\0';
}

int GetDeviceInfo(DEVICE_INFO* info) {
    // Pointer checks come before anything reaches the manager, so a null pointer returns
    // KD_ERR_INVALID_PARAM without sending anything.
    if (info == nullptr) return KD_ERR_INVALID_PARAM;
    return KDGuarded("GetDeviceInfo", KD_ERR_SYSCALL, [&] { return Mgr()->KDGetDeviceInfo(info); });
}

int SetDeviceInfo(const char* vendorName, const char* productName, const char* serial) {
    if (vendorName == nullptr || productName == nullptr || serial == nullptr) return KD_ERR_INVALID_PARAM;
    return KDGuarded("SetDeviceInfo", KD_ERR_SYSCALL,
                     [&] { return Mgr()->KDSetDeviceInfo(vendorName, productName, serial); });
}

int GetDeviceStatus(void) {
    return KDGuarded("GetDeviceStatus", KD_ERR_SYSCALL, [] { return Mgr()->KDGetDeviceStatus(); });
}

int RegisterDeviceStatusCallBack(KDDeviceStatusCallback callback) {
    if (callback == nullptr) return KD_ERR_INVALID_PARAM;
    // The manager's boolean result is mapped to 0 when true and 1 when false.
    return KDGuarded("RegisterDeviceStatusCallBack", 1,
                     [&] { return Mgr()->KDRegisterDeviceSatusCallBack(callback) ? 0 : 1; });
}

int UnregisterDeviceStatusCallBack(KDDeviceStatusCallback callback) {
    // There is no null check here: a null callback is passed to the manager unchanged.
    return KDGuarded("UnregisterDeviceStatusCallBack", 1,
                     [&] { return Mgr()->KDUnRegisterDeviceSatusCallBack(callback) ? 0 : 1; });
}

int GetPadUsbIdentity(KDPadUsbIdentity* identity) {
    if (identity == nullptr) return KD_ERR_INVALID_PARAM;
    return KDGuarded("GetPadUsbIdentity", KD_ERR_SYSCALL, [&] {
        KDPadUsbIdentity found{};
        // The result goes into a local first and is copied to *identity only when the query
        // returns 1, so a failed query leaves the caller's structure as it was.
        if (KDJGetHidDeviceIdentity(Mgr()->GetHidMgr(), &found.vendorId, &found.productId, &found.releaseNumber,
                                    found.manufacturer, found.product, found.serial, sizeof found.serial) != 1)
            return 1;
        *identity = found;
        return 0;
    });
}

int GetTouchSamplePlace(KDTouchSamplePlace* place) {
    if (place == nullptr) return KD_ERR_INVALID_PARAM;
    // The only function here that does not go through KDGuarded; it calls a static of HidJsonMgr
    // and does not fetch the manager instance.
    return HidJsonMgr::CurrentSamplePlace(place) ? 0 : 1;
}

int RegisterTouchInfoCallBack(KDTouchInfoCallback callback) {
    return KDGuarded("RegisterTouchInfoCallBack", KD_ERR_SYSCALL, [&] {
        // A null callback is passed through as "no callback", and registration always reports 0.
        Mgr()->KDRegisterTouchInfoCallBack(callback);
        return 0;
    });
}

int UnregisterTouchInfoCallBack(KDTouchInfoCallback callback) {
    return KDGuarded("UnregisterTouchInfoCallBack", 1,
                     [&] { return Mgr()->KDUnRegisterTouchInfoCallBack(callback) ? 0 : 1; });
}

int SetCmdToDevice(int flag) {
    return KDGuarded("SetCmdToDevice", KD_ERR_SYSCALL, [&] { return Mgr()->KDSetCmdToDevice(flag); });
}

int SetEvaluateCmd(int flag, int timeout, int num, KDEvaluateCallback callback) {
    // flag, timeout, num and a possibly null callback are passed to the manager without checks.
    return KDGuarded("SetEvaluateCmd", KD_ERR_SYSCALL,
                     [&] { return Mgr()->KDSetEvaluateCmd(flag, timeout, num, callback); });
}

int SetDeskTopPic(const char* path) {
    if (path == nullptr) return KD_ERR_INVALID_PARAM;
    return KDGuarded("SetDeskTopPic", KD_ERR_SYSCALL, [&] { return Mgr()->KDSetDeskTopPic(path); });
}

int regEventCallback(KDEventCallback callback) {
    return KDGuarded("regEventCallback", KD_ERR_SYSCALL, [&] {
        // As with touch callbacks, a null callback is accepted and the result is always 0.
        Mgr()->regEventDisposeCallback(callback);
        return 0;
    });
}

}  // extern "C"
