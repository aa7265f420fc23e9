// Multi-producer / single-consumer FIFO of element pointers: any thread
// pushes log records, the writer thread alone pops them.
//
// A linked list with a dummy node: head names the dummy, whose successor
// holds the oldest element; tail names the node pushed last. A push is one
// atomic exchange of tail, which orders it among all pushes, followed by the
// link from the node it replaced to its own. No push ever retries or waits
// for another, and none reads a node it did not get from its own exchange.
//
// Between the exchange and the link the list is cut there: a pop sees the
// node before the cut as the last one ("empty for now") until the link is
// made, a few instructions later. The writer looks again soon; a drain that
// must take everything (after a stop) waits for the links before its mark.
//
// Why the consumer may free the old dummy at once: a producer touches only
// the node its exchange returned, and only to store that node's next; the
// consumer frees a node only after reading that next, so after the store.
// Elements are never copied, allocated or freed here; only nodes are.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "../platform/KRPlatform.h"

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
    struct QueueNode;

public:
    // Names the last node a drain must reach (see close).
    using Mark = const void*;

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
        mState->head = dummy;
        mState->tail.store(dummy, std::memory_order_relaxed);
    }

    CKRLockFreeQueue(const CKRLockFreeQueue&) = delete;
    CKRLockFreeQueue& operator=(const CKRLockFreeQueue&) = delete;

    // Only called once no thread uses the queue; the elements still queued
    // belong to the caller and are left alone.
    virtual ~CKRLockFreeQueue() {
        QueueNode* node = mState->head;
        while (node != nullptr) {
            QueueNode* next = node->next.load(std::memory_order_relaxed);
            deleteNode(node);
            node = next;
        }
        void* block = mState->block;
        mState->~SharedState();
        std::free(block);
    }

    // Queues value. False, with value still the caller's, when no node can
    // be had or the queue is closed. No lock, no loop, no system call unless
    // the allocator makes one.
    // key is kept with the element for the consumer (see front).
    bool push(T* value, uint64_t key = 0) {
        QueueNode* node = newNode(value, key);
        if (node == nullptr) [[unlikely]]
            return false;
        // seq_cst: the writer's decision to park (parkIfEmpty) reads tail
        // after announcing it, and a producer reads that announcement after
        // this exchange; one of the two sees the other.
        QueueNode* prev = mState->tail.exchange(node, std::memory_order_seq_cst);
        // After the exchange: close() reads tail after setting the flag, so
        // a push the closing drain does not wait for sees the flag here.
        const bool refused = mClosed.load(std::memory_order_seq_cst);
        if (refused) [[unlikely]]
            node->value = nullptr; // a gap the consumer steps over
        prev->next.store(node, std::memory_order_release);
        return !refused;
    }

    // Refuses every push from now on; returns the mark up to which a drain
    // must take elements: every push that returned or will return true is
    // at or before it, and pop goes no further.
    Mark close() {
        // A second close keeps the first mark: everything past it is a gap.
        if (mClosed.load(std::memory_order_relaxed)) return mDrainEnd.load(std::memory_order_acquire);
        mClosed.store(true, std::memory_order_seq_cst);
        QueueNode* mark = mState->tail.load(std::memory_order_seq_cst);
        mDrainEnd.store(mark, std::memory_order_release);
        return mark;
    }
    bool isClosed() const { return mClosed.load(std::memory_order_relaxed); }

    // The oldest element, or null when the queue is empty or its next node
    // is not linked yet. Only the one consumer thread may call it (and the
    // other consumer operations below).
    //
    // attemptLimit is kept for callers written against a contended pop; a
    // pop never retries, so the limit is never reached.
    T* pop(int32_t attemptLimit = 0) {
        (void)attemptLimit;
        T* value = nullptr;
        // A gap left by a push refused after its exchange holds nothing.
        while (step(&value))
            if (value != nullptr) [[likely]]
                return value;
        return nullptr;
    }

    // The element pop would give now, left in the queue, and the key it was
    // pushed with; gaps before it are stepped over. Consumer only.
    T* front(uint64_t* key = nullptr) {
        SharedState* s = mState;
        for (;;) {
            QueueNode* h = s->head;
            QueueNode* n = h->next.load(std::memory_order_acquire);
            if (n == nullptr) return nullptr;
            if (n->value != nullptr) [[likely]] {
                if (key != nullptr) *key = n->key;
                return n->value;
            }
            T* gap = nullptr;
            if (!step(&gap)) return nullptr;
        }
    }

    // True when no element can be popped right now.
    bool empty() const { return mState->head->next.load(std::memory_order_acquire) == nullptr; }

    // True when nothing at all was pushed beyond what pop has taken: no
    // element and no push between its exchange and its link. seq_cst,
    // pairing with push's exchange (see parkIfEmpty in the writer).
    bool settled() const { return mState->tail.load(std::memory_order_seq_cst) == mState->head; }

    // The node pushed last: a later answer differs when anything was pushed
    // in between.
    Mark lastPushed() const { return mState->tail.load(std::memory_order_acquire); }
    // The same, seq_cst: pairs with push's exchange as settled() does.
    Mark lastPushedNow() const { return mState->tail.load(std::memory_order_seq_cst); }

    // True once pop has taken everything up to the mark of close.
    bool reachedDrainEnd() const { return mState->head == mDrainEnd.load(std::memory_order_acquire); }

