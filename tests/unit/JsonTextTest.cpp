// The JSON helpers shared by the library and the service.
#include "JsonText.h"

#include <json/json.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

// jsoncpp's own string writer with emitUTF8 is the oracle for the hand-composed messages.
std::string JsoncppContents(const std::string& s) {
    // JsoncppContents writes s as a one-line JSON string, with UTF-8 sequences left as they are.
    // It then drops the first and last character, the surrounding quotes, so that only the escaped
    // contents are left to compare with jsontext::Escaped.
    Json::StreamWriterBuilder builder;
    builder["emitUTF8"] = true;
    builder["indentation"] = "";
    const std::string quoted = Json::writeString(builder, Json::Value(s));
    return quoted.substr(1, quoted.size() - 2);
}

TEST(JsonText, EscapesEveryByteAsJsoncppDoes) {
    // Byte 0 is skipped because Escaped takes a C string, which would end there. Each byte sits
    // between "a" and "z", so its escape is checked inside a string and not at an edge. Bytes 128
    // to 255 on their own are not valid UTF-8; Escaped only has to match whatever jsoncpp emits
    // for them.
    for (int b = 1; b < 256; ++b) {
        const std::string s = std::string("a") + static_cast<char>(b) + "z";
        EXPECT_EQ(JsoncppContents(s), jsontext::Escaped(s.c_str())) << "byte " << b;
    }
    // Two-byte and three-byte UTF-8 sequences, mixed with a quote, a backslash and a slash.
    const std::string utf8 = "Gr\xC3\xBC\xC3\x9F \xE2\x9C\x8D \"q\" \\ /";
    EXPECT_EQ(JsoncppContents(utf8), jsontext::Escaped(utf8.c_str()));
    // A null pointer is read as an empty string and does not crash.
    EXPECT_EQ("", jsontext::Escaped(nullptr));
}

TEST(JsonText, StyledLayout) {
    Json::Value v;
    v["func"] = "file_result";
    v["ret"] = "34";
    v["a"] = 1;
    // The expected text has the members sorted by key ("a" before "func"), a three-space indent, "
    // : " between a key and its value, and a final newline.
    EXPECT_EQ("{\n   \"a\" : 1,\n   \"func\" : \"file_result\",\n   \"ret\" : \"34\"\n}\n", jsontext::StyledText(v));
}

TEST(JsonText, MemberReadingRules) {
    Json::Value obj;
    Json::CharReaderBuilder builder;
    std::string errors;
    const std::string text = R"({"s":" 42abc","neg":"-7","i":-5,"u":18446744073709551615,"d":2.9,
        "huge":1e300,"big":"99999999999","b":true,"o":{},"e":""})";
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &obj, &errors));

    // One row per member. It gives its loose text, its int value and whether the strict reader
    // accepts it.
    struct Case {
        const char* key;
        const char* loose;  // MemberText
        int asInt;          // IntMember
        bool strictOk;      // StrictMemberText accepts it
    };
    // Traced examples. For "s", " 42abc" is returned verbatim, and IntMember skips the blank and
    // stops at "a", giving 42. For "u", 18446744073709551615 and "big" both go beyond int and
    // clamp to INT_MAX. For "d", 2.9 is cut to "2" loosely but refused strictly. A bool or an
    // object is refused strictly and reads as "" and 0. An empty string or a missing key is
    // accepted strictly.
    const Case cases[] = {
        {"s", " 42abc", 42, true},
        {"neg", "-7", -7, true},
        {"i", "-5", -5, true},
        {"u", "18446744073709551615", INT_MAX, true},
        {"d", "2", 2, false},
        {"huge", "9000000000000000000", INT_MAX, false},
        {"big", "99999999999", INT_MAX, true},
        {"b", "", 0, false},
        {"o", "", 0, false},
        {"e", "", 0, true},
        {"missing", "", 0, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.loose, jsontext::MemberText(obj, c.key)) << c.key;
        EXPECT_EQ(c.asInt, jsontext::IntMember(obj, c.key)) << c.key;
        std::string strict = "unchanged";
        EXPECT_EQ(c.strictOk, jsontext::StrictMemberText(obj, c.key, &strict)) << c.key;
    }
    std::string out;
    // The strict reader gives the full unsigned 64-bit text, not a clamped one.
    ASSERT_TRUE(jsontext::StrictMemberText(obj, "u", &out));
    EXPECT_EQ("18446744073709551615", out);
    // A 20-digit number saturates at INT64_MAX rather than wrapping.
    EXPECT_EQ(INT64_MAX, jsontext::LeadingNumber("99999999999999999999"));
    EXPECT_EQ(INT_MIN, jsontext::ClampToInt(INT64_MIN));
    // LeadingInt: a number outside int is refused rather than clamped.
    EXPECT_EQ(std::optional<int>(INT_MIN), jsontext::LeadingInt(" -2147483648x"));
    // Text with no leading digits gives 0, not an empty optional.
    EXPECT_EQ(std::optional<int>(0), jsontext::LeadingInt("abc"));
    // 2147483648 is INT_MAX + 1, the smallest positive value refused.
    EXPECT_EQ(std::nullopt, jsontext::LeadingInt("2147483648"));
    EXPECT_EQ(std::nullopt, jsontext::LeadingInt("-99999999999999999999"));
    // A value that is not an object yields "" for any key.
    EXPECT_EQ("", jsontext::MemberText(Json::Value("not an object"), "s"));
}

}  // namespace
