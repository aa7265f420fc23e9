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
constexpr uint32_t kEntries = RecQueue::kEntries;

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
    EXPECT_EQ(q.pop(0), nullptr);
    EXPECT_EQ(live(), 0);
}

// Ops: 'p' push, 'x' push while the next segment allocation fails, 'o' pop,
// 'c' close (pushes after it are refused, pops end at its mark). Each run is
// checked against a deque, op by op. A failed allocation refuses the push
// only when it needed a segment: the first push, or one at a segment's end
// with no spare.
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
    uint64_t placed = 0; // pushes that took an entry, refused ones included
    long refusedByAllocation = 0;
    for (size_t i = 0; i < ops.size(); ++i) {
        SCOPED_TRACE("op " + std::to_string(i) + " '" + ops[i] + "'");
        recs[i] = Rec{0, uint32_t(i)};
        if (ops[i] == 'p') {
            ASSERT_EQ(q.push(&recs[i]), !closed);
            ++placed;
            if (!closed) model.push_back(&recs[i]);
        } else if (ops[i] == 'c') {
            const RecQueue::Mark mark = q.close();
            EXPECT_EQ(mark, placed);
            closed = true;
            EXPECT_TRUE(q.isClosed());
        } else if (ops[i] == 'x') {
            const long before = live();
            const bool needsSegment = placed % kEntries == 0;
            SegmentBook::failNext = 1;
            const bool ok = q.push(&recs[i]);
            const bool allocationFailed = SegmentBook::failNext.load() == 0;
            SegmentBook::failNext = 0;
            if (closed) {
                EXPECT_FALSE(ok);
                if (!allocationFailed) ++placed; // a gap
            } else if (ok) {
                EXPECT_FALSE(allocationFailed) << "a push that needed no segment asked for one";
                ++placed;
                model.push_back(&recs[i]);
            } else {
                EXPECT_TRUE(needsSegment);
                ++refusedByAllocation;
                EXPECT_EQ(live(), before);
            }
        } else {
            Rec* expected = model.empty() ? nullptr : model.front();
            if (!model.empty())
                model.pop_front();
            ASSERT_EQ(q.pop(0), expected);
        }
        if (!closed) {
            ASSERT_EQ(q.empty(), model.empty());
        }
        ASSERT_EQ(q.lastPushed(), placed);
    }
    while (!model.empty()) {
        ASSERT_EQ(q.pop(0), model.front());
        model.pop_front();
    }
    EXPECT_EQ(q.pop(0), nullptr);
    EXPECT_TRUE(closed ? q.reachedDrainEnd() : q.empty());
    if (ops[0] == 'x') {
        EXPECT_GE(refusedByAllocation, 1);
    }
    // What is drained keeps at most the segment in use and one spare.
    if (!closed) {
        EXPECT_LE(live(), 2);
    }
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
                      ScriptCase{"FailedFirstPush", "xoo"},
                      ScriptCase{"FailedFirstPushesThenOne", "xxxpoo"},
                      ScriptCase{"FailureWithRoomIsNoFailure", "ppxpoooo"},
                      // Across segment ends: each 'x' at an end with no spare is refused.
                      ScriptCase{"FailureAtASegmentsEnd", std::string(kEntries, 'p') + "xxp" + std::string(kEntries + 2, 'o')},
                      ScriptCase{"SpareServesASegmentsEnd",
                                 std::string(kEntries, 'p') + std::string(kEntries, 'o') + "p" + std::string(kEntries, 'p') + "x" +
                                     std::string(kEntries + 2, 'o')},
                      ScriptCase{"ManySegments", std::string(5 * kEntries + 7, 'p') + std::string(5 * kEntries + 8, 'o')},
                      ScriptCase{"Sawtooth", repeat("pppxoo", 400)},
                      ScriptCase{"CloseOnEmpty", "cpo"},
                      // Refused pushes leave gaps behind the mark; pops end at it.
                      ScriptCase{"CloseKeepsWhatCameBefore", "ppocppxoooo"},
                      ScriptCase{"CloseAfterDrain", "ppoocpppoo"},
                      ScriptCase{"CloseWithASegmentsEndBehindIt",
                                 std::string(kEntries - 1, 'p') + "c" + std::string(kEntries + 3, 'p') + std::string(2 * kEntries, 'o')}),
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

// front shows what pop will give, with its key, and leaves it there.
TEST_F(QueueTest, FrontShowsTheNextElementAndItsKey) {
    RecQueue q;
    std::vector<Rec> recs(kEntries + 2);
    for (uint32_t i = 0; i < recs.size(); ++i) ASSERT_TRUE(q.push(&recs[i], 1000 + i));
    for (uint32_t i = 0; i < recs.size(); ++i) {
        uint64_t key = 0;
        ASSERT_EQ(q.front(&key), &recs[i]);
        EXPECT_EQ(key, 1000 + i);
        ASSERT_EQ(q.front(), &recs[i]);
        ASSERT_EQ(q.pop(), &recs[i]);
    }
    EXPECT_EQ(q.front(), nullptr);
}

