// Layout of one HID report exchanged with the pad: the constants every sender and reader uses.
//
// A report is a 12-byte header and a 1012-byte data area. Written reports carry the report id
// (always 0) in front, 1025 bytes; read reports arrive without it, 1024 bytes. Header fields are
// unsigned big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hidreport {

constexpr size_t kReportIdSize = 1;
constexpr size_t kHeaderSize = 12;
constexpr size_t kDataSize = 1012;                                    // 0x3F4
constexpr size_t kReadReportSize = kHeaderSize + kDataSize;           // 1024
constexpr size_t kWriteReportSize = kReportIdSize + kReadReportSize;  // 1025

// Field offsets without the report id.
constexpr size_t kCmdIdOffset = 0;
constexpr size_t kFlagOffset = 2;
constexpr size_t kLengthOffset = 4;
constexpr size_t kCheckSumOffset = 6;
constexpr size_t kDataOffsetOffset = 8;  // the "offset" field: position of the data in the message
constexpr size_t kDataAreaOffset = 12;

// Flag bits.
constexpr uint16_t kFlagLast = 0x0001;       // last report of the message or file
constexpr uint16_t kFlagFileData = 0x0100;   // data is a block of a file
constexpr uint16_t kFlagFileLayer = 0x0200;  // JSON addressed to the file-transfer layer

constexpr uint16_t kMinLength = kHeaderSize;
constexpr uint16_t kMaxLength = kReadReportSize;

}  // namespace hidreport
