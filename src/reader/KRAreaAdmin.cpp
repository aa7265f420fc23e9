// Exported housekeeping on the log areas of all hosts, for tools such as krlog.
#include "KRLog.h"

#include <string>
#include <vector>

#include "platform/KRShmPlatform.h"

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
