// WsServer: thread life, libwebsockets callbacks, client list, message reassembly and sending.
#include "WsServer.h"

#include "ConnectionGuard.h"
#include "HandshakeDecision.h"
#include "SocketOwner.h"
#include "ThreadUtils.h"
#include "easylog.h"

#include <json/writer.h>
#include <libwebsockets.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>

namespace {

// Address the server listens on: the pages run in a browser on the same machine.
constexpr const char* kListenAddress = "127.0.0.1";
// Name of the protocol a client without a sub-protocol is bound to.
constexpr const char* kDefaultProtocolName = "inkwise";
// A message arrives in chunks of at most this many bytes.
constexpr size_t kRxChunkBytes = 65536;
// libwebsockets 4.1 ignores the service time-out (the loop wakes only on events); a stop request
// wakes the loop through lws_cancel_service instead.
constexpr int kServiceTimeoutMs = 0;
// Longest close reason a close frame carries (125 bytes of payload less the code).
constexpr size_t kMaxCloseReasonBytes = 123;
// Tokenizer flags of libwebsockets' own sub-protocol matching, so both pick the same first name.
constexpr int kProtocolListFlags = LWS_TOKENIZE_F_COMMA_SEP_LIST | LWS_TOKENIZE_F_MINUS_NONTERM |
                                   LWS_TOKENIZE_F_DOT_NONTERM | LWS_TOKENIZE_F_RFC7230_DELIMS;

// The only method served; the answer to every other one (CONNECT included), before closing.
// No site may frame the service's pages (clickjacking: a hidden frame of the demo page under a
// site's own buttons). libwebsockets adds the vhost's canned headers to every answer whose status
// line it writes (lws_add_http_header_status: files, errors, the origin probe); the answers
// written whole below carry them in their text.
#define INKWISE_NO_FRAMING_HEADERS "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"
const lws_protocol_vhost_options kContentSecurityPolicy = {nullptr, nullptr,
                                                           "content-security-policy:", "frame-ancestors 'none'"};
const lws_protocol_vhost_options kNoFramingHeaders = {&kContentSecurityPolicy, nullptr, "x-frame-options:", "DENY"};
constexpr const char kMethodNotAllowed[] =
    "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\n" INKWISE_NO_FRAMING_HEADERS
    "Content-Length: 0\r\nConnection: close\r\n\r\n";
// Close reasons (the codes are libwebsockets' names of RFC 6455's).
constexpr const char kBudgetCloseReason[] = "too much data in unfinished messages";
constexpr const char kBehindCloseReason[] = "too far behind in reading replies";
constexpr const char kDroppedCloseReason[] = "replies dropped: too far behind";
constexpr const char kStallCloseReason[] = "message stalled";

// The server whose loop runs on this thread, if any.
thread_local const WsServer* t_runningServer = nullptr;
// Error lines libwebsockets wrote on this thread since the last clear (why a listener failed).
thread_local std::string t_lwsErrors;

// Any thread calling into libwebsockets: its error and warning lines go to the service log.
void LwsLogToServiceLog(int level, const char* line) {
    std::string text = line != nullptr ? line : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (level == LLL_ERR) t_lwsErrors += (t_lwsErrors.empty() ? "" : "; ") + text;
    // Lines may quote what a peer sent.
    LogOutside("libwebsockets: %s", StrUtils::EscapeForLog(text, 400).c_str());
}

std::once_flag g_lwsLogOnce;

bool IsAllDigits(std::string_view s) {
    if (s.empty() || s.size() > 5) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Parses a decimal port 0..65535; false for anything else.
bool ParsePort(const std::string& text, int* port) {
    if (!IsAllDigits(text)) return false;
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > 65535) return false;
    *port = static_cast<int>(value);
    return true;
}

// The Host header of a request (HTTP/1 or HTTP/2); empty when there is none.
std::string HostHeader(lws* wsi) {
    char host[256];
    int n = lws_hdr_copy(wsi, host, sizeof host, WSI_TOKEN_HOST);
#if defined(LWS_WITH_HTTP2)
    if (n <= 0) n = lws_hdr_copy(wsi, host, sizeof host, WSI_TOKEN_HTTP_COLON_AUTHORITY);
#endif
    return n > 0 ? std::string(host, static_cast<size_t>(n)) : std::string();
}

// The Origin header of a request; its text is not read when it is longer than the decision looks
// at.
handshake::OriginHeader ReadOriginHeader(lws* wsi) {
    handshake::OriginHeader origin;
    const int total = lws_hdr_total_length(wsi, WSI_TOKEN_ORIGIN);
    if (total <= 0) return origin;
    origin.present = true;
    if (static_cast<size_t>(total) > handshake::kMaxOriginBytes) {
        origin.tooLong = true;
        return origin;
    }
    std::vector<char> buf(static_cast<size_t>(total) + 1);
    const int n = lws_hdr_copy(wsi, buf.data(), static_cast<int>(buf.size()), WSI_TOKEN_ORIGIN);
    if (n <= 0) {
        origin.present = false;
        return origin;
    }
    origin.text.assign(buf.data(), static_cast<size_t>(n));
    return origin;
}

// Answers a refused WebSocket upgrade with 403. Written whole here: libwebsockets' own status
// answer says "HTTP/1.0" at this stage, which strict WebSocket clients take for no answer at all.
void RefuseUpgrade(lws* wsi) {
    static const char kRefusal[] = "HTTP/1.1 403 Forbidden\r\ncontent-type: text/plain\r\n" INKWISE_NO_FRAMING_HEADERS
                                   "content-length: 10\r\nconnection: close\r\n\r\nForbidden\n";
    std::vector<unsigned char> buf(LWS_PRE + sizeof kRefusal - 1);
    std::memcpy(buf.data() + LWS_PRE, kRefusal, sizeof kRefusal - 1);
    lws_write(wsi, buf.data() + LWS_PRE, sizeof kRefusal - 1, LWS_WRITE_HTTP_HEADERS);
}

struct ContextDeleter {
    void operator()(lws_context* context) const { lws_context_destroy(context); }
};
using ContextPtr = std::unique_ptr<lws_context, ContextDeleter>;

}  // namespace

