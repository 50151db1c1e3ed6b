// OriginPolicy: origin normalisation and matching, the list files, the user list's rewrites.
#include "OriginPolicy.h"

#include "AtomicFile.h"
#include "FileLock.h"
#include "Mutex.h"
#include "Owners.h"
#include "SafeFs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <idn2.h>
#include <libpsl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace inkwise {
namespace {

constexpr std::string_view kSchemeSeparator = "://";
constexpr std::string_view kWildcardPrefix = "*.";
constexpr std::string_view kNullOrigin = "null";
constexpr std::string_view kFileOrigin = "file://";
constexpr const char* kSystemListPath = "/etc/inkwise/origins.conf";
constexpr const char* kListFileName = "/inkwise/origins.conf";
constexpr const char* kDropInDirName = "/origins.d";
constexpr std::string_view kDropInSuffix = ".conf";
constexpr std::string_view kAdministratorOnly = "administrator-only";
// A longer line is no origin; it is skipped without being kept in memory as a pattern.
constexpr size_t kMaxLineLength = 4096;
constexpr unsigned kNewListMode = 0644;

constexpr const char* kNewListHeader =
    "# Sites that may use the signature pad, one a line: \"allow ORIGIN\" or \"deny ORIGIN\".\n"
    "# ORIGIN is scheme://host[:port] (https://shop.example, http://10.0.0.5:8080), or\n"
    "# https://*.example.com for every subdomain of example.com. A deny wins over an allow.\n"
    "# Written by the tray's consent prompt and by \"inkwise-cli origins\".\n";

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = LowerAscii(c);
    }
    return out;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Bytes that never appear in an origin: controls, space and DEL.
bool HasControlOrSpace(std::string_view text) {
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

bool IsValidScheme(std::string_view scheme) {
    if (scheme.empty() || !IsAlpha(scheme[0])) {
        return false;
    }
    for (char c : scheme) {
        if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

constexpr size_t kMaxLabelLength = 63;
constexpr size_t kMaxNameLength = 253;

bool AllOf(std::string_view text, bool (*test)(char)) {
    return !text.empty() && std::all_of(text.begin(), text.end(), test);
}

// The name without one final '.' (the root), which a host name may end with.
std::string_view WithoutRootDot(std::string_view name) {
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    return name;
}

// Whether the last label is a number ("1", "0x7f"): a URL parser then reads the whole name as an
// IPv4 address ("127.1", "0x7f.1"), which browsers send only in dotted-quad form.
bool EndsInNumber(std::string_view name) {
    name = WithoutRootDot(name);
    std::string_view last = name.substr(name.rfind('.') == std::string_view::npos ? 0 : name.rfind('.') + 1);
    if (AllOf(last, IsDigit)) {
        return true;
    }
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
           std::all_of(last.begin() + 2, last.end(), IsHex);
}

// "a.b.c.d", each part 0..255 in decimal without leading zeros, as browsers send an IPv4 address.
bool IsDottedQuad(std::string_view name) {
    int parts = 0;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('.', start);
        if (end == std::string_view::npos) {
            end = name.size();
        }
        std::string_view part = name.substr(start, end - start);
        if (!AllOf(part, IsDigit) || part.size() > 3 || (part.size() > 1 && part[0] == '0') ||
            std::stoi(std::string(part)) > 255) {
            return false;
        }
        ++parts;
        start = end + 1;
    }
    return parts == 4;
}

bool IsLdh(char c) { return IsAlpha(c) || IsDigit(c) || c == '-'; }

// A host in ASCII as browsers send it: an IPv4 address in dotted-quad form other than 0.0.0.0
// (which reaches this machine by every address); or a name of labels of letters, digits and
// hyphens (none first or last), each 1 to 63 long, 253 in all, and an optional final dot.
bool IsValidAsciiHost(std::string_view host) {
    if (EndsInNumber(host)) {
        return host != "0.0.0.0" && IsDottedQuad(host);
    }
    std::string_view name = WithoutRootDot(host);
    if (name.empty() || name.size() > kMaxNameLength) {
        return false;
    }
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('.', start);
        if (end == std::string_view::npos) {
            end = name.size();
        }
        std::string_view label = name.substr(start, end - start);
        if (label.size() > kMaxLabelLength || !AllOf(label, IsLdh) || label.front() == '-' || label.back() == '-') {
            return false;
        }
        start = end + 1;
    }
    return true;
}

bool HasNonAscii(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; });
}

