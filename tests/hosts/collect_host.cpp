// A host for the collect tests: logs numbered records in batches, so that a
// test knows exactly which records exist and in which order.
//
//   collect_host COUNT [INTERVAL_MS]
// Logs batch 0 at start-up, prints "ready <pid>", then "batch 0"; SIGUSR1
// logs the next batch and prints "batch K" once it is logged. Record I of
// batch K has the text "b<K> r<I> ..." (see recordText), level I % 6 and
// module Net, Db or Src (with file and line) by I % 3. INTERVAL_MS: a pause
// after each record. SIGTERM writes what is queued and ends the process.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "KRLog.h"
#include "host_steering.h"

namespace {

void logBatch(IKRLOGManager* log, const uint8_t* modules, int batch, int count, int intervalMs) {
    for (int i = 0; i < count; ++i) {
        // A quote, a backslash and a tab, which every output form must carry intact.
        KRLOG_LOG(log, modules[i % 3], i % 6, "b%d r%d say \"hi\" \\ %s", batch, i, i % 5 == 0 ? "tab\there" : "end");
        if (intervalMs > 0) usleep(static_cast<useconds_t>(intervalMs) * 1000);
    }
    std::printf("batch %d\n", batch);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10;
    const int intervalMs = argc > 2 ? std::atoi(argv[2]) : 0;
    const SignalSteering steering{SIGUSR1, SIGTERM};

    IKRLOGManager* log = getKRLogInst();
    if (log == nullptr) {
        std::printf("no manager\n");
        return 2;
    }
    const uint8_t modules[3] = {log->registerModule("Net", 0, 0), log->registerModule("Db", 0, 0),
                                log->registerModule("Src", 0, KRLOG_FLAG_FILE_LINE)};
    // Every level passes, whatever the configuration's default.
    for (uint8_t m : modules) log->setModuleLevel(m, KRLOG_LEVEL_TRACE);
    sayReady();
    int batch = 0;
    logBatch(log, modules, batch, count, intervalMs);
    steering.serve([&](int sig) {
        if (sig == SIGTERM) return false;
        logBatch(log, modules, ++batch, count, intervalMs);
        return true;
    });
    log->stop();
    return 0;
}
