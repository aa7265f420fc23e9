#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/CKRLaneQueue.h"
#include "core/KRBlockPool.h"

namespace {

TEST(BlockPool, BlocksAreAlignedAndReusedOnTheSameThread) {
    KRBlockPool pool(276, 64, 32);
    void* a = pool.allocate();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 32, 0u);
    // The owner note shares the payload's first line: a release reads no other.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 32u);
    EXPECT_EQ(pool.bytesPerBlock(), 320u);
    std::memset(a, 0xAB, 276); // the whole payload is usable
    pool.release(a);
    EXPECT_EQ(pool.allocate(), a);
    pool.release(a);
    EXPECT_EQ(pool.blocksFromHeap(), 1);
}

TEST(BlockPool, BlockReleasedOnAnotherThreadGoesBackToItsOwner) {
    KRBlockPool pool(100, 8);
    std::vector<void*> blocks;
    for (int i = 0; i < 10; ++i) blocks.push_back(pool.allocate());
    std::thread other([&] {
        for (void* b : blocks) pool.release(b);
    });
    other.join();
    std::set<void*> again;
    for (int i = 0; i < 10; ++i) again.insert(pool.allocate());
    EXPECT_EQ(again, std::set<void*>(blocks.begin(), blocks.end()));
    EXPECT_EQ(pool.blocksFromHeap(), 10);
    for (void* b : again) pool.release(b);
}

TEST(BlockPool, ReleasesForAnotherThreadAreHandedOverInBatches) {
    KRBlockPool pool(64, 64);
    std::vector<void*> blocks;
    for (uint32_t i = 0; i < KRBlockPool::kReleaseBatch + 3; ++i) blocks.push_back(pool.allocate());
    std::set<void*> handedOver;
    std::thread writer([&] {
        // A full batch goes at once; the rest waits for the flush.
        for (void* b : blocks) pool.release(b);
    });
    writer.join(); // a thread's end hands over what it still holds
    for (size_t i = 0; i < blocks.size(); ++i) handedOver.insert(pool.allocate());
    EXPECT_EQ(handedOver, std::set<void*>(blocks.begin(), blocks.end()));
    EXPECT_EQ(pool.blocksFromHeap(), static_cast<int64_t>(blocks.size()));

    // Held back until flushReleases: the owner cannot reuse it before.
    void* b = *handedOver.begin();
    std::atomic<int> step{0};
    std::thread holder([&] {
        pool.release(b);
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
        pool.flushReleases();
        step = 3;
    });
    while (step.load() != 1) std::this_thread::yield();
    void* fresh = pool.allocate(); // nothing came back yet: a new block
    EXPECT_NE(fresh, b);
    EXPECT_EQ(pool.blocksFromHeap(), static_cast<int64_t>(blocks.size()) + 1);
    step = 2;
    while (step.load() != 3) std::this_thread::yield();
    EXPECT_EQ(pool.allocate(), b);
    holder.join();
    pool.release(b);
    pool.release(fresh);
    for (void* x : handedOver)
        if (x != b) pool.release(x);
}

TEST(BlockPool, ABurstGivesItsMemoryBackBeyondTheCap) {
    KRBlockPool pool(276, 64);
    const int burst = 20000;
    std::vector<void*> blocks;
    for (int i = 0; i < burst; ++i) blocks.push_back(pool.allocate());
    EXPECT_EQ(pool.blocksFromHeap(), burst);
    std::thread writer([&] {
        for (void* b : blocks) pool.release(b);
    });
    writer.join();
    // The releasing thread frees nothing itself: the owner may be taking
    // blocks from the heap meanwhile, and both would fight for its lock.
    EXPECT_EQ(pool.blocksFromHeap(), burst);
    // A trim frees all but the cap; the owner's next allocation takes those.
    EXPECT_EQ(pool.trimReturned(), burst - static_cast<int64_t>(KRBlockPool::kMaxCached));
    void* b = pool.allocate();
    EXPECT_LE(pool.blocksFromHeap(), static_cast<int64_t>(KRBlockPool::kMaxCached));
    EXPECT_EQ(pool.trimReturned(), 0) << "nothing beyond the cap is left";
    pool.release(b);
}

TEST(BlockPool, AnEndedThreadsCacheIsAdoptedWithItsBlocks) {
    KRBlockPool pool(64, 64);
    void* fromDeadThread = nullptr;
    std::thread t([&] { fromDeadThread = pool.allocate(); });
    t.join();
    // Released after its owner ended: it must still find a live cache.
    pool.release(fromDeadThread);
    pool.flushReleases();
    std::thread adopter([&] {
        void* b = pool.allocate();
        EXPECT_EQ(b, fromDeadThread);
        pool.release(b);
    });
    adopter.join();
    EXPECT_EQ(pool.blocksFromHeap(), 1);
}

