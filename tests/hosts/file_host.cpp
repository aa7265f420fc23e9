// A host for the File appender. It changes into the given working directory
// before it asks for the manager, so that a relative logdir lands there.
//
//   file_host <cwd> log N            logs N numbered lines, stops, exits
//   file_host <cwd> wait <file> N    starts the manager, prints "ready", waits
//                                    until <file> exists, then logs as log N
//
// Every mode first prints "pid <pid>", so the test can remove the host's area.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KRLog.h"

namespace {

void logLines(IKRLOGManager* m, int lines) {
    uint8_t mod = m->registerModule("Fh", 0, 0);
    m->setModuleLevel(mod, KRLOG_LEVEL_TRACE);
    for (int i = 0; i < lines; ++i) m->log(mod, KRLOG_LEVEL_INFO, "file_host.cpp", 1, "line %d\n", i);
    m->stop();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4 || chdir(argv[1]) != 0) {
        std::fprintf(stderr, "usage: file_host <cwd> log N | wait <file> N\n");
        return 2;
    }
    std::printf("pid %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    IKRLOGManager* m = getKRLogInst();
    if (m == nullptr) {
        std::fprintf(stderr, "no manager\n");
        return 2;
    }
    if (std::strcmp(argv[2], "log") == 0) {
        logLines(m, std::atoi(argv[3]));
        return 0;
    }
    if (std::strcmp(argv[2], "wait") == 0 && argc >= 5) {
        std::printf("ready\n");
        std::fflush(stdout);
        struct stat st;
        // The test gives up long before this and kills the host.
        for (int i = 0; i < 120000 && stat(argv[3], &st) != 0; ++i) usleep(1000);
        logLines(m, std::atoi(argv[4]));
        return 0;
    }
    return 2;
}
