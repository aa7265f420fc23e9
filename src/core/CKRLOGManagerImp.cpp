#include "core/CKRLOGManagerImp.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/KRPlatform.h"
#include "shm/KRHostArea.h"
#include "shm/KRSharedBytes.h"

// Exported members of the interface classes: they set up nothing but the
// interface and copy nothing.
IKRLOGManager::IKRLOGManager() {}
IKRLOGManager::IKRLOGManager(const IKRLOGManager&) {}
IKRLOGManager& IKRLOGManager::operator=(const IKRLOGManager&) { return *this; }

namespace {

CKRMutex managerCreationMutex;
std::atomic<CKRLOGManagerImp*> managerInstance{nullptr};

// What an index nobody registered reads as: level 0, switched on, so that
// the macros pass the call on for log to refuse.
const uint8_t kUnregisteredEntry[2] = {0, 1};

std::atomic<bool> managerPlaceTaken{false};

std::atomic<uint64_t> nextManagerSerial{1};

// Records waiting past this many wake a napping writer (a burst). Below
// what a thread's lane keeps in spare segments: a backlog beyond them takes
// fresh segments from the heap, whose pages each cost a fault.
constexpr uint64_t kHighWaterRecords = 256;

// A symbol of this library, whose file the configuration lies beside.
void libraryAnchor() {}

// Areas left by ended hosts of this user go, off the start-up path: a
// namespace crowded with other users' objects must not slow a host's start.
std::atomic<int32_t> endedAreasToKeep{3};

void sweepAbandonedAreas() {
    const int32_t keep = endedAreasToKeep.load(std::memory_order_relaxed);
    sweepEndedAreas(keep < 0 ? 0u : static_cast<uint32_t>(keep));
}

// The queue's bound in records, from its size in megabytes.
uint64_t queueLimitOf(int32_t megabytes) {
    if (megabytes < 1 || megabytes > 1024) megabytes = 64;
    return (static_cast<uint64_t>(megabytes) << 20) / queuedRecordFootprint();
}

uint64_t highWaterOf(uint64_t limit) { return limit / 4 < kHighWaterRecords ? limit / 4 + 1 : kHighWaterRecords; }

// In a child forked without exec: the manager is the parent's copy until
// the child first uses it (a child that only execs makes nothing).
void afterForkInChild() {
    managerCreationMutex.reinitAfterFork();
    CKRLOGManagerImp* m = managerInstance.load(std::memory_order_acquire);
    if (m != nullptr) m->noteForkInChild();
}

// How long a normal end of the process waits for the writer at most.
constexpr int32_t kExitWaitMs = 5000;

// Runs at the process's normal end (return from main, exit() in any thread),
// before the library's own static objects are destroyed.
void endLoggingAtExit() {
    CKRLOGManagerImp* m = managerInstance.load(std::memory_order_acquire);
    if (m != nullptr) m->endAtExit(kExitWaitMs);
}

} // namespace

CKRLOGManagerImp::CKRLOGManagerImp() {
    creatorProcess = currentProcessId();
    loadConfiguration();
    initLogName();
    fileState.maxFileHistory.store(settings.maxFileHistory);
    fileState.maxDirSize.store(settings.maxDirSize);
    queueLimit = queueLimitOf(settings.queueMaxSize);
    highWater = highWaterOf(queueLimit);
    serial = nextManagerSerial.fetch_add(1, std::memory_order_relaxed);
}

CKRLOGManagerImp::CKRLOGManagerImp(const KRSettings& s, const std::string& name) : settings(s), areaName(name) {
    creatorProcess = currentProcessId();
    initLogName();
    fileState.maxFileHistory.store(settings.maxFileHistory);
    fileState.maxDirSize.store(settings.maxDirSize);
    queueLimit = queueLimitOf(settings.queueMaxSize);
    highWater = highWaterOf(queueLimit);
    serial = nextManagerSerial.fetch_add(1, std::memory_order_relaxed);
}

