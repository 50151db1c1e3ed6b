// The link's outgoing file transfer: the announcement, the transfer thread with its data reports
// and its waits for the pad's replies, stopping a transfer and the stop notice.
//
// States: Idle (no record) -> Announced (thread waits for "file_info_result") -> Sending (data
// reports) -> Confirming (waits for "file_result") -> Idle; a refused result leaves the record
// (Failed) for the next SendFile or StopSendFile to report with a "file_stop"; a stop during the
// data leaves it to the stopper (Stopped).
#include "KDDatagramHID.h"

#include "File.h"
#include "HidReportFormat.h"
#include "HidTools.h"
#include "JsonText.h"
#include "baselib.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

using namespace hidreport;

// What the transfer thread is started with; the thread owns it.
struct KDDatagramHID::FileThreadArgs {
    KDDatagramHID* link;
    KDHIDFileParam param;    // the thread's own copy of the record's fields
    KDHIDFileParam* record;  // the link's record of this transfer (compared, never read)
};

namespace {

// Set on a transfer thread to its link: calls made from the transfer callback are recognised by
// it (the thread cannot wait for itself).
thread_local const KDDatagramHID* t_transferLink = nullptr;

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
std::string AnnouncementText(const std::string& name, int64_t size, bool isDir, const std::string& md5,
                             int fileType) {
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

bool KDDatagramHID::IsSendingFile() { return m_bStopSendFile == 0; }

bool KDDatagramHID::SendFile(unsigned short /*appId*/, const char* filePath, const char* fileName, bool isDir,
                             int fileType, KDSendFileCallback callback) {
    if (t_transferLink == this) {
        KDLogI("KDDatagramHID::SendFile refused: called from the transfer callback");
        return false;
    }
    if (!IsOpen()) return false;
    if (filePath == nullptr) {
        KDLogI("KDDatagramHID::SendFile NULL == filePath");
        return false;
    }
    // Measured before anything changes: a file the transfer cannot count is refused outright and
    // a running transfer goes on.
    const int64_t size = MeasureFile(filePath);
    if (size > kMaxSendFileSize) {
        KDLogI("KDDatagramHID::SendFile %s refused: %lld bytes, more than %lld", filePath,
               static_cast<long long>(size), static_cast<long long>(kMaxSendFileSize));
        return false;
    }
    const std::string name = (fileName != nullptr && fileName[0] != '\0')
                                 ? std::string(fileName)
                                 : toolkit::File::GetFileNameFromPath(filePath);
    const std::string md5 = toolkit::File::FileDigest(filePath);
    const std::string text = AnnouncementText(name, size, isDir, md5, fileType);

    // The life lock keeps Deinit from closing the link under a transfer being started here;
    // Deinit stops the thread under the same locks.
    MutexLock life(m_lifeMutex);
    MutexLock lock(m_sendFileMutex);
    if (!IsOpen()) return false;
    if (m_bStopSendFile == 0) {
        StopSendFileLocked(KD_ERR_CANCEL, "cancel operation");
    } else {
        ReapFileThread();
        if (m_pSendFile != nullptr) StopSendFileLocked(KD_ERR_CANCEL, "cancel operation");  // Failed
    }

    // Replies that came after an earlier transfer ended must not satisfy this one's waits. The
    // state is set before the announcement goes out: the pad may answer before the thread runs.
    {
        MutexLock replies(m_fileReplyMutex);
        m_fileReplies.clear();
        m_nFileRet = 1;
    }

    m_pSendFile.reset(new KDHIDFileParam{filePath, size, isDir, fileType, callback});
    std::unique_ptr<FileThreadArgs> args(new FileThreadArgs{this, *m_pSendFile, m_pSendFile.get()});
    m_bStopSendFile = 0;
    if (pthread_create(&pFileThreadId, nullptr, &KDDatagramHID::FileThreadFunc, args.get()) != 0) {
        KDLogI("KDDatagramHID::SendFile pthread_create failed");
        m_bStopSendFile = 1;
        m_pSendFile.reset();
        return false;
    }
    args.release();  // the thread's now
    m_bFileThreadStarted = true;
    KDLogI("KDDatagramHID::SendFile %s as \"%s\": %lld bytes", filePath, name.c_str(), static_cast<long long>(size));
    // A failed announcement does not stop the thread: it ends by its time-out (status 2).
    return SendFileLayerText(text);
}

bool KDDatagramHID::StopSendFile(unsigned short /*appId*/, int code, const char* message) {
    const char* msg = message != nullptr ? message : "";
    if (t_transferLink == this) {
        // From the transfer callback: the thread leaves its data loop and, as it ends, sends the
        // notice for its record itself.
        m_bSelfStop = true;
        m_nSelfStopCode = code;
        m_selfStopMsg = msg;
        m_bStopSendFile = 1;
        PacketLoss(false);
        return true;
    }
    MutexLock lock(m_sendFileMutex);
    StopSendFileLocked(code, msg);
    return true;
}

void KDDatagramHID::StopSendFileLocked(int code, const char* message) {
    // A thread in its data loop leaves it before the next report and ends without a status; one
    // waiting for a reply goes on until the reply or its time-out.
    m_bStopSendFile = 1;
    ReapFileThread();
    if (m_pSendFile != nullptr) {
        SendStopNotice(*m_pSendFile, code, message);
        m_pSendFile.reset();
    }
    PacketLoss(false);
}

void KDDatagramHID::ReapFileThread() {
    if (!m_bFileThreadStarted) return;
    pthread_join(pFileThreadId, nullptr);
    m_bFileThreadStarted = false;
}

bool KDDatagramHID::SendStopNotice(const KDHIDFileParam& record, int code, const char* message) {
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
    const bool sent = SendFileLayerText(text);
    if (sent) KDLogI("KDDatagramHID::StopSendFile %s ret=%d: file_stop sent", record.filePath.c_str(), code);
    return sent;
}

bool KDDatagramHID::SendFileLayerText(const std::string& text) {
    std::string copy = text;  // Send takes a mutable buffer
    return Send(0, reinterpret_cast<unsigned char*>(&copy[0]), static_cast<int>(copy.size()), true);
}

// ---- The transfer thread -------------------------------------------------------------------

void* KDDatagramHID::FileThreadFunc(void* p) {
    // Runs on the link's transfer thread.
    std::unique_ptr<FileThreadArgs> args(static_cast<FileThreadArgs*>(p));
    KDDatagramHID* link = args->link;
    t_transferLink = link;
    link->m_bSelfStop = false;
    try {
        link->FileThreadLoop(args->param, args->record);
    } catch (const std::exception& e) {
        KDLogI("KDDatagramHID::FileThreadFunc exception: %s", e.what());
    } catch (...) {
        KDLogI("KDDatagramHID::FileThreadFunc unknown exception");
    }
    try {
        if (link->m_bSelfStop && link->m_pSendFile.get() == args->record && args->record != nullptr) {
            link->SendStopNotice(*link->m_pSendFile, link->m_nSelfStopCode, link->m_selfStopMsg.c_str());
            link->ReleaseSendRecord(args->record);
        }
    } catch (...) {
        KDLogI("KDDatagramHID::FileThreadFunc stop notice failed");
    }
    link->m_bStopSendFile = 1;
    t_transferLink = nullptr;
    return nullptr;
}

void KDDatagramHID::FileThreadLoop(const KDHIDFileParam& param, KDHIDFileParam* record) {
    const char* path = param.filePath.c_str();
    // Ends the transfer with a final status: no transfer runs any more once it is reported.
    auto finish = [&](int status, bool releaseRecord) {
        if (releaseRecord) ReleaseSendRecord(record);
        m_bStopSendFile = 1;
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
    if (m_bStopSendFile != 0) return;  // stopped while announced: the stopper sends the notice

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
    if (m_bStopSendFile != 0) {
        KDLogI("FileThreadFunc:: %s stopped", path);
        return;  // the record is the stopper's
    }
    if (remaining != 0) {
        // The pad may still answer: a second final status follows.
        KDLogI("FileThreadFunc:: %s: %lld bytes not sent", path, static_cast<long long>(remaining));
        Notify(param.callback, kStatusFailed, 0, 0);
    }

    {
        MutexLock lock(m_fileReplyMutex);
        if (m_nFileRet != -1) m_nFileRet = 2;  // -1: the link is closing and no reply will be taken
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

int64_t KDDatagramHID::SendFileData(const KDHIDFileParam& param, FILE* file, unsigned short cmdId) {
    setvbuf(file, nullptr, _IOFBF, kFileReadBuffer);
    const int64_t size = param.fileSize;
    int64_t remaining = size;
    unsigned char data[kDataSize];
    unsigned char report[kWriteReportSize];
    // Invariant: offsets grow by 1012 with no gap; only the report that completes the file (or
    // meets its end early) carries the last-report flag.
    while (remaining > 0 && m_bReleased == 0 && m_bStopSendFile == 0) {
        const size_t want = remaining < static_cast<int64_t>(kDataSize) ? static_cast<size_t>(remaining) : kDataSize;
        const size_t n = fread(data, 1, want, file);
        if (n == 0) break;
        const bool more = remaining > static_cast<int64_t>(n) && n == want && feof(file) == 0;
        const unsigned short flag = more ? kFlagFileData : static_cast<unsigned short>(kFlagFileData | kFlagLast);
        BuildReport(report, cmdId, flag, data, static_cast<unsigned short>(n), static_cast<unsigned long>(size - remaining));
        if (!WriteReport(report)) break;
        remaining -= static_cast<int64_t>(n);
        Notify(param.callback, kStatusProgress, static_cast<long>(size - remaining), static_cast<long>(size));
    }
    return remaining;
}

bool KDDatagramHID::WaitFileReply(bool infoResult, long ms, int* ret) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    MutexLock lock(m_fileReplyMutex);
    for (;;) {
        while (!m_fileReplies.empty()) {
            const FileReply reply = m_fileReplies.front();
            m_fileReplies.erase(m_fileReplies.begin());
            if (reply.infoResult == infoResult) {
                m_nFileRet = reply.ret;
                *ret = reply.ret;
                return true;
            }
            KDLogI("FileThreadFunc:: %s (ret=%d) ignored while waiting for %s",
                   reply.infoResult ? "file_info_result" : "file_result", reply.ret,
                   infoResult ? "file_info_result" : "file_result");
        }
        // No reply can come once the link is released (device lost or closing) or Deinit has
        // stopped taking them: the wait ends as a time-out at once.
        if (m_bReleased != 0 || m_nFileRet == -1) return false;
        if (m_fileReplied.wait_until(m_fileReplyMutex, deadline) == std::cv_status::timeout && m_fileReplies.empty()) {
            return false;
        }
    }
}

void KDDatagramHID::WakeFileReplyWaiter() {
    {
        // Taken so that a waiter between its checks and its wait does not miss the wake-up.
        MutexLock lock(m_fileReplyMutex);
    }
    m_fileReplied.notify_all();
}

void KDDatagramHID::ReleaseSendRecord(KDHIDFileParam* record) {
    if (record == nullptr || m_pSendFile.get() != record) return;
    m_pSendFile.reset();
}
