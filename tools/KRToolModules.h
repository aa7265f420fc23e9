// A host's shared module table as krlog reads and changes it: every access
// goes through the library's guarded copies, because the area's owner can
// shrink the area while krlog reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "KRLog.h"

// Set when an access to the area faulted; the command reports it.
extern bool areaFaulted;

// A copy of module table entry `index`; false (and areaFaulted) when the
// area could not be read.
bool readEntry(IKRLOGReader* reader, uint32_t index, ModuleEntry* out);

// Stores one byte of entry `index` (a field at `offset` in it).
bool writeEntryByte(IKRLOGReader* reader, uint32_t index, size_t offset, uint8_t value);

// Number of modules in the attached table.
uint32_t moduleCount(IKRLOGReader* reader);

// "ring 20.0M", "ring 1020.5K", or "none" for a host without a ring.
std::string ringLabel(uint32_t bytes);

// The column heads and one row of `krlog modules`, without a line feed.
std::string moduleTableHead();
std::string moduleTableRow(uint32_t index, const ModuleEntry& entry);
