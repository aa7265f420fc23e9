// A host for the tests where other processes damage its log area or its
// shared memory namespace. Commands, one per line on standard input:
//   log COUNT        -> logs COUNT numbered records; "LOGGED accepted"
//   run              -> a thread logs numbered records until "halt"
//   halt             -> "HALTED accepted"
//   level            -> "LEVEL enable level" of module Net, as the host sees them
//   reg NAME         -> "IDX n"
//   stop             -> stops the manager (every queued record written); "STOPPED"
//   quit             -> exits 0
// It prints "READY pid idx" once the manager is up and "Net" registered.
// Every record reads "seq=NNNNNNN " and padding, numbered from 0 in order.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "KRLog.h"
#include "host_steering.h"

namespace {

IKRLOGManager* mgr = nullptr;
uint8_t net = KRLOG_NO_MODULE;
std::atomic<uint32_t> nextSeq{0};
std::atomic<bool> running{false};
std::atomic<uint32_t> accepted{0};

bool logOne() {
    const uint32_t seq = nextSeq.fetch_add(1);
    // 40 to 140 characters, so records of every length meet the wrap point.
    const int pad = 30 + static_cast<int>((seq * 37u) % 100u);
    return mgr->log(net, KRLOG_LEVEL_INFO, __FILE__, __LINE__, "seq=%07u %.*s", seq, pad,
                    "paddingpaddingpaddingpaddingpaddingpaddingpaddingpaddingpaddingpaddingpaddingpaddingpadding"
                    "paddingpaddingpaddingpadding");
}

} // namespace

int main() {
    mgr = getKRLogInst();
    if (mgr == nullptr) return 3;
    net = mgr->registerModule("Net", 0, 0);
    printf("READY %d %u\n", static_cast<int>(getpid()), net);
    fflush(stdout);
    std::thread flood;
    serveCommands(stdin, mgr, [&](const char* cmd, const char* line) {
        char word[64] = {0};
        int n = 0;
        if (strcmp(cmd, "log") == 0 && sscanf(line, "%*s %d", &n) == 1) {
            uint32_t ok = 0;
            for (int i = 0; i < n; ++i) ok += logOne() ? 1 : 0;
            printf("LOGGED %u\n", ok);
        } else if (strcmp(cmd, "run") == 0) {
            running = true;
            accepted = 0;
            flood = std::thread([] {
                while (running.load()) {
                    if (logOne()) accepted.fetch_add(1);
                    usleep(20);
                }
            });
            printf("RUNNING\n");
        } else if (strcmp(cmd, "halt") == 0) {
            running = false;
            if (flood.joinable()) flood.join();
            printf("HALTED %u\n", accepted.load());
        } else if (strcmp(cmd, "level") == 0) {
            // The manager's own test, then the logging macros' filter.
            printf("LEVEL %u %d %d\n", mgr->getModuleEnable(net), mgr->isLevelEnabled(net, KRLOG_LEVEL_DEBUG) ? 1 : 2,
                   krlogPasses(mgr, net, KRLOG_LEVEL_DEBUG) ? 1 : 2);
        } else if (strcmp(cmd, "reg") == 0 && sscanf(line, "%*s %63s", word) == 1) {
            printf("IDX %u\n", mgr->registerModule(word, 0, 0));
        } else {
            return false;
        }
        return true;
    });
    return 0;
}
