#include "core/KRRecordMemory.h"

#include <atomic>

#include "core/KRBlockPool.h"

namespace {

// Never destroyed: the writer thread may release blocks while the process exits.
KRBlockPool& recordPool() {
    static KRBlockPool* pool = new KRBlockPool(sizeof(KRLogData), 64, alignof(KRLogData));
    return *pool;
}

// Segments come and go once per some hundred records: the heap serves them.
std::atomic<int64_t> segmentsFromHeap{0};

} // namespace

KRLogData* allocateRecord() { return static_cast<KRLogData*>(recordPool().allocate()); }

void releaseRecord(KRLogData* record) { recordPool().release(record); }

size_t queuedRecordFootprint() { return recordPool().bytesPerBlock() + CKRLaneQueue<KRLogData>::kBytesPerEntry; }

int64_t recordMemoryBlocks() { return recordPool().blocksFromHeap() + segmentsFromHeap.load(std::memory_order_relaxed); }

size_t recordMemoryCaches() { return recordPool().cacheCount(); }

void prefetchRecordForWriter(const KRLogData* record) { recordPool().prefetchBlock(record); }

void flushRecordReleases() { recordPool().flushReleases(); }

void trimRecordReturns() { recordPool().trimReturned(); }

void* KRQueueSegmentAllocator<KRLogData>::allocate(size_t alignment, size_t size) {
    void* p = krAlignedAlloc(alignment, size);
    if (p != nullptr) segmentsFromHeap.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void KRQueueSegmentAllocator<KRLogData>::release(void* p) {
    if (p == nullptr) return;
    krAlignedFree(p);
    segmentsFromHeap.fetch_sub(1, std::memory_order_relaxed);
}
