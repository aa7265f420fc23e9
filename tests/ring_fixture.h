// A log area in ordinary memory: a control block followed by a ring, zero-filled,
// written with the real ring writer. Shared by the ring and reader tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/CKRLOGManagerImp.h"
#include "shm/KRLogArea.h"

namespace krtest {

class LocalArea {
public:
    explicit LocalArea(uint32_t ringBytes, int64_t start = 1700000000)
        : mem(kHeaderSize + ringBytes, 0), startTime(start) {
        cb()->magic = kLogAreaMagic;
        cb()->headerSize = kHeaderSize;
        cb()->ringSize = ringBytes;
        cb()->startTime = start;
        cb()->ringFormat = kRingFormatSequenced; // as the manager sets up every area
    }

    LogControlBlock* cb() { return reinterpret_cast<LogControlBlock*>(mem.data()); }
    uint8_t* ring() { return mem.data() + kHeaderSize; }
    uint8_t* data() { return mem.data(); }
    uint64_t size() const { return mem.size(); }
    uint32_t ringSize() const { return static_cast<uint32_t>(mem.size() - kHeaderSize); }
    uint32_t w() { return cb()->writeOffset; }
    uint32_t o() { return cb()->oldestOffset; }

    // Adds a module table entry the way the registry does.
    uint8_t addModule(const char* name, uint8_t level = 0) {
        uint8_t i = cb()->moduleCount;
        std::memcpy(cb()->modules[i].name, name, strnlen(name, 9));
        cb()->modules[i].level = level;
        cb()->modules[i].enabled = 1;
        cb()->moduleCount = static_cast<uint8_t>(i + 1);
        return i;
    }

    // Appends a record stamped `ms` milliseconds after startTime (ms may be negative).
    void append(const std::string& text, uint8_t module = 0, uint8_t level = 2, int64_t ms = 0) {
        KRLogData rec{};
        rec.module = module;
        rec.level = level;
        int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
        int64_t rest = ms - secs * 1000;
        rec.seconds = static_cast<int32_t>(startTime + secs);
        rec.microseconds = static_cast<int32_t>(rest * 1000);
        rec.length = static_cast<uint32_t>(text.size());
        std::memcpy(rec.text, text.data(), text.size());
        appendRecord(rec);
    }

    // The real ring writer, started on the first record with the header's
    // ring size and start time as they are then.
    void appendRecord(const KRLogData& rec) {
        if (!writer.active()) writer.start(cb(), ringSize(), cb()->startTime);
        writer.append(&rec);
    }
    CKRRingWriter& ringWriter() { return writer; }

private:
    std::vector<uint8_t> mem;
    int64_t startTime; // as set up, whatever the header says later
    CKRRingWriter writer;
};

} // namespace krtest