// A name in Unicode, as a person may write it in a list (IDNA turns it into its ASCII form and
// IsValidAsciiHost judges that): no empty label, and its ASCII characters those of a name.
bool IsValidUnicodeHost(std::string_view host) {
    std::string_view name = WithoutRootDot(host);
    if (name.empty() || name.front() == '.' || name.find("..") != std::string_view::npos ||
        name.size() > 4 * kMaxNameLength) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) != 0 || IsLdh(c) || c == '.'; });
}

// The inside of "[...]" in the form browsers send (RFC 5952: lower case, no leading zeros, the
// longest run of two or more zero groups as "::"; an IPv4-mapped address in hex too, as the URL
// standard writes it): "::1", "2001:db8::1", "::ffff:7f00:1". nullopt for what is no IPv6
// address, one with a zone, and "::" (every address of this machine).
std::optional<std::string> CanonicalIpv6(std::string_view inside) {
    unsigned char bytes[16];
    if (inside.empty() || inside.size() > 45 ||
        !std::all_of(inside.begin(), inside.end(), [](char c) { return IsHex(c) || c == ':' || c == '.'; })) {
        return std::nullopt;
    }
    if (::inet_pton(AF_INET6, std::string(inside).c_str(), bytes) != 1) {
        return std::nullopt;
    }
    unsigned groups[8];
    for (int i = 0; i < 8; ++i) {
        groups[i] = (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
    }
    int bestStart = -1;
    int bestLength = 1;  // a single zero group is written, not compressed
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && groups[j] == 0) {
            ++j;
        }
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    if (bestLength == 8) {
        return std::nullopt;  // "::"
    }
    std::string out;
    char hex[8];
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            i += bestLength - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') {
            out += ':';
        }
        std::snprintf(hex, sizeof hex, "%x", groups[i]);
        out += hex;
    }
    return out;
}

// "1".."65535" (leading zeros allowed, as URL parsers do); 0 for anything else.
int ParsePort(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    long value = 0;
    for (char c : text) {
        if (!IsDigit(c)) {
            return 0;
        }
        value = value * 10 + (c - '0');
        if (value > 65535) {
            return 0;
        }
    }
    return static_cast<int>(value);
}

int DefaultPort(const std::string& scheme) {
    if (scheme == "http" || scheme == "ws") {
        return 80;
    }
    if (scheme == "https" || scheme == "wss") {
        return 443;
    }
    return 0;
}

// The shared parser of origins and subdomain patterns.
// allowUnicode: a host name may be written in Unicode (a list entry, before IDNA).
std::optional<std::string> Normalise(std::string_view text, bool allowWildcard, bool allowUnicode) {
    if (text.empty() || HasControlOrSpace(text)) {
        return std::nullopt;
    }
    if (LowerAscii(text) == kNullOrigin) {
        return std::string(kNullOrigin);
    }
    auto sep = text.find(kSchemeSeparator);
    if (sep == std::string_view::npos || !IsValidScheme(text.substr(0, sep))) {
        return std::nullopt;
    }
    std::string scheme = LowerAscii(text.substr(0, sep));
    std::string_view rest = text.substr(sep + kSchemeSeparator.size());
    if (scheme == "file") {
        // Every local file shares one origin; "file:///" is the same origin with its path root.
        if (rest.empty() || rest == "/") {
            return std::string(kFileOrigin);
        }
        return std::nullopt;
    }
    if (!rest.empty() && rest.back() == '/') {
        rest.remove_suffix(1);
    }
    if (rest.find_first_of("/?#\\@") != std::string_view::npos) {
        return std::nullopt;  // a path, a query, a fragment or user info: not an origin
    }
    bool wildcard = false;
    if (allowWildcard && rest.substr(0, kWildcardPrefix.size()) == kWildcardPrefix) {
        wildcard = true;
        rest.remove_prefix(kWildcardPrefix.size());
    }
    std::string host;
    std::string_view afterHost;
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        std::optional<std::string> address;
        if (wildcard || close == std::string_view::npos || !(address = CanonicalIpv6(rest.substr(1, close - 1)))) {
            return std::nullopt;
        }
        host = "[" + *address + "]";
        afterHost = rest.substr(close + 1);
    } else {
        auto colon = rest.find(':');
        std::string_view name = rest.substr(0, colon);
        const bool valid = HasNonAscii(name) ? allowUnicode && IsValidUnicodeHost(name) : IsValidAsciiHost(name);
        if (!valid) {
            return std::nullopt;
        }
        host = LowerAscii(name);
        afterHost = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
    }
    int port = 0;
    if (!afterHost.empty()) {
        if (afterHost.front() != ':' || (port = ParsePort(afterHost.substr(1))) == 0) {
            return std::nullopt;
        }
    }
    std::string out = scheme + std::string(kSchemeSeparator);
    if (wildcard) {
        out += kWildcardPrefix;
    }
    out += host;
    if (port != 0 && port != DefaultPort(scheme)) {
        out += ':' + std::to_string(port);
    }
    return out;
}

