// A host for the tests of reading many hosts at once; tests run copies of it
// under names of their own.
//
//   fleet_host COUNT   modules Net (with file and line), Db and one registered
//                      as "VeryLongModuleName"; logs COUNT records "rec I":
//                      record I at level I % 6 in module I % 3 (Net, Db, the
//                      long one). Prints "ready <pid>" once they are in its ring.
// SIGUSR1: COUNT records more, numbered on, then "more <last index>".
// SIGTERM: logs "bye" in Db, writes what is queued and ends the process.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KRLog.h"
#include "host_steering.h"

namespace {

// Waits until the host's own area shows every record logged so far: the
// writer thread stores them a little after the log calls.
void waitUntilWritten(IKRLOGReader* self, int last) {
    char want[32];
    std::snprintf(want, sizeof(want), "rec %d", last);
    const size_t wantLength = std::strlen(want);
    for (int tries = 0; tries < 5000; ++tries) {
        self->seekToOldest();
        char line[300];
        for (;;) {
            line[0] = '\0';
            if (!self->readNext(line, sizeof(line)) || line[0] != '[') break;
            const size_t length = std::strlen(line);
            if (length >= wantLength && std::strcmp(line + length - wantLength, want) == 0) return;
        }
        usleep(1000);
    }
}

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10;
    const SignalSteering steering{SIGUSR1, SIGTERM};

    IKRLOGManager* log = getKRLogInst();
    if (log == nullptr) return 2;
    uint8_t modules[3];
    modules[0] = log->registerModule("Net", 0, KRLOG_FLAG_FILE_LINE);
    modules[1] = log->registerModule("Db", 0, 0);
    modules[2] = log->registerModule("VeryLongModuleName", 0, 0);
    IKRLOGReader* self = krlogCreateReader();
    if (self == nullptr || !self->attach(0)) return 3;
    // Every level reaches the ring, whatever the configuration's default.
    self->setAllModuleLevel(KRLOG_LEVEL_TRACE);

    int next = 0;
    auto batch = [&] {
        for (int end = next + count; next < end; ++next) KRLOG_LOG(log, modules[next % 3], next % 6, "rec %d", next);
        if (count > 0) waitUntilWritten(self, next - 1);
    };
    batch();
    sayReady();
    steering.serve([&](int sig) {
        if (sig == SIGTERM) return false;
        batch();
        std::printf("more %d\n", next - 1);
        std::fflush(stdout);
        return true;
    });
    krlogDestroyReader(self);
    KRLOG_INFO(log, modules[1], "bye");
    log->stop();
    return 0;
}
