// KDCppTime::KDTimer: ordering, id reuse, fixed-rate repetition, removal, destruction.
#include "KDTimer.h"

#include "LinkTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

using namespace std::chrono;
using KDCppTime::KDTimer;
using KDCppTime::timer_id;

namespace {

constexpr int kDeadlineMs = 5000;

TEST(TimerTest, OneShotRunsOnceWithItsIdAndTheIdIsReused) {
    KDTimer timer;
    linktest::Recorder<std::string> ran;
    std::atomic<timer_id> reused{~timer_id(0)};
    const timer_id first = timer.add(milliseconds(5), [&](timer_id id) { ran.Add("first " + std::to_string(id)); });
    // Runs on the worker after the first event was retired, so its slot is the free one.
    timer.add(milliseconds(30), [&](timer_id) {
        ran.Add("second");
        reused = timer.add(milliseconds(10), [&](timer_id id) { ran.Add("third " + std::to_string(id)); });
    });
    ASSERT_TRUE(ran.WaitForCount(3, kDeadlineMs));
    EXPECT_EQ(reused.load(), first);
    EXPECT_EQ(ran.Values(),
              (std::vector<std::string>{"first " + std::to_string(first), "second", "third " + std::to_string(first)}));
}

TEST(TimerTest, EventsDueAtTheSameTimeRunInTheOrderAdded) {
    KDTimer timer;
    linktest::Recorder<int> order;
    const auto when = KDCppTime::clock::now() + milliseconds(50);
    for (int i = 0; i < 6; ++i) timer.add(when, [&order, i](timer_id) { order.Add(i); });
    ASSERT_TRUE(order.WaitForCount(6, kDeadlineMs));
    EXPECT_EQ(order.Values(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// Fixed rate: due every 100 ms from the first due time, however long the handler takes.
TEST(TimerTest, PeriodicEventIsDueAtFixedRateFromItsFirstDueTime) {
    KDTimer timer;
    linktest::Recorder<KDCppTime::clock::time_point> runs;
    const auto first = KDCppTime::clock::now() + milliseconds(20);
    const timer_id id = timer.add(
        first,
        [&](timer_id) {
            runs.Add(KDCppTime::clock::now());
            std::this_thread::sleep_for(milliseconds(30));
        },
        milliseconds(100));
    ASSERT_TRUE(runs.WaitForCount(5, kDeadlineMs));
    EXPECT_TRUE(timer.remove(id));
    const auto times = runs.Values();
    for (size_t k = 0; k < 5; ++k) {
        EXPECT_GE(times[k], first + milliseconds(100 * k)) << "run " << k << " early";
    }
    // Were it rescheduled from the handler's end, the fifth run would be 4 * 30 ms late.
    EXPECT_LT(duration_cast<milliseconds>(times[4] - (first + milliseconds(400))).count(), 60);
}

TEST(TimerTest, RemoveCancelsAPendingEventAndRefusesUnknownIds) {
    KDTimer timer;
    linktest::Recorder<std::string> ran;
    const timer_id doomed = timer.add(milliseconds(50), [&](timer_id) { ran.Add("doomed"); });
    EXPECT_TRUE(timer.remove(doomed));
    EXPECT_FALSE(timer.remove(doomed + 1000));
    // Due after the removed one would have been: when it has run, the removed one would have too.
    timer.add(milliseconds(150), [&](timer_id) { ran.Add("later"); });
    ASSERT_TRUE(ran.WaitForCount(1, kDeadlineMs));
    EXPECT_EQ(ran.Values(), (std::vector<std::string>{"later"}));
    EXPECT_TRUE(timer.remove(doomed));  // an id handed out before stays known
}

// remove() of a running periodic event: the running handler keeps its state until it returns
// (ASan would see a destroyed closure) and it does not repeat.
TEST(TimerTest, RemoveWhileTheHandlerRunsKeepsItValidAndStopsRepetition) {
    KDTimer timer;
    std::atomic<int> phase{0};
    linktest::Recorder<std::string> events;
    auto state = std::make_shared<std::string>("captured state");
    const timer_id id = timer.add(
        milliseconds(1),
        [state, &phase, &events](timer_id) {
            events.Add("start");
            phase = 1;
            while (phase.load() != 2) std::this_thread::yield();
            events.Add("end " + *state);
        },
        milliseconds(20));
    state.reset();  // only the timer's closure holds it now
    const auto deadline = steady_clock::now() + milliseconds(kDeadlineMs);
    while (phase.load() != 1 && steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(phase.load(), 1);
    EXPECT_TRUE(timer.remove(id));
    phase = 2;
    ASSERT_TRUE(events.WaitForCount(2, kDeadlineMs));
    // A later event: had the removed one repeated (every 20 ms), it would show before this.
    timer.add(milliseconds(100), [&](timer_id) { events.Add("next"); });
    ASSERT_TRUE(events.WaitForCount(3, kDeadlineMs));
    EXPECT_EQ(events.Values(), (std::vector<std::string>{"start", "end captured state", "next"}));
}

TEST(TimerTest, HandlersMayAddAndRemoveEvents) {
    KDTimer timer;
    linktest::Recorder<std::string> ran;
    timer.add(milliseconds(1), [&](timer_id) {
        const timer_id cancelled = timer.add(milliseconds(10), [&](timer_id) { ran.Add("cancelled"); });
        timer.remove(cancelled);
        timer.add(milliseconds(40), [&](timer_id) { ran.Add("added by handler"); });
    });
    ASSERT_TRUE(ran.WaitForCount(1, kDeadlineMs));
    EXPECT_EQ(ran.Values(), (std::vector<std::string>{"added by handler"}));
}

TEST(TimerTest, DestructionRunsNoPendingEvent) {
    std::atomic<int> runs{0};
    const auto start = steady_clock::now();
    {
        KDTimer timer;
        timer.add(milliseconds(10000), [&](timer_id) { ++runs; });
        timer.add(
            KDCppTime::clock::now() + seconds(5), [&](timer_id) { ++runs; }, milliseconds(1));
    }
    EXPECT_EQ(runs.load(), 0);
    EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - start).count(), 2000);
}

}  // namespace
