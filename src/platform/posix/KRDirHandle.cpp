// POSIX definitions of the directory handle and the file helpers.
#include "platform/KRPlatform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

std::string errorText(int err) { return std::strerror(err); }

// Drops empty levels and ".", so "/var//log/./app/" gives var, log and app, while ".." is kept.
// "/" and "" give no level at all, and KRDirHandle::open then stays at its start directory.
std::vector<std::string> levelsOf(const std::string& path) {
    std::vector<std::string> levels;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        std::string level = path.substr(pos, slash - pos);
        if (!level.empty() && level != ".") levels.push_back(level);
        pos = slash + 1;
    }
    return levels;
}

// What stands at a name that could not be opened as our own file.
std::string describeTaken(int dirFd, const std::string& name, int openError) {
    struct stat st;
    // The link itself is examined, not its target. What passes all the tests below is our own
    // plain file that merely would not open, and for that the error text is the answer.
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "refused: " + errorText(openError);
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
    if (st.st_uid != geteuid()) return "a file of another user";
    if (st.st_nlink != 1) return "a file with other links";
    return "refused: " + errorText(openError);
}

// Errors of this process rather than of what stands at the name.
bool isOwnShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM || err == EINTR; }

// F_SETFL replaces the status flags, which clears O_NONBLOCK and is why O_APPEND is given again.
// Takes over fd: on failure it is closed here.
KRFileOpen opened(int fd, KRFileOpen::Result result) {
    KRFileOpen out;
    // Opened without waiting; writes may wait as any log write does.
    if (fcntl(fd, F_SETFL, O_APPEND) != 0) {
        out.why = errorText(errno);
        close(fd);
        return out;
    }
    out.handle = fd;
    out.result = result;
    return out;
}

} // namespace

KRReadResult krReadRegularFile(const std::string& path, std::string* content, std::string* reason) {
    // O_NONBLOCK so that opening a FIFO does not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *reason = errorText(errno);
        return errno == ENOENT ? KRReadResult::Missing : KRReadResult::Failed;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *reason = "not a regular file";
        ::close(fd);
        return KRReadResult::Failed;
    }
    // Emptied only once the file is known to be regular, so content keeps its old value when
    // Missing is returned. A later read error leaves the part read so far.
    content->clear();
    char buf[8192];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *reason = errorText(errno);
            ::close(fd);
            return KRReadResult::Failed;
        }
        if (n == 0) break;
        content->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return KRReadResult::Ok;
}

