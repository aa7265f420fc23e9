// The logging manager of a process: module registry, log call, writer thread.
#pragma once

#include <SimpleIni.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <new>
#include <string>
#include <utility>

#include "KRLog.h"
#include "config/KRConfig.h"
#include "core/CKRThreadQueues.h"
#include "core/KRThreadSlot.h"
#include "core/KRLogData.h"
#include "platform/KRPlatform.h"
#include "shm/CKRSharedMemory.h"
#include "shm/KRLogArea.h"
#include "shm/KRRingWriter.h"

// The File appender's current log file and its directory.
struct LogFileState {
    std::string logName;
    int64_t startTime = 0;
    uint32_t size = 0; // 0: the next record starts a new file
    uint32_t suffix = 0; // 1..9: the stamp's name was taken, ".N.log" is used
    KRDirHandle dir;
    int64_t dirOwner = kAnyOwner; // owner of the directory once opened
    bool takenReported = false;   // the first taken name of the run was named
    bool failureReported = false; // a failure was named and no record written since
    // Retention limits, changed by the setters on any thread.
    std::atomic<int32_t> maxFileHistory{7};
    std::atomic<int32_t> maxDirSize{500 << 20};
};

// Clock used by the writer thread (replaceable in tests).
using KRClockFn = int (*)(TimeValue*);

class CKRLOGManagerImp : public IKRLOGManager {
public:
    // Reads "KRLogConf.ini" beside the library.
    CKRLOGManagerImp();
    // Uses the given settings (already in bytes) and, when areaName is not
    // empty, that name for the shared log area instead of KRLOGBUFFER + pid.
    CKRLOGManagerImp(const KRSettings& settings, const std::string& areaName);

    void stop() override;
    uint8_t registerModule(const char* name, int32_t reserved, uint8_t flags) override;
    uint8_t getModuleIndex(const char* name) override;
    bool isLevelEnabled(uint8_t module, int32_t level) override;
    bool log(uint8_t module, int32_t level, const char* file, int32_t line, const char* format, ...) override
        KRLOG_PRINTF_CHECK(6, 7);
    bool setModuleEnable(uint8_t module, uint8_t value) override;
    bool setModuleLevel(uint8_t module, uint8_t level) override;
    uint8_t getModuleEnable(uint8_t module) override;
    bool setModuleFileLine(uint8_t module, uint8_t value) override;
    bool setModuleThreadId(uint8_t module, uint8_t value) override;
    uint8_t getModuleFileLine(uint8_t module) override;
    uint8_t getModuleThreadId(uint8_t module) override;
    bool setMaxDirSize(int32_t value) override;
    bool setMaxFileHistory(int32_t value) override;
    bool reservedOperation(int32_t value) override;
    virtual ~CKRLOGManagerImp();

    bool initialize();
    // In a child after fork (its only thread): takes note; the child's own
    // area, queue and writer come with its first use of the manager.
    void noteForkInChild();
    void ensureOwnProcess() {
        if (forkPending.load(std::memory_order_relaxed)) [[unlikely]]
            setUpAfterFork();
    }
    // At the process's normal end: writes what was accepted and ends the
    // writer as stop does, waiting at most timeoutMs milliseconds.
    void endAtExit(int32_t timeoutMs);
    bool logV(uint8_t module, int32_t level, const char* file, int32_t line, const char* format, va_list args);

