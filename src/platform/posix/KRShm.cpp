// POSIX shared memory for the platform layer: shm_open objects under /dev/shm,
// owner checks with fstat, lifetime tracking with flock.
#include "platform/KRPlatform.h"


#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Turns designed names into objects under /dev/shm, and creates, joins, maps, lists and removes
// them. A KRShmObject is filled by an open or create call, given a view by shmMapObject and
// emptied by shmCloseObject. Two locks on the object carry its state between processes: a shared
// flock says it is in use, and a write lock on byte 0 says its host is alive. Inspection and
// reclaiming read these locks to tell a live object from one left behind. CKRNamedEvent builds on
// the same calls and keeps a futex word in a small object of its own.
const char kShmDir[] = "/dev/shm/";

// The object's handle is its file descriptor.
int fdOf(const KRShmObject& obj) { return static_cast<int>(obj.handle); }

// "/" and "\" may not appear inside an object name.
std::string sanitize(const std::string& s) {
    // Each separator becomes an underscore, so "a\b/c" gives "a_b_c" and the result stays one path
    // component.
    std::string r = s;
    for (char& c : r)
        if (c == '/' || c == '\\') c = '_';
    return r;
}

// User, and a value outside the enumeration, end at 0600, the narrowest mode.
mode_t accessMode(KRShmAccess access) {
    switch (access) {
    case KRShmAccess::Group: return 0660;
    case KRShmAccess::All: return 0666;
    case KRShmAccess::User: break;
    }
    return 0600;
}

// kShmOwnerSelf stands for the effective user id; another value is taken as the uid itself. The
// check uses the open descriptor, so it concerns the object that will be mapped even if the name
// changes meanwhile. A failed fstat counts as a refusal.
bool ownerAccepted(int fd, int64_t requiredOwner) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    uid_t want = requiredOwner == kShmOwnerSelf ? geteuid() : static_cast<uid_t>(requiredOwner);
    return st.st_uid == want;
}

// The shared lock says "mapped by somebody"; an object that is being reclaimed
// holds the exclusive lock for an instant, and then is no object to join.
bool takeSharedLock(int fd) {
    // Each try is non-blocking, and a busy or interrupted one is followed by a sleep of 1 ms. That
    // outlasts the short exclusive lock of a reclaimer, while a lock held for longer makes the
    // join fail instead of hanging the caller.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (flock(fd, LOCK_SH | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        krSleepMilliseconds(1);
    }
    return false;
}

