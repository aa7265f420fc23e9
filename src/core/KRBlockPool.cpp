#include "core/KRBlockPool.h"

#include <new>

#include "platform/KRPlatform.h"

namespace {

// Pool indices are never reused, so a thread's slot never names another pool's
// cache; pools beyond this many use the heap directly. Kept small: the
// library's thread-local data must fit the static TLS that a dlopen() of it
// may use (the log call's thread slot is reached with the initial-exec model).
constexpr uint32_t kMaxPools = 8;
std::atomic<uint32_t> poolCount{0};
// Caches outlive their pools (a thread's slot may still name one): they stay here.
std::atomic<KRBlockCache*> allCaches{nullptr};

// Blocks this thread released for other threads and not yet handed over, one
// batch per owner. Handing them over in batches keeps an owner's return list
// from bouncing between the two threads' caches on every release; one batch
// per owner, because records of several producers arrive interleaved and a
// single batch would be handed over after nearly every release.
struct PendingBatch {
    KRBlockCache* owner = nullptr;
    void* head = nullptr;
    void* tail = nullptr;
    uint32_t count = 0;
};

struct PendingReturns {
    static constexpr uint32_t kOwners = 16;
    KRBlockPool* pool = nullptr;
    PendingBatch batch[kOwners];
    uint32_t nextVictim = 0; // the batch handed over early when a new owner needs room
};

// The calling thread's caches, one per pool, handed back when the thread ends.
// The pending batches live on the heap: the library's thread-local data must
// stay small (see kMaxPools). No destructor: the hand-back is a thread exit
// hook, which also runs for a thread whose first call came from its own exit
// code (a thread_local first built there would never be destroyed).
struct ThreadCaches {
    KRBlockCache* cache[kMaxPools] = {};
    PendingReturns* pending[kMaxPools] = {};
    bool hooked = false;
    void handBack();
};

// initial-exec, as the log call's thread slot: every allocation and release
// reads these, and the general model costs a call to find them each time.
thread_local ThreadCaches threadCaches __attribute__((tls_model("initial-exec")));
// Set once the thread's caches were handed back: later calls on this thread
// (from other thread-exit code) use the heap directly.
thread_local bool threadCachesGone __attribute__((tls_model("initial-exec"))) = false;

void handBackAtExit(void*) { threadCaches.handBack(); }

CKRThreadExitHook& cachesExitHook() {
    // Never destroyed: threads may end while the process exits.
    static CKRThreadExitHook* hook = new CKRThreadExitHook(handBackAtExit);
    return *hook;
}

// Before a thread takes anything into its caches: false when the hand-back at
// its exit cannot be arranged, and the heap is used directly instead.
bool hookThreadCaches() {
    if (threadCaches.hooked) return true;
    if (threadCachesGone) return false;
    // Any non-null value runs the hook.
    if (!cachesExitHook().arm(&threadCaches)) return false;
    threadCaches.hooked = true;
    return true;
}

void ThreadCaches::handBack() {
    for (PendingReturns*& p : pending) {
        if (p == nullptr) continue;
        // Only a table with blocks in it names a pool that must still exist:
        // a pool may be destroyed once no thread holds blocks of it.
        bool holds = false;
        for (const PendingBatch& b : p->batch) holds = holds || b.count != 0;
        if (holds) p->pool->flushReleases();
        delete p;
        p = nullptr;
    }
    threadCachesGone = true;
    hooked = false;
    for (KRBlockCache*& c : cache) {
        if (c != nullptr) c->inUse.store(false, std::memory_order_release);
        c = nullptr;
    }
}

inline void*& nextOf(void* block) { return *static_cast<void**>(block); }

size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

} // namespace

KRBlockPool::KRBlockPool(size_t size, size_t align, size_t payloadAlignment)
    : payloadOffset(roundUp(sizeof(void*), payloadAlignment < sizeof(void*) ? sizeof(void*) : payloadAlignment)),
      blockSize(roundUp(payloadOffset + roundUp(size < sizeof(void*) ? sizeof(void*) : size, sizeof(void*)), align)),
      alignment(align),
      poolIndex(poolCount.fetch_add(1, std::memory_order_relaxed)) {}

