// The emulator fixture and the process-wide recorders of the file-transfer tests.
#include "FilePadFixture.h"

#include "LinkTestUtil.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

namespace filetest {

Log<Progress> g_progress;
Log<Notice> g_notices;
Log<std::string> g_messages;
std::atomic<KDDatagramHID*> g_link{nullptr};

void OnProgress(int status, long sent, long total) {
    KDDatagramHID* link = g_link.load();
    g_progress.Add({status, sent, total, link != nullptr && link->IsSendingFile()});
}

void OnFileData(const char* name, const char* dir, bool isDir, const char* md5, const char* type, long size,
                long received, int kind) {
    g_notices.Add({name, dir, md5, type, isDir, size, received, kind});
}

void OnMessage(const unsigned char* data, int length) {
    g_messages.Add(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)));
}

void OnDisconnect(KDPrese* prese, void*) {
    static_cast<KDDatagramHID*>(prese)->SetDisconnected();
    prese->Release();
}

std::vector<int> Finals(const std::vector<Progress>& v) {
    std::vector<int> out;
    for (const Progress& p : v)
        if (p.status != 100) out.push_back(p.status);
    return out;
}

std::vector<std::string> FileLayerTexts(const padsim::Snapshot& s) {
    std::vector<std::string> out;
    for (const auto& m : s.messages)
        if (m->fileLayer) out.push_back(m->text);
    return out;
}

int CountMessagesWith(const padsim::Snapshot& s, const std::string& part) {
    int n = 0;
    for (const auto& m : s.messages)
        if (m->text.find(part) != std::string::npos) ++n;
    return n;
}

padsim::Options PadOptions(const std::string& tag) {
    padsim::Options o;
    o.socketPath = padsim::PadSim::makeSocketPath(tag);
    o.uevents = false;
#ifdef INKWISE_PAD_THROUGH_UHID
    // The guest build: the pad is a kernel HID device, reached through the real hidapi.
    o.uhidPath = "/dev/uhid";
#endif
    // The emulator sends far faster than a pad on USB: its last report of a 64 MiB file can leave
    // many seconds before a sanitizer build has read the file and checked its digest. The pad's
    // own answer time-out is not what these tests check.
    o.fileReplyTimeoutMs = kBigDeadlineMs;
    if (getenv("FT_PAD_LOG") != nullptr) {
        o.log = [](const std::string& line) { std::cerr << "pad: " << line << "\n"; };
    } else {
        o.log = [](const std::string&) {};
    }
    return o;
}

void FilePadTest::SetUp() {
    g_progress.Clear();
    g_notices.Clear();
    g_messages.Clear();
    pad.reset(new padsim::PadSim(PadOptions("ft")));
    std::string error;
    ASSERT_TRUE(pad->start(&error)) << error;
    setenv("INKWISE_PADSIM_SOCKET", pad->options().socketPath.c_str(), 1);
    link.AddApp(&user);
    link.SetDisConnectCallback(&OnDisconnect, nullptr);
    g_link = &link;
    const unsigned short vid = 0x206D, pid = 0x0003;
    unsigned short vidOut = 0, pidOut = 0;
    ASSERT_TRUE(link.Init(&vid, &pid, 1, &vidOut, &pidOut));
    ASSERT_TRUE(WaitPad([](const padsim::Snapshot& s) { return s.connections == 1; }));
}

void FilePadTest::TearDown() {
    link.Deinit();
    g_link = nullptr;
    if (pad) pad->stop();
}

bool FilePadTest::RoundTrip() {
    const std::string text = "{\"func\":\"GetDeviceStatus\",\"probe\":\"" + std::to_string(++roundTrips) + "\"}";
    const size_t before = g_messages.Size();
    std::string copy = text;
    if (!link.Send(0, reinterpret_cast<unsigned char*>(&copy[0]), static_cast<int>(copy.size()), false)) return false;
    if (!g_messages.WaitUntil(
            [before](const std::vector<std::string>& v) {
                for (size_t i = before; i < v.size(); ++i)
                    if (v[i].find("GetDeviceStatus") != std::string::npos) return true;
                return false;
            },
            kDeadlineMs)) {
        return false;
    }
    // The pad publishes its state on its own schedule: wait until it shows the probe, so that a
    // snapshot taken next holds everything before it.
    const int n = roundTrips;
    return WaitPad([n](const padsim::Snapshot& s) {
        auto it = s.requests.find("GetDeviceStatus");
        return it != s.requests.end() && it->second >= n;
    });
}

}  // namespace filetest
