// Sequences of received reports straight into the reassembler (no link, no files, no threads).
//
// Input: one byte of file state (bit 0: an announced file is open, bit 1: a loss is recorded),
// a u16 start slot (the announced start offset in reports), then records as ReportRecords.h
// describes. The harness plays the file side as the link does: a file block with the last flag
// ends the run, a loss closes the file.
//
// Checked besides the sanitizers: every message is exactly the unbroken run of valid reports
// the report completes, of its layer; every file block is a valid file-data report whose data
// continue the run at the announced start with no gap, and the run's byte count is the sum of
// its blocks; only a valid report starts a run, completes a message or yields a block; after a
// loss or a drop of an invalid report nothing of the run is left.
#include "FuzzInput.h"
#include "Reassembler.h"
#include "ReportRecords.h"

#include <cstring>
#include <string>
#include <vector>

using namespace hidreport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzin::Input in(data, size);
    Reassembler::FileView file;
    const uint8_t state = in.u8();
    file.open = (state & 1) != 0;
    file.lossPending = (state & 2) != 0;
    file.startOffset = static_cast<uint64_t>(in.u16()) * kDataSize;

    Reassembler reassembler;
    std::vector<fuzzrec::Sent> valid;
    uint64_t fileBytes = 0;  // data of the file run as the harness counts it
    uint16_t cmdId = 1;
    unsigned char report[kReadReportSize];
    while (!in.empty()) {
        fuzzrec::Sent s;
        const bool isValid = fuzzrec::NextRecord(in, &cmdId, report, &s);
        if (isValid) valid.push_back(s);
        const bool wasFileRun = reassembler.FileRun();
        const bool wasInRun = reassembler.InRun();
        const bool lossWas = file.lossPending;
        const Reassembler::Result r = reassembler.Feed(report, file);
        if (r.runStarted) {
            FUZZ_CHECK(isValid);
            file.lossPending = false;
        }
        switch (r.outcome) {
            case Reassembler::Outcome::kMessage: {
                FUZZ_CHECK(isValid && r.length > 0);
                std::string expected;
                FUZZ_CHECK(fuzzrec::CompletedMessage(valid, r.fileLayer, &expected));
                FUZZ_CHECK(std::string(reinterpret_cast<const char*>(r.data), r.length) == expected);
                FUZZ_CHECK(!reassembler.InRun());
                std::vector<unsigned char> taken;
                reassembler.TakeMessage(&taken);
                FUZZ_CHECK(taken.empty() || std::string(taken.begin(), taken.end()) == expected);
                break;
            }
            case Reassembler::Outcome::kFileBlock:
                FUZZ_CHECK(isValid && (s.flag & kFlagFileData) != 0);
                FUZZ_CHECK(std::string(reinterpret_cast<const char*>(r.data), r.length) == s.payload);
                if (r.runStarted) fileBytes = 0;
                FUZZ_CHECK(s.offset == file.startOffset + fileBytes || (r.runStarted && lossWas));
                fileBytes += r.length;
                FUZZ_CHECK(r.runBytes == fileBytes && reassembler.RunBytes() == fileBytes);
                if (r.last) reassembler.Reset();  // the file side ends the file
                break;
            case Reassembler::Outcome::kLoss:
                FUZZ_CHECK(!reassembler.InRun());
                FUZZ_CHECK(!r.fileLost || wasFileRun || file.open);
                file.open = false;  // the file side closes the file
                file.startOffset = 0;
                break;
            case Reassembler::Outcome::kDrop:
                FUZZ_CHECK(!r.runStarted && reassembler.InRun() == wasInRun);
                break;
            case Reassembler::Outcome::kNone:
                FUZZ_CHECK(isValid);
                break;
        }
    }
    return 0;
}