// "scheme://" + authority split into host and ":port" (empty without a port).
struct Authority {
    std::string_view schemeAndSeparator;
    std::string_view host;
    std::string_view port;
};

Authority SplitNormalised(std::string_view origin) {
    Authority parts;
    auto sep = origin.find(kSchemeSeparator);
    if (sep == std::string_view::npos) {
        parts.host = origin;
        return parts;
    }
    parts.schemeAndSeparator = origin.substr(0, sep + kSchemeSeparator.size());
    std::string_view rest = origin.substr(sep + kSchemeSeparator.size());
    // A normalised IPv6 host ends with ']'; its colons are not a port's.
    auto colon = rest.rfind(':');
    if (colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos) {
        parts.host = rest.substr(0, colon);
        parts.port = rest.substr(colon);
    } else {
        parts.host = rest;
    }
    return parts;
}

std::string_view Trim(std::string_view text) {
    const char* blanks = " \t\r";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// One line of a list file: an entry, the setting, or neither (a blank or comment line, or a bad
// one with the reason in why).
struct ParsedLine {
    std::optional<OriginEntry> entry;
    std::optional<bool> administratorOnly;
};

ParsedLine ParseLine(std::string_view line, std::string* why) {
    ParsedLine parsed;
    if (line.size() > kMaxLineLength) {
        *why = "line too long";
        return parsed;
    }
    line = Trim(line.substr(0, line.find('#')));
    if (line.empty()) {
        return parsed;
    }
    auto blank = line.find_first_of(" \t");
    std::string_view word = line.substr(0, blank);
    std::string_view value = blank == std::string_view::npos ? std::string_view() : Trim(line.substr(blank));
    if (word == kAdministratorOnly) {
        const std::string lower = LowerAscii(value);
        if (lower == "no" || lower == "false" || lower == "off" || lower == "0") {
            parsed.administratorOnly = false;
        } else {
            // Anything but a clear "no" keeps the users out (a typo must not open the door).
            parsed.administratorOnly = true;
            if (lower != "yes" && lower != "true" && lower != "on" && lower != "1") {
                *why = "administrator-only \"" + std::string(value) +
                       "\" is neither yes nor no (true/false, on/off, 1/0): it counts as yes";
            }
        }
        return parsed;
    }
    if ((word != "allow" && word != "deny") || value.empty() || value.find_first_of(" \t") != std::string_view::npos) {
        *why = "expected \"allow ORIGIN\" or \"deny ORIGIN\"";
        return parsed;
    }
    auto pattern = NormaliseListOrigin(value, why);
    if (!pattern) {
        return parsed;
    }
    OriginEntry entry;
    entry.pattern = *pattern;
    entry.allow = word == "allow";
    parsed.entry = std::move(entry);
    return parsed;
}

// Who may own a list file that is read: root (the system list owner) for a system list, that
// owner or this user for the user list.
struct FileRule {
    bool system = false;
    uid_t systemOwner = 0;
};

std::string Octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why a file with st may not be read under rule; empty when it may.
std::string FileProblem(const struct stat& st, const FileRule& rule) {
    if (!S_ISREG(st.st_mode)) {
        return "not a regular file";
    }
    if (rule.system) {
        if (st.st_uid != rule.systemOwner) {
            return "owned by uid " + std::to_string(st.st_uid) + ", not by " +
                   (rule.systemOwner == 0 ? std::string("root") : "uid " + std::to_string(rule.systemOwner)) +
                   ": whoever owns it would decide which sites use the pad";
        }
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return "mode " + Octal(st.st_mode) + ", writable by " + ((st.st_mode & S_IWOTH) ? "others" : "its group") +
                   ": whoever can write it would decide which sites use the pad";
        }
    } else {
        if (st.st_uid != ::geteuid() && st.st_uid != rule.systemOwner) {
            return "owned by uid " + std::to_string(st.st_uid) + ", not by this user";
        }
        if ((st.st_mode & S_IWOTH) != 0) {
            return "mode " + Octal(st.st_mode) + ", writable by others";
        }
    }
    if (st.st_size > OriginPolicy::kMaxListBytes) {
        return "larger than " + std::to_string(OriginPolicy::kMaxListBytes >> 20) + " MiB";
    }
    return {};
}

