// SocketOwner: socket look-ups through NETLINK_SOCK_DIAG or /proc/net/tcp, and the holding process.
#include "SocketOwner.h"

#include "Owners.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

namespace {

// An IPv4 or IPv6 TCP end point as the kernel's tables hold it (address in network order).
struct Endpoint {
    int family = AF_UNSPEC;
    uint32_t addr[4] = {};  // IPv4: addr[0] only
    uint16_t port = 0;      // host order
};

bool ToEndpoint(const sockaddr_storage& ss, Endpoint* out) {
    if (ss.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
        out->family = AF_INET;
        out->addr[0] = in.sin_addr.s_addr;
        out->port = ntohs(in.sin_port);
        return true;
    }
    if (ss.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
        out->family = AF_INET6;
        std::memcpy(out->addr, &in6.sin6_addr, sizeof out->addr);
        out->port = ntohs(in6.sin6_port);
        return true;
    }
    return false;
}

using OwnerFound = std::function<bool(const inet_diag_msg&)>;  // true: stop looking

// Asks the kernel for TCP sockets of family in the given states: the one with the exact id, or
// every one when dump. Calls found for each answer. False when the diagnostics cannot be asked or
// answer with an error (the caller then reads /proc); true also when a dump matched nothing.
bool QueryDiag(int family, uint32_t states, const inet_diag_sockid& id, bool dump, const OwnerFound& found) {
    ScopedFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.get() < 0) return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = states;
    message.request.id = id;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message))
        return false;
    std::vector<char> buffer(32768);
    for (;;) {
        ssize_t n = ::recv(nl.get(), buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        int left = static_cast<int>(n);
        // The C library's NLMSG_OK compares the header's unsigned length with the int count.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
#pragma GCC diagnostic pop
            if (h->nlmsg_type == NLMSG_DONE) return true;
            // An error is no answer: ENOENT comes both for "no such socket" and when the
            // inet_diag/tcp_diag modules are missing and cannot be loaded (containers, hardened
            // hosts, a kernel without a module loader); EPERM and EPROTONOSUPPORT when the
            // diagnostics are refused. /proc/net/tcp{,6} then answers; where the socket is
            // really gone it finds nothing either.
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            if (found(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)))) return true;
        }
        if (!dump) return true;
    }
}

// One line of /proc/net/tcp{,6}: the fields the look-ups need.
struct ProcLine {
    std::string local, remote;  // "0100007F:3039" as the kernel prints them
    unsigned state = 0;
    SocketOwner::Owner owner;
};

// Walks /proc/net/tcp (IPv4) or /proc/net/tcp6 until found says stop.
void ScanProcNet(int family, const std::function<bool(const ProcLine&)>& found) {
    std::ifstream in(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, stateHex, queues, timer, retransmits, timeout;
        ProcLine p;
        unsigned long uid = 0;
        if (!(fields >> slot >> p.local >> p.remote >> stateHex >> queues >> timer >> retransmits >> uid >> timeout >>
              p.owner.inode))
            continue;
        p.state = static_cast<unsigned>(std::strtoul(stateHex.c_str(), nullptr, 16));
        p.owner.uid = static_cast<uid_t>(uid);
        if (found(p)) return;
    }
}

// The end point as /proc/net/tcp{,6} prints it: the address words as raw hexadecimal numbers.
std::string ProcText(const Endpoint& e) {
    char text[64];
    if (e.family == AF_INET) {
        std::snprintf(text, sizeof text, "%08X:%04X", e.addr[0], e.port);
    } else {
        std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", e.addr[0], e.addr[1], e.addr[2], e.addr[3], e.port);
    }
    return text;
}

uint16_t ProcPort(const std::string& endpoint) {
    size_t colon = endpoint.rfind(':');
    return colon == std::string::npos ? 0
                                      : static_cast<uint16_t>(std::strtoul(endpoint.c_str() + colon + 1, nullptr, 16));
}

