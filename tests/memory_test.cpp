// Memory: a burst held up by a slow writer is given back once it drains;
// managers and readers that come and go leave no descriptor, mapping, thread
// or heap block behind (the sanitizer build's leak checker sees the heap);
// a small host is clean under valgrind's memcheck.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <thread>

#include "core/CKRLOGManagerImp.h"
#include "platform/KRPlatform.h"
#include "reader/CKRLOGReaderImp.h"
#include "support/TestSupport.h"

extern char** environ;

namespace {

// A child with all three standard streams on pipes.
struct Piped {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;
    std::string errText; // what was read from err so far

    bool start(const std::vector<std::string>& argv, const std::string& libDir) {
        const krtest::Child c = krtest::startProcessPiped(argv, {"LD_LIBRARY_PATH=" + libDir}, &in, &err);
        pid = c.pid;
        out = c.outFd;
        return pid > 0;
    }
    void send(const char* line) {
        if (write(in, line, std::strlen(line)) < 0) {
        }
    }
    // The value of the next "<word> <kB>" line on stderr; -1 on time-out.
    long expect(const std::string& word, int timeoutSeconds = 300) {
        for (int waited = 0; waited < timeoutSeconds * 10;) {
            size_t at = errText.find(word + " ");
            size_t end = at == std::string::npos ? at : errText.find('\n', at);
            if (end != std::string::npos) {
                long v = std::strtol(errText.c_str() + at + word.size() + 1, nullptr, 10);
                errText.erase(0, end + 1);
                return v;
            }
            struct pollfd p{err, POLLIN, 0};
            if (poll(&p, 1, 100) == 0) {
                ++waited;
                continue;
            }
            char buf[512];
            ssize_t n = read(err, buf, sizeof(buf));
            if (n <= 0) return -1;
            errText.append(buf, static_cast<size_t>(n));
        }
        return -1;
    }
    // Reads stdout until `lines` line ends have come; returns how many came.
    long drainLines(long lines, int timeoutSeconds = 300) {
        long seen = 0;
        char buf[65536];
        for (int waited = 0; seen < lines;) {
            struct pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 100) == 0) {
                if (++waited >= timeoutSeconds * 10) break;
                continue;
            }
            ssize_t n = read(out, buf, sizeof(buf));
            if (n <= 0) break;
            for (ssize_t k = 0; k < n; ++k) seen += buf[k] == '\n';
        }
        return seen;
    }
    int finish() {
        if (in >= 0) close(in);
        in = -1;
        int status = 0;
        for (int i = 0; i < 600; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            // Keep its stdout moving, or a late line could block it.
            drainLines(1 << 30, 0);
            usleep(100000);
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            pid = -1;
        }
        close(out);
        close(err);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~Piped() {
        if (pid > 0) finish();
    }
};

std::string areaName(pid_t pid) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "/krlogbuffer%06d", static_cast<int>(pid));
    return buf;
}

// One million records queued behind a writer stuck on a full pipe hold a few
// hundred megabytes; once the pipe is read, that memory must go back.
TEST(MemoryHost, BurstIsGivenBackAfterTheDrain) {
    // A sanitizer's allocator quarantines freed memory: its figures say nothing here.
    if (krtest::kSanitizerBuild) GTEST_SKIP() << "resident size is the sanitizer allocator's";
    constexpr long kBurst = 1000000;
    constexpr long kWarmUp = 20000;
    constexpr long kMarginKb = 32 * 1024;
    krtest::TempDir dir;
    krtest::stageLibrary(dir);
    // Room for the whole burst: this is about giving memory back, not refusing.
    krtest::writeFile(dir.file("KRLogConf.ini"), "[global]\ndefault_appender = 1\nqueue_max_size = 1024\n");
    Piped host;
    ASSERT_TRUE(host.start({krtest::hostPath("memory_host"), "burst", std::to_string(kBurst)}, dir.path()));
    ASSERT_EQ(host.drainLines(kWarmUp), kWarmUp);
    host.send("go\n");
    const long baseline = host.expect("baseline");
    ASSERT_GT(baseline, 0) << host.errText;
    // Stdout is not read now: the writer stalls and the records pile up.
    const long peak = host.expect("peak");
    ASSERT_GT(peak, 0) << host.errText;
    // Each record is a few hundred bytes; the pipe holds only a few hundred lines.
    EXPECT_GT(peak - baseline, 200 * 1024) << "the burst was not held up: baseline " << baseline << " kB, peak "
                                           << peak << " kB";
    ASSERT_EQ(host.drainLines(kBurst), kBurst);
    // The writer frees a record right after writing its line; ask until the
    // figure settles below the bound (generous, in case the host is slow).
    long after = -1;
    for (int i = 0; i < 300; ++i) {
        host.send("m\n");
        after = host.expect("now");
        ASSERT_GT(after, 0) << host.errText;
        if (after <= baseline + kMarginKb) break;
        usleep(100000);
    }
    std::printf("VmRSS: baseline %ld kB, peak %ld kB, after the drain %ld kB\n", baseline, peak, after);
    EXPECT_LE(after, baseline + kMarginKb) << "baseline " << baseline << " kB, peak " << peak << " kB";
    host.send("q\n");
    const pid_t pid = host.pid;
    EXPECT_EQ(host.finish(), 0) << host.errText;
    shm_unlink(areaName(pid).c_str());
}

