// PadWorker: the per-client queues, the turn order and the worker thread.
#include "PadWorker.h"

#include "ThreadUtils.h"
#include "easylog.h"

#include <algorithm>
#include <exception>

// The thread starts in the constructor body, after every member is initialised, because Run locks
// m_mutex and reads the queues at once.
PadWorker::PadWorker(size_t maxWaitingPerClient) : m_maxWaiting(maxWaitingPerClient) {
    m_thread = std::thread(&PadWorker::Run, this);
}

// Stop joins the worker; a std::thread destroyed while still joinable would end the program. An
// earlier Stop makes this call return at once.
PadWorker::~PadWorker() { Stop(); }

WaitingTurn PadWorker::Push(ClientId client, Job job, Job refusal) {
    // A job that is not taken is moved here so that its captures are destroyed after the lock is
    // released.
    Job dropped;  // destroyed outside the lock when not taken
    WaitingTurn turn = WaitingTurn::kClose;
    {
        MutexLock lock(m_mutex);
        auto it = m_waiting.find(client);
        const size_t waiting = it == m_waiting.end() ? 0 : it->second.size();
        // The count is read only when the client has jobs waiting, so a client with none gets no
        // m_attached entry here.
        const size_t attached = waiting == 0 ? 0 : m_attached[client];
        turn = m_stopping ? WaitingTurn::kClose : WaitingTurnFor(waiting, attached, m_maxWaiting);
        // A refusal needs a waiting job to follow; with none waiting, kRefuse becomes kClose.
        if (turn == WaitingTurn::kRefuse && waiting == 0) turn = WaitingTurn::kClose;  // nothing to follow
        switch (turn) {
            case WaitingTurn::kWait: {
                std::deque<Job>& jobs = m_waiting[client];
                // A client joins m_turns only when its deque goes from empty to non-empty, so it
                // is listed once. It joins at the back: with turns [A, B], a push by C gives [A,
                // B, C], while another push by A leaves the turns unchanged.
                if (jobs.empty()) m_turns.push_back(client);
                jobs.push_back(std::move(job));
                break;
            }
            case WaitingTurn::kRefuse: {
                dropped = std::move(job);
                // The refusal is chained into the client's last waiting job instead of being
                // queued, so it takes no place in the count of waiting jobs. A second refusal
                // wraps the first wrapper, so refusals run in the order they were pushed.
                ++m_attached[client];
                Job& last = it->second.back();
                last = [first = std::move(last), then = std::move(refusal)] {
                    // The attached job runs whatever became of the one before it.
                    try {
                        first();
                    } catch (...) {
                        then();
                        throw;
                    }
                    then();
                };
                break;
            }
            case WaitingTurn::kClose:
                dropped = std::move(job);
                break;
        }
    }
    // Only kWait adds work the worker could take; it is notified after the lock is released.
    if (turn == WaitingTurn::kWait) m_wake.notify_one();
    return turn;
}

