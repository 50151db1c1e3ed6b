// WsServer against a WebSocket client that is not libwebsockets (python3-websockets) and raw HTTP.
#include "WsServer.h"

#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

using namespace std::chrono_literals;
using svctest::WaitUntil;
using svctest::WsAgent;

namespace {

// Records every hook with the thread it ran on. Messages are answered as the tests ask; origins
// are judged by a table.
class TestServer : public WsServer {
public:
    ~TestServer() override { CloseServer(); }

    // Server thread.
    void HandlerWsMsg(ClientId client, const std::string& msg) override {
        Note("msg");
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_messages.push_back(msg);
            m_senders.push_back(client);
        }
        if (onMessage) onMessage(client, msg);
    }
    OriginDecision CheckOrigin(const std::string& origin) override {
        Note("origin");
        auto it = origins.find(origin);
        return it != origins.end() ? OriginDecision{it->second, "n:" + origin} : WsServer::CheckOrigin(origin);
    }
    void OnServerStated() override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_serverThread = std::this_thread::get_id();
        }
        Note("started");
    }
    void OnConConnect() override { Note("connect"); }
    void OnConClosed() override { Note("closed"); }
    void OnClientOpened(const ClientInfo& client) override {
        Note("opened");
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_opened.push_back(client);
        }
        if (!welcome.empty()) SendToClient(client.id, welcome, false);
    }
    void OnClientClosed(ClientId client) override {
        Note("clientclosed");
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closedClients.push_back(client);
    }
    void OnServerClosed() override { Note("serverclosed"); }

    int Count(const std::string& hook) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<int>(
            std::count_if(m_hooks.begin(), m_hooks.end(), [&](const auto& h) { return h.first == hook; }));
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
    std::vector<ClientId> Senders() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_senders;
    }
    std::vector<ClientInfo> Opened() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_opened;
    }
    std::vector<ClientId> ClosedClients() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_closedClients;
    }
    // Waits until n clients have been opened; the id of the last one (kNoClient on time-out).
    ClientId WaitOpened(size_t n) const {
        if (!WaitUntil([&] { return Opened().size() >= n; }, 10s)) return kNoClient;
        return Opened()[n - 1].id;
    }
    bool WaitMessages(size_t n, std::chrono::milliseconds timeout = 10s) const {
        return WaitUntil([&] { return Messages().size() >= n; }, timeout);
    }
    bool WaitListening() const {
        return WaitUntil([&] { return GetListenPort() != 0; }, 5s);
    }

    std::function<void(ClientId, const std::string&)> onMessage;  // set before clients connect
    std::map<std::string, OriginAccess> origins;                  // set before StartServer
    std::string welcome;  // set before StartServer: sent to every client from OnClientOpened

private:
    void Note(const std::string& hook) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hooks.emplace_back(hook, std::this_thread::get_id());
    }

    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, std::thread::id>> m_hooks;  // guarded by m_mutex
    std::vector<std::string> m_messages;                           // guarded by m_mutex
    std::vector<ClientId> m_senders;                               // guarded by m_mutex
    std::vector<ClientInfo> m_opened;                              // guarded by m_mutex
    std::vector<ClientId> m_closedClients;                         // guarded by m_mutex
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
    server.origins["http://remote.example"] = WsServer::OriginAccess::kAllowed;
    Start();
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string id = "c" + std::to_string(i);
        Json::Value opened;
        ASSERT_TRUE(agent.Open(id, Url(c.path), c.subprotocols, &opened, c.origin)) << opened.toStyledString();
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
    // Ids in the order of the handshakes; each message comes with its sender's id; the origin as
    // CheckOrigin gave it, empty without an Origin header.
    std::vector<WsServer::ClientInfo> opened = server.Opened();
    ASSERT_EQ(opened.size(), std::size(cases));
    for (size_t k = 0; k < opened.size(); ++k) {
        EXPECT_EQ(opened[k].id, k + 1);
        EXPECT_EQ(server.Senders()[k], k + 1);
        EXPECT_EQ(opened[k].origin, cases[k].origin.empty() ? "" : "n:" + cases[k].origin);
        EXPECT_FALSE(opened[k].consentNeeded);
    }
    EXPECT_TRUE(server.HooksOnServerThread());
}

