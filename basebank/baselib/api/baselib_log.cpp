// The library's log: one-time set-up, five-day pruning of its directories, the log functions.
// The log directory and file are opened without following links and only where this user alone
// may write (SafeFs); otherwise the library logs to the console only and says why.
#include "baselib.h"

#include "File.h"
#include "LibraryDirs.h"
#include "Owners.h"
#include "SafeFs.h"
#include "TimeUtils.h"
#include "UserPaths.h"

#include <easylogging++.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

INITIALIZE_EASYLOGGINGPP

void InitLogConfig(const char* dir, bool consoleOnly);

namespace {

constexpr long kRetentionSeconds = 432000;  // five days
constexpr const char* kLogSubdir = "log";

std::once_flag g_logSetUp;

// Removes files older than five days below dir, only when dir is trusted: the pruning walks
// by path, which is safe only where nobody else can replace entries.
void PruneIfTrusted(const std::string& dir) {
    std::string why;
    if (!ScopedFd(SafeFs::OpenTrustedDir(dir, &why)).valid()) return;
    toolkit::File::delete_timeout_file(dir.c_str(), kRetentionSeconds);
}

// Where the log file goes and what was refused on the way.
struct LogTarget {
    std::string dir;      // directory of the log files ("" for the console only)
    std::string refused;  // one line for the log when a directory or file was refused
};

// Opens today's file in the log directory dirFd (already opened trusted, or -1 with why) without
// following links; it must be a regular file of this user.
LogTarget PrepareLogFile(ScopedFd dirFd, const std::string& dir, const std::string& dirWhy, bool consoleOnly) {
    LogTarget target;
    if (!dirFd.valid()) {
        target.refused = "library log: " + dirWhy + ": refused, logging to the console only";
        return target;
    }
    if (!consoleOnly) {
        std::string why;
        const std::string name = TimeUtils::get_date_time_yymmdd() + ".log";
        const ScopedFd fd(
            SafeFs::OpenOwnFileAt(dirFd.get(), dir + "/" + name, name, O_WRONLY | O_APPEND | O_CREAT, &why));
        if (!fd.valid()) {
            target.refused = "library log: " + why + ": refused, logging to the console only";
        } else {
            target.dir = dir;
        }
    }
    return target;
}

// Splits a caller's log directory into its parent (followed as given) and the last component,
// so that the last component is opened without following a link.
void SplitLast(std::string dir, std::string* parent, std::string* last) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos) {
        *parent = ".";
        *last = dir;
    } else {
        *parent = slash == 0 ? "/" : dir.substr(0, slash);
        *last = dir.substr(slash + 1);
    }
}

void SetUp(const LogTarget& target, const std::string& shownDir) {
    InitLogConfig(target.dir.empty() ? nullptr : target.dir.c_str(), target.dir.empty());
    printf("create_path:%s--->ret=%d\n", shownDir.c_str(), target.refused.empty() ? 1 : 0);
    if (!target.refused.empty()) CLOG(INFO, "default") << target.refused;
    std::string why;
    const std::string root = LibraryDirs::DataRoot(true, &why);
    if (!why.empty())
        CLOG(INFO, "default") << "data directory " << LibraryDirs::kSharedRoot << " not used: " << why << "; using "
                              << root;
    PruneIfTrusted(root + "/" + LibraryDirs::kReceivedDir);
    PruneIfTrusted(root + "/" + LibraryDirs::kScratchDir);
    for (const char* name : {LibraryDirs::kReceivedDir, LibraryDirs::kScratchDir}) {
        std::string made;
        const ScopedFd fd(LibraryDirs::MakeDataDir({name}, &made, &why));  // made; not kept open
    }
}

}  // namespace

// Writes the logger configuration of the library (logger "default"): the file dir/yyyymmdd.log
// unless consoleOnly.
void InitLogConfig(const char* dir, bool consoleOnly) {
    el::Configurations conf;
    conf.setToDefault();
    conf.setGlobally(el::ConfigurationType::MaxLogFileSize, "2097152");
    // The logging library creates the named file even when writing to files is off, so the
    // console-only set-up leaves the name at its default (no file).
    if (!consoleOnly && dir != nullptr) {
        conf.setGlobally(el::ConfigurationType::Filename,
                         std::string(dir) + "/" + TimeUtils::get_date_time_yymmdd() + ".log");
    }
    conf.setGlobally(el::ConfigurationType::ToFile, consoleOnly ? "false" : "true");
    conf.setGlobally(el::ConfigurationType::ToStandardOutput, "true");
    conf.setGlobally(el::ConfigurationType::Format, "%datetime{%H:%m:%s.%g} %msg");
    el::Loggers::reconfigureLogger("default", conf);
    el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
    el::Loggers::addFlag(el::LoggingFlag::HierarchicalLogging);
    el::Loggers::setLoggingLevel(el::Level::Global);
}

extern "C" int KDInitLogExx(const char* dir, bool consoleOnly) {
    // The first caller sets up; callers arriving meanwhile wait for it to finish.
    std::call_once(g_logSetUp, [dir, consoleOnly] {
        if (dir == nullptr) {
            // Default: this user's library directory, files directly in it.
            const std::string own = UserPaths::LibraryDir();
            PruneIfTrusted(own);
            std::string why;
            ScopedFd fd(UserPaths::Make(own, &why));
            SetUp(PrepareLogFile(std::move(fd), own, why, consoleOnly), own);
            return;
        }
        // A caller's directory: files in its "log" subdirectory.
        const std::string logDir = std::string(dir) + "/" + kLogSubdir;
        PruneIfTrusted(logDir);
        std::string parent, last, why;
        SplitLast(dir, &parent, &last);
        ScopedFd fd(SafeFs::MakeTrustedDir(parent, {last, kLogSubdir}, &why));
        SetUp(PrepareLogFile(std::move(fd), logDir, why, consoleOnly), dir);
    });
    return 1;
}

int KDInitUserLog() { return KDInitLogExx(nullptr, false); }

extern "C" int KDInitLog() { return KDInitLogExx(nullptr, true); }

extern "C" int KDInitLogEx(const char* dir) { return KDInitLogExx(dir, false); }

int _vscprintf(const char* format, va_list ap) {
    if (format == nullptr) return -1;
    va_list copy;
    va_copy(copy, ap);
    const int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    return n;
}

int vsprintf_s(char* buf, size_t size, const char* format, va_list ap) {
    if (buf == nullptr || size == 0 || format == nullptr) return -1;
    return vsnprintf(buf, size, format, ap);
}

namespace {
void LogV(const char* format, va_list ap) {
    KDInitLog();
    if (format == nullptr) return;
    const int len = _vscprintf(format, ap);
    if (len < 0) return;
    std::string text(static_cast<size_t>(len) + 1, '\0');
    vsprintf_s(&text[0], text.size(), format, ap);
    text.resize(static_cast<size_t>(len));
    CLOG(INFO, "default") << text;
}
}  // namespace

extern "C" int KDLogI(const char* format, ...) {
    if (format == nullptr) return KD_ERR_INVALID_PARAM;
    va_list ap;
    va_start(ap, format);
    LogV(format, ap);
    va_end(ap);
    return 0;
}

extern "C" int KDLogD(const char* format, ...) {
    if (format == nullptr) return KD_ERR_INVALID_PARAM;
    va_list ap;
    va_start(ap, format);
    LogV(format, ap);
    va_end(ap);
    return 0;
}