// The raw lines of a list file; false, with why, when it exists but is not read (rule, an error).
// A missing file is an empty one. A FIFO or a device is refused before it is opened, and the open
// never blocks (O_NONBLOCK) should one be swapped in meanwhile; what was opened is checked again.
bool ReadLines(const std::string& path, const FileRule& rule, std::vector<std::string>* lines, std::string* why) {
    lines->clear();
    if (path.empty()) {
        return true;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        *why = std::strerror(errno);
        return false;
    }
    if (!(*why = FileProblem(st, rule)).empty()) {
        return false;
    }
    const ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
        if (errno == ENOENT) {
            return true;
        }
        *why = std::strerror(errno);
        return false;
    }
    if (::fstat(fd.get(), &st) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    if (!(*why = FileProblem(st, rule)).empty()) {
        return false;
    }
    // Read at most one byte more than allowed: a file that grew meanwhile is refused, not read whole.
    std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *why = std::strerror(errno);
            return false;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
        if (got == text.size() && text.size() <= static_cast<size_t>(OriginPolicy::kMaxListBytes)) {
            text.resize(std::min<size_t>(text.size() * 2, OriginPolicy::kMaxListBytes + 1), '\0');
        }
    }
    if (got > static_cast<size_t>(OriginPolicy::kMaxListBytes)) {
        *why = "larger than " + std::to_string(OriginPolicy::kMaxListBytes >> 20) + " MiB";
        return false;
    }
    text.resize(got);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines->push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

void ReadList(const std::string& path, const FileRule& rule, std::vector<OriginEntry>* entries,
              SystemSettings* settings, std::vector<std::string>* problems) {
    const bool system = rule.system;
    std::vector<std::string> lines;
    std::string skipped;
    if (!ReadLines(path, rule, &lines, &skipped)) {
        if (problems) {
            problems->push_back(path + ": " + skipped);
        }
        return;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string why;
        ParsedLine parsed = ParseLine(lines[i], &why);
        const int lineNumber = static_cast<int>(i + 1);
        if (parsed.entry) {
            parsed.entry->system = system;
            parsed.entry->file = path;
            parsed.entry->line = lineNumber;
            entries->push_back(std::move(*parsed.entry));
        } else if (parsed.administratorOnly && !system) {
            why = "administrator-only counts only in the system lists";
        } else if (parsed.administratorOnly && settings && *parsed.administratorOnly && !settings->administratorOnly) {
            // A "yes" in any system list wins, as a deny does.
            settings->administratorOnly = true;
            settings->file = path;
            settings->line = lineNumber;
        }
        if (!why.empty() && problems) {
            problems->push_back(path);
            problems->back().append(":").append(std::to_string(lineNumber)).append(": ").append(why);
        }
    }
}

std::string DirectoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Opens the writable list's directory, made with its missing parents (0700) when absent: the
// path as given (links followed: it is this user's own configuration, or root's /etc), trusted as
// SafeFs says (this user's, writable by nobody else). An exclusive flock on it lets the writers
// of the list take turns; it is held until the returned owner ends. Invalid, with error set, when
// the directory cannot be made or is not trusted.
FileLock LockListDirectory(const std::string& dir, std::string* error) {
    struct stat st {};
    const bool existed = ::stat(dir.c_str(), &st) == 0;
    std::string why;
    FileLock lock{ScopedFd(SafeFs::MakeTrustedDir(dir, {}, &why))};
    if (!lock.valid()) {
        if (error) {
            *error = (existed ? "cannot use " : "cannot create ") + why;
        }
        return lock;
    }
    // A lock that cannot be had (no lock support on that file system) leaves the write
    // unserialised rather than refused.
    lock.Lock();
    return lock;
}

