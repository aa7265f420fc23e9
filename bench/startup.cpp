// Start-up of a host beside many objects of another user in /dev/shm: the
// time from the first getKRLogInst to the return of the first log call
// (registration included), in fresh processes, with none and with 20,000
// foreign objects. Runs itself in a private mount namespace with a tmpfs of
// its own on /dev/shm (needs root), so the machine's /dev/shm is never touched.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KRLog.h"

namespace {

double startOnce() {
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        close(p[0]);
        // Configuration diagnostics are not what is measured.
        if (int devnull = open("/dev/null", O_WRONLY); devnull >= 0) dup2(devnull, 1);
        const auto t0 = std::chrono::steady_clock::now();
        IKRLOGManager* m = getKRLogInst();
        const uint8_t mod = m->registerModule("Bench", 0, 0);
        m->log(mod, KRLOG_LEVEL_INFO, __FILE__, __LINE__, "started %d", 1);
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        if (write(p[1], &us, sizeof(us)) != static_cast<ssize_t>(sizeof(us))) _exit(1);
        _exit(0);
    }
    close(p[1]);
    double us = -1;
    if (read(p[0], &us, sizeof(us)) != static_cast<ssize_t>(sizeof(us))) us = -1;
    close(p[0]);
    waitpid(child, nullptr, 0);
    // Its area goes, so every run starts as the first host of its pid would.
    char name[64];
    std::snprintf(name, sizeof(name), "/krlogbuffer%06d", static_cast<int>(child));
    shm_unlink(name);
    return us;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 31;
    if (getenv("KRLOG_BENCH_PRIVATE_SHM") == nullptr) {
        if (geteuid() != 0) {
            std::fprintf(stderr, "krlog_startup: needs root (a private mount namespace for /dev/shm)\n");
            return 1;
        }
        setenv("KRLOG_BENCH_PRIVATE_SHM", "1", 1);
        std::string self = "/proc/self/exe";
        char path[4096];
        ssize_t n = readlink(self.c_str(), path, sizeof(path) - 1);
        if (n <= 0) return 1;
        path[n] = 0;
        execl("/usr/bin/unshare", "unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
              "mount -t tmpfs -o size=256m,mode=1777 tmpfs /dev/shm && exec \"$0\" \"$1\"", path,
              std::to_string(runs).c_str(), static_cast<char*>(nullptr));
        std::perror("unshare");
        return 1;
    }

    std::vector<double> none, crowded;
    for (int i = 0; i < runs; ++i) {
        none.push_back(startOnce());
    }
    // 20,000 objects of another user under area names of pids that are not running.
    pid_t planter = fork();
    if (planter == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
        for (int i = 0; i < 20000; ++i) {
            char name[64];
            std::snprintf(name, sizeof(name), "/krlogbuffer%06d", 3000000 + i);
            int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
            if (fd < 0) _exit(2);
            close(fd);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(planter, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "krlog_startup: could not plant the foreign objects\n");
        return 1;
    }
    for (int i = 0; i < runs; ++i) {
        crowded.push_back(startOnce());
    }
    const double a = median(none), b = median(crowded);
    std::printf("start-up (first getKRLogInst, a registration, a log call), median of %d fresh processes\n", runs);
    std::printf("  /dev/shm with no other objects        %9.1f us\n", a);
    std::printf("  beside 20,000 objects of another user %9.1f us\n", b);
    std::printf("  ratio                                 %9.2fx   (goal: at most 3x)\n", b / a);
    return 0;
}
