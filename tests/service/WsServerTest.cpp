// WsServer against a WebSocket client that is not libwebsockets (python3-websockets) and raw HTTP.
#include "WsServer.h"

#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <sstream>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using svctest::WaitUntil;
using svctest::WsAgent;

namespace {

// Records every hook with the thread it ran on. Messages are answered as the tests ask.
class TestServer : public WsServer {
public:
    ~TestServer() override { CloseServer(); }

    // Server thread.
    void HandlerWsMsg(const std::string& msg) override {
        Note("msg");
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_messages.push_back(msg);
        }
        if (onMessage) onMessage(msg);
    }
    void OnServerStated() override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_serverThread = std::this_thread::get_id();
        }
        Note("started");
    }
    void OnConConnect() override {
        Note("connect");
        if (sendInConnect) SendToWSClient("sent-in-OnConConnect", false);
    }
    void OnConClosed() override { Note("closed"); }
    void OnServerClosed() override { Note("serverclosed"); }

    int Count(const std::string& hook) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<int>(std::count_if(m_hooks.begin(), m_hooks.end(),
                                              [&](const auto& h) { return h.first == hook; }));
    }
    // True when every hook but OnServerClosed ran on the server thread.
    bool HooksOnServerThread() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& h : m_hooks)
            if (h.first != "serverclosed" && h.second != m_serverThread) return false;
        return m_serverThread != std::thread::id() && m_serverThread != std::this_thread::get_id();
    }
    std::vector<std::string> Messages() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    bool WaitMessages(size_t n, std::chrono::milliseconds timeout = 10s) const {
        return WaitUntil([&] { return Messages().size() >= n; }, timeout);
    }
    bool WaitListening() const {
        return WaitUntil([&] { return GetListenPort() != 0; }, 5s);
    }

    std::function<void(const std::string&)> onMessage;  // set before clients connect
    bool sendInConnect = false;                         // set before StartServer

private:
    void Note(const std::string& hook) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hooks.emplace_back(hook, std::this_thread::get_id());
    }

    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, std::thread::id>> m_hooks;  // guarded by m_mutex
    std::vector<std::string> m_messages;                           // guarded by m_mutex
    std::thread::id m_serverThread;                                // guarded by m_mutex
};

class WsServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // The pages of these tests are python3-websockets clients: without it they cannot run,
        // which is a failure (scripts/install-deps installs it), never a skip.
        ASSERT_TRUE(WsAgent::Available(&why)) << why;
    }
    // Starts the server on a free port.
    void Start() {
        server.StartServer("0");
        ASSERT_TRUE(server.WaitListening());
    }
    std::string Url(const std::string& path = "/") const {
        return "ws://127.0.0.1:" + std::to_string(server.GetListenPort()) + path;
    }

    TestServer server;
    WsAgent agent;
};

TEST_F(WsServerTest, AcceptsUpgradesOnAnyPathWithOrWithoutSubProtocol) {
    struct Case {
        std::string path;
        std::vector<std::string> subprotocols;
        std::string origin;
    };
    const Case cases[] = {
        {"/", {}, ""},
        {"/some/deep/path?query=1", {}, ""},
        {"/", {"inkwise-page"}, ""},
        {"/ws", {"chat", "superchat"}, ""},
        {"/", {}, "http://remote.example"},
    };
    Start();
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string id = "c" + std::to_string(i);
        Json::Value opened;
        ASSERT_TRUE(agent.Open(id, Url(c.path), c.subprotocols, &opened, c.origin))
            << opened.toStyledString();
        // The handshake echoes the first sub-protocol asked for, as browsers require.
        if (c.subprotocols.empty())
            EXPECT_TRUE(opened["subprotocol"].isNull());
        else
            EXPECT_EQ(opened["subprotocol"].asString(), c.subprotocols.front());
        ASSERT_TRUE(agent.Send(id, "hello " + id));
        ASSERT_TRUE(server.WaitMessages(static_cast<size_t>(i) + 1));
        EXPECT_EQ(server.Messages().back(), "hello " + id);
        ++i;
    }
    EXPECT_EQ(server.GetClientCount(), std::size(cases));
    EXPECT_TRUE(server.HooksOnServerThread());
}

