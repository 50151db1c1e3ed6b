// The library's working directories (LibraryDirs decides which).
#include "baselib.h"

#include "LibraryDirs.h"
#include "Owners.h"

#include <unistd.h>

#include <cstring>
#include <string>

namespace {
// For a created received directory, MakeDataDir fills path even when it falls back to the private
// one; the ScopedFd closes the descriptor at once.
int WriteDir(bool received, char* buf, int size, bool create) {
    if (buf == nullptr || size <= 0) return KD_ERR_INVALID_PARAM;
    std::string why;
    std::string path;
    if (received && create) {
        const ScopedFd dir(LibraryDirs::MakeDataDir({LibraryDirs::kReceivedDir}, &path, &why));  // made; not kept open
    } else {
        path = LibraryDirs::DataRoot(create, &why);
        if (received) path += std::string("/") + LibraryDirs::kReceivedDir;
    }
    const size_t len = path.size();
    // The path plus its terminator must fit: "/tmp/HidData" (12 characters) needs size 13.
    if (static_cast<size_t>(size) < len + 1) return KD_ERR_MEMORY_TOO_SMALL;
    memset(buf, 0, static_cast<size_t>(size));
    memcpy(buf, path.data(), len);
    return KD_OK;
}
}  // namespace

extern "C" int KDGetTmpFileDir(char* buf, int size, bool create) { return WriteDir(true, buf, size, create); }

// Always creates the data root.
extern "C" int KDGetTmpDir(char* buf, int size) { return WriteDir(false, buf, size, true); }
