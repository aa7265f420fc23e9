// A host for the line-oriented appenders: what it logs goes wherever the
// configuration beside the library sends it (standard output or error).
//
//   console_host levels          every level on three modules: plain, with
//                                thread id, with file and line
//   console_host threads T N     T threads log N numbered lines each
//   console_host noisy T N       as threads, while another thread writes its
//                                own lines straight to standard error
//   console_host hold            logs one line, then waits until it is killed
//   console_host format          a message cut by a zero character, the line
//                                after it, and one with %n; exit 3 if a log
//                                call refuses or the %n target changes
//
// Every mode but hold calls stop before it exits.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "KRLog.h"

namespace {

int threadId() { return static_cast<int>(syscall(SYS_gettid)); }

void logLevels(IKRLOGManager* m) {
    uint8_t plain = m->registerModule("Plain", 0, 0);
    uint8_t withTid = m->registerModule("Tid", 0, KRLOG_FLAG_THREAD_ID);
    uint8_t withFile = m->registerModule("FileLine", 0, KRLOG_FLAG_FILE_LINE);
    for (uint8_t mod : {plain, withTid, withFile}) {
        m->setModuleLevel(mod, KRLOG_LEVEL_TRACE);
        for (int level = KRLOG_LEVEL_TRACE; level <= KRLOG_LEVEL_FATAL; ++level)
            m->log(mod, level, "console_host.cpp", 77, "level %d tid %d\n", level, threadId());
    }
}

void logThreads(IKRLOGManager* m, int threads, int lines, bool noisy) {
    uint8_t mod = m->registerModule("Worker", 0, KRLOG_FLAG_THREAD_ID);
    m->setModuleLevel(mod, KRLOG_LEVEL_TRACE);
    std::atomic<bool> done{false};
    std::thread noise;
    if (noisy) {
        // Single writes of whole lines, as another part of a host might make them.
        noise = std::thread([&] {
            static const char kNoise[] = "noise line from the host\n";
            while (!done.load()) {
                if (write(STDERR_FILENO, kNoise, sizeof(kNoise) - 1) < 0) break;
            }
        });
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([=] {
            // Padded so that each line is long enough to be split if it were written in pieces.
            for (int i = 0; i < lines; ++i)
                m->log(mod, KRLOG_LEVEL_INFO, "w.cpp", 1, "worker %d line %d tid %d %s\n", t, i, threadId(),
                       "................................................................");
        });
    }
    for (auto& w : workers) w.join();
    m->stop();
    done.store(true);
    if (noise.joinable()) noise.join();
}

int logFormats(IKRLOGManager* m) {
    uint8_t mod = m->registerModule("Plain", 0, 0);
    m->setModuleLevel(mod, KRLOG_LEVEL_TRACE);
    int target = 12345;
    bool queued = m->log(mod, KRLOG_LEVEL_INFO, "f.cpp", 1, "cut%cgone\n", 0);
    queued = m->log(mod, KRLOG_LEVEL_INFO, "f.cpp", 1, "next line\n") && queued;
    queued = m->log(mod, KRLOG_LEVEL_INFO, "f.cpp", 1, "n-test %n end %d\n", &target, 7) && queued;
    m->stop();
    return queued && target == 12345 ? 0 : 3;
}

} // namespace

int main(int argc, char** argv) {
    IKRLOGManager* m = getKRLogInst();
    if (m == nullptr) {
        std::fprintf(stderr, "no manager\n");
        return 2;
    }
    const char* mode = argc > 1 ? argv[1] : "levels";
    if (std::strcmp(mode, "levels") == 0) {
        logLevels(m);
    } else if (std::strcmp(mode, "threads") == 0 || std::strcmp(mode, "noisy") == 0) {
        if (argc < 4) return 2;
        logThreads(m, std::atoi(argv[2]), std::atoi(argv[3]), std::strcmp(mode, "noisy") == 0);
    } else if (std::strcmp(mode, "format") == 0) {
        return logFormats(m);
    } else if (std::strcmp(mode, "hold") == 0) {
        m->log(0, KRLOG_LEVEL_FATAL, "h.cpp", 1, "held line\n");
        for (;;) pause();
    } else {
        return 2;
    }
    m->stop();
    return 0;
}
