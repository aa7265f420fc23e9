// What KRLog needs of the operating system, in one interface: time, paths,
// processes, locks, events, threads, named shared memory, files in the log
// directory and guarded access to shared memory. Nothing here names a system
// type; posix/ and win32/ implement it file for file, and nothing above this
// layer includes a system header.
#pragma once

#include <atomic>
#if !defined(_WIN32)
#include <csetjmp>
#endif
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/KRCompiler.h"

// ======== time, paths, processes, memory ========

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
// The file name of a path: what follows its last separator ("/" on POSIX,
// "\" or "/" on Win32); the whole path when it has none.
std::string exeFileName(const std::string& path);
// The built-in `logdir`: "zuvavive/" (relative to the working directory) on
// POSIX, "c:\zuvavive\" on Win32.
extern const char kPlatformDefaultLogDir[];
// The library's file as users know it: "libkrlog.so", "KRLogLib.dll".
extern const char kPlatformLibraryFile[];
// The largest ring `buffer_max_size` may ask for, in megabytes: 1000 on POSIX;
// 256 on Win32, where a reader maps the whole area into a 32-bit address
// space and a larger view often finds no room.
extern const int32_t kPlatformBufferMaxMegabytes;
// Readies the process's console for the console appender: on POSIX nothing
// (standard output stays as the process has it); on Win32 a console is
// allocated only for a process without a standard output handle, so a
// redirect or pipe keeps working.
void krPrepareConsole();
// Keeps the library loaded until the process ends, whatever its host
// unloads: on POSIX it is linked never to be unloaded; on Win32 the DLL is
// pinned. Called once a manager exists.
void krPinLibrary();
// Calls fn at the process's normal end (return from main, exit), while its
// other threads still run. On Win32 the DLL's own exit list runs only once
// the system has ended every other thread, so fn is also put on the C
// runtime's list of the process; fn may then run twice.
bool krAtProcessExit(void (*fn)());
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
// One write of the whole buffer to standard error (a diagnostic line).
void krWriteDiagnostic(const char* text, size_t length);

// Aligned allocation released with krAlignedFree.
void* krAlignedAlloc(size_t alignment, size_t size);
void krAlignedFree(void* p);
// Hands the heap's free memory back to the system. The C library keeps freed
// blocks that lie below a block still in use, so after a burst the process
// would otherwise stay at its peak size.
void krReleaseFreeHeap();

// Maps the pages of [address, address + bytes) for writing now, in one call,
// so that the first store to each does not take a page fault of its own.
// Never raises a signal (a page past the end of a cut file fails the call).
// False when the pages could not all be mapped or the system cannot do it.
bool krPrefaultForWrite(void* address, size_t bytes);

// Calls cleanup(value) when the calling thread ends, after its thread_local
// destructors have run (so also for state claimed by those destructors).
bool krAtLateThreadExit(void (*cleanup)(void*), void* value);

// True when floating-point conversions may be done without the C library:
// the thread's locale has "." as its decimal point and rounding is to nearest.
bool krPlainFloatEnvironment();

// Sleeps the calling thread.
void krSleepMilliseconds(uint32_t ms);
// Leaves the rest of the time slice to another ready thread.
void krYieldThread();
// Runs fn on a detached thread of its own with that name; false when none could be started.
bool krRunDetached(void (*fn)(), const char* name);
// Names the calling thread for tools that list threads (at most 15
// characters are kept); nothing where the system has no such names.
void krNameCallingThread(const char* name);
// Microseconds of a clock that only moves forward (not the wall clock).
int64_t krMonotonicMicroseconds();

// ======== locks, events, threads ========

// Tells the CPU this is a busy-wait loop (saves power, leaves the core to a sibling).
inline void krCpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Asks for the cache line of p in a state that allows writing, without
// waiting for it: a line other cores write is then fetched once, not read
// first and claimed again by the write that follows.
inline void krPrefetchForWrite(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
    __asm__ volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p)));
#else
    __builtin_prefetch(p, 1, 3);
#endif
}

// Blocks while *word still holds `seen`, for at most timeoutMs milliseconds
// (0 or negative: no limit). May return early; the caller looks again.
void krWaitWhileEqual(std::atomic<uint32_t>* word, uint32_t seen, int32_t timeoutMs);
// Wakes every thread blocked in krWaitWhileEqual on word.
void krWakeWaiters(std::atomic<uint32_t>* word);

