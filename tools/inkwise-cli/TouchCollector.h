// TouchCollector: gathers the pad's touch stream for one capture.
#pragma once

#include "InkwiseDevice.h"

#include "Mutex.h"

#include <chrono>
#include <condition_variable>
#include <vector>

class TouchCollector {
public:
    enum class End { None, Confirmed, Cancelled };

    // The one collector the touch callback feeds (the library's callbacks carry no user data).
    static TouchCollector& Instance();

    // Forgets earlier samples and ends; call before registering the callback.
    void Reset();
    // The touch callback to register. Runs on the library's receive thread.
    static int OnTouch(TOUCH_INFO info);
    // Waits until the signer pressed confirm (3) or cancel (4) on the pad, at most timeout.
    End WaitEnd(std::chrono::milliseconds timeout);
    // Pen samples since the start or the last clear (2) on the pad.
    std::vector<TOUCH_INFO> Samples();

private:
    TouchCollector() = default;
    void Add(const TOUCH_INFO& info) EXCLUDES(m_mutex);

    Mutex m_mutex;
    std::condition_variable_any m_changed;  // with m_mutex: the signer finished
    std::vector<TOUCH_INFO> m_samples GUARDED_BY(m_mutex);
    End m_end GUARDED_BY(m_mutex) = End::None;
};
