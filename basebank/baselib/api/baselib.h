// The library's flat base interface: log set-up and log functions, working directories,
// error texts, and (with the device manager) messages and files to the pad.
#pragma once

#include "KDErrorCode.h"
#include "KDExport.h"

#include <cstdarg>
#include <cstddef>

extern "C" {

// Sets the library's log up once per process; only the first call of any of the four counts.
// dir null: this user's library directory (UserPaths::LibraryDir()), files directly in it; else
// files in dir/log/. consoleOnly: no log file. A directory or file that is not safe for this user
// (SafeFs) is refused with one log line: the log then goes to the console only. Always returns 1.
KD_EXPORT int KDInitLogExx(const char* dir, bool consoleOnly);
KD_EXPORT int KDInitLog();                   // KDInitLogExx(nullptr, true)
KD_EXPORT int KDInitLogEx(const char* dir);  // KDInitLogExx(dir, false)

// printf-style entries on the library's logger (both at the info level). Return 0; 12 for a null
// format.
KD_EXPORT int KDLogI(const char* format, ...) __attribute__((format(printf, 1, 2)));
KD_EXPORT int KDLogD(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Write the received-files directory / the data directory into buf (size bytes, zero-filled
// first): "/tmp/HidData/tempFiles" / "/tmp/HidData" while that is safe for this user, else the
// same below this user's library directory (LibraryDirs).
// 12 for a null buf or size <= 0; 27 when size cannot hold the path and its terminator.
KD_EXPORT int KDGetTmpFileDir(char* buf, int size, bool create);
KD_EXPORT int KDGetTmpDir(char* buf, int size);

// Callbacks of the device manager. All run on the library's threads (named on each).
// A complete JSON message from the pad; data is valid only during the call. (link consumer thread)
typedef void (*KDHidMsgCallback)(const unsigned char* data, int length);
// A received-file notice: name, directory, directory flag, MD5, file type, file size, bytes
// received, notice type (0 receiving, 1 end, 2 failed, 3 success). (link consumer thread)
typedef void (*KDFileDataCallback)(const char* name, const char* dir, bool isDir, const char* md5, const char* fileType,
                                   long fileSize, long received, int type);
// 1 the pad was reopened, 0 it was closed. (hot-plug timer thread)
typedef void (*KDUsbStatusCallback)(int status);
// Progress and final status of an outgoing file. (transfer thread)
typedef void (*KDSendFileCallback)(int status, long sent, long total);

// Creates a device manager over the first pad found among count vendor/product pairs.
// Returns its handle, or null when no listed pad can be opened (nothing is left behind).
KD_EXPORT void* KDJCreateHidMgr(unsigned short* vids, unsigned short* pids, int count, KDHidMsgCallback msgCallback,
                                KDFileDataCallback fileCallback);
// Stops the manager's threads, closes the pad and destroys the manager. 0 for a null handle.
// Not to be called from inside one of the manager's callbacks.
KD_EXPORT int KDJDestroyHidMgr(void* mgr);
// The USB vendor/product pair, release number and descriptor texts (manufacturer, product, serial;
// zero-terminated, cut to textSize) of the pad the manager opened last, for the library's own use
// (not exported). 1 when one was opened, else 0 (nothing written).
int KDJGetHidDeviceIdentity(void* mgr, unsigned short* vid, unsigned short* pid, unsigned short* release,
                            char* manufacturer, char* product, char* serial, size_t textSize);
// Functions below that answer 1 or 0 answer 0 for a null handle or a null pointer they need
// (never 12, which a caller testing for non-zero would take for success), and send nothing.
// Sends length bytes as one JSON message. 1 when every report was written, else 0.
KD_EXPORT int KDSendHidMsg(void* mgr, const char* data, int length);
// operation 0 registers callback (replacing any; 0 for a null callback), 1 clears the slot,
// others change nothing.
KD_EXPORT int KDUsbDeviceStatusCallBack(void* mgr, KDUsbStatusCallback callback, int operation);
// Starts an outgoing transfer. name null or empty: the last component of path. 1 when the
// announcement was written to the pad.
KD_EXPORT int KDSendFile(void* mgr, const char* path, const char* name, bool isDir, int fileType,
                         KDSendFileCallback callback);
// Stops the outgoing transfer and tells the pad with a "file_stop" carrying ret and msg.
KD_EXPORT int KDStopSendFile(void* mgr, int ret, const char* msg);
KD_EXPORT int IsSendingFile(void* mgr);

// Pack folder into archive with the system's zip (recursive) / extract archive into folder with
// unzip. The paths are passed as separate arguments, never through a shell. -1 for a null path or
// when the program cannot be started; otherwise its exit status (a program ended by a signal gives 128 + signal).
KD_EXPORT int KDZipFolder(const char* folder, const char* archive, int level);
KD_EXPORT int KDUnZipToFolder(const char* archive, const char* folder);

}  // extern "C"

// The library's own set-up (not exported): KDInitLogExx(nullptr, false), the log in this user's
// library directory. The JSON command manager calls it.
int KDInitUserLog();

// Exported under their C++ names: the length printf-style formatting produces, and bounded
// formatting (returns what vsnprintf returns). -1 for a null format or buffer, or a size of 0.
KD_EXPORT int _vscprintf(const char* format, va_list ap);
KD_EXPORT int vsprintf_s(char* buf, size_t size, const char* format, va_list ap);