CKRLOGManagerImp::~CKRLOGManagerImp() {
    stop();
    if (publishesTable) repointModuleTable(nullptr);
    // Records the writer left (a stop that did not wait for it to end); it
    // has ended now, so this is the only consumer left.
    CKRThreadQueues<KRLogData>::Lane* lane = nullptr;
    while (recordQueue.pop(&lane) != nullptr) recordQueue.release(lane);
    // Only the library's own tests destroy a manager. The mapping goes, the
    // object stays for readers that still map it, until it is reclaimed.
    controlBlock = nullptr;
    delete sharedSegment;
    sharedSegment = nullptr;
    std::free(privateArea);
}

void CKRLOGManagerImp::loadConfiguration() {
    const KRConfigLocation where =
        hostConfigLocation(getModuleDirectory(reinterpret_cast<const void*>(&libraryAnchor)));
    ::loadConfiguration(iniFile, where.path, getExeName(), settings, where.source);
}

bool CKRLOGManagerImp::initLogName() {
    fileState.logName = getExeName() + "_" + getProcessIdString();
    return true;
}

bool CKRLOGManagerImp::initialize() {
    sharedAreaSize = kHeaderSize;
    bool haveArea = true;
    switch (settings.appenderType) {
    case File:
    case Console:
    case DebugOutput: break;
    case ShareMem: {
        uint32_t size = static_cast<uint32_t>(settings.bufferMaxSize);
        // An area too small for a record before the slack zone gets no ring at all.
        sharedAreaSize = size >= kHeaderSize + kMinRingSize ? size : kHeaderSize;
        break;
    }
    default: haveArea = false; break;
    }

    if (haveArea) {
        std::string base = areaName.empty() ? hostAreaBaseName(currentProcessId()) : areaName;
        for (char& c : base)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        areaBaseName = base;
        requestedAreaSize = sharedAreaSize;
        openArea(base);
        initControlBlock();
        protectArea();
        // Nothing would ever write what the log call accepts.
        if (settings.appenderType == ShareMem && areaRingSize < kMinRingSize) noRing.store(true, std::memory_order_relaxed);
        startWriter();
    }

    const std::string exe = getExePath();
    const std::string exeFile = exeFileName(exe);
    registerMainModule(exe.empty() || exeFile.size() == exe.size() ? nullptr : exeFile.c_str());
    return true;
}

void CKRLOGManagerImp::openArea(const std::string& base) {
    KRHostArea area = createHostArea(base, requestedAreaSize, settings.shmAccess);
    sharedSegment = area.segment;
    areaPath = area.path;
    if (area.segment != nullptr) {
        sharedAreaSize = area.size;
    } else {
        // No shared memory at all: the module table lives here, so that
        // registration, levels and the other appenders go on.
        sharedAreaSize = kHeaderSize;
        privateArea = static_cast<LogControlBlock*>(std::calloc(1, kHeaderSize));
    }
}

void CKRLOGManagerImp::startWriter() {
    using Loop = int32_t (CKRLOGManagerImp::*)(int32_t);
    Loop loop = &CKRLOGManagerImp::shareMemLoop;
    switch (settings.appenderType) {
    case File: loop = &CKRLOGManagerImp::fileLoop; break;
    case Console:
        krPrepareConsole();
        loop = &CKRLOGManagerImp::consoleLoop;
        break;
    case DebugOutput: loop = &CKRLOGManagerImp::debugOutputLoop; break;
    default: break;
    }
    writerThread.bindAndStart(this, loop, 0);
}

