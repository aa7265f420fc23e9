// Exported housekeeping on the log areas of all hosts, for tools such as krlog.
#include "KRLog.h"

#include <string>
#include <vector>

#include <cstring>

#include "platform/KRShmPlatform.h"
#include "shm/KRHostArea.h"

namespace {
const char kAreaPrefix[] = "krlogbuffer";
}

extern "C" KRLOG_API int krlogReclaimAbandonedAreas(void (*onRemoved)(const char* path, void* context),
                                                    void* context) {
    const std::vector<std::string> removed = reclaimAbandonedSegments(kAreaPrefix);
    if (onRemoved != nullptr)
        for (const std::string& path : removed) onRemoved(path.c_str(), context);
    return static_cast<int>(removed.size());
}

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
