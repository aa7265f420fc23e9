// Every contender in every scenario, in one run: the floor of the design
// (clock read + vsnprintf), krlog, spdlog's asynchronous logger and LTTng-UST
// (a tracepoint that a session records, and the same tracepoint with nothing
// recording), with ratios.
//
//   krlog_contenders [--runs N] [--quick] [--only LIST] [--no-lttng]
//
// LIST is a comma-separated choice of: calls, sporadic, filtered, cpu,
// syscalls, output, throughput. The process itself only orchestrates: each
// measurement runs in a fresh child process of this program (--child ...),
// so that one contender's threads and memory never weigh on another's
// figure where that matters, and LTTng-UST registers each child with a
// session daemon that is already running. Times are TSC cycles unless a
// column says otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/async.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "KRLog.h"
#include "bench_support.h"
#include "krbench_tp.h"

namespace {

using namespace krbench;

// ---- the message, the same for every contender ----
#define KR_FMT "order %d of %s at %.3f from %d"
#define SPD_FMT "order {} of {} at {:.3f} from {}"
// The reader in childOutput takes the send time from the first " at " that follows "order ", so
// this text must not contain that sequence, or the parsed time would come from the wrong place.
const char* const kSymbol = "market-data";
inline double price(int i) { return 100.0 + i * 0.25; }

// Where threads go (best effort): callers on callerCpu(0..3), the loggers'
// own threads together on loggerCpu(), the in-process reader on readerCpu();
// the fastest CPUs of the moment (chooseCpus).
inline unsigned callerCpu(unsigned t) { return planCpu(t); }
// Index 4 of the plan, after the four callers. planCpu wraps on a short plan: with four CPUs this
// is entry 0, shared with the first caller, and the reader gets entry 1.
inline unsigned loggerCpu() { return planCpu(4); }
inline unsigned readerCpu() { return planCpu(5); }

// ---- time ----
double g_ticksPerUs = 0; // set by the parent's calibration, passed down

// ticksPerNs spins for the 300 ms and returns ticks per nanosecond; times 1000 gives ticks per
// microsecond, so 3 ticks/ns becomes 3000. Only the parent calls it, so that one rate converts the
// gaps of every child.
double calibrate() { return 1000.0 * ticksPerNs(std::chrono::milliseconds(300)); }

// Needs g_ticksPerUs set first; while it is 0 every gap comes out as 0. At 3000 ticks per
// microsecond, 200 us gives 600000 ticks; a fraction of a tick is cut off.
inline uint64_t usToTicks(double us) { return static_cast<uint64_t>(us * g_ticksPerUs); }

// Monotonic time is the same for all threads, which lets childOutput subtract a send time taken on
// the logging thread from a read time taken on the reader. The seconds are widened before the
// multiplication so that it is done in 64 bits.
inline int64_t monoNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline int64_t cpuNs(clockid_t c) {
    struct timespec ts;
    clock_gettime(c, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The kernel's thread id, not the pthread handle: it is the number that /proc lists under task, so
// taskUse can compare it with a directory entry.
pid_t gettidNow() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Reads until fread gives nothing instead of asking for the size first, since files under /proc
// report a size of zero. A file that cannot be opened gives an empty string, which atoll and
// statusField turn into 0; a thread that ends while its directory is being walked therefore adds
// nothing.
std::string readFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return "";
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// Takes the first match anywhere in the text, not only at the start of a line.
// "nonvoluntary_ctxt_switches:" also contains the key for the voluntary count; the right number
// comes out because the kernel prints the voluntary line first. A field that is absent gives 0.
long statusField(const std::string& text, const char* field) {
    const std::string key = std::string(field) + ":";
    size_t at = text.find(key);
    return at == std::string::npos ? 0 : atol(text.c_str() + at + key.size());
}

// CPU time (ns, from schedstat) and voluntary context switches of the
// threads of process `pid`, leaving out thread `skip`.
struct TaskUse {
    int64_t cpuNs = 0;
    long wakeups = 0;
};

// Both sums are totals since each thread started, so a caller needs two readings and their
// difference. Passing 0 as `skip` leaves no thread out, because ids of 0 and below are dropped
// before the comparison matters.
TaskUse taskUse(pid_t pid, pid_t skip) {
    TaskUse u;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(base.c_str());
    if (dir == nullptr) return u;
    while (struct dirent* e = readdir(dir)) {
        const pid_t tid = static_cast<pid_t>(atoi(e->d_name));
        // "." and ".." turn into 0 in atoi and are dropped here together with the thread to skip.
        if (tid <= 0 || tid == skip) continue;
        const std::string t = base + "/" + e->d_name;
        // schedstat holds several numbers on one line; atoll stops at the first space and so takes
        // the time spent on the CPU, in nanoseconds.
        u.cpuNs += atoll(readFile(t + "/schedstat").c_str());
        u.wakeups += statusField(readFile(t + "/status"), "voluntary_ctxt_switches");
    }
    closedir(dir);
    return u;
}

// Processes of the tracer's daemons (session daemon, consumer daemons).
std::vector<pid_t> tracerDaemons() {
    // Searches the whole machine by process name, because the session daemon may have been running
    // before this program and need not be its child. The kernel keeps 15 characters of a name,
    // exactly the length of "lttng-consumerd", so a longer prefix could never match.
    std::vector<pid_t> pids;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return pids;
    while (struct dirent* e = readdir(dir)) {
        const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0) continue;
        std::string comm = readFile("/proc/" + std::to_string(pid) + "/comm");
        if (comm.rfind("lttng-sessiond", 0) == 0 || comm.rfind("lttng-consumerd", 0) == 0) pids.push_back(pid);
    }
    closedir(dir);
    return pids;
}

// ---- shell helpers ----
int run(const std::string& cmd) {
    // The redirection is appended as text, so `cmd` should be a single command for both of its
    // streams to be silenced. The result is the exit code, 0 for success, or -1 when the command
    // did not exit normally.
    int st = system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Collects standard output only; the exit status is dropped, so callers judge success by the text
// they get. Standard error still goes to the terminal unless `cmd` redirects it itself.
std::string capture(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// A variable that is set but empty counts as set and gives "", not the fallback. The parent relies
// on this for KRBENCH_ONLY, where empty means every section.
std::string envOr(const char* name, const char* fallback) {
    const char* v = getenv(name);
    return v != nullptr ? v : fallback;
}

// ---- statistics ----
double median(std::vector<double> v) {
    // For an even count this is the upper of the two middle values: of four, index 2 after
    // sorting. An empty input gives 0, which ratio() shows as "-" when it is the divisor.
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// ---- contenders ----
enum class Who { Floor, Krlog, Spdlog, LttRec, LttIdle };

const char* whoName(Who w) {
    switch (w) {
    case Who::Floor: return "floor";
    case Who::Krlog: return "krlog";
    case Who::Spdlog: return "spdlog-async";
    case Who::LttRec: return "lttng-rec";
    case Who::LttIdle: return "lttng-idle";
    }
    return "?";
}

// The inverse of whoName: the parent puts whoName(w) on a child's command line and the child gets
// the same contender back here. `w` is left alone when no name matches.
bool parseWho(const std::string& s, Who& w) {
    for (Who c : {Who::Floor, Who::Krlog, Who::Spdlog, Who::LttRec, Who::LttIdle})
        if (s == whoName(c)) {
            w = c;
            return true;
        }
    return false;
}

bool g_lttng = false; // LTTng-UST contenders take part

// Floor, krlog and spdlog are always present, since the ratio columns and goals divide by the
// floor's and spdlog's figures. LTTng-UST's two come last and only when a session daemon can be
// used.
std::vector<Who> callContenders() {
    std::vector<Who> v = {Who::Floor, Who::Krlog, Who::Spdlog};
    if (g_lttng) {
        v.push_back(Who::LttRec);
        v.push_back(Who::LttIdle);
    }
    return v;
}

// Both stay null in a child that does not set up that logger. childMain tests g_kr and g_spd at
// its end to decide what has to be stopped.
IKRLOGManager* g_kr = nullptr;
uint8_t g_mod = 0;
std::shared_ptr<spdlog::logger> g_spd;
std::shared_ptr<CountingSink> g_sink;

// On failure the child exits with 1 before printing a RESULT line, so the parent reports a missing
// result instead of figures for a logger that never ran. The module id kept here goes into every
// later log call.
void setupKrlog() {
    g_kr = getKRLogInst();
    if (g_kr == nullptr) {
        fprintf(stderr, "krlog_contenders: getKRLogInst failed\n");
        exit(1);
    }
    g_mod = g_kr->registerModule("Bench", 0, 0);
}

// With the `block` policy a caller waits while the queue of 8192 is full, so nothing is refused at
// the call and a flood shows up as longer calls instead. The single worker matters for
// CountingSink too: it is built on a null mutex, so only one thread may write to it.
void setupSpdlog() {
    spdlog::init_thread_pool(8192, 1);
    g_sink = std::make_shared<CountingSink>();
    g_spd = std::make_shared<spdlog::async_logger>("bench", g_sink, spdlog::thread_pool(),
                                                   spdlog::async_overflow_policy::block);
    g_spd->set_level(spdlog::level::info);
}

// One log call; false when the logger refused it.
inline bool call(Who w, int i, int t) {
    // Only krlog reports a refusal at the call. The others return true, and what LTTng-UST dropped
    // is found later by settleLttTally from the trace. LttIdle uses order_idle, an event that
    // Session does not enable, so it takes the path of a tracepoint with nothing recording.
    switch (w) {
    case Who::Floor: floorFormat(KR_FMT, i, kSymbol, price(i), t); return true;
    case Who::Krlog: return g_kr->log(g_mod, KRLOG_LEVEL_INFO, __FILE__, __LINE__, KR_FMT, i, kSymbol, price(i), t);
    case Who::Spdlog: g_spd->info(SPD_FMT, i, kSymbol, price(i), t); return true;
    case Who::LttRec: lttng_ust_tracepoint(krbench, order, i, kSymbol, price(i), t); return true;
    case Who::LttIdle: lttng_ust_tracepoint(krbench, order_idle, i, kSymbol, price(i), t); return true;
    }
    return false;
}

// A recording session of the krbench:order event, its trace in a directory
// of its own under the run's temporary directory.
class Session {
public:
    bool start(const std::string& tag) {
        // The name reads krbench-<parent's pid>-<child's pid>-<tag>. The parent's pid comes first
        // because destroyLeftSessions looks for exactly that prefix; the child's pid and the tag
        // keep sessions of one run apart.
        name_ = "krbench-" + envOr("KRBENCH_RUN", "0") + "-" + std::to_string(getpid()) + "-" + tag;
        dir_ = envOr("KRBENCH_TMP", "/tmp") + "/" + name_;
        // The order is required: a channel needs its session, the event needs the channel, and
        // recording starts last, once both are in place. The chain ends at the first command that
        // fails. If that happens after the session was created, finish() does nothing for it and
        // the parent's destroyLeftSessions removes it at the end.
        active_ = run("lttng create " + name_ + " --output=" + dir_) == 0 &&
                  run("lttng enable-channel -u -s " + name_ + " --subbuf-size=2M --num-subbuf=8 c0") == 0 &&
                  run("lttng enable-event -u -s " + name_ + " -c c0 krbench:order") == 0 &&
                  run("lttng start " + name_) == 0;
        if (!active_) fprintf(stderr, "krlog_contenders: could not start an LTTng session\n");
        return active_;
    }

    // Stops and destroys the session; the number of events its trace holds
    // (-1 when it could not be read).
    long finish() {
        // Clearing active_ makes a second call, or a call after a failed start(), return -1
        // without running a command.
        if (!active_) return -1;
        active_ = false;
        // Stopping and destroying come before the count, so that the trace on disk is complete
        // when babeltrace2 reads it. Counting first could miss events still in the buffers, and
        // these would then be taken for refused calls.
        run("lttng stop " + name_);
        run("lttng destroy " + name_);
        std::string out = capture("babeltrace2 " + dir_ + " --component=sink.utils.counter 2>/dev/null");
        // Stays -1 unless the counter prints its line of event messages, so an unreadable trace
        // differs from one that holds 0 events. atol skips leading spaces and stops after the
        // number.
        long events = -1;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line))
            if (line.find(" Event messages") != std::string::npos) events = atol(line.c_str());
        run("rm -rf " + dir_);
        return events;
    }

private:
    std::string name_, dir_;
    bool active_ = false;
};

// Calls that a recording session should hold; refused = sent - recorded.
struct Tally {
    uint64_t sent = 0, refused = 0;
};

std::string refusedText(const Tally& t) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%llu/%llu", (unsigned long long)t.refused, (unsigned long long)t.sent);
    return buf;
}

void settleLttTally(Tally& t, long recorded) {
    // Overwrites `refused` from the trace's count: 20200 sent and 20000 recorded give 200. When
    // the trace holds at least as many events as were sent, the tally is left as it is.
    if (recorded < 0)
        t.refused = t.sent; // unreadable trace: nothing counts
    else if (uint64_t(recorded) < t.sent)
        t.refused = t.sent - uint64_t(recorded);
}

// A goal checked against this run's figures: appended to the run's goal
// file, which the parent prints at the end. A figure with refusals fails.
void goal(const std::string& what, double value, double limit, const char* unit, uint64_t refused) {
    // Opened for appending because the in-process child and the parent both add lines, in the
    // order the sections run. Ratios arrive here undivided by any check: 0/0 is NaN, for which
    // `value <= limit` is false, so a goal without figures reads "NOT met".
    FILE* f = fopen((envOr("KRBENCH_TMP", "/tmp") + "/goals.txt").c_str(), "a");
    if (f == nullptr) return;
    const bool met = refused == 0 && value <= limit;
    char shown[64];
    snprintf(shown, sizeof(shown), "%.2f%s", value, unit);
    fprintf(f, "%-62s %14s  %s%s\n", what.c_str(), shown, met ? "met" : "NOT met", refused ? "  (refused calls)" : "");
    fclose(f);
}

// ---- options ----
struct Options {
    int runs = 3;
    bool quick = false;
    std::vector<std::string> only;
    // An empty list asks for every section; otherwise the name has to match an entry exactly.
    bool wants(const char* s) const { return only.empty() || std::find(only.begin(), only.end(), s) != only.end(); }
};

Options g_opt;

// ======================= child: calls, sporadic, filtered =======================

struct CallStats {
    std::vector<double> ticks;
    Tally tally;
};

// `threads` threads, each making `calls` timed calls `gap` ticks apart (from
// the end of one call to the start of the next), after 200 warm-up calls.
// One thread alone makes a quarter of its calls on each of the four callers'
// CPUs in turn: the CPUs differ in speed, and a one-thread figure from the
// fastest alone would make four threads look slower than they are.
void callSegment(Who w, int threads, uint64_t gap, int calls, CallStats& out) {
    // Every thread warms up, reports itself in `ready` and spins on `go`, so that the timed loops
    // start together and overlap. Samples stay in a vector of the thread's own and are merged
    // under the mutex after the loop, which keeps the lock out of the timed calls.
    std::mutex m;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            pinSelf(callerCpu(unsigned(t)));
            std::vector<double> mine;
            mine.reserve(size_t(calls));
            uint64_t refused = 0;
            // Counts the untimed calls, which must enter `sent` because a recording session holds
            // them as well. One thread making 20000 timed calls moves three times with 20 calls
            // each: 200 + 60 = 260 untimed, so 20260 are sent.
            uint64_t warm = 200;
            for (int i = 0; i < 200; ++i) {
                if (!call(w, i, t)) ++refused;
                spinUntil(__rdtsc() + gap);
            }
            ready.fetch_add(1);
            while (!go.load()) _mm_pause();
            for (int i = 0; i < calls; ++i) {
                // With 20000 calls a quarter is 5000, so the thread moves at i = 5000, 10000 and
                // 15000, to callers' CPUs 1, 2 and 3. For one thread `calls` must be at least 4,
                // or the quarter is 0 and the modulo divides by zero.
                if (threads == 1 && i % (calls / 4) == 0 && i != 0) {
                    pinSelf(callerCpu(unsigned(i / (calls / 4)) % 4));
                    // Untimed calls after each move: the new CPU's caches and branch predictors
                    // know nothing of this code yet, and that one-off cost would otherwise land in
                    // the upper percentiles.
                    for (int k = 0; k < 20; ++k, ++warm) {
                        if (!call(w, i, t)) ++refused;
                        spinUntil(__rdtsc() + gap);
                    }
                }
                // Only the call stands between the two reads; checking its result and storing the
                // sample come after t1, so neither is part of the figure.
                uint64_t t0 = tsc();
                bool ok = call(w, i, t);
                uint64_t t1 = tsc();
                if (!ok) ++refused;
                mine.push_back(double(t1 - t0));
                // Counts from the end of the call, so a slow call does not shorten the pause
                // before the next one.
                spinUntil(t1 + gap);
            }
            std::lock_guard<std::mutex> lock(m);
            out.ticks.insert(out.ticks.end(), mine.begin(), mine.end());
            out.tally.sent += uint64_t(calls) + warm;
            out.tally.refused += refused;
        });
    while (ready.load() < threads) std::this_thread::yield();
    go.store(true);
    for (auto& th : pool) th.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // let the logger drain before the next one
}

