#include "reader/CKRLOGReaderImp.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>

#include "core/CKRLOGManagerImp.h"
#include "platform/KRShmPlatform.h"
#include "platform/KRSync.h"
#include "platform/KRSysUtil.h"
#include "shm/KRHostArea.h"
#include "shm/KRSharedBytes.h"

IKRLOGReader::IKRLOGReader() {}
IKRLOGReader::IKRLOGReader(const IKRLOGReader&) {}
IKRLOGReader& IKRLOGReader::operator=(const IKRLOGReader&) { return *this; }

namespace {

CKRMutex readerCreationMutex;
std::atomic<CKRLOGReaderImp*> readerInstance{nullptr};

// Largest data size a segment can be asked for (its mapping is 4 bytes longer).
constexpr uint64_t kMaxAreaSize = 0xFFFFFFFFull - 4;

bool headerUsable(const LogControlBlock* cb, uint64_t mappedSize) {
    if (cb->magic != kLogAreaMagic || cb->headerSize < kHeaderSize) return false;
    const uint64_t total = static_cast<uint64_t>(cb->headerSize) + cb->ringSize;
    return total <= mappedSize;
}

// Is ring offset p among the records from oldest to write offset, in ring order?
bool retained(uint32_t p, uint32_t oldest, uint32_t write) {
    if (oldest <= write) return p >= oldest && p < write;
    return p >= oldest || p < write;
}

} // namespace

IKRLOGReader* IKRLOGReader::getInst() {
    CKRLOGReaderImp* r = readerInstance.load(std::memory_order_acquire);
    if (r != nullptr) return r;
    CKRAutoLock lock(readerCreationMutex);
    r = readerInstance.load(std::memory_order_acquire);
    if (r == nullptr) {
        r = new (std::nothrow) CKRLOGReaderImp();
        readerInstance.store(r, std::memory_order_release);
    }
    return r;
}

CKRLOGReaderImp::~CKRLOGReaderImp() { delete areaSegment; }

bool CKRLOGReaderImp::attachSegment(const std::function<CKRSharedMemory*(uint32_t size)>& open) {
    // The header first, to learn the whole area's size from it.
    CKRSharedMemory* probe = open(kHeaderSize);
    if (probe == nullptr) return false;
    const LogControlBlock* head = static_cast<const LogControlBlock*>(probe->getData());
    if (head == nullptr || !headerUsable(head, kMaxAreaSize)) {
        delete probe;
        return false;
    }
    const uint64_t full = static_cast<uint64_t>(head->headerSize) + head->ringSize;
    CKRSharedMemory* segment = open(static_cast<uint32_t>(full));
    delete probe;
    if (segment == nullptr) return false;
    LogControlBlock* cb = static_cast<LogControlBlock*>(segment->getData());
    if (cb == nullptr || !adopt(cb, full, segment)) {
        delete segment;
        return false;
    }
    return true;
}

bool CKRLOGReaderImp::attach(uint32_t processId) {
    if (processId == 0) processId = currentProcessId();
    // One lookup for every reader: the process's live area under any of its
    // names, and only one of the user who runs it. An ended process's area
    // is taken too: what it left is still worth reading.
    KRAreaLocation where;
    const KRAreaLookup found = findHostArea(processId, &where);
    if (found != KRAreaLookup::Found && found != KRAreaLookup::Ended) return false;
    KRSegmentOptions options;
    options.requiredOwner = where.ownerUid;
    return attachSegment([&](uint32_t size) {
        return new (std::nothrow) CKRSharedMemory(where.designedName, size, options);
    });
}

bool CKRLOGReaderImp::attachByName(const std::string& name, const char* session, uint32_t ownerUid) {
    KRSegmentOptions options;
    options.requiredOwner = ownerUid;
    options.openOnly = true; // a reader never creates a host's area
    return attachSegment([&](uint32_t size) {
        return new (std::nothrow) CKRSharedMemory(GlobalThenLocal, name.c_str(), size, 0, session, options);
    });
}

bool CKRLOGReaderImp::attachMemory(uint8_t* area, uint64_t size) {
    if (area == nullptr || size < kHeaderSize) return false;
    return adopt(reinterpret_cast<LogControlBlock*>(area), size, nullptr);
}

