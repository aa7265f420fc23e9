// `krlog collect`'s destinations, syslog form and backlog.
#include "KRCollect.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "KRToolText.h"

namespace {

constexpr int64_t kFirstRetryMs = 200;
constexpr int64_t kLongestRetryMs = 2000;
// A TCP connect that has not completed by then counts as failed.
constexpr int64_t kConnectTimeoutMs = 3000;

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
    if (!parseUnsigned(port, 65535, &n) || n == 0) {
        *error = "the port is a number 1..65535";
        return false;
    }
    out->host = host;
    out->port = static_cast<uint16_t>(n);
    return true;
}

bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

std::string trimmedLevelField(const std::string& field) {
    size_t end = field.size();
    while (end > 0 && field[end - 1] == ' ') --end;
    return field.substr(0, end);
}

} // namespace

int64_t monotonicMs() {
    struct timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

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
        if (d.path.empty()) why = "no socket path";
        else if (d.path.size() >= sizeof(sockaddr_un::sun_path)) why = "the socket path is too long";
    } else if (startsWith(text, "udp:") || startsWith(text, "tcp:")) {
        d.kind = text[0] == 'u' ? CollectDest::Kind::Udp : CollectDest::Kind::Tcp;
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
    std::string out = "<" + std::to_string(8 + severity) + ">1 ";
    out += record.parsed ? isoLocalTime(record.line) : "-";
    out += " " + syslogField(hostName, 255);
    out += " " + syslogField(record.exe, 48);
    out += " " + syslogField(std::to_string(record.pid), 128);
    out += " " + (record.parsed ? syslogField(record.line.module, 32) : std::string("-"));
    out += " - ";
    out += recordBody(record.parsed ? record.line.text : record.readerLine);
    return out;
}

std::string octetFrame(const std::string& message) { return std::to_string(message.size()) + " " + message; }

FleetRecord dropRecord(uint64_t dropped, const std::string& destText, size_t backlog, uint32_t pid) {
    struct timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm t{};
    localtime_r(&ts.tv_sec, &t);
    FleetRecord r;
    r.pid = pid;
    r.exe = "krlog";
    r.parsed = true;
    r.line.levelField = "WARN ";
    r.line.module = "collect";
    r.line.month = static_cast<unsigned>(t.tm_mon + 1);
    r.line.day = static_cast<unsigned>(t.tm_mday);
    r.line.hour = static_cast<unsigned>(t.tm_hour);
    r.line.minute = static_cast<unsigned>(t.tm_min);
    r.line.second = static_cast<unsigned>(t.tm_sec);
    r.line.millis = static_cast<unsigned>(ts.tv_nsec / 1000000);
    r.line.text = "dropped " + std::to_string(dropped) + " records while " + destText +
                  " was unreachable (backlog of " + std::to_string(backlog) + " records full)";
    char stamp[64];
    std::snprintf(stamp, sizeof(stamp), "[WARN  collect %02u-%02u %02u:%02u:%02u.%03u] ", r.line.month, r.line.day,
                  r.line.hour, r.line.minute, r.line.second, r.line.millis);
    r.readerLine = stamp + r.line.text;
    return r;
}

// ---- backlog ----

bool CollectBacklog::push(std::string message, const CollectPlace& place) {
    if (held.size() >= capacity) {
        ++droppedCount;
        return false;
    }
    held.push_back(Held{std::move(message), place});
    return true;
}

uint64_t CollectBacklog::resumed(const std::string& notice) {
    const uint64_t n = droppedCount;
    if (n == 0) return 0;
    held.push_back(Held{notice, CollectPlace{}});
    droppedCount = 0;
    return n;
}

// ---- the sending end ----

CollectOutput::CollectOutput(const CollectDest& d) : dest(d) {
    if (dest.kind == CollectDest::Kind::Stdout) {
        fd = STDOUT_FILENO;
        ownFd = false;
    }
}

CollectOutput::~CollectOutput() { closeFd(); }

void CollectOutput::closeFd() {
    if (fd >= 0 && ownFd) close(fd);
    if (ownFd) fd = -1;
    connecting = false;
    partial.clear();
    partialFor.clear();
}

void CollectOutput::fail(const std::string& why, int64_t nowMs) {
    error = why;
    closeFd();
    nextTryMs = nowMs + delayMs;
    delayMs = delayMs * 2 > kLongestRetryMs ? kLongestRetryMs : delayMs * 2;
}

