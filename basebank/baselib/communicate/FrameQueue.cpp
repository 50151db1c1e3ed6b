// A link's queue of received reports.
#include "FrameQueue.h"

#include <cstring>

// Returns 0 when queued, -1 for a null report, and -2 when full, counting the dropped report.
int FrameQueue::push(const unsigned char* report) {
    if (report == nullptr) return -1;
    MutexLock lock(m_mutex);
    if (m_queue.size() >= m_maxQueued) {
        ++m_dropped;
        return -2;
    }
    std::unique_ptr<Frame> frame = m_pool.pop();
    // Copies frame->capacity bytes, so report must hold at least that many.
    memcpy(frame->data, report, frame->capacity);
    m_queue.push(std::move(frame));
    return 0;
}

// Drains through front and pop, so it acts as the consumer.
void FrameQueue::clear() {
    while (front() != nullptr) pop();
}

uint64_t FrameQueue::dropped() {
    MutexLock lock(m_mutex);
    return m_dropped;
}
