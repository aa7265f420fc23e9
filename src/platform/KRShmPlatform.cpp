// POSIX shared memory for the platform layer: shm_open objects under /dev/shm,
// owner checks with fstat, lifetime tracking with flock.
#include "platform/KRShmPlatform.h"

#include "platform/KRSysUtil.h"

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

// Linux shows the object that shm_open calls "/KRLog12" as the file "KRLog12" in this directory,
// which is how listShmSegments can find objects at all.
const char kShmDir[] = "/dev/shm/";

// "/" and "\" may not appear inside an object name.
std::string sanitize(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        if (c == '/' || c == '\\') c = '_';
    return r;
}

mode_t accessMode(KRShmAccess access) {
    switch (access) {
    case KRShmAccess::Group: return 0660;
    case KRShmAccess::All: return 0666;
    case KRShmAccess::User: break;
    }
    return 0600;
}

// Asks the descriptor and not the name, so the answer is about the object really opened. A failing
// fstat counts as a wrong owner.
bool ownerAccepted(int fd, int64_t requiredOwner) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    uid_t want = requiredOwner == kShmOwnerSelf ? geteuid() : static_cast<uid_t>(requiredOwner);
    return st.st_uid == want;
}

// The shared lock says "mapped by somebody"; an object that is being reclaimed
// holds the exclusive lock for an instant, and then is no object to join.
bool takeSharedLock(int fd) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (flock(fd, LOCK_SH | LOCK_NB) == 0) return true;
        // Only a busy lock or an interruption is worth another try; the short pause gives a
        // reclaimer time to let go.
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        krSleepMilliseconds(1);
    }
    return false;
}

// A reclaimer may unlink the object between our open and our lock; an object
// without a name any more is one nobody else can find.
bool stillLinked(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_nlink > 0;
}

bool openExisting(const std::string& pname, int64_t requiredOwner, KRShmObject* out) {
    int fd = shm_open(pname.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return false;
    // The link count is looked at only once the lock is held, because from then on
    // reclaimAbandonedSegments cannot get its exclusive lock. Checked earlier, the name could
    // still vanish before the lock. close also drops a lock already taken.
    if (!ownerAccepted(fd, requiredOwner) || !takeSharedLock(fd) || !stillLinked(fd)) {
        close(fd);
        return false;
    }
    out->fd = fd;
    out->created = false;
    return true;
}

// Accepts decimal digits only; otherwise, or when empty, it fails and *pid keeps its value.
// "000004" gives 4. listShmSegments reads session ids with it too.
bool parseProcessId(const char* digits, uint32_t* pid) {
    if (*digits == '\0') return false;
    uint64_t v = 0;
    for (const char* p = digits; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Tested after each digit, so v is at most 4294967295 before the next multiplication and
        // cannot overflow 64 bits; "4294967296" is refused at its last digit.
        if (v > 0xFFFFFFFFULL) return false;
    }
    *pid = static_cast<uint32_t>(v);
    return true;
}

} // namespace

// With session id 3, Local\A and Session\3\A both become /session.3.A, while Global\A and plain A
// become /A. The explicit form can thus name an object of another session. Session\3 without a
// second backslash gives an empty name, which open and create refuse.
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

bool shmOpenObject(const std::string& designedName, int64_t requiredOwner, KRShmObject* out) {
    if (out == nullptr) return false;
    std::string pname = shmPlatformName(designedName);
    if (pname.empty() || pname.size() > 255) return false;
    return openExisting(pname, requiredOwner, out);
}

bool shmCreateObject(const std::string& designedName, uint64_t size, KRShmAccess access, KRShmObject* out) {
    if (out == nullptr) return false;
    std::string pname = shmPlatformName(designedName);
    if (pname.empty() || pname.size() > 255) return false;
    // O_EXCL lets exactly one of several creators win, and only that one reports created. The mode
    // stays 0600 until fchmod sets the requested one.
    int fd = shm_open(pname.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Lost the race to another creator: join its object.
        if (errno == EEXIST) return openExisting(pname, kShmOwnerSelf, out);
        return false;
    }
    // fchmod, so that the umask does not decide who may read the log.
    if (fchmod(fd, accessMode(access)) != 0 || flock(fd, LOCK_SH) != 0 ||
        ftruncate(fd, static_cast<off_t>(size)) != 0) {
        // The name is removed as well, or later openers would find an object with the wrong mode
        // or size.
        close(fd);
        shm_unlink(pname.c_str());
        return false;
    }
    out->fd = fd;
    out->created = true;
    return true;
}

bool shmMapObject(KRShmObject* obj, uint64_t size) {
    if (obj == nullptr || obj->fd < 0 || size == 0) return false;
    struct stat st;
    // Mapping past the object's end would turn a read there into SIGBUS.
    if (fstat(obj->fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < size) return false;
    void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, obj->fd, 0);
    if (p == MAP_FAILED) return false;
    obj->view = p;
    obj->viewSize = size;
    return true;
}

void shmUnmapObject(KRShmObject* obj) {
    if (obj == nullptr || obj->view == nullptr) return;
    munmap(obj->view, static_cast<size_t>(obj->viewSize));
    obj->view = nullptr;
    obj->viewSize = 0;
}

// The view goes before the descriptor: the mapping itself holds no lock, so closing first would
// let a reclaimer unlink an object still in use here. The name stays in place for others.
void shmCloseObject(KRShmObject* obj) {
    if (obj == nullptr) return;
    shmUnmapObject(obj);
    if (obj->fd >= 0) close(obj->fd); // releases the shared lock
    obj->fd = -1;
}

