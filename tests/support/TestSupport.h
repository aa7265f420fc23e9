// Helpers shared by the tests: temporary directories, child processes, names.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "config/KRConfig.h"

namespace krtest {

// Address or thread sanitizer builds (g++ defines __SANITIZE_*__; clang
// answers __has_feature).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
#else
constexpr bool kSanitizerBuild = false;
#endif
// Their runtimes install fault handlers of their own, and ThreadSanitizer
// performs instrumented atomic accesses inside its runtime.
constexpr bool kSanitizerHandlesFaults = kSanitizerBuild;
#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

inline bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// How often `needle` stands in `hay`, overlapping ones too.
inline size_t countOf(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// The lines of `text` without their ends; a last line without one counts too.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
std::vector<std::string> listDir(const std::string& dir);

// An area name no other test of this run uses.
std::string uniqueAreaName(const std::string& tag);

// Settings as loading an empty configuration gives them (sizes in bytes).
KRSettings defaultSettings();

struct ChildResult {
    int exitCode = -1; // -1: killed by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

// Runs argv with extra environment entries ("NAME=value"), capturing both streams.
ChildResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                       int timeoutSeconds = 120);

// Starts argv in the background with stdout to a pipe; returns the pid.
struct Child {
    pid_t pid = -1;
    int outFd = -1;
};
Child startProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
// Reads from the child's stdout until `needle` appears (or timeout); returns what was read.
std::string readUntil(Child& c, const std::string& needle, int timeoutSeconds = 30);
int waitProcess(Child& c, int timeoutSeconds = 60);
// Like startProcess, with the child's stdin a pipe: writes to *inFd reach it.
Child startProcessWithInput(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* inFd);
#ifndef _WIN32
// Like startProcessWithInput, with the child's stderr a pipe too: *errFd reads it.
Child startProcessPiped(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* inFd,
                        int* errFd);
#endif

// A copy of libkrlog.so in `dir`, so a configuration written there is the one it reads.
std::string stageLibrary(const TempDir& dir);

#ifndef _WIN32
// A host beside a staged copy of the library and a configuration `ini` of its
// own, its stdin a pipe: it says "READY" once up and starts its work at "GO".
// Killed at the end unless finished.
class StagedHost {
public:
    StagedHost(const std::string& ini, const std::vector<std::string>& argv);
    ~StagedHost();
    StagedHost(const StagedHost&) = delete;
    StagedHost& operator=(const StagedHost&) = delete;
    void go();
    // Waits for the host's exit; its exit code.
    int finish(int timeoutSeconds);

    TempDir dir;
    Child child;
    int in = -1;
    bool ready = false;
};
#endif

std::string hostPath(const std::string& name);

// Polls `condition` until it holds (true) or `seconds` have passed (false).
bool waitFor(const std::function<bool()>& condition, int seconds = 60);

// Tests that plant, fill or shrink objects in /dev/shm run in a mount
// namespace of their own with its own tmpfs there. The test binary runs the
// current test again inside one: Inside in that copy; Done in the outer run
// once the copy has ended (its failures are reported here); Unavailable when
// no namespace can be made (not root, no unshare), with the reason.
enum class PrivateShm { Inside, Done, Unavailable };
PrivateShm runInPrivateShm(std::string* why);

#define KRTEST_IN_PRIVATE_SHM()                                                    \
    do {                                                                           \
        std::string krtest_why_;                                                   \
        switch (krtest::runInPrivateShm(&krtest_why_)) {                           \
        case krtest::PrivateShm::Inside: break;                                    \
        case krtest::PrivateShm::Done: return;                                     \
        case krtest::PrivateShm::Unavailable: GTEST_SKIP() << krtest_why_; return; \
        }                                                                          \
    } while (0)

// The system's id of the calling thread, asked of the system itself.
uint32_t osThreadId();
// Sets (value non-null) or removes an environment variable of this process.
void setEnv(const char* name, const char* value);

// The UTC calendar time of seconds since 1970 (also past 2038 where time_t has 32 bits).
bool utcCalendar(int64_t seconds, struct tm* out);

// Seconds since 1970 of a UTC calendar time (month and day from 1).
int64_t utc(int year, int month, int day, int hour, int minute, int second);

} // namespace krtest
