// The report format as the pad sees it: the layout, the checksum, cutting the pad's messages
// into input reports and putting the host's messages back together.
//
// A report is a 12-byte header and a 1012-byte data area. The host writes 1025 bytes (report id
// 0 in front); the pad's input reports are 1024 bytes. Header fields are unsigned big-endian:
//   0 command id (2) | 2 flag (2) | 4 length = 12 + data bytes (2) | 6 checksum (2) | 8 offset (4)
// The checksum is CRC-16/USB over `length` bytes from the command id, the checksum field taken
// as 0. Every report of a message but the last carries a full 1012 bytes, so offsets grow by
// 1012 with no gap; the last report has flag bit 0x0001.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace padsim {
namespace wire {

constexpr size_t kHeaderSize = 12;
constexpr size_t kDataSize = 1012;
constexpr size_t kInputReportSize = kHeaderSize + kDataSize;  // 1024, pad to host
constexpr size_t kOutputReportSize = 1 + kInputReportSize;    // 1025, host to pad

constexpr size_t kCmdIdAt = 0;
constexpr size_t kFlagAt = 2;
constexpr size_t kLengthAt = 4;
constexpr size_t kChecksumAt = 6;
constexpr size_t kOffsetAt = 8;

constexpr uint16_t kFlagLast = 0x0001;       // last report of a message or file
constexpr uint16_t kFlagFileData = 0x0100;   // data is a block of a file
constexpr uint16_t kFlagFileLayer = 0x0200;  // JSON for the file-transfer layer

using Bytes = std::vector<uint8_t>;

inline void putBE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline uint16_t getBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void putBE32(uint8_t* p, uint32_t v) {
    putBE16(p, static_cast<uint16_t>(v >> 16));
    putBE16(p + 2, static_cast<uint16_t>(v));
}
inline uint32_t getBE32(const uint8_t* p) { return (uint32_t(getBE16(p)) << 16) | getBE16(p + 2); }

// CRC-16/USB: reflected polynomial 0x8005, initial 0xFFFF, final complement.
uint16_t crc16Usb(const uint8_t* bytes, size_t n);

struct Header {
    uint16_t cmdId = 0;
    uint16_t flag = 0;
    uint16_t length = 0;
    uint16_t checksum = 0;
    uint32_t offset = 0;
};

// Reads the header at report (no report id in front).
Header readHeader(const uint8_t* report);

// The checksum a report should carry: the CRC of its first `length` bytes with the checksum
// field as 0. REQUIRES: 12 <= length <= 1024.
uint16_t computeChecksum(const uint8_t* report, uint16_t length);

// One 1024-byte input report with n (<= 1012) data bytes and a correct checksum.
Bytes buildReport(uint16_t cmdId, uint16_t flag, uint32_t offset, const uint8_t* data, size_t n);

// A whole message as input reports: offsets from firstOffset in steps of 1012, baseFlag on every
// report and kFlagLast on the last one. An empty message is one report without data.
std::vector<Bytes> buildMessage(uint16_t cmdId, uint16_t baseFlag, const uint8_t* data, size_t n,
                                uint32_t firstOffset = 0);

// One checked report from the host.
struct HostReport {
    Header header;
    const uint8_t* data = nullptr;  // points into the datagram
    size_t dataLength = 0;
};

enum class ReportError { None, WrongSize, BadReportId, BadLength, BadChecksum, BadOffset };
const char* toString(ReportError e);

// Checks one datagram from the host: 1025 bytes, report id 0, length 12..1024, the checksum,
// an offset that is a multiple of 1012.
ReportError parseHostReport(const uint8_t* datagram, size_t n, HostReport* out);

// Puts the host's JSON messages back together. Messages are told apart by command id, so that
// reports of messages the host sends from different threads may interleave; within a message
// the reports must come in order with no gap.
class MessageAssembler {
public:
    explicit MessageAssembler(size_t maxMessageSize = 16 * 1024 * 1024) : m_maxSize(maxMessageSize) {}

    enum class Result { Incomplete, Complete, Dropped };
    // Takes one JSON report (not file data). On Complete, *message holds the text and
    // *fileLayer its layer; on Dropped, *why says what was wrong. A report that breaks the
    // sequence also abandons the message it claimed to continue.
    Result add(const HostReport& report, std::string* message, bool* fileLayer, std::string* why);
    void reset() { m_partial.clear(); }
    size_t pending() const { return m_partial.size(); }

    // Partly received messages kept at most; the oldest is abandoned beyond that.
    static constexpr size_t kMaxPartial = 8;

private:
    struct Partial {
        uint64_t started = 0;  // order of arrival, to abandon the oldest
        bool fileLayer = false;
        std::string text;  // bytes so far; its size is the next expected offset
    };
    size_t m_maxSize;
    uint64_t m_counter = 0;
    std::map<uint16_t, Partial> m_partial;  // by command id
};

}  // namespace wire
}  // namespace padsim
