// EvidenceEnvelope: a record encrypted to the integrator's certificate as a CMS message.
#pragma once

#include <string>

namespace inkwise::evidence {

// CMS AuthEnvelopedData (RFC 5083) in DER: the content encrypted with AES-256-GCM under a fresh
// key, which goes to the certificate's key by RSA-OAEP (SHA-256, MGF1 SHA-256) for an RSA key, or
// by ephemeral-static ECDH (X9.63 KDF with SHA-256, AES-256 key wrap) for an EC key. Anyone with
// the certificate's private key opens it, e.g.
//   openssl cms -decrypt -inform DER -recip cert.pem -inkey key.pem -in record.p7m
// GCM's tag makes any change of the message fail the decryption.
class EvidenceEnvelope {
public:
    // Largest certificate text accepted from a page, and most certificates in it.
    static constexpr size_t kMaxCertificateBytes = 64 * 1024;
    static constexpr size_t kMaxRecipients = 8;
    // Weakest keys accepted: RSA (with a public exponent of at least 65537) and EC.
    static constexpr int kMinRsaBits = 2048;
    static constexpr int kMinEcBits = 256;

    // Encrypts content to every X.509 certificate in certPem (e.g. an escrow's and the
    // integrator's): each recipient's key opens it. False with a message for the page in *error,
    // naming the certificate ("certificate 2 (CN=...)"), when the text holds no PEM certificate or
    // a certificate has expired or is not yet valid, its key is neither RSA nor EC, is shorter
    // than kMinRsaBits / kMinEcBits or has an RSA exponent below 65537, or its key usage forbids
    // key encipherment (RSA) or key agreement (EC).
    static bool Seal(const std::string& content, const std::string& certPem, std::string* der, std::string* error);
    // Decrypts der with the PEM private key in keyPem. False with *error when der is no CMS
    // message, the key does not open it or the message was changed.
    // authenticated (when not null) tells whether the message was an AuthEnvelopedData (AES-GCM,
    // as Seal writes), whose tag detects any change; a plain EnvelopedData (AES-CBC, 3DES, made
    // by someone else) also opens, but nothing in it detects a change of the content.
    static bool Open(const std::string& der, const std::string& keyPem, std::string* content, std::string* error,
                     bool* authenticated = nullptr);
};

}  // namespace inkwise::evidence
