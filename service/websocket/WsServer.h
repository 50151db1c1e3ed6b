// WsServer: the service's WebSocket server (libwebsockets) on a thread of its own.
#pragma once

#include "ConnectionGuard.h"
#include "HandshakeDecision.h"
#include "LogRateLimiter.h"
#include "Mutex.h"
#include "PageDataBudget.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

struct lws;
struct lws_context;
struct lws_vhost;
struct lws_protocols;
struct lws_http_mount;

// Listens on 127.0.0.1 only and serves, on the one port, the files of the process's working
// directory (plain HTTP GET, when the Host header names the loopback host), the origin probe
// "GET /inkwise/origin", and WebSocket connections whose Origin CheckOrigin admits. Each admitted
// connection gets an id; every received message goes whole to HandlerWsMsg with the id of its
// connection; SendToClient sends a text to one connection, CloseClient closes one.
//
// What is admitted is decided without sockets: the peer's user and the connection cap by
// ConnectionGuard, HTTP requests and upgrades by HandshakeDecision. What pages may hold is
// bounded: messages by kMaxMessageBytes and kMessageStallTimeout, everything held for pages
// together by kPageDataBudgetBytes (PageDataBudget names the pages to close). Each rule is spelled
// out in WsServer.cpp at the callback that applies it (ev_handler hands each libwebsockets
// callback to the handler of its reason).
//
// Threads: one server thread runs the event loop and every handler and hook below (HandlerWsMsg,
// CheckOrigin, OnServerStated, OnConConnect, OnConClosed, OnClientOpened, OnClientClosed).
// SendToClient and CloseClient may be called from any thread and never wait for the server thread.
// StartServer, CloseServer and WsJoin are called from a controlling thread (the GUI thread in the
// program); OnServerClosed runs on the thread calling CloseServer.
//
// A derived class must call CloseServer before its own members go away if it is destroyed while the
// server runs; ~WsServer then only stops the loop without calling any hook.
class WsServer {
public:
    WsServer();
    virtual ~WsServer();

    WsServer(const WsServer&) = delete;
    WsServer& operator=(const WsServer&) = delete;

    // Identifies one WebSocket connection for the life of the process: 1, 2, ... in the order of
    // the handshakes, never reused. kNoClient names none.
    using ClientId = uint64_t;
    static constexpr ClientId kNoClient = 0;

    // What CheckOrigin says about the Origin of an upgrade (and of an origin probe): kAllowed (the
    // upgrade succeeds), kAsk (it succeeds; the connection needs the user's consent, see
    // ClientInfo) or kRefused (403, no WebSocket), with the normalised origin.
    using OriginAccess = handshake::OriginAccess;
    using OriginDecision = handshake::OriginDecision;
    // An admitted connection, as OnClientOpened sees it.
    using ClientInfo = handshake::ClientInfo;

    // Server thread: one received WebSocket message (text or binary payload), reassembled whole,
    // from connection client.
    virtual void HandlerWsMsg(ClientId client, const std::string& msg) = 0;
    // Server thread: the verdict on the Origin header of an upgrade or an origin probe (the text as
    // sent, not empty). The default refuses every origin: a server that serves browsers says which
    // ones. Not called for requests without an Origin header (admitted).
    virtual OriginDecision CheckOrigin(const std::string& origin);
    // Server thread: the thread has started, before listening.
    virtual void OnServerStated() {}
    // Server thread: a connection closed and no WebSocket client is left.
    virtual void OnConClosed() {}
    // Server thread: a WebSocket client joins an empty client list (it is not in the list yet).
    virtual void OnConConnect() {}
    // Server thread: a WebSocket connection was admitted (after OnConConnect when that is called).
    // Texts sent to it from here are its first messages.
    virtual void OnClientOpened(const ClientInfo& /*client*/) {}
    // Server thread: an admitted WebSocket connection closed (before OnConClosed when that is
    // called). Texts sent to it later are dropped.
    virtual void OnClientClosed(ClientId /*client*/) {}
    // Caller's thread: at the start of every CloseServer.
    virtual void OnServerClosed() {}

    // Server thread: listening failed (listening false; text names the port and, when the kernel
    // tells, the process holding it) or, after a failure, succeeded (listening true). Called once
    // per change. Must not call back into the server and must not wait.
    using ListenReport = std::function<void(bool listening, const std::string& text)>;
    // Before StartServer: whom to tell about listening, and how long to wait before trying again
    // after a failure (zero: no retry, the server thread ends).
    void SetListenReport(ListenReport report, std::chrono::milliseconds retryInterval);
    // Before StartServer: the time a message may wait for its next part (tests shorten it).
    void SetMessageStallTimeout(std::chrono::milliseconds timeout) { m_stallTimeout = timeout; }

