// A Win32 host for the two-process and DLL tests. It links KRLogLib.dll as a
// user's program does and takes one command per line on standard input:
//   modules            -> registers Net and Db; "MODULES net db"
//   levels             -> "LEVELS <Net 0/1 enabled> <Db 4/5 enabled>" (as 1/0)
//   log N              -> N WARN records "rec i" to Net; "LOGGED accepted"
//   stop               -> stops the manager; "STOPPED"
//   exit CODE          -> returns CODE from main (no stop)
// It prints "READY pid" once the manager is up.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "KRLog.h"

int main() {
    IKRLOGManager* m = getKRLogInst();
    if (m == nullptr) return 3;
    printf("READY %lu\n", static_cast<unsigned long>(GetCurrentProcessId()));
    fflush(stdout);
    uint8_t net = KRLOG_NO_MODULE, db = KRLOG_NO_MODULE;
    int seq = 0;
    char line[256];
    while (fgets(line, sizeof(line), stdin) != nullptr) {
        int n = 0;
        if (strncmp(line, "modules", 7) == 0) {
            net = m->registerModule("Net", 0, 0);
            db = m->registerModule("Db", 0, 0);
            printf("MODULES %u %u\n", net, db);
        } else if (strncmp(line, "levels", 6) == 0) {
            printf("LEVELS %d%d %d%d\n", m->isLevelEnabled(net, 0) ? 1 : 0, m->isLevelEnabled(net, 1) ? 1 : 0,
                   m->isLevelEnabled(db, 4) ? 1 : 0, m->isLevelEnabled(db, 5) ? 1 : 0);
        } else if (sscanf(line, "log %d", &n) == 1) {
            int accepted = 0;
            for (int i = 0; i < n; ++i)
                if (m->log(net, KRLOG_LEVEL_WARN, nullptr, 0, "rec %d", seq++)) ++accepted;
            printf("LOGGED %d\n", accepted);
        } else if (strncmp(line, "stop", 4) == 0) {
            m->stop();
            printf("STOPPED\n");
        } else if (sscanf(line, "exit %d", &n) == 1) {
            fflush(stdout);
            return n;
        }
        fflush(stdout);
    }
    return 0;
}
