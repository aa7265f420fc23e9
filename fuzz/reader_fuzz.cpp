// Fuzzes the reader with the bytes of a host's shared area.
//
// An input is either the area itself (control block, module table, offsets,
// ring), as a damaged or hostile host could leave it, or, when it starts with
// "WOPS", a script of ring-writer appends and reader calls on a fresh area of
// its own. On a raw area nobody writes: besides the sanitizers (no access
// outside the area or the caller's buffer), from attach, the oldest and the
// newest record the reader gives at most ringSize / 8 lines, none from the
// same place twice, then nothing new or false, and false again without
// moving. On a scripted area the writer is the real one, so the reader must
// hand out exactly the records that were appended, in order, while its
// position is retained, and false once the writer has lapped it, however
// often.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/CKRLOGManagerImp.h"
#include "reader/CKRLOGReaderImp.h"
#include "shm/KRLogArea.h"

namespace {

[[noreturn]] void fail(const char* what, int line) {
    fprintf(stderr, "reader_fuzz.cpp:%d: %s\n", line, what);
    abort();
}

#define CHECK(cond)                                                                    \
    do {                                                                               \
        if (!(cond)) fail(#cond, __LINE__); \
    } while (0)

constexpr uint8_t kFill = 0xA5;

// The caller's buffer, exactly `capacity` bytes on the heap so that a write past
// it is caught, refilled with a pattern before every call.
struct CallerBuffer {
    explicit CallerBuffer(uint32_t cap) : capacity(cap), bytes(static_cast<char*>(malloc(cap))) {}
    ~CallerBuffer() { free(bytes); }
    CallerBuffer(const CallerBuffer&) = delete;
    CallerBuffer& operator=(const CallerBuffer&) = delete;

    void refill() { memset(bytes, kFill, capacity); }
    bool untouched() const {
        for (uint32_t i = 0; i < capacity; ++i)
            if (static_cast<uint8_t>(bytes[i]) != kFill) return false;
        return true;
    }
    uint32_t capacity;
    char* bytes;
};

enum class ReadResult { Line, Idle, Invalid };

ReadResult readOne(CKRLOGReaderImp& reader, CallerBuffer& buf) {
    buf.refill();
    if (!reader.readNext(buf.bytes, buf.capacity)) {
        CHECK(buf.untouched());
        return ReadResult::Invalid;
    }
    if (buf.untouched()) return ReadResult::Idle;
    // A line always begins with its bracket; a full-size buffer holds all of it,
    // terminated and padded with zeros.
    CHECK(buf.bytes[0] == '[');
    if (buf.capacity >= 293) {
        const size_t n = strnlen(buf.bytes, buf.capacity);
        CHECK(n < buf.capacity && n <= 292);
        for (size_t i = n; i < buf.capacity; ++i) CHECK(buf.bytes[i] == 0);
        bool known = false;
        for (const char* name : levelNames) known = known || memcmp(buf.bytes + 1, name, 5) == 0;
        CHECK(known);
    }
    return ReadResult::Line;
}

// ---- raw areas ----

void checkUnattached(CKRLOGReaderImp& reader) {
    char b[4] = {1, 2, 3, 4};
    CHECK(!reader.readNext(b, sizeof(b)));
    CHECK(b[0] == 1 && b[3] == 4);
    CHECK(reader.getModuleIndex("Main") == KRLOG_NO_MODULE);
    CHECK(reader.getModuleLevel(0) == 6);
    CHECK(reader.getModuleEnable(0) == 0);
    CHECK(reader.getRingSize() == 0);
    CHECK(reader.getModuleEntry(0) == nullptr);
    CHECK(!reader.setModuleLevel(0, 1));
    CHECK(!reader.setAllModuleLevel(1));
}

// Reads on from the current position until the reader answers anything but
// a line. Nobody writes this area, so: at most ringSize / 8 lines, no place
// read twice, and a refusal repeats without moving.
void readStatic(CKRLOGReaderImp& reader, CallerBuffer& buf, uint32_t ringSize) {
    std::vector<bool> seen(ringSize, false);
    uint32_t lines = 0;
    for (;;) {
        const uint32_t before = reader.getReadOffset();
        const ReadResult r = readOne(reader, buf);
        const uint32_t after = reader.getReadOffset();
        if (ringSize > 0) CHECK(after < ringSize);
        if (r == ReadResult::Line) {
            CHECK(before < ringSize && !seen[before]);
            seen[before] = true;
            CHECK(++lines <= ringSize / 8);
            continue;
        }
        CHECK(after == before);
        if (r == ReadResult::Invalid) {
            CHECK(readOne(reader, buf) == ReadResult::Invalid);
            CHECK(reader.getReadOffset() == before);
        }
        return;
    }
}

void fuzzRawArea(const uint8_t* data, size_t size) {
    // A host's segment ends where its header says the ring ends, so the copy
    // does too (when the input is that long): a read past the ring is caught,
    // not just one past the input.
    if (size >= kHeaderSize) {
        uint32_t header = 0, ring = 0;
        memcpy(&header, data + offsetof(LogControlBlock, headerSize), 4);
        memcpy(&ring, data + offsetof(LogControlBlock, ringSize), 4);
        const uint64_t end = static_cast<uint64_t>(header) + ring;
        if (header >= kHeaderSize && end <= size) size = static_cast<size_t>(end);
    }
    uint8_t* area = static_cast<uint8_t*>(malloc(size == 0 ? 1 : size));
    if (size != 0) memcpy(area, data, size);

    // Offsets just short of the ring's end are where reads overrun, and a blind
    // mutation rarely hits them: two reserved header bytes (0 in a real
    // area, read by nobody) can put the oldest and the write offset there.
    if (size >= kHeaderSize) {
        LogControlBlock* h = reinterpret_cast<LogControlBlock*>(area);
        const uint32_t ring = h->ringSize;
        if (h->reserved1 != 0 && ring > 8) h->oldestOffset = ring - 1 - h->reserved1 % 8;
        if (h->reserved2 != 0 && ring > 8) h->writeOffset = ring - 1 - h->reserved2 % 8;
    }

    CKRLOGReaderImp reader;
    checkUnattached(reader);
    if (!reader.attachMemory(area, size)) {
        checkUnattached(reader);
        free(area);
        return;
    }
    CHECK(size >= kHeaderSize);
    const LogControlBlock* cb = reinterpret_cast<const LogControlBlock*>(area);
    const uint32_t ringSize = reader.getRingSize();
    CHECK(static_cast<uint64_t>(cb->headerSize) + ringSize <= size);

    // Lookups by name: an index found must name an entry of that name.
    std::vector<std::string> names = {"Main", "", "Net", "LongModuleName", std::string(9, 'x')};
    for (uint32_t i = 0; i < 4 && i < cb->moduleCount; ++i) names.emplace_back(cb->modules[i].name, strnlen(cb->modules[i].name, 10));
    for (const std::string& n : names) {
        const uint8_t idx = reader.getModuleIndex(n.c_str());
        if (idx == KRLOG_NO_MODULE) continue;
        CHECK(!n.empty() && n.size() <= 9 && idx < cb->moduleCount);
        CHECK(strncmp(cb->modules[idx].name, n.c_str(), 9) == 0);
    }
    // Module switches over every index: the table's bytes below the count, the
    // "none" answers above it.
    for (uint32_t i = 0; i < 256; ++i) {
        const uint8_t m = static_cast<uint8_t>(i);
        const uint8_t level = reader.getModuleLevel(m);
        const uint8_t enable = reader.getModuleEnable(m);
        if (i < cb->moduleCount) {
            CHECK(level == cb->modules[i].level && enable == cb->modules[i].enabled);
        } else {
            CHECK(level == 6 && enable == 0);
        }
        ModuleEntry* e = reader.getModuleEntry(m);
        if (i == 255) {
            CHECK(e == nullptr);
        } else {
            CHECK(reinterpret_cast<uint8_t*>(e) == area + offsetof(LogControlBlock, modules) + i * sizeof(ModuleEntry));
        }
    }

    for (uint32_t capacity : {1u, 10u, 293u}) {
        CallerBuffer buf(capacity);
        readStatic(reader, buf, ringSize); // from where attach put it
        reader.seekToOldest();
        readStatic(reader, buf, ringSize);
        reader.seekToNewest();
        readStatic(reader, buf, ringSize);
    }
    free(area);
}

// ---- scripted areas ----

constexpr int64_t kStart = 1700000000;
const char* const kModules[] = {"Main", "Net", "Disk", "LongModul"};

struct Appended {
    std::string text;
    uint8_t module;
    uint8_t level;
    uint32_t ms;
    uint32_t offset; // where the writer put it
};

std::string expectedLine(const Appended& a) {
    // The harness runs in UTC (see LLVMFuzzerInitialize), so gmtime is the reader's local time.
    time_t secs = static_cast<time_t>(kStart + a.ms / 1000);
    struct tm t;
    gmtime_r(&secs, &t);
    char line[320];
    snprintf(line, sizeof(line), "[%s %s %02d-%02d %02d:%02d:%02d.%03u] %s", levelNames[a.level], kModules[a.module],
             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, a.ms % 1000, a.text.c_str());
    return line;
}

class Script {
public:
    Script(uint32_t ringBytes) : mem(kHeaderSize + ringBytes, 0), ringSize(ringBytes) {
        cb()->magic = kLogAreaMagic;
        cb()->headerSize = kHeaderSize;
        cb()->ringSize = ringBytes;
        cb()->startTime = kStart;
        cb()->ringFormat = kRingFormatSequenced;
        for (uint8_t i = 0; i < 4; ++i) {
            strncpy(cb()->modules[i].name, kModules[i], 9);
            cb()->modules[i].enabled = 1;
        }
        cb()->moduleCount = 4;
        CHECK(reader.attachMemory(mem.data(), mem.size()));
    }

    void append(uint8_t length, uint8_t tag) {
        Appended a;
        a.module = static_cast<uint8_t>(all.size() % 4);
        a.level = static_cast<uint8_t>(tag % 6);
        a.ms = static_cast<uint32_t>(all.size() * 1237u + tag);
        for (uint32_t i = 0; i < length; ++i) a.text.push_back(static_cast<char>('a' + (i + all.size()) % 26));
        a.offset = cb()->writeOffset;
        KRLogData rec{};
        rec.module = a.module;
        rec.level = a.level;
        rec.seconds = static_cast<int32_t>(kStart + a.ms / 1000);
        rec.microseconds = static_cast<int32_t>((a.ms % 1000) * 1000);
        rec.length = length;
        memcpy(rec.text, a.text.data(), length);
        if (!writer.active()) CHECK(writer.start(cb(), ringSize, kStart));
        writer.append(&rec);
        all.push_back(a);
    }

    // Reads until idle. While the record at the reader's place is still
    // retained, the reader must give every record from there to the newest,
    // exactly and in order; once the host has given it up, however many laps
    // ago, the reader must refuse, and go on refusing until it seeks.
    void readUntilIdle() {
        const uint32_t p = reader.getReadOffset();
        if (next == all.size()) {
            CHECK(p == cb()->writeOffset);
            CHECK(readOne(reader, buf) == ReadResult::Idle);
            return;
        }
        CHECK(p == all[next].offset);
        if (next < oldestIndex()) {
            CHECK(readOne(reader, buf) == ReadResult::Invalid);
            CHECK(reader.getReadOffset() == p);
            return;
        }
        for (; next < all.size(); ++next) {
            CHECK(readOne(reader, buf) == ReadResult::Line);
            CHECK(expectedLine(all[next]) == buf.bytes);
        }
        CHECK(readOne(reader, buf) == ReadResult::Idle);
    }

    // Index of the oldest retained record: the newest one that starts at the
    // oldest offset (going back a whole lap would pass the write offset first).
    size_t oldestIndex() {
        const uint32_t o = cb()->oldestOffset;
        if (o == cb()->writeOffset) return all.size();
        size_t i = all.size();
        while (i > 0 && all[i - 1].offset != o) --i;
        CHECK(i > 0);
        return i - 1;
    }

    void seekOldest() {
        reader.seekToOldest();
        CHECK(reader.getReadOffset() == cb()->oldestOffset);
        next = oldestIndex();
        readUntilIdle();
    }

    void seekNewest() {
        reader.seekToNewest();
        CHECK(reader.getReadOffset() == cb()->writeOffset);
        next = all.size();
        CHECK(readOne(reader, buf) == ReadResult::Idle);
    }

private:
    LogControlBlock* cb() { return reinterpret_cast<LogControlBlock*>(mem.data()); }
    uint8_t* ring() { return mem.data() + kHeaderSize; }

    std::vector<uint8_t> mem;
    CKRRingWriter writer;
    uint32_t ringSize;
    CKRLOGReaderImp reader;
    CallerBuffer buf{293};
    std::vector<Appended> all;
    size_t next = 0; // index in `all` of the record at the reader's place
};

// "WOPS", two bytes of ring size, then operations: an append takes the op byte
// and a length byte; the others take one byte. Bytes past 3000 are ignored.
void fuzzScript(const uint8_t* data, size_t size) {
    if (size < 6) return;
    const uint32_t ringBytes = kMinRingSize + ((static_cast<uint32_t>(data[4]) | data[5] << 8) % 6000u);
    Script s(ringBytes);
    // A few laps of the largest ring are plenty; longer scripts only slow the fuzzer.
    const size_t end = size < 3000 ? size : 3000;
    for (size_t i = 6; i < end; ++i) {
        const uint8_t op = data[i];
        switch (op & 3) {
        case 0:
        case 1:
            if (i + 1 < end) s.append(data[++i], static_cast<uint8_t>(op >> 2));
            break;
        case 2: s.readUntilIdle(); break;
        case 3: (op & 4) ? s.seekNewest() : s.seekOldest(); break;
        }
    }
    s.readUntilIdle();
    s.seekOldest();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Deterministic lines and expected times that need no time zone file.
    setenv("TZ", "UTC", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 4 && memcmp(data, "WOPS", 4) == 0)
        fuzzScript(data, size);
    else
        fuzzRawArea(data, size);
    return 0;
}