bool CKRLOGReaderImp::adopt(LogControlBlock* cb, uint64_t mappedSize, CKRSharedMemory* segment) {
    // Sizes are read once; a later change in the foreign header is never used.
    const uint32_t header = cb->headerSize;
    const uint32_t ring = cb->ringSize;
    if (cb->magic != kLogAreaMagic || header < kHeaderSize || static_cast<uint64_t>(header) + ring > mappedSize)
        return false;
    // The earlier attachment goes entirely: its names and its mapping.
    delete areaSegment;
    moduleNames.clear();
    controlBlock = cb;
    ringStart = reinterpret_cast<uint8_t*>(cb) + header;
    ringSize = ring;
    readOffset = 0;
    trackFrom(loadOffset(&cb->oldestOffset));
    areaSegment = segment;
    const uint8_t count = loadModuleCount(cb);
    for (uint8_t i = 0; i < count && i < kMaxModules; ++i) {
        char n[10];
        moduleName(cb, i, n);
        moduleNames[n] = i;
    }
    return true;
}

ModuleEntry* CKRLOGReaderImp::validEntry(uint8_t module) const {
    if (controlBlock == nullptr || module >= loadModuleCount(controlBlock) || module >= kMaxModules)
        return nullptr;
    return &controlBlock->modules[module];
}

uint8_t CKRLOGReaderImp::getModuleIndex(const char* name) {
    if (name == nullptr || *name == '\0') return KRLOG_NO_MODULE;
    auto it = moduleNames.find(name);
    return it == moduleNames.end() ? KRLOG_NO_MODULE : it->second;
}

bool CKRLOGReaderImp::setModuleEnable(uint8_t module, uint8_t value) {
    ModuleEntry* e = validEntry(module);
    if (e == nullptr) return false;
    storeByte(&e->enabled, value);
    return true;
}

uint8_t CKRLOGReaderImp::getModuleEnable(uint8_t module) {
    ModuleEntry* e = validEntry(module);
    return e == nullptr ? 0 : loadByte(&e->enabled);
}

bool CKRLOGReaderImp::setAllModuleLevel(uint8_t level) {
    if (controlBlock == nullptr) return false;
    const uint8_t count = loadModuleCount(controlBlock);
    for (uint32_t i = 0; i < count && i < kMaxModules; ++i) storeByte(&controlBlock->modules[i].level, level);
    return true;
}

bool CKRLOGReaderImp::setModuleLevel(uint8_t module, uint8_t level) {
    ModuleEntry* e = validEntry(module);
    if (e == nullptr) return false;
    storeByte(&e->level, level);
    return true;
}

uint8_t CKRLOGReaderImp::getModuleLevel(uint8_t module) {
    ModuleEntry* e = validEntry(module);
    return e == nullptr ? 6 : loadByte(&e->level);
}

uint32_t CKRLOGReaderImp::getRingSize() { return controlBlock == nullptr ? 0 : ringSize; }

void CKRLOGReaderImp::seekToNewest() {
    if (controlBlock == nullptr) return;
    uint32_t w = loadOffset(&controlBlock->writeOffset);
    readOffset = w < ringSize ? w : 0;
    trackFrom(loadOffset(&controlBlock->oldestOffset));
}

void CKRLOGReaderImp::seekToOldest() {
    if (controlBlock == nullptr) return;
    uint32_t o = loadOffset(&controlBlock->oldestOffset);
    readOffset = o < ringSize ? o : 0;
    trackFrom(o);
}

ModuleEntry* CKRLOGReaderImp::getModuleEntry(uint8_t module) {
    if (controlBlock == nullptr || module >= kMaxModules) return nullptr;
    return &controlBlock->modules[module];
}

int formatReaderLine(char* buf, size_t cap, const LogControlBlock* cb, uint8_t module, uint8_t level,
                     uint32_t millis, const char* text, uint32_t length) {
    char name[10];
    moduleName(cb, module, name);
    // Unsigned arithmetic: a damaged start time must not overflow.
    const uint64_t seconds = static_cast<uint64_t>(cb->startTime) + millis / 1000u;
    KRCalendarTime t{};
    if (!toLocalCalendar(static_cast<int64_t>(seconds), &t)) t = KRCalendarTime{};
    return snprintf(buf, cap, "[%s %s %02u-%02u %02u:%02u:%02u.%03u] %.*s", levelNames[level < 6 ? level : 0],
                    name, t.month, t.day, t.hour, t.minute, t.second, millis % 1000u, static_cast<int>(length),
                    text);
}

uint32_t CKRLOGReaderImp::nextOffset(uint32_t offset, uint32_t length) const {
    uint32_t next = offset + length + kRingRecordOverhead;
    return next + kRingSlack >= ringSize ? 0 : next;
}

bool CKRLOGReaderImp::plausibleRecordAt(uint32_t offset, uint32_t write, uint8_t moduleCount) const {
    if (offset == write) return true;
    uint8_t head[ringrec::kText];
    sharedCopyOut(head, ringStart + offset, ringrec::kText);
    const uint32_t end = offset + ringrec::kText + head[ringrec::kLength];
    if (end >= ringSize || head[ringrec::kLevel] > 5 || head[ringrec::kModule] >= moduleCount) return false;
    uint8_t terminator = 1;
    sharedCopyOut(&terminator, ringStart + end, 1);
    return terminator == 0;
}