KRBlockPool::~KRBlockPool() {
    // The destroying thread's own batch; other threads must have ended (and
    // handed theirs over) before a pool is destroyed.
    flushReleases();
    for (KRBlockCache* c = caches.load(std::memory_order_acquire); c != nullptr; c = c->nextCache) {
        void* lists[2] = {c->local, c->returned.exchange(nullptr, std::memory_order_acquire)};
        for (void* list : lists) {
            while (list != nullptr) {
                void* block = list;
                list = nextOf(block);
                krAlignedFree(baseOf(block));
                heapBlocks.fetch_sub(1, std::memory_order_relaxed);
            }
        }
        c->local = nullptr;
        c->localCount = 0;
    }
}

KRBlockCache* KRBlockPool::adoptCache() {
    for (KRBlockCache* c = caches.load(std::memory_order_acquire); c != nullptr; c = c->nextCache) {
        bool expected = false;
        if (!c->inUse.load(std::memory_order_relaxed) &&
            c->inUse.compare_exchange_strong(expected, true, std::memory_order_acquire))
            return c;
    }
    KRBlockCache* c = new (std::nothrow) KRBlockCache();
    if (c == nullptr) return nullptr;
    c->inUse.store(true, std::memory_order_relaxed);
    KRBlockCache* all = allCaches.load(std::memory_order_relaxed);
    do {
        c->nextAll = all;
    } while (!allCaches.compare_exchange_weak(all, c, std::memory_order_release, std::memory_order_relaxed));
    KRBlockCache* head = caches.load(std::memory_order_relaxed);
    do {
        c->nextCache = head;
    } while (!caches.compare_exchange_weak(head, c, std::memory_order_release, std::memory_order_relaxed));
    return c;
}

KRBlockCache* KRBlockPool::cacheOfThread() {
    if (threadCachesGone || poolIndex >= kMaxPools) return nullptr;
    KRBlockCache*& slot = threadCaches.cache[poolIndex];
    if (slot == nullptr && hookThreadCaches()) slot = adoptCache();
    return slot;
}

void* KRBlockPool::allocate() {
    KRBlockCache* c = cacheOfThread();
    if (c != nullptr) {
        if (c->local == nullptr && c->returned.load(std::memory_order_relaxed) != nullptr) {
            // Take back everything released elsewhere, as one list: walking it
            // here would put hundreds of cache misses on a single log call.
            // Releases already keep it within the cap.
            c->local = c->returned.exchange(nullptr, std::memory_order_acquire);
            c->localCount = c->returnedCount.exchange(0, std::memory_order_relaxed);
        }
        if (c->local != nullptr) {
            void* block = c->local;
            c->local = nextOf(block);
            // The next block was last written by the thread that released it:
            // claim its lines now, so that the next call does not wait for them.
            if (c->local != nullptr) prefetchBlock(c->local);
            // The count is approximate (a release counts before it pushes).
            c->localCount = c->local == nullptr ? 0 : (c->localCount > 0 ? c->localCount - 1 : 0);
            return block;
        }
    }
    void* base = krAlignedAlloc(alignment, blockSize);
    if (base == nullptr) return nullptr;
    heapBlocks.fetch_add(1, std::memory_order_relaxed);
    void* block = static_cast<char*>(base) + payloadOffset;
    ownerSlot(block) = c; // null: a heap block with no cache
    return block;
}

void KRBlockPool::prefetchBlock(const void* block) const {
    const char* base = static_cast<const char*>(block) - payloadOffset;
    for (size_t off = 0; off < blockSize; off += 64) krPrefetchForWrite(base + off);
}

