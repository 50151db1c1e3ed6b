// The application layer's forwarding to its transport.
#include "KDApp.h"

#include "KDPrese.h"

KDApp::KDApp(KDPrese* prese, unsigned short appId) : m_pPrese(prese), m_nAppId(appId) {}

void KDApp::RecvFileData(unsigned short, KDHIDFile*, int, KDFILEDATATYPE) {}

// Passes false as the last argument, so the message always goes as an application message and
// never carries the file-layer flag.
bool KDApp::Send(unsigned char* data, int length) { return m_pPrese->Send(m_nAppId, data, length, false); }

bool KDApp::IsSendingFile() { return m_pPrese->IsSendingFile(); }

bool KDApp::SendFile(const char* filePath, const char* fileName, bool isDir, int fileType,
                     KDSendFileCallback callback) {
    // Hands the transfer to the transport with this app's id, on the caller's thread.
    return m_pPrese->SendFile(m_nAppId, filePath, fileName, isDir, fileType, callback);
}

// Stops the transport's transfer, tagged with this app's id.
bool KDApp::StopSendFile(int code, const char* message) { return m_pPrese->StopSendFile(m_nAppId, code, message); }
