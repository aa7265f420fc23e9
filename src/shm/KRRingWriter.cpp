// Appends records to the shared ring, evicting whole records from its oldest end.
#include <cstring>

#include "core/CKRLOGManagerImp.h"
#include "shm/KRSharedBytes.h"

void ringAppend(LogControlBlock* cb, uint8_t* ring, uint32_t ringSize, const KRLogData* rec) {
    uint32_t w = loadOffset(&cb->writeOffset);
    uint32_t o = loadOffset(&cb->oldestOffset);
    uint8_t* p = ring + w;
    const uint32_t length = rec->length > 255 ? 255 : rec->length;
    // The place written now was given up by an earlier oldestOffset store; a
    // reader that sees these bytes must also see that store.
    sharedFenceRelease();

    sharedCopyIn(p + ringrec::kText, reinterpret_cast<const uint8_t*>(rec->text), length);
    storeByte(p + ringrec::kText + length, 0);     // terminator
    storeByte(p + ringrec::kText + length + 1, 0); // end mark where the next record goes
    storeByte(p + ringrec::kModule, rec->module);
    // Readers refuse a level above the six named ones as damage; such a record
    // would stop every reader in front of it, so it is kept as FATAL.
    storeByte(p + ringrec::kLevel, rec->level > 5 ? 5 : rec->level);
    const int64_t ms = (static_cast<int64_t>(rec->seconds) - cb->startTime) * 1000 + rec->microseconds / 1000;
    const uint32_t ms32 = static_cast<uint32_t>(ms);
    for (uint32_t i = 0; i < 4; ++i) storeByte(p + ringrec::kMillis + i, static_cast<uint8_t>(ms32 >> (8 * i)));
    // Last, with release: a reader that sees the length sees the whole record.
    __atomic_store_n(p + ringrec::kLength, static_cast<uint8_t>(length), __ATOMIC_RELEASE);

    uint32_t next = w + length + kRingRecordOverhead;
    if (next + kRingSlack >= ringSize) {
        next = 0;
        if (o == 0) {
            uint32_t sum = 0;
            while (sum <= kRingSlack) {
                uint32_t d = loadByte(ring + o) + kRingRecordOverhead;
                sum += d;
                o += d;
                // On a ring too small to keep 283 bytes behind the wrap point the
                // whole lap goes; walking on would leave O in the slack zone.
                if (o + kRingSlack >= ringSize) {
                    o = 0;
                    break;
                }
            }
            storeOffset(&cb->oldestOffset, o);
        }
    }
    storeOffset(&cb->writeOffset, next);
    if (next >= o) return;
    uint32_t gap = o - next;
    bool moved = false;
    while (gap <= kRingSlack) {
        uint32_t d = loadByte(ring + o) + kRingRecordOverhead;
        gap += d;
        o += d;
        moved = true;
        if (o + kRingSlack >= ringSize) {
            o = 0;
            break;
        }
    }
    if (moved) storeOffset(&cb->oldestOffset, o);
}

bool CKRLOGManagerImp::writeRingRecord(uint8_t* ringStart, const KRLogData* rec) {
    if (controlBlock == nullptr) return false;
    ringAppend(controlBlock, ringStart, sharedAreaSize, rec);
    return true;
}
