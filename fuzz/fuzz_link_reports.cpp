// Sequences of received reports into the link's acceptance rules, JSON reassembly and file side.
//
// The link is opened on a fake hidapi device without its receive threads (OpenForTest), and each
// report goes straight to HandleReport on this thread, as the consumer thread would pass it. The
// file side's replies are written to the fake device.
//
// Input: records, each describing one 1024-byte report (fields big-endian):
//   ctl        u8   bits 0-1 kind: 0 application JSON, 1 file-layer JSON (0x0200), 2 file data
//                   (0x0100), 3 raw flag (u16 follows); bit 2 last report (0x0001); bit 3 wrong
//                   checksum; bit 4 raw length field (u16 follows, else 12 + n); bit 5 raw offset
//                   (u32 follows, else a u16 slot times 1012); bit 6 new command id (u16 follows,
//                   else the previous record's); bit 7 payload is filler (one u8 seed follows)
//   [flag u16] [cmdId u16] offset u32 | slot u16 [length u16]  n u16 (taken modulo 1013)
//   payload    n bytes (fewer at the end of the input), or the filler seed
//
// Checked besides the sanitizers: every application message delivered is the concatenation of
// the payloads of an unbroken run of valid reports (offsets 0, 1012, ... with one command id, all
// but the last full and unflagged), completed by the report being handled; at most one message per
// report; every report the link writes is well formed.
#include "FakeHid.h"
#include "FuzzInput.h"
#include "HidReportFormat.h"
#include "HidTools.h"
#include "KDApp.h"
#include "KDDatagramHID.h"
#include "baselib.h"

#include <easylogging++.h>
#include <hidapi.h>

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using namespace hidreport;

