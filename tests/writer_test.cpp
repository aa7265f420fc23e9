// The writer thread: what it writes before stop returns, and stops from many threads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/CKRLOGManagerImp.h"
#include "platform/KRPlatform.h"
#include "reader/CKRLOGReaderImp.h"
#include "support/TestSupport.h"

namespace {

constexpr int kProducers = 4;
// Keeps every test's records well inside the default 20 MB ring, so none is overwritten.
constexpr int kMaxPerProducer = 20000;

class WriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        areaName = krtest::uniqueAreaName("wr");
        mgr = std::make_unique<CKRLOGManagerImp>(krtest::defaultSettings(), areaName);
        ASSERT_TRUE(mgr->initialize());
        ASSERT_NE(mgr->getControlBlock(), nullptr);
        mod = mgr->registerModule("Wr", 0, 0);
        ASSERT_NE(mod, KRLOG_NO_MODULE);
        ASSERT_TRUE(mgr->setModuleLevel(mod, KRLOG_LEVEL_TRACE));
        ASSERT_TRUE(reader.attachByName(areaName, nullptr, effectiveUserId()));
        reader.seekToOldest();
    }
    void TearDown() override {
        std::string name = mgr->getSegment() ? mgr->getSegment()->getFullName() : std::string();
        mgr.reset();
        if (!name.empty()) shm_unlink(shmPlatformName(name).c_str());
    }

    // The message texts of the records written since the last call, in ring order.
    std::vector<std::string> readNew() {
        std::vector<std::string> texts;
        for (;;) {
            char buf[300];
            buf[0] = '\0';
            if (!reader.readNext(buf, sizeof(buf))) {
                ADD_FAILURE() << "a written record could not be read";
                break;
            }
            if (buf[0] == '\0') break;
            std::string line(buf);
            size_t cut = line.find("] ");
            EXPECT_NE(cut, std::string::npos) << line;
            texts.push_back(cut == std::string::npos ? line : line.substr(cut + 2));
        }
        return texts;
    }

    std::string areaName;
    std::unique_ptr<CKRLOGManagerImp> mgr;
    CKRLOGReaderImp reader;
    uint8_t mod = KRLOG_NO_MODULE;
};

// Parses "t<thread> s<seq>"; false for anything else (a corrupted or foreign text).
bool parse(const std::string& text, int* thread, int* seq) {
    char tail = 0;
    return std::sscanf(text.c_str(), "t%d s%d%c", thread, seq, &tail) == 2;
}

// Checks that each thread's written records are 0, 1, 2, ... in order, and
// returns how many each thread has.
std::map<int, int> checkPerThreadPrefix(const std::vector<std::string>& texts) {
    std::map<int, int> next;
    for (const std::string& text : texts) {
        int thread = -1, seq = -1;
        if (!parse(text, &thread, &seq)) {
            ADD_FAILURE() << "unexpected text: " << text;
            continue;
        }
        int& expected = next[thread];
        EXPECT_EQ(seq, expected) << "thread " << thread << " out of order, duplicated or missing a record";
        expected = seq + 1;
    }
    return next;
}

using krtest::waitFor;

// kProducers threads log numbered records until `halt` is set or log refuses;
// accepted[t] counts what thread t had accepted.
std::vector<std::thread> startProducers(IKRLOGManager* mgr, uint8_t mod, std::atomic<int>* accepted,
                                        const std::atomic<bool>& halt) {
    std::vector<std::thread> producers;
    for (int t = 0; t < kProducers; ++t) {
        accepted[t].store(0);
        producers.emplace_back([=, &halt] {
            for (int s = 0; s < kMaxPerProducer && !halt.load(); ++s) {
                if (!mgr->log(mod, KRLOG_LEVEL_INFO, "f", 1, "t%d s%d", t, s)) break;
                accepted[t].store(s + 1);
            }
        });
    }
    return producers;
}

bool everyProducerAccepted(const std::atomic<int>* accepted, int atLeast) {
    return waitFor([=] {
        for (int t = 0; t < kProducers; ++t)
            if (accepted[t].load() < atLeast) return false;
        return true;
    });
}

