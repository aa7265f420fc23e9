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

// ---- a host's own area ----

enum class KRShmCreateResult { Created, Taken, Failed };
// Creates the object exclusively as the caller's live area: its mode set,
// the host lock (an open-file-description write lock on byte 0, held for
// the object's life in this process) and the shared "mapped" lock taken, and
// the name checked to still lead to it. Never opens an existing object.
// *error: the errno of a failure.
KRShmCreateResult shmCreateHostObject(const std::string& designedName, KRShmAccess access, KRShmObject* out,
                                      int* error);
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
// The object's path in the file system ("/dev/shm/..."), "" when none.
std::string shmPathOf(const std::string& designedName);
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
bool shmExamineCandidate(const std::string& platformName, uint32_t ownerUid, size_t headBytes, KRShmCandidate* out);
enum class KRMapsAnswer { Maps, DoesNotMap, Unknown };
// Does the process map the shared memory object with this inode? Unknown
// when its mappings cannot be read (another user's process, no /proc).
KRMapsAnswer processMapsShmInode(uint32_t processId, uint64_t inode);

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
    bool isValid() const { return word != nullptr; }
    void set();
    bool wait(int32_t timeoutMs);

private:
    KRShmObject object;
    uint32_t* word = nullptr;
};
