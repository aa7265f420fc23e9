// Fixed-size blocks for the log call's records.
//
// A record is allocated on a logging thread and released on the writer
// thread. With the process heap that means every allocation and every release
// fight over the same arena lock. Here each thread keeps its own list of free
// blocks; a block released elsewhere goes back onto its owner's return stack
// (one CAS, no lock), and the owner takes that whole stack with one exchange
// when its own list runs dry. Pushes go onto a stack that is only ever emptied
// whole, so there is no ABA problem. A thread keeps at most kMaxCached free
// blocks; beyond that it hands them back to the heap itself, and what waits
// for it beyond that on its return stack goes to the heap when the releasing
// thread trims (trimReturned), so a burst does not pin its memory for good.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct KRBlockCache;

// One thread's free blocks of one size. Caches are never freed: a cache whose
// thread has ended is adopted by the next thread that needs one, so blocks
// still travelling back to it always find it.
struct alignas(64) KRBlockCache {
    void* local = nullptr;            // owner only
    uint32_t localCount = 0;          // owner only
    std::atomic<bool> inUse{false};
    KRBlockCache* nextCache = nullptr; // fixed before the cache is published
    KRBlockCache* nextAll = nullptr;   // every cache of every pool, so none is ever lost
    alignas(64) std::atomic<void*> returned{nullptr}; // any thread pushes, owner takes all
    // About how many blocks wait in returned (reset when the owner takes them):
    // a thread that stops allocating must not keep a whole burst's blocks there.
    std::atomic<uint32_t> returnedCount{0};
};

class KRBlockPool {
public:
    static constexpr uint32_t kMaxCached = 512;
    // Blocks released for another thread are handed over this many at a time.
    static constexpr uint32_t kReleaseBatch = 32;

    // Blocks of `size` bytes aligned on `payloadAlignment`. Each starts on an
    // `alignment` boundary (a power of two, at least 8) with its owner note,
    // the payload right behind it: whoever releases a block reads the note,
    // and a note in a line of its own would cost that thread one more cache
    // miss per block (the writer's releases are most of its misses).
    KRBlockPool(size_t size, size_t alignment, size_t payloadAlignment = sizeof(void*));
    // Gives every cached block back to the heap. Only when no thread uses the
    // pool any more; the library's own pools are never destroyed.
    ~KRBlockPool();
    KRBlockPool(const KRBlockPool&) = delete;
    KRBlockPool& operator=(const KRBlockPool&) = delete;

    // Null only when the heap is exhausted.
    void* allocate();
    // Any thread may release a block of this pool.
    void release(void* block);
    // Starts fetching every line of a block (with its owner note) for writing.
    void prefetchBlock(const void* block) const;
    // Hands over the blocks this thread released for others and still holds
    // (a thread that releases for others calls it whenever it goes idle).
    void flushReleases();
    // Gives the heap every block waiting to go back to a thread beyond the
    // first kMaxCached of each: those of a thread that stopped logging would
    // wait for its next allocation. Any thread may call it (the writer does
    // whenever its queue is empty); returns how many were freed.
    int64_t trimReturned();

    // What one block takes, its owner note and alignment included.
    size_t bytesPerBlock() const { return blockSize; }

    // Blocks obtained from the heap and not yet given back to it (for tests).
    int64_t blocksFromHeap() const { return heapBlocks.load(std::memory_order_relaxed); }
    // Caches ever made for this pool; they are reused, never freed (for tests).
    size_t cacheCount() const {
        size_t n = 0;
        for (KRBlockCache* c = caches.load(std::memory_order_acquire); c != nullptr; c = c->nextCache) ++n;
        return n;
    }

private:
    KRBlockCache* cacheOfThread();
    KRBlockCache* adoptCache();
    void handOver(KRBlockCache* owner, void* first, void* last, uint32_t count);
    KRBlockCache*& ownerSlot(void* block) const { return *reinterpret_cast<KRBlockCache**>(baseOf(block)); }
    void* baseOf(void* block) const { return static_cast<char*>(block) - payloadOffset; }

    const size_t payloadOffset; // from the block's start (its owner note) to the payload
    const size_t blockSize;
    const size_t alignment;
    const uint32_t poolIndex;
    std::atomic<KRBlockCache*> caches{nullptr};
    // Written on every block taken from or given back to the heap, by any
    // thread: on a line of its own, away from the fields above that every
    // allocation and release reads.
    alignas(64) std::atomic<int64_t> heapBlocks{0};
    // Set when a return stack passes the cap, so that a trim looks at the
    // caches only then (there is one per thread that ever logged). Its own
    // line: the releasing thread writes it, not the allocating ones.
    alignas(64) std::atomic<bool> overCap{false};
};