    // Inspection, for the library's own tests.
    const KRSettings& getSettings() const { return settings; }
    LogControlBlock* getControlBlock() const { return controlBlock.load(std::memory_order_acquire); }
    // True while the writer waits without a timer for the next record (for tests).
    bool isWriterParked() const { return writerParked.value.load(std::memory_order_seq_cst) != 0; }
    // How many times the writer parked so far (for tests).
    uint64_t getWriterParks() const { return writer.parks.load(std::memory_order_relaxed); }
    // Makes this manager the one the logging macros read the module table
    // of; only a manager built in krlogManagerPlace can be.
    void publishModuleTable();
    // Builds a manager in krlogManagerPlace, where the macros know it by its
    // address: the process's own, or one of the library's tests. Null while
    // another manager lives there.
    template <class T, class... A>
    static T* buildInPlace(A&&... args);
    // Ends the manager built there, and frees the place.
    static void destroyInPlace(CKRLOGManagerImp* m);
    // How many records may wait for the writer at once.
    uint64_t getQueueLimit() const { return queueLimit; }
    // Calls refused for lack of room so far.
    uint64_t getRefusedCalls() const { return refusedCalls.value.load(std::memory_order_relaxed); }
    CKRSharedMemory* getSegment() const { return sharedSegment; }
    // Path of the shared area ("" when the module table is private).
    const std::string& getAreaPath() const { return areaPath; }
    // Replaces the loaded configuration, so that registration takes its levels from `path`.
    bool loadIniForTest(const std::string& path) {
        iniFile.Reset();
        return iniFile.LoadFile(path.c_str()) >= 0;
    }
    const LogFileState& getFileState() const { return fileState; }
    const std::string& getAreaName() const { return areaName; }
    void setClock(KRClockFn fn) { clock = fn; }
    // Builds a record as the log call does, without queueing it (false when filtered).
    bool buildRecord(KRLogData* rec, uint8_t module, int32_t level, const char* file, int32_t line,
                     const char* format, va_list args);

    // Writer-thread steps.
    int32_t shareMemLoop(int32_t);
    int32_t consoleLoop(int32_t);
    int32_t debugOutputLoop(int32_t);
    int32_t fileLoop(int32_t);
    bool writeRingRecord(uint8_t* ringStart, const KRLogData* rec);
    int writeConsoleLine(const KRLogData* rec);
    int writeDebugOutputLine(const KRLogData* rec);
    int writeFileLine(FILE* stream, const KRLogData* rec);
    void fileHourlyCheck();
    // Writes one record to the current log file; false when the file could not be opened.
    bool fileWriteRecord(const KRLogData* rec);
    std::string currentLogFilePath() const;
    // The current log file's name within the directory.
    std::string currentLogFileName() const;
    // Writer start: opens the log directory, making what is missing.
    void fileSetUp();

private:
    enum class LoopKind { ShareMem, Console, DebugOutput, File };
    int32_t runLoop(LoopKind kind);
    // Waits on wakeEvent until records come, a stop, or a report falls due.
    // Naps briefly while records came lately, parks without a timer after a
    // longer silence.
    void waitForRecords();
    // One nap on wakeEvent, cut short for a report of refused calls due
    // within reportDueMs (0: none).
    void nap(int32_t reportDueMs);
    // Wakes the writer if it parked; one caller per silence makes the call.
    void wakeIfParked() {
        if (writerParked.value.load(std::memory_order_seq_cst) != 0) [[unlikely]]
            wakeParked();
    }
    void wakeParked();
    // The writer's last drain after a stop, up to the stop's mark.
    void finishAfterStop(LoopKind kind, uint8_t* ringStart);
    // Takes one record's worth of the queue's room for the calling thread.
    bool takeCredit(KRThreadSlot* slot) {
        if (slot->creditOf != serial) [[unlikely]] {
            // Credit of another manager (or of the parent before a fork).
            slot->creditOf = serial;
            slot->credit = 0;
        }
        if (slot->credit == 0 && !admitMore(slot)) [[unlikely]]
            return false;
        --slot->credit;
        return true;
    }
    bool admitMore(KRThreadSlot* slot);
    // The view of the module table the macros read, for the current area.
    void repointModuleTable(const LogControlBlock* cb);
    bool drain(LoopKind kind, uint8_t* ringStart);
    // Hands one record to the appender; false when it could not be written
    // and the drain is to end (File).
    bool writeOne(LoopKind kind, uint8_t* ringStart, const KRLogData* rec);
    // Releases a written record to its lane, and tells a caller waiting for it.
    void finishRecord(LoopKind kind, KRLogData* rec, CKRThreadQueues<KRLogData>::Lane* lane);
    // Writes the record that reports refused calls, when there are new ones
    // and the last report is a second old (or `now` is set).
    void reportRefusals(LoopKind kind, uint8_t* ringStart, bool now);
    // Milliseconds until a due report of refusals may be written; 0: none waits.
    int32_t refusalReportDueMs() const;
    void publishReleased();
    // Ends the writer once every accepted record is written; false when it
    // had not ended within timeoutMs (0: no limit).
    bool endWriting(int32_t timeoutMs);
    void refuse() { refusedCalls.value.fetch_add(1, std::memory_order_relaxed); }
    // Appends up to a run of records to the ring under one fault guard; how
    // many were written (0: none was queued). Only with a shared area.
    uint32_t drainRingRun();
    // The next record to write, in queue order, and its lane; null when
    // there is none.
    KRLogData* nextToWrite(CKRThreadQueues<KRLogData>::Lane** lane);
    void settleBeforeIdle();
    bool initControlBlock();
    // Creates the area named after `base` with requestedAreaSize, or the
    // private table when there is no shared memory at all.
    void openArea(const std::string& base);
    void startWriter();
    void setUpAfterFork();
    void flushConsole();
    // Starts guarding the current shared area and its shadow.
    void protectArea();
    void refreshShadow(int64_t nowMicros);
    // Appends to the ring; false when the area faulted under the writer.
    bool appendGuarded(const KRLogData* rec);
    // Another process cut the area short: move to a new one, keeping the
    // module table. Writer thread only.
    void replaceLostArea();
    void loadConfiguration();
    bool initLogName();
    // A removed or never opened log directory is looked for again.
    void fileCheckDirectory();
    // Names a failure on standard error, once until a record is written again.
    void fileFailure(const std::string& what);
    // Deletes own old files beyond the limits; `keep` is the file just created.
    void fileRetention(const std::string& keep, int64_t maxFiles, int64_t maxBytes);
    void registerMainModule(const char* exeFileName);
    // Module entry for a valid index, else null.
    ModuleEntry* entryOf(uint8_t module) const;
    // The same without the look at a pending fork (for the level test).
    ModuleEntry* tableEntryOf(uint8_t module) const;

