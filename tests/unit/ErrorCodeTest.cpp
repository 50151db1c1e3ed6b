// Error codes and KDGetErrorMsg's buffer contract.
#include "KDErrorCode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Codes that are not in the table, including negatives and gaps such as 5 and 34, get the generic
// "unknow errors code N" text.
TEST(ErrorMessage, TableAndUnknownCodes) {
    const std::pair<int, const char*> cases[] = {
        {0, "no error"},
        {9, "failed to open device!"},
        {12, "Invalid paramter!"},
        {13, "Timeout!"},
        {19, "Cancel current operation!"},
        {27, "memory is too small!"},
        {33, "ERRCODE_ERR_SERIALPORT_READ!"},
        {5, "unknow errors code 5"},
        {34, "unknow errors code 34"},
        {-1, "unknow errors code -1"},
        {-123, "unknow errors code -123"},
    };
    for (const auto& c : cases) {
        char buf[64];
        // len goes in as the buffer size and comes back as the text length without a terminator,
        // which is why the string is built from len.
        int len = sizeof buf;
        ASSERT_EQ(0, KDGetErrorMsg(c.first, buf, &len)) << c.first;
        EXPECT_EQ(std::string(c.second), std::string(buf, static_cast<size_t>(len))) << c.first;
    }
}

TEST(ErrorMessage, FillsBufferWithZerosAfterText) {
    char buf[1024];
    // Filling the buffer with 'x' exposes any byte that is not written; after the 8 characters of
    // text, every remaining byte must be zero.
    memset(buf, 'x', sizeof buf);
    int len = sizeof buf;
    ASSERT_EQ(0, KDGetErrorMsg(13, buf, &len));
    EXPECT_EQ(8, len);
    EXPECT_STREQ("Timeout!", buf);
    for (size_t i = 8; i < sizeof buf; ++i) ASSERT_EQ(0, buf[i]) << i;
}

TEST(ErrorMessage, ExactFitHasNoTerminatorAndShortBufferIsRefused) {
    char buf[17];
    memset(buf, 'x', sizeof buf);
    // The 17-character message fits a 17-byte buffer exactly, so it is written with no terminator
    // and len stays 17.
    int len = 17;
    ASSERT_EQ(0, KDGetErrorMsg(12, buf, &len));
    EXPECT_EQ(17, len);
    EXPECT_EQ(0, memcmp(buf, "Invalid paramter!", 17));

    memset(buf, 'x', sizeof buf);
    // One byte short: the call returns 27, the code whose text is "memory is too small!", and
    // leaves both len and the buffer untouched.
    len = 16;
    EXPECT_EQ(27, KDGetErrorMsg(12, buf, &len));
    EXPECT_EQ(16, len);
    EXPECT_EQ('x', buf[0]);
}

// A zero or negative length, a null buffer or a null length pointer each returns 12, the "Invalid
// paramter!" code.
TEST(ErrorMessage, BadArguments) {
    char buf[8];
    int len = 0;
    EXPECT_EQ(12, KDGetErrorMsg(0, buf, &len));
    len = -4;
    EXPECT_EQ(12, KDGetErrorMsg(0, buf, &len));
    len = 8;
    EXPECT_EQ(12, KDGetErrorMsg(0, nullptr, &len));
    EXPECT_EQ(12, KDGetErrorMsg(0, buf, nullptr));
}

}  // namespace
