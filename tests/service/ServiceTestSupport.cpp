// Test helpers of the service tests.
#include "ServiceTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

// Handed to posix_spawn so the agent inherits the test program's environment.
extern char** environ;

namespace svctest {
namespace {

const char* const kPython = "/usr/bin/python3";

// nftw callback. A nonzero result from remove stops the walk.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// Clamped at zero so poll never gets a negative (infinite) timeout; once the deadline has passed,
// poll only checks what is ready.
int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for fd to become readable until the deadline; false on time-out.
bool PollIn(int fd, Clock::time_point deadline) {
    // On EINTR the loop polls again with the time left, recomputed from the same deadline.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, RemainingMs(deadline));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!pred()) {
        // Checks once more at the deadline, so a condition that became true during the last 1 ms
        // sleep is not reported as a time-out.
        if (Clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/inkwise-svctest-XXXXXX";
    // mkdtemp fills in the XXXXXX in place. On failure m_path stays empty, which callers can test
    // through path().
    if (::mkdtemp(tmpl) != nullptr) m_path = tmpl;
}

TempDir::~TempDir() {
    // FTW_DEPTH visits a directory's entries before the directory itself, so remove finds it
    // empty. FTW_PHYS removes symbolic links instead of following them out of the tree.
    if (!m_path.empty()) ::nftw(m_path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void TempDir::WriteFile(const std::string& rel, const std::string& content) const {
    std::ofstream(m_path + "/" + rel, std::ios::binary) << content;
}

// Sends one raw request and reads until the server closes, an error, or the single deadline shared
// by all the polls. A reply that does not start with an HTTP/1.x status line comes back with the
// defaults of HttpReply.
HttpReply RawHttp(int port, const std::string& request, std::chrono::milliseconds timeout) {
    HttpReply reply;
    auto deadline = Clock::now() + timeout;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return reply;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string raw;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[65536];
        while (PollIn(fd, deadline)) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            raw.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    size_t headEnd = raw.find("\r\n\r\n");
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 && raw.compare(0, 9, "HTTP/1.0 ") != 0) return reply;
    // Reads the number after the status-line prefix, e.g. "HTTP/1.1 404 Not Found" gives 404.
    reply.status = std::atoi(raw.c_str() + 9);
    // Without a blank line headEnd is npos, so head takes everything received and body stays
    // empty.
    reply.head = raw.substr(0, headEnd);
    if (headEnd != std::string::npos) reply.body = raw.substr(headEnd + 4);
    return reply;
}

HttpReply HttpGet(int port, const std::string& path, const std::string& host) {
    std::string request = "GET " + path + " HTTP/1.1\r\n";
    // An empty host leaves out the Host header altogether, so requests without one can be tested.
    if (!host.empty()) request += "Host: " + host + "\r\n";
    // "Connection: close" makes the server end the connection, so RawHttp returns on end of input
    // instead of waiting out the time-out.
    request += "Connection: close\r\n\r\n";
    return RawHttp(port, request);
}

RawWsClient::~RawWsClient() {
    if (m_fd >= 0) ::close(m_fd);
}

bool RawWsClient::ConnectTcp(int port) {
    if (m_fd >= 0) ::close(m_fd);
    // Bytes buffered from an earlier connection are dropped.
    m_in.clear();
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool RawWsClient::Open(int port, std::chrono::milliseconds timeout, const std::string& pipelined) {
    if (!ConnectTcp(port)) return false;
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // The pipelined bytes go in the same send right after the handshake, so the server has them
    // before it replies.
    if (!SendBytes(request + pipelined)) return false;
    const auto deadline = Clock::now() + timeout;
    bool eof = false;
    size_t end;
    while ((end = m_in.find("\r\n\r\n")) == std::string::npos)
        if (!Fill(m_in.size() + 1, deadline, &eof)) return false;
    // Only a 101 status counts as an upgrade.
    const bool switched = m_in.compare(0, 13, "HTTP/1.1 101 ") == 0;
    // Bytes after the blank line stay in m_in as the start of the first frame for ReadFrame.
    m_in.erase(0, end + 4);
    return switched;
}

// announcedLength, when non-negative, goes into the header in place of the payload's size, so
// frames whose header disagrees with their payload can be built.
std::string RawWsClient::Frame(int opcode, const std::string& payload, bool fin, bool masked,
                               long long announcedLength) {
    const uint64_t length = announcedLength >= 0 ? static_cast<uint64_t>(announcedLength) : payload.size();
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0F));
    const char maskBit = masked ? static_cast<char>(0x80) : 0;
    // The length takes 7 bits, or 126 plus 16 bits, or 127 plus 64 bits, most significant byte
    // first. For example, 200 bytes give 126, 0x00, 0xC8.
    if (length < 126) {
        out += static_cast<char>(maskBit | static_cast<char>(length));
    } else if (length < 65536) {
        out += static_cast<char>(maskBit | 126);
        out += static_cast<char>(length >> 8);
        out += static_cast<char>(length & 0xFF);
    } else {
        out += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
    }
    static const unsigned char kKey[4] = {0x12, 0x9a, 0x5c, 0xe1};
    // Unmasked frames carry the payload as is, with no key.
    if (!masked) return out + payload;
    out.append(reinterpret_cast<const char*>(kKey), 4);
    const size_t start = out.size();
    out += payload;
    // Byte i of the payload is XORed with key byte i % 4, after the key has been written in front
    // of the payload.
    for (size_t i = 0; i < payload.size(); ++i) out[start + i] = static_cast<char>(out[start + i] ^ kKey[i % 4]);
    return out;
}

bool RawWsClient::SendFrame(int opcode, const std::string& payload, bool fin, bool masked, long long announcedLength) {
    return SendBytes(Frame(opcode, payload, fin, masked, announcedLength));
}

bool RawWsClient::SendBytes(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
        ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A send of zero bytes or an error other than EINTR ends with false; partial sends
        // continue from where they stopped.
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool RawWsClient::SendInPieces(const std::string& bytes, size_t pieceBytes) {
    const int one = 1;
    // TCP_NODELAY sends each piece as soon as it is written rather than holding small pieces back
    // to merge them.
    if (::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return false;
    for (size_t at = 0; at < bytes.size(); at += pieceBytes)
        if (!SendBytes(bytes.substr(at, pieceBytes))) return false;
    return true;
}

// Reads until m_in holds at least n bytes. On a time-out it returns false with *eof unchanged; on
// the peer's close or a receive error it sets *eof.
bool RawWsClient::Fill(size_t n, Clock::time_point deadline, bool* eof) {
    char buf[65536];
    while (m_in.size() < n) {
        if (!PollIn(m_fd, deadline)) return false;
        ssize_t got = ::recv(m_fd, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            *eof = true;
            return false;
        }
        m_in.append(buf, static_cast<size_t>(got));
    }
    return true;
}

// Only the opcode and the length are read from the header; the FIN bit is not looked at, and the
// payload is taken to start right after the length bytes.
bool RawWsClient::ReadFrame(int* opcode, std::string* payload, Clock::time_point deadline, bool* eof) {
    if (!Fill(2, deadline, eof)) return false;
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(m_in[i]); };
    size_t header = 2;
    // 126 and 127 announce 16-bit and 64-bit extended lengths. For example, bytes 0x81 0x7E 0x01
    // 0x00 give a 4-byte header and a length of 256.
    uint64_t length = byte(1) & 0x7F;
    if (length == 126) header = 4;
    if (length == 127) header = 10;
    if (!Fill(header, deadline, eof)) return false;
    if (header > 2) {
        length = 0;
        for (size_t i = 2; i < header; ++i) length = (length << 8) | byte(i);
    }
    if (!Fill(header + length, deadline, eof)) return false;
    *opcode = byte(0) & 0x0F;
    payload->assign(m_in, header, length);
    // Removes only this frame; the bytes of later frames stay buffered.
    m_in.erase(0, header + length);
    return true;
}

bool RawWsClient::ReadMessage(std::string* text, std::chrono::milliseconds timeout) {
    // The servers here send every message as one frame.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int opcode = 0;
        bool eof = false;
        // A close frame, a time-out or end of input all end with false.
        if (!ReadFrame(&opcode, text, deadline, &eof) || opcode == kClose) return false;
        // Pings and pongs are skipped; their payloads are overwritten by the next frame.
        if (opcode != kPing && opcode != kPong) return true;
    }
}

int RawWsClient::WaitClose(std::chrono::milliseconds timeout, std::string* reason) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int opcode = 0;
        std::string payload;
        bool eof = false;
        // End of input, including a receive error, means closed without a close frame; a time-out
        // means the connection is still open.
        if (!ReadFrame(&opcode, &payload, deadline, &eof)) return eof ? kClosedWithoutFrame : kStillOpen;
        if (opcode != kClose) continue;
        if (reason != nullptr) *reason = payload.size() > 2 ? payload.substr(2) : "";
        // A close frame without a status code gives 1005.
        if (payload.size() < 2) return 1005;
        // The status code is the first two payload bytes, big-endian: 0x03 0xE8 gives 1000.
        return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
    }
}

// Lets tests skip with a reason when the interpreter or its websockets module is missing.
bool WsAgent::Available(std::string* why) {
    if (::access(kPython, X_OK) != 0) {
        *why = "/usr/bin/python3 is missing";
        return false;
    }
    if (std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0) {
        *why = "python3-websockets is missing (apt-get install python3-websockets)";
        return false;
    }
    return true;
}

// Both pipes are O_CLOEXEC, so in the child only the ends duplicated onto standard input and
// output survive. If either pipe fails, the members are left as they are.
WsAgent::WsAgent() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* const argv[] = {const_cast<char*>(kPython), const_cast<char*>(INKWISE_WS_AGENT), nullptr};
    // On a spawn failure m_pid becomes -1 while the pipe ends below are still kept.
    if (posix_spawn(&m_pid, kPython, &actions, nullptr, argv, environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    m_toChild = in[1];
    m_fromChild = out[0];
}

WsAgent::~WsAgent() {
    if (m_toChild >= 0) ::close(m_toChild);  // end of input: the agent closes its connections
    if (m_pid > 0) {
        int status;
        // Gives the agent 5 seconds to exit on its own, then kills it and reaps it so no zombie
        // remains.
        bool exited = WaitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, std::chrono::seconds(5));
        if (!exited) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
    }
    if (m_fromChild >= 0) ::close(m_fromChild);
}

void WsAgent::Command(const Json::Value& cmd) {
    Json::StreamWriterBuilder builder;
    // Empty indentation writes the command on one line, and the newline ends it for the agent.
    builder["indentation"] = "";
    std::string line = Json::writeString(builder, cmd) + "\n";
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(m_toChild, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A failed write drops the rest of the command without notice.
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Performs one read and turns every complete line into a queued event; lines that do not parse are
// dropped. An unfinished line waits in m_partial for the next read.
bool WsAgent::ReadMore(Clock::time_point deadline) {
    if (!PollIn(m_fromChild, deadline)) return false;
    char buf[65536];
    ssize_t n = ::read(m_fromChild, buf, sizeof buf);
    if (n <= 0) return false;
    m_partial.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = m_partial.find('\n')) != std::string::npos) {
        Json::Value event;
        Json::CharReaderBuilder builder;
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        const char* begin = m_partial.data();
        if (reader->parse(begin, begin + nl, &event, &errors)) m_events.push_back(event);
        m_partial.erase(0, nl + 1);
    }
    return true;
}

// Returns the first queued event the predicate accepts and removes it; the other events stay
// queued in order for later waits. Returns a null value on a time-out or when the agent's output
// ends.
Json::Value WsAgent::WaitEvent(const std::function<bool(const Json::Value&)>& pred, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        for (auto it = m_events.begin(); it != m_events.end(); ++it) {
            if (pred(*it)) {
                Json::Value event = *it;
                m_events.erase(it);
                return event;
            }
        }
        if (!ReadMore(deadline)) return Json::Value();
    }
}

