// A link's queue of received reports, from its read thread to its consumer thread.
#pragma once

#include "AsyncQueue.h"
#include "HidTools.h"

#include <cstddef>
#include <cstdint>

// Producer: the link's read thread (push, then a post of the link's semaphore).
// Consumer: the link's consumer thread (front, handle in place, pop).
class FrameQueue : public AsyncQueue<Frame> {
public:
    // Reports waiting at most by default (64 MiB): 8 s of a high-speed pad's reports, or a
    // pad that does not pace its file data ahead of a consumer slowed by a busy machine. A
    // consumer that falls further behind loses reports (which the file transfer recovers
    // from) rather than the process its memory.
    static constexpr size_t kDefaultMaxQueued = 65536;

    explicit FrameQueue(size_t maxQueued = kDefaultMaxQueued) : m_maxQueued(maxQueued) {}

    // Copies Frame::capacity (1025) bytes of report into a pooled frame and queues it; 0.
    // Null report: -1; queue full: -2 (the report is dropped and counted); nothing changes then.
    // REQUIRES: report points to at least 1025 readable bytes.
    int push(const unsigned char* report) EXCLUDES(m_mutex);
    // Pops every queued frame.
    void clear();
    // Reports refused because the queue was full, since construction.
    uint64_t dropped() EXCLUDES(m_mutex);

private:
    const size_t m_maxQueued;
    uint64_t m_dropped GUARDED_BY(m_mutex) = 0;
};
