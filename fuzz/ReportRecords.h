// The report records of the link fuzz targets (fuzz_link_reports, fuzz_reassembly): decoding one
// record of the input into a 1024-byte report, and the model of what an unbroken run delivers.
//
// Record (fields big-endian):
//   ctl        u8   bits 0-1 kind: 0 application JSON, 1 file-layer JSON (0x0200), 2 file data
//                   (0x0100), 3 raw flag (u16 follows); bit 2 last report (0x0001); bit 3 wrong
//                   checksum; bit 4 raw length field (u16 follows, else 12 + n); bit 5 raw offset
//                   (u32 follows, else a u16 slot times 1012); bit 6 new command id (u16 follows,
//                   else the previous record's); bit 7 payload is filler (one u8 seed follows)
//   [flag u16] [cmdId u16] offset u32 | slot u16 [length u16]  n u16 (taken modulo 1013)
//   payload    n bytes (fewer at the end of the input), or the filler seed
#pragma once

#include "FuzzInput.h"
#include "HidReportFormat.h"
#include "HidTools.h"
#include "LinkTestUtil.h"  // the independent CRC

#include <cstring>
#include <string>
#include <vector>

namespace fuzzrec {

using namespace hidreport;

// One report as the harness sees it, independently of the code under test.
struct Sent {
    uint16_t cmdId = 0;
    uint16_t flag = 0;
    uint32_t offset = 0;
    std::string payload;  // length - 12 bytes from the data area
};

// Decodes the next record into report (kReadReportSize bytes); cmdId carries over between
// records. True with *sent filled when the report is valid (length, checksum, offset alignment).
inline bool NextRecord(fuzzin::Input& in, uint16_t* cmdId, unsigned char* report, Sent* sent) {
    const uint8_t ctl = in.u8();
    uint16_t flag = 0;
    switch (ctl & 3) {
        case 0:
            flag = 0;
            break;
        case 1:
            flag = kFlagFileLayer;
            break;
        case 2:
            flag = kFlagFileData;
            break;
        default:
            flag = in.u16();
            break;
    }
    if ((ctl & 3) != 3 && (ctl & 0x04) != 0) flag |= kFlagLast;
    if (ctl & 0x40) *cmdId = in.u16();
    const uint32_t offset = (ctl & 0x20) ? in.u32() : static_cast<uint32_t>(in.u16()) * kDataSize;
    const bool rawLength = (ctl & 0x10) != 0;
    const uint16_t lengthField = rawLength ? in.u16() : 0;
    const size_t n = in.u16() % (kDataSize + 1);
    std::string payload;
    if (ctl & 0x80) {
        const uint8_t seed = in.u8();
        payload.resize(n);
        for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(seed + i * 7);
    } else {
        payload = in.bytes(n);
    }
    const uint16_t length = rawLength ? lengthField : static_cast<uint16_t>(kHeaderSize + payload.size());

    memset(report, 0, kReadReportSize);
    putBE16(report + kCmdIdOffset, *cmdId);
    putBE16(report + kFlagOffset, flag);
    putBE16(report + kLengthOffset, length);
    putBE32(report + kDataOffsetOffset, offset);
    memcpy(report + kDataAreaOffset, payload.data(), payload.size());
    const bool lengthOk = length >= kMinLength && length <= kMaxLength;
    if (lengthOk) {
        uint16_t crc = linktest::Crc16Usb(report, length);
        if (ctl & 0x08) crc ^= 0x5A5A;
        putBE16(report + kCheckSumOffset, crc);
    }
    if (!lengthOk || (ctl & 0x08) != 0 || offset % kDataSize != 0) return false;
    sent->cmdId = *cmdId;
    sent->flag = flag;
    sent->offset = offset;
    sent->payload.assign(reinterpret_cast<const char*>(report + kDataAreaOffset), length - kHeaderSize);
    return true;
}

// The message the run of valid reports ending at `valid.back()` carries, or false when that
// report does not complete a JSON message of the given layer (application or file layer).
inline bool CompletedMessage(const std::vector<Sent>& valid, bool fileLayer, std::string* message) {
    const Sent& last = valid.back();
    if ((last.flag & kFlagFileData) != 0 || (last.flag & kFlagLast) == 0) return false;
    if (((last.flag & kFlagFileLayer) != 0) != fileLayer) return false;
    const size_t pieces = last.offset / kDataSize + 1;
    if (pieces > valid.size()) return false;
    message->clear();
    for (size_t j = 0; j < pieces; ++j) {
        const Sent& r = valid[valid.size() - pieces + j];
        if (r.cmdId != last.cmdId || r.offset != j * kDataSize) return false;
        if ((r.flag & kFlagFileData) != 0) return false;
        if (j + 1 < pieces && ((r.flag & kFlagLast) != 0 || r.payload.size() != kDataSize)) return false;
        *message += r.payload;
    }
    return true;
}

// Every report written to the pad is well formed.
inline bool WellFormedWrite(const std::vector<uint8_t>& w) {
    if (w.size() != kWriteReportSize) return false;
    const uint8_t* r = w.data() + kReportIdSize;
    const uint16_t length = getBE16(r + kLengthOffset);
    if (length <= kMinLength || length > kMaxLength) return false;
    std::vector<uint8_t> copy(r, r + length);
    copy[kCheckSumOffset] = copy[kCheckSumOffset + 1] = 0;
    return linktest::Crc16Usb(copy.data(), length) == getBE16(r + kCheckSumOffset) &&
           getBE32(r + kDataOffsetOffset) % kDataSize == 0;
}

}  // namespace fuzzrec
