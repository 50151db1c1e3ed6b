// SocketOwner: which local user and process own a TCP socket on this machine.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

// Looks TCP sockets up in the kernel's socket table of this network namespace (NETLINK_SOCK_DIAG,
// falling back to /proc/net/tcp and /proc/net/tcp6 where the diagnostics module is missing).
// Stateless; any thread. Nothing here trusts what a peer sends: the answers come from the kernel.
class SocketOwner {
public:
    // The owner of one socket: its user and its inode (the "socket:[inode]" link of the
    // descriptors that hold it).
    struct Owner {
        uid_t uid = 0;
        unsigned long inode = 0;
    };

    // The socket at the other end of the connected TCP socket fd (a loopback connection: both ends
    // live in this namespace). nullopt when it cannot be found, e.g. the peer closed already.
    static std::optional<Owner> PeerOf(int fd);
    // A listening TCP socket (IPv4 or IPv6, any address) on port; nullopt when none is found.
    static std::optional<Owner> ListenerOn(uint16_t port);

    // A text naming who holds a listening socket on port, for a person: "process 1234 (python3)
    // of user alice", "a process of user bob" (another user's processes cannot be looked into),
    // or "another program" when the kernel names no listener.
    static std::string DescribeListener(uint16_t port);

    // The process holding the socket with this inode (its lowest pid); nullopt when no process
    // readable to this one holds it.
    static std::optional<pid_t> ProcessHolding(unsigned long inode);
    // The user's login name, or the number when the user has no name.
    static std::string UserName(uid_t uid);
};