inet_diag_sockid SockId(const Endpoint& source, const Endpoint& destination) {
    inet_diag_sockid id{};
    id.idiag_sport = htons(source.port);
    id.idiag_dport = htons(destination.port);
    std::memcpy(id.idiag_src, source.addr, sizeof id.idiag_src);
    std::memcpy(id.idiag_dst, destination.addr, sizeof id.idiag_dst);
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return id;
}

constexpr unsigned kProcStateListen = 0x0A;

}  // namespace

std::optional<SocketOwner::Owner> SocketOwner::PeerOf(int fd) {
    sockaddr_storage local{}, remote{};
    socklen_t localLen = sizeof local, remoteLen = sizeof remote;
    Endpoint us, peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) != 0 || !ToEndpoint(local, &us) ||
        !ToEndpoint(remote, &peer) || us.family != peer.family)
        return std::nullopt;
    // The peer's socket has the peer's address as its source and ours as its destination.
    std::optional<Owner> owner;
    const bool asked = QueryDiag(peer.family, ~0u, SockId(peer, us), false, [&](const inet_diag_msg& m) {
        owner = Owner{m.idiag_uid, m.idiag_inode};
        return true;
    });
    if (asked) return owner;
    const std::string source = ProcText(peer), destination = ProcText(us);
    ScanProcNet(peer.family, [&](const ProcLine& p) {
        if (p.local != source || p.remote != destination) return false;
        owner = p.owner;
        return true;
    });
    return owner;
}

std::optional<SocketOwner::Owner> SocketOwner::ListenerOn(uint16_t port) {
    std::optional<Owner> owner;
    for (int family : {AF_INET, AF_INET6}) {
        inet_diag_sockid any{};
        any.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        any.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        const bool asked = QueryDiag(family, 1u << TCP_LISTEN, any, true, [&](const inet_diag_msg& m) {
            if (ntohs(m.id.idiag_sport) != port) return false;
            owner = Owner{m.idiag_uid, m.idiag_inode};
            return true;
        });
        if (!asked) {
            ScanProcNet(family, [&](const ProcLine& p) {
                if (p.state != kProcStateListen || ProcPort(p.local) != port) return false;
                owner = p.owner;
                return true;
            });
        }
        if (owner) return owner;
    }
    return owner;
}

std::optional<pid_t> SocketOwner::ProcessHolding(unsigned long inode) {
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return std::nullopt;
    std::optional<pid_t> holder;
    while (const dirent* entry = ::readdir(proc.get())) {
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string fdDir = "/proc/" + pid + "/fd";
        std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(fdDir.c_str()), ::closedir);
        if (!fds) continue;  // another user's process, or gone
        while (const dirent* fdEntry = ::readdir(fds.get())) {
            char link[64];
            const std::string path = fdDir + "/" + fdEntry->d_name;
            ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
            if (n <= 0 || target.compare(0, std::string::npos, link, static_cast<size_t>(n)) != 0) continue;
            const pid_t found = static_cast<pid_t>(std::stol(pid));
            if (!holder || found < *holder) holder = found;
            break;
        }
    }
    return holder;
}

std::string SocketOwner::UserName(uid_t uid) {
    passwd entry{};
    passwd* result = nullptr;
    std::vector<char> buffer(4096);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr)
        return result->pw_name;
    return std::to_string(uid);
}

std::string SocketOwner::DescribeListener(uint16_t port) {
    const std::optional<Owner> owner = ListenerOn(port);
    if (!owner) return "another program";
    const std::string user = UserName(owner->uid);
    const std::optional<pid_t> pid = ProcessHolding(owner->inode);
    if (!pid) return "a process of user " + user;
    std::string name;
    std::ifstream comm("/proc/" + std::to_string(*pid) + "/comm");
    std::getline(comm, name);
    return "process " + std::to_string(*pid) + " (" + (name.empty() ? "?" : name) + ") of user " + user;
}
