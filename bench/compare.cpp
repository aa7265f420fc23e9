// Side-by-side benchmark: the floor of the design (clock read + vsnprintf),
// krlog's log call (shared-ring appender, thread id off and on) and an
// asynchronous spdlog logger with a counting null sink, in one run.
//
//   krlog_compare [--runs N] [--quick] [--only latency|throughput]
//
// Prints one table. Every throughput run checks that no message was lost.
#include <pthread.h>
#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/async.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "KRLog.h"
#include "bench_support.h"
#include "core/CKRLOGManagerImp.h"
#include "reader/CKRLOGReaderImp.h"

namespace {

using namespace krbench;

// ---- the message, the same for every contender ----
#define KR_FMT "order %d from %s at %.3f"
#define SPD_FMT "order {} from {} at {:.3f}"
const char* const kClient = "client-7";
inline double amount(int i) { return i * 0.25 + 0.125; }

// ---- timing ----
double g_nsPerTick = 0;

void calibrate() { g_nsPerTick = 1.0 / ticksPerNs(std::chrono::milliseconds(200)); }

// Resident memory of this process now, from /proc/self/status: peak (VmHWM)
// and the part that is shared memory (RssShmem, here the ring), in kB.
long statusKb(const char* field) {
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    long kb = 0;
    const size_t len = strlen(field);
    while (fgets(line, sizeof(line), f) != nullptr)
        if (strncmp(line, field, len) == 0 && line[len] == ':') kb = atol(line + len + 1);
    fclose(f);
    return kb;
}

// ---- contenders ----
enum class Who { Floor, Krlog, KrlogTid, Spdlog };
const char* whoName(Who w) {
    switch (w) {
    case Who::Floor: return "floor";
    case Who::Krlog: return "krlog";
    case Who::KrlogTid: return "krlog+tid";
    case Who::Spdlog: return "spdlog-async";
    }
    return "?";
}

struct Setup {
    Who who;
    CKRLOGManagerImp* impl = nullptr;
    IKRLOGManager* mgr = nullptr;
    uint8_t module = 0;
    std::shared_ptr<spdlog::logger> spd;
    std::shared_ptr<CountingSink> sink;
    std::string area;

    bool inPlace = false;

    // writerCpu: where the logger's writer thread is pinned (-1: not pinned).
    // inPlace: the manager is built where the library builds a host's own, so
    // that the logging macros filter without a call, as in a host.
    // CPUs are counted in the plan of chooseCpus, which each set-up makes anew.
    Setup(Who w, int32_t ringBytes, int writerCpu, bool published = false) : who(w) {
        chooseCpus();
        if (w == Who::Krlog || w == Who::KrlogTid) {
            KRSettings s;
            s.bufferMaxSize = ringBytes;
            s.logFileMaxSize = 50u << 20;
            area = "KRBENCH" + std::to_string(getpid()) + "X" + std::to_string(counter()++);
            if (published) impl = CKRLOGManagerImp::buildInPlace<CKRLOGManagerImp>(s, area);
            inPlace = impl != nullptr;
            if (impl == nullptr) impl = new CKRLOGManagerImp(s, area);
            impl->initialize();
            if (inPlace) impl->publishModuleTable();
            mgr = impl;
            module = mgr->registerModule("Bench", 0, w == Who::KrlogTid ? KRLOG_FLAG_THREAD_ID : 0);
        } else if (w == Who::Spdlog) {
            spdlog::init_thread_pool(8192, 1); // the default queue size, one worker
            sink = std::make_shared<CountingSink>();
            spd = std::make_shared<spdlog::async_logger>("bench", sink, spdlog::thread_pool(),
                                                         spdlog::async_overflow_policy::block);
            spd->set_level(spdlog::level::info);
        }
        if (writerCpu >= 0) pinOtherThreads(planCpu(static_cast<unsigned>(writerCpu)));
    }

    static int& counter() {
        static int c = 0;
        return c;
    }

    void call(int i) {
        switch (who) {
        case Who::Floor: floorFormat(KR_FMT, i, kClient, amount(i)); break;
        case Who::Krlog:
        case Who::KrlogTid: mgr->log(module, KRLOG_LEVEL_INFO, __FILE__, __LINE__, KR_FMT, i, kClient, amount(i)); break;
        case Who::Spdlog: spd->info(SPD_FMT, i, kClient, amount(i)); break;
        }
    }

    // Waits until everything logged so far is written (spdlog: until its sink
    // received `expected` messages, or nothing came for five seconds).
    void drain(uint64_t expected) {
        if (impl != nullptr) mgr->stop();
        if (spd == nullptr) return;
        spd->flush(); // only queues a request
        uint64_t seen = sink->received.load();
        auto lastProgress = std::chrono::steady_clock::now();
        while (seen < expected && std::chrono::steady_clock::now() - lastProgress < std::chrono::seconds(5)) {
            _mm_pause();
            uint64_t now = sink->received.load();
            if (now != seen) lastProgress = std::chrono::steady_clock::now();
            seen = now;
        }
    }