// The upgrade's Host must be a loopback name and its Origin admitted by CheckOrigin (none: admitted);
// anything else is answered 403 and never becomes a WebSocket.
TEST_F(WsServerTest, UpgradeNeedsALoopbackHostAndAnAdmittedOrigin) {
    server.origins["https://shop.example"] = WsServer::OriginAccess::kAllowed;
    server.origins["https://new.example"] = WsServer::OriginAccess::kAsk;
    server.origins["https://bad.example"] = WsServer::OriginAccess::kRefused;
    Start();
    const std::string port = std::to_string(server.GetListenPort());
    struct Case {
        std::string host;
        std::string origin;  // empty: no Origin header
        int status;
    };
    const Case cases[] = {
        {"127.0.0.1:" + port, "", 101},
        {"localhost:" + port, "https://shop.example", 101},
        {"127.0.0.1:" + port, "https://new.example", 101},
        {"evil.example:" + port, "https://shop.example", 403},  // DNS rebinding
        {"evil.example", "", 403},
        {"", "https://shop.example", 403},
        {"127.0.0.1:" + port, "https://bad.example", 403},
        {"127.0.0.1:" + port, "https://unlisted.example", 403},  // the default refuses
        {"127.0.0.1:" + port, "https://shop.example/" + std::string(600, 'x'), 403},
    };
    std::vector<WsServer::ClientInfo> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host + " " + c.origin.substr(0, 40));
        std::string request =
            "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
        if (!c.host.empty()) request += "Host: " + c.host + "\r\n";
        if (!c.origin.empty()) request += "Origin: " + c.origin + "\r\n";
        // A refusal is answered and closed at once; an accepted socket stays open until the deadline.
        svctest::HttpReply reply =
            svctest::RawHttp(server.GetListenPort(), request + "\r\n", c.status == 101 ? 300ms : 5s);
        EXPECT_EQ(reply.status, c.status) << reply.head;
        if (c.status == 101) {
            expected.push_back(
                {expected.size() + 1, c.origin.empty() ? "" : "n:" + c.origin, c.origin == "https://new.example"});
        } else {
            // Nothing after the refusal's own body: no WebSocket frame (a frame starts with 0x81).
            EXPECT_EQ(reply.body.find('\x81'), std::string::npos);
        }
    }
    ASSERT_TRUE(WaitUntil([&] { return server.ClosedClients().size() == expected.size(); }, 5s));
    std::vector<WsServer::ClientInfo> opened = server.Opened();
    ASSERT_EQ(opened.size(), expected.size());
    for (size_t k = 0; k < opened.size(); ++k) {
        EXPECT_EQ(opened[k].id, expected[k].id);
        EXPECT_EQ(opened[k].origin, expected[k].origin);
        EXPECT_EQ(opened[k].consentNeeded, expected[k].consentNeeded);
    }
    EXPECT_EQ(server.Count("msg"), 0);
}

