// A host for the krlog tests, steered by signals so that a test can decide
// what lands in its ring and when.
//
//   tool_host serve    modules Net, Db, Ui and one with a control byte in its
//                      name; logs round 0 and some awkward texts at start-up.
//                      SIGUSR1: the next round (every module at every level).
//   tool_host overrun  module Net; logs "start". SIGUSR1: a burst of 30000
//                      records of even lengths, far more than a 1 MB ring holds.
//                      SIGUSR2: one record "after burst".
//   tool_host long     modules Main, Net and one registered as "VeryLongModuleName".
// Both print "ready <pid>" once started and a line after each signal's work;
// SIGTERM logs "bye", writes what is queued and ends the process.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "KRLog.h"
#include "host_steering.h"

namespace {

const char kEscName[] = "Esc\x1b[31m";

void say(const char* fmt, int value) {
    std::printf(fmt, value);
    std::fflush(stdout);
}

void logRound(IKRLOGManager* log, const uint8_t* modules, const char* const* names, int count, int round) {
    for (int m = 0; m < count; ++m)
        for (int level = KRLOG_LEVEL_TRACE; level <= KRLOG_LEVEL_FATAL; ++level)
            KRLOG_LOG(log, modules[m], level, "round %d %s %d", round, names[m], level);
}

void logAwkwardTexts(IKRLOGManager* log, uint8_t net) {
    KRLOG_INFO(log, net, "quote \" back \\ tab \t ctrl \x01 end");
    KRLOG_INFO(log, net, "two\r\nlines");
    KRLOG_INFO(log, net, "ends with newline\n");
    KRLOG_INFO(log, net, "%s", std::string(300, 'x').c_str()); // cut by the log call, ends in CR LF
    KRLOG_INFO(log, net, "caf\xc3\xa9 and a stray \xff byte");
}

// Text lengths 40..138, all even: with the 13-byte "start" record in front,
// a reader left right behind "start" can never stand on the start of a burst
// record of a later lap, so the overrun shows as an unreadable record.
void logBurst(IKRLOGManager* log, uint8_t net) {
    for (int i = 0; i < 30000; ++i) {
        char text[160];
        const int len = 40 + 2 * (i % 50);
        int n = std::snprintf(text, sizeof(text), "burst %06d ", i);
        while (n < len) text[n++] = static_cast<char>('a' + i % 26);
        text[n] = '\0';
        KRLOG_INFO(log, net, "%s", text);
    }
}

} // namespace

int main(int argc, char** argv) {
    const bool overrun = argc > 1 && std::strcmp(argv[1], "overrun") == 0;
    const bool longName = argc > 1 && std::strcmp(argv[1], "long") == 0;
    // Block the steering signals before the writer thread exists, so it inherits the mask.
    const SignalSteering steering{SIGUSR1, SIGUSR2, SIGTERM};

    IKRLOGManager* log = getKRLogInst();
    if (log == nullptr) {
        std::printf("no manager\n");
        return 2;
    }
    const uint8_t net = log->registerModule("Net", 0, KRLOG_FLAG_THREAD_ID);
    uint8_t modules[4] = {net, 0, 0, 0};
    const char* names[4] = {"Net", "Db", "Ui", "Esc"};
    int moduleCount = 1;
    if (overrun) {
        KRLOG_INFO(log, net, "start");
    } else if (longName) {
        log->registerModule("VeryLongModuleName", 0, 0);
    } else {
        modules[1] = log->registerModule("Db", 0, 0);
        modules[2] = log->registerModule("Ui", 0, 0);
        modules[3] = log->registerModule(kEscName, 0, 0);
        moduleCount = 4;
        logRound(log, modules, names, moduleCount, 0);
        logAwkwardTexts(log, net);
    }
    sayReady();

    int round = 0;
    steering.serve([&](int sig) {
        if (sig == SIGTERM) return false;
        if (overrun && sig == SIGUSR1) {
            logBurst(log, net);
            say("burst done %d\n", 30000);
        } else if (overrun && sig == SIGUSR2) {
            KRLOG_INFO(log, net, "after burst");
            say("after burst %d\n", 1);
        } else if (!overrun && !longName && sig == SIGUSR1) {
            logRound(log, modules, names, moduleCount, ++round);
            say("round %d\n", round);
        }
        return true;
    });
    KRLOG_INFO(log, net, "bye");
    log->stop();
    say("bye %d\n", 0);
    return 0;
}