TEST_F(QueueTest, DestructorFreesSegmentsButNotElements) {
    const int kCount = int(3 * kEntries);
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
        // Past a segment's end, so that a spare is held too.
        for (uint32_t i = 0; i < kEntries + 10; ++i)
            ASSERT_EQ(q.pop(0), elements[i]);
        EXPECT_EQ(q.segmentCount(), size_t(live()));
    }
    // The elements are still the caller's: intact, and freed exactly once here
    // (a second free by the queue would trip the allocator or ASan).
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(elements[i]->producer, 7u);
        EXPECT_EQ(elements[i]->seq, uint32_t(i));
        std::free(elements[i]);
    }
}

// A backlog's segments go as the consumer passes them; steady traffic reuses
// the spare instead of asking the heap.
TEST_F(QueueTest, SegmentsFollowTheBacklog) {
    RecQueue q;
    std::vector<Rec> recs(20 * kEntries);
    for (Rec& r : recs) ASSERT_TRUE(q.push(&r));
    EXPECT_EQ(live(), 20);
    for (Rec& r : recs) ASSERT_EQ(q.pop(), &r);
    EXPECT_LE(live(), 2);
    for (int round = 0; round < 50; ++round) {
        for (uint32_t i = 0; i < kEntries / 2; ++i) ASSERT_TRUE(q.push(&recs[i]));
        for (uint32_t i = 0; i < kEntries / 2; ++i) ASSERT_EQ(q.pop(), &recs[i]);
        ASSERT_LE(live(), 2) << "round " << round;
    }
}

TEST(QueueDefaultAllocator, WorksWithTheLibraryAllocator) {
    CKRLaneQueue<int> q;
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

// Producers that take turns on one lane, as the threads reusing a slot do
// (the slot's claim orders them; a mutex stands in for it), while the
// consumer pops: every element arrives once, in the order of the pushes.
TEST_F(QueueTest, ProducersTakingTurnsAgainstTheConsumer) {
    constexpr uint32_t kProducers = 6;
    constexpr uint32_t kPer = 100000;
    RecQueue q;
    std::vector<std::vector<Rec>> recs(kProducers, std::vector<Rec>(kPer));
    std::mutex turn;
    std::atomic<uint32_t> done{0};
    std::vector<std::thread> threads;
    for (uint32_t p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            for (uint32_t i = 0; i < kPer;) {
                std::lock_guard<std::mutex> hold(turn);
                // A burst per turn, so that turns change within segments.
                for (uint32_t n = 0; n < 97 && i < kPer; ++n, ++i) {
                    recs[p][i] = Rec{p, i};
                    ASSERT_TRUE(q.push(&recs[p][i]));
                }
            }
            done.fetch_add(1);
        });
    std::vector<uint32_t> next(kProducers, 0);
    uint64_t received = 0;
    long outOfOrder = 0;
    while (received < uint64_t(kProducers) * kPer) {
        Rec* r = q.pop();
        if (r == nullptr) {
            if (done.load() == kProducers && q.empty()) break;
            std::this_thread::yield();
            continue;
        }
        ++received;
        if (r->producer >= kProducers || r->seq != next[r->producer]) ++outOfOrder;
        else ++next[r->producer];
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(received, uint64_t(kProducers) * kPer);
    EXPECT_EQ(q.pop(), nullptr) << "more elements than were pushed";
    EXPECT_LE(live(), 2);
}

// One thread pushes while another closes the lane and the consumer drains:
// exactly the pushes that returned true come out, in order, and the drain to
// the mark ends (it never waits for refused pushes).
TEST_F(QueueTest, CloseDuringPushesKeepsExactlyTheAccepted) {
    constexpr uint32_t kPer = 400000;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        RecQueue q;
        std::vector<Rec> recs(kPer);
        uint32_t accepted = 0;
        krtest::StartGate start(3);
        std::thread producer([&] {
            start.arrive_and_wait();
            for (uint32_t i = 0; i < kPer; ++i) {
                recs[i] = Rec{0, i};
                if (!q.push(&recs[i])) break;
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
            if (Rec* r = q.pop()) {
                ASSERT_EQ(r->seq, next);
                ++next;
            }
        }
        producer.join();
        closer.join();
        EXPECT_EQ(q.pop(), nullptr) << "an element past the mark";
        EXPECT_EQ(next, accepted);
        EXPECT_FALSE(q.push(&recs[0]));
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

