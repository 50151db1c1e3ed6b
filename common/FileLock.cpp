// FileLock: flock(2) with a blocking, a single and a bounded attempt.
#include "FileLock.h"

#include <sys/file.h>

#include <cerrno>
#include <thread>

// The moved-from owner is marked not held, so its destructor's Unlock does nothing.
FileLock::FileLock(FileLock&& other) noexcept : m_fd(std::move(other.m_fd)), m_held(other.m_held) {
    other.m_held = false;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // This owner's own lock is released first; assigning m_fd then closes this owner's old
        // descriptor.
        Unlock();
        m_fd = std::move(other.m_fd);
        m_held = other.m_held;
        other.m_held = false;
    }
    return *this;
}

bool FileLock::Lock() {
    // Only an interrupted wait is retried; any other error ends the call at once.
    while (flock(m_fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    m_held = true;
    return true;
}

bool FileLock::TryLock() {
    if (flock(m_fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    m_held = true;
    return true;
}

bool FileLock::LockWithin(std::chrono::milliseconds wait, std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (TryLock()) return true;
        // errno is the one the failed flock left inside TryLock; "held elsewhere" or an
        // interruption leads to another try.
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        // Tested after a try, so a wait of zero still makes one attempt.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(poll);
    }
}

void FileLock::Unlock() {
    if (!m_held) return;
    // errno is kept so that an Unlock from the destructor or a move does not overwrite an error
    // the caller is still reading.
    const int saved = errno;
    flock(m_fd.get(), LOCK_UN);
    errno = saved;
    m_held = false;
}