// One text ready for lws_write: LWS_PRE bytes of headroom, then the payload. Only the server
// thread writes it (libwebsockets puts the frame header into the headroom).
struct WsServer::OutFrame {
    std::vector<unsigned char> bytes;
    unsigned char* payload() { return bytes.data() + LWS_PRE; }
    size_t size() const { return bytes.size() - LWS_PRE; }
};

// State of one WebSocket client. Server thread only.
struct WsServer::ClientSession {
    ClientId id = kNoClient;
    std::deque<OutFramePtr> out;  // texts not written yet, oldest first (their bytes in m_budget)
    bool budgetClosed = false;    // closed for the budget: what it sends is dropped
    bool closeWritten = false;    // budget close: its close frame has been written
    bool lingering = false;       // ...and is out, the sending side shut
    bool released = false;        // has left the client list (OnClientClosed ran)
    size_t lingerBytes = 0;       // bytes dropped since
    int closeCode = 0;            // non-zero: close with it once out is written
    std::string closeReason;      // sent with closeCode
    std::string rx;               // the message being reassembled
};

// One accepted connection, from its acceptance to its end. Server thread only.
struct WsServer::Connection {
    lws* wsi = nullptr;
    bool rxOpen = false;  // a message has begun and not ended (its bytes in m_budget)
    LogRateLimiter log;   // entries about its messages
};

// Gives the libwebsockets callback access to the server's private handler.
struct WsServerLwsGlue {
    // Server thread: every callback of the server's context.
    static int Callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
        // For LWS_CALLBACK_FILTER_NETWORK_CONNECTION, in is the accepted descriptor.
        int rc = WsServer::ev_handler(wsi, static_cast<int>(reason), in, len);
        return rc == kUseDefault ? lws_callback_http_dummy(wsi, reason, user, in, len) : rc;
    }
    // ev_handler's answer for reasons left to the library's default HTTP handling.
    static constexpr int kUseDefault = INT_MIN;
};

WsServer::WsServer() = default;

WsServer::~WsServer() {
    // Stop without hooks: the derived part is gone already.
    m_bStopped = true;
    {
        MutexLock lock(m_queueMutex);
        if (m_wakeContext != nullptr) lws_cancel_service(m_wakeContext);
        m_stopCv.notify_all();
    }
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }
}

void WsServer::SetListenReport(ListenReport report, std::chrono::milliseconds retryInterval) {
    m_listenReport = std::move(report);
    m_listenRetry = retryInterval;
}

size_t WsServer::ConnectionCap() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return ConnectionGuard::CapFor({});
    return ConnectionGuard::CapFor(static_cast<size_t>(limit.rlim_cur));
}

void WsServer::StartServer(const std::string& port) {
    if (m_thread.joinable()) {
        KDLogI("StartServer: the server has been started already\n");
        return;
    }
    std::call_once(g_lwsLogOnce, [] { lws_set_log_level(LLL_ERR | LLL_WARN, LwsLogToServiceLog); });
    m_port = port;
    m_bStopped = false;
    try {
        m_thread = std::thread(WsThreadFunc, this);
    } catch (const std::system_error& e) {
        KDLogI("StartServer: cannot start the server thread: %s\n", e.what());
        m_bStopped = true;
    }
}

void WsServer::CloseServer() {
    OnServerClosed();
    // A thread that ended by itself (listening failed) has set m_bStopped: it is still joined.
    if (!m_bStopped.exchange(true)) {
        MutexLock lock(m_queueMutex);
        if (m_wakeContext != nullptr) lws_cancel_service(m_wakeContext);
        m_stopCv.notify_all();
    }
    // Called from a handler on the server thread: the loop ends once the handler returns; the
    // thread is joined by the destructor.
    if (IsServerThread()) return;
    {
        MutexLock lock(m_joinMutex);
        if (m_bJoined || !m_thread.joinable()) return;
        m_bJoined = true;
    }
    m_thread.join();
}

void WsServer::WsJoin() {
    if (m_bStopped || IsServerThread()) return;
    {
        MutexLock lock(m_joinMutex);
        if (m_bJoined || !m_thread.joinable()) return;
        m_bJoined = true;
    }
    m_thread.join();
}

size_t WsServer::GetClientCount() const {
    MutexLock lock(m_connMutex);
    return m_clients.size();
}

void WsServer::logRecvStr(const std::string& label, const std::string& text) {
    if (text.empty()) return;
    // Texts sent to pages follow their requests: a flood of requests must not flood the log.
    LogOutside("%s:%s", label.c_str(), StrUtils::EscapeForLog(text, kLoggedMessageChars).c_str());
}

WsServer::OriginDecision WsServer::CheckOrigin(const std::string& origin) { return {OriginAccess::kRefused, origin}; }

void WsServer::SendToClient(ClientId client, const std::string& text, bool bLog) {
    if (bLog) logRecvStr("Send to ws client", text.substr(0, 200));
    PendingSend item;
    item.client = client;
    item.frame = MakeOutFrame(text);
    HandOver(std::move(item));
}

void WsServer::CloseClient(ClientId client, int code, const std::string& reason) {
    PendingSend item;
    item.client = client;
    item.closeCode = code;
    item.closeReason = reason.substr(0, kMaxCloseReasonBytes);
    HandOver(std::move(item));
}

// Any thread: a text or a close for one connection, queued at once on the server thread, else
// handed over to it. Texts waiting for the server thread hold at most kHandOverBytes (or one text
// alone, however large): a text past that is dropped and its page closed with 1008 "replies
// dropped: too far behind".
void WsServer::HandOver(PendingSend item) {
    if (IsServerThread()) {
        // Texts other threads handed over earlier go first, so that a connection's texts keep the
        // order in which they were sent whatever thread sent them.
        TakeOverPendingSends();
        QueueToClient(item);
        return;
    }
    // Other threads hand the text over; the server thread queues it when it wakes. Only an empty
    // queue needs a wake-up: a non-empty one has one pending already.
    const size_t bytes = item.frame ? item.frame->size() : 0;
    MutexLock lock(m_queueMutex);
    if (m_wakeContext == nullptr) return;  // not running: there is nobody to send to
    // One text alone may be larger (a big record): it is then all that waits.
    if (m_pendingBytes > 0 && m_pendingBytes + bytes > kHandOverBytes) {
        // The page misses a reply: it is closed (once) rather than left waiting for it.
        LogOutside(
            "SendToClient: %zu bytes wait for the server thread already, text of %zu bytes "
            "dropped, its page closed (1008)\n",
            m_pendingBytes, bytes);
        if (std::find(m_dropClosePending.begin(), m_dropClosePending.end(), item.client) == m_dropClosePending.end()) {
            m_dropClosePending.push_back(item.client);
            lws_cancel_service(m_wakeContext);
        }
        return;
    }
    bool wasEmpty = m_pendingSends.empty();
    m_pendingBytes += bytes;
    m_pendingSends.push_back(std::move(item));
    if (wasEmpty) lws_cancel_service(m_wakeContext);
}

