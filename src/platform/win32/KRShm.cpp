// Win32 named shared memory for the platform layer: page-file backed file
// mappings under the designed names, DACLs for the access settings, owner
// SIDs for the trust checks. A mapping ends with its last handle, so there is
// nothing to reclaim and no ended area to keep.
#include "platform/KRPlatform.h"
#include "platform/win32/KRSecurity.h"

#include <windows.h>
#include <aclapi.h>
#include <tlhelp32.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

// The random generator of ADVAPI32 (SystemFunction036).
extern "C" BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

namespace {

// ---- owners: the layer's numbers for SIDs ----

struct KnownSid {
    std::string sid;   // the SID's bytes
    std::string alias; // the token owner seen with this user (Administrators when elevated), or ""
};

SRWLOCK gSidLock = SRWLOCK_INIT;

struct SidGuard {
    SidGuard() { AcquireSRWLockExclusive(&gSidLock); }
    ~SidGuard() { ReleaseSRWLockExclusive(&gSidLock); }
    SidGuard(const SidGuard&) = delete;
    SidGuard& operator=(const SidGuard&) = delete;
};
std::vector<KnownSid> gSids; // KROwner n is gSids[n - 1]

std::string sidBytes(PSID sid) {
    if (sid == nullptr || !IsValidSid(sid)) return "";
    return std::string(static_cast<const char*>(sid), GetLengthSid(sid));
}

KROwner internSid(const std::string& sid, const std::string& alias) {
    if (sid.empty()) return 0;
    SidGuard guard;
    for (size_t i = 0; i < gSids.size(); ++i)
        if (gSids[i].sid == sid) {
            if (!alias.empty() && alias != sid) gSids[i].alias = alias;
            return static_cast<KROwner>(i + 1);
        }
    gSids.push_back({sid, alias != sid ? alias : ""});
    return static_cast<KROwner>(gSids.size());
}

bool ownerIs(const std::string& objectOwner, KROwner who) {
    SidGuard guard;
    if (who == 0 || who > gSids.size() || objectOwner.empty()) return false;
    const KnownSid& k = gSids[who - 1];
    return objectOwner == k.sid || (!k.alias.empty() && objectOwner == k.alias);
}

std::string tokenSid(HANDLE token, TOKEN_INFORMATION_CLASS what) {
    unsigned char buffer[256];
    DWORD got = 0;
    if (!GetTokenInformation(token, what, buffer, sizeof(buffer), &got)) return "";
    if (what == TokenUser) return sidBytes(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
    return sidBytes(reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner);
}

// The user and owner SIDs of a process's token.
bool processSids(HANDLE process, std::string* user, std::string* owner) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return false;
    *user = tokenSid(token, TokenUser);
    *owner = tokenSid(token, TokenOwner);
    CloseHandle(token);
    return !user->empty();
}

KROwner selfOwner() {
    static const KROwner self = [] {
        std::string user, owner;
        processSids(GetCurrentProcess(), &user, &owner);
        return internSid(user, owner);
    }();
    return self;
}

std::string selfUserSid() {
    std::string user, owner;
    processSids(GetCurrentProcess(), &user, &owner);
    return user;
}

std::string objectOwner(HANDLE h) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
        ERROR_SUCCESS)
        return "";
    std::string bytes = sidBytes(owner);
    LocalFree(sd);
    return bytes;
}

bool ownerAccepted(HANDLE h, int64_t requiredOwner) {
    const KROwner want = requiredOwner == kShmOwnerSelf ? selfOwner() : static_cast<KROwner>(requiredOwner);
    return ownerIs(objectOwner(h), want);
}

int errnoOf(DWORD error) {
    switch (error) {
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME: return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_COMMITMENT_LIMIT:
    case ERROR_OUTOFMEMORY: return ENOSPC;
    default: return EIO;
    }
}

std::atomic<bool> gRefuseGlobal{false};

HANDLE handleOf(const KRShmObject& obj) { return reinterpret_cast<HANDLE>(obj.handle); }
bool hasHandle(const KRShmObject& obj) { return obj.handle != -1 && obj.handle != 0; }

} // namespace

// The user SID of the calling process, for the DACLs the layer writes.
std::string krSelfUserSid() { return selfUserSid(); }


std::string shmPlatformName(const std::string& designedName) { return designedName; }

bool shmOpenObject(const std::string& designedName, int64_t requiredOwner, KRShmObject* out) {
    HANDLE h = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE | READ_CONTROL, FALSE, designedName.c_str());
    if (h == nullptr) return false;
    if (!ownerAccepted(h, requiredOwner)) {
        CloseHandle(h);
        return false;
    }
    out->handle = reinterpret_cast<intptr_t>(h);
    out->created = false;
    return true;
}

