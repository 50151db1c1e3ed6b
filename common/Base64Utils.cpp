// Base64 (RFC 4648, standard alphabet, "=" padding, no line breaks).
#include "Base64Utils.h"

#include "Owners.h"

#include <cstdio>
#include <memory>
#include <vector>

// 64 alphabet characters plus the literal's terminating zero, hence 65.
const char Base64_Table[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool Base64Utils::Base64Encode(const unsigned char* data, size_t length, unsigned char* out, size_t* outLength) {
    // Checked before anything else, so the length formula below never runs for zero bytes.
    if (data == nullptr || length == 0) return false;
    if (out != nullptr) {
        size_t i = 0;
        unsigned char* p = out;
        // Each whole group of three bytes forms a 24-bit value v, written as four 6-bit
        // characters.
        for (; i + 3 <= length; i += 3) {
            const unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8) | data[i + 2];
            *p++ = Base64_Table[(v >> 18) & 0x3F];
            *p++ = Base64_Table[(v >> 12) & 0x3F];
            *p++ = Base64_Table[(v >> 6) & 0x3F];
            *p++ = Base64_Table[v & 0x3F];
        }
        const size_t rest = length - i;
        // One or two leftover bytes are zero-extended and padded: "M" gives two characters and
        // "==", "Ma" gives three and "=".
        if (rest > 0) {
            unsigned v = unsigned(data[i]) << 16;
            if (rest == 2) v |= unsigned(data[i + 1]) << 8;
            *p++ = Base64_Table[(v >> 18) & 0x3F];
            *p++ = Base64_Table[(v >> 12) & 0x3F];
            *p++ = rest == 2 ? Base64_Table[(v >> 6) & 0x3F] : '=';
            *p++ = '=';
        }
    }
    // Rounded up to whole groups: a length of 4 gives 4 * ((4 + 2) / 3) = 8. It is reported with
    // or without out, so the sizing call and the encoding call both use this line.
    if (outLength != nullptr) *outLength = 4 * ((length + 2) / 3);
    return true;
}

bool Base64Utils::FileToBase64(const std::string& path, std::string& out) {
    FilePtr f(fopen(path.c_str(), "rb"));
    if (!f) return false;
    // The size comes from seeking to the end; ftell reports a negative value for a stream that
    // cannot seek.
    if (fseek(f.get(), 0, SEEK_END) != 0) return false;
    const long size = ftell(f.get());
    if (size < 0) return false;
    rewind(f.get());
    std::vector<unsigned char> bytes(static_cast<size_t>(size), 0);
    if (size > 0) {
        size_t got = fread(bytes.data(), 1, bytes.size(), f.get());
        (void)got;  // A short read leaves the rest zero, as documented.
    }
    // The file is closed before encoding, since only the bytes are needed from here on.
    f.reset();
    // Handled here because Base64Encode returns false for length 0.
    if (bytes.empty()) {
        out.clear();
        return true;
    }
    size_t textLen = 0;
    // The first pass only sizes the text; the second writes into the string's own buffer, which
    // holds exactly textLen bytes.
    Base64Encode(bytes.data(), bytes.size(), nullptr, &textLen);
    std::string text(textLen, '\0');
    Base64Encode(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(&text[0]), &textLen);
    // out is replaced only once the whole text is built.
    out.swap(text);
    return true;
}
