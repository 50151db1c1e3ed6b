// MiniWsClient: handshake, frame writing and message reading over a blocking TCP socket.
#include "MiniWsClient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace inkbench {

namespace {

constexpr int kOpContinuation = 0x0;
constexpr int kOpText = 0x1;
constexpr int kOpBinary = 0x2;
constexpr int kOpClose = 0x8;
constexpr int kOpPing = 0x9;
constexpr int kOpPong = 0xA;
// Cap on the declared payload length of one frame. A larger length makes Next return Error before
// any payload is read.
constexpr size_t kMaxMessage = 64u * 1024u * 1024u;

// Rounds up to whole milliseconds so poll never returns 0 before the deadline. For example, 1.2 ms
// left gives 2, and a past deadline gives 0, which makes poll return at once.
int RemainingMs(int64_t deadlineNs) {
    const int64_t left = deadlineNs - NowNs();
    if (left <= 0) return 0;
    return static_cast<int>((left + 999999) / 1000000);
}

}  // namespace

// Monotonic time, unaffected by wall-clock changes. It serves both the deadlines and the arrival
// stamps.
int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

MiniWsClient::~MiniWsClient() { Close(); }

void MiniWsClient::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    // Clearing m_in drops any frames buffered from the previous connection.
    m_in.clear();
}

bool MiniWsClient::Connect(const std::string& host, int port, int timeoutMs, std::string* error) {
    // Close first lets one object reconnect.
    Close();
    // This deadline bounds only the wait for the upgrade reply. The connect call itself blocks on
    // its own.
    const int64_t deadline = NowNs() + static_cast<int64_t>(timeoutMs) * 1000000;
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        *error = std::string("socket: ") + strerror(errno);
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // host must be a literal IPv4 address. No name lookup is done.
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        *error = "not an IPv4 address: " + host;
        Close();
        return false;
    }
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        *error = std::string("connect: ") + strerror(errno);
        Close();
        return false;
    }
    const int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // Only the reply's status line is examined later. Its other headers are never read.
    const std::string request = "GET / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: aW5rd2lzZS1iZW5jaC1rZXk=\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    if (!WriteAll(request.data(), request.size())) {
        *error = std::string("writing the upgrade: ") + strerror(errno);
        Close();
        return false;
    }
    size_t end;
    // Reads until the blank line that ends the reply headers. Bytes after it may already be frames
    // and stay in m_in for Next.
    while ((end = m_in.find("\r\n\r\n")) == std::string::npos) {
        if (Fill(deadline) != Result::Message) {
            *error = "no answer to the upgrade";
            Close();
            return false;
        }
    }
    const std::string head = m_in.substr(0, end);
    // The extra 4 skips the CRLFCRLF itself.
    m_in.erase(0, end + 4);
    if (head.compare(0, 12, "HTTP/1.1 101") != 0) {
        *error = "upgrade refused: " + head.substr(0, head.find("\r\n"));
        Close();
        return false;
    }
    return true;
}

