// The ends of a host's life and a stalled output: a normal exit, a FATAL
// line before abort(), stop() under load, a queue that runs full, and
// threads that log from their own exit code. Every record a call accepted
// must be written exactly once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/KRConfig.h"
#include "core/CKRLOGManagerImp.h"
#include "core/KRRecordMemory.h"
#include "platform/KRPlatform.h"
#include "reader/CKRLOGReaderImp.h"
#include "support/TestSupport.h"

extern char** environ;

namespace {

// A host with its three standard streams on pipes.
struct Host {
    pid_t pid = -1;
    pid_t started = -1; // stays once the host has ended
    int in = -1, out = -1, err = -1;
    std::string outText, errText;

    std::vector<std::string> env; // more environment entries for the host
    bool start(const std::vector<std::string>& argv, const std::string& libDir) {
        std::vector<std::string> all{"LD_LIBRARY_PATH=" + libDir, "TZ=UTC"};
        all.insert(all.end(), env.begin(), env.end());
        const krtest::Child c = krtest::startProcessPiped(argv, all, &in, &err);
        pid = c.pid;
        started = pid;
        out = c.outFd;
        return pid > 0;
    }
    void send(const char* text) {
        if (write(in, text, std::strlen(text)) < 0) ADD_FAILURE() << "host's stdin is closed";
    }
    void closeInput() {
        if (in >= 0) close(in);
        in = -1;
    }
    // Reads the streams that `which` names (1 stdout, 2 stderr, 3 both) until
    // `needle` is in the first of them, or both have ended, or `seconds` passed.
    bool readUntil(int which, const std::string& needle, int seconds = 120) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        std::string& watched = (which & 1) ? outText : errText;
        while (needle.empty() || watched.find(needle) == std::string::npos) {
            struct pollfd p[2];
            int n = 0;
            if ((which & 1) && out >= 0) p[n++] = {out, POLLIN, 0};
            if ((which & 2) && err >= 0) p[n++] = {err, POLLIN, 0};
            if (n == 0) return needle.empty();
            if (std::chrono::steady_clock::now() >= until) return false;
            if (poll(p, n, 100) <= 0) continue;
            for (int k = 0; k < n; ++k) {
                if (p[k].revents == 0) continue;
                char buf[65536];
                const ssize_t got = read(p[k].fd, buf, sizeof(buf));
                const bool isOut = p[k].fd == out;
                if (got <= 0) {
                    close(p[k].fd);
                    (isOut ? out : err) = -1;
                } else {
                    (isOut ? outText : errText).append(buf, static_cast<size_t>(got));
                }
            }
        }
        return true;
    }
    // Both streams to their end.
    bool readAll(int seconds = 120) { return readUntil(3, "", seconds); }
    // Waits for the host to end: its exit code, or -signal; -1000 on time-out (it is killed).
    int wait(int seconds = 60) {
        int status = 0;
        for (int i = 0; i < seconds * 100; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            }
            usleep(10000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
        return -1000;
    }
    ~Host() {
        closeInput();
        if (pid > 0) wait(1);
        if (out >= 0) close(out);
        if (err >= 0) close(err);
    }
};

// How often each numbered "WORD N" occurs in `text`, one record per line.
std::map<long, int> numbered(const std::string& text, const std::string& word) {
    std::map<long, int> seen;
    const std::string key = word + " ";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        // Only as a record's text: after the line format's ": " or the reader's "] ".
        if (at < 2 || (text.compare(at - 2, 2, ": ") != 0 && text.compare(at - 2, 2, "] ") != 0)) continue;
        ++seen[std::strtol(text.c_str() + at + key.size(), nullptr, 10)];
    }
    return seen;
}

// Every number in 0..n-1 exactly once, and nothing else.
void expectEachOnce(const std::map<long, int>& seen, long n) {
    long missing = 0, repeated = 0;
    for (long i = 0; i < n; ++i) {
        auto it = seen.find(i);
        if (it == seen.end()) {
            if (missing++ == 0) ADD_FAILURE() << "first missing: " << i;
        } else if (it->second != 1) {
            ++repeated;
        }
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(repeated, 0);
    EXPECT_EQ(seen.size(), static_cast<size_t>(n)) << "numbers outside 0.." << n - 1;
}

std::string areaOf(pid_t pid) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "/krlogbuffer%06d", static_cast<int>(pid));
    return buf;
}

// Attaches to a running host's ring, retrying while it starts up.
bool attachTo(CKRLOGReaderImp& r, pid_t pid) {
    return krtest::waitFor([&] { return r.attach(static_cast<uint32_t>(pid)); }, 30);
}

