// The application layer: one user of a transport, labelled by an app id that goes with its
// requests (the id is not transmitted to the pad).
#pragma once

#include "KDHIDFile.h"

class KDPrese;

class KDApp {
public:
    KDApp(KDPrese* prese, unsigned short appId);
    virtual ~KDApp() = default;
    KDApp(const KDApp&) = delete;
    KDApp& operator=(const KDApp&) = delete;

    // A delivered application message; data is valid only during the call, not zero-terminated.
    // Runs on the link's consumer thread.
    virtual void Recv(const unsigned char* data, int length) = 0;
    // A received-file notice; does nothing by default. Runs on the consumer thread (the read
    // thread when the pad is lost during a reception).
    virtual void RecvFileData(unsigned short appId, KDHIDFile* file, int count, KDFILEDATATYPE type);

    // Forwarders to the transport with this app's id, on the caller's thread. Send always sends an
    // application message (never the file-layer flag).
    bool Send(unsigned char* data, int length);
    bool IsSendingFile();
    bool SendFile(const char* filePath, const char* fileName, bool isDir, int fileType, KDSendFileCallback callback);
    bool StopSendFile(int code, const char* message);

    KDPrese* m_pPrese;  // the transport; not owned
    unsigned short m_nAppId;
};