bool shmCreateObject(const std::string& designedName, uint64_t size, KRShmAccess access, KRShmObject* out) {
    KRSecurity security(access);
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, &security.attributes, PAGE_READWRITE,
                                  static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), designedName.c_str());
    if (h == nullptr) return false;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        // Another creator won: that object is opened, under the owner rule.
        CloseHandle(h);
        return shmOpenObject(designedName, kShmOwnerSelf, out);
    }
    out->handle = reinterpret_cast<intptr_t>(h);
    out->created = true;
    return true;
}

bool shmMapObject(KRShmObject* obj, uint64_t size) {
    if (obj == nullptr || !hasHandle(*obj) || size == 0 || size > SIZE_MAX) return false;
    // A view larger than the section fails here: no access can pass its end.
    void* p = MapViewOfFile(handleOf(*obj), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(size));
    if (p == nullptr) return false;
    obj->view = p;
    obj->viewSize = size;
    return true;
}

void shmUnmapObject(KRShmObject* obj) {
    if (obj == nullptr || obj->view == nullptr) return;
    UnmapViewOfFile(obj->view);
    obj->view = nullptr;
    obj->viewSize = 0;
}

void shmCloseObject(KRShmObject* obj) {
    if (obj == nullptr) return;
    shmUnmapObject(obj);
    if (hasHandle(*obj)) CloseHandle(handleOf(*obj));
    obj->handle = -1;
    obj->pendingName.clear();
}

KRShmCreateResult shmCreateHostObject(const std::string& designedName, KRShmAccess access, KRShmObject* out,
                                      int* error) {
    // The section is made when its size is known (shmReserveObject); a name
    // that leads to any object now is taken, whoever holds it.
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, designedName.c_str());
    if (h != nullptr) {
        CloseHandle(h);
        if (error != nullptr) *error = EEXIST;
        return KRShmCreateResult::Taken;
    }
    const DWORD why = GetLastError();
    if (why == ERROR_ACCESS_DENIED) {
        // There, but not ours to open.
        if (error != nullptr) *error = EEXIST;
        return KRShmCreateResult::Taken;
    }
    if (why != ERROR_FILE_NOT_FOUND) {
        if (error != nullptr) *error = errnoOf(why);
        return KRShmCreateResult::Failed;
    }
    if (designedName.rfind("Global\\", 0) == 0) {
        // Creating a global object takes a privilege (SeCreateGlobalPrivilege):
        // without it only this name form is refused, and the next is tried.
        bool allowed = !gRefuseGlobal.load(std::memory_order_relaxed);
        if (allowed) {
            HANDLE probe = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1, designedName.c_str());
            allowed = probe != nullptr;
            if (probe != nullptr) CloseHandle(probe);
        }
        if (!allowed) {
            if (error != nullptr) *error = EINVAL;
            return KRShmCreateResult::Failed;
        }
    }
    out->handle = -1;
    out->created = true;
    out->pendingName = designedName;
    out->pendingAccess = access;
    return KRShmCreateResult::Created;
}

void krShmRefuseGlobalNamesForTest(bool refuse) { gRefuseGlobal.store(refuse, std::memory_order_relaxed); }

int shmReserveObject(KRShmObject* obj, uint64_t size) {
    if (obj == nullptr || obj->pendingName.empty()) return EBADF;
    if (hasHandle(*obj)) {
        CloseHandle(handleOf(*obj));
        obj->handle = -1;
    }
    KRSecurity security(obj->pendingAccess);
    // The page file is committed for the whole section here, so a machine
    // without room for it refuses now, not on a store later.
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, &security.attributes, PAGE_READWRITE,
                                  static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), obj->pendingName.c_str());
    if (h == nullptr) return errnoOf(GetLastError());
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        // Somebody took the name since it was found free: never adopt that.
        CloseHandle(h);
        return EEXIST;
    }
    obj->handle = reinterpret_cast<intptr_t>(h);
    return 0;
}

// A name lives as long as a handle to its object does.
void shmRemoveName(const std::string&) {}
void shmRemoveNameIfSame(const std::string&, const KRShmObject&) {}

KRShmNameState shmInspectName(const std::string&) { return KRShmNameState::Other; }

// Objects have no place in the file system: messages name them as designed.
std::string shmPathOf(const std::string& designedName) { return designedName; }

std::string shmAreaPlace(const std::string& designedName) { return "section " + designedName; }

std::string shmRandomSuffix() {
    uint32_t r = 0;
    if (!SystemFunction036(&r, sizeof(r)))
        r = static_cast<uint32_t>(GetTickCount()) ^ (GetCurrentProcessId() << 16) ^
            static_cast<uint32_t>(krMonotonicMicroseconds());
    char s[9];
    snprintf(s, sizeof(s), "%08x", static_cast<unsigned>(r));
    return s;
}