    // Starts the server thread listening on 127.0.0.1:port ("12351" in the program; "0" picks a free
    // port, see GetListenPort). Returns at once; a failure to listen is logged and reported (see
    // SetListenReport). Once per object.
    void StartServer(const std::string& port);
    // Stops the server thread and waits for it (also for one that ended by itself). The thread
    // leaves its loop at once, closing every connection (the last close calls OnConClosed).
    void CloseServer();
    // Waits for the server thread unless it has been stopped already.
    void WsJoin();
    // Sends text as one text frame to connection client, after every text sent to it before from
    // the same thread (and, on the server thread, after every text other threads handed over
    // before). Dropped when that connection is closed or closing. Any thread; never waits for the
    // server thread. bLog asks for a log entry of the text.
    void SendToClient(ClientId client, const std::string& text, bool bLog);
    // Closes connection client with a close frame carrying code (1000-4999) and reason (at most 123
    // bytes), after the texts already sent to it. Any thread; never waits for the server thread.
    void CloseClient(ClientId client, int code, const std::string& reason);
    // Logs "label:text" with text escaped and cut (kLoggedMessageChars); nothing for an empty text.
    // Any thread; all callers share one rate (a burst, then a few per second), and the next entry
    // written says how many were left out.
    static void logRecvStr(const std::string& label, const std::string& text);

    // Port the server listens on, 0 while not listening. Any thread.
    int GetListenPort() const { return m_listenPort.load(); }
    // Number of connected WebSocket clients. Any thread.
    size_t GetClientCount() const;

    // Largest message a client may send; a longer one closes its connection (1009).
    static constexpr size_t kMaxMessageBytes = 16u * 1024u * 1024u;
    // Bytes held for all pages together: unfinished incoming messages, texts queued for pages and
    // texts handed over by other threads (see MakeRoomFor in WsServer.cpp)...
    static constexpr size_t kPageDataBudgetBytes = 48u * 1024u * 1024u;
    // ...of which texts on their way from other threads to the server thread hold at most this
    // (or one text alone, however large).
    static constexpr size_t kHandOverBytes = 8u * 1024u * 1024u;
    // Time a page closed for the budget has to take its close frame before its socket is dropped.
    static constexpr int kBudgetCloseGraceSeconds = 30;
    // Once the close frame of a page closed for the budget (or for a message over
    // kMaxMessageBytes) is out, its sending side is shut and what it still sends is read and
    // dropped, for at most this long and this many bytes, before its socket is closed: data left
    // unread at the close makes the kernel reset the connection, and the page could lose the close
    // frame with it.
    static constexpr int kLingerSeconds = 5;
    static constexpr size_t kLingerBytes = kMaxMessageBytes;
    // Time a message may wait for its next part.
    static constexpr std::chrono::milliseconds kMessageStallTimeout{10000};
    // Connections at most, whatever the descriptor limit, and descriptors left to the rest of the
    // process below the limit (see ConnectionGuard).
    static constexpr size_t kMaxConnections = ConnectionGuard::kMaxConnections;
    static constexpr size_t kDescriptorReserve = ConnectionGuard::kDescriptorReserve;
    // Characters of a received message that its log entry shows.
    static constexpr size_t kLoggedMessageChars = 120;
    // Connections allowed at once under the process's current descriptor limit.
    static size_t ConnectionCap();

private:
    struct OutFrame;
    struct ClientSession;
    struct Connection;
    using OutFramePtr = std::shared_ptr<OutFrame>;
    // One text (or a close request when frame is null) on its way from another thread.
    struct PendingSend {
        ClientId client = kNoClient;
        OutFramePtr frame;
        int closeCode = 0;
        std::string closeReason;
        bool dropQueued = false;  // a close for the budget: the texts queued before it go unsent
    };
    friend struct WsServerLwsGlue;

    // Server thread: the thread's whole life.
    static void WsThreadFunc(WsServer* server);
    // Server thread: every libwebsockets callback of this server's context.
    static int ev_handler(lws* wsi, int reason, void* in, size_t len);

