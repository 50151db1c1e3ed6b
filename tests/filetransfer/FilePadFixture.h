// A link opened on a fresh pad emulator, with recorders for the transfer callback, the received-
// file notices and the application messages. Callbacks are plain function pointers, so the
// recorders are process-wide; each test starts them empty.
#pragma once

#include "FileTestUtil.h"
#include "KDDatagramHID.h"
#include "KDHidUser.h"
#include "PadSim.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace filetest {

constexpr int kDeadlineMs = 5000;
constexpr int kBigDeadlineMs = 120000;  // a 64 MiB file under the sanitizers

extern Log<Progress> g_progress;
extern Log<Notice> g_notices;
extern Log<std::string> g_messages;
extern std::atomic<KDDatagramHID*> g_link;  // asked for IsSendingFile inside the callbacks

// Runs on the transfer thread.
void OnProgress(int status, long sent, long total);
// Run on the link's consumer thread (the read thread for a lost pad's notice).
void OnFileData(const char* name, const char* dir, bool isDir, const char* md5, const char* type, long size,
                long received, int kind);
void OnMessage(const unsigned char* data, int length);
void OnDisconnect(KDPrese* prese, void*);

// Statuses of the callback other than progress.
std::vector<int> Finals(const std::vector<Progress>& v);
// Texts of the file-layer messages the pad received, oldest first.
std::vector<std::string> FileLayerTexts(const padsim::Snapshot& s);
// Whether any received message (file layer or not) contains part.
int CountMessagesWith(const padsim::Snapshot& s, const std::string& part);

padsim::Options PadOptions(const std::string& tag);

class FilePadTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A request the pad answers, waited for: everything the link sent before it has reached the
    // pad, and everything the pad sent before its answer has been handled by the link.
    bool RoundTrip();
    bool WaitPad(const std::function<bool(const padsim::Snapshot&)>& pred, int ms = kDeadlineMs) {
        return pad->waitUntil(pred, ms);
    }
    // Waits until the pad shows n received files (its state lags behind its answers).
    bool WaitPadFiles(size_t n, int ms = kDeadlineMs) {
        return WaitPad([n](const padsim::Snapshot& s) { return s.files.size() >= n; }, ms);
    }
    bool WaitFinals(size_t n, int ms = kDeadlineMs) {
        return g_progress.WaitUntil([n](const std::vector<Progress>& v) { return Finals(v).size() >= n; }, ms);
    }
    bool SendFile(const std::string& path, const char* name = nullptr, int type = 5, bool isDir = false,
                  KDSendFileCallback cb = &OnProgress) {
        return link.SendFile(0, path.c_str(), name, isDir, type, cb);
    }

    std::unique_ptr<padsim::PadSim> pad;
    KDDatagramHID link;
    KDHidUser user{&link, &OnMessage, &OnFileData};
    TempDir dir{"pad"};
    int roundTrips = 0;
};

}  // namespace filetest
