// MiniWsClient: the smallest WebSocket client a benchmark page needs (RFC 6455 over a blocking TCP
// socket): handshake, masked text frames out, whole messages in, each with the time its last byte
// was read. It is not built on libwebsockets, so the server is measured from outside its library.
#pragma once

#include <cstdint>
#include <string>

namespace inkbench {

// Nanoseconds on CLOCK_MONOTONIC; the same clock in every process of the machine.
int64_t NowNs();

class MiniWsClient {
public:
    MiniWsClient() = default;
    ~MiniWsClient();
    MiniWsClient(const MiniWsClient&) = delete;
    MiniWsClient& operator=(const MiniWsClient&) = delete;

    // Connects to ws://host:port/ and completes the upgrade within timeoutMs. False with a reason.
    bool Connect(const std::string& host, int port, int timeoutMs, std::string* error);
    // Sends one text frame (masked, as a client must). Any thread, but one sender at a time.
    bool SendText(const std::string& text);

    enum class Result { Message, Timeout, Closed, Error };
    // The next whole text or binary message, with the CLOCK_MONOTONIC time at which its last byte
    // was read from the socket. Answers pings on the way. One reader thread at a time.
    Result Next(std::string* message, int64_t* arrivalNs, int timeoutMs);

    // Closes the socket (no closing handshake: the server sees the connection end).
    void Close();
    bool IsOpen() const { return m_fd >= 0; }

private:
    bool SendFrame(int opcode, const std::string& payload);
    // Reads more bytes into m_in before the deadline; false on time-out, end or error.
    Result Fill(int64_t deadlineNs);
    bool WriteAll(const void* data, size_t n);

    int m_fd = -1;
    std::string m_in;  // bytes read and not yet parsed
    int64_t m_lastReadNs = 0;
};

}  // namespace inkbench
