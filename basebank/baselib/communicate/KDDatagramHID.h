// The datagram link to the pad over hidapi: opening and closing, sending messages cut into
// reports, the read and consumer threads, the delivery of received messages, and the entry points
// of the file transfer. The file sender (KDFileSender) and the file receiver (KDFileReceiver, which
// also reassembles the received reports), both members, each own their state under one lock of
// their own.
#pragma once

#include "HidHandles.h"
#include "KDFileReceiver.h"
#include "KDFileSender.h"
#include "KDPrese.h"
#include "Mutex.h"
#include "Semaphore.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct hid_device_;
typedef struct hid_device_ hid_device;
class FrameQueue;

// The texts of the opened pad's USB descriptors, as it sent them (characters outside ASCII as '?').
struct HidDeviceTexts {
    std::string manufacturer;
    std::string product;
    std::string serial;
    unsigned short releaseNumber = 0;  // bcdDevice: the firmware's release
};

// States: Closed (no device, no threads), Open (read and consumer threads run), Lost (the read
// thread ended on a failed read and reported it; the consumer has ended or is ending). Init leads
// from Closed to Open, Deinit from Open or Lost to Closed; both may be called from any thread and
// are serialised against each other.
class KDDatagramHID : public KDPrese, private KDFileSender::Link, private KDFileReceiver::Link {
public:
    // The read thread blocks in its read until a report comes or the stop request wakes it
    // (ReadWake.h). Only when the process keeps the wake-up signal for itself does it read with
    // this time-out and look at its stop flag after each one.
    static constexpr int kReadTimeoutMs = 100;

    KDDatagramHID();
    ~KDDatagramHID() override;

    // Opens the first pad found among the count vendor/product pairs (tried in order), writes the
    // opened pair to vidOut/pidOut and starts the two receive threads. False if no pair opens or
    // the link is already open (the running link is then left alone).
    // textsOut (when given) gets the opened pad's descriptor texts.
    bool Init(const unsigned short* vids, const unsigned short* pids, unsigned int count, unsigned short* vidOut,
              unsigned short* pidOut, HidDeviceTexts* textsOut = nullptr);
    // The search-and-open step of Init; null when nothing opens. Leaves hidapi initialised.
    static HidDevicePtr Connect(const unsigned short* vids, const unsigned short* pids, unsigned int count,
                                unsigned short* vidOut, unsigned short* pidOut, HidDeviceTexts* textsOut = nullptr);
    // Test hook: opens the link on a device the caller opened, without starting the receive
    // threads, so that the caller drives HandleReport itself and the link's replies reach dev.
    // The link owns dev from then on (Deinit closes it); on false (dev null or the link open)
    // the caller still does.
    bool OpenForTest(hid_device* dev);

    // Closes the link: stops an outgoing transfer, joins both receive threads, closes the device.
    // False if it was not open.
    // REQUIRES: not called from the consumer thread (a delivery callback) or the read thread.
    bool Deinit() override;
    // Makes a running Send stop after its current report and later ones refuse; a transfer
    // waiting for a reply stops waiting.
    void Release() override;
    // ---- Outgoing file transfer (caller's thread) ----
    // The transfer itself is the sender's (m_sender); these calls hand over to it.

