// inkwise-cli evidence verify as a script meets it: every verdict on standard output with its exit
// status, diagnostics on standard error; documents and records that never end or are too long
// refused before they are read; envelopes made by openssl with ciphers that detect no change
// (AES-CBC, 3DES) never called SEALED.
#include "EvidenceEnvelope.h"
#include "EvidenceTestSupport.h"
#include "RecordFormats.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace {

using inkwise::evidence::EvidenceEnvelope;
using inkwise::evidence::RecordFormats;
using namespace evidencetest;

// SHA-256 of "the signed contract\n".
constexpr const char* kContract = "the signed contract\n";

class EvidenceVerify : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFile(dir_.Path("contract.pdf"), kContract);
        std::string hash;
        ASSERT_EQ(RunCommand("sha256sum '" + dir_.Path("contract.pdf") + "'", &hash), 0);
        json_ = RecordFormats::ToJson(SmallRecord(hash.substr(0, 64)));
        WriteFile(dir_.Path("record.json"), json_);
        MakeCertificate("rsa", dir_.Path("cert.pem"), dir_.Path("key.pem"));
    }

    struct Run {
        int status;
        std::string out;
        std::string err;
    };
    // inkwise-cli evidence verify ARGS (a shell's words), at most 60 s (a hang fails, not blocks).
    Run Verify(const std::string& args) {
        Run run;
        run.status = RunCommand("timeout 60 " + std::string(INKWISE_CLI_PROGRAM) + " evidence verify " + args + " 2>'" +
                                    dir_.Path("err") + "'",
                                &run.out);
        run.err = ReadFile(dir_.Path("err"));
        return run;
    }
    std::string Doc() const { return "--doc '" + dir_.Path("contract.pdf") + "' "; }
    std::string Key() const { return "--key '" + dir_.Path("key.pem") + "' "; }

    ScratchDir dir_;
    std::string json_;
};

// Each verdict, its status and its first words on standard output; nothing on standard error.
TEST_F(EvidenceVerify, EveryVerdictOnStandardOutput) {
    std::string der, error;
    ASSERT_TRUE(EvidenceEnvelope::Seal(json_, ReadFile(dir_.Path("cert.pem")), &der, &error)) << error;
    WriteFile(dir_.Path("sealed.p7m"), der);
    std::string changed = der;
    changed[der.size() - 40] = static_cast<char>(changed[der.size() - 40] ^ 0x01);
    WriteFile(dir_.Path("changed.p7m"), changed);
    // Envelopes of a third party, made by openssl: the key opens them, but they detect no change.
    for (const char* cipher : {"aes-256-cbc", "des3"}) {
        ASSERT_EQ(RunCommand(std::string("openssl cms -encrypt -binary -outform DER -") + cipher + " -in '" +
                             dir_.Path("record.json") + "' -out '" + dir_.Path(std::string(cipher) + ".p7m") + "' '" +
                             dir_.Path("cert.pem") + "'"),
                  0);
    }
    WriteFile(dir_.Path("other.pdf"), "another contract\n");
    struct Case {
        const char* name;
        std::string args;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"in the clear", Doc() + "'" + dir_.Path("record.json") + "'", 3, "NOT PROTECTED: "},
        {"the document from standard input",
         "--doc - '" + dir_.Path("record.json") + "' <'" + dir_.Path("contract.pdf") + "'", 3,
         "NOT PROTECTED: standard input matches"},
        {"another document", "--doc '" + dir_.Path("other.pdf") + "' '" + dir_.Path("record.json") + "'", 1,
         "DOES NOT MATCH: "},
        {"sealed by the service", Doc() + Key() + "'" + dir_.Path("sealed.p7m") + "'", 0, "SEALED: "},
        {"the sealed record changed", Doc() + Key() + "'" + dir_.Path("changed.p7m") + "'", 1, "DOES NOT MATCH: "},
        {"AES-CBC", Doc() + Key() + "'" + dir_.Path("aes-256-cbc.p7m") + "'", 3, "NOT PROTECTED against change: "},
        {"3DES", Doc() + Key() + "'" + dir_.Path("des3.p7m") + "'", 3, "NOT PROTECTED against change: "},
    };
    for (const Case& c : cases) {
        const Run run = Verify(c.args);
        EXPECT_EQ(run.status, c.status) << c.name << ": " << run.out << run.err;
        EXPECT_EQ(run.out.rfind(c.says, 0), 0u) << c.name << ": " << run.out;
        EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << c.name << ": one line: " << run.out;
        EXPECT_EQ(run.err, "") << c.name;
    }
}

