// A host's log area in the shared memory namespace: creating one's own at
// start-up, and finding a running host's by its process id.
#pragma once

#include <cstdint>
#include <string>

#include "platform/KRPlatform.h"
#include "shm/CKRSharedMemory.h"

struct KRHostArea {
    CKRSharedMemory* segment = nullptr; // null: no area could be created at all
    uint32_t size = 0;                  // area size obtained: the size asked, a smaller one, or 3608
    std::string path;                   // e.g. /dev/shm/krlogbuffer001234 (on Win32 the designed name)
};

// Creates the area of process `processId`, never opening an existing object:
// the designed global name, then the session-local one, then names of last
// resort; halving the size while the system has no room for it, down to
// 65536 bytes, then a header without ring. Says on standard error what it
// had to give up. `size` is the whole area (header and ring).
// `baseName` is the lower-case name without form ("krlogbuffer001234").
KRHostArea createHostArea(const std::string& baseName, uint32_t size, KRShmAccess access);
// "krlogbuffer" and the process id with at least six digits.
std::string hostAreaBaseName(uint32_t processId);

// Removes the abandoned areas of the caller's own user that ended hosts
// left: those without a ring, and all but the `keepWithRing` newest (by the
// time their host was last seen alive) of those with one. Areas other
// processes still map, and other users' objects, stay.
void sweepEndedAreas(uint32_t keepWithRing);

// Found: the area of a running process. Ended: no such process, but an area
// it left, of the caller's own user.
enum class KRAreaLookup { Found, Ended, NoProcess, NoArea };
struct KRAreaLocation {
    std::string designedName; // to open, e.g. "Global\krlogbuffer001234"
    std::string path;
    KROwner ownerUid = 0;
    bool hostLocked = false; // its live host holds it (false: an earlier build's, or ended)
};
// The area of a running process: the designed names, then its names of last
// resort. Only a regular file of the user who runs the process with a valid
// header counts; one the process maps wins, then one a live host holds. For a
// process that has ended: the newest such area of the caller's own user.
KRAreaLookup findHostArea(uint32_t processId, KRAreaLocation* out);
