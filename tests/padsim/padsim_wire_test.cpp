// The emulator's framing, codecs and signature against literal vectors and outside oracles.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "Base64Utils.h"
#include "PadCodec.h"
#include "PadSignature.h"
#include "PadTestHost.h"
#include "PadUevent.h"
#include "PadWire.h"

using namespace padsim;
using wire::Bytes;

namespace {

// Reads two hex digits per byte and skips spaces only before a pair, so each space-separated group
// must hold an even number of digits; "0102 0001" gives 01 02 00 01.
Bytes hexBytes(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        while (hex[i] == ' ') ++i;
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The first 12 bytes of a report: cmd (2), flag (2), length (2), checksum (2) and offset (4), all
// big-endian.
Bytes header(const Bytes& report) { return Bytes(report.begin(), report.begin() + 12); }

// A host report: report id 0 in front of an input-report layout.
Bytes asHostReport(const Bytes& input) {
    // Prefixes a zero report id, so a 1024-byte report built by the emulator becomes the 1025
    // bytes that parseHostReport accepts.
    Bytes r(input.size() + 1, 0);
    std::copy(input.begin(), input.end(), r.begin() + 1);
    return r;
}

}  // namespace

// The published check value, and every length and alignment against the bit-at-a-time form (the
// checksum takes several bytes a step, with a tail of single bytes).
TEST(PadWire, CrcCheckValue) {
    const std::string digits = "123456789";
    EXPECT_EQ(0xB4C8, wire::crc16Usb(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()));
    std::mt19937 rng(7);
    Bytes data(1100);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // Starts 1 and 3 move the data off alignment; start 3 with n 1097 ends on the buffer's last
    // byte (3 + 1097 = 1100).
    for (size_t start : {0, 1, 3}) {
        for (size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 12, 1012, 1024, 1097}) {
            EXPECT_EQ(padtest::crcBitwise(&data[start], n), wire::crc16Usb(&data[start], n)) << start << "+" << n;
        }
    }
}

// Headers written out byte by byte from the layout: cmd, flag, length, checksum, offset.
TEST(PadWire, ReportsMatchLiteralBytes) {
    // The length field counts the 12-byte header plus the data, so 2 data bytes give 0x000E = 14.
    Bytes a = wire::buildReport(0x0102, 0x0001, 0, reinterpret_cast<const uint8_t*>("AB"), 2);
    ASSERT_EQ(1024u, a.size());
    EXPECT_EQ(hexBytes("0102 0001 000E 80AB 00000000"), header(a));
    EXPECT_EQ('A', a[12]);
    EXPECT_EQ('B', a[13]);
    EXPECT_EQ(Bytes(1024 - 14, 0), Bytes(a.begin() + 14, a.end())) << "unused data area must be zero";

    const std::string x(1013, 'x');
    // 1013 bytes split into 1012 + 1; flag bit 1 is set only on the last report, and each report's
    // offset is its data's position in the message (0x3F4 = 1012).
    auto two = wire::buildMessage(0x0005, 0, reinterpret_cast<const uint8_t*>(x.data()), x.size());
    ASSERT_EQ(2u, two.size());
    EXPECT_EQ(hexBytes("0005 0000 0400 8868 00000000"), header(two[0]));
    EXPECT_EQ(hexBytes("0005 0001 000D A6D6 000003F4"), header(two[1]));
    EXPECT_EQ('x', two[1][12]);
    EXPECT_EQ(0, two[1][13]);

    const std::string status = R"({"func":"GetDeviceStatus","ret":"0"})";
    auto one = wire::buildMessage(1, 0, reinterpret_cast<const uint8_t*>(status.data()), status.size());
    ASSERT_EQ(1u, one.size());
    // 36 bytes of JSON plus the 12-byte header give length 0x0030 = 48.
    EXPECT_EQ(hexBytes("0001 0001 0030 A610 00000000"), header(one[0]));

    const std::string accepted = R"({"func":"file_info_result","msg":"success","ret":"0"})";
    auto file =
        wire::buildMessage(1, wire::kFlagFileLayer, reinterpret_cast<const uint8_t*>(accepted.data()), accepted.size());
    // The file-layer flag is combined with the last-report bit, giving 0x0201; 53 bytes plus 12
    // give 0x41.
    EXPECT_EQ(hexBytes("0001 0201 0041 63F8 00000000"), header(file[0]));

    // Exactly 1012 bytes: one full report marked last; 2025 bytes: three reports.
    const std::string full(1012, 'f');
    // 1012 bytes exactly fill one report, which is then the last, so there is no empty trailing
    // report.
    auto exact = wire::buildMessage(9, 0, reinterpret_cast<const uint8_t*>(full.data()), full.size());
    ASSERT_EQ(1u, exact.size());
    EXPECT_EQ(hexBytes("0009 0001 0400"), Bytes(exact[0].begin(), exact[0].begin() + 6));
    const std::string three(2025, 't');
    // 2025 = 1012 + 1012 + 1: offsets 0, 1012 (0x3F4) and 2024 (0x7E8), and the last report
    // carries 1 byte (length 0x0D).
    auto parts = wire::buildMessage(9, 0, reinterpret_cast<const uint8_t*>(three.data()), three.size());
    ASSERT_EQ(3u, parts.size());
    EXPECT_EQ(hexBytes("000003F4"), Bytes(parts[1].begin() + 8, parts[1].begin() + 12));
    EXPECT_EQ(hexBytes("0001 000D"), Bytes(parts[2].begin() + 2, parts[2].begin() + 6));
    EXPECT_EQ(hexBytes("000007E8"), Bytes(parts[2].begin() + 8, parts[2].begin() + 12));
}

