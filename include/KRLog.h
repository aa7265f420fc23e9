/*
 * KRLog: in-process logging for C++ hosts.
 *
 * The one header a host needs. Get the process's logging manager with
 * getKRLogInst() (or getKRLogInstV2("1.0.0")), register a module once, keep
 * its index, and log printf-style messages through it:
 *
 *     IKRLOGManager* log = getKRLogInst();
 *     uint8_t net = log->registerModule("Net", 0, KRLOG_FLAG_THREAD_ID);
 *     KRLOG_INFO(log, net, "connected to %s:%d", host, port);
 *
 * Another process reaches a host's modules and log through IKRLOGReader.
 *
 * The order of the virtual operations below is the library's binary
 * interface: never reorder, insert or remove one.
 */
#ifndef KRLOG_H
#define KRLOG_H

#include <stdint.h>
#include <stddef.h>

/*
 * On Windows the library is KRLogLib.dll (32-bit). Its C entry points are
 * __cdecl under their plain names, whatever calling convention the host
 * compiles with. MinGW hosts can use everything here. MSVC hosts can use the
 * C entry points, the two interfaces through their vtables (the non-variadic
 * operations are __thiscall and log is __cdecl on both compilers) and
 * IKRLOGReader::getInst, which the DLL also exports under the name MSVC
 * gives it; the classes' constructors and operator= carry MinGW's names.
 */
#if defined(_WIN32)
#  if defined(KRLOG_BUILDING_LIBRARY)
#    define KRLOG_API __declspec(dllexport)
#  else
#    define KRLOG_API __declspec(dllimport)
#  endif
#  define KRLOG_CALL __cdecl
#  if defined(__MINGW32__)
/* MinGW's own printf family is the C99 one only under this archetype. */
#    define KRLOG_PRINTF_CHECK(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#  else
#    define KRLOG_PRINTF_CHECK(fmt, args)
#  endif
#else
#  define KRLOG_API __attribute__((visibility("default")))
#  define KRLOG_CALL
/* Lets the compiler check a log call's arguments against its format. */
#  define KRLOG_PRINTF_CHECK(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

/* Log levels. A message passes when its level is at or above its module's level. */
enum {
    KRLOG_LEVEL_TRACE = 0,
    KRLOG_LEVEL_DEBUG = 1,
    KRLOG_LEVEL_INFO = 2,
    KRLOG_LEVEL_WARN = 3,
    KRLOG_LEVEL_ERROR = 4,
    KRLOG_LEVEL_FATAL = 5
};

/* registerModule flags. */
enum {
    KRLOG_FLAG_FILE_LINE = 1, /* start each message with "(file):line" */
    KRLOG_FLAG_THREAD_ID = 2  /* record the calling thread's id */
};

/* Returned by registerModule and getModuleIndex when there is no module.
   A C++ cast in C++, so that hosts built with -Wold-style-cast stay clean. */
#ifdef __cplusplus
#  define KRLOG_NO_MODULE (static_cast<uint8_t>(255))
#else
#  define KRLOG_NO_MODULE ((uint8_t)255)
#endif

/* One entry of a host's shared module table: 14 bytes, packed. */
#pragma pack(push, 1)
struct ModuleEntry {
    char name[10];    /* at most 9 characters, zero-terminated */
    uint8_t level;    /* minimum level */
    uint8_t enabled;  /* 0 = off */
    uint8_t fileLine; /* 0 = off */
    uint8_t threadId; /* 0 = off */
};
#pragma pack(pop)

/*
 * The module table as the logging macros read it, without a call into the
 * manager. For each module index, the place of its entry's level byte, which
 * its enabled byte follows; an index nobody registered names a pair that
 * passes every level, so that log refuses the call. Written by the library
 * only, one entry at a time, when the module entries move (a forked child,
 * an area another process cut short); every place it ever named stays
 * readable for good.
 */
