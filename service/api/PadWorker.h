// PadWorker: the one thread that runs the device library's pad requests, fair between pages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

// The device library takes one blocking request at a time, and a request may wait for the pad for
// seconds (minutes for an evaluation). The WebSocket thread hands each page's requests here as
// jobs and goes on serving; one thread runs them. Jobs of one client run in the order they were
// pushed; clients take turns, one job each (round-robin), so a page with a thousand jobs waiting
// delays another page's next job by one job at most. Urgent jobs (the service's own clean-up) run
// before any client's next job.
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

    // Queues job for client. False, and the job is not taken, when maxWaitingPerClient jobs of
    // that client wait already or the worker has stopped.
    bool Push(ClientId client, Job job);
    // Queues a job that runs before every client's next job (after earlier urgent ones).
    void PushUrgent(Job job);
    // Drops client's jobs that have not started; a running one finishes.
    void Drop(ClientId client);
    // True while a job runs.
    bool Busy() const;
    // True while a job of client waits or runs.
    bool HasWork(ClientId client) const;
    // Waits until no job waits or runs. False when timeout passed first.
    bool WaitIdle(std::chrono::milliseconds timeout);
    // Lets a running job finish, drops the waiting ones and ends the thread. Later pushes are
    // refused. Idempotent.
    void Stop();

private:
    // Worker thread: the thread's whole life.
    void Run();
    // REQUIRES: m_mutex held, work waiting. Takes the next job in turn.
    Job TakeNextLocked(ClientId* client);
    bool IdleLocked() const { return !m_busy && m_urgent.empty() && m_turns.empty(); }

    const size_t m_maxWaiting;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;  // work arrived or stop; waited on by the worker
    std::condition_variable m_idle;  // a job finished; waited on by WaitIdle
    // Guarded by m_mutex.
    std::unordered_map<ClientId, std::deque<Job>> m_waiting;  // only clients with jobs waiting
    std::deque<ClientId> m_turns;  // clients with jobs waiting, next turn first; each once
    std::deque<Job> m_urgent;
    bool m_busy = false;
    ClientId m_runningClient = 0;  // client of the running job; 0 for an urgent one
    bool m_stopping = false;
    std::thread m_thread;  // started by the constructor, joined by Stop
};
