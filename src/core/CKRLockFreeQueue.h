// Multi-producer / single-consumer FIFO of element pointers: any thread
// pushes log records, the writer thread alone pops them.
//
// Two-pointer linked list with a dummy node: head names the dummy, whose
// successor holds the oldest element; tail names the last node, or the one
// before it while a push is between linking its node and swinging tail.
// Elements are never copied, allocated or freed here; only nodes are.
//
// Reclaiming the old dummy is the hard part: a push may have read tail while
// it named that node and still be about to read its next or CAS on it. Nodes
// are therefore retired by the consumer and freed only when no hazard slot
// (one per producer thread, see KRHazardSlot) names them.
//
// Why no push touches a freed node: a push dereferences a node t only after
// publishing t in its slot (seq_cst store) and then reading tail == t again
// (seq_cst load). The consumer frees a retired node r only in a scan that
// first reads tail (seq_cst) and finds it past r, and reads the slots after
// that. Tail only moves forward, so a validating load that returned r must
// precede that tail read in the single seq_cst order, hence the publication
// precedes the consumer's slot reads and r is kept. If the validation came
// later it cannot return r, and that push never uses r.
//
// Why a recycled node cannot be mistaken for the one a push read: the push
// keeps its slot naming t until its last CAS on tail is done, so t's memory
// cannot be freed and reused while the push may still compare against it.
// A node whose address was reused before the push published it is simply
// the new node at that address: the push revalidates against the current
// tail and never relies on anything it read before that check.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "../platform/KRSync.h"
#include "../platform/KRSysUtil.h"

// One hazard pointer per producer thread, in a process-wide list that only
// grows. A slot is claimed lazily by a thread's first push and given back
// for reuse when the thread exits. Each slot has its own cache line because
// its owner writes it on every push.
// A slot names a node exactly while its owner is inside a push, which is
// what lets close() wait for the pushes under way and for no others.
//
// The slot is also where the writer notes that the latest of its owner's
// records that the owner waits for has been written.
struct alignas(64) KRHazardSlot {
    std::atomic<const void*> pointer{nullptr};
    std::atomic<bool> inUse{false};
    uint32_t ticketsIssued = 0;            // the owner's count of waited-for records
    std::atomic<uint32_t> ticketWritten{0}; // the last of them written (the writer's)
    KRHazardSlot* nextSlot = nullptr; // fixed before the slot is published
};

// First slot of the registry (seq_cst load, so a scan that misses a slot
// appended later is ordered before everything its new owner does).
KRHazardSlot* krHazardFirstSlot();
// Number of slot records ever created; they are reused, never freed.
size_t krHazardSlotCount();
// Slow path of krHazardSlotOfThread: claims a free slot or appends a new one
// and binds it to the calling thread. Null when a record cannot be allocated.
// A thread whose exit clean-up already ran gets a slot that is not bound to
// it (*unbound set): the caller gives it back with krHazardReleaseSlot.
KRHazardSlot* krHazardAcquireSlot(bool* unbound = nullptr);
void krHazardReleaseSlot(KRHazardSlot* slot);

// initial-exec keeps the hot-path lookup a single fs-relative load even when
// the library is built position-independent.
inline constinit thread_local KRHazardSlot* tKRHazardSlot
    __attribute__((tls_model("initial-exec"))) = nullptr;

inline KRHazardSlot* krHazardSlotOfThread() {
    KRHazardSlot* slot = tKRHazardSlot;
    if (slot != nullptr) [[likely]]
        return slot;
    bool unbound = false;
    slot = krHazardAcquireSlot(&unbound);
    // Without a thread to keep it, a slot would stay claimed for good: such
    // a caller must hold it for one call only (KRHazardSlotUse).
    if (unbound) {
        krHazardReleaseSlot(slot);
        return nullptr;
    }
    return slot;
}