bool shmExamineCandidate(const std::string& platformName, KROwner ownerUid, size_t headBytes, KRShmCandidate* out) {
    HANDLE h = OpenFileMappingA(FILE_MAP_READ | READ_CONTROL, FALSE, platformName.c_str());
    if (h == nullptr) return false;
    bool ok = ownerIs(objectOwner(h), ownerUid);
    void* view = ok ? MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0) : nullptr;
    if (view != nullptr) {
        MEMORY_BASIC_INFORMATION mbi;
        const uint64_t size = VirtualQuery(view, &mbi, sizeof(mbi)) != 0 ? mbi.RegionSize : 0;
        out->platformName = platformName;
        out->path = platformName;
        out->size = size;
        // An object exists only while somebody holds it, its host first.
        out->hostLocked = true;
        out->inode = 0;
        out->modifiedNanos = 0;
        const size_t n = headBytes < size ? headBytes : static_cast<size_t>(size);
        out->head.assign(static_cast<const uint8_t*>(view), static_cast<const uint8_t*>(view) + n);
        UnmapViewOfFile(view);
    } else {
        ok = false;
    }
    CloseHandle(h);
    return ok;
}

KRMapsAnswer processMapsShmInode(uint32_t, uint64_t) { return KRMapsAnswer::Unknown; }

KROwner effectiveUserId() { return selfOwner(); }

bool processOwner(uint32_t processId, KROwner* uid) {
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (p == nullptr) return false;
    DWORD code = 0;
    std::string user, owner;
    const bool ok = GetExitCodeProcess(p, &code) && code == STILL_ACTIVE && processSids(p, &user, &owner);
    CloseHandle(p);
    if (!ok) return false;
    *uid = internSid(user, owner);
    return *uid != 0;
}

std::string userName(KROwner uid) {
    std::string sid;
    {
        SidGuard guard;
        if (uid == 0 || uid > gSids.size()) return "";
        sid = gSids[uid - 1].sid;
    }
    char name[256], domain[256];
    DWORD nameLength = sizeof(name), domainLength = sizeof(domain);
    SID_NAME_USE use;
    if (!LookupAccountSidA(nullptr, const_cast<char*>(sid.data()), name, &nameLength, domain, &domainLength, &use))
        return "";
    return name;
}

std::vector<KRShmSegmentInfo> listShmSegments(const std::string& prefix) {
    std::vector<KRShmSegmentInfo> found;
    // Names cannot be listed: each running process's designed names are tried.
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return found;
    PROCESSENTRY32 pe;
    pe.dwSize = sizeof(pe);
    for (BOOL more = Process32First(snap, &pe); more; more = Process32Next(snap, &pe)) {
        const uint32_t pid = pe.th32ProcessID;
        if (pid == 0) continue;
        const std::string base = prefix + formatProcessId(pid);
        const uint32_t session = sessionIdOf(pid);
        const std::string names[2] = {"Global\\" + base,
                                      "Session\\" + std::to_string(session) + "\\" + base + std::to_string(session)};
        for (int form = 0; form < 2; ++form) {
            HANDLE h = OpenFileMappingA(FILE_MAP_READ | READ_CONTROL, FALSE, names[form].c_str());
            if (h == nullptr) continue;
            KRShmSegmentInfo info;
            info.platformName = names[form];
            info.designedName = names[form];
            info.path = names[form];
            info.processId = pid;
            std::string owner = objectOwner(h);
            info.ownerUid = internSid(owner, "");
            if (void* view = MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0)) {
                MEMORY_BASIC_INFORMATION mbi;
                if (VirtualQuery(view, &mbi, sizeof(mbi)) != 0) info.size = mbi.RegionSize;
                UnmapViewOfFile(view);
            }
            info.sessionForm = form == 1;
            info.session = session;
            CloseHandle(h);
            found.push_back(info);
            break;
        }
    }
    CloseHandle(snap);
    return found;
}

// The system frees a mapping with its last handle: nothing is ever abandoned.
bool shmIsAbandoned(const KRShmSegmentInfo&) { return false; }
bool shmReclaimSegment(const KRShmSegmentInfo&) { return false; }
void shmTouchObject(const KRShmObject&) {}
std::vector<std::string> reclaimAbandonedSegments(const std::string&) { return {}; }

// ---- the companion event ----

CKRNamedEvent::CKRNamedEvent(const std::string& designedName, KRShmAccess access) {
    const std::string name = designedName + "_Eve";
    HANDLE h = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name.c_str());
    if (h == nullptr) {
        KRSecurity security(access);
        h = CreateEventA(&security.attributes, FALSE, FALSE, name.c_str());
    }
    native = h;
}

CKRNamedEvent::~CKRNamedEvent() {
    if (native != nullptr) CloseHandle(static_cast<HANDLE>(native));
}

void CKRNamedEvent::set() {
    if (native != nullptr) SetEvent(static_cast<HANDLE>(native));
}

bool CKRNamedEvent::wait(int32_t timeoutMs) {
    if (native == nullptr) return false;
    return WaitForSingleObject(static_cast<HANDLE>(native), timeoutMs > 0 ? static_cast<DWORD>(timeoutMs) : INFINITE) ==
           WAIT_OBJECT_0;
}
