// Tests of CKRLockFreeQueue and the log call's per-thread slots.
#include "core/CKRLockFreeQueue.h"
#include "core/KRThreadSlot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include "support/StartGate.h"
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

namespace {

using RecQueue = CKRLockFreeQueue<Rec>;

// A drained queue holds its dummy and nothing else: every other node was
// freed by the pop that stepped past it.
constexpr long kDrainedNodes = 1;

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

// Ops: 'p' push, 'x' push whose node allocation fails, 'o' pop, 'c' close
// (pushes after it are refused, pops end at its mark). Each run is checked
// against a deque, op by op.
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
    bool closed = false;
    for (size_t i = 0; i < ops.size(); ++i) {
        SCOPED_TRACE("op " + std::to_string(i) + " '" + ops[i] + "'");
        recs[i] = Rec{0, uint32_t(i)};
        if (ops[i] == 'p') {
            ASSERT_EQ(q.push(&recs[i]), !closed);
            if (!closed) model.push_back(&recs[i]);
        } else if (ops[i] == 'c') {
            q.close();
            closed = true;
            EXPECT_TRUE(q.isClosed());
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
        if (!closed) {
            ASSERT_EQ(q.empty(), model.empty());
        }
    }
    while (!model.empty()) {
        ASSERT_EQ(q.pop(0), model.front());
        model.pop_front();
    }
    EXPECT_EQ(q.pop(0), nullptr);
    EXPECT_TRUE(closed ? q.reachedDrainEnd() : q.empty());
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
                      ScriptCase{"Many", std::string(500, 'p') + std::string(500, 'o')},
                      ScriptCase{"Sawtooth", repeat("pppxoo", 200)},
                      ScriptCase{"CloseOnEmpty", "cpo"},
                      // Refused pushes leave gaps behind the mark; pops end at it.
                      ScriptCase{"CloseKeepsWhatCameBefore", "ppocppxoooo"},
                      ScriptCase{"CloseAfterDrain", "ppoocpppoo"}),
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

// Pops concurrently with `producers` threads that each push `perProducer`
// elements tagged (producer, seq); checks every element arrives exactly once
// and each producer's in its own order.
void runProducersAgainstConsumer(RecQueue& q, uint32_t producers, uint32_t perProducer) {
    std::vector<std::vector<Rec>> recs(producers, std::vector<Rec>(perProducer));
    std::atomic<long> failedPushes{0};
    krtest::StartGate start(producers + 1);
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
    EXPECT_EQ(NodeBook::live.load() - liveAtStart, kDrainedNodes);
    EXPECT_EQ(NodeBook::freed.load() - freedBefore, 8 * 100000);
}

// Producers that come and go: the node count does not grow with the number
// of threads or elements.
TEST_F(QueueTest, ProducerWavesFreeNodes) {
    constexpr uint32_t kWaves = 25;
    constexpr uint32_t kProducers = 8;
    RecQueue q;
    for (uint32_t wave = 0; wave < kWaves; ++wave) {
        SCOPED_TRACE("wave " + std::to_string(wave));
        runProducersAgainstConsumer(q, kProducers, 4000);
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(NodeBook::live.load() - liveAtStart, kDrainedNodes);
    }
}

// Producers push while another thread closes the queue: exactly the pushes
// that returned true come out, each producer's in order, and the consumer's
// drain to the mark ends (it waits for links made late, never for refused
// pushes).
TEST_F(QueueTest, CloseDuringPushesKeepsExactlyTheAccepted) {
    constexpr uint32_t kProducers = 4;
    constexpr uint32_t kPer = 200000;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RecQueue q;
        std::vector<std::vector<Rec>> recs(kProducers, std::vector<Rec>(kPer));
        std::vector<uint32_t> accepted(kProducers, 0);
        krtest::StartGate start(kProducers + 1);
        std::vector<std::thread> threads;
        for (uint32_t p = 0; p < kProducers; ++p)
            threads.emplace_back([&, p] {
                start.arrive_and_wait();
                for (uint32_t i = 0; i < kPer; ++i) {
                    recs[p][i] = Rec{p, i};
                    if (!q.push(&recs[p][i])) break;
                    accepted[p] = i + 1;
                }
            });
        start.arrive_and_wait();
        std::vector<uint32_t> next(kProducers, 0);
        auto take = [&](Rec* r) {
            ASSERT_LT(r->producer, kProducers);
            EXPECT_EQ(r->seq, next[r->producer]) << "producer " << r->producer;
            next[r->producer] = r->seq + 1;
        };
        for (int i = 0; i < 1000 * (round + 1); ++i)
            if (Rec* r = q.pop(0)) take(r);
        q.close();
        while (!q.reachedDrainEnd())
            if (Rec* r = q.pop(0)) take(r);
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(q.pop(0), nullptr) << "an element past the mark";
        EXPECT_EQ(next, accepted);
    }
}

TEST(ThreadSlots, LiveThreadsHoldDistinctSlots) {
    constexpr int kThreads = 6;
    std::vector<KRThreadSlot*> slots(kThreads, nullptr);
    bool stable[kThreads] = {}; // not vector<bool>: its bits share words
    krtest::StartGate allHold(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            slots[i] = krThreadSlotOfThread();
            stable[i] = krThreadSlotOfThread() == slots[i];
            // All alive at once, so none could have given its slot back.
            allHold.arrive_and_wait();
        });
    }
    for (std::thread& t : threads)
        t.join();
    std::set<KRThreadSlot*> distinct(slots.begin(), slots.end());
    EXPECT_EQ(distinct.size(), size_t(kThreads));
    EXPECT_EQ(distinct.count(nullptr), 0u);
    for (int i = 0; i < kThreads; ++i)
        EXPECT_TRUE(stable[i]) << "thread " << i << " got a second slot";
}

// A push from a thread_local's destructor, when the thread is all but gone,
// is queued like any other.
struct PushAtThreadExit {
    RecQueue* queue = nullptr;
    Rec* rec = nullptr;
    bool* pushed = nullptr;
    ~PushAtThreadExit() {
        if (queue != nullptr)
            *pushed = queue->push(rec);
    }
};

TEST_F(QueueTest, PushFromThreadExitDestructor) {
    constexpr int kThreads = 20;
    RecQueue q;
    std::vector<Rec> recs(2 * kThreads);
    bool pushedAtExit[kThreads] = {};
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
}

} // namespace