// A reclaimer may unlink the object between our open and our lock; an object
// without a name any more is one nobody else can find.
bool stillLinked(int fd) {
    // Call this with the shared lock already held: from then on a reclaimer cannot get its
    // exclusive lock, so a link count above zero is not about to be undone by one.
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// The order matters: the owner is checked before a lock is placed on the object, and the link
// count after the lock is held. On success the descriptor, and the shared lock with it, belongs to
// *out; on failure it is closed and *out is left as it was.
bool openExisting(const std::string& pname, int64_t requiredOwner, KRShmObject* out) {
    int fd = shm_open(pname.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return false;
    if (!ownerAccepted(fd, requiredOwner) || !takeSharedLock(fd) || !stillLinked(fd)) {
        close(fd);
        return false;
    }
    out->handle = fd;
    out->created = false;
    return true;
}

// The host lock: an open-file-description write lock on byte 0.
bool hostLockCall(int fd, int command, struct flock* fl) {
    // The kernel requires l_pid to be 0 for open-file-description locks, and clearing the struct
    // sees to that. Such a lock belongs to this open of the file, so closing another descriptor of
    // the same object in this process does not drop it, as it would with a classic fcntl lock.
    memset(fl, 0, sizeof(*fl));
    fl->l_type = F_WRLCK;
    fl->l_whence = SEEK_SET;
    fl->l_start = 0;
    fl->l_len = 1;
    return fcntl(fd, command, fl) == 0;
}

// Is it held by anybody (a live host)? Cannot tell: treat as held.
bool hostLockHeld(int fd) {
    struct flock fl;
    // F_OFD_GETLK places no lock. It sets l_type to F_UNLCK if the write lock could be had, and
    // otherwise describes the lock in the way. A host in this same process is seen too, since the
    // inspecting descriptor comes from a separate open.
    return !hostLockCall(fd, F_OFD_GETLK, &fl) || fl.l_type != F_UNLCK;
}

// Does not wait: a lock held through another open makes this fail at once. The descriptor must be
// open for writing, as a write lock demands it.
bool takeHostLock(int fd) {
    struct flock fl;
    return hostLockCall(fd, F_OFD_SETLK, &fl);
}

// Opens a name without following a link and without blocking on a FIFO.
int openForInspection(const std::string& pname) {
    // Reading rights are enough for what callers do with it: fstat, pread, the host lock query and
    // flock, which takes even an exclusive lock on a read-only descriptor.
    return shm_open(pname.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
}

// Accepts plain decimal digits and nothing else: no sign, no space, no empty string. *pid is
// written on success alone.
bool parseProcessId(const char* digits, uint32_t* pid) {
    if (*digits == '\0') return false;
    uint64_t v = 0;
    for (const char* p = digits; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Checked after each digit, so v is at most 0xFFFFFFFF before the next multiplication and
        // cannot overflow 64 bits. "4294967295" passes, "4294967296" is refused.
        if (v > 0xFFFFFFFFULL) return false;
    }
    *pid = static_cast<uint32_t>(v);
    return true;
}

} // namespace

// Maps a designed name to the form shm_open takes, with one leading slash. "Global\log" gives
// "/log", "Session\7\log" gives "/session.7.log", and "Local\log" gives the same form with the
// caller's own session id. A name without a known prefix is treated like a global one.
std::string shmPlatformName(const std::string& designedName) {
    static const std::string global = "Global\\";
    static const std::string local = "Local\\";
    static const std::string session = "Session\\";
    std::string name = "/";
    if (designedName.compare(0, global.size(), global) == 0) {
        name += sanitize(designedName.substr(global.size()));
    } else if (designedName.compare(0, local.size(), local) == 0) {
        name += "session.";
        name += std::to_string(sessionIdOf(0));
        name += ".";
        name += sanitize(designedName.substr(local.size()));
    } else if (designedName.compare(0, session.size(), session) == 0) {
        std::string rest = designedName.substr(session.size());
        size_t sep = rest.find('\\');
        // "Session\7" has no second backslash and so no object name; the empty result tells
        // callers to give up.
        if (sep == std::string::npos) return "";
        name += "session.";
        name += sanitize(rest.substr(0, sep));
        name += ".";
        name += sanitize(rest.substr(sep + 1));
    } else {
        name += sanitize(designedName);
    }
    return name;
}

// The limit of 255 counts the leading slash. The size of a joined object is not looked at here;
// shmMapObject compares it with what is asked for.
bool shmOpenObject(const std::string& designedName, int64_t requiredOwner, KRShmObject* out) {
    if (out == nullptr) return false;
    std::string pname = shmPlatformName(designedName);
    if (pname.empty() || pname.size() > 255) return false;
    return openExisting(pname, requiredOwner, out);
}

// The caller reads out->created to learn whether it got a new object, which ftruncate has filled
// with zeros, or joined one that may already hold data. When it joins, size and access have no
// effect.
bool shmCreateObject(const std::string& designedName, uint64_t size, KRShmAccess access, KRShmObject* out) {
    if (out == nullptr) return false;
    std::string pname = shmPlatformName(designedName);
    if (pname.empty() || pname.size() > 255) return false;
    // O_EXCL lets exactly one creator win. The object starts with mode 0600, so that other users
    // cannot open it before fchmod sets the requested mode.
    int fd = shm_open(pname.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Lost the race to another creator: join its object.
        if (errno == EEXIST) return openExisting(pname, kShmOwnerSelf, out);
        return false;
    }
    // fchmod, so that the umask does not decide who may read the log.
    if (fchmod(fd, accessMode(access)) != 0 || flock(fd, LOCK_SH) != 0 ||
        ftruncate(fd, static_cast<off_t>(size)) != 0) {
        // The name was made by this call, so it is removed again; otherwise a half-prepared object
        // would meet the next creator.
        close(fd);
        shm_unlink(pname.c_str());
        return false;
    }
    out->handle = fd;
    out->created = true;
    return true;
}

// Needs an object filled by an open or create call. A size of 0 is refused, as mmap would refuse
// it. On failure the view fields stay as they were, and the descriptor stays open for the caller
// to close.
bool shmMapObject(KRShmObject* obj, uint64_t size) {
    if (obj == nullptr || fdOf(*obj) < 0 || size == 0) return false;
    struct stat st;
    // Mapping past the object's end would turn a read there into SIGBUS.
    if (fstat(fdOf(*obj), &st) != 0 || static_cast<uint64_t>(st.st_size) < size) return false;
    void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fdOf(*obj), 0);
    if (p == MAP_FAILED) return false;
    obj->view = p;
    obj->viewSize = size;
    return true;
}

// Clearing the view makes a second call harmless. The descriptor and its locks are kept.
void shmUnmapObject(KRShmObject* obj) {
    if (obj == nullptr || obj->view == nullptr) return;
    munmap(obj->view, static_cast<size_t>(obj->viewSize));
    obj->view = nullptr;
    obj->viewSize = 0;
}

void shmCloseObject(KRShmObject* obj) {
    if (obj == nullptr) return;
    // Unmapped before the descriptor is closed, so that the shared lock covers the whole life of
    // the mapping and a reclaimer does not take a mapped object for an abandoned one.
    shmUnmapObject(obj);
    if (fdOf(*obj) >= 0) close(fdOf(*obj)); // releases the shared lock
    obj->handle = -1;
}

// Unlike shmCreateObject, this does not join an existing object: Taken tells the caller that the
// name is in use and that it may try another. The new object is still empty; shmReserveObject
// gives it its size. *error is 0 on success and an errno value otherwise.
KRShmCreateResult shmCreateHostObject(const std::string& designedName, KRShmAccess access, KRShmObject* out,
                                      int* error) {
    *error = 0;
    std::string pname = shmPlatformName(designedName);
    if (out == nullptr || pname.empty() || pname.size() > 255) {
        *error = ENAMETOOLONG;
        return KRShmCreateResult::Failed;
    }
    int fd = shm_open(pname.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = errno;
        return errno == EEXIST ? KRShmCreateResult::Taken : KRShmCreateResult::Failed;
    }
    // fchmod, so that the umask does not decide who may read the log.
    if (fchmod(fd, accessMode(access)) != 0 || !takeHostLock(fd) || flock(fd, LOCK_SH) != 0) {
        *error = errno;
        // Closing drops whichever of the two locks was already taken.
        close(fd);
        shm_unlink(pname.c_str());
        return KRShmCreateResult::Failed;
    }
    // Between the create and the lock, a starting host of the same id in
    // another pid namespace may have taken the name for an ended one and
    // removed it: then the name leads elsewhere and this object is nobody's.
    struct stat mine, named;
    if (fstat(fd, &mine) != 0 || lstat((std::string("/dev/shm") + pname).c_str(), &named) != 0 ||
        mine.st_ino != named.st_ino || mine.st_dev != named.st_dev) {
        // No shm_unlink here: the name may by now belong to another host's object, which must keep
        // it.
        close(fd);
        *error = EEXIST;
        return KRShmCreateResult::Taken;
    }
    out->handle = fd;
    out->created = true;
    return KRShmCreateResult::Created;
}

// Creating a global name needs no privilege here.
void krShmRefuseGlobalNamesForTest(bool) {}

// Reserves real memory, where ftruncate would only set the length. With the pages allocated up
// front, a full /dev/shm shows as an error here and not as SIGBUS on a later write through the
// mapping.
int shmReserveObject(KRShmObject* obj, uint64_t size) {
    if (obj == nullptr || fdOf(*obj) < 0) return EBADF;
    // posix_fallocate returns its error and does not set errno, so rc is what gets compared and
    // passed on. An interrupted call is made once more.
    int rc = posix_fallocate(fdOf(*obj), 0, static_cast<off_t>(size));
    if (rc == EINTR) rc = posix_fallocate(fdOf(*obj), 0, static_cast<off_t>(size));
    if (rc != 0) {
        // Give back whatever part was reserved before the failure.
        if (ftruncate(fdOf(*obj), 0) != 0) {
        }
        return rc;
    }
    return 0;
}

// Removes the name whatever object it leads to. Processes that have the object open or mapped keep
// using it; shmRemoveNameIfSame is the choice when the name may have changed hands.
void shmRemoveName(const std::string& designedName) {
    std::string pname = shmPlatformName(designedName);
    if (!pname.empty()) shm_unlink(pname.c_str());
}

void shmRemoveNameIfSame(const std::string& designedName, const KRShmObject& obj) {
    std::string pname = shmPlatformName(designedName);
    struct stat mine, named;
    if (pname.empty() || fdOf(obj) < 0 || fstat(fdOf(obj), &mine) != 0 ||
        lstat((std::string("/dev/shm") + pname).c_str(), &named) != 0)
        return;
    // Inode numbers are unique within one file system, hence the device is compared as well.
    if (mine.st_ino == named.st_ino && mine.st_dev == named.st_dev) shm_unlink(pname.c_str());
}

// EndedOwn needs a regular file of this user whose host lock is free. A live host's object gives
// Other, as does whatever cannot be examined, so doubt does not lead to a removal.
KRShmNameState shmInspectName(const std::string& designedName) {
    std::string pname = shmPlatformName(designedName);
    if (pname.empty()) return KRShmNameState::Other;
    struct stat st;
    if (lstat((std::string("/dev/shm") + pname).c_str(), &st) != 0)
        return errno == ENOENT ? KRShmNameState::Missing : KRShmNameState::Other;
    // Other users' objects, links, directories and FIFOs are never opened.
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) return KRShmNameState::Other;
    int fd = openForInspection(pname);
    if (fd < 0) return errno == ENOENT ? KRShmNameState::Missing : KRShmNameState::Other;
    struct stat opened;
    // Stays Other unless the opened file is the one lstat saw: the name may have been replaced
    // between the two calls.
    KRShmNameState state = KRShmNameState::Other;
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == geteuid() &&
        opened.st_ino == st.st_ino && !hostLockHeld(fd))
        state = KRShmNameState::EndedOwn;
    close(fd);
    return state;
}

