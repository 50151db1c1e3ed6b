// Sequences of received reports into the link's acceptance rules, JSON reassembly and file side.
//
// The link is opened on a fake hidapi device without its receive threads (OpenForTest), and each
// report goes straight to HandleReport on this thread, as the consumer thread would pass it. The
// file side's replies are written to the fake device.
//
// Input: records, each describing one 1024-byte report (ReportRecords.h).
//
// Checked besides the sanitizers: every application message delivered is the concatenation of
// the payloads of an unbroken run of valid reports (offsets 0, 1012, ... with one command id, all
// but the last full and unflagged), completed by the report being handled; at most one message per
// report; every report the link writes is well formed.
#include "FakeHid.h"
#include "FixedPaths.h"
#include "FuzzInput.h"
#include "HidReportFormat.h"
#include "HidTools.h"
#include "KDApp.h"
#include "KDDatagramHID.h"
#include "ReportRecords.h"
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

using fuzzrec::Sent;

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

void CheckWrites() {
    for (const auto& w : fakehid::Writes()) FUZZ_CHECK(fuzzrec::WellFormedWrite(w));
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
        Sent s;
        const bool isValid = fuzzrec::NextRecord(in, &cmdId, report, &s);
        if (isValid) valid.push_back(std::move(s));

        const size_t before = app.messages.size();
        link.HandleReport(report);
        FUZZ_CHECK(app.messages.size() <= before + 1);
        if (app.messages.size() == before + 1) {
            // Only a valid report can complete a message, and only the run it ends.
            FUZZ_CHECK(isValid);
            std::string expected;
            FUZZ_CHECK(fuzzrec::CompletedMessage(valid, false, &expected));
            FUZZ_CHECK(app.messages.back() == expected);
        }
    }
    CheckWrites();
    link.Deinit();
    link.RemoveApp(&app);
    FUZZ_CHECK(fakehid::OpenHandles() == 0);

    // Received files land below the fixed directory; scripts/fuzz runs the target with a private
    // /tmp and says so, and only then are they cleared between inputs.
    if (getenv("INKWISE_FUZZ_PRIVATE_TMP") != nullptr)
        nftw(FixedPaths::kReceivedFilesDir, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
