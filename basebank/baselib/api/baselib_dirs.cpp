// The library's working directories.
#include "baselib.h"

#include "File.h"

#include <cstring>
#include <string>

namespace {
int WriteDir(const char* path, char* buf, int size, bool create) {
    if (buf == nullptr || size <= 0) return KD_ERR_INVALID_PARAM;
    if (create) toolkit::File::create_path((std::string(path) + "/").c_str(), 777);
    const size_t len = strlen(path);
    if (static_cast<size_t>(size) < len + 1) return KD_ERR_MEMORY_TOO_SMALL;
    memset(buf, 0, static_cast<size_t>(size));
    memcpy(buf, path, len);
    return KD_OK;
}
}  // namespace

extern "C" int KDGetTmpFileDir(char* buf, int size, bool create) {
    return WriteDir(KD_TMPFILE_DIR, buf, size, create);
}

extern "C" int KDGetTmpDir(char* buf, int size) { return WriteDir(KD_HIDDATA_DIR, buf, size, true); }