void printCallHeader(const char* title) {
    printf("\n%-30s %-13s %8s %8s %8s %8s %8s %8s %8s %8s %8s %15s\n", title, "contender", "p50", "p90", "p99", "p99.9",
           "p50/flr", "p99/flr", "p50/spd", "p99/spd", "p50/ltt", "refused/sent");
}

void printCallRows(const char* scen, const std::vector<Who>& who, std::map<Who, CallStats>& st, std::map<Who, Pct>& pcts,
                   std::map<Who, uint64_t>* refusedOut = nullptr) {
    // All percentiles are computed before the first row is printed, because each row is divided by
    // the floor's, spdlog's and lttng-rec's. `pcts` also serves the caller afterwards, for its
    // goals.
    for (Who w : who) pcts[w] = percentiles(st[w].ticks);
    if (refusedOut != nullptr)
        for (Who w : who) (*refusedOut)[w] = st[w].tally.refused;
    const Pct fl = pcts[Who::Floor];
    const Pct sp = pcts[Who::Spdlog];
    // Without LTTng-UST this is an all-zero Pct, and ratio() prints "-" for a divisor of 0.
    // Testing with count() avoids adding an empty entry to the map.
    const Pct lt = pcts.count(Who::LttRec) ? pcts[Who::LttRec] : Pct{};
    for (Who w : who) {
        const Pct& p = pcts[w];
        printf("%-30s %-13s %8.0f %8.0f %8.0f %8.0f %8s %8s %8s %8s %8s %15s%s\n", scen, whoName(w), p.p50, p.p90, p.p99,
               p.p999, ratio(p.p50, fl.p50).c_str(), ratio(p.p99, fl.p99).c_str(), ratio(p.p50, sp.p50).c_str(),
               ratio(p.p99, sp.p99).c_str(), ratio(p.p50, lt.p50).c_str(), refusedText(st[w].tally).c_str(),
               st[w].tally.refused ? "  (refusals: does not count)" : "");
    }
    fflush(stdout);
}

