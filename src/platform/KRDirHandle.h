// A log directory held open, and the files made relative to it: nothing is
// opened, created, listed or removed by path, so a level renamed or replaced
// by a link after start-up redirects nothing. Also: reading a settings file
// and the environment as a careful library does.
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

enum class KRReadResult { Ok, Missing, Failed };

// Reads a whole regular file. Missing: no such file; Failed: anything else
// (not a regular file, refused), with the reason in *reason. A FIFO or a
// directory at the name is refused before any byte is read.
KRReadResult krReadRegularFile(const std::string& path, std::string* content, std::string* reason);

// An environment variable, "" when unset; a set-user-ID or set-group-ID
// process sees none (the caller's environment is not to be trusted there).
std::string krSecureEnv(const char* name);

// Any owner is accepted.
constexpr int64_t kAnyOwner = -1;

struct KRFileOpen {
    enum Result { Opened, Created, Taken, Failed } result = Failed;
    int fd = -1;     // Opened and Created: for appending, closed with krCloseLogFile
    std::string why;        // Taken: what is there ("a FIFO"); Failed: the reason
};

struct KROwnFile {
    std::string name;
    int64_t size = 0;
    int64_t mtimeSeconds = 0;
    int64_t mtimeNanoseconds = 0;
};

class KRDirHandle {
public:
    KRDirHandle() = default;
    ~KRDirHandle();
    KRDirHandle(const KRDirHandle&) = delete;
    KRDirHandle& operator=(const KRDirHandle&) = delete;

    // Opens `path` level by level from the working directory (or from "/").
    // With `create`, a missing level is made with mkdirat, opened without
    // following a link, and given `dirMode` whatever the umask. Existing
    // levels are used as they are. With requiredOwner not kAnyOwner, the
    // last level must belong to that user. On failure *what says what could
    // not be done to which level ("/x/y: cannot create (Permission denied)").
    bool open(const std::string& path, bool create, uint32_t dirMode, int64_t requiredOwner, std::string* what);
    void close();
    bool isOpen() const { return fd >= 0; }
    // The directory has been removed since it was opened (no links left).
    bool isRemoved() const;
    uint32_t owner() const { return ownerId; }

    // Opens `name` for appending when it is a regular file of the effective
    // user with one link; creates it (mode `fileMode`, whatever the umask)
    // when missing. Anything else at the name is Taken and left untouched.
    // Never waits: a FIFO is not opened for writing.
    KRFileOpen openOwnFile(const std::string& name, uint32_t fileMode) const;
    // The regular files of the effective user with one link, for `accept`ed names.
    std::vector<KROwnFile> listOwnFiles(bool (*accept)(const std::string& name, const void* context),
                                        const void* context) const;
    bool removeFile(const std::string& name) const;

private:
    int fd = -1;
    uint32_t ownerId = 0;
};

// Appends bytes to a log file opened by openOwnFile; false with the reason
// when not all of them could be written.
bool krWriteLogFile(int fd, const char* data, size_t length, std::string* reason);
// Closes a log file opened by openOwnFile; false with the reason when what was
// written could not be stored.
bool krCloseLogFile(int fd, std::string* reason);
