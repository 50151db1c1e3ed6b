// The frame pool and a link's frame queue.
#include "FrameQueue.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class FrameQueueTest : public ::testing::Test {
protected:
    FrameQueue queue;
    FrameQueue* q = &queue;
};

TEST_F(FrameQueueTest, EmptyQueueAndNullPushChangeNothing) {
    EXPECT_EQ(q->front(), nullptr);  // does not block
    const size_t idle = q->idleCount();
    EXPECT_EQ(q->push(nullptr), -1);
    EXPECT_EQ(q->size(), 0u);
    EXPECT_EQ(q->idleCount(), idle);
    EXPECT_EQ(q->front(), nullptr);
}

TEST_F(FrameQueueTest, FramesComeOutInPushOrderWithAll1025BytesCopied) {
    std::vector<unsigned char> buf(1025);
    for (int i = 0; i < 3; ++i) {
        for (size_t j = 0; j < buf.size(); ++j) buf[j] = static_cast<unsigned char>(i * 7 + j);
        ASSERT_EQ(q->push(buf.data()), 0);
    }
    for (int i = 0; i < 3; ++i) {
        Frame* f = q->front();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->capacity, 1025u);
        EXPECT_EQ(f->data[0], static_cast<unsigned char>(i * 7));
        EXPECT_EQ(f->data[1024], static_cast<unsigned char>(i * 7 + 1024));
        EXPECT_EQ(q->front(), f);  // front does not remove
        q->pop();
    }
    EXPECT_EQ(q->front(), nullptr);
}

// A new queue holds a few idle frames (a pen's stream needs no more; an idle link keeps no 4 MiB
// of buffers); past them push makes frames; popping them back keeps at most 4097 idle and destroys
// the surplus.
TEST_F(FrameQueueTest, PoolGrowsPastItsCapacityAndShrinksBackTo4097) {
    ASSERT_EQ(q->size(), 0u);
    ASSERT_EQ(q->idleCount(), 64u);
    std::vector<unsigned char> buf(1025, 0xAB);
    const size_t pushed = 5000;
    for (size_t i = 0; i < pushed; ++i) ASSERT_EQ(q->push(buf.data()), 0);
    EXPECT_EQ(q->size(), pushed);
    EXPECT_EQ(q->idleCount(), 0u);
    for (size_t i = 0; i < pushed; ++i) {
        ASSERT_NE(q->front(), nullptr);
        q->pop();
    }
    EXPECT_EQ(q->size(), 0u);
    EXPECT_EQ(q->idleCount(), 4097u);
}

// A queue that is full refuses and counts further reports, and takes them again once the
// consumer has made room.
TEST_F(FrameQueueTest, FullQueueDropsAndCountsUntilThereIsRoom) {
    FrameQueue small(3);
    std::vector<unsigned char> buf(1025);
    for (int i = 0; i < 5; ++i) {
        buf[0] = static_cast<unsigned char>(i);
        EXPECT_EQ(small.push(buf.data()), i < 3 ? 0 : -2) << i;
    }
    EXPECT_EQ(small.size(), 3u);
    EXPECT_EQ(small.dropped(), 2u);
    small.pop();
    buf[0] = 9;
    EXPECT_EQ(small.push(buf.data()), 0);
    EXPECT_EQ(small.dropped(), 2u);
    const unsigned char expected[] = {1, 2, 9};
    for (unsigned char e : expected) {
        ASSERT_NE(small.front(), nullptr);
        EXPECT_EQ(small.front()->data[0], e);
        small.pop();
    }
    EXPECT_EQ(small.front(), nullptr);
}

}  // namespace
