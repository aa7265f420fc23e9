// Time, path, directory and process-name helpers of the platform layer.
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/KRPlatform.h"
#include "support/TestSupport.h"

namespace {

// Checks the platform helpers mostly through tables of input and expected output, each row run in
// one loop and named in the failure text. Helpers that report live state, such as the clock,
// thread id, executable name and library directory, are compared with what the system itself
// gives. Directory tests work on real files in temporary directories. The forked child reports
// back through its exit status alone.
constexpr uint64_t kEpoch = 116444736000000000ULL; // 1970-01-01 in 100 ns ticks since 1601

// One conversion: `what` labels the row in a failure, `result` is the return code, the last two
// fields the expected split.
struct TickCase {
    const char* what;
    uint64_t ticks;
    int result;
    int32_t seconds;
    int32_t microseconds;
};

TEST(TimeValueFromTicks, ConvertsTickCounts) {
    // Ticks are 100 ns, so ten make a microsecond and the rest is cut: 15 ticks past the epoch
    // give 1 us, 9999999 give 999999 us and not yet a second. In the last row 2147483648 s is
    // 2^31, which wraps to INT32_MIN in the signed 32-bit field.
    const TickCase cases[] = {
        {"epoch", kEpoch, 0, 0, 0},
        {"1.5 us truncates", kEpoch + 15, 0, 0, 1},
        {"9 ticks stay below 1 us", kEpoch + 9, 0, 0, 0},
        {"one tick short of a second", kEpoch + 9999999, 0, 0, 999999},
        {"one second", kEpoch + 10000000, 0, 1, 0},
        {"2021-01-01 plus 0.25 s", kEpoch + 1609459200ULL * 10000000ULL + 2500000, 0, 1609459200, 250000},
        {"past 2038 keeps the low 32 bits", kEpoch + 2147483648ULL * 10000000ULL, 0, INT32_MIN, 0},
    };
    for (const TickCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from values no row expects, so the epoch row's zeros must really have been
        // written.
        TimeValue tv{-7, -7};
        EXPECT_EQ(timeValueFromTicks(c.ticks, &tv), c.result);
        EXPECT_EQ(tv.seconds, c.seconds);
        EXPECT_EQ(tv.microseconds, c.microseconds);
    }
}

TEST(TimeValueFromTicks, RefusesTimesBeforeTheEpochAndNull) {
    // One tick before the epoch is the nearest refused value; an unsigned subtraction would wrap
    // there to a huge time. The 123 and 456 must survive, as a refused call leaves the output
    // untouched.
    for (uint64_t ticks : {kEpoch - 1, uint64_t{0}}) {
        TimeValue tv{123, 456};
        EXPECT_EQ(timeValueFromTicks(ticks, &tv), -1) << ticks;
        EXPECT_EQ(tv.seconds, 123);
        EXPECT_EQ(tv.microseconds, 456);
    }
    EXPECT_EQ(timeValueFromTicks(kEpoch, nullptr), -1);
    EXPECT_EQ(getCurrentTime(nullptr), -1);
}

TEST(GetCurrentTime, AgreesWithTheSystemClock) {
    // clock_gettime, not time(): glibc's time() reads a coarse clock that can
    // lag a whole second boundary behind the precise one.
    auto now = [] {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec;
    };
    TimeValue tv{0, -1};
    // Whole seconds taken on both sides of the call bracket the result, so a second that turns
    // over in between does no harm.
    const time_t before = now();
    ASSERT_EQ(getCurrentTime(&tv), 0);
    const time_t after = now();
    EXPECT_GE(tv.seconds, static_cast<int32_t>(before));
    EXPECT_LE(tv.seconds, static_cast<int32_t>(after));
    EXPECT_GE(tv.microseconds, 0);
    EXPECT_LT(tv.microseconds, 1000000);
}

TEST(NormalizeDirPath, TurnsBackslashesAndEndsWithSlash) {
    // The path is changed in place. An empty path stays empty, since adding a slash would turn it
    // into the root. Separators are not merged: two backslashes become two slashes, and no third
    // is added.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"c:\\x\\y", "c:/x/y/"}, {"c:/x/", "c:/x/"}, {"", ""},       {"logs", "logs/"},
        {"/", "/"},              {"a\\", "a/"},      {"\\\\", "//"},
    };
    for (const auto& c : cases) {
        std::string p = c.in;
        normalizeDirPath(p);
        EXPECT_EQ(p, c.out) << "input [" << c.in << "]";
    }
}

TEST(IsDirectory, TellsDirectoriesFromOtherPaths) {
    krtest::TempDir tmp;
    krtest::writeFile(tmp.file("plain"), "x");
    ASSERT_EQ(symlink(tmp.path().c_str(), tmp.file("link").c_str()), 0);
    EXPECT_TRUE(isDirectory(tmp.path()));
    EXPECT_TRUE(isDirectory(tmp.path() + "/"));
    EXPECT_TRUE(isDirectory(tmp.file("link"))); // a link to a directory counts, as stat follows it
    EXPECT_FALSE(isDirectory(tmp.file("plain")));
    EXPECT_FALSE(isDirectory(tmp.file("missing")));
    EXPECT_FALSE(isDirectory(""));
}

// makeDirectories works relative to the working directory as well; these
// tests always pass absolute paths under a temporary directory.
class MakeDirectories : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, so no test sees directories left by
    // another.
    krtest::TempDir tmp;
};

