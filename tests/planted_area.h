// A process of the test's own that publishes given bytes as its log area,
// for tests where the area's owner does what no sane host does.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "shm/CKRSharedMemory.h"

namespace krtest {

// A process that publishes the given area bytes under its own pid and waits;
// with `shrinkLoop` it truncates the area to nothing and restores it, again
// and again, until it is killed.
class PlantedArea {
public:
    PlantedArea(const std::vector<uint8_t>& area, bool shrinkLoop = false) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            char name[64];
            std::snprintf(name, sizeof(name), "/krlogbuffer%06d", static_cast<int>(getpid()));
            const int fd = shm_open(name, O_CREAT | O_RDWR | O_EXCL, 0600);
            const size_t full = area.size() + 4;
            if (fd < 0 || ftruncate(fd, static_cast<off_t>(full)) != 0) _exit(3);
            auto fill = [&] {
                const uint32_t marker = kSegmentMarker;
                if (pwrite(fd, &marker, 4, 0) != 4) _exit(4);
                if (pwrite(fd, area.data(), area.size(), 4) != static_cast<ssize_t>(area.size())) _exit(4);
            };
            fill();
            // Mapped for as long as it lives, as a host maps its area: that is
            // how a reader tells a live host's area from a stray object.
            if (mmap(nullptr, full, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED) _exit(4);
            if (write(ready[1], "r", 1) != 1) _exit(5);
            for (;;) {
                if (!shrinkLoop) {
                    pause();
                    continue;
                }
                usleep(200);
                if (ftruncate(fd, 0) != 0) _exit(6);
                usleep(200);
                if (ftruncate(fd, static_cast<off_t>(full)) != 0) _exit(7);
                fill();
            }
        }
        close(ready[1]);
        char c = 0;
        up = read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~PlantedArea() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        char name[64];
        std::snprintf(name, sizeof(name), "/krlogbuffer%06d", static_cast<int>(pid));
        shm_unlink(name);
    }
    std::string pidText() const { return std::to_string(pid); }

    pid_t pid = -1;
    bool up = false;
};

} // namespace krtest
