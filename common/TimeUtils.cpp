// Time helpers: the whole-second tick count behind every time-out, sleeps, dated file names.
#include "TimeUtils.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

long TimeUtils::GetTickCount64() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long>(tv.tv_sec) * 1000L;
}

int TimeUtils::MySleep(long ms) { return usleep(static_cast<useconds_t>(ms * 1000)); }

std::string TimeUtils::get_date_time_yymmdd() {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char buf[48];
    snprintf(buf, sizeof buf, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return buf;
}
