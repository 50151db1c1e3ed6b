// The CMS envelope against the openssl program as the independent decrypter.
#include "EvidenceEnvelope.h"
#include "EvidenceTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace inkwise::evidence;
using namespace evidencetest;

class Envelope : public ::testing::TestWithParam<const char*> {};

// Sealed to an RSA or an EC certificate: openssl decrypts it to the same bytes, and so does Open
// with the key; one flipped bit anywhere in the message makes both fail; another key opens nothing.
TEST_P(Envelope, OpensslDecryptsAndDetectsAFlippedBit) {
    ScratchDir dir;
    MakeCertificate(GetParam(), dir.Path("cert.pem"), dir.Path("key.pem"));
    MakeCertificate(GetParam(), dir.Path("other-cert.pem"), dir.Path("other-key.pem"));
    std::string content = "{\"record\": \"the pen's samples\"}\n";
    for (int i = 0; i < 5000; ++i) content += char('a' + i % 26);
    std::string der, error;
    ASSERT_TRUE(EvidenceEnvelope::Seal(content, ReadFile(dir.Path("cert.pem")), &der, &error)) << error;
    WriteFile(dir.Path("record.p7m"), der);

    const std::string decrypt = "openssl cms -decrypt -inform DER -recip '" + dir.Path("cert.pem") + "' -inkey '" +
                                dir.Path("key.pem") + "' -in '";
    std::string output;
    ASSERT_EQ(RunCommand(decrypt + dir.Path("record.p7m") + "' 2>/dev/null", &output), 0);
    EXPECT_EQ(output, content);
    // What openssl sees: authenticated enveloped data with AES-256-GCM, and the key transport or
    // agreement the envelope promises.
    ASSERT_EQ(RunCommand("openssl cms -cmsout -print -inform DER -in '" + dir.Path("record.p7m") + "'", &output), 0);
    EXPECT_NE(output.find("aes-256-gcm"), std::string::npos) << output;
    EXPECT_NE(output.find(std::string(GetParam()) == "rsa" ? "rsaesOaep" : "dhSinglePass-stdDH-sha256kdf-scheme"),
              std::string::npos)
        << output;

    std::string opened;
    ASSERT_TRUE(EvidenceEnvelope::Open(der, ReadFile(dir.Path("key.pem")), &opened, &error)) << error;
    EXPECT_EQ(opened, content);
    EXPECT_FALSE(EvidenceEnvelope::Open(der, ReadFile(dir.Path("other-key.pem")), &opened, &error));

    // A bit in the encrypted content (near the end: the ciphertext) and one in the tag (last bytes).
    for (size_t at : {der.size() - 2000, der.size() - 3}) {
        std::string changed = der;
        changed[at] = static_cast<char>(changed[at] ^ 0x10);
        WriteFile(dir.Path("changed.p7m"), changed);
        EXPECT_NE(RunCommand(decrypt + dir.Path("changed.p7m") + "' >/dev/null 2>&1"), 0) << at;
        EXPECT_FALSE(EvidenceEnvelope::Open(changed, ReadFile(dir.Path("key.pem")), &opened, &error)) << at;
    }
}

INSTANTIATE_TEST_SUITE_P(RsaAndEc, Envelope, ::testing::Values("rsa", "ec"));

TEST(EnvelopeErrors, RefusesWhatCannotReceiveIt) {
    ScratchDir dir;
    MakeCertificate("ed25519", dir.Path("ed.pem"), dir.Path("ed-key.pem"));
    MakeCertificate("ec", dir.Path("ec.pem"), dir.Path("ec-key.pem"));
    const std::string ec = ReadFile(dir.Path("ec.pem"));
    std::string cut = ec;
    cut.erase(cut.size() / 2, 40);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "not a PEM X.509 certificate"},
        {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "not a PEM X.509 certificate"},
        {cut, "not a PEM X.509 certificate"},
        {ReadFile(dir.Path("ec-key.pem")), "not a PEM X.509 certificate"},
        {ReadFile(dir.Path("ed.pem")), "neither RSA nor EC"},
        {std::string(EvidenceEnvelope::kMaxCertificateBytes + 1, 'A'), "longer than"},
    };
    for (const auto& [pem, reason] : cases) {
        std::string der, error;
        EXPECT_FALSE(EvidenceEnvelope::Seal("content", pem, &der, &error)) << pem.substr(0, 40);
        EXPECT_NE(error.find(reason), std::string::npos) << error;
    }
    std::string der, error, content;
    EXPECT_FALSE(EvidenceEnvelope::Open("not DER", ReadFile(dir.Path("ec-key.pem")), &content, &error));
    EXPECT_NE(error.find("not a CMS message"), std::string::npos) << error;
}

}  // namespace

namespace {

// The demo page's sample certificate and the key published for it belong together and are valid.
TEST(EnvelopeSample, DemoCertificateOpensWithThePublishedKey) {
    const std::string certificate = evidencetest::ReadFile(INKWISE_SAMPLE_CERT);
    std::string der, error, content;
    ASSERT_TRUE(inkwise::evidence::EvidenceEnvelope::Seal("sample", certificate, &der, &error)) << error;
    ASSERT_TRUE(inkwise::evidence::EvidenceEnvelope::Open(der, evidencetest::ReadFile(INKWISE_SAMPLE_KEY), &content, &error))
        << error;
    EXPECT_EQ(content, "sample");
    EXPECT_NE(certificate.find("SAMPLE CERTIFICATE"), std::string::npos);
}

}  // namespace
