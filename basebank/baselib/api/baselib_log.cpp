// The library's log: one-time set-up, five-day pruning of its directories, the log functions.
#include "baselib.h"

#include "File.h"
#include "TimeUtils.h"

#include <easylogging++.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

INITIALIZE_EASYLOGGINGPP

namespace {

constexpr long kRetentionSeconds = 432000;  // five days
constexpr const char* kDefaultLogDir = KD_HIDDATA_DIR "/log/";
constexpr const char* kScratchDir = KD_HIDDATA_DIR "/tmp/";

std::once_flag g_logSetUp;

void PruneAndCreate(const char* dir) {
    toolkit::File::delete_timeout_file(dir, kRetentionSeconds);
    toolkit::File::create_path((std::string(dir) + "/").c_str(), 777);
}

}  // namespace

// Writes the logger configuration of the library (logger "default").
void InitLogConfig(const char* dir, bool consoleOnly) {
    toolkit::File::delete_timeout_file(dir, kRetentionSeconds);
    const int created = toolkit::File::create_path((std::string(dir) + "/").c_str(), 666);
    printf("create_path:%s--->ret=%d\n", dir, created);

    el::Configurations conf;
    conf.setToDefault();
    conf.setGlobally(el::ConfigurationType::MaxLogFileSize, "2097152");
    // The logging library creates the named file even when writing to files is off, so the
    // console-only set-up leaves the name at its default (no file).
    if (!consoleOnly) {
        conf.setGlobally(el::ConfigurationType::Filename,
                         std::string(dir) + "/log/" + TimeUtils::get_date_time_yymmdd() + ".log");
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
        const std::string logDir = dir != nullptr ? dir : kDefaultLogDir;
        PruneAndCreate(logDir.c_str());
        InitLogConfig(logDir.c_str(), consoleOnly);
        char tmpFileDir[255] = {0};
        KDGetTmpFileDir(tmpFileDir, sizeof tmpFileDir, false);
        PruneAndCreate(tmpFileDir);
        PruneAndCreate(kScratchDir);
    });
    return 1;
}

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
