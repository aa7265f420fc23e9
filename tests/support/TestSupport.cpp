/*
 * Gives the tests temporary directories, child processes, polling and calendar helpers on POSIX.
 * The start functions and runProcess make close-on-exec pipes, hand the child's ends to spawn and
 * close their own copies of them, so end of file arrives once the child side has closed. For a
 * background child, readUntil takes its stdout piece by piece; waitProcess comes last, since it
 * reaps the process and closes outFd. StagedHost builds on these, and runInPrivateShm uses
 * runProcess to run the current test again in a mount namespace of its own.
 */
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace krtest {

namespace {

// Works depth first, because rmdir takes only empty directories. lstat does not follow a symbolic
// link, so a link to a directory is unlinked itself and its target keeps its contents.
void removeTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        for (const std::string& e : listDir(path)) removeTree(path + "/" + e);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// The result only borrows the strings' memory: `v` must outlive it and stay unchanged. The closing
// null pointer is the end mark execve needs.
std::vector<char*> cstrings(const std::vector<std::string>& v) {
    std::vector<char*> r;
    for (const std::string& s : v) r.push_back(const_cast<char*>(s.c_str()));
    r.push_back(nullptr);
    return r;
}

// Inherited entries whose name appears in `extra` are dropped first, so no name ends up with an
// inherited and a new value. With PATH=/a inherited and PATH=/b in `extra`, only PATH=/b is passed
// on.
std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string key = entry.substr(0, entry.find('='));
        bool overridden = false;
        for (const std::string& x : extra)
            if (x.substr(0, x.find('=')) == key) overridden = true;
        if (!overridden) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Milliseconds of the monotonic clock, so setting the system time does not move a deadline.
int64_t nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

TempDir::TempDir() {
    // A writable array rather than a pointer to a literal, since mkdtemp puts the chosen name over
    // the X's.
    char tmpl[] = "/tmp/krlog-test-XXXXXX";
    char* d = mkdtemp(tmpl);
    if (d == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = d;
}

TempDir::~TempDir() { removeTree(dir); }

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

// A file that cannot be opened reads as an empty string, the same as an empty one. Reading goes on
// to end of file without asking for a size, so it also works for files in /proc that report size
// 0.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The names come in the order readdir gives them, unsorted; a directory that cannot be opened
// gives an empty list.
std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

// The pid separates test processes running at the same time, the counter the calls within one: tag
// "A" in process 1234 gives KRTESTA1234X0, then KRTESTA1234X1.
std::string uniqueAreaName(const std::string& tag) {
    static std::atomic<int> counter{0};
    return "KRTEST" + tag + std::to_string(getpid()) + "X" + std::to_string(counter++);
}

KRSettings defaultSettings() {
    KRSettings s;
    s.bufferMaxSize = 20 << 20;
    s.logFileMaxSize = 50u << 20;
    s.maxDirSize = 500 << 20;
    return s;
}

// Forks and execs argv with the given environment; each fd in `streams` that is
// not -1 becomes the child's stdin, stdout and stderr respectively.
static pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const int streams[3]) {
    // All strings and pointer arrays are built before the fork. The child of a threaded process
    // may find the heap lock held by a thread it does not have, so it must not allocate.
    std::vector<std::string> fullEnv = mergedEnv(env);
    std::vector<char*> a = cstrings(argv);
    std::vector<char*> e = cstrings(fullEnv);
    pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < 3; ++i)
            if (streams[i] >= 0) dup2(streams[i], i);
        execve(a[0], a.data(), e.data());
        // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, which would otherwise run or be written twice.
        _exit(127);
    }
    return pid;
}

Child startProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const int streams[3] = {-1, out[1], -1};
    pid_t pid = spawn(argv, env, streams);
    // While the parent holds this write end, reading out[0] cannot reach end of file, even after
    // the child has died.
    close(out[1]);
    return Child{pid, out[0]};
}

// The caller owns *inFd and closes it; waitProcess closes only outFd. Close-on-exec keeps children
// started later from holding the write end open, which would hide the end of input from this
// child.
Child startProcessWithInput(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* inFd) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const int streams[3] = {in[0], out[1], -1};
    pid_t pid = spawn(argv, env, streams);
    close(in[0]);
    close(out[1]);
    *inFd = in[1];
    return Child{pid, out[0]};
}

Child startProcessPiped(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* inFd,
                        int* errFd) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const int streams[3] = {in[0], out[1], err[1]};
    pid_t pid = spawn(argv, env, streams);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    *inFd = in[1];
    *errFd = err[0];
    return Child{pid, out[0]};
}