void CKRLOGManagerImp::noteForkInChild() {
    // Only this thread exists now: locks that other threads of the parent
    // held stay held forever unless made anew.
    registryMutex.reinitAfterFork();
    stopMutex.reinitAfterFork();
    // The module table as it is at the fork, whatever the parent changes later.
    LogControlBlock* cb = controlBlock.load(std::memory_order_relaxed);
    if (cb != nullptr) {
        const uint8_t* from = reinterpret_cast<const uint8_t*>(cb);
        if (sharedSegment == nullptr ||
            !krGuarded(sharedSegment->getView(), sharedSegment->getViewSize(),
                       [&] { sharedCopyOut(forkTable, from, kHeaderSize); }))
            sharedCopyOut(forkTable, sharedSegment != nullptr ? areaShadow + 4 : from, kHeaderSize);
    }
    // Console lines the parent's writer had buffered but not flushed are the
    // parent's to write; the child would write them again at its exit.
    if (writer.consoleInFlight.load(std::memory_order_acquire)) krDiscardStandardOutputBuffer();
    // The parent's area is the parent's to change from now on.
    if (cb != nullptr) repointModuleTable(reinterpret_cast<const LogControlBlock*>(forkTable));
    forkPending.store(true, std::memory_order_release);
}

void CKRLOGManagerImp::setUpAfterFork() {
    CKRAutoLock lock(registryMutex);
    if (!forkPending.load(std::memory_order_acquire)) return;
    creatorProcess = currentProcessId();
    // A queue and a writer of the child's own. The parent's records (in the
    // queue, the writer's hands) are the parent's: never written here.
    new (&recordQueue) CKRThreadQueues<KRLogData>();
    new (&writer) WriterState();
    releasedRecords.value.store(0, std::memory_order_relaxed);
    refusedCalls.value.store(0, std::memory_order_relaxed);
    admittedRecords.value.store(0, std::memory_order_relaxed);
    writerParked.value.store(0, std::memory_order_relaxed);
    // Credit the threads hold is the parent's.
    serial = nextManagerSerial.fetch_add(1, std::memory_order_relaxed);
    writerThread.forgetAfterFork();
    wakeEvent.resetAfterFork();
    ringWriter.reset();
    stopped.store(false, std::memory_order_relaxed);
    stoppedByHost.store(false, std::memory_order_relaxed);
    noRing.store(false, std::memory_order_relaxed);

    LogControlBlock* old = controlBlock.load(std::memory_order_relaxed);
    if (old != nullptr) {
        // Let go of the parent's area: its descriptor closes (the parent's
        // locks stay the parent's), its range becomes a private copy for any
        // thread of the child that still reads there.
        CKRSharedMemory* parentSegment = sharedSegment;
        sharedSegment = nullptr;
        privateArea = nullptr;
        krFaultProtectArea(nullptr, 0, nullptr, 0, nullptr);
        areaToken = 0;
        const std::string base = areaName.empty() ? hostAreaBaseName(creatorProcess)
                                                  : areaBaseName + "f" + std::to_string(creatorProcess);
        const uint8_t count = registeredModules.load(std::memory_order_relaxed);
        openArea(base);
        initControlBlock();
        LogControlBlock* cb = controlBlock.load(std::memory_order_relaxed);
        const LogControlBlock* table = reinterpret_cast<const LogControlBlock*>(forkTable);
        if (cb != nullptr) {
            for (uint8_t i = 0; i < count; ++i)
                sharedCopyIn(reinterpret_cast<uint8_t*>(&cb->modules[i]),
                             reinterpret_cast<const uint8_t*>(&table->modules[i]), sizeof(ModuleEntry));
            publishModuleCount(cb, count);
            registeredModules.store(count, std::memory_order_release);
            repointModuleTable(cb);
        }
        if (parentSegment != nullptr) {
            uint8_t head[4 + kHeaderSize];
            const uint32_t marker = kSegmentMarker;
            std::memcpy(head, &marker, 4);
            std::memcpy(head + 4, forkTable, kHeaderSize);
            krReplaceWithPrivateMemory(parentSegment->getView(), parentSegment->getViewSize(), head, sizeof(head));
            krUnmapTail(parentSegment->getView(), sizeof(head), parentSegment->getViewSize());
            parentSegment->releaseKeepingView();
            delete parentSegment;
        }
        protectArea();
        if (settings.appenderType == ShareMem && areaRingSize < kMinRingSize)
            noRing.store(true, std::memory_order_relaxed);
        startWriter();
    }
    forkPending.store(false, std::memory_order_release);
}