// The calling thread's slot for the length of one call: its own, or, on a
// thread whose exit clean-up already ran, one claimed for this call alone.
class KRHazardSlotUse {
public:
    KRHazardSlotUse() : slot(tKRHazardSlot) {
        if (slot == nullptr) [[unlikely]]
            slot = krHazardAcquireSlot(&unbound);
    }
    ~KRHazardSlotUse() {
        if (unbound) [[unlikely]]
            krHazardReleaseSlot(slot);
    }
    KRHazardSlotUse(const KRHazardSlotUse&) = delete;
    KRHazardSlotUse& operator=(const KRHazardSlotUse&) = delete;
    KRHazardSlot* get() const { return slot; }

private:
    KRHazardSlot* slot;
    bool unbound = false;
};

// Where queue nodes come from. A compile-time default keeps push free of an
// indirect call; tests specialise it for their own element type to count
// nodes or make an allocation fail.
template <typename T>
struct KRQueueNodeAllocator {
    static void* allocate(size_t alignment, size_t size) { return krAlignedAlloc(alignment, size); }
    static void release(void* p) { krAlignedFree(p); }
};

template <typename T>
class CKRLockFreeQueue {
public:
    // Retired nodes are scanned once their count reaches this plus twice the
    // number of hazard slots, so each scan frees at least half of them.
    static constexpr size_t kRetireBatch = 64;

    CKRLockFreeQueue() {
        void* block = std::malloc(sizeof(SharedState) + kCacheLine);
        if (block == nullptr)
            failAllocation();
        uintptr_t aligned = (reinterpret_cast<uintptr_t>(block) + kCacheLine - 1) & ~(uintptr_t(kCacheLine) - 1);
        mState = new (reinterpret_cast<void*>(aligned)) SharedState();
        mState->block = block;
        QueueNode* dummy = newNode(nullptr);
        if (dummy == nullptr) {
            std::free(block);
            failAllocation();
        }
        mState->head.store(dummy, std::memory_order_relaxed);
        mState->tail.store(dummy, std::memory_order_relaxed);
    }

    CKRLockFreeQueue(const CKRLockFreeQueue&) = delete;
    CKRLockFreeQueue& operator=(const CKRLockFreeQueue&) = delete;

    // Only called once no thread uses the queue; the elements still queued
    // belong to the caller and are left alone.
    virtual ~CKRLockFreeQueue() {
        QueueNode* node = mState->head.load(std::memory_order_relaxed);
        while (node != nullptr) {
            QueueNode* next = node->next.load(std::memory_order_relaxed);
            deleteNode(node);
            node = next;
        }
        freeRetired(mState->retired);
        void* block = mState->block;
        mState->~SharedState();
        std::free(block);
    }

    // Queues value; false (and nothing queued) when no node can be had, in
    // which case the caller still owns value. No lock, no waiting on the
    // consumer; a system call only if the allocator makes one.
    bool push(T* value) {
        KRHazardSlotUse use;
        return push(value, use.get());
    }

    // The same with the caller's slot (see KRHazardSlotUse).
    bool push(T* value, KRHazardSlot* slot) { return push(value, slot, UINT64_MAX, 0); }

