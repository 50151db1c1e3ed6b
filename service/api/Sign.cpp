// Sign: thin forwarding wrappers around the device library's exported functions.
#include "Sign.h"

// The only wrapper without a result: the library writes the message for code into the caller's
// buffer text.
void Sign::CdGetErrorMessage(int code, char* text) { GetErrorMessage(code, text); }

int Sign::CdGetDeviceInfo(DEVICE_INFO* info) { return GetDeviceInfo(info); }

int Sign::CdGetDeviceStatus() { return GetDeviceStatus(); }

int Sign::CdRegisterDeviceStatusCallBack(void (*callback)(int)) { return RegisterDeviceStatusCallBack(callback); }

int Sign::CdUnregisterDeviceStatusCallBack(void (*callback)(int)) { return UnregisterDeviceStatusCallBack(callback); }

int Sign::CdRegisterTouchInfoCallBack(int (*callback)(TOUCH_INFO)) { return RegisterTouchInfoCallBack(callback); }

int Sign::CdUnregisterTouchInfoCallBack(int (*callback)(TOUCH_INFO)) { return UnregisterTouchInfoCallBack(callback); }

int Sign::CdSetCmdToDevice(int flag) { return SetCmdToDevice(flag); }

// flag, timeout and num reach the library unchanged; callback gets three ints whose meaning the
// library defines and no user data, so any state it needs must be reachable without arguments.
int Sign::CdSetEvaluateCmd(int flag, int timeout, int num, void (*callback)(int, int, int)) {
    return SetEvaluateCmd(flag, timeout, num, callback);
}

int Sign::CdSetDeskTopPic(const char* path) { return SetDeskTopPic(path); }

int Sign::CdGetTouchSamplePlace(KDTouchSamplePlace* place) { return GetTouchSamplePlace(place); }

// identity is filled in by the library; the returned int is its status, passed through unchanged.
int Sign::CdGetPadUsbIdentity(KDPadUsbIdentity* identity) { return GetPadUsbIdentity(identity); }