void KRBlockPool::release(void* block) {
    if (block == nullptr) return;
    KRBlockCache* owner = ownerSlot(block);
    if (owner == nullptr) {
        krAlignedFree(baseOf(block));
        heapBlocks.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    if (!threadCachesGone && poolIndex < kMaxPools && threadCaches.cache[poolIndex] == owner &&
        owner->localCount < kMaxCached) {
        nextOf(block) = owner->local;
        owner->local = block;
        ++owner->localCount;
        return;
    }
    if (threadCachesGone || poolIndex >= kMaxPools) {
        handOver(owner, block, block, 1);
        return;
    }
    PendingReturns*& table = threadCaches.pending[poolIndex];
    if (table == nullptr && !hookThreadCaches()) {
        handOver(owner, block, block, 1);
        return;
    }
    if (table == nullptr) {
        table = new (std::nothrow) PendingReturns();
        if (table == nullptr) {
            handOver(owner, block, block, 1);
            return;
        }
        table->pool = this;
    }
    PendingBatch* batch = nullptr;
    PendingBatch* empty = nullptr;
    for (PendingBatch& b : table->batch) {
        if (b.owner == owner) {
            batch = &b;
            break;
        }
        if (b.owner == nullptr && empty == nullptr) empty = &b;
    }
    if (batch == nullptr) {
        if (empty == nullptr) {
            empty = &table->batch[table->nextVictim];
            table->nextVictim = (table->nextVictim + 1) % PendingReturns::kOwners;
            handOver(empty->owner, empty->head, empty->tail, empty->count);
        }
        batch = empty;
        *batch = PendingBatch{owner, nullptr, block, 0};
        nextOf(block) = nullptr;
    } else {
        nextOf(block) = batch->head;
    }
    batch->head = block;
    if (++batch->count >= kReleaseBatch) {
        handOver(owner, batch->head, batch->tail, batch->count);
        *batch = PendingBatch{};
    }
}

void KRBlockPool::flushReleases() {
    if (threadCachesGone || poolIndex >= kMaxPools) return;
    PendingReturns* table = threadCaches.pending[poolIndex];
    if (table == nullptr) return;
    for (PendingBatch& b : table->batch) {
        if (b.count != 0) handOver(b.owner, b.head, b.tail, b.count);
        b = PendingBatch{};
    }
}

void KRBlockPool::handOver(KRBlockCache* owner, void* first, void* last, uint32_t count) {
    // Never freed here, even beyond the cap: the owner may be taking blocks
    // from the heap right now, and a free() of them on this thread would
    // fight it for the heap's lock on every block. An owner that stopped
    // allocating gets its excess freed by trimReturned.
    // Released after the count, so that a trim that sees the flag sees the count.
    if (owner->returnedCount.fetch_add(count, std::memory_order_relaxed) + count > kMaxCached)
        overCap.store(true, std::memory_order_release);
    void* head = owner->returned.load(std::memory_order_relaxed);
    do {
        nextOf(last) = head;
    } while (!owner->returned.compare_exchange_weak(head, first, std::memory_order_release, std::memory_order_relaxed));
}

int64_t KRBlockPool::trimReturned() {
    int64_t freed = 0;
    if (!overCap.exchange(false, std::memory_order_acquire)) return 0;
    for (KRBlockCache* c = caches.load(std::memory_order_acquire); c != nullptr; c = c->nextCache) {
        if (c->returnedCount.load(std::memory_order_relaxed) <= kMaxCached) continue;
        // Taken whole, as the owner takes it; the first kMaxCached go back.
        void* list = c->returned.exchange(nullptr, std::memory_order_acquire);
        c->returnedCount.exchange(0, std::memory_order_relaxed);
        void* keptLast = nullptr;
        uint32_t kept = 0;
        void* block = list;
        for (; block != nullptr && kept < kMaxCached; block = nextOf(block)) {
            keptLast = block;
            ++kept;
        }
        while (block != nullptr) {
            void* next = nextOf(block);
            krAlignedFree(baseOf(block));
            heapBlocks.fetch_sub(1, std::memory_order_relaxed);
            ++freed;
            block = next;
        }
        if (keptLast != nullptr) {
            nextOf(keptLast) = nullptr;
            handOver(c, list, keptLast, kept);
        }
    }
    return freed;
}
