// Wake-ups of the writer, proved against real host processes: whatever the
// writer is doing when records come (draining, napping, parking, parked) or
// when a stop comes, a reader in this process reads back every record whose
// call returned true, each thread's in order, within a bound of seconds.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KRLog.h"
#include "reader/CKRLOGReaderImp.h"
#include "support/TestSupport.h"

namespace {

using namespace krtest;

// Room for every record of every case in the ring and the queue.
const char kIni[] = "[global]\nqueue_max_size = 64\n[appender]\nbuffer_max_size = 16\n";
// Correctness, not speed: generous even for a sanitizer build on a busy machine.
constexpr int kReadBoundSeconds = 30;

class WakeHost : public StagedHost {
public:
    explicit WakeHost(const std::vector<std::string>& args) : StagedHost(kIni, argvOf(args)) {}
    // The host's per-thread counts of calls that returned true; empty when
    // it did not say within the time.
    std::vector<int> logged(int timeoutSeconds) {
        const std::string out = readUntil(child, "\n", timeoutSeconds);
        std::vector<int> counts;
        const size_t at = out.find("LOGGED");
        if (at == std::string::npos) return counts;
        std::istringstream in(out.substr(at + 6));
        for (int n; in >> n;) counts.push_back(n);
        return counts;
    }
    int finish() {
        go();
        return StagedHost::finish(30);
    }

private:
    static std::vector<std::string> argvOf(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {hostPath("wake_host")};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

// Each thread's records as read: every one of a thread must follow the one
// before it.
struct ReadBack {
    std::vector<int> next;
    long damaged = 0;
    long outOfOrder = 0;
    std::string firstProblem;

    void take(const char* line) {
        const char* text = std::strstr(line, "] ");
        int t = -1, s = -1;
        char extra = 0;
        if (text == nullptr || std::sscanf(text + 2, "w%d %d%c", &t, &s, &extra) < 2 || t < 0 || t >= 1000) {
            if (damaged++ == 0) firstProblem = line;
            return;
        }
        if (static_cast<size_t>(t) >= next.size()) next.resize(static_cast<size_t>(t) + 1, 0);
        if (s != next[static_cast<size_t>(t)] && outOfOrder++ == 0) firstProblem = line;
        next[static_cast<size_t>(t)] = s + 1;
    }
};

// Reads the host's ring until every thread's count is reached or the bound passes.
void readUntilComplete(CKRLOGReaderImp& reader, ReadBack& got, const std::vector<int>& want, int boundSeconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(boundSeconds);
    auto complete = [&] {
        for (size_t t = 0; t < want.size(); ++t)
            if (t >= got.next.size() || got.next[t] < want[t]) return false;
        return true;
    };
    char line[300];
    while (!complete() && std::chrono::steady_clock::now() < until) {
        line[0] = '\0';
        if (!reader.readNext(line, sizeof(line))) {
            ADD_FAILURE() << "the ring could not be read on";
            return;
        }
        if (line[0] != '\0') got.take(line);
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

struct WakeCase {
    const char* name;
    const char* hostCase;
    int rounds;        // for around-park
    int hosts;         // run side by side
    int threads;       // threads that log
    int perThread;     // calls each makes
};

void PrintTo(const WakeCase& c, std::ostream* os) { *os << c.name; }

class WakeCases : public ::testing::TestWithParam<WakeCase> {};

TEST_P(WakeCases, EveryAcceptedRecordIsReadBackInOrder) {
    const WakeCase& c = GetParam();
    std::vector<std::unique_ptr<WakeHost>> hosts;
    std::vector<std::unique_ptr<CKRLOGReaderImp>> readers;
    for (int h = 0; h < c.hosts; ++h) {
        std::vector<std::string> args = {c.hostCase};
        if (c.rounds > 0) args.push_back(std::to_string(c.rounds));
        hosts.push_back(std::make_unique<WakeHost>(args));
        ASSERT_TRUE(hosts.back()->ready) << "host " << h;
        readers.push_back(std::make_unique<CKRLOGReaderImp>());
        ASSERT_TRUE(readers.back()->attach(static_cast<uint32_t>(hosts.back()->child.pid))) << "host " << h;
        readers.back()->seekToOldest();
    }
    for (auto& host : hosts) host->go();
    for (int h = 0; h < c.hosts; ++h) {
        SCOPED_TRACE("host " + std::to_string(h));
        const std::vector<int> logged = hosts[h]->logged(120);
        ASSERT_EQ(logged.size(), static_cast<size_t>(c.threads)) << "the host did not finish its calls";
        // Nothing here may be refused: the queue has room for all of it.
        for (int t = 0; t < c.threads; ++t) ASSERT_EQ(logged[t], c.perThread) << "thread " << t;
        ReadBack got;
        readUntilComplete(*readers[h], got, logged, kReadBoundSeconds);
        EXPECT_EQ(got.damaged, 0) << got.firstProblem;
        EXPECT_EQ(got.outOfOrder, 0) << got.firstProblem;
        got.next.resize(logged.size(), 0);
        EXPECT_EQ(got.next, logged) << "records read back per thread (a shortfall was not written in time)";
        EXPECT_EQ(hosts[h]->finish(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Writer, WakeCases,
    ::testing::Values(
        WakeCase{"OneRecordJustAfterThePark", "one-after-park", 0, 1, 1, 1},
        // 8 hosts side by side: 2,000 silences around the park delay in all.
        WakeCase{"RecordsWhileItParks", "around-park", 250, 8, 1, 250},
        WakeCase{"BurstFromFourThreadsAfterThePark", "burst-after-park", 0, 1, 4, 25000},
        WakeCase{"StopWhileDraining", "stop-draining", 0, 1, 1, 20000},
        WakeCase{"StopWhileNapping", "stop-napping", 0, 1, 1, 2},
        WakeCase{"StopWhileParked", "stop-parked", 0, 1, 1, 1},
        WakeCase{"StopFromTwoThreadsAtOnce", "stop-from-two", 0, 1, 1, 5000},
        WakeCase{"ThreadsThatEndRightAfterLogging", "ending-threads", 0, 1, 64, 50},
        WakeCase{"ThousandShortLivedThreads", "short-lived", 0, 1, 1000, 10}),
    [](const ::testing::TestParamInfo<WakeCase>& info) { return std::string(info.param.name); });

// Under strace: the calling thread's system calls while it logs 500 records
// 1 ms apart, after 100 such calls to warm up. Were every call to wake the
// writer, this would be one or more per record.
TEST(WakeCost, PacedCallsMakeAlmostNoSystemCall) {
    if (kSanitizerBuild) GTEST_SKIP() << "sanitizer runtimes make system calls of their own";
    const char* strace = "/usr/bin/strace";
    if (access(strace, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    stageLibrary(dir);
    writeFile(dir.file("KRLogConf.ini"), kIni);
    const std::string trace = dir.file("trace");
    const ChildResult r = runProcess({strace, "-f", "-qq", "-o", trace, hostPath("wake_host"), "paced"},
                                     {"LD_LIBRARY_PATH=" + dir.path()}, 120);
    if (r.exitCode != 0 && r.err.find("Operation not permitted") != std::string::npos)
        GTEST_SKIP() << "strace may not trace here: " << r.err;
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // Lines are "<tid> <call>(...)": the marked stretch is the calls of the
    // thread that made the two getppid() calls, between them.
    std::istringstream lines(readFile(trace));
    std::string markedTid;
    int marks = 0;
    int calls = 0;
    std::string between;
    for (std::string line; std::getline(lines, line);) {
        // strace pads the id to a width: "123  call(...)".
        const size_t space = line.find(' ');
        const size_t callAt = line.find_first_not_of(' ', space);
        if (space == std::string::npos || callAt == std::string::npos) continue;
        const std::string tid = line.substr(0, space);
        const std::string call = line.substr(callAt);
        // A call another thread interrupts is split: "getppid( <unfinished
        // ...>", then "<... getppid resumed>": the first part counts.
        if (call.rfind("<...", 0) == 0) continue;
        if (call.rfind("getppid(", 0) == 0 && (marks == 0 || tid == markedTid)) {
            markedTid = tid;
            ++marks;
            continue;
        }
        if (marks == 1 && tid == markedTid) {
            ++calls;
            between += line + "\n";
        }
    }
    ASSERT_EQ(marks, 2) << readFile(trace).substr(0, 4000);
    EXPECT_LE(calls, 10) << between;
}

} // namespace
