// Records per second through the File appender: one thread logs N records
// into a fresh directory; the clock runs until stop() has returned, so every
// record is on disk (each one costs its own open, write and close).
#include <dirent.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/CKRLOGManagerImp.h"
#include "platform/KRPlatform.h"

namespace {

// Times one whole manager per run and reports the best and the median rate. main calls runOnce for
// each run, which makes a fresh directory, logs into it, stops the manager and counts the lines on
// disk before it returns a rate. Only the log calls and stop() fall between the two clock reads;
// set-up, counting and clean-up stay outside. A missing directory, module or record ends the
// process with status 1.
std::string makeTempDir() {
    char tmpl[] = "/tmp/krlog-file-bench-XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (d == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return d;
}

// Empties the directory depth first, since rmdir refuses one that still has entries.
void removeTree(const std::string& dir) {
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            // readdir also returns the directory itself and its parent; following them would
            // recurse without end or climb out of the tree.
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            const std::string p = dir + "/" + e->d_name;
            struct stat st;
            // lstat does not follow links, so a link to a directory is unlinked and its target is
            // left alone.
            if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) removeTree(p);
            else unlink(p.c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

// Lines in all files of dir: every record must have arrived.
long countLines(const std::string& dir) {
    long lines = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            if (FILE* f = std::fopen((dir + "/" + e->d_name).c_str(), "r")) {
                // c is an int so that EOF stays distinct from every byte value.
                for (int c; (c = std::fgetc(f)) != EOF;)
                    if (c == '\n') ++lines;
                std::fclose(f);
            }
        }
        closedir(d);
    }
    return lines;
}

double runOnce(long records, int run) {
    const std::string root = makeTempDir();
    KRSettings s;
    s.appenderType = File;
    s.bufferMaxSize = 20 << 20;
    s.logFileMaxSize = 50u << 20;
    s.maxDirSize = 500 << 20;
    s.logDir = root + "/logs/";
    // Process id and run number keep the area names of different runs apart.
    auto* m = new CKRLOGManagerImp(s, "KRBENCHFILE" + std::to_string(getpid()) + "_" + std::to_string(run));
    m->initialize();
    const uint8_t mod = m->registerModule("Bench", 0, 0);
    if (mod == KRLOG_NO_MODULE) {
        std::fprintf(stderr, "no module: the log area could not be made\n");
        std::exit(1);
    }
    const auto t0 = std::chrono::steady_clock::now();
    // Each message brings its own newline, and the check after stop() wants exactly one newline on
    // disk per record.
    for (long i = 0; i < records; ++i)
        m->log(mod, KRLOG_LEVEL_INFO, __FILE__, __LINE__, "order %ld from %s at %.3f\n", i, "client-7", i * 0.25);
    m->stop();
    const auto t1 = std::chrono::steady_clock::now();
    const long written = countLines(s.logDir);
    if (written != records) {
        std::fprintf(stderr, "run %d: %ld of %ld records written in %s\n", run, written, records, s.logDir.c_str());
        std::exit(1);
    }
    // The area outlives the manager for readers; nobody reads this one.
    const std::string area = m->getSegment() != nullptr ? m->getSegment()->getFullName() : std::string();
    delete m;
    if (!area.empty()) shm_unlink(shmPlatformName(area).c_str());
    removeTree(root);
    return static_cast<double>(records) / std::chrono::duration<double>(t1 - t0).count();
}

} // namespace

int main(int argc, char** argv) {
    long records = 200000;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--records") == 0) records = std::atol(argv[i + 1]);
        else if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    }
    std::vector<double> rates;
    for (int r = 0; r < runs; ++r) rates.push_back(runOnce(records, r));
    // Ascending order puts the best rate at the back; with 5 runs the median is index 2, the third
    // value.
    std::sort(rates.begin(), rates.end());
    std::printf("file appender, %ld records, %d runs: best %.0f records/s, median %.0f records/s\n", records, runs,
                rates.back(), rates[rates.size() / 2]);
    return 0;
}
