// String helpers shared by both deliverables.
#pragma once

#include <cstdarg>
#include <string>

class StrUtils {
public:
    // Returns a copy of str with every occurrence of from replaced by to. A replacement is never
    // searched again; an empty from returns the copy unchanged.
    static std::string ReplaceAll(std::string str, const std::string& from, const std::string& to);

    // Appends printf-style output to dst. Tries a 1024-byte buffer first, then doubles up to
    // kMaxFormatBytes; returns false (dst unchanged) when the text would need more than that.
    static bool StringAppendV(std::string* dst, const char* format, va_list ap);

    static constexpr size_t kMaxFormatBytes = 33554432;
};
