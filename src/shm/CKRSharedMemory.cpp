/*
 * Opens or creates a named shared object, maps it and hands out the bytes behind a 4-byte marker.
 * One constructor tries several names through open(), the other two take a finished object or one
 * exact name; in each case a null getData() is the sign of failure. The marker tells a segment
 * that was set up from a fresh one: it is stored only once the data is zero, and an open-only user
 * drops a mapping that lacks it.
 */
#include "shm/CKRSharedMemory.h"

#include <cstring>
#include <new>

#include "platform/KRPlatform.h"

namespace {
const char kDefaultName[] = "DefaultSharedMemIntName";

const char* effectiveName(const char* n) { return (n == nullptr || *n == '\0') ? kDefaultName : n; }
} // namespace

std::string CKRSharedMemory::makeGlobalName(const char* n) { return std::string("Global\\") + effectiveName(n); }

// The session is appended without a separator: "krlogbuffer001234" with session "7" gives
// "Session\7\krlogbuffer0012347". Without a session the caller's own session id takes that place,
// under "Local\".
std::string CKRSharedMemory::makeLocalName(const char* n, const char* session) {
    if (session == nullptr)
        return std::string("Local\\") + effectiveName(n) + std::to_string(sessionIdOf(currentProcessId()));
    return std::string("Session\\") + session + "\\" + effectiveName(n) + session;
}

// Only ASCII capitals of the name are lowered, so names differing in case lead to one object. The
// session and the built-in default name keep their case.
CKRSharedMemory::CKRSharedMemory(int32_t mode, const char* name, uint32_t size, uint8_t withEventFlag,
                                 const char* session, const KRSegmentOptions& opts)
    : withEvent(withEventFlag), options(opts) {
    std::string lowered;
    if (name != nullptr) {
        lowered = name;
        for (char& c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    open(mode, name == nullptr ? nullptr : lowered.c_str(), size, session);
}

// Takes over `created`: the destructor closes it even when mapping fails, so the caller must not
// close it as well.
CKRSharedMemory::CKRSharedMemory(KRShmObject created, const std::string& designedName, uint32_t size)
    : mappingHandle(created), fullName(designedName) {
    const uint64_t mapSize = static_cast<uint64_t>(size) + 4;
    if (!shmMapObject(&mappingHandle, mapSize)) return;
    viewAddress = mappingHandle.view;
    dataAddress = static_cast<uint8_t*>(viewAddress) + 4;
    __atomic_store_n(static_cast<uint32_t*>(viewAddress), kSegmentMarker, __ATOMIC_RELEASE);
}

CKRSharedMemory::CKRSharedMemory(const std::string& designedName, uint32_t size, const KRSegmentOptions& opts)
    : options(opts), fullName(designedName) {
    // Forced whatever the caller passed, so mapAndMark() can neither clear nor mark the object.
    options.openOnly = true;
    if (shmOpenObject(fullName, options.requiredOwner, &mappingHandle)) mapAndMark(size);
}

CKRSharedMemory::~CKRSharedMemory() { close(); }

// Opens come before creates across both namespaces: GlobalThenLocal prefers an existing local
// object to a new global one. Local mode ignores `session`. After a failure fullName holds the
// last name tried.
void CKRSharedMemory::open(int32_t mode, const char* n, uint32_t size, const char* session) {
    enum Kind { OpenGlobal, OpenLocal, CreateGlobal, CreateLocal };
    static const Kind kGlobal[] = {OpenGlobal, CreateGlobal};
    static const Kind kLocal[] = {OpenLocal, CreateLocal};
    static const Kind kBoth[] = {OpenGlobal, OpenLocal, CreateGlobal, CreateLocal};
    const Kind* attempts = kGlobal;
    size_t count = 2;
    const char* localSession = session;
    switch (mode) {
    case Local: attempts = kLocal; localSession = nullptr; break;
    case GlobalThenLocal: attempts = kBoth; count = 4; break;
    case SessionLocal: attempts = kLocal; break;
    default: break;
    }

    // Widened before adding the marker's 4 bytes; in 32 bits a size of 0xFFFFFFFF would wrap to 3.
    const uint64_t mapSize = static_cast<uint64_t>(size) + 4;
    bool have = false;
    for (size_t i = 0; i < count && !have; ++i) {
        const Kind k = attempts[i];
        const bool global = (k == OpenGlobal || k == CreateGlobal);
        fullName = global ? makeGlobalName(n) : makeLocalName(n, localSession);
        if (k == OpenGlobal || k == OpenLocal)
            have = shmOpenObject(fullName, options.requiredOwner, &mappingHandle);
        else if (!options.openOnly)
            have = shmCreateObject(fullName, mapSize, options.access, &mappingHandle);
    }

    if (have) mapAndMark(size);

    if (withEvent) eventHandle = new (std::nothrow) CKRNamedEvent(fullName + "_Eve", options.access);
}

void CKRSharedMemory::mapAndMark(uint32_t size) {
    const uint64_t mapSize = static_cast<uint64_t>(size) + 4;
    if (!shmMapObject(&mappingHandle, mapSize)) return;
    viewAddress = mappingHandle.view;
    dataAddress = static_cast<uint8_t*>(viewAddress) + 4;
    uint32_t* marker = static_cast<uint32_t*>(viewAddress);
    // The owner can shrink the object between the size check and this read:
    // a fault reads as a marker that is not there.
    uint32_t found = 0;
    if (!krGuarded(marker, sizeof(*marker), [&] { found = __atomic_load_n(marker, __ATOMIC_ACQUIRE); })) found = 0;
    if (found != kSegmentMarker) {
        if (options.openOnly) {
            // Not set up yet by its owner: clearing it here could wipe what the
            // owner is writing right now.
            viewAddress = nullptr;
            dataAddress = nullptr;
            shmUnmapObject(&mappingHandle);
        } else {
            // Nobody has used this object yet.
            std::memset(dataAddress, 0, size);
            // Release order after the clearing: whoever loads the marker with acquire also sees
            // the zeroed data.
            __atomic_store_n(marker, kSegmentMarker, __ATOMIC_RELEASE);
        }
    }
}

void CKRSharedMemory::releaseKeepingView() {
    // With the view forgotten, closing the object has nothing to unmap. getView() and getData()
    // return null afterwards, so readers must already hold their pointers.
    mappingHandle.view = nullptr;
    mappingHandle.viewSize = 0;
    close();
}

void CKRSharedMemory::close() {
    viewAddress = nullptr;
    dataAddress = nullptr;
    shmCloseObject(&mappingHandle);
    delete eventHandle;
    eventHandle = nullptr;
}