bool MiniWsClient::WriteAll(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::send(m_fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool MiniWsClient::SendFrame(int opcode, const std::string& payload) {
    if (m_fd < 0) return false;
    std::string frame;
    // 14 is the largest header: 2 bytes, an 8-byte length and a 4-byte mask.
    frame.reserve(payload.size() + 14);
    // FIN is always set, so each message goes out as a single frame.
    frame.push_back(static_cast<char>(0x80 | opcode));
    const size_t n = payload.size();
    // Lengths under 126 fit in 7 bits. Up to 65535, the marker 126 is followed by 2 big-endian
    // bytes. Beyond that, 127 is followed by 8. For example, n=300 gives 0xFE, 0x01, 0x2C, where
    // 0x80 is the mask bit that client frames carry.
    if (n < 126) {
        frame.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(n >> 8));
        frame.push_back(static_cast<char>(n & 0xFF));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    // Client frames must be masked. The same four-byte key is used for every frame.
    const unsigned char mask[4] = {0x37, 0xA1, 0x5C, 0x0E};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    const size_t at = frame.size();
    frame += payload;
    // Payload byte i is XORed with mask[i mod 4]. For example, byte 5 uses mask[1].
    for (size_t i = 0; i < n; ++i) frame[at + i] = static_cast<char>(frame[at + i] ^ mask[i & 3]);
    return WriteAll(frame.data(), frame.size());
}

bool MiniWsClient::SendText(const std::string& text) { return SendFrame(kOpText, text); }

MiniWsClient::Result MiniWsClient::Fill(int64_t deadlineNs) {
    for (;;) {
        pollfd p{m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, RemainingMs(deadlineNs));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Result::Error;
        if (ready == 0) return Result::Timeout;
        char buffer[65536];
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Result::Error;
        if (n == 0) return Result::Closed;
        // One stamp per recv. All messages completed by bytes from the same read share this time.
        m_lastReadNs = NowNs();
        m_in.append(buffer, static_cast<size_t>(n));
        // Message here means only that bytes were appended, not that a frame is complete.
        return Result::Message;
    }
}

MiniWsClient::Result MiniWsClient::Next(std::string* message, int64_t* arrivalNs, int timeoutMs) {
    if (m_fd < 0) return Result::Closed;
    const int64_t deadline = NowNs() + static_cast<int64_t>(timeoutMs) * 1000000;
    std::string assembled;
    size_t pos = 0;  // parse position in m_in; frames before it belong to this message
    for (;;) {
        // Parse one frame at pos if it is complete.
        const size_t avail = m_in.size() - pos;
        if (avail >= 2) {
            const unsigned char b0 = static_cast<unsigned char>(m_in[pos]);
            const unsigned char b1 = static_cast<unsigned char>(m_in[pos + 1]);
            size_t header = 2;
            // The low 7 bits hold the length. The values 126 and 127 announce a 2- or 8-byte
            // extended length.
            uint64_t length = b1 & 0x7F;
            if (length == 126) header = 4;
            if (length == 127) header = 10;
            if (b1 & 0x80) header += 4;  // a server never masks, but accept it
            // The whole header must be buffered before the extended length and mask can be read.
            if (avail >= header) {
                if (length == 126) {
                    length = (static_cast<uint64_t>(static_cast<unsigned char>(m_in[pos + 2])) << 8) |
                             static_cast<unsigned char>(m_in[pos + 3]);
                } else if (length == 127) {
                    length = 0;
                    for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<unsigned char>(m_in[pos + 2 + i]);
                }
                // Checked as soon as the header is known, so an oversized frame fails without
                // waiting for its payload.
                if (length > kMaxMessage) return Result::Error;
                if (avail >= header + length) {
                    std::string payload = m_in.substr(pos + header, static_cast<size_t>(length));
                    if (b1 & 0x80) {
                        const size_t maskAt = pos + header - 4;
                        for (size_t i = 0; i < payload.size(); ++i)
                            payload[i] = static_cast<char>(payload[i] ^ m_in[maskAt + (i & 3)]);
                    }
                    // pos advances, but m_in is erased only when a message completes or a close
                    // arrives. A timeout in between leaves every frame to be parsed again from 0.
                    pos += header + static_cast<size_t>(length);
                    const int opcode = b0 & 0x0F;
                    const bool fin = (b0 & 0x80) != 0;
                    if (opcode == kOpPing) {
                        // The pong echoes the ping's payload. Its send result is not checked.
                        SendFrame(kOpPong, payload);
                        continue;
                    }
                    if (opcode == kOpPong) continue;
                    if (opcode == kOpClose) {
                        // The close frame's payload is dropped and no close frame is sent back.
                        m_in.erase(0, pos);
                        return Result::Closed;
                    }
                    // Fragments are appended in arrival order whatever their data opcode. Frames
                    // with any other opcode are skipped.
                    if (opcode == kOpText || opcode == kOpBinary || opcode == kOpContinuation) {
                        assembled += payload;
                        if (fin) {
                            m_in.erase(0, pos);
                            *message = std::move(assembled);
                            *arrivalNs = m_lastReadNs;
                            return Result::Message;
                        }
                    }
                    continue;
                }
            }
        }
        // New bytes are appended, and the loop retries the frame at pos.
        const Result r = Fill(deadline);
        if (r != Result::Message) {
            // Keep what was parsed unconsumed: a later call starts the message again.
            return r;
        }
    }
}

}  // namespace inkbench
