// What krlog learns about hosts on Windows: their log areas are named file
// mappings ("Global\krlogbuffer001234", or the session form), which cannot
// be listed, so every running process's names are tried; owners are SIDs,
// numbered here in the order they are met.
#include "KRToolHosts.h"

#include "KRLog.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>

#include "KRToolSys.h"

namespace {

const char kAreaPrefix[] = "krlogbuffer";

std::vector<std::string> gSids; // user n is gSids[n - 1]

uint32_t internSid(const std::string& sid) {
    if (sid.empty()) return 0;
    for (size_t i = 0; i < gSids.size(); ++i)
        if (gSids[i] == sid) return static_cast<uint32_t>(i + 1);
    gSids.push_back(sid);
    return static_cast<uint32_t>(gSids.size());
}

std::string sidBytes(PSID sid) {
    if (sid == nullptr || !IsValidSid(sid)) return "";
    return std::string(static_cast<const char*>(sid), GetLengthSid(sid));
}

std::string tokenSid(HANDLE token, TOKEN_INFORMATION_CLASS what) {
    alignas(8) unsigned char buffer[256];
    DWORD got = 0;
    if (!GetTokenInformation(token, what, buffer, sizeof(buffer), &got)) return "";
    if (what == TokenUser) return sidBytes(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
    return sidBytes(reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner);
}

// The user of a process's token and the owner it gives what it creates
// (Administrators when it runs elevated).
struct ProcessSids {
    std::string user, owner;
};

bool sidsOf(HANDLE process, ProcessSids* out) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return false;
    out->user = tokenSid(token, TokenUser);
    out->owner = tokenSid(token, TokenOwner);
    CloseHandle(token);
    return !out->user.empty();
}

bool sidsOfPid(uint32_t pid, ProcessSids* out) {
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (p == nullptr) return false;
    const bool ok = sidsOf(p, out);
    CloseHandle(p);
    return ok;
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

uint64_t creationTime(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// The executable's short name from a snapshot of the processes ("" when the
// process is not in it).
bool snapshotName(uint32_t pid, std::string* name) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32 pe;
    pe.dwSize = sizeof(pe);
    bool found = false;
    for (BOOL more = Process32First(snap, &pe); more && !found; more = Process32Next(snap, &pe)) {
        if (pe.th32ProcessID != pid) continue;
        *name = pe.szExeFile;
        found = true;
    }
    CloseHandle(snap);
    return found;
}

std::string designedName(uint32_t pid, bool sessionForm) {
    char base[32];
    std::snprintf(base, sizeof(base), "%s%06u", kAreaPrefix, static_cast<unsigned>(pid));
    if (!sessionForm) return std::string("Global\\") + base;
    DWORD session = 0;
    if (!ProcessIdToSessionId(pid, &session)) session = 0;
    const std::string s = std::to_string(static_cast<unsigned long>(session));
    return "Session\\" + s + "\\" + base + s;
}

// The area under `name`, if an object lies there that this user may look at.
// Its owner counts as the process's user when it is that user or the owner
// the process's token gives.
bool examineArea(const std::string& name, uint32_t pid, AreaFile* area) {
    HANDLE h = OpenFileMappingA(FILE_MAP_READ | READ_CONTROL, FALSE, name.c_str());
    if (h == nullptr) return false;
    const std::string owner = objectOwner(h);
    ProcessSids sids;
    if (!owner.empty() && sidsOfPid(pid, &sids) && (owner == sids.user || owner == sids.owner))
        area->uid = internSid(sids.user);
    else
        area->uid = internSid(owner);
    area->bytes = 0;
    if (void* view = MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0)) {
        MEMORY_BASIC_INFORMATION mbi;
        if (VirtualQuery(view, &mbi, sizeof(mbi)) != 0) area->bytes = mbi.RegionSize;
        UnmapViewOfFile(view);
    }
    CloseHandle(h);
    area->path = name;
    area->pid = pid;
    return true;
}

} // namespace