TEST(PadWire, ParsesLiteralHostReport) {
    // {"func": "GetDeviceInfo"} as the host writes it: report id, header, 25 data bytes.
    const std::string text = R"({"func": "GetDeviceInfo"})";
    // Report id 00, cmd 0x1234, flag 0x0001, length 0x25 = 12 + 25, checksum 0x17BF and offset 0;
    // padded with zeros to 1025 bytes below.
    Bytes r = hexBytes("00 1234 0001 0025 17BF 00000000");
    r.insert(r.end(), text.begin(), text.end());
    r.resize(1025, 0);
    wire::HostReport hr;
    ASSERT_EQ(wire::ReportError::None, wire::parseHostReport(r.data(), r.size(), &hr));
    EXPECT_EQ(0x1234, hr.header.cmdId);
    EXPECT_EQ(0x0001, hr.header.flag);
    EXPECT_EQ(text, std::string(reinterpret_cast<const char*>(hr.data), hr.dataLength));
    // Bytes beyond the length are not covered by the checksum.
    r[1024] = 0xEE;
    EXPECT_EQ(wire::ReportError::None, wire::parseHostReport(r.data(), r.size(), &hr));
}

TEST(PadWire, RejectsBadHostReports) {
    // Indices in the cases below are one past the header layout because byte 0 is the report id: 5
    // and 6 are the length, 7 is the checksum's high byte, and 13 and 14 are the data.
    const Bytes good = asHostReport(wire::buildReport(7, 1, 0, reinterpret_cast<const uint8_t*>("{}"), 2));
    struct Case {
        const char* what;
        std::function<void(Bytes&)> spoil;
        wire::ReportError expected;
    };
    const Case cases[] = {
        {"1024 bytes", [](Bytes& r) { r.pop_back(); }, wire::ReportError::WrongSize},
        {"report id 1", [](Bytes& r) { r[0] = 1; }, wire::ReportError::BadReportId},
        {"length 11", [](Bytes& r) { r[5] = 0, r[6] = 11; }, wire::ReportError::BadLength},
        {"length 1025", [](Bytes& r) { r[5] = 0x04, r[6] = 0x01; }, wire::ReportError::BadLength},
        {"covered data byte flipped", [](Bytes& r) { r[14] ^= 1; }, wire::ReportError::BadChecksum},
        {"checksum flipped", [](Bytes& r) { r[7] ^= 0x80; }, wire::ReportError::BadChecksum},
    };
    for (const auto& c : cases) {
        Bytes r = good;
        c.spoil(r);
        wire::HostReport hr;
        EXPECT_EQ(c.expected, wire::parseHostReport(r.data(), r.size(), &hr)) << c.what;
    }
    // An offset that is not a multiple of 1012, with a checksum that matches it.
    Bytes off = asHostReport(wire::buildReport(7, 1, 5, reinterpret_cast<const uint8_t*>("{}"), 2));
    wire::HostReport hr;
    EXPECT_EQ(wire::ReportError::BadOffset, wire::parseHostReport(off.data(), off.size(), &hr));
}

