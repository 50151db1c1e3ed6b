// The library's JSON conversation with the pad: blocking requests with time-outs, and the
// dispatcher of everything the pad sends (replies, evaluation results, touch samples).
#pragma once

#include "InkwiseDevice.h"
#include "Mutex.h"

#include <json/value.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <string>

// Pad image type code from the last four characters of path: "1" png, "2" jpg, "3" gif,
// "4" bmp, "0" otherwise (upper case recognised for png, jpg and bmp only).
std::string GetImageType(const std::string& path);

class HidJsonMgr {
public:
    static HidJsonMgr* get_instance();

    bool init();
    void* GetHidMgr();
    void unInit();

    int KDGetDeviceStatus();
    int KDGetDeviceInfo(DEVICE_INFO* info);
    int KDSetDeviceInfo(const char* vendorName, const char* productName, const char* serial);
    int KDSetCmdToDevice(int flag);
    int KDSetEvaluateCmd(int flag, int timeout, int num, KDEvaluateCallback callback);
    int KDSetDeskTopPic(const char* path);
    int KDCancelOperate();

    bool KDRegisterDeviceSatusCallBack(KDDeviceStatusCallback callback);
    bool KDUnRegisterDeviceSatusCallBack(KDDeviceStatusCallback callback);
    void KDRegisterTouchInfoCallBack(KDTouchInfoCallback callback);
    // Reports whether a callback was registered.
    bool KDUnRegisterTouchInfoCallBack(KDTouchInfoCallback callback);
    void regEventDisposeCallback(KDEventCallback callback);
    // The place of the sample the touch callback is given now; false outside the callback.
    static bool CurrentSamplePlace(KDTouchSamplePlace* place);

    bool isValidDevice();
    bool isOperated();
    void setOperated(bool operated);  // also clears the cancel flag
    bool isCancelOperated();
    // Set: every cancellable request waiting now, or started while it stays set, ends with 19.
    void setCancelOperated(bool cancel);

    // Dispatcher of the pad's messages. Runs on the link's consumer thread, or on its read thread
    // standing in for it while nothing waits in the link's queue (one thread at a time, in order).
    static void OnHidMsgCallback(const unsigned char* data, int length);
    // Received-file notices: one log line per state. Runs on the link's consumer thread.
    static void OnHidFileDataMsgCallback(const char* name, const char* dir, bool isDir, const char* md5,
                                         const char* fileType, long fileSize, long received, int type);

    // The requests the pad answers, each with a reply of the same "func".
    enum Request {
        kGetDeviceStatus,
        kGetDeviceInfo,
        kSetDeviceInfo,
        kSetCmdToDevice,
        kSetEvaluateCmd,
        kSetDesktopPic,
        kCloseAllOperate,
        kRequestCount
    };
    // A reply as the waiting request takes it.
    struct Answer {
        int ret = -1;        // the reply's "ret"
        DEVICE_INFO info{};  // kGetDeviceInfo: the identity and geometry the reply carried
    };

private:
    HidJsonMgr();
    ~HidJsonMgr() = default;
    HidJsonMgr(const HidJsonMgr&) = delete;
    HidJsonMgr& operator=(const HidJsonMgr&) = delete;

    // The one request/answer path: optional identity guard (the request's table entry), sends
    // text, waits for the reply of the same request until limitMs have passed, pumping the event
    // callback about every 10 ms. Returns the reply's "ret" (its whole answer in *answer when
    // given), -123 for a pad of another identity, 9 when not sent, 13 on time-out, 19 when
    // cancelled (cancellable requests only). Caller's thread.
    int Call(Request request, const std::string& text, long limitMs, Answer* answer = nullptr);
    // Stores a reply for the requests waiting for it and wakes them. Consumer thread.
    void Answered(Request request, const Answer& answer);
    void Dispatch(const std::string& text);
    // The evaluation result (a "SetEvaluateCmd" with flag 1) to the callback stored by
    // KDSetEvaluateCmd, at most once. Consumer thread.
    void DeliverEvaluation(const Json::Value& msg, int flag);

    Mutex mutex;
    Mutex initLock;  // serialises creation of the device manager
    // Per request: how many replies have come (a waiting call compares with the count it saw
    // when it sent) and the latest.
    struct Slot {
        uint64_t replies = 0;
        Answer latest;
    };
    Slot m_slots[kRequestCount] GUARDED_BY(mutex);
    std::condition_variable_any m_replied;  // with mutex: a reply came or the cancel flag was set
    std::atomic<void*> m_hidMgr{nullptr};   // written by init/unInit on the caller's thread
    bool m_bOperated GUARDED_BY(mutex) = false;
    bool m_bCancelOperated GUARDED_BY(mutex) = false;

    std::string pcode GUARDED_BY(mutex);
    std::string manufacturer GUARDED_BY(mutex);
    std::atomic<KDTouchInfoCallback> TouchInfoCallBack{nullptr};
    // "SampleRate" of the pad's last "GetDeviceInfo" answer (0: none); written on the consumer thread.
    std::atomic<int32_t> m_padSampleRate{0};
    std::atomic<KDEvaluateCallback> EvaluateCallBack{nullptr};
    std::atomic<KDEventCallback> EventCallback{nullptr};
};
