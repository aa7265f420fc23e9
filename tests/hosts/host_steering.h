// The two ways a test steers a host: by signals, which the host's main thread
// takes one at a time, or by commands, one a line, each answered at once on
// standard output.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "KRLog.h"

class SignalSteering {
public:
    // Blocks `signals` in the calling thread. Made before any other thread
    // starts, so that every thread inherits the mask and only serve() takes them.
    explicit SignalSteering(std::initializer_list<int> signals) {
        sigemptyset(&set);
        for (int sig : signals) sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }

    // Takes the signals one at a time until `handle(sig)` returns false.
    template <typename Handle>
    void serve(Handle handle) const {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            if (!handle(sig)) return;
        }
    }

private:
    sigset_t set;
};

inline void sayReady() {
    std::printf("ready %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
}

// Reads commands from `in` until "quit" or the end of the input. "stop" stops
// the manager ("STOPPED"), "quit" says "BYE"; `handle(cmd, line)` does the
// host's own commands and returns false for one it does not know ("ERR line").
template <typename Handle>
void serveCommands(FILE* in, IKRLOGManager* manager, Handle handle) {
    char line[512];
    while (std::fgets(line, sizeof(line), in) != nullptr) {
        char cmd[32] = {0};
        if (std::sscanf(line, "%31s", cmd) != 1) continue;
        if (std::strcmp(cmd, "stop") == 0) {
            manager->stop();
            std::printf("STOPPED\n");
        } else if (std::strcmp(cmd, "quit") == 0) {
            std::printf("BYE\n");
            std::fflush(stdout);
            return;
        } else if (!handle(cmd, line)) {
            std::printf("ERR %s", line);
        }
        std::fflush(stdout);
    }
}
