// Tests of CKRLockFreeQueue and its hazard-slot registry.
#include "core/CKRLockFreeQueue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <latch>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Element type of most tests; its own node allocator (below) counts nodes
// and fails allocations on request.
struct Rec {
    uint32_t producer;
    uint32_t seq;
};

struct NodeBook {
    static inline std::atomic<long> live{0};
    static inline std::atomic<long> freed{0};
    static inline std::atomic<int> failNext{0}; // that many allocations fail
};

// Element type of the reclamation test: its allocator reports whether one
// chosen node was ever freed, which a live-node count could not show once
// the address is reused.
struct TracedRec {};

struct TraceBook {
    static inline std::atomic<void*> lastAllocated{nullptr};
    static inline std::atomic<void*> watched{nullptr};
    static inline std::atomic<bool> watchedFreed{false};
    static inline std::atomic<long> freed{0};
};

} // namespace

template <>
struct KRQueueNodeAllocator<Rec> {
    static void* allocate(size_t alignment, size_t size) {
        int fail = NodeBook::failNext.load();
        while (fail > 0)
            if (NodeBook::failNext.compare_exchange_weak(fail, fail - 1))
                return nullptr;
        void* p = krAlignedAlloc(alignment, size);
        if (p != nullptr)
            ++NodeBook::live;
        return p;
    }
    static void release(void* p) {
        --NodeBook::live;
        ++NodeBook::freed;
        krAlignedFree(p);
    }
};

template <>
struct KRQueueNodeAllocator<TracedRec> {
    static void* allocate(size_t alignment, size_t size) {
        void* p = krAlignedAlloc(alignment, size);
        TraceBook::lastAllocated = p;
        return p;
    }
    static void release(void* p) {
        if (p == TraceBook::watched.load())
            TraceBook::watchedFreed = true;
        ++TraceBook::freed;
        krAlignedFree(p);
    }
};

namespace {

using RecQueue = CKRLockFreeQueue<Rec>;

// Most nodes a drained queue may still hold: the dummy plus the retired
// nodes below the next scan's threshold.
long drainedNodeBound() {
    return 1 + long(RecQueue::kRetireBatch) + 2 * long(krHazardSlotCount());
}

// Every test must leave no node of a Rec queue behind once its queues are gone.
class QueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        NodeBook::failNext = 0;
        liveAtStart = NodeBook::live.load();
    }
    void TearDown() override {
        NodeBook::failNext = 0;
        EXPECT_EQ(NodeBook::live.load(), liveAtStart) << "nodes leaked or freed twice";
    }
    long liveAtStart = 0;
};

TEST_F(QueueTest, NewQueueIsEmptyAndHoldsOnlyTheDummy) {
    RecQueue q;
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.pop(0), nullptr);
    EXPECT_EQ(NodeBook::live.load() - liveAtStart, 1);
}

// Ops: 'p' push, 'x' push whose node allocation fails, 'o' pop.
// Each run is checked against a deque, op by op.
struct ScriptCase {
    const char* name;
    std::string ops;
};

// Test names carry the case's name; this gives the value a readable form too.
void PrintTo(const ScriptCase& c, std::ostream* os) {
    *os << c.ops.size() << " ops";
    if (c.ops.size() <= 16) *os << ": " << c.ops;
}

