// The sending end of `krlog collect` on POSIX: files and standard output
// through descriptors, datagram and TCP sockets that never block.
#include "KRCollect.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace {

// A TCP connect that has not completed by then counts as failed.
constexpr int64_t kConnectTimeoutMs = 3000;

} // namespace

// ---- the sending end ----

CollectOutput::CollectOutput(const CollectDest& d) : dest(d) {
    // Standard output is borrowed: with ownFd false, closeFd neither closes it nor forgets its
    // number, so open finds fd set on later calls.
    if (dest.kind == CollectDest::Kind::Stdout) {
        fd = STDOUT_FILENO;
        ownFd = false;
    }
}

CollectOutput::~CollectOutput() { closeFd(); }

// The half-sent frame goes with the descriptor, as its rest would mean nothing on a new
// connection.
void CollectOutput::closeFd() {
    if (fd >= 0 && ownFd) close(fd);
    if (ownFd) fd = -1;
    connecting = false;
    partial.clear();
    partialFor.clear();
}

bool CollectOutput::open(int64_t nowMs) {
    // fd is tested before nextTryMs because a pending connect has both: then the field holds the
    // connect's deadline, and only without a descriptor does it hold back a new attempt.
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
        // On a datagram socket connect only sets the peer, so that send needs no address. If
        // socket() failed, connect is skipped and errno still tells why.
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            fail(std::strerror(errno), nowMs);
            return false;
        }
        return true;
    }
    case CollectDest::Kind::Udp:
    case CollectDest::Kind::Tcp: {
        const bool tcp = dest.kind == CollectDest::Kind::Tcp;
        CollectAddress address;
        std::string why;
        switch (resolver.poll(dest, &address, &why)) {
        case CollectResolver::State::Busy: return false; // asked again at the next message
        case CollectResolver::State::Failed: fail("cannot resolve " + dest.host + ": " + why, nowMs); return false;
        case CollectResolver::State::Done: break;
        }
        fd = socket(address.family, address.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.protocol);
        if (fd < 0) {
            fail(std::strerror(errno), nowMs);
            return false;
        }
        const int c = connect(fd, reinterpret_cast<const sockaddr*>(address.bytes),
                              static_cast<socklen_t>(address.length));
        const int err = errno;
        // A TCP connect under way counts as open; send checks on later calls whether it is done.
        // Begun at 10000 ms, it has until 13000.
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

// Looks the name up with getaddrinfo, which may block; open goes through resolver.poll instead.
// The first address found is taken, and out is written only on success.
bool resolveCollectAddress(const CollectDest& dest, CollectAddress* out, std::string* why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = dest.kind == CollectDest::Kind::Tcp ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(dest.host.c_str(), std::to_string(dest.port).c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
        *why = rc != 0 ? gai_strerror(rc) : "no address";
        return false;
    }
    // The bytes go into a fixed buffer, so the length is checked first; they are copied because
    // freeaddrinfo takes the list away.
    const bool fits = found->ai_addrlen <= sizeof(out->bytes);
    if (fits) {
        out->family = found->ai_family;
        out->socktype = found->ai_socktype;
        out->protocol = found->ai_protocol;
        out->length = found->ai_addrlen;
        std::memcpy(out->bytes, found->ai_addr, found->ai_addrlen);
    } else {
        *why = "an address of an unknown kind";
    }
    freeaddrinfo(found);
    return fits;
}

// A TCP peer that closed takes what is written into the connection and loses
// it: look for its end before writing.
bool CollectOutput::peerClosed() {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    if (p.revents & POLLIN) {
        char buf[512];
        // Reads until the input is empty, as the peer's end (n == 0) only shows after the data
        // sent before it. EAGAIN means drained and still open.
        for (;;) {
            const ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n == 0) return true;
            if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
            // A syslog receiver says nothing; whatever it sent is of no use here.
        }
    }
    return false;
}

// Later leaves the message with the caller to offer again; Sent means that the system took all of
// it, not that the receiver has it. A TCP message cut short must come back unchanged, because its
// unsent rest is found again by comparing the text.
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
        // A finished connect makes the socket writable whether it worked or not; SO_ERROR tells
        // which.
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
            // An inherited descriptor may be non-blocking. Since done is lost on return, Later
            // would start the line again from its first byte, so the rest waits here in slices of
            // 100 ms.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd, POLLOUT, 0};
                poll(&p, 1, 100);
                continue;
            }
            if (n <= 0) {
                // EPIPE gets here only while SIGPIPE is ignored, as write has no flag like
                // MSG_NOSIGNAL.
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
        // With a rest pending for this same message, the check and the framing are skipped. If 40
        // of a frame's 100 bytes went out last time, partial holds the other 60 and the loop goes
        // on with them.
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
        // When finish calls, message is partialFor itself, so it is empty from here on and must
        // not be read again.
        partialFor.clear();
        break;
    }
    }
    delivered();
    return Result::Sent;
}

// Gives a frame already begun time to get out, so that the receiver is not left with half a
// message; it starts no new one. untilMs is a time on the monotonicMs clock.
void CollectOutput::finish(int64_t untilMs) {
    while (!partial.empty() && fd >= 0) {
        const int64_t left = untilMs - monotonicMs();
        if (left <= 0) return;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        if (send(partialFor, monotonicMs()) == Result::Sent) return;
    }
}
