// Tests of CKRThreadQueues: a lane per thread slot, collected oldest first.
#include "core/CKRThreadQueues.h"

#include <gtest/gtest.h>

#include <atomic>
#include "support/StartGate.h"
#include <string>
#include <thread>
#include <vector>

namespace {

struct Item {
    uint32_t producer;
    uint32_t seq;
    uint64_t key;
};

} // namespace

template <>
struct KRQueueOrder<Item> {
    static uint64_t key(const Item* item) { return item->key; }
};

namespace {

using Queues = CKRThreadQueues<Item>;

// Lanes by hand: each pop takes the smallest key among the lanes' next
// elements, and a lane never gives its elements out of its own order, even
// where its keys go backwards.
TEST(ThreadQueues, PopTakesTheOldestNextElementAcrossLanes) {
    struct Case {
        const char* name;
        std::vector<std::vector<uint64_t>> keysPerLane; // in push order
        std::vector<uint64_t> expected;                 // keys in pop order
    };
    const std::vector<Case> cases = {
        {"one lane keeps its order", {{3, 1, 2}}, {3, 1, 2}},
        {"two lanes interleave by key", {{1, 4, 5}, {2, 3, 6}}, {1, 2, 3, 4, 5, 6}},
        {"a lane's late small key waits behind its own", {{5, 1}, {2, 3}}, {2, 3, 5, 1}},
        {"equal keys: every element once", {{7, 7}, {7}}, {7, 7, 7}},
        {"an empty lane is passed over", {{}, {9, 10}, {}}, {9, 10}},
        {"a lane gives a run while no younger than the others", {{1, 2, 3, 10}, {5, 6}}, {1, 2, 3, 5, 6, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Queues q;
        std::vector<KRThreadSlot> slots(c.keysPerLane.size());
        for (size_t lane = 0; lane < c.keysPerLane.size(); ++lane) {
            uint32_t seq = 0;
            for (uint64_t key : c.keysPerLane[lane]) ASSERT_TRUE(q.push(Item{uint32_t(lane), seq++, key}, &slots[lane]));
        }
        std::vector<uint64_t> popped;
        Queues::Lane* lane = nullptr;
        while (Item* item = q.pop(&lane)) {
            popped.push_back(item->key);
            q.release(lane);
        }
        EXPECT_EQ(popped, c.expected);
        EXPECT_TRUE(q.empty());
        EXPECT_TRUE(q.settled());
    }
}

// The writer does not look at every lane for every element: an element that
// arrives in a lane that was empty at the last look may wait behind a run of
// another lane, but only for a bounded number of elements.
TEST(ThreadQueues, AnElementArrivingDuringARunWaitsOnlyABoundedTime) {
    Queues q;
    KRThreadSlot busy, late;
    for (uint32_t i = 0; i < 1000; ++i) ASSERT_TRUE(q.push(Item{0, i, 100 + uint64_t(i)}, &busy));
    ASSERT_EQ(q.pop()->seq, 0u);
    ASSERT_EQ(q.pop()->seq, 1u);
    ASSERT_TRUE(q.push(Item{1, 0, 1}, &late));
    size_t waited = 0;
    for (Item* item = q.pop(); item->producer != 1; item = q.pop()) {
        ASSERT_NE(item, nullptr) << "the late element never came";
        EXPECT_EQ(item->seq, waited + 2) << "the busy lane kept its order";
        ++waited;
    }
    EXPECT_LE(waited, 64u);
    // Then the busy lane goes on where it was.
    EXPECT_EQ(q.pop()->seq, waited + 2);
}

// A slot used with two sets of queues (two managers) keeps a lane in each.
TEST(ThreadQueues, OneSlotKeepsALaneInEachQueues) {
    Queues a, b;
    KRThreadSlot slot;
    for (uint32_t i = 0; i < 6; ++i) ASSERT_TRUE((i % 2 == 0 ? a : b).push(Item{0, i, i}, &slot));
    EXPECT_EQ(a.laneCount(), 1u);
    EXPECT_EQ(b.laneCount(), 1u);
    for (uint32_t expect : {0u, 2u, 4u}) EXPECT_EQ(a.pop()->seq, expect);
    for (uint32_t expect : {1u, 3u, 5u}) EXPECT_EQ(b.pop()->seq, expect);
    EXPECT_EQ(a.pop(), nullptr);
}

// Threads with their own slots push while the consumer pops: every element
// comes out once, each thread's in its order, and keys that grow across
// threads come out oldest first wherever the consumer had the choice.
TEST(ThreadQueues, ThreadsPushingConcurrentlyKeepTheirOrder) {
    constexpr uint32_t kThreads = 4;
    constexpr uint32_t kPer = 50000;
    Queues q;
    std::atomic<uint64_t> clock{0};
    krtest::StartGate start(kThreads + 1);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            KRThreadSlot* slot = krThreadSlotOfThread();
            ASSERT_NE(slot, nullptr);
            start.arrive_and_wait();
            for (uint32_t i = 0; i < kPer; ++i) {
                // Built in place, as the log call builds its record.
                Item* place = q.reserve(slot);
                ASSERT_NE(place, nullptr);
                *place = Item{t, i, clock.fetch_add(1)};
                ASSERT_TRUE(q.push(slot));
            }
        });
    start.arrive_and_wait();
    std::vector<uint32_t> next(kThreads, 0);
    uint64_t total = 0;
    while (total < uint64_t(kThreads) * kPer) {
        Queues::Lane* lane = nullptr;
        Item* item = q.pop(&lane);
        if (item == nullptr) continue;
        ASSERT_LT(item->producer, kThreads);
        ASSERT_EQ(item->seq, next[item->producer]) << "thread " << item->producer;
        ++next[item->producer];
        ++total;
        q.release(lane);
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(q.pop(), nullptr);
    EXPECT_EQ(q.laneCount(), size_t(kThreads));
}

// Threads push while another closes: exactly the pushes that returned true
// come out, each thread's in order, and the drain to the marks ends. Half
// the threads make their lane only around the close.
TEST(ThreadQueues, CloseDuringPushesKeepsExactlyTheAccepted) {
    constexpr uint32_t kThreads = 6;
    constexpr uint32_t kPer = 100000;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Queues q;
        std::vector<uint32_t> accepted(kThreads, 0);
        krtest::StartGate start(kThreads + 1);
        std::vector<std::thread> threads;
        for (uint32_t t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                KRThreadSlot* slot = krThreadSlotOfThread();
                start.arrive_and_wait();
                // The late ones wait a little, so their first push (and lane)
                // falls near the close.
                if (t % 2 == 1)
                    for (int spin = 0; spin < 2000 * round; ++spin) asm volatile("" ::: "memory");
                for (uint32_t i = 0; i < kPer; ++i) {
                    if (!q.push(Item{t, i, 0}, slot)) break;
                    accepted[t] = i + 1;
                }
            });
        start.arrive_and_wait();
        std::vector<uint32_t> next(kThreads, 0);
        auto take = [&](Item* item) {
            ASSERT_LT(item->producer, kThreads);
            EXPECT_EQ(item->seq, next[item->producer]) << "thread " << item->producer;
            next[item->producer] = item->seq + 1;
        };
        Queues::Lane* lane = nullptr;
        for (int i = 0; i < 500 * round; ++i)
            if (Item* item = q.pop(&lane)) {
                take(item);
                q.release(lane);
            }
        q.close();
        while (!q.reachedDrainEnd())
            if (Item* item = q.pop(&lane)) {
                take(item);
                q.release(lane);
            }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(q.pop(), nullptr) << "an element past a mark";
        EXPECT_EQ(next, accepted);
        // A slot that comes after the close is refused at once.
        KRThreadSlot late;
        EXPECT_FALSE(q.push(Item{0, 0, 0}, &late));
        EXPECT_TRUE(q.reachedDrainEnd());
    }
}

