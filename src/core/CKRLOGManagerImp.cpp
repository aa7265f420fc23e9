#include "core/CKRLOGManagerImp.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/KRShmPlatform.h"

// Exported members of the interface classes: they set up nothing but the
// interface and copy nothing.
IKRLOGManager::IKRLOGManager() {}
IKRLOGManager::IKRLOGManager(const IKRLOGManager&) {}
IKRLOGManager& IKRLOGManager::operator=(const IKRLOGManager&) { return *this; }

namespace {

CKRMutex managerCreationMutex;
std::atomic<CKRLOGManagerImp*> managerInstance{nullptr};

const char kAreaPrefix[] = "krlogbuffer";
// About 50 to 200 microseconds of polling, depending on the processor.

// A symbol of this library, whose file the configuration lies beside.
void libraryAnchor() {}

// The queue's bound in records, from its size in megabytes.
uint64_t queueLimitOf(int32_t megabytes) {
    if (megabytes < 1 || megabytes > 1024) megabytes = 64;
    return (static_cast<uint64_t>(megabytes) << 20) / queuedRecordFootprint();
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
    queueLimit = queueLimitOf(settings.queueMaxSize);
}

CKRLOGManagerImp::CKRLOGManagerImp(const KRSettings& s, const std::string& name) : settings(s), areaName(name) {
    creatorProcess = currentProcessId();
    initLogName();
    queueLimit = queueLimitOf(settings.queueMaxSize);
}

CKRLOGManagerImp::~CKRLOGManagerImp() {
    stop();
    // A call that raced with stop may have queued a record after the writer's
    // last drain; the writer has ended, so this is the only consumer left.
    while (KRLogData* rec = recordQueue.pop(100)) releaseRecord(rec);
    // Only the library's own tests destroy a manager. The mapping goes, the
    // object stays for readers that still map it, until it is reclaimed.
    controlBlock = nullptr;
    delete sharedSegment;
    sharedSegment = nullptr;
}

void CKRLOGManagerImp::loadConfiguration() {
    std::string path = getModuleDirectory(reinterpret_cast<const void*>(&libraryAnchor)) + kConfigFileName;
    ::loadConfiguration(iniFile, path, getExeName(), settings);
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
        std::string name = areaName.empty() ? std::string("KRLOGBUFFER") + getProcessIdString() : areaName;
        if (areaName.empty()) {
            // Segments left by ended hosts (or by an earlier process of this id) go now.
            reclaimAbandonedSegments(kAreaPrefix);
        }
        KRSegmentOptions options;
        options.access = settings.shmAccess;
        sharedSegment = new (std::nothrow)
            CKRSharedMemory(GlobalThenLocal, name.c_str(), sharedAreaSize, 0, nullptr, options);
        initControlBlock();
        using Loop = int32_t (CKRLOGManagerImp::*)(int32_t);
        Loop loop = &CKRLOGManagerImp::shareMemLoop;
        switch (settings.appenderType) {
        case File: loop = &CKRLOGManagerImp::fileLoop; break;
        case Console: loop = &CKRLOGManagerImp::consoleLoop; break;
        case DebugOutput: loop = &CKRLOGManagerImp::debugOutputLoop; break;
        default: break;
        }
        writerThread.bindAndStart(this, loop, 0);
    }

    std::string exe = getExePath();
    size_t slash = exe.rfind('/');
    registerMainModule(slash == std::string::npos ? nullptr : exe.c_str() + slash + 1);
    return true;
}

