// Mutex, event and thread wrappers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/CKRLOGManagerImp.h"
#include "platform/KRPlatform.h"
#include "support/TestSupport.h"

namespace {

// Waits for a condition with a generous limit; false if it never came.
template <typename F>
bool eventually(F cond, int seconds = 30) {
    for (int i = 0; i < seconds * 1000; ++i) {
        if (cond()) return true;
        krSleepMilliseconds(1);
    }
    return cond();
}

TEST(Mutex, IsRecursiveAndExcludesOtherThreads) {
    CKRMutex m;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                CKRAutoLock outer(m);
                CKRAutoLock inner(m); // a non-recursive lock would hang here
                ++counter;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(counter, 40000);
}

TEST(Mutex, AutoLockReleasesOnException) {
    CKRMutex m;
    try {
        CKRAutoLock lock(m);
        throw 1;
    } catch (int) {
    }
    // Another thread can take it only if the unwinding released it.
    std::atomic<bool> took{false};
    std::thread other([&] {
        CKRAutoLock lock(m);
        took = true;
    });
    other.join();
    EXPECT_TRUE(took);
}

TEST(Event, ZeroOrNegativeTimeoutWaitsUntilSet) {
    for (int32_t timeout : {0, -5}) {
        SCOPED_TRACE(timeout);
        CKREvent ev;
        std::atomic<bool> aboutToSet{false};
        std::thread setter([&] {
            krSleepMilliseconds(50);
            aboutToSet = true;
            ev.set();
        });
        EXPECT_TRUE(ev.wait(timeout));
        // A wait that returned before the set would see the flag still clear.
        EXPECT_TRUE(aboutToSet);
        setter.join();
    }
}

TEST(Event, PositiveTimeoutWithoutSetReturnsFalse) {
    CKREvent ev;
    EXPECT_FALSE(ev.wait(20));
    EXPECT_FALSE(ev.wait(1));
}

// A wait in microseconds lasts its whole time, not the whole milliseconds in
// it (the writer's nap relies on the fraction); where the system waits in
// milliseconds only, it lasts the nearest whole number of them. Only the
// lower bound is checked: a busy machine may wake a thread late.
TEST(Event, MicrosecondTimeoutIsWaitedInFull) {
    CKREvent ev;
    for (int64_t micros : {1000, 1500, 2300}) {
        SCOPED_TRACE(micros);
#ifdef _WIN32
        // Its waits may end a little before their millisecond does.
        const int64_t least = micros / 1000 * 1000 - 100;
#else
        const int64_t least = micros;
#endif
        const int64_t start = krMonotonicMicroseconds();
        EXPECT_FALSE(ev.waitMicros(micros));
        EXPECT_GE(krMonotonicMicroseconds() - start, least);
    }
    ev.set();
    EXPECT_TRUE(ev.waitMicros(1500)) << "a set before the wait is consumed by it";
}

TEST(Event, SetsBeforeAWaitFoldIntoOne) {
    CKREvent ev;
    ev.set();
    ev.set();
    ev.set();
    EXPECT_TRUE(ev.wait(10000));
    EXPECT_FALSE(ev.wait(30));
    // The event still works after the fold.
    ev.set();
    EXPECT_TRUE(ev.wait(10000));
}

TEST(Event, OneSetReleasesOneWaiter) {
    CKREvent ev;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            if (ev.wait(0)) ++woken;
        });
    ev.set();
    ASSERT_TRUE(eventually([&] { return woken.load() >= 1; }));
    krSleepMilliseconds(50);
    EXPECT_EQ(woken.load(), 1); // the second waiter is still blocked
    ev.set();
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 2);
}

TEST(Event, ManySignalsToABlockingWaiterAreNeverLost) {
    // Each round: the waiter must see the set that the producer makes after
    // the waiter asked for it, whatever the interleaving.
    CKREvent request, reply;
    constexpr int kRounds = 2000;
    std::thread echo([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (!request.wait(0)) return;
            reply.set();
        }
    });
    int answered = 0;
    for (int i = 0; i < kRounds; ++i) {
        request.set();
        if (reply.wait(60000)) ++answered;
    }
    echo.join();
    EXPECT_EQ(answered, kRounds);
}

// ---- threads ----

struct Body {
    CKRThread* self = nullptr;
    std::atomic<int> runs{0};
    std::atomic<int> lastArgument{-1};
    std::atomic<bool> finished{false};

