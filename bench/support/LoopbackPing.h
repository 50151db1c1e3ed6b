// LoopbackPing: the bare round trip over TCP on 127.0.0.1 between this process and a child process
// that echoes, the floor any page message pays between two processes on this machine.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace inkbench {

class LoopbackPing {
public:
    LoopbackPing() = default;
    ~LoopbackPing();  // Stop()
    LoopbackPing(const LoopbackPing&) = delete;
    LoopbackPing& operator=(const LoopbackPing&) = delete;

    // Forks the echo process and connects to it. Call before the program starts threads (fork
    // copies only the calling thread). False when the child or the connection fails.
    bool Start();
    // count round trips of messageBytes each, one every intervalUs (so each one wakes both sides
    // from sleep, as sparse pen samples do). Round-trip times in milliseconds; empty on failure.
    std::vector<double> Run(int count, size_t messageBytes, int intervalUs);
    // Closes the connection and reaps the child.
    void Stop();

private:
    pid_t m_child = -1;
    int m_fd = -1;
};

}  // namespace inkbench
