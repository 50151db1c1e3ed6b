// The outgoing file transfer of a link: the announcement, the transfer thread with its data
// reports and its waits for the pad's replies, stopping a transfer and the stop notice. All of its
// state is guarded by one lock.
#pragma once

#include "Mutex.h"
#include "baselib.h"  // KDSendFileCallback

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Record of the outgoing file transfer, made by Start. Its fields do not change once made.
struct KDHIDFileParam {
    std::string filePath;                   // local path given to SendFile
    int64_t fileSize = -1;                  // size measured at the announcement, -1 when it could not be opened
    bool isDir = false;                     // directory flag given by the client, copied into the announcement
    int fileType = 0;                       // file type given by the client
    KDSendFileCallback callback = nullptr;  // progress and final status, on the transfer thread
};

// Threads: Prepare, Start, Stop and Close on callers' threads (Stop also from the transfer
// callback), HandReply on the link's consumer thread, the transfer thread of its own.
// Lock order: the link's life lock (held by the link around Start and Close), then the control
// turn (m_controlBusy), then the link's device and reception locks (its calls below take them).
// m_mutex is a leaf: it is never held while the sender calls the link to write or abandon, joins
// its thread or runs the user's callback; a control call that lets go of it to do so keeps the
// other control calls out by the turn.
class KDFileSender {
public:
    // What the sender needs of its link; the link outlives the sender's thread.
    class Link {
    public:
        // The device is open.
        virtual bool IsOpen() = 0;
        // Released (lost or closing): no report goes out and no reply can come any more.
        virtual bool IsReleased() const = 0;
        // Writes one 1025-byte report; false (logged) when closed or short.
        virtual bool WriteReport(const unsigned char* report) = 0;
        // Sends a file-layer message; false (logged where the write failed) when not written.
        virtual bool SendFileLayerText(const std::string& text) = 0;
        // Abandons the link's current reception (a stop ends the pad's file traffic).
        virtual void AbandonReception() = 0;

    protected:
        ~Link() = default;
    };

    // What Start announces: measured and digested by Prepare, before any lock is taken.
    struct Announcement {
        KDHIDFileParam record;
        std::string name;  // announced name, for the log
        std::string text;  // the "file_info" message
    };

    // Largest file taken: the transfer counts bytes in 32 bits.
    static constexpr int64_t kMaxSendFileSize = 2147483647;
    static constexpr long kFileInfoReplyTimeoutMs = 3000;  // for "file_info_result"
    static constexpr long kFileResultTimeoutMs = 10000;    // for "file_result"
    // Replies kept for the transfer thread at most; more are dropped (a pad repeating itself).
    static constexpr size_t kMaxFileReplies = 8;

    explicit KDFileSender(Link& link) : m_link(link) {}
    // Joins a thread that is left (the link's Deinit normally has).
    ~KDFileSender();
    KDFileSender(const KDFileSender&) = delete;
    KDFileSender& operator=(const KDFileSender&) = delete;

    // True from Start until the transfer thread has ended (or a stop was requested).
    bool IsSending() const { return !m_stopped.load(); }

    // Checks and measures the file and makes the announcement. False, with nothing changed, when
    // called from the transfer callback, the link is closed, the path is null or the file is
    // larger than kMaxSendFileSize. Caller's thread, no lock held.
    bool Prepare(const char* filePath, const char* fileName, bool isDir, int fileType, KDSendFileCallback callback,
                 Announcement* out) EXCLUDES(m_mutex);
    // Stops a running transfer ("file_stop" with 19, as a failed record), starts the transfer
    // thread and writes the announcement. True when it was written.
    // REQUIRES: the caller holds the link's life lock and the link is open; not on the transfer
    // thread.
    bool Start(const Announcement& announcement) EXCLUDES(m_mutex);
    // Stops the running transfer (waiting for its thread, up to a reply time-out when it waits for
    // the pad), tells the pad with a "file_stop" when a record remains, and abandons the link's
    // reception. Called from the transfer callback it only asks the thread to stop; the thread
    // then sends the notice itself as it ends.
    void Stop(int code, const char* message) EXCLUDES(m_mutex);
    // For the link's Deinit: replies are no longer taken (a waiting thread ends as a time-out at
    // once), then Stop with code 9.
    void Close() EXCLUDES(m_mutex);
    // Consumer thread: a file-layer reply ("file_info_result" when infoResult, else
    // "file_result"), queued and the thread woken while a transfer has been started since the
    // link opened.
    void HandReply(bool infoResult, int ret) EXCLUDES(m_mutex);
    // Wakes a thread waiting for a reply, to look at the link's released state again.
    void Wake() EXCLUDES(m_mutex);

private:
    // A reply of the pad for the transfer thread.
    struct FileReply {
        bool infoResult;  // "file_info_result", else "file_result"
        int ret;
    };