    // Returns at once.
    int32_t once(int32_t arg) {
        lastArgument = arg;
        ++runs;
        finished = true;
        return 7;
    }
    // Runs until asked to stop, then lingers a little before it returns, so
    // that a stop that did not wait would be seen.
    int32_t loop(int32_t arg) {
        lastArgument = arg;
        ++runs;
        while (self->isRunning()) krSleepMilliseconds(1);
        krSleepMilliseconds(30);
        finished = true;
        return 0;
    }
};

TEST(Thread, StopWithoutStartReturns) {
    CKRThreadDele<Body> t;
    EXPECT_FALSE(t.isRunning());
    t.stop();
    t.stop();
    EXPECT_FALSE(t.isRunning());
}

TEST(Thread, BindAndStartWithNullObjectStartsNothing) {
    CKRThreadDele<Body> t;
    EXPECT_FALSE(t.bindAndStart(nullptr, &Body::once, 1));
    EXPECT_FALSE(t.isRunning());
    EXPECT_FALSE(t.hasEnded());
    t.stop();
}

TEST(Thread, RunsTheBoundMethodWithItsArgument) {
    Body body;
    CKRThreadDele<Body> t;
    body.self = &t;
    ASSERT_TRUE(t.bindAndStart(&body, &Body::loop, 42));
    EXPECT_TRUE(t.isRunning());
    ASSERT_TRUE(eventually([&] { return body.runs.load() == 1; }));
    EXPECT_EQ(body.lastArgument.load(), 42);
    t.stop();
    EXPECT_TRUE(body.finished); // stop waited for the body
    EXPECT_FALSE(t.isRunning());
    t.stop(); // second stop: no thread left to wait for
    EXPECT_EQ(body.runs.load(), 1);
}

TEST(Thread, BodyThatReturnsByItselfThenStop) {
    Body body;
    CKRThreadDele<Body> t;
    ASSERT_TRUE(t.bindAndStart(&body, &Body::once, 3));
    ASSERT_TRUE(eventually([&] { return t.hasEnded(); }));
    EXPECT_TRUE(body.finished);
    EXPECT_TRUE(t.isRunning()); // nobody asked it to stop yet
    t.stop();
    EXPECT_FALSE(t.isRunning());
    EXPECT_EQ(body.runs.load(), 1);
}

TEST(Thread, DestroyingARunningThreadWaitsForTheBody) {
    Body body;
    {
        CKRThreadDele<Body> t;
        body.self = &t;
        ASSERT_TRUE(t.bindAndStart(&body, &Body::loop, 0));
        ASSERT_TRUE(eventually([&] { return body.runs.load() == 1; }));
    }
    EXPECT_TRUE(body.finished);
}

TEST(Thread, StopSignalsTheStopEvent) {
    struct Waiter {
        CKRThread* self = nullptr;
        std::atomic<bool> sawStop{false};
        int32_t body(int32_t) {
            // Blocks on the stop event only; the running flag alone would not end it.
            sawStop = self->getStopEvent()->wait(0);
            return 0;
        }
    } w;
    CKRThreadDele<Waiter> t;
    w.self = &t;
    ASSERT_TRUE(t.bindAndStart(&w, &Waiter::body, 0));
    t.stop();
    EXPECT_TRUE(w.sawStop);
}

TEST(Thread, ConcurrentStopsAreSafe) {
    for (int round = 0; round < 20; ++round) {
        Body body;
        CKRThreadDele<Body> t;
        body.self = &t;
        ASSERT_TRUE(t.bindAndStart(&body, &Body::loop, round));
        std::atomic<bool> go{false};
        std::atomic<int> returned{0};
        std::vector<std::thread> stoppers;
        for (int i = 0; i < 6; ++i)
            stoppers.emplace_back([&] {
                while (!go) std::this_thread::yield();
                t.stop();
                // Whichever stop returns, the body has ended by then.
                if (body.finished) ++returned;
            });
        go = true;
        for (std::thread& s : stoppers) s.join();
        EXPECT_EQ(returned.load(), 6);
        EXPECT_EQ(body.runs.load(), 1);
        EXPECT_FALSE(t.isRunning());
    }
}

// ---- a thread's end: thread_local destructors, then the exit hooks ----

