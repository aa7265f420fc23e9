// A host that forks while it logs. Usage: fork_host MODE CONTROL_FILE
//   burst: a thread logs "parent NNNN" 0..999; after about 200 of them the
//          main thread forks; the child logs "child NNNN" 0..499 and ends
//          with exit(0), without stop (with WAIT in the environment it first
//          waits for SIGUSR1, then logs "child debug" at DEBUG, says
//          "DEBUGGED 1" and waits for SIGUSR1 again); the parent waits for
//          it, finishes, returns.
//   exec:  the child only execs /bin/true.
//   idle:  the child never uses the library; it waits for SIGUSR1.
// Lines for the test go to CONTROL_FILE: "CHILD pid", "STATUS code", "DONE".
// With CHILD_OUT in the environment the child's standard output goes to
// that file from the fork on (whatever its inherited buffer holds too).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "KRLog.h"

namespace {

const char* control = nullptr;
volatile sig_atomic_t released = 0;

void say(const char* fmt, long v) {
    FILE* f = fopen(control, "a");
    if (f == nullptr) return;
    fprintf(f, fmt, v);
    fputc('\n', f);
    fclose(f);
}

void onRelease(int) { released = 1; }

void waitForRelease() {
    while (!released) pause();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    control = argv[2];
    signal(SIGUSR1, onRelease);
    IKRLOGManager* m = getKRLogInst();
    if (m == nullptr) return 3;
    const uint8_t net = m->registerModule("Net", 0, 0);
    std::atomic<int> logged{0};
    std::thread parentLines([&] {
        for (int i = 0; i < 1000; ++i) {
            KRLOG_INFO(m, net, "parent %04d\n", i);
            logged.store(i + 1);
            usleep(20);
        }
    });
    while (logged.load() < 200) usleep(100);
    const pid_t child = fork();
    if (child == 0) {
        if (std::strcmp(argv[1], "exec") == 0) {
            execl("/bin/true", "true", static_cast<char*>(nullptr));
            _exit(127);
        }
        if (const char* out = getenv("CHILD_OUT")) {
            const int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) dup2(fd, 1);
        }
        say("CHILD %ld", static_cast<long>(getpid()));
        if (std::strcmp(argv[1], "idle") == 0) {
            waitForRelease();
            _exit(0);
        }
        // The parent's thread does not exist here; this one logs through the same manager.
        for (int i = 0; i < 500; ++i) KRLOG_INFO(m, net, "child %04d\n", i);
        if (getenv("WAIT") != nullptr) {
            say("LOGGED %ld", 500);
            waitForRelease();
            // Passes only where the child's own level for Net lets DEBUG through.
            released = 0;
            KRLOG_DEBUG(m, net, "child debug\n");
            say("DEBUGGED %ld", 1);
            waitForRelease();
        }
        // A normal end without stop; exit, not return: the parent's thread
        // object is still joinable here, and destroying it would abort.
        exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    parentLines.join();
    say("STATUS %ld", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    say("DONE %ld", 0);
    return 0;
}
