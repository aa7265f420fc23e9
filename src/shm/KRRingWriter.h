// The ring writer: appends records to a host's shared ring. It keeps the
// ring's whole state in its own memory (offsets, lap counter, the length of
// every retained record) and only ever stores into the area, so whatever
// another process writes there cannot steer where it writes.
#pragma once

#include <cstdint>
#include <memory>

#include "core/KRLogData.h"
#include "shm/KRLogArea.h"

class CKRRingWriter {
public:
    CKRRingWriter() = default;
    CKRRingWriter(const CKRRingWriter&) = delete;
    CKRRingWriter& operator=(const CKRRingWriter&) = delete;

    // Takes over the ring of an area whose header was just initialised with
    // these values. False (and no ring) when the ring is too small for a
    // record or the writer's own bookkeeping cannot be allocated.
    bool start(LogControlBlock* cb, uint32_t ringSize, int64_t startTime);
    // Drops the ring: later appends do nothing until the next start.
    void reset();
    bool active() const { return cb != nullptr; }

    // Appends one record; the header fields the writer owns are stored anew
    // with it, writeOffset last.
    void append(const KRLogData* rec);

    // Maps for writing the ring's pages from the end of those mapped so far
    // up to `window` bytes past the write offset, so that the appends after
    // it take no page fault each (a first store to a page costs the writer
    // many times what mapping it in a batch does). For idle moments and
    // long drains: the pages are mapped once.
    // Stops for good once the ring has wrapped (every page was written) or
    // when the pages cannot be mapped (a cut area, an older system).
    void mapAhead(uint32_t window);
    // Maps the next `step` bytes beyond those mapped so far, for a writer
    // with nothing else to do: the area's pages were all reserved when it
    // was made, so this costs no memory, and a flood on the ring's first lap
    // then costs the writer no page mapping at all. True while some pages
    // are left; stops as mapAhead does.
    bool mapRest(uint32_t step);
    uint32_t mappedBytes() const { return mapped; }

    uint32_t writeOffset() const { return w; }
    uint32_t oldestOffset() const { return o; }
    uint32_t wrapSequence() const { return wrapSeq; }
    uint32_t retainedRecords() const { return count; }

private:
    // Gives up the oldest retained record; O moves past it, to 0 when the
    // next one starts in the slack zone (it was the last before the wrap point).
    void dropOldest();
    void publishHeader();

    LogControlBlock* cb = nullptr;
    uint8_t* ring = nullptr;
    uint32_t size = 0;
    int64_t startTime = 0;
    uint32_t w = 0;
    uint32_t o = 0;
    uint32_t wrapSeq = 0;
    uint32_t mapped = 0; // ring bytes from offset 0 already mapped for writing
    // Lengths of the retained records, oldest first, in a circle of
    // ringSize / 8 entries: no record is shorter than 8 bytes.
    std::unique_ptr<uint8_t[]> lengths;
    uint32_t capacity = 0;
    uint32_t head = 0;
    uint32_t count = 0;
};
