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

// Listens on 127.0.0.1 only. Plain HTTP requests are answered from the process's working directory
// (read-only, no directory listing, nothing outside it, no dotfile or dot-directory: 404) when
// their Host header names the loopback host. WebSocket upgrades are accepted on any path, with or
// without a sub-protocol, when their Host header names the loopback host and CheckOrigin admits
// their Origin (no Origin header: not a browser, admitted); any other upgrade is answered 403 and
// never becomes a WebSocket. Each admitted connection gets an id; every received message goes
// whole to HandlerWsMsg with the id of its connection; SendToClient sends a text to one
// connection, CloseClient closes one.
//
// "GET /inkwise/origin" (the origin probe, for pages whose refused WebSocket looks like a dead
// service) answers 200 with "Access-Control-Allow-Origin" set to the request's Origin,
// "Cache-Control: no-store" and {"origin": "<normalised origin>", "state": "allowed" | "unknown" |
// "refused"} as CheckOrigin sees that Origin.
//
// Bounded against abuse:
// - A TCP connection whose other end belongs to another local user is closed before anything is
//   read from it (one log line each); a root service serves root only.
// - At most ConnectionCap() connections at once, below the descriptor limit: when a new one comes
//   at the cap, the oldest connection that has not yet sent a WebSocket message (idle sockets,
//   unfinished handshakes, plain HTTP) is closed to make room; with none such the new one is.
// - Only GET is served: other methods (CONNECT included) get 405 and the connection is closed.
// - Everything held for pages shares one budget, kPageDataBudgetBytes: unfinished incoming
//   messages and texts queued for pages on the server thread (all but kHandOverBytes of it), and
//   texts on their way from other threads (kHandOverBytes). When new data would pass the server
//   thread's part, pages are closed, the one holding the most first (the page the data is for
//   when it would hold the most), until the data fits: with 1009 "too much data in unfinished
//   messages" when most of what the page holds is its unfinished message, else with 1008 "too far
//   behind in reading replies". What a closed page held is given back at once. A text handed over
//   from another thread past kHandOverBytes is dropped and its page closed with 1008 "replies
//   dropped: too far behind". A message over kMaxMessageBytes closes its connection with 1009
//   "message over 16777216 bytes". These closes linger: after the close frame the server shuts
//   its sending side and reads and drops what the page still sends (kLingerSeconds,
//   kLingerBytes), so that the page gets the close frame even while it is still sending. A
//   message whose next part does not arrive within the stall time-out (kMessageStallTimeout)
//   closes its connection with 1008.
// - Text frames must be UTF-8 (also across fragments): otherwise the connection is closed with
//   1007. Bad opcodes, reserved bits, continuations without a start and fragmented control frames
//   close it with 1002; a control frame over 125 bytes closes it without a close frame.
// - A client frame without the MASK bit is taken as if masked with a zero key (libwebsockets
//   4.1.6 accepts such frames and does not tell them apart). The one departure from RFC 6455
//   here: masking guards against intermediaries caching or misreading what a browser sends, and
//   between a page's browser and this server on the loopback interface there is none (the peer is
//   of the same local user, see above); browsers mask every frame.
// - Received messages are logged escaped and cut ("wsmsg frame::"), at most a burst and then a few
//   per second per connection; the next entry, or the close, says how many were left out.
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
    struct ClientInfo {
        ClientId id = kNoClient;
        std::string origin;          // normalised; empty when the upgrade carried no Origin header
        bool consentNeeded = false;  // CheckOrigin answered kAsk
    };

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
    // texts handed over by other threads (see the class comment)...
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