WsServer::OutFramePtr WsServer::MakeOutFrame(const std::string& text) {
    auto frame = std::make_shared<OutFrame>();
    frame->bytes.resize(LWS_PRE + text.size());
    if (!text.empty()) std::memcpy(frame->payload(), text.data(), text.size());
    return frame;
}

bool WsServer::IsServerThread() const { return t_runningServer == this; }

// Server thread.
void WsServer::WsThreadFunc(WsServer* server) {
    ThreadUtils::NameThisThread("ws-server");
    t_runningServer = server;
    try {
        server->RunLoop();
    } catch (const std::exception& e) {
        KDLogI("WsThreadFunc: stopped by an exception: %s\n", e.what());
    } catch (...) {
        KDLogI("WsThreadFunc: stopped by an exception\n");
    }
    {
        MutexLock lock(server->m_queueMutex);
        server->m_pendingSends.clear();
        server->m_pendingBytes = 0;
        server->m_dropClosePending.clear();
    }
    server->m_listenPort = 0;
    server->m_bStopped = true;
    t_runningServer = nullptr;
}

// Server thread.
void WsServer::RunLoop() {
    KDLogI("WsThreadFunc enter");
    OnServerStated();
    ContextPtr context(Listen());
    if (!context) return;
    m_guard.SetCap(ConnectionCap());
    KDLogI("serving at most %zu connections at once", m_guard.cap());
    {
        // Other threads may wake the loop while, and only while, this lives: declared after the
        // context, it ends before the context is destroyed, also when an exception unwinds.
        struct WakeTarget {
            WsServer* server;
            WakeTarget(WsServer* s, lws_context* c) : server(s) {
                MutexLock lock(server->m_queueMutex);
                server->m_wakeContext = c;
            }
            ~WakeTarget() {
                MutexLock lock(server->m_queueMutex);
                server->m_wakeContext = nullptr;
            }
        } wakeTarget(this, context.get());
        while (!m_bStopped) {
            if (lws_service(context.get(), kServiceTimeoutMs) < 0) {
                KDLogI("WsThreadFunc: lws_service failed, the server stops\n");
                break;
            }
        }
    }
    m_listenPort = 0;
    m_listener = nullptr;
    // Closes every connection; each close reaches ev_handler, the last one calls OnConClosed.
    context.reset();
    m_sessions.clear();
    m_clientIds.clear();
    m_upgrades.clear();
    m_connectionIndex.clear();
    m_connections.clear();
    m_guard.Clear();
    m_budget.Clear();
}

// Server thread: a context listening on the port, or null when listening failed and no retry is
// wanted or the server was stopped meanwhile. A failure is logged and reported once per streak.
lws_context* WsServer::Listen() {
    bool failed = false;
    for (;;) {
        lws_context_creation_info info;
        std::memset(&info, 0, sizeof info);
        // UTF-8 of text frames is checked by libwebsockets (a context option), across fragments.
        info.options =
            LWS_SERVER_OPTION_EXPLICIT_VHOSTS | LWS_SERVER_OPTION_DISABLE_IPV6 | LWS_SERVER_OPTION_VALIDATE_UTF8;
        info.user = this;
        t_lwsErrors.clear();
        ContextPtr context(lws_create_context(&info));
        if (!failed) KDLogI("Starting web server on port: %s\n", m_port.c_str());
        if (context && CreateListener(context.get())) {
            if (failed) {
                const std::string text = "listening on 127.0.0.1:" + m_port + " now";
                KDLogI("%s", text.c_str());
                if (m_listenReport) m_listenReport(true, text);
            }
            return context.release();
        }
        context.reset();
        if (!failed) {
            failed = true;
            KDLogI("Failed to create listener!");
            if (!t_lwsErrors.empty()) KDLogI("error info:%s", t_lwsErrors.c_str());
            const std::string text = ListenFailureText();
            KDLogI("%s", text.c_str());
            if (m_listenReport) m_listenReport(false, text);
        }
        if (m_listenRetry.count() <= 0 || !WaitBeforeRetry()) return nullptr;
    }
}

// Server thread: waits m_listenRetry; false when the server was stopped meanwhile.
bool WsServer::WaitBeforeRetry() {
    const auto deadline = std::chrono::steady_clock::now() + m_listenRetry;
    MutexLock lock(m_queueMutex);
    while (!m_bStopped) {
        if (m_stopCv.wait_until(m_queueMutex, deadline) == std::cv_status::timeout) return !m_bStopped;
    }
    return false;
}

// Server thread: why listening failed, for a person: who holds the port when the kernel says.
std::string WsServer::ListenFailureText() const {
    int port = 0;
    if (ParsePort(m_port, &port) && port != 0 && SocketOwner::ListenerOn(static_cast<uint16_t>(port))) {
        return "Port " + m_port + " of 127.0.0.1 is in use by " +
               StrUtils::EscapeForLog(SocketOwner::DescribeListener(static_cast<uint16_t>(port)), 200) +
               ": the signing service cannot serve pages.";
    }
    return "Cannot listen on 127.0.0.1:" + m_port + ": " +
           (t_lwsErrors.empty() ? std::string("unknown error") : StrUtils::EscapeForLog(t_lwsErrors, 200)) +
           ". The signing service cannot serve pages.";
}

