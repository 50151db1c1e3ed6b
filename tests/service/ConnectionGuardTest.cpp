// The connection guard without sockets: the cap, the room it makes, the peer's user.
#include "ConnectionGuard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

ConnectionGuard::Key K(int n) { return reinterpret_cast<ConnectionGuard::Key>(static_cast<uintptr_t>(0x1000 + n)); }

std::string ClosingLine(size_t cap, ConnectionGuard::Key key) {
    char line[160];
    std::snprintf(line, sizeof line, "%zu connections: closing the idle connection %p to make room\n", cap, key);
    return line;
}

}  // namespace

TEST(ConnectionGuardTest, CapFollowsTheDescriptorLimit) {
    struct Case {
        std::optional<size_t> limit;
        size_t cap;
    };
    const Case cases[] = {
        {std::nullopt, 1000},
        {1024, 960},
        {4096, 1000},
        {1064, 1000},
        {1063, 999},
        {129, 65},
        {128, 64},
        {100, 50},
        {2, 1},
        {1, 1},
        {0, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConnectionGuard::CapFor(c.limit), c.cap) << (c.limit ? std::to_string(*c.limit) : "none");
}

// At the cap the oldest connection not in use makes room (and counts no more once marked), one
// in use never does; with every one in use or closing the new one is refused.
TEST(ConnectionGuardTest, AtTheCapTheOldestIdleConnectionMakesRoom) {
    ConnectionGuard guard(3);
    for (int i = 1; i <= 3; ++i) {
        const ConnectionGuard::Room room = guard.MakeRoom();
        EXPECT_TRUE(room.admitted);
        EXPECT_EQ(room.close, nullptr);
        EXPECT_EQ(room.log, "");
        guard.Add(K(i));
    }
    guard.MarkInUse(K(1));
    ConnectionGuard::Room room = guard.MakeRoom();  // K(1) in use: K(2) goes
    EXPECT_TRUE(room.admitted);
    EXPECT_EQ(room.close, K(2));
    EXPECT_EQ(room.log, ClosingLine(3, K(2)));
    guard.Add(K(4));
    EXPECT_EQ(guard.closing(), 1u);
    // K(2) has not gone yet: it does not count, and is not picked again.
    room = guard.MakeRoom();
    EXPECT_EQ(room.close, K(3));
    guard.Add(K(5));
    guard.MarkInUse(K(4));
    guard.MarkInUse(K(5));
    room = guard.MakeRoom();
    EXPECT_FALSE(room.admitted);
    EXPECT_EQ(room.close, nullptr);
    EXPECT_EQ(room.log, "3 connections, each in use: new connection refused\n");
    // Closed connections give their places back.
    guard.Remove(K(2));
    guard.Remove(K(3));
    EXPECT_EQ(guard.closing(), 0u);
    EXPECT_EQ(guard.size(), 3u);
    EXPECT_FALSE(guard.MakeRoom().admitted);
    guard.Remove(K(4));
    room = guard.MakeRoom();
    EXPECT_TRUE(room.admitted);
    EXPECT_EQ(room.close, nullptr);
    // Unknown keys change nothing; Clear forgets everything.
    guard.Remove(K(99));
    guard.MarkInUse(K(99));
    EXPECT_EQ(guard.size(), 2u);
    guard.Clear();
    EXPECT_EQ(guard.size(), 0u);
    EXPECT_EQ(guard.closing(), 0u);
}

TEST(ConnectionGuardTest, OnlyTheServicesOwnUserIsServed) {
    int named = 0;
    auto name = [&](uid_t uid) {
        ++named;
        return uid == 1001 ? std::string("mallory\nforged") : std::string("?");
    };
    ConnectionGuard::Verdict verdict = ConnectionGuard::CheckPeer(1000, 1000, name);
    EXPECT_TRUE(verdict.admitted);
    EXPECT_EQ(verdict.log, "");
    verdict = ConnectionGuard::CheckPeer(1001, 1000, name);
    EXPECT_FALSE(verdict.admitted);
    EXPECT_EQ(verdict.log,
              "connection refused: its other end belongs to user mallory\\nforged (uid 1001), not to this "
              "service's user\n");
    verdict = ConnectionGuard::CheckPeer(0, 1000, name);  // root's page is not served by a user's service
    EXPECT_FALSE(verdict.admitted);
    verdict = ConnectionGuard::CheckPeer(std::nullopt, 1000, name);
    EXPECT_FALSE(verdict.admitted);
    EXPECT_EQ(verdict.log, "connection refused: the owner of its other end cannot be found\n");
    EXPECT_EQ(named, 2);  // names are looked up for refusals only
}
