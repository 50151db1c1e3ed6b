// DoctorCommand: one check per concern, each problem with what to do.
#include "DoctorCommand.h"

#include "FixedPaths.h"
#include "OriginPolicy.h"
#include "Owners.h"
#include "SafeFs.h"
#include "ServiceProbe.h"
#include "UserPaths.h"

#include <json/json.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace {

// Searched in this order; the first file that opens decides the check.
const char* const kUdevRules[] = {"/etc/udev/rules.d/70-inkwise.rules", "/usr/lib/udev/rules.d/70-inkwise.rules",
                                  "/lib/udev/rules.d/70-inkwise.rules"};
const char* const kPolicyFiles[] = {"/etc/chromium/policies/managed/inkwise.json",
                                    "/etc/opt/chrome/policies/managed/inkwise.json"};
const char* const kPolicyKeys[] = {"LoopbackNetworkAllowedForUrls", "LocalNetworkAccessAllowedForUrls"};
constexpr const char* kCmdIdFile = FixedPaths::kCmdIdFile;
constexpr const char* kSharedData = FixedPaths::kSharedDataDir;
// The service's start line; errors before the last one belong to an earlier run.
constexpr const char* kStartMarker = "KDInkwise ";
// A start line must contain both this text and kStartMarker.
constexpr const char* kStartWord = " started (pid ";
// The service's line when no tray shows, saying how its window is reached.
constexpr const char* kNoTrayMarker = "no system tray";
// Matched against the lowercased line, so "Error" and "ERROR" count too.
const char* const kErrorWords[] = {"fail", "error", "refused", "cannot", "denied"};
// Lines where the service turns away a page, a connection or another user's program: the
// service doing its job, not a fault of it (and another local user could otherwise make every
// doctor run fail by knocking on the port).
const char* const kRefusalMarkers[] = {"connection refused:",  "new connection refused", "upgrade refused",
                                       "HTTP request refused", "HTTP upgrade to",        "denied by the user"};

