// The device manager: owns the datagram link, the application object, the timer and the
// hot-plug monitor thread, and the callbacks given by its user.
#pragma once

#include "KDDatagramHID.h"
#include "KDHidUser.h"
#include "KDTimer.h"
#include "Mutex.h"
#include "Owners.h"
#include "baselib.h"  // KDUsbStatusCallback

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <string>

// Lifecycle: construction (timer worker starts), Init (link opened, monitor thread started),
// any number of sends and hot-plug close/reopen cycles, Deinit, destruction.
class HidLibraryMgr {
public:
    // The monitor's stop-flag period, only when its wake-up descriptor could not be made.
    static constexpr int kMonitorPollMs = 500;
    static constexpr int kCloseDelayMs = 500;
    static constexpr int kReopenDelayMs = 1000;
    static constexpr int kUeventBufferSize = 1024;              // bytes read of one event
    static constexpr int kUeventSocketBufferSize = 256 * 1024;  // socket receive buffer
    static constexpr KDCppTime::timer_id kNoTimer = ~KDCppTime::timer_id(0);

    HidLibraryMgr();
    ~HidLibraryMgr();
    HidLibraryMgr(const HidLibraryMgr&) = delete;
    HidLibraryMgr& operator=(const HidLibraryMgr&) = delete;

    // Both take effect only when called before Init (Init hands them to the KDHidUser).
    void setHidMsgCallback(KDHidMsgCallback callback);
    void setFileDataMsgCallback(KDFileDataCallback callback);
    void RegisterUsbStatusCallback(KDUsbStatusCallback callback);
    // Clears the callback whatever the argument.
    void UnRegisterUsbStatusCallback(KDUsbStatusCallback callback);

    // Creates and registers the user, keeps copies of the id lists, opens the link and starts the
    // hot-plug thread. False when no listed pad opens (no thread is started then).
    bool Init(unsigned short* vids, unsigned short* pids, int count);
    // Stops the hot-plug thread, keeps pending timer events from acting, closes the link. True.
    // REQUIRES: not called from a callback of this manager.
    bool Deinit();

    bool SendHidMsg(unsigned char* data, int length);
    // progress runs on the link's transfer thread, for this transfer only.
    bool SendFile(void* unused, const char* filePath, const char* fileName, bool isDir, int fileType,
                  KDSendFileCallback progress);
    bool StopSendFile(int code, const char* message);
    bool IsSendingFile();

    // Runs on the link's read thread when the pad stops answering: marks the link released and
    // disconnected. Closing and reopening are left to the plug events.
    static void DisConnectCallback(KDPrese* prese, void* manager);

    // Hot-plug monitor.
    static void* HotPlugThreadFunc(void* manager);  // runs on the hot-plug thread
    // A netlink socket bound to the kernel's uevent group 1: the descriptor, -1 when it cannot be
    // created, -2 when it cannot be bound.
    int Init_USB_Monitor();
    // One step: waits for an event or the stop request's wake-up, reads one event and schedules the close or reopen it
    // calls for. Bytes received; 0 or the poll result when nothing was read; -1 for a bad descriptor or a failed
    // receive. Runs on the hot-plug thread.
    int USB_Monitoring(int fd);

    enum class UeventAction { kNone, kAdd, kRemove };
    // What a uevent header ("action@devpath") means for the pad vid:pid: an "add@" or "remove@"
    // header naming the pair (either hex case) and "hidraw"; anything else is ignored.
    static UeventAction ClassifyUevent(const std::string& header, unsigned short vid, unsigned short pid);

    // Timer handlers (run on the timer's worker thread; public for tests).
    // Reopen: only while the link is marked disconnected; then the status callback with 1.
    void OnReopenTimer();
    // Close: closes the link (nothing when already closed); then the status callback with 0.
    void OnCloseTimer();

    // Observers for tests and diagnostics.
    KDDatagramHID& Datagram() { return m_datagram; }
    KDCppTime::KDTimer& Timer() { return m_timer; }
    unsigned short ConnectedVid() const { return m_nVid; }
    unsigned short ConnectedPid() const { return m_nPid; }
    HidDeviceTexts ConnectedTexts() const EXCLUDES(m_textsMutex) {
        MutexLock lock(m_textsMutex);
        return m_texts;
    }
    KDCppTime::timer_id PendingTimerId() const { return m_nPendingTimerId; }
    long UeventsReceived() const { return m_nUeventsReceived; }

private:
    void MonitorLoop();          // runs on the hot-plug thread
    void Schedule(bool reopen);  // runs on the hot-plug thread
    void StopHotPlugThread();

    // Serialises the timer handlers' use of the link with Deinit and destruction; declared
    // before m_timer so that it outlives the timer's worker.
    mutable Mutex m_textsMutex;
    HidDeviceTexts m_texts GUARDED_BY(m_textsMutex);  // of the pad connected last; written with m_nVid
    Mutex m_linkMutex;
    bool m_bClosing GUARDED_BY(m_linkMutex) = false;  // set by Deinit and the destructor

    pthread_t m_hotPlugThread{};
    bool m_bHotPlugStarted = false;  // owned by the thread calling Init/Deinit
    std::atomic<bool> m_bExitHotPlug{false};
    Mutex m_hotPlugMutex;  // with m_hotPlugWake: the monitor's wait without a socket
    std::condition_variable_any m_hotPlugWake;
    ScopedFd m_wakeFd;  // eventfd that ends the monitor's wait: Deinit writes it
    // The uevent socket: bound by Init before the hot-plug thread starts, read only by that
    // thread, closed after it is joined.
    ScopedFd m_monitorFd;
    std::atomic<KDCppTime::timer_id> m_nPendingTimerId{kNoTimer};  // written by the hot-plug thread
    std::atomic<long> m_nUeventsReceived{0};                       // likewise
    KDCppTime::KDTimer m_timer;
    KDDatagramHID m_datagram;
    // Written by Init before the hot-plug thread starts (so before any timer handler can read
    // them); read-only afterwards.
    std::unique_ptr<KDHidUser> m_pHidUser;
    std::unique_ptr<unsigned short[]> m_pVids;  // owned copies of the id lists
    std::unique_ptr<unsigned short[]> m_pPids;
    std::atomic<unsigned short> m_nVid{0};  // pair of the pad connected last; written by Init and
    std::atomic<unsigned short> m_nPid{0};  // the timer worker, read by the hot-plug thread
    int m_nIdCount = 0;                     // as m_pVids
    // Set by the owner before Init, which hands them to the KDHidUser; not read afterwards.
    KDHidMsgCallback m_pfnMsg = nullptr;
    KDFileDataCallback m_pfnFileData = nullptr;
    std::atomic<KDUsbStatusCallback> m_pfnUsbStatus{nullptr};  // any thread sets, timer worker calls
};
