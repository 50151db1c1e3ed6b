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

// Every certificate of the PEM text is a recipient: an escrow (RSA) and the integrator (EC) each
// open the record with the openssl program.
TEST(EnvelopeRecipients, EachCertificateOfThePemOpensIt) {
    ScratchDir dir;
    MakeCertificate("rsa", dir.Path("escrow.pem"), dir.Path("escrow-key.pem"));
    MakeCertificate("ec", dir.Path("integrator.pem"), dir.Path("integrator-key.pem"));
    const std::string both = ReadFile(dir.Path("escrow.pem")) + ReadFile(dir.Path("integrator.pem"));
    std::string der, error;
    ASSERT_TRUE(EvidenceEnvelope::Seal("the record", both, &der, &error)) << error;
    WriteFile(dir.Path("record.p7m"), der);
    for (const char* who : {"escrow", "integrator"}) {
        std::string output;
        EXPECT_EQ(RunCommand("openssl cms -decrypt -inform DER -recip '" + dir.Path(std::string(who) + ".pem") +
                                 "' -inkey '" + dir.Path(std::string(who) + "-key.pem") + "' -in '" +
                                 dir.Path("record.p7m") + "' 2>&1",
                             &output),
                  0)
            << who << ": " << output;
        EXPECT_EQ(output, "the record") << who;
    }
}

// Keys too weak to keep a record secret for years, and certificates that do not allow encryption,
// are refused by name, also when another certificate of the text is fine.
TEST(EnvelopeRecipients, RefusesWeakAndUnsuitableCertificatesByName) {
    ScratchDir dir;
    MakeCertificate("rsa", dir.Path("good.pem"), dir.Path("good-key.pem"));
    const std::string req = "openssl req -x509 -nodes -days 30 ";
    const std::string d = dir.Path("");
    struct Case {
        const char* name;
        std::string commands;  // write <name>.pem
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"rsa1024", req + "-newkey rsa:1024 -keyout " + d + "k1 -subj /CN=rsa1024 -out " + d + "rsa1024.pem",
         "has an RSA key of 1024 bits; at least 2048 are needed"},
        {"rsa-e3",
         "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_pubexp:3 -out " + d +
             "k2 && " + req + "-key " + d + "k2 -subj /CN=rsa-e3 -out " + d + "rsa-e3.pem",
         "exponent below 65537"},
        {"ec112",
         "openssl ecparam -name secp112r1 -genkey -noout -out " + d + "k3 && " + req + "-key " + d +
             "k3 -subj /CN=ec112 -out " + d + "ec112.pem",
         "has an EC key of 112 bits; at least 256 are needed"},
        {"sign-only",
         req + "-newkey rsa:2048 -keyout " + d +
             "k4 -subj /CN=sign-only -addext keyUsage=critical,digitalSignature -out " + d + "sign-only.pem",
         "does not allow key encipherment"},
        {"ec-sign-only",
         req + "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout " + d +
             "k5 -subj /CN=ec-sign-only -addext keyUsage=digitalSignature -out " + d + "ec-sign-only.pem",
         "does not allow key agreement"},
        {"expired",
         "cd " + d +
             " && touch index.txt && echo 01 > serial && printf 'default_ca=d\\n[d]\\ndatabase=index.txt\\n"
             "new_certs_dir=.\\nserial=serial\\ndefault_md=sha256\\npolicy=p\\n[p]\\ncommonName=supplied\\n' > ca.cnf "
             "&& "
             "openssl req -new -nodes -newkey rsa:2048 -keyout k6 -subj /CN=expired -out r.csr && openssl ca -batch "
             "-config ca.cnf -selfsign -keyfile k6 -in r.csr -startdate 20200101000000Z -enddate 20200201000000Z "
             "-out expired.pem",
         "has expired"},
    };
    for (const Case& c : cases) {
        std::string output;
        ASSERT_EQ(RunCommand("(" + c.commands + ") 2>&1", &output), 0) << c.name << ": " << output;
        const std::string weak = ReadFile(dir.Path(std::string(c.name) + ".pem"));
        std::string der, error;
        // Second in the text: the message names it as certificate 2, with its subject.
        EXPECT_FALSE(EvidenceEnvelope::Seal("content", ReadFile(dir.Path("good.pem")) + weak, &der, &error)) << c.name;
        EXPECT_EQ(error.rfind(std::string("certificate 2 (CN=") + c.name + ") ", 0), 0u) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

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
    ASSERT_TRUE(
        inkwise::evidence::EvidenceEnvelope::Open(der, evidencetest::ReadFile(INKWISE_SAMPLE_KEY), &content, &error))
        << error;
    EXPECT_EQ(content, "sample");
    EXPECT_NE(certificate.find("SAMPLE CERTIFICATE"), std::string::npos);
}

}  // namespace
