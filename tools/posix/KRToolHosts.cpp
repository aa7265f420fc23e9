/*
 * Finds the log areas that lie as files in /dev/shm and looks up in /proc the processes they
 * belong to. Listing goes from file names to process ids, while the search for one process goes
 * from its id to the possible names; both fill in the file's details through the same lstat check.
 * A process is known by its id and its start time together, so a caller reads its details first
 * and can later ask whether that same process still runs. The answers are snapshots, as files and
 * processes may vanish between two calls.
 */
#include "KRToolHosts.h"

#include "KRLog.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KRToolText.h"

namespace {

const char kShmDir[] = "/dev/shm/";
const char kAreaPrefix[] = "krlogbuffer";
const char kSessionPrefix[] = "session.";

// Reads at most 4096 bytes and cuts off the rest. It does not ask for the size first, because
// files in /proc report 0.
bool readSmallFile(const std::string& path, std::string* content) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return false;
    char buf[4096];
    const size_t n = std::fread(buf, 1, sizeof(buf), f);
    std::fclose(f);
    content->assign(buf, n);
    return true;
}

// Field 22 of /proc/<pid>/stat; the command name before it may hold blanks
// and parentheses, so counting starts after its last ")".
bool readStartTicks(uint32_t pid, uint64_t* ticks) {
    std::string stat;
    if (!readSmallFile("/proc/" + std::to_string(pid) + "/stat", &stat)) return false;
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    // pos is on the blank before field 3. Each of the 19 turns moves it to the blank before the
    // next field, ending before field 22.
    size_t pos = close + 1;
    // After ")" come field 3 (state) onwards; field 22 is the 20th of those.
    for (int field = 3; field < 22; ++field) {
        pos = stat.find(' ', pos + 1);
        if (pos == std::string::npos) return false;
    }
    *ticks = std::strtoull(stat.c_str() + pos + 1, nullptr, 10);
    return true;
}

bool parsePid(const std::string& digits, uint32_t* pid) {
    unsigned long long v = 0;
    if (!parseUnsigned(digits, 0xFFFFFFFFull, &v) || v == 0) return false;
    *pid = static_cast<uint32_t>(v);
    return true;
}

// The process id in an area's file name: "krlogbuffer<pid>", a name of last
// resort "krlogbuffer<pid>.<8 hex digits>" or, for the session form,
// "session.<S>.krlogbuffer<pid><S>".
bool pidFromName(const std::string& name, uint32_t* pid) {
    const size_t prefixLen = std::strlen(kAreaPrefix);
    if (name.compare(0, prefixLen, kAreaPrefix) == 0) {
        std::string digits = name.substr(prefixLen);
        const size_t dot = digits.find('.');
        if (dot != std::string::npos) {
            const std::string suffix = digits.substr(dot + 1);
            // The suffix must be exactly 8 lower-case hex digits: "krlogbuffer001234.0a1b2c3d"
            // leaves "001234", while "krlogbuffer001234.tmp" is refused.
            if (suffix.size() != 8 || suffix.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
            digits.resize(dot);
        }
        return parsePid(digits, pid);
    }
    const size_t sessLen = std::strlen(kSessionPrefix);
    if (name.compare(0, sessLen, kSessionPrefix) != 0) return false;
    const size_t dot = name.find('.', sessLen);
    if (dot == std::string::npos) return false;
    const std::string session = name.substr(sessLen, dot - sessLen);
    uint32_t ignored = 0;
    // Session 0 is let through by itself, because parsePid refuses 0.
    if (session != "0" && !parsePid(session, &ignored)) return false;
    std::string rest = name.substr(dot + 1);
    if (rest.compare(0, prefixLen, kAreaPrefix) != 0) return false;
    rest = rest.substr(prefixLen);
    // The session's digits are repeated at the end without a separator: in
    // "session.12.krlogbuffer00123412" the rest "00123412" loses "12" and leaves "001234". The
    // size test comes first so that the subtraction cannot wrap and a digit remains.
    if (rest.size() <= session.size() || rest.compare(rest.size() - session.size(), session.size(), session) != 0)
        return false;
    return parsePid(rest.substr(0, rest.size() - session.size()), pid);
}

// Leaves area->pid to the caller, and the whole of area untouched when it returns false.
bool statArea(const std::string& path, AreaFile* area) {
    struct stat st;
    // lstat: a link planted in /dev/shm is no log area.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    area->path = path;
    area->uid = static_cast<uint32_t>(st.st_uid);
    area->bytes = static_cast<uint64_t>(st.st_size);
    return true;
}

} // namespace

