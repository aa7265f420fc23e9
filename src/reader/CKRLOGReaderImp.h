// The reader: attaches to another process's log area, controls its modules
// and reads its ring as text. The area is foreign memory: every value taken
// from it is checked against what was mapped before it is used.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "KRLog.h"
#include "shm/CKRSharedMemory.h"
#include "shm/KRLogArea.h"

class CKRLOGReaderImp : public IKRLOGReader {
public:
    CKRLOGReaderImp() = default;

    bool attach(uint32_t processId) override;
    uint8_t getModuleIndex(const char* name) override;
    bool setModuleEnable(uint8_t module, uint8_t value) override;
    uint8_t getModuleEnable(uint8_t module) override;
    bool setAllModuleLevel(uint8_t level) override;
    bool setModuleLevel(uint8_t module, uint8_t level) override;
    uint8_t getModuleLevel(uint8_t module) override;
    uint32_t getRingSize() override;
    void seekToNewest() override;
    void seekToOldest() override;
    bool readNext(char* buffer, uint32_t capacity) override;
    ModuleEntry* getModuleEntry(uint8_t module) override;
    virtual ~CKRLOGReaderImp();

    // Attaches to the area of `name` (as a host names it) owned by `ownerUid`.
    bool attachByName(const std::string& name, const char* session, KROwner ownerUid);
    // Maps the header through open(size), then the whole area its header gives.
    bool attachSegment(const std::function<CKRSharedMemory*(uint32_t size)>& open);
    // Attaches to an area already in memory (tests and fuzzing): `area` is the
    // control block followed by the ring, `size` bytes in all.
    bool attachMemory(uint8_t* area, uint64_t size);
    // The place of the next record, for a later run (false: none to name).
    bool tell(KRLogReadPosition* out) const;
    // To a place tell() gave for this same area, checked by walking the
    // records from the oldest one (false, unmoved, when it is not on that walk).
    bool seekTo(const KRLogReadPosition& at);
    uint32_t getReadOffset() const { return readOffset; }
    // Lap of the read position (meaningful while reading in exact mode).
    uint32_t getReadLap() const { return readLap; }
    // True while positions are kept with their lap (the writer keeps
    // wrapSequence and the last look at it was consistent).
    bool exactMode() const { return exact; }
    // Called between the copy of a record and the second look at the offsets,
    // so that tests can have the host overwrite the record at that moment.
    void setCopyHookForTest(void (*fn)(void*), void* arg) {
        copyHook = fn;
        copyHookArg = arg;
    }

    // W and O with the lap each belongs to, taken between two equal even
    // values of wrapSequence.
    struct RingView {
        uint32_t w, o;
        uint32_t wLap, oLap;
    };
    // A consistent look at the area's offsets; false when none came within
    // a bounded number of tries (a wrap being published, or a stuck sequence).
    static bool takeView(const LogControlBlock* cb, RingView* v);

private:
    enum class ReadResult { Line, Nothing, Refused };

    // Runs body with every access to the attached mapping guarded: false
    // when the mapping faulted (the owner shrank the area).
    template <class Body> bool guarded(Body&& body) const;
    bool adopt(LogControlBlock* cb, uint64_t mappedSize, CKRSharedMemory* segment);
    // Chooses exact or offsets-only reading from a fresh look at the header.
    bool viewForSeek(RingView* v) const;
    ReadResult readExact(uint8_t* rec, uint32_t* nextOffset, uint32_t* nextLap);
    ReadResult readByOffsets(uint8_t* rec, uint32_t* nextOffset);
    ModuleEntry* validEntry(uint8_t module) const;
    uint32_t ringDistance(uint32_t from, uint32_t to) const;
    // Where the record after one of `length` text bytes at `offset` begins.
    uint32_t nextOffset(uint32_t offset, uint32_t length) const;
    bool plausibleRecordAt(uint32_t offset, uint32_t write, uint8_t moduleCount) const;
    // Starts counting how far the oldest record and this reader move.
    void trackFrom(uint32_t oldest);
    // Takes a new look at the oldest offset; false when it has passed this reader.
    bool notEvicted(uint32_t oldest);

    std::map<std::string, uint8_t> moduleNames;
    LogControlBlock* controlBlock = nullptr;
    uint8_t* ringStart = nullptr;
    uint32_t ringSize = 0;
    uint32_t readOffset = 0;
    int64_t areaStart = 0; // the header's start time, read once at attach
    CKRSharedMemory* areaSegment = nullptr;
    uint64_t mappedSize = 0; // bytes mapped from controlBlock on
    bool exact = false;
    uint32_t readLap = 0;
    uint32_t lastOldest = 0;   // oldest offset at the last look
    uint64_t evictedTotal = 0; // how far the oldest record moved since tracking began
    uint64_t readTotal = 0;    // how far this reader's position is from where tracking began
    void (*copyHook)(void*) = nullptr;
    void* copyHookArg = nullptr;
};

// Formats the line of a validated ring record into buf (at most 293 bytes with the zero).
int formatReaderLine(char* buf, size_t cap, int64_t startTime, const char* moduleName, uint8_t level,
                     uint32_t millis, const char* text, uint32_t length);
