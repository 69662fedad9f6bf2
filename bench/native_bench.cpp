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

using bench::listBody;
using bench::message;
using bench::MessageReader;
using bench::sendAll;

struct CannedReplies {
    std::vector<unsigned char> handshake = bench::handshakeReply(), login = bench::loginReply(), native, other;
    CannedReplies() {
        native = message(SYSIO_STATUS, listBody([](ListWriter& w) { w.set(VALUE); }));
        other = message(0, {});
    }
};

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

void serveCanned(int fd) {
    static CannedReplies const canned;
    serve(fd, canned);
}

// ---- measuring ----------------------------------------------------------------------

long long nowNs(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

struct Samples {
    std::vector<long long> ns; // wall time of each call
    long long cpuNs = 0;       // this process's CPU time over all calls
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
    const bench::Responder responder = bench::startResponder(serveCanned);
    if (responder.port < 0) die("responder");
    const int port = responder.port;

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
        for (int i : {4, 5, 6, 7}) sent[i] = request[i]; // the sequence numbers differ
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

    bench::stopResponder(responder);
    return status;
}
