// One lane of the record queue: a FIFO of elements that one thread at a
// time builds and pushes (the holder of the lane's thread slot) and one
// consumer, the writer thread, pops and then releases.
//
// Elements are built in place, in arrays (segments) linked in order: a push
// takes no memory of its own, the consumer reads elements one after the
// other at addresses known ahead, and a backlog's memory goes back a segment
// at a time. Each element stays where it was built until the consumer
// releases it, in the order popped. A lane's first segment is small, each
// next one twice the size up to kMaxSegmentBytes, so that a thread that logs
// a few records holds a few kilobytes; full-size segments the consumer is
// done with become the lane's spares, which the producer takes before it
// asks the heap.
//
// A push counts itself (`reserved`, seq_cst), looks at the closed flag and
// then publishes its element (`published`, release). close() raises the flag
// and then reads `reserved` as the drain's mark: either the mark counts a
// push, or that push sees the flag and leaves a gap that the consumer steps
// over. No push waits for anything or retries, and none makes a system call
// unless the allocator does.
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
    static constexpr size_t kCacheLine = 64;
    // An element of a line or more starts on a line of its own: the producer
    // building the next one never writes a line the consumer is reading.
    struct alignas(sizeof(T) + 1 >= kCacheLine ? kCacheLine : alignof(T)) Slot {
        T value;
        bool gap; // a push refused after its place was taken
    };

