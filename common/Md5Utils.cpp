// MD5 digests (RFC 1321) of files, as 32 lowercase hexadecimal characters.
#include "Md5Utils.h"

#include "Owners.h"

#include <openssl/evp.h>

#include <memory>

namespace {
// The context is freed on every return path, the early failures included.
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

constexpr size_t kChunk = 8192;
}  // namespace

std::string Md5Utils::md5file(const char* path) {
    if (path == nullptr) return std::string();
    FilePtr f(fopen(path, "rb"));
    if (!f) return std::string();
    // The file is closed by FilePtr once the stream overload returns.
    return md5file(f.get());
}

std::string Md5Utils::md5file(FILE* stream) {
    if (stream == nullptr) return std::string();
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return std::string();
    unsigned char buf[kChunk];
    size_t n;
    // Read in 8 KiB chunks until fread returns 0, which both end of file and a read error do.
    while ((n = fread(buf, 1, sizeof buf, stream)) > 0) {
        EVP_DigestUpdate(ctx.get(), buf, n);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // For MD5, len is 16, which the loop below turns into 32 hex characters.
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        // High nibble first: the byte 0xa5 gives "a5".
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    return hex;
}
