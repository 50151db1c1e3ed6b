// BenchPage: a page connected to the service, with a thread that reads and stamps every message
// it receives and keeps it until the benchmark takes it.
#pragma once

#include "MiniWsClient.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace inkbench {

struct Arrival {
    int64_t ns = 0;  // CLOCK_MONOTONIC time the message's last byte was read
    std::string text;
};

// Open, Send, the waits and Take are called from one benchmark thread.
class BenchPage {
public:
    BenchPage() = default;
    ~BenchPage();  // Stop()
    BenchPage(const BenchPage&) = delete;
    BenchPage& operator=(const BenchPage&) = delete;

    // Connects to ws://127.0.0.1:port/ and starts the reader thread.
    bool Open(int port, std::string* error);
    bool Send(const std::string& text);
    // Waits until count messages have arrived since the last Take, or timeoutMs passed.
    bool WaitCount(size_t count, int timeoutMs);
    // Waits for a message holding needle; drops it and everything before it.
    bool WaitFor(const std::string& needle, int timeoutMs, std::string* text = nullptr);
    // The messages received since the last Take, in order.
    std::vector<Arrival> Take();
    // Stops the reader thread and closes the connection. Idempotent.
    void Stop();

private:
    // Page reader thread: reads, stamps and keeps every message until the connection ends.
    void ReadLoop();

    MiniWsClient m_ws;  // written by Send on the benchmark thread, read by the reader thread
    std::thread m_reader;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Arrival> m_got;  // guarded by m_mutex
    bool m_closed = false;       // guarded by m_mutex
};

}  // namespace inkbench
