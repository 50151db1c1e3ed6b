// String helpers shared by both deliverables.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

class StrUtils {
public:
    // Returns a copy of str with every occurrence of from replaced by to. A replacement is never
    // searched again; an empty from returns the copy unchanged.
    static std::string ReplaceAll(std::string str, const std::string& from, const std::string& to);

    // Appends printf-style output to dst. Tries a 1024-byte buffer first, then doubles up to
    // kMaxFormatBytes; returns false (dst unchanged) when the text would need more than that.
    static bool StringAppendV(std::string* dst, const char* format, va_list ap);

    static constexpr size_t kMaxFormatBytes = 33554432;

    // Text from outside (a page, a peer, another process) made safe for one log line: control
    // characters, DEL, C1 controls and bytes that are not UTF-8 become escapes ("\n", "\t",
    // "\x1b"), a backslash becomes "\\". When the escaped text would exceed maxChars characters it
    // is cut there and " ... (N bytes)" names the whole text's length in bytes.
    static std::string EscapeForLog(std::string_view text, size_t maxChars);
};
