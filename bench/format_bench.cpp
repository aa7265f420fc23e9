// The log call's message formatting: krFormat against the C library's vsnprintf.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>

#include "core/KRFormat.h"

namespace {

using Formatter = int (*)(char*, size_t, const char*, va_list);

// Times the same three format strings through two formatters, so the results of a pair differ only
// by the function called. Each benchmark is a template over a Formatter, and call() turns its
// arguments into the va_list that both functions take. viaLibc gives vsnprintf exactly the
// Formatter type.
int viaLibc(char* buf, size_t size, const char* fmt, va_list ap) { return vsnprintf(buf, size, fmt, ap); }

int call(Formatter f, char* buf, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The size is fixed at 256, so a caller's buffer must hold at least that many bytes.
    const int r = f(buf, 256, fmt, ap);
    va_end(ap);
    return r;
}

// A typical log message: an integer, a string and a fixed-point value.
template <Formatter F>
void BM_OrderLine(benchmark::State& state) {
    char buf[256];
    int i = 0;
    for (auto _ : state) {
        // The added 0.125 keeps all three decimals in use: i = 0, 1, 2 give 0.125, 0.375, 0.625.
        benchmark::DoNotOptimize(call(F, buf, "order %d from %s at %.3f", i, "client-7", i * 0.25 + 0.125));
        benchmark::ClobberMemory();
        ++i;
    }
}
BENCHMARK(BM_OrderLine<viaLibc>)->Name("OrderLine/vsnprintf");
BENCHMARK(BM_OrderLine<krFormat>)->Name("OrderLine/krFormat");

template <Formatter F>
void BM_IntegersAndText(benchmark::State& state) {
    char buf[256];
    unsigned i = 0;
    for (auto _ : state) {
        // 8080 in a width of 5 gets one leading space; the flags run from 0 to 0xff and start
        // over.
        benchmark::DoNotOptimize(call(F, buf, "id=%u peer=%s port=%5d flags=%#x", i, "10.0.0.7", 8080, i & 0xff));
        benchmark::ClobberMemory();
        ++i;
    }
}
BENCHMARK(BM_IntegersAndText<viaLibc>)->Name("IntegersAndText/vsnprintf");
BENCHMARK(BM_IntegersAndText<krFormat>)->Name("IntegersAndText/krFormat");

template <Formatter F>
void BM_Floats(benchmark::State& state) {
    char buf[256];
    double v = 1.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(call(F, buf, "t=%f rate=%.2e ratio=%g", v, v * 1234.5, 1.0 / v));
        benchmark::ClobberMemory();
        v += 0.37;
    }
}
BENCHMARK(BM_Floats<viaLibc>)->Name("Floats/vsnprintf");
BENCHMARK(BM_Floats<krFormat>)->Name("Floats/krFormat");

} // namespace

BENCHMARK_MAIN();
