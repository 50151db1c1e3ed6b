// The host's side of the pad's wire, written for the tests from the report layout alone: a
// bitwise CRC-16/USB (not the emulator's table), report building and parsing, and a raw
// SOCK_SEQPACKET client of the emulator.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace padtest {

using Bytes = std::vector<uint8_t>;

// CRC-16/USB bit by bit: reflected 0x8005 (0xA001), initial 0xFFFF, complemented.
inline uint16_t crcBitwise(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return static_cast<uint16_t>(~crc);
}

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A 1025-byte output report (report id 0 first) carrying n data bytes.
inline Bytes hostReport(uint16_t cmd, uint16_t flag, uint32_t offset, const void* data, size_t n) {
    Bytes r(1025, 0);
    uint8_t* h = &r[1];
    h[0] = cmd >> 8, h[1] = cmd & 0xFF;
    h[2] = flag >> 8, h[3] = flag & 0xFF;
    uint16_t len = static_cast<uint16_t>(12 + n);
    h[4] = len >> 8, h[5] = len & 0xFF;
    h[8] = offset >> 24, h[9] = (offset >> 16) & 0xFF, h[10] = (offset >> 8) & 0xFF, h[11] = offset & 0xFF;
    if (n) std::memcpy(h + 12, data, n);
    uint16_t crc = crcBitwise(h, len);
    h[6] = crc >> 8, h[7] = crc & 0xFF;
    return r;
}

// A whole message as output reports (offsets by 1012, 0x0001 on the last).
inline std::vector<Bytes> hostMessage(uint16_t cmd, uint16_t baseFlag, const std::string& text, uint32_t first = 0) {
    std::vector<Bytes> out;
    size_t done = 0;
    do {
        size_t n = std::min<size_t>(1012, text.size() - done);
        bool last = done + n == text.size();
        out.push_back(hostReport(cmd, static_cast<uint16_t>(baseFlag | (last ? 1 : 0)),
                                 static_cast<uint32_t>(first + done), text.data() + done, n));
        done += n;
    } while (done < text.size());
    return out;
}

// One input report from the pad, read field by field.
struct InReport {
    uint16_t cmd = 0, flag = 0, length = 0, checksum = 0;
    uint32_t offset = 0;
    bool crcOk = false;
    std::string data;
};

inline InReport parseInput(const Bytes& r) {
    InReport p;
    if (r.size() < 12) return p;
    p.cmd = be16(&r[0]);
    p.flag = be16(&r[2]);
    p.length = be16(&r[4]);
    p.checksum = be16(&r[6]);
    p.offset = be32(&r[8]);
    if (p.length >= 12 && p.length <= r.size()) {
        Bytes copy(r.begin(), r.begin() + p.length);
        copy[6] = copy[7] = 0;
        p.crcOk = crcBitwise(copy.data(), copy.size()) == p.checksum;
        p.data.assign(reinterpret_cast<const char*>(&r[12]), p.length - 12);
    }
    return p;
}

// A complete message of the pad.
struct InMessage {
    uint16_t cmd = 0;
    uint16_t flag = 0;  // of the first report
    std::string text;
    std::vector<InReport> reports;
};

// Puts the pad's JSON messages back together; file-data reports are kept apart.
class InAssembler {
public:
    // True when r completed a message (moved to *out).
    bool add(const InReport& r, InMessage* out) {
        if (r.flag & 0x0100) {
            fileData.push_back(r);
            return false;
        }
        InMessage& m = m_partial[r.cmd];
        if (r.offset == 0) m = InMessage{r.cmd, r.flag, "", {}};
        if (m.text.size() != r.offset) {
            m_partial.erase(r.cmd);
            return false;
        }
        m.text += r.data;
        m.reports.push_back(r);
        if (!(r.flag & 1)) return false;
        *out = std::move(m);
        m_partial.erase(r.cmd);
        return true;
    }
    std::vector<InReport> fileData;

private:
    std::map<uint16_t, InMessage> m_partial;
};

// A raw connection to the emulator, as the stand-in makes it.
class RawClient {
public:
    ~RawClient() { close(); }
    bool connect(const std::string& path) {
        fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        struct sockaddr_un a;
        std::memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (::connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) return false;
        Bytes h;
        if (read(&h, 2000) <= 0) return false;
        hello.assign(h.begin(), h.end());
        return true;
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    bool write(const Bytes& d) {
        return ::send(fd, d.data(), d.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(d.size());
    }
    bool sendMessage(uint16_t cmd, const std::string& text, uint16_t baseFlag = 0) {
        for (const auto& r : hostMessage(cmd, baseFlag, text))
            if (!write(r)) return false;
        return true;
    }
    // >0 datagram size, 0 time-out, -1 closed.
    int read(Bytes* out, int timeoutMs) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return 0;
        out->assign(65536, 0);
        ssize_t n = ::recv(fd, out->data(), out->size(), 0);
        if (n <= 0) return -1;
        out->resize(static_cast<size_t>(n));
        return static_cast<int>(n);
    }
    // Next complete JSON message within timeoutMs; file data goes to assembler.fileData.
    bool nextMessage(InMessage* m, int timeoutMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            Bytes d;
            if (left <= 0 || read(&d, left) <= 0) return false;
            if (assembler.add(parseInput(d), m)) return true;
        }
    }
    int fd = -1;
    std::string hello;
    InAssembler assembler;
};

}  // namespace padtest