    // The same, refused (false, nothing queued) when `limit` elements are
    // pushed and not yet let go of: `letGo` is the consumer's count of those
    // it is done with, which may be late and then only errs on the side of
    // refusing. Each node carries the number of elements pushed up to it, so
    // the test costs a read of the node the push links to anyway.
    bool push(T* value, KRHazardSlot* slot, uint64_t limit, uint64_t letGo) {
        if (slot == nullptr) [[unlikely]]
            return false;
        QueueNode* node = newNode(value);
        if (node == nullptr) [[unlikely]]
            return false;

        std::atomic<QueueNode*>& tail = mState->tail;
        QueueNode* t = tail.load(std::memory_order_relaxed);
        for (;;) {
            slot->pointer.store(t, std::memory_order_seq_cst);
            QueueNode* current = tail.load(std::memory_order_seq_cst);
            if (current != t) {
                t = current;
                continue;
            }
            // Read after the slot names t (both seq_cst): close() either
            // sees this push under way and waits for it, or this push sees
            // the queue closed.
            if (mState->closed.load(std::memory_order_seq_cst)) [[unlikely]] {
                slot->pointer.store(nullptr, std::memory_order_release);
                deleteNode(node);
                return false;
            }
            // t is protected from here on. Its line is claimed for writing
            // before its count is read: the link below writes it, and a read
            // first would fetch the line twice (shared, then owned).
            krPrefetchForWrite(t);
            // Tail may lag behind a node the consumer has already let go of.
            if (t->pushed > letGo && t->pushed - letGo >= limit) [[unlikely]] {
                slot->pointer.store(nullptr, std::memory_order_release);
                deleteNode(node);
                return false;
            }
            node->pushed = t->pushed + 1; // published by the link below
            QueueNode* next = nullptr;
            if (t->next.compare_exchange_strong(next, node, std::memory_order_release, std::memory_order_acquire))
                break;
            // Another push linked after t but has not swung tail yet: do it
            // for it rather than wait.
            QueueNode* expected = t;
            t = tail.compare_exchange_strong(expected, next, std::memory_order_release, std::memory_order_relaxed)
                    ? next
                    : expected;
        }
        // Still under the hazard: were t freed and reused, this CAS could
        // succeed on a stranger and drag tail backwards.
        tail.compare_exchange_strong(t, node, std::memory_order_release, std::memory_order_relaxed);
        slot->pointer.store(nullptr, std::memory_order_release);
        return true;
    }

    // Refuses every push from now on. Returns once the pushes already under
    // way are done (true), or when untilMicros (of krMonotonicMicroseconds;
    // 0: no limit) has come first (false). Pushes that start later are not
    // waited for; nothing is added to the queue after a true return.
    bool close(int64_t untilMicros) {
        mState->closed.store(true, std::memory_order_seq_cst);
        for (KRHazardSlot* slot = krHazardFirstSlot(); slot != nullptr; slot = slot->nextSlot) {
            for (uint32_t spins = 0; slot->pointer.load(std::memory_order_seq_cst) != nullptr; ++spins) {
                if (untilMicros != 0 && krMonotonicMicroseconds() >= untilMicros) return false;
                // The push may be preempted on this very CPU: leave it the CPU.
                if (spins < 64) krYieldThread();
                else krSleepMilliseconds(1);
            }
        }
        return true;
    }
    bool isClosed() const { return mState->closed.load(std::memory_order_relaxed); }

    // A push that follows soon finds tail's line already here (it is written
    // by every producer, so it is usually in another core's cache).
    void prepareToPush() const { krPrefetchForWrite(&mState->tail); }

    // The oldest element, or null when the queue is empty. Only the one
    // consumer thread may call it (and empty()).
    //
    // attemptLimit bounds retries for callers written against a contended
    // pop; 0 or below means no limit. This pop never needs a retry: the
    // consumer alone moves head, and its one CAS on tail can only fail
    // because a producer already made the same move. So the limit is never
    // reached and a non-empty queue never yields null.
    T* pop(int32_t attemptLimit = 0) {
        (void)attemptLimit;
        SharedState* s = mState;
        QueueNode* h = s->head.load(std::memory_order_relaxed);
        QueueNode* n = h->next.load(std::memory_order_acquire);
        if (n == nullptr)
            return nullptr;
        T* value = n->value;
        s->head.store(n, std::memory_order_relaxed);
        // The next pop reads the following node: start fetching it now.
        if (QueueNode* following = n->next.load(std::memory_order_relaxed))
            __builtin_prefetch(following, 0, 3);
        // Whether tail has left h is settled when retired nodes are scanned,
        // not here: reading tail on every pop would pull its line away from
        // the producers once per record.
        retire(h);
        return value;
    }

    bool empty() const {
        return mState->head.load(std::memory_order_relaxed)->next.load(std::memory_order_acquire) == nullptr;
    }

private:
    static constexpr size_t kCacheLine = 64;
    static constexpr size_t kNodeAlign = 32;

