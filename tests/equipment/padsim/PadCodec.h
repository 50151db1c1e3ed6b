// Small codecs the pad needs: Base64 decoding, MD5 of bytes in memory, image type sniffing,
// reading a JSON value the way the pad reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Json {
class Value;
}

namespace padsim {

// Strict RFC 4648 decoding: standard alphabet, "=" padding to a multiple of four characters, no
// line breaks or other characters. False for anything else.
bool base64Decode(const std::string& text, std::vector<uint8_t>* out);

// MD5 (RFC 1321) as 32 lowercase hexadecimal characters.
std::string md5Hex(const uint8_t* data, size_t n);

// The picture format code ("1" png, "2" jpg, "3" gif, "4" bmp) that the bytes' signature shows,
// or "" when none fits.
std::string sniffImageFormat(const std::vector<uint8_t>& bytes);

// The pad's view of a member: a string as it is, a number as its decimal text, anything else
// (missing, null, object, ...) as "".
std::string memberText(const Json::Value& object, const char* key);
// The leading decimal number of memberText (0 without one), as the pad converts numbers.
long long memberNumber(const Json::Value& object, const char* key);

// Compact JSON text of a value (no spaces or line breaks).
std::string compactJson(const Json::Value& v);
// Parses text; false when it is not JSON or not an object.
bool parseObject(const std::string& text, Json::Value* out);

}  // namespace padsim
