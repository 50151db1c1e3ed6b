// The library's JSON conversation with the pad: blocking requests with time-outs, and the
// dispatcher of everything the pad sends (replies, evaluation results, touch samples).
#pragma once

#include "InkwiseDevice.h"

#include <semaphore.h>

#include <atomic>
#include <mutex>
#include <string>

// Pad image type code from the last four characters of path: "1" png, "2" jpg, "3" gif,
// "4" bmp, "0" otherwise (upper case recognised for png, jpg and bmp only).
std::string GetImageType(const std::string& path);

struct RequestTexts;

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

    bool isValidDevice();
    bool isOperated();
    void setOperated(bool operated);  // also clears the cancel flag
    bool isCancelOperated();
    void setCancelOperated(bool cancel);

    // Dispatcher of the pad's messages. Runs on the link's consumer thread.
    static void OnHidMsgCallback(const unsigned char* data, int length);
    // Received-file notices: one log line per state. Runs on the link's consumer thread.
    static void OnHidFileDataMsgCallback(const char* name, const char* dir, bool isDir, const char* md5,
                                         const char* fileType, long fileSize, long received, int type);

private:
    HidJsonMgr();
    ~HidJsonMgr();
    HidJsonMgr(const HidJsonMgr&) = delete;
    HidJsonMgr& operator=(const HidJsonMgr&) = delete;

    // One request: optional identity guard, send, wait for the reply in slot. texts are the
    // diagnostic lines of the request kind.
    int Request(const RequestTexts& texts, const std::string& text, int& slot, long limitMs, bool guard);
    void sem_reset(sem_t* sem);
    // 0 when taken, 19 when cancelled (slot = 19 too), 13 on time-out.
    int sem_timedwait_millsecs(sem_t* sem, long ms, int& slot, bool ignoreCancel);
    void ConfirmCmd(int& slot, int value, bool skipZero);
    void resetValues();
    int ReadSlot(const int& slot);
    void StoreSlot(int& slot, int value);
    void Dispatch(const std::string& text);

    // Result slots: -1 while no reply is stored. Guarded by mutex.
    int m_GetDeviceInfoResult = -1;
    int m_GetDeviceStatusResult = -1;
    int m_SetDeviceInfoResult = -1;
    int m_CloseAllOperateResult = -1;
    int m_SendCmdDeviceResult = -1;
    int m_SetEvaluateCmdResult = -1;
    int m_SetDeskTopPicResult = -1;
    std::atomic<void*> m_hidMgr{nullptr};  // written by init/unInit on the caller's thread
    bool m_bOperated = false;        // guarded by mutex
    bool m_bCancelOperated = false;  // guarded by mutex

    static HidJsonMgr* m_instance_ptr;
    static std::mutex llock;

    DEVICE_INFO* deviceInfo;     // guarded by mutex
    std::string pcode;           // guarded by mutex
    std::string manufacturer;    // guarded by mutex
    std::atomic<KDTouchInfoCallback> TouchInfoCallBack{nullptr};
    std::atomic<KDEvaluateCallback> EvaluateCallBack{nullptr};
    std::atomic<KDEventCallback> EventCallback{nullptr};
    sem_t binSem;     // posted once per reply to a request
    sem_t cancelSem;  // posted by the "close_all_operate" reply and by a cancelled wait
    std::mutex mutex;
    std::mutex initLock;  // serialises creation of the device manager
};