// Calls cleanup(value) when a thread ends, after its thread_local destructors.
// Armed from a thread's own exit code (a key destructor), it still runs, in
// the next round of key destructors. One value per thread and hook.
class CKRThreadExitHook {
public:
    explicit CKRThreadExitHook(void (*cleanup)(void*));
    CKRThreadExitHook(const CKRThreadExitHook&) = delete;
    CKRThreadExitHook& operator=(const CKRThreadExitHook&) = delete;
    // False when the hook could not be set for the calling thread.
    bool arm(void* value);

private:
    unsigned key = 0;
    bool made = false;
};

// Threads that reached a thread_local of the library after their end was
// handled (from another module's thread-end code) and whose memory for it is
// not yet freed: Win32 frees it once such a thread is gone. 0 on POSIX.
size_t krThreadEndLateRecordsForTest();

// Points the process's standard output at the null device, so that nothing
// (the C library's flush at exit above all) blocks on a stalled reader of it.
// A write already blocked on the old output stays blocked.
void krDetachStandardOutput();
// Drops what standard output's buffer holds without writing it (a child
// after fork, whose buffer holds lines its parent writes).
void krDiscardStandardOutputBuffer();
// Registers handlers run around fork(): before it, and after it in the
// parent and in the child.
bool krAtFork(void (*prepare)(), void (*parent)(), void (*child)());

// A recursive lock: the holder may lock it again and unlocks it as often.
class CKRMutex {
public:
    CKRMutex();
    virtual ~CKRMutex();
    CKRMutex(const CKRMutex&) = delete;
    CKRMutex& operator=(const CKRMutex&) = delete;
    void lock();
    void unlock();
    // False when another thread holds it.
    bool tryLock();
    // Takes it unless it is still held elsewhere at deadlineMs, a time of
    // krMonotonicMicroseconds() / 1000; false then, without it.
    bool lockBefore(int64_t deadlineMs);
    // In a child after fork: a thread of the parent may have held it, and
    // that thread does not exist here. Only while the child has one thread.
    void reinitAfterFork();

private:
    // The system's lock lives here (40 bytes covers a recursive pthread mutex
    // and a CRITICAL_SECTION on either word size).
    alignas(8) unsigned char lockStorage[40];
};

class CKRAutoLock {
public:
    explicit CKRAutoLock(CKRMutex& m) : held(&m) { held->lock(); }
    ~CKRAutoLock() { held->unlock(); }
    CKRAutoLock(const CKRAutoLock&) = delete;
    CKRAutoLock& operator=(const CKRAutoLock&) = delete;

private:
    CKRMutex* held;
};

// An unnamed auto-reset event. set() is a load when the event is already
// signalled and makes no system call while no thread is in wait(): the log
// call signals after every record, so it must stay cheap.
class CKREvent {
public:
    // Only unnamed events are supported; a name is ignored.
    explicit CKREvent(const char* name = nullptr);
    virtual ~CKREvent() = default;
    CKREvent(const CKREvent&) = delete;
    CKREvent& operator=(const CKREvent&) = delete;

    void set();
    // Not signalled, nobody waiting (a child after fork).
    void resetAfterFork() {
        state.store(0, std::memory_order_relaxed);
        waiters.store(0, std::memory_order_relaxed);
    }
    // Waits at most timeoutMs milliseconds; 0 or negative waits without limit.
    // True when the event was signalled (the signal is consumed).
    bool wait(int32_t timeoutMs) { return waitMicros(timeoutMs > 0 ? int64_t(timeoutMs) * 1000 : 0); }
    // The same in microseconds, for waits a fraction of a millisecond matters
    // to; where the system waits in milliseconds, the time is rounded to the
    // nearest of them.
    bool waitMicros(int64_t timeoutMicros);
    // False when the platform could not provide the event (then wait fails at once).
    bool isValid() const { return true; }

private:
    alignas(64) std::atomic<uint32_t> state{0}; // 1 = signalled
    std::atomic<uint32_t> waiters{0};           // threads blocked or about to block in wait()
};

// A joinable thread with a stop request. The body looks at isRunning().
class CKRThread {
public:
    CKRThread() = default;
    virtual ~CKRThread();
    CKRThread(const CKRThread&) = delete;
    CKRThread& operator=(const CKRThread&) = delete;

    virtual int32_t run() = 0;

