// The library's one application object: turns deliveries into calls of two plain callbacks.
#pragma once

#include "KDApp.h"
#include "baselib.h"  // KDHidMsgCallback, KDFileDataCallback

class KDHidUser : public KDApp {
public:
    static constexpr unsigned short kAppId = 1;

    KDHidUser(KDPrese* prese, KDHidMsgCallback msgCallback, KDFileDataCallback fileDataCallback);
    ~KDHidUser() override = default;

    bool SendHidMsg(unsigned char* data, int length);
    bool SendFileMsg(const char* filePath, const char* fileName, bool isDir, int fileType, KDSendFileCallback callback);
    bool StopSendFileMsg(int code, const char* message);

    // Runs on the link's consumer thread: calls m_pfnMsg when set.
    void Recv(const unsigned char* data, int length) override;
    // Runs on the consumer thread (read thread when the pad is lost): calls m_pfnFileData when set.
    void RecvFileData(unsigned short appId, KDHIDFile* file, int count, KDFILEDATATYPE type) override;

    // Fixed at construction; either may be null.
    KDHidMsgCallback m_pfnMsg;
    KDFileDataCallback m_pfnFileData;
};
