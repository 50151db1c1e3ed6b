// DocumentHash: the hash of the document being signed, as a page names it, checked and normalised.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace inkwise::evidence {

// Accepted algorithms (names compared without case, '-' and '_': "SHA-256", "sha256"):
// sha-256, sha-384, sha-512, sha3-256, sha3-384, sha3-512. MD5 and SHA-1 are refused: they no
// longer bind a document.
class DocumentHash {
public:
    // alg and hex value as a page sends them. nullopt with a message for the page in *error when
    // the name is unknown or the value is not hex of the algorithm's length.
    static std::optional<DocumentHash> Parse(const std::string& alg, const std::string& value, std::string* error);
    // Hashes the file at path with alg (a name Parse accepts). nullopt with *error when the name
    // is unknown or the file cannot be read.
    static std::optional<DocumentHash> OfFile(const std::string& alg, const std::string& path, std::string* error);
    // Hashes what fd gives until its end, at most maxBytes (more: nullopt, *error says so); name
    // stands for it in messages. The caller owns fd.
    static std::optional<DocumentHash> OfDescriptor(const std::string& alg, int fd, const std::string& name,
                                                    unsigned long long maxBytes, std::string* error);

    // Canonical name ("sha-256") and lower-case hex value.
    const std::string& Alg() const { return m_alg; }
    const std::string& Hex() const { return m_hex; }

    bool operator==(const DocumentHash& other) const { return m_alg == other.m_alg && m_hex == other.m_hex; }

    // The accepted names, for messages: "sha-256, sha-384, ...".
    static std::string AcceptedNames();
    // Lower-case hex of size bytes.
    static std::string ToHex(const unsigned char* data, size_t size);

private:
    DocumentHash(std::string alg, std::string hex) : m_alg(std::move(alg)), m_hex(std::move(hex)) {}

    std::string m_alg;
    std::string m_hex;
};

}  // namespace inkwise::evidence