bool readProcess(uint32_t pid, ProcessInfo* info) {
    if (pid == 0) return false;
    const std::string dir = "/proc/" + std::to_string(pid);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return false;
    info->uid = static_cast<uint32_t>(st.st_uid);
    info->startTicks = 0;
    // A failure is accepted here: startTicks stays 0 and the rest is still filled in.
    readStartTicks(pid, &info->startTicks);
    char exe[4096];
    const ssize_t n = readlink((dir + "/exe").c_str(), exe, sizeof(exe) - 1);
    if (n > 0) {
        info->executable.assign(exe, static_cast<size_t>(n));
    } else {
        // Another user's process hides its path; its short name is still visible.
        std::string comm;
        if (readSmallFile(dir + "/comm", &comm)) {
            while (!comm.empty() && comm.back() == '\n') comm.pop_back();
            info->executable = "[" + comm + "]";
        } else {
            info->executable = "?";
        }
    }
    return true;
}

// Process ids are reused, so the start time decides: noted as 5000 ticks and now 9000, it is
// another process. Without a readable start time, the existence of the id has to do.
bool processStillRuns(uint32_t pid, const ProcessInfo& info) {
    uint64_t ticks = 0;
    if (!readStartTicks(pid, &ticks)) {
        struct stat st;
        return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
    }
    return ticks == info.startTicks;
}

std::vector<AreaFile> listAreaFiles() {
    std::vector<AreaFile> found;
    DIR* dir = opendir(kShmDir);
    if (dir == nullptr) return found;
    while (struct dirent* e = readdir(dir)) {
        AreaFile area;
        if (!pidFromName(e->d_name, &area.pid)) continue;
        if (statArea(std::string(kShmDir) + e->d_name, &area)) found.push_back(area);
    }
    closedir(dir);
    // readdir gives no fixed order; sorting by id and then path makes the list repeatable.
    std::sort(found.begin(), found.end(), [](const AreaFile& a, const AreaFile& b) {
        return a.pid != b.pid ? a.pid < b.pid : a.path < b.path;
    });
    return found;
}

bool findAreaFile(uint32_t pid, AreaFile* area) {
    // The library's own lookup, so that krlog and attach agree on the area.
    char path[512];
    if (krlogFindArea(pid, path, sizeof(path)) == 0 && statArea(path, area)) {
        area->pid = pid;
        return true;
    }
    // None this user can use: whatever lies under the designed names tells why.
    char name[64];
    // Process 1234 gives "/dev/shm/krlogbuffer001234"; 06 is a least width, so longer ids stay
    // whole.
    std::snprintf(name, sizeof(name), "%s%s%06u", kShmDir, kAreaPrefix, pid);
    if (statArea(name, area)) {
        area->pid = pid;
        return true;
    }
    const pid_t sid = getsid(static_cast<pid_t>(pid));
    // getsid fails for a process that has gone, and session 0 is then tried. Process 1234 in
    // session 12 gives "/dev/shm/session.12.krlogbuffer00123412".
    const unsigned session = sid < 0 ? 0u : static_cast<unsigned>(sid);
    std::snprintf(name, sizeof(name), "%s%s%u.%s%06u%u", kShmDir, kSessionPrefix, session, kAreaPrefix, pid, session);
    if (statArea(name, area)) {
        area->pid = pid;
        return true;
    }
    return false;
}

uint32_t ownUser() { return static_cast<uint32_t>(geteuid()); }

std::string userLabel(uint32_t uid) {
    struct passwd pw;
    struct passwd* result = nullptr;
    char buffer[1024];
    // An unknown user is no error to getpwuid_r: it returns 0 with a null result, hence both
    // tests.
    if (getpwuid_r(static_cast<uid_t>(uid), &pw, buffer, sizeof(buffer), &result) == 0 && result != nullptr)
        return pw.pw_name;
    return std::to_string(uid);
}

// AT_EACCESS asks for the effective user, the one ownUser returns; without it the real user would
// count.
bool mayOpenReadWrite(const std::string& path) { return faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0; }

// Device and inode tell a file made anew under the same path from the one before it.
std::string areaIdentity(const AreaFile& area) {
    struct stat st;
    if (lstat(area.path.c_str(), &st) != 0) return area.path;
    return area.path + ":" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}
