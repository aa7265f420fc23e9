// `krlog collect`: where records go (a stream, a file, a datagram socket or
// a TCP peer), how a record reads as a syslog message, and the backlog that
// holds records while the destination is away.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "KRCollectState.h"
#include "KRFleet.h"

// ---- destinations ----

struct CollectDest {
    enum class Kind { Stdout, File, Unix, Udp, Tcp };
    Kind kind = Kind::Stdout;
    std::string text; // as given, for messages
    std::string path; // File, Unix
    std::string host; // Udp, Tcp (without brackets)
    uint16_t port = 0;
};

// "-", "unix:PATH", "udp:HOST:PORT", "tcp:HOST:PORT" ("[v6]:PORT" too), else
// a file name. False with a message for a malformed value.
bool parseCollectDest(const std::string& text, CollectDest* out, std::string* error);

// ---- syslog ----

// RFC 5424 severity of a five-character level field ("INFO "); info for anything else.
int syslogSeverity(const std::string& levelField);

// A header field: printable ASCII 33..126 kept, any other byte "_", at most
// maxLength bytes, "-" when empty.
std::string syslogField(const std::string& bytes, size_t maxLength);

// "<PRI>1 TIME HOST EXE PID MODULE - TEXT", without a line feed; TEXT as
// tail prints it after "] ".
std::string syslogMessage(const FleetRecord& record, const std::string& hostName);

// RFC 6587 octet counting: "LEN SP MSG".
std::string octetFrame(const std::string& message);

// The collector's own WARN record (exe "krlog", module "collect") saying
// what a full backlog could not take; stamped with the local time now.
FleetRecord dropRecord(uint64_t dropped, const std::string& destText, size_t backlog, uint32_t pid);

// ---- backlog ----

// Formatted messages waiting for the destination, oldest first. What a full
// backlog cannot take is counted; once the destination takes messages again
// one drop notice follows what was held.
class CollectBacklog {
public:
    explicit CollectBacklog(size_t capacity) : capacity(capacity) {}

    // False (and counted) when full. `place`: whose record it is, and where
    // its host's reader stood after it.
    bool push(std::string message, const CollectPlace& place = {});
    bool empty() const { return held.empty(); }
    size_t size() const { return held.size(); }
    const std::string& front() const { return held.front().message; }
    const CollectPlace& frontPlace() const { return held.front().place; }
    void pop() { held.pop_front(); }
    uint64_t dropped() const { return droppedCount; }

    // The destination took a message again: when records were dropped, the
    // notice goes behind what is held now (even past the capacity), and the
    // count starts again. Returns the count the notice is for (0: none).
    uint64_t resumed(const std::string& notice);
    // The notice's count without adding it (for building its text first).
    uint64_t pendingDrops() const { return droppedCount; }

private:
    struct Held {
        std::string message;
        CollectPlace place;
    };
    size_t capacity;
    std::deque<Held> held;
    uint64_t droppedCount = 0;
};

// ---- the sending end ----

// A destination's address as the system's resolver gave it.
struct CollectAddress {
    int family = 0;
    int socktype = 0;
    int protocol = 0;
    size_t length = 0;
    alignas(8) unsigned char bytes[128] = {};
};

// The system's resolver for HOST:PORT of udp: and tcp: (it may block for
// seconds); false with the reason in *why.
bool resolveCollectAddress(const CollectDest& dest, CollectAddress* out, std::string* why);

// Resolves away from the reading thread, so that a name server that does not
// answer never stops collect from reading the rings (which would let them
// overrun while the backlog has room). One resolution at a time; its answer
// is kept until forget().
class CollectResolver {
public:
    enum class State { Busy, Done, Failed };
    // Starts a resolution when none is under way or kept; then where it stands.
    State poll(const CollectDest& dest, CollectAddress* out, std::string* why);
    void forget() { job.reset(); }

    // Runs in the resolving thread before the system's resolver (tests).
    static std::function<void(const std::string& host)> testHook;

private:
    struct Job {
        std::atomic<bool> done{false};
        bool ok = false;
        CollectAddress address;
        std::string why;
    };
    std::shared_ptr<Job> job;
};

// One destination (its system code in posix/ and win32/): opens or connects it, sends one message at a time without
// blocking, notices a TCP peer that closed and retries after 0.2 s, doubling
// to 2 s. Stream destinations get each message with a line feed, datagram
// sockets one datagram per message, TCP an octet-counted frame.
class CollectOutput {
public:
    explicit CollectOutput(const CollectDest& dest);
    ~CollectOutput();
    CollectOutput(const CollectOutput&) = delete;
    CollectOutput& operator=(const CollectOutput&) = delete;

    enum class Result {
        Sent,  // the message is the destination's now
        Later, // not now (down, waiting to retry, or full): keep it
    };
    // nowMs: a monotonic clock in milliseconds.
    Result send(const std::string& message, int64_t nowMs);
    // Finishes a frame already started (TCP), waiting at most untilMs.
    void finish(int64_t untilMs);
    // Ready to take a message (open or connected) as far as is known.
    bool up() const { return fd >= 0 && !connecting; }
    // The last reason the destination was unreachable ("" when none).
    const std::string& lastError() const { return error; }
    int64_t retryDelayMs() const { return delayMs; }
    // Standard output was closed by its reader: nothing more can go there.
    bool closedForGood() const { return gone; }

private:
    bool open(int64_t nowMs);
    bool peerClosed();
    // Closes and schedules the next try: 0.2 s after the first failure,
    // doubling to 2 s; a message delivered starts the schedule again.
    void fail(const std::string& why, int64_t nowMs);
    void delivered();
    void closeFd();

    static constexpr int64_t kFirstRetryMs = 200;
    static constexpr int64_t kLongestRetryMs = 2000;

    CollectDest dest;
    CollectResolver resolver;
    int fd = -1; // a descriptor; on Windows a socket for udp: and tcp:
    bool connecting = false;
    bool ownFd = true;
    bool gone = false;
    int64_t nextTryMs = 0;
    int64_t delayMs = kFirstRetryMs;
    std::string error;
    std::string partial;     // the rest of a frame being written (TCP)
    std::string partialFor;  // the message that frame carries
};

int64_t monotonicMs();

// ---- the command ----

struct CollectOptions {
    bool syslog = false; // else JSON
    CollectDest dest;
    const RecordFilter* filter = nullptr;
    size_t backlog = 10000;
    std::string stateFile; // --state; empty: none
};

// Follows every host and forwards its records until SIGTERM or SIGINT;
// returns the exit code.
int runCollect(const CollectOptions& options);
