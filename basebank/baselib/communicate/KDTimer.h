// A one-shot and periodic timer with a worker thread of its own.
#pragma once

#include "Mutex.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <set>
#include <stack>
#include <thread>
#include <vector>

namespace KDCppTime {

typedef std::uint64_t timer_id;
typedef std::function<void(timer_id)> handler_t;
typedef std::chrono::steady_clock clock;
typedef std::chrono::time_point<clock, std::chrono::nanoseconds> timestamp;
typedef std::chrono::microseconds duration;

namespace detail {

struct Event {
    timer_id id = 0;
    timestamp firstDue;
    duration interval{0};  // 0: one-shot
    handler_t callback;
    bool active = false;
};

// Ordered by due time alone: a multiset keeps equal times in insertion order.
struct Time_event {
    timestamp due;
    timer_id eventId;
    bool operator<(const Time_event& other) const { return due < other.due; }
};

}  // namespace detail

class KDTimer {
public:
    // Starts the worker thread.
    KDTimer();
    // Stops and joins the worker; pending events are dropped without running. A handler that is
    // running is waited for.
    ~KDTimer();
    KDTimer(const KDTimer&) = delete;
    KDTimer& operator=(const KDTimer&) = delete;

    // Schedules handler at when (it runs on the timer's worker thread); a positive interval repeats it at fixed rate
    // (due times when, when + interval, ...), 0 makes it one-shot. Any thread, also from inside a handler.
    timer_id add(const timestamp& when, handler_t handler, const duration& interval = duration(0));
    template <class Rep, class Period>
    timer_id add(const std::chrono::duration<Rep, Period>& delay, handler_t handler,
                 const duration& interval = duration(0)) {
        return add(clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(delay), std::move(handler),
                   interval);
    }
    // Cancels the event; false only when the id was never handed out. A handler running at this
    // moment runs to its end (the worker calls a copy taken under the lock) and does not repeat.
    bool remove(timer_id id);

private:
    void Run();  // runs on the timer's worker thread
    // Marks the slot free.
    void Retire(timer_id id) REQUIRES(m_mutex);

    Mutex m_mutex;
    std::condition_variable_any m_wake;  // with m_mutex: an event was added or removed, or stop
    std::thread m_worker;                // started by the constructor, joined by the destructor
    bool m_bStop GUARDED_BY(m_mutex) = false;
    std::vector<detail::Event> m_eventTable GUARDED_BY(m_mutex);      // indexed by timer_id
    std::multiset<detail::Time_event> m_dueList GUARDED_BY(m_mutex);  // earliest first
    std::stack<timer_id> m_freeIds GUARDED_BY(m_mutex);
};

}  // namespace KDCppTime
