// The presentation and application layers: registration, delivery by app id, forwarding.
#include "KDApp.h"
#include "KDHidUser.h"
#include "KDPrese.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A transport that records what the apps forward to it.
class RecordingPrese : public KDPrese {
public:
    // These overrides turn the transport's virtuals into no-ops or recorders, so no device is
    // needed; AddApp, RemoveApp, Recv and RecvFileData are not overridden and run as the base
    // class defines them.
    bool Deinit() override { return true; }
    void Release() override {}
    // Returns the test-controlled flag, so a test can check that KDHidUser's query reaches the
    // transport.
    bool IsSendingFile() override { return sending; }
    bool StopSendFile(unsigned short appId, int code, const char* message) override {
        // Each call becomes one space-separated string, so a test compares the whole call sequence
        // with a single EXPECT_EQ; message is concatenated, so it must not be null.
        calls.push_back("stop " + std::to_string(appId) + " " + std::to_string(code) + " " + message);
        return true;
    }
    bool SendFile(unsigned short appId, const char* path, const char* name, bool isDir, int type,
                  KDSendFileCallback) override {
        // isDir is printed as 1 or 0 and type as a number, e.g. "file 1 /p/a.txt a.txt 1 3".
        calls.push_back("file " + std::to_string(appId) + " " + path + " " + name + " " + std::to_string(isDir) + " " +
                        std::to_string(type));
        return true;
    }
    bool Send(unsigned short appId, unsigned char* data, int length, bool toFileLayer) override {
        // The text is built from exactly length bytes, so data need not end in a null byte; the
        // suffix records which layer was asked for.
        calls.push_back("send " + std::to_string(appId) + " " + std::string(reinterpret_cast<char*>(data), length) +
                        (toFileLayer ? " file-layer" : " app"));
        return true;
    }
    bool sending = false;
    std::vector<std::string> calls;
};

// Points at the running fixture's log only between SetUp and TearDown; LoggingApp dereferences it
// unchecked, so apps may receive only while a test runs.
std::vector<std::string>* g_log = nullptr;

class LoggingApp : public KDApp {
public:
    // The name prefixes every logged line, so the log shows which app got each delivery and in
    // what order.
    LoggingApp(KDPrese* p, unsigned short id, std::string name) : KDApp(p, id), m_name(std::move(name)) {}
    void Recv(const unsigned char* data, int length) override {
        g_log->push_back(m_name + ":" + std::string(reinterpret_cast<const char*>(data), length));
    }
    // Logs the appId passed with the delivery, not the app's own id; the expected log shows
    // FILEDATA_END printing as 1 and FILEDATA_RECEIVING as 0.
    void RecvFileData(unsigned short appId, KDHIDFile* file, int count, KDFILEDATATYPE type) override {
        g_log->push_back(m_name + ":file " + std::to_string(appId) + " " + file->file_name + " " +
                         std::to_string(count) + " " + std::to_string(type));
    }

private:
    std::string m_name;
};

class LayersTest : public ::testing::Test {
protected:
    void SetUp() override { g_log = &log; }
    void TearDown() override { g_log = nullptr; }
    // Recv takes a non-const pointer, so the text is copied rather than cast away from const.
    void Deliver(unsigned short appId, const std::string& text) {
        std::string copy = text;
        prese.Recv(appId, reinterpret_cast<unsigned char*>(&copy[0]), static_cast<int>(copy.size()));
    }
    RecordingPrese prese;
    std::vector<std::string> log;
};

TEST_F(LayersTest, DeliveryByAppIdInRegistrationOrder) {
    // a and c share id 1 to show that several apps may hold one id and each receives its
    // deliveries.
    LoggingApp a(&prese, 1, "a"), b(&prese, 2, "b"), c(&prese, 1, "c");
    prese.AddApp(&a);
    prese.AddApp(&b);
    prese.AddApp(&c);
    // The test expects only one "a:" line per delivery, which shows a repeated registration does
    // not add a second entry.
    prese.AddApp(&a);       // already there: not added twice
    prese.AddApp(nullptr);  // ignored

    // Traced against the expected log: id 0 reaches a, b, c in registration order; id 1 reaches a
    // and c; id 2 only b; id 7 matches nobody and logs nothing.
    Deliver(0, "all");
    Deliver(1, "one");
    Deliver(2, "two");
    Deliver(7, "none");
    KDHIDFile file;
    file.file_name = "f.bin";
    // File data follows the same rule: id 0 goes to all three, id 2 only to b.
    prese.RecvFileData(0, &file, 2500, FILEDATA_END);
    prese.RecvFileData(2, &file, 12, FILEDATA_RECEIVING);

    EXPECT_EQ(log,
              (std::vector<std::string>{"a:all", "b:all", "c:all", "a:one", "c:one", "b:two", "a:file 0 f.bin 2500 1",
                                        "b:file 0 f.bin 2500 1", "c:file 0 f.bin 2500 1", "b:file 2 f.bin 12 0"}));
}