TEST_F(WsServerTest, ConnectAndCloseHooksFollowTheClientList) {
    server.sendInConnect = true;
    server.onMessage = [&](const std::string& msg) {
        if (msg == "ping") server.SendToWSClient("pong", false);
    };
    Start();
    ASSERT_TRUE(agent.Open("a", Url()));
    ASSERT_TRUE(agent.Open("b", Url()));
    // The client sees the handshake before the server thread has run its hooks.
    ASSERT_TRUE(WaitUntil([&] { return server.GetClientCount() == 2; }, 5s));
    EXPECT_EQ(server.Count("connect"), 1);

    // The text sent from OnConConnect reaches nobody: the first thing "a" receives is the pong.
    ASSERT_TRUE(agent.Send("a", "ping"));
    EXPECT_EQ(agent.WaitMessage("a")["text"].asString(), "pong");
    EXPECT_EQ(agent.WaitMessage("b")["text"].asString(), "pong");

    ASSERT_TRUE(agent.Close("b"));
    ASSERT_TRUE(WaitUntil([&] { return server.GetClientCount() == 1; }, 5s));
    EXPECT_EQ(server.Count("closed"), 0);
    ASSERT_TRUE(agent.Close("a"));
    ASSERT_TRUE(WaitUntil([&] { return server.Count("closed") == 1; }, 5s));
    EXPECT_EQ(server.GetClientCount(), 0u);

    // A client joining the empty list again calls OnConConnect again.
    ASSERT_TRUE(agent.Open("c", Url()));
    ASSERT_TRUE(WaitUntil([&] { return server.Count("connect") == 2; }, 5s));
    EXPECT_TRUE(server.HooksOnServerThread());
}

TEST_F(WsServerTest, SendsEveryTextToEveryClientInOrderFromAnyThread) {
    server.onMessage = [&](const std::string& msg) { server.SendToWSClient("reply to " + msg, true); };
    Start();
    ASSERT_TRUE(agent.Open("a", Url()));
    ASSERT_TRUE(agent.Open("b", Url("/other")));

    ASSERT_TRUE(agent.Send("a", "request"));
    EXPECT_EQ(agent.WaitMessage("a")["text"].asString(), "reply to request");
    EXPECT_EQ(agent.WaitMessage("b")["text"].asString(), "reply to request");

    // Texts of one thread keep their order; a 4 MiB text arrives whole.
    std::thread sender([&] {
        for (int i = 0; i < 200; ++i) server.SendToWSClient("n" + std::to_string(i), false);
        server.SendToWSClient(std::string(4 << 20, 'x'), false);
    });
    sender.join();
    for (const char* id : {"a", "b"}) {
        for (int i = 0; i < 200; ++i) {
            Json::Value msg = agent.WaitMessage(id);
            ASSERT_EQ(msg["text"].asString(), "n" + std::to_string(i)) << id;
        }
        Json::Value big = agent.WaitMessage(id);
        EXPECT_EQ(big["len"].asInt(), 4 << 20) << id;
        EXPECT_EQ(big["tail"].asString(), std::string(256, 'x')) << id;
    }
}

