/*
 * Runs IPv4 stream sockets on non-blocking descriptors and builds time-limited calls on top of
 * them with poll. connect and listen both go through init, which resolves the host and opens a
 * fresh descriptor; accept wraps an incoming one in a new TcpSocket that is ready for receive and
 * send. Those two try the system call first and wait only when it would block. Failures leave
 * their text in errorMessage and come back as a SOCKET_ code. A descriptor of -1 marks a socket
 * that is not open.
 */
#include "TcpSocket.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "CoreException.h"
#include "TransportText.h"

namespace karvo {

Socket::~Socket() = default;

int Socket::resultOfErrno(int error) {
    // These two errno values share their codes with outcomes that set no errno: a poll that ran
    // out of time and an orderly close by the peer. Other values are shifted, so ECONNREFUSED
    // becomes SOCKET_ERRNO_BASE + ECONNREFUSED.
    if (error == ETIMEDOUT) return SOCKET_TIMEOUT;
    if (error == ECONNRESET) return SOCKET_PEER_CLOSED;
    return SOCKET_ERRNO_BASE + error;
}

namespace {

// Milliseconds for poll: -1 without a record (no limit).
int waitMillis(timeval const* timeout) {
    if (timeout == nullptr) return -1;
    // Widened first, so that a large number of seconds reaches the clamp below without overflowing
    // int. Microseconds are cut, not rounded: 1 s and 500999 us give 1500, and 999 us alone give
    // 0, a check without waiting.
    long long ms = static_cast<long long>(timeout->tv_sec) * 1000 + timeout->tv_usec / 1000;
    // poll takes a negative number as "no limit", so a negative time must become 0.
    if (ms < 0) return 0;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// poll rather than select: a descriptor number above FD_SETSIZE must not write past a set.
// 1 ready, 0 timed out, -1 failed (errno set); an interrupted wait starts again.
int waitFor(int fd, short events, timeval const* timeout) {
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, waitMillis(timeout));
        if (r < 0 && errno == EINTR) continue;
        // Errors and hang-ups on the descriptor count as ready too; the system call that follows
        // reports them.
        return r;
    }
}

bool setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    // The new flag is added to those read before, since F_SETFL replaces the whole set.
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

} // namespace

// Takes over the descriptor: the destructor closes it if close has not done so before.
TcpSocket::TcpSocket(std::wstring const& host, int port, int descriptor) : descriptor(descriptor), host(host), port(port) {}

TcpSocket::~TcpSocket() {
    // The device closes an open socket first; this only keeps a forgotten one from leaking.
    if (descriptor >= 0) ::close(descriptor);
}

std::wstring TcpSocket::getErrorText(int error) {
    char text[256];
    // This is the GNU form of strerror_r: it may return a fixed string and leave the buffer
    // untouched, so the returned pointer is read and not text.
    const char* s = strerror_r(error, text, sizeof text);
    return widenBytes(s, std::strlen(s));
}

// The error comes in as a value because the library calls that build the text may change errno.
int TcpSocket::fail(int error) {
    errorMessage = getErrorText(error);
    return resultOfErrno(error);
}

int TcpSocket::await(short events, timeval const* timeout) {
    int ready = waitFor(descriptor, events, timeout);
    if (ready > 0) return SOCKET_OK;
    if (ready < 0) return fail(errno);
    errorMessage = L"Timeout";
    return SOCKET_TIMEOUT;
}

int TcpSocket::init(bool passive, addrinfo** resolved) {
    *resolved = nullptr;
    // A second connect or listen on the same object starts over, so the earlier descriptor must go
    // first or it would leak.
    if (descriptor >= 0) {
        ::close(descriptor);
        descriptor = -1;
    }
    std::string name = narrowWithLocale(host);
    std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    // No node name together with AI_PASSIVE yields the wildcard address, so a listener with an
    // empty host accepts on all IPv4 interfaces.
    int rc = ::getaddrinfo(name.empty() && passive ? nullptr : name.c_str(), service.c_str(), &hints, resolved);
    if (rc != 0 || *resolved == nullptr) {
        // Resolver codes are not errno values, hence gai_strerror and a result of their own
        // instead of fail.
        const char* text = ::gai_strerror(rc);
        errorMessage = widenBytes(text, std::strlen(text));
        *resolved = nullptr;
        return SOCKET_RESOLVE_FAILED;
    }
    int fd = ::socket((*resolved)->ai_family, (*resolved)->ai_socktype | SOCK_CLOEXEC, (*resolved)->ai_protocol);
    if (fd < 0) {
        // Saved before freeaddrinfo, which may overwrite errno.
        int error = errno;
        ::freeaddrinfo(*resolved);
        *resolved = nullptr;
        return fail(error);
    }
    descriptor = fd;
    return SOCKET_OK;
}