TEST_F(MakeDirectories, EmptyPathIsTrueAndCreatesNothing) {
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof(before)), nullptr);
    // An entry wrongly made from the empty path would land in the working directory, so that is an
    // empty one here. It belongs to the whole process, hence it is restored before the result is
    // checked.
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    const bool ok = makeDirectories("");
    ASSERT_EQ(chdir(before), 0);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(krtest::listDir(tmp.path()).empty());
}

TEST_F(MakeDirectories, CreatesEveryLevelOnceWithoutTrailingSeparator) {
    // Mixed separators and no trailing one: both must split levels, and the last level, b, must
    // still be made.
    const std::string target = tmp.path() + "/a\\b";
    std::string caller = target;
    EXPECT_TRUE(makeDirectories(caller));
    EXPECT_EQ(caller, target); // works on its own copy
    EXPECT_TRUE(isDirectory(tmp.file("a")));
    EXPECT_TRUE(isDirectory(tmp.file("a/b")));
    EXPECT_FALSE(isDirectory(tmp.file("a\\b")));

    // Mark the levels: a second call must neither recreate nor fail on them.
    krtest::writeFile(tmp.file("a/b/keep"), "k");
    EXPECT_TRUE(makeDirectories(target));
    EXPECT_EQ(krtest::readFile(tmp.file("a/b/keep")), "k");
    EXPECT_EQ(krtest::listDir(tmp.path()), std::vector<std::string>{"a"});
}

TEST_F(MakeDirectories, FailsAtALevelThatIsAFile) {
    krtest::writeFile(tmp.file("f"), "");
    // Here the file blocks a middle level; in the next call it is the last one, where merely
    // existing is not enough.
    EXPECT_FALSE(makeDirectories(tmp.path() + "/f/sub/"));
    EXPECT_FALSE(makeDirectories(tmp.path() + "/f"));
}

TEST(ExeBaseName, CutsDirectoryAndLastExtension) {
    // Only the last dot of the last component counts: my.app.bin keeps my.app, and the dot in
    // Tools.old is left alone. A name that is all extension, like .exe, comes out empty.
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"/usr/bin/myhost", "myhost"},
        {"/opt/my.app.bin", "my.app"},
        {"/tmp/Tools.old/run", "run"},
        {"/x/.exe", ""},
        {"host.exe", "host"},
        {"/x/y/", ""},
        {"/x/a\\b.c", "a\\b"}, // a backslash is part of a Linux file name
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(exeBaseName(c.path), c.name) << "path [" << c.path << "]";
}

TEST(ExeName, FallsBackToMainLogWithoutAPath) {
    EXPECT_EQ(exeNameFromPath(""), "MainLog");
    EXPECT_EQ(exeNameFromPath("/opt/my.app.bin"), "my.app");
    // This process is the test binary itself.
    EXPECT_EQ(getExeName(), "platform_test");
    const std::string exe = getExePath();
    // Without a slash rfind gives npos, and npos + 1 is 0, so the whole string would be compared.
    EXPECT_EQ(exe.substr(exe.rfind('/') + 1), "platform_test");
}

// Six is a minimum width, not a limit: longer ids keep all their digits.
TEST(ProcessIdString, PadsToSixDigits) {
    const struct {
        uint32_t pid;
        const char* text;
    } cases[] = {
        {4, "000004"}, {0, "000000"}, {123456, "123456"}, {1234567, "1234567"}, {4194304, "4194304"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatProcessId(c.pid), c.text);
    EXPECT_EQ(getProcessIdString(), formatProcessId(static_cast<uint32_t>(getpid())));
}

TEST(CurrentThreadId, IsTheCallingThreadsOwnAlsoInAForkedChild) {
    const uint32_t mine = currentThreadId();
    EXPECT_EQ(mine, static_cast<uint32_t>(syscall(SYS_gettid)));
    uint32_t other = 0;
    // The join makes `other` ready to read. The calling thread is still alive, so the system
    // cannot have given its id to the new one.
    std::thread([&] { other = currentThreadId(); }).join();
    EXPECT_NE(other, mine);
    // The child's one thread is a new one: its records must not name the
    // parent's thread that forked it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit skips the exit handlers and stdio buffers copied from the parent, so the child cannot
    // repeat test output.
    if (child == 0) _exit(currentThreadId() == static_cast<uint32_t>(syscall(SYS_gettid)) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child got its parent's thread id";
    EXPECT_EQ(currentThreadId(), mine);
}

TEST(ModuleDirectory, GivesTheLoadedLibrarysDirectory) {
    void* lib = dlopen(KRLOG_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // An address inside the library is what getModuleDirectory is given to find the file it was
    // loaded from.
    void* sym = dlsym(lib, "getKRLogInst");
    ASSERT_NE(sym, nullptr);
    // Resolves links and relative parts, so the expected path is absolute. The buffer comes from
    // malloc and is freed once copied.
    char* real = realpath(KRLOG_LIBRARY_FILE, nullptr);
    ASSERT_NE(real, nullptr);
    std::string file = real;
    free(real);
    const std::string expected = file.substr(0, file.rfind('/') + 1);
    const std::string dir = getModuleDirectory(sym);
    EXPECT_EQ(dir, expected);
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    // The library is linked never to unload; closing only drops this reference.
    dlclose(lib);

    EXPECT_EQ(getModuleDirectory(nullptr), "");
}

} // namespace
