/*
 * Copies module entries out of a host's shared table, patches single bytes in it, and formats
 * sizes and table rows for display. Rows are built from a private copy that readEntry filled, so
 * formatting does not touch the shared area. A failed guarded copy sets areaFaulted, which nothing
 * here clears; an index the reader has no entry for also gives false, but leaves the flag alone.
 */
#include "KRToolModules.h"

#include <cstdio>

#include "KRToolText.h"

namespace {
// Scanned indices run from 0 to 254, so the casts to uint8_t in this scan cannot wrap.
constexpr uint32_t kMaxModules = 255;
}

bool areaFaulted = false;

bool readEntry(IKRLOGReader* reader, uint32_t index, ModuleEntry* out) {
    const ModuleEntry* e = reader->getModuleEntry(static_cast<uint8_t>(index));
    if (e == nullptr) return false;
    if (krlogReadArea(out, e, sizeof(*out)) != 1) {
        areaFaulted = true;
        return false;
    }
    return true;
}

bool writeEntryByte(IKRLOGReader* reader, uint32_t index, size_t offset, uint8_t value) {
    // The offset is not checked here: callers must keep it below sizeof(ModuleEntry).
    ModuleEntry* e = reader->getModuleEntry(static_cast<uint8_t>(index));
    if (e == nullptr) return false;
    if (krlogWriteArea(reinterpret_cast<uint8_t*>(e) + offset, &value, 1) != 1) {
        areaFaulted = true;
        return false;
    }
    return true;
}

// Entries in use have a name, or a level or switch the reader can see.
uint32_t moduleCount(IKRLOGReader* reader) {
    uint32_t n = 0;
    while (n < kMaxModules) {
        ModuleEntry e;
        // A fault ends the count as well, so only areaFaulted tells a short table from a failed
        // read.
        if (!readEntry(reader, n, &e)) break;
        const bool used = e.name[0] != '\0' || reader->getModuleLevel(static_cast<uint8_t>(n)) != 6 ||
                          reader->getModuleEnable(static_cast<uint8_t>(n)) != 0;
        // The count is the leading run of used entries: with 0, 1 and 3 in use and 2 free it is 2.
        if (!used) break;
        ++n;
    }
    return n;
}

std::string ringLabel(uint32_t bytes) {
    if (bytes == 0) return "none";
    char buf[48];
    // The unit is chosen before rounding, so 1048575 bytes still print as "ring 1024.0K".
    if (bytes >= (1u << 20))
        std::snprintf(buf, sizeof(buf), "ring %.1fM", bytes / 1048576.0);
    else
        std::snprintf(buf, sizeof(buf), "ring %.1fK", bytes / 1024.0);
    return buf;
}

std::string moduleTableHead() {
    char row[96];
    // These widths must stay equal to those in moduleTableRow, or the columns drift apart.
    std::snprintf(row, sizeof(row), "%5s  %-9s  %-5s  %-7s  %-9s  %s", "INDEX", "NAME", "LEVEL", "ENABLED",
                  "FILE-LINE", "THREAD-ID");
    return row;
}

std::string moduleTableRow(uint32_t index, const ModuleEntry& e) {
    char row[160];
    // The widths pad but do not cut, so a name lengthened by escapes pushes its row to the right.
    // The temporary strings live until the call ends, which keeps their c_str() pointers valid.
    std::snprintf(row, sizeof(row), "%5u  %-9s  %-5s  %-7s  %-9s  %s", index,
                  escapeForeign(boundedName(e.name, sizeof(e.name))).c_str(), levelLabel(e.level).c_str(),
                  e.enabled ? "yes" : "no", e.fileLine ? "yes" : "no", e.threadId ? "yes" : "no");
    return row;
}
