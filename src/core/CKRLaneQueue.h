// One lane of the record queue: a FIFO of element pointers that one thread
// at a time pushes (the holder of the lane's thread slot) and one consumer,
// the writer thread, pops.
//
// Entries sit in arrays of fixed size (segments) linked in order. The
// consumer reads them one after the other: sixteen bytes of queue per
// element, four to a cache line, at addresses known ahead. A linked list of
// one node per element cost it a cache miss per element on a node whose
// address only the node before it gave, and each push a node from the heap.
// A segment the consumer has passed becomes the lane's spare, which the
// producer takes before it asks the heap for one.
//
// A push takes a place (`reserved`, seq_cst), looks at the closed flag,
// fills the entry and then publishes it (`published`, release). close()
// raises the flag and then reads `reserved` as the drain's mark: either the
// mark counts a push, or that push sees the flag and leaves a gap (a null
// entry) that the consumer steps over. No push waits for anything or
// retries, and no system call is made unless the allocator makes one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "../platform/KRPlatform.h"

// Where segments come from. A compile-time default keeps push free of an
// indirect call; tests specialise it for their own element type to count
// segments or make an allocation fail.
template <typename T>
struct KRQueueSegmentAllocator {
    static void* allocate(size_t alignment, size_t size) { return krAlignedAlloc(alignment, size); }
    static void release(void* p) { krAlignedFree(p); }
};

template <typename T>
class CKRLaneQueue {
    struct Entry {
        T* value;
        uint64_t key; // given by push, so that the consumer orders lanes without reading the element
    };

public:
    // Counts pushes: a later answer of lastPushed differs when anything was
    // pushed in between; close returns the count a drain must reach.
    using Mark = uint64_t;

    static constexpr size_t kSegmentBytes = 4096;
    static constexpr uint32_t kEntries = (kSegmentBytes - sizeof(Entry)) / sizeof(Entry);
    // What one queued element adds to the lane's memory, its segment's share
    // of link and padding included.
    static constexpr size_t kBytesPerEntry = (kSegmentBytes + kEntries - 1) / kEntries;

    CKRLaneQueue() = default;
    CKRLaneQueue(const CKRLaneQueue&) = delete;
    CKRLaneQueue& operator=(const CKRLaneQueue&) = delete;

    // Only once no thread uses the queue; the elements still queued belong
    // to the caller and are left alone.
    ~CKRLaneQueue() {
        Segment* s = cons.segment != nullptr ? cons.segment : prod.firstSegment.load(std::memory_order_acquire);
        while (s != nullptr) {
            Segment* next = s->next.load(std::memory_order_relaxed);
            freeSegment(s);
            s = next;
        }
        if (Segment* s2 = spare.exchange(nullptr, std::memory_order_acquire)) freeSegment(s2);
    }

    // Queues value (the one producer of the moment). False, with value still
    // the caller's, when no segment can be had or the queue is closed.
    bool push(T* value, uint64_t key = 0) {
        if (prod.index == kEntries || prod.segment == nullptr) [[unlikely]] {
            if (!grow()) return false;
        }
        const uint64_t n = prod.count + 1;
        // seq_cst: the writer's decision to park reads reserved after
        // announcing it, and the caller reads that announcement after this
        // store; one of the two sees the other. close() pairs with it too.
        prod.reserved.store(n, std::memory_order_seq_cst);
        const bool refused = closed.load(std::memory_order_seq_cst);
        Entry& e = prod.segment->entries[prod.index];
        e.value = refused ? nullptr : value; // a gap the consumer steps over
        e.key = key;
        ++prod.index;
        prod.count = n;
        prod.published.store(n, std::memory_order_release);
        return !refused;
    }

    // Refuses every push from now on; returns the mark up to which a drain
    // must take elements: every push that returned or will return true is
    // counted in it, and pop goes no further.
    Mark close() {
        // A second close keeps the first mark: everything past it is a gap.
        if (closed.load(std::memory_order_relaxed)) {
            const Mark m = drainEnd.load(std::memory_order_acquire);
            if (m != kNoMark) return m;
        }
        closed.store(true, std::memory_order_seq_cst);
        const Mark mark = prod.reserved.load(std::memory_order_seq_cst);
        Mark unset = kNoMark;
        drainEnd.compare_exchange_strong(unset, mark, std::memory_order_acq_rel);
        return drainEnd.load(std::memory_order_acquire);
    }
    bool isClosed() const { return closed.load(std::memory_order_relaxed); }

    // The oldest element, or null when none is published yet. Only the one
    // consumer thread may call it (and the other consumer operations below).
    // attemptLimit is kept for callers written against a contended pop; a
    // pop never retries.
    T* pop(int32_t attemptLimit = 0) {
        (void)attemptLimit;
        T* value = front();
        if (value != nullptr) advance();
        return value;
    }

