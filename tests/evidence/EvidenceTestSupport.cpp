// Helpers of the evidence tests.
#include "EvidenceTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace evidencetest {

using namespace inkwise::evidence;

// mkdtemp fills in the six X characters in place and creates the directory. A failure is recorded
// without stopping the test, and construction goes on.
ScratchDir::ScratchDir() {
    char dir[] = "/tmp/inkwise-evidence-XXXXXX";
    if (mkdtemp(dir) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    m_dir = dir;
}

// Removes the directory and all it holds through the shell. The command's exit status is ignored.
ScratchDir::~ScratchDir() { RunCommand("rm -rf '" + m_dir + "'"); }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened gives an empty string, because streaming an unopened buffer
    // copies nothing.
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    // The stream is checked after the write, so a failed open or a failed write both mark the test
    // failed without ending it.
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

int RunCommand(const std::string& command, std::string* output) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string text;
    std::array<char, 65536> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) text.append(buffer.data(), n);
    const int status = pclose(pipe);
    if (output != nullptr) *output = text;
    // pclose gives a wait status, not an exit code. WEXITSTATUS extracts the code, and a process
    // that did not exit normally, such as one ended by a signal, reports -1, the same as a pipe
    // that could not open.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string EncodeBase64(const std::string& bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes: 5 bytes need 8 + 1.
    std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // The returned length excludes the NUL, so the resize drops it.
    text.resize(static_cast<size_t>(n));
    return text;
}

