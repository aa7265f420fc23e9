// What the side-by-side benchmarks share: the cycle timer, where threads
// run, the floor of the design, spdlog's counting sink and the statistics.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace krbench {

// ---- time ----

// The TSC, fenced so that the timed code cannot move across the read.
inline uint64_t tsc() {
    _mm_lfence();
    uint64_t t = __rdtsc();
    _mm_lfence();
    return t;
}

// TSC ticks per nanosecond, measured against the steady clock over `span`.
inline double ticksPerNs(std::chrono::milliseconds span) {
    auto c0 = std::chrono::steady_clock::now();
    uint64_t t0 = tsc();
    while (std::chrono::steady_clock::now() - c0 < span) {
    }
    uint64_t t1 = tsc();
    auto c1 = std::chrono::steady_clock::now();
    return static_cast<double>(t1 - t0) / std::chrono::duration<double, std::nano>(c1 - c0).count();
}

inline void spinUntil(uint64_t t) {
    while (__rdtsc() < t) _mm_pause();
}

// ---- where threads run (best effort) ----

// CPUs in the order the benchmarks take them (callers first, then the
// loggers' threads), fastest first once chooseCpus has run.
inline std::vector<unsigned> g_cpuPlan;
inline unsigned planCpu(unsigned i) {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    return g_cpuPlan.empty() ? i % n : g_cpuPlan[i % g_cpuPlan.size()];
}

// The virtual CPUs of the machines we measure on do not all run at the same
// speed, and which ones are slow changes from one minute to the next: a loop
// of snprintf takes 53 ms on most and 100-118 ms on a few. A run pinned to a
// slow one measures that CPU, not the logger, and the four-thread runs go at
// the pace of their slowest caller. So each process times the same short
// loop on every CPU it may use, just before it measures, and takes the
// fastest ones; every contender gets the same treatment.
inline volatile unsigned g_probeSink;
inline void pinSelf(unsigned cpu);
inline double probeCpuMs(unsigned cpu) {
    pinSelf(cpu);
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        unsigned x = 0;
        char buf[64];
        for (int i = 0; i < 4000; ++i) x += unsigned(snprintf(buf, sizeof(buf), "%d %.3f", i, i * 0.5));
        g_probeSink = x;
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}
inline void chooseCpus() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
    std::vector<std::pair<double, unsigned>> timed;
    for (unsigned c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) timed.emplace_back(probeCpuMs(c), c);
    sched_setaffinity(0, sizeof(allowed), &allowed);
    std::stable_sort(timed.begin(), timed.end());
    g_cpuPlan.clear();
    for (const auto& t : timed) g_cpuPlan.push_back(t.second);
}

inline void pinSelf(unsigned cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu % std::max(1u, std::thread::hardware_concurrency()), &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// Pins every thread of this process but the caller: the loggers' own writer
// threads, started by their set-up. Same rule for every contender, so that no
// run depends on where the scheduler happens to put them.
inline void pinOtherThreads(unsigned cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu % std::max(1u, std::thread::hardware_concurrency()), &set);
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return;
    while (struct dirent* e = readdir(dir)) {
        const pid_t tid = static_cast<pid_t>(atoi(e->d_name));
        if (tid > 0 && tid != self) sched_setaffinity(tid, sizeof(set), &set);
    }
    closedir(dir);
}

// ---- the floor and spdlog's sink ----

inline char g_floorSink[256];

__attribute__((noinline)) inline void floorFormat(const char* fmt, ...) {
    // What the design cannot avoid on the caller's thread.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    g_floorSink[ts.tv_nsec & 7] = buf[0];
}

// spdlog's null sink, counting what reaches it so that a loss would show.
class CountingSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    std::atomic<uint64_t> received{0};

protected:
    void sink_it_(const spdlog::details::log_msg&) override { received.fetch_add(1, std::memory_order_relaxed); }
    void flush_() override {}
};

// ---- statistics ----

struct Pct {
    double p50 = 0, p90 = 0, p99 = 0, p999 = 0, max = 0;
    size_t n = 0;
};

inline Pct percentiles(std::vector<double> v) {
    Pct p;
    p.n = v.size();
    if (v.empty()) return p;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size())))]; };
    p.p50 = at(0.5);
    p.p90 = at(0.9);
    p.p99 = at(0.99);
    p.p999 = at(0.999);
    p.max = v.back();
    return p;
}

// "a/b" as "1.23x", or "-" when there is nothing to compare with.
inline std::string ratio(double a, double b) {
    if (b <= 0 || a < 0) return "-";
    char buf[32];
    snprintf(buf, sizeof(buf), "%.2fx", a / b);
    return buf;
}

} // namespace krbench