    // How many messages the ring or the sink received.
    uint64_t written() {
        if (impl != nullptr) return countRing();
        if (spd != nullptr) return sink->received.load();
        return 0;
    }

    uint64_t countRing() {
        LogControlBlock* cb = impl->getControlBlock();
        CKRLOGReaderImp reader;
        if (!reader.attachMemory(reinterpret_cast<uint8_t*>(cb), uint64_t(cb->headerSize) + cb->ringSize)) return 0;
        reader.seekToOldest();
        char line[300];
        uint64_t n = 0;
        for (;;) {
            line[0] = 0;
            if (!reader.readNext(line, sizeof(line)) || line[0] == 0) break;
            ++n;
        }
        return n;
    }

    ~Setup() {
        if (impl != nullptr) {
            if (inPlace) CKRLOGManagerImp::destroyInPlace(impl);
            else delete impl;
            std::string shm = "/dev/shm/" + area;
            for (char& c : shm)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            unlink(shm.c_str());
        }
        if (spd != nullptr) {
            spd.reset();
            spdlog::shutdown();
        }
    }
};

// ---- statistics ----
// Percentiles of call times in TSC ticks, in nanoseconds.
Pct latencies(const std::vector<uint64_t>& ticks) {
    std::vector<double> ns;
    ns.reserve(ticks.size());
    for (uint64_t t : ticks) ns.push_back(static_cast<double>(t) * g_nsPerTick);
    return percentiles(std::move(ns));
}

// ---- scenarios ----
struct Options {
    int runs = 3;
    int callsPerThread = 100000;
    int throughputMessages = 1000000;
    std::string only; // empty: every scenario
};

// One call at a time with a gap, or bursts of `burst` calls back to back.
Pct latencyRun(Who who, int threads, int burst, const Options& o) {
    Setup setup(who, 20 << 20, threads);
    std::vector<std::vector<uint64_t>> per(threads);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    const uint64_t gapTicks = static_cast<uint64_t>((burst == 1 ? 2000.0 : 40000.0) / g_nsPerTick);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            pinSelf(planCpu(static_cast<unsigned>(t)));
            auto& lat = per[t];
            lat.reserve(o.callsPerThread);
            for (int i = 0; i < 20000; ++i) {  // warm-up
                setup.call(i);
                spinUntil(__rdtsc() + gapTicks / burst);
            }
            ready.fetch_add(1);
            while (!go.load()) _mm_pause();
            for (int i = 0; i < o.callsPerThread; i += burst) {
                for (int j = 0; j < burst; ++j) {
                    uint64_t t0 = tsc();
                    setup.call(i + j);
                    uint64_t t1 = tsc();
                    lat.push_back(t1 - t0);
                }
                spinUntil(__rdtsc() + gapTicks);
            }
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    go.store(true);
    for (auto& th : pool) th.join();
    setup.drain(0);
    std::vector<uint64_t> all;
    for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
    return latencies(all);
}

Pct bestLatency(Who who, int threads, int burst, const Options& o) {
    Pct best;
    for (int r = 0; r < o.runs; ++r) {
        Pct l = latencyRun(who, threads, burst, o);
        if (r == 0 || l.p50 < best.p50) best = l;
    }
    return best;
}

// A statement the level filters out: nanoseconds per statement.
double disabledRun(Who who) {
    Setup setup(who, 20 << 20, -1, true);
    const int n = 20000000;
    volatile int sideEffects = 0;
    auto arg = [&](int i) {
        sideEffects = sideEffects + 1; // must not run when filtered
        return i;
    };
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        if (who == Who::Spdlog)
            setup.spd->debug(SPD_FMT, arg(i), kClient, amount(i));
        else
            KRLOG_DEBUG(setup.mgr, setup.module, KR_FMT, arg(i), kClient, amount(i));
    }
    auto t1 = std::chrono::steady_clock::now();
    if (who != Who::Spdlog && sideEffects != 0) std::fprintf(stderr, "warning: krlog evaluated filtered arguments\n");
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
}

struct Throughput {
    double perSecond = 0;
    uint64_t written = 0;
    long maxRssKb = 0;
    long ringKb = 0; // resident shared memory at the end: the ring's touched pages
    bool complete = false;
};

