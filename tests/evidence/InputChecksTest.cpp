// What a page sends: the document hash (names, lengths, published check values) and the pad
// picture (PNG and JPEG files made by OpenCV, and files that are neither).
#include "DocumentHash.h"
#include "EvidenceTestSupport.h"
#include "PadPicture.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace {

using namespace inkwise::evidence;
using namespace evidencetest;

// Accepted spellings must come back under the canonical name. Refused ones must give an error that
// contains the reason.
TEST(DocumentHash, NamesAndValues) {
    struct Case {
        const char* alg;
        std::string value;
        const char* canonical;  // nullptr: refused
        // Matched as a substring, so a short reason fits whatever name the message quotes.
        const char* reason;
    };
    // Upper-case digits check that Hex() returns lower case.
    const std::string h64(64, 'A');
    const std::vector<Case> cases = {
        {"SHA-256", h64, "sha-256", ""},
        {"sha256", h64, "sha-256", ""},
        {"sha_384", std::string(96, 'f'), "sha-384", ""},
        {"sha-512", std::string(128, '0'), "sha-512", ""},
        {"SHA3-256", h64, "sha3-256", ""},
        {"md5", std::string(32, '0'), nullptr, "unknown hash algorithm \"md5\""},
        {"sha-1", std::string(40, '0'), nullptr, "unknown hash algorithm"},
        {"", h64, nullptr, "unknown hash algorithm"},
        {"sha-256", std::string(63, 'a'), nullptr, "64 hex digits, not 63"},
        {"sha-256", std::string(128, 'a'), nullptr, "64 hex digits, not 128"},
        {"sha-256", std::string(62, 'a') + "zz", nullptr, "not hexadecimal"},
    };
    for (const Case& c : cases) {
        std::string error;
        const std::optional<DocumentHash> hash = DocumentHash::Parse(c.alg, c.value, &error);
        if (c.canonical == nullptr) {
            EXPECT_FALSE(hash) << c.alg;
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(hash) << c.alg << ": " << error;
        EXPECT_EQ(hash->Alg(), c.canonical);
        // Hex() is expected in lower case, so the input is folded the same way: 64 'A's compare to
        // 64 'a's.
        std::string lower = c.value;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(hash->Hex(), lower);
    }
}

// FIPS 180-2's check values for "abc".
TEST(DocumentHash, HashesAFileToThePublishedValues) {
    // OfFile reads exactly the three bytes whose digests are published.
    ScratchDir dir;
    WriteFile(dir.Path("doc"), "abc");
    std::string error;
    EXPECT_EQ(DocumentHash::OfFile("sha-256", dir.Path("doc"), &error)->Hex(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(DocumentHash::OfFile("sha-512", dir.Path("doc"), &error)->Hex(),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    // A missing file gives no hash and an error saying it cannot be read.
    EXPECT_FALSE(DocumentHash::OfFile("sha-256", dir.Path("missing"), &error));
    EXPECT_NE(error.find("cannot read"), std::string::npos);
}

// A solid-colour image encoded by OpenCV in the format the extension names. cv::Mat takes rows
// (the height) before columns.
std::string Encoded(const char* ext, int width, int height) {
    cv::Mat image(height, width, CV_8UC3, cv::Scalar(30, 120, 220));
    std::vector<uchar> bytes;
    EXPECT_TRUE(cv::imencode(ext, image, bytes));
    return std::string(bytes.begin(), bytes.end());
}

// Format and size must come from the headers alone, for a PNG, a baseline JPEG and a progressive
// one.
TEST(PadPicture, ReadsKindAndSizeOfPngAndJpeg) {
    const std::string png = Encoded(".png", 800, 480);
    const std::string jpeg = Encoded(".jpg", 320, 200);
    std::string progressive;
    {
        // 48 rows and 64 columns, so the expected size is 64 wide and 48 high.
        cv::Mat image(48, 64, CV_8UC3, cv::Scalar(1, 2, 3));
        std::vector<uchar> bytes;
        ASSERT_TRUE(cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
        progressive.assign(bytes.begin(), bytes.end());
    }
    struct Case {
        std::string bytes;
        const char* format;
        int width, height;
    };
    for (const Case& c :
         std::vector<Case>{{png, "png", 800, 480}, {jpeg, "jpeg", 320, 200}, {progressive, "jpeg", 64, 48}}) {
        std::string error;
        const std::optional<PadPicture> picture = PadPicture::Inspect(c.bytes, &error);
        ASSERT_TRUE(picture) << error;
        EXPECT_EQ(picture->FormatName(), std::string(c.format));
        EXPECT_EQ(picture->Width(), c.width);
        EXPECT_EQ(picture->Height(), c.height);
    }
    // The digest is the file's SHA-256, as the openssl program computes it.
    ScratchDir dir;
    WriteFile(dir.Path("p.png"), png);
    std::string output, error;
    // openssl dgst -r prints the hex digest first, so its first 64 characters are what Sha256()
    // must equal.
    ASSERT_EQ(RunCommand("openssl dgst -sha256 -r '" + dir.Path("p.png") + "'", &output), 0);
    EXPECT_EQ(PadPicture::Inspect(png, &error)->Sha256(), output.substr(0, 64));
}

TEST(PadPicture, RefusesOtherKindsAndCutFiles) {
    const std::string png = Encoded(".png", 80, 48);
    const std::string jpeg = Encoded(".jpg", 80, 48);
    // A PNG's first 20 bytes hold the signature but not the whole 25-byte IHDR chunk. Dropping its
    // last 20 bytes instead leaves the header readable and the file cut short.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "not a PNG or JPEG"},
        {"GIF89a\x01\x00\x01\x00", "not a PNG or JPEG"},
        {Encoded(".bmp", 80, 48), "not a PNG or JPEG"},
        {png.substr(0, png.size() - 20), "cut short"},
        {png.substr(0, 20), "no image header"},
        {jpeg.substr(0, jpeg.size() / 2), "cut short"},
        {std::string("\xff\xd8\xff\xe0\x00\x02\xff\xd9", 8), "no readable frame header"},
        {std::string("\xff\xd8\xff\xe0\xff\xff\xff\xd9", 8), "no readable frame header"},
    };
    for (const auto& [bytes, reason] : cases) {
        std::string error;
        EXPECT_FALSE(PadPicture::Inspect(bytes, &error)) << reason;
        EXPECT_NE(error.find(reason), std::string::npos) << error;
    }
}

// A picture is decoded whole before the pad gets it: clean ones pass, whatever their encoding; a
// decompression bomb, damaged data and garbage scans behind valid headers do not, nor a picture
// larger than the screen.
TEST(PadPicture, DecodesCleanPicturesOnlyWithinTheScreen) {
    std::string progressive;
    {
        // 48 rows by 80 columns, the same size as the screen passed to Decodes below.
        cv::Mat image(48, 80, CV_8UC3, cv::Scalar(1, 2, 3));
        std::vector<uchar> bytes;
        ASSERT_TRUE(cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
        progressive.assign(bytes.begin(), bytes.end());
    }
    std::string grey;
    {
        // Single-channel data, so OpenCV writes a grey PNG instead of RGB.
        cv::Mat image(48, 80, CV_8UC1, cv::Scalar(90));
        std::vector<uchar> bytes;
        ASSERT_TRUE(cv::imencode(".png", image, bytes));
        grey.assign(bytes.begin(), bytes.end());
    }
    const std::string png = Encoded(".png", 80, 48);
    const std::string jpeg = Encoded(".jpg", 80, 48);
    std::string badCrc = png;
    const size_t idat = badCrc.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    // idat + 6 is the third byte of the chunk data, past the four type letters. Flipping one bit
    // there spoils the data against its CRC.
    badCrc[idat + 6] = static_cast<char>(badCrc[idat + 6] ^ 0x40);
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;  // nullptr: decodes
    };
    // The same bomb layout with nothing extra must decode, so a refusal comes from the excess, not
    // from how PngBomb builds its chunks.
    const Case cases[] = {
        {"png", png, nullptr},
        {"grey png", grey, nullptr},
        {"jpeg", jpeg, nullptr},
        {"progressive jpeg", progressive, nullptr},
        {"png bomb", PngBomb(80, 48, 64u << 20), "the PNG data does not decode"},
        {"png made like the bomb, nothing beyond its rows", PngBomb(80, 48, 0), nullptr},
        {"png damaged", badCrc, "the PNG data does not decode"},
        {"jpeg garbage scans", GarbageScans(jpeg), "the JPEG data"},
        {"progressive garbage scans", GarbageScans(progressive), "the JPEG data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const std::optional<PadPicture> picture = PadPicture::Inspect(c.bytes, &error);
        // Every case, damaged ones included, must pass Inspect first: their headers are sound, and
        // only the full decode can tell.
        ASSERT_TRUE(picture) << error;
        const bool decodes = picture->Decodes(c.bytes, 80, 48, &error);
        if (c.error == nullptr) {
            EXPECT_TRUE(decodes) << error;
        } else {
            EXPECT_FALSE(decodes);
            // rfind at position 0 matches only when the error starts with the expected text.
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        }
    }
    std::string error;
    // An 80-wide picture against a 40-wide screen is refused even though its data decode.
    EXPECT_FALSE(PadPicture::Inspect(png, &error)->Decodes(png, 40, 48, &error));
    EXPECT_EQ(error, "the picture is larger than the pad's screen");
}

// A real 800x480 PNG grown to exactly `size` bytes by a private ancillary chunk after the image
// header (which every decoder skips).
std::string PngOfSize(size_t size) {
    std::string png = Encoded(".png", 800, 480);
    // 8 signature bytes, then IHDR as 4 length, 4 type, 13 data and 4 CRC bytes.
    const size_t afterHeader = 8 + 25;  // signature, IHDR chunk
    // Length, type and CRC take 12 bytes, so the data fill the rest of the wanted size.
    const size_t dataLength = size - png.size() - 12;
    std::string chunk = "inKw" + std::string(dataLength, 'x');
    uint32_t crc = 0xffffffffu;
    // The bitwise CRC-32 that PNG uses, over type and data: start from all ones, shift right, XOR
    // 0xedb88320 when the low bit was set, and invert at the end. 0u - (crc & 1u) is all ones or
    // zero, which selects the XOR without a branch.
    for (unsigned char c : chunk) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xffffffffu;
    auto be32 = [](uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    png.insert(afterHeader, be32(static_cast<uint32_t>(dataLength)) + chunk + be32(crc));
    // Confirms the arithmetic reached the wanted size exactly.
    EXPECT_EQ(png.size(), size);
    return png;
}

// The limit is exact: a picture of kMaxBytes is taken, one byte more is refused, and so is the
// Base64 text of a much larger one (before it is decoded).
TEST(PadPicture, SizeLimitIsExact) {
    struct Case {
        size_t size;
        bool taken;
    };
    // 12u << 20 is 12582912 bytes, three times the size in the refusal message.
    for (const Case& c : std::vector<Case>{{PadPicture::kMaxBytes, true},
                                           {PadPicture::kMaxBytes + 1, false},
                                           {PadPicture::kMaxBytes + 2, false},
                                           {12u << 20, false}}) {
        std::string bytes, error;
        // On success FromBase64 leaves the decoded picture in bytes.
        const std::optional<PadPicture> picture =
            PadPicture::FromBase64(EncodeBase64(PngOfSize(c.size)), &bytes, &error);
        EXPECT_EQ(picture.has_value(), c.taken) << c.size << ": " << error;
        if (c.taken) {
            EXPECT_EQ(bytes.size(), c.size);
        } else {
            // Every refused size gets the same message, however far past the limit.
            EXPECT_EQ(error, "the picture is larger than 4194304 bytes") << c.size;
        }
    }
}

}  // namespace