// Everything a reader attached to a ring can still read, as reader lines.
std::string readRing(CKRLOGReaderImp& r) {
    std::string all;
    r.seekToOldest();
    char buf[300];
    for (int i = 0; i < 1000000; ++i) {
        buf[0] = '\0';
        if (!r.readNext(buf, sizeof(buf)) || buf[0] == '\0') break;
        all += buf;
        all += '\n';
    }
    return all;
}

std::string allFiles(const std::string& dir) {
    std::string all;
    for (const std::string& name : krtest::listDir(dir)) all += krtest::readFile(dir + "/" + name);
    return all;
}

enum class Out { Console, DebugChannel, Files, Ring };

const char* nameOf(Out o) {
    switch (o) {
    case Out::Console: return "console";
    case Out::DebugChannel: return "debug channel";
    case Out::Files: return "files";
    case Out::Ring: return "ring";
    }
    return "?";
}

// A staged library whose configuration sends records to `out`.
struct Staged {
    krtest::TempDir dir;
    std::string logs;
    Staged(Out o, const std::string& extraGlobal = "") {
        krtest::stageLibrary(dir);
        logs = dir.file("logs");
        const int appender = o == Out::Ring ? 0 : o == Out::Console ? 1 : o == Out::DebugChannel ? 2 : 3;
        krtest::writeFile(dir.file("KRLogConf.ini"), "[global]\ndefault_appender = " + std::to_string(appender) +
                                                         "\n" + extraGlobal + "[appender]\nlogdir = " + logs +
                                                         "\nbuffer_max_size = 4\n");
    }
};

// What reached the output of `o` in the end.
std::string written(Out o, Host& h, const Staged& st, CKRLOGReaderImp* ring) {
    switch (o) {
    case Out::Console: return h.outText;
    case Out::DebugChannel: return h.errText;
    case Out::Files: return allFiles(st.logs);
    case Out::Ring: return ring != nullptr ? readRing(*ring) : std::string();
    }
    return "";
}

TEST(ExitWritesEverything, EveryOutputEveryWayOfEnding) {
    constexpr long kLines = 1000;
    for (Out o : {Out::Console, Out::DebugChannel, Out::Files, Out::Ring}) {
        for (const char* how : {"return", "exit", "thread-exit"}) {
            SCOPED_TRACE(std::string(nameOf(o)) + ", " + how);
            Staged st(o);
            Host h;
            std::vector<std::string> argv = {krtest::hostPath("lifecycle_host"), "exit", how,
                                             std::to_string(kLines)};
            if (o == Out::Ring) argv.push_back("wait");
            ASSERT_TRUE(h.start(argv, st.dir.path()));
            CKRLOGReaderImp reader;
            if (o == Out::Ring) {
                // Attached before the host logs, so its ring stays readable after the end.
                ASSERT_TRUE(attachTo(reader, h.pid));
                h.send("go\n");
            }
            const pid_t pid = h.pid;
            ASSERT_TRUE(h.readAll());
            EXPECT_EQ(h.wait(), 0) << h.errText;
            expectEachOnce(numbered(written(o, h, st, &reader), "line"), kLines);
            shm_unlink(areaOf(pid).c_str());
        }
    }
}

// Nobody reads the console: the exit gives up on it after its wait and the
// host still ends (with its own status, which the test does not insist on).
TEST(ExitWritesEverything, UnreadConsoleStillEnds) {
    if (krtest::kUnderThreadSanitizer)
        GTEST_SKIP() << "the thread sanitizer flushes standard output under its lock at exit";
    Staged st(Out::Console);
    Host h;
    ASSERT_TRUE(h.start({krtest::hostPath("lifecycle_host"), "exit", "return", "20000"}, st.dir.path()));
    const int status = h.wait(60);
    EXPECT_NE(status, -1000) << "the host hung at exit";
    shm_unlink(areaOf(h.started).c_str());
}

// A child forked without exec inherits the exit handler but not the writer:
// its exit must not wait for a writer it does not have.
TEST(ExitWritesEverything, ForkedChildExitsWithoutWaiting) {
    Staged st(Out::Files);
    Host h;
    // A leak checker at the forked child's exit can wait forever on its
    // allocator's lock, held at the fork by a thread the child does not have.
    h.env = {"ASAN_OPTIONS=detect_leaks=0"};
    ASSERT_TRUE(h.start({krtest::hostPath("lifecycle_host"), "fork-exit", "100"}, st.dir.path()));
    ASSERT_TRUE(h.readAll());
    EXPECT_EQ(h.wait(), 0) << h.errText;
    // (A leak checker in the child may report before it: the parent's threads
    // are not there to be scanned.)
    const size_t at = h.errText.find("child ended in ");
    ASSERT_NE(at, std::string::npos) << h.errText;
    long ms = -1;
    ASSERT_EQ(std::sscanf(h.errText.c_str() + at, "child ended in %ld ms", &ms), 1) << h.errText;
    // The exit's wait for a writer is 5 seconds: anything clearly below it
    // did not wait, however loaded the machine is.
    EXPECT_LT(ms, 4500);
    expectEachOnce(numbered(allFiles(st.logs), "line"), 100);
    shm_unlink(areaOf(h.started).c_str());
}