// Producers allocate and queue, one consumer releases: the pattern of the log call.
TEST(BlockPool, ManyProducersOneReleasingConsumer) {
    struct Rec {
        uint32_t producer;
        uint32_t seq;
    };
    KRBlockPool pool(sizeof(Rec), 64);
    const int producers = 4, perProducer = 50000;
    // A lane each, as the log call's threads have.
    CKRLaneQueue<Rec> lanes[producers];
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i) {
                Rec* r = static_cast<Rec*>(pool.allocate());
                ASSERT_NE(r, nullptr);
                r->producer = static_cast<uint32_t>(p);
                r->seq = static_cast<uint32_t>(i);
                ASSERT_TRUE(lanes[p].push(r));
            }
            done.fetch_add(1);
        });
    std::vector<uint32_t> next(producers, 0);
    int received = 0;
    for (int lane = 0; received < producers * perProducer; lane = (lane + 1) % producers) {
        Rec* r = lanes[lane].pop();
        if (r == nullptr) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(r->producer, static_cast<uint32_t>(lane));
        EXPECT_EQ(r->seq, next[r->producer]++);
        pool.release(r);
        ++received;
    }
    for (auto& t : threads) t.join();
}

// The writer releases the records of several threads interleaved. Each
// owner's blocks wait in a batch of their own: a batch shared by all owners
// would be handed over at every change of owner, one block at a time. With
// more owners than the releaser keeps batches for, the oldest batch goes
// early; either way every block is back with its owner after the flush.
TEST(BlockPool, InterleavedReleasesAreBatchedPerOwner) {
    struct Case {
        int owners;
        uint32_t each;
        bool heldUntilFlush; // no owner sees a block before the flush
    };
    const Case cases[] = {{4, KRBlockPool::kReleaseBatch - 1, true}, {20, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.owners) + " owners");
        KRBlockPool pool(64, 64);
        std::vector<std::vector<void*>> blocks(c.owners);
        std::vector<int> backBeforeFlush(c.owners, -1);
        std::vector<int> allBackAfterFlush(c.owners, 0); // not vector<bool>: owners write it at once
        std::atomic<int> phase{0}, arrived{0};
        auto waitFor = [&](int p) {
            while (phase.load() < p) std::this_thread::yield();
        };
        std::vector<std::thread> owners;
        for (int o = 0; o < c.owners; ++o)
            owners.emplace_back([&, o] {
                for (uint32_t i = 0; i < c.each; ++i) blocks[o].push_back(pool.allocate());
                arrived.fetch_add(1);
                waitFor(1); // released, not flushed
                const std::set<void*> mine(blocks[o].begin(), blocks[o].end());
                void* probe = pool.allocate(); // one of mine only if handed back already
                backBeforeFlush[o] = mine.count(probe) != 0 ? 1 : 0;
                arrived.fetch_add(1);
                waitFor(2); // flushed
                std::set<void*> got{probe};
                for (uint32_t i = 0; i < c.each; ++i) got.insert(pool.allocate());
                allBackAfterFlush[o] = std::includes(got.begin(), got.end(), mine.begin(), mine.end()) ? 1 : 0;
                for (void* b : got) pool.release(b);
                arrived.fetch_add(1);
                waitFor(3);
            });
        while (arrived.load() < c.owners) std::this_thread::yield();
        std::thread releaser([&] {
            for (uint32_t i = 0; i < c.each; ++i)
                for (int o = 0; o < c.owners; ++o) pool.release(blocks[o][i]);
            phase = 1;
            while (arrived.load() < 2 * c.owners) std::this_thread::yield();
            pool.flushReleases();
            phase = 2;
            while (arrived.load() < 3 * c.owners) std::this_thread::yield();
        });
        releaser.join();
        phase = 3;
        for (auto& t : owners) t.join();
        for (int o = 0; o < c.owners; ++o) {
            if (c.heldUntilFlush) {
                EXPECT_EQ(backBeforeFlush[o], 0) << "owner " << o;
            }
            EXPECT_EQ(allBackAfterFlush[o], 1) << "owner " << o;
        }
        // One probe block per owner at most came from the heap beyond the released ones.
        EXPECT_LE(pool.blocksFromHeap(), int64_t(c.owners) * (c.each + 1));
    }
}

// A thread that once released blocks for others keeps a table of pending
// batches; the pool may be destroyed before that thread ends, and the end
// must then not touch it (the sanitizer builds catch it if it does). In a
// child process of its own, where this pool gets one of the first indices
// and so has per-thread caches.
TEST(BlockPoolDeathTest, ThreadOutlivingAPoolItReleasedForEndsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::thread releaser([] {
                auto* pool = new KRBlockPool(64, 64);
                void* block = nullptr;
                std::thread owner([&] { block = pool->allocate(); });
                owner.join();
                pool->release(block); // for another thread: held in this thread's table
                pool->flushReleases();
                delete pool;
            });
            releaser.join();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
