// TouchCollector: the touch callback and the wait for the signer's confirm or cancel.
#include "TouchCollector.h"

namespace {

constexpr int kPenSample = -1;
constexpr int kButtonClear = 2;
constexpr int kButtonConfirm = 3;
constexpr int kButtonCancel = 4;

}  // namespace

TouchCollector& TouchCollector::Instance() {
    // Never destroyed: the library's threads may call in while the process ends.
    static TouchCollector* collector = new TouchCollector();
    return *collector;
}

void TouchCollector::Reset() {
    MutexLock lock(m_mutex);
    m_samples.clear();
    m_end = End::None;
}

// Library receive thread. Nothing here throws but vector growth; the library must not see it.
int TouchCollector::OnTouch(TOUCH_INFO info) {
    try {
        Instance().Add(info);
    } catch (...) {
    }
    return 0;
}

void TouchCollector::Add(const TOUCH_INFO& info) {
    MutexLock lock(m_mutex);
    if (m_end != End::None) return;  // the signer has finished: later samples are not theirs
    switch (info.btnId) {
        case kPenSample:
            m_samples.push_back(info);
            return;
        case kButtonClear:
            m_samples.clear();
            return;
        case kButtonConfirm:
            m_end = End::Confirmed;
            break;
        case kButtonCancel:
            m_end = End::Cancelled;
            break;
        default:
            return;
    }
    m_changed.notify_all();
}

TouchCollector::End TouchCollector::WaitEnd(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(m_mutex);
    while (m_end == End::None && m_changed.wait_until(m_mutex, deadline) != std::cv_status::timeout) {
    }
    return m_end;
}

std::vector<TOUCH_INFO> TouchCollector::Samples() {
    MutexLock lock(m_mutex);
    return m_samples;
}
