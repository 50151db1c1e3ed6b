// The datagram link to the pad over hidapi: opening and closing, sending messages cut into
// reports, the read and consumer threads, acceptance and reassembly of received reports, and the
// entry points of the file transfer.
#pragma once

#include "KDPrese.h"

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

struct hid_device_;
typedef struct hid_device_ hid_device;
struct KDHIDRecvBlock;

// Process-wide synchronisation objects of the link (so there is one link per process). All four
// are initialised by a successful Init and destroyed by Deinit once no thread uses them.
extern sem_t occupied;             // reports pushed into FrameQueue and not yet taken
extern sem_t pFileSem;             // replies for the outgoing file transfer
extern pthread_mutex_t mFileMutex;  // guards m_nFileRet
extern pthread_mutex_t mTaskMutex;  // no other use

// Record of an incoming file reception that broke; pending while file_name is not empty.
struct LOSSFILEINFO {
    std::string file_name;
    std::string file_type = "0";
    int64_t start_offset = 0;  // offset at which the broken reception had started
    int64_t cur_offset = 0;    // bytes stored by it beyond start_offset

    LOSSFILEINFO() = default;
    LOSSFILEINFO(std::string name, std::string type, int64_t start, int64_t cur)
        : file_name(std::move(name)), file_type(std::move(type)), start_offset(start), cur_offset(cur) {}
    LOSSFILEINFO(const LOSSFILEINFO&) = default;
    LOSSFILEINFO& operator=(const LOSSFILEINFO&) = default;
    LOSSFILEINFO& operator=(LOSSFILEINFO&&) = default;
};

// Record of the outgoing file transfer.
struct KDHIDFileParam {
    std::string filePath;
    int64_t fileSize = -1;
    bool isDir = false;
    int fileType = 0;
    KDSendFileCallback callback = nullptr;
};

// States: Closed (no device, no threads), Open (read and consumer threads run), Lost (the read
// thread ended on a failed read and reported it; the consumer has ended or is ending). Init leads
// from Closed to Open, Deinit from Open or Lost to Closed; both may be called from any thread and
// are serialised against each other.
class KDDatagramHID : public KDPrese {
public:
    static constexpr int kReadTimeoutMs = 100;
    // Largest application or file-layer JSON message accepted from the pad. The offset field
    // would allow 4 GiB; the pad's messages are small, and a run that grows past this is
    // abandoned rather than held in memory.
    static constexpr uint64_t kMaxJsonMessageSize = 16u * 1024 * 1024;

    KDDatagramHID();
    ~KDDatagramHID() override;

    // Opens the first pad found among the count vendor/product pairs (tried in order), writes the
    // opened pair to vidOut/pidOut and starts the two receive threads. False if no pair opens or
    // the link is already open (the running link is then left alone).
    bool Init(const unsigned short* vids, const unsigned short* pids, unsigned int count,
              unsigned short* vidOut, unsigned short* pidOut);
    // The search-and-open step of Init; null when nothing opens. Leaves hidapi initialised.
    static hid_device* Connect(const unsigned short* vids, const unsigned short* pids, unsigned int count,
                               unsigned short* vidOut, unsigned short* pidOut);
    // True if a device with this pair can be opened (it is closed again at once).
    static bool FindDeviceByPidVid(int vid, int pid);
    // Test hook: opens the link on a device the caller opened, without starting the receive
    // threads, so that the caller drives HandleReport itself and the link's replies reach dev.
    // Deinit closes it as usual. False if dev is null or the link is open.
    bool OpenForTest(hid_device* dev);

    // Closes the link: stops an outgoing transfer, joins both receive threads, closes the device.
    // False if it was not open.
    // REQUIRES: not called from the consumer thread (a delivery callback) or the read thread.
    bool Deinit() override;
    // Makes a running Send stop after its current report and later ones refuse.
    void Release() override;
    bool IsSendingFile() override;
    bool StopSendFile(unsigned short appId, int code, const char* message) override;
    bool SendFile(unsigned short appId, const char* filePath, const char* fileName, bool isDir,
                  int fileType, KDSendFileCallback callback) override;
    // Sends one JSON message, cut into reports; toFileLayer sets flag bit 0x0200 on every report.
    // appId is not transmitted. True when every report was written. Runs on the caller's thread;
    // messages sent at once from several threads may interleave report by report.
    bool Send(unsigned short appId, unsigned char* data, int length, bool toFileLayer) override;

    // Fills a 1025-byte report (report id first) as every sender builds it: header, n data bytes
    // (the rest of the data area zeroed), then the CRC over the 12 + n bytes after the report id.
    // REQUIRES: n <= 1012.
    static void BuildReport(unsigned char* report, unsigned short cmdId, unsigned short flag,
                            const unsigned char* data, unsigned short n, unsigned long offset);
    // Writes one 1025-byte report to the open device; false (logged) when the link is closed or
    // the write is short. For senders other than Send (the file transfer thread).
    bool WriteReport(const unsigned char* report);

    // Thread entry points; the argument is the link.
    static void* RecvThreadFunc(void* link);          // runs on the link's read thread
    static void* RecvConsumerThreadFunc(void* link);  // runs on the link's consumer thread

