// Memory of the log call's records: they are built in place in the record
// queue's segments, which come from the heap through the allocator below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/CKRLaneQueue.h"
#include "core/KRLogData.h"

// Bytes that one queued record holds until the writer releases it: its
// place and its share of a full-size segment.
size_t queuedRecordFootprint();
// Segments of records taken from the heap and not given back (for tests).
int64_t recordMemoryBlocks();

template <>
struct KRQueueSegmentAllocator<KRLogData> {
    static void* allocate(size_t alignment, size_t size);
    static void release(void* p);
};
