// The link's entry points of the outgoing file transfer; the transfer itself (the announcement,
// the transfer thread with its data reports and its waits for the pad's replies, stopping a
// transfer and the stop notice) is its KDFileSender's, which owns all of its state under one lock.
//
// States: Idle (no record) -> Announced (thread waits for "file_info_result") -> Sending (data
// reports) -> Confirming (waits for "file_result") -> Idle; a refused result leaves the record
// (Failed) for the next SendFile or StopSendFile to report with a "file_stop"; a stop during the
// data leaves it to the stopper (Stopped).
#include "KDDatagramHID.h"

#include <string>

bool KDDatagramHID::IsSendingFile() { return m_sender.IsSending(); }

bool KDDatagramHID::SendFile(unsigned short /*appId*/, const char* filePath, const char* fileName, bool isDir,
                             int fileType, KDSendFileCallback callback) {
    // Measured and digested before any lock is taken.
    KDFileSender::Announcement announcement;
    if (!m_sender.Prepare(filePath, fileName, isDir, fileType, callback, &announcement)) return false;
    // The life lock keeps Deinit from closing the link under a transfer being started here;
    // Deinit stops the transfer under the same lock.
    MutexLock life(m_lifeMutex);
    if (!IsOpen()) return false;
    return m_sender.Start(announcement);
}

bool KDDatagramHID::StopSendFile(unsigned short /*appId*/, int code, const char* message) {
    m_sender.Stop(code, message);
    return true;
}

bool KDDatagramHID::SendFileLayerText(const std::string& text) {
    std::string copy = text;  // Send takes a mutable buffer
    return Send(0, reinterpret_cast<unsigned char*>(&copy[0]), static_cast<int>(copy.size()), true);
}
