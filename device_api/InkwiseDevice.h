/* InkwiseDevice.h: the exported device functions of libInkwiseLib.so.
 *
 * Plain C: include it from C or C++ and link with -lInkwiseLib. Request functions block the
 * calling thread until the pad answers or a time-out passes (3 s; the evaluation time-out for
 * SetEvaluateCmd). Only one request may be outstanding at a time, and none may be issued from
 * inside a callback. Callbacks arrive on the library's threads and must return promptly.
 *
 * Results: 0 the pad accepted; the pad's own non-zero "ret"; 9 no pad or the message could not be
 * sent; 13 no reply in time; 19 the wait was cancelled; -123 capture or evaluation before the
 * device information was read, or for a pad of another identity; -1/-2 SetDeskTopPic: file
 * unreadable / not a PNG, JPEG, GIF or BMP. GetErrorMessage names the positive codes.
 *
 * A null pointer where a function must read or write through it (the DEVICE_INFO to fill, any
 * SetDeviceInfo string, the picture's path, the status callback to register) gives 12 ("Invalid
 * paramter!"): nothing is sent to the pad and nothing is written. A null touch or evaluation
 * callback means "no callback": RegisterTouchInfoCallBack(NULL) leaves no touch callback, and
 * SetEvaluateCmd(..., NULL) sends the request and returns its result, and the signer's choice
 * calls nothing. The Unregister functions and regEventCallback take null (regEventCallback(NULL)
 * removes the event callback).
 */
#ifndef INKWISE_DEVICE_H
#define INKWISE_DEVICE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define INKWISE_API __attribute__((visibility("default")))
#else
#define INKWISE_API
#endif

typedef struct KDSignRect {
    int64_t left;
    int64_t top;
    int64_t right;  /* width of the signing area */
    int64_t bottom; /* height of the signing area */
} KDSignRect;

/* The pad's identity and geometry. Strings are zero-terminated. */
typedef struct DEVICE_INFO {
    char VendorName[56];
    char ProductName[48];
    KDSignRect SignRect;
    int32_t PressureLevel; /* pressure runs from 0 to this value */
    int32_t DeviceType;
    int32_t reserved; /* always 0 */
    char serial[20];
} DEVICE_INFO;

/* One pen sample (btnId -1, pressure 0 when the pen is lifted) or a press of an on-screen button. */
typedef struct TOUCH_INFO {
    int32_t x;
    int32_t y;
    int32_t pressure;
    int32_t btnId;
} TOUCH_INFO;

/* 1 after the pad was attached again (and reopened), 0 after it was removed.
 * Runs on the library's hot-plug timer thread. */
typedef void (*KDDeviceStatusCallback)(int status);
/* Where the sample being delivered to the touch callback was in what the pad sent: the host's
 * receive time of its message (CLOCK_MONOTONIC, ns), its index in the message and the message's
 * sample count; and the pad's sample rate as its last "GetDeviceInfo" answer gave it (samples per
 * second, 0 when the pad gives none). */
typedef struct KDTouchSamplePlace {
    int64_t receivedNs;
    uint32_t index;
    uint32_t count;
    int32_t padSampleRate;
    int32_t reserved; /* always 0 */
} KDTouchSamplePlace;

/* The pad's USB device: its ids, its release number (bcdDevice, the firmware's release) and the
 * texts of its descriptors as it sent them (characters outside printable ASCII as '?'; cut to 63
 * bytes; zero-terminated). */
typedef struct KDPadUsbIdentity {
    uint16_t vendorId;
    uint16_t productId;
    uint16_t releaseNumber;
    uint16_t reserved; /* always 0 */
    char manufacturer[64];
    char product[64];
    char serial[64];
} KDPadUsbIdentity;

/* Once per sample of the touch stream; the result is ignored. Runs on the library's receive thread. */
typedef int (*KDTouchInfoCallback)(TOUCH_INFO info);
/* Once, when the pad reports the evaluation. Runs on the library's receive thread. */
typedef void (*KDEvaluateCallback)(int ret, int choice, int flag);
/* About every 10 ms while a request waits, on the thread of that request. */
typedef void (*KDEventCallback)(void);

/* Writes the message for code, with its terminator, into text (at least 35 bytes). */
INKWISE_API void GetErrorMessage(int code, char* text);
INKWISE_API int GetDeviceInfo(DEVICE_INFO* info);
INKWISE_API int SetDeviceInfo(const char* vendorName, const char* productName, const char* serial);
INKWISE_API int GetDeviceStatus(void);
/* 0 when stored, 1 when no pad could be opened (no device manager). */
INKWISE_API int RegisterDeviceStatusCallBack(KDDeviceStatusCallback callback);
INKWISE_API int UnregisterDeviceStatusCallBack(KDDeviceStatusCallback callback);
INKWISE_API int RegisterTouchInfoCallBack(KDTouchInfoCallback callback);
/* 0 when a touch callback was registered and is now removed, 1 when none was registered. */
INKWISE_API int UnregisterTouchInfoCallBack(KDTouchInfoCallback callback);
/* flag 1 starts capture; 0, 3 and 4 end or clear it as the pad defines. */
INKWISE_API int SetCmdToDevice(int flag);
/* Returns when the pad acknowledges; the choice arrives later through callback. */
INKWISE_API int SetEvaluateCmd(int flag, int timeout, int num, KDEvaluateCallback callback);
INKWISE_API int SetDeskTopPic(const char* path);
INKWISE_API int regEventCallback(KDEventCallback callback);
/* Only from within the touch callback, for the sample it was given: fills place and gives 0; 12
 * for a null place; 1 on any other thread or outside the callback (place is left alone). */
INKWISE_API int GetTouchSamplePlace(KDTouchSamplePlace* place);
/* The USB identity of the pad opened last: 0 when written; 12 for a null pointer; 1 when no pad
 * was ever opened (identity left alone). */
INKWISE_API int GetPadUsbIdentity(KDPadUsbIdentity* identity);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The records cross the library boundary by value and by pointer: their layout is fixed. */
#ifdef __cplusplus
#define INKWISE_STATIC_ASSERT static_assert
#else
#define INKWISE_STATIC_ASSERT _Static_assert
#endif
INKWISE_STATIC_ASSERT(sizeof(DEVICE_INFO) == 168, "DEVICE_INFO layout");
INKWISE_STATIC_ASSERT(offsetof(DEVICE_INFO, SignRect) == 104, "DEVICE_INFO layout");
INKWISE_STATIC_ASSERT(offsetof(DEVICE_INFO, PressureLevel) == 136, "DEVICE_INFO layout");
INKWISE_STATIC_ASSERT(offsetof(DEVICE_INFO, serial) == 148, "DEVICE_INFO layout");
INKWISE_STATIC_ASSERT(sizeof(TOUCH_INFO) == 16, "TOUCH_INFO layout");
INKWISE_STATIC_ASSERT(sizeof(KDTouchSamplePlace) == 24, "KDTouchSamplePlace layout");
INKWISE_STATIC_ASSERT(sizeof(KDPadUsbIdentity) == 200, "KDPadUsbIdentity layout");
#undef INKWISE_STATIC_ASSERT

#endif /* INKWISE_DEVICE_H */