// Server thread. On failure t_lwsErrors says why.
bool WsServer::CreateListener(lws_context* context) {
    int port = 0;
    if (!ParsePort(m_port, &port)) {
        t_lwsErrors = "bad port \"" + m_port + "\"";
        return false;
    }
    char root[PATH_MAX];
    if (realpath(".", root) == nullptr) {
        t_lwsErrors = std::string("realpath(\".\"): ") + std::strerror(errno);
        return false;
    }
    m_docRoot = root;

    m_mount = std::make_unique<lws_http_mount>();
    std::memset(m_mount.get(), 0, sizeof *m_mount);
    m_mount->mountpoint = "/";
    m_mount->mountpoint_len = 1;
    m_mount->origin = m_docRoot.c_str();
    m_mount->def = "index.html";
    m_mount->origin_protocol = LWSMPRO_FILE;
    // Types libwebsockets does not know (it answers 415 for them): the demo's sample certificate.
    static const lws_protocol_vhost_options kPemType = {nullptr, nullptr, ".pem", "application/x-pem-file"};
    m_mount->extra_mimetypes = &kPemType;

    // [0] takes clients without a sub-protocol (and plain HTTP); [1] is renamed, just before each
    // upgrade, to the first sub-protocol the client asks for, so every sub-protocol is accepted and
    // echoed as the handshake requires.
    m_protocols = std::make_unique<lws_protocols[]>(3);
    std::memset(m_protocols.get(), 0, 3 * sizeof(lws_protocols));
    m_protocols[0].name = kDefaultProtocolName;
    m_protocols[0].callback = WsServerLwsGlue::Callback;
    m_protocols[0].rx_buffer_size = kRxChunkBytes;
    m_protocols[1] = m_protocols[0];
    m_anyProtocolName[0] = '\0';
    m_protocols[1].name = m_anyProtocolName;

    lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    info.vhost_name = "inkwise";
    info.port = port;
    info.iface = kListenAddress;
    info.options = LWS_SERVER_OPTION_DISABLE_IPV6;
    info.protocols = m_protocols.get();
    info.mounts = m_mount.get();
    info.headers = &kNoFramingHeaders;
    m_listener = lws_create_vhost(context, &info);
    if (m_listener == nullptr) {
        if (t_lwsErrors.empty()) t_lwsErrors = "cannot listen on 127.0.0.1:" + m_port;
        return false;
    }
    m_listenPort = lws_get_vhost_listen_port(m_listener);
    return true;
}

// Server thread: every libwebsockets callback, handed to the handler of its reason. Returns
// WsServerLwsGlue::kUseDefault for the reasons the library's default HTTP handling takes care of
// (file service among them).
int WsServer::ev_handler(lws* wsi, int reason, void* in, size_t len) {
    lws_context* context = wsi != nullptr ? lws_get_context(wsi) : nullptr;
    auto* server = context != nullptr ? static_cast<WsServer*>(lws_context_user(context)) : nullptr;
    if (server == nullptr) return WsServerLwsGlue::kUseDefault;
    try {
        switch (reason) {
            case LWS_CALLBACK_FILTER_NETWORK_CONNECTION:
                // wsi is the listener here; nothing has been read from the new connection yet.
                return server->AcceptNetworkConnection(static_cast<int>(reinterpret_cast<intptr_t>(in))) ? 0 : -1;
            case LWS_CALLBACK_SERVER_NEW_CLIENT_INSTANTIATED:
                server->OnConnectionCreated(wsi);
                return 0;
            case LWS_CALLBACK_WSI_DESTROY:
                server->OnConnectionDestroyed(wsi);
                return 0;
            case LWS_CALLBACK_RAW_ADOPT:
            case LWS_CALLBACK_RAW_WRITEABLE:
            case LWS_CALLBACK_RAW_RX:
                return OnRawConnection(wsi, reason);
            case LWS_CALLBACK_TIMER:
                return server->OnMessageStalled(wsi);
            case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE:
                return server->OnUpgradeRequest(wsi, in != nullptr ? static_cast<const char*>(in) : "");
            case LWS_CALLBACK_FILTER_HTTP_CONNECTION:
                return server->OnHttpRequest(wsi, static_cast<const char*>(in), in != nullptr ? len : 0);
            case LWS_CALLBACK_ESTABLISHED:
                return server->OnClientEstablished(wsi);
            case LWS_CALLBACK_RECEIVE:
                return server->OnClientReceive(wsi, in, len);
            case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
                return server->OnPeerClose(wsi);
            case LWS_CALLBACK_SERVER_WRITEABLE:
                return server->OnClientWritable(wsi);
            case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
                server->TakeOverPendingSends();
                return 0;
            case LWS_CALLBACK_CLOSED:
                server->OnConnectionClosed(wsi);
                return 0;
            case LWS_CALLBACK_CLOSED_HTTP:
                server->OnConnectionClosed(wsi);
                return WsServerLwsGlue::kUseDefault;
            default:
                return WsServerLwsGlue::kUseDefault;
        }
    } catch (const std::exception& e) {
        LogOutside("ev_handler: event %d on %p failed: %s\n", reason, static_cast<void*>(wsi), e.what());
    } catch (...) {
        LogOutside("ev_handler: event %d on %p failed\n", reason, static_cast<void*>(wsi));
    }
    // A failed message is dropped and its connection kept; after any other failure the connection
    // is closed. The loop itself goes on.
    return reason == LWS_CALLBACK_RECEIVE || reason == LWS_CALLBACK_EVENT_WAIT_CANCELLED ? 0 : -1;
}

// Server thread: the raw connection libwebsockets makes of a CONNECT request (RAW_ADOPT,
// RAW_WRITEABLE, RAW_RX): answered 405 once writable, then closed; what it sends is ignored.
int WsServer::OnRawConnection(lws* wsi, int reason) {
    switch (reason) {
        case LWS_CALLBACK_RAW_ADOPT:
            lws_callback_on_writable(wsi);
            return 0;
        case LWS_CALLBACK_RAW_WRITEABLE:
            lws_write(wsi, reinterpret_cast<unsigned char*>(const_cast<char*>(kMethodNotAllowed)),
                      sizeof kMethodNotAllowed - 1, LWS_WRITE_RAW);
            return -1;
        default:
            return 0;
    }
}

// Server thread (HTTP_CONFIRM_UPGRADE): a request to upgrade to upgradeTo. Accepted on any path,
// with or without a sub-protocol, when it is to "websocket", its Host header names the loopback
// host and CheckOrigin admits its Origin (no Origin header: not a browser, admitted); the verdict
// is kept until the connection is established. Any other upgrade is answered 403 (or
// libwebsockets' own status when it is not to a WebSocket) and never becomes a WebSocket.
// Returns the callback's answer (non-zero: not upgraded).
int WsServer::OnUpgradeRequest(lws* wsi, const char* upgradeTo) {
    const handshake::UpgradeVerdict verdict = DecideUpgrade(wsi, upgradeTo);
    if (verdict.admitted()) {
        m_upgrades[wsi] = verdict.origin;
        SelectSubProtocol(wsi);
        return 0;
    }
    LogOutside("%s", verdict.log.c_str());
    if (verdict.notWebSocket)
        lws_return_http_status(wsi, verdict.status, nullptr);
    else
        RefuseUpgrade(wsi);
    return 1;
}

