// Memory of the log call's records: per-thread block pools, so that the
// logging threads and the writer thread never contend on the heap for them;
// and of the record queue's segments.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/CKRLaneQueue.h"
#include "core/KRLogData.h"

KRLogData* allocateRecord();
void releaseRecord(KRLogData* record);
// Hands over the records this thread released and still holds back
// for batching; the writer calls it after every drain.
void flushRecordReleases();
// Frees what waits beyond each thread's cap to go back to it (the writer,
// whenever its queue is empty).
void trimRecordReturns();
// Bytes that one queued record holds until the writer releases it: the
// record's block and its share of a queue segment.
size_t queuedRecordFootprint();
// Record blocks and queue segments taken from the heap and not given back,
// and the per-thread caches made for the records (for tests).
int64_t recordMemoryBlocks();
size_t recordMemoryCaches();
// Starts fetching, for writing, every line of a record the writer is about to
// read and hand back; returns at once.
void prefetchRecordForWriter(const KRLogData* record);

template <>
struct KRQueueSegmentAllocator<KRLogData> {
    static void* allocate(size_t alignment, size_t size);
    static void release(void* p);
};
