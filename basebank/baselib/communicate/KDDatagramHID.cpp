// The datagram link: opening and closing over hidapi, sending messages, the read and consumer
// threads, and the delivery of what the receiver makes of each received report.
#include "KDDatagramHID.h"

#include "FrameQueue.h"
#include "HidReportFormat.h"
#include "HidTools.h"
#include "KDGuard.h"
#include "ReadWake.h"
#include "ThreadUtils.h"
#include "baselib.h"

#include <hidapi.h>

#include <cerrno>
#include <cstring>
#include <exception>

using namespace hidreport;

namespace {

// Log texts kept in the GBK code page, as the library has always written them:
// "hid初始化失败" (hid initialisation failed) and "hid 设置非阻塞失败" (setting blocking mode failed).
const char kLogHidInitFailed[] = "hid\xB3\xF5\xCA\xBC\xBB\xAF\xCA\xA7\xB0\xDC";
const char kLogSetBlockingFailed[] = "hid \xC9\xE8\xD6\xC3\xB7\xC7\xD7\xE8\xC8\xFB\xCA\xA7\xB0\xDC";

const wchar_t* OrEmpty(const wchar_t* text) { return text != nullptr ? text : L""; }

std::string AsciiOf(const wchar_t* text) {
    std::string out;
    for (const wchar_t* c = OrEmpty(text); *c != L'\0' && out.size() < 255; ++c)
        out += (*c >= 0x20 && *c < 0x7F) ? static_cast<char>(*c) : '?';
    return out;
}

}  // namespace

KDDatagramHID::KDDatagramHID() = default;

KDDatagramHID::~KDDatagramHID() { Deinit(); }

void HidDeviceCloser::operator()(hid_device* device) const { hid_close(device); }

void HidEnumerationFree::operator()(hid_device_info* list) const { hid_free_enumeration(list); }

bool KDDatagramHID::IsOpen() {
    ReaderLock lock(m_devMutex);
    return m_hHidDevice != nullptr;
}

// ---- Opening and closing ------------------------------------------------------------------

HidDevicePtr KDDatagramHID::Connect(const unsigned short* vids, const unsigned short* pids, unsigned int count,
                                    unsigned short* vidOut, unsigned short* pidOut, HidDeviceTexts* textsOut) {
    if (hid_init() != 0) {
        KDLogI("%s", kLogHidInitFailed);
        return nullptr;
    }
    if (vids == nullptr || pids == nullptr) return nullptr;
    for (unsigned int i = 0; i < count; ++i) {
        HidEnumerationPtr devices(hid_enumerate(vids[i], pids[i]));
        KDLogI("hid_open vid:%d   pid:%d   HidsCopy==NULL?:::%p", vids[i], pids[i], static_cast<void*>(devices.get()));
        for (hid_device_info* cur = devices.get(); cur != nullptr; cur = cur->next) {
            KDLogI("hid_open serial_number:%ls", OrEmpty(cur->serial_number));
            HidDevicePtr dev(hid_open(vids[i], pids[i], cur->serial_number));
            KDLogI("hid_open hiddevice==NULL :: %d", dev == nullptr ? 1 : 0);
            if (dev == nullptr) continue;
            if (hid_set_nonblocking(dev.get(), 0) != 0) {
                KDLogI("%s", kLogSetBlockingFailed);
                continue;
            }
            if (vidOut != nullptr) *vidOut = vids[i];
            if (pidOut != nullptr) *pidOut = pids[i];
            if (textsOut != nullptr)
                *textsOut = {AsciiOf(cur->manufacturer_string), AsciiOf(cur->product_string),
                             AsciiOf(cur->serial_number), cur->release_number};
            return dev;
        }
    }
    return nullptr;
}

bool KDDatagramHID::Init(const unsigned short* vids, const unsigned short* pids, unsigned int count,
                         unsigned short* vidOut, unsigned short* pidOut, HidDeviceTexts* textsOut) {
    MutexLock life(m_lifeMutex);
    if (IsOpen()) {
        KDLogI("KDDatagramHID::Init NULL != m_hHidDevice");
        return false;
    }
    KDLogI("KDDatagramHID::Init enter");

    HidDevicePtr dev = Connect(vids, pids, count, vidOut, pidOut, textsOut);
    if (dev == nullptr) {
        KDLogI("KDDatagramHID::Init NULL == hDev err");
        hid_exit();
        return false;
    }
    // No thread of an earlier opening is left (Deinit joined them): the queue is empty and
    // the semaphore's stop post may be taken back.
    if (!m_frames) m_frames = std::make_unique<FrameQueue>();
    m_occupied.Drain();
    KDLogI("KDDatagramHID::Init: Connect");
    {
        WriterLock lock(m_devMutex);
        m_hHidDevice = std::move(dev);
    }
    m_receiver.Reset();
    m_bReleased = 0;
    m_bReadExit = 0;
    m_bReading = false;
    m_bDisconnected = false;

    m_bReadThreadStarted = pthread_create(&pReadThreadId, nullptr, RecvThreadFunc, this) == 0;
    if (m_bReadThreadStarted) {
        m_bConsumerThreadStarted = pthread_create(&pConsumerThreadId, nullptr, RecvConsumerThreadFunc, this) == 0;
    }
    if (!m_bReadThreadStarted || !m_bConsumerThreadStarted) {
        KDLogI("KDDatagramHID::Init pthread_create failed");
        m_bReleased = 1;
        m_bDisconnected = true;
        StopReceiveThreads();
        {
            WriterLock lock(m_devMutex);
            m_hHidDevice.reset();
        }
        hid_exit();
        return false;
    }
    return true;
}