// Server thread (FILTER_HTTP_CONNECTION): a plain HTTP request for uri (uriLen bytes). Files are
// served from the process's working directory by libwebsockets' mount (read-only, no directory
// listing, nothing outside it, no dotfile or dot-directory: 404) when the Host header names the
// loopback host; the origin probe is answered here; any method but GET gets 405 and the
// connection is closed. Returns the callback's answer (0: the mount serves it).
int WsServer::OnHttpRequest(lws* wsi, const char* uri, size_t uriLen) {
    LogOutside("####MG_EV_HTTP_REQUEST#########\n");
    const handshake::HttpVerdict verdict = DecideHttp(wsi, uri, uriLen);
    if (verdict.admitted()) {
        if (!verdict.originProbe) return 0;
        AnswerOriginProbe(wsi);
        return 1;
    }
    LogOutside("%s", verdict.log.c_str());
    if (verdict.status == handshake::kStatusMethodNotAllowed) {
        lws_write(wsi, reinterpret_cast<unsigned char*>(const_cast<char*>(kMethodNotAllowed)),
                  sizeof kMethodNotAllowed - 1, LWS_WRITE_HTTP_HEADERS);
        return 1;
    }
    // A refusal alone would only drop the connection: answer its status first.
    lws_return_http_status(wsi, verdict.status, nullptr);
    return 1;
}

// Server thread (WS_PEER_INITIATED_CLOSE): a lingering page answered the close frame: it sends
// nothing more, close at once (the answer to its close frame was sent already). Others are left
// to libwebsockets' close handshake.
int WsServer::OnPeerClose(lws* wsi) { return IsLingering(wsi) ? -1 : 0; }

// Server thread: names m_protocols[1] after the first sub-protocol the client asks for.
void WsServer::SelectSubProtocol(lws* wsi) {
    m_anyProtocolName[0] = '\0';
    char list[256];
    int n = lws_hdr_copy(wsi, list, sizeof list, WSI_TOKEN_PROTOCOL);
    if (n <= 0) return;
    struct lws_tokenize ts;
    lws_tokenize_init(&ts, list, kProtocolListFlags);
    ts.len = static_cast<size_t>(n);
    for (;;) {
        lws_tokenize_elem e = lws_tokenize(&ts);
        if (e == LWS_TOKZE_TOKEN) {
            if (lws_tokenize_cstr(&ts, m_anyProtocolName, sizeof m_anyProtocolName) != 0) m_anyProtocolName[0] = '\0';
            return;
        }
        if (e != LWS_TOKZE_DELIMITER) return;
    }
}

// Server thread: the verdict on a plain HTTP request for uri (uriLen bytes).
handshake::HttpVerdict WsServer::DecideHttp(lws* wsi, const char* uri, size_t uriLen) const {
    handshake::HttpRequest request;
    request.isGet = lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI) > 0;
    request.host = HostHeader(wsi);
    request.path = uri != nullptr ? std::string(uri, uriLen) : std::string();
    request.docRoot = m_docRoot;
    char resolved[PATH_MAX];
    if (request.isGet && realpath((m_docRoot + "/" + request.path).c_str(), resolved) != nullptr)
        request.resolved = resolved;
    return handshake::DecideHttp(request);
}

// Server thread: the verdict on a WebSocket upgrade to upgradeTo.
handshake::UpgradeVerdict WsServer::DecideUpgrade(lws* wsi, const char* upgradeTo) {
    handshake::UpgradeRequest request;
    request.upgradeTo = upgradeTo;
    if (request.upgradeTo == "websocket") {
        request.host = HostHeader(wsi);
        request.origin = ReadOriginHeader(wsi);
    }
    return handshake::DecideUpgrade(request, [this](const std::string& origin) { return CheckOrigin(origin); });
}

// Server thread: the whole answer of "GET /inkwise/origin" (the origin probe, for pages whose
// refused WebSocket looks like a dead service), written at once; the connection closes after it:
// 200 with "Access-Control-Allow-Origin" set to the request's Origin, "Cache-Control: no-store"
// and {"origin": "<normalised origin>", "state": "allowed" | "unknown" | "refused"} as
// CheckOrigin sees that Origin.
void WsServer::AnswerOriginProbe(lws* wsi) {
    const handshake::OriginHeader origin = ReadOriginHeader(wsi);
    const OriginDecision decision =
        handshake::DecideProbe(origin, [this](const std::string& text) { return CheckOrigin(text); });
    Json::Value body(Json::objectValue);
    body["origin"] = decision.origin;
    body["state"] = handshake::AccessName(decision.access);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    const std::string text = Json::writeString(writer, body);

    std::vector<unsigned char> buf(LWS_PRE + 2048 + text.size());
    unsigned char* start = buf.data() + LWS_PRE;
    unsigned char* p = start;
    unsigned char* end = buf.data() + buf.size();
    auto header = [&](const char* name, const std::string& value) {
        return lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char*>(name),
                                           reinterpret_cast<const unsigned char*>(value.data()),
                                           static_cast<int>(value.size()), &p, end) == 0;
    };
    // The echoed Origin passed CheckOrigin's parser or is at most kMaxOriginBytes of header text
    // that libwebsockets already split at the line end.
    bool ok = lws_add_http_header_status(wsi, HTTP_STATUS_OK, &p, end) == 0 &&
              (!origin.present || origin.tooLong || header("access-control-allow-origin:", origin.text)) &&
              header("cache-control:", "no-store") && header("content-type:", "application/json") &&
              lws_add_http_header_content_length(wsi, text.size(), &p, end) == 0 &&
              lws_finalize_http_header(wsi, &p, end) == 0;
    if (!ok) {
        LogOutside("origin probe: the answer does not fit its buffer\n");
        return;
    }
    std::memcpy(p, text.data(), text.size());
    p += text.size();
    lws_write(wsi, start, static_cast<size_t>(p - start), LWS_WRITE_HTTP_HEADERS);
}

