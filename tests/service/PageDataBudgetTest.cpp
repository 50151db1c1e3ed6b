// The page data budget without sockets: what fits, which pages make room and in what order, and
// what closing and closed pages give back.
#include "PageDataBudget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

PageDataBudget::Page P(int n) { return reinterpret_cast<PageDataBudget::Page>(static_cast<uintptr_t>(0x1000 + n)); }

}  // namespace

// Pages holding (incoming, outgoing) bytes under a limit of 100; then bytes more for page 1.
TEST(PageDataBudgetTest, LargestPagesMakeRoomFirstAndOnlyThoseHoldingMore) {
    struct Held {
        size_t incoming, outgoing;
    };
    struct Case {
        const char* what;
        std::vector<Held> pages;  // pages 1, 2, ...
        size_t bytes;             // more for page 1
        std::vector<int> close;   // pages named, in order
        bool fits;
    };
    const Case cases[] = {
        {"fits as it is", {{10, 0}, {30, 20}}, 20, {}, true},
        {"fits exactly", {{10, 0}, {30, 20}}, 40, {}, true},
        {"one page makes room", {{10, 0}, {50, 20}}, 30, {2}, true},
        // Over the limit already only here (the server never lets it get there): the order shows.
        {"the largest goes first, then the next", {{0, 0}, {0, 38}, {0, 40}, {20, 22}}, 30, {4, 3}, true},
        {"one larger is enough", {{0, 0}, {30, 0}, {60, 0}}, 20, {3}, true},
        {"only pages holding more than page 1 would are named", {{40, 0}, {45, 0}, {10, 0}}, 10, {}, false},
        {"named pages not enough: page 1 holds the most after them",
         {{30, 0}, {0, 45}, {35, 0}, {35, 0}},
         10,
         {2},
         false},
        {"more bytes than the whole limit", {{0, 0}, {10, 0}}, 101, {}, false},
    };
    for (const Case& c : cases) {
        PageDataBudget budget(100);
        for (size_t i = 0; i < c.pages.size(); ++i) {
            budget.SetIncoming(P(static_cast<int>(i) + 1), c.pages[i].incoming);
            budget.AddOutgoing(P(static_cast<int>(i) + 1), c.pages[i].outgoing);
        }
        const PageDataBudget::Room room = budget.MakeRoom(P(1), c.bytes);
        std::vector<PageDataBudget::Page> expected;
        for (int n : c.close) expected.push_back(P(n));
        EXPECT_EQ(room.close, expected) << c.what;
        EXPECT_EQ(room.fits, c.fits) << c.what;
    }
}

// Closing pages keep counting but are never named; a released page gives everything back, a
// forgotten one too, and the counts follow every change.
TEST(PageDataBudgetTest, ClosingPagesCountButAreNeverNamedAndReleaseGivesBack) {
    PageDataBudget budget(100);
    budget.SetIncoming(P(1), 10);
    budget.AddOutgoing(P(2), 60);
    budget.SetIncoming(P(3), 25);
    EXPECT_EQ(budget.Total(), 95u);

    budget.MarkClosing(P(2));  // the largest, but closing: the next one makes room
    PageDataBudget::Room room = budget.MakeRoom(P(1), 10);
    EXPECT_EQ(room.close, std::vector<PageDataBudget::Page>{P(3)});
    EXPECT_TRUE(room.fits);

    budget.TakeOutgoing(P(2), 30);
    EXPECT_EQ(budget.Outgoing(P(2)), 30u);
    EXPECT_EQ(budget.Total(), 65u);
    budget.TakeOutgoing(P(2), 1000);  // never below zero
    EXPECT_EQ(budget.Outgoing(P(2)), 0u);
    EXPECT_EQ(budget.Total(), 35u);

    budget.SetIncoming(P(1), 60);  // the message grew
    budget.AddOutgoing(P(1), 5);
    EXPECT_EQ(budget.Held(P(1)), 65u);
    EXPECT_EQ(budget.Total(), 90u);
    budget.Release(P(1));
    EXPECT_EQ(budget.Held(P(1)), 0u);
    EXPECT_EQ(budget.Total(), 25u);
    budget.AddOutgoing(P(1), 90);  // released: still counted, never named
    room = budget.MakeRoom(P(3), 10);
    EXPECT_TRUE(room.close.empty());
    EXPECT_FALSE(room.fits);

    budget.Forget(P(1));
    budget.Forget(P(9));  // unknown: nothing changes
    EXPECT_EQ(budget.Total(), 25u);
    EXPECT_TRUE(budget.MakeRoom(P(3), 75).fits);
    EXPECT_FALSE(budget.MakeRoom(P(3), 76).fits);
    budget.Clear();
    EXPECT_EQ(budget.Total(), 0u);
    EXPECT_EQ(budget.Held(P(3)), 0u);
}