uint32_t CKRLOGReaderImp::ringDistance(uint32_t from, uint32_t to) const {
    return to >= from ? to - from : to + (ringSize - from);
}

void CKRLOGReaderImp::trackFrom(uint32_t oldest) {
    lastOldest = oldest < ringSize ? oldest : 0;
    evictedTotal = 0;
    readTotal = ringDistance(lastOldest, readOffset);
}

bool CKRLOGReaderImp::notEvicted(uint32_t oldest) {
    // Offsets alone cannot tell laps apart: a reader lapped by the host can find
    // its position inside the retained range again. Summing how far the oldest
    // record has moved since the last look, and comparing that with how far
    // this reader has moved, can, as long as the host writes less than a whole
    // ring between two looks.
    evictedTotal += ringDistance(lastOldest, oldest);
    lastOldest = oldest;
    return evictedTotal <= readTotal;
}

bool CKRLOGReaderImp::readNext(char* buffer, uint32_t capacity) {
    if (controlBlock == nullptr || buffer == nullptr || capacity == 0) return false;
    if (ringSize <= kRingSlack) return true;

    const uint32_t w = loadOffset(&controlBlock->writeOffset);
    const uint32_t o = loadOffset(&controlBlock->oldestOffset);
    if (w >= ringSize || o >= ringSize || readOffset >= ringSize) return false;
    // No record starts in the slack zone; a position there (from a damaged
    // oldest offset) would read past the ring's end.
    if (static_cast<uint64_t>(readOffset) + kRingSlack >= ringSize) return false;
    // Passed by the oldest record since the last look: overwritten.
    if (!notEvicted(o)) return false;
    // At the write offset there is nothing new yet; this also keeps a reader
    // that followed a wrap from taking the previous lap's record at 0 for new.
    if (readOffset == w) return true;
    // Outside the retained records: the host has overwritten this place.
    if (!retained(readOffset, o, w)) return false;

    uint8_t rec[kMaxRingRecord];
    const uint8_t* r = ringStart + readOffset;
    sharedCopyOut(rec, r, ringrec::kText);
    const uint32_t length = rec[ringrec::kLength];
    if (static_cast<uint64_t>(readOffset) + ringrec::kText + length + 1 > ringSize) return false;
    sharedCopyOut(rec + ringrec::kText, r + ringrec::kText, length + 1);
    if (copyHook != nullptr) copyHook(copyHookArg);
    // The copy is good only if the place was still retained after it.
    sharedFenceAcquire();
    const uint32_t w2 = loadOffset(&controlBlock->writeOffset);
    const uint32_t o2 = loadOffset(&controlBlock->oldestOffset);
    if (w2 >= ringSize || o2 >= ringSize || !notEvicted(o2) || !retained(readOffset, o2, w2)) return false;

    const uint8_t level = rec[ringrec::kLevel];
    if (level > 5) return false;
    // The host hands out an index only after publishing the count that covers it.
    const uint8_t moduleCount = loadModuleCount(controlBlock);
    if (rec[ringrec::kModule] >= moduleCount) return false;
    const char* text = reinterpret_cast<const char*>(rec + ringrec::kText);
    if (rec[ringrec::kText + length] != 0 || memchr(text, 0, length) != nullptr) return false;
    // An empty record has little to validate: the record behind it must look
    // like one too (or be where the host writes next).
    if (length == 0 && !plausibleRecordAt(nextOffset(readOffset, 0), w2, moduleCount)) return false;
    const uint32_t millis = static_cast<uint32_t>(rec[ringrec::kMillis]) |
                            static_cast<uint32_t>(rec[ringrec::kMillis + 1]) << 8 |
                            static_cast<uint32_t>(rec[ringrec::kMillis + 2]) << 16 |
                            static_cast<uint32_t>(rec[ringrec::kMillis + 3]) << 24;

    char line[300];
    int n = formatReaderLine(line, sizeof(line), controlBlock, rec[ringrec::kModule], level, millis, text, length);
    if (n < 0) return false;
    // Bounded copy: padded with zeros when it fits, cut without a terminator when not.
    const size_t len = static_cast<size_t>(n);
    if (len < capacity) {
        std::memcpy(buffer, line, len);
        std::memset(buffer + len, 0, capacity - len);
    } else {
        std::memcpy(buffer, line, capacity);
    }

    const uint32_t from = readOffset;
    readOffset = nextOffset(readOffset, length);
    readTotal += ringDistance(from, readOffset);
    return true;
}