    CKRMutex registryMutex;
    std::map<std::string, uint8_t> moduleIndexMap;
    CKRThreadQueues<KRLogData> recordQueue;
    // The writer thread's own state, written for every record: on lines of
    // its own, apart from what the log call reads.
    struct alignas(64) WriterState {
        // Records taken off the queue ahead of writing them, so that their
        // cache lines arrive while the ones before are written.
        static constexpr uint32_t kDepth = 8;
        KRLogData* lookahead[kDepth] = {};
        CKRThreadQueues<KRLogData>::Lane* lookaheadLane[kDepth] = {}; // where each came from
        uint32_t first = 0;
        uint32_t count = 0;
        uint32_t writtenSinceIdle = 0;
        bool endedEarly = false; // the last drain stopped at a record it could not write
        bool retryNow = false;   // ... and records came meanwhile
        int64_t lastRecordMicros = 0; // when the writer last found a record
        int64_t napOverrunMicros = 0; // how late recent naps ended, smoothed
        std::atomic<uint64_t> parks{0}; // atomic only so tests can read it
        uint64_t released = 0;         // records released so far
        uint64_t refusalsReported = 0; // refused calls already reported
        int64_t lastReportMicros = 0;  // when the last report was written
        bool reportedOnce = false;
        // Console lines handed to standard output but not yet flushed.
        std::atomic<bool> consoleInFlight{false};
    } writer;
    // The writer's count of released records as the log call reads it: on a
    // line of its own, stored every few dozen records, so that reading it
    // costs the log call no cache miss most of the time.
    struct alignas(64) {
        std::atomic<uint64_t> value{0};
    } releasedRecords;
    struct alignas(64) {
        std::atomic<uint64_t> value{0};
    } refusedCalls;
    // Records admitted to the queue (credit handed to threads), on a line of
    // its own: a thread adds to it once per batch of calls, not per call.
    struct alignas(64) {
        std::atomic<uint64_t> value{0};
    } admittedRecords;
    // 1 while the writer waits without a timer: the next record wakes it.
    // Read by every log call, written twice per silence.
    struct alignas(64) {
        std::atomic<uint32_t> value{0};
    } writerParked;
    // Which manager a thread's credit is of: unique in the process, new in a forked child.
    uint64_t serial = 0;
    uint64_t queueLimit = 0;
    // Records waiting past this wake a napping writer.
    uint64_t highWater = 0;
    bool publishesTable = false;
    uint32_t creatorProcess = 0;
    LogFileState fileState;
    CKRThreadDele<CKRLOGManagerImp> writerThread;
    CSimpleIniA iniFile{false, false, false};
    KRSettings settings;
    CKREvent wakeEvent;
    uint32_t sharedAreaSize = 0;
    CKRSharedMemory* sharedSegment = nullptr;
    // Changes only when another process took the area away (replaceLostArea).
    std::atomic<LogControlBlock*> controlBlock{nullptr};
    // What initControlBlock stored, kept here: the writer never reads the
    // area's own copy back (another process may have changed it).
    uint32_t areaRingSize = 0;
    int64_t areaStartTime = 0;
    CKRRingWriter ringWriter; // writer thread only
    // The module table when no shared memory could be had at all.
    LogControlBlock* privateArea = nullptr;
    std::string areaPath;
    std::string areaBaseName;
    uint32_t requestedAreaSize = 0;
    std::atomic<bool> forkPending{false};
    std::atomic<bool> stoppedByHost{false}; // stop() called by the host itself
    uint8_t forkTable[kHeaderSize] = {}; // the module table at the fork
    std::atomic<bool> noRing{false}; // ShareMem without a ring: log calls are refused
    // A copy of the mapping's start (marker and header), refreshed by the
    // writer: what a thread faulting on a cut-short area reads on, and what
    // the next area starts from.
    uint8_t areaShadow[4 + kHeaderSize] = {};
    // Set by the fault handler to the token of the area it found cut short.
    // Each protected area has a token of its own: a handler still running for
    // an area already replaced reports that one, which must not cost the
    // fresh area its place (see areaLost).
    int areaLostFlag = 0;
    int areaToken = 0;  // of the area protected now; 0 while none is
    int areaTokens = 0; // the last token given
    int nextAreaToken();
    bool areaLost() const { return areaToken != 0 && __atomic_load_n(&areaLostFlag, __ATOMIC_ACQUIRE) == areaToken; }
    // The range of the area replaced last: private memory now, kept mapped
    // until the next replacement (see replaceLostArea).
    void* retiredView = nullptr;
    uint64_t retiredViewSize = 0;
    int64_t shadowRefreshedAt = 0;
    int64_t aliveStampedAt = 0;
    // The module count as this process published it. The log call bounds
    // indices with it rather than with the area's count, which shares a cache
    // line with the ring offsets the writer stores for every record (and
    // which another process could change).
    std::atomic<uint8_t> registeredModules{0};