    // The element pop would give now, left in the queue, and the key it was
    // pushed with; gaps before it are stepped over.
    T* front(uint64_t* key = nullptr) {
        for (;;) {
            if (cons.count == cons.seen) {
                cons.seen = prod.published.load(std::memory_order_acquire);
                if (cons.count == cons.seen) return nullptr;
            }
            const Entry& e = current();
            if (e.value != nullptr) [[likely]] {
                if (key != nullptr) *key = e.key;
                return e.value;
            }
            // A gap means the queue is closed: go on only once the mark is
            // known, and never past it (what follows it are gaps alone).
            const Mark end = drainEnd.load(std::memory_order_acquire);
            if (end == kNoMark || cons.count >= end) return nullptr;
            advance();
        }
    }

    // True when no element or gap can be popped right now.
    bool empty() const { return cons.count == prod.published.load(std::memory_order_acquire); }

    // True when nothing at all was pushed beyond what pop has taken, pushes
    // between their place and their entry included. seq_cst, pairing with
    // push's store of reserved.
    bool settled() const { return prod.reserved.load(std::memory_order_seq_cst) == cons.count; }

    Mark lastPushed() const { return prod.reserved.load(std::memory_order_acquire); }
    // The same, seq_cst: pairs with push's store as settled() does.
    Mark lastPushedNow() const { return prod.reserved.load(std::memory_order_seq_cst); }

    // True once pop has taken everything up to the mark of close.
    bool reachedDrainEnd() const {
        const Mark end = drainEnd.load(std::memory_order_acquire);
        return end != kNoMark && cons.count >= end;
    }

    // Segments the lane holds: those in use and its spare (for tests).
    size_t segmentCount() const {
        size_t n = spare.load(std::memory_order_acquire) != nullptr ? 1 : 0;
        Segment* s = cons.segment != nullptr ? cons.segment : prod.firstSegment.load(std::memory_order_acquire);
        for (; s != nullptr; s = s->next.load(std::memory_order_acquire)) ++n;
        return n;
    }

private:
    static constexpr size_t kCacheLine = 64;
    static constexpr Mark kNoMark = ~Mark(0);

    struct alignas(kCacheLine) Segment {
        std::atomic<Segment*> next{nullptr};
        uint64_t unused = 0;
        Entry entries[kEntries];
    };
    static_assert(sizeof(Segment) == kSegmentBytes);

    static void freeSegment(Segment* s) {
        s->~Segment();
        KRQueueSegmentAllocator<T>::release(s);
    }

    // The producer's next segment: the spare, or one from the heap.
    bool grow() {
        Segment* s = spare.exchange(nullptr, std::memory_order_acquire);
        if (s == nullptr) {
            void* p = KRQueueSegmentAllocator<T>::allocate(kCacheLine, sizeof(Segment));
            if (p == nullptr) return false;
            s = new (p) Segment();
        } else {
            s->next.store(nullptr, std::memory_order_relaxed);
        }
        // Both reach the consumer through the release of published.
        if (prod.segment == nullptr) prod.firstSegment.store(s, std::memory_order_release);
        else prod.segment->next.store(s, std::memory_order_release);
        prod.segment = s;
        prod.index = 0;
        return true;
    }

    // The entry at the consumer's position; only when one is published.
    const Entry& current() {
        if (cons.segment == nullptr) [[unlikely]] {
            cons.segment = prod.firstSegment.load(std::memory_order_acquire);
            cons.index = 0;
        } else if (cons.index == kEntries) [[unlikely]] {
            Segment* done = cons.segment;
            cons.segment = done->next.load(std::memory_order_acquire);
            cons.index = 0;
            // The producer is past it: it may write it again, as its spare.
            if (Segment* old = spare.exchange(done, std::memory_order_acq_rel)) freeSegment(old);
        }
        // The entries after this one are read next: start fetching them.
        if ((cons.index & 3) == 0 && cons.index + 8 < kEntries)
            __builtin_prefetch(&cons.segment->entries[cons.index + 8], 0, 3);
        return cons.segment->entries[cons.index];
    }

    void advance() {
        ++cons.index;
        ++cons.count;
    }

    // The producer's side: written on every push, by the lane's thread.
    struct alignas(kCacheLine) Producer {
        Segment* segment = nullptr;
        uint32_t index = 0; // next free entry in segment
        uint64_t count = 0; // pushes so far
        std::atomic<Mark> reserved{0};
        std::atomic<Mark> published{0};
        std::atomic<Segment*> firstSegment{nullptr};
    } prod;
    // The consumer's side: written on every pop.
    struct alignas(kCacheLine) Consumer {
        Segment* segment = nullptr;
        uint32_t index = 0;
        uint64_t count = 0; // elements and gaps taken
        uint64_t seen = 0;  // published, as last read
    } cons;
    // Handed over once per segment.
    alignas(kCacheLine) std::atomic<Segment*> spare{nullptr};
    // Read by every push, written once: on a line nobody writes otherwise.
    alignas(kCacheLine) std::atomic<bool> closed{false};
    std::atomic<Mark> drainEnd{kNoMark}; // set by close
};
