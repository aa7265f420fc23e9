// The krlog command's system services on POSIX.
#include "KRToolSys.h"

#include <errno.h>
#include <fcntl.h>
#include <regex.h>
#include <string.h>
#include <signal.h>
#include <stdio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <system_error>
#include <thread>

namespace krsys {

namespace {

// The signal handler does nothing but set this flag, whose type can be written there without
// tearing.
volatile sig_atomic_t gStop = 0;
bool gInterruptWaits = false;

void onStop(int) { gStop = 1; }

} // namespace

bool localTime(time_t t, struct tm* out) { return localtime_r(&t, out) != nullptr; }

long utcOffsetSeconds(time_t t) {
    struct tm local{};
    if (localtime_r(&t, &local) == nullptr) return 0;
    return local.tm_gmtoff;
}

void wallClock(time_t* seconds, unsigned* millis) {
    struct timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    *seconds = ts.tv_sec;
    *millis = static_cast<unsigned>(ts.tv_nsec / 1000000);
}

int64_t monotonicMs() {
    struct timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 12 s and 345678901 ns give 12345.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// nanosleep writes the time left back into ts, so a sleep broken by a signal goes on for the rest
// only. A stop request ends it early only if catchStopRequests was told to interrupt waits.
void sleepMs(long ms) {
    struct timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
        if (errno != EINTR || (gInterruptWaits && gStop != 0)) return;
    }
}

void catchStopRequests(bool interruptWaits) {
    gInterruptWaits = interruptWaits;
    struct sigaction sa{};
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART a blocked read or write returns EINTR on a stop signal, so its caller can
    // look at stopRequested; with it, the call goes on.
    sa.sa_flags = interruptWaits ? 0 : SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool stopRequested() { return gStop != 0; }

void ignoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

bool stdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

std::string hostName() {
    // The zeroed last byte is kept out of the call, as a name cut short may come without its end.
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0) return "";
    return name;
}

uint32_t ownProcessId() { return static_cast<uint32_t>(getpid()); }

bool isFullExecutablePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string fileNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const HelpWords& helpWords() {
    static const HelpWords words{"/dev/shm", "SIGINT or SIGTERM", "SIGTERM or SIGINT", "libkrlog.so"};
    return words;
}

bool namesProgram(const std::string& name, const std::string& fileName) { return name == fileName; }

size_t localSocketPathLimit() { return sizeof(sockaddr_un::sun_path); }

struct ExtendedRegex::Impl {
    explicit Impl(const regex_t& r) : compiled(r) {}
    ~Impl() { regfree(&compiled); }
    regex_t compiled;
};

ExtendedRegex::ExtendedRegex() = default;
ExtendedRegex::~ExtendedRegex() = default;

// If the expression does not compile, the one compiled before stays in use.
bool ExtendedRegex::compile(const std::string& expression, std::string* why) {
    regex_t compiled;
    const int rc = regcomp(&compiled, expression.c_str(), REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
        char text[256];
        regerror(rc, &compiled, text, sizeof(text));
        *why = text;
        return false;
    }
    // What regcomp allocated now belongs to Impl, whose destructor frees it; a regfree of the
    // local here would free it twice.
    impl = std::make_unique<Impl>(compiled);
    return true;
}

bool ExtendedRegex::search(const std::string& text) const {
    return impl != nullptr && regexec(&impl->compiled, text.c_str(), 0, nullptr, 0) == 0;
}

bool writeNewPrivateFile(const std::string& path, const std::string& text, std::string* why) {
    // O_EXCL makes this fail when the name already exists, even as a link, so nothing is
    // overwritten.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // The error text is taken before close, which may change errno. A write of 0 bytes sets no
        // errno, hence EIO.
        if (n <= 0) {
            *why = strerror(n < 0 ? errno : EIO);
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // Waits until the text is on the disk, so that a rename afterwards does not put an unwritten
    // file in place.
    if (fsync(fd) != 0) {
        *why = strerror(errno);
        close(fd);
        return false;
    }
    if (close(fd) != 0) {
        *why = strerror(errno);
        return false;
    }
    return true;
}

bool replaceFile(const std::string& from, const std::string& to, std::string* why) {
    // rename swaps the name in one step: readers of `to` see the old file or the new one. Both
    // must be on the same file system.
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    *why = strerror(errno);
    return false;
}

// The work may outlive the caller or run within this very call, so it must own what it uses, and
// the caller must hold no lock that it takes.
void runDetached(std::function<void()> work) {
    try {
        // A copy: when no thread can be made, `work` is still whole here.
        std::thread(work).detach();
    } catch (const std::system_error&) {
        // No thread to be had: run it here, late rather than never.
        work();
    }
}

} // namespace krsys