#ifdef __cplusplus
extern "C" {
#endif
KRLOG_API extern const uint8_t* krlogModuleLevels[256];
/* Where the manager whose modules these are lives (65,536 bytes, for good).
   The macros tell it by this address, a constant, and ask any other manager
   itself. */
struct KRLogManagerPlace;
KRLOG_API extern struct KRLogManagerPlace krlogManagerPlace;
/* Both, for hosts that cannot import data. */
struct KRLogModuleTable {
    const void* manager;
    const uint8_t* const* levelAndSwitch;
};
KRLOG_API const struct KRLogModuleTable* KRLOG_CALL krlogModuleTable(void);
#ifdef __cplusplus
}
#endif

#ifdef __cplusplus

static_assert(sizeof(ModuleEntry) == 14, "ModuleEntry is 14 bytes in shared memory");
static_assert(offsetof(ModuleEntry, enabled) == offsetof(ModuleEntry, level) + 1,
              "the macros read a module's switch right after its level");

class KRLOG_API IKRLOGManager {
public:
    IKRLOGManager();
    IKRLOGManager(const IKRLOGManager&);
    IKRLOGManager& operator=(const IKRLOGManager&);

    virtual void stop() = 0;
    virtual uint8_t registerModule(const char* name, int32_t reserved, uint8_t flags) = 0;
    virtual uint8_t getModuleIndex(const char* name) = 0;
    virtual bool isLevelEnabled(uint8_t module, int32_t level) = 0;
    virtual bool log(uint8_t module, int32_t level, const char* file, int32_t line, const char* format,
                     ...) KRLOG_PRINTF_CHECK(6, 7) = 0;
    virtual bool setModuleEnable(uint8_t module, uint8_t value) = 0;
    virtual bool setModuleLevel(uint8_t module, uint8_t level) = 0;
    virtual uint8_t getModuleEnable(uint8_t module) = 0;
    virtual bool setModuleFileLine(uint8_t module, uint8_t value) = 0;
    virtual bool setModuleThreadId(uint8_t module, uint8_t value) = 0;
    virtual uint8_t getModuleFileLine(uint8_t module) = 0;
    virtual uint8_t getModuleThreadId(uint8_t module) = 0;
    virtual bool setMaxDirSize(int32_t value) = 0;
    virtual bool setMaxFileHistory(int32_t value) = 0;
    virtual bool reservedOperation(int32_t value) = 0;

protected:
    /* Not virtual and not public: the manager lives until the process ends. */
    ~IKRLOGManager() {}
};

class KRLOG_API IKRLOGReader {
public:
    IKRLOGReader();
    IKRLOGReader(const IKRLOGReader&);
    IKRLOGReader& operator=(const IKRLOGReader&);

    /* The process's one reader. */
    static IKRLOGReader* getInst();

    /* Attaches to the log area of a host process; 0 means this process. */
    virtual bool attach(uint32_t processId) = 0;
    virtual uint8_t getModuleIndex(const char* name) = 0;
    virtual bool setModuleEnable(uint8_t module, uint8_t value) = 0;
    virtual uint8_t getModuleEnable(uint8_t module) = 0;
    virtual bool setAllModuleLevel(uint8_t level) = 0;
    virtual bool setModuleLevel(uint8_t module, uint8_t level) = 0;
    /* The module's level, or 6 when there is no such module. */
    virtual uint8_t getModuleLevel(uint8_t module) = 0;
    /* Size of the host's ring in bytes; 0 when it logs elsewhere. */
    virtual uint32_t getRingSize() = 0;
    virtual void seekToNewest() = 0;
    virtual void seekToOldest() = 0;
    /* Reads the next record as one line into buffer. Returns true with the buffer
       untouched when there is no new record yet, false when not attached or when
       the bytes at the read position are no valid record (then seek again). */
    virtual bool readNext(char* buffer, uint32_t capacity) = 0;
    virtual ModuleEntry* getModuleEntry(uint8_t module) = 0;

protected:
    ~IKRLOGReader() {}
};

