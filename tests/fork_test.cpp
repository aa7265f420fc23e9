// A host that forks without exec: the child logs through its own area,
// queue and writer with the module table of the fork; nothing of the
// parent's is written twice or lost; a child that only execs, or never logs,
// makes nothing. Runs in a private mount namespace (own /dev/shm).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "KRLog.h"
#include "reader/CKRLOGReaderImp.h"
#include "support/TestSupport.h"

// ThreadSanitizer's runtime does not support the child of a process with
// threads going on with threads or allocations of its own: it ends such a
// child, or the child hangs in the runtime's allocator.
#define SKIP_UNDER_THREAD_SANITIZER()                                                     \
    if (krtest::kUnderThreadSanitizer)                                                     \
    GTEST_SKIP() << "ThreadSanitizer cannot run the child of a fork of a process with threads"

namespace {

struct ForkRun {
    krtest::TempDir dir;
    std::string control;
    krtest::Child child;

    ForkRun(const std::string& config, const std::string& mode, bool wait = false, bool childOut = false) {
        krtest::stageLibrary(dir);
        krtest::writeFile(dir.file("KRLogConf.ini"), config);
        control = dir.file("control");
        // A leak checker in a forked child finds the parent's threads gone
        // and takes what only they referenced for leaks: not this test's concern.
        std::vector<std::string> env = {"LD_LIBRARY_PATH=" + dir.path(), "ASAN_OPTIONS=detect_leaks=0"};
        if (wait) env.push_back("WAIT=1");
        if (childOut) env.push_back("CHILD_OUT=" + dir.file("child.out"));
        child = krtest::startProcess({krtest::hostPath("fork_host"), mode, control}, env);
    }
    // The number after `key` in the control file, once it is there; -1 if it never comes.
    long value(const std::string& key, int seconds = 30) {
        long v = -1;
        krtest::waitFor(
            [&] {
                std::istringstream in(krtest::readFile(control));
                std::string k;
                long n = 0;
                while (in >> k >> n)
                    if (k == key) v = n;
                return v >= 0;
            },
            seconds);
        return v;
    }
};

// How often each message occurs among console lines ("[INFO  Net] MM-DD hh:mm:ss.mmm: text").
std::map<std::string, int> countLines(const std::string& text) {
    std::map<std::string, int> n;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t close = line.find(']');
        const size_t at = close == std::string::npos ? close : line.find(": ", close);
        ++n[at == std::string::npos ? line : line.substr(at + 2)];
    }
    return n;
}

// The texts a fresh reader reads from the area of pid, oldest first.
std::vector<std::string> ringTexts(uint32_t pid, std::string* secondModule = nullptr) {
    std::vector<std::string> texts;
    CKRLOGReaderImp r;
    if (!r.attach(pid)) return texts;
    if (secondModule != nullptr && r.getModuleEntry(1) != nullptr) *secondModule = r.getModuleEntry(1)->name;
    r.seekToOldest();
    for (int i = 0; i < 5000; ++i) {
        char buf[400];
        buf[0] = 0;
        if (!r.readNext(buf, sizeof(buf)) || buf[0] == 0) break;
        const char* text = std::strstr(buf, "] ");
        texts.push_back(text == nullptr ? buf : text + 2);
    }
    return texts;
}

std::vector<std::string> numbered(const char* who, int count) {
    std::vector<std::string> v;
    for (int i = 0; i < count; ++i) {
        char t[32];
        std::snprintf(t, sizeof(t), "%s %04d\n", who, i);
        v.push_back(t);
    }
    return v;
}

bool areaNamedAfter(long pid) {
    char p[64];
    std::snprintf(p, sizeof(p), "/dev/shm/krlogbuffer%06ld", pid);
    struct stat st;
    return lstat(p, &st) == 0;
}

int threadsOf(long pid) { return static_cast<int>(krtest::listDir("/proc/" + std::to_string(pid) + "/task").size()); }

} // namespace

// The child's standard output goes to a file of its own from the fork on:
// each process's console holds its own lines, each once, and nothing the
// parent's writer had buffered at the fork shows up in the child's.
TEST(Fork, ConsoleLinesOfParentAndChildEachOnce) {
    SKIP_UNDER_THREAD_SANITIZER();
    KRTEST_IN_PRIVATE_SHM();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ForkRun run("[global]\ndefault_appender = 1\n", "burst", false, true);
        std::string out = krtest::readUntil(run.child, "parent 0999\n", 60);
        out += krtest::readUntil(run.child, "\x01", 1); // whatever follows, until the host ends
        EXPECT_EQ(krtest::waitProcess(run.child), 0);
        EXPECT_EQ(run.value("STATUS"), 0) << "the child exits normally";
        std::map<std::string, int> parent = countLines(out);
        std::map<std::string, int> child = countLines(krtest::readFile(run.dir.file("child.out")));
        for (const std::string& t : numbered("parent", 1000)) {
            EXPECT_EQ(parent[t.substr(0, t.size() - 1)], 1) << t;
            EXPECT_EQ(child.count(t.substr(0, t.size() - 1)), 0u) << t << " written again by the child";
        }
        for (const std::string& t : numbered("child", 500)) EXPECT_EQ(child[t.substr(0, t.size() - 1)], 1) << t;
        EXPECT_EQ(child.size(), 500u);
    }
}

