// Sign: the service's only door into the device library (libInkwiseLib.so).
#pragma once

#include "InkwiseDevice.h"

// One static wrapper per library function the service uses; each passes its arguments unchanged
// and returns the library's result. The request functions block the calling thread until the pad
// answers or the library's time-out passes, and only one may be outstanding at a time: the
// service calls them from the WebSocket server thread only. The register functions never talk to
// the pad and may be called from any thread.
class Sign {
public:
    Sign() = delete;

    static void CdGetErrorMessage(int code, char* text);
    static int CdGetDeviceInfo(DEVICE_INFO* info);
    static int CdGetDeviceStatus();
    static int CdRegisterDeviceStatusCallBack(void (*callback)(int));
    static int CdUnregisterDeviceStatusCallBack(void (*callback)(int));
    static int CdRegisterTouchInfoCallBack(int (*callback)(TOUCH_INFO));
    static int CdUnregisterTouchInfoCallBack(int (*callback)(TOUCH_INFO));
    static int CdSetCmdToDevice(int flag);
    static int CdSetEvaluateCmd(int flag, int timeout, int num, void (*callback)(int, int, int));
    static int CdSetDeskTopPic(const char* path);
    // Only from within the touch callback: where its sample was in the pad's message.
    static int CdGetTouchSamplePlace(KDTouchSamplePlace* place);
    static int CdGetPadUsbIdentity(KDPadUsbIdentity* identity);
};