TEST_F(LayersTest, RemoveAppRemovesOnlyRegisteredApps) {
    // stranger has the same id as the registered apps, so leaving a and b untouched shows removal
    // goes by pointer, not by id.
    LoggingApp a(&prese, 1, "a"), b(&prese, 1, "b"), stranger(&prese, 1, "x");
    prese.AddApp(&a);
    prese.AddApp(&b);
    prese.RemoveApp(&stranger);
    prese.RemoveApp(nullptr);
    Deliver(0, "1");
    // After a is removed, only b logs "2".
    prese.RemoveApp(&a);
    Deliver(0, "2");
    EXPECT_EQ(log, (std::vector<std::string>{"a:1", "b:1", "b:2"}));
}

TEST_F(LayersTest, AppForwardsWithItsIdAndSendIsAlwaysAnApplicationMessage) {
    // With null callbacks the user still forwards, using its own id 1 rather than any
    // caller-supplied id.
    KDHidUser user(&prese, nullptr, nullptr);
    std::string text = "{\"func\":\"x\"}";
    // Recorded with " app": a HID message is never sent on the file layer.
    EXPECT_TRUE(user.SendHidMsg(reinterpret_cast<unsigned char*>(&text[0]), static_cast<int>(text.size())));
    EXPECT_TRUE(user.SendFileMsg("/p/a.txt", "a.txt", true, 3, nullptr));
    EXPECT_TRUE(user.StopSendFileMsg(19, "cancel"));
    // Set after the other calls, so IsSendingFile must read the transport's state at the time of
    // the query.
    prese.sending = true;
    EXPECT_TRUE(user.IsSendingFile());
    EXPECT_EQ(prese.calls, (std::vector<std::string>{"send 1 {\"func\":\"x\"} app", "file 1 /p/a.txt a.txt 1 3",
                                                     "stop 1 19 cancel"}));
}

// Called on the test's thread: these tests deliver by hand.
std::vector<std::string> g_userCalls;
void OnMsg(const unsigned char* data, int length) {
    g_userCalls.push_back("msg " + std::string(reinterpret_cast<const char*>(data), length));
}
void OnFile(const char* name, const char* dir, bool isDir, const char* md5, const char* type, long size, long received,
            int kind) {
    // Any non-zero isDir prints "dir"; the test uses 5 to show it is treated as a truth value.
    g_userCalls.push_back(std::string("file ") + name + " " + dir + " " + (isDir ? "dir" : "file") + " " + md5 + " " +
                          type + " " + std::to_string(size) + " " + std::to_string(received) + " " +
                          std::to_string(kind));
}

TEST_F(LayersTest, HidUserTurnsDeliveriesIntoCallbacksAndIgnoresThemWithoutCallbacks) {
    g_userCalls.clear();
    // silent has no callbacks and is registered first; the expected log holds one "msg hello", so
    // deliveries to it produce nothing.
    KDHidUser silent(&prese, nullptr, nullptr);
    KDHidUser user(&prese, &OnMsg, &OnFile);
    // Id 1 is why the delivery to id 2 below reaches neither user.
    EXPECT_EQ(user.m_nAppId, 1);
    prese.AddApp(&silent);
    prese.AddApp(&user);
    Deliver(0, "hello");
    Deliver(2, "not for id 1");
    KDHIDFile file;
    file.file_name = "pic.jpg";
    file.file_dir = "/tmp/HidData/tempFiles/2";
    file.isDir = 5;
    file.md5 = "0123456789abcdef0123456789abcdef";
    file.file_type = "2";
    file.filesize = 3000;
    // The file callback receives the file's fields, then count as received (2024) and the type as
    // kind (0 for FILEDATA_RECEIVING).
    prese.RecvFileData(0, &file, 2024, FILEDATA_RECEIVING);
    EXPECT_EQ(
        g_userCalls,
        (std::vector<std::string>{
            "msg hello", "file pic.jpg /tmp/HidData/tempFiles/2 dir 0123456789abcdef0123456789abcdef 2 3000 2024 0"}));
}

}  // namespace
