// EvidenceEnvelope: OpenSSL's CMS functions, with every OpenSSL object owned by a unique_ptr.
#include "EvidenceEnvelope.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace inkwise::evidence {

namespace {

struct OsslFree {
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, OsslFree>;

Owned<BIO> MemoryOf(const std::string& text) {
    return Owned<BIO>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// The first queued OpenSSL reason, for a message; clears the queue.
std::string OpenSslReason() {
    const unsigned long code = ERR_peek_last_error();
    std::string reason;
    if (code != 0) {
        const char* text = ERR_reason_error_string(code);
        if (text != nullptr) reason = std::string(" (") + text + ")";
    }
    ERR_clear_error();
    return reason;
}

bool ReadCertificate(const std::string& pem, Owned<X509>* cert, std::string* error) {
    if (pem.size() > EvidenceEnvelope::kMaxCertificateBytes) {
        *error = "the certificate is longer than " + std::to_string(EvidenceEnvelope::kMaxCertificateBytes) + " bytes";
        return false;
    }
    Owned<BIO> in = MemoryOf(pem);
    cert->reset(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!*cert) {
        *error = "the certificate is not a PEM X.509 certificate";
        ERR_clear_error();
        return false;
    }
    if (X509_cmp_current_time(X509_get0_notAfter(cert->get())) <= 0) {
        *error = "the certificate has expired";
        return false;
    }
    if (X509_cmp_current_time(X509_get0_notBefore(cert->get())) >= 0) {
        *error = "the certificate is not valid yet";
        return false;
    }
    return true;
}

// Sets RSA-OAEP or the ECDH key derivation on the recipient info that CMS_KEY_PARAM left open.
bool ConfigureRecipient(CMS_RecipientInfo* ri, int keyType, std::string* error) {
    EVP_PKEY_CTX* ctx = CMS_RecipientInfo_get0_pkey_ctx(ri);
    bool ok = ctx != nullptr;
    if (ok && keyType == EVP_PKEY_RSA) {
        ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
             EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 &&
             EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
    } else if (ok) {
        ok = EVP_PKEY_CTX_set_ecdh_kdf_md(ctx, EVP_sha256()) > 0;
    }
    if (!ok) *error = "the certificate's key cannot be set up for encryption" + OpenSslReason();
    return ok;
}

}  // namespace

bool EvidenceEnvelope::Seal(const std::string& content, const std::string& certPem, std::string* der,
                            std::string* error) {
    Owned<X509> cert;
    if (!ReadCertificate(certPem, &cert, error)) return false;
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    const int keyType = key != nullptr ? EVP_PKEY_get_base_id(key) : EVP_PKEY_NONE;
    if (keyType != EVP_PKEY_RSA && keyType != EVP_PKEY_EC) {
        *error = "the certificate's key is neither RSA nor EC";
        ERR_clear_error();
        return false;
    }

    Owned<CMS_ContentInfo> cms(CMS_AuthEnvelopedData_create(EVP_aes_256_gcm()));
    CMS_RecipientInfo* ri = cms ? CMS_add1_recipient_cert(cms.get(), cert.get(), CMS_KEY_PARAM) : nullptr;
    if (ri == nullptr) {
        *error = "the certificate cannot receive an encrypted message" + OpenSslReason();
        return false;
    }
    if (!ConfigureRecipient(ri, keyType, error)) return false;
    // The created structure has no place for the content yet: the message carries it.
    CMS_set_detached(cms.get(), 0);
    Owned<BIO> in = MemoryOf(content);
    Owned<BIO> out(BIO_new(BIO_s_mem()));
    if (!in || !out || CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY) != 1 ||
        i2d_CMS_bio(out.get(), cms.get()) != 1) {
        *error = "encryption failed" + OpenSslReason();
        return false;
    }
    *der = BioText(out.get());
    return true;
}

bool EvidenceEnvelope::Open(const std::string& der, const std::string& keyPem, std::string* content,
                            std::string* error) {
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
    if (!out || CMS_decrypt(cms.get(), key.get(), nullptr, nullptr, out.get(), CMS_BINARY) != 1) {
        *error = "decryption failed: the key does not fit or the message was changed" + OpenSslReason();
        return false;
    }
    *content = BioText(out.get());
    return true;
}

}  // namespace inkwise::evidence
