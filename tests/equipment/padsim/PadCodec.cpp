// Base64 decoding, in-memory MD5, image sniffing and the pad's JSON helpers.
#include "PadCodec.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <json/json.h>
#include <openssl/evp.h>

namespace padsim {

namespace {

// Gives the 6-bit value of one character of the standard alphabet, or -1 for anything else
// (including '=', blanks and the '-' and '_' of the URL-safe alphabet), which makes the caller
// reject the whole text.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

bool base64Decode(const std::string& text, std::vector<uint8_t>* out) {
    out->clear();
    // The length must be a multiple of four, so unpadded "QQ" fails. An empty text passes and
    // yields no bytes.
    if (text.size() % 4 != 0) return false;
    out->reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool lastGroup = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            // '=' is taken as padding only in the third or fourth place of the last group.
            // Anywhere else it reaches base64Value and fails.
            if (c == '=' && lastGroup && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            // Once a '=' was seen, a later real character fails the decode, so "QQ=A" is refused
            // while "QQ==" gives the single byte 0x41.
            if (pad) return false;  // data after padding
            v[k] = base64Value(c);
            if (v[k] < 0) return false;
        }
        // Four 6-bit values make 24 bits, and padding places count as 0. One '=' drops the third
        // byte and two drop the last two: "TWE=" gives 0x4D 0x61.
        uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        out->push_back(static_cast<uint8_t>(n >> 16));
        if (pad < 2) out->push_back(static_cast<uint8_t>(n >> 8));
        if (pad < 1) out->push_back(static_cast<uint8_t>(n));
    }
    return true;
}

std::string md5Hex(const uint8_t* data, size_t n) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    static const uint8_t empty = 0;
    // An empty input is hashed from a static byte, so EVP_Digest never gets a null pointer. If
    // OpenSSL fails, the result is an empty string.
    if (!EVP_Digest(n ? data : &empty, n, digest, &len, EVP_md5(), nullptr)) return std::string();
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // Each digest byte becomes two lowercase digits, high nibble first, so MD5's 16 bytes give 32
    // characters.
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xF]);
    }
    return out;
}

std::string sniffImageFormat(const std::vector<uint8_t>& b) {
    // Compares leading bytes only; a buffer shorter than a signature never matches it.
    auto starts = [&b](const char* sig, size_t n) { return b.size() >= n && std::memcmp(b.data(), sig, n) == 0; };
    if (starts("\x89PNG\r\n\x1a\n", 8)) return "1";
    if (starts("\xFF\xD8\xFF", 3)) return "2";
    if (starts("GIF87a", 6) || starts("GIF89a", 6)) return "3";
    // Any data starting with the two letters "BM" counts as format "4".
    if (starts("BM", 2)) return "4";
    return std::string();
}

std::string memberText(const Json::Value& object, const char* key) {
    if (!object.isObject()) return std::string();
    const Json::Value& v = object[key];
    if (v.isString()) return v.asString();
    // isInt64 selects signed conversion; only integers above INT64_MAX go through asUInt64.
    // Doubles, booleans and arrays give "".
    if (v.isIntegral()) return v.isInt64() ? std::to_string(v.asInt64()) : std::to_string(v.asUInt64());
    return std::string();
}

long long memberNumber(const Json::Value& object, const char* key) {
    std::string t = memberText(object, key);
    // strtoll skips leading blanks, takes an optional sign and stops at the first non-digit:
    // "12px" gives 12, "" gives 0, and out-of-range text gives LLONG_MAX or LLONG_MIN.
    return std::strtoll(t.c_str(), nullptr, 10);
}

std::string compactJson(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

bool parseObject(const std::string& text, Json::Value* out) {
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errs;
    // The parser's error text is discarded. Valid JSON that is an array or a scalar still gives
    // false.
    return r->parse(text.data(), text.data() + text.size(), out, &errs) && out->isObject();
}

}  // namespace padsim
