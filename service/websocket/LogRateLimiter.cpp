// LogRateLimiter: token bucket refill and the count of entries held back.
#include "LogRateLimiter.h"

#include "Mutex.h"
#include "easylog.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>

// Starts with a full bucket, so up to burst entries pass at once before refill matters.
LogRateLimiter::LogRateLimiter(double burst, double perSecond)
    : m_burst(burst), m_perSecond(perSecond), m_tokens(burst), m_last(Clock::now()) {}

bool LogRateLimiter::Allow(Clock::time_point now, uint64_t* suppressed) {
    // Tokens refill by the time since the last call at perSecond, capped at burst; a now not after
    // m_last adds nothing. Example: 0.5 tokens and 1.5 s at 2 per second gives min(20, 3.5) = 3.5.
    if (now > m_last) {
        const double seconds = std::chrono::duration<double>(now - m_last).count();
        m_tokens = std::min(m_burst, m_tokens + seconds * m_perSecond);
        m_last = now;
    }
    if (m_tokens < 1) {
        ++m_suppressed;
        return false;
    }
    m_tokens -= 1;
    *suppressed = m_suppressed;
    m_suppressed = 0;
    return true;
}

// The limiter and its mutex are function statics, built on first call, so every thread and
// connection draws from one bucket.
bool OutsideLogRate::Allow(uint64_t* suppressed) {
    static Mutex mutex;
    static LogRateLimiter limiter GUARDED_BY(mutex);
    MutexLock lock(mutex);
    return limiter.Allow(LogRateLimiter::Clock::now(), suppressed);
}

void LogOutside(const char* format, ...) {
    uint64_t suppressed = 0;
    if (!OutsideLogRate::Allow(&suppressed)) return;
    // The count of left-out entries goes first, so it is read before the entry that follows it.
    if (suppressed > 0) KDLogI("(%" PRIu64 " entries about pages and connections left out)", suppressed);
    va_list ap;
    va_start(ap, format);
    kdlog_detail::WriteLogV(el::Level::Info, format, ap);
    va_end(ap);
}