bool readProcess(uint32_t pid, ProcessInfo* info) {
    if (pid == 0) return false;
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (p == nullptr) {
        // Another user's process cannot be opened; its short name is still seen.
        std::string name;
        if (GetLastError() != ERROR_ACCESS_DENIED || !snapshotName(pid, &name)) return false;
        info->uid = 0;
        info->startTicks = 0;
        info->executable = "[" + name + "]";
        return true;
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(p, &code) || code != STILL_ACTIVE) {
        CloseHandle(p);
        return false;
    }
    ProcessSids sids;
    info->uid = sidsOf(p, &sids) ? internSid(sids.user) : 0;
    info->startTicks = creationTime(p);
    char path[MAX_PATH * 2];
    DWORD size = sizeof(path);
    if (QueryFullProcessImageNameA(p, 0, path, &size)) {
        info->executable.assign(path, size);
    } else {
        std::string name;
        info->executable = snapshotName(pid, &name) ? "[" + name + "]" : "?";
    }
    CloseHandle(p);
    return true;
}

bool processStillRuns(uint32_t pid, const ProcessInfo& info) {
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (p == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool running = GetExitCodeProcess(p, &code) && code == STILL_ACTIVE &&
                         (info.startTicks == 0 || creationTime(p) == info.startTicks);
    CloseHandle(p);
    return running;
}

std::vector<AreaFile> listAreaFiles() {
    std::vector<AreaFile> found;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return found;
    PROCESSENTRY32 pe;
    pe.dwSize = sizeof(pe);
    for (BOOL more = Process32First(snap, &pe); more; more = Process32Next(snap, &pe)) {
        const uint32_t pid = pe.th32ProcessID;
        if (pid == 0) continue;
        AreaFile area;
        if (examineArea(designedName(pid, false), pid, &area) || examineArea(designedName(pid, true), pid, &area))
            found.push_back(area);
    }
    CloseHandle(snap);
    std::sort(found.begin(), found.end(), [](const AreaFile& a, const AreaFile& b) {
        return a.pid != b.pid ? a.pid < b.pid : a.path < b.path;
    });
    return found;
}

bool findAreaFile(uint32_t pid, AreaFile* area) {
    // The library's own lookup, so that krlog and attach agree on the area.
    char path[512];
    if (krlogFindArea(pid, path, sizeof(path)) == 0 && examineArea(path, pid, area)) return true;
    // None this user can use: whatever lies under the designed names tells why.
    return examineArea(designedName(pid, false), pid, area) || examineArea(designedName(pid, true), pid, area);
}

uint32_t ownUser() {
    ProcessSids sids;
    return sidsOf(GetCurrentProcess(), &sids) ? internSid(sids.user) : 0;
}

std::string userLabel(uint32_t uid) {
    if (uid == 0 || uid > gSids.size()) return std::to_string(uid);
    const std::string& sid = gSids[uid - 1];
    char name[256], domain[256];
    DWORD nameLength = sizeof(name), domainLength = sizeof(domain);
    SID_NAME_USE use;
    if (LookupAccountSidA(nullptr, const_cast<char*>(sid.data()), name, &nameLength, domain, &domainLength, &use))
        return name;
    char* text = nullptr;
    if (ConvertSidToStringSidA(const_cast<char*>(sid.data()), &text)) {
        const std::string label = text;
        LocalFree(text);
        return label;
    }
    return std::to_string(uid);
}

bool mayOpenReadWrite(const std::string& path) {
    HANDLE h = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, path.c_str());
    if (h == nullptr) return false;
    CloseHandle(h);
    return true;
}

std::string areaIdentity(const AreaFile& area) {
    // A mapping lives as long as its host (or a reader): a new host under the
    // same pid is a new process, told apart by its start.
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, area.pid);
    uint64_t started = 0;
    if (p != nullptr) {
        started = creationTime(p);
        CloseHandle(p);
    }
    return area.path + ":" + std::to_string(started);
}
