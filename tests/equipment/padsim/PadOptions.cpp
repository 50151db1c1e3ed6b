// Option table: names, parsing, ranges and help texts.
#include "PadOptions.h"

#include <sys/un.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>

namespace padsim {

namespace {

// Base 0 accepts decimal, "0x" hex and leading-zero octal: "0x206D" is 8301 and "010" is 8.
// strtoll skips leading whitespace and takes a sign.
bool parseInt(const std::string& text, long long lo, long long hi, long long* out, std::string* error) {
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 0);
    // Empty text is checked explicitly because strtoll leaves end at its '\0'. Any trailing
    // character or an overflow (ERANGE) also fails.
    if (text.empty() || *end != '\0' || errno == ERANGE || v < lo || v > hi) {
        *error = "'" + text + "' is not a number in " + std::to_string(lo) + ".." + std::to_string(hi);
        return false;
    }
    *out = v;
    return true;
}

bool parseBool(const std::string& text, bool* out, std::string* error) {
    // Only these exact lowercase words are accepted; "TRUE" or "Y" fail.
    if (text == "1" || text == "true" || text == "yes" || text == "on") return *out = true, true;
    if (text == "0" || text == "false" || text == "no" || text == "off") return *out = false, true;
    *error = "'" + text + "' is not 0/1, true/false, yes/no or on/off";
    return false;
}

using Apply = std::function<bool(Options&, const std::string&, std::string*)>;

// startup marks options that are read only before the pad starts; isStartupOption() reports it.
struct OptionDef {
    const char* name;
    const char* meta;  // value placeholder in the help
    const char* help;
    bool startup;
    Apply apply;
};

// Any text is stored, including empty text.
Apply text(std::string Options::*field) {
    return [field](Options& o, const std::string& v, std::string*) {
        o.*field = v;
        return true;
    };
}

// The range is checked in long long before the cast, so each table entry's lo..hi must fit T.
// Example: vid uses 0..0xFFFF.
template <typename T>
Apply number(T Options::*field, long long lo, long long hi) {
    return [field, lo, hi](Options& o, const std::string& v, std::string* e) {
        long long n;
        if (!parseInt(v, lo, hi, &n, e)) return false;
        o.*field = static_cast<T>(n);
        return true;
    };
}

Apply flag(bool Options::*field) {
    return [field](Options& o, const std::string& v, std::string* e) {
        bool b;
        if (!parseBool(v, &b, e)) return false;
        o.*field = b;
        return true;
    };
}

// Built once on first use. Its order is the order of optionsHelp()'s lines.
const std::vector<OptionDef>& table() {
    static const std::vector<OptionDef> t = {
        {"socket", "PATH", "socket the pad listens on (default $INKWISE_PADSIM_SOCKET)", true,
         text(&Options::socketPath)},
        {"control", "PATH", "control socket (default: the socket path + \".ctl\")", true, text(&Options::controlPath)},
        {"uhid", "PATH", "be a kernel HID device through this UHID file (/dev/uhid), not the socket", true,
         text(&Options::uhidPath)},
        {"vid", "ID", "USB vendor id (0x206D)", false, number(&Options::vendorId, 0, 0xFFFF)},
        {"pid", "ID", "USB product id (0x0003)", false, number(&Options::productId, 0, 0xFFFF)},
        {"serial", "TEXT", "serial number, USB and \"serial\"", false, text(&Options::serial)},
        {"usb-manufacturer", "TEXT", "USB manufacturer string", false, text(&Options::usbManufacturer)},
        {"usb-product", "TEXT", "USB product string", false, text(&Options::usbProduct)},
        {"vendor-name", "TEXT", "\"VendorName\"", false, text(&Options::vendorName)},
        {"product-name", "TEXT", "\"ProductName\"", false, text(&Options::productName)},
        {"pcode", "TEXT", "\"PCode\" (" INKWISE_PAD_PCODE ")", false, text(&Options::pcode)},
        {"manufacturer", "TEXT", "\"Manufacturer\" (" INKWISE_PAD_MANUFACTURER ")", false,
         text(&Options::manufacturer)},
        {"sign-width", "N", "\"SignWidth\" (800)", false, number(&Options::signWidth, 2, 65535)},
        {"sign-height", "N", "\"SignHeight\" (480)", false, number(&Options::signHeight, 2, 65535)},
        {"pressure-level", "N", "\"PressureLevel\" (2048)", false, number(&Options::pressureLevel, 1, 1000000)},
        {"device-type", "TEXT", "\"DeviceType\" (1)", false, text(&Options::deviceType)},
        {"sample-rate", "N", "pen samples per second (200)", false, number(&Options::sampleRate, 1, 100000)},
        {"samples-per-message", "N", "samples per \"TouchInfo\" message (5)", false,
         number(&Options::samplesPerMessage, 1, 1000)},
        {"capture-delay", "MS", "from capture start to the first sample (500)", false,
         number(&Options::captureStartDelayMs, 0, 600000)},
        {"auto-sign", "0|1", "write the signature when capture starts (1)", false, flag(&Options::autoSign)},
        {"evaluate-delay", "MS", "from the evaluation's acknowledgement to the choice; -1 never (1000)", false,
         number(&Options::evaluateDelayMs, -1, 3600000)},
        {"evaluate-choice", "N", "the user's evaluation choice (1)", false,
         number(&Options::evaluateChoice, INT_MIN, INT_MAX)},
        {"file-reply-timeout", "MS", "wait for the host's answers to the pad's files (10000)", false,
         number(&Options::fileReplyTimeoutMs, 1, 3600000)},
        {"max-file-size", "BYTES", "largest file accepted from the host (64 MiB)", false,
         number(&Options::maxFileSize, 0, LLONG_MAX)},
        {"max-message-size", "BYTES", "largest host message reassembled (16 MiB)", false,
         number(&Options::maxMessageSize, 1, LLONG_MAX)},
        {"check-picture", "0|1", "check a desktop picture's bytes against its format (1)", false,
         flag(&Options::checkPictureContent)},
        {"uevents", "0|1", "broadcast uevents on plug/unplug, needs root (1)", false, flag(&Options::uevents)},
        {"uevent-devpath", "PATH", "device path of the uevents (a USB HID hidraw path)", false,
         text(&Options::ueventDevPath)},
        {"verbose", "0|1", "log every report (0)", false, flag(&Options::verbose)},
    };
    return t;
}

// Exact, case-sensitive match on the name without the leading "--".
const OptionDef* find(const std::string& name) {
    for (const auto& d : table())
        if (name == d.name) return &d;
    return nullptr;
}

}  // namespace

