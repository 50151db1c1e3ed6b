// Time helpers: the whole-second tick count behind every time-out, sleeps, dated file names.
#pragma once

#include <string>

class TimeUtils {
public:
    // Whole seconds of the time of day times 1000: steps by 1000 once per second.
    static long GetTickCount64();
    static int MySleep(long ms);
    // Local date as yyyymmdd.
    static std::string get_date_time_yymmdd();
};