void CKRLOGManagerImp::protectArea() {
    if (sharedSegment == nullptr || sharedSegment->getView() == nullptr) return;
    sharedCopyOut(areaShadow, static_cast<const uint8_t*>(sharedSegment->getView()), sizeof(areaShadow));
    krFaultProtectArea(sharedSegment->getView(), sharedSegment->getViewSize(), areaShadow, sizeof(areaShadow),
                       &areaLostFlag, areaToken != 0 ? areaToken : nextAreaToken());
}

int CKRLOGManagerImp::nextAreaToken() {
    // Tokens of areas replaced long ago may come round again: by then no
    // handler that took one of them up is still running.
    areaTokens = areaTokens >= 0x7fffffff ? 1 : areaTokens + 1;
    areaToken = areaTokens;
    return areaToken;
}

void CKRLOGManagerImp::refreshShadow(int64_t nowMicros) {
    constexpr int64_t kEveryMicros = 50000;
    constexpr int64_t kAliveEveryMicros = 1000000;
    if (sharedSegment == nullptr || nowMicros - shadowRefreshedAt < kEveryMicros) return;
    // The sweep keeps the areas of the hosts seen alive last: say when, while
    // awake anyway (nothing wakes a parked writer for it).
    if (nowMicros - aliveStampedAt >= kAliveEveryMicros) {
        aliveStampedAt = nowMicros;
        sharedSegment->touch();
    }
    shadowRefreshedAt = nowMicros;
    uint8_t copy[sizeof(areaShadow)];
    const uint8_t* view = static_cast<const uint8_t*>(sharedSegment->getView());
    // Levels and switches other processes set live only in the area.
    if (krGuarded(view, sharedSegment->getViewSize(), [&] { sharedCopyOut(copy, view, sizeof(copy)); }))
        sharedCopyIn(areaShadow, copy, sizeof(copy));
}

bool CKRLOGManagerImp::appendGuarded(const KRLogData* rec) {
    if (sharedSegment == nullptr) {
        ringWriter.append(rec);
        return true;
    }
    return krGuarded(sharedSegment->getView(), sharedSegment->getViewSize(), [&] { ringWriter.append(rec); });
}

