#include "core/KRRecordMemory.h"

#include "core/KRBlockPool.h"

namespace {

constexpr size_t kNodeBlock = 64;
// What a queue node asks for; its value and link then share the block's first
// line with the owner note.
constexpr size_t kNodeAlignment = 32;

// Never destroyed: the writer thread may release blocks while the process exits.
KRBlockPool& recordPool() {
    static KRBlockPool* pool = new KRBlockPool(sizeof(KRLogData), 64, alignof(KRLogData));
    return *pool;
}

KRBlockPool& nodePool() {
    static KRBlockPool* pool = new KRBlockPool(kNodeBlock, 64, kNodeAlignment);
    return *pool;
}

} // namespace

KRLogData* allocateRecord() { return static_cast<KRLogData*>(recordPool().allocate()); }

void releaseRecord(KRLogData* record) { recordPool().release(record); }

size_t queuedRecordFootprint() { return recordPool().bytesPerBlock() + nodePool().bytesPerBlock(); }

int64_t recordMemoryBlocks() { return recordPool().blocksFromHeap() + nodePool().blocksFromHeap(); }

size_t recordMemoryCaches() { return recordPool().cacheCount() + nodePool().cacheCount(); }

void prefetchRecordForWriter(const KRLogData* record) { recordPool().prefetchBlock(record); }

void flushRecordReleases() {
    recordPool().flushReleases();
    nodePool().flushReleases();
}

void trimRecordReturns() {
    recordPool().trimReturned();
    nodePool().trimReturned();
}

void* KRQueueNodeAllocator<KRLogData>::allocate(size_t alignment, size_t size) {
    if (size > kNodeBlock || alignment > kNodeAlignment) return nullptr;
    return nodePool().allocate();
}

void KRQueueNodeAllocator<KRLogData>::release(void* p) { nodePool().release(p); }
