// `krlog collect`'s destinations, syslog form and backlog.
#include "KRCollect.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "KRToolSys.h"
#include "KRToolText.h"

namespace {

// Splits HOST:PORT, with brackets required around an IPv6 address. "[::1]:514" has its "]" at
// index 4, so the host is "::1" and the port text starts at index 6.
bool parseHostPort(const std::string& rest, CollectDest* out, std::string* error) {
    std::string host, port;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            *error = "HOST:PORT expected";
            return false;
        }
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        const size_t colon = rest.rfind(':');
        if (colon == std::string::npos) {
            *error = "HOST:PORT expected";
            return false;
        }
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        // The split is at the last colon, so "::1:514" would pass for host "::1" with port 514. A
        // colon left in the host shows the address came without brackets, and it is refused rather
        // than guessed at.
        if (host.find(':') != std::string::npos) {
            *error = "an IPv6 address goes in brackets: [ADDRESS]:PORT";
            return false;
        }
    }
    if (host.empty()) {
        *error = "no host";
        return false;
    }
    unsigned long long n = 0;
    // The limit of 65535 makes the later cast to uint16_t lossless; zero needs a test of its own.
    if (!parseUnsigned(port, 65535, &n) || n == 0) {
        *error = "the port is a number 1..65535";
        return false;
    }
    // Host and port are stored only after every check, so a failure leaves *out as it was.
    out->host = host;
    out->port = static_cast<uint16_t>(n);
    return true;
}

// compare clamps the length to what s has, so a text shorter than the prefix is simply unequal.
bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

std::string trimmedLevelField(const std::string& field) {
    size_t end = field.size();
    while (end > 0 && field[end - 1] == ' ') --end;
    return field.substr(0, end);
}

} // namespace

int64_t monotonicMs() { return krsys::monotonicMs(); }

// Builds the result in a local and copies it out only on success. The forms are tried in order and
// a file name is what remains, so a file called "-" has to be given as "./-".
bool parseCollectDest(const std::string& text, CollectDest* out, std::string* error) {
    CollectDest d;
    d.text = text;
    std::string why;
    if (text.empty()) {
        why = "empty";
    } else if (text == "-") {
        d.kind = CollectDest::Kind::Stdout;
    } else if (startsWith(text, "unix:")) {
        d.kind = CollectDest::Kind::Unix;
        d.path = text.substr(5);
        const size_t limit = krsys::localSocketPathLimit();
        // Returns with its own message because the general one below would suggest unix: again.
        if (limit == 0) {
            *error = "'" + escapeForeign(text) +
                     "': this system has no local datagram sockets (use -, FILE, udp:HOST:PORT or tcp:HOST:PORT)";
            return false;
        }
        if (d.path.empty()) why = "no socket path";
        else if (d.path.size() >= limit) why = "the socket path is too long";
    } else if (startsWith(text, "udp:") || startsWith(text, "tcp:")) {
        d.kind = text[0] == 'u' ? CollectDest::Kind::Udp : CollectDest::Kind::Tcp;
        // The result can be ignored: each failure fills why, which is tested below.
        parseHostPort(text.substr(4), &d, &why);
    } else {
        d.kind = CollectDest::Kind::File;
        d.path = text;
    }
    if (!why.empty()) {
        *error = "malformed destination '" + escapeForeign(text) + "': " + why +
                 " (use -, FILE, unix:PATH, udp:HOST:PORT or tcp:HOST:PORT)";
        return false;
    }
    *out = d;
    return true;
}

int syslogSeverity(const std::string& levelField) {
    const std::string level = trimmedLevelField(levelField);
    if (level == "TRACE" || level == "DEBUG") return 7;
    if (level == "WARN") return 4;
    if (level == "ERROR") return 3;
    if (level == "FATAL") return 2;
    return 6;
}

// Cuts first and then replaces byte for byte, so the result never outgrows maxLength. Blanks must
// go because they separate the header fields; a two-byte UTF-8 character becomes "__".
std::string syslogField(const std::string& bytes, size_t maxLength) {
    std::string out = bytes.substr(0, maxLength);
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 33 || u > 126) c = '_';
    }
    return out.empty() ? "-" : out;
}

std::string syslogMessage(const FleetRecord& record, const std::string& hostName) {
    // Facility 1 (user-level messages).
    const int severity = record.parsed ? syslogSeverity(record.line.levelField) : 6;
    // Appended piece by piece: "x" + a temporary string trips a false
    // -Wrestrict of GCC 12 in optimised builds.
    std::string out = "<";
    // The priority is facility times 8 plus severity: a WARN record gives <12>, an INFO record or
    // an unparsed one <14>.
    out += std::to_string(8 + severity);
    out += ">1 ";
    out += record.parsed ? isoLocalTime(record.line) : "-";
    // The order is fixed by the syslog header: host, program, process id, message id. The lengths
    // are the format's limits for each. An unparsed record has no module, so "-" stands in.
    for (const std::string& field : {syslogField(hostName, 255), syslogField(record.exe, 48),
                                     syslogField(std::to_string(record.pid), 128),
                                     record.parsed ? syslogField(record.line.module, 32) : std::string("-")}) {
        out += ' ';
        out += field;
    }
    // This "-" is the empty structured data that has to stand between header and text.
    out += " - ";
    out += recordBody(record.parsed ? record.line.text : record.readerLine);
    return out;
}