TEST(FatalIsWrittenBeforeAbort, ConsoleAndRing) {
    for (Out o : {Out::Console, Out::Ring}) {
        for (long before : {0L, 1000L}) {
            SCOPED_TRACE(std::string(nameOf(o)) + ", " + std::to_string(before) + " lines before");
            Staged st(o);
            Host h;
            ASSERT_TRUE(h.start({krtest::hostPath("lifecycle_host"), "fatal", std::to_string(before), "wait"},
                                st.dir.path()));
            CKRLOGReaderImp reader;
            if (o == Out::Ring) {
                ASSERT_TRUE(attachTo(reader, h.pid));
            }
            h.send("go\n");
            const pid_t pid = h.pid;
            ASSERT_TRUE(h.readAll());
            EXPECT_EQ(h.wait(), -SIGABRT) << h.errText;
            const std::string text = written(o, h, st, &reader);
            EXPECT_NE(text.find("fatal line"), std::string::npos) << text.substr(0, 400);
            expectEachOnce(numbered(text, "line"), before);
            shm_unlink(areaOf(pid).c_str());
        }
    }
}

// A FATAL call into an output nobody reads gives up after its wait, returns
// true, and its line is written once the output moves again. Without
// flush_on_fatal it does not wait at all.
TEST(FatalIsWrittenBeforeAbort, StalledOutputReturnsTrueAndWritesLater) {
    constexpr long kLines = 3000; // far more than a pipe holds
    for (bool flush : {true, false}) {
        SCOPED_TRACE(flush ? "flush_on_fatal = true" : "flush_on_fatal = false");
        Staged st(Out::Console, flush ? "" : "flush_on_fatal = false\n");
        Host h;
        ASSERT_TRUE(h.start({krtest::hostPath("lifecycle_host"), "stalled-fatal", std::to_string(kLines)},
                            st.dir.path()));
        ASSERT_TRUE(h.readUntil(2, " us\n"));
        long result = -1, us = -1;
        ASSERT_EQ(std::sscanf(h.errText.c_str(), "fatal %ld after %ld us", &result, &us), 2) << h.errText;
        EXPECT_EQ(result, 1);
        // The output is stuck for certain: a call that waited took its whole wait.
        if (flush) EXPECT_GE(us, 95000);
        else EXPECT_LT(us, 95000);
        h.closeInput();
        ASSERT_TRUE(h.readAll());
        EXPECT_EQ(h.wait(), 0);
        EXPECT_NE(h.outText.find("fatal line"), std::string::npos);
        expectEachOnce(numbered(h.outText, "line"), kLines);
        shm_unlink(areaOf(h.started).c_str());
    }
}