TEST_F(WriterTest, RecordsAreWrittenWithoutAStop) {
    // Each log call wakes the writer: a record turns up in the ring on its own.
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(mgr->log(mod, KRLOG_LEVEL_INFO, "f", 1, "t0 s%d", i));
        ASSERT_TRUE(waitFor([&] {
            for (const std::string& t : readNew()) seen.push_back(t);
            return seen.size() == static_cast<size_t>(i + 1);
        })) << "record " << i << " was not written";
    }
    EXPECT_EQ(checkPerThreadPrefix(seen)[0], 3);
}

TEST_F(WriterTest, StopWritesEveryRecordQueuedBeforeIt) {
    const int n = 5000;
    for (int i = 0; i < n; ++i) ASSERT_TRUE(mgr->log(mod, KRLOG_LEVEL_INFO, "f", 1, "t0 s%d", i));
    mgr->stop();
    std::vector<std::string> texts = readNew();
    EXPECT_EQ(texts.size(), static_cast<size_t>(n));
    EXPECT_EQ(checkPerThreadPrefix(texts)[0], n);
}

// Producers are still logging when the main thread decides to stop; it ends
// them first, so every record they had accepted was queued before the stop.
TEST_F(WriterTest, StopAfterBusyProducersWritesAllTheyAccepted) {
    std::atomic<bool> halt{false};
    std::atomic<int> accepted[kProducers];
    std::vector<std::thread> producers = startProducers(mgr.get(), mod, accepted, halt);
    // Let every producer get going, so the writer is busy while they run.
    EXPECT_TRUE(everyProducerAccepted(accepted, 200));
    halt.store(true);
    for (auto& p : producers) p.join();
    mgr->stop();

    std::map<int, int> written = checkPerThreadPrefix(readNew());
    for (int t = 0; t < kProducers; ++t) EXPECT_EQ(written[t], accepted[t].load()) << "thread " << t;
}

// Stop runs while producers log: stop returns, nothing written is duplicated,
// reordered or damaged, and nothing is written that was not accepted.
TEST_F(WriterTest, StopWhileProducersLog) {
    std::atomic<int> accepted[kProducers];
    // Never halted: each ends when log refuses, which is the stop taking effect.
    const std::atomic<bool> never{false};
    std::vector<std::thread> producers = startProducers(mgr.get(), mod, accepted, never);
    EXPECT_TRUE(everyProducerAccepted(accepted, 100));
    mgr->stop();
    EXPECT_FALSE(mgr->log(mod, KRLOG_LEVEL_INFO, "f", 1, "t9 s0"));
    for (auto& p : producers) p.join();

    std::map<int, int> written = checkPerThreadPrefix(readNew());
    for (int t = 0; t < kProducers; ++t) EXPECT_LE(written[t], accepted[t].load()) << "thread " << t;
    EXPECT_EQ(written.count(9), 0u) << "a record refused after stop was written";
}

TEST_F(WriterTest, ConcurrentAndRepeatedStops) {
    const int n = 300;
    for (int i = 0; i < n; ++i) ASSERT_TRUE(mgr->log(mod, KRLOG_LEVEL_INFO, "f", 1, "t0 s%d", i));
    std::atomic<bool> go{false};
    std::atomic<int> returned{0};
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 6; ++i) {
        stoppers.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            mgr->stop();
            returned.fetch_add(1);
        });
    }
    go.store(true);
    for (auto& s : stoppers) s.join();
    EXPECT_EQ(returned.load(), 6);
    mgr->stop(); // once more, after the writer has ended
    EXPECT_FALSE(mgr->log(mod, KRLOG_LEVEL_INFO, "f", 1, "t1 s0"));

    std::vector<std::string> texts = readNew();
    EXPECT_EQ(texts.size(), static_cast<size_t>(n));
    EXPECT_EQ(checkPerThreadPrefix(texts)[0], n);
}

// A message cut by a zero character is an ordinary record of the ring, and
// so are the ones after it.
TEST_F(WriterTest, ZeroEndsAMessageAndTheRingReadsOn) {
    ASSERT_TRUE(mgr->log(mod, KRLOG_LEVEL_INFO, "f", 1, "cut%cgone", 0));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(mgr->log(mod, KRLOG_LEVEL_INFO, "f", 1, "t0 s%d", i));
    mgr->stop();
    EXPECT_EQ(readNew(), (std::vector<std::string>{"cut", "t0 s0", "t0 s1", "t0 s2"}));
}

