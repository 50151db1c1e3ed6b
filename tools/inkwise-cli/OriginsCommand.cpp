// OriginsCommand: the per-user and system-wide origin lists, and the browsers' managed policies.
#include "OriginsCommand.h"

#include "AtomicFile.h"
#include "CliOutput.h"
#include "OriginPolicy.h"

#include <json/json.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The tool's exit statuses (main.cpp's usage text lists them).
constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr int kExitFile = 5;

// Chromium and Google Chrome read every JSON file in these directories as mandatory policy. The
// tool writes only its own file there and never touches another.
constexpr const char* kManagedPolicyFiles[] = {
    "/etc/chromium/policies/managed/inkwise.json",
    "/etc/opt/chrome/policies/managed/inkwise.json",
};
// The policies that let a public site reach the loopback service without the browser's prompt
// (the first is the current name, the second the one older releases read).
constexpr const char* kPolicyNames[] = {"LoopbackNetworkAllowedForUrls", "LocalNetworkAccessAllowedForUrls"};
constexpr mode_t kSystemDirectoryMode = 0755;
constexpr unsigned kSystemFileMode = 0644;
constexpr const char* kSubdomainPrefix = "://*.";
// The system list file this tool writes; the package's /etc/inkwise/origins.conf is never
// rewritten (it is a conffile), and other drop-ins belong to the administrator.
constexpr const char* kDropInName = "/50-inkwise-cli.conf";
// The browsers' pattern for a host and its subdomains.
constexpr const char* kBrowserSubdomainPrefix = "://[*.]";

}  // namespace

const char* const kOriginsUsage =
    "  origins list [--system]     the sites that may (allow) or may not (deny) use the pad:\n"
    "                              the system lists, then yours\n"
    "  origins allow|deny|forget ORIGIN [--system]\n"
    "                              remember an answer for a site in your list, or remove it;\n"
    "                              ORIGIN is http(s)://host[:port] or https://*.domain for its\n"
    "                              subdomains. --system (root) changes the list of every user\n"
    "                              (/etc/inkwise/origins.d/50-inkwise-cli.conf) and rebuilds the\n"
    "                              browsers' policy that lets those sites connect\n"
    "  origins administrator-only yes|no --system\n"
    "                              (root) yes: only the sites the system lists allow may use\n"
    "                              the pad; nobody is asked and the users' lists are not used\n"
    "  origins sync                (root) rebuild the browsers' policy files from the system\n"
    "                              lists (after editing /etc/inkwise/origins.d/*.conf)\n";

