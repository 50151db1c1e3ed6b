// JSON helpers the library and the service share: the styled layout the pad and the pages read,
// string escaping for messages composed by hand, and reading members sent as text or numbers.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>

namespace jsontext {

// value in the classic styled layout (three-space indent, sorted keys, a final newline), which
// the pad and the pages expect; jsoncpp's builder API writes tabs instead.
std::string StyledText(const Json::Value& value);

// value appended as JSON string contents (without quotes): quote, backslash and control
// characters escaped (\b \f \n \r \t, others as \u00xx), every other byte (UTF-8 included) as it
// is. The same bytes jsoncpp writes for a string with "emitUTF8".
void AppendEscaped(std::string* out, const std::string& value);
// A C string's escaped contents; null reads as "".
std::string Escaped(const char* value);

// The leading decimal number of text, as strtoll reads it (spaces, sign, digits; a text without
// one reads as 0), saturated to 64 bits.
int64_t LeadingNumber(const std::string& text);
// v clamped to the range of int.
int ClampToInt(int64_t v);
// LeadingNumber(text) when it fits in an int; nullopt when it does not (a page's number that
// would otherwise wrap or saturate into another meaning).
std::optional<int> LeadingInt(const std::string& text);

// A member of the pad's file-layer JSON as text: a string as it is, an integral number in
// decimal, a missing member as "". False for any other type.
bool StrictMemberText(const Json::Value& object, const char* key, std::string* out);

// A member of the pad's application JSON as text: a string as it is, a number by its integral
// value (a real clamped to +-9e18); a missing member, another type or a non-object reads as "".
std::string MemberText(const Json::Value& object, const char* key);
// ClampToInt(LeadingNumber(MemberText(object, key))).
int IntMember(const Json::Value& object, const char* key);

}  // namespace jsontext