void callScenarios() {
    const std::vector<Who> who = callContenders();
    const int calls = g_opt.quick ? 5000 : 20000;
    struct Scen {
        const char* name;
        int threads;
        double gapUs; // < 0: a few hundred cycles
    } scens[] = {{"~300 cycles apart, 1 thread", 1, -1}, {"~300 cycles apart, 4 threads", 4, -1},
                 {"10 us apart, 1 thread", 1, 10}, {"10 us apart, 4 threads", 4, 10}};
    {
        // What the timing itself costs: every figure below includes it.
        std::vector<double> empty;
        // Nothing lies between the two reads, so this is the cost of the fenced timer alone. It is
        // printed and not subtracted from the figures below.
        for (int i = 0; i < 100000; ++i) {
            uint64_t t0 = tsc();
            uint64_t t1 = tsc();
            empty.push_back(double(t1 - t0));
        }
        printf("\ntimer alone (two fenced TSC reads): p50 %.0f cycles\n", percentiles(empty).p50);
    }
    printCallHeader("calls (cycles per call)");
    std::map<std::string, std::map<Who, Pct>> all;
    std::map<std::string, std::map<Who, uint64_t>> refused;
    for (const Scen& s : scens) {
        const uint64_t gap = s.gapUs < 0 ? 300 : usToTicks(s.gapUs);
        std::map<Who, CallStats> st;
        Session session;
        // One session stays open over all runs of the scenario, so its event count is compared
        // with the tally summed over those same runs. It is also open while the other contenders
        // take their turns.
        if (g_lttng) session.start("calls");
        for (int r = 0; r < g_opt.runs; ++r)
            for (size_t k = 0; k < who.size(); ++k) {
                // Each run starts one contender later: with three, run 0 goes floor, krlog, spdlog
                // and run 1 goes krlog, spdlog, floor. A drift in the machine's speed is thus
                // spread over them instead of hitting the same one each time.
                Who w = who[(k + size_t(r)) % who.size()];
                callSegment(w, s.threads, gap, calls, st[w]);
            }
        // Has to come before the rows are printed: it sets lttng-rec's `refused`, which both the
        // row and the goals read.
        if (g_lttng) settleLttTally(st[Who::LttRec].tally, session.finish());
        printCallRows(s.name, who, st, all[s.name], &refused[s.name]);
    }
    // The keys must equal the names in `scens` letter for letter. The map would answer a misspelt
    // one with a new, empty entry, and the goals below would be worked out from zeros.
    auto& a1 = all["~300 cycles apart, 1 thread"];
    auto& a4 = all["~300 cycles apart, 4 threads"];
    const uint64_t r1 = refused["~300 cycles apart, 1 thread"][Who::Krlog];
    const uint64_t r4 = refused["~300 cycles apart, 4 threads"][Who::Krlog];
    printf("krlog ~300 cycles apart: p50 4 threads / p50 1 thread = %s\n", ratio(a4[Who::Krlog].p50, a1[Who::Krlog].p50).c_str());
    // The same for the floor, which shares nothing between threads: what four
    // busy threads cost each other on this machine, whatever the logger.
    printf("floor ~300 cycles apart: p50 4 threads / p50 1 thread = %s\n", ratio(a4[Who::Floor].p50, a1[Who::Floor].p50).c_str());
    goal("~300 cycles apart, 1 thread: p50 / floor's (<= 1.3)", a1[Who::Krlog].p50 / a1[Who::Floor].p50, 1.3, "x", r1);
    goal("~300 cycles apart, 1 thread: p50 / spdlog's (<= 1)", a1[Who::Krlog].p50 / a1[Who::Spdlog].p50, 1.0, "x", r1);
    // This figure divides a four-thread result by a one-thread result, so refusals in either
    // scenario disqualify it.
    goal("~300 cycles apart, 4 threads: p50 / own 1-thread p50 (<= 1.5)", a4[Who::Krlog].p50 / a1[Who::Krlog].p50, 1.5,
         "x", r4 + r1);
    goal("~300 cycles apart, 4 threads: p50 / spdlog's (<= 0.35)", a4[Who::Krlog].p50 / a4[Who::Spdlog].p50, 0.35, "x", r4);
    goal("~300 cycles apart, 4 threads: p99 / spdlog's (<= 0.1)", a4[Who::Krlog].p99 / a4[Who::Spdlog].p99, 0.1, "x", r4);
    if (g_lttng)
        for (const char* n : {"10 us apart, 1 thread", "10 us apart, 4 threads"})
            goal(std::string(n) + ": p50 / lttng-rec's (<= 2)", all[n][Who::Krlog].p50 / all[n][Who::LttRec].p50, 2.0, "x",
                 refused[n][Who::Krlog] + refused[n][Who::LttRec]);
}

void sporadicScenarios() {
    const std::vector<Who> who = callContenders();
    // Each block is 100 calls. Three runs give 24 blocks, of which 24 x 95 = 2280 calls are kept
    // per gap and contender; a quick run has 4 blocks and keeps 380.
    const int blocks = g_opt.quick ? 4 : 8 * g_opt.runs; // per contender
    pinSelf(callerCpu(0));
    printCallHeader("sporadic, 1 thread (cycles)");
    for (double gapUs : {200.0, 1000.0}) {
        const uint64_t gap = usToTicks(gapUs);
        std::map<Who, CallStats> st;
        Session session;
        if (g_lttng) session.start("sporadic");
        for (int b = 0; b < blocks; ++b)
            for (size_t k = 0; k < who.size(); ++k) {
                Who w = who[(k + size_t(b)) % who.size()];
                CallStats& s = st[w];
                for (int i = 0; i < 100; ++i) {
                    uint64_t t0 = tsc();
                    bool ok = call(w, i, 0);
                    uint64_t t1 = tsc();
                    ++s.tally.sent;
                    if (!ok) ++s.tally.refused;
                    // The first five calls of a block follow another contender's block and find
                    // its data in the caches, so their times are left out. They still count in the
                    // tally, since the logger received them.
                    if (i >= 5) s.ticks.push_back(double(t1 - t0));
                    // The gap is spent spinning, not sleeping, so the caller keeps its CPU and the
                    // next call does not include a wake-up of its own thread.
                    spinUntil(t1 + gap);
                }
            }
        if (g_lttng) settleLttTally(st[Who::LttRec].tally, session.finish());
        std::map<Who, Pct> pcts;
        char name[64];
        snprintf(name, sizeof(name), "%.0f us apart", gapUs);
        printCallRows(name, who, st, pcts);
        const uint64_t r = st[Who::Krlog].tally.refused;
        goal(std::string("sporadic ") + name + ": p50 / floor's p50 (<= 1.5)", pcts[Who::Krlog].p50 / pcts[Who::Floor].p50,
             1.5, "x", r);
        goal(std::string("sporadic ") + name + ": p99 / floor's p99 (<= 3)", pcts[Who::Krlog].p99 / pcts[Who::Floor].p99,
             3.0, "x", r);
    }
}

