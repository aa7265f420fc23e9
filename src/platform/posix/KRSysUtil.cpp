// POSIX definitions of the time, path, process and memory helpers.
#include "platform/KRPlatform.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fenv.h>
#include <langinfo.h>
#include <pthread.h>
#include <sched.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
// Ticks of 100 ns from 1601-01-01 to 1970-01-01.
constexpr uint64_t kEpochTicks = 116444736000000000ULL;
} // namespace

// Returns 100 ns ticks since 1601, or 0 if the clock cannot be read. One second after the start of
// 1970 gives kEpochTicks + 10000000.
uint64_t systemTimeTicks() {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    // A clock before 1970 gives a negative tv_sec; keep the arithmetic signed until the end.
    int64_t ticks = static_cast<int64_t>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100 +
                    static_cast<int64_t>(kEpochTicks);
    return ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
}

bool toLocalCalendar(int64_t secondsSince1970, KRCalendarTime* out) {
    if (out == nullptr) return false;
    time_t t = static_cast<time_t>(secondsSince1970);
    // Where time_t is narrower than 64 bits, the cast drops high bits; the round trip finds that
    // and refuses the value.
    if (static_cast<int64_t>(t) != secondsSince1970) return false;
    struct tm tmv;
    if (localtime_r(&t, &tmv) == nullptr) return false;
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 1.
    out->year = static_cast<unsigned>(tmv.tm_year + 1900);
    out->month = static_cast<unsigned>(tmv.tm_mon + 1);
    out->day = static_cast<unsigned>(tmv.tm_mday);
    out->hour = static_cast<unsigned>(tmv.tm_hour);
    out->minute = static_cast<unsigned>(tmv.tm_min);
    out->second = static_cast<unsigned>(tmv.tm_sec);
    return true;
}

bool isDirectory(std::string path) {
    if (path.empty()) return false;
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void normalizeDirPath(std::string& path) {
    // An empty path stays empty: adding a slash would turn it into the root directory.
    if (path.empty()) return;
    for (char& c : path)
        if (c == '\\') c = '/';
    if (path.back() != '/') path.push_back('/');
}

// Creates each missing level from the left. "a/b" is first normalized to "a/b/", so the prefixes
// tried are "a" and "a/b"; without the closing slash the last level would be skipped. On failure,
// levels already made stay.
bool makeDirectories(std::string path) {
    if (path.empty()) return true;
    normalizeDirPath(path);
    size_t pos = path.find('/');
    while (pos != std::string::npos) {
        std::string prefix = path.substr(0, pos);
        // A leading slash gives an empty prefix, which stands for the root and needs no creation.
        if (!prefix.empty() && !isDirectory(prefix)) {
            // Another thread or process may create the level at the same moment.
            if (mkdir(prefix.c_str(), 0777) != 0 && !(errno == EEXIST && isDirectory(prefix)))
                return false;
        }
        pos = path.find('/', pos + 1);
    }
    return true;
}

std::string getModuleDirectory(const void* address) {
    Dl_info info;
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
    std::string path = info.dli_fname;
    // dladdr reports the name the library was loaded by; make it absolute.
    if (!path.empty() && path[0] != '/') {
        // With a null buffer realpath allocates the result, which is why it is freed below. A
        // relative name is resolved against the current directory at the time of this call.
        char* real = realpath(path.c_str(), nullptr);
        if (real == nullptr) return "";
        path = real;
        free(real);
    }
    size_t pos = path.rfind('/');
    if (pos == std::string::npos || pos == 0) return "";
    // The closing slash is kept, so a file name can be appended directly.
    return path.substr(0, pos + 1);
}

std::string getExePath() {
    char buffer[4096];
    // readlink writes no terminator; the byte held back from its size leaves room for one.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return "";
    buffer[n] = '\0';
    return buffer;
}

// Only the last extension goes: "/opt/app.v2.bin" gives "app.v2". A name whose only dot comes
// first, such as ".profile", gives an empty string.
std::string exeBaseName(const std::string& path) {
    std::string name = path;
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) name = name.substr(0, dot);
    return name;
}

uint32_t currentProcessId() { return static_cast<uint32_t>(getpid()); }

namespace {
// gettid costs a system call; a thread's id never changes, so it is asked
// once. initial-exec: records with thread ids read it on every call.
__thread uint32_t cachedThreadId __attribute__((tls_model("initial-exec"))) = 0;
// A forked child's one thread has an id of its own, not its parent's.
void forgetThreadIdInChild() { cachedThreadId = 0; }
} // namespace

uint32_t currentThreadId() {
    // No thread has the id 0, so 0 can mean "not asked yet", both in a new thread and after the
    // fork handler has run.
    if (cachedThreadId == 0) [[unlikely]] {
        // A static local is initialized once even when threads race, so the fork handler is
        // registered a single time per process.
        static const bool hooked = pthread_atfork(nullptr, nullptr, forgetThreadIdInChild) == 0;
        (void)hooked;
        cachedThreadId = static_cast<uint32_t>(syscall(SYS_gettid));
    }
    return cachedThreadId;
}

