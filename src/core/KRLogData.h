// One message on its way from the log call to the writer thread.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kTextCapacity = 256; // 255 characters and the terminating zero

struct KRThreadSlot;

struct KRLogData {
    uint8_t module;
    uint8_t level;
    uint8_t waited;       // 1: the caller waits until it is written (see writtenNote)
    int32_t seconds;      // with microseconds, laid out as a TimeValue
    int32_t microseconds;
    uint32_t threadId;    // 0 when the module does not record thread ids
    uint32_t length;      // characters in text before its terminating zero
    char text[kTextCapacity];
    // Set only when waited is 1, and read only then, so that other records
    // never touch this line: once the appender is done with the record, the
    // writer stores writtenTicket in that slot.
    KRThreadSlot* writtenNote;
    uint32_t writtenTicket;
};

static_assert(offsetof(KRLogData, microseconds) == offsetof(KRLogData, seconds) + 4,
              "seconds and microseconds form a TimeValue");

// Records of different threads come out of the queue by their time.
#include "core/CKRThreadQueues.h"
template <>
struct KRQueueOrder<KRLogData> {
    static uint64_t key(const KRLogData* rec) {
        return (static_cast<uint64_t>(static_cast<uint32_t>(rec->seconds)) << 20) |
               static_cast<uint32_t>(rec->microseconds);
    }
};

// Wherever records exist, the record queue's segments come from the record memory.
#include "core/KRRecordMemory.h"
