#pragma once

// What the round-trip benchmarks share: a canned-reply responder (a child process answering
// handshake, login and each request with fixed bytes that carry the request's sequence
// number and statement id), a plain TCP ping-pong client sending fixed request bytes as the
// limit, and the measuring of wall and CPU time per call.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Connection.h"
#include "ListWriter.h"
#include "MessageHeader.h"
#include "MessageTypes.h"

namespace bench {

using Bytes = std::vector<unsigned char>;

[[noreturn]] inline void die(char const* what) {
    std::fprintf(stderr, "bench: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// A message: header with the type (or reply code) and body.
inline Bytes message(int type, Bytes const& body) {
    Bytes bytes(karvo::MESSAGE_HEADER_SIZE + body.size());
    karvo::MessageHeader header(bytes.data());
    header.setLength(static_cast<int>(body.size()));
    header.setCount(0);
    header.setStatementID(0);
    header.setRaw2ByteInt(12, type);
    std::copy(body.begin(), body.end(), bytes.begin() + karvo::MESSAGE_HEADER_SIZE);
    return bytes;
}

template <class Fill>
Bytes listBody(Fill fill) {
    karvo::ListWriter writer(karvo::LOCALE_UNICODE, false);
    fill(writer);
    return Bytes(writer.getBuffer(), writer.getBuffer() + writer.getOffset());
}

// The replies to the handshake (protocol 69, a Unicode server) and to the login.
inline Bytes handshakeReply() {
    Bytes hs = {69, 0, 1, 0};
    Bytes name = listBody([](karvo::ListWriter& w) { w.set("UNICODE"); });
    hs.insert(hs.end(), name.begin(), name.end());
    return message(0, hs);
}
inline Bytes loginReply() {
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
    Bytes buffer;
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

// The canned reply to a request of this type, or null for a request that gets none. The
// handshake and the login are answered before it is asked.
using ReplyFor = std::function<Bytes const*(int type)>;

// A responder in a child process (forked before the caller starts any thread), one thread
// per accepted connection; stopped with the object.
class Responder {
public:
    // makeReplies runs in the child and gives the function answering requests there.
    explicit Responder(std::function<ReplyFor()> const& makeReplies)
        : Responder(std::function<void(int)>(), makeReplies) {}
    // A responder that answers each connection with serveConnection(fd) (from the handshake on).
    explicit Responder(std::function<void(int fd)> const& serveConnection)
        : Responder(serveConnection, std::function<ReplyFor()>()) {}
    ~Responder() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    Responder(Responder const&) = delete;
    Responder& operator=(Responder const&) = delete;

    int port = 0;

private:
    Responder(std::function<void(int)> const& serveConnection, std::function<ReplyFor()> const& makeReplies) {
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        if (listener < 0) die("socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
        if (::listen(listener, 8) != 0) die("listen");
        if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) die("getsockname");
        port = ntohs(address.sin_port);
        int ready[2];
        if (::pipe(ready) != 0) die("pipe");
        pid = ::fork();
        if (pid < 0) die("fork");
        if (pid == 0) {
            ::close(ready[0]);
            if (serveConnection) {
                run(listener, ready[1], serveConnection);
            } else {
                ReplyFor replyFor = makeReplies();
                run(listener, ready[1], [replyFor](int fd) { serve(fd, replyFor); });
            }
        }
        ::close(listener);
        ::close(ready[1]);
        char byte;
        if (::read(ready[0], &byte, 1) != 1) die("responder did not start");
        ::close(ready[0]);
    }

    [[noreturn]] static void run(int listener, int readyPipe, std::function<void(int)> serveConnection) {
        char ready = 'R';
        if (::write(readyPipe, &ready, 1) != 1) _exit(1);
        ::close(readyPipe);
        for (;;) {
            int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) {
                if (errno == EINTR) continue;
                _exit(0);
            }
            std::thread([fd, serveConnection] { serveConnection(fd); }).detach();
        }
    }

    // Answers every request with its canned reply, carrying its sequence number and
    // statement id.
    static void serve(int fd, ReplyFor const& replyFor) {
        static const Bytes handshake = handshakeReply(), login = loginReply();
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        MessageReader reader(fd);
        Bytes reply;
        unsigned char const* msg;
        size_t size;
        while (reader.next(msg, size)) {
            karvo::MessageHeader request(const_cast<unsigned char*>(msg));
            int type = request.getMessageType();
            if (type == karvo::messageTypeCode(karvo::MESSAGE_DISCONNECT)) break;
            if (type == karvo::messageTypeCode(karvo::MESSAGE_HANDSHAKE)) {
                reply = handshake;
            } else if (type == karvo::messageTypeCode(karvo::MESSAGE_CONNECT)) {
                reply = login;
            } else {
                Bytes const* canned = replyFor(type);
                if (canned == nullptr) continue;
                reply = *canned;
            }
            karvo::MessageHeader header(reply.data());
            header.setCount(request.getCount());
            header.setStatementID(request.getRaw4ByteInt(8));
            if (!sendAll(fd, reply.data(), reply.size())) break;
        }
        ::close(fd);
    }

    pid_t pid = -1;
};

// A connection logged in to the responder on port (the caller's reference).
inline karvo::Connection* connectTo(int port) {
    karvo::Connection* connection = karvo::Connection::createConnection();
    connection->connect(L"127.0.0.1", port, L"USER", L"_SYSTEM", L"SYS", 10, false, L"", nullptr, true, 0, L"");
    return connection;
}

// ---- measuring ----

inline long long nowNs(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

struct Samples {
    std::vector<long long> ns; // wall time of each call
    long long cpuNs = 0;       // this process's CPU time over all calls
    long long calls = 0;

    double percentileUs(double p) const {
        std::vector<long long> sorted(ns);
        size_t at = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(at), sorted.end());
        return static_cast<double>(sorted[at]) / 1000.0;
    }
    double cpuUs() const { return static_cast<double>(cpuNs) / 1000.0 / static_cast<double>(calls); }
};

template <class Call>
void measure(Samples& samples, int calls, Call&& call) {
    long long cpu0 = nowNs(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < calls; ++i) {
        long long t0 = nowNs(CLOCK_MONOTONIC);
        call();
        samples.ns.push_back(nowNs(CLOCK_MONOTONIC) - t0);
    }
    samples.cpuNs += nowNs(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    samples.calls += calls;
}

// The limit: the same bytes over a plain socket, one send and (usually) one recv per call.
class PingPong {
public:
    PingPong(int port, Bytes request) : request(std::move(request)) {
        fd = connectLoopback(port);
        if (fd < 0) die("connect");
        reply.resize(1 << 16);
    }
    ~PingPong() { ::close(fd); }
    PingPong(PingPong const&) = delete;
    PingPong& operator=(PingPong const&) = delete;

    void call() {
        sequence += 2;
        karvo::MessageHeader(request.data()).setCount(sequence);
        if (!sendAll(fd, request.data(), request.size())) die("send");
        size_t got = 0, need = karvo::MESSAGE_HEADER_SIZE;
        while (got < need) {
            ssize_t n = ::recv(fd, reply.data() + got, reply.size() - got, 0);
            if (n <= 0) die("recv");
            got += static_cast<size_t>(n);
            if (got >= karvo::MESSAGE_HEADER_SIZE) {
                karvo::MessageHeader header(reply.data());
                need = karvo::MESSAGE_HEADER_SIZE + static_cast<size_t>(header.getLength());
                if (header.getCount() != sequence) die("reply out of step");
            }
        }
        replySize = got;
    }
    size_t lastReplySize() const { return replySize; }

private:
    int fd;
    int sequence = -1;
    Bytes request;
    Bytes reply;
    size_t replySize = 0;
};

inline int argument(int argc, char** argv, char const* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    return fallback;
}

// --calls N --rounds R --warmup W; false (after the usage line) when one is out of range.
struct Options {
    int calls = 1000, rounds = 200, warmup = 5000;
    bool read(int argc, char** argv, char const* program) {
        calls = argument(argc, argv, "--calls", calls);
        rounds = argument(argc, argv, "--rounds", rounds);
        warmup = argument(argc, argv, "--warmup", warmup);
        if (calls >= 1 && rounds >= 1 && warmup >= 0) return true;
        std::fprintf(stderr, "usage: %s [--calls N] [--rounds R] [--warmup W]\n", program);
        return false;
    }
};

// The two clients measured alternately, round by round; the table of median, p99 and CPU.
template <class Limit, class Measured>
void compare(char const* title, char const* measuredName, int rounds, int calls, int warmup, Limit&& limit,
             Measured&& measured) {
    for (int i = 0; i < warmup; ++i) {
        limit();
        measured();
    }
    Samples a, b;
    a.ns.reserve(static_cast<size_t>(calls) * rounds);
    b.ns.reserve(static_cast<size_t>(calls) * rounds);
    for (int r = 0; r < rounds; ++r) {
        measure(a, calls, limit);
        measure(b, calls, measured);
    }
    double a50 = a.percentileUs(0.5), a99 = a.percentileUs(0.99);
    double b50 = b.percentileUs(0.5), b99 = b.percentileUs(0.99);
    std::printf("%s, %d rounds of %d calls each (a and b alternating)\n", title, rounds, calls);
    std::printf("%-34s %10s %10s %14s\n", "", "median us", "p99 us", "client CPU us");
    std::printf("%-34s %10.2f %10.2f %14.2f\n", "(a) plain TCP ping-pong (limit)", a50, a99, a.cpuUs());
    std::printf("%-34s %10.2f %10.2f %14.2f\n", measuredName, b50, b99, b.cpuUs());
    std::printf("%-34s %10.3f %10.3f %14.3f\n", "ratio (b)/(a)", b50 / a50, b99 / a99, b.cpuUs() / a.cpuUs());
}

} // namespace bench
