// The outgoing file transfer: preparing and starting it, stopping it, the transfer thread with its
// data reports and its waits for the pad's replies. The states are described at the top of
// KDDatagramHIDSendFile.cpp, the link's entry points.
#include "KDFileSender.h"

#include "File.h"
#include "HidReportFormat.h"
#include "HidTools.h"
#include "JsonText.h"
#include "Owners.h"
#include "ThreadUtils.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

using namespace hidreport;

namespace {

// Set on a transfer thread to its sender: calls made from the transfer callback are recognised
// by it (the thread cannot wait for itself).
thread_local const KDFileSender* t_transferSender = nullptr;

// Statuses of the transfer callback.
constexpr int kStatusProgress = 100;
constexpr int kStatusConfirmed = 0;
constexpr int kStatusUnreadable = 1;
constexpr int kStatusTimeout = 2;
constexpr int kStatusFailed = 3;

constexpr size_t kFileReadBuffer = 64 * 1024;

using jsontext::AppendEscaped;

// Size of the file in bytes, -1 when it cannot be opened for reading.
int64_t MeasureFile(const char* path) {
    FilePtr f(fopen(path, "rb"));
    if (!f) return -1;
    return fseeko(f.get(), 0, SEEK_END) == 0 ? static_cast<int64_t>(ftello(f.get())) : -1;
}

// The announcement, members in the order and spelling the pad expects.
std::string AnnouncementText(const std::string& name, int64_t size, bool isDir, const std::string& md5, int fileType) {
    std::string text = "{\"func\":\"file_info\", \"file_name\":\"";
    AppendEscaped(&text, name);
    text += "\", \"file_size\":\"" + std::to_string(size);
    text += "\",\"isDir\":\"";
    text += isDir ? "1" : "0";
    text += "\",\"md5\":\"";
    AppendEscaped(&text, md5);
    text += "\",\"file_type\":\"" + std::to_string(fileType) + "\"}";
    return text;
}

void Notify(KDSendFileCallback callback, int status, long sent, long total) {
    if (callback != nullptr) callback(status, sent, total);
}

}  // namespace

KDFileSender::~KDFileSender() {
    {
        MutexLock lock(m_mutex);
        m_replyState = -1;
        m_stopped = true;
    }
    m_changed.notify_all();
    JoinThread();
}

// ---- Control: Start, Stop, Close (callers' threads) ----------------------------------------

KDFileSender::ControlTurn::ControlTurn(KDFileSender& sender) : m_sender(sender) {
    MutexLock lock(sender.m_mutex);
    while (sender.m_controlBusy) sender.m_changed.wait(sender.m_mutex);
    sender.m_controlBusy = true;
}

KDFileSender::ControlTurn::~ControlTurn() {
    {
        MutexLock lock(m_sender.m_mutex);
        m_sender.m_controlBusy = false;
    }
    m_sender.m_changed.notify_all();
}

bool KDFileSender::Prepare(const char* filePath, const char* fileName, bool isDir, int fileType,
                           KDSendFileCallback callback, Announcement* out) {
    if (t_transferSender == this) {
        KDLogI("KDDatagramHID::SendFile refused: called from the transfer callback");
        return false;
    }
    if (!m_link.IsOpen()) return false;
    if (filePath == nullptr) {
        KDLogI("KDDatagramHID::SendFile NULL == filePath");
        return false;
    }
    // Measured before anything changes: a file the transfer cannot count is refused outright and
    // a running transfer goes on.
    const int64_t size = MeasureFile(filePath);
    if (size > kMaxSendFileSize) {
        KDLogI("KDDatagramHID::SendFile %s refused: %lld bytes, more than %lld", filePath, static_cast<long long>(size),
               static_cast<long long>(kMaxSendFileSize));
        return false;
    }
    out->name = (fileName != nullptr && fileName[0] != '\0') ? std::string(fileName)
                                                             : toolkit::File::GetFileNameFromPath(filePath);
    out->text = AnnouncementText(out->name, size, isDir, toolkit::File::FileDigest(filePath), fileType);
    out->record = KDHIDFileParam{filePath, size, isDir, fileType, callback};
    return true;
}

bool KDFileSender::Start(const Announcement& announcement) {
    ControlTurn turn(*this);
    bool stop = IsSending();
    if (!stop) {
        JoinThread();  // an ended thread is reclaimed; its record may remain (Failed)
        MutexLock lock(m_mutex);
        stop = m_record != nullptr;
    }
    if (stop) StopInTurn(KD_ERR_CANCEL, "cancel operation");

    const KDHIDFileParam& param = announcement.record;
    {
        MutexLock lock(m_mutex);
        // Replies that came after an earlier transfer ended must not satisfy this one's waits. The
        // state is set before the announcement goes out: the pad may answer before the thread runs.
        m_replies.clear();
        m_replyState = 1;
        m_selfStop = false;
        m_record = std::make_unique<KDHIDFileParam>(param);
        m_stopped = false;
        try {
            m_thread = std::thread(&KDFileSender::ThreadMain, this, param, m_record.get());
        } catch (const std::system_error&) {
            KDLogI("KDDatagramHID::SendFile pthread_create failed");
            m_stopped = true;
            m_record.reset();
            return false;
        }
    }
    KDLogI("KDDatagramHID::SendFile %s as \"%s\": %lld bytes", param.filePath.c_str(), announcement.name.c_str(),
           static_cast<long long>(param.fileSize));
    // Written in the turn: a stop cannot come between the thread's start and its announcement.
    // A failed announcement does not stop the thread: it ends by its time-out (status 2).
    return m_link.SendFileLayerText(announcement.text);
}