// Server thread. Non-zero closes the connection.
int WsServer::OnClientEstablished(lws* wsi) {
    auto upgrade = m_upgrades.find(wsi);
    if (upgrade == m_upgrades.end()) {
        // Every admitted upgrade passed DecideUpgrade; anything else is not served.
        LogOutside("ws connection %p established without an admitted upgrade, closed\n", static_cast<void*>(wsi));
        return -1;
    }
    ClientInfo info;
    info.id = ++m_lastClientId;
    info.origin = std::move(upgrade->second.origin);
    info.consentNeeded = upgrade->second.access == OriginAccess::kAsk;
    m_upgrades.erase(upgrade);
    LogOutside("new ws connected++:: %p\n", static_cast<void*>(wsi));
    auto session = std::make_unique<ClientSession>();
    session->id = info.id;
    m_sessions[wsi] = std::move(session);
    m_clientIds[info.id] = wsi;
    bool wasEmpty;
    {
        MutexLock lock(m_connMutex);
        wasEmpty = m_clients.empty();
    }
    // The new client joins the list only afterwards.
    if (wasEmpty) OnConConnect();
    {
        MutexLock lock(m_connMutex);
        m_clients.push_back(wsi);
    }
    OnClientOpened(info);
    return 0;
}

// Server thread: a WebSocket or plain HTTP connection closed.
void WsServer::OnConnectionClosed(lws* wsi) {
    LogOutside("Disconnect--::%p\n", static_cast<void*>(wsi));
    m_upgrades.erase(wsi);
    auto it = m_sessions.find(wsi);
    if (it != m_sessions.end()) {
        const std::unique_ptr<ClientSession> session = std::move(it->second);
        m_sessions.erase(it);
        // A lingering close has told the hooks already.
        if (!session->released) ReleaseClient(wsi, session.get());
        return;
    }
    bool nowEmpty;
    {
        MutexLock lock(m_connMutex);
        m_clients.remove(wsi);
        nowEmpty = m_clients.empty();
    }
    if (nowEmpty) OnConClosed();
}

// Server thread: an admitted client leaves the client list, at its close or once the close frame
// of a lingering close is out. Texts sent to it from now on are dropped.
void WsServer::ReleaseClient(lws* wsi, ClientSession* session) {
    session->released = true;
    m_budget.Release(wsi);
    session->out.clear();
    m_clientIds.erase(session->id);
    bool nowEmpty;
    {
        MutexLock lock(m_connMutex);
        m_clients.remove(wsi);
        nowEmpty = m_clients.empty();
    }
    OnClientClosed(session->id);
    if (nowEmpty) OnConClosed();
}

// Server thread: one chunk of a message. Delivers the message once its last chunk is in. A message
// over kMaxMessageBytes closes its connection (1009 "message over 16777216 bytes"); a chunk that
// does not fit in the budget closes pages, this one when it holds the most (see MakeRoomFor);
// while a message is unfinished a timer watches for its next chunk (OnMessageStalled). These
// closes linger (BeginLingeringClose).
//
// What arrives here passed libwebsockets' frame checks: text frames must be UTF-8, also across
// fragments (a context option, see Listen), else 1007; bad opcodes, reserved bits, continuations
// without a start and fragmented control frames close with 1002; a control frame over 125 bytes
// closes without a close frame. A client frame without the MASK bit is taken as if masked with a
// zero key (libwebsockets 4.1.6 accepts such frames and does not tell them apart): the one
// departure from RFC 6455 here. Masking guards against intermediaries caching or misreading what a
// browser sends, and between a page's browser and this server on the loopback interface there is
// none (the peer is of the same local user, see AcceptNetworkConnection); browsers mask every
// frame.
int WsServer::OnClientReceive(lws* wsi, const void* in, size_t len) {
    auto it = m_sessions.find(wsi);
    auto entry = m_connectionIndex.find(wsi);
    if (it == m_sessions.end() || entry == m_connectionIndex.end()) return 0;
    ClientSession& session = *it->second;
    Connection& connection = *entry->second;
    // Closing for the budget: nothing more is taken from it; once the close frame is out, a bounded
    // amount more is read.
    if (session.budgetClosed) {
        if (session.lingering && (session.lingerBytes += len) > kLingerBytes) return -1;
        return 0;
    }
    if (session.rx.size() + len > kMaxMessageBytes) {
        LogOutside("wsmsg from %p exceeds %zu bytes, closing it (1009)\n", static_cast<void*>(wsi), kMaxMessageBytes);
        BeginLingeringClose(wsi, &session, &connection, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE,
                            "message over " + std::to_string(kMaxMessageBytes) + " bytes");
        return 0;
    }
    if (len > 0 && !MakeRoomFor(wsi, len)) {
        // Mostly replies it does not read: closed as such, its close frame after them.
        if (m_budget.Outgoing(wsi) >= m_budget.Incoming(wsi) + len) {
            CloseForBudget(wsi, &session, &connection);
            return 0;
        }
        LogOutside(
            "ws client %p: its unfinished message would pass its share of the %zu-byte budget, "
            "closing it (1009)\n",
            static_cast<void*>(wsi), kPageDataBudgetBytes);
        BeginLingeringClose(wsi, &session, &connection, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, kBudgetCloseReason);
        return 0;
    }
    if (len > 0) session.rx.append(static_cast<const char*>(in), len);
    m_budget.SetIncoming(wsi, session.rx.size());
    if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) != 0) {
        connection.rxOpen = true;
        lws_set_timer_usecs(wsi, static_cast<lws_usec_t>(m_stallTimeout.count()) * 1000);
        return 0;
    }
    if (connection.rxOpen) lws_set_timer_usecs(wsi, LWS_SET_TIMER_USEC_CANCEL);
    connection.rxOpen = false;
    m_budget.SetIncoming(wsi, 0);

    std::string msg;
    msg.swap(session.rx);
    m_guard.MarkInUse(wsi);
    LogReceivedMessage(wsi, &connection, msg);
    HandlerWsMsg(session.id, msg);
    return 0;
}