bool WsAgent::Open(const std::string& id, const std::string& url, const std::vector<std::string>& subprotocols,
                   Json::Value* event, const std::string& origin) {
    Json::Value cmd;
    cmd["op"] = "open";
    cmd["id"] = id;
    cmd["url"] = url;
    if (!subprotocols.empty()) {
        cmd["subprotocols"] = Json::Value(Json::arrayValue);
        for (const auto& p : subprotocols) cmd["subprotocols"].append(p);
    }
    // The subprotocol list and the origin are sent only when not empty.
    if (!origin.empty()) cmd["origin"] = origin;
    Command(cmd);
    Json::Value ev =
        WaitEvent([&](const Json::Value& e) { return e["id"] == id && (e["ev"] == "open" || e["ev"] == "error"); });
    if (event != nullptr) *event = ev;
    // True only for an "open" event; the caller can inspect an "error" event through event.
    return ev["ev"] == "open";
}

bool WsAgent::Send(const std::string& id, const std::string& text) {
    Json::Value cmd;
    cmd["op"] = "send";
    cmd["id"] = id;
    cmd["text"] = text;
    Command(cmd);
    // True once the agent acknowledges with "sent"; a time-out gives a null event and false.
    return !WaitEvent([&](const Json::Value& e) { return e["id"] == id && e["ev"] == "sent"; }).isNull();
}

Json::Value WsAgent::WaitMessage(const std::string& id, std::chrono::milliseconds timeout) {
    // A null value means no message arrived in time.
    return WaitEvent([&](const Json::Value& e) { return e["id"] == id && e["ev"] == "msg"; }, timeout);
}

bool WsAgent::Close(const std::string& id) {
    Json::Value cmd;
    cmd["op"] = "close";
    cmd["id"] = id;
    Command(cmd);
    // Waits for the agent to report "closed" for this id.
    return !WaitEvent([&](const Json::Value& e) { return e["id"] == id && e["ev"] == "closed"; }).isNull();
}

}  // namespace svctest