// What one ending thread showed. A destructor or hook that ran on freed or
// fresh thread-local storage sees tEndValue as 0.
struct EndWitness {
    std::atomic<int> destructorSaw{-1};
    std::atomic<int> hookSaw{-1};
    std::atomic<int> lateHookSaw{-1};
    std::atomic<int> order{0};          // 1: destructor first, then the hook
    std::atomic<bool> lateArmed{false}; // armed from the destructor
};

thread_local int tEndValue = 0;
EndWitness* gEndWitness = nullptr;

void endHook(void*) {
    EndWitness& w = *gEndWitness;
    w.hookSaw = tEndValue;
    int expected = 1;
    w.order.compare_exchange_strong(expected, 2);
}

void lateEndHook(void*) { gEndWitness->lateHookSaw = tEndValue; }

CKRThreadExitHook& endExitHook() {
    static CKRThreadExitHook* hook = new CKRThreadExitHook(endHook);
    return *hook;
}

CKRThreadExitHook& lateEndExitHook() {
    static CKRThreadExitHook* hook = new CKRThreadExitHook(lateEndHook);
    return *hook;
}

struct EndGuard {
    bool used = false;
    ~EndGuard() {
        if (!used) return;
        EndWitness& w = *gEndWitness;
        w.destructorSaw = tEndValue;
        int expected = 0;
        w.order.compare_exchange_strong(expected, 1);
        w.lateArmed = lateEndExitHook().arm(&w);
    }
};

void endingThreadBody() {
    static thread_local EndGuard guard;
    guard.used = true;
    tEndValue = 42;
    ASSERT_TRUE(endExitHook().arm(gEndWitness));
}

struct EndingThread : CKRThread {
    int32_t run() override {
        endingThreadBody();
        return 0;
    }
};

TEST(ThreadEnd, DestructorsSeeTheirStorageAndHooksRunAfterThem) {
    struct Case {
        const char* kind;
        void (*runThread)();
    };
    const Case cases[] = {
        {"std::thread", [] { std::thread(endingThreadBody).join(); }},
        {"CKRThread", [] {
             EndingThread t;
             ASSERT_TRUE(t.start());
             t.stop();
         }},
    };
    for (const Case& c : cases) {
        for (int round = 0; round < 5; ++round) {
            EndWitness w;
            gEndWitness = &w;
            c.runThread();
            // The thread's end has run by the time stop or join returns.
            EXPECT_EQ(w.destructorSaw.load(), 42) << c.kind;
            EXPECT_EQ(w.hookSaw.load(), 42) << c.kind;
            EXPECT_EQ(w.order.load(), 2) << c.kind << ": the hook must run after the destructor";
            // Armed while the thread ends, a hook still runs.
            EXPECT_TRUE(w.lateArmed.load()) << c.kind;
            EXPECT_EQ(w.lateHookSaw.load(), 42) << c.kind;
            gEndWitness = nullptr;
        }
    }
}

// ---- set() without a waiter stays out of the kernel ----

// Run only in a child under strace (hence disabled): alternates set and a
// wait that finds the event signalled, so that every set changes the state
// while nobody is blocked.
TEST(EventChild, DISABLED_SetAndConsumeWithoutBlocking) {
    CKREvent ev;
    int consumed = 0;
    for (int i = 0; i < 100000; ++i) {
        ev.set();
        if (ev.wait(1)) ++consumed;
    }
    EXPECT_EQ(consumed, 100000);
}

// Parses the "calls" column of strace -c for futex; -1 when absent.
long futexCalls(const std::string& summary) {
    size_t pos = summary.find(" futex");
    if (pos == std::string::npos) return -1;
    size_t lineStart = summary.rfind('\n', pos);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    std::string line = summary.substr(lineStart, pos - lineStart);
    // Columns: % time, seconds, usecs/call, calls, [errors]
    std::vector<std::string> cols;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ') ++j;
        if (j > i) cols.push_back(line.substr(i, j - i));
        i = j;
    }
    if (cols.size() < 4) return -1;
    return std::strtol(cols[3].c_str(), nullptr, 10);
}