TEST_F(WsServerTest, SendFromAnotherThreadNeverWaitsForABusyServerThread) {
    std::mutex mutex;
    std::condition_variable cv;
    bool handlerBusy = false, release = false;  // guarded by mutex
    server.onMessage = [&](const std::string& msg) {
        if (msg != "block") return;
        std::unique_lock<std::mutex> lock(mutex);
        handlerBusy = true;
        cv.notify_all();
        cv.wait_for(lock, 10s, [&] { return release; });
        handlerBusy = false;
    };
    Start();
    ASSERT_TRUE(agent.Open("a", Url()));
    ASSERT_TRUE(agent.Send("a", "block"));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return handlerBusy; }));
    }
    // Like the device library's thread delivering a pen sample while a request waits for the pad.
    auto sent = std::async(std::launch::async, [&] {
        server.SendToWSClient("while busy", false);
        std::lock_guard<std::mutex> lock(mutex);
        return handlerBusy;
    });
    ASSERT_EQ(sent.wait_for(5s), std::future_status::ready) << "SendToWSClient waited";
    EXPECT_TRUE(sent.get()) << "the handler was still busy when the send returned";
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(agent.WaitMessage("a")["text"].asString(), "while busy");
}

TEST_F(WsServerTest, MessagesArriveWholeUpTo16MiBAndLargerOnesAreDropped) {
    // A handler that throws loses its message, not the connection.
    server.onMessage = [](const std::string& msg) {
        if (msg == "throw") throw std::runtime_error("handler failed");
    };
    Start();
    ASSERT_TRUE(agent.Open("a", Url()));
    auto command = [&](Json::Value cmd) {
        cmd["id"] = "a";
        agent.Command(cmd);
        return !agent.WaitEvent([](const Json::Value& e) { return e["ev"] == "sent"; }, 60s).isNull();
    };
    auto pattern = [](size_t size) {
        std::string s(size, ' ');
        for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
        return s;
    };

    ASSERT_TRUE(agent.Send("a", "throw"));
    Json::Value fragments;
    fragments["op"] = "send_fragments";
    for (const char* part : {"frag", "mented ", "message"}) fragments["parts"].append(part);
    ASSERT_TRUE(command(fragments));
    ASSERT_TRUE(agent.Send("a", ""));
    Json::Value binary;
    binary["op"] = "send_binary";
    binary["hex"] = "00ff7b0a";
    ASSERT_TRUE(command(binary));
    Json::Value full;
    full["op"] = "send_pattern";
    full["size"] = static_cast<Json::UInt64>(WsServer::kMaxMessageBytes);
    ASSERT_TRUE(command(full));
    Json::Value tooLarge = full;
    tooLarge["size"] = static_cast<Json::UInt64>(WsServer::kMaxMessageBytes + 1);
    ASSERT_TRUE(command(tooLarge));
    ASSERT_TRUE(agent.Send("a", "after"));

    ASSERT_TRUE(server.WaitMessages(6, 60s));
    std::vector<std::string> got = server.Messages();
    ASSERT_EQ(got.size(), 6u);
    got.erase(got.begin());  // "throw"
    EXPECT_EQ(got[0], "fragmented message");
    EXPECT_EQ(got[1], "");
    EXPECT_EQ(got[2], std::string("\x00\xff\x7b\x0a", 4));
    EXPECT_EQ(got[3].size(), WsServer::kMaxMessageBytes);
    EXPECT_TRUE(got[3] == pattern(WsServer::kMaxMessageBytes)) << "16 MiB message corrupted";
    // The oversized message was dropped; the connection carried on.
    EXPECT_EQ(got[4], "after");
    EXPECT_EQ(server.GetClientCount(), 1u);
}

TEST_F(WsServerTest, ClientThatStopsReadingIsDroppedOnceFarBehind) {
    Start();
    // A raw client that completes the handshake and then never reads.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server.GetListenPort()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string upgrade =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ASSERT_EQ(::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(upgrade.size()));
    ASSERT_TRUE(WaitUntil([&] { return server.GetClientCount() == 1; }, 5s));

    // Far more than the backlog limit, from another thread; the sender never blocks.
    const std::string chunk(1 << 20, 's');
    const size_t chunks = WsServer::kMaxClientBacklogBytes / chunk.size() + 16;
    for (size_t i = 0; i < chunks; ++i) server.SendToWSClient(chunk, false);
    EXPECT_TRUE(WaitUntil([&] { return server.GetClientCount() == 0; }, 20s));
    EXPECT_EQ(server.Count("closed"), 1);
    ::close(fd);

    // The server goes on serving.
    ASSERT_TRUE(agent.Open("a", Url()));
    server.SendToWSClient("still here", false);
    EXPECT_EQ(agent.WaitMessage("a")["text"].asString(), "still here");
}

