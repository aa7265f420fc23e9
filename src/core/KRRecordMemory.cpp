/*
 * Takes the record queue's segments from the aligned heap and keeps one process-wide count of
 * those still held.
 */
#include "core/KRRecordMemory.h"

#include <atomic>

namespace {

// Relaxed order suffices throughout: the number guards no other memory.
std::atomic<int64_t> segmentsFromHeap{0};

} // namespace

size_t queuedRecordFootprint() { return CKRLaneQueue<KRLogData>::bytesPerElement(); }

int64_t recordMemoryBlocks() { return segmentsFromHeap.load(std::memory_order_relaxed); }

void* KRQueueSegmentAllocator<KRLogData>::allocate(size_t alignment, size_t size) {
    void* p = krAlignedAlloc(alignment, size);
    if (p != nullptr) segmentsFromHeap.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void KRQueueSegmentAllocator<KRLogData>::release(void* p) {
    // A failed allocation was never counted, so null must not lower the count.
    if (p == nullptr) return;
    krAlignedFree(p);
    segmentsFromHeap.fetch_sub(1, std::memory_order_relaxed);
}