// A statement that the level filters out, cycles per statement; an argument
// with a side effect shows whether anything was evaluated. Each loop is a
// function of its own with everything it calls inlined, so that none pays
// for registers another's loop took. krlog's statement names a manager and
// a module: held in locals, as a host's hot loop holds them, and for
// reference in globals, which the compiler loads again for every statement.
volatile long g_sideEffects = 0;
// The counter is volatile, so each evaluation really writes it and the compiler cannot drop the
// argument as unused. The update is not atomic; the filtered loops run on one thread only.
int sideEffectArg(int i) {
    g_sideEffects = g_sideEffects + 1;
    return i;
}
__attribute__((noinline, flatten)) void filteredKrlog(int n) {
    IKRLOGManager* const kr = g_kr;
    const uint8_t mod = g_mod;
    for (int i = 0; i < n; ++i) KRLOG_DEBUG(kr, mod, KR_FMT, sideEffectArg(i), kSymbol, price(i), 0);
}
__attribute__((noinline, flatten)) void filteredKrlogGlobals(int n) {
    for (int i = 0; i < n; ++i) KRLOG_DEBUG(g_kr, g_mod, KR_FMT, sideEffectArg(i), kSymbol, price(i), 0);
}
// debug() is an ordinary function call, so C++ evaluates its arguments before the logger can look
// at the level: sideEffectArg runs n times even though the level is info and nothing is queued.
__attribute__((noinline, flatten)) void filteredSpdlog(int n) {
    for (int i = 0; i < n; ++i) g_spd->debug(SPD_FMT, sideEffectArg(i), kSymbol, price(i), 0);
}
__attribute__((noinline, flatten)) void filteredLttng(int n) {
    for (int i = 0; i < n; ++i) lttng_ust_tracepoint(krbench, order_idle, sideEffectArg(i), kSymbol, price(i), 0);
}

void filteredScenario() {
    struct Row {
        const char* name;
        void (*loop)(int);
        std::vector<double> per;
        long evaluated = 0;
    };
    // The order is fixed: the code below takes rows 0 and 1 as krlog's, row 2 as spdlog's and row
    // 3, when present, as the disabled tracepoint's.
    std::vector<Row> rows = {{"krlog", filteredKrlog, {}}, {"krlog-globals", filteredKrlogGlobals, {}},
                             {"spdlog-async", filteredSpdlog, {}}};
    if (g_lttng) rows.push_back({"lttng-off", filteredLttng, {}});
    const int n = g_opt.quick ? 2000000 : 10000000;
    // At least three rounds even in a quick run, so that the median can leave out one disturbed
    // round. The starting row moves on by one each round.
    for (int r = 0; r < std::max(3, g_opt.runs); ++r)
        for (size_t k = 0; k < rows.size(); ++k) {
            Row& row = rows[(k + size_t(r)) % rows.size()];
            // Reset before each loop because the counter is shared by all four; row.evaluated then
            // adds up what this row's own loops evaluated over all rounds.
            g_sideEffects = 0;
            uint64_t t0 = tsc();
            row.loop(n);
            uint64_t t1 = tsc();
            row.per.push_back(double(t1 - t0) / n);
            row.evaluated += g_sideEffects;
        }
    printf("\n%-30s %-13s %10s %8s %8s %18s\n", "filtered statement", "contender", "cycles", "vs spd", "vs ltt",
           "arguments evaluated");
    const double sp = median(rows[2].per);
    const double lt = g_lttng ? median(rows[3].per) : 0;
    for (const Row& row : rows) {
        const double c = median(row.per);
        printf("%-30s %-13s %10.2f %8s %8s %18ld\n", "level below the module's", row.name, c, ratio(c, sp).c_str(),
               ratio(c, lt).c_str(), row.evaluated);
    }
    // The limit is 0, so a single evaluated argument in either krlog loop fails the goal.
    goal("filtered statement: arguments evaluated (0)", double(rows[0].evaluated + rows[1].evaluated), 0, "", 0);
    if (g_lttng) goal("filtered statement: cycles / disabled tracepoint's (<= 1.5)", median(rows[0].per) / lt, 1.5, "x", 0);
    fflush(stdout);
}

int childInproc() {
    // Both loggers are set up before pinOtherThreads, which only reaches threads that exist at
    // that moment; one started later would run wherever the scheduler puts it. The pause then lets
    // start-up work end before the first timed call.
    setupKrlog();
    setupSpdlog();
    pinOtherThreads(loggerCpu());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (g_opt.wants("calls")) callScenarios();
    if (g_opt.wants("sporadic")) sporadicScenarios();
    if (g_opt.wants("filtered")) filteredScenario();
    return 0;
}

// ======================= child: one contender alone =======================

void setupOne(Who w, Session& session) {
    // Floor and LttIdle match none of these lines and need no set-up. The calling thread is pinned
    // after the others, and to a different entry of the plan.
    if (w == Who::Krlog) setupKrlog();
    if (w == Who::Spdlog) setupSpdlog();
    if (w == Who::LttRec) session.start("one");
    pinOtherThreads(loggerCpu());
    pinSelf(callerCpu(0));
}

// The loggers' threads' CPU and wake-ups: everything of this process but
// the calling thread, and for LTTng-UST also its daemons.
struct Use {
    int64_t wallNs = 0, ownNs = 0, daemonNs = 0;
    long wakeups = 0;
};

// Every field is a running total, so only differences between two readings mean anything. The
// process clock still includes threads that have ended, which the task directory no longer lists.
// `daemons` is empty except for lttng-rec, where the daemons' time and wake-ups are added.
Use useNow(const std::vector<pid_t>& daemons) {
    Use u;
    u.wallNs = monoNs();
    // The thread's first: its time between the two reads must not come off the others'.
    const int64_t caller = cpuNs(CLOCK_THREAD_CPUTIME_ID);
    u.ownNs = cpuNs(CLOCK_PROCESS_CPUTIME_ID) - caller;
    u.wakeups = taskUse(getpid(), gettidNow()).wakeups;
    for (pid_t d : daemons) {
        TaskUse t = taskUse(d, 0);
        u.daemonNs += t.cpuNs;
        u.wakeups += t.wakeups;
    }
    return u;
}

// CPU per second of a thread that does nothing but sleep and wake
// `wakeupsPerSecond` times a second: what any logger thread waking that
// often pays here before it does any work (on virtual machines it is tens of
// microseconds per wake-up, and grows with the length of the sleep).
double bareWakeupCost(double wakeupsPerSecond, double seconds) {
    // Below one wake-up per second the cost is taken as 0. With the one-second length used here,
    // this also guarantees at least one wake, so the division further down is never by zero.
    if (wakeupsPerSecond < 1) return 0;
    double msPerSecond = 0;
    // Runs on a thread of its own so that the thread CPU clock covers nothing but sleeping and
    // waking, and so that pinning does not move the caller. join() makes the result readable when
    // it returns.
    std::thread([&] {
        pinSelf(loggerCpu());
        const long gapNs = long(1e9 / wakeupsPerSecond);
        const int wakes = int(wakeupsPerSecond * seconds);
        timespec c0, c1;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
        for (int i = 0; i < wakes; ++i) {
            // The gap is split because nanosleep rejects a nanosecond part of a full second or
            // more: one wake-up per second gives 1 s and 0 ns, a thousand give 0 s and 1000000 ns.
            timespec d{gapNs / 1000000000L, gapNs % 1000000000L};
            nanosleep(&d, nullptr);
        }
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
        const double cpuMs = double(c1.tv_sec - c0.tv_sec) * 1e3 + double(c1.tv_nsec - c0.tv_nsec) / 1e6;
        // Divides by the nominal time, not by the time that passed: 1000 wakes at 1000 per second
        // stand for one second, so 30 ms of CPU gives 30 ms/s even if the sleeps overran.
        msPerSecond = cpuMs / (double(wakes) / wakeupsPerSecond);
    }).join();
    return msPerSecond;
}