std::string shmAreaPlace(const std::string&) { return "/dev/shm"; }

std::string shmPathOf(const std::string& designedName) {
    std::string pname = shmPlatformName(designedName);
    // The platform name brings its own slash, so "/log" becomes "/dev/shm/log".
    return pname.empty() ? std::string() : std::string("/dev/shm") + pname;
}

// Gives eight lower-case hex digits, the form listShmSegments accepts after a process id.
std::string shmRandomSuffix() {
    uint32_t v = 0;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || read(fd, &v, sizeof(v)) != static_cast<ssize_t>(sizeof(v))) {
        // Without random bytes, the clock's nanoseconds mixed with the process id still make two
        // processes unlikely to choose the same suffix.
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        v = static_cast<uint32_t>(ts.tv_nsec) ^ (static_cast<uint32_t>(getpid()) << 12);
    }
    if (fd >= 0) close(fd);
    char hex[9];
    snprintf(hex, sizeof(hex), "%08x", v);
    return hex;
}

// Collects what can be learned about an object without joining it: no shared lock is taken and
// nothing is mapped. *out is filled only if the opened file is the regular file of ownerUid that
// lstat saw.
bool shmExamineCandidate(const std::string& platformName, KROwner ownerUid, size_t headBytes, KRShmCandidate* out) {
    const std::string path = std::string("/dev/shm") + platformName;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ownerUid) return false;
    int fd = openForInspection(platformName);
    if (fd < 0) return false;
    struct stat opened;
    bool ok = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ownerUid &&
              opened.st_ino == st.st_ino;
    if (ok) {
        out->platformName = platformName;
        out->path = path;
        out->size = static_cast<uint64_t>(opened.st_size);
        out->hostLocked = hostLockHeld(fd);
        out->inode = static_cast<uint64_t>(opened.st_ino);
        out->modifiedNanos = static_cast<int64_t>(opened.st_mtim.tv_sec) * 1000000000LL + opened.st_mtim.tv_nsec;
        // Read, not mapped: a file that shrinks meanwhile just gives fewer bytes.
        const size_t want = static_cast<uint64_t>(opened.st_size) < headBytes ? static_cast<size_t>(opened.st_size)
                                                                               : headBytes;
        out->head.assign(want, 0);
        ssize_t got = want == 0 ? 0 : pread(fd, out->head.data(), want, 0);
        // Cut to what was really read, so head may be shorter than both headBytes and size; a
        // failed read leaves it empty.
        out->head.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    close(fd);
    return ok;
}

