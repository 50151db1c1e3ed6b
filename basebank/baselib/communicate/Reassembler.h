// Reassembly of the reports received from the pad: a state machine without locks or I/O.
//
// One checked-or-not 1024-byte report (no report id) goes in; one outcome comes out: nothing
// yet (a JSON report was taken), a complete message, a block of file data to store, a loss (the
// run was broken and is abandoned), or a drop (the report is not taken and nothing changes).
// The owner serialises every call (the link's consumer thread under its reception lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Reassembler {
public:
    // Largest application or file-layer JSON message taken. The offset field would allow 4 GiB;
    // the pad's messages are small, and a run that grows past this is abandoned rather than held
    // in memory.
    static constexpr uint64_t kMaxMessageSize = 16u * 1024 * 1024;

    // What the file side expects, as the acceptance rules need it.
    struct FileView {
        bool open = false;         // an announced file is open for its data
        uint64_t startOffset = 0;  // offset of its first data report (0 when none is announced)
        bool lossPending = false;  // a broken reception is recorded: its resume may start anywhere
    };

    enum class Outcome { kNone, kMessage, kFileBlock, kLoss, kDrop };
    struct Result {
        Outcome outcome = Outcome::kNone;
        bool runStarted = false;  // the report started a run: a recorded loss is forgotten
        // kMessage: the whole message (valid until the next call; TakeMessage keeps it longer);
        // kFileBlock: the report's data.
        const unsigned char* data = nullptr;
        size_t length = 0;
        bool fileLayer = false;  // kMessage: addressed to the file layer
        bool last = false;       // kFileBlock: carries the last-report flag
        uint64_t runBytes = 0;   // kFileBlock: data of the run so far, this block included;
                                 // kLoss: data of the broken file run (0 for a JSON run)
        bool fileLost = false;   // kLoss: an open file is closed by it, the pad is owed a loss report
        std::string why;         // kDrop, kLoss: what was wrong (for the log); may be empty
    };

    Reassembler() = default;
    Reassembler(const Reassembler&) = delete;
    Reassembler& operator=(const Reassembler&) = delete;

    // Checks and takes one report. The report is modified (its checksum field zeroed).
    // Invariant: a run's reports are of one kind (JSON or file data), carry its command id and
    // have offsets growing by their data with no gap; file data offsets count from the
    // announced start offset.
    Result Feed(unsigned char* report, const FileView& file);
    // Ends the current run (the file side completed or closed it). Keeps buffers for reuse.
    void Reset();
    // Moves a multi-report message just returned into out (swapping buffers, so neither side
    // allocates once warm); a message carried by one report stays in that report.
    // REQUIRES: the last Feed returned kMessage.
    void TakeMessage(std::vector<unsigned char>* out) {
        if (m_messageInReport) return;
        out->swap(m_message);
        m_message.clear();
    }

    bool InRun() const { return m_inRun; }
    bool FileRun() const { return m_inRun && m_fileRun; }
    uint64_t RunBytes() const { return m_runBytes; }

private:
    struct Header {
        uint16_t cmdId;
        uint16_t flag;
        uint16_t length;
        uint32_t offset;
    };
    // Reads the header and checks length, checksum and offset alignment.
    static bool Check(unsigned char* report, Header* h, std::string* why);
    // Both end the run and fill r as a loss (every path of Feed returns its one result object,
    // so that the compiler builds it in place).
    void Loss(bool fileLost, std::string why, Result* r);
    // A report out of sequence ends the run. It closes a file being received: in its own run,
    // or announced and waiting while a JSON run broke (the breaking report is dropped, and may
    // be the file's first). Either way the pad must hear of the loss to resume; a file whose
    // run has not begun has received nothing: the JSON run's count is not the file's.
    void BreakRun(const FileView& file, std::string why, Result* r);
    // Takes a JSON report of the run into r (a message when it completes one).
    void TakeJson(unsigned char* report, const Header& h, Result* r);

    bool m_inRun = false;
    bool m_fileRun = false;  // the run is file data (else a JSON message)
    uint16_t m_cmdId = 0;
    uint64_t m_runBytes = 0;               // data taken in the run
    std::vector<unsigned char> m_message;  // a JSON run's data; capacity kept across runs
    bool m_messageInReport = false;        // the last message was carried by one report
};
