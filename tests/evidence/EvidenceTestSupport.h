// Helpers of the evidence tests: a scratch directory, files, running the outside tools that serve
// as oracles (openssl, python3), and small records.
#pragma once

#include "CaptureRecord.h"

#include <string>
#include <vector>

namespace evidencetest {

// A fresh directory below /tmp, removed with the object.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

private:
    std::string m_dir;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// Runs a shell command; its exit status, and its standard output in *output when given.
int RunCommand(const std::string& command, std::string* output = nullptr);

// Base64 (RFC 4648, padded, no line breaks) by OpenSSL's block coder; DecodeBase64 gives an
// empty text for text that is not Base64.
std::string EncodeBase64(const std::string& bytes);
std::string DecodeBase64(const std::string& text);

// Makes a self-signed certificate and its key (PEM) with the openssl program: kind "rsa" (2048
// bits), "ec" (P-256) or "ed25519". Fails the test when openssl refuses.
void MakeCertificate(const std::string& kind, const std::string& certPath, const std::string& keyPath);

// A PNG of width x height RGB pixels whose compressed data holds extraBytes of zeros beyond its
// rows: a decompression bomb behind a valid header, written with zlib's own deflate.
std::string PngBomb(int width, int height, size_t extraBytes);
// The JPEG with the entropy-coded data of its first scan replaced by pseudo-random bytes (no
// markers among them); its headers and end marker stay.
std::string GarbageScans(const std::string& jpeg);

// An 800x480 pad (pressure 0..2048, serial "IW5000000001") with its USB identity, a signing area
// of 108 x 64.8 mm and the given sample rate (0: not known) of origin "model".
inkwise::evidence::PadIdentity TestPad(int sampleRate = 200);

// A record of an 800x480 pad (TestPad) with two strokes (each ending in a lift), a lift that follows no
// stroke, a button press, a clear before them and a picture; bound to the SHA-256 value
// boundSha256 (hex) when it is not empty.
inkwise::evidence::CaptureRecord SmallRecord(const std::string& boundSha256 = "");

}  // namespace evidencetest