// Searches everything read so far, so a needle split between two reads is found. The result may
// run on past the needle, and that text is not seen by the next call. Timeout and end of file look
// alike: the caller has to search the result.
std::string readUntil(Child& c, const std::string& needle, int timeoutSeconds) {
    std::string got;
    const int64_t deadline = nowMs() + timeoutSeconds * 1000;
    while (got.find(needle) == std::string::npos && nowMs() < deadline) {
        struct pollfd p{c.outFd, POLLIN, 0};
        // Short waits of 100 ms let the loop look at the deadline while the child is silent. A
        // closed pipe also wakes poll, and the read then returns 0 and ends the loop.
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = read(c.outFd, buf, sizeof(buf));
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Polls every 10 ms without blocking. Past the deadline the child is killed and then reaped with a
// blocking wait, so it leaves no zombie; a death by signal gives -1.
int waitProcess(Child& c, int timeoutSeconds) {
    const int64_t deadline = nowMs() + timeoutSeconds * 1000;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(c.pid, &status, WNOHANG);
        if (r == c.pid) break;
        if (nowMs() > deadline) {
            kill(c.pid, SIGKILL);
            waitpid(c.pid, &status, 0);
            break;
        }
        usleep(10000);
    }
    if (c.outFd >= 0) close(c.outFd);
    // Marks the child as waited for: KrlogFollower's destructor kills only while outFd is not
    // negative.
    c.outFd = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ChildResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       int timeoutSeconds) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const int streams[3] = {-1, out[1], err[1]};
    pid_t pid = spawn(argv, env, streams);
    close(out[1]);
    close(err[1]);
    ChildResult r;
    const int64_t deadline = nowMs() + timeoutSeconds * 1000;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        // poll skips a negative descriptor, so a stream that has ended no longer wakes the loop.
        // Watching both at once keeps a child from blocking on a full stderr pipe while only
        // stdout is read.
        struct pollfd p[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
        if (nowMs() > deadline) {
            // What was read up to here stays in the result; the wait below then reports signal 9
            // with exitCode still -1.
            kill(pid, SIGKILL);
            break;
        }
        if (poll(p, 2, 100) <= 0) continue;
        char buf[65536];
        for (int i = 0; i < 2; ++i) {
            // A pipe that is closed and empty reports only POLLHUP; reading it returns 0, which
            // marks the stream as ended.
            if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = read(p[i].fd, buf, sizeof(buf));
            if (n <= 0) {
                (i == 0 ? outOpen : errOpen) = false;
                continue;
            }
            (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

std::string stageLibrary(const TempDir& dir) {
    std::string src = KRLOG_LIBRARY_FILE;
    std::string base = src.substr(src.rfind('/') + 1);
    std::string content = readFile(src);
    // The hosts look for the soname.
    for (const std::string& name : {base, std::string("libkrlog.so.1"), std::string("libkrlog.so")})
        writeFile(dir.file(name), content);
    return dir.path();
}

StagedHost::StagedHost(const std::string& ini, const std::vector<std::string>& argv) {
    // The library and its configuration must be in place before the host starts, as
    // LD_LIBRARY_PATH leads it to this directory.
    stageLibrary(dir);
    writeFile(dir.file("KRLogConf.ini"), ini);
    child = startProcessWithInput(argv, {"LD_LIBRARY_PATH=" + dir.path()}, &in);
    ready = readUntil(child, "READY", 30).find("READY") != std::string::npos;
}

StagedHost::~StagedHost() {
    if (in >= 0) close(in);
    // The check matters: kill with pid -1 would signal all processes this user may signal. finish
    // sets -1 once the host has been reaped.
    if (child.pid > 0) {
        kill(child.pid, SIGKILL);
        waitProcess(child, 10);
    }
}

void StagedHost::go() {
    ssize_t n = write(in, "GO\n", 3);
    (void)n;
}

int StagedHost::finish(int timeoutSeconds) {
    const int code = waitProcess(child, timeoutSeconds);
    child.pid = -1;
    return code;
}

// The condition is tested before the clock, so it runs at least once even with `seconds` 0.
bool waitFor(const std::function<bool()>& condition, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string hostPath(const std::string& name) { return std::string(KRLOG_TEST_HOST_DIR) + "/" + name; }

uint32_t osThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

void setEnv(const char* name, const char* value) {
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
}

bool utcCalendar(int64_t seconds, struct tm* out) {
    const time_t t = static_cast<time_t>(seconds);
    return gmtime_r(&t, out) != nullptr;
}

int64_t utc(int year, int month, int day, int hour, int minute, int second) {
    struct tm t {};
    // struct tm counts years from 1900 and months from 0: January 1970 becomes 70 and 0. timegm
    // reads the fields as UTC whatever the time zone.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return static_cast<int64_t>(timegm(&t));
}

PrivateShm runInPrivateShm(std::string* why) {
    // Set only for the inner run below; it stops the copy from starting another copy of itself.
    if (getenv("KRLOG_TEST_PRIVATE_SHM") != nullptr) return PrivateShm::Inside;
    if (geteuid() != 0) {
        *why = "needs root for a mount namespace of its own";
        return PrivateShm::Unavailable;
    }
    if (access("/usr/bin/unshare", X_OK) != 0) {
        *why = "unshare is not installed";
        return PrivateShm::Unavailable;
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
        *why = "cannot find the test program";
        return PrivateShm::Unavailable;
    }
    self[n] = '\0';
    // After -c, the shell takes `self` as $0 and the filter as $1, so neither needs quoting inside
    // the script. exec replaces the shell, which makes the test's exit code the one seen here.
    // Private propagation keeps the new tmpfs out of the outer namespace.
    const ChildResult r = runProcess(
        {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
         "mount -t tmpfs -o size=256m,mode=1777 krlogtest /dev/shm && exec \"$0\" \"$1\"", self, filter},
        {"KRLOG_TEST_PRIVATE_SHM=1"}, 240);
    // Exit code 0 is not enough: a filter that matches no test and a skipped test both exit with
    // 0.
    if (r.exitCode == 0 && r.out.find("[  PASSED  ] 1 test") != std::string::npos) return PrivateShm::Done;
    if (r.exitCode == 0 && r.out.find("[  SKIPPED ]") != std::string::npos) {
        *why = "skipped inside the namespace:\n" + r.out;
        return PrivateShm::Unavailable;
    }
    ADD_FAILURE() << "in its own mount namespace the test " << (r.exitCode < 0 ? "was killed" : "failed") << ":\n"
                  << r.out << r.err;
    return PrivateShm::Done;
}

} // namespace krtest