// The result has four digits with leading zeros and the type bits dropped: mode 040755 gives
// "0755". Eight bytes hold the four digits of 07777 and the NUL.
std::string Octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// "PATH:LINE: why" is about one line of a list; "PATH: why" about the whole file (not read).
bool IsLineProblem(const std::string& problem) {
    // For "/etc/a.conf:12: bad", colon finds ": " and the ':' before it encloses "12", all digits,
    // so the result is true. "/etc/a.conf: too big" has no earlier ':', so it is false. Returning
    // on colon == 0 keeps colon - 1 from wrapping.
    const size_t colon = problem.find(": ");
    if (colon == std::string::npos || colon == 0) return false;
    const size_t before = problem.rfind(':', colon - 1);
    // before + 1 < colon requires at least one digit, so "x:: y" is not a line problem.
    return before != std::string::npos && before + 1 < colon &&
           std::all_of(problem.begin() + static_cast<long>(before) + 1, problem.begin() + static_cast<long>(colon),
                       [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Without ": " the whole text is returned as the path.
std::string PathOf(const std::string& problem) { return problem.substr(0, problem.find(": ")); }

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

void DoctorCommand::Ok(const std::string& text) { std::fprintf(m_out, "ok       %s\n", text.c_str()); }

void DoctorCommand::Note(const std::string& text) { std::fprintf(m_out, "note     %s\n", text.c_str()); }

// The count that Run turns into the exit status.
void DoctorCommand::Problem(const std::string& text, const std::string& fix) {
    ++m_problems;
    std::fprintf(m_out, "PROBLEM  %s\n         what to do: %s\n", text.c_str(), fix.c_str());
}

// The checks run in a fixed order, and each prints its own lines. Any Problem along the way makes
// the result kExitProblems; only a run without one prints "all is well" and returns 0.
int DoctorCommand::Run(FILE* out) {
    DoctorCommand doctor(out);
    doctor.CheckUdevRule();
    doctor.CheckPads();
    doctor.CheckPort();
    doctor.CheckDirectories();
    doctor.CheckSharedPaths();
    doctor.CheckOriginLists();
    doctor.CheckPolicyFiles();
    doctor.CheckServiceLog();
    if (doctor.m_problems == 0) {
        std::fprintf(out, "all is well\n");
        return 0;
    }
    std::fprintf(out, "%d problem%s found\n", doctor.m_problems, doctor.m_problems == 1 ? "" : "s");
    return kExitProblems;
}

void DoctorCommand::CheckUdevRule() {
    for (const char* path : kUdevRules) {
        std::ifstream in(path);
        // A file that cannot be opened counts as absent, so the next location is tried.
        if (!in) continue;
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find("hidraw") == std::string::npos) {
            Problem(
                std::string("udev rule ") + path + " does not mention hidraw",
                "reinstall the inkwise package, which ships the rule that opens the pad to the user at the desktop");
        } else {
            Ok(std::string("udev rule ") + path);
        }
        // Only the first rule file found is judged.
        return;
    }
    Problem("no udev rule for the pad (70-inkwise.rules)",
            "install the inkwise package (it ships /usr/lib/udev/rules.d/70-inkwise.rules), then run "
            "'udevadm control --reload-rules && udevadm trigger --subsystem-match=hidraw' as root and replug the pad");
}

void DoctorCommand::CheckPads() {
    const auto nodes = ServiceProbe::PadNodes();
    // No pad attached is only a note and does not count as a problem.
    if (nodes.empty()) Note("no supported pad attached (no hidraw node of the five USB ids)");
    for (const ServiceProbe::PadNode& node : nodes) {
        const std::string what = "pad " + node.usbId + " at " + node.device;
        if (node.readable && node.writable)
            Ok(what + ": this user may read and write it");
        else
            Problem(what + ": this user may not " + (node.readable ? "write" : "read") + " it",
                    "the udev rule grants the pad to the user at the desktop: log in at the machine's desktop, "
                    "or replug the pad after installing the rule; an administrator can check with 'getfacl " +
                        node.device + "'");
    }
}

void DoctorCommand::CheckPort() {
    const ServiceProbe::Record own = ServiceProbe::OwnService();
    const ServiceProbe::PortHolder port = ServiceProbe::PortState();
    const std::string portText = "port " + std::to_string(ServiceProbe::kPort);
    // The port checks are ordered: nobody listening, then this user's own service, then another
    // user, then another program of this user. Each branch returns before the next.
    if (!port.listening) {
        Problem(portText + ": nobody listens, pages cannot reach the service",
                own.running
                    ? "the service runs (pid " + own.pid + ") but could not listen: see its log"
                    : "start it: 'systemctl --user enable --now inkwise', or '/usr/lib/inkwise/kdinkoraserver.sh &'");
        return;
    }
    // The port's pid and the service's pid are compared as text. A negative port pid is accepted
    // as this user's service, as long as the uid matches and the service runs.
    if (port.uid == getuid() && own.running && (port.pid < 0 || std::to_string(port.pid) == own.pid)) {
        Ok(portText + ": this user's service listens (pid " + own.pid + ", version " + own.version + ")");
        return;
    }
    if (port.uid != getuid()) {
        Problem(portText + ": held by " + ServiceProbe::Describe(port) +
                    "; the port is one per machine, so this user's service cannot serve pages",
                "ask " + ServiceProbe::UserName(port.uid) +
                    " to stop their service (or log out); an administrator can end it, or run the service for one "
                    "user only (disable the autostart entry or the user unit for the others)");
        return;
    }
    Problem(portText + ": held by " + ServiceProbe::Describe(port) + ", not by this user's service",
            "stop that program, then start the service ('systemctl --user restart inkwise')");
}

// lstat does not follow links, so a link in place of the directory is reported as "not a
// directory". The owner is checked before the mode. Any group or other bit fails the check: 0750 &
// 077 is 050.
void DoctorCommand::CheckPrivateDir(const std::string& label, const std::string& dir) {
    struct stat st;
    if (dir.empty()) {
        Problem(label + ": unknown (neither XDG_STATE_HOME nor HOME is set)", "set HOME for the service");
        return;
    }
    if (lstat(dir.c_str(), &st) != 0) {
        Note(label + " " + dir + ": not there yet (the service creates it, mode 0700)");
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        Problem(label + " " + dir + ": not a directory", "remove it; the service creates the directory again");
        return;
    }
    if (st.st_uid != geteuid()) {
        Problem(label + " " + dir + ": owned by " + ServiceProbe::UserName(st.st_uid) + ", not this user",
                "an administrator removes it ('rm -r " + dir + "'); the service creates it again");
    } else if ((st.st_mode & 077) != 0) {
        Problem(label + " " + dir + ": mode " + Octal(st.st_mode) + ", others may reach this user's files",
                "'chmod 700 " + dir + "' (the service narrows it at its next start)");
    } else {
        Ok(label + " " + dir + " (mode " + Octal(st.st_mode) + ")");
    }
}

void DoctorCommand::CheckDirectories() {
    CheckPrivateDir("state directory", UserPaths::StateDir());
    CheckPrivateDir("service log directory", UserPaths::ServiceLogDir());
    CheckPrivateDir("library directory", UserPaths::LibraryDir());
    // The run-time directory is checked only when it differs from the state directory, so the same
    // directory is not reported twice.
    if (UserPaths::RuntimeDir() != UserPaths::StateDir())
        CheckPrivateDir("run-time directory", UserPaths::RuntimeDir());
}

void DoctorCommand::CheckSharedPaths() {
    struct stat st;
    // The shared data directory is checked only when it exists. An untrusted one is only a note,
    // since files then go to the user's library directory.
    if (lstat(kSharedData, &st) == 0) {
        std::string why;
        if (ScopedFd(SafeFs::OpenTrustedDir(kSharedData, &why)).valid()) {
            Ok(std::string("files from the pad go to ") + kSharedData + "/tempFiles (mode " + Octal(st.st_mode) + ")");
        } else {
            Note(why + ": files from the pad go to " + UserPaths::LibraryDir() + "/tempFiles instead");
        }
    }
    if (lstat(kCmdIdFile, &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            Problem(std::string(kCmdIdFile) + ": not a regular file; command ids are counted per process",
                    std::string("an administrator removes it ('rm ") + kCmdIdFile + "'); the library creates it again");
        } else if (access(kCmdIdFile, R_OK | W_OK) != 0) {
            Problem(std::string(kCmdIdFile) + ": owned by " + ServiceProbe::UserName(st.st_uid) +
                        " and not writable for this user; command ids are counted per process",
                    std::string("an administrator makes it shared ('chmod 666 ") + kCmdIdFile + "') or removes it");
        } else {
            Ok(std::string(kCmdIdFile) + " (shared by every user, mode " + Octal(st.st_mode) + ")");
        }
    }
    for (const char* old : FixedPaths::kOldDirs)
        if (lstat(old, &st) == 0)
            Note(std::string(old) + ": left by an earlier version, no longer used; its owner may remove it");
}

void DoctorCommand::CheckOriginLists() {
    const inkwise::OriginPolicy policy;
    std::vector<std::string> systemProblems;
    inkwise::SystemSettings settings;
    const auto entries = policy.SystemEntries(&settings, &systemProblems);
    for (const std::string& problem : systemProblems) {
        // A skipped line is a problem for the administrator to mend. A list that was not read at
        // all gets the ownership and mode fix for its path.
        if (IsLineProblem(problem)) {
            Problem("system origin list: skipped " + problem,
                    "an administrator mends or removes that line, then runs 'inkwise-cli origins sync'");
            continue;
        }
        const std::string path = PathOf(problem);
        std::string fix =
            "a system list must be a regular file of root's that nobody else may write, at most 1 MiB; as root, "
            "check its lines, then 'chown root:root ";
        fix.append(path).append(" && chmod 644 ").append(path).append("', or remove it");
        Problem("system origin list not read: " + problem, fix);
    }
    // One entry gives "1 entry", and any other count "N entries".
    const std::string counted = std::to_string(entries.size()) + " entr" + (entries.size() == 1 ? "y" : "ies") +
                                " in the system lists (" + policy.SystemListPath() + ", " + policy.DropInDir() +
                                "/*.conf)";
    // In administrator-only mode the users' lists are not used, so they are not read or reported.
    if (settings.administratorOnly) {
        Ok("sites: only those the system lists allow (administrator-only yes at " + settings.file + ":" +
           std::to_string(settings.line) + "); nobody is asked and the users' lists are not used; " + counted);
        return;
    }
    Ok("sites: " + counted + "; users are asked about sites on no list");
    std::vector<std::string> userProblems;
    // Only the problems from reading this user's list are used; the entries returned by List are
    // dropped.
    inkwise::OriginPolicy(std::string(), policy.UserListPath()).List(&userProblems);
    for (const std::string& problem : userProblems) {
        if (IsLineProblem(problem)) {
            // A bad line in the user's own list is only a note, while a file that could not be
            // read at all is a problem.
            Note("your origin list: skipped " + problem + " (remove the line, or 'inkwise-cli origins forget ORIGIN')");
            continue;
        }
        const std::string path = PathOf(problem);
        Problem("your origin list not read: " + problem,
                "it must be a regular file of yours that others may not write, at most 1 MiB: check its lines, "
                "then 'chmod o-w " +
                    path + "' (or remove it and answer the sites again)");
    }
}

void DoctorCommand::CheckPolicyFiles() {
    for (const char* path : kPolicyFiles) {
        struct stat st;
        // A missing policy file is only a note. lstat also makes a link count as "not a regular
        // file" below.
        if (lstat(path, &st) != 0) {
            Note(std::string("browser policy ") + path +
                 ": none (pages on other sites need the browser's local-network permission; "
                 "'inkwise-cli origins --system allow ORIGIN' or 'inkwise-cli origins sync' writes it)");
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            Problem(std::string("browser policy ") + path + ": not a regular file", "an administrator removes it");
            continue;
        }
        // The file must be root's and must not be writable by group or others (mode & 022).
        if (st.st_uid != 0 || (st.st_mode & 022) != 0) {
            Problem(std::string("browser policy ") + path + ": owned by " + ServiceProbe::UserName(st.st_uid) +
                        ", mode " + Octal(st.st_mode) + ": whoever can write it decides which sites reach the service",
                    std::string("as root: 'chown root:root ") + path + " && chmod 644 " + path + "'");
            continue;
        }
        std::ifstream in(path);
        Json::Value root;
        Json::CharReaderBuilder builder;
        std::string errors;
        if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isObject()) {
            Problem(std::string("browser policy ") + path + ": not a JSON object, the browser ignores it",
                    "rewrite it with 'inkwise-cli origins sync' (as root)");
            continue;
        }
        std::string lists;
        for (const char* key : kPolicyKeys)
            if (root[key].isArray())
                lists += std::string(lists.empty() ? "" : ", ") + key + " (" + std::to_string(root[key].size()) + ")";
        Ok(std::string("browser policy ") + path + (lists.empty() ? ": no Inkwise lists" : ": " + lists));
    }
}

void DoctorCommand::CheckServiceLog() {
    const std::string dir = UserPaths::ServiceLogDir();
    // closedir runs when listing goes out of scope. A missing or unreadable log directory ends the
    // check silently.
    std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(dir.c_str()), closedir);
    if (!listing) return;
    std::string newest;
    while (const dirent* entry = readdir(listing.get())) {
        const std::string name = entry->d_name;
        // Only 12-character names with ".log" at offset 8 count, and the one that sorts last as
        // text is read.
        if (name.size() == 12 && name.compare(8, 4, ".log") == 0 && name > newest) newest = name;
    }
    if (newest.empty()) return;
    std::ifstream in(dir + "/" + newest);
    std::string lastError;
    std::string noTray;
    for (std::string line; std::getline(in, line);) {
        // Each start line clears what came before it, so only the latest run is judged.
        if (line.find(kStartMarker) != std::string::npos && line.find(kStartWord) != std::string::npos) {
            lastError.clear();  // a new run: earlier errors are history
            noTray.clear();
            continue;
        }
        if (const size_t at = line.find(kNoTrayMarker); at != std::string::npos) {
            noTray = line.substr(at);
            continue;
        }
        bool refusal = false;
        for (const char* marker : kRefusalMarkers)
            if (line.find(marker) != std::string::npos) refusal = true;
        if (refusal) continue;
        const std::string lower = Lower(line);
        for (const char* word : kErrorWords)
            if (lower.find(word) != std::string::npos) lastError = line;
    }
    if (!noTray.empty()) Note("service: " + noTray);
    if (lastError.empty()) {
        Ok("service log " + dir + "/" + newest + ": no error since the service's last start");
        return;
    }
    std::string fix = "read the log around that line: " + dir + "/" + newest;
    // A listener failure at start-up points to the port check, which says who holds the port.
    if (lastError.find("Failed to create listener") != std::string::npos)
        fix = "the port was taken when the service started: see the port check above";
    Problem("service log's last error: " + lastError, fix);
}
