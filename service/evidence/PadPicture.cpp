// PadPicture: the PNG and JPEG header readers and the picture's digest.
#include "PadPicture.h"

#include "DocumentHash.h"

#include <openssl/evp.h>

#include <cstring>

namespace inkwise::evidence {

namespace {

// PNG: signature, then the IHDR chunk (length 13) with width and height; the file ends with IEND.
constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr size_t kPngIhdrLengthAt = 8;
constexpr size_t kPngIhdrTypeAt = 12;
constexpr size_t kPngWidthAt = 16;
constexpr size_t kPngHeightAt = 20;
constexpr unsigned char kPngIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};

// JPEG markers.
constexpr unsigned char kMarker = 0xff;
constexpr unsigned char kSoi = 0xd8;
constexpr unsigned char kEoi = 0xd9;
constexpr unsigned char kSos = 0xda;
constexpr unsigned char kTem = 0x01;
constexpr unsigned char kRst0 = 0xd0;
constexpr unsigned char kRst7 = 0xd7;
// Start-of-frame markers C0-CF except DHT (C4), JPG (C8) and DAC (CC).
bool IsStartOfFrame(unsigned char m) { return m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc; }
// Frame header after the segment length: precision (1), height (2), width (2).
constexpr size_t kSofHeightAt = 3;
constexpr size_t kSofWidthAt = 5;
constexpr size_t kSofMinLength = 8;

uint32_t GetBE32(const std::string& b, size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

uint32_t GetBE16(const std::string& b, size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1]));
}

bool StartsWith(const std::string& b, const unsigned char* prefix, size_t size) {
    return b.size() >= size && std::memcmp(b.data(), prefix, size) == 0;
}

bool ReadPngSize(const std::string& b, uint32_t* width, uint32_t* height, std::string* error) {
    if (b.size() < kPngHeightAt + 4 + sizeof kPngIend || GetBE32(b, kPngIhdrLengthAt) != 13 ||
        b.compare(kPngIhdrTypeAt, 4, "IHDR") != 0) {
        *error = "the PNG data has no image header";
        return false;
    }
    if (std::memcmp(b.data() + b.size() - sizeof kPngIend, kPngIend, sizeof kPngIend) != 0) {
        *error = "the PNG data is cut short (no end chunk)";
        return false;
    }
    *width = GetBE32(b, kPngWidthAt);
    *height = GetBE32(b, kPngHeightAt);
    return true;
}

bool ReadJpegSize(const std::string& b, uint32_t* width, uint32_t* height, std::string* error) {
    if (b.size() < 4 || static_cast<unsigned char>(b[b.size() - 2]) != kMarker ||
        static_cast<unsigned char>(b[b.size() - 1]) != kEoi) {
        *error = "the JPEG data is cut short (no end marker)";
        return false;
    }
    size_t at = 2;
    while (at + 1 < b.size()) {
        if (static_cast<unsigned char>(b[at]) != kMarker) break;
        while (at + 1 < b.size() && static_cast<unsigned char>(b[at + 1]) == kMarker) ++at;  // fill bytes
        if (at + 1 >= b.size()) break;
        const unsigned char marker = static_cast<unsigned char>(b[at + 1]);
        at += 2;
        if (marker == kTem || (marker >= kRst0 && marker <= kRst7)) continue;  // no length
        if (marker == kSos || marker == kEoi || at + 2 > b.size()) break;
        const size_t length = GetBE16(b, at);
        if (length < 2 || at + length > b.size()) break;
        if (IsStartOfFrame(marker)) {
            if (length < kSofMinLength) break;
            *height = GetBE16(b, at + kSofHeightAt);
            *width = GetBE16(b, at + kSofWidthAt);
            return true;
        }
        at += length;
    }
    *error = "the JPEG data has no readable frame header";
    return false;
}

}  // namespace

std::optional<PadPicture> PadPicture::Inspect(const std::string& bytes, std::string* error) {
    static const unsigned char kJpegStart[3] = {kMarker, kSoi, kMarker};
    Format format;
    uint32_t width = 0;
    uint32_t height = 0;
    if (StartsWith(bytes, kPngSignature, sizeof kPngSignature)) {
        format = Format::kPng;
        if (!ReadPngSize(bytes, &width, &height, error)) return std::nullopt;
    } else if (StartsWith(bytes, kJpegStart, sizeof kJpegStart)) {
        format = Format::kJpeg;
        if (!ReadJpegSize(bytes, &width, &height, error)) return std::nullopt;
    } else {
        *error = "the picture is not a PNG or JPEG file";
        return std::nullopt;
    }
    if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX) {
        *error = "the picture's size cannot be read";
        return std::nullopt;
    }
    return PadPicture(format, static_cast<int32_t>(width), static_cast<int32_t>(height), Sha256Hex(bytes));
}

std::optional<PadPicture> PadPicture::FromBase64(const std::string& text, std::string* bytes, std::string* error) {
    if (text.size() % 4 != 0 || text.size() / 4 * 3 > kMaxBytes + 2) {
        *error = text.size() % 4 != 0 ? "the picture is not Base64 text"
                                      : "the picture is larger than " + std::to_string(kMaxBytes) + " bytes";
        return std::nullopt;
    }
    bytes->assign(text.size() / 4 * 3, '\0');
    const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes->data()),
                                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (decoded < 0) {
        *error = "the picture is not Base64 text";
        return std::nullopt;
    }
    // EVP_DecodeBlock counts the padding as zero bytes.
    size_t padding = 0;
    for (size_t i = text.size(); i > 0 && padding < 2 && text[i - 1] == '='; --i) ++padding;
    bytes->resize(static_cast<size_t>(decoded) - padding);
    if (bytes->size() > kMaxBytes) {
        *error = "the picture is larger than " + std::to_string(kMaxBytes) + " bytes";
        return std::nullopt;
    }
    return Inspect(*bytes, error);
}

std::string PadPicture::Sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    return DocumentHash::ToHex(digest, size);
}

}  // namespace inkwise::evidence
