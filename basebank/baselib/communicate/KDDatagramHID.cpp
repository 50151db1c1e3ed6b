// The datagram link: opening and closing over hidapi, sending messages, the read and consumer
// threads, the acceptance rules and JSON reassembly.
#include "KDDatagramHID.h"

#include "FrameQueue.h"
#include "HidReportFormat.h"
#include "HidTools.h"
#include "KDGuard.h"
#include "baselib.h"

#include <hidapi.h>

#include <cerrno>
#include <cstring>
#include <exception>

using namespace hidreport;

sem_t occupied;
sem_t pFileSem;
pthread_mutex_t mFileMutex;
pthread_mutex_t mTaskMutex;

namespace {

// Log texts kept in the GBK code page, as the library has always written them:
// "hid初始化失败" (hid initialisation failed) and "hid 设置非阻塞失败" (setting blocking mode failed).
const char kLogHidInitFailed[] = "hid\xB3\xF5\xCA\xBC\xBB\xAF\xCA\xA7\xB0\xDC";
const char kLogSetBlockingFailed[] = "hid \xC9\xE8\xD6\xC3\xB7\xC7\xD7\xE8\xC8\xFB\xCA\xA7\xB0\xDC";

const wchar_t* OrEmpty(const wchar_t* text) { return text != nullptr ? text : L""; }

int InitSyncObjects() {
    sem_init(&occupied, 0, 0);
    const int fileSem = sem_init(&pFileSem, 0, 0);
    pthread_mutex_init(&mFileMutex, nullptr);
    pthread_mutex_init(&mTaskMutex, nullptr);
    return fileSem;
}

void DestroySyncObjects() {
    sem_destroy(&occupied);
    sem_destroy(&pFileSem);
    pthread_mutex_destroy(&mFileMutex);
    pthread_mutex_destroy(&mTaskMutex);
}

void WaitOccupied() {
    while (sem_wait(&occupied) != 0 && errno == EINTR) {
    }
}

}  // namespace

KDDatagramHID::KDDatagramHID() = default;

KDDatagramHID::~KDDatagramHID() {
    Deinit();
    std::lock_guard<std::recursive_mutex> lock(m_recvMutex);
    delete m_pRecvFile;
    m_pRecvFile = nullptr;
    delete m_pSendFile;
    m_pSendFile = nullptr;
}

bool KDDatagramHID::IsOpen() {
    std::shared_lock<std::shared_mutex> lock(m_devMutex);
    return m_hHidDevice != nullptr;
}

// ---- Opening and closing ------------------------------------------------------------------

hid_device* KDDatagramHID::Connect(const unsigned short* vids, const unsigned short* pids, unsigned int count,
                                   unsigned short* vidOut, unsigned short* pidOut) {
    if (hid_init() != 0) {
        KDLogI("%s", kLogHidInitFailed);
        return nullptr;
    }
    if (vids == nullptr || pids == nullptr) return nullptr;
    hid_device* found = nullptr;
    for (unsigned int i = 0; i < count && found == nullptr; ++i) {
        hid_device_info* devices = hid_enumerate(vids[i], pids[i]);
        KDLogI("hid_open vid:%d   pid:%d   HidsCopy==NULL?:::%p", vids[i], pids[i], static_cast<void*>(devices));
        for (hid_device_info* cur = devices; cur != nullptr && found == nullptr; cur = cur->next) {
            KDLogI("hid_open serial_number:%ls", OrEmpty(cur->serial_number));
            hid_device* dev = hid_open(vids[i], pids[i], cur->serial_number);
            KDLogI("hid_open hiddevice==NULL :: %d", dev == nullptr ? 1 : 0);
            if (dev == nullptr) continue;
            if (hid_set_nonblocking(dev, 0) != 0) {
                hid_close(dev);
                KDLogI("%s", kLogSetBlockingFailed);
                continue;
            }
            if (vidOut != nullptr) *vidOut = vids[i];
            if (pidOut != nullptr) *pidOut = pids[i];
            found = dev;
        }
        hid_free_enumeration(devices);
    }
    return found;
}

