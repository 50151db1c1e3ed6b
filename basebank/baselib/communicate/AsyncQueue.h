// A locked first-in-first-out queue of pooled objects, shared by one producer and one consumer.
#pragma once

#include "Mutex.h"
#include "ObjectPool.h"

#include <cstddef>
#include <memory>
#include <queue>

// Each operation holds m_mutex for its whole duration. The queue never blocks: the owner signals
// waiting items with a semaphore of its own. Objects in the queue are owned by it until popped,
// when they return to the pool.
//
// Contract with the single consumer: front() hands out the oldest object without removing it;
// the consumer may use it without the lock because only the consumer removes objects and an
// object is not reused before it has been popped.
template <typename T>
class AsyncQueue {
public:
    AsyncQueue() = default;
    AsyncQueue(const AsyncQueue&) = delete;
    AsyncQueue& operator=(const AsyncQueue&) = delete;

    // Oldest queued object, or null when the queue is empty; it stays queued.
    T* front() EXCLUDES(m_mutex) {
        MutexLock lock(m_mutex);
        return m_queue.empty() ? nullptr : m_queue.front().get();
    }

    // Removes the oldest queued object and returns it to the pool.
    // REQUIRES: front() has just returned non-null on the consumer thread.
    void pop() EXCLUDES(m_mutex) {
        MutexLock lock(m_mutex);
        if (m_queue.empty()) return;
        std::unique_ptr<T> obj = std::move(m_queue.front());
        m_queue.pop();
        m_pool.push(std::move(obj));
    }

    size_t size() EXCLUDES(m_mutex) {
        MutexLock lock(m_mutex);
        return m_queue.size();
    }
    size_t idleCount() EXCLUDES(m_mutex) {
        MutexLock lock(m_mutex);
        return m_pool.idleCount();
    }

protected:
    Mutex m_mutex;
    std::queue<std::unique_ptr<T>> m_queue GUARDED_BY(m_mutex);
    ObjectPool<T> m_pool GUARDED_BY(m_mutex);
};