// Whether a raw line is an entry for pattern (either answer). Lines a list no longer accepts
// ("allow null") are compared in the older, wider form, so that they can still be forgotten.
bool LineIsFor(const std::string& line, const std::string& pattern) {
    std::string why;
    ParsedLine parsed = ParseLine(line, &why);
    if (parsed.entry) {
        return parsed.entry->pattern == pattern;
    }
    std::string_view text = Trim(std::string_view(line).substr(0, line.find('#')));
    auto blank = text.find_first_of(" \t");
    if (blank == std::string_view::npos) {
        return false;
    }
    std::string_view word = text.substr(0, blank);
    auto old = NormaliseOriginPattern(Trim(text.substr(blank)));
    return (word == "allow" || word == "deny") && old && *old == pattern;
}

bool LineIsSetting(const std::string& line, const std::string& /*key*/) {
    std::string why;
    return ParseLine(line, &why).administratorOnly.has_value();
}

// The public suffix list, loaded once: Debian's newest (the publicsuffix package) when it is
// installed, else the one built into libpsl. Never freed.
const psl_ctx_t* PublicSuffixes() {
    static const psl_ctx_t* const suffixes = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest ? latest : psl_builtin();
    }();
    return suffixes;
}

bool IsDottedNumbers(std::string_view host) {
    return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// A host name in the ASCII form browsers send: names with non-ASCII letters or "xn--" labels go
// through IDNA (UTS #46, non-transitional, as browsers do); other names are only lowered.
std::optional<std::string> AsciiHost(const std::string& host, std::string* why) {
    const bool plain = std::none_of(host.begin(), host.end(), [](char c) { return (c & 0x80) != 0; });
    if (plain && LowerAscii(host).find("xn--") == std::string::npos) {
        return LowerAscii(host);
    }
    char* ascii = nullptr;
    const int rc = idn2_to_ascii_8z(host.c_str(), &ascii, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK || ascii == nullptr) {
        *why = "the host name " + host + " is not a valid internationalised name (" + idn2_strerror(rc) + ")";
        return std::nullopt;
    }
    std::string out = LowerAscii(ascii);
    idn2_free(ascii);
    return out;
}

std::string JoinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        out += line;
        out += '\n';
    }
    return out;
}

void SetError(std::string* error, std::string text) {
    if (error) {
        *error = std::move(text);
    }
}

}  // namespace

std::optional<std::string> NormaliseOrigin(std::string_view origin) { return Normalise(origin, false, false); }

std::optional<std::string> NormaliseOriginPattern(std::string_view pattern) { return Normalise(pattern, true, true); }

std::optional<std::string> NormaliseListOrigin(std::string_view text, std::string* why) {
    std::string ignored;
    if (why == nullptr) {
        why = &ignored;
    }
    const std::string shown(text);
    auto parsed = NormaliseOriginPattern(text);
    if (!parsed) {
        *why = "not an origin: " + shown;
        return std::nullopt;
    }
    if (*parsed == kNullOrigin) {
        *why =
            "null is not a site: every sandboxed frame and every local file sends it, so it would let any "
            "of them use the pad";
        return std::nullopt;
    }
    if (*parsed == kFileOrigin) {
        *why = shown + " is not a site: every local file shares it, so it would let any of them use the pad";
        return std::nullopt;
    }
    Authority parts = SplitNormalised(*parsed);
    std::string_view scheme = parts.schemeAndSeparator.substr(0, parts.schemeAndSeparator.size() - 3);
    if (scheme != "http" && scheme != "https") {
        *why = "only http:// and https:// sites can use the pad, not " + std::string(scheme) + "://";
        return std::nullopt;
    }
    std::string host(parts.host);
    const bool wildcard = host.rfind(kWildcardPrefix, 0) == 0;
    if (wildcard) {
        host.erase(0, kWildcardPrefix.size());
    }
    if (host.front() != '[') {
        auto ascii = AsciiHost(host, why);
        if (!ascii) {
            return std::nullopt;
        }
        if (!IsValidAsciiHost(*ascii)) {
            *why = "not an origin: " + shown;
            return std::nullopt;
        }
        host = *ascii;
    }
    if (wildcard) {
        std::string domain = host;
        if (!domain.empty() && domain.back() == '.') {
            domain.pop_back();
        }
        if (IsDottedNumbers(domain)) {
            *why = shown + ": a subdomain pattern needs a domain name, not an IP address";
            return std::nullopt;
        }
        const psl_ctx_t* suffixes = PublicSuffixes();
        if (suffixes == nullptr || psl_is_public_suffix2(suffixes, domain.c_str(), PSL_TYPE_ANY)) {
            *why = shown + ": " + domain +
                   " is a public suffix, under which anyone can register a site; "
                   "name a domain of your own, e.g. https://*.example.com";
            return std::nullopt;
        }
    }
    std::string out = std::string(parts.schemeAndSeparator) + (wildcard ? std::string(kWildcardPrefix) : "") + host +
                      std::string(parts.port);
    return out;
}

