// The receiving side of a link: the reassembly of received reports, the incoming file transfer
// (the pad's announcements, storing file data, the digest check, closing and abandoning a
// reception, the loss report) and the received-file notices. All of its state is guarded by one
// lock.
#pragma once

#include "KDHIDFile.h"
#include "Mutex.h"
#include "Reassembler.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Json {
class Value;
}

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

// Threads: TakeReport, ParsFileData and the file steps on the link's consumer thread (or on the
// caller's thread while the receive threads are not running: tests and the benchmark drive
// them); PacketLoss also from the thread that stops an outgoing transfer; ReportDeviceLost on the
// read thread; Reset and Close from the link's Init and Deinit.
// m_mutex is a leaf: it is never held while the receiver calls its link (notices, messages to
// the pad, replies for the outgoing side). What the steps produce for the apps and the pad is
// queued in the outbox under the lock and made by FlushFileOutbox, in order, once it is released.
class KDFileReceiver {
public:
    // What the receiver needs of its link; the link outlives the receiver.
    class Link {
    public:
        // Sends a file-layer message; false (logged where the write failed) when not written.
        virtual bool SendFileLayerText(const std::string& text) = 0;
        // Hands a file-layer reply ("file_info_result" when infoResult, else "file_result") to
        // the outgoing side. Consumer thread.
        virtual void HandFileReplyToSender(bool infoResult, int ret) = 0;
        // Tells the apps about a received file (count: bytes present). Consumer thread, or the
        // read thread when the pad is lost.
        virtual void NoticeReceivedFile(KDHIDFile* file, int count, KDFILEDATATYPE type) = 0;

    protected:
        ~Link() = default;
    };

    // A complete message for the link to deliver; data is null when there is none. It points into
    // the receiver's delivery buffer (a reassembled message, valid until the next TakeReport) or,
    // for a message carried whole by one report, into that report.
    struct Message {
        unsigned char* data = nullptr;
        int length = 0;
        bool fileLayer = false;  // addressed to the file layer (ParsFileData), else to the apps
    };

    explicit KDFileReceiver(Link& link) : m_link(link) {}
    KDFileReceiver(const KDFileReceiver&) = delete;
    KDFileReceiver& operator=(const KDFileReceiver&) = delete;

    // One step of the consumer: passes one received 1024-byte report (no report id) through the
    // reassembler and acts on its outcome (file data is stored, a loss closes the file and
    // queues its report), makes what was queued, and returns the message the report completed.
    // The report buffer is modified (checksum field zeroed).
    Message TakeReport(unsigned char* report) EXCLUDES(m_mutex);

    // Received files go below LibraryDirs' data root, one subdirectory per file type.
    //
    // One complete file-layer message (not zero-terminated): replies for the outgoing side are
    // handed over, an announcement opens a reception and is answered; every message first closes
    // the reception in progress.
    void ParsFileData(unsigned char* message, int length) EXCLUDES(m_mutex);
    // Stores one block of file data taken by the reassembler (runBytes: data of the run so far,
    // the block included) and ends the file when it is complete.
    void DealwithFileData(const unsigned char* data, size_t n, bool last, uint64_t runBytes) EXCLUDES(m_mutex);
    // Closes the file being received; with lost true, records the loss (runBytes of the broken
    // run stored) and reports it.
    void CloseFileData(bool lost, uint64_t runBytes = 0) EXCLUDES(m_mutex);
    // Sends the loss report for the pending loss record; nothing when none is pending.
    void SendLossFileInfo() EXCLUDES(m_mutex);
    // Abandons the current reception: CloseFileData(lost, runBytes), then ends the reassembly.
    // Any thread (the sender's stop calls it with false, which makes nothing); a loss report it
    // queues goes out with what the consumer makes after its next report.
    void PacketLoss(bool lost, uint64_t runBytes = 0) EXCLUDES(m_mutex);
    // Makes the queued notices and sends, in order. Consumer thread.
    void FlushFileOutbox() EXCLUDES(m_mutex);

    // The link opens: the reassembly starts afresh.
    void Reset() EXCLUDES(m_mutex);
    // The link closes (its receive threads have ended): an open received file is closed without a
    // loss report, a pending loss record is kept, the reassembly ends.
    void Close() EXCLUDES(m_mutex);
    // Read thread, the pad is lost: a file being received gets its failed notice.
    void ReportDeviceLost() EXCLUDES(m_mutex);

private:
    // What the receive side owes the apps and the pad once the lock is released.
    struct FileAction {
        enum Kind { kNotice, kSend, kVerify };
        Kind kind = kNotice;
        std::shared_ptr<KDHIDFile> file;           // kNotice, kVerify: the file described (no handle)
        int count = 0;                             // kNotice, kVerify: bytes of the file present
        KDFILEDATATYPE type = FILEDATA_RECEIVING;  // kNotice
        std::string text;                          // kSend: file-layer message for the pad
    };

    // Feeds one report to the reassembler and acts on the outcome; a completed message is noted
    // in *message.
    void FeedLocked(unsigned char* report, Message* message) REQUIRES(m_mutex);
    const char* OpenAnnouncedFile(const Json::Value& announcement) REQUIRES(m_mutex);
    void DealwithFileDataLocked(const unsigned char* data, size_t n, bool last, uint64_t runBytes) REQUIRES(m_mutex);
    void CloseFileDataLocked(bool lost, uint64_t runBytes = 0) REQUIRES(m_mutex);
    void PacketLossLocked(bool lost, uint64_t runBytes = 0) REQUIRES(m_mutex);
    void SendLossFileInfoLocked() REQUIRES(m_mutex);
    void QueueNotice(KDFILEDATATYPE type, int64_t received) REQUIRES(m_mutex);
    // Digest check of a completed file, its notice and the "file_result" reply. Consumer thread,
    // m_mutex not held.
    void VerifyReceivedFile(KDHIDFile* file, int count);

    Link& m_link;

    // Reception state (consumer thread, the sender's stop, the link's Init and Deinit).
    Mutex m_mutex;
    Reassembler m_reassembler GUARDED_BY(m_mutex);
    std::unique_ptr<KDHIDFile> m_pRecvFile GUARDED_BY(m_mutex);
    // m_pRecvFile described for notices (no handle).
    std::shared_ptr<KDHIDFile> m_pRecvNotice GUARDED_BY(m_mutex);
    LOSSFILEINFO m_lossInfo GUARDED_BY(m_mutex);
    std::vector<FileAction> m_fileOutbox GUARDED_BY(m_mutex);  // made by FlushFileOutbox, in order

    // Owned by the consumer thread (or the direct caller of TakeReport): a reassembled message
    // moved out of the reassembler for its delivery, where a reset from another thread (the
    // sender's stop) cannot touch it.
    std::vector<unsigned char> m_deliveryBuffer;
};