// Maps and DoesNotMap are answers from a readable list; Unknown means the list could not be opened
// or was empty, and must not be taken for "not mapped".
KRMapsAnswer processMapsShmInode(uint32_t processId, uint64_t inode) {
    char path[48];
    snprintf(path, sizeof(path), "/proc/%u/maps", processId);
    FILE* f = fopen(path, "re");
    if (f == nullptr) return KRMapsAnswer::Unknown;
    KRMapsAnswer answer = KRMapsAnswer::DoesNotMap;
    char line[4096];
    bool any = false;
    while (fgets(line, sizeof(line), f) != nullptr) {
        any = true;
        // address perms offset dev inode path
        unsigned long long ino = 0;
        int pathAt = 0;
        // %n stores where the path begins and is not counted in sscanf's result. For "7f00-7f10
        // rw-s 0 00:1a 42 /dev/shm/x", ino is 42 and pathAt points at the slash. If the inode
        // cannot be parsed, pathAt stays 0 and the line is skipped.
        if (sscanf(line, "%*s %*s %*s %*s %llu %n", &ino, &pathAt) < 1 || pathAt == 0) continue;
        // The inode alone is not enough, since a file on another file system can have the same
        // number.
        if (ino == inode && strstr(line + pathAt, "krlogbuffer") != nullptr) {
            answer = KRMapsAnswer::Maps;
            break;
        }
    }
    fclose(f);
    // An empty file: mappings hidden from us.
    return any ? answer : KRMapsAnswer::Unknown;
}