bool IsWebOrigin(const std::string& origin) {
    return origin.rfind("http://", 0) == 0 || origin.rfind("https://", 0) == 0;
}

bool PatternsOverlap(const std::string& a, const std::string& b) {
    if (a == b || OriginMatches(a, b) || OriginMatches(b, a)) {
        return true;
    }
    // Two subdomain patterns: one lies below the other when a host under it is under both.
    auto sample = [](const std::string& pattern) {
        std::string host = pattern;
        auto star = host.find("://*.");
        if (star != std::string::npos) {
            host.replace(star + 3, 1, "x");
        }
        return host;
    };
    return OriginMatches(a, sample(b)) || OriginMatches(b, sample(a));
}

bool OriginMatches(const std::string& pattern, const std::string& origin) {
    if (pattern == origin) {
        return true;
    }
    Authority p = SplitNormalised(pattern);
    if (p.host.substr(0, kWildcardPrefix.size()) != kWildcardPrefix) {
        return false;
    }
    Authority o = SplitNormalised(origin);
    if (p.schemeAndSeparator.empty() || p.schemeAndSeparator != o.schemeAndSeparator || p.port != o.port) {
        return false;
    }
    std::string_view dotDomain = p.host.substr(1);  // ".example.com"
    return o.host.size() > dotDomain.size() && o.host.substr(o.host.size() - dotDomain.size()) == dotDomain;
}

bool DenyMatches(const std::string& pattern, const std::string& origin) {
    if (OriginMatches(pattern, origin)) {
        return true;
    }
    const auto star = pattern.find("://*.");
    if (star == std::string::npos) {
        return false;
    }
    return origin == pattern.substr(0, star + 3) + pattern.substr(star + 5);
}

OriginPolicy::OriginPolicy() : OriginPolicy(DefaultSystemListPath(), DefaultUserListPath()) {}

namespace {

// When a list file was read: what stat() said of it. A file that changes gets another inode
// (replaced), size, mtime or ctime (written in place, chmod, chown).
struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    long long ctimeNs = 0;

    bool operator==(const FileStamp& o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && mode == o.mode && uid == o.uid && size == o.size &&
               mtimeNs == o.mtimeNs && ctimeNs == o.ctimeNs;
    }
};

long long Nanoseconds(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

FileStamp StampOf(const std::string& path) {
    FileStamp stamp;
    struct stat st {};
    if (!path.empty() && ::stat(path.c_str(), &st) == 0) {
        stamp.exists = true;
        stamp.dev = st.st_dev;
        stamp.ino = st.st_ino;
        stamp.mode = st.st_mode;
        stamp.uid = st.st_uid;
        stamp.size = st.st_size;
        stamp.mtimeNs = Nanoseconds(st.st_mtim);
        stamp.ctimeNs = Nanoseconds(st.st_ctim);
    }
    return stamp;
}

// File times advance in the kernel's clock ticks: two writes of the same size within one tick
// leave the same stamp. A file changed less than this before it was read is read again at the
// next check, until the stamp is older than that.
constexpr long long kStampGrainNs = 2000000000LL;

}  // namespace

// What Check() read last.
struct OriginPolicy::Cache {
    Mutex mutex;
    bool valid GUARDED_BY(mutex) = false;
    // Each file read (the system lists, then the user list) with its stamp when it was read.
    std::vector<std::pair<std::string, FileStamp>> stamps GUARDED_BY(mutex);
    bool recent GUARDED_BY(mutex) = false;  // a file changed within kStampGrainNs of its reading
    SystemSettings settings GUARDED_BY(mutex);
    std::vector<OriginEntry> entries GUARDED_BY(mutex);   // the system lists', then the user list's
    std::vector<std::string> problems GUARDED_BY(mutex);  // what reading them reported
};

