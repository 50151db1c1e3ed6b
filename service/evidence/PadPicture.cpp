// PadPicture: the PNG and JPEG header readers and the picture's digest.
#include "PadPicture.h"

#include "DocumentHash.h"

#include <jpeglib.h>
#include <openssl/evp.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace inkwise::evidence {

namespace {

// PNG: signature, then the IHDR chunk (length 13) with width and height; the file ends with IEND.
constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// These are offsets after the 8-byte signature: the IHDR length field at 8, its type at 12, then
// width and height as big-endian 32-bit values at 16 and 20.
constexpr size_t kPngIhdrLengthAt = 8;
constexpr size_t kPngIhdrTypeAt = 12;
constexpr size_t kPngWidthAt = 16;
constexpr size_t kPngHeightAt = 20;
// These are the 12 bytes of the empty IEND chunk that a whole PNG ends with; ReadPngSize compares
// them to the file's last 12 bytes.
constexpr unsigned char kPngIend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};

// JPEG markers.
constexpr unsigned char kMarker = 0xff;
constexpr unsigned char kSoi = 0xd8;
constexpr unsigned char kEoi = 0xd9;
constexpr unsigned char kSos = 0xda;
// TEM and RST0 to RST7 are markers without a length field; the segment walk steps over just their
// two bytes.
constexpr unsigned char kTem = 0x01;
constexpr unsigned char kRst0 = 0xd0;
constexpr unsigned char kRst7 = 0xd7;
// Start-of-frame markers C0-CF except DHT (C4), JPG (C8) and DAC (CC).
bool IsStartOfFrame(unsigned char m) { return m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc; }
// Frame header after the segment length: precision (1), height (2), width (2).
constexpr size_t kSofHeightAt = 3;
constexpr size_t kSofWidthAt = 5;
constexpr size_t kSofMinLength = 8;

// Callers must ensure at + 3 lies inside b. ReadPngSize does this with its size check before
// reading.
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

// The smallest file accepted is 36 bytes: 24 through the height field plus the 12 bytes of IEND.
// Only the header and the tail are checked here; the chunks between are left to Decodes.
bool ReadPngSize(const std::string& b, uint32_t* width, uint32_t* height, std::string* error) {
    if (b.size() < kPngHeightAt + 4 + sizeof kPngIend || GetBE32(b, kPngIhdrLengthAt) != 13 ||
        b.compare(kPngIhdrTypeAt, 4, "IHDR") != 0) {
        *error = "the PNG data has no image header";
        return false;
    }
    // A file cut anywhere before its end loses the IEND tail and is refused here.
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
    // The walk starts after SOI, at offset 2, and moves from segment to segment by each length
    // until it finds a start-of-frame.
    size_t at = 2;
    while (at + 1 < b.size()) {
        // A byte other than 0xff where a marker should start ends the walk with no size.
        if (static_cast<unsigned char>(b[at]) != kMarker) break;
        while (at + 1 < b.size() && static_cast<unsigned char>(b[at + 1]) == kMarker) ++at;  // fill bytes
        if (at + 1 >= b.size()) break;
        const unsigned char marker = static_cast<unsigned char>(b[at + 1]);
        at += 2;
        if (marker == kTem || (marker >= kRst0 && marker <= kRst7)) continue;  // no length
        // After SOS comes entropy-coded data, and EOI ends the image; a frame header cannot follow
        // either. The 2 bytes of the length must also be inside the data.
        if (marker == kSos || marker == kEoi || at + 2 > b.size()) break;
        const size_t length = GetBE16(b, at);
        // The length counts its own 2 bytes, so a value below 2 is malformed, and the segment must
        // fit in the data.
        if (length < 2 || at + length > b.size()) break;
        if (IsStartOfFrame(marker)) {
            // A shorter frame header cannot hold both the height and the width.
            if (length < kSofMinLength) break;
            *height = GetBE16(b, at + kSofHeightAt);
            *width = GetBE16(b, at + kSofWidthAt);
            return true;
        }
        // at points at the length field, so adding length lands on the next marker. Example: an
        // APP0 segment with length 16 whose length field is at 4 leads to the next marker at 20.
        at += length;
    }
    *error = "the JPEG data has no readable frame header";
    return false;
}

// Ancillary PNG chunks (text, colour profiles) may take at most this much memory each.
constexpr png_alloc_size_t kMaxPngChunkBytes = 1u << 20;

// Everything a PNG decode touches after its setjmp lives here, on the heap: a longjmp back leaves
// it as it was.
struct PngDecode {
    // bytes points at the caller's data, which must outlive the decode; at is the offset of the
    // next unread byte.
    const std::string* bytes = nullptr;
    size_t at = 0;
    std::string message;
    std::vector<unsigned char> row;
    std::jmp_buf jump;
};