    std::string areaName;
    std::atomic<bool> stopped{false}; // lets calls after a stop skip their work; the queue's close decides
    CKRMutex stopMutex;
    KRClockFn clock = getCurrentTime;
};

// Room for the manager the macros know, and for a test's manager derived
// from it. Its size is fixed for good: a host that takes the place's address
// may hold a copy of it, of the size the library had when the host was
// linked.
struct KRLogManagerPlace {
    alignas(64) unsigned char bytes[65536];
};
static_assert(sizeof(CKRLOGManagerImp) + 1024 <= sizeof(KRLogManagerPlace), "the manager outgrew its place");

bool claimManagerPlace();
void releaseManagerPlace();

template <class T, class... A>
T* CKRLOGManagerImp::buildInPlace(A&&... args) {
    static_assert(sizeof(T) <= sizeof(KRLogManagerPlace) && alignof(T) <= alignof(KRLogManagerPlace));
    if (!claimManagerPlace()) return nullptr;
    try {
        return new (static_cast<void*>(&krlogManagerPlace)) T(std::forward<A>(args)...);
    } catch (...) {
        releaseManagerPlace();
        throw;
    }
}

// The levels' five-character names; levels above 5 have none.
extern const char* const levelNames[6];
// The five-character name of a level byte; levels above 5 as "L" and the number.
void levelName(uint8_t level, char out[6]);
// Module name of an index in a control block (at most 9 characters, "" when none).
void moduleName(const LogControlBlock* cb, uint8_t module, char out[10]);
// Formats a record as a line; returns the length, or -1 when it was cut to cap - 1.
int formatLogLine(char* buf, size_t cap, const KRLogData* rec, const LogControlBlock* cb);
