// The pad's reception of reports, its JSON requests, capture, evaluation and faults.
#include "PadDevice.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include <json/json.h>

#include "PadCodec.h"
#include "PadDeviceFiles.h"

namespace padsim {

namespace {

// Older messages are dropped once the history passes this count.
constexpr size_t kMaxHistory = 1000;  // host messages kept for the snapshot
constexpr size_t kLogTextMax = 300;   // characters of a message shown in the log

// A message as one readable log line: control characters and runs of blanks become one blank,
// long texts are cut.
std::string readable(const std::string& text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        // Characters below 0x20 count as blanks even where isspace says no, so every control byte
        // collapses into the single blank of its run.
        bool isBlank = std::isspace(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) < 0x20;
        if (isBlank) {
            if (!blank) out.push_back(' ');
            blank = true;
            continue;
        }
        blank = false;
        // The cut is checked only before a non-blank character, so the line keeps up to 300
        // characters and then names the original size. A 500-byte text ends in "... (500 bytes)".
        if (out.size() >= kLogTextMax) {
            out += "... (" + std::to_string(text.size()) + " bytes)";
            return out;
        }
        out.push_back(c);
    }
    return out;
}

std::string hex16(uint16_t v) {
    char b[8];
    // Always four uppercase digits, e.g. 171 gives "0x00AB".
    std::snprintf(b, sizeof b, "0x%04X", v);
    return b;
}

}  // namespace

// Calling optionsChanged here builds the first signature. options is held by reference, so the
// loop's settings must outlive the device.
PadDevice::PadDevice(PadHost& host, const Options& options) : m_host(host), m_options(options) { optionsChanged(); }

PadDevice::~PadDevice() = default;

void PadDevice::log(const std::string& line) { m_host.log(line); }

void PadDevice::logReport(const char* direction, const uint8_t* report, size_t n) {
    // Reports are logged only in verbose mode, and only when long enough to hold a header.
    if (!m_options.verbose || n < wire::kHeaderSize) return;
    wire::Header h = wire::readHeader(report);
    log(std::string(direction) + " report cmd=" + std::to_string(h.cmdId) + " flag=" + hex16(h.flag) +
        " len=" + std::to_string(h.length) + " crc=" + hex16(h.checksum) + " off=" + std::to_string(h.offset));
}

void PadDevice::optionsChanged() {
    const std::array<int, 4> shape = {m_options.signWidth, m_options.signHeight, m_options.pressureLevel,
                                      m_options.sampleRate};
    // The signature is rebuilt only when one of the four settings changed or none was built yet.
    if (shape == m_signatureShape && !m_signature.empty()) return;
    m_signatureShape = shape;
    m_signature = makeSignature(shape[0], shape[1], shape[2], shape[3]);
    // A signature being written, or scheduled to start, restarts at once. m_nextSample indexes the
    // old vector and must not carry over.
    if (m_signing || m_signTimer) {
        log("   signature started again for the new area, pressure scale or rate");
        startSigning(0);
    }
}

// ---- connections and reports ----

void PadDevice::connected(int connection) {
    // emplace leaves an existing assembler in place if the same connection id is announced twice.
    m_assemblers.emplace(connection, wire::MessageAssembler(static_cast<size_t>(m_options.maxMessageSize)));
}

void PadDevice::disconnected(int connection) { m_assemblers.erase(connection); }