// "GET /inkwise/origin" tells a page what its WebSocket would meet, readable across origins.
TEST_F(WsServerTest, OriginProbeAnswersWithTheVerdictAndCorsHeaders) {
    server.origins["https://shop.example"] = WsServer::OriginAccess::kAllowed;
    server.origins["https://new.example"] = WsServer::OriginAccess::kAsk;
    Start();
    const std::string host = "127.0.0.1:" + std::to_string(server.GetListenPort());
    struct Case {
        std::string origin;
        std::string body;
    };
    const Case cases[] = {
        {"https://shop.example", R"({"origin":"n:https://shop.example","state":"allowed"})"},
        {"https://new.example", R"({"origin":"n:https://new.example","state":"unknown"})"},
        {"https://bad.example", R"({"origin":"https://bad.example","state":"refused"})"},
        {"", R"({"origin":"","state":"allowed"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin);
        std::string request = "GET /inkwise/origin HTTP/1.1\r\nHost: " + host + "\r\n";
        if (!c.origin.empty()) request += "Origin: " + c.origin + "\r\n";
        svctest::HttpReply reply = svctest::RawHttp(server.GetListenPort(), request + "\r\n");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.body);
        std::string head = reply.head;
        std::transform(head.begin(), head.end(), head.begin(), ::tolower);
        EXPECT_NE(head.find("cache-control: no-store\r\n"), std::string::npos) << reply.head;
        if (c.origin.empty())
            EXPECT_EQ(head.find("access-control-allow-origin"), std::string::npos) << reply.head;
        else
            EXPECT_NE(reply.head.find("\r\naccess-control-allow-origin: " + c.origin + "\r\n"), std::string::npos)
                << reply.head;
    }
    // Like every plain HTTP request: loopback Host names only.
    EXPECT_EQ(svctest::HttpGet(server.GetListenPort(), "/inkwise/origin", "evil.example").status, 403);
}

TEST_F(WsServerTest, ConnectAndCloseHooksFollowTheClientList) {
    server.welcome = "welcome";
    server.onMessage = [&](WsServer::ClientId client, const std::string& msg) {
        if (msg == "ping") server.SendToClient(client, "pong", false);
    };
    Start();
    ASSERT_TRUE(agent.Open("a", Url()));
    ASSERT_TRUE(agent.Open("b", Url()));
    // The client sees the handshake before the server thread has run its hooks.
    ASSERT_TRUE(WaitUntil([&] { return server.GetClientCount() == 2; }, 5s));
    EXPECT_EQ(server.Count("connect"), 1);
    EXPECT_EQ(server.Count("opened"), 2);

    // The text sent from OnClientOpened is each client's first message; a reply reaches only its
    // sender: b's next message is its own pong.
    EXPECT_EQ(agent.WaitMessage("a")["text"].asString(), "welcome");
    EXPECT_EQ(agent.WaitMessage("b")["text"].asString(), "welcome");
    ASSERT_TRUE(agent.Send("a", "ping"));
    EXPECT_EQ(agent.WaitMessage("a")["text"].asString(), "pong");
    ASSERT_TRUE(agent.Send("b", "ping"));
    EXPECT_EQ(agent.WaitMessage("b")["text"].asString(), "pong");
    EXPECT_TRUE(agent.WaitMessage("a", 200ms).isNull());

    ASSERT_TRUE(agent.Close("b"));
    ASSERT_TRUE(WaitUntil([&] { return server.GetClientCount() == 1; }, 5s));
    EXPECT_EQ(server.ClosedClients(), std::vector<WsServer::ClientId>{2});
    EXPECT_EQ(server.Count("closed"), 0);
    // Texts to a closed client go nowhere.
    server.SendToClient(2, "to nobody", false);
    ASSERT_TRUE(agent.Close("a"));
    ASSERT_TRUE(WaitUntil([&] { return server.Count("closed") == 1; }, 5s));
    EXPECT_EQ(server.GetClientCount(), 0u);

    // A client joining the empty list again calls OnConConnect again, and gets a fresh id.
    ASSERT_TRUE(agent.Open("c", Url()));
    ASSERT_TRUE(WaitUntil([&] { return server.Count("connect") == 2; }, 5s));
    EXPECT_EQ(server.WaitOpened(3), 3u);
    EXPECT_TRUE(server.HooksOnServerThread());
}

TEST_F(WsServerTest, SendsEachTextOnlyToItsClientInOrderFromAnyThread) {
    server.onMessage = [&](WsServer::ClientId client, const std::string& msg) {
        server.SendToClient(client, "reply to " + msg, true);
    };
    Start();
    ASSERT_TRUE(agent.Open("a", Url()));
    const WsServer::ClientId a = server.WaitOpened(1);
    ASSERT_TRUE(agent.Open("b", Url("/other")));
    const WsServer::ClientId b = server.WaitOpened(2);

    ASSERT_TRUE(agent.Send("a", "request a"));
    EXPECT_EQ(agent.WaitMessage("a")["text"].asString(), "reply to request a");
    ASSERT_TRUE(agent.Send("b", "request b"));
    EXPECT_EQ(agent.WaitMessage("b")["text"].asString(), "reply to request b");

    // Texts of one thread keep their order per client; a 4 MiB text arrives whole.
    std::thread sender([&] {
        for (int i = 0; i < 200; ++i) {
            server.SendToClient(a, "a" + std::to_string(i), false);
            server.SendToClient(b, "b" + std::to_string(i), false);
        }
        server.SendToClient(a, std::string(4 << 20, 'x'), false);
        server.SendToClient(b, "b done", false);
    });
    sender.join();
    for (const char* id : {"a", "b"}) {
        for (int i = 0; i < 200; ++i) {
            Json::Value msg = agent.WaitMessage(id);
            ASSERT_EQ(msg["text"].asString(), id + std::to_string(i)) << id;
        }
    }
    Json::Value big = agent.WaitMessage("a");
    EXPECT_EQ(big["len"].asInt(), 4 << 20);
    EXPECT_EQ(big["tail"].asString(), std::string(256, 'x'));
    EXPECT_EQ(agent.WaitMessage("b")["text"].asString(), "b done");
}

// A close from another thread comes after the texts sent before it, with its code and reason;
// later texts are dropped and the other client stays.
TEST_F(WsServerTest, CloseClientEndsOneConnectionWithCodeAndReason) {
    Start();
    ASSERT_TRUE(agent.Open("a", Url()));
    const WsServer::ClientId a = server.WaitOpened(1);
    ASSERT_TRUE(agent.Open("b", Url()));
    const WsServer::ClientId b = server.WaitOpened(2);
    std::thread([&] {
        server.SendToClient(a, "last words", false);
        server.CloseClient(a, 1008, "denied by the user");
        server.SendToClient(a, "too late", false);
    }).join();
    EXPECT_EQ(agent.WaitMessage("a")["text"].asString(), "last words");
    Json::Value closed = agent.WaitEvent([](const Json::Value& e) { return e["id"] == "a" && e["ev"] == "closed"; });
    EXPECT_EQ(closed["code"].asInt(), 1008);
    EXPECT_EQ(closed["reason"].asString(), "denied by the user");
    ASSERT_TRUE(WaitUntil([&] { return server.ClosedClients().size() == 1; }, 5s));
    EXPECT_EQ(server.ClosedClients()[0], a);
    server.SendToClient(b, "still here", false);
    EXPECT_EQ(agent.WaitMessage("b")["text"].asString(), "still here");
    EXPECT_EQ(server.GetClientCount(), 1u);
}

TEST_F(WsServerTest, SendFromAnotherThreadNeverWaitsForABusyServerThread) {
    std::mutex mutex;
    std::condition_variable cv;
    bool handlerBusy = false, release = false;  // guarded by mutex
    server.onMessage = [&](WsServer::ClientId, const std::string& msg) {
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
        server.SendToClient(1, "while busy", false);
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

TEST_F(WsServerTest, MessagesArriveWholeUpTo16MiBAndALargerOneClosesWith1009) {
    // A handler that throws loses its message, not the connection.
    server.onMessage = [](WsServer::ClientId, const std::string& msg) {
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
    EXPECT_EQ(got[4], "after");

    // One byte more, in one frame or in fragments: the page learns why its connection ends, also
    // when it goes on sending: what it sends after the close is read and dropped (no reset for
    // data left unread, which could destroy the close frame), and the close frame is followed by
    // the end of the stream.
    using Raw = svctest::RawWsClient;
    const std::string over(WsServer::kMaxMessageBytes + 1, 'o');
    const std::string sends[] = {
        Raw::Frame(Raw::kText, over),
        Raw::Frame(Raw::kText, over.substr(0, 1u << 20), false) + Raw::Frame(Raw::kContinuation, over.substr(1u << 20)),
        Raw::Frame(Raw::kText, over) + Raw::Frame(Raw::kBinary, std::string(4u << 20, 'a')),
    };
    for (const std::string& bytes : sends) {
        Raw client;
        ASSERT_TRUE(client.Open(server.GetListenPort()));
        ASSERT_TRUE(client.SendBytes(bytes));
        std::string reason;
        EXPECT_EQ(client.WaitClose(20s, &reason), 1009);
        EXPECT_EQ(reason, "message over 16777216 bytes");
        pollfd p{client.fd(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        char byte;
        EXPECT_EQ(recv(client.fd(), &byte, 1, 0), 0) << "not the end of the stream: " << std::strerror(errno);
    }
    EXPECT_EQ(server.Messages().size(), 6u);
    EXPECT_TRUE(WaitUntil([&] { return server.GetClientCount() == 1; }, 5s));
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
    ASSERT_EQ(::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL), static_cast<ssize_t>(upgrade.size()));
    ASSERT_TRUE(WaitUntil([&] { return server.GetClientCount() == 1; }, 5s));

    // Far more than the backlog limit, from another thread; the sender never blocks.
    const std::string chunk(1 << 20, 's');
    const size_t chunks = WsServer::kPageDataBudgetBytes / chunk.size() + 16;
    for (size_t i = 0; i < chunks; ++i) server.SendToClient(1, chunk, false);
    EXPECT_TRUE(WaitUntil([&] { return server.GetClientCount() == 0; },
                          std::chrono::seconds(WsServer::kBudgetCloseGraceSeconds + 20)));
    EXPECT_EQ(server.Count("closed"), 1);
    ::close(fd);

    // The server goes on serving.
    ASSERT_TRUE(agent.Open("a", Url()));
    server.SendToClient(server.WaitOpened(2), "still here", false);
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
        EXPECT_FALSE(
            agent.WaitEvent([&](const Json::Value& e) { return e["id"] == id && e["ev"] == "closed"; }).isNull())
            << id;
    }
    // A second CloseServer only calls the hook again; WsJoin returns at once; sending is harmless.
    server.CloseServer();
    server.WsJoin();
    server.SendToClient(1, "nobody listens", false);
    server.CloseClient(1, 1000, "");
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
    for (std::string port :
         {std::to_string(holder.GetListenPort()), std::string("not-a-port"), std::string("70000"), std::string("")}) {
        SCOPED_TRACE(port);
        TestServer server;
        server.StartServer(port);
        // The thread ends by itself: WsJoin returns.
        auto joined = std::async(std::launch::async, [&] { server.WsJoin(); });
        ASSERT_EQ(joined.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(server.GetListenPort(), 0);
        EXPECT_EQ(server.Count("started"), 1);
        server.SendToClient(1, "nobody listens", true);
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
        root.WriteFile("site/sub/cert.pem", "-----BEGIN CERTIFICATE-----");
        root.WriteFile("outside/secret.txt", "secret");
        ASSERT_EQ(::symlink("../outside", (root.path() + "/site/link").c_str()), 0);
        // Hidden files of the root, and a link in it that leads to one.
        ASSERT_EQ(::mkdir((root.path() + "/site/.git").c_str(), 0755), 0);
        root.WriteFile("site/.git/config", "secret git");
        root.WriteFile("site/.env", "secret env");
        root.WriteFile("site/sub/.hidden.txt", "secret hidden");
        ASSERT_EQ(::symlink(".env", (root.path() + "/site/visible.txt").c_str()), 0);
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
        {"/sub/", 404, ""},  // no listing of a directory
        {"/missing.txt", 404, ""},
        {"/../outside/secret.txt", 0, ""},  // any refusal
        {"/%2e%2e/outside/secret.txt", 0, ""},
        {"/sub/../../outside/secret.txt", 0, ""},
        {"/link/secret.txt", 403, ""},  // a symbolic link out of the root
        {"/.env", 404, ""},             // dotfiles and dot-directories
        {"/.git/config", 404, ""},
        {"/.git/", 404, ""},
        {"/sub/.hidden.txt", 404, ""},
        {"/%2eenv", 404, ""},
        {"/sub/%2Ehidden.txt", 404, ""},
        {"/visible.txt", 404, ""},  // a link to a dotfile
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

// The demo's sample certificate is served with its own type (libwebsockets answers 415 for a
// type it does not know).
TEST_F(WsServerHttpTest, ServesPemFilesWithTheirType) {
    const int port = server.GetListenPort();
    svctest::HttpReply reply = svctest::HttpGet(port, "/sub/cert.pem", "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "-----BEGIN CERTIFICATE-----");
    std::string head = reply.head;
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(head.find("content-type: application/x-pem-file"), std::string::npos) << reply.head;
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
    svctest::HttpReply h2c =
        svctest::RawHttp(server.GetListenPort(),
                         "GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade, HTTP2-Settings\r\n"
                         "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n\r\n");
    EXPECT_EQ(h2c.status, 403);
    // A plain HTTP close with no WebSocket client left calls OnConClosed.
    EXPECT_TRUE(WaitUntil([&] { return server.Count("closed") > 0; }, 5s));
}

// Frames RFC 6455 says must fail the connection, sent by a raw client (the Autobahn cases that a
// plain socket reproduces): each closes it with its code and delivers nothing; the valid
// neighbours of each go through.
TEST_F(WsServerTest, FramesThatMustFailTheConnectionCloseItWithTheirCode) {
    using Raw = svctest::RawWsClient;
    struct Case {
        const char* name;
        std::string bytes;
        int code;  // Raw::kStillOpen: must stay open and deliver "ok"
    };
    const std::string ok = Raw::Frame(Raw::kText, "ok");
    const Case cases[] = {
        {"text split inside a UTF-8 sequence",
         Raw::Frame(Raw::kText, "o\xe2\x82", false) + Raw::Frame(Raw::kContinuation, "\xac", true), Raw::kStillOpen},
        {"invalid UTF-8", Raw::Frame(Raw::kText, "\xff\xfe"), 1007},
        {"invalid UTF-8 in a later fragment",
         Raw::Frame(Raw::kText, "ab\xe2\x82", false) + Raw::Frame(Raw::kContinuation, "("), 1007},
        {"UTF-8 cut at the message's end", Raw::Frame(Raw::kText, "ab\xe2\x82"), 1007},
        {"overlong form", Raw::Frame(Raw::kText, "\xc0\xaf"), 1007},
        {"surrogate", Raw::Frame(Raw::kText, "\xed\xa0\x80"), 1007},
        {"binary is not checked", Raw::Frame(Raw::kBinary, "\xff") + ok, Raw::kStillOpen},
        {"reserved opcode 3", Raw::Frame(3, ""), 1002},
        {"reserved control opcode 11", Raw::Frame(11, ""), 1002},
        {"reserved bit", std::string(1, '\xc1') + Raw::Frame(Raw::kText, "x").substr(1), 1002},
        {"continuation without a start", Raw::Frame(Raw::kContinuation, "x"), 1002},
        {"new message inside a fragmented one", Raw::Frame(Raw::kText, "a", false) + Raw::Frame(Raw::kText, "b"), 1002},
        {"fragmented ping", Raw::Frame(Raw::kPing, "x", false), 1002},
        // libwebsockets drops the connection without a close frame here.
        {"ping of 126 bytes", Raw::Frame(Raw::kPing, std::string(126, 'p')), Raw::kClosedWithoutFrame},
        {"close code 1005 sent on the wire", Raw::Frame(Raw::kClose, std::string("\x03\xed", 2)), 1002},
        // Unmasked frames from a loopback peer of the same user are taken (masking guards
        // against intermediaries; there is none here), and the checks above still hold for them.
        {"unmasked ping", Raw::Frame(Raw::kPing, "x", true, false), Raw::kStillOpen},
        {"unmasked invalid UTF-8", Raw::Frame(Raw::kText, "\xff\xfe", true, false), 1007},
        {"unmasked reserved opcode", Raw::Frame(3, "", true, false), 1002},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = server.Messages().size();
        Raw client;
        ASSERT_TRUE(client.Open(server.GetListenPort()));
        ASSERT_TRUE(client.SendBytes(c.bytes + (c.code == Raw::kStillOpen ? ok : "")));
        if (c.code == Raw::kStillOpen) {
            ASSERT_TRUE(server.WaitMessages(before + 1));
            EXPECT_TRUE(WaitUntil([&] { return server.Messages().back() == "ok"; }, 5s));
            EXPECT_EQ(client.WaitClose(100ms), Raw::kStillOpen);
            continue;
        }
        EXPECT_EQ(client.WaitClose(5s), c.code);
        // Nothing of the failed message reached the handler.
        EXPECT_EQ(server.Messages().size(), before);
    }
}

// Frames arrive whole however the bytes are cut: masked frames (7-, 16- and 64-bit lengths, a
// control frame, fragmented messages) sent with the handshake or in pieces of a few bytes, and
// unmasked ones among them, taken as a loopback peer's (nothing else of the stream changes).
// (Only short frames go with the handshake: libwebsockets 4.1.6 drops a connection whose first
// read holds a frame with a 16-bit length after the handshake.)
TEST_F(WsServerTest, FramesArriveHoweverTheBytesAreCutUnmaskedOnesToo) {
    using Raw = svctest::RawWsClient;
    Start();
    const int port = server.GetListenPort();
    const std::string medium(300, 'm');
    const std::string large(70000, 'l');
    const std::string shortFrames = Raw::Frame(Raw::kText, "first") + Raw::Frame(Raw::kPing, "p") +
                                    Raw::Frame(Raw::kText, "fr", false) + Raw::Frame(Raw::kContinuation, "ag") +
                                    Raw::Frame(Raw::kText, "bare", true, false);
    const std::string longFrames =
        Raw::Frame(Raw::kBinary, medium) + Raw::Frame(Raw::kText, "frag", false) +
        Raw::Frame(Raw::kContinuation, large) + Raw::Frame(Raw::kText, medium + "bare", true, false) +
        Raw::Frame(Raw::kText, "mi", false) + Raw::Frame(Raw::kContinuation, "xed", true, false);
    const std::vector<std::string> expected = {"first",        "frag",          "bare", medium,
                                               "frag" + large, medium + "bare", "mixed"};
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
        SCOPED_TRACE(piece == 0 ? std::string("with the handshake") : "pieces of " + std::to_string(piece));
        const size_t before = server.Messages().size();
        Raw client;
        if (piece == 0) {
            ASSERT_TRUE(client.Open(port, 5s, shortFrames));
            ASSERT_TRUE(client.SendBytes(longFrames));
        } else {
            ASSERT_TRUE(client.Open(port));
            ASSERT_TRUE(client.SendInPieces(shortFrames + longFrames, piece));
        }
        ASSERT_TRUE(server.WaitMessages(before + expected.size()));
        const std::vector<std::string> got = server.Messages();
        ASSERT_EQ(got.size(), before + expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin() + static_cast<long>(before)));
        EXPECT_EQ(client.WaitClose(100ms), Raw::kStillOpen);
    }
}

// The budget across connections: of three unfinished 15 MiB messages, one (whichever holds the
// most when the last chunk that fits comes in) is closed with 1009; the others complete. The budget
// is given back by messages that end and connections that close.
TEST_F(WsServerTest, UnfinishedMessagesAcrossConnectionsAreBoundedByTheBudget) {
    using Raw = svctest::RawWsClient;
    Start();
    const int port = server.GetListenPort();
    const std::string fifteen = Raw::Frame(Raw::kText, std::string(15u << 20, 'f'), false);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Raw clients[3];
        for (Raw& c : clients) ASSERT_TRUE(c.Open(port));
        for (Raw& c : clients) c.SendBytes(fifteen);  // fails for one closed meanwhile
        int tooLarge = 0;
        std::vector<Raw*> open;
        for (Raw& c : clients) {
            std::string reason;
            const int code = c.WaitClose(open.size() < 2 ? 300ms : 10s, &reason);
            if (code == 1009) ++tooLarge;
            if (code == Raw::kStillOpen) open.push_back(&c);
        }
        EXPECT_EQ(tooLarge, 1);
        ASSERT_EQ(open.size(), 2u);
        const size_t before = server.Messages().size();
        for (Raw* c : open) ASSERT_TRUE(c->SendFrame(Raw::kContinuation, "!"));
        ASSERT_TRUE(server.WaitMessages(before + 2, 10s));
        EXPECT_EQ(server.Messages().back().size(), (15u << 20) + 1);
    }
}

// Pages that ask for large replies and never read them: together they hold at most the budget
// (the process's peak memory shows it), each is closed with its reason once it reads again, and a
// page that reads is answered throughout.
TEST_F(WsServerTest, PagesThatDoNotReadTheirRepliesShareOneBudget) {
    using Raw = svctest::RawWsClient;
    const std::string big(1u << 20, 'r');
    server.onMessage = [&](WsServer::ClientId client, const std::string& msg) {
        server.SendToClient(client, msg == "big" ? big : "pong:" + msg, false);
    };
    Start();
    ASSERT_TRUE(agent.Open("good", Url()));
    const WsServer::ClientId good = server.WaitOpened(1);
    ASSERT_NE(good, WsServer::kNoClient);
    auto peakKib = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
        return -1LL;
    };
    const long long before = peakKib();

    constexpr int kSlowPages = 12;
    // Each asks for 64 MiB, more than the kernel's socket buffers take: what stays queued passes the
    // budget for every one of them.
    const std::string asks = [] {
        std::string bytes;
        for (int i = 0; i < 64; ++i) bytes += Raw::Frame(Raw::kText, "big");
        return bytes;
    }();
    Raw slow[kSlowPages];
    for (Raw& page : slow) {
        ASSERT_TRUE(page.Open(server.GetListenPort()));
        ASSERT_TRUE(page.SendBytes(asks));
        ASSERT_TRUE(agent.Send("good", "ping"));
        EXPECT_EQ(agent.WaitMessage("good")["text"].asString(), "pong:ping");
    }
    std::vector<std::future<std::pair<int, std::string>>> closes;
    for (Raw& page : slow)
        closes.push_back(std::async(std::launch::async, [&page] {
            std::string reason;
            const int code = page.WaitClose(60s, &reason);
            return std::make_pair(code, reason);
        }));
    for (auto& close : closes) {
        const auto [code, reason] = close.get();
        EXPECT_EQ(code, 1008);
        EXPECT_EQ(reason, "too far behind in reading replies");
    }
    const long long grown = (peakKib() - before) * 1024;
    // The budget, plus the frames on their way through libwebsockets (one per page) and room for
    // the allocator; ASan keeps freed memory in quarantine (256 MiB by default).
    long long allowed =
        static_cast<long long>(WsServer::kPageDataBudgetBytes) + kSlowPages * (2LL << 20) + (16LL << 20);
#if defined(__SANITIZE_ADDRESS__)
    allowed += 256LL << 20;
#endif
    EXPECT_LT(grown, allowed) << "peak grew by " << grown << " bytes";
    ASSERT_TRUE(agent.Send("good", "still"));
    EXPECT_EQ(agent.WaitMessage("good")["text"].asString(), "pong:still");
    EXPECT_EQ(server.GetClientCount(), 1u);
}

// A message whose next part does not come within the stall time-out closes its connection
// with 1008: a fragment that never ends, and a frame announcing 100 MiB that stops after 1 MiB.
TEST_F(WsServerTest, StalledMessagesCloseTheirConnection) {
    using Raw = svctest::RawWsClient;
    server.SetMessageStallTimeout(300ms);
    Start();
    const std::string stalls[] = {
        Raw::Frame(Raw::kText, "begun", false),
        Raw::Frame(Raw::kBinary, std::string(1u << 20, 'd'), true, true, 100LL << 20),
    };
    for (const std::string& bytes : stalls) {
        Raw client;
        ASSERT_TRUE(client.Open(server.GetListenPort()));
        ASSERT_TRUE(client.SendBytes(bytes));
        std::string reason;
        EXPECT_EQ(client.WaitClose(10s, &reason), 1008) << reason;
        EXPECT_EQ(reason, "message stalled");
    }
    // A message that completes is not touched by the time-out.
    Raw client;
    ASSERT_TRUE(client.Open(server.GetListenPort()));
    ASSERT_TRUE(client.SendFrame(Raw::kText, "whole"));
    ASSERT_TRUE(server.WaitMessages(1));
    EXPECT_EQ(client.WaitClose(600ms), Raw::kStillOpen);
}

// Another local user's socket is closed before the handshake; the same user's is served.
TEST_F(WsServerTest, ConnectionsFromAnotherLocalUserAreClosedBeforeTheHandshake) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    Start();
    const std::string port = std::to_string(server.GetListenPort());
    // Prints the status line of the handshake's answer, or "closed".
    const std::string client =
        "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c '"
        "import socket\n"
        "s = socket.create_connection((\"127.0.0.1\", " +
        port +
        "))\n"
        "s.sendall(b\"GET / HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nUpgrade: websocket\\r\\n"
        "Connection: Upgrade\\r\\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\n"
        "Sec-WebSocket-Version: 13\\r\\n\\r\\n\")\n"
        "try:\n    data = s.recv(4096)\nexcept ConnectionResetError:\n    data = b\"\"\n"
        "print(data.split(b\"\\r\\n\")[0].decode() if data else \"closed\")'";
    FILE* pipe = ::popen(client.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    EXPECT_EQ(::pclose(pipe), 0);
    ASSERT_TRUE(read);
    EXPECT_STREQ(line, "closed\n");
    EXPECT_EQ(server.Count("connect"), 0);

    svctest::RawWsClient same;
    ASSERT_TRUE(same.Open(server.GetListenPort()));
    EXPECT_TRUE(WaitUntil([&] { return server.GetClientCount() == 1; }, 5s));
}

// A port held by another process: the report names it (another user's process under root), the
// server retries and listens once the port is free.
TEST(WsServerLifecycle, ListenFailureNamesTheHolderAndRetriesUntilThePortIsFree) {
    const bool asOtherUser = ::geteuid() == 0;
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);
    pid_t holder = -1;
    std::string expected;
    if (asOtherUser) {
        ::close(probe);
        probe = -1;
        const std::string script =
            "import socket, time\ns = socket.socket()\n"
            "s.bind((\"0.0.0.0\", " +
            std::to_string(port) +
            "))\n"
            "s.listen()\ntime.sleep(60)\n";
        const char* argv[] = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                              "-c",      script.c_str(),  nullptr};
        ASSERT_EQ(posix_spawnp(&holder, "setpriv", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        ASSERT_TRUE(WaitUntil(
            [&] {
                int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
                ::close(s);
                return up;
            },
            10s));
        expected = "process " + std::to_string(holder) + " (python3) of user nobody";
    } else {
        ASSERT_EQ(::listen(probe, 1), 0);
        expected = "process " + std::to_string(::getpid()) + " (";
    }

    std::mutex mutex;
    std::vector<std::pair<bool, std::string>> reports;  // guarded by mutex
    TestServer server;
    server.SetListenReport(
        [&](bool listening, const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            reports.emplace_back(listening, text);
        },
        100ms);
    server.StartServer(std::to_string(port));
    auto reportCount = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return reports.size();
    };
    ASSERT_TRUE(WaitUntil([&] { return reportCount() >= 1; }, 5s));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_FALSE(reports[0].first);
        EXPECT_NE(reports[0].second.find("Port " + std::to_string(port) + " of 127.0.0.1 is in use by " + expected),
                  std::string::npos)
            << reports[0].second;
    }
    // Several attempts fail meanwhile; the report comes once.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(reportCount(), 1u);
    if (holder > 0) {
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
    } else {
        ::close(probe);
    }
    ASSERT_TRUE(WaitUntil([&] { return server.GetListenPort() == port; }, 5s));
    ASSERT_TRUE(WaitUntil([&] { return reportCount() == 2; }, 5s));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(reports[1].first);
}

// Only GET is served: every other method is answered 405 and the connection closed.
// Requests one after the other on a kept-alive connection are each answered: the server's
// following of the bytes for WebSocket frames takes each request for what it is.
TEST_F(WsServerHttpTest, KeptAliveConnectionAnswersEveryRequest) {
    svctest::RawWsClient client;
    ASSERT_TRUE(client.ConnectTcp(server.GetListenPort()));
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.GetListenPort()) + "\r\n";
    // The next answer (head and Content-Length body) on the connection; empty after the deadline.
    std::string pending;
    auto nextAnswer = [&]() -> std::string {
        const auto deadline = svctest::Clock::now() + 5s;
        for (;;) {
            const size_t headEnd = pending.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                std::string head = pending.substr(0, headEnd);
                for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const size_t field = head.find("content-length:");
                const size_t length = field == std::string::npos ? 0 : std::stoul(head.substr(field + 15));
                if (pending.size() >= headEnd + 4 + length) {
                    std::string answer = pending.substr(0, headEnd + 4 + length);
                    pending.erase(0, answer.size());
                    return answer;
                }
            }
            pollfd p{client.fd(), POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - svctest::Clock::now());
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            char buf[4096];
            const ssize_t n = ::recv(client.fd(), buf, sizeof buf, 0);
            if (n <= 0) return {};
            pending.append(buf, static_cast<size_t>(n));
        }
    };
    const std::pair<std::string, std::string> requests[] = {
        {"/a.txt", "file a"}, {"/sub/b.txt", "file b"}, {"/a.txt", "file a"}};
    for (const auto& [path, body] : requests) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(client.SendBytes("GET " + path + " HTTP/1.1\r\n" + host + "\r\n"));
        const std::string answer = nextAnswer();
        EXPECT_EQ(answer.compare(0, 13, "HTTP/1.1 200 "), 0) << answer;
        EXPECT_EQ(answer.substr(answer.size() - body.size()), body);
    }
}

TEST_F(WsServerHttpTest, MethodsOtherThanGetAre405AndClosed) {
    const std::string methods[] = {"CONNECT example.com:443", "POST /a.txt", "PUT /a.txt",  "DELETE /a.txt",
                                   "OPTIONS /a.txt",          "HEAD /a.txt", "PATCH /a.txt"};
    for (const std::string& method : methods) {
        SCOPED_TRACE(method);
        const auto start = svctest::Clock::now();
        // Keep-alive asked for: the server closes all the same (RawHttp reads until the close).
        svctest::HttpReply reply = svctest::RawHttp(
            server.GetListenPort(), method + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 5s);
        EXPECT_EQ(reply.status, 405);
        EXPECT_NE(reply.head.find("Allow: GET"), std::string::npos);
        EXPECT_LT(svctest::Clock::now() - start, 5s) << "the connection was left open";
    }
    EXPECT_EQ(svctest::HttpGet(server.GetListenPort(), "/a.txt", "127.0.0.1").body, "file a");
}
