// BenchPage: the reader thread and the waits on what it received.
#include "BenchPage.h"

#include <chrono>

namespace inkbench {

BenchPage::~BenchPage() { Stop(); }

bool BenchPage::Open(int port, std::string* error) {
    if (!m_ws.Connect("127.0.0.1", port, 10000, error)) return false;
    // The reader thread starts only once the connection and handshake have succeeded. If Open
    // fails, no thread exists, so Stop skips the join and only closes the client.
    m_reader = std::thread(&BenchPage::ReadLoop, this);
    return true;
}

bool BenchPage::Send(const std::string& text) { return m_ws.SendText(text); }

bool BenchPage::WaitCount(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate also wakes on m_closed, so a dropped connection ends the wait at once rather
    // than running out the timeout. The result looks only at the count, so a close with fewer
    // messages returns false.
    m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_got.size() >= count || m_closed; });
    return m_got.size() >= count;
}

bool BenchPage::WaitFor(const std::string& needle, int timeoutMs, std::string* text) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        for (size_t i = 0; i < m_got.size(); ++i) {
            if (m_got[i].text.find(needle) == std::string::npos) continue;
            if (text) *text = m_got[i].text;
            // Removes the match and every earlier message. Later ones stay for the next wait or
            // Take. For example, with [a, b, c] and the needle in b, only c remains.
            m_got.erase(m_got.begin(), m_got.begin() + static_cast<long>(i) + 1);
            return true;
        }
        // After a close, the wait ends without blocking. Any wakeup, spurious or notified, rescans
        // the whole vector from the start.
        if (m_closed || m_cv.wait_until(lock, deadline) == std::cv_status::timeout) return false;
    }
}

std::vector<Arrival> BenchPage::Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Arrival> out;
    out.swap(m_got);
    return out;
}

void BenchPage::Stop() {
    m_stop = true;
    // The thread is joined before the socket is closed, so the reader never uses a closed
    // descriptor. ReadLoop sees m_stop at most about 100 ms later, because that is Next's timeout.
    if (m_reader.joinable()) m_reader.join();
    m_ws.Close();
}

void BenchPage::ReadLoop() {
    while (!m_stop) {
        Arrival a;
        const auto r = m_ws.Next(&a.text, &a.ns, 100);
        if (r == MiniWsClient::Result::Timeout) continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Closed and Error both end the thread. m_closed is set under the lock so that waiters
        // wake and stop waiting.
        if (r != MiniWsClient::Result::Message) {
            m_closed = true;
            m_cv.notify_all();
            return;
        }
        m_got.push_back(std::move(a));
        m_cv.notify_all();
    }
}

}  // namespace inkbench
