// The pad's side of file transfer: receiving the host's files, sending its own with loss
// recovery.
#include "PadDeviceFiles.h"

#include <algorithm>

#include <json/json.h>

#include "PadCodec.h"

namespace padsim {

namespace {

// pump() keeps sending data reports only while the host's backlog is below this count, so a single
// call stops with up to 64 reports queued.
constexpr size_t kPumpBacklog = 64;  // reports queued before the pad waits for the host
// outgoingResult() fails the transfer once this many resumes have been made, so the ninth loss
// report for one file ends it.
constexpr int kMaxResumes = 8;       // loss reports followed before the pad gives up
// m_files keeps at most this many received files; finishIncoming() erases the oldest first.
constexpr size_t kMaxReceivedFiles = 100;

// Accepts only ASCII digits, with no sign or spaces, and at most 18 of them, so std::stoll in
// fileInfo() cannot overflow. Empty text is rejected.
bool isDecimal(const std::string& s) {
    return !s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host's answers carry "ret" as text, e.g. "0" or "12", not as a number.
Json::Value fileAnswer(const char* func, const char* ret, const char* msg) {
    Json::Value r(Json::objectValue);
    r["func"] = func;
    r["ret"] = ret;
    r["msg"] = msg;
    return r;
}

}  // namespace

// ---- files from the host ----

void PadDevice::fileInfo(const Json::Value& message) {
    // A new file_info always discards the reception in progress, even when the new announcement is
    // then refused.
    if (m_incoming) log("   abandoning the reception of \"" + m_incoming->name + "\"");
    m_incoming.reset();
    auto f = std::make_unique<IncomingFile>();
    f->name = memberText(message, "file_name");
    f->type = memberText(message, "file_type");
    f->md5 = memberText(message, "md5");
    f->isDir = memberNumber(message, "isDir") != 0;
    std::string sizeText = memberText(message, "file_size");
    std::string problem;
    if (f->name.empty()) {
        problem = "no file_name";
    } else if (!isDecimal(sizeText)) {
        problem = "file_size \"" + sizeText + "\" is not a size";
    } else if ((f->size = std::stoll(sizeText)) > m_options.maxFileSize) {
        problem = "larger than " + std::to_string(m_options.maxFileSize) + " bytes";
    } else if (memberNumber(message, "start_offset") != 0) {
        problem = "the pad takes files from the host only whole";
    }
    if (!problem.empty()) {
        log("   file refused: " + problem);
        // m_incoming was reset above, so after a refusal every data report is dropped by
        // fileData() until the next accepted file_info.
        send(fileAnswer("file_info_result", "12", "Invalid paramter!"), true);
        return;
    }
    log("   receiving \"" + f->name + "\": " + std::to_string(f->size) + " bytes, type " + f->type);
    f->data.reserve(static_cast<size_t>(f->size));  // at most maxFileSize: no copying as it grows
    m_incoming = std::move(f);
    send(fileAnswer("file_info_result", "0", "success"), true);
    // A zero-byte file gets no data reports, so it is completed at once with the digest of empty
    // data.
    if (m_incoming && m_incoming->size == 0) finishIncoming();
}

void PadDevice::fileData(const wire::HostReport& report) {
    const wire::Header& h = report.header;
    if (!m_incoming) {
        ++m_reportsDropped;
        log("<- file data cmd=" + std::to_string(h.cmdId) + " off=" + std::to_string(h.offset) +
            " without an announced file: dropped");
        return;
    }
    IncomingFile& f = *m_incoming;
    // The first data report fixes cmdId. Every later one must carry the same cmdId and an offset
    // equal to the bytes already held.
    if (!f.started) {
        f.started = true;
        f.cmdId = h.cmdId;
    }
    // Example: with 1000 bytes held, a report at offset 1500 or with another cmdId breaks the
    // reception. A repeated report at offset 0 breaks it too.
    if (h.cmdId != f.cmdId || h.offset != f.data.size()) {
        ++m_reportsDropped;
        log("<- file data cmd=" + std::to_string(h.cmdId) + " off=" + std::to_string(h.offset) +
            " out of sequence (expected cmd=" + std::to_string(f.cmdId) + " off=" + std::to_string(f.data.size()) +
            "): reception of \"" + f.name + "\" broken");
        // Sent before the reset, because sendLossReport() reads m_incoming for the file's name and
        // type. cur_offset is the count of bytes that arrived in order.
        sendLossReport(f.data.size());
        m_incoming.reset();
        return;
    }
    f.data.insert(f.data.end(), report.data, report.data + report.dataLength);
    // The last flag completes the file even when fewer than size bytes arrived. finishIncoming()
    // then reports a failure through the size check.
    if ((h.flag & wire::kFlagLast) || static_cast<int64_t>(f.data.size()) >= f.size) finishIncoming();
}

void PadDevice::finishIncoming() {
    // Taking ownership leaves m_incoming empty whatever the result, so later data reports are
    // dropped.
    std::unique_ptr<IncomingFile> f = std::move(m_incoming);
    auto rec = std::make_shared<ReceivedFile>();
    rec->name = f->name;
    rec->type = f->type;
    rec->md5 = f->md5;
    rec->isDir = f->isDir;
    std::string actual = md5Hex(f->data.data(), f->data.size());
    // Success needs both an exactly matching digest text and exactly the announced byte count.
    // Otherwise ret is 14.
    rec->md5Ok = actual == f->md5 && static_cast<int64_t>(f->data.size()) == f->size;
    rec->ret = rec->md5Ok ? 0 : 14;
    rec->data = std::move(f->data);
    // f->size is still valid here, because only f->data was moved into rec.
    log("   file \"" + rec->name + "\" received: " + std::to_string(rec->data.size()) + " of " +
        std::to_string(f->size) + " bytes, md5 " +
        (rec->md5Ok ? "ok" : "mismatch (announced \"" + rec->md5 + "\", computed " + actual + ")"));
    m_files.push_back(rec);
    if (m_files.size() > kMaxReceivedFiles) m_files.erase(m_files.begin());
    if (rec->md5Ok)
        send(fileAnswer("file_result", "0", "success"), true);
    else
        send(fileAnswer("file_result", "14", "file received failed or md5 checked failed!"), true);
}

// Reports ret 34 with cur_offset as the bytes received and start_offset always "0". The name and
// type are empty when no reception is in progress.
void PadDevice::sendLossReport(uint64_t received) {
    Json::Value r(Json::objectValue);
    r["func"] = "file_result";
    r["ret"] = "34";
    r["msg"] = "PACKETLOSS";
    r["file_name"] = m_incoming ? m_incoming->name : std::string();
    r["file_type"] = m_incoming ? m_incoming->type : std::string();
    r["cur_offset"] = std::to_string(received);
    r["start_offset"] = "0";
    ++m_lossReportsSent;
    send(r, true);
}

void PadDevice::fileStop(const Json::Value& message) {
    ++m_fileStops;
    log("   file_stop for \"" + memberText(message, "file_name") + "\": ret " + memberText(message, "ret") + ", " +
        memberText(message, "msg"));
    // Only the incoming reception is dropped. A file the pad is sending is not touched.
    if (m_incoming) log("   reception of \"" + m_incoming->name + "\" abandoned");
    m_incoming.reset();
}

// ---- the pad's own files ----

bool PadDevice::sendFile(const SendFileOptions& file, wire::Bytes data, std::string* error) {
    // Only one file of the pad can be in flight at a time; the caller gets the reason.
    if (m_outgoing) {
        *error = "the pad is still sending \"" + m_outgoingInfo.name + "\"";
        return false;
    }
    auto job = std::make_unique<OutgoingJob>();
    job->options = file;
    // rfind gives npos without a slash, and npos + 1 wraps to 0, so the whole path is used.
    // Example: "/tmp/a.png" gives "a.png".
    if (job->options.name.empty()) job->options.name = file.path.substr(file.path.rfind('/') + 1);
    // The digest covers the whole file and is repeated unchanged in every announcement, including
    // resumes.
    job->md5 = md5Hex(data.data(), data.size());
    job->data = std::move(data);
    // Default-constructing m_outgoingInfo clears the previous file's state, offsets and counters.
    m_outgoingInfo = OutgoingFile();
    m_outgoingInfo.name = job->options.name;
    m_outgoingInfo.size = static_cast<int64_t>(job->data.size());
    m_outgoing = std::move(job);
    log("sending file \"" + m_outgoingInfo.name + "\": " + std::to_string(m_outgoingInfo.size) + " bytes, md5 " +
        m_outgoing->md5);
    announceOutgoing();
    return true;
}

// Used both for the first announcement and for each resume. start_offset appears only when
// resuming past offset 0.
void PadDevice::announceOutgoing() {
    OutgoingJob& j = *m_outgoing;
    Json::Value m(Json::objectValue);
    m["func"] = "file_info";
    m["file_name"] = j.options.name;
    m["file_size"] = std::to_string(j.data.size());
    m["isDir"] = j.options.isDir ? "1" : "0";
    m["md5"] = j.md5;
    m["file_type"] = j.options.fileType;
    if (m_outgoingInfo.startOffset > 0) m["start_offset"] = std::to_string(m_outgoingInfo.startOffset);
    m_outgoingInfo.state = OutgoingState::Announced;
    // The callback zeroes the timer before failing, so endOutgoing() does not cancel a timer that
    // has already fired.
    j.timer = m_host.schedule(m_options.fileReplyTimeoutMs, [this] {
        m_outgoing->timer = 0;
        failOutgoing("no file_info_result in time");
    });
    send(m, true);
}

void PadDevice::outgoingInfoResult(const Json::Value& message) {
    if (!m_outgoing || m_outgoingInfo.state != OutgoingState::Announced) {
        log("   no file of the pad is announced: ignored");
        return;
    }
    OutgoingJob& j = *m_outgoing;
    m_host.cancel(j.timer);
    j.timer = 0;
    m_outgoingInfo.lastRet = static_cast<int>(memberNumber(message, "ret"));
    if (m_outgoingInfo.lastRet != 0) {
        failOutgoing("the host refused the file: ret " + std::to_string(m_outgoingInfo.lastRet));
        return;
    }
    m_outgoingInfo.state = OutgoingState::Sending;
    // Each run, including each resume, gets a fresh cmdId, so the host can tell its reports from
    // an earlier run's.
    j.cmdId = nextCmdId();
    j.position = m_outgoingInfo.startOffset;
    // A resume at the file's end has nothing left to send and goes straight to waiting for
    // file_result.
    if (j.position >= static_cast<int64_t>(j.data.size()))
        waitOutgoingResult();
    else
        pump();
}

void PadDevice::pump() {
    while (pumping() && m_host.backlog() < kPumpBacklog) sendNextDataReport();
}

bool PadDevice::pumping() const { return m_outgoing && m_outgoingInfo.state == OutgoingState::Sending; }

// n is a full report or whatever remains. last is set for the report that reaches the end, which
// carries kFlagLast.
void PadDevice::sendNextDataReport() {
    OutgoingJob& j = *m_outgoing;
    const int64_t pos = j.position;
    const size_t n = std::min(wire::kDataSize, j.data.size() - static_cast<size_t>(pos));
    const bool last = pos + static_cast<int64_t>(n) == static_cast<int64_t>(j.data.size());
    wire::Bytes r =
        wire::buildReport(j.cmdId, static_cast<uint16_t>(wire::kFlagFileData | (last ? wire::kFlagLast : 0)),
                          static_cast<uint32_t>(pos), j.data.data() + pos, n);
    // Each fault fires once, on the report whose byte range [pos, pos+n) holds its offset. The
    // done flag stops a repeat after a resume.
    auto hits = [&](int64_t at, bool* done) {
        if (*done || at < pos || at >= pos + static_cast<int64_t>(n)) return false;
        *done = true;
        return true;
    };
    std::string note;
    // A lost report is not broadcast, yet position and bytesSent still advance, so the host sees a
    // gap.
    if (hits(j.options.loseAt, &j.lost)) {
        log("-> fault: file data report at offset " + std::to_string(pos) + " not sent");
    } else {
        if (hits(j.options.garbleAt, &j.garbled)) {
            // The data byte is flipped and the checksum recomputed, so the report passes its
            // checksum and only the digest can reveal the change.
            r[wire::kHeaderSize + static_cast<size_t>(j.options.garbleAt - pos)] ^= 0xFF;
            wire::putBE16(&r[wire::kChecksumAt],
                          wire::computeChecksum(r.data(), static_cast<uint16_t>(wire::kHeaderSize + n)));
            note = " [fault: data byte " + std::to_string(j.options.garbleAt) + " flipped]";
        }
        // Applied after any garbling, so the wrong checksum is derived from the already recomputed
        // one.
        if (hits(j.options.corruptAt, &j.corrupted)) {
            uint8_t* sum = &r[wire::kChecksumAt];
            wire::putBE16(sum, static_cast<uint16_t>(wire::getBE16(sum) ^ 0x5A5A));
            note += " [fault: wrong checksum]";
        }
        if (!note.empty() || m_options.verbose)
            log("-> file data cmd=" + std::to_string(j.cmdId) + " off=" + std::to_string(pos) +
                " len=" + std::to_string(n) + note);
        m_host.broadcast(r);
        ++m_reportsSent;
    }
    j.position += static_cast<int64_t>(n);
    m_outgoingInfo.bytesSent += static_cast<int64_t>(n);
    if (last) waitOutgoingResult();
}

void PadDevice::waitOutgoingResult() {
    OutgoingJob& j = *m_outgoing;
    m_outgoingInfo.state = OutgoingState::WaitingResult;
    log("-> file \"" + j.options.name + "\" sent from offset " + std::to_string(m_outgoingInfo.startOffset) +
        "; waiting for file_result");
    j.timer = m_host.schedule(m_options.fileReplyTimeoutMs, [this] {
        m_outgoing->timer = 0;
        failOutgoing("no file_result in time");
    });
}

// A result is also accepted while still Sending, so a loss report can interrupt the run midway.
void PadDevice::outgoingResult(const Json::Value& message) {
    OutgoingState st = m_outgoingInfo.state;
    if (!m_outgoing || (st != OutgoingState::Sending && st != OutgoingState::WaitingResult)) {
        log("   no file of the pad awaits a result: ignored");
        return;
    }
    OutgoingJob& j = *m_outgoing;
    m_host.cancel(j.timer);
    j.timer = 0;
    int ret = static_cast<int>(memberNumber(message, "ret"));
    m_outgoingInfo.lastRet = ret;
    if (ret == 34) {
        // The resume point must lie within the file and on a report boundary. Offset 0 restarts
        // the whole file, and the file's size means nothing is left.
        int64_t resumeAt = memberNumber(message, "start_offset") + memberNumber(message, "cur_offset");
        if (resumeAt < 0 || resumeAt > static_cast<int64_t>(j.data.size()) ||
            resumeAt % static_cast<int64_t>(wire::kDataSize) != 0) {
            failOutgoing("loss report with an impossible offset " + std::to_string(resumeAt));
        } else if (m_outgoingInfo.resumes >= kMaxResumes) {
            failOutgoing("too many losses");
        } else {
            ++m_outgoingInfo.resumes;
            m_outgoingInfo.startOffset = resumeAt;
            log("   loss report: resuming \"" + j.options.name + "\" at offset " + std::to_string(resumeAt));
            announceOutgoing();
        }
        return;
    }
    // ret 0 counts as success only after the last report. While still Sending it is a failure.
    if (ret == 0 && st == OutgoingState::WaitingResult) {
        m_outgoingInfo.state = OutgoingState::Succeeded;
        log("   file \"" + j.options.name + "\" delivered");
        endOutgoing();
        return;
    }
    failOutgoing("the host answered ret " + std::to_string(ret) +
                 (st == OutgoingState::Sending ? " before the end" : ""));
}

void PadDevice::failOutgoing(const std::string& why) {
    m_outgoingInfo.state = OutgoingState::Failed;
    m_outgoingInfo.error = why;
    log("   file \"" + m_outgoingInfo.name + "\" failed: " + why);
    endOutgoing();
}

// Cancels any pending time-out and drops the job. m_outgoingInfo stays, so its final state and
// error remain readable.
void PadDevice::endOutgoing() {
    if (m_outgoing && m_outgoing->timer) m_host.cancel(m_outgoing->timer);
    m_outgoing.reset();
}

}  // namespace padsim