TEST_F(WriterTest, StopWithNothingLoggedReturns) {
    mgr->stop();
    mgr->stop();
    EXPECT_TRUE(readNew().empty());
    EXPECT_FALSE(mgr->log(mod, KRLOG_LEVEL_FATAL, "f", 1, "t0 s0"));
}

} // namespace

// ---- line appenders, through a real host process ----

namespace {

struct HostRun {
    krtest::ChildResult result;
    std::set<std::string> seconds; // "MM-DD HH:MM:SS" (UTC) of every second the run lasted
};

HostRun runConsoleHost(int appender, const std::vector<std::string>& args) {
    krtest::TempDir dir;
    std::string libDir = krtest::stageLibrary(dir);
    krtest::writeFile(dir.file("KRLogConf.ini"), "[global]\ndefault_appender = " + std::to_string(appender) + "\n");
    std::vector<std::string> argv{krtest::hostPath("console_host")};
    argv.insert(argv.end(), args.begin(), args.end());
    HostRun run;
    const time_t before = time(nullptr);
    run.result = krtest::runProcess(argv, {"LD_LIBRARY_PATH=" + libDir, "TZ=UTC"});
    const time_t after = time(nullptr);
    for (time_t t = before; t <= after; ++t) {
        struct tm parts;
        gmtime_r(&t, &parts);
        char text[32];
        strftime(text, sizeof(text), "%m-%d %H:%M:%S", &parts);
        run.seconds.insert(text);
    }
    return run;
}

const std::regex kStamp("\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d");

// Replaces every time stamp by "<T>", checking that each lies within the run.
std::string maskStamps(const std::string& text, const std::set<std::string>& seconds) {
    std::string masked;
    auto last = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), kStamp), end; it != end; ++it) {
        const std::string stamp = it->str();
        EXPECT_EQ(seconds.count(stamp.substr(0, 14)), 1u) << "time stamp outside the run: " << stamp;
        masked.append(last, text.cbegin() + it->position());
        masked += "<T>";
        last = text.cbegin() + it->position() + it->length();
    }
    masked.append(last, text.cend());
    return masked;
}

// What "console_host levels" logs, with its time stamps masked.
std::string expectedLevelLines(int tid) {
    static const char* const names[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL"};
    char hex[16];
    snprintf(hex, sizeof(hex), "(%.8X)", static_cast<unsigned>(tid));
    std::string out;
    for (const std::string module : {"Plain", "Tid", "FileLine"}) {
        for (int level = 0; level < 6; ++level) {
            const std::string message = "level " + std::to_string(level) + " tid " + std::to_string(tid) + "\n";
            out += std::string("[") + names[level] + " " + module + "] ";
            if (module == "Tid") out += hex;
            out += "<T>: ";
            if (module == "FileLine") out += "(console_host.cpp):77 \r\n";
            out += message;
        }
    }
    return out;
}

int tidIn(const std::string& text) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("tid (\\d+)\n"))) return -1;
    return std::stoi(m[1]);
}

// Checks lines of "console_host threads|noisy T N": each whole, each thread's in order.
// Other lines are allowed only when `allowNoise` and they are the host's own noise lines.
void checkWorkerLines(const std::vector<std::string>& lines, int threads, int perThread, bool allowNoise) {
    const std::regex worker("\\[INFO  Worker\\] \\(([0-9A-F]{8})\\)\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d: "
                            "worker (\\d+) line (\\d+) tid (\\d+) \\.{64}");
    std::map<int, int> next;
    int logged = 0;
    for (const std::string& line : lines) {
        std::smatch m;
        if (!std::regex_match(line, m, worker)) {
            if (!(allowNoise && line == "noise line from the host")) ADD_FAILURE() << "damaged line: " << line;
            continue;
        }
        ++logged;
        EXPECT_EQ(std::stoul(m[1], nullptr, 16), std::stoul(m[4])) << line;
        const int t = std::stoi(m[2]);
        EXPECT_EQ(std::stoi(m[3]), next[t]) << "worker " << t << " out of order";
        next[t] = std::stoi(m[3]) + 1;
    }
    EXPECT_EQ(logged, threads * perThread);
    for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], perThread) << "worker " << t;
}