// libpng's callbacks (the decoding thread).
void PngRead(png_structp png, png_bytep out, size_t size) {
    auto* d = static_cast<PngDecode*>(png_get_io_ptr(png));
    // When fewer bytes remain than libpng asks for, png_error reaches PngError, which jumps back
    // to DecodePng. at never passes the size, so the subtraction cannot wrap.
    if (d->bytes->size() - d->at < size) png_error(png, "the data is cut short");
    std::memcpy(out, d->bytes->data() + d->at, size);
    d->at += size;
}
// The handler must not return to libpng: it keeps the message and jumps to the setjmp in
// DecodePng.
[[noreturn]] void PngError(png_structp png, png_const_charp message) {
    auto* d = static_cast<PngDecode*>(png_get_error_ptr(png));
    d->message = message != nullptr ? message : "";
    std::longjmp(d->jump, 1);
}
// Warnings are dropped; only errors refuse the picture.
void PngWarning(png_structp, png_const_charp) {}

bool DecodePng(PngDecode* d, uint32_t maxWidth, uint32_t maxHeight, std::string* error) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, d, PngError, PngWarning);
    if (png == nullptr) {
        *error = "the PNG data cannot be decoded (out of memory)";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    // png and info are both set before setjmp and not changed after it, so they still hold their
    // values when PngError jumps back. An empty message, as when info could not be made, is
    // reported as out of memory.
    if (info == nullptr || setjmp(d->jump) != 0) {
        png_destroy_read_struct(&png, &info, nullptr);
        *error = "the PNG data does not decode: " + (d->message.empty() ? std::string("out of memory") : d->message);
        return false;
    }
    png_set_read_fn(png, d, PngRead);
    // With these limits, png_read_info fails for a header wider or taller than the screen before
    // any row is read.
    png_set_user_limits(png, maxWidth, maxHeight);
    png_set_chunk_malloc_max(png, kMaxPngChunkBytes);
    // Extra compressed data after the last row, too many IDAT chunks and the like are errors.
    png_set_benign_errors(png, 0);
#ifdef PNG_SKIP_sRGB_CHECK_PROFILE
    png_set_option(png, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
#endif
    png_read_info(png, info);
    // An interlaced picture takes several passes, each reading every row into the same one-row
    // buffer. The pixels are discarded; only whether they decode counts.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    d->row.resize(png_get_rowbytes(png, info));
    const png_uint_32 height = png_get_image_height(png, info);
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, d->row.data(), nullptr);
    // Reading on to the end, with benign errors off, turns data left over after the rows into an
    // error.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// The same for a JPEG: libjpeg's error manager first, so that its callbacks find the rest.
struct JpegDecode {
    // JpegErrorExit and JpegMessage reinterpret common->err, which points at manager, as the whole
    // JpegDecode. This holds only while manager stays at its start.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    // format_message writes into this buffer; JpegMessage fills it only for the first warning.
    char message[JMSG_LENGTH_MAX] = {};
    int warnings = 0;
    jpeg_decompress_struct info;
    std::vector<unsigned char> row;
};

// libjpeg's callbacks (the decoding thread).
[[noreturn]] void JpegErrorExit(j_common_ptr common) {
    auto* d = reinterpret_cast<JpegDecode*>(common->err);
    (*common->err->format_message)(common, d->message);
    std::longjmp(d->jump, 1);
}
void JpegMessage(j_common_ptr common, int level) {
    // Levels of 0 and above are trace messages; a negative level is a warning.
    if (level >= 0) return;  // trace messages
    // A warning is damaged data that libjpeg would decode on regardless ("Corrupt JPEG data").
    auto* d = reinterpret_cast<JpegDecode*>(common->err);
    if (d->warnings++ == 0) (*common->err->format_message)(common, d->message);
}

bool DecodeJpeg(JpegDecode* d, const std::string& bytes, uint32_t maxWidth, uint32_t maxHeight, std::string* error) {
    // The error manager and its callbacks are in place before jpeg_create_decompress, so an error
    // inside create already jumps to the setjmp below.
    d->info.err = jpeg_std_error(&d->manager);
    d->manager.error_exit = JpegErrorExit;
    d->manager.emit_message = JpegMessage;
    if (setjmp(d->jump) != 0) {
        jpeg_destroy_decompress(&d->info);
        *error = std::string("the JPEG data does not decode: ") + d->message;
        return false;
    }
    jpeg_create_decompress(&d->info);
    // This caps libjpeg's memory manager, which matters for a progressive JPEG that keeps all its
    // coefficients.
    d->info.mem->max_memory_to_use = static_cast<long>(PadPicture::kMaxDecodeMemory);
    jpeg_mem_src(&d->info, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&d->info, TRUE);
    const J_COLOR_SPACE colours = d->info.jpeg_color_space;
    // The colour space is checked from the header before any decompression, so CMYK or YCCK data
    // is never decoded.
    if (colours != JCS_GRAYSCALE && colours != JCS_YCbCr && colours != JCS_RGB) {
        jpeg_destroy_decompress(&d->info);
        *error = "the JPEG picture is not in grey or RGB colours (CMYK?): the pad's screen shows RGB";
        return false;
    }
    // libjpeg's own reading of the header is checked again against the screen, apart from the size
    // Inspect read.
    if (d->info.image_width > maxWidth || d->info.image_height > maxHeight) {
        jpeg_destroy_decompress(&d->info);
        *error = "the JPEG picture is larger than the pad's screen";
        return false;
    }
    jpeg_start_decompress(&d->info);
    // One output row takes width times components bytes, for example 800 x 3 = 2400 for an RGB
    // picture.
    d->row.resize(static_cast<size_t>(d->info.output_width) * static_cast<size_t>(d->info.output_components));
    JSAMPROW rows[1] = {d->row.data()};
    while (d->info.output_scanline < d->info.output_height && d->warnings == 0) jpeg_read_scanlines(&d->info, rows, 1);
    // jpeg_finish_decompress runs only after a clean decode; the struct is destroyed in every
    // case.
    if (d->warnings == 0) jpeg_finish_decompress(&d->info);
    jpeg_destroy_decompress(&d->info);
    if (d->warnings > 0) {
        *error = std::string("the JPEG data is damaged: ") + d->message;
        return false;
    }
    return true;
}

}  // namespace

