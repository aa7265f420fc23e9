// A host whose start-up a test can time: another process may prepare the
// shared memory namespace between the moment the host's pid is known and the
// moment the library creates its area.
//
//   access_host        starts the library at once
//   access_host wait   prints "pid <pid>", then waits for a line on stdin
//                      before it starts the library
//
// Either way it registers "Secret", logs one line, prints
// "ready <index> <logged> <pid>" and waits for a further line (or the end of
// stdin); then it stops the manager and exits 0.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "KRLog.h"

namespace {

bool waitForLine() {
    char c;
    for (;;) {
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n <= 0) return false;
        if (c == '\n') return true;
    }
}

} // namespace

int main(int argc, char** argv) {
    const bool wait = argc > 1 && std::strcmp(argv[1], "wait") == 0;
    if (wait) {
        std::printf("pid %d\n", static_cast<int>(getpid()));
        std::fflush(stdout);
        waitForLine();
    }
    IKRLOGManager* m = getKRLogInst();
    if (m == nullptr) {
        std::printf("no manager\n");
        return 2;
    }
    const uint8_t secret = m->registerModule("Secret", 0, 0);
    const bool logged = m->log(secret, KRLOG_LEVEL_ERROR, "access_host.cpp", 1, "secret line %d", 7);
    std::printf("ready %u %d %d\n", secret, logged ? 1 : 0, static_cast<int>(getpid()));
    std::fflush(stdout);
    waitForLine();
    m->stop();
    return 0;
}
