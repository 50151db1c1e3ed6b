// LogRateLimiter: a token bucket for log entries that outside input causes.
#pragma once

#include <chrono>
#include <cstdint>

// Lets a burst of entries through, then a steady few per second, and counts what it holds back so
// that the next entry written can say how many were left out. One owner; not thread-safe (the
// server keeps one per connection, on its thread).
class LogRateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // Entries let through at once after a quiet spell, and entries per second after that.
    static constexpr double kBurst = 20;
    static constexpr double kPerSecond = 2;

    explicit LogRateLimiter(double burst = kBurst, double perSecond = kPerSecond);

    // True when an entry may be written at now. Then *suppressed is how many were held back since
    // the last entry written, and the count starts again; otherwise the count grows by one.
    bool Allow(Clock::time_point now, uint64_t* suppressed);
    // Entries held back since the last one written.
    uint64_t Suppressed() const { return m_suppressed; }

private:
    double m_burst;
    double m_perSecond;
    double m_tokens;
    Clock::time_point m_last;
    uint64_t m_suppressed = 0;
};

// The one rate shared by every log entry that outside input can cause: pages and their messages,
// refused connections, requests and upgrades, another local user's connections. However many
// connections or threads cause them, such entries take a few hundred bytes a second at most.
class OutsideLogRate {
public:
    // Any thread. True when an entry may be written now; then *suppressed is how many such entries
    // were left out since the last one written.
    static bool Allow(uint64_t* suppressed);
};

// Any thread: one log entry that outside input caused (a page, a consent question, a refused
// connection or request, another local user), within OutsideLogRate; the first entry written after
// some were left out says how many.
__attribute__((format(printf, 1, 2))) void LogOutside(const char* format, ...);
