// What krlog learns about hosts from the system itself: their log areas
// (files under /dev/shm on POSIX, named file mappings on Windows) and their
// processes. One implementation per system (posix/, win32/).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ProcessInfo {
    uint32_t uid = 0;
    std::string executable; // path of the program, or its short name when the path is hidden
    uint64_t startTicks = 0; // start time in the system's units, tells a reused pid apart
};

// False when there is no process with that id.
bool readProcess(uint32_t pid, ProcessInfo* info);

// True while the process that `info` was read from still runs under that id.
bool processStillRuns(uint32_t pid, const ProcessInfo& info);

struct AreaFile {
    std::string path; // e.g. /dev/shm/krlogbuffer001234, Global\krlogbuffer001234
    uint32_t pid = 0;
    uint32_t uid = 0; // owner of the area
    uint64_t bytes = 0;
};

// Every log area, by process id; looks at names and owners only.
std::vector<AreaFile> listAreaFiles();

// The log area named after pid (global name first, then the session form).
bool findAreaFile(uint32_t pid, AreaFile* area);

// The user this process runs as, in the numbers `uid` fields hold.
uint32_t ownUser();

// Name of a user, or the number when it has none.
std::string userLabel(uint32_t uid);

// Can this process open the file for reading and writing?
bool mayOpenReadWrite(const std::string& path);

// An area as one object: its path, and which object lies there now (a host
// that starts under the pid of an ended one makes a new one).
std::string areaIdentity(const AreaFile& area);
