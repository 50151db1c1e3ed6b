// The control channel on the loop: commands, their parsing and the status text.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "PadCodec.h"
#include "PadControl.h"
#include "PadSimImpl.h"

namespace padsim {

namespace {

// Cap on accepted control connections still waiting for their request; acceptControl closes the
// oldest waiting one to make room for each connection beyond this.
constexpr size_t kMaxControlClientsWaiting = 16;

// Parses the whole text as one integer, or returns false and leaves *out untouched. Base 0 takes
// prefixes: "0x10" gives 16, "010" gives 8. Trailing characters fail, so "12ms" is refused.
bool toInt(const std::string& text, long long* out) {
    if (text.empty()) return false;
    // strtoll sets errno only on failure, so it is cleared first; otherwise an ERANGE left by
    // earlier code would reject a valid number.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (*end != '\0' || errno == ERANGE) return false;
    *out = v;
    return true;
}

// Parses "fail FUNC [MODE [ARG]] [--count N]".
bool parseFault(const std::vector<std::string>& a, Fault* f, std::string* why) {
    if (a.size() < 2) {
        *why = "fail FUNC [no-reply | late MS | bad-crc | size N | not-json] [--count N]";
        return false;
    }
    // a[0] is the "fail" word itself; the function name is the first argument.
    f->func = a[1];
    size_t i = 2;
    // A mode is optional. A token starting with "--" is taken as an option, so "fail F --count 2"
    // leaves f->kind as the caller's Fault default.
    if (i < a.size() && a[i].rfind("--", 0) != 0) {
        const std::string& mode = a[i++];
        // Only "late" (milliseconds) and "size" (byte count) consume a following number into
        // f->arg.
        bool needsArg = mode == "late" || mode == "size";
        if (mode == "no-reply")
            f->kind = FaultKind::NoReply;
        else if (mode == "late")
            f->kind = FaultKind::LateReply;
        else if (mode == "bad-crc")
            f->kind = FaultKind::BadCrc;
        else if (mode == "size")
            f->kind = FaultKind::WrongSize;
        else if (mode == "not-json")
            f->kind = FaultKind::NotJson;
        else {
            *why = "unknown fault '" + mode + "'";
            return false;
        }
        if (needsArg) {
            long long v;
            // A late reply may take 0..3600000 ms, while a size must be 1..65535. For example,
            // "fail F size 0" is refused and "fail F late 0" is accepted.
            long long lo = mode == "size" ? 1 : 0;
            if (i >= a.size() || !toInt(a[i], &v) || v < lo || v > (mode == "size" ? 65535 : 3600000)) {
                *why = mode + " needs a number" + (mode == "size" ? " in 1..65535" : " of milliseconds");
                return false;
            }
            f->arg = static_cast<int>(v);
            ++i;
        }
    }
    // Everything after the mode must be "--count N" pairs. A repeated --count keeps the last
    // value. For example, "fail Foo late 250 --count 3" yields func "Foo", LateReply, arg 250,
    // count 3.
    for (; i < a.size(); ++i) {
        long long v;
        if (a[i] == "--count" && i + 1 < a.size() && toInt(a[i + 1], &v) && v >= 0 && v <= 1000000) {
            f->count = static_cast<int>(v);
            ++i;
        } else {
            *why = "unexpected '" + a[i] + "'";
            return false;
        }
    }
    return true;
}

// "--dir" is a flag. Every other option consumes the next token as its value, and repeats
// overwrite. For example, "send-file a.pdf --lose-at 4096 --dir" sets path "a.pdf", loseAt 4096
// and isDir.
bool parseSendFile(const std::vector<std::string>& a, SendFileOptions* f, std::string* why) {
    if (a.size() < 2) {
        *why = "send-file PATH [--name NAME] [--type T] [--dir] [--lose-at OFF] [--corrupt-at OFF] [--garble-at OFF]";
        return false;
    }
    f->path = a[1];
    for (size_t i = 2; i < a.size(); ++i) {
        const std::string& k = a[i];
        if (k == "--dir") {
            f->isDir = true;
            continue;
        }
        // The value is checked and taken before the key is recognised, so an unknown key without a
        // value is reported as needing one.
        if (i + 1 >= a.size()) {
            *why = k + " needs a value";
            return false;
        }
        const std::string& v = a[++i];
        long long n = 0;
        // The three offsets must be non-negative integers in any base toInt accepts. Name and type
        // are kept as given.
        bool isOffset = k == "--lose-at" || k == "--corrupt-at" || k == "--garble-at";
        if (isOffset && (!toInt(v, &n) || n < 0)) {
            *why = k + " needs a file offset";
            return false;
        }
        if (k == "--name")
            f->name = v;
        else if (k == "--type")
            f->fileType = v;
        else if (k == "--lose-at")
            f->loseAt = n;
        else if (k == "--corrupt-at")
            f->corruptAt = n;
        else if (k == "--garble-at")
            f->garbleAt = n;
        else {
            *why = "unexpected '" + k + "'";
            return false;
        }
    }
    return true;
}

// Gives the same words parseFault accepts, so the status and "armed" replies can be pasted back as
// commands. "?" covers values outside the enumerators.
const char* faultName(FaultKind k) {
    switch (k) {
        case FaultKind::NoReply:
            return "no-reply";
        case FaultKind::LateReply:
            return "late";
        case FaultKind::BadCrc:
            return "bad-crc";
        case FaultKind::WrongSize:
            return "size";
        case FaultKind::NotJson:
            return "not-json";
    }
    return "?";
}

}  // namespace

// Builds one line per area, each ending in a newline. The file-sending line and the faults line
// share the "\nfaults:" break.
std::string formatStatus(const Snapshot& s, const Options& o) {
    std::ostringstream out;
    char ids[16];
    // "%04X:%04X" needs 10 bytes with its terminator, well inside the 16-byte buffer.
    std::snprintf(ids, sizeof ids, "%04X:%04X", o.vendorId, o.productId);
    out << "pad " << ids << " serial \"" << o.serial << "\" on " << o.socketPath << ": "
        << (!s.running  ? "stopped"
            : s.plugged ? "plugged in"
                        : "unplugged")
        << ", " << s.connections << " connection(s) open, " << s.connectionsAccepted << " accepted\n";
    out << "capture: " << (s.capturing ? "on" : "off") << (s.signing ? ", writing the signature" : "")
        << "; signatures written " << s.signaturesWritten << ", " << s.samplesSent << " samples in "
        << s.touchMessagesSent << " TouchInfo messages, " << s.buttonsSent << " button press(es)\n";
    out << "evaluation: " << (s.evaluationPending ? "pending" : "none pending") << ", " << s.evaluationsAnswered
        << " answered\n";
    out << "requests:";
    if (s.requests.empty()) out << " none";
    for (const auto& r : s.requests) out << " " << r.first << " " << r.second << ";";
    out << "\nreports: " << s.reportsReceived << " received (" << s.reportsDropped << " dropped), " << s.reportsSent
        << " sent in " << s.messagesSent << " messages\n";
    out << "device info: VendorName \"" << s.vendorName << "\", ProductName \"" << s.productName << "\", serial \""
        << s.serial << "\"\n";
    if (s.picture)
        out << "desktop picture: format " << s.picture->format << ", " << s.picture->data.size() << " bytes, md5 "
            << md5Hex(s.picture->data.data(), s.picture->data.size()) << "\n";
    else
        out << "desktop picture: none\n";
    out << "files received: " << s.files.size();
    if (!s.files.empty()) {
        // Only the most recently received file is detailed; earlier ones are counted.
        const ReceivedFile& f = *s.files.back();
        out << " (last \"" << f.name << "\", " << f.data.size() << " bytes, md5 " << (f.md5Ok ? "ok" : "mismatch")
            << ")";
    }
    out << "; " << s.fileStops << " file_stop, " << s.lossReportsSent << " loss report(s) sent\n";
    const OutgoingFile& g = s.outgoing;
    out << "file sending: " << toString(g.state);
    // Details appear only while a transfer is not idle. The error text is appended only when
    // non-empty.
    if (g.state != OutgoingState::Idle)
        out << " \"" << g.name << "\" " << g.size << " bytes, " << g.bytesSent << " sent, run from " << g.startOffset
            << ", " << g.resumes << " resume(s), last ret " << g.lastRet << (g.error.empty() ? "" : ", " + g.error);
    out << "\nfaults:";
    if (s.faults.empty()) out << " none";
    for (const auto& f : s.faults)
        out << " " << faultName(f.kind)
            << (f.kind == FaultKind::LateReply || f.kind == FaultKind::WrongSize ? " " + std::to_string(f.arg) : "")
            << " for \"" << f.func << "\" " << (f.count ? "x" + std::to_string(f.count) : "until cleared") << ";";
    out << "\nuevents: " << s.ueventsSent << " sent"
        << (s.ueventError.empty() ? "" : "; last failure: " + s.ueventError) << "\n";
    return out.str();
}

// Returns true for "ok" and false for "error". *reply holds the answer text either way. An empty
// request gets the help text but counts as an error.
bool PadSim::Impl::handleControl(const std::vector<std::string>& a, std::string* reply) {
    if (a.empty() || a[0] == "help") {
        *reply = "commands:\n" + controlHelp();
        return !a.empty();
    }
    const std::string& cmd = a[0];
    long long n = 0;
    // Accepts exactly one argument that fits in 32 bits, so the later static_cast<int> cannot
    // truncate. On failure the reply is the usage line.
    auto wantNumber = [&](const char* usage) {
        if (a.size() == 2 && toInt(a[1], &n) && n >= INT32_MIN && n <= INT32_MAX) return true;
        *reply = usage;
        return false;
    };
    if (cmd == "status") {
        *reply = statusText();
        return true;
    }
    if (cmd == "unplug") {
        doUnplug();
        *reply = m_ueventError.empty() || !m_opt.uevents ? "unplugged" : "unplugged (no uevent: " + m_ueventError + ")";
        return true;
    }
    if (cmd == "plug") {
        std::string why;
        if (!doPlug(&why)) {
            *reply = why;
            return false;
        }
        *reply =
            m_ueventError.empty() || !m_opt.uevents ? "plugged in" : "plugged in (no uevent: " + m_ueventError + ")";
        return true;
    }
    if (cmd == "press") {
        if (!wantNumber("press N")) return false;
        m_device->press(static_cast<int>(n));
        *reply = "button " + std::to_string(n) + " pressed";
        return true;
    }
    if (cmd == "sign") {
        m_device->sign();
        *reply = "writing the signature";
        return true;
    }
    if (cmd == "choose") {
        if (!wantNumber("choose N")) return false;
        // Refreshes the published snapshot first, so the pending-evaluation check sees the
        // device's current state rather than a stale copy.
        publish();
        if (!snapshot().evaluationPending) {
            *reply = "no evaluation is pending";
            return false;
        }
        m_device->chooseEvaluation(static_cast<int>(n));
        *reply = "choice " + std::to_string(n) + " sent";
        return true;
    }
    if (cmd == "send-file") {
        SendFileOptions f;
        // Both calls write their own reason into *reply on failure. Only success replaces it.
        if (!parseSendFile(a, &f, reply) || !doSendFile(f, reply)) return false;
        *reply = "sending " + f.path;
        return true;
    }
    if (cmd == "fail") {
        if (a.size() == 2 && a[1] == "clear") {
            m_device->clearFaults();
            *reply = "faults cleared";
            return true;
        }
        Fault f;
        if (!parseFault(a, &f, reply)) return false;
        m_device->addFault(f);
        *reply = std::string("armed ") + faultName(f.kind) + " for \"" + f.func + "\"";
        return true;
    }
    if (cmd == "set") {
        if (a.size() != 3) {
            *reply = "set NAME VALUE";
            return false;
        }
        // doSet reports its own error in *reply; on success the reply echoes the assignment.
        if (!doSet(a[1], a[2], reply)) return false;
        *reply = a[1] + " = " + a[2];
        return true;
    }
    if (cmd == "send") {
        // The text is always the last argument. With the flag, exactly three arguments are
        // required.
        bool fileLayer = a.size() == 3 && a[1] == "--file-layer";
        if (a.size() != 2 && !fileLayer) {
            *reply = "send [--file-layer] TEXT";
            return false;
        }
        m_device->sendMessage(a.back(), fileLayer);
        *reply = "sent";
        return true;
    }
    *reply = "unknown command '" + cmd + "'; commands:\n" + controlHelp();
    return false;
}

// Drains every pending connection, stopping at the first accept4 failure other than EINTR. Each
// new socket is non-blocking and waits in m_controlClients until serveControl reads it.
void PadSim::Impl::acceptControl() {
    for (;;) {
        int fd = ::accept4(m_controlFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (m_controlClients.size() >= kMaxControlClientsWaiting) {
            ::close(m_controlClients.front());  // a client that never sent its command
            m_controlClients.erase(m_controlClients.begin());
        }
        m_controlClients.push_back(fd);
    }
}

void PadSim::Impl::serveControl(int fd) {
    // One request is one recv of at most 64 KiB. A request split across several datagrams is not
    // reassembled.
    std::string request(65536, '\0');
    ssize_t n = ::recv(fd, &request[0], request.size(), MSG_DONTWAIT);
    // Nothing to read yet: the connection stays in the waiting list and is tried again later.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // From here the connection is finished whether or not a request arrived. End of stream and
    // read errors close it without an answer.
    for (auto it = m_controlClients.begin(); it != m_controlClients.end(); ++it) {
        if (*it == fd) {
            m_controlClients.erase(it);
            break;
        }
    }
    if (n > 0) {
        request.resize(static_cast<size_t>(n));
        std::vector<std::string> args;
        std::istringstream in(request);
        // Each line is one argument, so an argument may contain spaces; "send\nhello world" sends
        // "hello world".
        for (std::string line; std::getline(in, line);) args.push_back(line);
        std::string shown;
        for (const auto& arg : args) shown += (shown.empty() ? "" : " ") + arg;
        log("control: " + shown);
        std::string text;
        bool ok = handleControl(args, &text);
        // The answer is always a status line, "ok" or "error", followed by the text of
        // handleControl.
        std::string answer = (ok ? "ok\n" : "error\n") + text;
        if (::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
            log(std::string("control answer not sent: ") + std::strerror(errno));
    }
    ::close(fd);
}

}  // namespace padsim