void PadDevice::receive(int connection, const uint8_t* datagram, size_t n) {
    ++m_reportsReceived;
    wire::HostReport report;
    wire::ReportError err = wire::parseHostReport(datagram, n, &report);
    // The report header follows the first byte of the datagram, which is skipped for the log.
    if (n >= 1 + wire::kHeaderSize) logReport("<-", datagram + 1, n - 1);
    if (err != wire::ReportError::None) {
        ++m_reportsDropped;
        std::string what = std::string("<- dropped a ") + std::to_string(n) + "-byte write: " + wire::toString(err);
        // Only writes of the full output report size add the header's command id and offset to the
        // log line.
        if (n == wire::kOutputReportSize)
            what += " (cmd " + std::to_string(report.header.cmdId) + ", offset " +
                    std::to_string(report.header.offset) + ")";
        log(what);
        return;
    }
    // File data reports skip reassembly and go straight to the incoming file, whichever connection
    // wrote them.
    if (report.header.flag & wire::kFlagFileData) {
        fileData(report);
        return;
    }
    auto it = m_assemblers.find(connection);
    // A report on a connection that was never announced is ignored without being counted as
    // dropped.
    if (it == m_assemblers.end()) return;
    std::string text, why;
    bool fileLayer = false;
    switch (it->second.add(report, &text, &fileLayer, &why)) {
        case wire::MessageAssembler::Result::Incomplete:
            return;
        case wire::MessageAssembler::Result::Dropped:
            ++m_reportsDropped;
            log("<- dropped a report: " + why);
            return;
        case wire::MessageAssembler::Result::Complete:
            // The whole message is dispatched under the command id of the report that completed
            // it.
            dispatch(report.header.cmdId, text, fileLayer);
            return;
    }
}

void PadDevice::dispatch(uint16_t cmdId, const std::string& text, bool fileLayer) {
    auto msg = std::make_shared<HostMessage>();
    msg->cmdId = cmdId;
    msg->fileLayer = fileLayer;
    msg->text = text;
    m_messages.push_back(std::move(msg));
    // History keeps the newest kMaxHistory messages. They are shared pointers, so a published
    // snapshot keeps the messages it already holds.
    if (m_messages.size() > kMaxHistory)
        m_messages.erase(m_messages.begin(), m_messages.begin() + (m_messages.size() - kMaxHistory));

    log(std::string("<- ") + (fileLayer ? "file " : "") + "cmd=" + std::to_string(cmdId) + " " + readable(text));
    Json::Value v;
    // A message that is not a JSON object is still kept in history and logged, but nothing answers
    // it.
    if (!parseObject(text, &v)) {
        log("   not a JSON object: ignored");
        return;
    }
    std::string func = memberText(v, "func");
    if (fileLayer)
        handleFileMessage(func, v);
    else
        handleRequest(func, v);
}

void PadDevice::handleRequest(const std::string& func, const Json::Value& request) {
    // Every request is counted by its "func", including unknown ones and an empty name.
    ++m_requests[func];
    if (func == "GetDeviceStatus") {
        reply(func, "0");
    } else if (func == "GetDeviceInfo") {
        getDeviceInfo();
    } else if (func == "SetCmdToDevice") {
        setCmdToDevice(request);
    } else if (func == "SetDeviceInfo") {
        setDeviceInfo(request);
    } else if (func == "SetDesktopPic") {
        setDesktopPic(request);
    } else if (func == "SetEvaluateCmd") {
        setEvaluateCmd(request);
    } else if (func == "close_all_operate") {
        closeAllOperate();
    } else {
        log("   unknown request \"" + func + "\": no answer");
    }
}

void PadDevice::handleFileMessage(const std::string& func, const Json::Value& message) {
    if (func == "file_info") {
        fileInfo(message);
    } else if (func == "file_stop") {
        fileStop(message);
    } else if (func == "file_info_result") {
        outgoingInfoResult(message);
    } else if (func == "file_result") {
        outgoingResult(message);
    } else {
        log("   unknown file-layer message \"" + func + "\": ignored");
    }
}

// ---- requests ----

void PadDevice::getDeviceInfo() {
    Json::Value r(Json::objectValue);
    r["func"] = "GetDeviceInfo";
    r["ret"] = "0";
    // Until a SetDeviceInfo arrives, the identity comes from the options, so a later set of the
    // options still shows through.
    r["VendorName"] = m_infoSet ? m_vendorName : m_options.vendorName;
    r["ProductName"] = m_infoSet ? m_productName : m_options.productName;
    r["serial"] = m_infoSet ? m_serial : m_options.serial;
    r["PressureLevel"] = std::to_string(m_options.pressureLevel);
    r["DeviceType"] = m_options.deviceType;
    r["SignWidth"] = std::to_string(m_options.signWidth);
    r["SignHeight"] = std::to_string(m_options.signHeight);
    r["PCode"] = m_options.pcode;
    r["Manufacturer"] = m_options.manufacturer;
    r["SampleRate"] = std::to_string(m_options.sampleRate);
    send(r, false);
}

