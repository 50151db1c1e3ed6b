// FileLock: an exclusive flock on a file or directory it owns the descriptor of, released when the
// owner ends.
#pragma once

#include "Owners.h"

#include <chrono>
#include <utility>

// The lock belongs to the open file description (flock(2)): another open() of the same file, in
// this process or another, conflicts with it; a dup of the descriptor shares it. Closing the
// descriptor releases it, so the lock never outlives its owner. Owners move, never copy.
//
// Threads: one thread at a time per owner (it is not a lock between this process's threads:
// callers keep their own mutex for that).
class FileLock {
public:
    explicit FileLock(ScopedFd fd = ScopedFd()) : m_fd(std::move(fd)) {}
    ~FileLock() { Unlock(); }
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    int fd() const { return m_fd.get(); }
    bool valid() const { return m_fd.valid(); }
    bool held() const { return m_held; }

    // Waits as long as another holder keeps the lock (a signal does not end the wait). False with
    // errno set on an error (no descriptor: EBADF).
    bool Lock();
    // Takes the lock only when it is free now; false (errno EWOULDBLOCK when another holds it)
    // otherwise.
    bool TryLock();
    // Tries, then again every poll, until wait has passed: at most about wait + poll. A wait of
    // zero tries once. False on an error other than "held elsewhere" at once.
    bool LockWithin(std::chrono::milliseconds wait, std::chrono::milliseconds poll);
    // Releases the lock while keeping the descriptor open; nothing when not held.
    void Unlock();

private:
    ScopedFd m_fd;
    bool m_held = false;
};