namespace {

// The parsed bytes stay in *keep, which the caller holds for as long as it uses the returned
// report.
wire::HostReport hostReportOf(const Bytes& input, Bytes* keep) {
    *keep = asHostReport(input);
    wire::HostReport hr;
    EXPECT_EQ(wire::ReportError::None, wire::parseHostReport(keep->data(), keep->size(), &hr));
    return hr;
}

// Feeds reports to the assembler; returns the completed texts in order.
std::vector<std::string> feed(wire::MessageAssembler& a, const std::vector<Bytes>& reports, int* dropped = nullptr) {
    std::vector<std::string> out;
    for (const auto& r : reports) {
        Bytes keep;
        std::string text, why;
        bool fileLayer = false;
        auto res = a.add(hostReportOf(r, &keep), &text, &fileLayer, &why);
        if (res == wire::MessageAssembler::Result::Complete) out.push_back(text);
        if (res == wire::MessageAssembler::Result::Dropped && dropped) ++*dropped;
    }
    return out;
}

std::vector<Bytes> message(uint16_t cmd, const std::string& text) {
    return wire::buildMessage(cmd, 0, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

// 2500 bytes make three reports and 1500 make two.
TEST(PadWire, AssemblesInOrderAndInterleaved) {
    wire::MessageAssembler a;
    const std::string big(2500, 'b'), other(1500, 'o');
    EXPECT_EQ(std::vector<std::string>{big}, feed(a, message(3, big)));

    // Reports of two messages interleaved (sent from two threads) are told apart by command id.
    auto m1 = message(10, big), m2 = message(11, other);
    // m2's last report arrives fourth, before m1's last, so "other" completes first.
    std::vector<Bytes> mixed = {m1[0], m2[0], m1[1], m2[1], m1[2]};
    EXPECT_EQ((std::vector<std::string>{other, big}), feed(a, mixed));
    EXPECT_EQ(0u, a.pending());
}

TEST(PadWire, DropsBrokenSequences) {
    wire::MessageAssembler a;
    const std::string big(3000, 'g');
    // 3000 bytes make three reports at offsets 0, 1012 and 2024.
    auto m = message(20, big);
    int dropped = 0;
    // Middle report lost: the last one is out of sequence and the message is abandoned.
    EXPECT_TRUE(feed(a, {m[0], m[2]}, &dropped).empty());
    EXPECT_EQ(1, dropped);
    EXPECT_EQ(0u, a.pending());
    // A continuation without a start.
    dropped = 0;
    EXPECT_TRUE(feed(a, {m[1]}, &dropped).empty());
    EXPECT_EQ(1, dropped);
    // The next message goes through.
    EXPECT_EQ(std::vector<std::string>{"{}"}, feed(a, message(21, "{}")));
    // A short report that is not the last breaks the rule that only the last may be short.
    Bytes shortFirst = wire::buildReport(22, 0, 0, reinterpret_cast<const uint8_t*>("abc"), 3);
    dropped = 0;
    feed(a, {shortFirst}, &dropped);
    EXPECT_EQ(1, dropped);
    // A message over the size limit is abandoned, and its remaining report dropped with it.
    wire::MessageAssembler small(1500);
    dropped = 0;
    EXPECT_TRUE(feed(small, message(23, big), &dropped).empty());
    EXPECT_EQ(2, dropped);
    EXPECT_EQ(0u, small.pending());
}

// 20 bytes fit in one report, so a single add completes the message.
TEST(PadWire, KeepsTheFileLayerFlag) {
    wire::MessageAssembler a;
    const std::string t = R"({"func":"file_info"})";
    Bytes keep;
    auto r = wire::buildMessage(5, wire::kFlagFileLayer, reinterpret_cast<const uint8_t*>(t.data()), t.size());
    std::string text, why;
    bool fileLayer = false;
    ASSERT_EQ(wire::MessageAssembler::Result::Complete, a.add(hostReportOf(r[0], &keep), &text, &fileLayer, &why));
    EXPECT_TRUE(fileLayer);
    EXPECT_EQ(t, text);
}

TEST(PadCodec, Base64DecodesRfcVectorsAndRefusesJunk) {
    const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                           {"Zg==", "f"},
                                                           {"Zm8=", "fo"},
                                                           {"Zm9v", "foo"},
                                                           {"Zm9vYg==", "foob"},
                                                           {"Zm9vYmE=", "fooba"},
                                                           {"Zm9vYmFy", "foobar"}};
    for (const auto& v : vectors) {
        Bytes out;
        ASSERT_TRUE(base64Decode(v.first, &out)) << v.first;
        EXPECT_EQ(std::string(v.second), std::string(out.begin(), out.end()));
    }
    // Rejected: missing padding, data after '=', too much padding, a newline, a space, padding in
    // the middle and a character outside the standard alphabet.
    for (const char* bad : {"Zg=", "Zg=a", "Z===", "Zm9v\n", "Zm 9", "Zg==Zg==", "Zm9-"}) {
        Bytes out;
        EXPECT_FALSE(base64Decode(bad, &out)) << bad;
    }
    // Round trip with the base library's encoder over every byte value and all remainders.
    std::mt19937 rng(7);
    // Lengths 1, 2 and 3 cover every remainder modulo 3; 256 takes each byte value once.
    for (size_t n : {1u, 2u, 3u, 256u, 1000u}) {
        Bytes in(n);
        for (size_t i = 0; i < n; ++i) in[i] = n == 256 ? static_cast<uint8_t>(i) : static_cast<uint8_t>(rng());
        size_t len = 0;
        // The first call passes no output buffer and only reports the encoded length in len.
        ASSERT_TRUE(Base64Utils::Base64Encode(in.data(), n, nullptr, &len));
        std::string text(len, '\0');
        ASSERT_TRUE(Base64Utils::Base64Encode(in.data(), n, reinterpret_cast<unsigned char*>(&text[0]), &len));
        Bytes out;
        ASSERT_TRUE(base64Decode(text, &out));
        EXPECT_EQ(in, out);
    }
}

TEST(PadCodec, Md5AndImageTypes) {
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", md5Hex(nullptr, 0));
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", md5Hex(reinterpret_cast<const uint8_t*>("abc"), 3));
    // Each format is recognised by its leading signature bytes; unknown content yields an empty
    // string.
    EXPECT_EQ("1", sniffImageFormat(hexBytes("89504E470D0A1A0A0000")));
    EXPECT_EQ("2", sniffImageFormat(hexBytes("FFD8FFE000")));
    EXPECT_EQ("3", sniffImageFormat(Bytes{'G', 'I', 'F', '8', '9', 'a'}));
    EXPECT_EQ("4", sniffImageFormat(Bytes{'B', 'M', 0, 0}));
    EXPECT_EQ("", sniffImageFormat(Bytes{'h', 'e', 'l', 'l', 'o'}));
}

TEST(PadSignature, IsAPlausibleHandwrittenSignature) {
    // The arguments are the area's width and height, the maximum pressure and the sample rate.
    const auto s = makeSignature(800, 480, 2048, 200);
    ASSERT_FALSE(s.empty());
    int strokes = 0, down = 0;
    std::set<int> pressures;
    for (size_t i = 0; i < s.size(); ++i) {
        EXPECT_GT(s[i].x, 0);
        EXPECT_LT(s[i].x, 800);
        EXPECT_GT(s[i].y, 0);
        EXPECT_LT(s[i].y, 480);
        EXPECT_LE(s[i].pressure, 2048);
        if (i) {
            EXPECT_GE(s[i].timeMs, s[i - 1].timeMs);
        }
        // A pressure of 0 marks a pen lift, so the lifts are counted as strokes.
        if (s[i].pressure == 0) {
            ++strokes;
            ASSERT_GT(i, 0u);
            EXPECT_GT(s[i - 1].pressure, 0) << "a lift follows a pen-down sample";
        } else {
            ++down;
            // Dividing by 100 puts pressures into bands, so more than five bands means the
            // pressure really varies.
            pressures.insert(s[i].pressure / 100);
        }
    }
    EXPECT_EQ(0, s.back().pressure) << "the signature ends with the pen lifted";
    EXPECT_GE(strokes, 3);
    EXPECT_GT(pressures.size(), 5u) << "pressure varies along the strokes";
    // Written in a few seconds at 200 samples per second, with pauses between strokes.
    EXPECT_GT(s.back().timeMs, 1500);
    EXPECT_LT(s.back().timeMs, 8000);
    // At 200 samples per second each step is 5 ms; samples alone would end exactly at (samples −
    // 1) × 5, so being past that shows pauses between strokes.
    EXPECT_GT(s.back().timeMs, (down + strokes - 1) * 5) << "pen-up pauses add time";
    // Another area and rate scale it.
    const auto small = makeSignature(400, 240, 512, 100);
    // Half the rate over a smaller area should give about half the samples, within 10% of the
    // larger count.
    EXPECT_NEAR(static_cast<double>(s.size()) / 2, static_cast<double>(small.size()), s.size() * 0.1);
    for (const auto& p : small) EXPECT_LE(p.pressure, 512);
}

TEST(PadUevent, KernelFormOfTheHidrawEvent) {
    const std::string path = defaultUeventDevPath(0x206D, 0x0003);
    // The event is a header line followed by NUL-separated KEY=VALUE fields; 42 becomes the
    // sequence number.
    const std::string e = buildUevent("remove", path, 42);
    const std::string head = e.substr(0, e.find('\0'));
    EXPECT_EQ(0u, head.rfind("remove@/devices/", 0));
    EXPECT_NE(std::string::npos, head.find("/0003:206D:0003.0001/"));
    EXPECT_NE(std::string::npos, head.find("hidraw"));
    EXPECT_EQ('\0', e.back());
    // The strings are built with explicit lengths because the embedded NULs would otherwise end
    // them early; "\0ACTION=remove\0" is 15 bytes.
    EXPECT_NE(std::string::npos, e.find(std::string("\0ACTION=remove\0", 15)));
    EXPECT_NE(std::string::npos, e.find(std::string("\0SUBSYSTEM=hidraw\0", 18)));
    EXPECT_NE(std::string::npos, e.find(std::string("\0SEQNUM=42\0", 11)));
    // Ids appear as four uppercase hex digits after the bus number 0003.
    EXPECT_NE(std::string::npos, defaultUeventDevPath(0x261A, 0x0A02).find("0003:261A:0A02"));
}
