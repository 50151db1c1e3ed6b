// Error codes of the library and their fixed English messages.
#pragma once

#include "KDExport.h"

enum KDErrorCode {
    KD_OK = 0,
    KD_ERR_OPEN_DEVICE = 9,
    KD_ERR_USB_INTERRUPTED = 10,
    KD_ERR_IN_PROGRESS = 11,
    KD_ERR_INVALID_PARAM = 12,
    KD_ERR_TIMEOUT = 13,
    KD_ERR_FILE_OPEN = 14,
    KD_ERR_RECEIVE = 15,
    KD_ERR_IN_PROCESS = 16,
    KD_ERR_SYSCALL = 17,
    KD_ERR_RESPONSE = 18,
    KD_ERR_CANCEL = 19,
    KD_ERR_APP_SAVE_FILE = 20,
    KD_ERR_CLEAR_SCREEN = 21,
    KD_ERR_SECURITY = 22,
    KD_ERR_MALLOC = 23,
    KD_ERR_UNCOMPRESS = 24,
    KD_ERR_COMPRESS = 25,
    KD_ERR_WRONG_MSG = 26,
    KD_ERR_MEMORY_TOO_SMALL = 27,
    KD_ERR_CANCELED = 28,
    KD_ERR_NO_SERIALPORT = 29,
    KD_ERR_OPEN_SERIALPORT = 30,
    KD_ERR_SERIALPORT_NOT_OPENED = 31,
    KD_ERR_SERIALPORT_WRITE = 32,
    KD_ERR_SERIALPORT_READ = 33,
    KD_ERR_PACKET_LOSS = 34,  // used by the file transfer; has no table entry of its own
};

#ifdef __cplusplus
#include <string>
// The message for a code: the table entry, or "unknow errors code <code>".
std::string KDErrorMessage(int code);
extern "C" {
#endif

// Copies the message of code into buf. On entry *len holds the size of buf.
// 12: null buf or len, or *len <= 0. 27: message longer than *len (nothing changed).
// 0: buf zero-filled then the message copied (no terminator when it fills buf), *len = its length.
KD_EXPORT int KDGetErrorMsg(int code, char* buf, int* len);

#ifdef __cplusplus
}
#endif