public:
    // Counts pushes: a later answer of lastPushed differs when anything was
    // pushed in between; close returns the count a drain must reach.
    using Mark = uint64_t;

    static constexpr size_t kMaxSegmentBytes = 64u << 10;
    static constexpr size_t kFirstSegmentBytes = 4u << 10;
    // What one queued element holds of a full-size segment.
    static constexpr size_t bytesPerElement() {
        return (kMaxSegmentBytes + elementsPerSegment() - 1) / elementsPerSegment();
    }

    CKRLaneQueue() = default;
    CKRLaneQueue(const CKRLaneQueue&) = delete;
    CKRLaneQueue& operator=(const CKRLaneQueue&) = delete;

    // Only once no thread uses the queue; elements still queued are dropped.
    ~CKRLaneQueue() {
        Segment* s = oldestSegment();
        while (s != nullptr) {
            Segment* next = s->next.load(std::memory_order_relaxed);
            freeSegment(s);
            s = next;
        }
        dropSpare();
    }

    // The place of the next element (the one producer of the moment), to be
    // built there and then pushed; null when no segment can be had. Taking
    // it again before the push gives the same place.
    T* reserve() {
        if (prod.segment == nullptr || prod.index == prod.segment->capacity) [[unlikely]] {
            if (!grow()) return nullptr;
        }
        Slot* slots = prod.segment->slots();
        // The next place was last read by the consumer's core, or never
        // touched: claim its lines now, so that the next call's stores find
        // them here and its fence does not wait for them.
        if (prod.index + 1 < prod.segment->capacity) {
            const char* next = reinterpret_cast<const char*>(&slots[prod.index + 1]);
            for (size_t off = 0; off < sizeof(Slot); off += kCacheLine) krPrefetchForWrite(next + off);
        }
        return &slots[prod.index].value;
    }

    // Queues the element built at reserve's place. False when the queue is
    // closed: the place becomes a gap.
    bool push() {
        const uint64_t n = prod.count + 1;
        // seq_cst: the writer's decision to park reads reserved after
        // announcing it, and the caller reads that announcement after this
        // store; one of the two sees the other. close() pairs with it too.
        prod.reserved.store(n, std::memory_order_seq_cst);
        const bool refused = closed.load(std::memory_order_seq_cst);
        prod.segment->slots()[prod.index].gap = refused;
        ++prod.index;
        prod.count = n;
        prod.published.store(n, std::memory_order_release);
        return !refused;
    }

    // A copy of value, queued (reserve, build, push in one).
    bool push(const T& value) {
        T* place = reserve();
        if (place == nullptr) return false;
        *place = value;
        return push();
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

    // The oldest element not popped yet, or null when none is published.
    // It stays valid until released. Only the one consumer thread may call
    // it (and the other consumer operations below).
    T* pop() {
        T* value = front();
        if (value != nullptr) {
            // Elements were last written by another core: fetch those a few
            // pops ahead now, so that they are here when their turn comes.
            if (cons.index + kFetchAhead < cons.segment->capacity) {
                const char* ahead = reinterpret_cast<const char*>(&cons.segment->slots()[cons.index + kFetchAhead]);
                for (size_t off = 0; off < sizeof(Slot); off += kCacheLine) __builtin_prefetch(ahead + off, 0, 3);
            }
            ++cons.index;
            ++cons.count;
        }
        return value;
    }

    // The element pop would give now, left in the queue; gaps before it are
    // stepped over.
    T* front() {
        for (;;) {
            if (cons.count == cons.seen) {
                cons.seen = prod.published.load(std::memory_order_acquire);
                if (cons.count == cons.seen) return nullptr;
            }
            Slot& s = current();
            if (!s.gap) [[likely]]
                return &s.value;
            // A gap means the queue is closed: go on only once the mark is
            // known, and never past it (what follows it are gaps alone).
            const Mark end = drainEnd.load(std::memory_order_acquire);
            if (end == kNoMark || cons.count >= end) return nullptr;
            ++cons.index;
            ++cons.count;
        }
    }

    // Gives back the oldest popped element not released yet: its place may
    // be built on again.
    void release() {
        for (;;) {
            if (rel.segment == nullptr) [[unlikely]] {
                rel.segment = prod.firstSegment.load(std::memory_order_acquire);
                rel.index = 0;
            } else if (rel.index == rel.segment->capacity) [[unlikely]] {
                // Every element of it was popped, and the next one too: pop
                // and the producer are past it.
                Segment* done = rel.segment;
                rel.segment = done->next.load(std::memory_order_acquire);
                rel.index = 0;
                recycle(done);
            }
            const bool gap = rel.segment->slots()[rel.index].gap;
            ++rel.index;
            if (!gap) return;
        }
    }

    // True when no element or gap can be popped right now.
    bool empty() const { return cons.count == prod.published.load(std::memory_order_acquire); }

    // True when nothing at all was pushed beyond what pop has taken, pushes
    // between their place and their publication included. seq_cst, pairing
    // with push's store of reserved.
    bool settled() const { return prod.reserved.load(std::memory_order_seq_cst) == cons.count; }

    Mark lastPushed() const { return prod.reserved.load(std::memory_order_acquire); }
    // The same, seq_cst: pairs with push's store as settled() does.
    Mark lastPushedNow() const { return prod.reserved.load(std::memory_order_seq_cst); }

    // True once pop has taken everything up to the mark of close.
    bool reachedDrainEnd() const {
        const Mark end = drainEnd.load(std::memory_order_acquire);
        return end != kNoMark && cons.count >= end;
    }

    // Once half of the producer's segment is used and the lane holds no
    // spare, gives it the segment it would take next, with every page
    // already written once (consumer, between drains): the producer's next
    // segment then costs it neither the heap nor a page fault per page,
    // which would be the slowest calls of a thread logging now and then. A
    // thread that logs a few records is given no more than it fills.
    void provideSpare() {
        const Mark pushed = prod.reserved.load(std::memory_order_relaxed);
        if (pushed == cons.providedAt) return;
        const uint32_t bytes = prod.segmentBytes.load(std::memory_order_relaxed);
        if (bytes == 0) return; // no segment yet
        const Mark end = prod.segmentEnd.load(std::memory_order_relaxed);
        if (end > pushed && end - pushed > elementsPerSegment(bytes) / 2) return;
        cons.providedAt = pushed;
        for (const auto& spare : spares)
            if (spare.load(std::memory_order_relaxed) != nullptr) return;
        const size_t size = size_t(bytes) * 2 < kMaxSegmentBytes ? size_t(bytes) * 2 : kMaxSegmentBytes;
        Segment* s = newSegment(size);
        if (s == nullptr) return;
        volatile char* page = reinterpret_cast<volatile char*>(s);
        for (size_t off = kPageStride; off < size; off += kPageStride) page[off] = 0;
        Segment* none = nullptr;
        if (!spares[0].compare_exchange_strong(none, s, std::memory_order_acq_rel)) freeSegment(s);
    }

    // Gives the spare segments back to the heap (consumer, when it goes idle).
    void dropSpare() {
        for (auto& spare : spares)
            if (Segment* s = spare.exchange(nullptr, std::memory_order_acquire)) freeSegment(s);
    }

    // Segments the lane holds: those in use and its spares (for tests).
    size_t segmentCount() const {
        size_t n = 0;
        for (const auto& spare : spares) n += spare.load(std::memory_order_acquire) != nullptr ? 1 : 0;
        for (Segment* s = oldestSegment(); s != nullptr; s = s->next.load(std::memory_order_acquire)) ++n;
        return n;
    }
    // Elements a full-size segment holds (for tests).
    static constexpr uint32_t elementsPerSegment(size_t bytes = kMaxSegmentBytes) {
        return static_cast<uint32_t>((bytes - kCacheLine) / sizeof(Slot));
    }

private:
    static constexpr Mark kNoMark = ~Mark(0);
    static constexpr uint32_t kFetchAhead = 8;
    static constexpr size_t kPageStride = 4096; // the smallest page size

    struct alignas(kCacheLine) Segment {
        std::atomic<Segment*> next{nullptr};
        uint32_t capacity = 0; // slots
        uint32_t bytes = 0;
        Slot* slots() { return reinterpret_cast<Slot*>(reinterpret_cast<char*>(this) + kCacheLine); }
    };
    static_assert(sizeof(Segment) == kCacheLine);

    // A segment of `bytes` from the allocator, or null.
    static Segment* newSegment(size_t bytes) {
        void* p = KRQueueSegmentAllocator<T>::allocate(kCacheLine, bytes);
        if (p == nullptr) return nullptr;
        Segment* s = new (p) Segment();
        s->capacity = elementsPerSegment(bytes);
        s->bytes = static_cast<uint32_t>(bytes);
        return s;
    }
    static void freeSegment(Segment* s) {
        s->~Segment();
        KRQueueSegmentAllocator<T>::release(s);
    }

    // The producer's next segment: a spare, or one from the heap, twice the
    // size of the one before.
    bool grow() {
        Segment* s = nullptr;
        for (auto& spare : spares) {
            if (spare.load(std::memory_order_relaxed) == nullptr) continue;
            s = spare.exchange(nullptr, std::memory_order_acquire);
            if (s != nullptr) break;
        }
        if (s == nullptr) {
            size_t bytes = prod.segment == nullptr ? kFirstSegmentBytes : size_t(prod.segment->bytes) * 2;
            if (bytes > kMaxSegmentBytes) bytes = kMaxSegmentBytes;
            s = newSegment(bytes);
            if (s == nullptr) return false;
        } else {
            s->next.store(nullptr, std::memory_order_relaxed);
        }
        // Both reach the consumer through the release of published.
        if (prod.segment == nullptr) prod.firstSegment.store(s, std::memory_order_release);
        else prod.segment->next.store(s, std::memory_order_release);
        prod.segment = s;
        prod.index = 0;
        // For provideSpare: where this segment ends, and its size.
        prod.segmentEnd.store(prod.count + s->capacity, std::memory_order_relaxed);
        prod.segmentBytes.store(s->bytes, std::memory_order_relaxed);
        return true;
    }

    // A segment the consumer is done with: a spare if full-size and there
    // is room for one, else back to the heap.
    void recycle(Segment* s) {
        if (s->bytes == kMaxSegmentBytes) {
            for (auto& spare : spares) {
                if (spare.load(std::memory_order_relaxed) != nullptr) continue;
                // The producer may take it and write it at once.
                Segment* none = nullptr;
                if (spare.compare_exchange_strong(none, s, std::memory_order_acq_rel)) return;
            }
        }
        freeSegment(s);
    }

    // The first segment not yet given back: release's, or the lane's first.
    Segment* oldestSegment() const {
        return rel.segment != nullptr ? rel.segment : prod.firstSegment.load(std::memory_order_acquire);
    }

    // The slot at pop's position; only when one is published.
    Slot& current() {
        if (cons.segment == nullptr) [[unlikely]] {
            cons.segment = prod.firstSegment.load(std::memory_order_acquire);
            cons.index = 0;
        } else if (cons.index == cons.segment->capacity) [[unlikely]] {
            cons.segment = cons.segment->next.load(std::memory_order_acquire);
            cons.index = 0;
        }
        return cons.segment->slots()[cons.index];
    }

    // The producer's side: written on every push, by the lane's thread.
    struct alignas(kCacheLine) Producer {
        Segment* segment = nullptr;
        uint32_t index = 0; // next free slot in segment
        uint64_t count = 0; // pushes so far
        std::atomic<Mark> reserved{0};
        std::atomic<Mark> published{0};
        std::atomic<Segment*> firstSegment{nullptr};
        std::atomic<Mark> segmentEnd{0};        // the count at which segment is full
        std::atomic<uint32_t> segmentBytes{0};  // its size
    } prod;
    // The consumer's side: pop's position and release's.
    struct alignas(kCacheLine) Consumer {
        Segment* segment = nullptr;
        uint32_t index = 0;
        uint64_t count = 0; // elements and gaps popped
        uint64_t seen = 0;  // published, as last read
        Mark providedAt = 0; // reserved, when provideSpare last looked
    } cons;
    struct Release {
        Segment* segment = nullptr;
        uint32_t index = 0;
    } rel;
    // Segments for the producer to fill next: full-size ones the consumer is
    // done with, and the one provideSpare prepared. A few, so that a writer
    // some segments behind its callers does not make them ask the heap for
    // each (and the heap, given each back, hand its pages back to the system
    // and fault them in again). Handed over once per segment.
    static constexpr uint32_t kSpares = 4;
    alignas(kCacheLine) std::atomic<Segment*> spares[kSpares] = {};
    // Read by every push, written once: on a line nobody writes otherwise.
    alignas(kCacheLine) std::atomic<bool> closed{false};
    std::atomic<Mark> drainEnd{kNoMark}; // set by close
};