    // Waits for the control turn and holds it: Start, Stop and Close run one at a time, also
    // while they let go of m_mutex to join the thread or write to the pad.
    class ControlTurn {
    public:
        explicit ControlTurn(KDFileSender& sender) EXCLUDES(sender.m_mutex);
        ~ControlTurn() EXCLUDES(m_sender.m_mutex);
        ControlTurn(const ControlTurn&) = delete;
        ControlTurn& operator=(const ControlTurn&) = delete;

    private:
        KDFileSender& m_sender;
    };

    // Holder of the turn: stops the thread, joins it, sends the notice for a record that remains
    // and abandons the reception.
    void StopInTurn(int code, const char* message) EXCLUDES(m_mutex);
    // Holder of the turn: joins the thread, if one was started, with m_mutex released.
    void JoinThread() EXCLUDES(m_mutex);
    bool SendStopNotice(const KDHIDFileParam& record, int code, const char* message);

    // Body of the transfer thread.
    void ThreadMain(const KDHIDFileParam& param, const KDHIDFileParam* record) EXCLUDES(m_mutex);
    void ThreadLoop(const KDHIDFileParam& param, const KDHIDFileParam* record) EXCLUDES(m_mutex);
    // Sends the file's data reports; returns the bytes not sent (0 when all went out).
    int64_t SendFileData(const KDHIDFileParam& param, FILE* file, unsigned short cmdId);
    // Waits up to ms for a reply of the wanted kind (others are dropped); false on time-out or
    // when the link is released (no reply can come any more). Transfer thread.
    bool WaitFileReply(bool infoResult, long ms, int* ret) EXCLUDES(m_mutex);
    // Ends the transfer: the record goes when asked and still current, no transfer runs any more.
    void EndTransfer(const KDHIDFileParam* record, bool releaseRecord) EXCLUDES(m_mutex);

    Link& m_link;

    Mutex m_mutex;
    // With m_mutex: a reply came, a stop, the turn or the thread changed hands.
    std::condition_variable_any m_changed;
    // A control call is under way (it may have let go of m_mutex).
    bool m_controlBusy GUARDED_BY(m_mutex) = false;
    // The transfer thread, started and not yet joined; moved out by the joiner.
    std::thread m_thread GUARDED_BY(m_mutex);
    // The current transfer; it stays after a refused result (Failed) or a stop during the data
    // (Stopped) for the next Start or Stop to report.
    std::unique_ptr<KDHIDFileParam> m_record GUARDED_BY(m_mutex);
    // -1 until a transfer starts after opening (Close sets it back): replies are not taken;
    // 1 while waiting for "file_info_result", 2 while waiting for "file_result", else the "ret"
    // of the reply taken.
    int m_replyState GUARDED_BY(m_mutex) = -1;
    std::vector<FileReply> m_replies GUARDED_BY(m_mutex);  // replies not yet taken
    // A stop asked from the transfer callback, for the thread to report as it ends.
    bool m_selfStop GUARDED_BY(m_mutex) = false;
    int m_selfStopCode GUARDED_BY(m_mutex) = 0;
    std::string m_selfStopMsg GUARDED_BY(m_mutex);
    // True when no file is being sent. Written under m_mutex; read without it by the data loop
    // and IsSending.
    std::atomic<bool> m_stopped{true};
};
