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
constexpr const char* kPolicyNames[] = {"LoopbackNetworkAllowedForUrls",
                                        "LocalNetworkAccessAllowedForUrls"};
constexpr mode_t kSystemDirectoryMode = 0755;
constexpr unsigned kSystemFileMode = 0644;
constexpr const char* kSubdomainPrefix = "://*.";
// The browsers' pattern for a host and its subdomains.
constexpr const char* kBrowserSubdomainPrefix = "://[*.]";

}  // namespace

const char* const kOriginsUsage =
    "  origins list [--system]     the sites that may (allow) or may not (deny) use the pad:\n"
    "                              the system-wide list, then yours\n"
    "  origins allow|deny|forget ORIGIN [--system]\n"
    "                              remember an answer for a site in your list, or remove it;\n"
    "                              ORIGIN is scheme://host[:port] or https://*.domain for its\n"
    "                              subdomains. --system (root) changes the list of every user\n"
    "                              (/etc/inkwise/origins.conf) and the browsers' managed policy\n"
    "                              that lets those sites connect without the browser's prompt\n";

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
    for (const auto& problem : problems)
        std::fprintf(CliOutput::Err(), "inkwise-cli: skipped %s\n", problem.c_str());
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

// The managed-policy text for the system list's allowed sites; empty when there are none.
std::string ManagedPolicyText(const std::vector<inkwise::OriginEntry>& entries) {
    Json::Value urls(Json::arrayValue);
    for (const auto& entry : entries) {
        if (!entry.allow) continue;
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

// systemOnly: the policy's one list is the system list.
int List(const inkwise::OriginPolicy& policy, bool systemOnly) {
    std::vector<std::string> problems;
    const auto entries = policy.List(&problems);
    ReportProblems(problems);
    for (const auto& entry : entries) {
        std::fprintf(CliOutput::Out(), "%-6s %-5s %s\n", entry.system || systemOnly ? "system" : "user",
                     entry.allow ? "allow" : "deny", entry.pattern.c_str());
    }
    return kExitOk;
}

// A user's answer the system list overrides (a system deny wins over the user's allow).
void NoteSystemDeny(const std::string& pattern, bool allow) {
    if (!allow || pattern.find(kSubdomainPrefix) != std::string::npos) return;
    inkwise::OriginPolicy systemOnly(inkwise::OriginPolicy::DefaultSystemListPath(), std::string());
    if (systemOnly.Check(pattern, 0) == inkwise::OriginVerdict::kDenied) {
        std::fprintf(CliOutput::Err(),
                     "inkwise-cli: note: %s denies %s; that deny wins over your allow\n",
                     systemOnly.SystemListPath().c_str(), pattern.c_str());
    }
}

int Change(inkwise::OriginPolicy& policy, const std::string& action, const std::string& pattern,
           bool system) {
    const std::string& path = policy.UserListPath();
    std::string error;
    if (action == "forget") {
        if (!policy.Forget(pattern, &error)) {
            if (!error.empty()) return FileError(error);
            std::fprintf(CliOutput::Out(), "%s was not in %s\n", pattern.c_str(), path.c_str());
        } else {
            std::fprintf(CliOutput::Out(), "forgot %s in %s\n", pattern.c_str(), path.c_str());
        }
    } else {
        const bool allow = action == "allow";
        if (!policy.Remember(pattern, allow, &error)) return FileError(error);
        std::fprintf(CliOutput::Out(), "%s %s in %s\n", allow ? "allowed" : "denied",
                     pattern.c_str(), path.c_str());
        if (!system) NoteSystemDeny(pattern, allow);
    }
    if (system) {
        std::vector<std::string> problems;
        auto entries = policy.List(&problems);
        ReportProblems(problems);
        if (!WriteManagedPolicies(entries)) return kExitFile;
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
    if (words.empty()) return Usage("origins needs list, allow, deny or forget");
    const std::string& action = words[0];
    const bool change = action == "allow" || action == "deny" || action == "forget";
    if (!change && action != "list") return Usage("unknown origins command " + action);
    if (words.size() != (change ? 2u : 1u)) {
        return Usage(change ? "origins " + action + " needs one ORIGIN"
                            : "unexpected argument " + words[1]);
    }
    std::string pattern;
    if (change) {
        auto normalised = inkwise::NormaliseOriginPattern(words[1]);
        if (!normalised) {
            return Usage("not an origin: " + words[1] +
                         " (expected scheme://host[:port], e.g. https://shop.example, or "
                         "https://*.example.com)");
        }
        pattern = *normalised;
    }

    const std::string systemPath = inkwise::OriginPolicy::DefaultSystemListPath();
    if (!system) {
        inkwise::OriginPolicy policy;
        return change ? Change(policy, action, pattern, false) : List(policy, false);
    }
    // The system list alone, as the one list this run reads and writes.
    inkwise::OriginPolicy policy(std::string(), systemPath);
    if (!change) return List(policy, true);
    if (::geteuid() != 0) {
        return FileError("origins --system " + action +
                         " changes the list of every user and the browsers' policy; run it as root "
                         "(e.g. with sudo)");
    }
    std::string error;
    if (!MakeDirectories(DirectoryOf(systemPath), &error)) return FileError(error);
    return Change(policy, action, pattern, true);
}
