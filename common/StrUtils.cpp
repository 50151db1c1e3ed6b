// String helpers shared by both deliverables.
#include "StrUtils.h"

#include <cstdio>
#include <vector>

std::string StrUtils::ReplaceAll(std::string str, const std::string& from, const std::string& to) {
    if (from.empty()) return str;
    size_t pos = 0;
    while ((pos = str.find(from, pos)) != std::string::npos) {
        str.replace(pos, from.size(), to);
        pos += to.size();
    }
    return str;
}

bool StrUtils::StringAppendV(std::string* dst, const char* format, va_list ap) {
    char stackBuf[1024];
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(stackBuf, sizeof stackBuf, format, copy);
    va_end(copy);
    if (n >= 0 && static_cast<size_t>(n) < sizeof stackBuf) {
        dst->append(stackBuf, static_cast<size_t>(n));
        return true;
    }
    for (size_t size = 2048; size <= kMaxFormatBytes; size *= 2) {
        std::vector<char> buf(size);
        va_copy(copy, ap);
        n = vsnprintf(buf.data(), size, format, copy);
        va_end(copy);
        if (n >= 0 && static_cast<size_t>(n) < size) {
            dst->append(buf.data(), static_cast<size_t>(n));
            return true;
        }
        // A formatting error (n < 0) cannot be cured by a larger buffer.
        if (n < 0) return false;
    }
    return false;
}