void CKRLOGManagerImp::replaceLostArea() {
    CKRAutoLock lock(registryMutex);
    if (sharedSegment == nullptr) {
        __atomic_store_n(&areaLostFlag, 0, __ATOMIC_RELAXED);
        return;
    }
    uint8_t* view = static_cast<uint8_t*>(sharedSegment->getView());
    const uint64_t viewSize = sharedSegment->getViewSize();
    // The table as it is now, or as last seen when its page is gone too.
    uint8_t head[sizeof(areaShadow)];
    if (!krGuarded(view, viewSize, [&] { sharedCopyOut(head, view, sizeof(head)); }))
        sharedCopyOut(head, areaShadow, sizeof(head));
    // Threads that loaded the old address read on in private memory. The
    // area stays guarded until then: log calls on other threads still read
    // the module table there, and the cut may have taken its page.
    krReplaceWithPrivateMemory(view, viewSize, head, sizeof(head));
    krFaultProtectArea(nullptr, 0, nullptr, 0, nullptr);
    areaToken = 0;
    // Only the header is read through old addresses; the ring's range can
    // go, but not yet: a handler on another thread that took this area up
    // before its protection ended may still be about to replace the whole
    // range. Unmapped now, the range could already hold the fresh area's
    // mapping, which that handler would then replace under this process. It
    // stays mapped (private, untouched pages) until the next replacement.
    if (retiredView != nullptr) krUnmapTail(retiredView, sizeof(head), retiredViewSize);
    retiredView = view;
    retiredViewSize = viewSize;
    const std::string oldPath = areaPath;
    sharedSegment->removeOwnName();
    sharedSegment->releaseKeepingView();
    delete sharedSegment;
    sharedSegment = nullptr;
    ringWriter.reset();

    const uint32_t wanted = settings.appenderType == ShareMem ? areaRingSize + kHeaderSize : kHeaderSize;
    KRHostArea area = createHostArea(areaBaseName, wanted, settings.shmAccess);
    LogControlBlock* cb = nullptr;
    if (area.segment != nullptr) {
        sharedSegment = area.segment;
        areaPath = area.path;
        cb = static_cast<LogControlBlock*>(area.segment->getData());
        areaRingSize = area.size - kHeaderSize;
        // Guarded before its first byte is touched: the process that cut the
        // old area may cut this one as soon as its name appears.
        sharedCopyIn(areaShadow, head, sizeof(head));
        krFaultProtectArea(sharedSegment->getView(), sharedSegment->getViewSize(), areaShadow, sizeof(areaShadow),
                           &areaLostFlag, nextAreaToken());
    } else {
        privateArea = static_cast<LogControlBlock*>(std::calloc(1, kHeaderSize));
        areaPath.clear();
        areaRingSize = 0;
        // Without it the old private copy stays the table.
        cb = privateArea != nullptr ? privateArea : reinterpret_cast<LogControlBlock*>(view + 4);
    }
    if (cb != reinterpret_cast<LogControlBlock*>(view + 4)) {
        const LogControlBlock* old = reinterpret_cast<const LogControlBlock*>(head + 4);
        const uint8_t count = registeredModules.load(std::memory_order_relaxed);
        for (uint8_t i = 0; i < count; ++i)
            sharedCopyIn(reinterpret_cast<uint8_t*>(&cb->modules[i]), reinterpret_cast<const uint8_t*>(&old->modules[i]),
                         sizeof(ModuleEntry));
        cb->magic = kLogAreaMagic;
        cb->headerSize = kHeaderSize;
        cb->ringSize = areaRingSize;
        cb->startTime = areaStartTime;
        cb->defaultFileLine = settings.defaultFileLine;
        cb->defaultThreadId = settings.defaultThreadId;
        cb->ringFormat = kRingFormatSequenced;
        publishModuleCount(cb, count);
    }
    controlBlock.store(cb, std::memory_order_release);
    repointModuleTable(cb);
    protectArea();
    if (settings.appenderType == ShareMem) {
        if (!ringWriter.start(cb, areaRingSize, areaStartTime)) noRing.store(true, std::memory_order_relaxed);
    }
    fprintf(stderr, "KRLog: the log area %s was cut short by another process; %s%s\n", oldPath.c_str(),
            areaPath.empty() ? "the module table is kept in this process only" : "moved to ",
            areaPath.c_str());
}

bool CKRLOGManagerImp::initControlBlock() {
    if (sharedSegment == nullptr && privateArea == nullptr) return false;
    LogControlBlock* cb =
        sharedSegment != nullptr ? static_cast<LogControlBlock*>(sharedSegment->getData()) : privateArea;
    controlBlock.store(cb, std::memory_order_release);
    if (cb == nullptr) return false;
    std::memset(cb, 0, kHeaderSize);
    cb->magic = kLogAreaMagic;
    TimeValue now{0, 0};
    // A clock before 1970 cannot be expressed; the area then starts at the epoch.
    if (getCurrentTime(&now) != 0) now.seconds = 0;
    areaStartTime = static_cast<int64_t>(now.seconds);
    areaRingSize = sharedAreaSize - kHeaderSize;
    cb->startTime = areaStartTime;
    cb->headerSize = kHeaderSize;
    cb->ringSize = areaRingSize;
    cb->wrapSequence = 0;
    cb->ringFormat = kRingFormatSequenced;
    cb->oldestOffset = 0;
    cb->writeOffset = 0;
    cb->defaultFileLine = settings.defaultFileLine;
    cb->defaultThreadId = settings.defaultThreadId;
    publishModuleCount(cb, 0);
    registeredModules.store(0, std::memory_order_release);
    return true;
}

void CKRLOGManagerImp::registerMainModule(const char* exeFileName) {
    if (exeFileName == nullptr || *exeFileName == '\0') return;
    fileState.logName = exeFileName;
    registerModule("Main", 0, 0);
}

