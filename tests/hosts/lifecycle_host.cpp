// A host for the ends of a host's life: what it logs goes wherever the
// configuration beside the library sends it. None of its modes calls stop
// unless it says so.
//
//   lifecycle_host exit HOW N [wait]   logs "line I" for I in 0..N-1, then ends
//                                      by HOW: "return" from main, "exit" (exit(0)
//                                      in main) or "thread-exit" (exit(0) in
//                                      another thread while main sleeps)
//   lifecycle_host fatal N [wait]      logs N lines, then a FATAL line, then abort()
//   lifecycle_host stalled-fatal N     logs N lines, then a FATAL line; reports on
//                                      stderr "fatal R after U us" (R the result),
//                                      then waits for the end of stdin and returns
//   lifecycle_host flood N             logs "flood I" for I in 0..N-1 as fast as it
//                                      can, prints one 1 or 0 per call (its result)
//                                      and "end" on stdout, then stops and returns
//   lifecycle_host fork-exit N         logs N lines, forks a child that calls
//                                      exit(0) at once, and reports on stderr
//                                      "child ended in M ms"; then returns
//
// "wait": before logging, waits for a line on stdin (so that a reader can
// attach first).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "KRLog.h"

namespace {

void waitForLine() {
    char c;
    while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
    }
}

void waitForEnd() {
    char buf[256];
    while (read(STDIN_FILENO, buf, sizeof(buf)) > 0) {
    }
}

int logLines(IKRLOGManager* m, uint8_t mod, long n) {
    for (long i = 0; i < n; ++i)
        if (!m->log(mod, KRLOG_LEVEL_INFO, "l.cpp", 1, "line %ld\n", i)) return 3;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    IKRLOGManager* m = getKRLogInst();
    if (m == nullptr) return 2;
    const uint8_t mod = m->registerModule("Life", 0, 0);
    if (mod == KRLOG_NO_MODULE) return 2;

    if (mode == "exit" && argc >= 4) {
        const std::string how = argv[2];
        if (argc >= 5 && std::strcmp(argv[4], "wait") == 0) waitForLine();
        if (int rc = logLines(m, mod, std::atol(argv[3]))) return rc;
        if (how == "exit") std::exit(0);
        if (how == "thread-exit") {
            std::thread([] { std::exit(0); }).detach();
            for (;;) pause();
        }
        return 0;
    }
    if (mode == "fatal") {
        if (argc >= 4 && std::strcmp(argv[3], "wait") == 0) waitForLine();
        if (int rc = logLines(m, mod, std::atol(argv[2]))) return rc;
        if (!m->log(mod, KRLOG_LEVEL_FATAL, "l.cpp", 2, "fatal line\n")) return 4;
        std::abort();
    }
    if (mode == "stalled-fatal") {
        if (int rc = logLines(m, mod, std::atol(argv[2]))) return rc;
        const auto from = std::chrono::steady_clock::now();
        const bool r = m->log(mod, KRLOG_LEVEL_FATAL, "l.cpp", 2, "fatal line\n");
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - from).count();
        std::fprintf(stderr, "fatal %d after %lld us\n", r ? 1 : 0, static_cast<long long>(us));
        std::fflush(stderr);
        waitForEnd();
        return 0;
    }
    if (mode == "fork-exit") {
        if (int rc = logLines(m, mod, std::atol(argv[2]))) return rc;
        const auto from = std::chrono::steady_clock::now();
        const pid_t child = fork();
        if (child == 0) std::exit(0);
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child) return 5;
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count();
        std::fprintf(stderr, "child ended in %lld ms\n", static_cast<long long>(ms));
        return 0;
    }
    if (mode == "flood") {
        const long n = std::atol(argv[2]);
        std::string results(static_cast<size_t>(n), '0');
        for (long i = 0; i < n; ++i)
            if (m->log(mod, KRLOG_LEVEL_INFO, "l.cpp", 1, "flood %ld\n", i)) results[static_cast<size_t>(i)] = '1';
        std::printf("%s\nend\n", results.c_str());
        std::fflush(stdout);
        m->stop();
        return 0;
    }
    return 2;
}