void PadWorker::PushUrgent(Job job) {
    {
        MutexLock lock(m_mutex);
        if (m_stopping) return;
        // Urgent jobs bypass m_turns; TakeNextLocked empties m_urgent before it takes any client's
        // job.
        m_urgent.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void PadWorker::SetAlarm(std::chrono::steady_clock::time_point when, Job job) {
    Job replaced;  // destroyed outside the lock
    {
        MutexLock lock(m_mutex);
        if (m_stopping) return;
        // There is one alarm slot: a job set earlier is replaced without running. The notify makes
        // the worker recompute its wait deadline.
        replaced = std::move(m_alarm);
        m_alarm = std::move(job);
        m_alarmTime = when;
    }
    m_wake.notify_one();
}

void PadWorker::Drop(ClientId client) {
    std::deque<Job> dropped;  // destroyed outside the lock: a job's captures may be large
    {
        MutexLock lock(m_mutex);
        auto it = m_waiting.find(client);
        if (it == m_waiting.end()) return;
        // The client leaves m_waiting, m_attached and m_turns together, which keeps m_turns
        // listing exactly the clients with waiting jobs. Refusals attached to the dropped jobs go
        // with them.
        dropped.swap(it->second);
        m_waiting.erase(it);
        m_attached.erase(client);
        m_turns.erase(std::remove(m_turns.begin(), m_turns.end(), client), m_turns.end());
        if (IdleLocked()) m_idle.notify_all();
    }
}

bool PadWorker::Busy() const {
    MutexLock lock(m_mutex);
    return m_busy;
}

bool PadWorker::HasWork(ClientId client) const {
    MutexLock lock(m_mutex);
    // Urgent jobs run with client 0, so only a running job of this client counts here.
    return (m_busy && m_runningClient == client) || m_waiting.count(client) != 0;
}

bool PadWorker::WaitIdle(std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so spurious wakeups do not extend the wait. After a timeout the
    // state is checked again, because it may have become idle at the deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(m_mutex);
    while (!IdleLocked()) {
        if (m_idle.wait_until(m_mutex, deadline) == std::cv_status::timeout) return IdleLocked();
    }
    return true;
}

void PadWorker::Stop() {
    std::deque<Job> urgent;
    std::unordered_map<ClientId, std::deque<Job>> waiting;
    Job alarm;
    {
        MutexLock lock(m_mutex);
        if (m_stopping) return;
        m_stopping = true;
        alarm = std::move(m_alarm);
        m_alarm = nullptr;
        urgent.swap(m_urgent);
        // The queues are moved into locals, so the dropped jobs are destroyed at the end of Stop,
        // outside the lock and after the join. Run checks m_stopping only between jobs, so a
        // running job finishes before the join returns.
        waiting.swap(m_waiting);
        m_turns.clear();
        m_attached.clear();
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

// This requires HasWaitingLocked. Example: A has three jobs and B has one, with turns [A, B]. The
// worker takes A1, then B1, then A2, then A3.
PadWorker::Job PadWorker::TakeNextLocked(ClientId* client) {
    Job job;
    if (!m_urgent.empty()) {
        job = std::move(m_urgent.front());
        m_urgent.pop_front();
        *client = 0;
        return job;
    }
    *client = m_turns.front();
    m_turns.pop_front();
    auto it = m_waiting.find(*client);
    job = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) {
        m_waiting.erase(it);
        // The job taken now carries every refusal attached to it, so the next push starts counting
        // at zero.
        m_attached.erase(*client);  // what was attached runs with this job
    } else {
        m_turns.push_back(*client);  // its next job waits for the other clients' turns
    }
    return job;
}

// Worker thread.
void PadWorker::Run() {
    ThreadUtils::NameThisThread("pad-worker");
    // The lock is held for the whole loop, except while a job runs.
    RelockableMutexLock lock(m_mutex);
    for (;;) {
        for (;;) {
            // The due alarm is checked on every wakeup, so it runs before any client's next job.
            if (m_alarm && std::chrono::steady_clock::now() >= m_alarmTime) {
                m_urgent.push_back(std::move(m_alarm));  // its time has come: before the next job
                m_alarm = nullptr;
            }
            if (m_stopping || HasWaitingLocked()) break;
            if (m_alarm)
                m_wake.wait_until(m_mutex, m_alarmTime);
            else
                m_wake.wait(m_mutex);
        }
        // Stop also emptied the queues, so the worker leaves even if it was woken by work.
        if (m_stopping) break;
        ClientId client = 0;
        Job job = TakeNextLocked(&client);
        // These are set before unlocking, so Busy, HasWork and WaitIdle count the job from the
        // moment it is taken.
        m_busy = true;
        m_runningClient = client;
        lock.Unlock();
        try {
            job();
        } catch (const std::exception& e) {
            KDLogI("PadWorker: a request failed: %s", e.what());
        } catch (...) {
            KDLogI("PadWorker: a request failed");
        }
        job = nullptr;  // its captures go before the worker reports idle
        lock.Lock();
        m_busy = false;
        m_runningClient = 0;
        if (IdleLocked()) m_idle.notify_all();
    }
    // Stop cleared the queues and m_busy is now false, so a WaitIdle still waiting sees an idle
    // worker when notified.
    m_busy = false;
    lock.Unlock();
    m_idle.notify_all();
}
