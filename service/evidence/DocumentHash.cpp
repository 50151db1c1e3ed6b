// DocumentHash: algorithm names, hex values and hashing a file with OpenSSL's digests.
#include "DocumentHash.h"

#include <openssl/evp.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace inkwise::evidence {

namespace {

// One row per accepted algorithm; bytes is the digest length, so a valid hex value has twice that
// many digits.
struct Algorithm {
    const char* name;  // canonical, as records write it
    const char* key;   // name without case, '-' and '_'
    const char* opensslName;
    size_t bytes;
};

// AcceptedNames lists the names in this order, and FindAlgorithm tries the keys in this order.
constexpr Algorithm kAlgorithms[] = {
    {"sha-256", "sha256", "SHA256", 32},     {"sha-384", "sha384", "SHA384", 48},
    {"sha-512", "sha512", "SHA512", 64},     {"sha3-256", "sha3256", "SHA3-256", 32},
    {"sha3-384", "sha3384", "SHA3-384", 48}, {"sha3-512", "sha3512", "SHA3-512", 64},
};

// Normalises the name the way key was built: "SHA_256" and "Sha-256" both become "sha256".
// Separators are dropped anywhere, so "sha-3-256" also finds sha3-256; an empty name finds
// nothing.
const Algorithm* FindAlgorithm(const std::string& name) {
    std::string key;
    for (char c : name)
        if (c != '-' && c != '_') key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const Algorithm& a : kAlgorithms)
        if (key == a.key) return &a;
    return nullptr;
}

std::string UnknownAlgorithm(const std::string& name) {
    // The echoed name is cut to 40 characters, so a long page string cannot swell the message.
    return "unknown hash algorithm \"" + name.substr(0, 40) + "\": use one of " + DocumentHash::AcceptedNames();
}

// Deleter for unique_ptr, so the digest context is freed on every early return.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::string DocumentHash::ToHex(const unsigned char* data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // High nibble first: byte 0xa7 gives "a" and then "7".
        hex += kDigits[data[i] >> 4];
        hex += kDigits[data[i] & 0x0f];
    }
    return hex;
}

std::string DocumentHash::AcceptedNames() {
    std::string names;
    // The separator goes before every name but the first.
    for (const Algorithm& a : kAlgorithms) names += (names.empty() ? "" : ", ") + std::string(a.name);
    return names;
}

// Checks run in the order algorithm, characters, length, so the first problem found is the one
// reported; error is written only on failure and must then point somewhere.
std::optional<DocumentHash> DocumentHash::Parse(const std::string& alg, const std::string& value, std::string* error) {
    const Algorithm* a = FindAlgorithm(alg);
    if (a == nullptr) {
        *error = UnknownAlgorithm(alg);
        return std::nullopt;
    }
    std::string hex;
    for (char c : value) {
        // Any non-hex character fails, so a "0x" prefix or a space is refused; case is folded, so
        // "AB" and "ab" give the same value.
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            *error = std::string("the ") + a->name + " value is not hexadecimal";
            return std::nullopt;
        }
        hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // 63 digits for sha-256 give "a sha-256 value has 64 hex digits, not 63"; an empty value fails
    // here with 0.
    if (hex.size() != a->bytes * 2) {
        *error = std::string("a ") + a->name + " value has " + std::to_string(a->bytes * 2) + " hex digits, not " +
                 std::to_string(hex.size());
        return std::nullopt;
    }
    return DocumentHash(a->name, hex);
}

std::optional<DocumentHash> DocumentHash::OfDescriptor(const std::string& alg, int fd, const std::string& name,
                                                       unsigned long long maxBytes, std::string* error) {
    const Algorithm* a = FindAlgorithm(alg);
    if (a == nullptr) {
        *error = UnknownAlgorithm(alg);
        return std::nullopt;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    const EVP_MD* md = EVP_get_digestbyname(a->opensslName);
    if (!ctx || md == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
        *error = std::string("OpenSSL offers no ") + a->name;
        return std::nullopt;
    }
    std::vector<char> buffer(64 * 1024);
    unsigned long long total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A read interrupted by a signal is retried, not reported.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "error reading " + name + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        total += static_cast<unsigned long long>(n);
        // The total is checked before the chunk is hashed, so exactly maxBytes passes and one byte
        // more fails; the message rounds down to whole MiB, so 10485760 shows as 10.
        if (total > maxBytes) {
            *error = name + " is longer than " + std::to_string(maxBytes >> 20) + " MiB";
            return std::nullopt;
        }
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
    }
    // EVP_MAX_MD_SIZE holds the longest digest in the table; size receives the actual length, so
    // the hex has the algorithm's width.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &size);
    return DocumentHash(a->name, ToHex(digest, size));
}

std::optional<DocumentHash> DocumentHash::OfFile(const std::string& alg, const std::string& path, std::string* error) {
    const Algorithm* a = FindAlgorithm(alg);
    if (a == nullptr) {
        *error = UnknownAlgorithm(alg);
        return std::nullopt;
    }
    // The algorithm name is checked first, then the file is opened, and only then is OpenSSL asked
    // for the digest.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path;
        return std::nullopt;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    const EVP_MD* md = EVP_get_digestbyname(a->opensslName);
    if (!ctx || md == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
        *error = std::string("OpenSSL offers no ") + a->name;
        return std::nullopt;
    }
    std::vector<char> buffer(64 * 1024);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read is short and sets eof, but gcount still counts what it got, so those bytes
        // are hashed before the loop ends.
        if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(in.gcount()));
    }
    // bad() tells a read error apart from the normal end, which leaves only eof and fail set.
    if (in.bad()) {
        *error = "error reading " + path;
        return std::nullopt;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &size);
    return DocumentHash(a->name, ToHex(digest, size));
}

}  // namespace inkwise::evidence
