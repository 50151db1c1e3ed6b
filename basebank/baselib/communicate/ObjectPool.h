// A pool of reusable objects; the frame queue keeps its report buffers here.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>

// Idle objects, owned by the pool. Takes no lock of its own: the owner serialises every call
// (AsyncQueue holds its mutex around each use).
template <typename T>
class ObjectPool {
public:
    static constexpr size_t kDefaultMaxSize = 4096;
    // Objects made up front: more than a pen's stream ever has in flight, so that it never
    // allocates. A burst (a file) makes the rest as it needs them, and they stay for the next one
    // up to maxSize. Making all maxSize up front kept 4 MiB of report buffers resident in every
    // idle service.
    static constexpr size_t kInitialSize = 64;

    explicit ObjectPool(size_t maxSize = kDefaultMaxSize) : m_maxSize(maxSize) {
        for (size_t i = 0; i < std::min(kInitialSize, m_maxSize); ++i) m_free.push_back(std::make_unique<T>());
    }
    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;

    // An idle object, or a new one when none is idle. Never null.
    std::unique_ptr<T> pop() {
        if (m_free.empty()) return std::make_unique<T>();
        std::unique_ptr<T> obj = std::move(m_free.front());
        m_free.pop_front();
        return obj;
    }

    // Takes obj back. Null is ignored. When more than m_maxSize objects are already idle the
    // object is destroyed, so the pool holds at most m_maxSize + 1 after a burst.
    void push(std::unique_ptr<T> obj) {
        if (obj == nullptr || m_free.size() > m_maxSize) return;
        m_free.push_back(std::move(obj));
    }

    size_t idleCount() const { return m_free.size(); }

private:
    std::deque<std::unique_ptr<T>> m_free;  // idle objects
    size_t m_maxSize;
};
