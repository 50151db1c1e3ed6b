// PadWorker: the one thread that runs the device library's pad requests, fair between pages.
#pragma once

#include "Mutex.h"
#include "WaitingLimit.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <unordered_map>

// The device library takes one blocking request at a time, and a request may wait for the pad for
// seconds (minutes for an evaluation). The WebSocket thread hands each page's requests here as
// jobs and goes on serving; one thread runs them. Jobs of one client run in the order they were
// pushed; clients take turns, one job each (round-robin), so a page with a thousand jobs waiting
// delays another page's next job by one job at most. Urgent jobs (the service's own clean-up) run
// before any client's next job. One alarm job may be set: it runs as an urgent one once its time
// has come.
//
// Threads: every member may be called from any thread except from a job (Stop and WaitIdle would
// wait for themselves). Jobs run on the worker thread, one at a time, holding no lock of this
// class.
class PadWorker {
public:
    using ClientId = uint64_t;
    using Job = std::function<void()>;

    // maxWaitingPerClient: how many jobs of one client may wait (not counting a running one).
    explicit PadWorker(size_t maxWaitingPerClient);
    // Stop().
    ~PadWorker();

    PadWorker(const PadWorker&) = delete;
    PadWorker& operator=(const PadWorker&) = delete;

    // Queues job for client while fewer than maxWaitingPerClient of its jobs wait (kWait).
    // Otherwise refusal runs right after the last of them (and after the refusals attached to it
    // before), taking no place of its own, while fewer than maxWaitingPerClient refusals are
    // attached to it (kRefuse). kClose, and neither is taken, beyond that (WaitingTurnFor) or when
    // the worker has stopped.
    WaitingTurn Push(ClientId client, Job job, Job refusal) EXCLUDES(m_mutex);
    // Queues a job that runs before every client's next job (after earlier urgent ones).
    void PushUrgent(Job job) EXCLUDES(m_mutex);
    // job runs as an urgent one once the steady clock reaches when; it replaces the alarm set
    // before (a past time: at once). WaitIdle does not wait for it.
    void SetAlarm(std::chrono::steady_clock::time_point when, Job job) EXCLUDES(m_mutex);
    // Drops client's jobs that have not started; a running one finishes.
    void Drop(ClientId client) EXCLUDES(m_mutex);
    // True while a job runs.
    bool Busy() const EXCLUDES(m_mutex);
    // True while a job of client waits or runs.
    bool HasWork(ClientId client) const EXCLUDES(m_mutex);
    // Waits until no job waits or runs. False when timeout passed first.
    bool WaitIdle(std::chrono::milliseconds timeout) EXCLUDES(m_mutex);
    // Lets a running job finish, drops the waiting ones and ends the thread. Later pushes are
    // refused. Idempotent.
    void Stop() EXCLUDES(m_mutex);

private:
    // Worker thread: the thread's whole life.
    void Run() EXCLUDES(m_mutex);
    // Work waiting. Takes the next job in turn.
    Job TakeNextLocked(ClientId* client) REQUIRES(m_mutex);
    bool IdleLocked() const REQUIRES(m_mutex) { return !m_busy && m_urgent.empty() && m_turns.empty(); }
    bool HasWaitingLocked() const REQUIRES(m_mutex) { return !m_urgent.empty() || !m_turns.empty(); }

    const size_t m_maxWaiting;
    mutable Mutex m_mutex;
    std::condition_variable_any m_wake;  // with m_mutex: work arrived or stop; waited on by the worker
    std::condition_variable_any m_idle;  // with m_mutex: a job finished; waited on by WaitIdle
    std::unordered_map<ClientId, std::deque<Job>> m_waiting GUARDED_BY(m_mutex);  // only clients with jobs waiting
    std::deque<ClientId> m_turns GUARDED_BY(m_mutex);  // clients with jobs waiting, next turn first; each once
    // Jobs attached (PushAfterLast) to the last waiting job of a client, while it waits.
    std::unordered_map<ClientId, size_t> m_attached GUARDED_BY(m_mutex);
    std::deque<Job> m_urgent GUARDED_BY(m_mutex);
    std::chrono::steady_clock::time_point m_alarmTime GUARDED_BY(m_mutex);
    Job m_alarm GUARDED_BY(m_mutex);  // null: no alarm
    bool m_busy GUARDED_BY(m_mutex) = false;
    ClientId m_runningClient GUARDED_BY(m_mutex) = 0;  // client of the running job; 0 for an urgent one
    bool m_stopping GUARDED_BY(m_mutex) = false;
    // Started by the constructor, joined by the first Stop (the one that set m_stopping); touched
    // by no other member.
    std::thread m_thread;
};