TEST_F(WsServerTest, ListensOnTheLoopbackAddressOnly) {
    Start();
    int port = server.GetListenPort();
    // The kernel's socket tables: one listening socket on the port, bound to 127.0.0.1, none on
    // IPv6.
    char portHex[8];
    std::snprintf(portHex, sizeof portHex, "%04X", port);
    auto listeners = [&](const char* table) {
        std::ifstream in(table);
        std::string line;
        std::vector<std::string> found;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            size_t colon = local.rfind(':');
            if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == portHex)
                found.push_back(local);
        }
        return found;
    };
    EXPECT_EQ(listeners("/proc/net/tcp"), std::vector<std::string>{"0100007F:" + std::string(portHex)});
    EXPECT_TRUE(listeners("/proc/net/tcp6").empty());
}

TEST_F(WsServerTest, CloseServerStopsPromptlyAndClosesEveryClient) {
    Start();
    ASSERT_TRUE(agent.Open("a", Url()));
    ASSERT_TRUE(agent.Open("b", Url()));
    ASSERT_TRUE(WaitUntil([&] { return server.GetClientCount() == 2; }, 5s));

    auto start = svctest::Clock::now();
    server.CloseServer();
    EXPECT_LT(svctest::Clock::now() - start, 1s);
    EXPECT_EQ(server.GetListenPort(), 0);
    EXPECT_EQ(server.GetClientCount(), 0u);
    EXPECT_EQ(server.Count("closed"), 1);  // the last close only
    for (const char* id : {"a", "b"}) {
        EXPECT_FALSE(agent.WaitEvent([&](const Json::Value& e) {
                              return e["id"] == id && e["ev"] == "closed";
                          }).isNull())
            << id;
    }
    // A second CloseServer only calls the hook again; WsJoin returns at once; sending is harmless.
    server.CloseServer();
    server.WsJoin();
    server.SendToWSClient("nobody listens", false);
    EXPECT_EQ(server.Count("serverclosed"), 2);
    EXPECT_TRUE(server.HooksOnServerThread());
}

}  // namespace

// Start/stop races and listen failures need no WebSocket client.
TEST(WsServerLifecycle, StartFollowedAtOnceByCloseEndsTheThread) {
    for (int i = 0; i < 20; ++i) {
        TestServer server;
        server.StartServer("0");
        auto done = std::async(std::launch::async, [&] { server.CloseServer(); });
        ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "round " << i;
        EXPECT_EQ(server.GetListenPort(), 0);
    }
}

TEST(WsServerLifecycle, ListenFailureEndsTheThreadAndLeavesCloseServerHarmless) {
    TestServer holder;
    holder.StartServer("0");
    ASSERT_TRUE(holder.WaitListening());
    for (std::string port : {std::to_string(holder.GetListenPort()), std::string("not-a-port"),
                             std::string("70000"), std::string("")}) {
        SCOPED_TRACE(port);
        TestServer server;
        server.StartServer(port);
        // The thread ends by itself: WsJoin returns.
        auto joined = std::async(std::launch::async, [&] { server.WsJoin(); });
        ASSERT_EQ(joined.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(server.GetListenPort(), 0);
        EXPECT_EQ(server.Count("started"), 1);
        server.SendToWSClient("nobody listens", true);
        server.CloseServer();
        EXPECT_EQ(server.Count("serverclosed"), 1);
    }
}

// Plain HTTP: files of the working directory, to loopback Host names only.
class WsServerHttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root.path().empty());
        ASSERT_EQ(::mkdir((root.path() + "/site").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((root.path() + "/site/sub").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((root.path() + "/outside").c_str(), 0755), 0);
        root.WriteFile("site/index.html", "<p>index</p>");
        root.WriteFile("site/a.txt", "file a");
        root.WriteFile("site/sub/b.txt", "file b");
        root.WriteFile("outside/secret.txt", "secret");
        ASSERT_EQ(::symlink("../outside", (root.path() + "/site/link").c_str()), 0);
        char cwd[PATH_MAX];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        oldCwd = cwd;
        // The server serves its working directory at the time it starts.
        ASSERT_EQ(::chdir((root.path() + "/site").c_str()), 0);
        server.StartServer("0");
        ASSERT_TRUE(server.WaitListening());
        ASSERT_EQ(::chdir(oldCwd.c_str()), 0);
    }

    svctest::TempDir root;
    std::string oldCwd;
    TestServer server;
};

