// MD5 and Base64 against published vectors and against md5sum / base64 -w0.
#include "Base64Utils.h"
#include "File.h"
#include "Md5Utils.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// Uses the two-call pattern: a first call with a null output only sets len to the encoded size,
// and a second fills a string of that size. "<false>" marks a refused first call, so a refusal can
// be told apart from an empty encoding.
std::string Encode(const std::string& in) {
    size_t len = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(in.data());
    if (!Base64Utils::Base64Encode(data, in.size(), nullptr, &len)) return "<false>";
    std::string out(len, '\0');
    Base64Utils::Base64Encode(data, in.size(), reinterpret_cast<unsigned char*>(&out[0]), &len);
    return out;
}

// Collects the whole standard output of a shell command through popen, 4096 bytes per fread until
// it returns 0. It is empty when popen fails, so a comparison against it then fails instead of
// crashing.
std::string RunCommand(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// A mkstemp file holding the given bytes for one test scope, unlinked on destruction. An empty
// string writes nothing and leaves a zero-length file; a short write is reported as a test
// failure, but the file is still kept.
class TempFile {
public:
    explicit TempFile(const std::string& bytes) {
        char tmpl[] = "/tmp/inkwise-digest-XXXXXX";
        int fd = mkstemp(tmpl);
        path_ = tmpl;
        if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            ADD_FAILURE() << "short write";
        }
        close(fd);
    }
    ~TempFile() { unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(Base64, Rfc4648Section10Vectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& v : vectors) EXPECT_EQ(v.second, Encode(v.first)) << v.first;
    // Empty input has no encoding, so the first call is refused.
    EXPECT_EQ("<false>", Encode(""));
}

TEST(Base64, TwoCallPattern) {
    const unsigned char data[10] = {0};
    size_t len = 0;
    // Ten bytes make four 3-byte groups, the last one partial, so 4 * 4 = 16 characters; 1, 2 and
    // 3 bytes each pad out to one 4-character group.
    EXPECT_TRUE(Base64Utils::Base64Encode(data, 10, nullptr, &len));
    EXPECT_EQ(16u, len);
    for (size_t n : {1, 2, 3}) {
        len = 0;
        Base64Utils::Base64Encode(data, n, nullptr, &len);
        EXPECT_EQ(4u, len) << n;
    }
    // len is preset so it can be seen that a refused call leaves it untouched.
    len = 99;
    EXPECT_FALSE(Base64Utils::Base64Encode(data, 0, nullptr, &len));
    EXPECT_EQ(99u, len);
    // A null input with a non-zero size is refused as well.
    EXPECT_FALSE(Base64Utils::Base64Encode(nullptr, 3, nullptr, &len));
}

// High bytes in every position of a group and in both remainder cases, checked by coreutils.
TEST(Base64, MatchesCoreutilsOnRandomFiles) {
    // A fixed seed gives the same bytes on every run.
    std::mt19937 rng(12345);
    // Sizes leave every remainder modulo 3 (255 is 0, 256 is 1, 257 is 2), so both padding cases
    // and the unpadded one are met.
    for (size_t size : {1, 2, 3, 4, 5, 6, 255, 256, 257, 4096, 100001}) {
        std::string bytes(size, '\0');
        for (auto& b : bytes) b = static_cast<char>(0x80 | (rng() & 0xFF));
        if (size > 6) {
            // Above six bytes, every seventh byte is fully random, so low bytes are mixed in with
            // the high ones.
            for (size_t i = 0; i < size; i += 7) bytes[i] = static_cast<char>(rng() & 0xFF);
        }
        TempFile file(bytes);
        // -w0 turns off line wrapping, so the tool prints one line that compares directly with the
        // encoder's text.
        std::string expected = RunCommand("base64 -w0 " + file.path());
        std::string text;
        ASSERT_TRUE(Base64Utils::FileToBase64(file.path(), text));
        EXPECT_EQ(expected, text) << "size " << size;
        // The in-memory encoder must agree with the file encoder on the same bytes.
        EXPECT_EQ(expected, Encode(bytes)) << "size " << size;
    }
}

TEST(Base64, FileToBase64EdgeCases) {
    // The output is preset so that a failed read can be seen to leave it untouched, while an empty
    // file succeeds and clears it.
    std::string out = "unchanged";
    EXPECT_FALSE(Base64Utils::FileToBase64("/nonexistent/inkwise", out));
    EXPECT_EQ("unchanged", out);
    TempFile empty("");
    EXPECT_TRUE(Base64Utils::FileToBase64(empty.path(), out));
    EXPECT_EQ("", out);
}

TEST(Md5, Rfc1321Suite) {
    const std::pair<std::string, std::string> suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& v : suite) {
        TempFile file(v.first);
        EXPECT_EQ(v.second, Md5Utils::md5file(file.path().c_str())) << v.first;
        // Both digest functions must give the same hex text for the same file.
        EXPECT_EQ(v.second, toolkit::File::FileDigest(file.path())) << v.first;
    }
}

TEST(Md5, MatchesMd5sumAcrossChunkBoundaries) {
    std::mt19937 rng(7);
    // Sizes just below, at and above 8192, plus one large size, so reads that end mid-file and
    // exactly at its end are both compared.
    for (size_t size : {8191, 8192, 8193, 300000}) {
        std::string bytes(size, '\0');
        for (auto& b : bytes) b = static_cast<char>(rng() & 0xFF);
        TempFile file(bytes);
        // md5sum prints 32 hex digits and then the file name; substr keeps only the digest.
        const std::string expected = RunCommand("md5sum " + file.path()).substr(0, 32);
        EXPECT_EQ(expected, Md5Utils::md5file(file.path().c_str())) << size;
    }
}

TEST(Md5, MissingOrUnreadable) {
    EXPECT_EQ("", Md5Utils::md5file("/nonexistent/inkwise"));
    EXPECT_EQ("", toolkit::File::FileDigest("/nonexistent/inkwise"));
    // A directory opens but reads as empty.
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", toolkit::File::FileDigest("/tmp"));
}

}  // namespace
