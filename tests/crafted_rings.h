// Rings whose offsets and records do not fit together, as a damaged or
// hostile host could leave them; shared by the reader and krlog tests.
#pragma once

#include <cstdint>
#include <cstring>

#include "ring_fixture.h"

namespace krtest {

constexpr uint32_t kCraftRing = 4096;

// Writes a record of `length` text bytes at `offset` of a crafted ring.
inline uint32_t putRecord(LocalArea& a, uint32_t offset, uint8_t length, uint8_t level = 2) {
    uint8_t* p = a.ring() + offset;
    p[ringrec::kLength] = length;
    p[ringrec::kModule] = 0;
    p[ringrec::kLevel] = level;
    // Its offset as the time stamp: no two lines of a ring are alike.
    for (uint32_t i = 0; i < 4; ++i) p[ringrec::kMillis + i] = static_cast<uint8_t>(offset >> (8 * i));
    for (uint32_t i = 0; i < length; ++i) p[ringrec::kText + i] = static_cast<uint8_t>('a' + (offset + i) % 26);
    p[ringrec::kText + length] = 0;
    return offset + length + kRingRecordOverhead;
}

// Records of `length` bytes from `from` on, as long as they start before `limit`
// and before the slack zone; returns where the chain ends.
inline uint32_t chain(LocalArea& a, uint32_t from, uint32_t limit, uint8_t length) {
    uint32_t p = from;
    while (p < limit && p + kRingSlack < a.ringSize()) p = putRecord(a, p, length);
    return p;
}

struct CraftedRing {
    const char* what;
    uint32_t oldest, write;
    void (*fill)(LocalArea&);
    int linesFromOldest; // exact count where the ring is sane, else -1
};

inline const CraftedRing kCraftedRings[] = {
    {"write offset in the slack zone", 0, kCraftRing - 100, [](LocalArea& a) { chain(a, 0, kCraftRing, 100); }, -1},
    {"write offset on the last byte", 0, kCraftRing - 1, [](LocalArea& a) { chain(a, 0, kCraftRing, 50); }, -1},
    {"write offset inside the last record before the wrap", 0, 3780 + 5,
     [](LocalArea& a) { chain(a, 0, kCraftRing, 100); }, -1}, // 36 records of 108 bytes: the last at 3780
    {"write offset inside a record below the oldest", 2000, 300 + 3,
     [](LocalArea& a) {
         chain(a, 2000, kCraftRing, 60);
         chain(a, 0, 2000 - 68, 60); // ends at 1972, before the oldest
     },
     -1},
    {"empty records", 0, 800, [](LocalArea& a) { chain(a, 0, 800, 0); }, 100},
    {"both offsets in the slack zone", kCraftRing - 200, kCraftRing - 10,
     [](LocalArea& a) { chain(a, 0, kCraftRing, 20); }, -1},
    {"oldest mid-ring", 2000 + 7 * 68, 1020,
     [](LocalArea& a) {
         chain(a, 2000, kCraftRing, 60); // the last at 3768, then the slack zone
         chain(a, 0, 1020, 60);          // 15 records, ending at 1020
     },
     (3768 - 2476) / 68 + 1 + 15},
    // From the oldest record round the wrap back to it: the write offset
    // lies inside it, so no record ever starts there.
    {"a chain looping round the wrap", 1080, 1080 + 33,
     [](LocalArea& a) {
         chain(a, 0, kCraftRing, 100);
     },
     -1},
};

} // namespace krtest
