// The log call's record queue: one lane per logging thread, so that threads
// logging at once never write the same cache line; the writer thread alone
// collects from all lanes, the oldest element first.
//
// A lane is a CKRLaneQueue. It belongs to a thread slot (KRThreadSlot),
// which one thread holds at a time and a later thread reuses, so a lane is
// pushed by one thread at a time, and the elements of a thread that ended
// stay in its lane until the writer takes them. Lanes are made on a slot's
// first reserve on these queues and live as long as the queues do: their
// number is the number of slots ever used, not of threads ever run.
//
// Order: each lane is FIFO, so each thread's elements come out in the order
// of its calls. Across lanes the writer takes the lane whose next element
// has the smallest order key (KRQueueOrder: for records, their time), which
// is the order of acceptance up to the clock's resolution and the moment a
// push publishes its element. The key is read from the element itself, at
// the front of its lane, which the writer reads next anyway.
// Once it has chosen a lane, the writer takes from it while its elements are
// no younger than the oldest front elsewhere, without looking at the other
// lanes again (up to a bounded run).
#pragma once

#include <atomic>
#include <cstdint>
#include <new>

#include "core/CKRLaneQueue.h"
#include "core/KRThreadSlot.h"

// Where an element stands in the order across lanes; elements without a key
// come out lane by lane.
template <typename T>
struct KRQueueOrder {
    static uint64_t key(const T*) { return 0; }
};

template <typename T>
class CKRThreadQueues {
public:
    CKRThreadQueues() : mId(nextId().fetch_add(1, std::memory_order_relaxed)) {}
    CKRThreadQueues(const CKRThreadQueues&) = delete;
    CKRThreadQueues& operator=(const CKRThreadQueues&) = delete;

    // Only once no thread pushes or pops any more; elements still queued
    // are dropped.
    ~CKRThreadQueues() {
        Lane* lane = mLanes.load(std::memory_order_acquire);
        while (lane != nullptr) {
            Lane* next = lane->nextLane;
            delete lane;
            lane = next;
        }
    }

    struct Lane;

    // The place of the next element on the lane of `slot` (the calling
    // thread's), to be built there and then pushed. Null when no lane or
    // memory can be had.
    T* reserve(KRThreadSlot* slot) {
        Lane* lane = static_cast<Lane*>(slot->lane);
        if (slot->laneOf != mId) [[unlikely]] {
            lane = laneOf(slot);
            if (lane == nullptr) return nullptr;
        }
        return lane->queue.reserve();
    }
    // Queues the element built at the place reserve gave on `slot`'s lane.
    // False when the queues are closed.
    bool push(KRThreadSlot* slot) { return static_cast<Lane*>(slot->lane)->queue.push(); }
    // A copy of value, queued on the lane of `slot`.
    bool push(const T& value, KRThreadSlot* slot) {
        T* place = reserve(slot);
        if (place == nullptr) return false;
        *place = value;
        return push(slot);
    }

    // Refuses every push from now on. After it, reachedDrainEnd tells when
    // every push that returned or will return true was popped.
    void close() {
        mClosed.store(true, std::memory_order_seq_cst);
        for (Lane* lane = mLanes.load(std::memory_order_seq_cst); lane != nullptr; lane = lane->nextLane)
            lane->queue.close();
    }
    bool isClosed() const { return mClosed.load(std::memory_order_relaxed); }

    // The oldest element across the lanes, or null when none can be popped
    // right now; `from` names its lane, for release. Consumer only (as every
    // operation below).
    T* pop(Lane** from = nullptr) {
        // Runs: the lane chosen last goes on giving elements while they are
        // no younger than the oldest front of the other lanes at the last look
        // (and for a bounded number of elements, so that a lane that was
        // empty then is looked at again soon). A look at every lane for every
        // element cost the writer a miss on each busy lane's front per record.
        if (Lane* lane = mRunLane; lane != nullptr && mRunLeft != 0) {
            if (T* next = lane->queue.front()) {
                if (!mRunBounded || KRQueueOrder<T>::key(next) <= mRunBound) {
                    --mRunLeft;
                    if (from != nullptr) *from = lane;
                    return lane->queue.pop();
                }
            }
        }
        Lane* best = nullptr;
        uint64_t bestKey = 0;
        bool second = false;
        uint64_t secondKey = 0;
        for (Lane* lane = mLanes.load(std::memory_order_acquire); lane != nullptr; lane = lane->nextLane) {
            const T* next = lane->queue.front();
            if (next == nullptr) continue;
            const uint64_t key = KRQueueOrder<T>::key(next);
            if (best == nullptr || key < bestKey) {
                if (best != nullptr) {
                    second = true;
                    secondKey = bestKey;
                }
                best = lane;
                bestKey = key;
            } else if (!second || key < secondKey) {
                second = true;
                secondKey = key;
            }
        }
        mRunLane = best;
        if (best == nullptr) return nullptr;
        mRunBounded = second;
        mRunBound = secondKey;
        mRunLeft = kRunLimit - 1;
        if (from != nullptr) *from = best;
        return best->queue.pop();
    }

    // Gives back the oldest element popped from `lane` and not released yet:
    // elements of a lane are released in the order they were popped.
    void release(Lane* lane) { lane->queue.release(); }