size_t entriesIn(const std::string& dir) { return krtest::listDir(dir).size(); }

size_t sharedMappings() {
    const std::string maps = krtest::readFile("/proc/self/maps");
    size_t n = 0;
    for (size_t at = maps.find("/dev/shm/"); at != std::string::npos; at = maps.find("/dev/shm/", at + 1)) ++n;
    return n;
}

// Managers of every appender and readers of their areas, made and destroyed
// over and over: nothing of theirs may stay behind. Descriptors, mappings and
// threads are counted here; heap blocks are the leak checker's, in the
// sanitizer build.
TEST(Lifecycle, ManagersAndReadersLeaveNothingBehind) {
    krtest::TempDir logs;
    const size_t fds = entriesIn("/proc/self/fd");
    const size_t threads = entriesIn("/proc/self/task");
    const size_t mappings = sharedMappings();
    for (int cycle = 0; cycle < 20; ++cycle) {
        for (int32_t appender : {int32_t(ShareMem), int32_t(File), int32_t(Console), int32_t(DebugOutput), int32_t(7)}) {
            SCOPED_TRACE(appender);
            KRSettings s = krtest::defaultSettings();
            s.appenderType = appender;
            s.bufferMaxSize = 1 << 20;
            s.logDir = logs.path() + "/";
            auto m = std::make_unique<CKRLOGManagerImp>(s, krtest::uniqueAreaName("mem"));
            m->initialize();
            const std::string platformName =
                m->getSegment() != nullptr ? shmPlatformName(m->getSegment()->getFullName()) : "";
            const uint8_t mod = m->registerModule("Cycle", 0, KRLOG_FLAG_FILE_LINE | KRLOG_FLAG_THREAD_ID);
            // Only the ring and the file keep the records out of the test's own output.
            const bool quiet = appender == ShareMem || appender == File;
            for (int i = 0; quiet && i < 200; ++i)
                EXPECT_TRUE(m->log(mod, KRLOG_LEVEL_ERROR, "c.cpp", i, "cycle %d record %d", cycle, i));
            if (appender == ShareMem) {
                for (int attach = 0; attach < 3; ++attach) {
                    auto r = std::make_unique<CKRLOGReaderImp>();
                    ASSERT_TRUE(r->attachByName(m->getAreaName(), "0", effectiveUserId()));
                    // A second attach replaces the first one's mapping.
                    ASSERT_TRUE(r->attachByName(m->getAreaName(), "0", effectiveUserId()));
                    r->seekToOldest();
                    char buf[300];
                    for (int i = 0; i < 50 && r->readNext(buf, sizeof(buf)); ++i) {
                    }
                }
            }
            // Half the managers are destroyed with records possibly still queued.
            if (cycle % 2 == 0) m->stop();
            m.reset();
            if (!platformName.empty()) shm_unlink(platformName.c_str());
        }
    }
    EXPECT_EQ(entriesIn("/proc/self/fd"), fds);
    // A sanitizer runtime may start a thread of its own meanwhile.
    if (!krtest::kSanitizerBuild) {
        EXPECT_EQ(entriesIn("/proc/self/task"), threads);
    }
    EXPECT_EQ(sharedMappings(), mappings);
}

// valgrind's path on PATH, "" when there is none.
std::string findValgrind() {
    const char* path = std::getenv("PATH");
    std::string p = path == nullptr ? "/usr/bin:/bin" : path;
    for (size_t from = 0; from <= p.size();) {
        size_t to = p.find(':', from);
        if (to == std::string::npos) to = p.size();
        const std::string candidate = p.substr(from, to - from) + "/valgrind";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        from = to + 1;
    }
    return "";
}

TEST(Valgrind, SmallHostHasNoDefiniteLeakNorInvalidAccess) {
    if (krtest::kSanitizerBuild) GTEST_SKIP() << "the hosts of a sanitizer build cannot run under valgrind";
    const std::string valgrind = findValgrind();
    if (valgrind.empty()) GTEST_SKIP() << "valgrind is not installed";
    krtest::TempDir dir;
    krtest::stageLibrary(dir);
    krtest::writeFile(dir.file("KRLogConf.ini"), "[appender]\nbuffer_max_size = 1\n");
    const krtest::ChildResult r = krtest::runProcess(
        {valgrind, "--error-exitcode=1", "--leak-check=full", "--errors-for-leak-kinds=definite",
         "--show-leak-kinds=definite", krtest::hostPath("memory_host"), "small"},
        {"LD_LIBRARY_PATH=" + dir.path()}, 280);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("read 50"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("ERROR SUMMARY: 0 errors"), std::string::npos) << r.err;
}

} // namespace