// secure_getenv gives null in a program run with raised privileges, such as set-user-ID, so there,
// as for an unset variable, the result is empty.
std::string krSecureEnv(const char* name) {
    const char* v = secure_getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

KRDirHandle::~KRDirHandle() { close(); }

void KRDirHandle::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Walks the path one level at a time, opening each from the descriptor of the level before, so a
// level already passed is not looked up by name again. A directory held before is closed first and
// fd is set only at the end: after a failure the handle is closed and *what names the level
// reached.
bool KRDirHandle::open(const std::string& path, bool create, uint32_t dirMode, int64_t requiredOwner,
                       std::string* what) {
    close();
    const bool absolute = !path.empty() && path[0] == '/';
    const std::vector<std::string> levels = levelsOf(path);
    std::string done = absolute ? "/" : "";
    // Intermediate levels need only be searched; the last one is also listed.
    int cur = ::open(absolute ? "/" : ".", (levels.empty() ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC);
    if (cur < 0) {
        *what = (absolute ? "/" : ".") + std::string(": cannot open (") + errorText(errno) + ")";
        return false;
    }
    for (size_t i = 0; i < levels.size(); ++i) {
        const std::string& level = levels[i];
        const bool last = i + 1 == levels.size();
        done += (done.empty() || done.back() == '/' ? "" : "/") + level;
        const int flags = (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC;
        int next = openat(cur, level.c_str(), flags);
        // A last level that may be searched but not listed is still usable through O_PATH: files
        // can be opened in it, while listOwnFiles returns nothing.
        if (next < 0 && last && errno == EACCES) next = openat(cur, level.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create && level != "..") {
            // Made owner-only, then opened without following a link: what we
            // made is what we open, and only then does it get its mode.
            if (mkdirat(cur, level.c_str(), 0700) == 0) {
                next = openat(cur, level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                struct stat st;
                // Looks at the opened directory itself for our ownership, then sets dirMode with
                // fchmod so that the umask has no say.
                if (next >= 0 && (fstat(next, &st) != 0 || st.st_uid != geteuid() || fchmod(next, dirMode) != 0)) {
                    ::close(next);
                    next = -1;
                    errno = EPERM;
                }
                if (next < 0) {
                    *what = done + ": cannot open what was made (" + errorText(errno) + ")";
                    ::close(cur);
                    return false;
                }
            } else if (errno == EEXIST) {
                // Made by someone else meanwhile: an existing level.
                next = openat(cur, level.c_str(), flags);
            } else {
                *what = done + ": cannot create (" + errorText(errno) + ")";
                ::close(cur);
                return false;
            }
        }
        if (next < 0) {
            *what = done + ": cannot open (" + errorText(errno) + ")";
            ::close(cur);
            return false;
        }
        ::close(cur);
        cur = next;
    }
    struct stat st;
    if (fstat(cur, &st) != 0) {
        *what = (done.empty() ? "." : done) + ": cannot open (" + errorText(errno) + ")";
        ::close(cur);
        return false;
    }
    if (requiredOwner != kAnyOwner && static_cast<int64_t>(st.st_uid) != requiredOwner) {
        *what = (done.empty() ? "." : done) + ": refused (it belongs to another user than the one removed)";
        ::close(cur);
        return false;
    }
    fd = cur;
    ownerId = st.st_uid;
    return true;
}

// An open descriptor outlives the removal of its directory, and a link count of zero shows that
// the name is gone. A closed handle is not reported as removed.
bool KRDirHandle::isRemoved() const {
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && st.st_nlink == 0;
}

KRFileOpen KRDirHandle::openOwnFile(const std::string& name, uint32_t fileMode) const {
    KRFileOpen out;
    if (fd < 0) {
        out.why = "no directory";
        return out;
    }
    // O_NONBLOCK makes a FIFO without a reader fail at once instead of waiting; O_NOFOLLOW refuses
    // a symbolic link at the name.
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int f = openat(fd, name.c_str(), flags);
        if (f >= 0) {
            struct stat st;
            // With a second link the log lines would also land in a file known under another name,
            // so only a count of 1 is accepted, as in listOwnFiles.
            if (fstat(f, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1)
                return opened(f, KRFileOpen::Opened);
            ::close(f);
            out.result = KRFileOpen::Taken;
            out.why = describeTaken(fd, name, EPERM);
            return out;
        }
        const int err = errno;
        if (err == ENOENT) {
            // O_EXCL fails on anything already at the name, a dangling link included, so Created
            // means the file is new. It stays 0600 until fchmod.
            f = openat(fd, name.c_str(), flags | O_CREAT | O_EXCL, 0600);
            if (f >= 0) {
                if (fchmod(f, fileMode) != 0) {
                    out.why = errorText(errno);
                    ::close(f);
                    return out;
                }
                return opened(f, KRFileOpen::Created);
            }
            if (errno == EEXIST) continue; // planted meanwhile: look again
            out.why = errorText(errno);
            return out;
        }
        // Running out of descriptors or memory says nothing about the name, so the result is not
        // set to Taken and only the reason is filled in.
        if (isOwnShortage(err)) {
            out.why = errorText(err);
            return out;
        }
        out.result = KRFileOpen::Taken;
        out.why = describeTaken(fd, name, err);
        return out;
    }
    out.result = KRFileOpen::Taken;
    out.why = "replaced while it was opened";
    return out;
}

std::vector<KROwnFile> KRDirHandle::listOwnFiles(bool (*accept)(const std::string& name, const void* context),
                                                 const void* context) const {
    std::vector<KROwnFile> files;
    if (fd < 0) return files;
    // A new open of the same directory, not a dup: it has a read position of its own, so each
    // listing starts at the first entry, and closedir leaves fd open.
    const int listFd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return files;
    DIR* d = fdopendir(listFd);
    if (d == nullptr) {
        ::close(listFd);
        return files;
    }
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (!accept(name, context)) continue;
        struct stat st;
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) continue;
        files.push_back({name, static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                         static_cast<int64_t>(st.st_mtim.tv_nsec)});
    }
    closedir(d);
    return files;
}

// Without AT_REMOVEDIR a directory is not removed, and a symbolic link goes itself, not its
// target.
bool KRDirHandle::removeFile(const std::string& name) const { return fd >= 0 && unlinkat(fd, name.c_str(), 0) == 0; }

bool krWriteLogFile(intptr_t handle, const char* data, size_t length, std::string* reason) {
    const int fd = static_cast<int>(handle);
    // write may take only a part: of 100 bytes, 60 now leaves 40 for the next round. On failure
    // some bytes may already be in the file.
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        // Zero is treated as a failure, or the loop could spin without progress.
        if (n <= 0) {
            *reason = n < 0 ? errorText(errno) : "nothing written";
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// EINTR counts as closed, since Linux has released the descriptor by then and closing it again
// could hit one opened meanwhile. After false the handle must not be used again either.
bool krCloseLogFile(intptr_t handle, std::string* reason) {
    const int fd = static_cast<int>(handle);
    // Some file systems report a failed write only at close.
    if (close(fd) != 0 && errno != EINTR) {
        *reason = errorText(errno);
        return false;
    }
    return true;
}
