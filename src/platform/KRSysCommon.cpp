// The platform helpers whose definitions are the same on every system.
#include "platform/KRPlatform.h"

#include <cstdio>

namespace {
// Ticks of 100 ns from 1601-01-01 to 1970-01-01.
constexpr uint64_t kEpochTicks = 116444736000000000ULL;
} // namespace

// For example, 15000000 ticks past the 1970 epoch give 1 second and 500000 microseconds. What is
// below a microsecond is cut off.
int timeValueFromTicks(uint64_t ticks, TimeValue* out) {
    if (out == nullptr || ticks < kEpochTicks) return -1;
    uint64_t rest = ticks - kEpochTicks;
    out->seconds = static_cast<int32_t>(static_cast<uint32_t>(rest / 10000000ULL));
    out->microseconds = static_cast<int32_t>((rest / 10ULL) % 1000000ULL);
    return 0;
}

int getCurrentTime(TimeValue* out) {
    if (out == nullptr) return -1;
    return timeValueFromTicks(systemTimeTicks(), out);
}

std::string exeNameFromPath(const std::string& path) { return exeBaseName(path.empty() ? "MainLog" : path); }

std::string getExeName() { return exeNameFromPath(getExePath()); }

std::string formatProcessId(uint32_t processId) {
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "%06u", static_cast<unsigned>(processId));
    return buffer;
}

std::string getProcessIdString() { return formatProcessId(currentProcessId()); }

// deadlineMs is a point on the krMonotonicMicroseconds clock, in milliseconds, not a duration. The
// lock is tried before the clock is read, so a deadline already past still gets one attempt. After
// true the caller holds the mutex and must unlock it.
bool CKRMutex::lockBefore(int64_t deadlineMs) {
    while (!tryLock()) {
        if (krMonotonicMicroseconds() / 1000 >= deadlineMs) return false;
        krSleepMilliseconds(1);
    }
    return true;
}
