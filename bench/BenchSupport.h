#pragma once

// What the benchmarks share: a plain TCP client socket on the loopback address, and the
// pieces of a canned-reply responder (whole messages, the handshake and login replies, a
// child process that serves every connection on a thread of its own).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ListWriter.h"
#include "MessageHeader.h"

namespace bench {

// A blocking socket with TCP_NODELAY, connected to 127.0.0.1:port; -1 on failure.
inline int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        ::close(fd);
        errno = error; // for the caller's message
        return -1;
    }
    return fd;
}

// A message of the given type (a reply's error code) and body; sequence and statement 0.
inline std::vector<unsigned char> message(int type, std::vector<unsigned char> const& body) {
    std::vector<unsigned char> bytes(karvo::MESSAGE_HEADER_SIZE + body.size());
    karvo::MessageHeader header(bytes.data());
    header.setLength(static_cast<int>(body.size()));
    header.setCount(0);
    header.setStatementID(0);
    header.setRaw2ByteInt(12, type);
    std::copy(body.begin(), body.end(), bytes.begin() + karvo::MESSAGE_HEADER_SIZE);
    return bytes;
}

template <class Fill>
std::vector<unsigned char> listBody(Fill fill) {
    karvo::ListWriter writer(karvo::LOCALE_UNICODE, false);
    fill(writer);
    return std::vector<unsigned char>(writer.getBuffer(), writer.getBuffer() + writer.getOffset());
}

// The handshake reply of a Unicode server speaking protocol 69, and a login reply.
inline std::vector<unsigned char> handshakeReply() {
    std::vector<unsigned char> hs = {69, 0, 1, 0};
    std::vector<unsigned char> name = listBody([](karvo::ListWriter& w) { w.set("UNICODE"); });
    hs.insert(hs.end(), name.begin(), name.end());
    return message(0, hs);
}
inline std::vector<unsigned char> loginReply() {
    return message(0, listBody([](karvo::ListWriter& w) {
                       w.set(std::wstring(L"VORN benchmark responder Version 2024.1.0|"));
                       w.set(1LL);
                       w.set(0LL);
                       w.set(0LL);
                       w.set(std::wstring(L"1000"));
                       w.setEmpty();
                       w.set(32LL);
                   }));
}

// Reads whole messages off a blocking socket through a buffer, so that one recv usually
// brings a whole request.
class MessageReader {
public:
    explicit MessageReader(int fd) : fd(fd), buffer(1 << 16) {}
    // Header and body of the next message, or false when the peer closed.
    bool next(unsigned char const*& msg, size_t& size) {
        std::memmove(buffer.data(), buffer.data() + start, end - start);
        end -= start;
        start = 0;
        if (!fill(karvo::MESSAGE_HEADER_SIZE)) return false;
        karvo::MessageHeader header(buffer.data());
        size_t length = static_cast<size_t>(static_cast<unsigned>(header.getLength()));
        if (length > (64u << 20)) return false;
        size = karvo::MESSAGE_HEADER_SIZE + length;
        if (size > buffer.size()) buffer.resize(size);
        if (!fill(size)) return false;
        msg = buffer.data();
        start = size;
        return true;
    }

private:
    bool fill(size_t need) {
        while (end < need) {
            ssize_t got = ::recv(fd, buffer.data() + end, buffer.size() - end, 0);
            if (got > 0) end += static_cast<size_t>(got);
            else if (got < 0 && errno == EINTR) continue;
            else return false;
        }
        return true;
    }
    int fd;
    std::vector<unsigned char> buffer;
    size_t start = 0, end = 0;
};

inline bool sendAll(int fd, unsigned char const* bytes, size_t n) {
    while (n > 0) {
        ssize_t sent = ::send(fd, bytes, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

struct Responder {
    int port = -1;
    pid_t pid = -1;
};

// A child process listening on a free loopback port; serve(fd) answers one connection (on
// a thread of its own). Call before this process starts any thread. Port -1 on failure.
inline Responder startResponder(void (*serve)(int fd)) {
    Responder responder;
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) return responder;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int ready[2];
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::pipe(ready) != 0) {
        ::close(listener);
        return responder;
    }
    pid_t pid = ::fork();
    if (pid < 0) return responder;
    if (pid == 0) {
        ::close(ready[0]);
        char byte = 'R';
        if (::write(ready[1], &byte, 1) != 1) _exit(1);
        ::close(ready[1]);
        for (;;) {
            int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) {
                if (errno == EINTR) continue;
                _exit(0);
            }
            std::thread(serve, fd).detach();
        }
    }
    ::close(listener);
    ::close(ready[1]);
    char byte;
    bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!started) return responder;
    responder.port = ntohs(address.sin_port);
    responder.pid = pid;
    return responder;
}

inline void stopResponder(Responder const& responder) {
    if (responder.pid <= 0) return;
    ::kill(responder.pid, SIGTERM);
    ::waitpid(responder.pid, nullptr, 0);
}

} // namespace bench
