// Wakes a thread blocked in a read without a time-out (hidapi's hid_read_timeout with -1, which
// blocks in read() on the hidraw node) for its stop request: a signal sent to that thread alone,
// whose handler does nothing and is installed without SA_RESTART, makes the read return -1 with
// errno EINTR, and the thread then sees its stop flag. Nothing wakes the thread while it waits.
#pragma once

#include <pthread.h>

#include <atomic>

namespace readwake {

// True when the wake-up signal (a real-time signal) has this module's handler, installed on the
// first call. False when the process already uses that signal otherwise: readers then wait with a
// time-out and look at their stop flag after each one.
bool Available();

// Runs on the reading thread before its first read: unblocks the wake-up signal there (a thread
// starts with its creator's signal mask, which may block it).
void PrepareThisThread();

// Joins thread, waking its blocking read. REQUIRES: the thread's stop flag is set; the thread sets
// reading before it looks at that flag and reads, and clears it after each read. The signal goes
// only while reading is set, so that it does not interrupt the thread's other work; and as a
// signal that comes just before the read starts is lost to that read, it is sent again every few
// milliseconds until the thread has ended.
void WakeAndJoin(pthread_t thread, const std::atomic<bool>& reading);

}  // namespace readwake
