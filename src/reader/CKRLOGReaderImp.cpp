#include "reader/CKRLOGReaderImp.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>

#include "core/CKRLOGManagerImp.h"
#include "platform/KRPlatform.h"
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

// Laps count wraps, wrapSequence / 2: 31 bits, compared modulo 2^31 so that
// a counter that wrapped round still orders nearby laps right.
constexpr uint32_t kLapMask = 0x7FFFFFFFu;
constexpr int kViewTries = 64;

int comparePosition(uint32_t lapA, uint32_t offA, uint32_t lapB, uint32_t offB) {
    const int32_t d = static_cast<int32_t>(((lapA - lapB) & kLapMask) << 1) >> 1;
    if (d != 0) return d < 0 ? -1 : 1;
    return offA < offB ? -1 : (offA > offB ? 1 : 0);
}

// Through a plain pointer: the field is aligned, though the packed struct
// does not say so (and the compiler would call out to a library otherwise).
inline uint32_t loadSequence(const LogControlBlock* cb, int order) {
    const uint32_t* p = &cb->wrapSequence;
    return __atomic_load_n(p, order);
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

extern "C" KRLOG_API IKRLOGReader* krlogCreateReader() { return new (std::nothrow) CKRLOGReaderImp(); }

extern "C" KRLOG_API void krlogDestroyReader(IKRLOGReader* reader) {
    // The shared reader lives as long as the process: code elsewhere may hold it.
    if (reader == nullptr || reader == readerInstance.load(std::memory_order_acquire)) return;
    delete static_cast<CKRLOGReaderImp*>(reader);
}

CKRLOGReaderImp::~CKRLOGReaderImp() { delete areaSegment; }

template <class Body> bool CKRLOGReaderImp::guarded(Body&& body) const {
    return krGuarded(controlBlock, static_cast<size_t>(mappedSize), body);
}

bool CKRLOGReaderImp::attachSegment(const std::function<CKRSharedMemory*(uint32_t size)>& open) {
    // The header first, to learn the whole area's size from it.
    CKRSharedMemory* probe = open(kHeaderSize);
    if (probe == nullptr) return false;
    const LogControlBlock* head = static_cast<const LogControlBlock*>(probe->getData());
    // The owner may shrink the area under the mapping at any moment.
    LogControlBlock copy{};
    const bool read = head != nullptr && krGuarded(head, kHeaderSize, [&] {
        sharedCopyOut(reinterpret_cast<uint8_t*>(&copy), reinterpret_cast<const uint8_t*>(head), 12);
    });
    if (!read || !headerUsable(&copy, kMaxAreaSize)) {
        delete probe;
        return false;
    }
    const uint64_t full = static_cast<uint64_t>(copy.headerSize) + copy.ringSize;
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

bool CKRLOGReaderImp::attachByName(const std::string& name, const char* session, KROwner ownerUid) {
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

bool CKRLOGReaderImp::takeView(const LogControlBlock* cb, RingView* v) {
    // A seqlock read: a wrap publishes O, the mark at 0 and W between an odd
    // and the next even value, so equal even values on both sides mean that
    // W and O belong to the lap wrapSequence / 2 (O to the one before when
    // it lies above W). W first: an O read after it is never older than it.
    for (int i = 0; i < kViewTries; ++i) {
        const uint32_t s1 = loadSequence(cb, __ATOMIC_ACQUIRE);
        const uint32_t w = loadOffset(&cb->writeOffset);
        const uint32_t o = loadOffset(&cb->oldestOffset);
#ifdef KRLOG_TSAN
        const uint32_t s2 = loadSequence(cb, __ATOMIC_SEQ_CST);
#else
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        const uint32_t s2 = loadSequence(cb, __ATOMIC_RELAXED);
#endif
        if (s1 != s2 || (s1 & 1u) != 0) continue;
        v->w = w;
        v->o = o;
        v->wLap = (s1 >> 1) & kLapMask;
        v->oLap = o <= w ? v->wLap : (v->wLap - 1) & kLapMask;
        return true;
    }
    return false;
}

bool CKRLOGReaderImp::viewForSeek(RingView* v) const {
    return loadByte(&controlBlock->ringFormat) == kRingFormatSequenced && takeView(controlBlock, v);
}

bool CKRLOGReaderImp::adopt(LogControlBlock* cb, uint64_t size, CKRSharedMemory* segment) {
    // The header and names are copied out under a guard; the sizes are read
    // once and a later change in the foreign header is never used.
    LogControlBlock copy{};
    RingView view{};
    bool haveView = false;
    const bool read = krGuarded(cb, static_cast<size_t>(size < kHeaderSize ? size : kHeaderSize), [&] {
        sharedCopyOut(reinterpret_cast<uint8_t*>(&copy), reinterpret_cast<const uint8_t*>(cb), kHeaderSize);
        copy.moduleCount = loadModuleCount(cb);
        haveView = copy.ringFormat == kRingFormatSequenced && takeView(cb, &view);
    });
    const uint32_t header = copy.headerSize;
    const uint32_t ring = copy.ringSize;
    if (!read || copy.magic != kLogAreaMagic || header < kHeaderSize ||
        static_cast<uint64_t>(header) + ring > size)
        return false;
    // The earlier attachment goes entirely: its names and its mapping.
    if (areaSegment != segment) delete areaSegment;
    moduleNames.clear();
    controlBlock = cb;
    mappedSize = size;
    ringStart = reinterpret_cast<uint8_t*>(cb) + header;
    ringSize = ring;
    readOffset = 0;
    exact = haveView;
    readLap = haveView ? view.wLap : 0;
    areaStart = copy.startTime;
    trackFrom(copy.oldestOffset);
    areaSegment = segment;
    for (uint32_t i = 0; i < copy.moduleCount && i < kMaxModules; ++i) {
        char n[10];
        moduleName(&copy, static_cast<uint8_t>(i), n);
        moduleNames[n] = static_cast<uint8_t>(i);
    }
    return true;
}

ModuleEntry* CKRLOGReaderImp::validEntry(uint8_t module) const {
    if (controlBlock == nullptr || module >= kMaxModules) return nullptr;
    uint8_t count = 0;
    if (!guarded([&] { count = loadModuleCount(controlBlock); }) || module >= count) return nullptr;
    return &controlBlock->modules[module];
}

uint8_t CKRLOGReaderImp::getModuleIndex(const char* name) {
    if (name == nullptr || *name == '\0') return KRLOG_NO_MODULE;
    auto it = moduleNames.find(name);
    return it == moduleNames.end() ? KRLOG_NO_MODULE : it->second;
}

bool CKRLOGReaderImp::setModuleEnable(uint8_t module, uint8_t value) {
    ModuleEntry* e = validEntry(module);
    return e != nullptr && guarded([&] { storeByte(&e->enabled, value); });
}

uint8_t CKRLOGReaderImp::getModuleEnable(uint8_t module) {
    ModuleEntry* e = validEntry(module);
    uint8_t v = 0;
    if (e == nullptr || !guarded([&] { v = loadByte(&e->enabled); })) return 0;
    return v;
}

bool CKRLOGReaderImp::setAllModuleLevel(uint8_t level) {
    if (controlBlock == nullptr) return false;
    return guarded([&] {
        const uint8_t count = loadModuleCount(controlBlock);
        for (uint32_t i = 0; i < count && i < kMaxModules; ++i) storeByte(&controlBlock->modules[i].level, level);
    });
}

bool CKRLOGReaderImp::setModuleLevel(uint8_t module, uint8_t level) {
    ModuleEntry* e = validEntry(module);
    return e != nullptr && guarded([&] { storeByte(&e->level, level); });
}

uint8_t CKRLOGReaderImp::getModuleLevel(uint8_t module) {
    ModuleEntry* e = validEntry(module);
    uint8_t v = 6;
    if (e == nullptr || !guarded([&] { v = loadByte(&e->level); })) return 6;
    return v;
}

uint32_t CKRLOGReaderImp::getRingSize() { return controlBlock == nullptr ? 0 : ringSize; }

void CKRLOGReaderImp::seekToNewest() {
    if (controlBlock == nullptr) return;
    RingView v{};
    bool haveView = false;
    uint32_t w = 0, o = 0;
    if (!guarded([&] {
            haveView = viewForSeek(&v);
            w = loadOffset(&controlBlock->writeOffset);
            o = loadOffset(&controlBlock->oldestOffset);
        }))
        return;
    exact = haveView;
    if (haveView) {
        w = v.w;
        o = v.o;
        readLap = v.wLap;
    }
    readOffset = w < ringSize ? w : 0;
    trackFrom(o);
}

void CKRLOGReaderImp::seekToOldest() {
    if (controlBlock == nullptr) return;
    RingView v{};
    bool haveView = false;
    uint32_t o = 0;
    if (!guarded([&] {
            haveView = viewForSeek(&v);
            o = loadOffset(&controlBlock->oldestOffset);
        }))
        return;
    exact = haveView;
    if (haveView) {
        o = v.o;
        readLap = v.oLap;
    }
    readOffset = o < ringSize ? o : 0;
    trackFrom(o);
}

ModuleEntry* CKRLOGReaderImp::getModuleEntry(uint8_t module) {
    if (controlBlock == nullptr || module >= kMaxModules) return nullptr;
    return &controlBlock->modules[module];
}

int formatReaderLine(char* buf, size_t cap, int64_t startTime, const char* name, uint8_t level, uint32_t millis,
                     const char* text, uint32_t length) {
    // Unsigned arithmetic: a damaged start time must not overflow.
    const uint64_t seconds = static_cast<uint64_t>(startTime) + millis / 1000u;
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

namespace {

// Is a ring offset one where a record may start: inside the ring and before
// the slack zone?
bool startsRecord(uint32_t offset, uint32_t ringSize) {
    return static_cast<uint64_t>(offset) + kRingSlack < ringSize;
}

// Text bytes, terminator, no zero inside, one of the six levels, a module
// the host has registered.
bool recordValid(const uint8_t* rec, uint8_t moduleCount) {
    const uint32_t length = rec[ringrec::kLength];
    if (rec[ringrec::kLevel] > 5 || rec[ringrec::kModule] >= moduleCount) return false;
    return rec[ringrec::kText + length] == 0 && memchr(rec + ringrec::kText, 0, length) == nullptr;
}

} // namespace

// Runs inside the guard: copies the record at the read position into rec.
CKRLOGReaderImp::ReadResult CKRLOGReaderImp::readExact(uint8_t* rec, uint32_t* next, uint32_t* nextLap) {
    RingView v;
    // No consistent look: a wrap is being published right now.
    if (!takeView(controlBlock, &v)) return ReadResult::Nothing;
    if (!startsRecord(v.w, ringSize) || !startsRecord(v.o, ringSize) || !startsRecord(readOffset, ringSize))
        return ReadResult::Refused;
    // Before the oldest record: overwritten, however many laps ago.
    if (comparePosition(readLap, readOffset, v.oLap, v.o) < 0) return ReadResult::Refused;
    const int toWrite = comparePosition(readLap, readOffset, v.wLap, v.w);
    if (toWrite == 0) return ReadResult::Nothing;
    if (toWrite > 0) return ReadResult::Refused; // beyond what was written: damage
    const uint8_t* r = ringStart + readOffset;
    sharedCopyOut(rec, r, ringrec::kText);
    const uint32_t length = rec[ringrec::kLength];
    const uint32_t end = readOffset + length + kRingRecordOverhead;
    // A record never holds the write offset inside it.
    if (readLap == v.wLap && v.w < end) return ReadResult::Refused;
    sharedCopyOut(rec + ringrec::kText, r + ringrec::kText, length + 1);
    if (copyHook != nullptr) copyHook(copyHookArg);
    // The copy is good only if the writer had not given the place up by its end.
    RingView after;
    if (!takeView(controlBlock, &after)) return ReadResult::Nothing;
    if (!startsRecord(after.o, ringSize) || comparePosition(readLap, readOffset, after.oLap, after.o) < 0)
        return ReadResult::Refused;
    if (!recordValid(rec, loadModuleCount(controlBlock))) return ReadResult::Refused;
    *next = end;
    *nextLap = readLap;
    if (static_cast<uint64_t>(end) + kRingSlack >= ringSize) {
        *next = 0;
        *nextLap = (readLap + 1) & kLapMask;
    }
    return ReadResult::Line;
}

// Runs inside the guard: the original layout, with the offsets alone.
CKRLOGReaderImp::ReadResult CKRLOGReaderImp::readByOffsets(uint8_t* rec, uint32_t* next) {
    const uint32_t w = loadOffset(&controlBlock->writeOffset);
    const uint32_t o = loadOffset(&controlBlock->oldestOffset);
    if (!startsRecord(w, ringSize) || !startsRecord(o, ringSize) || !startsRecord(readOffset, ringSize))
        return ReadResult::Refused;
    // Passed by the oldest record since the last look: overwritten.
    if (!notEvicted(o)) return ReadResult::Refused;
    // At the write offset there is nothing new yet; this also keeps a reader
    // that followed a wrap from taking the previous lap's record at 0 for new.
    if (readOffset == w) return ReadResult::Nothing;
    // Outside the retained records: the host has overwritten this place.
    if (!retained(readOffset, o, w)) return ReadResult::Refused;

    const uint8_t* r = ringStart + readOffset;
    sharedCopyOut(rec, r, ringrec::kText);
    const uint32_t length = rec[ringrec::kLength];
    const uint32_t end = readOffset + length + kRingRecordOverhead;
    // A record that would hold the write offset inside it is no record: a
    // chain of them could otherwise run round the ring without meeting it.
    if (readOffset < w && w < end) return ReadResult::Refused;
    sharedCopyOut(rec + ringrec::kText, r + ringrec::kText, length + 1);
    if (copyHook != nullptr) copyHook(copyHookArg);
    sharedFenceAcquire();
    const uint32_t w2 = loadOffset(&controlBlock->writeOffset);
    const uint32_t o2 = loadOffset(&controlBlock->oldestOffset);
    if (w2 >= ringSize || o2 >= ringSize || !notEvicted(o2) || !retained(readOffset, o2, w2))
        return ReadResult::Refused;
    // The host hands out an index only after publishing the count that covers it.
    const uint8_t moduleCount = loadModuleCount(controlBlock);
    if (!recordValid(rec, moduleCount)) return ReadResult::Refused;
    // An empty record has little to validate: the record behind it must look
    // like one too (or be where the host writes next).
    if (length == 0 && !plausibleRecordAt(nextOffset(readOffset, 0), w2, moduleCount)) return ReadResult::Refused;
    *next = nextOffset(readOffset, length);
    return ReadResult::Line;
}

bool CKRLOGReaderImp::readNext(char* buffer, uint32_t capacity) {
    if (controlBlock == nullptr || buffer == nullptr || capacity == 0) return false;
    if (ringSize <= kRingSlack) return true;

    uint8_t rec[kMaxRingRecord + 1];
    char name[10] = {0};
    int64_t startTime = 0;
    uint32_t next = 0, nextLap = readLap;
    ReadResult result = ReadResult::Refused;
    // Whatever the owner does to the area, a fault here only fails the call.
    const bool whole = guarded([&] {
        result = exact ? readExact(rec, &next, &nextLap) : readByOffsets(rec, &next);
        if (result != ReadResult::Line) return;
        moduleName(controlBlock, rec[ringrec::kModule], name);
        sharedCopyOut(reinterpret_cast<uint8_t*>(&startTime), reinterpret_cast<const uint8_t*>(&controlBlock->startTime),
                      sizeof(startTime));
    });
    if (!whole || result == ReadResult::Refused) return false;
    if (result == ReadResult::Nothing) return true;

    const uint32_t length = rec[ringrec::kLength];
    const uint32_t millis = static_cast<uint32_t>(rec[ringrec::kMillis]) |
                            static_cast<uint32_t>(rec[ringrec::kMillis + 1]) << 8 |
                            static_cast<uint32_t>(rec[ringrec::kMillis + 2]) << 16 |
                            static_cast<uint32_t>(rec[ringrec::kMillis + 3]) << 24;
    char line[300];
    const int n = formatReaderLine(line, sizeof(line), startTime, name, rec[ringrec::kLevel], millis,
                                   reinterpret_cast<const char*>(rec + ringrec::kText), length);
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
    readOffset = next;
    readLap = nextLap;
    if (!exact) readTotal += ringDistance(from, readOffset);
    return true;
}

bool CKRLOGReaderImp::tell(KRLogReadPosition* out) const {
    if (controlBlock == nullptr || !exact || out == nullptr) return false;
    out->areaStart = areaStart;
    out->ringSize = ringSize;
    out->lap = readLap;
    out->offset = readOffset;
    return true;
}

bool CKRLOGReaderImp::seekTo(const KRLogReadPosition& at) {
    if (controlBlock == nullptr || at.areaStart != areaStart || at.ringSize != ringSize || ringSize <= kRingSlack ||
        !startsRecord(at.offset, ringSize))
        return false;
    // The place comes from outside (a file of an earlier run): it counts only
    // if the chain of records from the oldest one meets it exactly, so that a
    // place inside a record's text is never read as a record.
    bool onChain = false;
    RingView v{};
    const bool whole = guarded([&] {
        if (!viewForSeek(&v) || !startsRecord(v.o, ringSize) || !startsRecord(v.w, ringSize)) return;
        const uint32_t lap = at.lap & kLapMask;
        if (comparePosition(lap, at.offset, v.oLap, v.o) < 0 || comparePosition(lap, at.offset, v.wLap, v.w) > 0)
            return;
        uint32_t p = v.o, pLap = v.oLap;
        // Each step moves on by at least a record's overhead: bounded by the ring.
        for (uint64_t walked = 0; walked <= ringSize; ) {
            const int c = comparePosition(pLap, p, lap, at.offset);
            if (c == 0) {
                onChain = true;
                break;
            }
            if (c > 0 || comparePosition(pLap, p, v.wLap, v.w) >= 0) break;
            uint8_t head[ringrec::kText];
            sharedCopyOut(head, ringStart + p, ringrec::kText);
            const uint32_t end = p + head[ringrec::kLength] + kRingRecordOverhead;
            walked += end - p;
            if (static_cast<uint64_t>(end) + kRingSlack >= ringSize) {
                p = 0;
                pLap = (pLap + 1) & kLapMask;
            } else {
                p = end;
            }
        }
        // The walk counts only if the host did not overwrite its start meanwhile.
        RingView after{};
        if (onChain && (!takeView(controlBlock, &after) || comparePosition(lap, at.offset, after.oLap, after.o) < 0))
            onChain = false;
    });
    if (!whole || !onChain) return false;
    exact = true;
    readLap = at.lap & kLapMask;
    readOffset = at.offset;
    trackFrom(v.o);
    return true;
}

extern "C" KRLOG_API int krlogReaderTell(IKRLOGReader* reader, KRLogReadPosition* out) {
    // Only the library's own readers: the class is the one every reader has.
    auto* r = dynamic_cast<CKRLOGReaderImp*>(reader);
    return r != nullptr && r->tell(out) ? 1 : 0;
}

extern "C" KRLOG_API int krlogReaderSeek(IKRLOGReader* reader, const KRLogReadPosition* at) {
    auto* r = dynamic_cast<CKRLOGReaderImp*>(reader);
    return r != nullptr && at != nullptr && r->seekTo(*at) ? 1 : 0;
}
