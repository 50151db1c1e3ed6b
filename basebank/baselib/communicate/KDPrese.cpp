// The presentation layer's registration and delivery by app id.
#include "KDPrese.h"

#include "KDApp.h"

#include <algorithm>

void KDPrese::SetDisConnectCallback(KDDisConnectCallback callback, void* user) {
    m_pfnDisConnect = callback;
    m_pDisConnectData = user;
}

void KDPrese::AddApp(KDApp* app) {
    if (app == nullptr) return;
    // A second registration of the same app is ignored, so each delivery reaches an app at most
    // once.
    if (std::find(m_apps.begin(), m_apps.end(), app) != m_apps.end()) return;
    m_apps.push_back(app);
}

void KDPrese::RemoveApp(KDApp* app) {
    if (app == nullptr) return;
    // Removes every entry of the app. An app that was never added leaves the list unchanged.
    m_apps.erase(std::remove(m_apps.begin(), m_apps.end(), app), m_apps.end());
}

void KDPrese::Recv(unsigned short appId, unsigned char* data, int length) {
    for (KDApp* app : m_apps) {
        // App id 0 reaches every registered app. Any other id reaches only apps whose m_nAppId
        // matches, in the order they were added.
        if (appId == 0 || app->m_nAppId == appId) app->Recv(data, length);
    }
}

void KDPrese::RecvFileData(unsigned short appId, KDHIDFile* file, int count, KDFILEDATATYPE type) {
    for (KDApp* app : m_apps) {
        // The same matching as Recv, and the received appId is passed on unchanged, 0 included.
        if (appId == 0 || app->m_nAppId == appId) app->RecvFileData(appId, file, count, type);
    }
}