void PadDevice::setCmdToDevice(const Json::Value& request) {
    // memberNumber reads "flag" given as a string or a number. A missing flag reads as 0 and
    // switches capture off.
    long long flag = memberNumber(request, "flag");
    switch (flag) {
        case 1:
            m_capturing = true;
            // With autoSign, capture on also schedules the built-in signature after
            // captureStartDelayMs.
            if (m_options.autoSign) startSigning(m_options.captureStartDelayMs);
            log("   capture on");
            break;
        case 0:
        case 3:
        case 4:
            // Flags 0, 3 and 4 all end capture; the log line appears only when something was
            // running.
            if (m_capturing || m_signing) log("   capture off");
            m_capturing = false;
            stopSigning();
            break;
        case 2:
            log("   screen cleared");
            break;
        default:
            log("   flag " + std::to_string(flag) + ": nothing to do");
            break;
    }
    // Every flag, known or not, is answered with ret "0".
    reply("SetCmdToDevice", "0");
}

void PadDevice::setDeviceInfo(const Json::Value& request) {
    // The first SetDeviceInfo copies the option values, so members it leaves out keep what
    // GetDeviceInfo showed before.
    if (!m_infoSet) {
        m_vendorName = m_options.vendorName;
        m_productName = m_options.productName;
        m_serial = m_options.serial;
        m_infoSet = true;
    }
    // Only members that are present change; the pad takes them as given.
    if (request.isMember("serial")) m_serial = memberText(request, "serial");
    if (request.isMember("VendorName")) m_vendorName = memberText(request, "VendorName");
    if (request.isMember("ProductName")) m_productName = memberText(request, "ProductName");
    reply("SetDeviceInfo", "0");
}

void PadDevice::setDesktopPic(const Json::Value& request) {
    std::string format = memberText(request, "format");
    auto picture = std::make_shared<Picture>();
    std::string problem;
    // Checks run in order and the first failure names the problem: format, then Base64, then
    // emptiness, then content.
    if (format != "1" && format != "2" && format != "3" && format != "4") {
        problem = "unknown format \"" + format + "\"";
    } else if (!base64Decode(memberText(request, "imgbase64"), &picture->data)) {
        problem = "\"imgbase64\" is not Base64";
    } else if (picture->data.empty()) {
        problem = "empty picture";
    } else if (m_options.checkPictureContent && sniffImageFormat(picture->data) != format) {
        problem = "the picture's bytes are not of format " + format;
    }
    if (!problem.empty()) {
        log("   picture refused: " + problem);
        // Each refusal answers ret "12" and keeps the picture stored before.
        reply("SetDesktopPic", "12");
        return;
    }
    picture->format = format;
    log("   picture stored: format " + format + ", " + std::to_string(picture->data.size()) + " bytes");
    // The stored picture is replaced, not changed in place, so a snapshot holding the old one
    // still sees it whole.
    m_picture = std::move(picture);
    reply("SetDesktopPic", "0");
}

void PadDevice::setEvaluateCmd(const Json::Value& request) {
    // A new evaluation replaces a pending one and cancels its timer.
    cancelEvaluation();
    m_evaluationPending = true;
    log("   evaluation shown: flag " + memberText(request, "flag") + ", timeout " + memberText(request, "timeout") +
        " s, " + memberText(request, "num") + " choices");
    Json::Value ack(Json::objectValue);
    ack["func"] = "SetEvaluateCmd";
    ack["flag"] = "0";
    ack["ret"] = "0";
    // The user sees the prompt once it is acknowledged; the choice follows from then.
    send(ack, false, [this] {
        // This runs after the ack went out, was suppressed, or was sent late by a fault. The
        // pending check matters because close_all_operate can cancel the evaluation during a late
        // ack. A negative evaluateDelayMs leaves the answer to the control command "choose".
        if (m_evaluationPending && m_options.evaluateDelayMs >= 0) {
            m_evaluationTimer = m_host.schedule(m_options.evaluateDelayMs, [this] {
                m_evaluationTimer = 0;
                chooseEvaluation(m_options.evaluateChoice);
            });
        }
    });
}