TEST_F(WsServerHttpTest, ServesFilesOfTheRootAndNothingElse) {
    struct Case {
        std::string path;
        int status;
        std::string body;  // expected body for 200
    };
    const Case cases[] = {
        {"/", 200, "<p>index</p>"},
        {"/a.txt", 200, "file a"},
        {"/sub/b.txt", 200, "file b"},
        {"/sub/", 404, ""},                   // no listing of a directory
        {"/missing.txt", 404, ""},
        {"/../outside/secret.txt", 0, ""},    // any refusal
        {"/%2e%2e/outside/secret.txt", 0, ""},
        {"/sub/../../outside/secret.txt", 0, ""},
        {"/link/secret.txt", 403, ""},        // a symbolic link out of the root
    };
    int port = server.GetListenPort();
    std::string host = "127.0.0.1:" + std::to_string(port);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        svctest::HttpReply reply = svctest::HttpGet(port, c.path, host);
        ASSERT_NE(reply.status, 0) << "no reply";
        if (c.status == 200) {
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, c.body);
        } else {
            if (c.status != 0) {
                EXPECT_EQ(reply.status, c.status);
            }
            EXPECT_NE(reply.status, 200);
            EXPECT_EQ(reply.body.find("secret"), std::string::npos);
            EXPECT_EQ(reply.body.find("b.txt"), std::string::npos);
        }
    }
}

TEST_F(WsServerHttpTest, AnswersOnlyLoopbackHostNames) {
    std::string port = std::to_string(server.GetListenPort());
    struct Case {
        std::string host;
        int status;
    };
    const Case cases[] = {
        {"127.0.0.1:" + port, 200},
        {"127.0.0.1", 200},
        {"localhost:" + port, 200},
        {"LocalHost", 200},
        {"[::1]:" + port, 200},
        {"[::1]", 200},
        {"rebound.example:" + port, 403},  // DNS rebinding: a remote name resolving to us
        {"localhost.example", 403},
        {"127.0.0.1.example", 403},
        {"localhost:" + port + "@evil", 403},
        {"[::1]x", 403},
        {"", 403},  // no Host header at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        svctest::HttpReply reply = svctest::HttpGet(server.GetListenPort(), "/a.txt", c.host);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(reply.body.find("file a"), std::string::npos);
        }
    }
    // HTTP/1.0 without Host.
    svctest::HttpReply old = svctest::RawHttp(server.GetListenPort(), "GET /a.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(old.status, 403);
    // An upgrade to HTTP/2 would carry later requests past these checks.
    svctest::HttpReply h2c = svctest::RawHttp(
        server.GetListenPort(),
        "GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade, HTTP2-Settings\r\n"
        "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n\r\n");
    EXPECT_EQ(h2c.status, 403);
    // A plain HTTP close with no WebSocket client left calls OnConClosed.
    EXPECT_TRUE(WaitUntil([&] { return server.Count("closed") > 0; }, 5s));
}