    bool start();
    // Clears the running flag, signals the stop event and waits for the thread.
    // Safe to call from several threads at once; a second call returns at once.
    void stop();
    // As stop, waiting at most timeoutMs milliseconds: false when the thread
    // is still running then (it is left to run; nothing of it is released).
    bool stopWithin(int32_t timeoutMs);
    // Only clears the running flag; the body ends at its next look at it.
    void requestStop() { running.store(0, std::memory_order_release); }
    bool isRunning() const { return running.load(std::memory_order_acquire) != 0; }
    // Set by the thread itself right before its body returns.
    bool hasEnded() const { return ended.load(std::memory_order_acquire); }
    CKREvent* getStopEvent() { return stopEvent; }
    // In a child after fork, where the thread does not exist: forgets it, so
    // that the object can start a thread of the child's own.
    void forgetAfterFork();

private:
    friend struct KRThreadRunner; // the platform's start routine
    CKREvent* stopEvent = nullptr;
    std::atomic<uint8_t> running{0};
    void* threadHandle = nullptr; // the system's thread, owned by the layer
    std::atomic<bool> ended{false};
    CKRMutex stopMutex; // serialises concurrent stop calls
};

template <typename T>
class CKRThreadDele : public CKRThread {
public:
    using Method = int32_t (T::*)(int32_t);
    CKRThreadDele() = default;
    ~CKRThreadDele() override { stop(); }

    bool bindAndStart(T* obj, Method m, int32_t arg) {
        if (obj == nullptr) return false;
        argument = arg;
        object = obj;
        method = m;
        return start();
    }

    int32_t run() override {
        if (method != nullptr && object != nullptr) return (object->*method)(argument);
        return 0;
    }

private:
    T* object = nullptr;
    Method method = nullptr;
    int32_t argument = 0;
};

// ======== named shared memory ========

enum class KRShmAccess { User, Group, All };

// Who owns an object or runs a process, as the layer numbers owners: the
// user id on POSIX; on Win32 the number the layer gives each distinct SID it
// meets (equal numbers mean equal SIDs within the process; 0 is none).
using KROwner = uint32_t;

// Owner an opened object must have: the caller's own user, or a given uid.
constexpr int64_t kShmOwnerSelf = -1;

struct KRShmObject {
    intptr_t handle = -1; // the system's handle of the object (-1: none)
    void* view = nullptr;
    uint64_t viewSize = 0;
    bool created = false;
    // A host's object whose size is given only when it is reserved (Win32
    // fixes a section's size at its creation): its name and access till then.
    std::string pendingName;
    KRShmAccess pendingAccess = KRShmAccess::User;
};

// The platform's name for a designed object name ("" when it cannot be formed).
std::string shmPlatformName(const std::string& designedName);

// Opens an existing object; fails when it is owned by another user than
// requiredOwner or is being reclaimed.
bool shmOpenObject(const std::string& designedName, int64_t requiredOwner, KRShmObject* out);
// Creates a new object of `size` bytes with the given access; when another
// creator wins the race, opens that one (same owner rule as shmOpenObject).
bool shmCreateObject(const std::string& designedName, uint64_t size, KRShmAccess access, KRShmObject* out);
// Maps `size` bytes read-write; fails (no view) when the object is smaller.
bool shmMapObject(KRShmObject* obj, uint64_t size);
void shmUnmapObject(KRShmObject* obj);
void shmCloseObject(KRShmObject* obj);

// ---- a host's own area ----

enum class KRShmCreateResult { Created, Taken, Failed };
// Creates the object exclusively as the caller's live area: its mode set,
// the host lock (an open-file-description write lock on byte 0, held for
// the object's life in this process) and the shared "mapped" lock taken, and
// the name checked to still lead to it. Never opens an existing object.
// *error: the errno of a failure.
KRShmCreateResult shmCreateHostObject(const std::string& designedName, KRShmAccess access, KRShmObject* out,
                                      int* error);
// Tests only: refuse "Global\" names to hosts, as Windows does to a process
// without the privilege to create global objects (no effect on POSIX).
void krShmRefuseGlobalNamesForTest(bool refuse);
// Reserves `size` bytes of backing store for a created object, so that a
// full or small /dev/shm refuses here rather than with SIGBUS on a store
// later. On failure the object is empty again; returns 0 or the error.
int shmReserveObject(KRShmObject* obj, uint64_t size);
// Removes the name of an object the caller created (its mapping stays).
void shmRemoveName(const std::string& designedName);
// Removes the name only while it still leads to the caller's open object.
void shmRemoveNameIfSame(const std::string& designedName, const KRShmObject& obj);

enum class KRShmNameState { Missing, EndedOwn, Other };
// What holds a name: nothing, an ended area of the caller's own user (a
// regular file of that user with no host lock), or anything else.
KRShmNameState shmInspectName(const std::string& designedName);
// The object's path in the file system ("/dev/shm/..."); on Win32, where
// objects have none, its designed name.
std::string shmPathOf(const std::string& designedName);
// Where messages say a log area is made: "/dev/shm" on POSIX; on Win32 the
// section by its designed name ("section Global\krlogbuffer001234").
std::string shmAreaPlace(const std::string& designedName);
// Eight random hex digits for a name of last resort.
std::string shmRandomSuffix();