// Futex calls in the trace files of strace -ff: of the thread with the
// lowest id (the process's first thread, which runs the test), or -1.
long futexCallsOfFirstThread(const std::string& dir, const std::string& prefix) {
    long lowest = -1;
    std::string file;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix + ".", 0) != 0) continue;
        const long tid = std::strtol(name.c_str() + prefix.size() + 1, nullptr, 10);
        if (tid > 0 && (lowest < 0 || tid < lowest)) {
            lowest = tid;
            file = entry.path().string();
        }
    }
    if (file.empty()) return -1;
    const std::string text = krtest::readFile(file);
    long calls = 0;
    for (size_t at = 0; (at = text.find("futex(", at)) != std::string::npos; ++at)
        if (at == 0 || text[at - 1] == '\n') ++calls;
    return calls;
}

// Runs one disabled test of this program under strace; the futex calls it
// made (all threads', or with firstThreadOnly the test thread's), or -1
// (with a reason in skipReason) when strace cannot be used here.
long futexCallsOfChild(const std::string& filter, std::string* skipReason, bool firstThreadOnly = false) {
    const char* strace = "/usr/bin/strace";
    if (access(strace, X_OK) != 0) {
        *skipReason = "strace is not installed";
        return -1;
    }
    krtest::TempDir tmp;
    const std::string summary = tmp.file("summary");
    // LeakSanitizer cannot run under ptrace; leaks are not what this run looks for.
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string asanOptions =
        std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") + "detect_leaks=0";
    std::vector<std::string> command = {strace, "-f"};
    if (firstThreadOnly) command.insert(command.end(), {"-ff", "-e", "trace=futex", "-o", tmp.file("trace")});
    else command.insert(command.end(), {"-c", "-e", "trace=futex", "-o", summary});
    command.insert(command.end(), {getExePath(), "--gtest_also_run_disabled_tests", "--gtest_filter=" + filter});
    krtest::ChildResult r = krtest::runProcess(command, {asanOptions});
    if (r.exitCode != 0 && r.err.find("strace:") != std::string::npos &&
        r.err.find("Operation not permitted") != std::string::npos) {
        *skipReason = "strace may not trace here: " + r.err;
        return -1;
    }
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    if (firstThreadOnly) {
        const long calls = futexCallsOfFirstThread(tmp.path(), "trace");
        EXPECT_GE(calls, 0) << "no trace file of the test's thread";
        return calls;
    }
    const std::string text = krtest::readFile(summary);
    // No futex line at all means no futex call was made.
    const long calls = text.find(" futex") == std::string::npos ? 0 : futexCalls(text);
    EXPECT_GE(calls, 0) << text;
    return calls;
}

TEST(Event, SetWithoutWaiterMakesNoSystemCall) {
    std::string skip;
    const long calls = futexCallsOfChild("EventChild.DISABLED_SetAndConsumeWithoutBlocking", &skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    // 100000 sets and waits; the runtime's own start-up may use a few futex calls.
    EXPECT_LT(calls, 100);
}

// Run only in a child under strace: a producer logging at a steady pace, a
// message every few microseconds, as a busy host does.
TEST(WriterChild, DISABLED_SteadyLogging) {
    CKRLOGManagerImp mgr(krtest::defaultSettings(), krtest::uniqueAreaName("fx"));
    ASSERT_TRUE(mgr.initialize());
    const uint8_t mod = mgr.registerModule("Steady", 0, 0);
    ASSERT_NE(mod, KRLOG_NO_MODULE);
    for (int i = 0; i < 100000; ++i) {
        ASSERT_TRUE(mgr.log(mod, KRLOG_LEVEL_INFO, __FILE__, __LINE__, "steady %d", i));
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(3);
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    mgr.stop();
    const std::string name = mgr.getSegment() != nullptr ? mgr.getSegment()->getFullName() : std::string();
    if (!name.empty()) shmRemoveName(name);
}

// A steady stream costs the logging thread almost no call into the kernel:
// were each log call to wake the writer, this would be one per message. Only
// the logging thread counts; the writer's own naps depend on the time the
// run takes, which a loaded machine stretches.
TEST(Writer, SteadyLoggingMakesAlmostNoSystemCall) {
    std::string skip;
    const long calls = futexCallsOfChild("WriterChild.DISABLED_SteadyLogging", &skip, true);
    if (!skip.empty()) GTEST_SKIP() << skip;
    // At this pace a nap's backlog passes the burst mark: at most one wake-up
    // per burst of records, never one per message.
    EXPECT_LT(calls, 1000) << calls;
}

} // namespace
