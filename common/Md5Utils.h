// MD5 digests (RFC 1321) of files, as 32 lowercase hexadecimal characters.
#pragma once

#include <cstdio>
#include <string>

class Md5Utils {
public:
    // "" when the file cannot be opened for reading.
    static std::string md5file(const char* path);
    // Digest of every byte from the stream's position to its end.
    static std::string md5file(FILE* stream);
};
