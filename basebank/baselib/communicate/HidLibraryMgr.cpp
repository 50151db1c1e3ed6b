// The device manager: set-up, sends and file-transfer forwarding, the disconnect callback.
#include "HidLibraryMgr.h"

#include "baselib.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

HidLibraryMgr::HidLibraryMgr() = default;

HidLibraryMgr::~HidLibraryMgr() {
    // The owner calls Deinit first; these steps make destruction safe without it as well.
    StopHotPlugThread();
    {
        MutexLock lock(m_linkMutex);
        m_bClosing = true;    // a timer handler that runs from now on leaves the link alone
        m_datagram.Deinit();  // nothing when closed; else its consumer must stop using the user
    }
    if (m_pHidUser != nullptr) m_datagram.RemoveApp(m_pHidUser.get());
    // Members: the link is destroyed (closing it if open), then the timer (joining its worker).
}

void HidLibraryMgr::setHidMsgCallback(KDHidMsgCallback callback) { m_pfnMsg = callback; }

void HidLibraryMgr::setFileDataMsgCallback(KDFileDataCallback callback) { m_pfnFileData = callback; }

void HidLibraryMgr::RegisterUsbStatusCallback(KDUsbStatusCallback callback) { m_pfnUsbStatus = callback; }

void HidLibraryMgr::UnRegisterUsbStatusCallback(KDUsbStatusCallback /*callback*/) { m_pfnUsbStatus = nullptr; }

bool HidLibraryMgr::Init(unsigned short* vids, unsigned short* pids, int count) {
    if (m_pHidUser == nullptr) {
        m_pHidUser = std::make_unique<KDHidUser>(&m_datagram, m_pfnMsg, m_pfnFileData);
        m_datagram.AddApp(m_pHidUser.get());
        m_datagram.SetDisConnectCallback(&HidLibraryMgr::DisConnectCallback, this);
    }

    m_nIdCount = (vids != nullptr && pids != nullptr && count > 0) ? count : 0;
    m_pVids = std::make_unique<unsigned short[]>(m_nIdCount > 0 ? m_nIdCount : 1);
    m_pPids = std::make_unique<unsigned short[]>(m_nIdCount > 0 ? m_nIdCount : 1);
    if (m_nIdCount > 0) {
        std::copy(vids, vids + m_nIdCount, m_pVids.get());
        std::copy(pids, pids + m_nIdCount, m_pPids.get());
    }

    unsigned short vid = 0;
    unsigned short pid = 0;
    HidDeviceTexts texts;
    if (!m_datagram.Init(m_pVids.get(), m_pPids.get(), static_cast<unsigned int>(m_nIdCount), &vid, &pid, &texts)) {
        return false;
    }
    m_nVid = vid;
    m_nPid = pid;
    {
        MutexLock textsLock(m_textsMutex);
        m_texts = texts;
    }

    if (!m_wakeFd.valid()) m_wakeFd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    uint64_t stale = 0;
    if (m_wakeFd.valid() && read(m_wakeFd.get(), &stale, sizeof stale) < 0) {
        // EAGAIN: no wake-up left over from an earlier stop.
    }
    m_bExitHotPlug = false;
    // The uevent socket is bound here, before Init returns, not on the hot-plug thread: a pad
    // unplugged right after Init (before that thread got to run) would otherwise go unnoticed.
    m_monitorFd.reset(Init_USB_Monitor());
    m_bHotPlugStarted = pthread_create(&m_hotPlugThread, nullptr, &HidLibraryMgr::HotPlugThreadFunc, this) == 0;
    if (!m_bHotPlugStarted) KDLogI("HidLibraryMgr::Init hot-plug thread not started");
    return true;
}

bool HidLibraryMgr::Deinit() {
    StopHotPlugThread();
    MutexLock lock(m_linkMutex);
    // A close or reopen still scheduled, or running now, must not touch the link after this:
    // handlers check m_bClosing under the same lock.
    m_bClosing = true;
    m_datagram.Deinit();
    return true;
}

void HidLibraryMgr::StopHotPlugThread() {
    m_bExitHotPlug = true;
    { MutexLock lock(m_hotPlugMutex); }
    m_hotPlugWake.notify_all();
    if (m_wakeFd.valid()) {
        const uint64_t one = 1;
        if (write(m_wakeFd.get(), &one, sizeof one) < 0) {
            // A full counter is readable already; an invalid descriptor was checked above.
        }
    }
    if (m_bHotPlugStarted) {
        pthread_join(m_hotPlugThread, nullptr);
        m_bHotPlugStarted = false;
    }
    m_monitorFd.reset();
}

bool HidLibraryMgr::SendHidMsg(unsigned char* data, int length) {
    if (m_pHidUser == nullptr) return false;
    return m_pHidUser->SendHidMsg(data, length);
}

bool HidLibraryMgr::SendFile(void* /*unused*/, const char* filePath, const char* fileName, bool isDir, int fileType,
                             KDSendFileCallback progress) {
    if (m_pHidUser == nullptr) return false;
    return m_pHidUser->SendFileMsg(filePath, fileName, isDir, fileType, progress);
}

bool HidLibraryMgr::StopSendFile(int code, const char* message) {
    if (m_pHidUser == nullptr) return false;
    return m_pHidUser->StopSendFileMsg(code, message);
}

bool HidLibraryMgr::IsSendingFile() {
    if (m_pHidUser == nullptr) return false;
    return m_pHidUser->IsSendingFile();
}

void HidLibraryMgr::DisConnectCallback(KDPrese* /*prese*/, void* manager) {
    HidLibraryMgr* self = static_cast<HidLibraryMgr*>(manager);
    if (self == nullptr) return;
    self->m_datagram.Release();
    self->m_datagram.SetDisconnected();
    KDLogI("HidLibraryMgr DisConnectCallback");
}
