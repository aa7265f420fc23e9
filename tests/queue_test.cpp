// Tests of CKRLaneQueue and the log call's per-thread slots.
#include "core/CKRLaneQueue.h"
#include "core/KRThreadSlot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <deque>
#include <mutex>
#include "support/StartGate.h"
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Element type of most tests; its own segment allocator (below) counts
// segments and fails allocations on request.
struct Rec {
    uint32_t producer;
    uint32_t seq;
};

struct SegmentBook {
    static inline std::atomic<long> live{0};
    static inline std::atomic<int> failNext{0}; // that many allocations fail
};

} // namespace

template <>
struct KRQueueSegmentAllocator<Rec> {
    static void* allocate(size_t alignment, size_t size) {
        int fail = SegmentBook::failNext.load();
        while (fail > 0)
            if (SegmentBook::failNext.compare_exchange_weak(fail, fail - 1))
                return nullptr;
        void* p = krAlignedAlloc(alignment, size);
        if (p != nullptr)
            ++SegmentBook::live;
        return p;
    }
    static void release(void* p) {
        --SegmentBook::live;
        krAlignedFree(p);
    }
};

namespace {

using RecQueue = CKRLaneQueue<Rec>;
// Elements in a lane's first segment.
constexpr uint32_t kFirst = RecQueue::elementsPerSegment(RecQueue::kFirstSegmentBytes);

// Every test must leave no segment of a Rec queue behind once its queues are gone.
class QueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        SegmentBook::failNext = 0;
        liveAtStart = SegmentBook::live.load();
    }
    void TearDown() override {
        SegmentBook::failNext = 0;
        EXPECT_EQ(SegmentBook::live.load(), liveAtStart) << "segments leaked or freed twice";
    }
    long live() const { return SegmentBook::live.load() - liveAtStart; }
    long liveAtStart = 0;
};

TEST_F(QueueTest, NewQueueIsEmptyAndHoldsNoMemory) {
    RecQueue q;
    EXPECT_TRUE(q.empty());
    EXPECT_TRUE(q.settled());
    EXPECT_EQ(q.pop(), nullptr);
    EXPECT_EQ(live(), 0);
}

// Ops: 'p' push, 'x' push while the next segment allocation fails, 'o' pop
// (and release), 'c' close (pushes after it are refused, pops end at its
// mark). Each run is checked against a deque, op by op. A failed allocation
// refuses a push only when it needed a segment: the first one, or one at a
// segment's end with no spare.
struct ScriptCase {
    const char* name;
    std::string ops;
    long refusedByAllocation; // 'x' pushes that must be refused
};

// Test names carry the case's name; this gives the value a readable form too.
void PrintTo(const ScriptCase& c, std::ostream* os) {
    *os << c.ops.size() << " ops";
    if (c.ops.size() <= 16) *os << ": " << c.ops;
}