// The two appenders that write lines, and where their lines go.
struct LineAppender {
    const char* name;
    int appender;
    bool onStdout;
};
const LineAppender kLineAppenders[] = {{"console", 1, true}, {"debug channel", 2, false}};

TEST(LineAppenders, EveryLevelAndSwitchAsDesignedLines) {
    for (const LineAppender& c : kLineAppenders) {
        SCOPED_TRACE(c.name);
        HostRun run = runConsoleHost(c.appender, {"levels"});
        ASSERT_EQ(run.result.exitCode, 0) << run.result.err;
        const std::string& logged = c.onStdout ? run.result.out : run.result.err;
        const std::string& other = c.onStdout ? run.result.err : run.result.out;
        const int tid = tidIn(logged);
        ASSERT_GT(tid, 0) << logged;
        EXPECT_EQ(maskStamps(logged, run.seconds), expectedLevelLines(tid));
        EXPECT_EQ(other, "");
    }
}

TEST(LineAppenders, ConcurrentThreadsGiveWholeOrderedLines) {
    const int threads = 4, perThread = 500;
    for (const LineAppender& c : kLineAppenders) {
        SCOPED_TRACE(c.name);
        HostRun run = runConsoleHost(c.appender, {"threads", std::to_string(threads), std::to_string(perThread)});
        ASSERT_EQ(run.result.exitCode, 0) << run.result.err;
        const std::string& logged = c.onStdout ? run.result.out : run.result.err;
        checkWorkerLines(krtest::lines(logged), threads, perThread, false);
        EXPECT_EQ(c.onStdout ? run.result.err : run.result.out, "");
    }
}

// A zero character ends its message in every line appender, and the record
// after it is whole; %n stores nothing in the host.
TEST(LineAppenders, ZeroEndsAMessageAndTheNextRecordIsWhole) {
    for (const LineAppender& c : kLineAppenders) {
        SCOPED_TRACE(c.name);
        HostRun run = runConsoleHost(c.appender, {"format"});
        ASSERT_EQ(run.result.exitCode, 0) << run.result.err;
        const std::string& logged = c.onStdout ? run.result.out : run.result.err;
        EXPECT_EQ(maskStamps(logged, run.seconds), "[INFO  Plain] <T>: cut[INFO  Plain] <T>: next line\n"
                                                   "[INFO  Plain] <T>: n-test %n end 7\n");
    }
}

// The debug channel writes each line at once: the host's own writes to
// standard error fall between lines, never inside one.
TEST(LineAppenders, DebugChannelLinesSurviveOtherWritersOnStderr) {
    const int threads = 4, perThread = 2000;
    HostRun run = runConsoleHost(2, {"noisy", std::to_string(threads), std::to_string(perThread)});
    ASSERT_EQ(run.result.exitCode, 0);
    checkWorkerLines(krtest::lines(run.result.err), threads, perThread, true);
}

// Console lines reach a pipe while the host still runs, not only at its exit.
TEST(LineAppenders, ConsoleLinesReachAPipePromptly) {
    krtest::TempDir dir;
    std::string libDir = krtest::stageLibrary(dir);
    krtest::writeFile(dir.file("KRLogConf.ini"), "[global]\ndefault_appender = 1\n");
    krtest::Child child =
        krtest::startProcess({krtest::hostPath("console_host"), "hold"}, {"LD_LIBRARY_PATH=" + libDir, "TZ=UTC"});
    ASSERT_GT(child.pid, 0);
    std::string got = krtest::readUntil(child, "held line\n", 60);
    kill(child.pid, SIGKILL);
    krtest::waitProcess(child);
    char area[64];
    snprintf(area, sizeof(area), "/krlogbuffer%06d", static_cast<int>(child.pid));
    shm_unlink(area);
    EXPECT_TRUE(std::regex_search(got, std::regex("\\[FATAL Main\\] (\\([0-9A-F]{8}\\))?\\d\\d-\\d\\d "
                                                  "\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d: held line\n")))
        << got;
}

} // namespace