uint32_t effectiveUserId() { return static_cast<uint32_t>(geteuid()); }

// The kernel gives the /proc directory of a process that process's effective user id, so one stat
// answers. An ended process yields false.
bool processOwner(uint32_t processId, uint32_t* uid) {
    if (processId == 0 || uid == nullptr) return false;
    char path[32];
    snprintf(path, sizeof(path), "/proc/%u", processId);
    struct stat st;
    if (stat(path, &st) != 0) return false;
    *uid = static_cast<uint32_t>(st.st_uid);
    return true;
}

std::string userName(uint32_t uid) {
    struct passwd pw;
    struct passwd* result = nullptr;
    char buffer[1024];
    if (getpwuid_r(static_cast<uid_t>(uid), &pw, buffer, sizeof(buffer), &result) != 0 || result == nullptr)
        return "";
    return pw.pw_name;
}

// Recognises two name forms. With prefix KRLog, KRLog1234 is process 1234; session.3.KRLog12343 is
// session 3, and cutting the final 3 from 12343 leaves process 1234. Other names are skipped, and
// a directory that cannot be opened gives an empty list.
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
            size_t dot = name.find('.', 8);
            if (dot == std::string::npos || name.compare(dot + 1, prefix.size(), prefix) != 0) continue;
            uint32_t session = 0;
            if (!parseProcessId(name.substr(8, dot - 8).c_str(), &session)) continue;
            info.sessionForm = true;
            info.session = session;
            // The local form ends in the session id, right after the process id.
            rest = name.substr(dot + 1 + prefix.size());
            std::string sid = std::to_string(session);
            if (rest.size() <= sid.size() || rest.compare(rest.size() - sid.size(), sid.size(), sid) != 0) continue;
            rest.resize(rest.size() - sid.size());
        } else {
            continue;
        }
        if (!parseProcessId(rest.c_str(), &info.processId)) continue;
        std::string path = std::string(kShmDir) + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        info.platformName = "/" + name;
        info.path = path;
        info.ownerUid = static_cast<uint32_t>(st.st_uid);
        info.size = static_cast<uint64_t>(st.st_size);
        found.push_back(info);
    }
    closedir(dir);
    return found;
}

// An answer for this moment only, as the lock is given up before returning. An object that cannot
// be opened counts as in use.
bool shmIsAbandoned(const KRShmSegmentInfo& info) {
    // A live process of that id may be creating it right now.
    if (info.processId != currentProcessId() && processExists(info.processId)) return false;
    int fd = shm_open(info.platformName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return false;
    // Fails also for a shared lock this process holds through another descriptor, since flock
    // locks belong to the open file and not to the process.
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

std::vector<std::string> reclaimAbandonedSegments(const std::string& prefix) {
    std::vector<std::string> removed;
    for (const KRShmSegmentInfo& info : listShmSegments(prefix)) {
        // The tests of shmIsAbandoned are repeated here instead of calling it, because its lock is
        // gone when it returns and the unlink needs the lock held.
        if (info.processId != currentProcessId() && processExists(info.processId)) continue;
        int fd = shm_open(info.platformName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0) continue;
        // Unlink while holding the exclusive lock, so nobody joins it in between.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && shm_unlink(info.platformName.c_str()) == 0)
            removed.push_back(info.path);
        close(fd);
    }
    return removed;
}

// word is set only when opening or creating and then mapping succeeded; without it set does
// nothing and wait returns false. A created object reads as zero, which means not signalled.
CKRNamedEvent::CKRNamedEvent(const std::string& designedName, KRShmAccess access) {
    if (!shmOpenObject(designedName, kShmOwnerSelf, &object) &&
        !shmCreateObject(designedName, sizeof(uint32_t), access, &object))
        return;
    if (!shmMapObject(&object, sizeof(uint32_t))) {
        shmCloseObject(&object);
        return;
    }
    word = static_cast<uint32_t*>(object.view);
}

CKRNamedEvent::~CKRNamedEvent() { shmCloseObject(&object); }

void CKRNamedEvent::set() {
    if (word == nullptr) return;
    // Stored before the wake, so a woken thread finds the 1. One thread is woken because only one
    // can consume it, and the futex call is not the private kind, as the waiter may be in another
    // process.
    __atomic_store_n(word, 1u, __ATOMIC_SEQ_CST);
    syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// Zero or a negative timeout waits without limit. The signal is tested before the time, so one
// that arrives at the deadline is still taken.
bool CKRNamedEvent::wait(int32_t timeoutMs) {
    if (word == nullptr) return false;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        uint32_t one = 1;
        if (__atomic_compare_exchange_n(word, &one, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return true;
        struct timespec ts;
        struct timespec* tsp = nullptr;
        if (timeoutMs > 0) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The nanosecond part may be negative and still adds up: from 10.900 s to 11.150 s is
            // 1000 - 750 = 250 ms.
            int64_t elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            int64_t left = timeoutMs - elapsed;
            if (left <= 0) return false;
            ts.tv_sec = static_cast<time_t>(left / 1000);
            ts.tv_nsec = static_cast<long>(left % 1000) * 1000000L;
            tsp = &ts;
        }
        // The kernel sleeps only if the word is still 0, so a set just before this call is not
        // missed. The result is not needed: the loop tests the word and the time left again.
        syscall(SYS_futex, word, FUTEX_WAIT, 0, tsp, nullptr, 0);
    }
}