class QueueScriptTest : public QueueTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(QueueScriptTest, MatchesFifoModel) {
    const std::string& ops = GetParam().ops;
    std::deque<uint32_t> model;
    RecQueue q;
    bool closed = false;
    uint64_t placed = 0; // pushes that took a place, refused ones included
    long refusedByAllocation = 0;
    for (size_t i = 0; i < ops.size(); ++i) {
        SCOPED_TRACE("op " + std::to_string(i) + " '" + ops[i] + "'");
        const Rec rec{0, uint32_t(i)};
        if (ops[i] == 'p') {
            ASSERT_EQ(q.push(rec), !closed);
            ++placed;
            if (!closed) model.push_back(rec.seq);
        } else if (ops[i] == 'c') {
            EXPECT_EQ(q.close(), placed);
            closed = true;
            EXPECT_TRUE(q.isClosed());
        } else if (ops[i] == 'x') {
            const long before = live();
            SegmentBook::failNext = 1;
            const bool ok = q.push(rec);
            const bool allocationFailed = SegmentBook::failNext.load() == 0;
            SegmentBook::failNext = 0;
            if (allocationFailed) {
                EXPECT_FALSE(ok);
                EXPECT_EQ(live(), before);
                ++refusedByAllocation;
            } else {
                EXPECT_EQ(ok, !closed);
                ++placed;
                if (ok) model.push_back(rec.seq);
            }
        } else {
            const Rec* got = q.pop();
            if (model.empty()) {
                ASSERT_EQ(got, nullptr);
            } else {
                ASSERT_NE(got, nullptr);
                ASSERT_EQ(got->seq, model.front());
                model.pop_front();
                q.release();
            }
        }
        if (!closed) {
            ASSERT_EQ(q.empty(), model.empty());
        }
        ASSERT_EQ(q.lastPushed(), placed);
    }
    while (!model.empty()) {
        const Rec* got = q.pop();
        ASSERT_NE(got, nullptr);
        ASSERT_EQ(got->seq, model.front());
        model.pop_front();
        q.release();
    }
    EXPECT_EQ(q.pop(), nullptr);
    EXPECT_TRUE(closed ? q.reachedDrainEnd() : q.empty());
    EXPECT_EQ(refusedByAllocation, GetParam().refusedByAllocation);
    // What is drained and released keeps at most the segment in use.
    if (!closed) {
        EXPECT_LE(live(), 1);
    }
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

std::string times(size_t n, char op) { return std::string(n, op); }

INSTANTIATE_TEST_SUITE_P(
    Scripts, QueueScriptTest,
    ::testing::Values(ScriptCase{"PopOnNewQueue", "oo", 0},
                      ScriptCase{"FifoThenEmpty", "pppoooo", 0},
                      ScriptCase{"Alternating", "popopopo", 0},
                      ScriptCase{"FailedFirstPush", "xoo", 1},
                      ScriptCase{"FailedFirstPushesThenOne", "xxxpoo", 3},
                      ScriptCase{"FailureWithRoomIsNoFailure", "ppxpoooo", 0},
                      // At a segment's end a push needs the next one.
                      ScriptCase{"FailureAtASegmentsEnd", times(kFirst, 'p') + "xxp" + times(kFirst + 2, 'o'), 2},
                      ScriptCase{"ManySegments", times(5 * kFirst + 7, 'p') + times(5 * kFirst + 8, 'o'), 0},
                      ScriptCase{"Sawtooth", repeat("pppxoo", 400), 0},
                      ScriptCase{"CloseOnEmpty", "cpo", 0},
                      // Refused pushes leave gaps behind the mark; pops end at it.
                      ScriptCase{"CloseKeepsWhatCameBefore", "ppocppxoooo", 0},
                      ScriptCase{"CloseAfterDrain", "ppoocpppoo", 0},
                      ScriptCase{"CloseWithASegmentsEndBehindIt",
                                 times(kFirst - 1, 'p') + "c" + times(kFirst + 3, 'p') + times(2 * kFirst, 'o'), 0}),
    [](const ::testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

// Elements stay where they were built until released, in the order popped:
// the writer holds several at once while it writes them.
TEST_F(QueueTest, PoppedElementsStayUntilReleased) {
    RecQueue q;
    const uint32_t n = 3 * kFirst;
    for (uint32_t i = 0; i < n; ++i) ASSERT_TRUE(q.push(Rec{1, i}));
    std::deque<const Rec*> held;
    uint32_t next = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const Rec* r = q.pop();
        ASSERT_NE(r, nullptr);
        held.push_back(r);
        // Eight in hand, as the writer's look-ahead.
        if (held.size() == 8 || i + 1 == n) {
            while (!held.empty()) {
                ASSERT_EQ(held.front()->seq, next) << "an element changed before its release";
                ++next;
                held.pop_front();
                q.release();
            }
        }
    }
    EXPECT_EQ(next, n);
}

// The producer's place is where the element is built; a second reserve
// before the push gives the same place.
TEST_F(QueueTest, ReserveGivesThePlaceThatPushQueues) {
    RecQueue q;
    Rec* place = q.reserve();
    ASSERT_NE(place, nullptr);
    EXPECT_EQ(q.reserve(), place);
    *place = Rec{3, 42};
    EXPECT_TRUE(q.empty()) << "visible before its push";
    ASSERT_TRUE(q.push());
    const Rec* got = q.front();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->seq, 42u);
    EXPECT_EQ(q.pop(), got);
    q.release();
}

// A backlog's segments go as the consumer releases them; steady traffic
// reuses spares instead of asking the heap, and dropping them at idle
// leaves the segment in use.
TEST_F(QueueTest, SegmentsFollowTheBacklog) {
    RecQueue q;
    const uint32_t full = RecQueue::elementsPerSegment();
    const uint32_t backlog = 12 * full;
    for (uint32_t i = 0; i < backlog; ++i) ASSERT_TRUE(q.push(Rec{0, i}));
    const long atPeak = live();
    EXPECT_GE(atPeak, 12);
    EXPECT_EQ(q.segmentCount(), size_t(atPeak));
    for (uint32_t i = 0; i < backlog; ++i) {
        ASSERT_EQ(q.pop()->seq, i);
        q.release();
    }
    EXPECT_LE(live(), 6) << "the segment in use and a few spares";
    const long afterDrain = live();
    for (int round = 0; round < 20; ++round) {
        for (uint32_t i = 0; i < 3 * full; ++i) ASSERT_TRUE(q.push(Rec{0, i}));
        for (uint32_t i = 0; i < 3 * full; ++i) {
            ASSERT_EQ(q.pop()->seq, i);
            q.release();
        }
        ASSERT_LE(live(), afterDrain) << "round " << round << ": spares not used again";
    }
    q.dropSpare();
    EXPECT_EQ(live(), 1);
}

// The consumer hands a lane that has used half its segment the next one
// ahead of need: the producer's next segment then asks nothing of the heap
// (it is made to fail here). A lane not pushed since, or with most of its
// segment still free, is given none.
TEST_F(QueueTest, ProvidedSpareServesTheNextSegment) {
    RecQueue q;
    q.provideSpare();
    EXPECT_EQ(live(), 0) << "a lane never pushed got a spare";
    for (uint32_t i = 0; i < kFirst / 2 - 1; ++i) ASSERT_TRUE(q.push(Rec{0, i}));
    q.provideSpare();
    EXPECT_EQ(live(), 1) << "a spare for a lane that used less than half its segment";
    for (uint32_t i = kFirst / 2 - 1; i < kFirst; ++i) ASSERT_TRUE(q.push(Rec{0, i}));
    ASSERT_EQ(live(), 1);
    q.provideSpare();
    EXPECT_EQ(live(), 2);
    q.provideSpare();
    EXPECT_EQ(live(), 2) << "nothing pushed since the last look";
    SegmentBook::failNext = 1;
    for (uint32_t i = kFirst; i < 2 * kFirst; ++i) ASSERT_TRUE(q.push(Rec{0, i}));
    EXPECT_EQ(SegmentBook::failNext.load(), 1) << "the producer asked the heap";
    SegmentBook::failNext = 0;
    EXPECT_EQ(live(), 2);
    for (uint32_t i = 0; i < 2 * kFirst; ++i) {
        ASSERT_EQ(q.pop()->seq, i);
        q.release();
    }
}

TEST(QueueDefaultAllocator, WorksWithTheLibraryAllocator) {
    CKRLaneQueue<int> q;
    for (int round = 0; round < 3; ++round) {
        for (int v = 0; v < 5000; ++v)
            ASSERT_TRUE(q.push(v));
        for (int v = 0; v < 5000; ++v) {
            const int* got = q.pop();
            ASSERT_NE(got, nullptr);
            ASSERT_EQ(*got, v);
            q.release();
        }
        ASSERT_TRUE(q.empty());
    }
    // Left queued for the destructor.
    ASSERT_TRUE(q.push(7));
}

// Producers that take turns on one lane, as the threads reusing a slot do
// (the slot's claim orders them; a mutex stands in for it), while the
// consumer pops and releases: every element arrives once, in push order,
// as it was built.
TEST_F(QueueTest, ProducersTakingTurnsAgainstTheConsumer) {
    constexpr uint32_t kProducers = 6;
    constexpr uint32_t kPer = 100000;
    RecQueue q;
    std::mutex turn;
    std::atomic<uint32_t> done{0};
    std::vector<std::thread> threads;
    for (uint32_t p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            for (uint32_t i = 0; i < kPer;) {
                std::lock_guard<std::mutex> hold(turn);
                // A burst per turn, so that turns change within segments.
                for (uint32_t n = 0; n < 97 && i < kPer; ++n, ++i) {
                    Rec* place = q.reserve();
                    ASSERT_NE(place, nullptr);
                    place->producer = p;
                    place->seq = i;
                    ASSERT_TRUE(q.push());
                }
            }
            done.fetch_add(1);
        });
    std::vector<uint32_t> next(kProducers, 0);
    uint64_t received = 0;
    long outOfOrder = 0;
    while (received < uint64_t(kProducers) * kPer) {
        const Rec* r = q.pop();
        if (r == nullptr) {
            if (done.load() == kProducers && q.empty()) break;
            std::this_thread::yield();
            continue;
        }
        ++received;
        if (r->producer >= kProducers || r->seq != next[r->producer]) ++outOfOrder;
        else ++next[r->producer];
        q.release();
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(received, uint64_t(kProducers) * kPer);
    EXPECT_EQ(q.pop(), nullptr) << "more elements than were pushed";
}

// One thread pushes while another closes the lane and the consumer drains:
// exactly the pushes that returned true come out, in order, and the drain to
// the mark ends (it never waits for refused pushes).
TEST_F(QueueTest, CloseDuringPushesKeepsExactlyTheAccepted) {
    constexpr uint32_t kPer = 400000;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RecQueue q;
        uint32_t accepted = 0;
        krtest::StartGate start(3);
        std::thread producer([&] {
            start.arrive_and_wait();
            for (uint32_t i = 0; i < kPer; ++i) {
                if (!q.push(Rec{0, i})) break;
                accepted = i + 1;
            }
        });
        std::thread closer([&] {
            start.arrive_and_wait();
            for (int spin = 0; spin < 20000 * round; ++spin) asm volatile("" ::: "memory");
            q.close();
        });
        start.arrive_and_wait();
        uint32_t next = 0;
        while (!q.reachedDrainEnd()) {
            if (const Rec* r = q.pop()) {
                ASSERT_EQ(r->seq, next);
                ++next;
                q.release();
            }
        }
        producer.join();
        closer.join();
        EXPECT_EQ(q.pop(), nullptr) << "an element past the mark";
        EXPECT_EQ(next, accepted);
        EXPECT_FALSE(q.push(Rec{0, 0}));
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
    uint32_t seq = 0;
    bool* pushed = nullptr;
    ~PushAtThreadExit() {
        if (queue != nullptr)
            *pushed = queue->push(Rec{1, seq});
    }
};

TEST_F(QueueTest, PushFromThreadExitDestructor) {
    constexpr int kThreads = 20;
    RecQueue q;
    bool pushedAtExit[kThreads] = {};
    for (int i = 0; i < kThreads; ++i) {
        std::thread([&, i] {
            static thread_local PushAtThreadExit guard;
            guard.queue = &q;
            guard.seq = uint32_t(2 * i + 1);
            guard.pushed = &pushedAtExit[i];
            EXPECT_TRUE(q.push(Rec{0, uint32_t(2 * i)}));
        }).join();
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_TRUE(pushedAtExit[i]) << "thread " << i;
        for (uint32_t seq : {uint32_t(2 * i), uint32_t(2 * i + 1)}) {
            const Rec* r = q.pop();
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->seq, seq);
            q.release();
        }
    }
    EXPECT_EQ(q.pop(), nullptr);
}

} // namespace
