// Reassembly of received reports: the acceptance rules, JSON messages and file runs.
#include "Reassembler.h"

#include "HidReportFormat.h"
#include "HidTools.h"

#include <cstdarg>
#include <cstdio>

using namespace hidreport;

namespace {

__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...) {
    char text[160];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    return text;
}

unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

bool Reassembler::Check(unsigned char* report, Header* h, std::string* why) {
    // Received reports come without the report id.
    h->cmdId = HidTools::GetCmdId(false, report);
    h->flag = HidTools::GetFlag(false, report);
    h->length = HidTools::GetLength(false, report);
    const uint16_t checkSum = HidTools::GetCheckSum(false, report);
    h->offset = static_cast<uint32_t>(HidTools::GetOffset(false, report));
    // A length outside 12..1024 cannot describe a report: dropped before the CRC, which would
    // otherwise cover bytes outside the report.
    if (h->length < kMinLength || h->length > kMaxLength) {
        *why = Format("hid_read length=%d out of range  nCmdId=%d  offset=%lu", h->length, h->cmdId,
                      static_cast<unsigned long>(h->offset));
        return false;
    }
    HidTools::SetCheckSum(false, report, 0, false);  // the CRC covers the header with this field zero
    const uint16_t crc = HidTools::CRC16_USB(report, h->length);
    if (checkSum != crc || h->offset % kDataSize != 0) {
        *why = Format("hid_read checkSum=%d  crc=%d  offset=%lu", checkSum, crc, static_cast<unsigned long>(h->offset));
        return false;
    }
    return true;
}

void Reassembler::Reset() {
    m_inRun = false;
    m_fileRun = false;
    m_cmdId = 0;
    m_runBytes = 0;
    m_message.clear();
}

void Reassembler::Loss(bool fileLost, std::string why, Result* r) {
    r->outcome = Outcome::kLoss;
    r->fileLost = fileLost;
    r->runBytes = m_runBytes;
    r->why = std::move(why);
    Reset();
}

void Reassembler::BreakRun(const FileView& file, std::string why, Result* r) {
    if (!m_fileRun) m_runBytes = 0;
    Loss(file.open, std::move(why), r);
}

Reassembler::Result Reassembler::Feed(unsigned char* report, const FileView& file) {
    Header h;
    Result r;
    if (!Check(report, &h, &r.why)) {
        r.outcome = Outcome::kDrop;
        return r;
    }
    const bool fileData = (h.flag & kFlagFileData) != 0;
    if (m_inRun) {
        // A report of the other kind breaks the run: a JSON message and file data never share
        // one byte count.
        if (!fileData) {
            if (!m_fileRun && h.cmdId == m_cmdId && h.offset == m_runBytes) {
                TakeJson(report, h, &r);
                return r;
            }
            BreakRun(file,
                     Format("jsondata:: m_nCurCmdId =%d nCmdId=%d m_nCurDataSize=%llu  nOffset=%lu", m_cmdId, h.cmdId,
                            U(m_runBytes), static_cast<unsigned long>(h.offset)),
                     &r);
            return r;
        }
        if (m_fileRun && h.cmdId == m_cmdId && h.offset == m_runBytes + file.startOffset) {
            m_runBytes += h.length - kHeaderSize;
            r.outcome = Outcome::kFileBlock;
        } else {
            BreakRun(file,
                     Format("bindata::m_nCurCmdId =%d nCmdId=%d m_nCurDataSize + start_offset=%llu  nOffset=%lu",
                            m_cmdId, h.cmdId, U(m_runBytes + file.startOffset), static_cast<unsigned long>(h.offset)),
                     &r);
            return r;
        }
    } else {
        // Idle: only a report that can start a run is taken.
        if (!fileData) {
            if (h.offset != 0) {  // continuation without a start
                r.outcome = Outcome::kDrop;
                return r;
            }
        } else if (!file.lossPending && h.offset != file.startOffset) {
            r.why = Format("bindata_first::startOffset != nOffset:%llu:%lu", U(file.startOffset),
                           static_cast<unsigned long>(h.offset));
            // An accepted file still waiting for its first report gets data from further on: the
            // reports before it were lost. Reporting the loss (nothing received past the start)
            // lets the pad resume at once; staying silent would leave the transfer to the pad's
            // time-out. The link is in order, so reports of an earlier run never come after an
            // announcement.
            if (file.open && h.offset > file.startOffset) {
                Loss(true, std::move(r.why), &r);
                return r;
            }
            r.outcome = Outcome::kDrop;
            return r;
        }
        m_inRun = true;
        m_cmdId = h.cmdId;
        m_fileRun = fileData;
        m_runBytes = 0;
        m_message.clear();
        r.runStarted = true;
        if (!fileData) {
            TakeJson(report, h, &r);
            return r;
        }
        m_runBytes = h.length - kHeaderSize;
        r.outcome = Outcome::kFileBlock;
    }
    r.data = report + kDataAreaOffset;
    r.length = h.length - kHeaderSize;
    r.last = (h.flag & kFlagLast) != 0;
    r.runBytes = m_runBytes;
    return r;
}

void Reassembler::TakeJson(unsigned char* report, const Header& h, Result* out) {
    Result& r = *out;
    const size_t n = h.length - kHeaderSize;
    const bool last = (h.flag & kFlagLast) != 0;
    if (last && m_runBytes == 0) {
        // The whole message is in this report: handed out from the report, no copy needed.
        Reset();
        if (n > 0) {
            r.outcome = Outcome::kMessage;
            r.data = report + kDataAreaOffset;
            r.length = n;
            r.fileLayer = (h.flag & kFlagFileLayer) != 0;
            m_messageInReport = true;
        }
        return;
    }
    if (m_runBytes + n > kMaxMessageSize) {
        Loss(false, Format("jsondata:: message longer than %llu bytes abandoned", U(kMaxMessageSize)), &r);
        return;
    }
    m_message.insert(m_message.end(), report + kDataAreaOffset, report + kDataAreaOffset + n);
    m_runBytes += n;
    if (!last) return;
    if (!m_message.empty()) r.outcome = Outcome::kMessage;
    r.data = m_message.data();
    r.length = m_message.size();
    r.fileLayer = (h.flag & kFlagFileLayer) != 0;
    m_messageInReport = false;
    // The run ends; the message stays in m_message until the next call or TakeMessage.
    m_inRun = false;
    m_fileRun = false;
    m_cmdId = 0;
    m_runBytes = 0;
}