namespace {

// One report as the harness sees it, independently of the link.
struct Sent {
    uint16_t cmdId = 0;
    uint16_t flag = 0;
    uint32_t offset = 0;
    std::string payload;  // length - 12 bytes from the data area
};

// Runs on this thread (HandleReport delivers synchronously).
class RecordingApp : public KDApp {
public:
    explicit RecordingApp(KDPrese* prese) : KDApp(prese, 1) {}
    void Recv(const unsigned char* data, int length) override {
        FUZZ_CHECK(data != nullptr && length > 0);
        messages.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    }
    void RecvFileData(unsigned short, KDHIDFile* file, int, KDFILEDATATYPE type) override {
        FUZZ_CHECK(file != nullptr);
        FUZZ_CHECK(type >= FILEDATA_RECEIVING && type <= FILEDATA_SUCCESS);
        ++notices;
    }
    std::vector<std::string> messages;
    int notices = 0;
};

uint16_t Crc16Usb(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return static_cast<uint16_t>(~crc);
}

// The message the run of valid reports ending at `valid.back()` carries, or false when that
// report does not complete an application message.
bool CompletedMessage(const std::vector<Sent>& valid, std::string* message) {
    const Sent& last = valid.back();
    if ((last.flag & (kFlagFileData | kFlagFileLayer)) != 0 || (last.flag & kFlagLast) == 0) return false;
    const size_t pieces = last.offset / kDataSize + 1;
    if (pieces > valid.size()) return false;
    message->clear();
    for (size_t j = 0; j < pieces; ++j) {
        const Sent& r = valid[valid.size() - pieces + j];
        if (r.cmdId != last.cmdId || r.offset != j * kDataSize) return false;
        if ((r.flag & kFlagFileData) != 0) return false;
        if (j + 1 < pieces && ((r.flag & kFlagLast) != 0 || r.payload.size() != kDataSize)) return false;
        *message += r.payload;
    }
    return true;
}

void CheckWrites() {
    for (const auto& w : fakehid::Writes()) {
        FUZZ_CHECK(w.size() == kWriteReportSize);
        const uint8_t* r = w.data() + kReportIdSize;
        const uint16_t length = getBE16(r + kLengthOffset);
        FUZZ_CHECK(length > kMinLength && length <= kMaxLength);
        std::vector<uint8_t> copy(r, r + length);
        copy[kCheckSumOffset] = copy[kCheckSumOffset + 1] = 0;
        FUZZ_CHECK(Crc16Usb(copy.data(), length) == getBE16(r + kCheckSumOffset));
        FUZZ_CHECK(getBE32(r + kDataOffsetOffset) % kDataSize == 0);
    }
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Quiet: the library prints and logs a line for most reports.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    KDInitLog();
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::Enabled, "false");
    // In memory when possible (see fuzz_cmdid_file.cpp): every reply takes a command id.
    static char idFile[] = "/dev/shm/inkwise-fuzz-cmdid-XXXXXX";
    int fd = mkstemp(idFile);
    if (fd < 0) {
        memcpy(idFile, "/tmp/inkwise-fuzz-cmdid-XXXXXX", sizeof "/tmp/inkwise-fuzz-cmdid-XXXXXX");
        fd = mkstemp(idFile);
    }
    if (fd < 0) abort();
    close(fd);
    HidTools::SetGlobalCmdIdFileForTest(idFile);
    atexit([] { unlink(idFile); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fakehid::Reset();
    fakehid::AddDevice(0x206D, 0x0003);
    hid_device* dev = hid_open(0x206D, 0x0003, nullptr);
    KDDatagramHID link;
    RecordingApp app(&link);
    link.AddApp(&app);
    FUZZ_CHECK(link.OpenForTest(dev));

    fuzzin::Input in(data, size);
    std::vector<Sent> valid;
    uint16_t cmdId = 1;
    unsigned char report[kReadReportSize];
    while (!in.empty()) {
        const uint8_t ctl = in.u8();
        uint16_t flag = 0;
        switch (ctl & 3) {
            case 0: flag = 0; break;
            case 1: flag = kFlagFileLayer; break;
            case 2: flag = kFlagFileData; break;
            default: flag = in.u16(); break;
        }
        if ((ctl & 3) != 3 && (ctl & 0x04) != 0) flag |= kFlagLast;
        if (ctl & 0x40) cmdId = in.u16();
        const uint32_t offset = (ctl & 0x20) ? in.u32() : static_cast<uint32_t>(in.u16()) * kDataSize;
        const bool rawLength = (ctl & 0x10) != 0;
        const uint16_t lengthField = rawLength ? in.u16() : 0;
        const size_t n = in.u16() % (kDataSize + 1);
        std::string payload;
        if (ctl & 0x80) {
            const uint8_t seed = in.u8();
            payload.resize(n);
            for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(seed + i * 7);
        } else {
            payload = in.bytes(n);
        }
        const uint16_t length = rawLength ? lengthField : static_cast<uint16_t>(kHeaderSize + payload.size());

        memset(report, 0, sizeof report);
        putBE16(report + kCmdIdOffset, cmdId);
        putBE16(report + kFlagOffset, flag);
        putBE16(report + kLengthOffset, length);
        putBE32(report + kDataOffsetOffset, offset);
        memcpy(report + kDataAreaOffset, payload.data(), payload.size());
        const bool lengthOk = length >= kMinLength && length <= kMaxLength;
        if (lengthOk) {
            uint16_t crc = Crc16Usb(report, length);
            if (ctl & 0x08) crc ^= 0x5A5A;
            putBE16(report + kCheckSumOffset, crc);
        }
        const bool isValid = lengthOk && (ctl & 0x08) == 0 && offset % kDataSize == 0;
        if (isValid) {
            Sent s;
            s.cmdId = cmdId;
            s.flag = flag;
            s.offset = offset;
            s.payload.assign(reinterpret_cast<const char*>(report + kDataAreaOffset), length - kHeaderSize);
            valid.push_back(std::move(s));
        }

        const size_t before = app.messages.size();
        link.HandleReport(report);
        FUZZ_CHECK(app.messages.size() <= before + 1);
        if (app.messages.size() == before + 1) {
            // Only a valid report can complete a message, and only the run it ends.
            FUZZ_CHECK(isValid);
            std::string expected;
            FUZZ_CHECK(CompletedMessage(valid, &expected));
            FUZZ_CHECK(app.messages.back() == expected);
        }
    }
    CheckWrites();
    link.Deinit();
    link.RemoveApp(&app);
    FUZZ_CHECK(fakehid::OpenHandles() == 0);

    // Received files land below the fixed directory; scripts/fuzz runs the target with a private
    // /tmp and says so, and only then are they cleared between inputs.
    if (getenv("INKWISE_FUZZ_PRIVATE_TMP") != nullptr) nftw(KD_TMPFILE_DIR, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
