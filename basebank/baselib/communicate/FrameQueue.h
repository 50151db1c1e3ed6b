// The process-wide queue of received reports, from the link's read thread to its consumer.
#pragma once

#include "AsyncQueue.h"
#include "HidTools.h"

// Producer: the link's read thread (push, then a post of the link's `occupied` semaphore).
// Consumer: the link's consumer thread (front, handle in place, pop).
class FrameQueue : public AsyncQueue<Frame> {
public:
    // The single queue, created on first use (4096 pooled frames) and destroyed at exit.
    static FrameQueue* instance();

    // Copies Frame::capacity (1025) bytes of report into a pooled frame and queues it; 0.
    // Null report: -1, nothing changes.
    // REQUIRES: report points to at least 1025 readable bytes.
    int push(const unsigned char* report);

private:
    FrameQueue() = default;
};
