// A named, mapped shared segment: a 4-byte marker followed by the caller's data.
#pragma once

#include <cstdint>
#include <string>

#include "platform/KRPlatform.h"

enum SegmentMode : int32_t { Global = 0, Local = 1, GlobalThenLocal = 2, SessionLocal = 3 };

constexpr uint32_t kSegmentMarker = 0x12345678u;

struct KRSegmentOptions {
    KRShmAccess access = KRShmAccess::User; // who may open an object this one creates
    int64_t requiredOwner = kShmOwnerSelf;  // who must own an object this one opens
    bool openOnly = false;                  // never create (readers)
};

class CKRSharedMemory {
public:
    CKRSharedMemory(int32_t mode, const char* name, uint32_t size, uint8_t withEvent, const char* session,
                    const KRSegmentOptions& options = KRSegmentOptions());
    // Maps an object just created and reserved for `size` data bytes
    // (all zero: nothing is cleared) and stores the marker.
    CKRSharedMemory(KRShmObject created, const std::string& designedName, uint32_t size);
    // Opens exactly one designed name (no other attempt, never creates).
    CKRSharedMemory(const std::string& designedName, uint32_t size, const KRSegmentOptions& options);
    ~CKRSharedMemory();
    CKRSharedMemory(const CKRSharedMemory&) = delete;
    CKRSharedMemory& operator=(const CKRSharedMemory&) = delete;

    // The caller's data, or null when nothing could be opened, created or mapped.
    void* getData() const { return dataAddress; }
    // The designed name of the object obtained (or last attempted).
    const std::string& getFullName() const { return fullName; }
    bool hasEvent() const { return eventHandle != nullptr && eventHandle->isValid(); }
    CKRNamedEvent* getEvent() { return eventHandle; }
    bool wasCreated() const { return mappingHandle.created; }
    // The whole mapping, marker included.
    void* getView() const { return viewAddress; }
    uint64_t getViewSize() const { return mappingHandle.viewSize; }
    // Lets go of the object (its descriptor and locks) but leaves the range of
    // the view mapped as it now is: other threads may still read there.
    void releaseKeepingView();
    // Removes the object's name while it still leads to this object.
    void removeOwnName() { shmRemoveNameIfSame(fullName, mappingHandle); }
    void touch() const { shmTouchObject(mappingHandle); }

    static std::string makeGlobalName(const char* n);
    static std::string makeLocalName(const char* n, const char* session);

private:
    void open(int32_t mode, const char* n, uint32_t size, const char* session);
    void mapAndMark(uint32_t size);
    void close();

    KRShmObject mappingHandle;
    void* dataAddress = nullptr;
    void* viewAddress = nullptr;
    CKRNamedEvent* eventHandle = nullptr;
    uint8_t withEvent = 0;
    KRSegmentOptions options;
    std::string fullName;
};
