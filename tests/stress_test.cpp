// Cross-process stress: real host processes log from many threads while this
// process reads their rings through the public reader interface.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KRLog.h"
#include "hosts/stress_message.h"
#include "platform/KRPlatform.h"
#include "reader/CKRLOGReaderImp.h"
#include "support/TestSupport.h"

namespace {

using namespace krtest;

// The text of a reader line: what follows "] ".
bool lineText(const char* line, std::string* text) {
    const char* end = std::strstr(line, "] ");
    if (line[0] != '[' || end == nullptr) return false;
    *text = end + 2;
    return true;
}

struct Tally {
    std::vector<int> next;      // next expected sequence per thread
    long lines = 0;
    long damaged = 0;
    long outOfOrder = 0;
    long overruns = 0;
    long dropReports = 0; // the host's own reports of calls refused for lack of room
    explicit Tally(int threads) : next(threads, 0) {}

    // Exact mode: every message once, in order. Otherwise: later ones only.
    void take(const char* line, bool exact) {
        std::string text;
        int t = -1, s = -1;
        // A writer that falls behind on a busy machine refuses calls and says so:
        // a gap, which only the exact mode's count of lines takes for a fault.
        if (lineText(line, &text) && text.rfind("log records dropped for lack of room: ", 0) == 0) {
            ++dropReports;
            return;
        }
        if (!lineText(line, &text) || !parseStressMessage(text, &t, &s) || t < 0 ||
            t >= static_cast<int>(next.size())) {
            if (damaged < 5) std::printf("damaged line: %s\n", line);
            ++damaged;
            return;
        }
        ++lines;
        if (exact ? s != next[t] : s < next[t]) ++outOfOrder;
        next[t] = s + 1;
    }
};

class StressHost : public StagedHost {
public:
    StressHost(const std::string& ini, int threads, int per, const char* mode = nullptr)
        : StagedHost(ini, argvOf(threads, per, mode)) {}
    int finish() { return StagedHost::finish(240); }
    bool alive() const { return child.pid > 0 && kill(child.pid, 0) == 0 && !exited(); }
    bool exited() const {
        char path[64];
        snprintf(path, sizeof(path), "/proc/%d/stat", child.pid);
        std::string stat = readFile(path);
        size_t close = stat.rfind(')');
        return stat.empty() || (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
    }

private:
    static std::vector<std::string> argvOf(int threads, int per, const char* mode) {
        std::vector<std::string> argv = {hostPath("stress_host"), std::to_string(threads), std::to_string(per)};
        if (mode != nullptr) argv.push_back(mode);
        return argv;
    }
};

// The host's count of ring wraps (twice the laps), read from its area.
uint32_t wrapsOf(IKRLOGReader* r) {
    const LogControlBlock* cb = reinterpret_cast<const LogControlBlock*>(
        reinterpret_cast<const uint8_t*>(r->getModuleEntry(0)) - offsetof(LogControlBlock, modules));
    // Another process writes it; an aligned volatile read is whole (the
    // packed struct hides the alignment from an atomic builtin).
    return *reinterpret_cast<const volatile uint32_t*>(reinterpret_cast<const uint8_t*>(cb) +
                                                      offsetof(LogControlBlock, wrapSequence));
}

// Reads until the host has ended and nothing new is left. With pauseEvery,
// the reader stands still every so many lines until the host has written the
// ring round twice (or ended), so that it is lapped however fast either runs.
void follow(IKRLOGReader* r, StressHost& host, Tally& tally, bool exact, int pauseEvery) {
    char line[300];
    int idleAfterExit = 0;
    long sincePause = 0;
    for (;;) {
        line[0] = '\0';
        if (!r->readNext(line, sizeof(line))) {
            ++tally.overruns;
            r->seekToOldest();
            continue;
        }
        if (line[0] != '\0') {
            tally.take(line, exact);
            if (pauseEvery > 0 && ++sincePause % pauseEvery == 0) {
                const uint32_t from = wrapsOf(r);
                for (int ms = 0; ms < 5000 && wrapsOf(r) - from < 4 && host.alive(); ++ms)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            continue;
        }
        if (!host.alive() && ++idleAfterExit > 3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(Stress, EightThreadsEveryMessageExactlyOnceInOrder) {
    const int threads = 8, per = 50000;
    // Room for every record even when the writer falls behind (sanitizer builds).
    StressHost host("[global]\nqueue_max_size = 256\n[appender]\nbuffer_max_size = 64\n", threads, per);
    ASSERT_TRUE(host.ready);
    IKRLOGReader* r = IKRLOGReader::getInst();
    ASSERT_TRUE(r->attach(static_cast<uint32_t>(host.child.pid)));
    ASSERT_EQ(r->getRingSize(), (64u << 20) - 3608u);
    r->seekToOldest();
    host.go();
    Tally tally(threads);
    follow(r, host, tally, true, 0);
    EXPECT_EQ(host.finish(), 0);
    EXPECT_EQ(tally.damaged, 0);
    EXPECT_EQ(tally.overruns, 0);
    EXPECT_EQ(tally.outOfOrder, 0);
    EXPECT_EQ(tally.lines, static_cast<long>(threads) * per);
    for (int t = 0; t < threads; ++t) EXPECT_EQ(tally.next[t], per) << "thread " << t;
}

TEST(Stress, SmallRingWithAFollowingReaderRecoversFromOverruns) {
    const int threads = 8, per = 40000;
    StressHost host("[appender]\nbuffer_max_size = 1\n", threads, per);
    ASSERT_TRUE(host.ready);
    IKRLOGReader* r = IKRLOGReader::getInst();
    ASSERT_TRUE(r->attach(static_cast<uint32_t>(host.child.pid)));
    r->seekToOldest();
    host.go();
    Tally tally(threads);
    // The reader pauses now and then, so the host laps it.
    follow(r, host, tally, false, 2000);
    EXPECT_EQ(host.finish(), 0);
    EXPECT_EQ(tally.damaged, 0);
    EXPECT_EQ(tally.outOfOrder, 0);
    EXPECT_GT(tally.overruns, 0);
    EXPECT_GT(tally.lines, 0);
    EXPECT_LT(tally.lines, static_cast<long>(threads) * per);
    // After the last recovery the reader got to the end of the log: it read
    // the newest record of every thread that the ring still holds (threads
    // that finished early may have none left in it).
    Tally inRing(threads);
    r->seekToOldest();
    follow(r, host, inRing, false, 0);
    EXPECT_EQ(inRing.damaged, 0);
    EXPECT_GT(inRing.lines, 0);
    for (int t = 0; t < threads; ++t) {
        if (inRing.next[t] > 0) {
            EXPECT_EQ(tally.next[t], inRing.next[t]) << "thread " << t;
        }
    }
    std::printf("small ring: %ld lines read of %d, %ld overruns recovered\n", tally.lines, threads * per, tally.overruns);
}

TEST(Faults, KilledHostsRingStaysReadableThenIsReclaimed) {
    const int threads = 4, per = 1000000;
    StressHost host("[appender]\nbuffer_max_size = 2\n", threads, per);
    ASSERT_TRUE(host.ready);
    const uint32_t pid = static_cast<uint32_t>(host.child.pid);
    auto reader = std::make_unique<CKRLOGReaderImp>();
    ASSERT_TRUE(reader->attach(pid));
    host.go();
    // Kill it in the middle of logging: once the ring has lapped at least once.
    LogControlBlock* cb = reinterpret_cast<LogControlBlock*>(reinterpret_cast<uint8_t*>(reader->getModuleEntry(0)) -
                                                             offsetof(LogControlBlock, modules));
    for (int i = 0; i < 30000 && loadOffset(&cb->oldestOffset) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kill(host.child.pid, SIGKILL);
    host.finish();

    // Everything the ring held is intact and in order.
    reader->seekToOldest();
    Tally tally(threads);
    char line[300];
    for (;;) {
        line[0] = '\0';
        ASSERT_TRUE(reader->readNext(line, sizeof(line)));
        if (line[0] == '\0') break;
        tally.take(line, false);
    }
    EXPECT_GT(tally.lines, 1000);
    EXPECT_EQ(tally.damaged, 0);
    EXPECT_EQ(tally.outOfOrder, 0);

    char name[64];
    snprintf(name, sizeof(name), "/dev/shm/krlogbuffer%06u", pid);
    struct stat st;
    ASSERT_EQ(stat(name, &st), 0);
    // Still mapped by the reader: not abandoned.
    reclaimAbandonedSegments("krlogbuffer");
    EXPECT_EQ(stat(name, &st), 0);
    reader.reset();
    // The kernel may drop a dead process's lock a moment after it is reaped,
    // and another host starting meanwhile may reclaim it first: wait for it.
    for (int i = 0; i < 200 && stat(name, &st) == 0; ++i) {
        reclaimAbandonedSegments("krlogbuffer");
        if (stat(name, &st) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(stat(name, &st), 0);
}

} // namespace
