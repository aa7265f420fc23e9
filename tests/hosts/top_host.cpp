// A host for the krlog top tests: logs at known rates until told to stop.
//
//   top_host rates    modules Main (silent), Net (200 records/s at info),
//                     Db (100/s at debug, so nothing while it is at info),
//                     Ui (50/s at info).
//   top_host hostile  as rates, plus a module whose name holds an escape
//                     sequence and a right-to-left override, and records
//                     that try to clear the screen, set the terminal's
//                     title, and forge a line of their own (every 0.2 s).
//
// Prints "ready <pid>" once started. SIGUSR1: prints one line
// "levels NAME:xxxxxx ..." with isLevelEnabled for trace..fatal of each
// module (1 or 0). SIGUSR2: exits normally at once. SIGTERM ends it too.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KRLog.h"
#include "host_steering.h"

namespace {

const char kHostileName[] = "\x1b[2J\xe2\x80\xaeR";

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Stream {
    uint8_t module;
    int level;
    double perSecond;
    long done;
};

} // namespace

int main(int argc, char** argv) {
    const bool hostile = argc > 1 && std::strcmp(argv[1], "hostile") == 0;
    const SignalSteering steering{SIGUSR1, SIGUSR2, SIGTERM};

    IKRLOGManager* log = getKRLogInst();
    if (log == nullptr) {
        std::printf("no manager\n");
        return 2;
    }
    std::vector<uint8_t> modules{0};
    std::vector<std::string> names{"Main"};
    for (const char* n : {"Net", "Db", "Ui"}) {
        modules.push_back(log->registerModule(n, 0, 0));
        names.push_back(n);
    }
    uint8_t bad = KRLOG_NO_MODULE;
    if (hostile) {
        bad = log->registerModule(kHostileName, 0, 0);
        modules.push_back(bad);
        names.push_back("Hostile");
    }

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::vector<Stream> streams{{modules[1], KRLOG_LEVEL_INFO, 200, 0},
                                    {modules[2], KRLOG_LEVEL_DEBUG, 100, 0},
                                    {modules[3], KRLOG_LEVEL_INFO, 50, 0}};
        if (hostile) streams.push_back({bad, KRLOG_LEVEL_INFO, 5, 0});
        const double start = now();
        while (!stop.load()) {
            const double elapsed = now() - start;
            for (Stream& s : streams) {
                // As many as are due by now, so that a late wake-up keeps the rate.
                while (s.done < static_cast<long>(elapsed * s.perSecond)) {
                    ++s.done;
                    if (s.module != bad) {
                        KRLOG_LOG(log, s.module, s.level, "record %ld of %s", s.done,
                                  s.module == modules[1] ? "net" : s.module == modules[2] ? "db" : "ui");
                        continue;
                    }
                    switch (s.done % 5) {
                    case 0: KRLOG_INFO(log, bad, "clear \x1b[2J\x1b[H screen"); break;
                    case 1: KRLOG_INFO(log, bad, "title \x1b]0;pwned\x07 set"); break;
                    case 2: KRLOG_INFO(log, bad, "csi \x9b" "31m red \xe2\x80\xae reversed"); break;
                    case 3: KRLOG_INFO(log, bad, "forge\r\n[FATAL Net 12-24 10:15:01.123] forged line"); break;
                    default: KRLOG_INFO(log, bad, "plain hostile record"); break;
                    }
                }
            }
            usleep(5000);
        }
    });

    sayReady();
    steering.serve([&](int sig) {
        if (sig != SIGUSR1) return false;
        std::string line = "levels";
        for (size_t m = 0; m < modules.size(); ++m) {
            line += " " + names[m] + ":";
            for (int level = KRLOG_LEVEL_TRACE; level <= KRLOG_LEVEL_FATAL; ++level)
                line += log->isLevelEnabled(modules[m], level) ? "1" : "0";
        }
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        return true;
    });
    stop.store(true);
    writer.join();
    std::exit(0);
}
