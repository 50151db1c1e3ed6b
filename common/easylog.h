// Service log facade: printf-style KDLogI/KDLogD onto the logger "trivial", and initlog.
//
// Every unit of the service that logs includes this header and gets its own file-local copy of
// the facades. The units must be compiled with the service's easylogging++ definitions
// (ELPP_THREAD_SAFE among them), and the program's main unit holds INITIALIZE_EASYLOGGINGPP.
// Safe to call from any thread: easylogging++ serialises the writes, so entries never interleave.
#pragma once

#include "Mutex.h"
#include "StrUtils.h"
#include "TimeUtils.h"

#include <easylogging++.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/time.h>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace kdlog_detail {

// The one logger every service entry goes to.
constexpr const char* kServiceLogger = "trivial";
// Line layout: "13/12/2026 18:09:24.238 INFO message".
constexpr const char* kServiceLogFormat = "%datetime{%d/%M/%Y %H:%m:%s.%g} %level %msg";
// Past this size the log file is renamed to its name + kRolledLogSuffix (replacing an older one)
// and a new, empty file is begun.
constexpr const char* kServiceLogRollOutBytes = "104857600";
constexpr const char* kRolledLogSuffix = ".1";
// Texts of kShortenFrom characters or more keep only their head and tail around kShortenMark.
constexpr size_t kShortenFrom = 200;
constexpr size_t kShortenKeep = 100;
constexpr const char* kShortenMark = " ...... ";
// Written instead of a message whose formatted text would exceed StrUtils::kMaxFormatBytes.
constexpr const char* kTooLongText = "(log entry dropped: formatted text exceeds 32 MiB)";

// With a log file, the entries are copied to standard output (which scripts and the desktop often
// keep in a file that nothing rolls over) up to this many bytes in all; then one line says the
// copy stops.
constexpr long long kStdoutCopyBytes = 8ll * 1024 * 1024;
// Bytes the copy may still take; negative: no copy (the logger writes to the console itself, or
// the copy has stopped). One for the whole program (an inline variable).
inline std::atomic<long long> g_stdoutCopyLeft{-1};

// The current local time as the log's layout shows it (kServiceLogFormat's %datetime).
static inline std::string LogStamp() {
    timeval now{};
    gettimeofday(&now, nullptr);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%02d/%02d/%04d %02d:%02d:%02d.%03d", local.tm_mday, local.tm_mon + 1,
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(now.tv_usec / 1000));
    return stamp;
}

// Copies one entry to standard output within kStdoutCopyBytes.
static inline void CopyToStdout(el::Level level, const std::string& text) {
    if (g_stdoutCopyLeft.load(std::memory_order_relaxed) < 0) return;
    const std::string line = LogStamp() + (level == el::Level::Debug ? " DEBUG " : " INFO ") + text + "\n";
    const long long left =
        g_stdoutCopyLeft.fetch_sub(static_cast<long long>(line.size())) - static_cast<long long>(line.size());
    if (left >= 0) {
        std::fwrite(line.data(), 1, line.size(), stdout);
    } else if (left + static_cast<long long>(line.size()) >= 0) {
        // The entry that crossed the limit: one notice, then nothing more.
        g_stdoutCopyLeft.store(-1);
        std::fputs("(the log goes on in its file only: this copy stops here)\n", stdout);
    }
}

// Returns text unchanged below kShortenFrom characters, else head + mark + tail (208 characters).
static inline std::string ShortenLogText(std::string text) {
    if (text.size() < kShortenFrom) return text;
    return text.substr(0, kShortenKeep) + kShortenMark + text.substr(text.size() - kShortenKeep);
}

// The service's start facts (version, pid, user, port) and what it knows of the pad: the first
// entry of every log file begun after a roll-over, so that each file says what wrote it. One copy
// for the whole program (inline variables).
inline Mutex g_startFactsMutex;
inline std::string g_startFacts GUARDED_BY(g_startFactsMutex);
inline std::string g_padFact GUARDED_BY(g_startFactsMutex) = "not seen yet";
// Serialises the entries, so that the start facts are the first entry of a new file: the entry
// that fills the file rolls it over (KeepRolledLog sets g_rolled), and the facts follow at once.
inline Mutex g_writeMutex;
inline std::atomic<bool> g_rolled{false};

