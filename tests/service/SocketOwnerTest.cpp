// SocketOwner: the owner of a loopback peer and of a listener, answered by the kernel's socket
// diagnostics and, where those are refused, by /proc/net/tcp and /proc/net/tcp6. The refusal is
// made real with a seccomp filter in a child process (socket(AF_NETLINK, ...) fails with the
// errno a container or a kernel without the diag modules gives), so the fallback runs on any
// machine; the guest suite checks the same on a kernel where the modules are simply not loaded.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "SocketOwner.h"

namespace {

// Makes every later socket(AF_NETLINK, ...) of this process fail with error.
bool RefuseNetlink(int error) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The inode of the socket behind fd ("socket:[N]").
unsigned long InodeOf(int fd) {
    char link[64] = {};
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (::readlink(path.c_str(), link, sizeof link - 1) <= 0) return 0;
    return std::strtoul(std::strchr(link, '[') ? std::strchr(link, '[') + 1 : link, nullptr, 10);
}

// A listener on a free loopback port of family, a client connected to it and the accepted end.
struct Connection {
    int listener = -1, client = -1, accepted = -1;
    uint16_t port = 0;
    explicit Connection(int family) {
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (family == AF_INET) {
            auto& in = reinterpret_cast<sockaddr_in&>(ss);
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof in;
        } else {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
            in6.sin6_family = AF_INET6;
            in6.sin6_addr = in6addr_loopback;
            len = sizeof in6;
        }
        listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
            ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
            return;
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                       : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
        client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
        accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~Connection() {
        for (int fd : {listener, client, accepted})
            if (fd >= 0) ::close(fd);
    }
};

// Runs the look-ups in a child whose netlink sockets fail with refusal (0: not refused) and
// returns a text naming the first wrong answer, or "" when all were right.
std::string CheckLookups(int family, int refusal) {
    Connection c(family);
    if (c.accepted < 0) return "no loopback connection for the family";
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return "pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        std::string wrong;
        if (refusal != 0 && !RefuseNetlink(refusal)) wrong = "seccomp filter refused";
        if (wrong.empty()) {
            const auto peer = SocketOwner::PeerOf(c.accepted);
            const auto listener = SocketOwner::ListenerOn(c.port);
            if (!peer)
                wrong = "PeerOf found no owner";
            else if (peer->uid != ::getuid() || peer->inode != InodeOf(c.client))
                wrong = "PeerOf named uid " + std::to_string(peer->uid) + " inode " + std::to_string(peer->inode) +
                        ", the client's inode is " + std::to_string(InodeOf(c.client));
            else if (!listener)
                wrong = "ListenerOn found no listener";
            else if (listener->uid != ::getuid() || listener->inode != InodeOf(c.listener))
                wrong = "ListenerOn named inode " + std::to_string(listener->inode);
            else {
                // This process and its parent both hold the listener: either may be named, by
                // its number in the PID namespace /proc was mounted for.
                const std::string text = SocketOwner::DescribeListener(c.port);
                const std::string tail = " (service_socket_) of user " + SocketOwner::UserName(::getuid());
                if (text.rfind("process ", 0) != 0 || text.size() < tail.size() ||
                    text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
                    wrong = "DescribeListener: " + text;
            }
        }
        (void)!::write(pipeFds[1], wrong.data(), wrong.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string result;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child did not finish";
    return result;
}

TEST(SocketOwnerTest, FindsPeerAndListenerWithAndWithoutTheKernelDiagnostics) {
    struct Case {
        const char* name;
        int family;
        int refusal;
    } cases[] = {
        {"IPv4, diagnostics answer", AF_INET, 0},
        {"IPv6, diagnostics answer", AF_INET6, 0},
        {"IPv4, netlink not permitted", AF_INET, EPERM},
        {"IPv6, netlink not permitted", AF_INET6, EPERM},
        {"IPv4, sock_diag unsupported", AF_INET, EPROTONOSUPPORT},
        {"IPv6, sock_diag unsupported", AF_INET6, EPROTONOSUPPORT},
    };
    for (const Case& c : cases) EXPECT_EQ(CheckLookups(c.family, c.refusal), "") << c.name;
}

TEST(SocketOwnerTest, PeerThatClosedHasNoOwner) {
    for (int refusal : {0, EPERM}) {
        Connection c(AF_INET);
        ASSERT_GE(c.accepted, 0);
        ::close(c.client);
        c.client = -1;
        // The closed end may linger in FIN_WAIT2 for a moment, but it has no owner to name then:
        // its uid stays, its inode is 0.
        const pid_t child = ::fork();
        if (child == 0) {
            if (refusal != 0 && !RefuseNetlink(refusal)) ::_exit(2);
            const auto owner = SocketOwner::PeerOf(c.accepted);
            ::_exit(!owner || owner->inode == 0 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "refusal " << refusal;
    }
}

}  // namespace
