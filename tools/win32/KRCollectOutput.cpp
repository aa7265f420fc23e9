// The sending end of `krlog collect` on Windows: files and standard output
// through the C runtime's descriptors (binary, so that the bytes are those of
// every other system), UDP and TCP through Winsock sockets that never block.
// On this 32-bit system a SOCKET fits the descriptor field.
#include "KRCollect.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace {

// A TCP connect that has not completed by then counts as failed.
constexpr int64_t kConnectTimeoutMs = 3000;

static_assert(sizeof(SOCKET) == sizeof(int), "a socket is kept in an int");

bool winsockReady() {
    static const bool ready = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

bool isSocket(CollectDest::Kind kind) { return kind == CollectDest::Kind::Udp || kind == CollectDest::Kind::Tcp; }

SOCKET asSocket(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

// The system's text for a Winsock or Win32 error, without its line end.
std::string errorText(DWORD code) {
    char text[256] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                   sizeof(text), nullptr);
    std::string s(text, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    return s.empty() ? "error " + std::to_string(static_cast<unsigned long>(code)) : s;
}

// Is the socket ready to write (or, with forRead, to read)? Also true when it
// failed, as then the call that follows says why.
bool ready(SOCKET s, bool forRead, int waitMs, bool* failed) {
    fd_set set, errors;
    FD_ZERO(&set);
    FD_ZERO(&errors);
    FD_SET(s, &set);
    FD_SET(s, &errors);
    timeval tv{waitMs / 1000, (waitMs % 1000) * 1000};
    const int n = select(0, forRead ? &set : nullptr, forRead ? nullptr : &set, &errors, &tv);
    if (failed != nullptr) *failed = n > 0 && FD_ISSET(s, &errors);
    return n > 0;
}

} // namespace

bool resolveCollectAddress(const CollectDest& dest, CollectAddress* out, std::string* why) {
    if (!winsockReady()) {
        *why = "Winsock could not be started";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = dest.kind == CollectDest::Kind::Tcp ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(dest.host.c_str(), std::to_string(dest.port).c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
        *why = rc != 0 ? errorText(static_cast<DWORD>(rc)) : "no address";
        return false;
    }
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

// ---- the sending end ----

CollectOutput::CollectOutput(const CollectDest& d) : dest(d) {
    if (dest.kind == CollectDest::Kind::Stdout) {
        fd = _fileno(stdout);
        std::fflush(stdout);
        _setmode(fd, _O_BINARY);
        ownFd = false;
    }
}

CollectOutput::~CollectOutput() { closeFd(); }

void CollectOutput::closeFd() {
    if (fd >= 0 && ownFd) {
        if (isSocket(dest.kind)) closesocket(asSocket(fd));
        else _close(fd);
    }
    if (ownFd) fd = -1;
    connecting = false;
    partial.clear();
    partialFor.clear();
}

bool CollectOutput::open(int64_t nowMs) {
    if (fd >= 0) return true;
    if (nowMs < nextTryMs) return false;
    switch (dest.kind) {
    case CollectDest::Kind::Stdout: return true;
    case CollectDest::Kind::File: {
        fd = _open(dest.path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                   _S_IREAD | _S_IWRITE);
        if (fd < 0) {
            fail(std::strerror(errno), nowMs);
            return false;
        }
        return true;
    }
    case CollectDest::Kind::Unix:
        // Refused when the destination is read; never reached.
        fail("no local datagram sockets on this system", nowMs);
        return false;
    case CollectDest::Kind::Udp:
    case CollectDest::Kind::Tcp: {
        if (!winsockReady()) {
            fail("Winsock could not be started", nowMs);
            return false;
        }
        const bool tcp = dest.kind == CollectDest::Kind::Tcp;
        CollectAddress address;
        std::string why;
        switch (resolver.poll(dest, &address, &why)) {
        case CollectResolver::State::Busy: return false; // asked again at the next message
        case CollectResolver::State::Failed: fail("cannot resolve " + dest.host + ": " + why, nowMs); return false;
        case CollectResolver::State::Done: break;
        }
        const SOCKET s = WSASocketA(address.family, address.socktype, address.protocol, nullptr, 0,
                                    WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) {
            fail(errorText(static_cast<DWORD>(WSAGetLastError())), nowMs);
            return false;
        }
        u_long nonBlocking = 1;
        ioctlsocket(s, FIONBIO, &nonBlocking);
        fd = static_cast<int>(s);
        const int c = connect(s, reinterpret_cast<const sockaddr*>(address.bytes), static_cast<int>(address.length));
        const DWORD err = static_cast<DWORD>(WSAGetLastError());
        if (c != 0 && tcp && err == WSAEWOULDBLOCK) {
            connecting = true;
            // The connect's own deadline.
            nextTryMs = nowMs + kConnectTimeoutMs;
            return true;
        }
        if (c != 0) {
            fail(errorText(err), nowMs);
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
    const SOCKET s = asSocket(fd);
    bool failed = false;
    if (!ready(s, true, 0, &failed)) return false;
    if (failed) return true;
    char buf[512];
    for (;;) {
        const int n = recv(s, buf, sizeof(buf), 0);
        if (n == 0) return true;
        if (n < 0) return WSAGetLastError() != WSAEWOULDBLOCK;
        // A syslog receiver says nothing; whatever it sent is of no use here.
    }
}

CollectOutput::Result CollectOutput::send(const std::string& message, int64_t nowMs) {
    if (!open(nowMs)) return Result::Later;
    if (connecting) {
        bool failed = false;
        if (!ready(asSocket(fd), false, 0, &failed)) {
            if (nowMs >= nextTryMs) fail("connection timed out", nowMs);
            return Result::Later;
        }
        int err = 0;
        int len = sizeof(err);
        getsockopt(asSocket(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
        if (failed || err != 0) {
            fail(errorText(static_cast<DWORD>(err != 0 ? err : WSAECONNREFUSED)), nowMs);
            return Result::Later;
        }
        connecting = false;
    }
    switch (dest.kind) {
    case CollectDest::Kind::Stdout:
    case CollectDest::Kind::File: {
        // Pipes and files block here: a reader that does not keep up holds the collector.
        const std::string line = message + "\n";
        size_t done = 0;
        while (done < line.size()) {
            const int n = _write(fd, line.data() + done, static_cast<unsigned>(line.size() - done));
            if (n <= 0) {
                const int err = errno;
                // Standard output's reader has gone (a closed pipe).
                if (dest.kind == CollectDest::Kind::Stdout && (err == EPIPE || err == EINVAL)) gone = true;
                fail(std::strerror(err), nowMs);
                return Result::Later;
            }
            done += static_cast<size_t>(n);
        }
        break;
    }
    case CollectDest::Kind::Unix: return Result::Later;
    case CollectDest::Kind::Udp: {
        const int n = ::send(asSocket(fd), message.data(), static_cast<int>(message.size()), 0);
        if (n < 0) {
            const int err = WSAGetLastError();
            if (err == WSAEWOULDBLOCK || err == WSAENOBUFS) return Result::Later;
            fail(errorText(static_cast<DWORD>(err)), nowMs);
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
            const int n = ::send(asSocket(fd), partial.data(), static_cast<int>(partial.size()), 0);
            if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return Result::Later;
            if (n <= 0) {
                fail(errorText(static_cast<DWORD>(WSAGetLastError())), nowMs);
                return Result::Later;
            }
            partial.erase(0, static_cast<size_t>(n));
        }
        partialFor.clear();
        break;
    }
    }
    delivered();
    return Result::Sent;
}

void CollectOutput::finish(int64_t untilMs) {
    while (!partial.empty() && fd >= 0) {
        const int64_t left = untilMs - monotonicMs();
        if (left <= 0) return;
        if (!ready(asSocket(fd), false, static_cast<int>(left), nullptr)) continue;
        if (send(partialFor, monotonicMs()) == Result::Sent) return;
    }
}