// The start facts entry's text; empty before they are set.
static inline std::string StartFactsText() {
    MutexLock lock(g_startFactsMutex);
    if (g_startFacts.empty()) return {};
    return g_startFacts + "; pad: " + g_padFact + " (continued after a roll-over)";
}

// Formats, shortens and writes one entry. Never throws: a failure to allocate or format loses only
// this entry.
static inline void WriteLogV(el::Level level, const char* format, va_list ap) noexcept {
    try {
        std::string text;
        if (format == nullptr || !StrUtils::StringAppendV(&text, format, ap)) text = kTooLongText;
        text = ShortenLogText(std::move(text));
        // getLogger registers "trivial" on first use, so entries written before initlog reach the
        // console with the library defaults instead of an "unregistered logger" complaint.
        el::Logger* logger = el::Loggers::getLogger(kServiceLogger);
        if (logger == nullptr) return;
        MutexLock lock(g_writeMutex);
        if (level == el::Level::Debug)
            CLOG(DEBUG, "trivial") << text;
        else
            CLOG(INFO, "trivial") << text;
        CopyToStdout(level, text);
        if (g_rolled.exchange(false)) {
            const std::string facts = StartFactsText();
            if (!facts.empty()) CLOG(INFO, "trivial") << facts;
        }
    } catch (...) {
        // Logging must never take the caller down.
    }
}

// easylogging++'s pre-roll-out callback (the writing thread, under the logger's lock): the full
// file is closed; keeping it under another name makes the reopening begin a new file. That file is
// created here, private to the user like the first one, so the reopening does not create it with
// the process's umask (the start facts are its first entry, see WriteLogV).
static inline void KeepRolledLog(const char* fileName, std::size_t /*size*/) {
    if (fileName == nullptr) return;
    const std::string rolled = std::string(fileName) + kRolledLogSuffix;
    if (std::rename(fileName, rolled.c_str()) != 0) return;
    const int fd = ::open(fileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    g_rolled = true;
}

}  // namespace kdlog_detail

// One info entry, printf-style.
__attribute__((format(printf, 1, 2))) static inline void KDLogI(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    kdlog_detail::WriteLogV(el::Level::Info, format, ap);
    va_end(ap);
}

// One debug entry, printf-style.
__attribute__((format(printf, 1, 2))) static inline void KDLogD(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    kdlog_detail::WriteLogV(el::Level::Debug, format, ap);
    va_end(ap);
}

// Any thread: the start facts every new log file begins with (see KeepRolledLog).
static inline void SetLogStartFacts(const std::string& facts) {
    MutexLock lock(kdlog_detail::g_startFactsMutex);
    kdlog_detail::g_startFacts = facts;
}
// Any thread: what the service last learnt about the pad, for the same entry.
static inline void SetLogPadFact(const std::string& pad) {
    MutexLock lock(kdlog_detail::g_startFactsMutex);
    kdlog_detail::g_padFact = pad;
}

// Configures every logger (and every logger registered later) to write to dir + yyyymmdd + ".log"
// (dir ends with "/"), and the console to get a copy of at most kStdoutCopyBytes: the file rolls
// over at its size limit, the console (often kept in a file) has none. The date is taken once,
// here.
static inline void initlog(const std::string& dir) {
    el::Configurations conf;
    conf.setToDefault();
    conf.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
    conf.setGlobally(el::ConfigurationType::Format, kdlog_detail::kServiceLogFormat);
    conf.setGlobally(el::ConfigurationType::Filename, dir + TimeUtils::get_date_time_yymmdd() + ".log");
    conf.setGlobally(el::ConfigurationType::MaxLogFileSize, kdlog_detail::kServiceLogRollOutBytes);
    el::Loggers::getLogger(kdlog_detail::kServiceLogger);
    el::Loggers::setDefaultConfigurations(conf, /*reconfigureExistingLoggers=*/true);
    el::Helpers::installPreRollOutCallback(kdlog_detail::KeepRolledLog);
    kdlog_detail::g_stdoutCopyLeft = kdlog_detail::kStdoutCopyBytes;
}