// Server thread: "wsmsg frame::" with the message escaped and cut, within the connection's rate
// (a burst, then a few per second); the next entry, or the close, says how many were left out.
void WsServer::LogReceivedMessage(lws* wsi, Connection* connection, const std::string& msg) {
    uint64_t suppressed = 0;
    if (!connection->log.Allow(LogRateLimiter::Clock::now(), &suppressed)) return;
    if (suppressed > 0)
        LogOutside("wsmsg frame::%p: %" PRIu64 " messages not logged", static_cast<void*>(wsi), suppressed);
    LogOutside("wsmsg frame::%p (%zu bytes): %s", static_cast<void*>(wsi), msg.size(),
               StrUtils::EscapeForLog(msg, kLoggedMessageChars).c_str());
}

// Server thread: the stall timer of an unfinished message ran out: 1008.
int WsServer::OnMessageStalled(lws* wsi) {
    auto entry = m_connectionIndex.find(wsi);
    if (entry == m_connectionIndex.end() || !entry->second->rxOpen) return 0;
    LogOutside("ws client %p: no part of its unfinished message for %lld ms, closing it (1008)\n",
               static_cast<void*>(wsi), static_cast<long long>(m_stallTimeout.count()));
    auto session = m_sessions.find(wsi);
    if (session != m_sessions.end()) std::string().swap(session->second->rx);
    m_budget.SetIncoming(wsi, 0);
    lws_close_reason(wsi, LWS_CLOSE_STATUS_POLICY_VIOLATION,
                     reinterpret_cast<unsigned char*>(const_cast<char*>(kStallCloseReason)),
                     sizeof kStallCloseReason - 1);
    return -1;
}

// Server thread (listener's callback): false closes the new connection before anything is read.
// A connection whose other end belongs to another local user is refused (one log line each): a
// root service serves root only.
bool WsServer::AcceptNetworkConnection(int fd) {
    const std::optional<SocketOwner::Owner> peer = SocketOwner::PeerOf(fd);
    const ConnectionGuard::Verdict verdict = ConnectionGuard::CheckPeer(
        peer ? std::optional<uid_t>(peer->uid) : std::nullopt, geteuid(), SocketOwner::UserName);
    if (!verdict.admitted) {
        LogOutside("%s", verdict.log.c_str());
        return false;
    }
    return MakeRoomForConnection();
}

// Server thread: at the cap (ConnectionCap, below the descriptor limit), closes the oldest
// connection that never sent a WebSocket message (idle sockets, unfinished handshakes, plain
// HTTP); false when every connection has (the new one is refused).
bool WsServer::MakeRoomForConnection() {
    const ConnectionGuard::Room room = m_guard.MakeRoom();
    if (!room.log.empty()) LogOutside("%s", room.log.c_str());
    // At once (its descriptor is free before the next accept): a flood of connections accepted in
    // one turn of the loop would otherwise reach the descriptor limit first. Its close takes it
    // out of the guard (WSI_DESTROY) before this returns; the guard counts it as closing until
    // then, in case the close runs later.
    if (room.close != nullptr)
        lws_set_timeout(static_cast<lws*>(room.close), PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_SYNC);
    return room.admitted;
}

// Server thread: an accepted connection begins (before any HTTP).
void WsServer::OnConnectionCreated(lws* wsi) {
    Connection& connection = m_connections.emplace_back();
    connection.wsi = wsi;
    m_connectionIndex[wsi] = std::prev(m_connections.end());
    m_guard.Add(wsi);
}

// Server thread: any connection's end (also the listener's: not in the index).
void WsServer::OnConnectionDestroyed(lws* wsi) {
    auto entry = m_connectionIndex.find(wsi);
    if (entry == m_connectionIndex.end()) return;
    Connection& connection = *entry->second;
    if (connection.log.Suppressed() > 0)
        LogOutside("wsmsg frame::%p: %" PRIu64 " messages not logged before it closed", static_cast<void*>(wsi),
                   connection.log.Suppressed());
    m_budget.Forget(wsi);
    m_guard.Remove(wsi);
    m_connections.erase(entry->second);
    m_connectionIndex.erase(entry);
}

// Server thread: writes one queued text and asks for the next turn if more wait.
int WsServer::OnClientWritable(lws* wsi) {
    auto it = m_sessions.find(wsi);
    if (it == m_sessions.end()) return 0;
    ClientSession& session = *it->second;
    if (session.closeWritten) {
        // The close frame is out (libwebsockets sends what it buffered before this callback):
        // the page sees the end of the stream after it, whatever it still sends.
        if (!session.lingering && !lws_partial_buffered(wsi)) {
            session.lingering = true;
            shutdown(lws_get_socket_fd(wsi), SHUT_WR);
            lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, kLingerSeconds);
            // Closed as far as the page and the hooks go: only its socket is left.
            ReleaseClient(wsi, &session);
        } else if (!session.lingering) {
            lws_callback_on_writable(wsi);
        }
        return 0;
    }
    if (session.out.empty()) {
        if (session.closeCode == 0) return 0;
        if (session.budgetClosed) return WriteLingeringClose(wsi, &session);
        lws_close_reason(wsi, static_cast<lws_close_status>(session.closeCode),
                         reinterpret_cast<unsigned char*>(session.closeReason.data()), session.closeReason.size());
        return -1;
    }
    OutFramePtr frame = std::move(session.out.front());
    session.out.pop_front();
    m_budget.TakeOutgoing(wsi, frame->size());
    int written = lws_write(wsi, frame->payload(), frame->size(), LWS_WRITE_TEXT);
    if (written < 0 || static_cast<size_t>(written) < frame->size()) {
        LogOutside("lws_write to %p failed\n", static_cast<void*>(wsi));
        return -1;
    }
    if (!session.out.empty() || session.closeCode != 0) lws_callback_on_writable(wsi);
    return 0;
}

// Server thread: the texts other threads handed over, in their order.
void WsServer::TakeOverPendingSends() {
    std::deque<PendingSend> batch;
    std::vector<ClientId> dropped;
    {
        MutexLock lock(m_queueMutex);
        batch.swap(m_pendingSends);
        m_pendingBytes = 0;
        dropped.swap(m_dropClosePending);
    }
    for (const auto& item : batch) QueueToClient(item);
    for (ClientId client : dropped) {
        PendingSend close;
        close.client = client;
        close.closeCode = LWS_CLOSE_STATUS_POLICY_VIOLATION;
        close.closeReason = kDroppedCloseReason;
        close.dropQueued = true;
        QueueToClient(close);
    }
}

