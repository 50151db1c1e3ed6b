// WaitingLimit: the one rule for a page that sends more requests than may wait.
#pragma once

#include <cstddef>

// A page's request waits while fewer than limit of its requests wait; beyond that it is refused
// ("ret" "-7", in its turn after the requests before it) while fewer than limit such refusals
// wait; a page that sends on regardless is closed (1008, "too many requests waiting"). The pad
// worker applies it to the requests waiting for the pad, the page admission to those waiting for
// the user's consent.
enum class WaitingTurn { kWait, kRefuse, kClose };

constexpr WaitingTurn WaitingTurnFor(size_t waiting, size_t refusalsWaiting, size_t limit) {
    if (waiting < limit) return WaitingTurn::kWait;
    if (refusalsWaiting < limit) return WaitingTurn::kRefuse;
    return WaitingTurn::kClose;
}