// Many short-lived threads: the elements of a thread that ended are still
// there, and lanes follow the slots, which later threads reuse, not the
// number of threads.
TEST(ThreadQueues, ShortLivedThreadsReuseLanes) {
    constexpr uint32_t kThreads = 1000;
    constexpr uint32_t kPer = 10;
    constexpr uint32_t kAtOnce = 8;
    Queues q;
    std::atomic<uint64_t> clock{0};
    for (uint32_t first = 0; first < kThreads; first += kAtOnce) {
        std::vector<std::thread> wave;
        for (uint32_t t = first; t < first + kAtOnce; ++t)
            wave.emplace_back([&, t] {
                KRThreadSlot* slot = krThreadSlotOfThread();
                ASSERT_NE(slot, nullptr);
                for (uint32_t i = 0; i < kPer; ++i) ASSERT_TRUE(q.push(Item{t, i, clock.fetch_add(1)}, slot));
            });
        for (std::thread& t : wave) t.join();
    }
    // Every thread has ended: all its elements are there, in the order of
    // their pushes (a clock read just before each).
    uint64_t expectKey = 0;
    Queues::Lane* lane = nullptr;
    while (Item* item = q.pop(&lane)) {
        EXPECT_EQ(item->key, expectKey) << "thread " << item->producer << " element " << item->seq;
        ++expectKey;
        q.release(lane);
    }
    EXPECT_EQ(expectKey, uint64_t(kThreads) * kPer);
    EXPECT_LE(q.laneCount(), krThreadSlotCount());
    EXPECT_LT(q.laneCount(), size_t(kThreads) / 4) << "a lane per thread, not per slot";
    // Released and idle: each lane keeps the one segment it fills.
    q.dropSpares();
    EXPECT_LE(q.segmentCount(), q.laneCount());
}

// What the writer asks before it parks: a push after a note shows, and
// nothing else does.
TEST(ThreadQueues, NotesTellWhetherAnythingWasPushed) {
    Queues q;
    KRThreadSlot first, second;
    const Item items[3] = {{0, 0, 1}, {1, 0, 2}, {1, 1, 3}};
    q.notePushes(0);
    EXPECT_FALSE(q.pushedSince(0, true));
    ASSERT_TRUE(q.push(items[0], &first));
    EXPECT_TRUE(q.pushedSince(0, true)) << "a new lane counts as pushed";
    EXPECT_FALSE(q.settled());
    q.notePushes(1);
    EXPECT_TRUE(q.pushedBetweenNotes());
    EXPECT_FALSE(q.pushedSince(1, true));
    q.notePushes(0);
    EXPECT_FALSE(q.pushedBetweenNotes());
    ASSERT_TRUE(q.push(items[1], &second));
    EXPECT_TRUE(q.pushedSince(1, false));
    ASSERT_EQ(q.pop()->key, 1u);
    ASSERT_EQ(q.pop()->key, 2u);
    EXPECT_TRUE(q.settled());
    q.notePushes(1);
    ASSERT_TRUE(q.push(items[2], &second));
    EXPECT_TRUE(q.pushedSince(1, true));
    EXPECT_EQ(q.pop()->key, 3u);
}

} // namespace