int childCpu(Who w) {
    Session session;
    setupOne(w, session);
    const std::vector<pid_t> daemons = w == Who::LttRec ? tracerDaemons() : std::vector<pid_t>{};
    Tally tally;
    for (int i = 0; i < 100; ++i) tally.refused += call(w, i, 0) ? 0 : 1;
    tally.sent += 100;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The marks bound the phases: 0 before any counted load, 1 after 10,000 msg/s, 2 after 1,000
    // msg/s, 3 at 100 ms after the last call, 4 a second later.
    std::vector<Use> marks{useNow(daemons)};
    uint64_t last = 0;
    for (int rate : {10000, 1000}) {
        const uint64_t step = usToTicks(1e6 / rate);
        const uint64_t start = __rdtsc();
        for (int i = 0; i < 2 * rate; ++i) {
            // Each call has a slot counted from the start, 100 us apart at 10,000 msg/s, so a late
            // call does not push back the ones after it and the average rate holds over the two
            // seconds.
            spinUntil(start + uint64_t(i) * step);
            if (!call(w, i, 0)) ++tally.refused;
            ++tally.sent;
        }
        last = __rdtsc();
        // Waits out the last slot, so that the phase lasts its full two seconds before the mark is
        // taken.
        spinUntil(start + uint64_t(2 * rate) * step);
        marks.push_back(useNow(daemons));
    }
    // 100 ms from the last call, not from the last mark; what the logger still does with the final
    // records falls before mark 3 and stays out of the idle figure.
    spinUntil(last + usToTicks(100000));
    marks.push_back(useNow(daemons));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    marks.push_back(useNow(daemons));
    if (w == Who::LttRec) settleLttTally(tally, session.finish());
    printf("RESULT");
    // Intervals 0-1, 1-2 and 3-4; the one ending at mark 3 is the settling time and is left out.
    // Three numbers each make nine, then refused and sent make 11, and krlog adds two below for
    // 13. cpuSection checks these counts and reads by position.
    for (size_t p : {size_t(1), size_t(2), size_t(4)}) {
        const Use& a = marks[p - 1];
        const Use& b = marks[p];
        // The measured wall time, because reading /proc and sleeping make a phase somewhat longer
        // than planned.
        const double s = double(b.wallNs - a.wallNs) / 1e9;
        printf(" %.3f %.3f %.1f", double(b.ownNs - a.ownNs) / 1e6 / s, double(b.daemonNs - a.daemonNs) / 1e6 / s,
               double(b.wakeups - a.wakeups) / s);
    }
    printf(" %llu %llu", (unsigned long long)tally.refused, (unsigned long long)tally.sent);
    if (w == Who::Krlog) {
        // The floor beside it, in the same process, on the writer's CPU and
        // just after its run: the machine's cost of a wake-up changes from
        // one minute to the next.
        for (size_t p : {size_t(1), size_t(2)}) {
            const double s = double(marks[p].wallNs - marks[p - 1].wallNs) / 1e9;
            printf(" %.3f", bareWakeupCost(double(marks[p].wakeups - marks[p - 1].wakeups) / s, 1));
        }
    }
    printf("\n");
    return 0;
}

// Under strace: markers around the 500 counted calls at each gap, a
// getpgid of a pid above any pid_max that nothing else would ask for.
constexpr long kMarkerPid = 4242424;

int childSyscalls(Who w) {
    Session session;
    setupOne(w, session);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Tally tally;
    for (double gapUs : {1000.0, 200.0}) {
        const uint64_t gap = usToTicks(gapUs);
        for (int i = 0; i < 600; ++i) {
            // Calls 0 to 99 warm up; calls 100 to 599 are the 500 between this marker and the one
            // after the loop. Two gaps make four markers, which syscallSection requires.
            if (i == 100) syscall(SYS_getpgid, kMarkerPid);
            if (!call(w, i, 0)) ++tally.refused;
            ++tally.sent;
            spinUntil(__rdtsc() + gap);
        }
        syscall(SYS_getpgid, kMarkerPid);
    }
    if (w == Who::LttRec) settleLttTally(tally, session.finish());
    printf("RESULT %llu %llu\n", (unsigned long long)tally.refused, (unsigned long long)tally.sent);
    return 0;
}

// Latency to output: a reader in this process follows the ring while one
// thread logs 600 records carrying their send time.
int childOutput() {
    setupKrlog();
    pinOtherThreads(loggerCpu());
    pinSelf(callerCpu(0));
    const int records = 600;
    // -1 means not read yet. Only the reader writes here while it runs; the main thread looks
    // after join(), so plain integers are enough.
    std::vector<int64_t> latency(records, -1);
    std::atomic<bool> done{false};
    std::atomic<bool> attached{false};
    std::atomic<long> badReads{0};
    const int64_t base = monoNs();
    std::thread reader([&] {
        pinSelf(readerCpu());
        IKRLOGReader* r = IKRLOGReader::getInst();
        // A failed attach must also set `attached`, or the main thread would wait for ever. No
        // latency is filled in then, and all 600 records are reported as unread.
        if (r == nullptr || !r->attach(0)) {
            attached.store(true);
            return;
        }
        // Done before `attached` is set, so that the position is fixed before the first record is
        // logged and no record is skipped.
        r->seekToNewest();
        attached.store(true);
        char line[1024];
        while (!done.load(std::memory_order_relaxed)) {
            // Cleared before each read, because a successful read that leaves the line empty is
            // how "no new record" is told apart from a record.
            line[0] = 0;
            if (!r->readNext(line, sizeof(line))) {
                // A failed read is counted and the reader goes on from the newest record. Records
                // skipped by that jump stay at -1 and end up as unread.
                badReads.fetch_add(1);
                r->seekToNewest();
                continue;
            }
            if (line[0] == 0) {
                _mm_pause();
                continue;
            }
            // Taken before the line is parsed, so that the search and the conversions below do not
            // count as latency.
            const int64_t now = monoNs();
            const char* o = strstr(line, "order ");
            const char* at = o ? strstr(o, " at ") : nullptr;
            if (o == nullptr || at == nullptr) continue;
            // Skips the six characters of "order "; the next line skips the four of " at ". The
            // price field carries the send time here, in microseconds with three decimals, so
            // 1500.250 stands for 1500250 ns after `base`.
            const int seq = atoi(o + 6);
            const double sentUs = strtod(at + 4, nullptr);
            if (seq >= 0 && seq < records && latency[size_t(seq)] < 0)
                latency[size_t(seq)] = now - (base + int64_t(std::llround(sentUs * 1000.0)));
        }
    });
    while (!attached.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Tally tally;
    const double gaps[] = {200, 1000, 3000};
    std::vector<bool> afterSilence(records, false);
    for (int i = 0; i < records; ++i) {
        // Records 39, 79 and so on up to 599 follow a silence, 15 in all. The send time is read
        // after the sleep, so the silence itself is not counted as latency.
        if (i % 40 == 39) {
            afterSilence[size_t(i)] = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        const double sentUs = double(monoNs() - base) / 1000.0;
        if (!g_kr->log(g_mod, KRLOG_LEVEL_INFO, __FILE__, __LINE__, KR_FMT, i, kSymbol, sentUs, 0)) ++tally.refused;
        ++tally.sent;
        spinUntil(__rdtsc() + usToTicks(gaps[i % 3]));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1)); // generous: a record later than this counts as never read
    done.store(true);
    // Must come before `latency` is read: join() is what makes the reader's writes visible here.
    reader.join();
    std::vector<double> all, silent;
    long unread = 0;
    for (int i = 0; i < records; ++i) {
        // An unread record counts as infinite instead of being left out, so it pushes the
        // percentiles up. p99 of 600 is index 594 after sorting, so six unread records are enough
        // to make it infinite. printf writes "inf", which childResult understands.
        const double v = latency[size_t(i)] < 0 ? INFINITY : double(latency[size_t(i)]) / 1000.0;
        if (latency[size_t(i)] < 0) ++unread;
        all.push_back(v);
        if (afterSilence[size_t(i)]) silent.push_back(v);
    }
    Pct a = percentiles(all), s = percentiles(silent);
    printf("RESULT %.1f %.1f %.1f %.1f %.1f %.1f %ld %ld %llu %llu\n", a.p50, a.p90, a.p99, a.max, s.p50, s.max, unread,
           badReads.load(), (unsigned long long)tally.refused, (unsigned long long)tally.sent);
    return 0;
}

// Throughput: `total` messages from `threads` threads until all are written.
uint64_t countKrlogRecords() {
    IKRLOGReader* r = IKRLOGReader::getInst();
    if (r == nullptr || !r->attach(0)) return 0;
    // Walks the ring from its oldest record until a read fails or leaves the line empty. Only
    // lines with the benchmark's own "order " text count, so other records in the ring do not
    // raise the figure.
    r->seekToOldest();
    char line[1024];
    uint64_t n = 0;
    for (;;) {
        line[0] = 0;
        if (!r->readNext(line, sizeof(line)) || line[0] == 0) break;
        if (strstr(line, "order ") != nullptr) ++n;
    }
    return n;
}

int childThroughput(Who w, int threads) {
    Session session;
    if (w == Who::Krlog) setupKrlog();
    if (w == Who::Spdlog) setupSpdlog();
    if (w == Who::LttRec) session.start("tput");
    // Called before the pool exists, so that it moves the loggers' threads and not the callers.
    pinOtherThreads(loggerCpu());
    const int per = (g_opt.quick ? 200000 : 1000000) / threads;
    // Computed from `per`, not from the requested number, so a remainder of the division is not
    // expected and then taken for a loss.
    const uint64_t total = uint64_t(per) * uint64_t(threads);
    std::atomic<uint64_t> refused{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            pinSelf(callerCpu(unsigned(t)));
            ready.fetch_add(1);
            while (!go.load()) _mm_pause();
            uint64_t mine = 0;
            // Refusals are counted in a local and added once at the end; a shared counter in the
            // loop would make the threads wait for each other and change the rate.
            for (int i = 0; i < per; ++i) mine += call(w, i, t) ? 0 : 1;
            refused.fetch_add(mine);
        });
    while (ready.load() < threads) std::this_thread::yield();
    // The flood comes once every contender is done starting, as in the CPU
    // scenario: LTTng-UST's registration with its session daemon, krlog's
    // writer mapping the ring it reserved, are not part of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t t0 = monoNs();
    go.store(true);
    for (auto& th : pool) th.join();
    // Written: krlog once stop() has put every queued record in the ring;
    // spdlog once its sink has them; LTTng-UST's calls write into its
    // shared-memory buffers themselves, so its time ends with the calls.
    if (w == Who::Krlog) g_kr->stop();
    // The queue may still hold messages when the callers return. The limit is on five seconds
    // without progress, not on the whole wait, so a slow worker can finish while a lost message
    // cannot hang the run.
    if (w == Who::Spdlog) {
        uint64_t seen = g_sink->received.load();
        int64_t progress = monoNs();
        while (seen < total && monoNs() - progress < 5000000000LL) {
            _mm_pause();
            uint64_t now = g_sink->received.load();
            if (now != seen) progress = monoNs();
            seen = now;
        }
    }
    // Read before the records are counted, so that walking the ring or reading the trace is not
    // part of the throughput.
    const int64_t t1 = monoNs();
    uint64_t written = 0;
    if (w == Who::Krlog) written = countKrlogRecords();
    if (w == Who::Spdlog) written = g_sink->received.load();
    if (w == Who::LttRec) {
        long n = session.finish();
        written = n < 0 ? 0 : uint64_t(n);
    }
    // Refused calls are the least that can be lost. With 1000000 sent, 100 refused and 999850
    // written, fewer than the 999900 accepted arrived, so `lost` becomes 150, which includes the
    // 100.
    uint64_t lost = refused.load();
    if (written < total - refused.load()) lost = total - written; // accepted yet not written counts too
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    // Six numbers in the order throughputSection reads them: rate, written, lost, total, peak
    // memory in kB, refused. The rate is over all messages sent, including any that were lost.
    printf("RESULT %.0f %llu %llu %llu %ld %llu\n", double(total) / (double(t1 - t0) / 1e9), (unsigned long long)written,
           (unsigned long long)lost, (unsigned long long)total, ru.ru_maxrss, (unsigned long long)refused.load());
    return 0;
}

