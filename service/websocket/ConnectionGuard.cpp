// ConnectionGuard: the peer's user and the connection cap.
#include "ConnectionGuard.h"

#include "StrUtils.h"

#include <algorithm>
#include <cstdio>

// No known limit gives kMaxConnections; otherwise a limit above twice the reserve loses the
// reserve, a smaller one is halved, and the result is clamped between 1 and kMaxConnections.
size_t ConnectionGuard::CapFor(std::optional<size_t> descriptorLimit) {
    if (!descriptorLimit) return kMaxConnections;
    const size_t descriptors = *descriptorLimit;
    // Far below the reserve nothing is left to share: still serve a few.
    const size_t cap = descriptors > 2 * kDescriptorReserve ? descriptors - kDescriptorReserve : descriptors / 2;
    return std::max<size_t>(1, std::min(cap, kMaxConnections));
}

ConnectionGuard::Verdict ConnectionGuard::CheckPeer(std::optional<uid_t> peerUid, uid_t selfUid,
                                                    const std::function<std::string(uid_t)>& userName) {
    // A peer whose uid cannot be read is refused, as is any uid other than the service's own; the
    // name is escaped and cut to 64 characters for the log.
    if (!peerUid) return {false, "connection refused: the owner of its other end cannot be found\n"};
    if (*peerUid != selfUid) {
        return {false, "connection refused: its other end belongs to user " +
                           StrUtils::EscapeForLog(userName(*peerUid), 64) + " (uid " +
                           std::to_string(static_cast<unsigned>(*peerUid)) + "), not to this service's user\n"};
    }
    return {true, std::string()};
}

ConnectionGuard::Room ConnectionGuard::MakeRoom() {
    Room room;
    room.admitted = true;
    // Connections already being closed do not count against the cap, so one pending close admits
    // one newcomer.
    if (m_order.size() - m_closing < m_cap) return room;
    char line[160];
    // m_order keeps the order of Add, so the oldest entry that is neither in use nor closing is
    // chosen.
    for (Entry& entry : m_order) {
        if (entry.inUse || entry.closing) continue;
        entry.closing = true;
        ++m_closing;
        std::snprintf(line, sizeof line, "%zu connections: closing the idle connection %p to make room\n", m_cap,
                      entry.key);
        room.close = entry.key;
        room.log = line;
        return room;
    }
    std::snprintf(line, sizeof line, "%zu connections, each in use: new connection refused\n", m_cap);
    room.admitted = false;
    room.log = line;
    return room;
}

void ConnectionGuard::Add(Key key) {
    // Removing first moves a key added again to the end and keeps it from appearing twice.
    Remove(key);
    m_order.push_back(Entry{key});
    m_index[key] = std::prev(m_order.end());
}

void ConnectionGuard::MarkInUse(Key key) {
    auto found = m_index.find(key);
    if (found != m_index.end()) found->second->inUse = true;
}

void ConnectionGuard::Remove(Key key) {
    auto found = m_index.find(key);
    if (found == m_index.end()) return;
    // m_closing must equal the number of entries marked closing, or MakeRoom's count drifts.
    if (found->second->closing) --m_closing;
    m_order.erase(found->second);
    m_index.erase(found);
}

void ConnectionGuard::Clear() {
    m_order.clear();
    m_index.clear();
    m_closing = 0;
}
