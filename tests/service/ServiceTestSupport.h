// Test helpers of the service tests: deadlines, a temporary directory, raw HTTP and a WebSocket
// client agent that runs python3-websockets in a child process.
#pragma once

#include <json/json.h>

#include <sys/types.h>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace svctest {

using Clock = std::chrono::steady_clock;

// Polls pred every millisecond until it holds or timeout passes; returns its last value.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// A fresh directory below /tmp, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    // Writes a file (relative to the directory), creating no directories.
    void WriteFile(const std::string& rel, const std::string& content) const;

private:
    std::string m_path;
};

struct HttpReply {
    int status = 0;  // 0: no reply within the deadline
    std::string head;
    std::string body;
};

// Sends raw request bytes to 127.0.0.1:port and reads until the server closes or the deadline.
HttpReply RawHttp(int port, const std::string& request, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// A GET of path with the given Host header (omitted when host is empty) and "Connection: close".
HttpReply HttpGet(int port, const std::string& path, const std::string& host);

// A WebSocket client on a plain socket, for what well-behaved clients never send: unmasked or
// malformed frames, fragments that never end, idle sockets. One thread at a time.
class RawWsClient {
public:
    // The opcodes of RFC 6455.
    static constexpr int kText = 1, kBinary = 2, kContinuation = 0, kClose = 8, kPing = 9, kPong = 10;
    // What WaitClose saw.
    static constexpr int kClosedWithoutFrame = 0;  // the server closed the socket, no close frame
    static constexpr int kStillOpen = -1;          // nothing before the deadline

    RawWsClient() = default;
    ~RawWsClient();
    RawWsClient(const RawWsClient&) = delete;
    RawWsClient& operator=(const RawWsClient&) = delete;

    // Connects to 127.0.0.1:port without sending anything; false when refused.
    bool ConnectTcp(int port);
    // Connects and completes the opening handshake (101); false otherwise. pipelined follows the
    // request in the same write, before the answer.
    bool Open(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5), const std::string& pipelined = "");
    // One frame; payload length as given unless announcedLength is set. False when the socket
    // failed (the server may have closed it).
    bool SendFrame(int opcode, const std::string& payload, bool fin = true, bool masked = true,
                   long long announcedLength = -1);
    bool SendBytes(const std::string& bytes);
    // Sends bytes in writes of pieceBytes each, without delay (Nagle's algorithm off), so that the
    // server mostly reads them piece by piece.
    bool SendInPieces(const std::string& bytes, size_t pieceBytes);
    // The next data message (text or binary; the servers here send one frame per message),
    // answering nothing; false at a close, EOF or the deadline.
    bool ReadMessage(std::string* text, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads until the server's close frame (its code; 1005 for none in it), the end of the
    // connection (kClosedWithoutFrame) or the deadline (kStillOpen).
    int WaitClose(std::chrono::milliseconds timeout, std::string* reason = nullptr);
    int fd() const { return m_fd; }

    // The bytes of one client frame (masked with a fixed key unless masked is false).
    static std::string Frame(int opcode, const std::string& payload, bool fin = true, bool masked = true,
                             long long announcedLength = -1);

private:
    // Next frame: false at EOF/error (*eof true) or the deadline.
    bool ReadFrame(int* opcode, std::string* payload, Clock::time_point deadline, bool* eof);
    bool Fill(size_t n, Clock::time_point deadline, bool* eof);

    int m_fd = -1;
    std::string m_in;  // received, not parsed yet
};

// The ws_agent.py child process. Commands and events are JSON objects, one per line.
class WsAgent {
public:
    // False (with why) when /usr/bin/python3 or its websockets module is missing.
    static bool Available(std::string* why);

    WsAgent();
    ~WsAgent();
    WsAgent(const WsAgent&) = delete;
    WsAgent& operator=(const WsAgent&) = delete;

    bool started() const { return m_pid > 0; }
    void Command(const Json::Value& cmd);
    // Waits for the first event not seen yet that matches pred; returns it, or a null value after
    // the timeout. Events that do not match stay available to later calls.
    Json::Value WaitEvent(const std::function<bool(const Json::Value&)>& pred,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Shorthands.
    bool Open(const std::string& id, const std::string& url, const std::vector<std::string>& subprotocols = {},
              Json::Value* event = nullptr, const std::string& origin = "");
    bool Send(const std::string& id, const std::string& text);
    Json::Value WaitMessage(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool Close(const std::string& id);

private:
    bool ReadMore(Clock::time_point deadline);

    pid_t m_pid = -1;
    int m_toChild = -1;
    int m_fromChild = -1;
    std::string m_partial;
    std::vector<Json::Value> m_events;  // received, not consumed yet
};

}  // namespace svctest
