// A host for memory checks.
//
//   memory_host burst N   Console appender expected (configured beside the
//                         library). Logs 20000 warm-up lines, then waits for a
//                         line on stdin; reports "baseline <kB>" on stderr;
//                         logs N lines as fast as it can (the test does not
//                         read its stdout meanwhile, so the writer stalls on
//                         the full pipe) and reports "peak <kB>". Then, for
//                         every further line "m" on stdin, it reports
//                         "now <kB>"; a line "q" (or the end of stdin) stops
//                         the manager and exits 0.
//   memory_host small     logs a few lines into its ring, reads them back
//                         through the reader, stops and exits 0: a run short
//                         enough for a memory checker.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KRLog.h"

namespace {

long residentKb() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof(line), f) != nullptr)
        if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
    std::fclose(f);
    return kb;
}

// One command line from stdin, without its line end; false at the end of input.
bool readCommand(std::string* cmd) {
    cmd->clear();
    char c;
    for (;;) {
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n <= 0) return !cmd->empty();
        if (c == '\n') return true;
        cmd->push_back(c);
    }
}

void report(const char* what) {
    std::fprintf(stderr, "%s %ld\n", what, residentKb());
    std::fflush(stderr);
}

int burst(long count) {
    IKRLOGManager* m = getKRLogInst();
    if (m == nullptr) return 2;
    const uint8_t mod = m->registerModule("Burst", 0, 0);
    for (int i = 0; i < 20000; ++i) m->log(mod, KRLOG_LEVEL_INFO, "m.cpp", 1, "warm %d\n", i);
    std::string cmd;
    readCommand(&cmd);
    report("baseline");
    long refused = 0;
    for (long i = 0; i < count; ++i)
        if (!m->log(mod, KRLOG_LEVEL_INFO, "m.cpp", 1, "burst %ld\n", i)) ++refused;
    if (refused != 0) {
        std::fprintf(stderr, "refused %ld\n", refused);
        return 3;
    }
    report("peak");
    while (readCommand(&cmd) && cmd != "q") report("now");
    m->stop();
    return 0;
}

int small() {
    IKRLOGManager* m = getKRLogInst();
    if (m == nullptr) return 2;
    const uint8_t mod = m->registerModule("Small", 0, KRLOG_FLAG_FILE_LINE | KRLOG_FLAG_THREAD_ID);
    for (int i = 0; i < 50; ++i) m->log(mod, KRLOG_LEVEL_WARN, __FILE__, __LINE__, "small %d %s", i, "text");
    IKRLOGReader* r = IKRLOGReader::getInst();
    if (r == nullptr || !r->attach(0)) return 4;
    r->seekToOldest();
    int lines = 0;
    char buf[300];
    // The writer may still be busy: read until all 50 are back (bounded).
    for (int tries = 0; tries < 20000 && lines < 50; ++tries) {
        buf[0] = '\0';
        if (!r->readNext(buf, sizeof(buf))) return 5;
        if (buf[0] == '[') ++lines;
        else usleep(1000);
    }
    m->stop();
    std::printf("read %d\n", lines);
    return lines == 50 ? 0 : 6;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "burst") == 0) return burst(std::atol(argv[2]));
    if (argc >= 2 && std::strcmp(argv[1], "small") == 0) return small();
    return 2;
}