void KDFileSender::Stop(int code, const char* message) {
    const char* msg = message != nullptr ? message : "";
    if (t_transferSender == this) {
        // From the transfer callback: the thread leaves its data loop and, as it ends, sends the
        // notice for its record itself.
        {
            MutexLock lock(m_mutex);
            m_selfStop = true;
            m_selfStopCode = code;
            m_selfStopMsg = msg;
            m_stopped = true;
        }
        m_link.AbandonReception();
        return;
    }
    ControlTurn turn(*this);
    StopInTurn(code, msg);
}

void KDFileSender::Close() {
    {
        MutexLock lock(m_mutex);
        m_replyState = -1;
    }
    m_changed.notify_all();
    Stop(9, "device connection not found");
}

void KDFileSender::StopInTurn(int code, const char* message) {
    // A thread in its data loop leaves it before the next report and ends without a status; one
    // waiting for a reply goes on until the reply or its time-out.
    {
        MutexLock lock(m_mutex);
        m_stopped = true;
    }
    JoinThread();
    std::unique_ptr<KDHIDFileParam> record;
    {
        MutexLock lock(m_mutex);
        record = std::move(m_record);
    }
    if (record != nullptr) SendStopNotice(*record, code, message);
    m_link.AbandonReception();
}

void KDFileSender::JoinThread() {
    // The holder of the turn (or the destructor) is the only joiner; the thread needs m_mutex to
    // end, so it is joined with the lock released.
    std::thread thread;
    {
        MutexLock lock(m_mutex);
        thread = std::move(m_thread);
    }
    if (thread.joinable()) thread.join();
}

bool KDFileSender::SendStopNotice(const KDHIDFileParam& record, int code, const char* message) {
    std::string text = "{\"func\":\"file_stop\", \"file_name\":\"";
    AppendEscaped(&text, record.filePath);
    text += "\",\"isDir\":\"";
    text += record.isDir ? "1" : "0";
    text += "\",\"file_type\":\"" + std::to_string(record.fileType);
    text += "\",\"ret\":\"" + std::to_string(code);
    text += "\",\"msg\":\"";
    AppendEscaped(&text, message);
    text += "\"}";
    // A failure is logged where the write failed.
    const bool sent = m_link.SendFileLayerText(text);
    if (sent) KDLogI("KDDatagramHID::StopSendFile %s ret=%d: file_stop sent", record.filePath.c_str(), code);
    return sent;
}

// ---- Replies (consumer thread) ---------------------------------------------------------------

void KDFileSender::HandReply(bool infoResult, int ret) {
    {
        MutexLock lock(m_mutex);
        if (m_replyState == -1) return;  // no transfer since the link opened, or Close stopped taking replies
        if (m_replies.size() >= kMaxFileReplies) {
            KDLogI("ParsFileData:: reply dropped: %zu replies not taken yet", m_replies.size());
            return;
        }
        m_replies.push_back(FileReply{infoResult, ret});
    }
    m_changed.notify_all();
}

void KDFileSender::Wake() {
    {
        // Taken so that a waiter between its checks and its wait does not miss the wake-up.
        MutexLock lock(m_mutex);
    }
    m_changed.notify_all();
}

// ---- The transfer thread -------------------------------------------------------------------

void KDFileSender::ThreadMain(const KDHIDFileParam& param, const KDHIDFileParam* record) {
    // Runs on the link's transfer thread.
    ThreadUtils::NameThisThread("file-send");
    t_transferSender = this;
    try {
        ThreadLoop(param, record);
    } catch (const std::exception& e) {
        KDLogI("KDDatagramHID::FileThreadFunc exception: %s", e.what());
    } catch (...) {
        KDLogI("KDDatagramHID::FileThreadFunc unknown exception");
    }
    try {
        // A stop asked from the callback: the record, still this transfer's, is reported here. A
        // stopper on another thread joins this one before it looks for a record: one notice.
        std::unique_ptr<KDHIDFileParam> stopped;
        int code = 0;
        std::string msg;
        {
            MutexLock lock(m_mutex);
            if (m_selfStop && m_record != nullptr && m_record.get() == record) {
                stopped = std::move(m_record);
                code = m_selfStopCode;
                msg = m_selfStopMsg;
            }
        }
        if (stopped != nullptr) SendStopNotice(*stopped, code, msg.c_str());
    } catch (...) {
        KDLogI("KDDatagramHID::FileThreadFunc stop notice failed");
    }
    {
        MutexLock lock(m_mutex);
        m_stopped = true;
    }
    t_transferSender = nullptr;
}

