// Time, path, process and memory helpers of the platform layer.
// Everything above src/platform uses these declarations only; the POSIX
// definitions live in KRSysUtil.cpp and a Win32 build replaces that file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Wall-clock time: seconds since 1970-01-01 UTC and microseconds within the second.
struct TimeValue {
    int32_t seconds;
    int32_t microseconds;
};

// Converts a count of 100-nanosecond ticks since 1601-01-01 UTC into a TimeValue.
// Returns 0, or -1 (out untouched) for a null pointer or a tick count before 1970.
int timeValueFromTicks(uint64_t ticks, TimeValue* out);

// The system clock as 100-nanosecond ticks since 1601-01-01 UTC.
uint64_t systemTimeTicks();

// Fills `out` with the current time; 0 on success, -1 on failure (out untouched).
int getCurrentTime(TimeValue* out);

// Local calendar time of a count of seconds since 1970 (the caller's time zone).
struct KRCalendarTime {
    unsigned year, month, day, hour, minute, second; // month 1..12
};
bool toLocalCalendar(int64_t secondsSince1970, KRCalendarTime* out);

// Directory helpers. Paths use "/" as separator; a "\" is taken as one too.
bool isDirectory(std::string path);
void normalizeDirPath(std::string& path);
bool makeDirectories(std::string path);

// The directory (with trailing separator) of the file that contains `address`
// (a symbol of the library); "" when it cannot be found.
std::string getModuleDirectory(const void* address);
// Full path of the running executable; "" when it cannot be read.
std::string getExePath();
// The executable's base name without its last extension; "MainLog" when unknown.
std::string getExeName();
// The file name of an executable's path without its last extension: cut after
// the last "/", then before the last "." ("/opt/my.app.bin" gives "my.app").
// A backslash is an ordinary character in a Linux file name.
std::string exeBaseName(const std::string& path);
// getExeName for a given executable path: "MainLog" when the path is empty.
std::string exeNameFromPath(const std::string& path);
// The current process id, zero-padded to at least six digits.
std::string getProcessIdString();
// A process id as getProcessIdString writes it (4 gives "000004").
std::string formatProcessId(uint32_t processId);
uint32_t currentProcessId();
// The calling thread's id, cached per thread (no system call after the first).
uint32_t currentThreadId();
// Session id of a process; 0 when it cannot be read.
uint32_t sessionIdOf(uint32_t processId);
// Whether a process with this id exists now.
bool processExists(uint32_t processId);

// One write of the whole buffer to standard error (a debugger-output line).
void writeDebugChannel(const char* text, size_t length);

// Aligned allocation released with krAlignedFree.
void* krAlignedAlloc(size_t alignment, size_t size);
void krAlignedFree(void* p);
// Hands the heap's free memory back to the system. The C library keeps freed
// blocks that lie below a block still in use, so after a burst the process
// would otherwise stay at its peak size.
void krReleaseFreeHeap();

// Calls cleanup(value) when the calling thread ends, after its thread_local
// destructors have run (so also for state claimed by those destructors).
bool krAtLateThreadExit(void (*cleanup)(void*), void* value);

// True when floating-point conversions may be done without the C library:
// the thread's locale has "." as its decimal point and rounding is to nearest.
bool krPlainFloatEnvironment();

// Sleeps the calling thread.
void krSleepMilliseconds(uint32_t ms);
// Runs fn on a detached thread of its own with that name; false when none could be started.
bool krRunDetached(void (*fn)(), const char* name);
// Microseconds of a clock that only moves forward (not the wall clock).
int64_t krMonotonicMicroseconds();