bool KDDatagramHID::FindDeviceByPidVid(int vid, int pid) {
    if (hid_init() != 0) {
        KDLogI("%s", kLogHidInitFailed);
        return false;
    }
    hid_device* dev = hid_open(static_cast<unsigned short>(vid), static_cast<unsigned short>(pid), nullptr);
    if (dev == nullptr) return false;
    hid_close(dev);
    return true;
}

bool KDDatagramHID::Init(const unsigned short* vids, const unsigned short* pids, unsigned int count,
                         unsigned short* vidOut, unsigned short* pidOut) {
    std::lock_guard<std::mutex> life(m_lifeMutex);
    if (IsOpen()) {
        KDLogI("KDDatagramHID::Init NULL != m_hHidDevice");
        return false;
    }
    // No thread of an earlier opening is left (Deinit joined them), so the objects may be
    // initialised again.
    const int fileSem = InitSyncObjects();
    KDLogI("KDDatagramHID::Init enter sem_init:%d", fileSem);

    hid_device* dev = Connect(vids, pids, count, vidOut, pidOut);
    if (dev == nullptr) {
        KDLogI("KDDatagramHID::Init NULL == hDev err");
        hid_exit();
        DestroySyncObjects();
        return false;
    }
    KDLogI("KDDatagramHID::Init: Connect");
    {
        std::unique_lock<std::shared_mutex> lock(m_devMutex);
        m_hHidDevice = dev;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_recvMutex);
        ResetReassembly();
    }
    m_bStopSendFile = 1;
    m_bReleased = 0;
    m_bReadExit = 0;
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
            std::unique_lock<std::shared_mutex> lock(m_devMutex);
            hid_close(m_hHidDevice);
            m_hHidDevice = nullptr;
        }
        hid_exit();
        DestroySyncObjects();
        return false;
    }
    return true;
}

bool KDDatagramHID::OpenForTest(hid_device* dev) {
    std::lock_guard<std::mutex> life(m_lifeMutex);
    if (dev == nullptr || IsOpen()) return false;
    InitSyncObjects();
    {
        std::unique_lock<std::shared_mutex> lock(m_devMutex);
        m_hHidDevice = dev;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_recvMutex);
        ResetReassembly();
    }
    m_bStopSendFile = 1;
    m_bReleased = 0;
    m_bReadExit = 1;  // no receive threads
    m_bDisconnected = false;
    return true;
}

bool KDDatagramHID::Deinit() {
    std::lock_guard<std::mutex> life(m_lifeMutex);
    if (!IsOpen()) return false;

    pthread_mutex_lock(&mFileMutex);
    m_nFileRet = -1;
    pthread_mutex_unlock(&mFileMutex);
    StopSendFile(0, 9, "device connection not found");

    m_bReleased = 1;
    m_bDisconnected = true;
    StopReceiveThreads();

    {
        // Waits for a Send in progress, which stops after its current report (m_bReleased).
        std::unique_lock<std::shared_mutex> lock(m_devMutex);
        hid_close(m_hHidDevice);
        m_hHidDevice = nullptr;
    }
    hid_exit();

    {
        std::lock_guard<std::recursive_mutex> lock(m_recvMutex);
        CloseFileData(false);  // an open received file is closed, a pending loss record is kept
        ResetReassembly();
    }
    // The consumer handled every report queued before it ended; anything left was pushed by
    // someone else and must not reach the next opening.
    FrameQueue* queue = FrameQueue::instance();
    while (queue->front() != nullptr) queue->pop();

    DestroySyncObjects();
    return true;
}

void KDDatagramHID::StopReceiveThreads() {
    // A read thread that is still running is stopped and joined (within one read time-out); one
    // that ended by itself after a failed read is joined here too, which reclaims it.
    if (m_bReadThreadStarted) {
        if (m_bReadExit.exchange(1) == 0) KDLogI("recethread::pthread_join(pReadThreadId)");
        pthread_join(pReadThreadId, nullptr);
        m_bReadThreadStarted = false;
    }
    // The consumer waits on `occupied`: one post after the stop flag wakes it. It handles the
    // reports still queued (each has its own post) and ends when it finds the queue empty with
    // the flag set. It is joined before the semaphore is destroyed or initialised again.
    m_bReadExit = 1;
    sem_post(&occupied);
    if (m_bConsumerThreadStarted) {
        pthread_join(pConsumerThreadId, nullptr);
        m_bConsumerThreadStarted = false;
    }
}