uint32_t sessionIdOf(uint32_t processId) {
    // The id 0 asks getsid about the calling process; a failure is reported as 0.
    pid_t sid = getsid(static_cast<pid_t>(processId));
    return sid < 0 ? 0 : static_cast<uint32_t>(sid);
}

bool processExists(uint32_t processId) {
    if (processId == 0) return false;
    char path[32];
    snprintf(path, sizeof(path), "/proc/%u", processId);
    struct stat st;
    // A process that has ended but is not yet reaped still has its /proc entry and counts as
    // existing.
    return stat(path, &st) == 0;
}

// The debugger's channel is standard error here.
void krWriteDiagnostic(const char* text, size_t length) { writeDebugChannel(text, length); }

// A partial write goes on with the rest and an interrupted one is repeated. Any other failure
// drops the remaining text, with no report to the caller.
void writeDebugChannel(const char* text, size_t length) {
    // One write per line, so that lines of concurrent writers never interleave.
    while (length > 0) {
        ssize_t n = write(STDERR_FILENO, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// The alignment must be a power of two and a multiple of the pointer size, or the result is null.
// The memory is given back with krAlignedFree.
void* krAlignedAlloc(size_t alignment, size_t size) {
    void* p = nullptr;
    if (posix_memalign(&p, alignment, size) != 0) return nullptr;
    return p;
}

void krAlignedFree(void* p) { free(p); }

bool krPrefaultForWrite(void* address, size_t bytes) {
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23 // Linux 5.14; older kernels answer EINVAL
#endif
    if (address == nullptr || bytes == 0) return false;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // The range grows to whole pages, as madvise needs an aligned start. With 4096-byte pages,
    // address 5000 and 100 bytes give 4096 to 8192.
    const uintptr_t from = reinterpret_cast<uintptr_t>(address) & ~(page - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(address) + bytes + page - 1) & ~(page - 1);
    int rc;
    do {
        // Faults the pages in as if written, leaving their contents as they are.
        rc = madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

void krReleaseFreeHeap() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

namespace {

struct LateExit {
    void (*cleanup)(void*);
    void* value;
};

// Key destructors run after every thread_local destructor of the thread.
pthread_key_t lateExitKey;
pthread_once_t lateExitOnce = PTHREAD_ONCE_INIT;
bool lateExitKeyMade = false;

// The system sets the key's value to null before this call, so a cleanup that calls
// krAtLateThreadExit again can register a new record.
void runLateExit(void* p) {
    LateExit* e = static_cast<LateExit*>(p);
    e->cleanup(e->value);
    delete e;
}

void makeLateExitKey() { lateExitKeyMade = pthread_key_create(&lateExitKey, runLateExit) == 0; }

} // namespace

// Holds one cleanup per thread: while one is registered, a second call returns false. False also
// means that cleanup will not be run for this value.
bool krAtLateThreadExit(void (*cleanup)(void*), void* value) {
    pthread_once(&lateExitOnce, makeLateExitKey);
    if (!lateExitKeyMade || pthread_getspecific(lateExitKey) != nullptr) return false;
    LateExit* e = new (std::nothrow) LateExit{cleanup, value};
    if (e == nullptr) return false;
    // Once this succeeds the key owns the record and runLateExit deletes it; until then it must be
    // deleted here.
    if (pthread_setspecific(lateExitKey, e) != 0) {
        delete e;
        return false;
    }
    return true;
}

// True only if the locale's decimal point is exactly "." and rounding is to nearest; a locale that
// uses a comma gives false.
bool krPlainFloatEnvironment() {
    const char* radix = nl_langinfo(RADIXCHAR);
    return radix != nullptr && radix[0] == '.' && radix[1] == '\0' && fegetround() == FE_TONEAREST;
}

// Unaffected by setting the wall clock, which is why the deadlines of events and thread stops are
// built on it.
int64_t krMonotonicMicroseconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void krSleepMilliseconds(uint32_t ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // nanosleep stores the unslept time back in ts, so after a signal the loop sleeps only for the
    // remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void krNameCallingThread(const char* name) {
    // Linux takes at most 15 characters; a longer name is refused and the old one stays.
    if (name != nullptr) pthread_setname_np(pthread_self(), name);
}

namespace {
void* runDetachedBody(void* fn) {
    reinterpret_cast<void (*)()>(fn)();
    return nullptr;
}
} // namespace

bool krRunDetached(void (*fn)(), const char* name) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    // Created detached, the thread needs no join and its resources are freed when it ends.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attr, runDetachedBody, reinterpret_cast<void*>(fn)) == 0;
    if (started && name != nullptr) pthread_setname_np(thread, name);
    pthread_attr_destroy(&attr);
    return started;
}

// A backslash is an ordinary character in a POSIX file name.
std::string exeFileName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char kPlatformDefaultLogDir[] = "zuvavive/";
const char kPlatformLibraryFile[] = "libkrlog.so";
const int32_t kPlatformBufferMaxMegabytes = 1000;

void krPrepareConsole() {}

void krYieldThread() { sched_yield(); }

void krPinLibrary() {}

// Handlers run in the reverse order of their registration.
bool krAtProcessExit(void (*fn)()) { return std::atexit(fn) == 0; }
