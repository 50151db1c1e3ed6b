// The receiving side of a link: each report through the reassembler, file-layer messages (the
// pad's announcements, replies for the outgoing side), storing file-data reports, the digest
// check, closing and abandoning a reception, the loss report, and the received-file notices.
//
// The reception state is guarded by m_mutex alone, as the sender's (KDFileSender) is by its own
// one lock. Notices and messages to the pad are never made under it: they are queued in
// m_fileOutbox and made, in order, by FlushFileOutbox on the consumer thread, before it handles
// the next report.
#include "KDFileReceiver.h"

#include "File.h"
#include "JsonText.h"
#include "LibraryDirs.h"
#include "SafeFs.h"
#include "baselib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

namespace {

// Answers to an announcement and to the end of a file, as the pad expects them.
const char kInfoSuccess[] = "{\"func\": \"file_info_result\",\"ret\": \"0\",\"msg\": \"success\"}";
const char kInfoOffsetError[] = "{\"func\": \"file_info_result\",\"ret\": \"12\",\"msg\": \"start_offset error\"}";
const char kInfoCreateFailed[] = "{\"func\": \"file_info_result\",\"ret\": \"14\",\"msg\": \"file created failed!\"}";
const char kResultSuccess[] = "{\"func\": \"file_result\",\"ret\": \"0\",\"msg\": \"success\"}";
const char kResultFailed[] =
    "{\"func\": \"file_result\",\"ret\": \"14\",\"msg\": \"file received failed or md5 checked failed!\"}";

constexpr size_t kWriteBuffer = 64 * 1024;

// Largest file taken from the pad: the byte counts of the notices are 32-bit.
constexpr int64_t kMaxRecvFileSize = INT_MAX;

using jsontext::ClampToInt;
using jsontext::LeadingNumber;
using jsontext::StrictMemberText;

// "ret" of a reply: leading decimal number of a string, an integral number as it is, 0 when
// missing. False for any other type.
bool ReplyRet(const Json::Value& reply, int* ret) {
    std::string text;
    if (!StrictMemberText(reply, "ret", &text)) return false;
    *ret = ClampToInt(LeadingNumber(text));
    return true;
}

// name may be used as one path component: no "/" or NUL byte, not "." or "..", and not empty
// unless allowed.
bool UsableComponent(const std::string& name, bool mayBeEmpty) {
    if (name.empty()) return mayBeEmpty;
    if (name == "." || name == "..") return false;
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Opens name in the trusted type directory for appending, without following links: a regular
// file of this user only (SafeFs); data from the pad goes only into a file the library made.
// Null with *why set otherwise.
FilePtr OpenForAppend(int dirFd, const std::string& path, const std::string& name, std::string* why) {
    ScopedFd fd(SafeFs::OpenOwnFileAt(dirFd, path, name, O_WRONLY | O_APPEND | O_CREAT, why));
    if (!fd.valid()) return nullptr;
    FilePtr f(fdopen(fd.get(), "ab"));
    if (!f) {
        *why = path + ": " + std::strerror(errno);
        return nullptr;
    }
    fd.release();  // the FILE's now
    // Reports arrive 1012 bytes at a time: one write per 64 of them instead of one per four.
    setvbuf(f.get(), nullptr, _IOFBF, kWriteBuffer);
    return f;
}

}  // namespace

// ---- Reports --------------------------------------------------------------------------------

KDFileReceiver::Message KDFileReceiver::TakeReport(unsigned char* report) {
    Message message;
    bool fileActions;
    {
        MutexLock lock(m_mutex);
        FeedLocked(report, &message);
        fileActions = !m_fileOutbox.empty();
    }
    // File notices and replies queued under the lock, in order (most reports queue none: the
    // lock is not taken again for them).
    if (fileActions) FlushFileOutbox();
    return message;
}

void KDFileReceiver::FeedLocked(unsigned char* report, Message* message) {
    Reassembler::FileView file;
    if (m_pRecvFile != nullptr) {
        file.open = m_pRecvFile->pFile != nullptr;
        file.startOffset = static_cast<uint64_t>(m_pRecvFile->start_offset);
    }
    file.lossPending = !m_lossInfo.file_name.empty();
    Reassembler::Result r = m_reassembler.Feed(report, file);
    if (!r.why.empty()) KDLogI("%s", r.why.c_str());
    if (r.runStarted && file.lossPending) m_lossInfo = LOSSFILEINFO();  // a new run forgets the loss
    switch (r.outcome) {
        case Reassembler::Outcome::kMessage:
            // A reassembled message moves to the delivery buffer: a reset of the reassembly from
            // another thread (StopSendFile) cannot touch it during the delivery.
            m_reassembler.TakeMessage(&m_deliveryBuffer);
            message->data = const_cast<unsigned char*>(r.data);
            message->length = static_cast<int>(r.length);
            message->fileLayer = r.fileLayer;
            break;
        case Reassembler::Outcome::kFileBlock:
            DealwithFileDataLocked(r.data, r.length, r.last, r.runBytes);
            break;
        case Reassembler::Outcome::kLoss:
            PacketLossLocked(r.fileLost, r.runBytes);
            break;
        case Reassembler::Outcome::kNone:
        case Reassembler::Outcome::kDrop:
            break;
    }
}

void KDFileReceiver::Reset() {
    MutexLock lock(m_mutex);
    m_reassembler.Reset();
}

void KDFileReceiver::Close() {
    MutexLock lock(m_mutex);
    CloseFileDataLocked(false);  // an open received file is closed, a pending loss record is kept
    m_reassembler.Reset();
}

void KDFileReceiver::ReportDeviceLost() {
    std::unique_ptr<KDHIDFile> lostFile;
    int received = 0;
    {
        // A copy, so that the notice is made without the lock.
        MutexLock lock(m_mutex);
        if (m_pRecvFile != nullptr) {
            lostFile = std::make_unique<KDHIDFile>(*m_pRecvFile);
            received = static_cast<int>(m_reassembler.RunBytes() + static_cast<uint64_t>(m_pRecvFile->start_offset));
        }
    }
    if (lostFile) m_link.NoticeReceivedFile(lostFile.get(), received, FILEDATA_FAILED);
}

// ---- Messages -------------------------------------------------------------------------------

void KDFileReceiver::ParsFileData(unsigned char* message, int length) {
    {
        MutexLock lock(m_mutex);
        CloseFileDataLocked(false);  // every file-layer message ends an announced or running reception
    }
    if (message == nullptr || length <= 0) return;

    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    const char* text = reinterpret_cast<const char*>(message);
    if (!reader->parse(text, text + length, &root, &errors) || !root.isObject()) {
        KDLogI("ParsFileData:: not a JSON object, ignored");
        return;
    }
    const Json::Value& func = root["func"];
    const std::string name = func.isString() ? func.asString() : std::string();
    if (name == "file_info_result" || name == "file_result") {
        int ret = 0;
        if (!ReplyRet(root, &ret)) {
            KDLogI("ParsFileData:: %s with a \"ret\" that is neither a string nor an integer, ignored", name.c_str());
            return;
        }
        m_link.HandFileReplyToSender(name == "file_info_result", ret);
        return;
    }
    if (name != "file_info") {
        KDLogI("ParsFileData:: func \"%s\" ignored", name.c_str());
        return;
    }

    const char* reply = nullptr;
    KDHIDFile* record = nullptr;
    {
        MutexLock lock(m_mutex);
        CloseFileDataLocked(false);
        m_lossInfo = LOSSFILEINFO();  // a pending loss is forgotten
        reply = OpenAnnouncedFile(root);
        record = m_pRecvFile.get();
    }
    FlushFileOutbox();
    if (!m_link.SendFileLayerText(reply)) {
        MutexLock lock(m_mutex);
        if (record != nullptr && m_pRecvFile.get() == record) CloseFileDataLocked(false);
    }
}

const char* KDFileReceiver::OpenAnnouncedFile(const Json::Value& announcement) {
    std::string name, type, size, isDir, md5, start;
    if (!StrictMemberText(announcement, "file_name", &name) || !StrictMemberText(announcement, "file_type", &type) ||
        !StrictMemberText(announcement, "file_size", &size) || !StrictMemberText(announcement, "isDir", &isDir) ||
        !StrictMemberText(announcement, "md5", &md5) || !StrictMemberText(announcement, "start_offset", &start)) {
        KDLogI("file_info:: a member is neither a string nor an integer: refused");
        return kInfoCreateFailed;
    }
    // Both are used as single path components below the received-files directory.
    if (!UsableComponent(name, false) || !UsableComponent(type, true)) {
        KDLogI("file_info:: unusable file_name \"%s\" or file_type \"%s\": refused", name.c_str(), type.c_str());
        return kInfoCreateFailed;
    }
    const int64_t fileSize = LeadingNumber(size);
    const int64_t startOffset = LeadingNumber(start);
    if (fileSize > kMaxRecvFileSize) {
        KDLogI("file_info:: %s: file_size %lld over %lld: refused", name.c_str(), static_cast<long long>(fileSize),
               static_cast<long long>(kMaxRecvFileSize));
        return kInfoCreateFailed;
    }
    if (startOffset < 0 || startOffset > kMaxRecvFileSize) {
        KDLogI("file_info:: %s: start_offset %lld out of range", name.c_str(), static_cast<long long>(startOffset));
        return kInfoOffsetError;
    }

    m_pRecvFile = std::make_unique<KDHIDFile>();
    KDHIDFile& f = *m_pRecvFile;
    f.file_name = name;
    f.file_type = type;
    f.filesize = fileSize;
    f.md5 = md5;
    f.isDir = ClampToInt(LeadingNumber(isDir));
    f.start_offset = startOffset;
    // The documented /tmp/HidData/tempFiles/<type> only while it is safe for this user, else the
    // user's private directory; every step below is relative to the opened directory.
    std::string why;
    const ScopedFd typeDir(LibraryDirs::MakeDataDir({LibraryDirs::kReceivedDir, type}, &f.file_dir, &why));
    if (!why.empty()) KDLogI("file_info:: %s: refused; storing received files in %s", why.c_str(), f.file_dir.c_str());
    if (!typeDir.valid()) return kInfoCreateFailed;

    const std::string path = f.file_dir + "/" + name;
    struct stat st;
    if (fstatat(typeDir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        if (startOffset == 0) {
            unlinkat(typeDir.get(), name.c_str(), 0);  // a new transfer replaces the old file
        } else if (static_cast<int64_t>(st.st_size) != startOffset) {
            KDLogI("file_info:: %s: start_offset error: %lld, file holds %lld", path.c_str(),
                   static_cast<long long>(startOffset), static_cast<long long>(st.st_size));
            return kInfoOffsetError;  // the record stays, without a file
        }
    }
    f.pFile = OpenForAppend(typeDir.get(), path, name, &why);
    if (f.pFile == nullptr) {
        KDLogI("fopen::failed::%s: refused", why.c_str());
        return kInfoCreateFailed;
    }
    m_pRecvNotice = std::make_shared<KDHIDFile>(f);
    KDLogI("file_info:: receiving %s: %lld bytes from %lld", path.c_str(), static_cast<long long>(fileSize),
           static_cast<long long>(startOffset));
    return kInfoSuccess;
}

// ---- File data ------------------------------------------------------------------------------

void KDFileReceiver::DealwithFileData(const unsigned char* data, size_t n, bool last, uint64_t runBytes) {
    {
        MutexLock lock(m_mutex);
        DealwithFileDataLocked(data, n, last, runBytes);
    }
    FlushFileOutbox();
}

void KDFileReceiver::DealwithFileDataLocked(const unsigned char* data, size_t n, bool last, uint64_t runBytes) {
    if (m_pRecvFile == nullptr || m_pRecvFile->pFile == nullptr) {
        PacketLossLocked(true);  // nothing is open, so nothing is reported
        return;
    }
    KDHIDFile& f = *m_pRecvFile;
    // A failed write is logged; the digest check at the end then fails and tells the pad.
    if (n > 0 && fwrite(data, 1, n, f.pFile.get()) != n) {
        KDLogI("DealwithFileData:: write to %s/%s failed: errno=%d", f.file_dir.c_str(), f.file_name.c_str(), errno);
    }
    const int64_t received = f.start_offset + static_cast<int64_t>(runBytes);
    QueueNotice(FILEDATA_RECEIVING, received);
    if (!last && received != f.filesize) return;

    QueueNotice(FILEDATA_END, received);
    f.pFile.reset();
    FileAction verify;
    verify.kind = FileAction::kVerify;
    verify.file = m_pRecvNotice;
    verify.count = ClampToInt(received);
    m_fileOutbox.push_back(std::move(verify));
    m_pRecvFile.reset();
    m_pRecvNotice.reset();
    PacketLossLocked(false);
}

void KDFileReceiver::QueueNotice(KDFILEDATATYPE type, int64_t received) {
    FileAction notice;
    notice.kind = FileAction::kNotice;
    notice.file = m_pRecvNotice;
    notice.count = ClampToInt(received);
    notice.type = type;
    m_fileOutbox.push_back(std::move(notice));
}

void KDFileReceiver::VerifyReceivedFile(KDHIDFile* file, int count) {
    const std::string path = file->file_dir + "/" + file->file_name;
    bool ok = false;
    if (!toolkit::File::is_file(path.c_str())) {
        KDLogI("file received end::file not found :: %s", path.c_str());
    } else {
        const std::string digest = toolkit::File::FileDigest(path);
        // An announced digest that lost its leading character is accepted as well.
        ok = !digest.empty() && (digest == file->md5 || digest.compare(1, std::string::npos, file->md5) == 0);
        if (!ok) KDLogI("file received end::md5 check failed :: %s  %s", digest.c_str(), file->md5.c_str());
    }
    m_link.NoticeReceivedFile(file, count, ok ? FILEDATA_SUCCESS : FILEDATA_FAILED);
    m_link.SendFileLayerText(ok ? kResultSuccess : kResultFailed);
}

// ---- Closing and loss -----------------------------------------------------------------------

void KDFileReceiver::CloseFileData(bool lost, uint64_t runBytes) {
    {
        MutexLock lock(m_mutex);
        CloseFileDataLocked(lost, runBytes);
    }
    FlushFileOutbox();
}

void KDFileReceiver::CloseFileDataLocked(bool lost, uint64_t runBytes) {
    if (m_pRecvFile == nullptr) return;
    if (m_pRecvFile->pFile != nullptr) {
        if (lost) {
            // The partial file stays, exactly start_offset + cur_offset bytes long.
            m_lossInfo = LOSSFILEINFO(m_pRecvFile->file_name, m_pRecvFile->file_type, m_pRecvFile->start_offset,
                                      static_cast<int64_t>(runBytes));
            SendLossFileInfoLocked();
        }
    }
    m_pRecvFile.reset();  // closes the file
    m_pRecvNotice.reset();
}

void KDFileReceiver::PacketLoss(bool lost, uint64_t runBytes) {
    MutexLock lock(m_mutex);
    PacketLossLocked(lost, runBytes);
}

void KDFileReceiver::PacketLossLocked(bool lost, uint64_t runBytes) {
    CloseFileDataLocked(lost, runBytes);
    m_reassembler.Reset();
}

void KDFileReceiver::SendLossFileInfo() {
    {
        MutexLock lock(m_mutex);
        SendLossFileInfoLocked();
    }
    FlushFileOutbox();
}

void KDFileReceiver::SendLossFileInfoLocked() {
    if (m_lossInfo.file_name.empty()) return;
    Json::Value report;
    report["func"] = "file_result";
    report["ret"] = "34";
    report["msg"] = "PACKETLOSS";
    report["file_name"] = m_lossInfo.file_name;
    report["file_type"] = m_lossInfo.file_type;
    report["cur_offset"] = std::to_string(m_lossInfo.cur_offset);
    report["start_offset"] = std::to_string(m_lossInfo.start_offset);
    FileAction send;
    send.kind = FileAction::kSend;
    send.text = jsontext::StyledText(report);  // the pad reads the styled layout
    KDLogI("PACKETLOSS:: %s start_offset=%lld cur_offset=%lld", m_lossInfo.file_name.c_str(),
           static_cast<long long>(m_lossInfo.start_offset), static_cast<long long>(m_lossInfo.cur_offset));
    m_fileOutbox.push_back(std::move(send));
}

void KDFileReceiver::FlushFileOutbox() {
    std::vector<FileAction> actions;
    {
        MutexLock lock(m_mutex);
        if (m_fileOutbox.empty()) return;
        actions.swap(m_fileOutbox);
    }
    for (FileAction& a : actions) {
        // A throwing receiver loses its own notice only.
        try {
            switch (a.kind) {
                case FileAction::kNotice:
                    m_link.NoticeReceivedFile(a.file.get(), a.count, a.type);
                    break;
                case FileAction::kSend:
                    m_link.SendFileLayerText(a.text);
                    break;
                case FileAction::kVerify:
                    VerifyReceivedFile(a.file.get(), a.count);
                    break;
            }
        } catch (const std::exception& e) {
            KDLogI("KDDatagramHID file notice exception: %s", e.what());
        } catch (...) {
            KDLogI("KDDatagramHID file notice unknown exception");
        }
    }
    actions.clear();
    MutexLock lock(m_mutex);
    if (m_fileOutbox.empty()) m_fileOutbox.swap(actions);  // keeps the capacity for the next report
}