void PadDevice::chooseEvaluation(int choice) {
    // Both the timer and the "choose" command arrive here. Without a pending evaluation nothing is
    // sent.
    if (!m_evaluationPending) {
        log("   no evaluation is pending");
        return;
    }
    // Clearing the pending state first makes a second choice for the same prompt be refused.
    cancelEvaluation();
    ++m_evaluationsAnswered;
    Json::Value r(Json::objectValue);
    r["func"] = "SetEvaluateCmd";
    r["flag"] = "1";
    r["ret"] = "0";
    r["choice"] = std::to_string(choice);
    // The answer uses flag "1"; the acknowledgement sent by setEvaluateCmd uses flag "0".
    send(r, false);
}

void PadDevice::cancelEvaluation() {
    if (m_evaluationTimer) m_host.cancel(m_evaluationTimer);
    m_evaluationTimer = 0;
    m_evaluationPending = false;
}

void PadDevice::closeAllOperate() {
    m_capturing = false;
    stopSigning();
    cancelEvaluation();
    // A running file transfer to the host is failed too.
    if (m_outgoing) failOutgoing("cancelled by close_all_operate");
    reply("close_all_operate", "0");
}

// ---- capture ----

void PadDevice::startSigning(int delayMs) {
    // Restarting cancels any earlier start. m_signing turns true only when the timer fires, so a
    // pending start shows only through m_signTimer.
    stopSigning();
    m_signTimer = m_host.schedule(delayMs, [this] {
        m_signTimer = 0;
        m_signing = true;
        m_nextSample = 0;
        // Sample times count from this moment.
        m_signStartMs = m_host.nowMs();
        log("   writing the signature (" + std::to_string(m_signature.size()) + " samples)");
        streamTick();
    });
}

void PadDevice::stopSigning() {
    if (m_signTimer) m_host.cancel(m_signTimer);
    m_signTimer = 0;
    m_signing = false;
}

// Sends every group of samples that is due, then sleeps until the next group is. A group is
// samplesPerMessage samples, cut short by a pen lift.
void PadDevice::streamTick() {
    // A samplesPerMessage below 1 is taken as 1.
    const size_t per = static_cast<size_t>(std::max(1, m_options.samplesPerMessage));
    int64_t elapsed = m_host.nowMs() - m_signStartMs;
    while (m_nextSample < m_signature.size()) {
        size_t end = m_nextSample;
        // A group ends after `per` samples or at the first zero-pressure sample, which it
        // includes. With per 4 and pressures 5,5,0,5, the first group holds three samples.
        while (end < m_signature.size() && end - m_nextSample < per) {
            if (m_signature[end++].pressure == 0) break;
        }
        // A group is due at the time of its last sample. With 100 ms elapsed and a last sample at
        // 140 ms, the timer is set for 40 ms.
        int64_t due = m_signature[end - 1].timeMs;
        if (due > elapsed) {
            m_signTimer = m_host.schedule(static_cast<int>(due - elapsed), [this] {
                m_signTimer = 0;
                streamTick();
            });
            return;
        }
        sendSamples(m_nextSample, end);
        m_nextSample = end;
    }
    // This point is reached only when every sample has been sent.
    m_signing = false;
    ++m_signaturesWritten;
    log("   signature written");
}

void PadDevice::sendSamples(size_t from, size_t to) {
    Json::Value info(Json::arrayValue);
    for (size_t i = from; i < to; ++i) {
        Json::Value s(Json::objectValue);
        s["x"] = std::to_string(m_signature[i].x);
        s["y"] = std::to_string(m_signature[i].y);
        s["pressure"] = std::to_string(m_signature[i].pressure);
        // "-1" marks pen samples. press() sends a button code with zero coordinates and pressure
        // instead.
        s["btnId"] = "-1";
        info.append(s);
    }
    Json::Value m(Json::objectValue);
    m["func"] = "TouchInfo";
    m["info"] = info;
    m_samplesSent += static_cast<int64_t>(to - from);
    ++m_touchMessagesSent;
    send(m, false);
}

