// The device manager's hot-plug monitor (kernel uevents on netlink) and the close and reopen
// handlers it schedules on the timer.
#include "HidLibraryMgr.h"

#include "KDGuard.h"
#include "ThreadUtils.h"
#include "baselib.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

void* HidLibraryMgr::HotPlugThreadFunc(void* manager) {
    // Runs on the hot-plug thread.
    KDGuarded("HidLibraryMgr::HotPlugThreadFunc", 0, [manager] {
        static_cast<HidLibraryMgr*>(manager)->MonitorLoop();
        return 0;
    });
    return nullptr;
}

void HidLibraryMgr::MonitorLoop() {
    ThreadUtils::NameThisThread("hotplug");
    const ScopedFd& fd = m_monitorFd;  // bound by Init before this thread started
    if (!fd.valid()) {
        // No socket: nothing to monitor. The thread sleeps until Deinit sets the stop flag and
        // wakes it, instead of calling a step that would return at once.
        KDLogI("HidLibraryMgr::HotPlugThreadFunc Init_USB_Monitor failed: %d", fd.get());
        MutexLock lock(m_hotPlugMutex);
        while (!m_bExitHotPlug) m_hotPlugWake.wait(m_hotPlugMutex);
        return;
    }
    while (!m_bExitHotPlug) USB_Monitoring(fd.get());
}

int HidLibraryMgr::Init_USB_Monitor() {
    ScopedFd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
    if (!fd.valid()) {
        KDLogI("HidLibraryMgr::Init_USB_Monitor socket failed: %s", strerror(errno));
        return -1;
    }
    // Plugging a USB device raises a burst of a dozen events (device, interface, hid, input,
    // hidraw) within microseconds. A receive buffer of one message's size (1024 bytes) overflows
    // during such a burst and the kernel drops the rest, often the hidraw event this monitor
    // waits for; the buffer holds a whole burst instead. Each receive still reads at most
    // kUeventBufferSize bytes of one event.
    const int size = kUeventSocketBufferSize;
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_nl addr;
    memset(&addr, 0, sizeof addr);
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = 0;     // assigned by the kernel
    addr.nl_groups = 1;  // the kernel's uevent group
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        KDLogI("HidLibraryMgr::Init_USB_Monitor bind failed: %s", strerror(errno));
        return -2;
    }
    return fd.release();
}

HidLibraryMgr::UeventAction HidLibraryMgr::ClassifyUevent(const std::string& header, unsigned short vid,
                                                          unsigned short pid) {
    if (vid == 0 || pid == 0) return UeventAction::kNone;
    char lower[16];
    char upper[16];
    snprintf(lower, sizeof lower, "%04x:%04x", vid, pid);
    snprintf(upper, sizeof upper, "%04X:%04X", vid, pid);
    const bool aboutPad = header.find(lower) != std::string::npos || header.find(upper) != std::string::npos;
    if (!aboutPad || header.find("hidraw") == std::string::npos) return UeventAction::kNone;
    if (header.compare(0, 4, "add@") == 0) return UeventAction::kAdd;
    if (header.compare(0, 7, "remove@") == 0) return UeventAction::kRemove;
    return UeventAction::kNone;
}

int HidLibraryMgr::USB_Monitoring(int fd) {
    if (fd < 0) return -1;
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_wakeFd.get(), POLLIN, 0}};
    // Blocks until an event comes or Deinit writes the wake-up descriptor. Without that
    // descriptor (it could not be made) the stop flag is looked at every kMonitorPollMs instead.
    const int ready = poll(fds, m_wakeFd.valid() ? 2 : 1, m_wakeFd.valid() ? -1 : kMonitorPollMs);
    if (ready <= 0) return ready;                  // time-out, or EINTR: the caller polls again
    if ((fds[0].revents & POLLIN) == 0) return 0;  // woken by Deinit, or an error on the socket

    char buf[kUeventBufferSize + 1];
    const ssize_t n = recv(fd, buf, kUeventBufferSize, MSG_DONTWAIT);
    if (n < 0) return -1;
    buf[n] = '\0';
    // The header is the text up to the first zero byte, within the bytes received.
    const std::string header(buf, strnlen(buf, static_cast<size_t>(n)));

    const unsigned short vid = m_nVid;
    const unsigned short pid = m_nPid;
    // Only the events that act are logged: a desktop sees many others.
    switch (ClassifyUevent(header, vid, pid)) {
        case UeventAction::kAdd:
            KDLogI("Kernel Message>>>>>: %s (actual vid and pid is %04x:%04x)", header.c_str(), vid, pid);
            Schedule(true);
            break;
        case UeventAction::kRemove:
            KDLogI("Kernel Message: %s (actual vid and pid is %04x:%04x)", header.c_str(), vid, pid);
            Schedule(false);
            break;
        case UeventAction::kNone:
            break;
    }
    ++m_nUeventsReceived;  // after the event has been acted on
    return static_cast<int>(n);
}

void HidLibraryMgr::Schedule(bool reopen) {
    // A newer event replaces an older one that has not run yet: only the last of a burst acts.
    const KDCppTime::timer_id pending = m_nPendingTimerId;
    if (pending != kNoTimer) m_timer.remove(pending);
    // The handlers run on the timer's worker thread.
    if (reopen) {
        m_nPendingTimerId =
            m_timer.add(std::chrono::milliseconds(kReopenDelayMs), [this](KDCppTime::timer_id) { OnReopenTimer(); });
    } else {
        m_nPendingTimerId =
            m_timer.add(std::chrono::milliseconds(kCloseDelayMs), [this](KDCppTime::timer_id) { OnCloseTimer(); });
    }
}

void HidLibraryMgr::OnReopenTimer() {
    KDUsbStatusCallback status = nullptr;
    {
        MutexLock lock(m_linkMutex);
        if (m_bClosing || !m_datagram.IsDisconnected()) return;
        KDLogI("HidLibraryMgr::WndProc WM_DEVICECHANGE  reinit");
        // After a quick replug the remove's close may have been replaced by this reopen, leaving
        // the link lost but not closed: close it first (nothing happens when it is closed).
        m_datagram.Deinit();
        unsigned short vid = 0;
        unsigned short pid = 0;
        HidDeviceTexts texts;
        if (m_datagram.Init(m_pVids.get(), m_pPids.get(), static_cast<unsigned int>(m_nIdCount), &vid, &pid, &texts)) {
            m_nVid = vid;
            m_nPid = pid;
            MutexLock textsLock(m_textsMutex);
            m_texts = texts;
        }
        status = m_pfnUsbStatus.load();
    }
    // Called without the lock, so that the callback may use the manager (but not destroy it).
    if (status != nullptr) status(1);
}

void HidLibraryMgr::OnCloseTimer() {
    KDUsbStatusCallback status = nullptr;
    {
        MutexLock lock(m_linkMutex);
        if (m_bClosing) return;
        m_datagram.Deinit();
        status = m_pfnUsbStatus.load();
    }
    if (status != nullptr) status(0);
}