private:
    static constexpr size_t kCacheLine = 64;
    static constexpr size_t kNodeAlign = 32;

    // A node takes a whole line so that a producer filling a fresh node never
    // shares a line with the node the consumer is reading.
    struct QueueNode {
        QueueNode(T* v, uint64_t k) : value(v), next(nullptr), key(k) {}
        T* value;
        std::atomic<QueueNode*> next;
        uint64_t key; // given by push, so that the consumer orders without reading the element
        char pad[kCacheLine - sizeof(void*) - sizeof(std::atomic<QueueNode*>) - sizeof(uint64_t)];
    };
    static_assert(sizeof(QueueNode) == kCacheLine);
    static_assert(alignof(QueueNode) <= kNodeAlign);

    // head belongs to the consumer; tail is written by every push, so it
    // gets a line of its own.
    struct alignas(kCacheLine) SharedState {
        QueueNode* head = nullptr;
        void* block = nullptr; // what malloc returned, for free
        alignas(kCacheLine) std::atomic<QueueNode*> tail{nullptr};
    };

    [[noreturn]] static void failAllocation() {
        std::printf("malloc failed");
        std::exit(1);
    }

    static QueueNode* newNode(T* value, uint64_t key = 0) {
        void* p = KRQueueNodeAllocator<T>::allocate(kNodeAlign, sizeof(QueueNode));
        if (p == nullptr)
            return nullptr;
        return new (p) QueueNode(value, key);
    }

    static void deleteNode(QueueNode* node) {
        node->~QueueNode();
        KRQueueNodeAllocator<T>::release(node);
    }

    // Moves head one node on: false when the next node is not linked (yet).
    bool step(T** value) {
        SharedState* s = mState;
        QueueNode* h = s->head;
        QueueNode* n = h->next.load(std::memory_order_acquire);
        if (n == nullptr)
            return false;
        *value = n->value;
        // A gap means the queue is closed: go on only once the mark is
        // known, and never past it (what follows it are gaps alone).
        if (*value == nullptr) [[unlikely]] {
            const Mark end = mDrainEnd.load(std::memory_order_acquire);
            if (end == nullptr || h == end)
                return false;
        }
        s->head = n;
        // The next step reads the following node: start fetching it now.
        if (QueueNode* following = n->next.load(std::memory_order_relaxed))
            __builtin_prefetch(following, 0, 3);
        deleteNode(h);
        return true;
    }

    SharedState* mState;
    // Read by every push, written once: on a line nobody writes otherwise.
    alignas(kCacheLine) std::atomic<bool> mClosed{false};
    std::atomic<Mark> mDrainEnd{nullptr}; // set by close

};