void PadDevice::press(int code) {
    Json::Value b(Json::objectValue);
    b["x"] = "0";
    b["y"] = "0";
    b["pressure"] = "0";
    b["btnId"] = std::to_string(code);
    Json::Value m(Json::objectValue);
    m["func"] = "TouchInfo";
    m["info"].append(b);
    log("button " + std::to_string(code) + " pressed");
    ++m_buttonsSent;
    ++m_touchMessagesSent;
    send(m, false);
    // Clear (2) keeps capture running; confirm (3) and cancel (4) end it.
    if (code == 3 || code == 4) {
        // Confirm or cancel on the pad ends the writing.
        m_capturing = false;
        stopSigning();
    }
}

void PadDevice::sign() {
    log("sign requested");
    startSigning(0);
}

void PadDevice::unplugged() {
    // Assemblers are reset rather than erased because the connections stay open.
    for (auto& a : m_assemblers) a.second.reset();
    // Replies held back by a fault are cancelled so none go out after the unplug.
    for (uint64_t id : m_lateTimers) m_host.cancel(id);
    m_lateTimers.clear();
    m_capturing = false;
    stopSigning();
    cancelEvaluation();
    // The incoming file is dropped without an answer, while an outgoing one is failed.
    m_incoming.reset();
    if (m_outgoing) failOutgoing("unplugged");
}

// ---- sending ----

uint16_t PadDevice::nextCmdId() {
    // Ids run from 1 to 65535 and wrap to 1, skipping 0.
    m_cmdId = static_cast<uint16_t>(m_cmdId + 1);
    if (m_cmdId == 0) m_cmdId = 1;
    return m_cmdId;
}

bool PadDevice::takeFault(const std::string& func, Fault* out) {
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        // The first armed fault matching the name or "*" wins, in the order the faults were armed.
        if (it->func != func && it->func != "*") continue;
        *out = *it;
        // A positive count is used up and the fault removed at zero. A count of 0 is never
        // consumed and stays until cleared.
        if (it->count > 0 && --it->count == 0) m_faults.erase(it);
        return true;
    }
    return false;
}

void PadDevice::reply(const std::string& func, const std::string& ret, bool fileLayer, std::function<void()> then) {
    Json::Value r(Json::objectValue);
    r["func"] = func;
    r["ret"] = ret;
    send(r, fileLayer, std::move(then));
}

void PadDevice::send(const Json::Value& message, bool fileLayer, std::function<void()> then) {
    std::string func = memberText(message, "func");
    std::string text = compactJson(message);
    Fault fault;
    if (!takeFault(func, &fault)) {
        transmit(func, text, fileLayer, nullptr);
        if (then) then();
        return;
    }
    switch (fault.kind) {
        case FaultKind::NoReply:
            log("-> fault: \"" + func + "\" not sent: " + readable(text));
            // then() still runs, so what follows the message, such as the evaluation timer,
            // proceeds as if it had been sent.
            if (then) then();
            return;
        case FaultKind::LateReply: {
            log("-> fault: \"" + func + "\" held back " + std::to_string(fault.arg) + " ms");
            // The callback must erase its own timer id, which exists only after schedule returns,
            // so the id is shared through a pointer filled in afterwards.
            auto id = std::make_shared<uint64_t>(0);
            *id = m_host.schedule(fault.arg, [this, func, text, fileLayer, then, id] {
                m_lateTimers.erase(*id);
                transmit(func, text, fileLayer, nullptr);
                if (then) then();
            });
            m_lateTimers.insert(*id);
            return;
        }
        case FaultKind::NotJson:
            // The body is replaced with fixed non-JSON text but is framed normally.
            transmit(func, "<<" + func + " reply that is not JSON", fileLayer, &fault);
            break;
        default:
            // Wrong checksum and wrong size go through transmit, which spoils the first report.
            transmit(func, text, fileLayer, &fault);
            break;
    }
    if (then) then();
}