extern "C" {
KRLOG_API IKRLOGManager* KRLOG_CALL getKRLogInst();
KRLOG_API IKRLOGManager* KRLOG_CALL getKRLogInstV2(const char* version);

/*
 * A reader of the caller's own, beside the shared IKRLOGReader::getInst: the
 * same operations with its own attachment, read position and mapping, which
 * it keeps after the host has ended. Null when out of memory. Destroying it
 * releases its mapping; destroying null or the shared reader does nothing.
 */
KRLOG_API IKRLOGReader* KRLOG_CALL krlogCreateReader(void);
KRLOG_API void KRLOG_CALL krlogDestroyReader(IKRLOGReader* reader);

/*
 * Where a reader stands in its host's ring, so that a later run can take up
 * reading there: the area's start time and ring size tell the area, lap and
 * offset the place of the next record to read.
 */
struct KRLogReadPosition {
    int64_t areaStart;
    uint32_t ringSize;
    uint32_t lap;
    uint32_t offset;
};
/* 1 with *out filled; 0 when the reader holds no area or its host's ring
   keeps no laps (an old layout), where no place can be named for later. */
KRLOG_API int KRLOG_CALL krlogReaderTell(IKRLOGReader* reader, KRLogReadPosition* out);
/* Moves the reader to a place krlogReaderTell named: 1 when it reads from
   there on; 0, with the reader where it was, when the area is another one,
   the place has been overwritten since or is not where a record begins. */
KRLOG_API int KRLOG_CALL krlogReaderSeek(IKRLOGReader* reader, const KRLogReadPosition* at);
}


/* Loads of what the library changes while a host reads it. */
#if defined(__GNUC__) || defined(__clang__)
#  define KRLOG_LOAD_ACQUIRE(x) __atomic_load_n(&(x), __ATOMIC_ACQUIRE)
#  define KRLOG_LOAD_RELAXED(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#else
#  define KRLOG_LOAD_ACQUIRE(x) (*static_cast<const volatile decltype(x)*>(&(x)))
#  define KRLOG_LOAD_RELAXED(x) (*static_cast<const volatile decltype(x)*>(&(x)))
#endif

#if defined(__GNUC__) || defined(__clang__)
#  define KRLOG_UNLIKELY(x) __builtin_expect(!!(x), 0)
#  define KRLOG_LIKELY(x) __builtin_expect(!!(x), 1)
#else
#  define KRLOG_LIKELY(x) (x)
#  define KRLOG_UNLIKELY(x) (x)
#endif

/* The macros' filter: the module's level and switch read in place, with
   the manager's own test only for a manager that is not the one at the
   table's place. An index past the registered ones passes, for log to
   refuse. The place is compared by address and the entry's address is read
   with one load, so a statement that drops its message costs two loads: it
   must cost next to nothing where hosts leave debug statements in. No
   acquire ordering: the bytes read depend on the address loaded, which
   orders them after the library's filling of them on every processor the
   library runs on. */
inline bool krlogPasses(IKRLOGManager* mgr, uint8_t module, int32_t level) {
    if (KRLOG_LIKELY(static_cast<void*>(mgr) == static_cast<void*>(&krlogManagerPlace))) {
        const uint8_t* entry = KRLOG_LOAD_RELAXED(krlogModuleLevels[static_cast<size_t>(module)]);
        return level >= KRLOG_LOAD_RELAXED(entry[0]) && KRLOG_LOAD_RELAXED(entry[1]) != 0;
    }
    return mgr->isLevelEnabled(module, level);
}

/*
 * Logging macros: pass __FILE__ and __LINE__, and skip evaluating the
 * arguments when the module's level or switch drops the message.
 */