bool KDDatagramHID::OpenForTest(hid_device* dev) {
    MutexLock life(m_lifeMutex);
    if (dev == nullptr || IsOpen()) return false;
    {
        WriterLock lock(m_devMutex);
        m_hHidDevice.reset(dev);
    }
    m_receiver.Reset();
    m_bReleased = 0;
    m_bReadExit = 1;  // no receive threads
    m_bDisconnected = false;
    return true;
}

bool KDDatagramHID::Deinit() {
    MutexLock life(m_lifeMutex);
    if (!IsOpen()) return false;

    // Before the device goes: the stop notice may still be written.
    m_sender.Close();

    Release();
    m_bDisconnected = true;
    StopReceiveThreads();

    {
        // Waits for a Send in progress, which stops after its current report (m_bReleased).
        WriterLock lock(m_devMutex);
        m_hHidDevice.reset();
    }
    hid_exit();

    m_receiver.Close();  // an open received file is closed, a pending loss record is kept
    // The consumer handled every report queued before it ended; nothing of this opening may
    // reach the next.
    if (m_frames) m_frames->clear();
    return true;
}

void KDDatagramHID::StopReceiveThreads() {
    // A read thread that is still running is stopped, its blocked read woken, and joined; one
    // that ended by itself after a failed read is joined here too, which reclaims it.
    if (m_bReadThreadStarted) {
        if (m_bReadExit.exchange(1) == 0) KDLogI("recethread::pthread_join(pReadThreadId)");
        readwake::WakeAndJoin(pReadThreadId, m_bReading);
        m_bReadThreadStarted = false;
    }
    // The consumer waits on m_occupied: one post after the stop flag wakes it. It handles the
    // reports still queued (each has its own post) and ends when it finds the queue empty with
    // the flag set.
    m_bReadExit = 1;
    m_occupied.Post();
    if (m_bConsumerThreadStarted) {
        pthread_join(pConsumerThreadId, nullptr);
        m_bConsumerThreadStarted = false;
    }
}

void KDDatagramHID::Release() {
    m_bReleased = 1;
    m_sender.Wake();
}

// ---- Sending -----------------------------------------------------------------------------

bool KDDatagramHID::WriteReportLocked(const unsigned char* report) {
    const int written = hid_write(m_hHidDevice.get(), report, kWriteReportSize);
    if (written != static_cast<int>(kWriteReportSize)) {
        KDLogI("hid_write failed::dwWriteunsigned=%d    error=%ls", written, OrEmpty(hid_error(m_hHidDevice.get())));
        return false;
    }
    return true;
}

bool KDDatagramHID::WriteReport(const unsigned char* report) {
    ReaderLock lock(m_devMutex);
    if (m_hHidDevice == nullptr) {
        KDLogI(" KDDatagramHID::WriteReport NULL == m_hHidDevice");
        return false;
    }
    return WriteReportLocked(report);
}

bool KDDatagramHID::Send(unsigned short /*appId*/, unsigned char* data, int length, bool toFileLayer) {
    // Held for the whole message: Deinit cannot close the device under a write.
    ReaderLock lock(m_devMutex);
    if (m_hHidDevice == nullptr) {
        KDLogI(" KDDatagramHID::Send NULL == m_hHidDevice");
        return false;
    }
    if (data == nullptr || length <= 0) {
        KDLogI(" KDDatagramHID::Send NULL == data || len <= 0");
        return false;
    }
    const unsigned short cmdId = HidTools::GetGlobalCmdId();
    if (cmdId == 0) {
        KDLogI(" KDDatagramHID::Send newCmdId == 0");
        return false;
    }
    KDLogI(" KDDatagramHID::Send newCmdId == %d", cmdId);

    const unsigned short layer = toFileLayer ? kFlagFileLayer : 0;
    unsigned char report[kWriteReportSize];
    int sent = 0;
    while (sent < length) {
        if (m_bReleased) return false;
        const int remaining = length - sent;
        const unsigned short n =
            static_cast<unsigned short>(remaining < static_cast<int>(kDataSize) ? remaining : kDataSize);
        const unsigned short flag = static_cast<unsigned short>(layer | (n == remaining ? kFlagLast : 0));
        HidTools::BuildReport(report, cmdId, flag, data + sent, n, static_cast<unsigned long>(sent));
        if (!WriteReportLocked(report)) return false;
        sent += n;
    }
    return true;
}