    // Server thread helpers.
    void RunLoop();
    lws_context* Listen();  // the caller owns the context
    bool WaitBeforeRetry();
    bool CreateListener(lws_context* context);
    std::string ListenFailureText() const;
    bool AcceptNetworkConnection(int fd);
    bool MakeRoomForConnection();
    void OnConnectionCreated(lws* wsi);
    void OnConnectionDestroyed(lws* wsi);
    int OnMessageStalled(lws* wsi);
    void LogReceivedMessage(lws* wsi, Connection* connection, const std::string& msg);
    handshake::HttpVerdict DecideHttp(lws* wsi, const char* uri, size_t uriLen) const;
    handshake::UpgradeVerdict DecideUpgrade(lws* wsi, const char* upgradeTo);
    void AnswerOriginProbe(lws* wsi);
    void SelectSubProtocol(lws* wsi);
    // One handler per callback reason (or group of reasons), each answering for ev_handler.
    static int OnRawConnection(lws* wsi, int reason);
    int OnUpgradeRequest(lws* wsi, const char* upgradeTo);
    int OnHttpRequest(lws* wsi, const char* uri, size_t uriLen);
    int OnPeerClose(lws* wsi);
    int OnClientEstablished(lws* wsi);
    void OnConnectionClosed(lws* wsi);
    void ReleaseClient(lws* wsi, ClientSession* session);
    int OnClientReceive(lws* wsi, const void* in, size_t len);
    int OnClientWritable(lws* wsi);
    void TakeOverPendingSends();
    void QueueToClient(const PendingSend& item);
    bool MakeRoomFor(lws* wsi, size_t bytes);
    void CloseForBudget(lws* wsi, ClientSession* session, Connection* connection);
    void BeginLingeringClose(lws* wsi, ClientSession* session, Connection* connection, int code,
                             const std::string& reason);
    int WriteLingeringClose(lws* wsi, ClientSession* session);
    bool IsLingering(lws* wsi) const;
    void HandOver(PendingSend item);
    bool IsServerThread() const;

    static OutFramePtr MakeOutFrame(const std::string& text);

    std::atomic<bool> m_bStopped{false};  // written by any thread; polled by the server thread
    std::string m_port;                   // set by StartServer before the thread starts
    // Started by StartServer; joined once: by the caller that set m_bJoined, or the destructor.
    std::thread m_thread;
    Mutex m_joinMutex;
    bool m_bJoined GUARDED_BY(m_joinMutex) = false;
    lws_vhost* m_listener = nullptr;                                 // server thread only: the listening vhost
    ListenReport m_listenReport;                                     // set before StartServer
    std::chrono::milliseconds m_listenRetry{0};                      // set before StartServer
    std::chrono::milliseconds m_stallTimeout{kMessageStallTimeout};  // set before StartServer

    // Guards m_clients. Held only while the list is changed or walked, never while a handler or a
    // hook runs and never while waiting for anything.
    mutable Mutex m_connMutex;
    std::list<lws*> m_clients GUARDED_BY(m_connMutex);  // changed on the server thread only

    // Hand-over from other threads.
    Mutex m_queueMutex;
    std::deque<PendingSend> m_pendingSends GUARDED_BY(m_queueMutex);
    size_t m_pendingBytes GUARDED_BY(m_queueMutex) = 0;
    // Non-null while the loop runs: target of lws_cancel_service.
    lws_context* m_wakeContext GUARDED_BY(m_queueMutex) = nullptr;
    // Pages whose text was dropped at the hand-over, closed by the server thread.
    std::vector<ClientId> m_dropClosePending GUARDED_BY(m_queueMutex);
    std::condition_variable_any m_stopCv;  // with m_queueMutex: a stop ends the wait before a retry

    std::atomic<int> m_listenPort{0};

    // Server thread only.
    std::unordered_map<lws*, std::unique_ptr<ClientSession>> m_sessions;
    std::unordered_map<ClientId, lws*> m_clientIds;       // admitted connections by id
    std::unordered_map<lws*, OriginDecision> m_upgrades;  // admitted upgrades until established
    ClientId m_lastClientId = kNoClient;
    std::list<Connection> m_connections;  // every accepted connection, oldest first
    std::unordered_map<lws*, std::list<Connection>::iterator> m_connectionIndex;
    ConnectionGuard m_guard;  // the peer check and the cap; every connection in it
    // Unfinished messages and texts queued for pages: the server thread's part of the budget.
    PageDataBudget m_budget{kPageDataBudgetBytes - kHandOverBytes};
    std::string m_docRoot;                         // absolute path of "." at start
    std::unique_ptr<lws_http_mount> m_mount;       // the static file mount of m_docRoot
    std::unique_ptr<lws_protocols[]> m_protocols;  // [0] default, [1] echo of the client's choice
    char m_anyProtocolName[64] = {};               // name of m_protocols[1], set per upgrade
};