#define KRLOG_LOG(mgr, module, level, ...)                                                \
    do {                                                                                  \
        IKRLOGManager* krlog_mgr_ = (mgr);                                                \
        uint8_t krlog_mod_ = static_cast<uint8_t>(module);                                \
        int32_t krlog_lvl_ = static_cast<int32_t>(level);                                 \
        if (krlog_mgr_ != nullptr && krlogPasses(krlog_mgr_, krlog_mod_, krlog_lvl_))     \
            krlog_mgr_->log(krlog_mod_, krlog_lvl_, __FILE__, __LINE__, __VA_ARGS__);     \
    } while (0)

#define KRLOG_TRACE(mgr, module, ...) KRLOG_LOG(mgr, module, KRLOG_LEVEL_TRACE, __VA_ARGS__)
#define KRLOG_DEBUG(mgr, module, ...) KRLOG_LOG(mgr, module, KRLOG_LEVEL_DEBUG, __VA_ARGS__)
#define KRLOG_INFO(mgr, module, ...) KRLOG_LOG(mgr, module, KRLOG_LEVEL_INFO, __VA_ARGS__)
#define KRLOG_WARN(mgr, module, ...) KRLOG_LOG(mgr, module, KRLOG_LEVEL_WARN, __VA_ARGS__)
#define KRLOG_ERROR(mgr, module, ...) KRLOG_LOG(mgr, module, KRLOG_LEVEL_ERROR, __VA_ARGS__)
#define KRLOG_FATAL(mgr, module, ...) KRLOG_LOG(mgr, module, KRLOG_LEVEL_FATAL, __VA_ARGS__)

#endif /* __cplusplus */

/*
 * Housekeeping for tools. A log area outlives its host until somebody removes
 * it; this removes every area that no running process maps any more and whose
 * process is gone, calling onRemoved (may be null) with the path of each.
 * Returns how many were removed. On Windows an area ends with its last
 * handle, so there is never one to remove: it returns 0.
 */
#ifdef __cplusplus
extern "C" {
#endif
KRLOG_API int KRLOG_CALL krlogReclaimAbandonedAreas(void (*onRemoved)(const char* path, void* context), void* context);
/*
 * The log area that IKRLOGReader::attach would use for a running process:
 * its path is copied to path (cut to capacity). Returns 0 when found, 1 when
 * there is no such process (nor an area it left), 2 when it publishes no area
 * its user owns, 3 when the process has ended and left an area of the
 * caller's own user (the newest one is given).
 */
KRLOG_API int KRLOG_CALL krlogFindArea(uint32_t processId, char* path, size_t capacity);

/*
 * Checks a configuration file as a host reads it. file: the file to check, or
 * null for the one a host would read (KRLOG_CONF when set, else KRLogConf.ini
 * beside this library). exeName: the executable whose [exeappender] override
 * applies, or null to list the overrides without applying any. onLine gets,
 * in this order, the file (KRLOG_CHECK_FILE), each problem as a host prints
 * it (KRLOG_CHECK_PROBLEM), then the effective settings, one per line
 * (KRLOG_CHECK_SETTING). Returns 0 when the file was read and is clean, 1
 * when it has a problem or could not be read.
 */
enum { KRLOG_CHECK_FILE = 0, KRLOG_CHECK_PROBLEM = 1, KRLOG_CHECK_SETTING = 2 };
KRLOG_API int KRLOG_CALL krlogCheckConfiguration(const char* file, const char* exeName,
                                                 void (*onLine)(int kind, const char* text, void* context), void* context);

/*
 * Guarded copies for programs that read or change a log area in place, as
 * through the module entries the reader hands out (getModuleEntry). The
 * area's owner can shrink it at any moment, and touching a page past its new
 * end would end the calling process. Each copies `length` bytes, one byte at
 * a time, and returns 1, or returns 0 when the area faulted on the way (the
 * bytes before the fault are copied). Faults anywhere else are not caught.
 */
KRLOG_API int KRLOG_CALL krlogReadArea(void* to, const void* areaBytes, unsigned long length);
KRLOG_API int KRLOG_CALL krlogWriteArea(void* areaBytes, const void* from, unsigned long length);
#ifdef __cplusplus
}
#endif

#endif /* KRLOG_H */