int childMain(int argc, char** argv) {
    // The settings come through the environment that parentMain prepares. The fallback of 0 is
    // refused below with code 2, since no gap could be turned into ticks without the rate.
    g_ticksPerUs = atof(envOr("KRBENCH_TPU", "0").c_str());
    g_lttng = envOr("KRBENCH_LTTNG", "0") == "1";
    g_opt.runs = atoi(envOr("KRBENCH_RUNS", "3").c_str());
    g_opt.quick = envOr("KRBENCH_QUICK", "0") == "1";
    std::string only = envOr("KRBENCH_ONLY", "");
    // Splits at commas: "cpu,output" gives "cpu" from 0 to 3, then `at` is 4, no comma follows,
    // the rest is taken whole and `at` becomes npos, which ends the loop.
    for (size_t at = 0; !only.empty() && at != std::string::npos;) {
        size_t comma = only.find(',', at);
        g_opt.only.push_back(only.substr(at, comma == std::string::npos ? comma : comma - at));
        at = comma == std::string::npos ? comma : comma + 1;
    }
    if (g_ticksPerUs <= 0 || argc < 1) return 2;
    // Comes before any logger is set up: it moves the calling thread from CPU to CPU to time them,
    // and callerCpu, loggerCpu and readerCpu all read the plan it leaves.
    chooseCpus();
    const std::string what = argv[0];
    Who w = Who::Floor;
    int rc = 2;
    if (what == "inproc") rc = childInproc();
    else if (what == "output") rc = childOutput();
    else if (argc >= 2 && parseWho(argv[1], w)) {
        if (what == "cpu") rc = childCpu(w);
        else if (what == "syscalls") rc = childSyscalls(w);
        else if (what == "throughput" && argc >= 3) rc = childThroughput(w, atoi(argv[2]));
    }
    fflush(stdout);
    // This reference goes first, then shutdown() ends spdlog's worker while the program's other
    // objects still exist.
    if (g_spd) {
        g_spd.reset();
        spdlog::shutdown();
    }
    // After a throughput run krlog has been stopped once already, so stop() is called a second
    // time here.
    if (g_kr != nullptr) g_kr->stop();
    return rc;
}

// ======================= parent: the orchestration =======================

std::string g_self;
std::string g_tmp;

std::string childCommand(const std::string& args) { return g_self + " --child " + args; }

// Runs a child and returns the numbers of its RESULT line (empty on failure).
std::vector<double> childResult(const std::string& args, const std::string& prefix = "") {
    // The prefix goes in front of the program's path in the same shell command: a variable
    // assignment for this one child, or strace with its options. The last "RESULT " is used, so
    // anything the child printed before it does no harm.
    std::string out = capture(prefix + childCommand(args));
    size_t at = out.rfind("RESULT ");
    std::vector<double> v;
    if (at == std::string::npos) {
        fprintf(stderr, "krlog_contenders: child \"%s\" gave no result\n", args.c_str());
        return v;
    }
    std::istringstream in(out.substr(at + 7));
    std::string tok;
    while (in >> tok) {
        if (tok == "inf") v.push_back(INFINITY);
        else v.push_back(strtod(tok.c_str(), nullptr));
        // Stops at the end of the RESULT line; otherwise words printed after it would be read as
        // more numbers and the callers' size checks would fail.
        if (in.peek() == '\n') break;
    }
    return v;
}

std::vector<Who> rotated(std::vector<Who> v, int r) {
    // `v` must not be empty because of the modulo. r = 1 turns krlog, spdlog, lttng-rec into
    // spdlog, lttng-rec, krlog, and r = 3 is back at the start.
    std::rotate(v.begin(), v.begin() + (size_t(r) % v.size()), v.end());
    return v;
}

std::vector<Who> loggers() {
    std::vector<Who> v = {Who::Krlog, Who::Spdlog};
    if (g_lttng) v.push_back(Who::LttRec);
    return v;
}

void cpuSection() {
    printf("\n%-13s %-46s %-46s %-30s %15s\n", "logger CPU", "10,000 msg/s for 2 s", "1,000 msg/s for 2 s",
           "idle 1 s, from 100 ms after", "refused/sent");
    printf("%-13s %12s %12s %12s %6s %12s %12s %12s %6s %12s %12s %6s\n", "contender", "ms/s", "of it dmns", "wakeups/s",
           "", "ms/s", "of it dmns", "wakeups/s", "", "ms/s", "wakeups/s", "");
    std::map<Who, std::vector<std::vector<double>>> res;
    const int runs = g_opt.quick ? 1 : std::max(1, g_opt.runs - 1);
    for (int r = 0; r < runs; ++r)
        for (Who w : rotated(loggers(), r)) {
            std::vector<double> v = childResult(std::string("cpu ") + whoName(w));
            // A result of any other length is dropped, since all that follows picks numbers by
            // position: 0-2, 3-5 and 6-8 are own CPU, daemon CPU and wake-ups of the three phases,
            // 9 and 10 refused and sent, 11 and 12 krlog's bare wake-ups.
            if (v.size() == (w == Who::Krlog ? 13u : 11u)) res[w].push_back(v);
        }
    for (Who w : loggers()) {
        auto& rs = res[w];
        if (rs.empty()) {
            printf("%-13s (no result)\n", whoName(w));
            continue;
        }
        // Median run by the 10,000 msg/s figure.
        std::sort(rs.begin(), rs.end(), [](const auto& a, const auto& b) { return a[0] + a[1] < b[0] + b[1]; });
        // With two runs, the default, index 1 is the costlier one. The whole run is taken, so that
        // all columns of a row belong together.
        const auto& v = rs[rs.size() / 2];
        printf("%-13s %12.3f %12.3f %12.1f %6s %12.3f %12.3f %12.1f %6s %12.3f %12.1f %6s %8.0f/%.0f%s\n", whoName(w),
               v[0] + v[1], v[1], v[2], "", v[3] + v[4], v[4], v[5], "", v[6] + v[7], v[8], "", v[9], v[10],
               v[9] > 0 ? "  (refusals: does not count)" : "");
        if (w == Who::Krlog) {
            // The floor beside it: the same number of wake-ups and nothing else.
            printf("%-13s %12.3f %12s %12.1f %6s %12.3f %12s %12.1f\n", "bare wake-up", v[11], "", v[2], "", v[12], "",
                   v[5]);
            goal("writer CPU at 10,000 msg/s (<= 20 ms/s)", v[0], 20, "ms/s", uint64_t(v[9]));
            goal("writer CPU at 1,000 msg/s (<= 5 ms/s)", v[3], 5, "ms/s", uint64_t(v[9]));
            goal("writer CPU idle (<= 1 ms/s)", v[6], 1, "ms/s", uint64_t(v[9]));
        }
    }
    printf("(ms of CPU per second of the loggers' own threads: the process's CPU minus the calling thread's, plus\n"
           " for lttng-rec its daemons' (\"of it dmns\"); median of %d run(s) by the first figure; \"bare wake-up\": a\n"
           " thread that only sleeps and wakes as often as krlog's writer did, in the same process just after its run\n"
           " and on its CPU: the floor of any thread waking that often)\n",
           runs);
    fflush(stdout);
}

