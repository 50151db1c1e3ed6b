// The process-wide queue of received reports.
#include "FrameQueue.h"

#include <cstring>

FrameQueue* FrameQueue::instance() {
    static FrameQueue queue;  // thread-safe lazy initialisation
    return &queue;
}

int FrameQueue::push(const unsigned char* report) {
    if (report == nullptr) return -1;
    Mutex::Locker lock(m_mutex);
    Frame* frame = m_pool.pop();
    memcpy(frame->data, report, frame->capacity);
    m_queue.push(frame);
    return 0;
}