namespace {

bool StampsRecent(const std::vector<std::pair<std::string, FileStamp>>& stamps, long long readAtNs) {
    for (const auto& [path, stamp] : stamps) {
        if (stamp.exists && std::max(stamp.mtimeNs, stamp.ctimeNs) > readAtNs - kStampGrainNs) {
            return true;
        }
    }
    return false;
}

long long RealtimeNs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return Nanoseconds(now);
}

}  // namespace

OriginPolicy::OriginPolicy(std::string systemListPath, std::string userListPath, uid_t systemListOwner)
    : m_systemListPath(std::move(systemListPath)),
      m_userListPath(std::move(userListPath)),
      m_systemListOwner(systemListOwner),
      m_cache(std::make_shared<Cache>()) {}

std::string OriginPolicy::DefaultSystemListPath() { return kSystemListPath; }

std::string OriginPolicy::DefaultUserListPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') {
        return std::string(config) + kListFileName;
    }
    std::string home;
    const char* env = std::getenv("HOME");
    if (env && env[0] == '/') {
        home = env;
    } else {
        struct passwd pw {};
        struct passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found) {
            home = found->pw_dir;
        }
    }
    return home + "/.config" + kListFileName;
}

OriginVerdict OriginPolicy::Check(const std::string& origin, int port, std::vector<std::string>* problems) const {
    auto normalised = NormaliseOrigin(origin);
    if (!normalised) {
        return OriginVerdict::kDenied;
    }
    const std::string portText = std::to_string(port);
    if (*normalised == NormaliseOrigin("http://127.0.0.1:" + portText) ||
        *normalised == NormaliseOrigin("http://localhost:" + portText)) {
        return OriginVerdict::kAllowed;
    }
    // "null" and "file://" are shared by every sandboxed frame and every local file, other
    // schemes are no sites: nobody can answer for them, and no list can name them.
    if (!IsWebOrigin(*normalised)) {
        return OriginVerdict::kDenied;
    }
    std::vector<OriginEntry> entries;
    SystemSettings settings;
    {
        // Stat every file; read them all again only when one changed (or changed just before it
        // was read last time). Each handshake thus costs a directory listing and a few stat calls.
        std::vector<std::pair<std::string, FileStamp>> stamps;
        for (auto& path : SystemListPaths()) {
            FileStamp stamp = StampOf(path);
            stamps.emplace_back(std::move(path), stamp);
        }
        stamps.emplace_back(m_userListPath, StampOf(m_userListPath));
        MutexLock lock(m_cache->mutex);
        if (!m_cache->valid || m_cache->recent || stamps != m_cache->stamps) {
            const long long readAtNs = RealtimeNs();
            std::vector<std::string> found;
            SystemSettings read;
            std::vector<OriginEntry> listed;
            const FileRule system{true, m_systemListOwner};
            for (size_t i = 0; i + 1 < stamps.size(); ++i) {
                ReadList(stamps[i].first, system, &listed, &read, &found);
            }
            if (!read.administratorOnly) {
                ReadList(m_userListPath, FileRule{false, m_systemListOwner}, &listed, nullptr, &found);
            }
            if (problems && (!m_cache->valid || found != m_cache->problems)) {
                problems->insert(problems->end(), found.begin(), found.end());
            }
            m_cache->valid = true;
            m_cache->recent = StampsRecent(stamps, readAtNs);
            m_cache->stamps = std::move(stamps);
            m_cache->settings = read;
            m_cache->entries = std::move(listed);
            m_cache->problems = std::move(found);
        }
        entries = m_cache->entries;
        settings = m_cache->settings;
    }
    bool allowed = false;
    for (const auto& entry : entries) {
        if (entry.allow ? OriginMatches(entry.pattern, *normalised) : DenyMatches(entry.pattern, *normalised)) {
            if (!entry.allow) {
                return OriginVerdict::kDenied;
            }
            allowed = true;
        }
    }
    if (allowed) {
        return OriginVerdict::kAllowed;
    }
    return settings.administratorOnly ? OriginVerdict::kDenied : OriginVerdict::kUnknown;
}

std::vector<std::string> OriginPolicy::SystemListPaths() const {
    std::vector<std::string> paths;
    if (m_systemListPath.empty()) {
        return paths;
    }
    paths.push_back(m_systemListPath);
    std::vector<std::string> names;
    const std::string dir = DropInDir();
    if (DIR* listing = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(listing)) {
            std::string_view name = entry->d_name;
            // Hidden files, editors' and dpkg's leftovers ("x.conf~", "x.conf.dpkg-old") are no lists.
            if (name.empty() || name.front() == '.' || name.size() <= kDropInSuffix.size() ||
                name.substr(name.size() - kDropInSuffix.size()) != kDropInSuffix) {
                continue;
            }
            names.emplace_back(name);
        }
        ::closedir(listing);
    }
    std::sort(names.begin(), names.end());  // byte order: "10-a.conf" before "50-b.conf"
    for (const auto& name : names) {
        paths.push_back(dir);
        paths.back().append("/").append(name);
    }
    return paths;
}

