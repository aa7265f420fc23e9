// Named shared memory objects of the platform layer.
//
// Object names come in the designed forms "Global\<n>", "Local\<n>" and
// "Session\<S>\<n>"; the layer maps them onto its own namespace (on POSIX:
// "/<n>" and "/session.<S>.<n>" under /dev/shm). Every opener holds a shared
// lock on the object while it maps it, so an object nobody maps can be told
// apart and reclaimed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class KRShmAccess { User, Group, All };

// Owner an opened object must have: the caller's own user, or a given uid.
constexpr int64_t kShmOwnerSelf = -1;

struct KRShmObject {
    int fd = -1;
    void* view = nullptr;
    uint64_t viewSize = 0;
    bool created = false;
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

uint32_t effectiveUserId();
// The user who runs a process (owner of its /proc entry).
bool processOwner(uint32_t processId, uint32_t* uid);
// Name of a user id ("" when unknown).
std::string userName(uint32_t uid);

// A log area found in the shared memory namespace.
struct KRShmSegmentInfo {
    std::string platformName; // e.g. "/krlogbuffer001234"
    std::string path;         // e.g. "/dev/shm/krlogbuffer001234"
    uint32_t processId = 0;
    uint32_t ownerUid = 0;
    uint64_t size = 0;
    bool sessionForm = false;
    uint32_t session = 0;
};

// Every object whose name starts with `prefix` (lower case) followed by a process id.
std::vector<KRShmSegmentInfo> listShmSegments(const std::string& prefix);
// True when no process maps the object and the process it is named after is gone
// (or is the caller and the caller does not hold it).
bool shmIsAbandoned(const KRShmSegmentInfo& info);
// Unlinks every abandoned object of `prefix` that the caller may remove; returns their names.
std::vector<std::string> reclaimAbandonedSegments(const std::string& prefix);

// A process-shared auto-reset event reachable by name from other processes.
class CKRNamedEvent {
public:
    explicit CKRNamedEvent(const std::string& designedName, KRShmAccess access);
    ~CKRNamedEvent();
    CKRNamedEvent(const CKRNamedEvent&) = delete;
    CKRNamedEvent& operator=(const CKRNamedEvent&) = delete;
    bool isValid() const { return word != nullptr; }
    void set();
    bool wait(int32_t timeoutMs);

private:
    KRShmObject object;
    uint32_t* word = nullptr;
};
