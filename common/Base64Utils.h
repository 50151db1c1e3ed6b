// Base64 (RFC 4648, standard alphabet, "=" padding, no line breaks).
#pragma once

#include <cstddef>
#include <string>

extern const char Base64_Table[65];

class Base64Utils {
public:
    // Two-call pattern: with out null only *outLength (4 * ceil(length / 3)) is reported; then
    // encode into a buffer of exactly that size. No terminating zero is written.
    // False for null data or length 0 (out and *outLength untouched).
    static bool Base64Encode(const unsigned char* data, size_t length, unsigned char* out, size_t* outLength);
    // Reads the whole file and puts its Base64 text into out; false (out unchanged) when the
    // file cannot be opened. An empty file gives an empty text.
    static bool FileToBase64(const std::string& path, std::string& out);
};