class QueueScriptTest : public QueueTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(QueueScriptTest, MatchesFifoModel) {
    const std::string& ops = GetParam().ops;
    std::vector<Rec> recs(ops.size());
    std::deque<Rec*> model;
    RecQueue q;
    for (size_t i = 0; i < ops.size(); ++i) {
        SCOPED_TRACE("op " + std::to_string(i) + " '" + ops[i] + "'");
        recs[i] = Rec{0, uint32_t(i)};
        if (ops[i] == 'p') {
            ASSERT_TRUE(q.push(&recs[i]));
            model.push_back(&recs[i]);
        } else if (ops[i] == 'x') {
            long liveBefore = NodeBook::live.load();
            NodeBook::failNext = 1;
            ASSERT_FALSE(q.push(&recs[i]));
            EXPECT_EQ(NodeBook::live.load(), liveBefore);
        } else {
            Rec* expected = model.empty() ? nullptr : model.front();
            if (!model.empty())
                model.pop_front();
            ASSERT_EQ(q.pop(0), expected);
        }
        ASSERT_EQ(q.empty(), model.empty());
    }
    while (!model.empty()) {
        ASSERT_EQ(q.pop(0), model.front());
        model.pop_front();
    }
    EXPECT_EQ(q.pop(0), nullptr);
    EXPECT_TRUE(q.empty());
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, QueueScriptTest,
    ::testing::Values(ScriptCase{"PopOnNewQueue", "oo"},
                      ScriptCase{"FifoThenEmpty", "pppoooo"},
                      ScriptCase{"Alternating", "popopopo"},
                      ScriptCase{"FailedPushOnEmpty", "xoo"},
                      ScriptCase{"FailedPushKeepsOrder", "ppxpoooo"},
                      ScriptCase{"FailuresInARow", "pxxxpxooo"},
                      ScriptCase{"FailureRightAfterDrain", "ppooxpoo"},
                      // Enough pops to cross several retire scans.
                      ScriptCase{"ManyThroughScans", std::string(500, 'p') + std::string(500, 'o')},
                      ScriptCase{"Sawtooth", repeat("pppxoo", 200)}),
    [](const ::testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

TEST_F(QueueTest, PopReturnsElementsWhateverTheAttemptLimit) {
    const int32_t limits[] = {INT32_MIN, -1, 0, 1, 2, INT32_MAX};
    for (int32_t limit : limits) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        RecQueue q;
        Rec recs[3] = {};
        for (Rec& r : recs)
            ASSERT_TRUE(q.push(&r));
        for (Rec& r : recs)
            EXPECT_EQ(q.pop(limit), &r);
        EXPECT_EQ(q.pop(limit), nullptr);
    }
}

TEST_F(QueueTest, DestructorFreesNodesButNotElements) {
    constexpr int kCount = 100;
    std::vector<Rec*> elements;
    {
        RecQueue q;
        for (int i = 0; i < kCount; ++i) {
            Rec* r = static_cast<Rec*>(std::malloc(sizeof(Rec)));
            ASSERT_NE(r, nullptr);
            *r = Rec{7, uint32_t(i)};
            elements.push_back(r);
            ASSERT_TRUE(q.push(r));
        }
        // Some popped so that retired nodes are pending too.
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(q.pop(0), elements[i]);
    }
    // The elements are still the caller's: intact, and freed exactly once here
    // (a second free by the queue would trip the allocator or ASan).
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(elements[i]->producer, 7u);
        EXPECT_EQ(elements[i]->seq, uint32_t(i));
        std::free(elements[i]);
    }
}

TEST(QueueDeathTest, FailedDummyAllocationExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The message goes to standard output; send it to stderr, which the
    // death test captures, after flushing what the runner wrote there.
    EXPECT_EXIT(
        {
            std::fflush(stdout);
            dup2(STDERR_FILENO, STDOUT_FILENO);
            NodeBook::failNext = 1;
            RecQueue q;
        },
        ::testing::ExitedWithCode(1), "^malloc failed$");
}

TEST(QueueDefaultAllocator, WorksWithTheLibraryAllocator) {
    CKRLockFreeQueue<int> q;
    int values[1000];
    for (int round = 0; round < 3; ++round) {
        for (int& v : values)
            ASSERT_TRUE(q.push(&v));
        for (int& v : values)
            ASSERT_EQ(q.pop(0), &v);
        ASSERT_TRUE(q.empty());
    }
    // Left queued for the destructor.
    ASSERT_TRUE(q.push(&values[0]));
}

