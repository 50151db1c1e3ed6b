// The presentation layer: an abstract transport that sends messages and files and delivers what
// arrives to its registered application objects.
#pragma once

#include "KDHIDFile.h"

#include <vector>

class KDApp;
class KDPrese;

// Called by the concrete layer, on its read thread, when the device is lost.
typedef void (*KDDisConnectCallback)(KDPrese*, void*);

class KDPrese {
public:
    KDPrese() = default;
    virtual ~KDPrese() = default;
    KDPrese(const KDPrese&) = delete;
    KDPrese& operator=(const KDPrese&) = delete;

    virtual bool Deinit() = 0;
    virtual void Release() = 0;
    virtual bool IsSendingFile() = 0;
    virtual bool StopSendFile(unsigned short appId, int code, const char* message) = 0;
    virtual bool SendFile(unsigned short appId, const char* filePath, const char* fileName, bool isDir, int fileType,
                          KDSendFileCallback callback) = 0;
    virtual bool Send(unsigned short appId, unsigned char* data, int length, bool toFileLayer) = 0;
    // Delivers a received-file notice: app id 0 reaches every app, another id only the apps that
    // carry it. Runs on the consumer thread (on the read thread when the pad is lost).
    virtual void RecvFileData(unsigned short appId, KDHIDFile* file, int count, KDFILEDATATYPE type);

    // Stores the disconnect callback and its user pointer; a later call replaces both.
    // REQUIRES: the link is closed (its read thread reads them without a lock).
    void SetDisConnectCallback(KDDisConnectCallback callback, void* user);
    // Registration in order; null ignored, no duplicates.
    // REQUIRES: the link is closed: m_apps is read by the receive threads without a lock.
    void AddApp(KDApp* app);
    void RemoveApp(KDApp* app);
    // Delivers a received application message by the app-id rule above. data is valid only
    // during the call and is not zero-terminated.
    void Recv(unsigned short appId, unsigned char* data, int length);

protected:
    KDDisConnectCallback m_pfnDisConnect = nullptr;  // written while closed, read by the read thread
    void* m_pDisConnectData = nullptr;               // likewise
    std::vector<KDApp*> m_apps;                      // not owned; changed only while closed
};
