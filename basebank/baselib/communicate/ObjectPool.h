// A pool of reusable objects; the frame queue keeps its report buffers here.
#pragma once

#include <cstddef>
#include <deque>

// Idle objects, owned by the pool. Takes no lock of its own: the owner serialises every call
// (AsyncQueue holds its mutex around each use).
template <typename T>
class ObjectPool {
public:
    static constexpr size_t kDefaultMaxSize = 4096;

    // Creates maxSize idle objects up front, so that the hot path never allocates.
    explicit ObjectPool(size_t maxSize = kDefaultMaxSize) : m_maxSize(maxSize) {
        for (size_t i = 0; i < m_maxSize; ++i) m_free.push_back(new T());
    }
    ~ObjectPool() {
        for (T* obj : m_free) delete obj;
    }
    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;

    // An idle object, or a new one when none is idle. Never null.
    T* pop() {
        if (m_free.empty()) return new T();
        T* obj = m_free.front();
        m_free.pop_front();
        return obj;
    }

    // Takes obj back. Null is ignored. When more than m_maxSize objects are already idle the
    // object is destroyed and obj set to null, so the pool holds at most m_maxSize + 1 after a burst.
    void push(T*& obj) {
        if (obj == nullptr) return;
        if (m_free.size() > m_maxSize) {
            delete obj;
            obj = nullptr;
            return;
        }
        m_free.push_back(obj);
    }

    size_t idleCount() const { return m_free.size(); }

private:
    std::deque<T*> m_free;  // idle objects, owned
    size_t m_maxSize;
};