bool CKRLOGManagerImp::initControlBlock() {
    if (sharedSegment == nullptr) return false;
    controlBlock = static_cast<LogControlBlock*>(sharedSegment->getData());
    if (controlBlock == nullptr) return false;
    LogControlBlock* cb = controlBlock;
    std::memset(cb, 0, kHeaderSize);
    cb->magic = kLogAreaMagic;
    TimeValue now{0, 0};
    // A clock before 1970 cannot be expressed; the area then starts at the epoch.
    if (getCurrentTime(&now) != 0) now.seconds = 0;
    cb->startTime = static_cast<int64_t>(now.seconds);
    cb->headerSize = kHeaderSize;
    cb->ringSize = sharedAreaSize - kHeaderSize;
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

void CKRLOGManagerImp::stop() { endWriting(0); }

void CKRLOGManagerImp::endAtExit(int32_t timeoutMs) {
    // A child forked without exec inherits this handler, but not the writer.
    if (currentProcessId() != creatorProcess) return;
    // A console nobody reads must not hold up the exit: the C library flushes
    // standard output once the handlers are done.
    if (!endWriting(timeoutMs) && settings.appenderType == Console) krDetachStandardOutput();
}

bool CKRLOGManagerImp::endWriting(int32_t timeoutMs) {
    const int64_t until = timeoutMs > 0 ? krMonotonicMicroseconds() + int64_t(timeoutMs) * 1000 : 0;
    std::unique_lock<std::mutex> guard(stopMutex, std::defer_lock);
    if (timeoutMs <= 0) {
        guard.lock();
    } else {
        // A stop of the host's may be waiting on a stalled output.
        while (!guard.try_lock()) {
            if (krMonotonicMicroseconds() >= until) return false;
            krSleepMilliseconds(1);
        }
    }
    stopped.store(true, std::memory_order_relaxed);
    // From here on no record gets in; those that did are drained below.
    recordQueue.close(until);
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
    LogControlBlock* cb = controlBlock;
    if (cb == nullptr || module >= registeredModules.load(std::memory_order_acquire)) return nullptr;
    return &cb->modules[module];
}

uint8_t CKRLOGManagerImp::registerModule(const char* name, int32_t, uint8_t flags) {
    LogControlBlock* cb = controlBlock;
    if (cb == nullptr) return KRLOG_NO_MODULE;
    if (registeredModules.load(std::memory_order_relaxed) == kMaxModules) return KRLOG_NO_MODULE;
    if (name == nullptr || *name == '\0') return KRLOG_NO_MODULE;
    char cut[10] = {0};
    std::strncpy(cut, name, 9);

    CKRAutoLock lock(registryMutex);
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
    std::memcpy(e.name, cut, sizeof(e.name));
    moduleIndexMap.emplace(cut, index);
    // Last: the entry is complete before the count makes it visible.
    publishModuleCount(cb, static_cast<uint8_t>(index + 1));
    registeredModules.store(static_cast<uint8_t>(index + 1), std::memory_order_release);
    return index;
}

uint8_t CKRLOGManagerImp::getModuleIndex(const char* name) {
    if (name == nullptr || *name == '\0') return KRLOG_NO_MODULE;
    CKRAutoLock lock(registryMutex);
    auto it = moduleIndexMap.find(name);
    return it == moduleIndexMap.end() ? KRLOG_NO_MODULE : it->second;
}

bool CKRLOGManagerImp::isLevelEnabled(uint8_t module, int32_t level) {
    ModuleEntry* e = entryOf(module);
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
    return true;
}

bool CKRLOGManagerImp::setMaxFileHistory(int32_t value) {
    settings.maxFileHistory = value;
    return true;
}

bool CKRLOGManagerImp::reservedOperation(int32_t) { return false; }

// ---- entry points ----

extern "C" KRLOG_API IKRLOGManager* getKRLogInstV2(const char* version) {
    if (version == nullptr || std::strcmp(version, "1.0.0") != 0) return nullptr;
    CKRLOGManagerImp* m = managerInstance.load(std::memory_order_acquire);
    if (m != nullptr) return m;
    CKRAutoLock lock(managerCreationMutex);
    m = managerInstance.load(std::memory_order_acquire);
    if (m == nullptr) {
        try {
            m = new CKRLOGManagerImp();
            m->initialize();
        } catch (...) {
            // Out of memory while building: publish nothing; a later call tries again.
            return nullptr;
        }
        // Published only once started, so no caller sees a half-built manager.
        managerInstance.store(m, std::memory_order_release);
        // Registered now, after the library's own static objects, so that it
        // runs before they are destroyed.
        std::atexit(endLoggingAtExit);
    }
    return m;
}

extern "C" KRLOG_API IKRLOGManager* getKRLogInst() { return getKRLogInstV2("1.0.0"); }