namespace {

int Usage(const std::string& problem) {
    std::fprintf(CliOutput::Err(), "inkwise-cli: %s\n\nusage:\n%s", problem.c_str(), kOriginsUsage);
    return kExitUsage;
}

int FileError(const std::string& problem) {
    std::fprintf(CliOutput::Err(), "inkwise-cli: %s\n", problem.c_str());
    return kExitFile;
}

void ReportProblems(const std::vector<std::string>& problems) {
    for (const auto& problem : problems) std::fprintf(CliOutput::Err(), "inkwise-cli: skipped %s\n", problem.c_str());
}

std::string DirectoryOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// mkdir -p with mode for the directories it creates (readable by every user: the services of all
// users and the browsers read what is below).
bool MakeDirectories(const std::string& dir, std::string* error) {
    struct stat st {};
    if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return true;
    if (!MakeDirectories(DirectoryOf(dir), error)) return false;
    if (::mkdir(dir.c_str(), kSystemDirectoryMode) != 0 && errno != EEXIST) {
        *error = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// An entry in the browsers' URL pattern form; empty for origins no browser policy can name.
std::string BrowserPattern(const std::string& pattern) {
    if (pattern == "null" || pattern == "file://") return {};
    std::string out = pattern;
    auto sub = out.find(kSubdomainPrefix);
    if (sub != std::string::npos) {
        // The browser then also lets the bare domain through; the service still refuses it.
        out.replace(sub, std::strlen(kSubdomainPrefix), kBrowserSubdomainPrefix);
    }
    return out;
}

// Whether a deny of the lists refuses every origin an allowed pattern covers.
bool DeniedWhole(const std::string& pattern, const std::vector<inkwise::OriginEntry>& entries) {
    for (const auto& entry : entries)
        if (!entry.allow && (entry.pattern == pattern || inkwise::OriginMatches(entry.pattern, pattern))) return true;
    return false;
}

// The managed-policy text for the system lists' allowed sites; empty when there are none.
std::string ManagedPolicyText(const std::vector<inkwise::OriginEntry>& entries) {
    Json::Value urls(Json::arrayValue);
    for (const auto& entry : entries) {
        if (!entry.allow || DeniedWhole(entry.pattern, entries)) continue;
        std::string url = BrowserPattern(entry.pattern);
        if (!url.empty()) urls.append(url);
    }
    if (urls.empty()) return {};
    Json::Value root(Json::objectValue);
    for (const char* name : kPolicyNames) root[name] = urls;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    return Json::writeString(builder, root) + "\n";
}

// Rewrites (or, with no allowed site left, removes) the tool's own file in each policy directory.
bool WriteManagedPolicies(const std::vector<inkwise::OriginEntry>& entries) {
    const std::string text = ManagedPolicyText(entries);
    bool ok = true;
    for (const char* path : kManagedPolicyFiles) {
        std::string error;
        if (text.empty()) {
            if (::unlink(path) == 0) {
                std::fprintf(CliOutput::Out(), "removed %s\n", path);
            } else if (errno != ENOENT) {
                FileError(std::string("cannot remove ") + path + ": " + std::strerror(errno));
                ok = false;
            }
            continue;
        }
        if (!MakeDirectories(DirectoryOf(path), &error) ||
            !inkwise::ReplaceFileAtomically(path, text, kSystemFileMode, &error)) {
            FileError(error);
            ok = false;
            continue;
        }
        std::fprintf(CliOutput::Out(), "wrote %s\n", path);
    }
    return ok;
}

std::string Where(const std::string& file, int line) { return file + ":" + std::to_string(line); }

bool IsRoot() { return ::geteuid() == 0; }

int NeedsRoot(const std::string& what) {
    return FileError(what +
                     " changes what every user may do and the browsers' policy; run it as root (e.g. with sudo)");
}

inkwise::OriginPolicy SystemLists() {
    return inkwise::OriginPolicy(inkwise::OriginPolicy::DefaultSystemListPath(), std::string());
}

std::string DropInPath() { return SystemLists().DropInDir() + kDropInName; }

// The browsers' policy files from the system lists.
int Sync() {
    std::vector<std::string> problems;
    const auto entries = SystemLists().SystemEntries(nullptr, &problems);
    ReportProblems(problems);
    return WriteManagedPolicies(entries) ? kExitOk : kExitFile;
}

int List(bool systemOnly) {
    inkwise::OriginPolicy policy;
    std::vector<std::string> problems;
    inkwise::SystemSettings settings;
    auto entries = policy.SystemEntries(&settings, &problems);
    if (!systemOnly && !settings.administratorOnly) {
        inkwise::OriginPolicy userOnly(std::string(), policy.UserListPath());
        for (auto& entry : userOnly.List(&problems)) entries.push_back(std::move(entry));
    }
    ReportProblems(problems);
    if (settings.administratorOnly) {
        std::fprintf(CliOutput::Out(),
                     "administrator-only yes (%s): only the sites the system lists allow may use the pad; "
                     "nobody is asked%s\n",
                     Where(settings.file, settings.line).c_str(), systemOnly ? "" : " and your list is not used");
    }
    for (const auto& entry : entries) {
        const std::string where = entry.system ? "  " + Where(entry.file, entry.line) : std::string();
        std::fprintf(CliOutput::Out(), "%-6s %-5s %s%s\n", entry.system ? "system" : "user",
                     entry.allow ? "allow" : "deny", entry.pattern.c_str(), where.c_str());
    }
    return kExitOk;
}

// What the system lists (but the file being written) say about a new answer: a deny anywhere
// wins, so a note tells where an overlapping answer stands and what comes of it. forUser: the
// answer goes into a user's list.
void NotePrecedence(const std::string& pattern, bool allow, bool forUser, const std::string& written) {
    inkwise::SystemSettings settings;
    const auto entries = SystemLists().SystemEntries(&settings, nullptr);
    if (forUser && settings.administratorOnly) {
        std::fprintf(CliOutput::Err(),
                     "inkwise-cli: note: %s says administrator-only yes: only the sites the system lists allow "
                     "may use the pad, and your list is not used\n",
                     Where(settings.file, settings.line).c_str());
        return;
    }
    for (const auto& entry : entries) {
        if (entry.file == written || entry.allow == allow || !inkwise::PatternsOverlap(entry.pattern, pattern))
            continue;
        const std::string where = Where(entry.file, entry.line);
        if (allow) {
            std::fprintf(CliOutput::Err(),
                         "inkwise-cli: note: %s denies %s; a deny wins over an allow, so %s stays refused\n",
                         where.c_str(), entry.pattern.c_str(), entry.pattern.c_str());
        } else {
            std::fprintf(CliOutput::Err(), "inkwise-cli: note: %s allows %s; %s deny wins over that allow%s\n",
                         where.c_str(), entry.pattern.c_str(), forUser ? "your" : "this",
                         forUser ? " for you" : " for every user");
        }
    }
}

// After forgetting in the tool's drop-in: the same entry may still stand in another system list.
void NoteStillListed(const std::string& pattern, const std::string& written) {
    for (const auto& entry : SystemLists().SystemEntries(nullptr, nullptr)) {
        if (entry.file == written || entry.pattern != pattern) continue;
        std::fprintf(CliOutput::Err(),
                     "inkwise-cli: note: %s still %s %s; inkwise-cli does not write that file: edit it, then run "
                     "'inkwise-cli origins sync'\n",
                     Where(entry.file, entry.line).c_str(), entry.allow ? "allows" : "denies", pattern.c_str());
    }
}

int Change(const std::string& action, const std::string& pattern, bool system) {
    inkwise::OriginPolicy policy =
        system ? inkwise::OriginPolicy(std::string(), DropInPath()) : inkwise::OriginPolicy();
    const std::string& path = policy.UserListPath();
    std::string error;
    if (action == "forget") {
        if (!policy.Forget(pattern, &error)) {
            if (!error.empty()) return FileError(error);
            std::fprintf(CliOutput::Out(), "%s was not in %s\n", pattern.c_str(), path.c_str());
        } else {
            std::fprintf(CliOutput::Out(), "forgot %s in %s\n", pattern.c_str(), path.c_str());
        }
        if (system) NoteStillListed(pattern, path);
    } else {
        const bool allow = action == "allow";
        if (!policy.Remember(pattern, allow, &error)) return FileError(error);
        std::fprintf(CliOutput::Out(), "%s %s in %s\n", allow ? "allowed" : "denied", pattern.c_str(), path.c_str());
        NotePrecedence(pattern, allow, !system, path);
    }
    return system ? Sync() : kExitOk;
}

int SetAdministratorOnly(const std::string& value) {
    const bool on = value == "yes";
    inkwise::OriginPolicy dropIn(std::string(), DropInPath());
    std::string error;
    if (!dropIn.SetAdministratorOnly(on, &error)) return FileError(error);
    std::fprintf(CliOutput::Out(), "administrator-only %s in %s: %s\n", value.c_str(), dropIn.UserListPath().c_str(),
                 on ? "only the sites the system lists allow may use the pad; nobody is asked and the users' "
                      "lists are not used"
                    : "users are asked about sites on no list and keep their own lists");
    const inkwise::SystemSettings settings = SystemLists().Settings();
    if (!on && settings.administratorOnly) {
        std::fprintf(CliOutput::Err(),
                     "inkwise-cli: note: %s says administrator-only yes, and a yes in any system "
                     "list wins: edit that file\n",
                     Where(settings.file, settings.line).c_str());
    }
    return kExitOk;
}

}  // namespace

int RunOriginsCommand(const std::vector<std::string>& args) {
    bool system = false;
    std::vector<std::string> words;
    for (const auto& arg : args) {
        if (arg == "--system") {
            system = true;
        } else if (arg.rfind("--", 0) == 0) {
            return Usage("unknown option " + arg);
        } else {
            words.push_back(arg);
        }
    }
    if (words.empty()) return Usage("origins needs list, allow, deny, forget, administrator-only or sync");
    const std::string& action = words[0];
    const bool change = action == "allow" || action == "deny" || action == "forget";
    const bool setting = action == "administrator-only";
    if (!change && !setting && action != "list" && action != "sync") return Usage("unknown origins command " + action);
    const size_t expected = change ? 2u : setting ? 2u : 1u;
    if (words.size() != expected) {
        if (change) return Usage("origins " + action + " needs one ORIGIN");
        if (setting) return Usage("origins administrator-only needs yes or no");
        return Usage("unexpected argument " + words[1]);
    }
    if (action == "list") return List(system);
    if (action == "sync") return IsRoot() ? Sync() : NeedsRoot("origins sync");
    if (setting && !system) return Usage("origins administrator-only is a system setting: add --system");
    if (setting && words[1] != "yes" && words[1] != "no") return Usage("origins administrator-only needs yes or no");

    std::string pattern;
    if (change) {
        std::string why;
        auto normalised = inkwise::NormaliseListOrigin(words[1], &why);
        // An entry an earlier version accepted ("null") can still be forgotten.
        if (!normalised && action == "forget") normalised = inkwise::NormaliseOriginPattern(words[1]);
        if (!normalised) {
            // The reason alone: a site the lists refuse is no slip of the command line.
            std::fprintf(CliOutput::Err(), "inkwise-cli: %s%s\n", why.c_str(),
                         why.rfind("not an origin", 0) == 0
                             ? " (expected http(s)://host[:port], e.g. https://shop.example, or https://*.example.com)"
                             : "");
            return kExitUsage;
        }
        pattern = *normalised;
    }
    if (!system) return Change(action, pattern, false);
    if (!IsRoot()) return NeedsRoot("origins --system " + action);
    std::string error;
    if (!MakeDirectories(SystemLists().DropInDir(), &error)) return FileError(error);
    return setting ? SetAdministratorOnly(words[1]) : Change(action, pattern, true);
}