void KDFileSender::EndTransfer(const KDHIDFileParam* record, bool releaseRecord) {
    MutexLock lock(m_mutex);
    if (releaseRecord && m_record != nullptr && m_record.get() == record) m_record.reset();
    m_stopped = true;
}

void KDFileSender::ThreadLoop(const KDHIDFileParam& param, const KDHIDFileParam* record) {
    const char* path = param.filePath.c_str();
    // Ends the transfer with a final status: no transfer runs any more once it is reported.
    auto finish = [&](int status, bool releaseRecord) {
        EndTransfer(record, releaseRecord);
        Notify(param.callback, status, 0, 0);
    };

    int ret = 0;
    if (!WaitFileReply(true, kFileInfoReplyTimeoutMs, &ret)) {
        KDLogI("FileThreadFunc:: no file_info_result for %s", path);
        finish(kStatusTimeout, true);
        return;
    }
    if (ret != 0) {
        KDLogI("FileThreadFunc:: file_info of %s refused: ret=%d", path, ret);
        finish(kStatusFailed, true);
        return;
    }
    if (m_stopped) return;  // stopped while announced: the stopper sends the notice

    FilePtr file(fopen(path, "rb"));
    if (!file) {
        KDLogI("FileThreadFunc:: fopen %s failed: errno=%d", path, errno);
        finish(kStatusUnreadable, true);
        return;
    }
    const unsigned short cmdId = HidTools::GetGlobalCmdId();
    if (cmdId == 0) {
        KDLogI("FileThreadFunc:: newCmdId == 0");
        finish(kStatusFailed, true);
        return;
    }
    const int64_t remaining = SendFileData(param, file.get(), cmdId);
    file.reset();
    if (m_stopped) {
        KDLogI("FileThreadFunc:: %s stopped", path);
        return;  // the record is the stopper's
    }
    if (remaining != 0) {
        // The pad may still answer: a second final status follows.
        KDLogI("FileThreadFunc:: %s: %lld bytes not sent", path, static_cast<long long>(remaining));
        Notify(param.callback, kStatusFailed, 0, 0);
    }

    {
        MutexLock lock(m_mutex);
        if (m_replyState != -1) m_replyState = 2;  // -1: the link is closing and no reply will be taken
    }
    if (!WaitFileReply(false, kFileResultTimeoutMs, &ret)) {
        KDLogI("FileThreadFunc:: no file_result for %s", path);
        finish(kStatusTimeout, true);
        return;
    }
    if (ret != 0) {
        KDLogI("FileThreadFunc:: file_result of %s: ret=%d", path, ret);
        finish(kStatusFailed, false);  // the record stays for the stop notice
        return;
    }
    KDLogI("FileThreadFunc:: %s confirmed", path);
    finish(kStatusConfirmed, true);
}

int64_t KDFileSender::SendFileData(const KDHIDFileParam& param, FILE* file, unsigned short cmdId) {
    setvbuf(file, nullptr, _IOFBF, kFileReadBuffer);
    const int64_t size = param.fileSize;
    int64_t remaining = size;
    unsigned char data[kDataSize];
    unsigned char report[kWriteReportSize];
    // Invariant: offsets grow by 1012 with no gap; only the report that completes the file (or
    // meets its end early) carries the last-report flag.
    while (remaining > 0 && !m_link.IsReleased() && !m_stopped) {
        const size_t want = remaining < static_cast<int64_t>(kDataSize) ? static_cast<size_t>(remaining) : kDataSize;
        const size_t n = fread(data, 1, want, file);
        if (n == 0) break;
        const bool more = remaining > static_cast<int64_t>(n) && n == want && feof(file) == 0;
        const unsigned short flag = more ? kFlagFileData : static_cast<unsigned short>(kFlagFileData | kFlagLast);
        HidTools::BuildReport(report, cmdId, flag, data, static_cast<unsigned short>(n),
                              static_cast<unsigned long>(size - remaining));
        if (!m_link.WriteReport(report)) break;
        remaining -= static_cast<int64_t>(n);
        Notify(param.callback, kStatusProgress, static_cast<long>(size - remaining), static_cast<long>(size));
    }
    return remaining;
}

bool KDFileSender::WaitFileReply(bool infoResult, long ms, int* ret) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    MutexLock lock(m_mutex);
    for (;;) {
        while (!m_replies.empty()) {
            const FileReply reply = m_replies.front();
            m_replies.erase(m_replies.begin());
            if (reply.infoResult == infoResult) {
                m_replyState = reply.ret;
                *ret = reply.ret;
                return true;
            }
            KDLogI("FileThreadFunc:: %s (ret=%d) ignored while waiting for %s",
                   reply.infoResult ? "file_info_result" : "file_result", reply.ret,
                   infoResult ? "file_info_result" : "file_result");
        }
        // No reply can come once the link is released (device lost or closing) or Close has
        // stopped taking them: the wait ends as a time-out at once.
        if (m_link.IsReleased() || m_replyState == -1) return false;
        if (m_changed.wait_until(m_mutex, deadline) == std::cv_status::timeout && m_replies.empty()) {
            return false;
        }
    }
}