// Server thread: queues one text (or the close) to its connection, if that is still open.
void WsServer::QueueToClient(const PendingSend& item) {
    auto id = m_clientIds.find(item.client);
    if (id == m_clientIds.end()) return;
    lws* wsi = id->second;
    auto it = m_sessions.find(wsi);
    if (it == m_sessions.end()) return;
    ClientSession& session = *it->second;
    if (session.closeCode != 0) return;
    if (!item.frame) {
        if (item.dropQueued) {
            auto entry = m_connectionIndex.find(wsi);
            if (entry != m_connectionIndex.end()) {
                BeginLingeringClose(wsi, &session, &*entry->second, item.closeCode, item.closeReason);
                return;
            }
        }
        session.closeCode = item.closeCode;
        session.closeReason = item.closeReason;
        m_budget.MarkClosing(wsi);
        lws_callback_on_writable(wsi);
        return;
    }
    if (!MakeRoomFor(wsi, item.frame->size())) {
        auto entry = m_connectionIndex.find(wsi);
        if (entry != m_connectionIndex.end()) CloseForBudget(wsi, &session, &*entry->second);
        return;
    }
    session.out.push_back(item.frame);
    m_budget.AddOutgoing(wsi, item.frame->size());
    lws_callback_on_writable(wsi);
}

// Server thread: the page's close frame is out and its sending side shut.
bool WsServer::IsLingering(lws* wsi) const {
    auto it = m_sessions.find(wsi);
    return it != m_sessions.end() && it->second->lingering;
}

// Server thread: closes other pages, the one holding the most first, until bytes more for wsi fit
// in the server thread's part of the budget (m_budget). False when wsi itself, with the bytes,
// would hold the most: the caller closes it.
//
// The budget: everything held for pages shares kPageDataBudgetBytes: unfinished incoming messages
// and texts queued for pages on the server thread (m_budget, all but kHandOverBytes of it), and
// texts on their way from other threads (kHandOverBytes, see HandOver). A page closed to make
// room gets 1009 "too much data in unfinished messages" when most of what it holds is its
// unfinished message, else 1008 "too far behind in reading replies" (CloseForBudget); what it
// held is given back at once.
bool WsServer::MakeRoomFor(lws* wsi, size_t bytes) {
    const PageDataBudget::Room room = m_budget.MakeRoom(wsi, bytes);
    for (PageDataBudget::Page page : room.close) {
        lws* other = static_cast<lws*>(page);
        auto session = m_sessions.find(other);
        auto entry = m_connectionIndex.find(other);
        if (session != m_sessions.end() && entry != m_connectionIndex.end())
            CloseForBudget(other, session->second.get(), &*entry->second);
        else
            m_budget.Forget(page);
    }
    return room.fits;
}

// Server thread: gives back what the page holds and closes it: 1009 when most of it was its
// unfinished message, else 1008. A page that does not read may never take the close frame: its
// socket is dropped after kBudgetCloseGraceSeconds.
void WsServer::CloseForBudget(lws* wsi, ClientSession* session, Connection* connection) {
    const size_t incomingBytes = m_budget.Incoming(wsi);
    const size_t outgoingBytes = m_budget.Outgoing(wsi);
    const bool incoming = incomingBytes > outgoingBytes;
    LogOutside(
        "ws client %p holds %zu bytes of unfinished message and %zu of replies, over its share "
        "of the %zu-byte budget: closing it (%d)\n",
        static_cast<void*>(wsi), incomingBytes, outgoingBytes, kPageDataBudgetBytes, incoming ? 1009 : 1008);
    BeginLingeringClose(wsi, session, connection,
                        incoming ? LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE : LWS_CLOSE_STATUS_POLICY_VIOLATION,
                        incoming ? kBudgetCloseReason : kBehindCloseReason);
}

// Server thread: gives back what the page holds (its unfinished message and the replies not
// written yet) and closes it with code and reason: what it sends from now on is dropped; the
// close frame goes out from its next writable callback (WriteLingeringClose), then the server's
// sending side is shut and the socket read for a while longer (kLingerSeconds, kLingerBytes), so
// that data the page sent meanwhile does not make the kernel reset the connection before the page
// has the close frame. A page that does not read may never take the close frame: its socket is
// dropped after kBudgetCloseGraceSeconds.
void WsServer::BeginLingeringClose(lws* wsi, ClientSession* session, Connection* connection, int code,
                                   const std::string& reason) {
    std::string().swap(session->rx);
    session->out.clear();
    m_budget.Release(wsi);
    session->budgetClosed = true;
    session->closeCode = code;
    session->closeReason = reason.substr(0, kMaxCloseReasonBytes);
    if (connection->rxOpen) lws_set_timer_usecs(wsi, LWS_SET_TIMER_USEC_CANCEL);
    connection->rxOpen = false;
    lws_callback_on_writable(wsi);
    lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, kBudgetCloseGraceSeconds);
}

// Server thread (writable callback): writes the close frame of a lingering close and asks for the
// next writable callback, which shuts the sending side once the frame is out. Returns the
// callback's answer (-1: close now).
int WsServer::WriteLingeringClose(lws* wsi, ClientSession* session) {
    // libwebsockets 4.1 writes close frames only from its own close (which resets a connection
    // with unread data): the frame is written here whole, FIN and opcode 8, unmasked as a
    // server's frames are, its payload the code and the reason (at most 125 bytes).
    const size_t payloadSize = 2 + session->closeReason.size();
    std::vector<unsigned char> buf(LWS_PRE + 2 + payloadSize);
    unsigned char* frame = buf.data() + LWS_PRE;
    frame[0] = 0x88;
    frame[1] = static_cast<unsigned char>(payloadSize);
    frame[2] = static_cast<unsigned char>((session->closeCode >> 8) & 0xFF);
    frame[3] = static_cast<unsigned char>(session->closeCode & 0xFF);
    if (!session->closeReason.empty()) std::memcpy(frame + 4, session->closeReason.data(), session->closeReason.size());
    const size_t size = buf.size() - LWS_PRE;
    if (lws_write(wsi, frame, size, LWS_WRITE_RAW) < static_cast<int>(size)) return -1;
    session->closeWritten = true;
    lws_callback_on_writable(wsi);
    return 0;
}
