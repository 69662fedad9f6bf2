// Round trip of one native get (a global with one subscript) through karvo::VORN, beside
// the limit: a plain TCP ping-pong client that sends the same request bytes and reads the
// same reply bytes. Both talk to one canned-reply responder (a child process started here)
// in the same run, interleaved round by round, so that both see the same machine.
//
//     native_bench [--calls N] [--rounds R] [--warmup W]
//     native_bench --responder
//
// Prints the median and 99th percentile of the microseconds per call, the client's CPU
// time per call (this process only: the responder runs in its own) and the ratio. With
// --responder it is only the responder, for the Python benchmark: it prints
// "LISTENING <port>" and serves until its standard input closes.

#include <signal.h>
#include <sys/wait.h>

#include <memory>

#include "Connection.h"
#include "NativeBench.h"
#include "OutStream.h"
#include "VORN.h"

using namespace karvo;

namespace {

using namespace native_bench;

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

    if (argc == 2 && std::strcmp(argv[1], "--responder") == 0) {
        int port = 0;
        int listener = listenLoopback(port);
        std::printf("LISTENING %d\n", port);
        std::fflush(stdout);
        // Ends with its parent: when the standard input closes.
        std::thread([] {
            char byte;
            while (::read(0, &byte, 1) > 0) {
            }
            _exit(0);
        }).detach();
        serveForever(listener);
    }

    // The responder is forked before this process starts any thread.
    int port = 0;
    int listener = listenLoopback(port);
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