// A possible area of a process: a regular file of `ownerUid` under
// `platformName`, with its first bytes read (without mapping it).
struct KRShmCandidate {
    std::string platformName;
    std::string path;
    uint64_t size = 0;
    bool hostLocked = false;
    uint64_t inode = 0;
    int64_t modifiedNanos = 0;
    std::vector<uint8_t> head;
};
bool shmExamineCandidate(const std::string& platformName, KROwner ownerUid, size_t headBytes, KRShmCandidate* out);
enum class KRMapsAnswer { Maps, DoesNotMap, Unknown };
// Does the process map the shared memory object with this inode? Unknown
// when its mappings cannot be read (another user's process, no /proc).
KRMapsAnswer processMapsShmInode(uint32_t processId, uint64_t inode);

KROwner effectiveUserId();
// The user who runs a process (owner of its /proc entry).
bool processOwner(uint32_t processId, KROwner* uid);
// Name of a user id ("" when unknown).
std::string userName(KROwner uid);

// A log area found in the shared memory namespace.
struct KRShmSegmentInfo {
    std::string platformName; // e.g. "/krlogbuffer001234"; on Win32 the designed name
    std::string designedName; // the name to open it by, e.g. "Global\krlogbuffer001234"
    std::string path;         // e.g. "/dev/shm/krlogbuffer001234"
    uint32_t processId = 0;
    KROwner ownerUid = 0;
    uint64_t size = 0;
    bool sessionForm = false;
    uint32_t session = 0;
    bool suffixed = false; // "<prefix><pid>.<8 hex digits>": a name of last resort
};

// Every object whose name starts with `prefix` (lower case) followed by a
// process id (and, for names of last resort, "." and 8 hex digits).
std::vector<KRShmSegmentInfo> listShmSegments(const std::string& prefix);
// True when no host holds the object and no process maps it (and, for an
// object of an earlier build without host lock, its process is gone).
bool shmIsAbandoned(const KRShmSegmentInfo& info);
// Unlinks one object if it is abandoned (as shmIsAbandoned says); true when it went.
bool shmReclaimSegment(const KRShmSegmentInfo& info);
// Stamps the object's modification time with the present: "last seen alive".
void shmTouchObject(const KRShmObject& obj);
// Unlinks every abandoned object of `prefix` that the caller may remove; returns their paths.
std::vector<std::string> reclaimAbandonedSegments(const std::string& prefix);

// A process-shared auto-reset event reachable by name from other processes.
class CKRNamedEvent {
public:
    explicit CKRNamedEvent(const std::string& designedName, KRShmAccess access);
    ~CKRNamedEvent();
    CKRNamedEvent(const CKRNamedEvent&) = delete;
    CKRNamedEvent& operator=(const CKRNamedEvent&) = delete;
    bool isValid() const { return native != nullptr; }
    void set();
    bool wait(int32_t timeoutMs);

private:
    KRShmObject object;
    void* native = nullptr; // the event word or handle; null when none could be had
};

// ======== the log directory, settings file and environment ========

enum class KRReadResult { Ok, Missing, Failed };

// Reads a whole regular file. Missing: no such file; Failed: anything else
// (not a regular file, refused), with the reason in *reason. A FIFO or a
// directory at the name is refused before any byte is read.
KRReadResult krReadRegularFile(const std::string& path, std::string* content, std::string* reason);

// An environment variable, "" when unset; a set-user-ID or set-group-ID
// process sees none (the caller's environment is not to be trusted there).
std::string krSecureEnv(const char* name);

// Any owner is accepted.
constexpr int64_t kAnyOwner = -1;

struct KRFileOpen {
    enum Result { Opened, Created, Taken, Failed } result = Failed;
    intptr_t handle = -1; // Opened and Created: for appending, closed with krCloseLogFile
    std::string why;        // Taken: what is there ("a FIFO"); Failed: the reason
};

struct KROwnFile {
    std::string name;
    int64_t size = 0;
    int64_t mtimeSeconds = 0;
    int64_t mtimeNanoseconds = 0;
};

class KRDirHandle {
public:
    KRDirHandle() = default;
    ~KRDirHandle();
    KRDirHandle(const KRDirHandle&) = delete;
    KRDirHandle& operator=(const KRDirHandle&) = delete;

