// The consent questions' order and limits, without windows or timers.
#include "ConsentQueue.h"
#include "RegistrableDomain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using inkwise::ConsentAnswer;
using inkwise::ConsentQueue;
using Added = ConsentQueue::Added;
using namespace std::chrono_literals;

const ConsentQueue::Clock::time_point kT0{};

std::string Sub(int i, const char* site) { return "https://s" + std::to_string(i) + "." + site; }

TEST(RegistrableDomainTest, TheSiteOfAnOrigin) {
    struct Case {
        const char* origin;
        const char* site;
        bool registrable;
    };
    const Case cases[] = {
        {"https://a.b.shop.example.co.uk:8443", "example.co.uk", true},
        {"https://evil.example", "evil.example", true},
        {"https://someone.github.io", "someone.github.io", true},
        {"https://xn--pypal-4ve.com", "xn--pypal-4ve.com", true},
        {"http://127.0.0.1:8080", "127.0.0.1", false},
        {"https://[::1]:8443", "[::1]", false},
        {"http://localhost:3000", "localhost", false},
        {"https://co.uk", "co.uk", false},
        {"null", "null", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(inkwise::RegistrableDomainOf(c.origin), c.site) << c.origin;
        EXPECT_EQ(inkwise::HasRegistrableDomain(c.origin), c.registrable) << c.origin;
    }
}

// Sites take turns: one site's many origins wait behind another site's one.
TEST(ConsentQueueTest, SitesTakeTurnsAndEachHasAFewQuestions) {
    ConsentQueue queue;
    std::vector<Added> added;
    for (int i = 0; i < 5; ++i) added.push_back(queue.Add(Sub(i, "evil.example"), kT0).added);
    EXPECT_EQ(added, (std::vector<Added>{Added::kNew, Added::kNew, Added::kNew, Added::kTooMany, Added::kTooMany}));
    EXPECT_EQ(queue.Add(Sub(1, "evil.example"), kT0).added, Added::kJoined);
    EXPECT_EQ(queue.Add("https://shop.example", kT0).added, Added::kNew);
    EXPECT_EQ(queue.Add("https://other.example", kT0).added, Added::kNew);

    std::vector<std::string> shown;
    while (auto next = queue.ShowNext()) {
        shown.push_back(*next);
        EXPECT_TRUE(queue.Finish(*next, ConsentAnswer::kAllowOnce, kT0).empty());
    }
    EXPECT_EQ(shown, (std::vector<std::string>{Sub(0, "evil.example"), "https://shop.example", "https://other.example",
                                               Sub(1, "evil.example"), Sub(2, "evil.example")}));
    EXPECT_EQ(queue.size(), 0u);
}

// A full queue: a new site takes the place of the newest question of the site with the most; a
// site already queued waits for its turn instead.
TEST(ConsentQueueTest, ANewSiteAlwaysGetsItsPlace) {
    ConsentQueue::Limits limits;
    limits.total = 6;
    ConsentQueue queue(limits);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(queue.Add(Sub(i, "a.example"), kT0).added, Added::kNew);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(queue.Add(Sub(i, "b.example"), kT0).added, Added::kNew);
    ASSERT_EQ(queue.Add(Sub(0, "c.example"), kT0).added, Added::kNew);
    ASSERT_EQ(queue.ShowNext(), Sub(0, "a.example"));

    const ConsentQueue::AddResult d = queue.Add(Sub(0, "d.example"), kT0);
    EXPECT_EQ(d.added, Added::kNew);
    EXPECT_EQ(d.displaced, Sub(2, "a.example"));
    EXPECT_FALSE(queue.Contains(Sub(2, "a.example")));
    EXPECT_EQ(queue.Add(Sub(2, "b.example"), kT0).added, Added::kTooMany);  // b is queued: it waits
    const ConsentQueue::AddResult e = queue.Add(Sub(0, "e.example"), kT0);
    EXPECT_EQ(e.added, Added::kNew);
    EXPECT_EQ(e.displaced, Sub(1, "b.example"));
    EXPECT_EQ(queue.size(), 6u);
}

// Three refusals in a row hold a site back for a while and end its waiting questions; an allow
// between them, a time-out or a withdrawn question count neither way. Deny of the whole site ends
// its waiting questions at once.
TEST(ConsentQueueTest, RefusalsInARowHoldASiteBackAndDenyingTheSiteEndsItsQuestions) {
    ConsentQueue::Limits limits;
    limits.holdBack = 10min;
    ConsentQueue queue(limits);
    using Ended = std::vector<std::pair<std::string, ConsentAnswer>>;
    int n = 0;
    auto answer = [&](ConsentAnswer a) {
        const std::string origin = Sub(n++, "pushy.example");
        EXPECT_EQ(queue.Add(origin, kT0).added, Added::kNew);
        EXPECT_EQ(queue.ShowNext(), origin);
        return queue.Finish(origin, a, kT0);
    };
    for (ConsentAnswer a : {ConsentAnswer::kDeny, ConsentAnswer::kNotNow, ConsentAnswer::kAllowOnce,
                            ConsentAnswer::kNotNow, ConsentAnswer::kNoAnswer, ConsentAnswer::kDeny})
        EXPECT_EQ(answer(a), Ended{});
    // The third in a row: the site's waiting question ends with it.
    ASSERT_EQ(queue.Add("https://waiting.pushy.example", kT0).added, Added::kNew);
    const std::string third = Sub(n++, "pushy.example");
    ASSERT_EQ(queue.Add(third, kT0).added, Added::kNew);
    ASSERT_EQ(queue.ShowNext(), "https://waiting.pushy.example");
    EXPECT_EQ(queue.Finish("https://waiting.pushy.example", ConsentAnswer::kNotNow, kT0),
              (Ended{{third, ConsentAnswer::kHeldBack}}));
    EXPECT_EQ(queue.Add("https://pushy.example", kT0 + 9min).added, Added::kHeldBack);
    EXPECT_EQ(queue.Add("https://calm.example", kT0 + 9min).added, Added::kNew);
    EXPECT_EQ(queue.Add("https://pushy.example", kT0 + 10min).added, Added::kNew);

    ConsentQueue flood;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(flood.Add(Sub(i, "evil.example"), kT0).added, Added::kNew);
    ASSERT_EQ(flood.Add("https://shop.example", kT0).added, Added::kNew);
    ASSERT_EQ(flood.ShowNext(), Sub(0, "evil.example"));
    EXPECT_EQ(flood.Finish(Sub(0, "evil.example"), ConsentAnswer::kDenySite, kT0),
              (Ended{{Sub(1, "evil.example"), ConsentAnswer::kDenySite},
                     {Sub(2, "evil.example"), ConsentAnswer::kDenySite}}));
    EXPECT_EQ(flood.ShowNext(), "https://shop.example");
    EXPECT_EQ(flood.size(), 1u);
}

}  // namespace
