// Appends records to the shared ring, evicting whole records from its oldest end.
#include "shm/KRRingWriter.h"

#include <cstring>
#include <new>

#include "core/CKRLOGManagerImp.h"
#include "platform/KRPlatform.h"
#include "shm/KRSharedBytes.h"

namespace {

inline void storeWord(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

// startTime lies at a 4-byte boundary only; stored bytewise like the ring.
inline void storeStartTime(LogControlBlock* cb, int64_t v) {
    sharedCopyIn(reinterpret_cast<uint8_t*>(&cb->startTime), reinterpret_cast<const uint8_t*>(&v), sizeof(v));
}

} // namespace

bool CKRRingWriter::start(LogControlBlock* area, uint32_t ringSize, int64_t start) {
    reset();
    if (area == nullptr || ringSize < kMinRingSize) return false;
    const uint32_t cap = ringSize / kRingRecordOverhead;
    lengths.reset(new (std::nothrow) uint8_t[cap]);
    if (!lengths) return false;
    capacity = cap;
    cb = area;
    ring = reinterpret_cast<uint8_t*>(area) + kHeaderSize;
    size = ringSize;
    startTime = start;
    return true;
}

void CKRRingWriter::reset() {
    cb = nullptr;
    ring = nullptr;
    size = 0;
    w = o = wrapSeq = mapped = 0;
    lengths.reset();
    capacity = head = count = 0;
}

void CKRRingWriter::dropOldest() {
    const uint32_t d = static_cast<uint32_t>(lengths[head]) + kRingRecordOverhead;
    head = head + 1 == capacity ? 0 : head + 1;
    --count;
    o += d;
    if (o + kRingSlack >= size) o = 0;
}

void CKRRingWriter::publishHeader() {
    storeWord(&cb->magic, kLogAreaMagic);
    storeWord(&cb->headerSize, kHeaderSize);
    storeWord(&cb->ringSize, size);
    storeStartTime(cb, startTime);
    storeByte(&cb->ringFormat, kRingFormatSequenced);
}

void CKRRingWriter::append(const KRLogData* rec) {
    if (cb == nullptr) return;
    uint8_t* p = ring + w;
    uint32_t length = rec->length > 255 ? 255 : rec->length;
    // A record's text holds no zero byte: the message ends at the first one.
    if (const void* zero = std::memchr(rec->text, 0, length))
        length = static_cast<uint32_t>(static_cast<const char*>(zero) - rec->text);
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
    const int64_t ms = (static_cast<int64_t>(rec->seconds) - startTime) * 1000 + rec->microseconds / 1000;
    const uint32_t ms32 = static_cast<uint32_t>(ms);
    for (uint32_t i = 0; i < 4; ++i) storeByte(p + ringrec::kMillis + i, static_cast<uint8_t>(ms32 >> (8 * i)));
    // Last, with release: a reader that sees the length sees the whole record.
    __atomic_store_n(p + ringrec::kLength, static_cast<uint8_t>(length), __ATOMIC_RELEASE);

    lengths[(head + count) % capacity] = static_cast<uint8_t>(length);
    ++count;
    publishHeader();

    uint32_t next = w + length + kRingRecordOverhead;
    const bool wrap = next + kRingSlack >= size;
    if (wrap) {
        // Odd while O, the mark at offset 0 and W := 0 are published, so a
        // reader can tell which lap each offset it sees belongs to.
        storeWord(&cb->wrapSequence, ++wrapSeq);
        sharedFenceRelease();
        next = 0;
        if (o == 0) {
            // Give up at least 283 bytes of whole records from offset 0 on; on
            // a ring too small to keep that much the whole lap goes.
            uint32_t sum = 0;
            while (sum <= kRingSlack && count > 0) {
                sum += static_cast<uint32_t>(lengths[head]) + kRingRecordOverhead;
                dropOldest();
                if (o == 0) break;
            }
        }
    } else {
        storeWord(&cb->wrapSequence, wrapSeq);
    }
    // Keep more than 282 bytes between the next record and the oldest one.
    if (next < o) {
        uint32_t gap = o - next;
        while (gap <= kRingSlack && count > 0) {
            gap += static_cast<uint32_t>(lengths[head]) + kRingRecordOverhead;
            dropOldest();
            if (o == 0) break;
        }
    }
    if (count == 0) o = next;
    storeOffset(&cb->oldestOffset, o);
    // Offset 0 still holds a record of the lap before, given up now: the end
    // of the data is marked there as everywhere else.
    if (wrap) storeByte(ring, 0);
    w = next;
    storeOffset(&cb->writeOffset, w);
    if (wrap) storeOffset(&cb->wrapSequence, ++wrapSeq);
}

void CKRRingWriter::mapAhead(uint32_t window) {
    if (cb == nullptr || mapped >= size) return;
    // Past the first wrap every page has been written, so mapped.
    if (wrapSeq != 0) {
        mapped = size;
        return;
    }
    // In batches of half a window or more: one call per nap would cost more
    // than the faults it saves.
    if (mapped > w && mapped - w > window / 2) return;
    const uint32_t target = window < size - w ? w + window : size;
    // The pages below the write offset were written, so mapped: after a long
    // drain that would be megabytes walked again under the lock.
    const uint32_t from = mapped > w ? mapped : w;
    if (target <= from) return;
    mapped = krPrefaultForWrite(ring + from, target - from) ? target : size;
}

bool CKRRingWriter::mapRest(uint32_t step) {
    if (cb == nullptr || mapped >= size) return false;
    if (wrapSeq != 0) {
        mapped = size;
        return false;
    }
    const uint32_t from = mapped > w ? mapped : w;
    const uint32_t to = step < size - from ? from + step : size;
    mapped = krPrefaultForWrite(ring + from, to - from) ? to : size;
    return mapped < size;
}

bool CKRLOGManagerImp::writeRingRecord(uint8_t*, const KRLogData* rec) {
    if (controlBlock == nullptr) return false;
    ringWriter.append(rec);
    return true;
}