    // Gives each lane pushed since the last call a ready spare segment when
    // it has none (see CKRLaneQueue::provideSpare).
    void provideSpares() {
        for (Lane* lane = mLanes.load(std::memory_order_acquire); lane != nullptr; lane = lane->nextLane)
            lane->queue.provideSpare();
    }

    // Gives every lane's spare segment back to the heap (when the consumer
    // goes idle).
    void dropSpares() {
        for (Lane* lane = mLanes.load(std::memory_order_acquire); lane != nullptr; lane = lane->nextLane)
            lane->queue.dropSpare();
    }

    bool empty() const {
        for (Lane* lane = mLanes.load(std::memory_order_acquire); lane != nullptr; lane = lane->nextLane)
            if (!lane->queue.empty()) return false;
        return true;
    }

    // True when nothing at all was pushed beyond what pop has taken. seq_cst,
    // pairing with a push's exchange (a writer about to park reads it after
    // announcing the park; a caller reads the announcement after pushing).
    bool settled() const {
        for (Lane* lane = mLanes.load(std::memory_order_seq_cst); lane != nullptr; lane = lane->nextLane)
            if (!lane->queue.settled()) return false;
        return true;
    }

    // Notes, under `which` (0 or 1), what each lane was pushed last, so that
    // pushedSince can tell whether anything was pushed after.
    void notePushes(int which) {
        for (Lane* lane = mLanes.load(std::memory_order_acquire); lane != nullptr; lane = lane->nextLane)
            lane->noted[which] = lane->queue.lastPushed();
    }
    // True when a push came after the note `which` was taken (seq_cst when
    // `now`, pairing with a push's exchange as settled does).
    bool pushedSince(int which, bool now) const {
        for (Lane* lane = mLanes.load(now ? std::memory_order_seq_cst : std::memory_order_acquire);
             lane != nullptr; lane = lane->nextLane) {
            const auto last = now ? lane->queue.lastPushedNow() : lane->queue.lastPushed();
            if (last != lane->noted[which]) return true;
        }
        return false;
    }
    // True when a push came between the notes 0 and 1.
    bool pushedBetweenNotes() const {
        for (Lane* lane = mLanes.load(std::memory_order_acquire); lane != nullptr; lane = lane->nextLane)
            if (lane->noted[0] != lane->noted[1]) return true;
        return false;
    }

    // True once pop has taken everything up to the mark of close in every lane.
    bool reachedDrainEnd() const {
        for (Lane* lane = mLanes.load(std::memory_order_acquire); lane != nullptr; lane = lane->nextLane)
            if (!lane->queue.reachedDrainEnd()) return false;
        return true;
    }

    // Lanes made so far (for tests).
    size_t laneCount() const {
        size_t n = 0;
        for (Lane* lane = mLanes.load(std::memory_order_acquire); lane != nullptr; lane = lane->nextLane) ++n;
        return n;
    }

    // Segments held by all lanes (for tests).
    size_t segmentCount() const {
        size_t n = 0;
        for (Lane* lane = mLanes.load(std::memory_order_acquire); lane != nullptr; lane = lane->nextLane)
            n += lane->queue.segmentCount();
        return n;
    }

    struct Lane {
        explicit Lane(KRThreadSlot* s) : slot(s) {}
        CKRLaneQueue<T> queue;
        KRThreadSlot* const slot;
        Lane* nextLane = nullptr; // fixed before the lane is published
        // The consumer's notes of the last push (notePushes); a lane made
        // after a note and pushed counts as pushed since.
        typename CKRLaneQueue<T>::Mark noted[2] = {0, 0};
    };

private:

    static std::atomic<uint64_t>& nextId() {
        static std::atomic<uint64_t> id{1};
        return id;
    }

    // The lane of `slot`, made when it has none; binds the slot to it.
    Lane* laneOf(KRThreadSlot* slot) {
        Lane* lane = nullptr;
        for (Lane* l = mLanes.load(std::memory_order_acquire); l != nullptr; l = l->nextLane)
            if (l->slot == slot) {
                lane = l;
                break;
            }
        if (lane == nullptr) {
            lane = new (std::nothrow) Lane(slot);
            if (lane == nullptr) return nullptr;
            Lane* first = mLanes.load(std::memory_order_relaxed);
            do {
                lane->nextLane = first;
            } while (!mLanes.compare_exchange_weak(first, lane, std::memory_order_seq_cst, std::memory_order_relaxed));
            // close() reads the lanes after raising its flag: either it saw
            // this lane, or this sees the flag.
            if (mClosed.load(std::memory_order_seq_cst)) lane->queue.close();
        }
        slot->lane = lane;
        slot->laneOf = mId;
        return lane;
    }

    // Tells the slots bound to these queues from those of others (and of the
    // parent's queues in a forked child, where the queues are made anew).
    const uint64_t mId;
    // The consumer's current run (see pop). Written on every pop: on a line
    // of its own, away from mId, which every push reads.
    static constexpr uint32_t kRunLimit = 64;
    alignas(64) Lane* mRunLane = nullptr;
    uint32_t mRunLeft = 0;
    bool mRunBounded = false;
    uint64_t mRunBound = 0;
    alignas(64) std::atomic<Lane*> mLanes{nullptr};
    std::atomic<bool> mClosed{false};
};
