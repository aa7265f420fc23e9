// Memory of the log call's records and their queue nodes: per-thread block
// pools, so that the logging threads and the writer thread never contend on
// the heap for them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/CKRLockFreeQueue.h"
#include "core/KRLogData.h"

KRLogData* allocateRecord();
void releaseRecord(KRLogData* record);
// Hands over the records and nodes this thread released and still holds back
// for batching; the writer calls it after every drain.
void flushRecordReleases();
// Frees what waits beyond each thread's cap to go back to it (the writer,
// whenever its queue is empty).
void trimRecordReturns();
// Bytes that one queued record holds until the writer releases it: the
// record's block and its queue node's.
size_t queuedRecordFootprint();
// Blocks of records and nodes taken from the heap and not given back, and the
// per-thread caches made for them (for tests).
int64_t recordMemoryBlocks();
size_t recordMemoryCaches();
// Starts fetching, for writing, every line of a record the writer is about to
// read and hand back; returns at once.
void prefetchRecordForWriter(const KRLogData* record);

template <>
struct KRQueueNodeAllocator<KRLogData> {
    static void* allocate(size_t alignment, size_t size);
    static void release(void* p);
};