// AES-CBC has no tag: a flipped bit in its IV changes the record's first bytes unseen by the
// envelope. Whatever the record then says, it is never SEALED.
TEST_F(EvidenceVerify, AChangedCbcEnvelopeIsNeverSealed) {
    ASSERT_EQ(RunCommand("openssl cms -encrypt -binary -outform DER -aes-256-cbc -in '" + dir_.Path("record.json") +
                         "' -out '" + dir_.Path("cbc.p7m") + "' '" + dir_.Path("cert.pem") + "'"),
              0);
    std::string der = ReadFile(dir_.Path("cbc.p7m"));
    // The IV: the OCTET STRING of 16 bytes after the aes-256-cbc OID (2.16.840.1.101.3.4.1.42).
    const std::string oid("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x01\x2a\x04\x10", 13);
    const size_t at = der.find(oid);
    ASSERT_NE(at, std::string::npos);
    for (int bit = 0; bit < 8; ++bit) {
        std::string changed = der;
        changed[at + oid.size() + 15] = static_cast<char>(changed[at + oid.size() + 15] ^ (1 << bit));
        WriteFile(dir_.Path("changed.p7m"), changed);
        const Run run = Verify(Doc() + Key() + "'" + dir_.Path("changed.p7m") + "'");
        EXPECT_NE(run.status, 0) << run.out;
        EXPECT_EQ(run.out.find("SEALED"), std::string::npos) << run.out;
    }
}

// Files that never end or are too long are refused at once, with the reason on standard error;
// a long record that is read keeps the program's memory bounded.
TEST_F(EvidenceVerify, EndlessAndOversizedInputsAreRefusedBeforeTheyAreRead) {
    ASSERT_EQ(::mkfifo(dir_.Path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(RunCommand("truncate -s 65M '" + dir_.Path("huge.json") + "'"), 0);
    const std::string record = "'" + dir_.Path("record.json") + "'";
    struct Case {
        const char* name;
        std::string args;
        const char* says;
    };
    const Case cases[] = {
        {"--doc /dev/zero", "--doc /dev/zero " + record, "/dev/zero is not a regular file"},
        {"--doc a FIFO", "--doc '" + dir_.Path("fifo") + "' " + record, "fifo is not a regular file"},
        {"--doc - from /dev/zero", "--doc - " + record + " </dev/zero", "standard input is longer than 1024 MiB"},
        {"a record from /dev/zero", Doc() + "/dev/zero", "/dev/zero is not a regular file"},
        {"a record that is a FIFO", Doc() + "'" + dir_.Path("fifo") + "'", "fifo is not a regular file"},
        {"a record of 65 MiB", Doc() + "'" + dir_.Path("huge.json") + "'",
         "huge.json is longer than 64 MiB: no record is that long"},
        {"a key from /dev/zero", Doc() + "--key /dev/zero '" + dir_.Path("record.json") + "'", nullptr},
    };
    for (const Case& c : cases) {
        const Run run = Verify(c.args);
        if (c.says == nullptr) {  // a record in the clear needs no key
            EXPECT_EQ(run.status, 3) << c.name << ": " << run.err;
            continue;
        }
        EXPECT_EQ(run.status, 5) << c.name << ": " << run.out << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << ": " << run.err;
        EXPECT_EQ(run.out, "") << c.name;
    }
    // A key that never ends, for a sealed record.
    std::string der, error;
    ASSERT_TRUE(EvidenceEnvelope::Seal(json_, ReadFile(dir_.Path("cert.pem")), &der, &error)) << error;
    WriteFile(dir_.Path("sealed.p7m"), der);
    const Run run = Verify(Doc() + "--key /dev/zero '" + dir_.Path("sealed.p7m") + "'");
    EXPECT_EQ(run.status, 5) << run.err;
    EXPECT_NE(run.err.find("/dev/zero is not a regular file"), std::string::npos) << run.err;

    // 50 MB of samples: read and judged (the copied samples make it inconsistent). The JSON tree
    // costs some 27 times the text, so the 64 MiB cap is what bounds the memory (under 2 GiB).
    const size_t samples = json_.find("\"samples\": [\n");
    ASSERT_NE(samples, std::string::npos) << json_;
    const size_t first = samples + 13;
    const std::string line = json_.substr(first, json_.find('\n', first) + 1 - first);
    std::string big = json_.substr(0, first);
    while (big.size() < 50'000'000) big += line;
    big += json_.substr(first);
    WriteFile(dir_.Path("big.json"), big);
    std::string peakKb;
    const int status =
        RunCommand("/usr/bin/time -f %M -o '" + dir_.Path("rss") + "' " + INKWISE_CLI_PROGRAM + " evidence verify " +
                       Doc() + "'" + dir_.Path("big.json") + "' >/dev/null 2>&1; tail -1 '" + dir_.Path("rss") + "'",
                   &peakKb);
    ASSERT_EQ(status, 0);
    const long peakMb = std::stol(peakKb) / 1024;
    std::printf("a 50 MB record: peak resident memory %ld MB\n", peakMb);
    EXPECT_LT(peakMb, 2048);
}

}  // namespace