std::string OriginPolicy::DropInDir() const {
    return m_systemListPath.empty() ? std::string() : DirectoryOf(m_systemListPath) + kDropInDirName;
}

std::vector<OriginEntry> OriginPolicy::SystemEntries(SystemSettings* settings,
                                                     std::vector<std::string>* problems) const {
    SystemSettings ignored;
    std::vector<OriginEntry> entries;
    for (const auto& path : SystemListPaths()) {
        ReadList(path, FileRule{true, m_systemListOwner}, &entries, settings ? settings : &ignored, problems);
    }
    return entries;
}

SystemSettings OriginPolicy::Settings(std::vector<std::string>* problems) const {
    SystemSettings settings;
    SystemEntries(&settings, problems);
    return settings;
}

std::vector<OriginEntry> OriginPolicy::List(std::vector<std::string>* problems) const {
    SystemSettings settings;
    std::vector<OriginEntry> entries = SystemEntries(&settings, problems);
    if (!settings.administratorOnly) {
        ReadList(m_userListPath, FileRule{false, m_systemListOwner}, &entries, nullptr, problems);
    }
    return entries;
}

bool OriginPolicy::Rewrite(const std::string& newLine, bool (*drop)(const std::string& line, const std::string& key),
                           const std::string& key, std::string* error) {
    if (m_userListPath.empty()) {
        SetError(error, "no list to write to");
        return false;
    }
    const FileLock lock = LockListDirectory(DirectoryOf(m_userListPath), error);
    if (!lock.valid()) {
        return false;
    }
    std::vector<std::string> lines;
    std::string why;
    if (!ReadLines(m_userListPath, FileRule{false, m_systemListOwner}, &lines, &why)) {
        SetError(error, "cannot read " + m_userListPath + ": " + why);
        return false;
    }
    std::string content;
    if (lines.empty()) {
        content = kNewListHeader;
    }
    for (const auto& line : lines) {
        if (!drop(line, key)) {
            content += line + '\n';
        }
    }
    content += newLine + '\n';
    return ReplaceFileAtomically(m_userListPath, content, kNewListMode, error);
}

bool OriginPolicy::Remember(const std::string& origin, bool allow, std::string* error) {
    std::string why;
    auto pattern = NormaliseListOrigin(origin, &why);
    if (!pattern) {
        SetError(error, why);
        return false;
    }
    return Rewrite((allow ? "allow " : "deny ") + *pattern, LineIsFor, *pattern, error);
}

bool OriginPolicy::SetAdministratorOnly(bool on, std::string* error) {
    return Rewrite(std::string(kAdministratorOnly) + (on ? " yes" : " no"), LineIsSetting, std::string(), error);
}

bool OriginPolicy::Forget(const std::string& origin, std::string* error) {
    std::string why;
    auto pattern = NormaliseListOrigin(origin, &why);
    if (!pattern) {
        pattern = NormaliseOriginPattern(origin);  // an entry no longer accepted, such as "null"
    }
    if (!pattern) {
        SetError(error, why);
        return false;
    }
    if (m_userListPath.empty()) {
        return false;
    }
    const std::string dir = DirectoryOf(m_userListPath);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        return false;  // no directory, no list, nothing to forget
    }
    const FileLock lock = LockListDirectory(dir, error);
    if (!lock.valid()) {
        return false;
    }
    std::vector<std::string> lines;
    if (!ReadLines(m_userListPath, FileRule{false, m_systemListOwner}, &lines, &why)) {
        SetError(error, "cannot read " + m_userListPath + ": " + why);
        return false;
    }
    std::vector<std::string> kept;
    for (auto& line : lines) {
        if (!LineIsFor(line, *pattern)) {
            kept.push_back(std::move(line));
        }
    }
    if (kept.size() == lines.size()) {
        return false;
    }
    return ReplaceFileAtomically(m_userListPath, JoinLines(kept), kNewListMode, error);
}

}  // namespace inkwise