void syscallSection() {
    printf("\n%-13s %28s %28s %15s   %s\n", "system calls", "500 calls 1 ms apart", "500 calls 200 us apart",
           "refused/sent", "calls made, both gaps");
    std::vector<Who> who = {Who::Floor, Who::Krlog, Who::Spdlog};
    if (g_lttng) {
        who.push_back(Who::LttRec);
        who.push_back(Who::LttIdle);
    }
    for (Who w : who) {
        // strace gets a file of its own, so its lines never mix with the child's RESULT line.
        const std::string trace = g_tmp + "/strace-" + whoName(w) + ".txt";
        std::vector<double> v = childResult(std::string("syscalls ") + whoName(w), "strace -f -qq -o " + trace + " ");
        // The calling thread is the one making the markers.
        std::string text = readFile(trace);
        std::istringstream in(text);
        std::string line;
        long caller = -1;
        int marker = 0;
        long counts[2] = {0, 0};
        std::map<std::string, long> names;
        while (std::getline(in, line)) {
            long tid = atol(line.c_str());
            size_t sp = line.find(' ');
            if (sp == std::string::npos) continue;
            std::string rest = line.substr(sp + 1);
            while (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
            // A marker interrupted by another thread's line ends in "<unfinished ...>".
            if (rest.rfind("getpgid(" + std::to_string(kMarkerPid), 0) == 0 && (caller < 0 || tid == caller)) {
                // The first marker names the calling thread; from then on only that thread's
                // markers are accepted and only its calls counted. Until then `caller` is -1 and
                // matches no line.
                caller = tid;
                ++marker;
                continue;
            }
            if (tid != caller || rest.rfind("<...", 0) == 0 || rest.rfind("---", 0) == 0 || rest.rfind("+++", 0) == 0)
                continue;
            // One marker seen means the first 500 calls are running, three mean the second 500.
            // With 0, 2 or 4 the thread is starting, warming up or finishing, and its calls are
            // ignored.
            int phase = marker == 1 ? 0 : marker == 3 ? 1 : -1;
            if (phase < 0) continue;
            ++counts[phase];
            names[rest.substr(0, rest.find('('))]++;
        }
        unlink(trace.c_str());
        std::string made;
        for (auto& [n, c] : names) made += n + " " + std::to_string(c) + " ";
        // Fewer or more than four markers would mean that the two phases were not bounded as
        // assumed, so the counts are thrown away.
        if (v.size() != 2 || marker != 4) {
            printf("%-13s (no result: strace or the child failed)\n", whoName(w));
            continue;
        }
        printf("%-13s %28ld %28ld %8.0f/%.0f   %s%s\n", whoName(w), counts[0], counts[1], v[0], v[1], made.c_str(),
               v[0] > 0 ? " (refusals: does not count)" : "");
        if (w == Who::Krlog) {
            goal("system calls of the caller, 500 calls 1 ms apart (<= 10)", double(counts[0]), 10, "", uint64_t(v[0]));
            goal("system calls of the caller, 500 calls 200 us apart (<= 10)", double(counts[1]), 10, "", uint64_t(v[0]));
        }
    }
    printf("(system calls of the calling thread under strace -f, after 100 warm-up calls at the same gap)\n");
    fflush(stdout);
}

void outputSection() {
    std::vector<double> v = childResult("output");
    printf("\n%-28s %9s %9s %9s %9s %16s %16s %8s %15s\n", "latency to output (us)", "p50", "p90", "p99", "max",
           "silence: p50", "silence: max", "unread", "refused/sent");
    // Ten numbers by position: 0-3 all records, 4 and 5 those after silence, 6 unread, 7 invalid
    // reads, 8 and 9 refused and sent.
    if (v.size() != 10) {
        printf("krlog (no result)\n");
        return;
    }
    printf("%-28s %9.1f %9.1f %9.1f %9.1f %16.1f %16.1f %8.0f %8.0f/%.0f%s\n", "krlog, in-process reader", v[0], v[1],
           v[2], v[3], v[4], v[5], v[6], v[8], v[9], v[8] > 0 ? "  (refusals: does not count)" : "");
    goal("latency to output p99, after silence included (<= 5000 us)", v[2], 5000, "us", uint64_t(v[8]));
    printf("(600 records 0.2, 1 and 3 ms apart by turns, every 40th after 300 ms of silence; a record never read\n"
           " counts as endless; %.0f invalid reads)\n",
           v[7]);
    fflush(stdout);
}

void throughputSection() {
    const char* count = g_opt.quick ? "200,000" : "1,000,000";
    printf("\n%-20s %-13s %12s %9s %9s %10s %10s %16s %10s\n", "throughput", "contender", "msg/s", "vs spd", "vs ltt",
           "written", "refused", "lost/sent", "peak RSS");
    for (int threads : {1, 4}) {
        std::map<Who, std::vector<std::vector<double>>> res;
        for (int r = 0; r < g_opt.runs; ++r)
            for (Who w : rotated(loggers(), r)) {
                std::string prefix;
                // Overrides, for this child alone, the KRLOG_CONF that parentMain exported for all
                // the others.
                if (w == Who::Krlog) prefix = "KRLOG_CONF=" + g_tmp + "/big.ini ";
                std::vector<double> v =
                    childResult(std::string("throughput ") + whoName(w) + " " + std::to_string(threads), prefix);
                if (v.size() == 6) res[w].push_back(v);
            }
        std::map<Who, std::vector<double>> med;
        for (Who w : loggers()) {
            auto& rs = res[w];
            if (rs.empty()) continue;
            std::sort(rs.begin(), rs.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
            med[w] = rs[rs.size() / 2];
        }
        // 0 stands for "no result": ratio() then prints "-" and the goals that divide by it are
        // skipped.
        const double sp = med.count(Who::Spdlog) ? med[Who::Spdlog][0] : 0;
        const double lt = med.count(Who::LttRec) ? med[Who::LttRec][0] : 0;
        char scen[64];
        snprintf(scen, sizeof(scen), "%s, %d thread%s", count, threads, threads > 1 ? "s" : "");
        for (Who w : loggers()) {
            if (!med.count(w)) {
                printf("%-20s %-13s (no result)\n", scen, whoName(w));
                continue;
            }
            const auto& v = med[w];
            printf("%-20s %-13s %12.0f %9s %9s %10.0f %10.0f %8.0f/%-7.0f %7.0f MB%s\n", scen, whoName(w), v[0],
                   ratio(v[0], sp).c_str(), ratio(v[0], lt).c_str(), v[1], v[5], v[2], v[3], v[4] / 1024,
                   v[2] > 0 ? "  (losses: does not count)" : "");
        }
        if (med.count(Who::Krlog)) {
            const auto& k = med[Who::Krlog];
            // At least: compared as the inverse, so that one rule reads every goal.
            if (lt > 0)
                goal(std::string(scen) + ": lttng-rec's msg/s / krlog's (<= 2)", lt / k[0], 2, "x", uint64_t(k[2]));
            // The limit of 0.5 on the inverse asks krlog for at least twice spdlog's rate: 1
            // million msg/s against 3 million gives 0.33 and meets it.
            if (sp > 0) goal(std::string(scen) + ": spdlog's msg/s / krlog's (<= 0.5)", sp / k[0], 0.5, "x", uint64_t(k[2]));
        }
    }
    printf("(lost: refused, or accepted and not written; median of %d run(s) by msg/s, each in a process of its own;\n"
           " timed until all were written: krlog until stop() returned, spdlog until its sink had every message,\n"
           " LTTng-UST until the calls returned into its shared-memory buffers; written: read back from krlog's ring\n"
           " (160 MB for this), counted by spdlog's sink, counted in the trace by babeltrace2)\n",
           g_opt.runs);
    fflush(stdout);
}

// The session daemon: used when one runs, else started here and stopped at the end.
pid_t g_sessiond = -1;

bool haveTool(const char* name) { return run(std::string("command -v ") + name) == 0; }

bool lttngReady() { return run("lttng list") == 0; }

bool startLttng() {
    if (!haveTool("lttng") || !haveTool("lttng-sessiond") || !haveTool("babeltrace2")) {
        printf("LTTng-UST: lttng, lttng-sessiond or babeltrace2 missing; its contenders are left out\n");
        return false;
    }
    // g_sessiond stays -1 on this path, so stopLttng leaves a daemon alone that this run did not
    // start.
    if (lttngReady()) {
        printf("LTTng-UST: using the session daemon already running\n");
        return true;
    }
    const std::string log = g_tmp + "/sessiond.log";
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execlp("lttng-sessiond", "lttng-sessiond", "--no-kernel", static_cast<char*>(nullptr));
        // _exit, not exit: the forked child holds a copy of the parent's unflushed output, and
        // exit would print it a second time.
        _exit(127);
    }
    if (pid < 0) return false;
    g_sessiond = pid;
    // Up to 100 waits of 100 ms, about ten seconds in all. The waitpid below ends the wait early
    // when the daemon has already given up.
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (lttngReady()) {
            printf("LTTng-UST: started lttng-sessiond --no-kernel (pid %d)\n", int(pid));
            return true;
        }
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) break;
    }
    printf("LTTng-UST: lttng-sessiond would not start here (see below); its contenders are left out\n%s\n",
           readFile(log).c_str());
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    g_sessiond = -1;
    return false;
}