// A flood into a debug channel nobody reads: the queue fills, calls are
// refused, and once the channel is read every accepted record comes out
// once, with reports that add up to the refusals exactly.
TEST(BoundedQueue, FloodIntoAStalledOutputReportsEveryRefusal) {
    constexpr long kCalls = 60000;
    Staged st(Out::DebugChannel, "queue_max_size = 1\n");
    Host h;
    ASSERT_TRUE(h.start({krtest::hostPath("lifecycle_host"), "flood", std::to_string(kCalls)}, st.dir.path()));
    ASSERT_TRUE(h.readUntil(1, "\nend\n"));
    const std::string results = h.outText.substr(0, h.outText.find('\n'));
    ASSERT_EQ(results.size(), static_cast<size_t>(kCalls));
    ASSERT_TRUE(h.readAll());
    EXPECT_EQ(h.wait(), 0);

    long refused = 0;
    for (char c : results) refused += c == '0';
    // 1 MB holds a few thousand records: most of the flood is refused.
    EXPECT_GT(refused, kCalls / 2);
    EXPECT_LT(refused, kCalls);

    const std::map<long, int> seen = numbered(h.errText, "flood");
    long missing = 0, repeated = 0, unexpected = 0;
    for (long i = 0; i < kCalls; ++i) {
        auto it = seen.find(i);
        const int count = it == seen.end() ? 0 : it->second;
        if (results[static_cast<size_t>(i)] == '1') {
            missing += count == 0;
            repeated += count > 1;
        } else {
            unexpected += count != 0;
        }
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(repeated, 0);
    EXPECT_EQ(unexpected, 0) << "a refused call was written";

    // The reports: Main's, at WARN, their counts adding up to the refusals.
    const std::string kReport = ": log records dropped for lack of room: ";
    long reported = 0, reports = 0;
    for (size_t at = h.errText.find(kReport); at != std::string::npos; at = h.errText.find(kReport, at + 1)) {
        ++reports;
        reported += std::strtol(h.errText.c_str() + at + kReport.size(), nullptr, 10);
    }
    EXPECT_GE(reports, 1);
    EXPECT_EQ(reported, refused);
    EXPECT_NE(h.errText.find("[WARN  Main] "), std::string::npos);
    shm_unlink(areaOf(h.started).c_str());
}

// An in-process manager writing into its own ring, with a reader on it.
struct RingManager {
    std::string name = krtest::uniqueAreaName("life");
    std::unique_ptr<CKRLOGManagerImp> mgr;
    CKRLOGReaderImp reader;
    uint8_t mod = KRLOG_NO_MODULE;

    explicit RingManager(int ringMegabytes = 8) {
        KRSettings s = krtest::defaultSettings();
        s.bufferMaxSize = ringMegabytes << 20;
        mgr = std::make_unique<CKRLOGManagerImp>(s, name);
        mgr->initialize();
        mod = mgr->registerModule("Life", 0, 0);
        reader.attachByName(name, nullptr, effectiveUserId());
    }
    ~RingManager() {
        const std::string full = mgr->getSegment() ? mgr->getSegment()->getFullName() : std::string();
        mgr.reset();
        if (!full.empty()) shm_unlink(shmPlatformName(full).c_str());
    }
};

// Eight threads on one CPU log flat out while the main thread stops the
// manager at a random moment: every call that returned true is written,
// and every call that starts after stop() returned is refused.
TEST(StopUnderLoad, EveryAcceptedCallIsWrittenAndLaterCallsAreRefused) {
    constexpr int kThreads = 8;
    constexpr int kStops = 30;
    constexpr int kMaxPerThread = 4000;
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &saved)) {
            CPU_SET(c, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0); // the writer and the threads inherit it
    std::mt19937 random(15);
    std::atomic<long> lateAccepted{0};
    for (int round = 0; round < kStops; ++round) {
        SCOPED_TRACE("stop " + std::to_string(round));
        RingManager rm;
        ASSERT_NE(rm.mod, KRLOG_NO_MODULE);
        std::atomic<bool> stopReturned{false};
        std::vector<std::vector<char>> accepted(kThreads, std::vector<char>(kMaxPerThread, 0));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int s = 0; s < kMaxPerThread; ++s) {
                    const bool after = stopReturned.load();
                    const bool ok = rm.mgr->log(rm.mod, KRLOG_LEVEL_INFO, "f", 1, "t%d s%d", t, s);
                    accepted[t][s] = ok;
                    if (ok && after) ++lateAccepted;
                    if (after) break;
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        rm.mgr->stop();
        stopReturned.store(true);
        for (std::thread& th : threads) th.join();

        std::map<std::string, int> seen;
        const std::string ring = readRing(rm.reader);
        for (size_t at = 0; at < ring.size();) {
            const size_t end = ring.find('\n', at);
            const std::string line = ring.substr(at, end - at);
            const size_t cut = line.find("] ");
            if (cut != std::string::npos) ++seen[line.substr(cut + 2)];
            at = end == std::string::npos ? ring.size() : end + 1;
        }
        long lost = 0, extra = 0;
        for (int t = 0; t < kThreads; ++t)
            for (int s = 0; s < kMaxPerThread; ++s) {
                const std::string text = "t" + std::to_string(t) + " s" + std::to_string(s);
                auto it = seen.find(text);
                const int count = it == seen.end() ? 0 : it->second;
                if (accepted[t][s]) lost += count != 1;
                else extra += count != 0;
            }
        EXPECT_EQ(lost, 0) << "accepted calls not written once";
        EXPECT_EQ(extra, 0) << "refused calls written";
    }
    EXPECT_EQ(lateAccepted.load(), 0) << "calls made after stop() returned were accepted";
    sched_setaffinity(0, sizeof(saved), &saved);
}