void CKRLOGManagerImp::stop() {
    // The host's own stop, then a normal end, is an orderly shutdown.
    stoppedByHost.store(true, std::memory_order_relaxed);
    endWriting(0);
}

void CKRLOGManagerImp::endAtExit(int32_t timeoutMs) {
    // A child forked without exec inherits this handler, but not the writer.
    if (currentProcessId() != creatorProcess) return;
    // A console nobody reads must not hold up the exit: the C library flushes
    // standard output once the handlers are done.
    if (!endWriting(timeoutMs) && settings.appenderType == Console) krDetachStandardOutput();
    // After an orderly shutdown nobody needs to find the area any more; a
    // reader that maps it reads on. Any other end leaves it for reading.
    if (stoppedByHost.load(std::memory_order_relaxed) && sharedSegment != nullptr) sharedSegment->removeOwnName();
}

bool CKRLOGManagerImp::endWriting(int32_t timeoutMs) {
    const int64_t until = timeoutMs > 0 ? krMonotonicMicroseconds() + int64_t(timeoutMs) * 1000 : 0;
    if (timeoutMs <= 0) {
        stopMutex.lock();
    } else {
        // A stop of the host's may be waiting on a stalled output.
        while (!stopMutex.tryLock()) {
            if (krMonotonicMicroseconds() >= until) return false;
            krSleepMilliseconds(1);
        }
    }
    struct Release {
        CKRMutex& held;
        ~Release() { held.unlock(); }
    } release{stopMutex};
    stopped.store(true, std::memory_order_relaxed);
    // From here on no record gets in; the writer's last drain takes those
    // that did, up to the mark.
    if (!recordQueue.isClosed()) recordQueue.close();
    // Clear the flag before the signal, so that the wake-up it causes ends the loop.
    writerThread.requestStop();
    wakeEvent.set();
    if (timeoutMs <= 0) {
        writerThread.stop();
        return true;
    }
    const int64_t left = (until - krMonotonicMicroseconds()) / 1000;
    return writerThread.stopWithin(left > 0 ? static_cast<int32_t>(left) : 1);
}

// ---- module registry ----

ModuleEntry* CKRLOGManagerImp::entryOf(uint8_t module) const {
    const_cast<CKRLOGManagerImp*>(this)->ensureOwnProcess();
    return tableEntryOf(module);
}

ModuleEntry* CKRLOGManagerImp::tableEntryOf(uint8_t module) const {
    LogControlBlock* cb = controlBlock.load(std::memory_order_acquire);
    if (cb == nullptr || module >= registeredModules.load(std::memory_order_acquire)) return nullptr;
    return &cb->modules[module];
}

uint8_t CKRLOGManagerImp::registerModule(const char* name, int32_t, uint8_t flags) {
    ensureOwnProcess();
    LogControlBlock* cb = controlBlock.load(std::memory_order_acquire);
    if (cb == nullptr) return KRLOG_NO_MODULE;
    if (registeredModules.load(std::memory_order_relaxed) == kMaxModules) return KRLOG_NO_MODULE;
    if (name == nullptr || *name == '\0') return KRLOG_NO_MODULE;
    char cut[10] = {0};
    std::strncpy(cut, name, 9);

    CKRAutoLock lock(registryMutex);
    // The writer may have moved the table to a new area meanwhile.
    cb = controlBlock.load(std::memory_order_acquire);
    auto it = moduleIndexMap.find(cut);
    if (it != moduleIndexMap.end()) return it->second;
    // Re-test under the lock: another thread may have filled the table meanwhile.
    uint8_t index = registeredModules.load(std::memory_order_relaxed);
    if (index == kMaxModules) return KRLOG_NO_MODULE;
    ModuleEntry& e = cb->modules[index];
    int32_t level = getLong32(iniFile, "loglevel", cut, settings.defaultLogLevel);
    storeByte(&e.level, static_cast<uint8_t>(level & 0xFF));
    storeByte(&e.enabled, 1);
    storeByte(&e.fileLine, (flags & KRLOG_FLAG_FILE_LINE) ? 1 : 0);
    storeByte(&e.threadId, (flags & KRLOG_FLAG_THREAD_ID) ? 1 : 0);
    // Byte stores: the writer copies the table meanwhile for its shadow.
    sharedCopyIn(reinterpret_cast<uint8_t*>(e.name), reinterpret_cast<const uint8_t*>(cut), sizeof(e.name));
    // Into the shadow too, so a table cut away right now keeps the name.
    if (sharedSegment != nullptr) {
        LogControlBlock* shadow = reinterpret_cast<LogControlBlock*>(areaShadow + 4);
        sharedCopyIn(reinterpret_cast<uint8_t*>(&shadow->modules[index]), reinterpret_cast<const uint8_t*>(&e),
                     sizeof(ModuleEntry));
        storeByte(&shadow->moduleCount, static_cast<uint8_t>(index + 1));
    }
    moduleIndexMap.emplace(cut, index);
    // Last: the entry is complete before the count makes it visible.
    publishModuleCount(cb, static_cast<uint8_t>(index + 1));
    registeredModules.store(static_cast<uint8_t>(index + 1), std::memory_order_release);
    if (publishesTable) __atomic_store_n(&krlogModuleLevels[index], &e.level, __ATOMIC_RELEASE);
    return index;
}

