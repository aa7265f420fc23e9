// A host for the cross-process reader tests. It logs through the shared
// library exactly as a user's program does, and takes its commands, one per
// line, from the file (a FIFO) named by its first argument:
//   reg NAME                    -> "IDX n"
//   log MOD LEVEL COUNT TAG     -> logs "TAG 0" .. "TAG COUNT-1"; "LOGGED accepted"
//   busy MOD COUNT              -> COUNT numbered, checksummed messages; "BUSY accepted"
//   stop                        -> stops the manager (all queued records written); "STOPPED"
//   quit                        -> exits 0
// It prints "READY pid" once the manager is up.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KRLog.h"
#include "host_steering.h"
#include "stress_message.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    IKRLOGManager* m = getKRLogInst();
    if (m == nullptr) return 3;
    printf("READY %d\n", static_cast<int>(getpid()));
    fflush(stdout);
    FILE* in = fopen(argv[1], "r");
    if (in == nullptr) return 4;

    uint32_t busySeq = 0;
    serveCommands(in, m, [&](const char* cmd, const char* line) {
        char word[256] = {0};
        int a = 0, b = 0, c = 0;
        if (strcmp(cmd, "reg") == 0 && sscanf(line, "%*s %255s", word) == 1) {
            printf("IDX %u\n", m->registerModule(word, 0, 0));
        } else if (strcmp(cmd, "log") == 0 && sscanf(line, "%*s %d %d %d %255s", &a, &b, &c, word) == 4) {
            int accepted = 0;
            for (int i = 0; i < c; ++i)
                accepted += m->log(static_cast<uint8_t>(a), b, __FILE__, __LINE__, "%s %d", word, i) ? 1 : 0;
            printf("LOGGED %d\n", accepted);
        } else if (strcmp(cmd, "busy") == 0 && sscanf(line, "%*s %d %d", &a, &c) == 2) {
            int accepted = 0;
            for (int i = 0; i < c; ++i, ++busySeq) {
                std::string p = payload(busySeq);
                uint32_t sum = fnv1a(std::to_string(busySeq) + ":" + p);
                accepted += m->log(static_cast<uint8_t>(a), KRLOG_LEVEL_INFO, __FILE__, __LINE__,
                                   "seq=%u sum=%08x %s", busySeq, sum, p.c_str())
                                ? 1
                                : 0;
            }
            printf("BUSY %d\n", accepted);
        } else {
            return false;
        }
        return true;
    });
    return 0;
}
