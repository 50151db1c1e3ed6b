// The timer's event table and worker loop.
#include "KDTimer.h"

#include "ThreadUtils.h"
#include "baselib.h"

#include <exception>

namespace KDCppTime {

KDTimer::KDTimer() {
    // Started in the body: every member the worker reads is constructed by now.
    m_worker = std::thread(&KDTimer::Run, this);
}

KDTimer::~KDTimer() {
    {
        MutexLock lock(m_mutex);
        m_bStop = true;
    }
    m_wake.notify_all();
    m_worker.join();
}

timer_id KDTimer::add(const timestamp& when, handler_t handler, const duration& interval) {
    timer_id id;
    {
        MutexLock lock(m_mutex);
        if (!m_freeIds.empty()) {
            id = m_freeIds.top();
            m_freeIds.pop();
        } else {
            id = m_eventTable.size();
            m_eventTable.emplace_back();
        }
        detail::Event& event = m_eventTable[id];
        event.id = id;
        event.firstDue = when;
        event.interval = interval;
        event.callback = std::move(handler);
        event.active = true;
        m_dueList.insert(detail::Time_event{when, id});
    }
    m_wake.notify_all();
    return id;
}

bool KDTimer::remove(timer_id id) {
    {
        MutexLock lock(m_mutex);
        if (id >= m_eventTable.size()) return false;
        detail::Event& event = m_eventTable[id];
        event.active = false;
        event.callback = nullptr;
        for (auto it = m_dueList.begin(); it != m_dueList.end(); ++it) {
            if (it->eventId == id) {
                m_dueList.erase(it);
                m_freeIds.push(id);
                break;
            }
        }
        // Not in the due list: it is running now (the worker frees the id when the handler
        // returns) or it has already expired (its id is free already).
    }
    m_wake.notify_all();
    return true;
}

void KDTimer::Retire(timer_id id) {
    detail::Event& event = m_eventTable[id];
    event.active = false;
    event.callback = nullptr;
    m_freeIds.push(id);
}

void KDTimer::Run() {
    // Runs on the timer's worker thread.
    ThreadUtils::NameThisThread("timer");
    RelockableMutexLock lock(m_mutex);
    while (!m_bStop) {
        if (m_dueList.empty()) {
            m_wake.wait(m_mutex);
            continue;
        }
        const detail::Time_event next = *m_dueList.begin();
        if (clock::now() < next.due) {
            m_wake.wait_until(m_mutex, next.due);
            continue;
        }
        m_dueList.erase(m_dueList.begin());
        // A copy: remove() may drop the stored handler while this one runs without the lock.
        handler_t handler = m_eventTable[next.eventId].callback;
        lock.Unlock();
        if (handler) {
            try {
                handler(next.eventId);
            } catch (const std::exception& e) {
                KDLogI("KDTimer handler exception: %s", e.what());
            } catch (...) {
                KDLogI("KDTimer handler unknown exception");
            }
        }
        handler = nullptr;  // destroyed outside the lock, as it may own anything
        lock.Lock();
        detail::Event& event = m_eventTable[next.eventId];
        if (event.active && event.interval.count() > 0) {
            // Fixed rate: from the previous due time, not from when the handler ended.
            m_dueList.insert(detail::Time_event{next.due + event.interval, next.eventId});
        } else {
            // One-shot, or removed while it ran (remove() left the id to be freed here).
            Retire(next.eventId);
        }
    }
}

}  // namespace KDCppTime