uint8_t CKRLOGManagerImp::getModuleIndex(const char* name) {
    if (name == nullptr || *name == '\0') return KRLOG_NO_MODULE;
    CKRAutoLock lock(registryMutex);
    auto it = moduleIndexMap.find(name);
    return it == moduleIndexMap.end() ? KRLOG_NO_MODULE : it->second;
}

bool CKRLOGManagerImp::isLevelEnabled(uint8_t module, int32_t level) {
    // The filtered statement's test stays as cheap as it was: a forked child
    // that has not logged yet reads its parent's table here until its first
    // log call sets up its own.
    ModuleEntry* e = tableEntryOf(module);
    return e != nullptr && loadByte(&e->enabled) != 0 && level >= static_cast<int32_t>(loadByte(&e->level));
}

#define KRLOG_SWITCH_OPS(SetName, GetName, field)                      \
    bool CKRLOGManagerImp::SetName(uint8_t module, uint8_t value) {    \
        ModuleEntry* e = entryOf(module);                              \
        if (e == nullptr) return false;                                \
        storeByte(&e->field, value);                                   \
        return true;                                                   \
    }                                                                  \
    uint8_t CKRLOGManagerImp::GetName(uint8_t module) {                \
        ModuleEntry* e = entryOf(module);                              \
        return e == nullptr ? 0 : loadByte(&e->field);                 \
    }

KRLOG_SWITCH_OPS(setModuleEnable, getModuleEnable, enabled)
KRLOG_SWITCH_OPS(setModuleFileLine, getModuleFileLine, fileLine)
KRLOG_SWITCH_OPS(setModuleThreadId, getModuleThreadId, threadId)
#undef KRLOG_SWITCH_OPS

bool CKRLOGManagerImp::setModuleLevel(uint8_t module, uint8_t level) {
    ModuleEntry* e = entryOf(module);
    if (e == nullptr) return false;
    storeByte(&e->level, level);
    return true;
}

bool CKRLOGManagerImp::setMaxDirSize(int32_t value) {
    settings.maxDirSize = value;
    fileState.maxDirSize.store(value);
    return true;
}

bool CKRLOGManagerImp::setMaxFileHistory(int32_t value) {
    settings.maxFileHistory = value;
    fileState.maxFileHistory.store(value);
    return true;
}

bool CKRLOGManagerImp::reservedOperation(int32_t) { return false; }

void CKRLOGManagerImp::publishModuleTable() {
    // The macros compare the manager they are given with the place's address.
    if (static_cast<void*>(static_cast<IKRLOGManager*>(this)) != static_cast<void*>(&krlogManagerPlace)) return;
    CKRAutoLock lock(registryMutex);
    publishesTable = true;
    repointModuleTable(controlBlock.load(std::memory_order_acquire));
}

