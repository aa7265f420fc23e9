// The system services of the krlog command beyond the library: time, waits,
// stop requests, the terminal, regular expressions and names of paths. One
// implementation per system (posix/, win32/); the rest of the command is
// written against this header only.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

namespace krsys {

// The local calendar time of t; false when the system cannot give one.
bool localTime(time_t t, struct tm* out);
// Seconds east of UTC that local time is at t (DST included).
long utcOffsetSeconds(time_t t);
// The wall clock now: seconds since 1970 and the milliseconds past them.
void wallClock(time_t* seconds, unsigned* millis);
// A monotonic clock in milliseconds.
int64_t monotonicMs();
// Waits ms milliseconds; a stop request may end the wait sooner.
void sleepMs(long ms);

// From now on a stop request (Ctrl-C, and on POSIX SIGINT and SIGTERM) only
// sets a flag that stopRequested() reads. interruptWaits: a request also ends
// a sleepMs under way; otherwise interrupted calls carry on.
void catchStopRequests(bool interruptWaits);
bool stopRequested();
// Writing into a closed pipe fails with an error instead of ending the process.
void ignoreBrokenPipe();

// Standard output is a terminal that shows colour escapes.
bool stdoutIsTerminal();

// This machine's name ("" when unknown) and this process's id.
std::string hostName();
uint32_t ownProcessId();

// A process's executable path as the system shows it in full (not only the
// short name of a process whose path is hidden).
bool isFullExecutablePath(const std::string& path);
// The file name of a path: after its last separator.
std::string fileNameOf(const std::string& path);

// The words of the help texts that name this system's things.
struct HelpWords {
    const char* areaPlace;    // where the log areas are: "/dev/shm"
    const char* stopsTail;    // what ends a follower: "SIGINT or SIGTERM"
    const char* stopsCollect; // the same in collect's help: "SIGTERM or SIGINT"
    const char* library;      // the library's file: "libkrlog.so"
};
const HelpWords& helpWords();

// Does `name`, as a user gives it, name the program whose file name is
// `fileName`? The same bytes on POSIX; on Windows any case, ".exe" optional.
bool namesProgram(const std::string& name, const std::string& fileName);

// Makes the file `path` new with `text` in it, readable and writable by its
// owner only, never through a link planted under that name, and on disk
// before it returns true; false with the reason in *why.
bool writeNewPrivateFile(const std::string& path, const std::string& text, std::string* why);
// Puts the file `from` in the place of `to` in one step (whatever was at
// `to` goes, a link included, not what it points at); false with *why.
bool replaceFile(const std::string& from, const std::string& to, std::string* why);

// Runs `work` on a thread of its own that nobody waits for.
void runDetached(std::function<void()> work);

// The longest path of a local datagram socket, 0 where there are none.
size_t localSocketPathLimit();

// A POSIX extended regular expression, as grep -E reads it.
class ExtendedRegex {
public:
    ExtendedRegex();
    ~ExtendedRegex();
    ExtendedRegex(const ExtendedRegex&) = delete;
    ExtendedRegex& operator=(const ExtendedRegex&) = delete;

    // False with the reason in *why for a malformed expression, which leaves
    // the expression compiled before (if any) in place.
    bool compile(const std::string& expression, std::string* why);
    // The expression matches somewhere in text.
    bool search(const std::string& text) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace krsys
