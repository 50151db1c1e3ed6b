// LoopbackPing: echo child and the timed round trips.
#include "LoopbackPing.h"
#include "MiniWsClient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace inkbench {

namespace {

// Loops until exactly n bytes are read and retries on EINTR. It returns false on peer close (0) or
// on error, and the bytes already read stay in p.
bool ReadExactly(int fd, char* p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
bool WriteExactly(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Child process: echoes whatever arrives on one accepted connection until it ends.
[[noreturn]] void EchoChild(int listener) {
    // Accepts a single connection. _exit leaves without running the atexit handlers and stdio
    // flushes copied from the parent by fork.
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) _exit(1);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(0);
        // Echoes in whatever chunks recv returns. The parent reads exactly messageBytes, so how
        // the bytes are split does not matter.
        if (!WriteExactly(fd, buffer, static_cast<size_t>(n))) _exit(0);
    }
}

}  // namespace

LoopbackPing::~LoopbackPing() { Stop(); }

bool LoopbackPing::Start() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // sin_port is zero, so bind lets the kernel pick a free port. getsockname writes that port
    // back into addr, which the parent's connect then uses.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listener);
        return false;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(listener);
        return false;
    }
    // EchoChild never returns, so only the parent runs the lines below.
    if (pid == 0) EchoChild(listener);
    ::close(listener);
    m_child = pid;
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The connect can complete against the listen backlog even before the child reaches accept.
    if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Closes what exists and reaps the child. A child still blocked in accept is killed after
        // the 20 ms grace.
        Stop();
        return false;
    }
    const int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

std::vector<double> LoopbackPing::Run(int count, size_t messageBytes, int intervalUs) {
    std::vector<double> rtt;
    if (m_fd < 0) return rtt;
    std::string out(messageBytes, 'p'), in(messageBytes, '\0');
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(intervalUs));
        const int64_t t0 = NowNs();
        // The timer covers the write plus the read of every echoed byte.
        if (!WriteExactly(m_fd, out.data(), out.size()) || !ReadExactly(m_fd, &in[0], in.size())) {
            // Any failed trip discards all samples, so a partial run never reaches the statistics.
            rtt.clear();
            return rtt;
        }
        // Nanoseconds to milliseconds: 45000 ns becomes 0.045.
        rtt.push_back(static_cast<double>(NowNs() - t0) / 1e6);
    }
    return rtt;
}

void LoopbackPing::Stop() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    if (m_child > 0) {
        int status = 0;
        // The child leaves when its connection ends; make sure of it.
        if (::waitpid(m_child, &status, WNOHANG) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (::waitpid(m_child, &status, WNOHANG) == 0) {
                ::kill(m_child, SIGKILL);
                ::waitpid(m_child, &status, 0);
            }
        }
    }
    // m_fd and m_child both at -1 make a second Stop a no-op.
    m_child = -1;
}

}  // namespace inkbench