void CKRLOGManagerImp::repointModuleTable(const LogControlBlock* cb) {
    if (!publishesTable) return;
    CKRAutoLock lock(registryMutex);
    // Entry by entry: a caller reads each one once, and the place it named
    // stays readable (an area's module table is never unmapped). Without a
    // table every index passes, and log decides.
    const uint8_t count = cb != nullptr ? registeredModules.load(std::memory_order_acquire) : 0;
    for (uint32_t i = 0; i < 256; ++i)
        __atomic_store_n(&krlogModuleLevels[i], i < count ? &cb->modules[i].level : kUnregisteredEntry,
                         __ATOMIC_RELEASE);
}

bool claimManagerPlace() {
    bool expected = false;
    return managerPlaceTaken.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

void releaseManagerPlace() { managerPlaceTaken.store(false, std::memory_order_release); }

void CKRLOGManagerImp::destroyInPlace(CKRLOGManagerImp* m) {
    if (m == nullptr) return;
    m->~CKRLOGManagerImp();
    releaseManagerPlace();
}

// ---- entry points ----

#define KRLOG_REPEAT4(x) x, x, x, x
#define KRLOG_REPEAT16(x) KRLOG_REPEAT4(x), KRLOG_REPEAT4(x), KRLOG_REPEAT4(x), KRLOG_REPEAT4(x)
#define KRLOG_REPEAT64(x) KRLOG_REPEAT16(x), KRLOG_REPEAT16(x), KRLOG_REPEAT16(x), KRLOG_REPEAT16(x)
// The table the logging macros read; every index passes until a manager
// publishes its modules.
const uint8_t* krlogModuleLevels[256] = {KRLOG_REPEAT64(kUnregisteredEntry), KRLOG_REPEAT64(kUnregisteredEntry),
                                         KRLOG_REPEAT64(kUnregisteredEntry), KRLOG_REPEAT64(kUnregisteredEntry)};
#undef KRLOG_REPEAT64
#undef KRLOG_REPEAT16
#undef KRLOG_REPEAT4

KRLogManagerPlace krlogManagerPlace;

extern "C" KRLOG_API const KRLogModuleTable* krlogModuleTable(void) {
    static const KRLogModuleTable table = {&krlogManagerPlace, krlogModuleLevels};
    return &table;
}

extern "C" KRLOG_API IKRLOGManager* getKRLogInstV2(const char* version) {
    if (version == nullptr || std::strcmp(version, "1.0.0") != 0) return nullptr;
    CKRLOGManagerImp* m = managerInstance.load(std::memory_order_acquire);
    if (m != nullptr) {
        m->ensureOwnProcess();
        return m;
    }
    CKRAutoLock lock(managerCreationMutex);
    m = managerInstance.load(std::memory_order_acquire);
    if (m == nullptr) {
        CKRLOGManagerImp* built = nullptr;
        try {
            built = CKRLOGManagerImp::buildInPlace<CKRLOGManagerImp>();
            if (built == nullptr) return nullptr; // a test's manager holds the place
            built->initialize();
            built->publishModuleTable();
        } catch (...) {
            // Out of memory while building: publish nothing; a later call tries again.
            CKRLOGManagerImp::destroyInPlace(built);
            return nullptr;
        }
        m = built;
        krPinLibrary();
        // Published only once started, so no caller sees a half-built manager.
        managerInstance.store(m, std::memory_order_release);
        // Without a thread the sweep waits for the next host or krlog gc.
        endedAreasToKeep.store(m->getSettings().keepEndedAreas, std::memory_order_relaxed);
        krRunDetached(sweepAbandonedAreas, "krlog-sweep");
        // Registered now, after the library's own static objects, so that it
        // runs before they are destroyed.
        krAtProcessExit(endLoggingAtExit);
        krAtFork(nullptr, nullptr, afterForkInChild);
    }
    return m;
}

extern "C" KRLOG_API IKRLOGManager* getKRLogInst() { return getKRLogInstV2("1.0.0"); }
