// Report field codec, CRC-16/USB and the machine-wide command-id allocator.
#pragma once

#include "HidReportFormat.h"

#include <cstddef>
#include <cstdint>

// One whole report buffer (1025 bytes, zero-filled, owned). Pooled by FrameQueue.
struct Frame {
    static constexpr unsigned int kCapacity = 1025;  // one report with its report id

    Frame() = default;
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    unsigned char data[kCapacity] = {};
    unsigned int capacity = kCapacity;
};

// Static field codec. The first bool says whether the buffer begins with the report-id byte; the
// setters' last bool does too, and the field lies one byte further on when either is true. The
// header fields' accessors are defined below, in this header: the receive path reads every
// report's header through them.
class HidTools {
public:
    static void SetReportId(unsigned char* buf, unsigned char id);

    static void SetCmdId(bool hasReportId, unsigned char* buf, unsigned short value, bool withReportId);
    static unsigned short GetCmdId(bool hasReportId, const unsigned char* buf);
    static void SetFlag(bool hasReportId, unsigned char* buf, unsigned short value, bool withReportId);
    static unsigned short GetFlag(bool hasReportId, const unsigned char* buf);
    static void SetLength(bool hasReportId, unsigned char* buf, unsigned short value, bool withReportId);
    static unsigned short GetLength(bool hasReportId, const unsigned char* buf);
    static void SetCheckSum(bool hasReportId, unsigned char* buf, unsigned short value, bool withReportId);
    static unsigned short GetCheckSum(bool hasReportId, const unsigned char* buf);
    // Stores the low 32 bits.
    static void SetOffset(bool hasReportId, unsigned char* buf, unsigned long value, bool withReportId);
    static unsigned long GetOffset(bool hasReportId, const unsigned char* buf);
    // Clears the whole data area, then copies count (<= 1012) bytes.
    static void SetData(bool hasReportId, unsigned char* buf, const unsigned char* src, unsigned short count,
                        bool withReportId);
    static void GetData(bool hasReportId, const unsigned char* buf, unsigned char* dst, unsigned short count);

    // Fills a 1025-byte report (report id first) as every sender builds it: header, n data bytes
    // (the rest of the data area zeroed), then the CRC over the 12 + n bytes after the report id.
    // REQUIRES: n <= 1012.
    static void BuildReport(unsigned char* report, unsigned short cmdId, unsigned short flag, const unsigned char* data,
                            unsigned short n, unsigned long offset);

    // CRC-16/USB: reflected poly 0x8005 (0xA001), init 0xFFFF, final xor 0xFFFF.
    static unsigned short CRC16_USB(const unsigned char* bytes, int count);

    // Next command id (1..65535) from the machine-wide file, serialised across threads and
    // processes. Never 0: when the path holds no regular file, cannot be opened or written, or
    // its lock stays taken for about a second, the id is counted on in memory and the problem is
    // logged once.
    static unsigned short GetGlobalCmdId();
    // Tests may point the command-id file elsewhere before any id is taken.
    static void SetGlobalCmdIdFileForTest(const char* path);

private:
    // Position of the field at offset (counted without the report id) in the buffer.
    static constexpr size_t FieldPos(bool hasReportId, bool withReportId, size_t offset) {
        return offset + ((hasReportId || withReportId) ? hidreport::kReportIdSize : 0);
    }
};

// Big-endian helpers for the header fields.
inline void putBE16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline uint16_t getBE16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void putBE32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
inline uint32_t getBE32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void HidTools::SetReportId(unsigned char* buf, unsigned char id) { buf[0] = id; }

inline void HidTools::SetCmdId(bool hasReportId, unsigned char* buf, unsigned short value, bool withReportId) {
    putBE16(buf + FieldPos(hasReportId, withReportId, hidreport::kCmdIdOffset), value);
}
inline unsigned short HidTools::GetCmdId(bool hasReportId, const unsigned char* buf) {
    return getBE16(buf + FieldPos(hasReportId, false, hidreport::kCmdIdOffset));
}
inline void HidTools::SetFlag(bool hasReportId, unsigned char* buf, unsigned short value, bool withReportId) {
    putBE16(buf + FieldPos(hasReportId, withReportId, hidreport::kFlagOffset), value);
}
inline unsigned short HidTools::GetFlag(bool hasReportId, const unsigned char* buf) {
    return getBE16(buf + FieldPos(hasReportId, false, hidreport::kFlagOffset));
}
inline void HidTools::SetLength(bool hasReportId, unsigned char* buf, unsigned short value, bool withReportId) {
    putBE16(buf + FieldPos(hasReportId, withReportId, hidreport::kLengthOffset), value);
}
inline unsigned short HidTools::GetLength(bool hasReportId, const unsigned char* buf) {
    return getBE16(buf + FieldPos(hasReportId, false, hidreport::kLengthOffset));
}
inline void HidTools::SetCheckSum(bool hasReportId, unsigned char* buf, unsigned short value, bool withReportId) {
    putBE16(buf + FieldPos(hasReportId, withReportId, hidreport::kCheckSumOffset), value);
}
inline unsigned short HidTools::GetCheckSum(bool hasReportId, const unsigned char* buf) {
    return getBE16(buf + FieldPos(hasReportId, false, hidreport::kCheckSumOffset));
}
inline void HidTools::SetOffset(bool hasReportId, unsigned char* buf, unsigned long value, bool withReportId) {
    putBE32(buf + FieldPos(hasReportId, withReportId, hidreport::kDataOffsetOffset), static_cast<uint32_t>(value));
}
inline unsigned long HidTools::GetOffset(bool hasReportId, const unsigned char* buf) {
    return getBE32(buf + FieldPos(hasReportId, false, hidreport::kDataOffsetOffset));
}
