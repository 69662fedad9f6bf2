// Round trip of one native get (a global with one subscript) through karvo::VORN, beside
// the limit: a plain TCP ping-pong client that sends the same request bytes and reads the
// same reply bytes. Both talk to one canned-reply responder (a child process started here)
// in the same run, interleaved round by round, so that both see the same machine.
//
//     native_bench [--calls N] [--rounds R] [--warmup W]
//
// Prints the median and 99th percentile of the microseconds per call, the client's CPU
// time per call (this process only: the responder runs in its own) and the ratio.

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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "BufferWriter.h"
#include "Connection.h"
#include "ListWriter.h"
#include "MessageHeader.h"
#include "MessageTypes.h"
#include "OutStream.h"
#include "VORN.h"
#include "Variable.h"

using namespace karvo;

namespace {

constexpr int SYSIO_STATUS = 0xCA00;
// What the canned reply of every native request holds: a 16-byte 8-bit text.
constexpr char VALUE[] = "benchmark-value!";

[[noreturn]] void die(char const* what) {
    std::fprintf(stderr, "native_bench: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// ---- the responder ----------------------------------------------------------------

std::vector<unsigned char> message(int type, std::vector<unsigned char> const& body) {
    std::vector<unsigned char> bytes(MESSAGE_HEADER_SIZE + body.size());
    MessageHeader header(bytes.data());
    header.setLength(static_cast<int>(body.size()));
    header.setCount(0);
    header.setStatementID(0);
    header.setRaw2ByteInt(12, type);
    std::copy(body.begin(), body.end(), bytes.begin() + MESSAGE_HEADER_SIZE);
    return bytes;
}

std::vector<unsigned char> listBody(void (*fill)(ListWriter&)) {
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

bool sendAll(int fd, unsigned char const* bytes, size_t n) {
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
void serve(int fd, CannedReplies const& canned) {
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

[[noreturn]] void runResponder(int listener, int readyPipe) {
    CannedReplies canned;
    char ready = 'R';
    if (::write(readyPipe, &ready, 1) != 1) _exit(1);
    ::close(readyPipe);
    for (;;) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR) continue;
            _exit(0);
        }
        std::thread(serve, fd, std::cref(canned)).detach();
    }
}

// ---- measuring ----------------------------------------------------------------------

long long nowNs(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

struct Samples {
    std::vector<long long> ns;  // wall time of each call
    long long cpuNs = 0;        // this process's CPU time over all calls
    long long calls = 0;

    double percentileUs(double p) {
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

// The request of NATIVE_GET ^bench(1), written as karvo::VORN writes it.
std::vector<unsigned char> getRequest(Variable const* target, Variable const* subscript) {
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

int argument(int argc, char** argv, char const* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    return fallback;
}

} // namespace

int main(int argc, char** argv) {
    int calls = argument(argc, argv, "--calls", 1000);
    int rounds = argument(argc, argv, "--rounds", 200);
    int warmup = argument(argc, argv, "--warmup", 5000);
    if (calls < 1 || rounds < 1 || warmup < 0) {
        std::fprintf(stderr, "usage: native_bench [--calls N] [--rounds R] [--warmup W]\n");
        return 2;
    }

    // The responder is forked before this process starts any thread.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) die("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
    if (::listen(listener, 8) != 0) die("listen");
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) die("getsockname");
    int port = ntohs(address.sin_port);
    int ready[2];
    if (::pipe(ready) != 0) die("pipe");
    pid_t responder = ::fork();
    if (responder < 0) die("fork");
    if (responder == 0) {
        ::close(ready[0]);
        runResponder(listener, ready[1]);
    }
    ::close(listener);
    ::close(ready[1]);
    char byte;
    if (::read(ready[0], &byte, 1) != 1) die("responder did not start");
    ::close(ready[0]);

    int status = 0;
    try {
        std::unique_ptr<Variable> target(Variable::new_string(L"^bench"));
        std::unique_ptr<Variable> subscript(Variable::new_integer(1));
        std::vector<unsigned char> request = getRequest(target.get(), subscript.get());

        Connection* connection = Connection::createConnection();
        connection->connect(L"127.0.0.1", port, L"USER", L"_SYSTEM", L"SYS", 10, false, L"", nullptr, true, 0, L"");
        VORN* vorn = connection->createVorn();
        PingPong limit(port, request);

        auto nativeGet = [&] {
            delete vorn->execute(NATIVE_GET, MetaType_VARIANT, target.get(), nullptr, subscript.get(), nullptr);
        };

        // Both clients must put the same bytes on the wire and get the same bytes back.
        std::unique_ptr<Variable> first(
            vorn->execute(NATIVE_GET, MetaType_STRING, target.get(), nullptr, subscript.get(), nullptr));
        std::vector<unsigned char> sent(vorn->getOutStream()->getWriter()->getMessageBuffer(),
                                        vorn->getOutStream()->getWriter()->getMessageBuffer() + request.size());
        limit.call();
        for (int i : {4, 5, 6, 7}) sent[i] = request[i];  // the sequence numbers differ
        if (sent != request || first == nullptr || first->toString() != L"benchmark-value!" ||
            limit.lastReplySize() != MESSAGE_HEADER_SIZE + std::strlen(VALUE) + 2) {
            std::fprintf(stderr, "native_bench: the two clients do not exchange the same bytes\n");
            status = 1;
        }

        for (int i = 0; i < warmup; ++i) {
            limit.call();
            nativeGet();
        }
        Samples a, b;
        a.ns.reserve(static_cast<size_t>(calls) * rounds);
        b.ns.reserve(static_cast<size_t>(calls) * rounds);
        for (int r = 0; r < rounds; ++r) {
            measure(a, calls, [&] { limit.call(); });
            measure(b, calls, nativeGet);
        }

        vorn->decrement_reference_count();
        connection->decrement_reference_count();

        double a50 = a.percentileUs(0.5), a99 = a.percentileUs(0.99);
        double b50 = b.percentileUs(0.5), b99 = b.percentileUs(0.99);
        std::printf("native get ^bench(1) round trip, %d rounds of %d calls each (a and b alternating)\n", rounds,
                    calls);
        std::printf("both clients send the same %zu request bytes and read the same %zu reply bytes%s\n",
                    request.size(), limit.lastReplySize(), status == 0 ? "" : " (NOT: see above)");
        std::printf("%-34s %10s %10s %14s\n", "", "median us", "p99 us", "client CPU us");
        std::printf("%-34s %10.2f %10.2f %14.2f\n", "(a) plain TCP ping-pong (limit)", a50, a99, a.cpuUs());
        std::printf("%-34s %10.2f %10.2f %14.2f\n", "(b) karvo::VORN NATIVE_GET", b50, b99, b.cpuUs());
        std::printf("%-34s %10.3f %10.3f %14.3f\n", "ratio (b)/(a)", b50 / a50, b99 / a99, b.cpuUs() / a.cpuUs());
    } catch (std::exception const& e) {
        std::fprintf(stderr, "native_bench: %s\n", e.what());
        status = 1;
    }

    ::kill(responder, SIGTERM);
    ::waitpid(responder, nullptr, 0);
    return status;
}