void KDDatagramHID::Release() { m_bReleased = 1; }

// ---- Sending -----------------------------------------------------------------------------

void KDDatagramHID::BuildReport(unsigned char* report, unsigned short cmdId, unsigned short flag,
                                const unsigned char* data, unsigned short n, unsigned long offset) {
    HidTools::SetReportId(report, 0);
    HidTools::SetCmdId(false, report, cmdId, true);
    HidTools::SetFlag(false, report, flag, true);
    HidTools::SetLength(false, report, static_cast<unsigned short>(kHeaderSize + n), true);
    HidTools::SetCheckSum(false, report, 0, true);
    HidTools::SetOffset(false, report, offset, true);
    HidTools::SetData(false, report, data, n, true);
    const unsigned short crc = HidTools::CRC16_USB(report + kReportIdSize, static_cast<int>(kHeaderSize + n));
    HidTools::SetCheckSum(false, report, crc, true);
}

bool KDDatagramHID::WriteReportLocked(const unsigned char* report) {
    const int written = hid_write(m_hHidDevice, report, kWriteReportSize);
    if (written != static_cast<int>(kWriteReportSize)) {
        KDLogI("hid_write failed::dwWriteunsigned=%d    error=%ls", written, OrEmpty(hid_error(m_hHidDevice)));
        return false;
    }
    return true;
}

bool KDDatagramHID::WriteReport(const unsigned char* report) {
    std::shared_lock<std::shared_mutex> lock(m_devMutex);
    if (m_hHidDevice == nullptr) {
        KDLogI(" KDDatagramHID::WriteReport NULL == m_hHidDevice");
        return false;
    }
    return WriteReportLocked(report);
}

bool KDDatagramHID::Send(unsigned short /*appId*/, unsigned char* data, int length, bool toFileLayer) {
    // Held for the whole message: Deinit cannot close the device under a write.
    std::shared_lock<std::shared_mutex> lock(m_devMutex);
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
        const unsigned short n = static_cast<unsigned short>(remaining < static_cast<int>(kDataSize) ? remaining : kDataSize);
        const unsigned short flag = static_cast<unsigned short>(layer | (n == remaining ? kFlagLast : 0));
        BuildReport(report, cmdId, flag, data + sent, n, static_cast<unsigned long>(sent));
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
    KDLogI("KDDatagramHID::RecvThreadFunc enter");
    hid_device* const dev = m_hHidDevice;  // fixed while this thread runs
    FrameQueue* const queue = FrameQueue::instance();
    // Cleared once: every report that is queued fills the same first 1024 bytes (any other read
    // size ends the loop), so the last byte stays zero.
    unsigned char buf[kWriteReportSize];
    memset(buf, 0, sizeof buf);
    bool failed = false;
    while (m_bReadExit == 0) {
        const int n = hid_read_timeout(dev, buf, sizeof buf, kReadTimeoutMs);
        if (n == 0) continue;
        if (n != static_cast<int>(kReadReportSize)) {
            failed = true;
            break;
        }
        queue->push(buf);
        sem_post(&occupied);
    }
    if (failed) {
        KDLogI("hid_read dwReadunsigned != 1024  break");
        OnReadFailure();
    }
    m_bReadExit = 1;
    sem_post(&occupied);  // lets the consumer drain what is queued and end
}

