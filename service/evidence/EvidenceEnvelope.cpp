// EvidenceEnvelope: OpenSSL's CMS functions, with every OpenSSL object owned by a unique_ptr.
#include "EvidenceEnvelope.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <vector>

namespace inkwise::evidence {

namespace {

// One overloaded call operator per OpenSSL type, so Owned<T> frees each object with its own free
// function when it leaves scope.
struct OsslFree {
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, OsslFree>;

Owned<BIO> MemoryOf(const std::string& text) {
    // A read-only memory BIO that reads text's bytes in place, so text must outlive the BIO, as
    // each caller's parameter does.
    return Owned<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// The first queued OpenSSL reason, for a message; clears the queue.
std::string OpenSslReason() {
    // With nothing queued the reason is empty, and the caller's message ends without a
    // parenthesis.
    const unsigned long code = ERR_peek_last_error();
    std::string reason;
    if (code != 0) {
        const char* text = ERR_reason_error_string(code);
        if (text != nullptr) reason = std::string(" (") + text + ")";
    }
    ERR_clear_error();
    return reason;
}

// "certificate 2 (CN=Escrow,O=Example)": which one of the PEM text a message is about.
std::string CertificateName(size_t index, X509* cert) {
    // Numbered from 1 for the reader; the subject, in RFC 2253 form, is capped at 200 characters
    // plus "...", and left out when it cannot be printed.
    std::string name = "certificate " + std::to_string(index + 1);
    Owned<BIO> out(BIO_new(BIO_s_mem()));
    if (out && X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) >= 0) {
        std::string subject = BioText(out.get());
        if (subject.size() > 200) subject = subject.substr(0, 200) + "...";
        if (!subject.empty()) name += " (" + subject + ")";
    }
    ERR_clear_error();
    return name;
}

// A recipient's key must keep the record secret for as long as a dispute may need it, and the
// certificate must allow encryption to it.
bool CheckRecipient(X509* cert, std::string* problem) {
    // X509_cmp_current_time gives a negative value for a time already past and 0 on an error, so a
    // notAfter in the past or unreadable counts as expired.
    if (X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0) {
        *problem = "has expired";
        return false;
    }
    // In the same way, a notBefore still in the future, or unreadable, counts as not valid yet.
    if (X509_cmp_current_time(X509_get0_notBefore(cert)) >= 0) {
        *problem = "is not valid yet";
        return false;
    }
    EVP_PKEY* key = X509_get0_pubkey(cert);
    // A certificate with no readable key gets EVP_PKEY_NONE and is refused with the RSA-or-EC
    // message.
    const int keyType = key != nullptr ? EVP_PKEY_get_base_id(key) : EVP_PKEY_NONE;
    ERR_clear_error();
    if (keyType != EVP_PKEY_RSA && keyType != EVP_PKEY_EC) {
        *problem = "has a key that is neither RSA nor EC";
        return false;
    }
    const int bits = EVP_PKEY_get_bits(key);
    const int minBits = keyType == EVP_PKEY_RSA ? EvidenceEnvelope::kMinRsaBits : EvidenceEnvelope::kMinEcBits;
    if (bits < minBits) {
        *problem = std::string("has an ") + (keyType == EVP_PKEY_RSA ? "RSA" : "EC") + " key of " +
                   std::to_string(bits) + " bits; at least " + std::to_string(minBits) + " are needed";
        return false;
    }
    if (keyType == EVP_PKEY_RSA) {
        BIGNUM* e = nullptr;
        const bool read = EVP_PKEY_get_bn_param(key, "e", &e) == 1;
        // 65537 is 2^16+1, which has 17 bits, so an exponent of 3 (2 bits) is refused; an exponent
        // that cannot be read counts as small.
        const bool small = !read || BN_num_bits(e) < 17;  // below 65537
        BN_free(e);
        ERR_clear_error();
        if (small) {
            *problem = "has an RSA public exponent below 65537";
            return false;
        }
    }
    // Without the extension any use is allowed; with it, the one this key is used for must be there.
    const uint32_t usage = X509_get_key_usage(cert);
    // An RSA recipient gets the content key encrypted to it; an EC recipient derives it by ECDH,
    // hence key agreement.
    const uint32_t needed = keyType == EVP_PKEY_RSA ? KU_KEY_ENCIPHERMENT : KU_KEY_AGREEMENT;
    if (usage != UINT32_MAX && (usage & needed) == 0) {
        *problem = std::string("does not allow ") + (keyType == EVP_PKEY_RSA ? "key encipherment" : "key agreement") +
                   " (its key usage)";
        return false;
    }
    return true;
}

// Every certificate of the PEM text, each checked; false with a message naming the first that is
// refused.
bool ReadRecipients(const std::string& pem, std::vector<Owned<X509>>* certs, std::string* error) {
    // The length is checked before any parsing, so an oversized text is refused without reading a
    // certificate.
    if (pem.size() > EvidenceEnvelope::kMaxCertificateBytes) {
        *error = "the certificate is longer than " + std::to_string(EvidenceEnvelope::kMaxCertificateBytes) + " bytes";
        return false;
    }
    Owned<BIO> in = MemoryOf(pem);
    // Reads certificates one after another until none parses; if the BIO could not be made, none
    // is read and the empty check below answers.
    while (in) {
        Owned<X509> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
        if (!cert) break;
        // Checked before the push: kMaxRecipients certificates are accepted, and one more is
        // refused before any of them is checked.
        if (certs->size() == EvidenceEnvelope::kMaxRecipients) {
            *error = "more than " + std::to_string(EvidenceEnvelope::kMaxRecipients) + " certificates";
            return false;
        }
        certs->push_back(std::move(cert));
    }
    // The read that ended the loop leaves an error queued; it is cleared so it is not taken as the
    // reason for a later failure.
    ERR_clear_error();
    if (certs->empty()) {
        *error = "the certificate is not a PEM X.509 certificate";
        return false;
    }
    // All certificates are read before any is checked; the first refused one, in PEM order, is
    // named.
    for (size_t i = 0; i < certs->size(); ++i) {
        std::string problem;
        if (!CheckRecipient((*certs)[i].get(), &problem)) {
            *error = CertificateName(i, (*certs)[i].get()) + " " + problem;
            return false;
        }
    }
    return true;
}

// Sets RSA-OAEP or the ECDH key derivation on the recipient info that CMS_KEY_PARAM left open.
bool ConfigureRecipient(CMS_RecipientInfo* ri, int keyType, std::string* error) {
    // Without a context there is nothing to configure, and the recipient is refused.
    EVP_PKEY_CTX* ctx = CMS_RecipientInfo_get0_pkey_ctx(ri);
    bool ok = ctx != nullptr;
    // OAEP's hash and MGF1 both use SHA-256; the else branch is EC, the only other type
    // CheckRecipient lets through.
    if (ok && keyType == EVP_PKEY_RSA) {
        ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
             EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
    } else if (ok) {
        ok = EVP_PKEY_CTX_set_ecdh_kdf_md(ctx, EVP_sha256()) > 0;
    }
    if (!ok) *error = "the certificate's key cannot be set up for encryption" + OpenSslReason();
    return ok;
}

}  // namespace

// Reads and checks all certificates, creates an AES-256-GCM authenticated envelope, adds and
// configures each recipient, then encrypts and encodes as DER; *der is written only on success.
bool EvidenceEnvelope::Seal(const std::string& content, const std::string& certPem, std::string* der,
                            std::string* error) {
    std::vector<Owned<X509>> certs;
    if (!ReadRecipients(certPem, &certs, error)) return false;
    Owned<CMS_ContentInfo> cms(CMS_AuthEnvelopedData_create(EVP_aes_256_gcm()));
    for (size_t i = 0; i < certs.size(); ++i) {
        X509* cert = certs[i].get();
        // ReadRecipients leaves at least one certificate, so a failed create is reported through
        // the first recipient's error.
        CMS_RecipientInfo* ri = cms ? CMS_add1_recipient_cert(cms.get(), cert, CMS_KEY_PARAM) : nullptr;
        if (ri == nullptr) {
            *error = CertificateName(i, cert) + " cannot receive an encrypted message" + OpenSslReason();
            return false;
        }
        if (!ConfigureRecipient(ri, EVP_PKEY_get_base_id(X509_get0_pubkey(cert)), error)) {
            *error = CertificateName(i, cert) + ": " + *error;
            return false;
        }
    }
    // The created structure has no place for the content yet: the message carries it.
    CMS_set_detached(cms.get(), 0);
    Owned<BIO> in = MemoryOf(content);
    Owned<BIO> out(BIO_new(BIO_s_mem()));
    // CMS_BINARY passes content through byte for byte, without MIME line-ending conversion.
    if (!in || !out || CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY) != 1 ||
        i2d_CMS_bio(out.get(), cms.get()) != 1) {
        *error = "encryption failed" + OpenSslReason();
        return false;
    }
    *der = BioText(out.get());
    return true;
}

// Reads the key, parses the DER message, then decrypts with the key alone; with no certificate
// given, CMS_decrypt tries the message's recipients against it.
bool EvidenceEnvelope::Open(const std::string& der, const std::string& keyPem, std::string* content, std::string* error,
                            bool* authenticated) {
    Owned<BIO> keyIn = MemoryOf(keyPem);
    Owned<EVP_PKEY> key(keyIn ? PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) {
        *error = "the key is not a PEM private key" + OpenSslReason();
        return false;
    }
    Owned<BIO> in = MemoryOf(der);
    Owned<CMS_ContentInfo> cms(in ? d2i_CMS_bio(in.get(), nullptr) : nullptr);
    if (!cms) {
        *error = "the file is not a CMS message" + OpenSslReason();
        return false;
    }
    Owned<BIO> out(BIO_new(BIO_s_mem()));
    // One message covers both a key that fits no recipient and a changed message.
    if (!out || CMS_decrypt(cms.get(), key.get(), nullptr, nullptr, out.get(), CMS_BINARY) != 1) {
        *error = "decryption failed: the key does not fit or the message was changed" + OpenSslReason();
        return false;
    }
    *content = BioText(out.get());
    // authenticated may be null; it is true only for AuthEnvelopedData, so a plain enveloped
    // message that decrypts reports false.
    if (authenticated != nullptr)
        *authenticated = OBJ_obj2nid(CMS_get0_type(cms.get())) == NID_id_smime_ct_authEnvelopedData;
    return true;
}

}  // namespace inkwise::evidence