bool PadPicture::Decodes(const std::string& bytes, int32_t maxWidth, int32_t maxHeight, std::string* error) const {
    // Limits of zero or below are refused before they are cast to uint32_t. Inspect's size is
    // checked against them before any decoding.
    if (maxWidth <= 0 || maxHeight <= 0 || m_width > maxWidth || m_height > maxHeight) {
        *error = "the picture is larger than the pad's screen";
        return false;
    }
    if (m_format == Format::kPng) {
        // The decode state is made on the heap, so it keeps its contents across the longjmp back
        // from a libpng or libjpeg error.
        auto d = std::make_unique<PngDecode>();
        d->bytes = &bytes;
        return DecodePng(d.get(), static_cast<uint32_t>(maxWidth), static_cast<uint32_t>(maxHeight), error);
    }
    auto d = std::make_unique<JpegDecode>();
    return DecodeJpeg(d.get(), bytes, static_cast<uint32_t>(maxWidth), static_cast<uint32_t>(maxHeight), error);
}

std::optional<PadPicture> PadPicture::Inspect(const std::string& bytes, std::string* error) {
    // SOI must be followed directly by the 0xff of the next marker.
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
    // A size of 0, or one beyond INT32_MAX, cannot be stored as the int32_t width and height.
    if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX) {
        *error = "the picture's size cannot be read";
        return std::nullopt;
    }
    return PadPicture(format, static_cast<int32_t>(width), static_cast<int32_t>(height), Sha256Hex(bytes));
}

std::optional<PadPicture> PadPicture::FromBase64(const std::string& text, std::string* bytes, std::string* error) {
    // Every 4 characters decode to 3 bytes, counting padding as bytes. Up to kMaxBytes + 2 is
    // allowed here because at most 2 padding bytes are removed later.
    if (text.size() % 4 != 0 || text.size() / 4 * 3 > kMaxBytes + 2) {
        *error = text.size() % 4 != 0 ? "the picture is not Base64 text"
                                      : "the picture is larger than " + std::to_string(kMaxBytes) + " bytes";
        return std::nullopt;
    }
    // The buffer holds every full group; its padding bytes are cut after decoding.
    bytes->assign(text.size() / 4 * 3, '\0');
    const int decoded =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes->data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // A negative result means the text did not decode as Base64.
    if (decoded < 0) {
        *error = "the picture is not Base64 text";
        return std::nullopt;
    }
    // EVP_DecodeBlock counts the padding as zero bytes.
    size_t padding = 0;
    // Only up to 2 trailing '=' are counted. Example: "QQ==" decodes to 3 bytes, and 2 padding
    // characters leave 1 byte.
    for (size_t i = text.size(); i > 0 && padding < 2 && text[i - 1] == '='; --i) ++padding;
    bytes->resize(static_cast<size_t>(decoded) - padding);
    // The exact size is known only after the padding is removed, so the limit is checked again
    // here.
    if (bytes->size() > kMaxBytes) {
        *error = "the picture is larger than " + std::to_string(kMaxBytes) + " bytes";
        return std::nullopt;
    }
    return Inspect(*bytes, error);
}

std::string PadPicture::Sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // SHA-256 fills 32 of the digest's bytes and size reports that count, so only those are turned
    // into hex.
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    return DocumentHash::ToHex(digest, size);
}

}  // namespace inkwise::evidence