// The length counts bytes, not characters, and leaves out itself and the blank: "hello" becomes "5
// hello".
std::string octetFrame(const std::string& message) { return std::to_string(message.size()) + " " + message; }

// Fills both the parsed fields and readerLine, so that the notice can pass through the same
// formatting as a host's record.
FleetRecord dropRecord(uint64_t dropped, const std::string& destText, size_t backlog, uint32_t pid) {
    time_t seconds = 0;
    unsigned millis = 0;
    krsys::wallClock(&seconds, &millis);
    struct tm t{};
    krsys::localTime(seconds, &t);
    FleetRecord r;
    r.pid = pid;
    r.exe = "krlog";
    r.parsed = true;
    r.line.levelField = "WARN ";
    r.line.module = "collect";
    // tm_mon counts from 0, the record's month from 1.
    r.line.month = static_cast<unsigned>(t.tm_mon + 1);
    r.line.day = static_cast<unsigned>(t.tm_mday);
    r.line.hour = static_cast<unsigned>(t.tm_hour);
    r.line.minute = static_cast<unsigned>(t.tm_min);
    r.line.second = static_cast<unsigned>(t.tm_sec);
    r.line.millis = millis;
    r.line.text = "dropped " + std::to_string(dropped) + " records while " + destText +
                  " was unreachable (backlog of " + std::to_string(backlog) + " records full)";
    // Must agree with the fields set above. The second blank after WARN is the separator behind
    // the padded five-character level. The prefix takes 35 characters, well within the buffer.
    char stamp[64];
    std::snprintf(stamp, sizeof(stamp), "[WARN  collect %02u-%02u %02u:%02u:%02u.%03u] ", r.line.month, r.line.day,
                  r.line.hour, r.line.minute, r.line.second, r.line.millis);
    r.readerLine = stamp + r.line.text;
    return r;
}

// ---- backlog ----

bool CollectBacklog::push(std::string message, const CollectPlace& place) {
    // A full backlog refuses the new message and keeps the older ones. The test is >= because a
    // notice may exceed the capacity: with capacity 3 and 4 held, two must leave before one is
    // taken.
    if (held.size() >= capacity) {
        ++droppedCount;
        return false;
    }
    held.push_back(Held{std::move(message), place});
    return true;
}

// The notice skips the capacity test, since it would otherwise be refused by the very backlog it
// reports on. It carries a default place because it was read from no host's ring. Clearing the
// count keeps the next notice from reporting the same drops.
uint64_t CollectBacklog::resumed(const std::string& notice) {
    const uint64_t n = droppedCount;
    if (n == 0) return 0;
    held.push_back(Held{notice, CollectPlace{}});
    droppedCount = 0;
    return n;
}

// ---- the sending end: what every system shares ----

std::function<void(const std::string& host)> CollectResolver::testHook;

// Never waits: the first call starts a thread and later calls look at its job. While Busy, *out
// and *why are untouched. A finished answer, even a failed one, is returned again until forget().
CollectResolver::State CollectResolver::poll(const CollectDest& dest, CollectAddress* out, std::string* why) {
    if (!job) {
        job = std::make_shared<Job>();
        // The thread keeps the job alive: a collect that ends or forgets it
        // meanwhile does not wait for a name server.
        krsys::runDetached([j = job, d = dest] {
            if (testHook) testHook(d.host);
            j->ok = resolveCollectAddress(d, &j->address, &j->why);
            // Must come last: the release store pairs with the acquire load in poll, which makes
            // ok, address and why visible to the polling thread once done reads true.
            j->done.store(true, std::memory_order_release);
        });
    }
    if (!job->done.load(std::memory_order_acquire)) return State::Busy;
    *out = job->address;
    *why = job->why;
    return job->ok ? State::Done : State::Failed;
}

void CollectOutput::fail(const std::string& why, int64_t nowMs) {
    error = why;
    // The next try asks the resolver again: the name may lead elsewhere now.
    resolver.forget();
    closeFd();
    // Uses the delay before it is doubled, so repeated failures wait 200, 400, 800, 1600 and then
    // 2000 ms; 3200 is cut to the limit.
    nextTryMs = nowMs + delayMs;
    delayMs = delayMs * 2 > kLongestRetryMs ? kLongestRetryMs : delayMs * 2;
}

// Clearing the error matters to runCollect, which reports the destination unreachable only when
// there is an error text.
void CollectOutput::delivered() {
    delayMs = kFirstRetryMs;
    error.clear();
}