std::string DecodeBase64(const std::string& text) {
    // Only whole four-character groups are decoded; any other length gives an empty result.
    if (text.size() % 4 != 0) return std::string();
    std::string bytes(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::string();
    size_t padding = 0;
    // EVP_DecodeBlock also counts the zero bytes that padding stands for, so each trailing '=' (at
    // most two) is taken off. "YQ==" gives n = 3 and padding 2, leaving one byte.
    for (size_t i = text.size(); i > 0 && padding < 2 && text[i - 1] == '='; --i) ++padding;
    bytes.resize(static_cast<size_t>(n) - padding);
    return bytes;
}

// Any kind other than "ec" or "ed25519" gets a 2048-bit RSA key.
void MakeCertificate(const std::string& kind, const std::string& certPath, const std::string& keyPath) {
    std::string algorithm = "-newkey rsa:2048";
    if (kind == "ec") algorithm = "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
    if (kind == "ed25519") algorithm = "-newkey ed25519";
    // -nodes leaves the key unencrypted. 2>&1 sends openssl's messages into output, which the
    // assertion prints on failure.
    const std::string command = "openssl req -x509 -nodes -days 30 -subj '/CN=Inkwise test recipient' " + algorithm +
                                " -keyout '" + keyPath + "' -out '" + certPath + "' 2>&1";
    std::string output;
    // ASSERT returns from this helper only. The calling test goes on unless it checks for a fatal
    // failure.
    ASSERT_EQ(RunCommand(command, &output), 0) << output;
}

inkwise::evidence::PadIdentity TestPad(int sampleRate) {
    inkwise::evidence::PadIdentity pad;
    pad.deviceType = 1;
    pad.serial = "IW5000000001";
    pad.signWidth = 800;
    pad.signHeight = 480;
    pad.pressureLevels = 2048;
    pad.vendorName = "Inkwise";
    pad.productName = "SP500";
    pad.usbVendorId = 0x206d;
    pad.usbProductId = 0x0003;
    pad.usbManufacturer = "Inkwise GmbH";
    pad.usbProduct = "SP500 Signature Pad";
    pad.usbSerial = "IW5000000001";
    pad.firmware = "1.02";
    pad.sampleRate = sampleRate;
    // With rate 0 the origin stays empty, so an unknown rate claims no source.
    pad.sampleRateOrigin = sampleRate > 0 ? "model" : "";
    pad.activeWidthMm = 108;
    pad.activeHeightMm = 64.8;
    return pad;
}

// Steps run in a fixed order that the format tests count on: one sample, a clear, eight samples, a
// button, then the end time.
CaptureRecord SmallRecord(const std::string& boundSha256) {
    RecordInfo info;
    if (!boundSha256.empty()) {
        std::string error;
        // A value that does not parse fails the test without ending it, and the record stays
        // unbound.
        info.docHash = inkwise::evidence::DocumentHash::Parse("sha-256", boundSha256, &error);
        EXPECT_TRUE(info.docHash) << error;
    }
    info.pad = TestPad();
    info.timeSource = "pad-rate";
    info.origin = "https://shop.example";
    info.productVersion = "0.1.0";
    info.startUnixMs = 1797000000123;
    info.pictures.push_back({std::string(64, 'a'), "png", 800, 480, 1796999999000});
    CaptureRecord record(info);
    record.AppendSample({1, 1, 100, 0});
    // Discards the single sample appended before, so the record shows one clear with one discarded
    // sample, and that sample is not among those kept.
    record.Clear(0, "pad");
    // Pressure 0 marks a lift. The sample at 40 ms is a lift with no stroke before it, so only two
    // strokes are counted.
    const std::vector<RecordSample> samples = {
        {100, 100, 300, 0},  {110, 104, 900, 5},   {120, 110, 1200, 10}, {121, 111, 0, 15},  // stroke
        {121, 111, 0, 40},                                                                   // lone lift
        {300, 200, 500, 80}, {305, 210, 2048, 85}, {306, 212, 0, 90},                        // stroke
    };
    for (const RecordSample& s : samples) record.AppendSample(s);
    // Appended after all eight samples, so its position reads 8.
    record.AppendButton(7, 95);
    record.SetEnd(120);
    return record;
}

namespace {

// Most significant byte first, as PNG stores lengths and CRCs: 13 becomes 00 00 00 0d.
void PutBE32(std::string* out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>((value >> shift) & 0xff));
}

// The length counts only the data, and the CRC covers type plus data. A 13-byte IHDR thus makes a
// 25-byte chunk.
std::string PngChunk(const char* type, const std::string& data) {
    std::string chunk;
    PutBE32(&chunk, static_cast<uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    chunk += body;
    PutBE32(&chunk, static_cast<uint32_t>(
                        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    return chunk;
}

}  // namespace

// The header announces only width x height pixels, but the stream inflates to far more. For 80x48
// the rows take 48 * (1 + 240) = 11568 bytes, and the excess comes on top; zeros at level 9 keep
// the file small.
std::string PngBomb(int width, int height, size_t extraBytes) {
    std::string ihdr;
    PutBE32(&ihdr, static_cast<uint32_t>(width));
    PutBE32(&ihdr, static_cast<uint32_t>(height));
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
    // Each row: filter type 0, then its pixels; then the excess.
    const std::string raw(static_cast<size_t>(height) * (1 + 3 * static_cast<size_t>(width)) + extraBytes, '\0');
    // compressBound sizes the worst case, and packedSize is cut to the real length afterwards.
    // compress2's zlib-wrapped output is the form IDAT data takes.
    std::string packed(compressBound(static_cast<uLong>(raw.size())), '\0');
    uLongf packedSize = static_cast<uLongf>(packed.size());
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                        reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 9),
              Z_OK);
    packed.resize(packedSize);
    return std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", ihdr) + PngChunk("IDAT", packed) +
           PngChunk("IEND", "");
}

// The seed is fixed, so the damaged file is the same on every run.
std::string GarbageScans(const std::string& jpeg) {
    const size_t sos = jpeg.find("\xff\xda");
    EXPECT_NE(sos, std::string::npos);
    // A missing marker is recorded as a failure. A marker too near the end to hold its length also
    // returns the input unchanged.
    if (sos == std::string::npos || sos + 4 > jpeg.size()) return jpeg;
    // The two bytes after the marker give the header length, big-endian and counting themselves:
    // 00 0c means scan data starts at sos + 14.
    const size_t length = (static_cast<unsigned char>(jpeg[sos + 2]) << 8) | static_cast<unsigned char>(jpeg[sos + 3]);
    const size_t start = sos + 2 + length;
    // Everything from the first scan's data up to the last two bytes is overwritten, including any
    // later scan headers of a progressive file.
    const size_t end = jpeg.size() - 2;  // the end marker
    std::string out = jpeg;
    uint32_t seed = 12345;
    for (size_t i = start; i < end; ++i) {
        // A linear congruential step. Using the bits above 16 avoids the short cycles of the low
        // bits.
        seed = seed * 1103515245u + 12345u;
        out[i] = static_cast<char>((seed >> 16) % 0xff);  // never 0xff: no marker
    }
    return out;
}

}  // namespace evidencetest