void KDDatagramHID::OnReadFailure() {
    if (m_bDisconnected || m_pfnDisConnect == nullptr) return;
    std::unique_ptr<KDHIDFile> lostFile;
    int received = 0;
    {
        // A copy, so that the notice is made without the reception lock.
        std::lock_guard<std::recursive_mutex> lock(m_recvMutex);
        if (m_pRecvFile != nullptr) {
            lostFile.reset(new KDHIDFile(*m_pRecvFile));
            received = static_cast<int>(m_nCurDataSize + static_cast<uint64_t>(m_pRecvFile->start_offset));
        }
    }
    if (lostFile) RecvFileData(0, lostFile.get(), received, FILEDATA_FAILED);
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
    FrameQueue* const queue = FrameQueue::instance();
    for (;;) {
        WaitOccupied();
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

bool KDDatagramHID::CheckReport(unsigned char* report, ReportHeader* header) {
    header->cmdId = HidTools::GetCmdId(false, report);
    header->flag = HidTools::GetFlag(false, report);
    header->length = HidTools::GetLength(false, report);
    const unsigned short checkSum = HidTools::GetCheckSum(false, report);
    header->offset = HidTools::GetOffset(false, report);
    // A length outside 12..1024 cannot describe a report: dropped before the CRC, which would
    // otherwise cover bytes outside the report.
    if (header->length < kMinLength || header->length > kMaxLength) {
        KDLogI("hid_read length=%d out of range  nCmdId=%d  offset=%lu", header->length, header->cmdId,
               header->offset);
        return false;
    }
    HidTools::SetCheckSum(false, report, 0, false);
    const unsigned short crc = HidTools::CRC16_USB(report, header->length);
    if (checkSum != crc || header->offset % kDataSize != 0) {
        KDLogI("hid_read checkSum=%d  crc=%d  offset=%lu", checkSum, crc, header->offset);
        return false;
    }
    return true;
}

void KDDatagramHID::HandleReport(unsigned char* report) {
    ReportHeader header;
    if (!CheckReport(report, &header)) return;
    bool fileActions;
    {
        std::lock_guard<std::recursive_mutex> lock(m_recvMutex);
        AcceptReport(report, header);
        fileActions = !m_fileOutbox.empty();
    }
    // File notices and replies queued under the lock, in order (most reports queue none: the
    // lock is not taken again for them).
    if (fileActions) FlushFileOutbox();
    DeliverPending();
}

void KDDatagramHID::AcceptReport(unsigned char* report, const ReportHeader& h) {
    const bool fileData = (h.flag & kFlagFileData) != 0;
    const uint64_t startOffset = m_pRecvFile != nullptr ? static_cast<uint64_t>(m_pRecvFile->start_offset) : 0;
    if (m_bRecving != 0) {
        // Invariant: a run's reports are of its kind (JSON or file data), carry its command id
        // and have offsets growing with no gap. A report of the other kind breaks the run: a
        // JSON message and file data never share one byte count.
        if (!fileData) {
            if (!m_bFileRun && h.cmdId == m_nCurCmdId && h.offset == m_nCurDataSize) {
                DealwithJsonData(report, h.cmdId, h.flag, h.length, h.offset);
                return;
            }
            KDLogI("jsondata:: m_nCurCmdId =%d nCmdId=%d m_nCurDataSize=%llu  nOffset=%lu", m_nCurCmdId, h.cmdId,
                   static_cast<unsigned long long>(m_nCurDataSize), h.offset);
            BreakRun();
            return;
        }
        if (m_bFileRun && h.cmdId == m_nCurCmdId && h.offset == m_nCurDataSize + startOffset) {
            DealwithFileData(report, h.cmdId, h.flag, h.length, h.offset);
            return;
        }
        KDLogI("bindata::m_nCurCmdId =%d nCmdId=%d m_nCurDataSize + start_offset=%llu  nOffset=%lu", m_nCurCmdId,
               h.cmdId, static_cast<unsigned long long>(m_nCurDataSize + startOffset), h.offset);
        BreakRun();
        return;
    }

    // Idle: only a report that can start a run is taken.
    if (!fileData) {
        if (h.offset != 0) return;  // continuation without a start
    } else if (m_lossInfo.file_name.empty() && h.offset != startOffset) {
        KDLogI("bindata_first::startOffset != nOffset:%llu:%lu", static_cast<unsigned long long>(startOffset),
               h.offset);
        // An accepted file still waiting for its first report gets data from further on: the
        // reports before it were lost. Reporting the loss (nothing received past the start) lets
        // the pad resume at once; staying silent would leave the transfer to the pad's time-out.
        // The link is in order, so reports of an earlier run never come after an announcement.
        if (m_pRecvFile != nullptr && m_pRecvFile->pFile != nullptr && h.offset > startOffset) PacketLoss(true);
        return;
    }
    m_lossInfo = LOSSFILEINFO();
    m_bRecving = 1;
    m_nCurCmdId = h.cmdId;
    m_bFileRun = fileData;
    if (fileData) {
        DealwithFileData(report, h.cmdId, h.flag, h.length, h.offset);
    } else {
        DealwithJsonData(report, h.cmdId, h.flag, h.length, h.offset);
    }
}

void KDDatagramHID::BreakRun() {
    // The break closes a file being received: in its own run, or announced and waiting while a
    // JSON run broke (the breaking report is dropped, and may be the file's first). Either way
    // the pad must hear of the loss to resume; silence leaves it to its own time-out. A file
    // whose run has not begun has received nothing: the JSON run's count is not the file's.
    const bool fileOpen = m_pRecvFile != nullptr && m_pRecvFile->pFile != nullptr;
    if (!m_bFileRun) m_nCurDataSize = 0;
    PacketLoss(fileOpen);
}

void KDDatagramHID::DealwithJsonData(unsigned char* report, unsigned short /*cmdId*/, unsigned short flag,
                                     unsigned short length, unsigned long /*offset*/) {
    const unsigned short n = static_cast<unsigned short>(length - kHeaderSize);
    const bool last = (flag & kFlagLast) != 0;
    const bool fileLayer = (flag & kFlagFileLayer) != 0;
    if (last && m_blocks.empty()) {
        // The whole message is in this report: delivered from the frame, no copy needed.
        if (n > 0) {
            m_delivery.data = report + kDataAreaOffset;
            m_delivery.length = n;
            m_delivery.fileLayer = fileLayer;
        }
        ResetReassembly();
        return;
    }
    if (m_nCurDataSize + n > kMaxJsonMessageSize) {
        KDLogI("jsondata:: message longer than %llu bytes abandoned",
               static_cast<unsigned long long>(kMaxJsonMessageSize));
        PacketLoss(false);
        return;
    }
    std::unique_ptr<KDHIDRecvBlock> block;
    if (!m_spareBlocks.empty()) {
        block = std::move(m_spareBlocks.back());
        m_spareBlocks.pop_back();
    } else {
        block.reset(new KDHIDRecvBlock);
    }
    block->size = n;
    memcpy(block->data, report + kDataAreaOffset, n);
    m_blocks.push_back(std::move(block));
    m_nCurDataSize += n;

    if (!last) return;
    m_delivery.owned.reset(GetBlocksData());
    if (m_delivery.owned) {
        m_delivery.data = m_delivery.owned.get();
        m_delivery.length = static_cast<int>(m_nCurDataSize);
        m_delivery.fileLayer = fileLayer;
    }
    ResetReassembly();
}

unsigned char* KDDatagramHID::GetBlocksData() {
    if (m_nCurDataSize == 0) return nullptr;
    unsigned char* out = new unsigned char[m_nCurDataSize];
    size_t pos = 0;
    for (const auto& block : m_blocks) {
        memcpy(out + pos, block->data, block->size);
        pos += block->size;
    }
    return out;
}

void KDDatagramHID::DeliverPending() {
    if (m_delivery.data == nullptr) return;
    Delivery delivery = std::move(m_delivery);
    m_delivery = Delivery();
    // A throwing receiver must not end reception: the exception stops here.
    try {
        if (delivery.fileLayer) {
            ParsFileData(delivery.data, delivery.length);
        } else {
            Recv(0, delivery.data, delivery.length);
        }
    } catch (const std::exception& e) {
        KDLogI("KDDatagramHID delivery exception: %s", e.what());
    } catch (...) {
        KDLogI("KDDatagramHID delivery unknown exception");
    }
}

void KDDatagramHID::ResetReassembly() {
    m_bRecving = 0;
    m_nCurCmdId = 0;
    m_bFileRun = false;
    for (auto& block : m_blocks) {
        if (m_spareBlocks.size() >= kMaxSpareBlocks) break;
        m_spareBlocks.push_back(std::move(block));
    }
    m_blocks.clear();
    m_nCurDataSize = 0;
}
