// JSON helpers shared by the library and the service.
#include "JsonText.h"

#include <json/writer.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace jsontext {

std::string StyledText(const Json::Value& value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // StyledWriter is deprecated in jsoncpp; the warning is silenced only around this use.
    Json::StyledWriter writer;
    return writer.write(value);
#pragma GCC diagnostic pop
}

void AppendEscaped(std::string* out, const std::string& value) {
    static const char kHex[] = "0123456789abcdef";
    for (const char c : value) {
        // The unsigned copy is used for the control test because char may be signed: bytes from
        // 0x80 up would be negative and would wrongly pass as < 0x20.
        const unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                *out += "\\\"";
                break;
            case '\\':
                *out += "\\\\";
                break;
            case '\b':
                *out += "\\b";
                break;
            case '\f':
                *out += "\\f";
                break;
            case '\n':
                *out += "\\n";
                break;
            case '\r':
                *out += "\\r";
                break;
            case '\t':
                *out += "\\t";
                break;
            default:
                if (u < 0x20) {
                    *out += "\\u00";
                    *out += kHex[u >> 4];
                    *out += kHex[u & 0x0F];
                } else {
                    *out += c;
                }
        }
    }
}

std::string Escaped(const char* value) {
    std::string out;
    if (value != nullptr) AppendEscaped(&out, value);
    return out;
}

// strtoll stops at the first non-digit: "12abc" gives 12, "abc" gives 0, and a value out of range
// saturates to LLONG_MAX or LLONG_MIN.
int64_t LeadingNumber(const std::string& text) { return static_cast<int64_t>(strtoll(text.c_str(), nullptr, 10)); }

int ClampToInt(int64_t v) { return static_cast<int>(std::max<int64_t>(INT_MIN, std::min<int64_t>(INT_MAX, v))); }

std::optional<int> LeadingInt(const std::string& text) {
    const int64_t v = LeadingNumber(text);
    // "3000000000" gives nullopt instead of being clamped to INT_MAX as ClampToInt would do.
    if (v < INT_MIN || v > INT_MAX) return std::nullopt;
    return static_cast<int>(v);
}

bool StrictMemberText(const Json::Value& object, const char* key, std::string* out) {
    // A missing member is not an error: out is cleared and the call succeeds; on false out is left
    // unchanged.
    if (!object.isMember(key)) {
        out->clear();
        return true;
    }
    const Json::Value& v = object[key];
    if (v.isString()) {
        *out = v.asString();
        return true;
    }
    if (v.isIntegral()) {
        *out = v.isInt64() ? std::to_string(v.asInt64()) : std::to_string(v.asUInt64());
        return true;
    }
    return false;
}

std::string MemberText(const Json::Value& object, const char* key) {
    // Tested first because jsoncpp's operator[] rejects a value that is neither an object nor
    // null.
    if (!object.isObject()) return std::string();
    const Json::Value& v = object[key];
    if (v.isString()) return v.asString();
    if (v.isInt64()) return std::to_string(v.asInt64());
    if (v.isUInt64()) return std::to_string(v.asUInt64());
    // The clamp keeps the value inside long long's range (about 9.22e18) before the cast; the cast
    // truncates toward zero, so 2.7 gives "2" and -2.7 gives "-2".
    if (v.isDouble()) return std::to_string(static_cast<long long>(std::max(-9.0e18, std::min(9.0e18, v.asDouble()))));
    return std::string();
}

// A number 5e9 reads as "5000000000" and clamps to INT_MAX; a text "42x" gives 42.
int IntMember(const Json::Value& object, const char* key) { return ClampToInt(LeadingNumber(MemberText(object, key))); }

}  // namespace jsontext
