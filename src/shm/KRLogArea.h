// The shared log area: the control block at the start of a host's segment,
// its module table and the ring of records behind it. Writer and reader are
// built separately, so this layout is fixed byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KRLog.h"

constexpr uint32_t kLogAreaMagic = 0xF0890786u;
constexpr uint32_t kHeaderSize = 3608;
constexpr uint32_t kRingSlack = 282;   // no record starts within this many bytes of the ring's end
constexpr uint32_t kMaxModules = 255;
constexpr uint32_t kRingRecordOverhead = 8; // length, module, level, 4 ms bytes, terminator
// Areas whose writer keeps wrapSequence; 0 is the original layout (offsets only).
constexpr uint8_t kRingFormatSequenced = 1;
constexpr uint32_t kMaxRingRecord = 255 + kRingRecordOverhead;
// Smallest area whose ring can hold a record before the slack zone.
constexpr uint32_t kMinRingSize = kRingSlack + kMaxRingRecord + 2;

#pragma pack(push, 1)
struct LogControlBlock {
    uint32_t magic;
    uint32_t headerSize;
    uint32_t ringSize;
    // Odd while the writer publishes a wrap; readers snapshot the offsets
    // between two equal even values to tell which lap each one is in.
    uint32_t wrapSequence;
    int64_t startTime;
    uint8_t defaultFileLine;
    uint8_t defaultThreadId;
    uint8_t moduleCount;
    uint8_t reserved1;
    uint32_t oldestOffset;
    uint32_t writeOffset;
    ModuleEntry modules[kMaxModules];
    uint8_t ringFormat; // kRingFormatSequenced: wrapSequence is kept
    uint8_t reserved2;
};
#pragma pack(pop)

static_assert(sizeof(LogControlBlock) == kHeaderSize, "control block is 3608 bytes");
static_assert(offsetof(LogControlBlock, headerSize) == 4);
static_assert(offsetof(LogControlBlock, ringSize) == 8);
static_assert(offsetof(LogControlBlock, startTime) == 16);
static_assert(offsetof(LogControlBlock, defaultFileLine) == 24);
static_assert(offsetof(LogControlBlock, defaultThreadId) == 25);
static_assert(offsetof(LogControlBlock, moduleCount) == 26);
static_assert(offsetof(LogControlBlock, oldestOffset) == 28);
static_assert(offsetof(LogControlBlock, writeOffset) == 32);
static_assert(offsetof(LogControlBlock, modules) == 36);
static_assert(offsetof(LogControlBlock, wrapSequence) == 12);
static_assert(offsetof(LogControlBlock, ringFormat) == 3606);
static_assert(offsetof(LogControlBlock, reserved2) == 3607);

// The shared fields are touched by other processes without a lock; every access
// goes through these single loads and stores.
inline uint8_t loadByte(const uint8_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline void storeByte(uint8_t* p, uint8_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
inline uint8_t loadModuleCount(const LogControlBlock* cb) { return __atomic_load_n(&cb->moduleCount, __ATOMIC_ACQUIRE); }
inline void publishModuleCount(LogControlBlock* cb, uint8_t n) { __atomic_store_n(&cb->moduleCount, n, __ATOMIC_RELEASE); }
inline uint32_t loadOffset(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void storeOffset(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// Byte positions inside one ring record.
namespace ringrec {
constexpr uint32_t kLength = 0;
constexpr uint32_t kModule = 1;
constexpr uint32_t kLevel = 2;
constexpr uint32_t kMillis = 3;
constexpr uint32_t kText = 7;
} // namespace ringrec