// In a child process of its own, so that its peak resident memory is its own.
Throughput throughputRun(Who who, int threads, const Options& o) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Throughput r;
        {
            // Big enough to keep every record, so the count below is exact.
            Setup setup(who, 96 << 20, threads);
            const int per = o.throughputMessages / threads;
            const uint64_t total = uint64_t(per) * threads;
            // Once the logger is done starting (krlog's writer maps the ring
            // it reserved), as in krlog_contenders.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            auto t0 = std::chrono::steady_clock::now();
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; ++t)
                pool.emplace_back([&, t] {
                    pinSelf(planCpu(static_cast<unsigned>(t)));
                    for (int i = 0; i < per; ++i) setup.call(i);
                });
            for (auto& th : pool) th.join();
            setup.drain(total);
            auto t1 = std::chrono::steady_clock::now();
            r.written = setup.written();
            r.complete = r.written == total;
            r.perSecond = double(total) / std::chrono::duration<double>(t1 - t0).count();
            r.ringKb = statusKb("RssShmem");
        }
        ssize_t ignored = write(fds[1], &r, sizeof(r));
        (void)ignored;
        _exit(0);
    }
    close(fds[1]);
    Throughput r;
    if (read(fds[0], &r, sizeof(r)) != sizeof(r)) r = {};
    close(fds[0]);
    int status = 0;
    struct rusage ru;
    wait4(pid, &status, 0, &ru);
    r.maxRssKb = ru.ru_maxrss;
    return r;
}

Throughput bestThroughput(Who who, int threads, const Options& o) {
    Throughput best;
    for (int r = 0; r < o.runs; ++r) {
        Throughput t = throughputRun(who, threads, o);
        if (!t.complete) std::fprintf(stderr, "LOST MESSAGES: %s wrote %llu\n", whoName(who), (unsigned long long)t.written);
        if (r == 0 || t.perSecond > best.perSecond) best = t;
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--runs") && i + 1 < argc) o.runs = std::max(1, atoi(argv[++i]));
        else if (!strcmp(argv[i], "--quick")) {
            o.runs = 1;
            o.callsPerThread = 20000;
            o.throughputMessages = 200000;
        } else if (!strcmp(argv[i], "--only") && i + 1 < argc && (!strcmp(argv[i + 1], "latency") || !strcmp(argv[i + 1], "throughput"))) {
            o.only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--runs N] [--quick] [--only latency|throughput]\n", argv[0]);
            return 2;
        }
    }
    spdlog::set_level(spdlog::level::info);
    calibrate();
    std::printf("message: \"%s\" (int, string, %%.3f); best of %d run(s); TSC %.3f ns/tick; %u CPUs\n\n", KR_FMT,
                o.runs, g_nsPerTick, std::thread::hardware_concurrency());

    const Who all[] = {Who::Floor, Who::Krlog, Who::KrlogTid, Who::Spdlog};
    // Throughput first: its children fork before this process starts threads.
    if (o.only != "latency") {
        std::printf("%-28s %-13s %14s %10s %10s %10s %9s\n", "throughput (1M messages)", "contender", "msg/s", "vs spdlog",
                    "peak RSS", "of it ring", "complete");
        for (int threads : {1, 4}) {
            Throughput spd = bestThroughput(Who::Spdlog, threads, o);
            for (Who w : {Who::Krlog, Who::KrlogTid, Who::Spdlog}) {
                Throughput t = w == Who::Spdlog ? spd : bestThroughput(w, threads, o);
                char scen[64];
                snprintf(scen, sizeof(scen), "%d thread(s)", threads);
                std::printf("%-28s %-13s %14.0f %10s %7ld MB %7ld MB %9s\n", scen, whoName(w), t.perSecond,
                            ratio(t.perSecond, spd.perSecond).c_str(), t.maxRssKb / 1024, t.ringKb / 1024,
                            t.complete ? "yes" : "NO");
            }
        }
        std::printf("\n");
    }
    if (o.only != "throughput") {
        std::printf("%-28s %-13s %9s %9s %9s %9s %9s %9s %9s\n", "latency (ns per call)", "contender", "median", "p90", "p99",
                    "p99.9", "med/floor", "med/spd", "p99/spd");
        struct Scen {
            const char* name;
            int threads;
            int burst;
        } scens[] = {{"single call, 1 thread", 1, 1}, {"single call, 4 threads", 4, 1}, {"burst of 20, 1 thread", 1, 20},
                     {"burst of 20, 4 threads", 4, 20}};
        for (const Scen& s : scens) {
            Pct res[4];
            for (int k = 0; k < 4; ++k) res[k] = bestLatency(all[k], s.threads, s.burst, o);
            for (int k = 0; k < 4; ++k)
                std::printf("%-28s %-13s %9.0f %9.0f %9.0f %9.0f %9s %9s %9s\n", s.name, whoName(all[k]), res[k].p50,
                            res[k].p90, res[k].p99, res[k].p999, ratio(res[k].p50, res[0].p50).c_str(),
                            ratio(res[k].p50, res[3].p50).c_str(), ratio(res[k].p99, res[3].p99).c_str());
        }
    }
    std::printf("\n%-28s %-13s %9s %9s\n", "disabled statement", "contender", "ns/stmt", "vs spdlog");
    double spdOff = disabledRun(Who::Spdlog);
    double krOff = disabledRun(Who::Krlog);
    std::printf("%-28s %-13s %9.2f %9s\n", "level filtered", "krlog", krOff, ratio(krOff, spdOff).c_str());
    std::printf("%-28s %-13s %9.2f %9s\n", "level filtered", "spdlog-async", spdOff, "1.00x");
    return 0;
}
