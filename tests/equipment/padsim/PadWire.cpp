// Report layout, checksum, cutting and reassembly on the pad's side.
#include "PadWire.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace padsim {
namespace wire {

namespace {

// CRC-16/USB (reflected polynomial 0xA001) four bytes a step: tables[k][b] is the CRC of byte b
// followed by k zero bytes, so four lookups combine four input bytes at once.
using CrcTables = std::array<std::array<uint16_t, 256>, 4>;

// Table 0 is the bytewise reflected CRC table, built by shifting each byte value through eight
// bits. Table k extends table k-1 by one zero byte: the entry is shifted right 8 and its low byte
// is folded back through table 0.
CrcTables makeCrcTables() {
    CrcTables t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i);
        for (int k = 0; k < 8; ++k) c = static_cast<uint16_t>((c & 1) ? (c >> 1) ^ 0xA001 : c >> 1);
        t[0][i] = c;
    }
    for (unsigned i = 0; i < 256; ++i)
        for (size_t k = 1; k < t.size(); ++k)
            t[k][i] = static_cast<uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
    return t;
}

// Works on the raw register with no final complement, so computeChecksum can feed the header and
// then the data in two calls. Only crc16Usb and computeChecksum complement the result.
uint16_t crcUpdate(uint16_t crc, const uint8_t* p, size_t n) {
    static const CrcTables t = makeCrcTables();
    for (; n >= 4; n -= 4, p += 4) {
        // The register's low byte mixes with p[0] and still has three bytes to pass, so it uses
        // t[3]. The high byte mixes with p[1] and uses t[2]; p[2] and p[3] use t[1] and t[0].
        const unsigned lo = (crc ^ p[0]) & 0xFF;
        const unsigned hi = ((crc >> 8) ^ p[1]) & 0xFF;
        crc = static_cast<uint16_t>(t[3][lo] ^ t[2][hi] ^ t[1][p[2]] ^ t[0][p[3]]);
    }
    // Any remaining 0 to 3 bytes go one at a time.
    for (; n > 0; --n, ++p) crc = static_cast<uint16_t>((crc >> 8) ^ t[0][(crc ^ *p) & 0xFF]);
    return crc;
}

}  // namespace

uint16_t crc16Usb(const uint8_t* bytes, size_t n) { return static_cast<uint16_t>(~crcUpdate(0xFFFF, bytes, n)); }

Header readHeader(const uint8_t* report) {
    Header h;
    h.cmdId = getBE16(report + kCmdIdAt);
    h.flag = getBE16(report + kFlagAt);
    h.length = getBE16(report + kLengthAt);
    h.checksum = getBE16(report + kChecksumAt);
    h.offset = getBE32(report + kOffsetAt);
    return h;
}

// The header is copied so the checksum field can be zeroed without touching the caller's report.
// This relies on length >= 12, which parseHostReport checks before calling. With length 12, only
// the header is covered.
uint16_t computeChecksum(const uint8_t* report, uint16_t length) {
    uint8_t head[kHeaderSize];
    std::memcpy(head, report, kHeaderSize);
    putBE16(head + kChecksumAt, 0);
    uint16_t crc = crcUpdate(0xFFFF, head, kHeaderSize);
    crc = crcUpdate(crc, report + kHeaderSize, length - kHeaderSize);
    return static_cast<uint16_t>(~crc);
}

// Data past 1012 bytes is left out. The report is always 1024 bytes, zero-filled, while the length
// field counts only header plus data. The checksum is written last because it covers every other
// field.
Bytes buildReport(uint16_t cmdId, uint16_t flag, uint32_t offset, const uint8_t* data, size_t n) {
    n = std::min(n, kDataSize);
    Bytes r(kInputReportSize, 0);
    putBE16(&r[kCmdIdAt], cmdId);
    putBE16(&r[kFlagAt], flag);
    putBE16(&r[kLengthAt], static_cast<uint16_t>(kHeaderSize + n));
    putBE32(&r[kOffsetAt], offset);
    if (n) std::memcpy(&r[kHeaderSize], data, n);
    putBE16(&r[kChecksumAt], computeChecksum(r.data(), static_cast<uint16_t>(kHeaderSize + n)));
    return r;
}