    // True from SendFile until the transfer thread has ended (or a stop was requested).
    bool IsSendingFile() override;
    // Stops the running transfer (waiting for its thread, up to a reply time-out when it waits
    // for the pad), tells the pad with a "file_stop" carrying code and message when a transfer
    // record remains, and abandons the current reception. Always true. appId is not used.
    // Called from the transfer callback it only asks the thread to stop; the thread then sends the
    // notice itself as it ends.
    bool StopSendFile(unsigned short appId, int code, const char* message) override;
    // Announces the file and starts the transfer thread, which reports through callback (statuses
    // 100 progress, 0 confirmed, 1 unreadable, 2 time-out, 3 failure). A running transfer is
    // stopped first ("file_stop" with 19). True when the announcement was written. False, with
    // nothing changed, when the link is closed, the path is null, the file is larger than
    // KDFileSender::kMaxSendFileSize, or when called from the transfer callback. appId is not used.
    // Holds the life lock while the transfer starts: Deinit cannot close the link under it.
    bool SendFile(unsigned short appId, const char* filePath, const char* fileName, bool isDir, int fileType,
                  KDSendFileCallback callback) override EXCLUDES(m_lifeMutex);
    // Sends one JSON message, cut into reports; toFileLayer sets flag bit 0x0200 on every report.
    // appId is not transmitted. True when every report was written. Runs on the caller's thread;
    // messages sent at once from several threads may interleave report by report.
    bool Send(unsigned short appId, unsigned char* data, int length, bool toFileLayer) override;

    // Writes one 1025-byte report to the open device; false (logged) when the link is closed or
    // the write is short. For senders other than Send (the file transfer thread).
    bool WriteReport(const unsigned char* report) override;

    // Thread entry points; the argument is the link.
    static void* RecvThreadFunc(void* link);          // runs on the link's read thread
    static void* RecvConsumerThreadFunc(void* link);  // runs on the link's consumer thread

    // One step of the consumer: passes one received 1024-byte report (no report id) to the
    // receiver (reassembly, file data, loss) and delivers the message it completed, if any, with
    // no lock held. The report buffer is modified (checksum field zeroed).
    // REQUIRES: called on the consumer thread; on the read thread for an application report
    // while the queue is empty (so every earlier report has been handled: the order holds); or
    // while the receive threads are not running (tests and the benchmark drive it directly).
    void HandleReport(unsigned char* report);
    // A report of the application layer (JSON, neither file data nor file layer): the pen's
    // samples, the pad's replies and events. REQUIRES: report is 1024 bytes, no report id.
    static bool IsApplicationReport(const unsigned char* report);

    // ---- File side of the receive path (incoming transfer and loss recovery) ----
    // The receiver's (m_receiver, which holds the reception state under its one lock); these
    // calls hand over to it, each taking that lock itself and making the notices and messages to
    // the pad it queued once the lock is released (PacketLoss leaves them to the consumer).
    // REQUIRES: called on the consumer thread, or while the receive threads are not running;
    // the sender's AbandonReception (PacketLoss(false)) is the one call from another thread.
    //
    // One complete file-layer message (not zero-terminated): replies for the outgoing side are
    // handed over, an announcement opens a reception and is answered; every message first closes
    // the reception in progress.
    void ParsFileData(unsigned char* message, int length) { m_receiver.ParsFileData(message, length); }
    // Stores one block of file data taken by the reassembler (runBytes: data of the run so far,
    // the block included) and ends the file when it is complete.
    void DealwithFileData(const unsigned char* data, size_t n, bool last, uint64_t runBytes) {
        m_receiver.DealwithFileData(data, n, last, runBytes);
    }
    // Closes the file being received; with lost true, records the loss (runBytes of the broken
    // run stored) and reports it.
    void CloseFileData(bool lost, uint64_t runBytes = 0) { m_receiver.CloseFileData(lost, runBytes); }
    // Abandons the current reception: CloseFileData(lost, runBytes), then ends the reassembly.
    void PacketLoss(bool lost, uint64_t runBytes = 0) { m_receiver.PacketLoss(lost, runBytes); }
    // Reports the pending loss record to the pad; nothing when none is pending.
    void SendLossFileInfo() { m_receiver.SendLossFileInfo(); }
    // Makes the queued notices and sends, in order. Consumer thread.
    void FlushFileOutbox() { m_receiver.FlushFileOutbox(); }