    // Opens `path` level by level from the working directory (or from "/").
    // With `create`, a missing level is made with mkdirat, opened without
    // following a link, and given `dirMode` whatever the umask. Existing
    // levels are used as they are. With requiredOwner not kAnyOwner, the
    // last level must belong to that user. On failure *what says what could
    // not be done to which level ("/x/y: cannot create (Permission denied)").
    bool open(const std::string& path, bool create, uint32_t dirMode, int64_t requiredOwner, std::string* what);
    void close();
    bool isOpen() const { return fd >= 0; }
    // The directory has been removed since it was opened (no links left).
    bool isRemoved() const;
    KROwner owner() const { return ownerId; }

    // Opens `name` for appending when it is a regular file of the effective
    // user with one link; creates it (mode `fileMode`, whatever the umask)
    // when missing. Anything else at the name is Taken and left untouched.
    // Never waits: a FIFO is not opened for writing.
    KRFileOpen openOwnFile(const std::string& name, uint32_t fileMode) const;
    // The regular files of the effective user with one link, for `accept`ed names.
    std::vector<KROwnFile> listOwnFiles(bool (*accept)(const std::string& name, const void* context),
                                        const void* context) const;
    bool removeFile(const std::string& name) const;

private:
    intptr_t fd = -1; // the system's handle of the directory
    std::string where; // its path, where the system has no handle-relative calls
    KROwner ownerId = 0;
};

// Appends bytes to a log file opened by openOwnFile; false with the reason
// when not all of them could be written.
bool krWriteLogFile(intptr_t handle, const char* data, size_t length, std::string* reason);
// Closes a log file opened by openOwnFile; false with the reason when what was
// written could not be stored.
bool krCloseLogFile(intptr_t handle, std::string* reason);

// ======== guarded access to shared memory ========

// Guarded access to memory that another process can take away: a mapping of
// a shared object that its owner truncates makes every access past the new
// end raise SIGBUS. Code that touches such memory runs inside a guard; a
// fault there inside the guarded range ends the guarded call instead of the
// process. Faults anywhere else go on to the handler the process had before
// (or the default action).
//
// On Win32 nothing can take a mapped view away (a section never shrinks, and
// a view larger than the section fails to map), so the guard is only the
// call of body.
#if defined(_WIN32)
template <class Body>
bool krGuarded(const void*, size_t, Body&& body) {
    body();
    return true;
}
#else
struct KRFaultScope {
    sigjmp_buf env;
    const void* begin = nullptr;
    size_t length = 0;
    KRFaultScope* outer = nullptr;
};

// Installs the process's fault handler once; false when it cannot be.
bool krFaultGuardInstall();
// Makes `scope` the calling thread's innermost guard over [begin, begin + length).
void krFaultScopeEnter(KRFaultScope* scope, const void* begin, size_t length);
void krFaultScopeLeave(KRFaultScope* scope);
// After a jump out of the handler: SIGBUS unblocked again, in case the
// handler ran with it blocked (some runtimes install handlers their own way).
void krFaultGuardRecovered();

// Runs body(); true when it ran to its end, false when it faulted inside
// [begin, begin + length) (then whatever body stored before the fault stays).
// body must not leave by an exception or keep objects with destructors alive
// across the faulting access.
template <class Body>
bool krGuarded(const void* begin, size_t length, Body&& body) {
    if (!krFaultGuardInstall()) {
        body();
        return true;
    }
    KRFaultScope scope;
    krFaultScopeEnter(&scope, begin, length);
    // No signal mask is saved: the handler runs with SIGBUS unblocked, so a
    // jump out of it leaves the mask as it was, without a system call here.
    if (sigsetjmp(scope.env, 0) != 0) {
        krFaultScopeLeave(&scope);
        krFaultGuardRecovered();
        return false;
    }
    body();
    krFaultScopeLeave(&scope);
    return true;
}
#endif

// The process's own shared area: a fault there outside any guard (another
// process cut the object short under a thread of this one) replaces the
// whole range with private memory holding a copy of `shadow` at its start,
// so the faulting access and every later one go on; `*lost` is then set to
// `token` (not zero). One area at a time; begin null ends the protection. A
// handler on another thread that took up an area just before it was replaced
// may still set that earlier area's token: an owner that gives each area a
// token of its own tells such a late report from a loss of the area it has.
void krFaultProtectArea(void* begin, size_t length, const void* shadow, size_t shadowLength, int* lost,
                        int token = 1);
// Replaces [begin, begin + length) with private zero pages and copies
// `shadow` to its start (what the handler does; for the area's owner).
bool krReplaceWithPrivateMemory(void* begin, size_t length, const void* shadow, size_t shadowLength);
// Unmaps [begin + keep rounded up to a page, begin + length).
void krUnmapTail(void* begin, size_t keep, size_t length);