// A push that read tail and published it, then stalled: the consumer must
// not free that node however many it retires, and must free it once the
// slot lets go.
TEST(QueueReclamation, PublishedNodeOutlivesItsRetirement) {
    TraceBook::watchedFreed = false;
    CKRLockFreeQueue<TracedRec> q;
    void* dummy = TraceBook::lastAllocated.load();
    TraceBook::watched = dummy;

    std::latch published(1);
    std::latch release(1);
    std::thread stalledPush([&] {
        KRHazardSlot* slot = krHazardSlotOfThread();
        ASSERT_NE(slot, nullptr);
        slot->pointer.store(dummy, std::memory_order_seq_cst);
        published.count_down();
        release.wait();
        slot->pointer.store(nullptr, std::memory_order_release);
    });
    published.wait();

    constexpr long kRounds = 1000;
    TracedRec rec;
    long freedBefore = TraceBook::freed.load();
    for (long i = 0; i < kRounds; ++i) {
        ASSERT_TRUE(q.push(&rec));
        ASSERT_EQ(q.pop(0), &rec);
    }
    EXPECT_FALSE(TraceBook::watchedFreed.load());
    // The other retired nodes were reclaimed all the same.
    long pendingBound = long(CKRLockFreeQueue<TracedRec>::kRetireBatch) + 2 * long(krHazardSlotCount());
    EXPECT_GE(TraceBook::freed.load() - freedBefore, kRounds - pendingBound);

    release.count_down();
    stalledPush.join();
    for (long i = 0; i < kRounds; ++i) {
        ASSERT_TRUE(q.push(&rec));
        ASSERT_EQ(q.pop(0), &rec);
    }
    EXPECT_TRUE(TraceBook::watchedFreed.load());
}

// Pops concurrently with `producers` threads that each push `perProducer`
// elements tagged (producer, seq); checks every element arrives exactly once
// and each producer's in its own order.
void runProducersAgainstConsumer(RecQueue& q, uint32_t producers, uint32_t perProducer) {
    std::vector<std::vector<Rec>> recs(producers, std::vector<Rec>(perProducer));
    std::atomic<long> failedPushes{0};
    std::latch start(producers + 1);
    std::vector<std::thread> threads;
    for (uint32_t p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            start.arrive_and_wait();
            for (uint32_t i = 0; i < perProducer; ++i) {
                // Written here, read by the consumer: the queue must order it.
                recs[p][i] = Rec{p, i};
                if (!q.push(&recs[p][i]))
                    ++failedPushes;
            }
        });
    }

    const uint64_t total = uint64_t(producers) * perProducer;
    std::vector<uint32_t> nextSeq(producers, 0);
    uint64_t received = 0;
    long outOfOrder = 0;
    std::string firstError;
    start.arrive_and_wait();
    while (received < total && failedPushes.load() == 0) {
        Rec* r = q.pop(0);
        if (r == nullptr) {
            std::this_thread::yield();
            continue;
        }
        ++received;
        if (r->producer >= producers || r->seq != nextSeq[r->producer]) {
            if (outOfOrder++ == 0)
                firstError = "producer " + std::to_string(r->producer) + " seq " + std::to_string(r->seq);
            continue;
        }
        ++nextSeq[r->producer];
    }
    for (std::thread& t : threads)
        t.join();

    ASSERT_EQ(failedPushes.load(), 0);
    EXPECT_EQ(outOfOrder, 0) << "first unexpected element: " << firstError;
    for (uint32_t p = 0; p < producers; ++p)
        EXPECT_EQ(nextSeq[p], perProducer) << "producer " << p;
    EXPECT_EQ(q.pop(0), nullptr) << "more elements than were pushed";
    EXPECT_TRUE(q.empty());
}

TEST_F(QueueTest, ManyProducersOneConsumer) {
    RecQueue q;
    long freedBefore = NodeBook::freed.load();
    runProducersAgainstConsumer(q, 8, 100000);
    EXPECT_LE(NodeBook::live.load() - liveAtStart, drainedNodeBound());
    EXPECT_GT(NodeBook::freed.load() - freedBefore, 0);
}

// Producers that come and go: their slots must be reused rather than added,
// and the retired nodes must keep being freed, so neither the registry nor
// the node count grows with the number of threads or elements.
TEST_F(QueueTest, ProducerWavesReuseSlotsAndFreeNodes) {
    constexpr uint32_t kWaves = 25;
    constexpr uint32_t kProducers = 8;
    RecQueue q;
    size_t slotsBefore = krHazardSlotCount();
    for (uint32_t wave = 0; wave < kWaves; ++wave) {
        SCOPED_TRACE("wave " + std::to_string(wave));
        runProducersAgainstConsumer(q, kProducers, 4000);
        ASSERT_FALSE(HasFailure());
        EXPECT_LE(NodeBook::live.load() - liveAtStart, drainedNodeBound());
    }
    EXPECT_LE(krHazardSlotCount(), slotsBefore + kProducers);
}

