// The library's flat base interface: log set-up and log functions, working directories,
// error texts, and (with the device manager) messages and files to the pad.
#pragma once

#include "KDErrorCode.h"
#include "KDExport.h"

#include <cstdarg>
#include <cstddef>

#define KD_HIDDATA_DIR "/tmp/HidData"
#define KD_TMPFILE_DIR KD_HIDDATA_DIR "/tempFiles"

extern "C" {

// Sets the library's log up once per process; only the first call of any of the three counts.
// dir null: "/tmp/HidData/log/". consoleOnly: no log file. Always returns 1.
KD_EXPORT int KDInitLogExx(const char* dir, bool consoleOnly);
KD_EXPORT int KDInitLog();                 // KDInitLogExx(nullptr, true)
KD_EXPORT int KDInitLogEx(const char* dir);  // KDInitLogExx(dir, false)

// printf-style entries on the library's logger (both at the info level). Return 0.
KD_EXPORT int KDLogI(const char* format, ...) __attribute__((format(printf, 1, 2)));
KD_EXPORT int KDLogD(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Write "/tmp/HidData/tempFiles" / "/tmp/HidData" into buf (size bytes, zero-filled first).
// 12 for a null buf or size <= 0; 27 when size cannot hold the path and its terminator.
KD_EXPORT int KDGetTmpFileDir(char* buf, int size, bool create);
KD_EXPORT int KDGetTmpDir(char* buf, int size);

}  // extern "C"

// Exported under their C++ names: the length printf-style formatting produces, and bounded
// formatting (returns what vsnprintf returns).
KD_EXPORT int _vscprintf(const char* format, va_list ap);
KD_EXPORT int vsprintf_s(char* buf, size_t size, const char* format, va_list ap);