// The do-while yields one empty report flagged last when n is 0. Example: n = 2500 gives chunks of
// 1012, 1012 and 476 at offsets firstOffset+0, +1012 and +2024. Only the third carries kFlagLast.
std::vector<Bytes> buildMessage(uint16_t cmdId, uint16_t baseFlag, const uint8_t* data, size_t n,
                                uint32_t firstOffset) {
    std::vector<Bytes> out;
    size_t done = 0;
    do {
        size_t chunk = std::min(kDataSize, n - done);
        bool last = done + chunk == n;
        out.push_back(buildReport(cmdId, static_cast<uint16_t>(baseFlag | (last ? kFlagLast : 0)),
                                  static_cast<uint32_t>(firstOffset + done), data + done, chunk));
        done += chunk;
    } while (done < n);
    return out;
}

const char* toString(ReportError e) {
    switch (e) {
        case ReportError::None:
            return "ok";
        case ReportError::WrongSize:
            return "report is not 1025 bytes";
        case ReportError::BadReportId:
            return "report id is not 0";
        case ReportError::BadLength:
            return "length outside 12..1024";
        case ReportError::BadChecksum:
            return "checksum mismatch";
        case ReportError::BadOffset:
            return "offset not a multiple of 1012";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

// The header is stored in *out before the checks, so a caller can still see the command id of a
// rejected report. Capping length at 1024 keeps the checksum inside the 1024 bytes after the
// report id. out->data points into the datagram and is valid only while it is.
ReportError parseHostReport(const uint8_t* datagram, size_t n, HostReport* out) {
    if (n != kOutputReportSize) return ReportError::WrongSize;
    if (datagram[0] != 0) return ReportError::BadReportId;
    const uint8_t* report = datagram + 1;
    Header h = readHeader(report);
    out->header = h;
    if (h.length < kHeaderSize || h.length > kInputReportSize) return ReportError::BadLength;
    if (computeChecksum(report, h.length) != h.checksum) return ReportError::BadChecksum;
    if (h.offset % kDataSize != 0) return ReportError::BadOffset;
    out->data = report + kHeaderSize;
    out->dataLength = h.length - kHeaderSize;
    return ReportError::None;
}

// Each partial's text size is the next offset it expects. For example, after two full reports it
// expects 2024.
MessageAssembler::Result MessageAssembler::add(const HostReport& r, std::string* message, bool* fileLayer,
                                               std::string* why) {
    const Header& h = r.header;
    auto it = m_partial.find(h.cmdId);
    if (h.offset == 0) {
        if (it != m_partial.end()) {
            // Same id restarting: the earlier message cannot be completed any more.
            m_partial.erase(it);
        }
        // At eight partials, the one with the smallest start counter is evicted.
        if (m_partial.size() >= kMaxPartial) {
            auto oldest = std::min_element(m_partial.begin(), m_partial.end(), [](const auto& a, const auto& b) {
                return a.second.started < b.second.started;
            });
            m_partial.erase(oldest);
        }
        Partial p;
        p.started = ++m_counter;
        p.fileLayer = (h.flag & kFlagFileLayer) != 0;
        it = m_partial.emplace(h.cmdId, std::move(p)).first;
    } else if (it == m_partial.end()) {
        *why =
            "continuation (cmd " + std::to_string(h.cmdId) + ", offset " + std::to_string(h.offset) + ") of no message";
        return Result::Dropped;
    } else if (it->second.text.size() != h.offset) {
        *why = "cmd " + std::to_string(h.cmdId) + ": offset " + std::to_string(h.offset) + ", expected " +
               std::to_string(it->second.text.size()) + "; message abandoned";
        m_partial.erase(it);
        return Result::Dropped;
    }
    Partial& p = it->second;
    // The size limit is checked before appending, so the text never grows past m_maxSize.
    if (p.text.size() + r.dataLength > m_maxSize) {
        *why = "cmd " + std::to_string(h.cmdId) + ": message longer than " + std::to_string(m_maxSize) +
               " bytes; abandoned";
        m_partial.erase(it);
        return Result::Dropped;
    }
    // Any report not flagged last must be a full 1012 bytes. A single short report flagged last at
    // offset 0 completes at once.
    if (!(h.flag & kFlagLast) && r.dataLength != kDataSize) {
        *why = "cmd " + std::to_string(h.cmdId) + ": short report before the last; message abandoned";
        m_partial.erase(it);
        return Result::Dropped;
    }
    p.text.append(reinterpret_cast<const char*>(r.data), r.dataLength);
    // On completion the text is moved out and its entry erased, so the command id is free for a
    // new message.
    if (!(h.flag & kFlagLast)) return Result::Incomplete;
    *message = std::move(p.text);
    *fileLayer = p.fileLayer;
    m_partial.erase(it);
    return Result::Complete;
}

}  // namespace wire
}  // namespace padsim
