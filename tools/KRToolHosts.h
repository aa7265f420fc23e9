// What krlog learns about hosts from the system itself: their log areas as
// files under /dev/shm, and their processes under /proc.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ProcessInfo {
    uint32_t uid = 0;
    std::string executable; // path of the program, or its short name when the path is hidden
    uint64_t startTicks = 0; // start time in clock ticks since boot, tells a reused pid apart
};

// False when there is no process with that id.
bool readProcess(uint32_t pid, ProcessInfo* info);

// True while the process that `info` was read from still runs under that id.
bool processStillRuns(uint32_t pid, const ProcessInfo& info);

struct AreaFile {
    std::string path; // e.g. /dev/shm/krlogbuffer001234
    uint32_t pid = 0;
    uint32_t uid = 0; // owner of the area
    uint64_t bytes = 0;
};

// Every log area in /dev/shm, by process id; looks at names and owners only.
std::vector<AreaFile> listAreaFiles();

// The log area named after pid (global name first, then the session form).
bool findAreaFile(uint32_t pid, AreaFile* area);

// Name of a user, or the number when it has none.
std::string userLabel(uint32_t uid);

// Can this process open the file for reading and writing?
bool mayOpenReadWrite(const std::string& path);
