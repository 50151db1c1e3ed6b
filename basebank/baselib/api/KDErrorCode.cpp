// Error codes of the library and their fixed English messages.
#include "KDErrorCode.h"

#include <cstring>

namespace {
// Entry i holds the message of code 9 + i, so a code reaches its text by subtracting
// kFirstTableCode; code 34 has no entry and falls through to the unknown-code text.
const char* const kMessages[] = {
    "failed to open device!",              // 9
    "USB connection is interrupted!",      // 10
    "Operation is in progress!",           // 11
    "Invalid paramter!",                   // 12
    "Timeout!",                            // 13
    "file not found or opened failed!",    // 14
    "Fail to receive data!",               // 15
    "Operation is in process!",            // 16
    "System call is failure!",             // 17
    "Response code is wrong!",             // 18
    "Cancel current operation!",           // 19
    "App save file failed!",               // 20
    "Clear main screen!",                  // 21
    "Security not found!",                 // 22
    "Failed to malloc memory!",            // 23
    "Failed to uncompress file!",          // 24
    "Failed to compress file to zip!",     // 25
    "received wrong msg from devices!",    // 26
    "memory is too small!",                // 27
    "operation was canceled!",             // 28
    "not found any serialport!",           // 29
    "failed to open serial port!",         // 30
    "ERRCODE_ERR_SERIALPORT_NOT_OPENED!",  // 31
    "ERRCODE_ERR_SERIALPORT_WRITE!",       // 32
    "ERRCODE_ERR_SERIALPORT_READ!",        // 33
};
constexpr int kFirstTableCode = 9;
constexpr int kLastTableCode = 33;
// The range 9..33 covers 25 codes, so the table must hold exactly 25 messages; adding one without
// moving kLastTableCode stops the build.
static_assert(sizeof kMessages / sizeof kMessages[0] == kLastTableCode - kFirstTableCode + 1,
              "one message per code 9..33");
}  // namespace

std::string KDErrorMessage(int code) {
    // Zero is answered before the table, which starts at 9, so codes 1 to 8 and negative codes are
    // unknown.
    if (code == 0) return "no error";
    // Example: code 12 gives index 3, "Invalid paramter!".
    if (code >= kFirstTableCode && code <= kLastTableCode) return kMessages[code - kFirstTableCode];
    // Example: code 34 gives "unknow errors code 34".
    return "unknow errors code " + std::to_string(code);
}

extern "C" int KDGetErrorMsg(int code, char* buf, int* len) {
    if (buf == nullptr || len == nullptr || *len <= 0) return KD_ERR_INVALID_PARAM;
    const std::string msg = KDErrorMessage(code);
    // A message exactly *len bytes long is accepted: "Timeout!" with *len 8 fills buf with no
    // terminator.
    if (msg.size() > static_cast<size_t>(*len)) return KD_ERR_MEMORY_TOO_SMALL;
    // Zero-filling first leaves a shorter message terminated by the rest of the buffer.
    memset(buf, 0, static_cast<size_t>(*len));
    memcpy(buf, msg.data(), msg.size());
    *len = static_cast<int>(msg.size());
    return KD_OK;
}