    // The device manager's view of the disconnect path.
    bool IsDisconnected() const { return m_bDisconnected.load(); }
    void SetDisconnected() { m_bDisconnected = true; }
    bool IsOpen() override;

protected:
    // Hand-over of a file-layer reply ("file_info_result" when infoResult, else "file_result") to
    // the outgoing side: queued and the transfer thread woken while a transfer has been started
    // since the link opened. Consumer thread.
    void HandFileReplyToSender(bool infoResult, int ret) override { m_sender.HandReply(infoResult, ret); }

private:
    // Sends a file-layer message; false when it was not written (logged where the write failed).
    // For the sender and the receiver alike.
    bool SendFileLayerText(const std::string& text) override;

    // What the sender asks of the link besides the above (KDFileSender::Link).
    bool IsReleased() const override { return m_bReleased != 0; }
    void AbandonReception() override { PacketLoss(false); }
    // What the receiver asks of the link besides the above (KDFileReceiver::Link): a received-file
    // notice to every app. Consumer thread (read thread when the pad is lost).
    void NoticeReceivedFile(KDHIDFile* file, int count, KDFILEDATATYPE type) override {
        RecvFileData(0, file, count, type);
    }

    // Delivers a completed message with no lock held: to the receiver when it is addressed to the
    // file layer, else to the apps. Consumer thread.
    void Deliver(const KDFileReceiver::Message& message);
    // Body of the read thread, and what it does after a failed read.
    void ReadLoop();
    void OnReadFailure();
    void ConsumeLoop();
    // Writes one report. REQUIRES: m_hHidDevice not null.
    bool WriteReportLocked(const unsigned char* report) REQUIRES_SHARED(m_devMutex);
    // Joins both receive threads.
    void StopReceiveThreads() REQUIRES(m_lifeMutex);
    // The device for the read thread, which uses it without the lock: it is set before the
    // thread starts and cleared only after the thread is joined.
    hid_device* DeviceOfReadThread() NO_THREAD_SAFETY_ANALYSIS { return m_hHidDevice.get(); }

public:
    // Set when the device was lost or the link closed by Deinit; cleared by a successful Init.
    std::atomic<bool> m_bDisconnected{false};

private:
    // Serialises Init and Deinit (which the timer thread and client threads may call).
    Mutex m_lifeMutex;
    // Guards m_hHidDevice: shared by writers of reports, exclusive while Init/Deinit change it.
    SharedMutex m_devMutex;
    // The read thread uses it unlocked (DeviceOfReadThread).
    HidDevicePtr m_hHidDevice GUARDED_BY(m_devMutex);

    // Received reports from the read thread to the consumer: made by the first Init (its pool
    // is large) and kept for later openings; one post of m_occupied per queued report, one more
    // to stop the consumer.
    std::unique_ptr<FrameQueue> m_frames;
    Semaphore m_occupied;

    std::atomic<int> m_bReleased{0};
    std::atomic<int> m_bReadExit{0};  // stop flag of both receive threads
    // Set by the read thread while it reads (or is about to): only then does the stopper wake it
    // (ReadWake.h), so that the wake-up never interrupts a delivery's work.
    std::atomic<bool> m_bReading{false};

    pthread_t pReadThreadId GUARDED_BY(m_lifeMutex){};
    pthread_t pConsumerThreadId GUARDED_BY(m_lifeMutex){};
    bool m_bReadThreadStarted GUARDED_BY(m_lifeMutex) = false;
    bool m_bConsumerThreadStarted GUARDED_BY(m_lifeMutex) = false;

    // The receiving side: the reassembly, the file being received, the loss record and the
    // outbox of notices under its own one lock, a leaf (never held while it calls the link).
    // Declared before the sender, which abandons its reception: destroyed after it.
    KDFileReceiver m_receiver{*this};

    // The outgoing file transfer: its record, thread, the pad's replies and stop requests under
    // its own one lock. Order: m_lifeMutex (SendFile, Deinit), then the sender's control turn,
    // then m_devMutex or the receiver's lock (its writes and AbandonReception); the sender's lock
    // itself is a leaf. Declared last: destroyed first, while the link it calls is whole.
    KDFileSender m_sender{*this};
};