TEST(Fork, RingOfTheChildIsItsOwn) {
    SKIP_UNDER_THREAD_SANITIZER();
    KRTEST_IN_PRIVATE_SHM();
    ForkRun run("[global]\n[appender]\nbuffer_max_size = 1\n", "burst");
    EXPECT_EQ(krtest::waitProcess(run.child), 0);
    EXPECT_EQ(run.value("STATUS"), 0);
    const long child = run.value("CHILD");
    ASSERT_GT(child, 0);
    // Both ended without stop: their areas stay for reading.
    std::vector<std::string> parentTexts = ringTexts(static_cast<uint32_t>(run.child.pid));
    EXPECT_EQ(parentTexts, numbered("parent", 1000)) << "the parent's records, once each, none of the child's";
    std::string module;
    std::vector<std::string> childTexts = ringTexts(static_cast<uint32_t>(child), &module);
    EXPECT_EQ(childTexts, numbered("child", 500)) << "the child's own records only";
    EXPECT_EQ(module, "Net") << "the module table of the fork";
}

TEST(Fork, LevelOfTheChildSparesTheParent) {
    SKIP_UNDER_THREAD_SANITIZER();
    KRTEST_IN_PRIVATE_SHM();
    ForkRun run("[global]\n[appender]\nbuffer_max_size = 1\n", "burst", true);
    const long child = run.value("LOGGED") > 0 ? run.value("CHILD") : -1;
    ASSERT_GT(child, 0);
    krtest::ChildResult set = krtest::runProcess({KRLOG_TOOL_FILE, "level", std::to_string(child), "Net", "debug"});
    EXPECT_EQ(set.exitCode, 0) << set.err;
    krtest::ChildResult mine = krtest::runProcess({KRLOG_TOOL_FILE, "modules", std::to_string(child)});
    krtest::ChildResult parents = krtest::runProcess({KRLOG_TOOL_FILE, "modules", std::to_string(run.child.pid)});
    EXPECT_NE(mine.out.find("Net        debug"), std::string::npos) << mine.out;
    EXPECT_NE(parents.out.find("Net        info"), std::string::npos) << parents.out;
    // The child's logging statements follow its own table, not the parent's.
    kill(static_cast<pid_t>(child), SIGUSR1);
    ASSERT_EQ(run.value("DEBUGGED"), 1);
    EXPECT_TRUE(krtest::waitFor(
        [&] {
            const std::vector<std::string> texts = ringTexts(static_cast<uint32_t>(child));
            return !texts.empty() && texts.back() == "child debug\n";
        },
        10))
        << "the child's DEBUG record is not in its ring";
    kill(static_cast<pid_t>(child), SIGUSR1);
    EXPECT_EQ(krtest::waitProcess(run.child), 0);
}

TEST(Fork, ChildThatExecsOrNeverLogsMakesNothing) {
    SKIP_UNDER_THREAD_SANITIZER();
    KRTEST_IN_PRIVATE_SHM();
    {
        ForkRun run("[global]\n", "idle");
        const long child = run.value("CHILD");
        ASSERT_GT(child, 0);
        EXPECT_EQ(threadsOf(child), 1) << "no writer thread in a child that does not log";
        EXPECT_FALSE(areaNamedAfter(child));
        kill(static_cast<pid_t>(child), SIGUSR1);
        EXPECT_EQ(krtest::waitProcess(run.child), 0);
        EXPECT_EQ(run.value("STATUS"), 0);
    }
    // The idle run's host ended without stop: its area stays; clear the namespace.
    for (const std::string& n : krtest::listDir("/dev/shm")) unlink(("/dev/shm/" + n).c_str());
    {
        ForkRun run("[global]\n", "exec");
        EXPECT_EQ(krtest::waitProcess(run.child), 0);
        EXPECT_EQ(run.value("STATUS"), 0);
        // Only the parent's area: nothing for the exec'ing child.
        int areas = 0;
        for (const std::string& n : krtest::listDir("/dev/shm"))
            if (n.rfind("krlogbuffer", 0) == 0) ++areas;
        EXPECT_EQ(areas, 1);
    }
}
