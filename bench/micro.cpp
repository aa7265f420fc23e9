// Single costs of the log call, measured with Google Benchmark.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "KRLog.h"
#include "core/CKRLOGManagerImp.h"

namespace {

// Measures parts of a log call beside the whole: reading the clock, formatting the text, log()
// itself and a KRLOG_DEBUG statement. The last two share one manager, built on first use and kept
// until the process ends. Its static local is initialised once even when several benchmark threads
// arrive together.
CKRLOGManagerImp* manager() {
    static CKRLOGManagerImp* m = [] {
        KRSettings s;
        s.bufferMaxSize = 20 << 20;
        auto* impl = new CKRLOGManagerImp(s, "KRBENCHMICRO" + std::to_string(getpid()));
        impl->initialize();
        return impl;
    }();
    return m;
}

void vformat(char* buf, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // 256 is the size of the buffer in BM_Vsnprintf, the one caller.
    vsnprintf(buf, 256, fmt, ap);
    va_end(ap);
}

void BM_ClockRead(benchmark::State& state) {
    for (auto _ : state) {
        TimeValue tv;
        getCurrentTime(&tv);
        benchmark::DoNotOptimize(tv);
    }
}
BENCHMARK(BM_ClockRead);

void BM_Vsnprintf(benchmark::State& state) {
    char buf[256];
    int i = 0;
    for (auto _ : state) {
        vformat(buf, "order %d from %s at %.3f", i, "client-7", i * 0.25);
        benchmark::DoNotOptimize(buf);
        ++i;
    }
}
BENCHMARK(BM_Vsnprintf);

void BM_LogCall(benchmark::State& state) {
    IKRLOGManager* m = manager();
    // Arg 1 sets the thread id flag under a module name of its own, so the flag's cost shows
    // against Arg 0.
    uint8_t mod = m->registerModule(state.range(0) ? "MicroTid" : "Micro", 0, state.range(0) ? KRLOG_FLAG_THREAD_ID : 0);
    int i = 0;
    int64_t refused = 0;
    for (auto _ : state) {
        if (!m->log(mod, KRLOG_LEVEL_INFO, __FILE__, __LINE__, "order %d from %s at %.3f", i, "client-7", i * 0.25))
            ++refused;
        ++i;
    }
    // A refused call is cheaper than an accepted one: say how many there were.
    state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_LogCall)->Arg(0)->Arg(1)->Threads(1)->Threads(4);

void BM_DisabledStatement(benchmark::State& state) {
    IKRLOGManager* m = manager();
    uint8_t mod = m->registerModule("MicroOff", 0, 0);
    int i = 0;
    for (auto _ : state) {
        KRLOG_DEBUG(m, mod, "order %d from %s at %.3f", i, "client-7", i * 0.25);
        ++i;
    }
}
BENCHMARK(BM_DisabledStatement);

} // namespace

BENCHMARK_MAIN();
