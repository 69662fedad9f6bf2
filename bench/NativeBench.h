#pragma once

// What the native-call benchmarks share: the canned-reply responder (a server that answers
// every request with a valid reply at once), the request of NATIVE_GET ^bench(1) as
// karvo::VORN writes it, and the limit: a plain TCP ping-pong client with the same bytes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "BufferWriter.h"
#include "ListWriter.h"
#include "MessageHeader.h"
#include "MessageTypes.h"
#include "Variable.h"
#include "karvocore.h"

namespace native_bench {

using namespace karvo;

constexpr int SYSIO_STATUS = 0xCA00;
// What the canned reply of every native request holds: a 16-byte 8-bit text.
constexpr char VALUE[] = "benchmark-value!";

[[noreturn]] inline void die(char const* what) {
    std::fprintf(stderr, "native_bench: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// ---- the responder ----------------------------------------------------------------

inline std::vector<unsigned char> message(int type, std::vector<unsigned char> const& body) {
    std::vector<unsigned char> bytes(MESSAGE_HEADER_SIZE + body.size());
    MessageHeader header(bytes.data());
    header.setLength(static_cast<int>(body.size()));
    header.setCount(0);
    header.setStatementID(0);
    header.setRaw2ByteInt(12, type);
    std::copy(body.begin(), body.end(), bytes.begin() + MESSAGE_HEADER_SIZE);
    return bytes;
}

inline std::vector<unsigned char> listBody(void (*fill)(ListWriter&)) {
    ListWriter writer(LOCALE_UNICODE, false);
    fill(writer);
    return std::vector<unsigned char>(writer.getBuffer(), writer.getBuffer() + writer.getOffset());
}

struct CannedReplies {
    std::vector<unsigned char> handshake, login, native, other;
    CannedReplies() {
        std::vector<unsigned char> hs = {69, 0, 1, 0};  // protocol 69, Unicode server
        std::vector<unsigned char> name = listBody([](ListWriter& w) { w.set("UNICODE"); });
        hs.insert(hs.end(), name.begin(), name.end());
        handshake = message(0, hs);
        login = message(0, listBody([](ListWriter& w) {
                            w.set(std::wstring(L"VORN benchmark responder Version 2024.1.0|"));
                            w.set(1LL);
                            w.set(0LL);
                            w.set(0LL);
                            w.set(std::wstring(L"1000"));
                            w.setEmpty();
                            w.set(32LL);
                        }));
        native = message(SYSIO_STATUS, listBody([](ListWriter& w) { w.set(VALUE); }));
        other = message(0, {});
    }
};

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
        if (!fill(MESSAGE_HEADER_SIZE)) return false;
        MessageHeader header(buffer.data());
        size_t length = static_cast<size_t>(static_cast<unsigned>(header.getLength()));
        if (length > (64u << 20)) return false;
        size = MESSAGE_HEADER_SIZE + length;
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

// Answers every request with a valid reply carrying its sequence number and statement id.
inline void serve(int fd, CannedReplies const& canned) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    MessageReader reader(fd);
    std::vector<unsigned char> reply;
    unsigned char const* msg;
    size_t size;
    while (reader.next(msg, size)) {
        MessageHeader request(const_cast<unsigned char*>(msg));
        int type = request.getMessageType();
        if (type == messageTypeCode(MESSAGE_DISCONNECT)) break;
        if (type >= SYSIO_OP_BASE) reply = canned.native;
        else if (type == messageTypeCode(MESSAGE_HANDSHAKE)) reply = canned.handshake;
        else if (type == messageTypeCode(MESSAGE_CONNECT)) reply = canned.login;
        else if (type == messageTypeCode(SQL_AUTOCOMMIT_ON) || type == messageTypeCode(SQL_AUTOCOMMIT_OFF)) continue;
        else reply = canned.other;
        MessageHeader header(reply.data());
        header.setCount(request.getCount());
        header.setStatementID(request.getRaw4ByteInt(8));
        if (!sendAll(fd, reply.data(), reply.size())) break;
    }
    ::close(fd);
}

// Accepts connections for ever, one thread each.
[[noreturn]] inline void serveForever(int listener) {
    static CannedReplies const canned;
    for (;;) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR) continue;
            _exit(0);
        }
        std::thread(serve, fd, std::cref(canned)).detach();
    }
}

[[noreturn]] inline void runResponder(int listener, int readyPipe) {
    char ready = 'R';
    if (::write(readyPipe, &ready, 1) != 1) _exit(1);
    ::close(readyPipe);
    serveForever(listener);
}

// A listening socket on a free port of 127.0.0.1; the port goes to port.
inline int listenLoopback(int& port) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) die("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
    if (::listen(listener, 8) != 0) die("listen");
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) die("getsockname");
    port = ntohs(address.sin_port);
    return listener;
}

// The request of NATIVE_GET ^bench(1), written as karvo::VORN writes it.
inline std::vector<unsigned char> getRequest(Variable const* target, Variable const* subscript) {
    BufferWriter writer(LOCALE_UNICODE, false);
    writer.writeHeaderSysio(NATIVE_GET);
    writer.set(target);
    writer.set(1LL);
    writer.set(subscript);
    writer.writeDataLength();
    return std::vector<unsigned char>(writer.getMessageBuffer(), writer.getMessageBuffer() + writer.messageSize());
}

// The limit: the same bytes over a plain socket, one send and (usually) one recv per call.
class PingPong {
public:
    PingPong(int port, std::vector<unsigned char> request) : request(std::move(request)) {
        fd = bench::connectLoopback(port);
        if (fd < 0) die("connect");
        reply.resize(1 << 16);
    }
    ~PingPong() { ::close(fd); }

    void call() {
        sequence += 2;
        MessageHeader(request.data()).setCount(sequence);
        if (!sendAll(fd, request.data(), request.size())) die("send");
        size_t got = 0, need = MESSAGE_HEADER_SIZE;
        while (got < need) {
            ssize_t n = ::recv(fd, reply.data() + got, reply.size() - got, 0);
            if (n <= 0) die("recv");
            got += static_cast<size_t>(n);
            if (got >= MESSAGE_HEADER_SIZE) {
                MessageHeader header(reply.data());
                need = MESSAGE_HEADER_SIZE + static_cast<size_t>(header.getLength());
                if (header.getCount() != sequence) die("reply out of step");
            }
        }
        replySize = got;
    }
    size_t lastReplySize() const { return replySize; }

private:
    int fd;
    int sequence = -1;
    std::vector<unsigned char> request;
    std::vector<unsigned char> reply;
    size_t replySize = 0;
};

} // namespace native_bench