    // One step of the consumer: checks one received 1024-byte report (no report id) in place,
    // applies the acceptance rules, reassembles, and delivers a completed message (after
    // releasing the reception lock). The report buffer is modified (checksum field zeroed).
    // REQUIRES: called on the consumer thread, or while the receive threads are not running
    // (tests and the benchmark drive it directly).
    void HandleReport(unsigned char* report);

    // Appends one accepted JSON report; when it is the last one, the completed message is handed
    // to the consumer for delivery. REQUIRES: m_recvMutex held.
    void DealwithJsonData(unsigned char* report, unsigned short cmdId, unsigned short flag,
                          unsigned short length, unsigned long offset);
    // The blocks concatenated, m_nCurDataSize bytes (new[]; the caller frees it); null when empty.
    // REQUIRES: m_recvMutex held.
    unsigned char* GetBlocksData();

    // File side of the receive path (incoming transfer and loss recovery). Each takes m_recvMutex
    // itself; it is recursive so they may also be called with it held.
    void ParsFileData(unsigned char* message, int length);
    void DealwithFileData(unsigned char* report, unsigned short cmdId, unsigned short flag,
                          unsigned short length, unsigned long offset);
    void CloseFileData(bool lost);
    void PacketLoss(bool lost);
    void SendLossFileInfo();

    // The device manager's view of the disconnect path.
    bool IsDisconnected() const { return m_bDisconnected.load(); }
    void SetDisconnected() { m_bDisconnected = true; }
    bool IsOpen();

protected:
    // Hand-over of a file-layer reply ("file_info_result", "file_result") to the outgoing side.
    void HandFileReplyToSender(int ret);

private:
    struct ReportHeader {
        unsigned short cmdId;
        unsigned short flag;
        unsigned short length;
        unsigned long offset;
    };
    // A completed message waiting to be delivered by the consumer outside the reception lock.
    // data points into `owned` (a reassembled message) or, for a message carried whole by one
    // report, into that report's frame, which stays valid until HandleReport returns.
    struct Delivery {
        std::unique_ptr<unsigned char[]> owned;
        unsigned char* data = nullptr;
        int length = 0;
        bool fileLayer = false;
    };
    // Blocks kept for reuse, so that reassembly does not allocate per report.
    static constexpr size_t kMaxSpareBlocks = 64;

    // Reads and checks the header; false (logged) for a bad length, checksum or offset.
    static bool CheckReport(unsigned char* report, ReportHeader* header);
    // Applies the acceptance rules to a checked report. REQUIRES: m_recvMutex held.
    void AcceptReport(unsigned char* report, const ReportHeader& header);
    // Delivers m_delivery, if any. Consumer thread, m_recvMutex not held.
    void DeliverPending();
    // Ends the current reassembly. REQUIRES: m_recvMutex held.
    void ResetReassembly();
    // Body of the read thread, and what it does after a failed read.
    void ReadLoop();
    void OnReadFailure();
    void ConsumeLoop();
    // Writes one report. REQUIRES: m_devMutex held (shared) and m_hHidDevice not null.
    bool WriteReportLocked(const unsigned char* report);
    // Joins both receive threads. REQUIRES: m_lifeMutex held.
    void StopReceiveThreads();

public:
    // Set when the device was lost or the link closed by Deinit; cleared by a successful Init.
    std::atomic<bool> m_bDisconnected{false};

private:
    // Serialises Init and Deinit (which the timer thread and client threads may call).
    std::mutex m_lifeMutex;
    // Guards m_hHidDevice: shared by writers of reports, exclusive while Init/Deinit change it.
    std::shared_mutex m_devMutex;
    hid_device* m_hHidDevice = nullptr;  // guarded by m_devMutex; the read thread uses it unlocked
                                         // (it is set before the thread starts and cleared after
                                         // it is joined)

    // Reception state: guarded by m_recvMutex (consumer thread, StopSendFile's caller, Deinit).
    std::recursive_mutex m_recvMutex;
    int m_bRecving = 0;
    unsigned short m_nCurCmdId = 0;
    bool m_bFileRun = false;  // the run being received is file data (else a JSON message)
    std::vector<std::unique_ptr<KDHIDRecvBlock>> m_blocks;
    std::vector<std::unique_ptr<KDHIDRecvBlock>> m_spareBlocks;  // at most kMaxSpareBlocks
    uint64_t m_nCurDataSize = 0;
    KDHIDFile* m_pRecvFile = nullptr;  // owned
    LOSSFILEINFO m_lossInfo;

    Delivery m_delivery;  // owned by the consumer thread (or the direct caller of HandleReport)

    std::atomic<int> m_bReleased{0};
    std::atomic<int> m_bStopSendFile{1};  // 1 when no file is being sent
    std::atomic<int> m_bReadExit{0};      // stop flag of both receive threads

    // Thread handles: guarded by m_lifeMutex.
    pthread_t pReadThreadId{};
    pthread_t pConsumerThreadId{};
    bool m_bReadThreadStarted = false;
    bool m_bConsumerThreadStarted = false;

    // Outgoing file transfer.
    pthread_t pFileThreadId{};
    int m_nFileRet = -1;                    // guarded by mFileMutex (while it exists)
    KDHIDFileParam* m_pSendFile = nullptr;  // owned
};