TEST(HazardRegistry, LiveThreadsHoldDistinctSlots) {
    constexpr int kThreads = 6;
    std::vector<KRHazardSlot*> slots(kThreads, nullptr);
    bool stable[kThreads] = {}; // not vector<bool>: its bits share words
    std::latch allHold(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            slots[i] = krHazardSlotOfThread();
            stable[i] = krHazardSlotOfThread() == slots[i];
            // All alive at once, so none could have given its slot back.
            allHold.arrive_and_wait();
        });
    }
    for (std::thread& t : threads)
        t.join();
    std::set<KRHazardSlot*> distinct(slots.begin(), slots.end());
    EXPECT_EQ(distinct.size(), size_t(kThreads));
    EXPECT_EQ(distinct.count(nullptr), 0u);
    for (int i = 0; i < kThreads; ++i)
        EXPECT_TRUE(stable[i]) << "thread " << i << " got a second slot";
}

// A thread_local built before the thread's first push is destroyed after the
// registry's own per-thread owner, so a push from its destructor claims a
// slot late; that one must be given back too.
struct PushAtThreadExit {
    RecQueue* queue = nullptr;
    Rec* rec = nullptr;
    bool* pushed = nullptr;
    ~PushAtThreadExit() {
        if (queue != nullptr)
            *pushed = queue->push(rec);
    }
};

TEST_F(QueueTest, PushFromThreadExitDestructorReturnsItsSlot) {
    constexpr int kThreads = 20;
    RecQueue q;
    std::vector<Rec> recs(2 * kThreads);
    bool pushedAtExit[kThreads] = {};
    size_t slotsBefore = krHazardSlotCount();
    for (int i = 0; i < kThreads; ++i) {
        std::thread([&, i] {
            static thread_local PushAtThreadExit guard;
            guard.queue = &q;
            guard.rec = &recs[2 * i + 1];
            guard.pushed = &pushedAtExit[i];
            EXPECT_TRUE(q.push(&recs[2 * i]));
        }).join();
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_TRUE(pushedAtExit[i]) << "thread " << i;
        EXPECT_EQ(q.pop(0), &recs[2 * i]);
        EXPECT_EQ(q.pop(0), &recs[2 * i + 1]);
    }
    EXPECT_EQ(q.pop(0), nullptr);
    // One thread at a time: one or two records (the early and the late one
    // of a thread) are all the sequence may add.
    EXPECT_LE(krHazardSlotCount(), slotsBefore + 2);
}

} // namespace

namespace {

// The bound counts what was pushed and not yet let go of; a consumer's count
// that runs ahead of the tail (tail lagging behind nodes already taken) must
// not be mistaken for a full queue.
TEST(QueueBound, RefusesAtTheLimitAndTakesMoreAsTheConsumerLetsGo) {
    constexpr uint64_t kLimit = 5;
    RecQueue q;
    KRHazardSlotUse use;
    std::vector<Rec> recs(20);
    uint64_t letGo = 0;
    for (uint64_t i = 0; i < kLimit; ++i) EXPECT_TRUE(q.push(&recs[i], use.get(), kLimit, letGo)) << i;
    EXPECT_FALSE(q.push(&recs[kLimit], use.get(), kLimit, letGo)) << "one past the limit";
    // A refused push queued nothing.
    for (uint64_t i = 0; i < 2; ++i) EXPECT_EQ(q.pop(0), &recs[i]);
    // Popped but not yet let go of: still counted.
    EXPECT_FALSE(q.push(&recs[kLimit], use.get(), kLimit, letGo));
    letGo = 2;
    EXPECT_TRUE(q.push(&recs[kLimit], use.get(), kLimit, letGo));
    EXPECT_TRUE(q.push(&recs[kLimit + 1], use.get(), kLimit, letGo));
    EXPECT_FALSE(q.push(&recs[kLimit + 2], use.get(), kLimit, letGo));
    for (uint64_t i = 2; i < kLimit + 2; ++i) EXPECT_EQ(q.pop(0), &recs[i]) << i;
    EXPECT_EQ(q.pop(0), nullptr);
    // The consumer let go of one more than the tail node counts.
    EXPECT_TRUE(q.push(&recs[10], use.get(), kLimit, kLimit + 3));
    EXPECT_EQ(q.pop(0), &recs[10]);
}

} // namespace
