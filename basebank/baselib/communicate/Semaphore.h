// A counting semaphore owned by its object (process-private POSIX semaphore).
#pragma once

#include <semaphore.h>

#include <cerrno>

class Semaphore {
public:
    Semaphore() { sem_init(&m_sem, 0, 0); }
    ~Semaphore() { sem_destroy(&m_sem); }
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void Post() { sem_post(&m_sem); }
    // Waits for a post, across signals.
    void Wait() {
        while (sem_wait(&m_sem) != 0 && errno == EINTR) {
        }
    }
    // Takes every post not yet taken.
    void Drain() {
        while (sem_trywait(&m_sem) == 0) {
        }
    }

private:
    sem_t m_sem;
};
