// ConnectionGuard: which connections the server takes: the peer's user and the connection cap.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

// Keeps the accepted connections in the order they came, each marked once it has sent a whole
// WebSocket message (in use). At the cap, a new connection takes the place of the oldest one not
// in use (idle sockets, unfinished handshakes, plain HTTP), which the caller closes; with none
// such the new one is refused. Holds no connection itself: a Key only names one. One owner, one
// thread (the server thread); not thread-safe.
class ConnectionGuard {
public:
    using Key = void*;

    // Connections at most, whatever the descriptor limit...
    static constexpr size_t kMaxConnections = 1000;
    // ...and descriptors left to the rest of the process (the pad, log files, the desktop, a new
    // page) below the limit.
    static constexpr size_t kDescriptorReserve = 64;
    // Connections allowed at once under a descriptor limit (nullopt: none).
    static size_t CapFor(std::optional<size_t> descriptorLimit);

    // A verdict: admitted, or refused with the log line that says why (written as it stands,
    // within the rate of outside log entries).
    struct Verdict {
        bool admitted = false;
        std::string log;
    };
    // The other end of a new connection belongs to peerUid (nullopt: it cannot be found); only
    // this process's own user (selfUid) is served. userName names a uid for the log.
    static Verdict CheckPeer(std::optional<uid_t> peerUid, uid_t selfUid,
                             const std::function<std::string(uid_t)>& userName);

    explicit ConnectionGuard(size_t cap = kMaxConnections) : m_cap(cap) {}
    void SetCap(size_t cap) { m_cap = cap; }
    size_t cap() const { return m_cap; }

    // Room for one new connection: admitted (perhaps with close naming the connection, now marked
    // closing, to close for it, and a log line) or refused (a log line). Connections marked
    // closing do not count against the cap.
    struct Room : Verdict {
        Key close = nullptr;
    };
    Room MakeRoom();
    // An accepted connection begins; it is not in use.
    void Add(Key key);
    // It has sent a whole WebSocket message: never closed to make room.
    void MarkInUse(Key key);
    // Its end (nothing for a key not added).
    void Remove(Key key);
    // Forgets every connection.
    void Clear();
    size_t size() const { return m_order.size(); }
    size_t closing() const { return m_closing; }

private:
    struct Entry {
        Key key = nullptr;
        bool inUse = false;
        bool closing = false;  // closed to make room, not gone yet
    };
    size_t m_cap;
    std::list<Entry> m_order;  // oldest first
    std::unordered_map<Key, std::list<Entry>::iterator> m_index;
    size_t m_closing = 0;  // entries marked closing
};