int TcpSocket::connect(timeval const* timeout) {
    addrinfo* resolved = nullptr;
    int rc = init(false, &resolved);
    if (rc != SOCKET_OK) return rc;
    int error = 0;
    int one = 1;
    if (!setNonBlocking(descriptor)) {
        error = errno;
    } else {
        ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(descriptor, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        if (::connect(descriptor, resolved->ai_addr, resolved->ai_addrlen) != 0) {
            error = errno;
            // The attempt goes on in the background, after EINTR as well, so it is waited for and
            // not started again.
            if (error == EINTR || error == EAGAIN || error == EINPROGRESS) {
                int ready = waitFor(descriptor, POLLIN | POLLOUT, timeout);
                if (ready == 0) {
                    ::freeaddrinfo(resolved);
                    ::close(descriptor);
                    descriptor = -1;
                    errorMessage = L"Timeout";
                    return SOCKET_TIMEOUT;
                }
                if (ready < 0) {
                    error = errno;
                } else {
                    int pending = 0;
                    socklen_t size = sizeof pending;
                    // Readiness says only that the attempt has ended. SO_ERROR holds the outcome:
                    // 0 for a connection, otherwise the errno value of the failure.
                    error = ::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &pending, &size) != 0 ? errno : pending;
                }
            }
        }
    }
    ::freeaddrinfo(resolved);
    if (error != 0) {
        ::close(descriptor);
        descriptor = -1;
        return fail(error);
    }
    return SOCKET_OK;
}

int TcpSocket::receive(unsigned char* buffer, size_t length, timeval const* timeout) {
    // Checked before the descriptor, so an empty transfer succeeds even on a closed socket.
    if (length == 0) return SOCKET_OK;
    if (descriptor < 0) return fail(ENOTCONN);
    size_t got = 0;
    while (got < length) {
        ssize_t n = ::recv(descriptor, buffer + got, length - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            // An end of stream sets no errno, so the text of ECONNRESET is borrowed to match the
            // code that a reset gives.
            errorMessage = getErrorText(ECONNRESET);
            return SOCKET_PEER_CLOSED;
        }
        int error = errno;
        if (error == EINTR) continue;
        if (error != EAGAIN && error != EWOULDBLOCK) return fail(error);
        // The limit covers one wait, not the whole transfer: with 5 s, a peer that sends a little
        // every 4 s never times out.
        if (int waited = await(POLLIN, timeout); waited != SOCKET_OK) return waited;
    }
    return SOCKET_OK;
}

int TcpSocket::send(unsigned char const* buffer, size_t length, timeval const* timeout) {
    if (length == 0) return SOCKET_OK;
    if (descriptor < 0) return fail(ENOTCONN);
    size_t sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE in the host process.
        ssize_t n = ::send(descriptor, buffer + sent, length - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        // A return of 0 leaves errno stale, so it is treated as "would block" and leads to a wait.
        int error = n == 0 ? EAGAIN : errno;
        if (error == EINTR) continue;
        if (error != EAGAIN && error != EWOULDBLOCK) return fail(error);
        if (int waited = await(POLLOUT, timeout); waited != SOCKET_OK) return waited;
    }
    return SOCKET_OK;
}

void TcpSocket::close() {
    if (descriptor >= 0) {
        ::close(descriptor);
        descriptor = -1;
    }
}

int TcpSocket::listen(int backlog) {
    addrinfo* resolved = nullptr;
    int rc = init(true, &resolved);
    if (rc != SOCKET_OK) return rc;
    int one = 1;
    ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int error = 0;
    // Evaluation stops at the first call that fails, so errno belongs to that call.
    if (!setNonBlocking(descriptor) || ::bind(descriptor, resolved->ai_addr, resolved->ai_addrlen) != 0 ||
        ::listen(descriptor, backlog) != 0)
        error = errno;
    ::freeaddrinfo(resolved);
    if (error != 0) {
        ::close(descriptor);
        descriptor = -1;
        return fail(error);
    }
    return SOCKET_OK;
}

int TcpSocket::accept(Socket** accepted, timeval const* timeout) {
    if (descriptor < 0) return fail(ENOTCONN);
    for (;;) {
        // An IPv4 address record is enough because init asks the resolver for AF_INET alone.
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        // Non-blocking like the listener, so that time-outs of later reads hold.
        int fd = ::accept4(descriptor, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            char text[INET_ADDRSTRLEN] = "";
            ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            // The caller receives the new object and must delete it. Without a place to put it,
            // the connection is closed at once and the call still succeeds.
            if (accepted != nullptr) *accepted = new TcpSocket(widenBytes(text, std::strlen(text)), ntohs(peer.sin_port), fd);
            else ::close(fd);
            return SOCKET_OK;
        }
        int error = errno;
        if (error != EINTR && error != EAGAIN && error != EWOULDBLOCK && error != EINPROGRESS) return fail(error);
        if (error == EINTR) continue;
        if (int waited = await(POLLIN, timeout); waited != SOCKET_OK) return waited;
    }
}

} // namespace karvo