// Threads whose first and last calls come from a key destructor, after the
// thread_local destructors ran: every call is accepted and written, and the
// per-thread state (thread slots, their lanes' segments) does not grow
// with the number of such threads.
pthread_key_t gLateKey;
RingManager* gLateRing = nullptr;
std::atomic<long> gLateRefused{0};

void logFromKeyDestructor(void* p) {
    const long n = reinterpret_cast<long>(p) - 1; // a null value would run no destructor
    for (long k = 0; k < 2; ++k)
        if (!gLateRing->mgr->log(gLateRing->mod, KRLOG_LEVEL_INFO, "f", 1, "late %ld", 2 * n + k)) ++gLateRefused;
}

TEST(LateThreads, CallsFromKeyDestructorsAreWrittenAndLeaveNothingBehind) {
    constexpr long kThreads = 3000;
    RingManager rm(16);
    ASSERT_NE(rm.mod, KRLOG_NO_MODULE);
    gLateRing = &rm;
    ASSERT_EQ(pthread_key_create(&gLateKey, logFromKeyDestructor), 0);
    auto spawn = [](long n, bool logsFirst) {
        std::thread([n, logsFirst] {
            if (logsFirst) gLateRing->mgr->log(gLateRing->mod, KRLOG_LEVEL_INFO, "f", 1, "early %ld", n);
            pthread_setspecific(gLateKey, reinterpret_cast<void*>(n + 1));
        }).join();
    };
    // Warm up both ways, so that what the first threads create is already there.
    spawn(0, true);
    spawn(1, false);
    const size_t slots = krThreadSlotCount();
    const int64_t segments = recordMemoryBlocks();
    for (long n = 2; n < kThreads; ++n) spawn(n, n % 2 == 0);
    rm.mgr->stop();
    EXPECT_EQ(gLateRefused.load(), 0);
    expectEachOnce(numbered(readRing(rm.reader), "late"), 2 * kThreads);
    // One thread at a time: what one thread holds is all that may be added.
    EXPECT_LE(krThreadSlotCount(), slots + 2);
    // The slots are used again, and so are their lanes' segments: a few
    // spares beside the one in use.
    EXPECT_LE(recordMemoryBlocks(), segments + 6);
    pthread_key_delete(gLateKey);
    gLateRing = nullptr;
}

// The two keys of section global, with what loading them says on standard error.
TEST(LifecycleConfiguration, FlushOnFatalAndQueueMaxSize) {
    const struct {
        const char* ini;
        bool flush;
        int32_t queue;
        const char* err; // the start of what standard error gets; "" for nothing
    } cases[] = {
        {"", true, 64, ""},
        {"flush_on_fatal = false\n", false, 64, ""},
        {"flush_on_fatal = no\n", false, 64, ""},
        {"flush_on_fatal = true\nqueue_max_size = 1\n", true, 1, ""},
        {"queue_max_size = 1024\n", true, 1024, ""},
        {"queue_max_size = 1025\n", true, 64, "KRLog: "},
        {"queue_max_size = 0\n", true, 64, "KRLog: "},
        {"queue_max_size = -3\n", true, 64, "KRLog: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        krtest::TempDir tmp;
        const std::string path = tmp.file("KRLogConf.ini");
        krtest::writeFile(path, std::string("[global]\n") + c.ini);
        FILE* capture = tmpfile();
        ASSERT_NE(capture, nullptr);
        fflush(stderr);
        const int saved = dup(STDERR_FILENO);
        dup2(fileno(capture), STDERR_FILENO);
        CSimpleIniA ini(false, false, false);
        KRSettings s;
        loadConfiguration(ini, path, "myhost", s);
        fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        rewind(capture);
        char buf[1024] = {0};
        const size_t n = fread(buf, 1, sizeof(buf) - 1, capture);
        fclose(capture);
        const std::string err(buf, n);
        EXPECT_EQ(s.flushOnFatal, c.flush);
        EXPECT_EQ(s.queueMaxSize, c.queue);
        if (*c.err == '\0') {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
            EXPECT_NE(err.find("queue_max_size"), std::string::npos) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        }
    }
}

// The bound in records follows the size in megabytes, what one queued record
// holds counted in full.
TEST(LifecycleConfiguration, QueueLimitFollowsTheSize) {
    for (int32_t mb : {1, 64, 1024}) {
        KRSettings s = krtest::defaultSettings();
        s.queueMaxSize = mb;
        CKRLOGManagerImp m(s, krtest::uniqueAreaName("lim"));
        EXPECT_EQ(m.getQueueLimit(), (uint64_t(mb) << 20) / queuedRecordFootprint()) << mb;
    }
    EXPECT_GE(queuedRecordFootprint(), sizeof(KRLogData));
}

} // namespace