// ---- Receiving ---------------------------------------------------------------------------

void* KDDatagramHID::RecvThreadFunc(void* link) {
    // Runs on the link's read thread.
    KDGuarded("KDDatagramHID::RecvThreadFunc", 0, [link] {
        static_cast<KDDatagramHID*>(link)->ReadLoop();
        return 0;
    });
    return nullptr;
}

void KDDatagramHID::ReadLoop() {
    ThreadUtils::NameThisThread("hid-read");
    KDLogI("KDDatagramHID::RecvThreadFunc enter");
    readwake::PrepareThisThread();
    // Blocks until a report comes; the stop request interrupts the read (StopReceiveThreads).
    const int timeoutMs = readwake::Available() ? -1 : kReadTimeoutMs;
    hid_device* const dev = DeviceOfReadThread();
    FrameQueue* const queue = m_frames.get();
    // Cleared once: every report that is queued fills the same first 1024 bytes (any other read
    // size ends the loop), so the last byte stays zero.
    unsigned char buf[kWriteReportSize];
    memset(buf, 0, sizeof buf);
    bool failed = false;
    bool dropping = false;
    for (;;) {
        // Set before the stop flag is looked at, the stopper's order being the reverse: either
        // this thread sees the stop, or the stopper sees it reading and wakes it.
        m_bReading = true;
        if (m_bReadExit != 0) break;
        const int n = hid_read_timeout(dev, buf, sizeof buf, timeoutMs);
        m_bReading = false;
        if (n == 0) continue;
        if (n != static_cast<int>(kReadReportSize)) {
            // An interrupted read is the stop request's wake-up, or a signal of the program's
            // that was meant for another thread: neither is the pad's failure.
            if (n < 0 && errno == EINTR) continue;
            failed = true;
            break;
        }
        // The pen's samples and the pad's replies are handled here when nothing waits in the
        // queue: one hand-over (to the page) instead of two. File traffic, whose handling writes
        // to disk and answers the pad, goes to the consumer, so that this thread keeps draining
        // the device's small buffer meanwhile.
        if (IsApplicationReport(buf) && queue->size() == 0) {
            HandleReport(buf);
            continue;
        }
        if (queue->push(buf) == 0) {
            m_occupied.Post();
            dropping = false;
        } else if (!dropping) {
            // Logged once a burst: the consumer is this far behind, and reports are lost until
            // it catches up (the reassembly sees the gap as a loss).
            dropping = true;
            KDLogI("KDDatagramHID receive queue full: report dropped (%llu dropped since creation)",
                   static_cast<unsigned long long>(queue->dropped()));
        }
    }
    m_bReading = false;
    if (failed) {
        KDLogI("hid_read dwReadunsigned != 1024  break");
        OnReadFailure();
    }
    m_bReadExit = 1;
    m_occupied.Post();  // lets the consumer drain what is queued and end
}

void KDDatagramHID::OnReadFailure() {
    if (m_bDisconnected || m_pfnDisConnect == nullptr) return;
    m_receiver.ReportDeviceLost();
    m_pfnDisConnect(this, m_pDisConnectData);
}

void* KDDatagramHID::RecvConsumerThreadFunc(void* link) {
    // Runs on the link's consumer thread.
    KDGuarded("KDDatagramHID::RecvConsumerThreadFunc", 0, [link] {
        static_cast<KDDatagramHID*>(link)->ConsumeLoop();
        return 0;
    });
    return nullptr;
}

void KDDatagramHID::ConsumeLoop() {
    ThreadUtils::NameThisThread("hid-consume");
    FrameQueue* const queue = m_frames.get();
    for (;;) {
        m_occupied.Wait();
        Frame* frame = queue->front();
        if (frame == nullptr) {
            // Every queued report has its own post, so an empty queue after a wake-up means the
            // wake-up was the stop signal (or a stray post while running).
            if (m_bReadExit != 0) break;
            continue;
        }
        HandleReport(frame->data);
        queue->pop();
    }
}

bool KDDatagramHID::IsApplicationReport(const unsigned char* report) {
    return (HidTools::GetFlag(false, report) & (kFlagFileData | kFlagFileLayer)) == 0;
}

void KDDatagramHID::HandleReport(unsigned char* report) { Deliver(m_receiver.TakeReport(report)); }

void KDDatagramHID::Deliver(const KDFileReceiver::Message& message) {
    if (message.data == nullptr) return;
    // A throwing receiver must not end reception: the exception stops here.
    try {
        if (message.fileLayer) {
            m_receiver.ParsFileData(message.data, message.length);
        } else {
            Recv(0, message.data, message.length);
        }
    } catch (const std::exception& e) {
        KDLogI("KDDatagramHID delivery exception: %s", e.what());
    } catch (...) {
        KDLogI("KDDatagramHID delivery unknown exception");
    }
}
