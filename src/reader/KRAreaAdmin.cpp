// Exported housekeeping on the log areas of all hosts, for tools such as krlog.
#include "KRLog.h"

#include <string>
#include <vector>

#include <cstring>

#include "platform/KRPlatform.h"
#include "shm/KRHostArea.h"
#include "shm/KRLogArea.h"

namespace {
const char kAreaPrefix[] = "krlogbuffer";
}

// All removals are done before the first callback, so a callback cannot stop one. Each path points
// into a local vector and is valid only during its call.
extern "C" KRLOG_API int krlogReclaimAbandonedAreas(void (*onRemoved)(const char* path, void* context),
                                                    void* context) {
    const std::vector<std::string> removed = reclaimAbandonedSegments(kAreaPrefix);
    if (onRemoved != nullptr)
        for (const std::string& path : removed) onRemoved(path.c_str(), context);
    return static_cast<int>(removed.size());
}

// Returns 0 for a running host's area, 3 for one an ended process left, 1 for no process and 2 for
// no area. The path is written only for 0 and 3, cut to capacity - 1 characters.
extern "C" KRLOG_API int krlogFindArea(uint32_t processId, char* path, size_t capacity) {
    KRAreaLocation where;
    int result = 0;
    switch (findHostArea(processId, &where)) {
    case KRAreaLookup::NoProcess: return 1;
    case KRAreaLookup::NoArea: return 2;
    case KRAreaLookup::Ended: result = 3; break;
    case KRAreaLookup::Found: break;
    }
    if (path != nullptr && capacity > 0) {
        std::strncpy(path, where.path.c_str(), capacity - 1);
        path[capacity - 1] = '\0';
    }
    return result;
}

// The guard covers only the area side; `to` must be valid memory of the caller. After a fault the
// result is 0, though the bytes before it may already be copied.
extern "C" KRLOG_API int krlogReadArea(void* to, const void* areaBytes, unsigned long length) {
    if (length == 0) return 1;
    if (to == nullptr || areaBytes == nullptr) return 0;
    const uint8_t* src = static_cast<const uint8_t*>(areaBytes);
    uint8_t* dst = static_cast<uint8_t*>(to);
    return krGuarded(src, length, [&] {
        for (unsigned long i = 0; i < length; ++i) dst[i] = loadByte(src + i);
    }) ? 1 : 0;
}

// Here the guard is on the destination. A result of 0 can follow a partial write.
extern "C" KRLOG_API int krlogWriteArea(void* areaBytes, const void* from, unsigned long length) {
    if (length == 0) return 1;
    if (areaBytes == nullptr || from == nullptr) return 0;
    uint8_t* dst = static_cast<uint8_t*>(areaBytes);
    const uint8_t* src = static_cast<const uint8_t*>(from);
    return krGuarded(dst, length, [&] {
        for (unsigned long i = 0; i < length; ++i) storeByte(dst + i, src[i]);
    }) ? 1 : 0;
}