bool applyOption(Options& o, const std::string& name, const std::string& value, std::string* error) {
    const OptionDef* d = find(name);
    if (!d) {
        *error = "unknown option '" + name + "'";
        return false;
    }
    // The option is applied to a copy, which replaces o only on success, so a failed value leaves
    // o unchanged.
    Options copy = o;
    std::string why;
    if (!d->apply(copy, value, &why)) {
        *error = name + ": " + why;
        return false;
    }
    o = std::move(copy);
    return true;
}

bool isStartupOption(const std::string& name) {
    const OptionDef* d = find(name);
    return d && d->startup;
}

bool validateOptions(const Options& o, std::string* error) {
    // A socket path is needed unless both a UHID path and a control path are given. Example: UHID
    // only gives "no socket or control path".
    if (o.socketPath.empty() && (o.uhidPath.empty() || o.controlPath.empty())) {
        *error = o.uhidPath.empty() ? "no socket path" : "no socket or control path";
        return false;
    }
    // sun_path also needs room for the terminating '\0', hence >= rather than >.
    if (o.socketPath.size() >= sizeof(sockaddr_un::sun_path) || o.controlPath.size() >= sizeof(sockaddr_un::sun_path)) {
        *error = "socket path longer than " + std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes";
        return false;
    }
    // An empty control path is allowed here even when the socket path is empty.
    if (!o.controlPath.empty() && o.controlPath == o.socketPath) {
        *error = "the control socket must differ from the pad's socket";
        return false;
    }
    return true;
}

std::string optionsHelp() {
    std::string out;
    for (const auto& d : table()) {
        std::string left = std::string("  --") + d.name + " " + d.meta;
        // Padding to 30 columns aligns the help texts. A longer left part is kept whole and still
        // followed by one space.
        if (left.size() < 30) left.resize(30, ' ');
        out += left + " " + d.help + "\n";
    }
    return out;
}

}  // namespace padsim
