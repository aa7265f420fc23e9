// The built krlog command as the tests run it: to its end, or in the background.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace krtest {

inline std::vector<std::string> krlogArgv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{KRLOG_TOOL_FILE};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// krlog with `args` to its end, both streams captured.
inline ChildResult krlog(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                         int timeoutSeconds = 120) {
    return runProcess(krlogArgv(args), env, timeoutSeconds);
}

// Starts krlog with `args`, its stderr written to the file `errPath` and its
// stdout to the file `outPath`, or to a pipe (the Child's outFd) when that is "".
inline Child startKrlog(const std::vector<std::string>& args, const std::string& errPath,
                        const std::string& outPath = "") {
    int out[2] = {-1, -1};
    if (outPath.empty() && pipe2(out, O_CLOEXEC) != 0) return Child{};
    const pid_t pid = fork();
    if (pid == 0) {
        const int toOut = outPath.empty() ? out[1] : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(toOut, 1);
        dup2(err, 2);
        std::vector<std::string> argv = krlogArgv(args);
        std::vector<char*> a;
        for (std::string& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    if (out[1] >= 0) close(out[1]);
    return Child{pid, out[0]};
}

// krlog in the background, stdout to a pipe and stderr to a file; killed at
// the end unless it was waited for.
struct KrlogFollower {
    KrlogFollower(const std::vector<std::string>& args, const std::string& errFile)
        : errPath(errFile), child(startKrlog(args, errFile)) {}
    ~KrlogFollower() {
        if (child.outFd >= 0) {
            kill(child.pid, SIGKILL);
            waitProcess(child, 30);
        }
    }
    KrlogFollower(const KrlogFollower&) = delete;
    KrlogFollower& operator=(const KrlogFollower&) = delete;

    // Reads until `needle` has appeared; everything read is kept in `out`.
    bool readUntil(const std::string& needle) {
        if (contains(out, needle)) return true;
        out += krtest::readUntil(child, needle, 30);
        return contains(out, needle);
    }
    // Sends `sig`, keeps what was written before it and waits for the end.
    int stop(int sig) {
        kill(child.pid, sig);
        out += krtest::readUntil(child, "\x01never\x01", 3);
        return waitProcess(child, 30);
    }
    bool maps(const std::string& path) const {
        return contains(readFile("/proc/" + std::to_string(child.pid) + "/maps"), path);
    }
    // Asleep in the kernel, as a follower is while there is nothing new.
    bool sleeping() const {
        const std::string stat = readFile("/proc/" + std::to_string(child.pid) + "/stat");
        const size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
    }
    std::string err() const { return readFile(errPath); }

    std::string errPath;
    Child child;
    std::string out;
};

} // namespace krtest
