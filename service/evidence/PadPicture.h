// PadPicture: a picture for the pad's screen as a page sends it: its format, size and digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace inkwise::evidence {

// Reads only the headers a PNG or JPEG file needs to show its kind and size; the pad decodes the
// picture itself. Other kinds (GIF, BMP, anything else) and cut files are refused.
class PadPicture {
public:
    enum class Format { kPng, kJpeg };

    // nullopt with a message for the page in *error when bytes is not a whole PNG or JPEG file or
    // its size cannot be read.
    static std::optional<PadPicture> Inspect(const std::string& bytes, std::string* error);
    // Decodes the whole picture (bytes, as Inspect saw them), a row at a time: false with a message
    // for the page in *error unless it decodes cleanly within maxWidth x maxHeight. Refused: a PNG
    // whose compressed data holds more than its rows (a decompression bomb) or is damaged, a JPEG
    // whose scans are not clean, a JPEG in other colours than grey or RGB (CMYK, YCCK). Memory
    // stays within a few rows of the picture (a progressive JPEG: kMaxDecodeMemory).
    bool Decodes(const std::string& bytes, int32_t maxWidth, int32_t maxHeight, std::string* error) const;

    // Decodes Base64 text (RFC 4648, padded, no line breaks) into *bytes, then Inspect. Refuses
    // text that is not Base64 or decodes to more than kMaxBytes.
    static std::optional<PadPicture> FromBase64(const std::string& text, std::string* bytes, std::string* error);

    // Largest picture file accepted (the pad's screen at 800x480 needs far less).
    static constexpr size_t kMaxBytes = 4u * 1024u * 1024u;
    // Memory the decoder may take for one picture (a progressive JPEG keeps all its coefficients).
    static constexpr size_t kMaxDecodeMemory = 32u * 1024u * 1024u;

    // "png" or "jpeg"; the file name extension the device library wants (".png", ".jpg").
    const char* FormatName() const { return m_format == Format::kPng ? "png" : "jpeg"; }
    const char* Extension() const { return m_format == Format::kPng ? ".png" : ".jpg"; }
    int32_t Width() const { return m_width; }
    int32_t Height() const { return m_height; }
    // Lower-case hex SHA-256 of the file's bytes.
    const std::string& Sha256() const { return m_sha256; }

    // Lower-case hex SHA-256 of bytes.
    static std::string Sha256Hex(const std::string& bytes);

private:
    PadPicture(Format format, int32_t width, int32_t height, std::string sha256)
        : m_format(format), m_width(width), m_height(height), m_sha256(std::move(sha256)) {}

    Format m_format;
    int32_t m_width;
    int32_t m_height;
    std::string m_sha256;
};

}  // namespace inkwise::evidence
