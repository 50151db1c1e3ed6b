// The library's application object.
#include "KDHidUser.h"

KDHidUser::KDHidUser(KDPrese* prese, KDHidMsgCallback msgCallback, KDFileDataCallback fileDataCallback)
    : KDApp(prese, kAppId), m_pfnMsg(msgCallback), m_pfnFileData(fileDataCallback) {}

bool KDHidUser::SendHidMsg(unsigned char* data, int length) { return Send(data, length); }

bool KDHidUser::SendFileMsg(const char* filePath, const char* fileName, bool isDir, int fileType,
                            KDSendFileCallback callback) {
    return SendFile(filePath, fileName, isDir, fileType, callback);
}

bool KDHidUser::StopSendFileMsg(int code, const char* message) { return StopSendFile(code, message); }

// Messages pass through unchanged; with no message callback set, they are dropped silently.
void KDHidUser::Recv(const unsigned char* data, int length) {
    if (m_pfnMsg != nullptr) m_pfnMsg(data, length);
}

// The app id is not used. A null record or an unset callback drops the notice. The 64-bit size and
// the count are narrowed to long for the plain callback. isDir becomes true for any nonzero value,
// and the notice kind is passed as its number, 0 to 3.
void KDHidUser::RecvFileData(unsigned short, KDHIDFile* file, int count, KDFILEDATATYPE type) {
    if (m_pfnFileData == nullptr || file == nullptr) return;
    m_pfnFileData(file->file_name.c_str(), file->file_dir.c_str(), file->isDir != 0, file->md5.c_str(),
                  file->file_type.c_str(), static_cast<long>(file->filesize), static_cast<long>(count),
                  static_cast<int>(type));
}
