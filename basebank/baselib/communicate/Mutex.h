// A POSIX mutex with a scoped locker, used by the frame queue.
#pragma once

#include <pthread.h>

class Mutex {
public:
    Mutex() { pthread_mutex_init(&m_mutex, nullptr); }
    ~Mutex() { pthread_mutex_destroy(&m_mutex); }
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() { pthread_mutex_lock(&m_mutex); }
    void unlock() { pthread_mutex_unlock(&m_mutex); }

    // Holds the mutex from construction to destruction.
    class Locker {
    public:
        explicit Locker(Mutex& mutex) : m_mutex(mutex) { m_mutex.lock(); }
        ~Locker() { m_mutex.unlock(); }
        Locker(const Locker&) = delete;
        Locker& operator=(const Locker&) = delete;

    private:
        Mutex& m_mutex;
    };

private:
    pthread_mutex_t m_mutex;
};