    // A node takes a whole line's worth of bytes so that consecutive nodes
    // are not packed together, where a producer filling a fresh node would
    // share a line with the node the consumer is reading.
    struct QueueNode {
        explicit QueueNode(T* v) : value(v), next(nullptr) {}
        // First, so that no alignment gap follows a 4-byte pointer on 32-bit targets.
        uint64_t pushed = 0; // elements pushed up to this one; set before it is linked
        T* value;
        std::atomic<QueueNode*> next;
        QueueNode* nextRetired = nullptr; // consumer-only, once off the list
        bool named = false;               // consumer-only: a hazard slot names it
        char pad[kCacheLine - 2 * sizeof(void*) - sizeof(std::atomic<QueueNode*>) - sizeof(uint64_t) -
                 sizeof(bool)];
    };
    static_assert(sizeof(QueueNode) == kCacheLine);
    static_assert(alignof(QueueNode) <= kNodeAlign);

    // head and the retired list belong to the consumer; tail is shared with
    // the producers, so it gets a line of its own.
    struct alignas(kCacheLine) SharedState {
        std::atomic<QueueNode*> head{nullptr};
        QueueNode* retired = nullptr;
        size_t retiredCount = 0;
        void* block = nullptr; // what malloc returned, for free
        alignas(kCacheLine) std::atomic<QueueNode*> tail{nullptr};
        std::atomic<bool> closed{false}; // beside tail, which every push reads anyway
    };

    [[noreturn]] static void failAllocation() {
        std::printf("malloc failed");
        std::exit(1);
    }

    static QueueNode* newNode(T* value) {
        void* p = KRQueueNodeAllocator<T>::allocate(kNodeAlign, sizeof(QueueNode));
        if (p == nullptr)
            return nullptr;
        return new (p) QueueNode(value);
    }

    static void deleteNode(QueueNode* node) {
        node->~QueueNode();
        KRQueueNodeAllocator<T>::release(node);
    }

    static void freeRetired(QueueNode* node) {
        while (node != nullptr) {
            QueueNode* next = node->nextRetired;
            deleteNode(node);
            node = next;
        }
    }

    void retire(QueueNode* h) {
        SharedState* s = mState;
        h->nextRetired = s->retired;
        s->retired = h;
        ++s->retiredCount;
        if (s->retiredCount >= kRetireBatch && s->retiredCount >= kRetireBatch + 2 * krHazardSlotCount())
            scan();
    }

    // Frees every retired node that neither tail nor a slot names. Each slot
    // names at most one node, so at most one node per slot (and the one tail
    // may still lag on) survives.
    //
    // Tail is read before the slots: a push that validated a retired node r as
    // tail did so before this load saw tail past r (tail only moves forward),
    // so its slot publication comes before the slot reads below and r is kept.
    void scan() {
        SharedState* s = mState;
        QueueNode* const lagging = s->tail.load(std::memory_order_seq_cst);
        // Each slot is read once, not once per retired node: its owner writes
        // it on every push, so every read of it is a cache miss.
        for (KRHazardSlot* slot = krHazardFirstSlot(); slot != nullptr; slot = slot->nextSlot) {
            const void* named = slot->pointer.load(std::memory_order_seq_cst);
            if (named == nullptr) continue;
            for (QueueNode* node = s->retired; node != nullptr; node = node->nextRetired)
                if (node == named) {
                    node->named = true;
                    break;
                }
        }
        QueueNode* keep = nullptr;
        size_t kept = 0;
        QueueNode* node = s->retired;
        while (node != nullptr) {
            QueueNode* next = node->nextRetired;
            if (node->named || node == lagging) {
                node->named = false;
                node->nextRetired = keep;
                keep = node;
                ++kept;
            } else {
                deleteNode(node);
            }
            node = next;
        }
        s->retired = keep;
        s->retiredCount = kept;
    }

    SharedState* mState;
};
