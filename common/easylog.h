// Service log facade: printf-style KDLogI/KDLogD onto the logger "trivial", and initlog.
//
// Every unit of the service that logs includes this header and gets its own file-local copy of
// the facades. The units must be compiled with the service's easylogging++ definitions
// (ELPP_THREAD_SAFE among them), and the program's main unit holds INITIALIZE_EASYLOGGINGPP.
// Safe to call from any thread: easylogging++ serialises the writes, so entries never interleave.
#pragma once

#include "StrUtils.h"
#include "TimeUtils.h"

#include <easylogging++.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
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

// Returns text unchanged below kShortenFrom characters, else head + mark + tail (208 characters).
static inline std::string ShortenLogText(std::string text) {
    if (text.size() < kShortenFrom) return text;
    return text.substr(0, kShortenKeep) + kShortenMark + text.substr(text.size() - kShortenKeep);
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
        if (level == el::Level::Debug)
            CLOG(DEBUG, "trivial") << text;
        else
            CLOG(INFO, "trivial") << text;
    } catch (...) {
        // Logging must never take the caller down.
    }
}

// easylogging++'s pre-roll-out callback (the writing thread, under the logger's lock): the full
// file is closed; keeping it under another name makes the reopening begin a new file. That file is
// created here, private to the user like the first one, so the reopening does not create it with
// the process's umask.
static inline void KeepRolledLog(const char* fileName, std::size_t /*size*/) {
    if (fileName == nullptr) return;
    const std::string rolled = std::string(fileName) + kRolledLogSuffix;
    if (std::rename(fileName, rolled.c_str()) != 0) return;
    const int fd = ::open(fileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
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

// Configures every logger (and every logger registered later) to write to the console and to
// dir + yyyymmdd + ".log". dir ends with "/". The date is taken once, here.
static inline void initlog(const std::string& dir) {
    el::Configurations conf;
    conf.setToDefault();
    conf.setGlobally(el::ConfigurationType::Format, kdlog_detail::kServiceLogFormat);
    conf.setGlobally(el::ConfigurationType::Filename,
                     dir + TimeUtils::get_date_time_yymmdd() + ".log");
    conf.setGlobally(el::ConfigurationType::MaxLogFileSize, kdlog_detail::kServiceLogRollOutBytes);
    el::Loggers::getLogger(kdlog_detail::kServiceLogger);
    el::Loggers::setDefaultConfigurations(conf, /*reconfigureExistingLoggers=*/true);
    el::Helpers::installPreRollOutCallback(kdlog_detail::KeepRolledLog);
}