void PadDevice::transmit(const std::string& func, const std::string& text, bool fileLayer, const Fault* fault) {
    uint16_t id = nextCmdId();
    std::vector<wire::Bytes> reports = wire::buildMessage(id, fileLayer ? wire::kFlagFileLayer : 0,
                                                          reinterpret_cast<const uint8_t*>(text.data()), text.size());
    std::string note;
    if (fault && fault->kind == FaultKind::BadCrc) {
        // Only the first report's checksum is flipped (XOR 0x5A5A); the other reports stay intact.
        uint8_t* sum = &reports[0][wire::kChecksumAt];
        wire::putBE16(sum, static_cast<uint16_t>(wire::getBE16(sum) ^ 0x5A5A));
        note = " [fault: wrong checksum]";
    } else if (fault && fault->kind == FaultKind::WrongSize) {
        // The size is clamped to 1 through 65535. resize truncates the report or pads it with zero
        // bytes.
        reports[0].resize(static_cast<size_t>(std::clamp(fault->arg, 1, 65535)), 0);
        note = " [fault: first report " + std::to_string(reports[0].size()) + " bytes]";
    } else if (fault && fault->kind == FaultKind::NotJson) {
        note = " [fault: not JSON]";
    }
    log(std::string("-> ") + (fileLayer ? "file " : "") + "cmd=" + std::to_string(id) + " " + readable(text) + note);
    for (const auto& r : reports) {
        logReport("->", r.data(), r.size());
        m_host.broadcast(r);
    }
    m_reportsSent += static_cast<int64_t>(reports.size());
    ++m_messagesSent;
    (void)func;
}

void PadDevice::sendMessage(const std::string& text, bool fileLayer) {
    Json::Value v;
    std::string func = parseObject(text, &v) ? memberText(v, "func") : std::string();
    Fault fault;
    // A matching no-reply or late fault is used up here, but the text still goes out unchanged.
    bool hit = takeFault(func, &fault) && fault.kind != FaultKind::NoReply && fault.kind != FaultKind::LateReply;
    transmit(func, text, fileLayer, hit ? &fault : nullptr);
}

void PadDevice::sendRaw(const wire::Bytes& datagram) {
    // Raw datagrams skip framing, faults and the message count.
    log("-> raw datagram of " + std::to_string(datagram.size()) + " bytes");
    m_host.broadcast(datagram);
    ++m_reportsSent;
}

void PadDevice::addFault(const Fault& fault) {
    static const char* names[] = {"no reply", "late reply", "wrong checksum", "wrong size", "not JSON"};
    // A count of 0 is logged as "until cleared", matching takeFault.
    log("fault armed: " + std::string(names[static_cast<int>(fault.kind)]) + " for \"" + fault.func + "\"" +
        (fault.count ? " x" + std::to_string(fault.count) : " until cleared"));
    m_faults.push_back(fault);
}

void PadDevice::clearFaults() {
    m_faults.clear();
    log("faults cleared");
}

// ---- snapshot ----

void PadDevice::fill(Snapshot* s) const {
    // Messages and the picture are shared pointers; the snapshot shares them rather than copying
    // their content.
    s->requests = m_requests;
    s->messages = m_messages;
    s->reportsReceived = m_reportsReceived;
    s->reportsDropped = m_reportsDropped;
    s->reportsSent = m_reportsSent;
    s->messagesSent = m_messagesSent;
    s->vendorName = m_infoSet ? m_vendorName : m_options.vendorName;
    s->productName = m_infoSet ? m_productName : m_options.productName;
    s->serial = m_infoSet ? m_serial : m_options.serial;
    s->picture = m_picture;
    s->capturing = m_capturing;
    // A signature whose start is still scheduled already counts as signing.
    s->signing = m_signing || m_signTimer != 0;
    s->signaturesWritten = m_signaturesWritten;
    s->samplesSent = m_samplesSent;
    s->touchMessagesSent = m_touchMessagesSent;
    s->buttonsSent = m_buttonsSent;
    s->evaluationPending = m_evaluationPending;
    s->evaluationsAnswered = m_evaluationsAnswered;
    s->files = m_files;
    s->fileStops = m_fileStops;
    s->lossReportsSent = m_lossReportsSent;
    s->outgoing = m_outgoingInfo;
    s->faults = m_faults;
}

}  // namespace padsim
