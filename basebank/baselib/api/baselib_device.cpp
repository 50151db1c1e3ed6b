// The device-manager functions of the base interface: create, destroy, send, files, USB notices.
#include "baselib.h"

#include "KDGuard.h"

#include "HidLibraryMgr.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace {

// No check is made: the handle must come from KDJCreateHidMgr and not yet have been destroyed.
HidLibraryMgr* AsMgr(void* handle) { return static_cast<HidLibraryMgr*>(handle); }

}  // namespace

extern "C" void* KDJCreateHidMgr(unsigned short* vids, unsigned short* pids, int count, KDHidMsgCallback msgCallback,
                                 KDFileDataCallback fileCallback) {
    // Sets up the console-only log before any argument check, so failures here can be logged;
    // because only the first set-up counts, a later KDInitLogEx has no effect.
    KDInitLog();
    if (vids == nullptr || pids == nullptr || count <= 0) return nullptr;
    try {
        // Held in a unique_ptr so a failing or throwing Init destroys the manager on the way out
        // and no handle is left behind.
        std::unique_ptr<HidLibraryMgr> mgr(new HidLibraryMgr());
        mgr->setHidMsgCallback(msgCallback);
        mgr->setFileDataMsgCallback(fileCallback);
        if (mgr->Init(vids, pids, count)) return mgr.release();  // the caller's handle now
    } catch (const std::exception& e) {
        KDLogI("KDJCreateHidMgr failed: %s", e.what());
    }
    return nullptr;
}

extern "C" int KDJGetHidDeviceIdentity(void* handle, unsigned short* vid, unsigned short* pid, unsigned short* release,
                                       char* manufacturer, char* product, char* serial, size_t textSize) {
    // textSize 0 is refused because textSize - 1 below would wrap around.
    if (handle == nullptr || vid == nullptr || pid == nullptr || release == nullptr || manufacturer == nullptr ||
        product == nullptr || serial == nullptr || textSize == 0)
        return 0;
    const unsigned short v = AsMgr(handle)->ConnectedVid();
    const unsigned short p = AsMgr(handle)->ConnectedPid();
    // A pair of zeros means no pad has been opened, and the outputs stay untouched.
    if (v == 0 && p == 0) return 0;
    const HidDeviceTexts texts = AsMgr(handle)->ConnectedTexts();
    *vid = v;
    *pid = p;
    *release = texts.releaseNumber;
    // Each text is cut to textSize - 1 bytes and terminated, e.g. textSize 8 turns "Signature Pad"
    // into "Signatu".
    for (const auto& [to, from] : {std::pair<char*, const std::string*>{manufacturer, &texts.manufacturer},
                                   {product, &texts.product},
                                   {serial, &texts.serial}}) {
        const size_t n = std::min(from->size(), textSize - 1);
        std::memcpy(to, from->data(), n);
        to[n] = '\0';
    }
    return 1;
}

extern "C" int KDJDestroyHidMgr(void* handle) {
    if (handle == nullptr) return 0;
    // Deinit runs before delete so the manager's threads stop while the object still exists; an
    // exception yields 0.
    return KDGuarded("KDJDestroyHidMgr", 0, [handle] {
        AsMgr(handle)->Deinit();
        delete AsMgr(handle);
        return 1;
    });
}

extern "C" int KDSendHidMsg(void* handle, const char* data, int length) {
    // A non-positive length sends nothing and answers 0.
    if (handle == nullptr || data == nullptr || length <= 0) return 0;
    return KDGuarded("KDSendHidMsg", 0, [&] {
        // SendHidMsg takes a non-const unsigned char pointer, hence the casts; its bool becomes 1
        // or 0.
        return AsMgr(handle)->SendHidMsg(reinterpret_cast<unsigned char*>(const_cast<char*>(data)), length) ? 1 : 0;
    });
}

extern "C" int KDUsbDeviceStatusCallBack(void* handle, KDUsbStatusCallback callback, int operation) {
    // Only registration needs a callback; any operation other than 0 or 1 still answers 1, e.g. 2.
    if (handle == nullptr || (operation == 0 && callback == nullptr)) return 0;
    if (operation == 0) {
        AsMgr(handle)->RegisterUsbStatusCallback(callback);
    } else if (operation == 1) {
        AsMgr(handle)->UnRegisterUsbStatusCallback(callback);
    }
    return 1;
}

extern "C" int KDSendFile(void* handle, const char* path, const char* name, bool isDir, int fileType,
                          KDSendFileCallback callback) {
    if (handle == nullptr || path == nullptr) return 0;
    // Only path is checked here; name goes on as given, null included.
    return KDGuarded("KDSendFile", 0,
                     [&] { return AsMgr(handle)->SendFile(nullptr, path, name, isDir, fileType, callback) ? 1 : 0; });
}

extern "C" int KDStopSendFile(void* handle, int ret, const char* msg) {
    if (handle == nullptr) return 0;
    return KDGuarded("KDStopSendFile", 0, [&] {
        // A null msg becomes an empty string so StopSendFile always gets a valid text.
        AsMgr(handle)->StopSendFile(ret, msg != nullptr ? msg : "");
        return 1;
    });
}

extern "C" int IsSendingFile(void* handle) {
    if (handle == nullptr) return 0;
    // 0 covers a null handle, no transfer, and an exception alike.
    return KDGuarded("IsSendingFile", 0, [handle] { return AsMgr(handle)->IsSendingFile() ? 1 : 0; });
}
