// String helpers shared by both deliverables.
#include "StrUtils.h"

#include <algorithm>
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

namespace {

// Length of the UTF-8 sequence starting at text[i] (1 to 4), or 0 when it is not valid UTF-8:
// no overlong forms, no surrogates, nothing beyond U+10FFFF.
size_t Utf8SequenceLength(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length;
    unsigned long code;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0u) != 0x80u) return 0;
        code = (code << 6) | (byte(i + k) & 0x3Fu);
    }
    static constexpr unsigned long kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// The escape of one byte or character that must not reach the log as it is; empty when it may.
std::string EscapeOf(std::string_view text, size_t i, size_t sequenceLength) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char hex[8];
    if (sequenceLength == 0 || c < 0x20 || c == 0x7F) {
        switch (c) {
            case '\n':
                return "\\n";
            case '\r':
                return "\\r";
            case '\t':
                return "\\t";
            default:
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                return hex;
        }
    }
    if (c == '\\') return "\\\\";
    // C1 controls (U+0080 to U+009F) are the two bytes C2 80 to C2 9F.
    if (sequenceLength == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
        std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
        return hex;
    }
    return {};
}

}  // namespace

std::string StrUtils::EscapeForLog(std::string_view text, size_t maxChars) {
    std::string out;
    out.reserve(std::min(text.size(), maxChars) + 16);
    size_t chars = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t length = Utf8SequenceLength(text, i);
        std::string escape = EscapeOf(text, i, length);
        const size_t step = length == 0 ? 1 : length;
        const size_t width = escape.empty() ? 1 : escape.size();
        if (chars + width > maxChars) {
            out += " ... (" + std::to_string(text.size()) + " bytes)";
            return out;
        }
        if (escape.empty())
            out.append(text.data() + i, step);
        else
            out += escape;
        chars += width;
        i += step;
    }
    return out;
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