bool CollectOutput::open(int64_t nowMs) {
    if (fd >= 0) return true;
    if (nowMs < nextTryMs) return false;
    switch (dest.kind) {
    case CollectDest::Kind::Stdout: return true;
    case CollectDest::Kind::File: {
        fd = ::open(dest.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (fd < 0) {
            fail(std::strerror(errno), nowMs);
            return false;
        }
        return true;
    }
    case CollectDest::Kind::Unix: {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, dest.path.c_str(), dest.path.size());
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            fail(std::strerror(errno), nowMs);
            return false;
        }
        return true;
    }
    case CollectDest::Kind::Udp:
    case CollectDest::Kind::Tcp: {
        const bool tcp = dest.kind == CollectDest::Kind::Tcp;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        const int rc = getaddrinfo(dest.host.c_str(), std::to_string(dest.port).c_str(), &hints, &found);
        if (rc != 0 || found == nullptr) {
            fail(std::string("cannot resolve ") + dest.host + ": " + gai_strerror(rc), nowMs);
            return false;
        }
        fd = socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
        if (fd < 0) {
            freeaddrinfo(found);
            fail(std::strerror(errno), nowMs);
            return false;
        }
        const int c = connect(fd, found->ai_addr, found->ai_addrlen);
        const int err = errno;
        freeaddrinfo(found);
        if (c != 0 && tcp && err == EINPROGRESS) {
            connecting = true;
            // The connect's own deadline.
            nextTryMs = nowMs + kConnectTimeoutMs;
            return true;
        }
        if (c != 0) {
            fail(std::strerror(err), nowMs);
            return false;
        }
        return true;
    }
    }
    return false;
}

// A TCP peer that closed takes what is written into the connection and loses
// it: look for its end before writing.
bool CollectOutput::peerClosed() {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    if (p.revents & POLLIN) {
        char buf[512];
        for (;;) {
            const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n == 0) return true;
            if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
            // A syslog receiver says nothing; whatever it sent is of no use here.
        }
    }
    return false;
}

CollectOutput::Result CollectOutput::send(const std::string& message, int64_t nowMs) {
    if (!open(nowMs)) return Result::Later;
    if (connecting) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 0) <= 0) {
            if (nowMs >= nextTryMs) {
                fail("connection timed out", nowMs);
            }
            return Result::Later;
        }
        int err = 0;
        socklen_t len = sizeof(err);
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            fail(std::strerror(err), nowMs);
            return Result::Later;
        }
        connecting = false;
    }
    switch (dest.kind) {
    case CollectDest::Kind::Stdout:
    case CollectDest::Kind::File: {
        if (dest.kind == CollectDest::Kind::Stdout) {
            // A reader of the pipe that does not keep up must not stop the reading.
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 0) <= 0) return Result::Later;
            if (p.revents & POLLERR) {
                gone = true;
                return Result::Later;
            }
        }
        const std::string line = message + "\n";
        size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = write(fd, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, 100);
                continue;
            }
            if (n <= 0) {
                if (dest.kind == CollectDest::Kind::Stdout && errno == EPIPE) gone = true;
                fail(std::strerror(errno), nowMs);
                return Result::Later;
            }
            done += static_cast<size_t>(n);
        }
        break;
    }
    case CollectDest::Kind::Unix:
    case CollectDest::Kind::Udp: {
        const ssize_t n = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EINTR) return Result::Later;
            fail(std::strerror(errno), nowMs);
            return Result::Later;
        }
        break;
    }
    case CollectDest::Kind::Tcp: {
        if (partial.empty() || partialFor != message) {
            if (peerClosed()) {
                fail("the receiver closed the connection", nowMs);
                return Result::Later;
            }
            partial = octetFrame(message);
            partialFor = message;
        }
        while (!partial.empty()) {
            const ssize_t n = ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Result::Later;
            if (n <= 0) {
                fail(std::strerror(errno), nowMs);
                return Result::Later;
            }
            partial.erase(0, static_cast<size_t>(n));
        }
        partialFor.clear();
        break;
    }
    }
    delayMs = kFirstRetryMs;
    error.clear();
    return Result::Sent;
}

void CollectOutput::finish(int64_t untilMs) {
    while (!partial.empty() && fd >= 0) {
        const int64_t left = untilMs - monotonicMs();
        if (left <= 0) return;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        if (send(partialFor, monotonicMs()) == Result::Sent) return;
    }
}