// Sessions that a child left behind when it failed half-way.
void destroyLeftSessions() {
    // The closing dash belongs to the match: without it, run 123 would also destroy the sessions
    // of run 1234.
    const std::string prefix = "krbench-" + std::to_string(getpid()) + "-";
    std::istringstream in(capture("lttng list 2>/dev/null"));
    std::string tok;
    while (in >> tok)
        if (tok.rfind(prefix, 0) == 0) run("lttng destroy " + tok);
}

void stopLttng() {
    // The sessions go first, while there is still a daemon to carry out the command.
    destroyLeftSessions();
    if (g_sessiond <= 0) return;
    kill(g_sessiond, SIGTERM);
    // The daemon gets about five seconds to end by itself before SIGKILL; the last waitpid
    // collects it so that no zombie stays behind.
    for (int i = 0; i < 50; ++i) {
        if (waitpid(g_sessiond, nullptr, WNOHANG) == g_sessiond) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(g_sessiond, SIGKILL);
    waitpid(g_sessiond, nullptr, 0);
}

// queueMb 0 keeps the default queue bound.
void writeConf(const std::string& path, int ringMb, int queueMb = 0) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) return;
    fprintf(f, "[global]\ndefault_appender = 0\ndefault_loglevel = 2\n");
    if (queueMb > 0) fprintf(f, "queue_max_size = %d\n", queueMb);
    fprintf(f, "[appender]\nbuffer_max_size = %d\ndefault_threadid = false\n", ringMb);
    fclose(f);
}

void printMachine() {
    std::string model;
    std::istringstream cpuinfo(readFile("/proc/cpuinfo"));
    std::string line;
    while (std::getline(cpuinfo, line))
        if (line.rfind("model name", 0) == 0) {
            // Skips the colon and the space after it. Where cpuinfo has no "model name" line the
            // model stays empty.
            model = line.substr(line.find(':') + 2);
            break;
        }
    struct utsname u;
    uname(&u);
    char date[64];
    time_t now = time(nullptr);
    strftime(date, sizeof(date), "%Y-%m-%d %H:%M UTC", gmtime(&now));
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    printf("%s; %s, %u CPUs; Linux %s; load average %.1f at start\n", date, model.c_str(),
           std::thread::hardware_concurrency(), u.release, load[0]);
    printf("message \"%s\" (int, \"%s\", double, thread index); TSC %.3f GHz; %d run(s), contenders in rotating order\n",
           KR_FMT, kSymbol, g_ticksPerUs / 1000.0, g_opt.runs);
}

int parentMain(int argc, char** argv) {
    bool noLttng = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--runs") && i + 1 < argc) g_opt.runs = std::max(1, atoi(argv[++i]));
        else if (!strcmp(argv[i], "--quick")) {
            g_opt.runs = 1;
            g_opt.quick = true;
        } else if (!strcmp(argv[i], "--only") && i + 1 < argc) only = argv[++i];
        else if (!strcmp(argv[i], "--no-lttng")) noLttng = true;
        else {
            fprintf(stderr, "usage: %s [--runs N] [--quick] [--only calls,sporadic,filtered,cpu,syscalls,output,throughput] "
                            "[--no-lttng]\n",
                    argv[0]);
            return 2;
        }
    }
    setenv("KRBENCH_ONLY", only.c_str(), 1);
    for (size_t at = 0; !only.empty() && at != std::string::npos;) {
        size_t comma = only.find(',', at);
        g_opt.only.push_back(only.substr(at, comma == std::string::npos ? comma : comma - at));
        at = comma == std::string::npos ? comma : comma + 1;
    }
    char self[4096];
    // readlink does not end the string, so one byte is kept free for the 0 written below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return 1;
    self[n] = 0;
    g_self = self;
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char tmpl[] = "/tmp/krbench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    g_tmp = tmpl;
    writeConf(g_tmp + "/ring.ini", 20);
    // The throughput runs: a ring that holds the million records, and a queue
    // that holds them too (322 bytes each), as LTTng-UST's buffers and
    // consumer hold its events; with the default 64 MB bound, producers that
    // outrun the one writer are refused, which is that bound's purpose.
    writeConf(g_tmp + "/big.ini", 160, 512);

    g_ticksPerUs = calibrate();
    printMachine();
    // With --no-lttng the right side is not evaluated, so no daemon is looked for or started.
    g_lttng = !noLttng && startLttng();

    char buf[64];
    snprintf(buf, sizeof(buf), "%.6f", g_ticksPerUs);
    // Everything a child needs must be in the environment before the first one starts, and goal()
    // in this process reads KRBENCH_TMP too.
    setenv("KRBENCH_TPU", buf, 1);
    setenv("KRBENCH_TMP", g_tmp.c_str(), 1);
    setenv("KRBENCH_RUN", std::to_string(getpid()).c_str(), 1);
    setenv("KRBENCH_LTTNG", g_lttng ? "1" : "0", 1);
    setenv("KRBENCH_RUNS", std::to_string(g_opt.runs).c_str(), 1);
    setenv("KRBENCH_QUICK", g_opt.quick ? "1" : "0", 1);
    setenv("KRLOG_CONF", (g_tmp + "/ring.ini").c_str(), 1);
    // Parent and child write to the same standard output. What is still buffered here would
    // otherwise appear after the child's tables.
    fflush(stdout);

    // These three share one child with all loggers set up, which then picks among them by
    // KRBENCH_ONLY; the sections below start children of their own.
    if (g_opt.wants("calls") || g_opt.wants("sporadic") || g_opt.wants("filtered")) {
        if (system(childCommand("inproc").c_str()) != 0) fprintf(stderr, "krlog_contenders: the in-process child failed\n");
    }
    if (g_opt.wants("cpu")) cpuSection();
    if (g_opt.wants("syscalls")) {
        if (haveTool("strace")) syscallSection();
        else printf("\nsystem calls: strace missing, left out\n");
    }
    if (g_opt.wants("output")) outputSection();
    if (g_opt.wants("throughput")) throughputSection();

    const std::string goals = readFile(g_tmp + "/goals.txt");
    if (!goals.empty()) printf("\n%-62s %14s\n%s", "goals (krlog)", "measured", goals.c_str());
    // The daemon is stopped before the directory goes, since the traces and the daemon's log are
    // in it; the goals were read from it just above.
    if (g_lttng) stopLttng();
    run("rm -rf " + g_tmp);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Drops the program name and "--child", so childMain finds the scenario's name in argv[0] and
    // its arguments from argv[1] on.
    if (argc >= 3 && !strcmp(argv[1], "--child")) return childMain(argc - 2, argv + 2);
    return parentMain(argc, argv);
}
