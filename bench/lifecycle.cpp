// Figures of a host's bad moments: the memory a stalled output costs, the
// time a FATAL call takes when the output is stalled, the memory left by
// threads that log from their own exit code, and how long stop() takes while
// threads log flat out. Each scenario runs in a child process of its own, so
// that its memory figures are its own.
//
//   krlog_lifecycle [--calls N] [--threads N] [--stops N]
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/CKRLOGManagerImp.h"
#include "platform/KRPlatform.h"

namespace {

long statusKb(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kb = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof(line), f) != nullptr)
        if (std::strncmp(line, field, n) == 0) kb = std::strtol(line + n, nullptr, 10);
    std::fclose(f);
    return kb;
}

double microsSince(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - from).count();
}

std::string areaName(const char* tag) { return std::string("krlogbench") + tag + std::to_string(getpid()); }

// Bench areas have names no host start reclaims: each goes when its run ends.
void unlinkArea(CKRLOGManagerImp* m) {
    if (m->getSegment() != nullptr) shm_unlink(shmPlatformName(m->getSegment()->getFullName()).c_str());
}

// Runs body in a child whose standard output is a pipe nobody reads (when
// stallStdout), and prints what the child reports on standard error.
void inChild(bool stallStdout, void (*body)(long), long arg) {
    int p[2] = {-1, -1};
    if (stallStdout && pipe(p) != 0) return;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        if (stallStdout) {
            dup2(p[1], STDOUT_FILENO);
            close(p[0]);
            close(p[1]);
        }
        body(arg);
        // Not exit(): that would wait for the stalled writer.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (stallStdout) {
        close(p[0]);
        close(p[1]);
    }
}

KRSettings settingsFor(int32_t appender) {
    KRSettings s;
    s.appenderType = appender;
    s.bufferMaxSize = 20 << 20;
    return s;
}

// Console output nobody reads; a flood of calls, then one FATAL call.
void stalledHost(long calls) {
    CKRLOGManagerImp* m = new CKRLOGManagerImp(settingsFor(Console), areaName("st"));
    m->initialize();
    const uint8_t mod = m->registerModule("Flood", 0, 0);
    // Fills the pipe: from here on the writer is stuck.
    for (int i = 0; i < 2000; ++i) m->log(mod, KRLOG_LEVEL_INFO, "b.cpp", 1, "warm-up line %d of the stalled host\n", i);
    usleep(200000);
    // Before the flood: a FATAL call into a full queue is refused like any other.
    std::vector<double> fatal;
    for (int i = 0; i < 5; ++i) {
        const auto f = std::chrono::steady_clock::now();
        const bool r = m->log(mod, KRLOG_LEVEL_FATAL, "b.cpp", 2, "fatal into a stalled output\n");
        fatal.push_back(microsSince(f));
        if (!r) std::fprintf(stderr, "FATAL call refused\n");
    }
    std::sort(fatal.begin(), fatal.end());
    std::fprintf(stderr, "FATAL call into the stalled output: %.1f ms to %.1f ms (5 calls, the queue nearly empty)\n",
                 fatal.front() / 1000, fatal.back() / 1000);
    const long baseline = statusKb("VmRSS:");
    long refused = 0;
    const auto from = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i)
        if (!m->log(mod, KRLOG_LEVEL_INFO, "b.cpp", 1, "order %ld from %s at %.3f\n", i, "client-7", i * 0.25))
            ++refused;
    const double floodUs = microsSince(from);
    const long peak = statusKb("VmHWM:");
    std::fprintf(stderr,
                 "stalled output: %ld calls in %.0f ms (%.0f ns each), %ld refused; peak RSS %ld MB above the "
                 "%ld MB before the flood (limit %llu records)\n",
                 calls, floodUs / 1000, floodUs * 1000 / calls, refused, (peak - baseline) / 1024, baseline / 1024,
                 static_cast<unsigned long long>(m->getQueueLimit()));
    unlinkArea(m);
}

pthread_key_t lateKey;
CKRLOGManagerImp* lateManager = nullptr;
uint8_t lateModule = 0;
std::atomic<long> lateRefused{0};

void logLate(void*) {
    if (!lateManager->log(lateModule, KRLOG_LEVEL_INFO, "b.cpp", 1, "from a key destructor")) ++lateRefused;
}

// Threads whose only call comes from a key destructor.
void lateThreads(long threads) {
    lateManager = new CKRLOGManagerImp(settingsFor(ShareMem), areaName("lt"));
    lateManager->initialize();
    lateModule = lateManager->registerModule("Late", 0, 0);
    pthread_key_create(&lateKey, logLate);
    auto one = [] {
        std::thread([] { pthread_setspecific(lateKey, reinterpret_cast<void*>(1)); }).join();
    };
    for (int i = 0; i < 100; ++i) one();
    usleep(100000);
    const long before = statusKb("VmRSS:");
    const auto from = std::chrono::steady_clock::now();
    for (long i = 0; i < threads; ++i) one();
    const double us = microsSince(from);
    usleep(100000);
    const long after = statusKb("VmRSS:");
    std::fprintf(stderr, "late threads: %ld threads in %.0f ms, %ld calls refused; RSS %+ld kB (%ld kB before)\n",
                 threads, us / 1000, lateRefused.load(), after - before, before);
    unlinkArea(lateManager);
}

// Eight threads log flat out; stop() is timed.
void stopLatency(long stops) {
    std::vector<double> times;
    long lastRefused = 0;
    for (long s = 0; s < stops; ++s) {
        auto* m = new CKRLOGManagerImp(settingsFor(ShareMem), areaName("sp") + "_" + std::to_string(s));
        m->initialize();
        const uint8_t mod = m->registerModule("Stop", 0, 0);
        std::atomic<bool> go{true};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (long i = 0; go.load(std::memory_order_relaxed); ++i)
                    if (!m->log(mod, KRLOG_LEVEL_INFO, "b.cpp", 1, "t%d order %ld from %s", t, i, "client-7")) break;
            });
        usleep(50000);
        const auto from = std::chrono::steady_clock::now();
        m->stop();
        times.push_back(microsSince(from));
        go.store(false);
        for (auto& t : threads) t.join();
        lastRefused = static_cast<long>(m->getRefusedCalls());
        unlinkArea(m);
        delete m;
    }
    std::sort(times.begin(), times.end());
    std::fprintf(stderr, "stop() with 8 threads logging: median %.2f ms, max %.2f ms over %ld stops (refused for "
                 "room in the last run: %ld)\n",
                 times[times.size() / 2] / 1000, times.back() / 1000, stops, lastRefused);
}

} // namespace

int main(int argc, char** argv) {
    long calls = 2000000, threads = 18000, stops = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--calls") == 0) calls = std::atol(argv[i + 1]);
        else if (std::strcmp(argv[i], "--threads") == 0) threads = std::atol(argv[i + 1]);
        else if (std::strcmp(argv[i], "--stops") == 0) stops = std::atol(argv[i + 1]);
    }
    inChild(true, stalledHost, calls);
    inChild(false, lateThreads, threads);
    inChild(false, stopLatency, stops);
    return 0;
}