KROwner effectiveUserId() { return static_cast<uint32_t>(geteuid()); }

// The owner is read from the process's directory in /proc. False also covers a process that has
// ended.
bool processOwner(uint32_t processId, KROwner* uid) {
    if (processId == 0 || uid == nullptr) return false;
    char path[32];
    snprintf(path, sizeof(path), "/proc/%u", processId);
    struct stat st;
    if (stat(path, &st) != 0) return false;
    *uid = static_cast<uint32_t>(st.st_uid);
    return true;
}

// Empty if the uid has no entry or its record does not fit the buffer. The name is copied into the
// returned string before the buffer goes away.
std::string userName(KROwner uid) {
    struct passwd pw;
    struct passwd* result = nullptr;
    char buffer[1024];
    if (getpwuid_r(static_cast<uid_t>(uid), &pw, buffer, sizeof(buffer), &result) != 0 || result == nullptr)
        return "";
    return pw.pw_name;
}

// Finds objects by name alone and opens none of them. With prefix "log", "log4711" is process
// 4711. Names that do not parse to the end, and entries that are not regular files, are left out.
std::vector<KRShmSegmentInfo> listShmSegments(const std::string& prefix) {
    std::vector<KRShmSegmentInfo> found;
    DIR* dir = opendir(kShmDir);
    if (dir == nullptr) return found;
    while (struct dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        KRShmSegmentInfo info;
        std::string rest;
        if (name.compare(0, prefix.size(), prefix) == 0) {
            rest = name.substr(prefix.size());
        } else if (name.compare(0, 8, "session.") == 0) {
            // The search starts at index 8, just after "session.", so it finds the dot that ends
            // the session id.
            size_t dot = name.find('.', 8);
            if (dot == std::string::npos || name.compare(dot + 1, prefix.size(), prefix) != 0) continue;
            uint32_t session = 0;
            if (!parseProcessId(name.substr(8, dot - 8).c_str(), &session)) continue;
            info.sessionForm = true;
            info.session = session;
            // The local form ends in the session id, right after the process id.
            rest = name.substr(dot + 1 + prefix.size());
            std::string sid = std::to_string(session);
            // In "session.3.log47113", rest is "47113" and sid is "3", which leaves process id
            // 4711. The size test makes sure at least one digit remains.
            if (rest.size() <= sid.size() || rest.compare(rest.size() - sid.size(), sid.size(), sid) != 0) continue;
            rest.resize(rest.size() - sid.size());
        } else {
            continue;
        }
        // A name of last resort: "<pid>.<8 hex digits>".
        const size_t dot = rest.find('.');
        if (!info.sessionForm && dot != std::string::npos) {
            // "log4711.0a1b2c3d" is cut to "4711" here and marked as suffixed.
            const std::string suffix = rest.substr(dot + 1);
            if (suffix.size() != 8 || suffix.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
            info.suffixed = true;
            rest.resize(dot);
        }
        if (!parseProcessId(rest.c_str(), &info.processId)) continue;
        std::string path = std::string(kShmDir) + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        info.platformName = "/" + name;
        info.designedName = info.sessionForm ? "Session\\" + std::to_string(info.session) + "\\" +
                                                   name.substr(name.find('.', 8) + 1)
                                             : "Global\\" + name;
        info.path = path;
        info.ownerUid = static_cast<uint32_t>(st.st_uid);
        info.size = static_cast<uint64_t>(st.st_size);
        found.push_back(info);
    }
    closedir(dir);
    return found;
}

namespace {

// Holds the exclusive lock on success, so the caller can unlink before anybody joins.
int lockIfAbandoned(const KRShmSegmentInfo& info) {
    // Returns a descriptor the caller must close, or -1. The exclusive lock cannot be had while
    // anybody holds the shared one, so an object whose host has ended is still kept for as long as
    // a reader has it open.
    int fd = openForInspection(info.platformName);
    if (fd < 0) return -1;
    struct stat st;
    const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !hostLockHeld(fd) &&
                    flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

bool shmIsAbandoned(const KRShmSegmentInfo& info) {
    // An earlier build's host took no host lock: while its process runs it
    // may be creating the object right now.
    if (info.processId != currentProcessId() && processExists(info.processId)) {
        int fd = openForInspection(info.platformName);
        if (fd < 0) return false;
        const bool locked = hostLockHeld(fd);
        close(fd);
        if (!locked) return false;
    }
    int fd = lockIfAbandoned(info);
    if (fd < 0) return false;
    // Closing drops the exclusive lock again, so the answer holds for this moment only;
    // shmReclaimSegment takes the lock anew before it removes anything.
    close(fd);
    return true;
}

bool shmReclaimSegment(const KRShmSegmentInfo& info) {
    if (!shmIsAbandoned(info)) return false;
    int fd = lockIfAbandoned(info);
    // Somebody may have joined since the first check; then the object is in use and stays.
    if (fd < 0) return false;
    // Unlink while holding the exclusive lock, so nobody joins it in between.
    const bool gone = shm_unlink(info.platformName.c_str()) == 0;
    close(fd);
    return gone;
}

// Sets the access and modification times to now. shmExamineCandidate reports the latter, and
// stores through a mapping are no dependable way to move it.
void shmTouchObject(const KRShmObject& obj) {
    if (fdOf(obj) >= 0) futimens(fdOf(obj), nullptr);
}

// Returns the paths of the objects really removed; those in use or not removable are passed over.
std::vector<std::string> reclaimAbandonedSegments(const std::string& prefix) {
    std::vector<std::string> removed;
    for (const KRShmSegmentInfo& info : listShmSegments(prefix)) {
        if (shmReclaimSegment(info)) removed.push_back(info.path);
    }
    return removed;
}

// Opening comes first, and if another process creates the object in between, shmCreateObject joins
// it. A new word is 0, so the event starts unset; a joined one keeps its state. If this fails,
// native is not assigned here, and set and wait do nothing on a null word.
CKRNamedEvent::CKRNamedEvent(const std::string& designedName, KRShmAccess access) {
    if (!shmOpenObject(designedName, kShmOwnerSelf, &object) &&
        !shmCreateObject(designedName, sizeof(uint32_t), access, &object))
        return;
    if (!shmMapObject(&object, sizeof(uint32_t))) {
        shmCloseObject(&object);
        return;
    }
    native = object.view; // the event's word
}

CKRNamedEvent::~CKRNamedEvent() { shmCloseObject(&object); }

void CKRNamedEvent::set() {
    uint32_t* word = static_cast<uint32_t*>(native);
    if (word == nullptr) return;
    // The store must come before the wake: a waiter woken earlier would find 0 and sleep again.
    // Two calls before a wait count as one, as the word holds just 0 or 1.
    __atomic_store_n(word, 1u, __ATOMIC_SEQ_CST);
    // Wakes one waiter, as one wait consumes the event. The plain futex operation is used, not the
    // process-private one, because waiters may be in other processes.
    syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// True means this call consumed the event, false that time ran out or there is no word. A timeout
// of zero or less waits without limit.
bool CKRNamedEvent::wait(int32_t timeoutMs) {
    uint32_t* word = static_cast<uint32_t*>(native);
    if (word == nullptr) return false;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        uint32_t one = 1;
        // Test and reset are one atomic step, so of several waiters exactly one gets a given
        // event.
        if (__atomic_compare_exchange_n(word, &one, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return true;
        struct timespec ts;
        struct timespec* tsp = nullptr;
        if (timeoutMs > 0) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The nanosecond part may be negative and still adds up: from 1.9 s to 2.1 s gives
            // 1000 - 800 = 200 ms.
            int64_t elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            int64_t left = timeoutMs - elapsed;
            if (left <= 0) return false;
            // FUTEX_WAIT takes a relative time, so the rest is worked out anew in each round. With
            // 2500 ms asked and 1000 gone, 1500 is left: 1 s and 500000000 ns.
            ts.tv_sec = static_cast<time_t>(left / 1000);
            ts.tv_nsec = static_cast<long>(left % 1000) * 1000000L;
            tsp = &ts;
        }
        // The kernel sleeps only if the word is still 0, so a set between the exchange and this
        // call is not missed. The result is ignored: after a wake, a signal or a timeout, the loop
        // tests the word again and then the time.
        syscall(SYS_futex, word, FUTEX_WAIT, 0, tsp, nullptr, 0);
    }
}
