// Connecting: handshake, login and disconnect through karvo::Connection, beside a raw
// client in the same program that replays the same bytes over a plain socket (and, for
// TLS, over one OpenSSL context shared by all its connections). Both talk to the test
// server (tests/server/vornserver.py), plain and with TLS, interleaved round by round.
//
//     connect_bench [--connections N] [--rounds R] [--warmup W] [--only tcp|tls]
//
// --only runs the project's client alone, N x R times (for a profiler or strace).
// Prints, per transport, the client CPU time per connection (this process only: the
// server runs in its own), the median wall time per connection, and the ratio.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Connection.h"
#include "CoreException.h"
#include "TestCertificates.h"
#include "TestServerProcess.h"
#include "TlsExport.h"

namespace {

constexpr size_t HEADER = 14;
constexpr int TIMEOUT = 5; // the binding's default connect time-out

[[noreturn]] void die(std::string const& what) {
    std::fprintf(stderr, "connect_bench: %s (%s)\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

long long nowNs(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

uint32_t bodyLength(unsigned char const* header) {
    return static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
           static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
}

int connectLoopback(int port) {
    int fd = bench::connectLoopback(port);
    if (fd < 0) die("connect");
    return fd;
}

// ---- what the client sends: recorded once through a relay --------------------------

// Forwards one connection to the server and keeps the client's bytes, split into messages.
class Recorder {
public:
    explicit Recorder(int serverPort) : serverPort(serverPort) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            die("relay listener");
        port = ntohs(address.sin_port);
        relay = std::thread([this] { run(); });
    }
    ~Recorder() {
        if (relay.joinable()) relay.join();
        ::close(listener);
    }
    int listenPort() const { return port; }
    // The client's messages, header and body each, once its connection has ended.
    std::vector<std::vector<unsigned char>> messages() {
        relay.join();
        std::vector<std::vector<unsigned char>> out;
        size_t at = 0;
        while (at + HEADER <= fromClient.size()) {
            size_t size = HEADER + bodyLength(fromClient.data() + at);
            if (at + size > fromClient.size()) break;
            out.emplace_back(fromClient.begin() + static_cast<long>(at),
                             fromClient.begin() + static_cast<long>(at + size));
            at += size;
        }
        if (at != fromClient.size()) die("relay: a message was cut");
        return out;
    }

private:
    void run() {
        int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) die("relay accept");
        int server = connectLoopback(serverPort);
        pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        unsigned char buffer[65536];
        for (bool open = true; open;) {
            if (::poll(ends, 2, 10000) <= 0) break;
            for (int i = 0; i < 2 && open; ++i) {
                if (ends[i].revents == 0) continue;
                ssize_t n = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    open = false;
                    break;
                }
                if (i == 0) fromClient.insert(fromClient.end(), buffer, buffer + n);
                if (::send(ends[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) open = false;
            }
        }
        ::close(client);
        ::close(server);
    }

    int serverPort;
    int listener = -1;
    int port = 0;
    std::thread relay;
    std::vector<unsigned char> fromClient;
};

// ---- the raw client -----------------------------------------------------------------

// Plain socket I/O or TLS over one shared OpenSSL context; each message written whole, each
// reply read as header and body.
class RawClient {
public:
    RawClient(int port, std::vector<std::vector<unsigned char>> messages, SSL_CTX* tls)
        : port(port), messages(std::move(messages)), tls(tls), reply(1 << 16) {}

    void connectOnce() {
        int fd = connectLoopback(port);
        SSL* ssl = nullptr;
        if (tls != nullptr) {
            ssl = SSL_new(tls);
            if (ssl == nullptr || !SSL_set_fd(ssl, fd)) die("SSL_new");
            // The same host check as the project's client: the connect address against the
            // certificate's addresses.
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
            if (SSL_connect(ssl) != 1) die("SSL_connect");
        }
        for (size_t i = 0; i < messages.size(); ++i) {
            write(fd, ssl, messages[i]);
            if (i + 1 < messages.size()) readReply(fd, ssl); // the last one, "DC", has none
        }
        if (ssl != nullptr) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        ::close(fd);
    }

private:
    void write(int fd, SSL* ssl, std::vector<unsigned char> const& bytes) {
        if (ssl != nullptr) {
            if (SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size()))
                die("SSL_write");
            return;
        }
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) die("send");
    }
    void readExactly(int fd, SSL* ssl, unsigned char* into, size_t n) {
        size_t got = 0;
        while (got < n) {
            int k = ssl != nullptr ? SSL_read(ssl, into + got, static_cast<int>(n - got))
                                   : static_cast<int>(::recv(fd, into + got, n - got, 0));
            if (k <= 0) die("read");
            got += static_cast<size_t>(k);
        }
    }
    void readReply(int fd, SSL* ssl) {
        readExactly(fd, ssl, reply.data(), HEADER);
        size_t body = bodyLength(reply.data());
        if (body > reply.size()) die("reply too long");
        readExactly(fd, ssl, reply.data(), body);
    }

    int port;
    std::vector<std::vector<unsigned char>> messages;
    SSL_CTX* tls;
    std::vector<unsigned char> reply;
};

// ---- the project's client -----------------------------------------------------------

void projectConnect(int port, wchar_t const* ssl) {
    // The caller's arguments, made once: what is measured is the library's work.
    static const std::wstring host = L"127.0.0.1", ns = L"USER", user = L"_SYSTEM", password = L"SYS", none;
    karvo::Connection* c = karvo::Connection::createConnection();
    try {
        c->connect(host, port, ns, user, password, TIMEOUT, false, none, ssl, true, 0, none);
        c->disconnect();
    } catch (karvo::CoreException const& e) {
        std::fprintf(stderr, "connect_bench: %ls\n", e.wwhat().c_str());
        std::exit(1);
    }
    c->decrement_reference_count();
}

// ---- measuring ------------------------------------------------------------------------

struct Samples {
    // Per round, per connection.
    std::vector<double> wallNs, cpuNs;

    template <class Call>
    void round(int connections, Call&& call) {
        long long cpu0 = nowNs(CLOCK_PROCESS_CPUTIME_ID);
        long long wall0 = nowNs(CLOCK_MONOTONIC);
        for (int i = 0; i < connections; ++i) call();
        wallNs.push_back(static_cast<double>(nowNs(CLOCK_MONOTONIC) - wall0) / connections);
        cpuNs.push_back(static_cast<double>(nowNs(CLOCK_PROCESS_CPUTIME_ID) - cpu0) / connections);
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The median over rounds of project / raw: each pair of rounds ran back to back, under the
// same load of the machine.
double medianRatio(std::vector<double> const& project, std::vector<double> const& raw) {
    std::vector<double> ratios;
    for (size_t i = 0; i < raw.size(); ++i) ratios.push_back(project[i] / raw[i]);
    return median(ratios);
}

struct Result {
    double rawCpu, projectCpu, cpuRatio, rawWall, projectWall, wallRatio; // microseconds, ratios
};

template <class Raw, class Project>
Result compare(int connections, int rounds, int warmup, Raw&& raw, Project&& project) {
    for (int i = 0; i < warmup; ++i) {
        raw();
        project();
    }
    Samples a, b;
    for (int r = 0; r < rounds; ++r) {
        a.round(connections, raw);
        b.round(connections, project);
    }
    return {median(a.cpuNs) / 1000,  median(b.cpuNs) / 1000,  medianRatio(b.cpuNs, a.cpuNs),
            median(a.wallNs) / 1000, median(b.wallNs) / 1000, medianRatio(b.wallNs, a.wallNs)};
}

char const* option(int argc, char** argv, char const* name) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return nullptr;
}

int argument(int argc, char** argv, char const* name, int fallback) {
    char const* value = option(argc, argv, name);
    return value != nullptr ? std::atoi(value) : fallback;
}

} // namespace

int main(int argc, char** argv) {
    int connections = argument(argc, argv, "--connections", 50);
    int rounds = argument(argc, argv, "--rounds", 21);
    int warmup = argument(argc, argv, "--warmup", 20);
    std::string only = option(argc, argv, "--only") ? option(argc, argv, "--only") : "";
    if (connections < 1 || rounds < 1 || warmup < 0 || (!only.empty() && only != "tcp" && only != "tls")) {
        std::fprintf(stderr, "usage: connect_bench [--connections N] [--rounds R] [--warmup W] [--only tcp|tls]\n");
        return 2;
    }
    try {
        vorn_test::TestCertificates certs;
        std::string exportFile = certs.path("client.xml");
        std::ofstream(exportFile) << transport_test::TlsExport::client(certs.ca()).text();
        std::wstring exportArgument(exportFile.begin(), exportFile.end());

        vorn_test::TestServerProcess plain({"--host", "127.0.0.1"}, "");
        vorn_test::TestServerProcess tls(
            {"--host", "127.0.0.1", "--tls-cert", certs.serverCert(), "--tls-key", certs.serverKey()}, "");

        if (!only.empty()) {
            for (int i = 0; i < connections * rounds; ++i)
                projectConnect(only == "tcp" ? plain.port() : tls.port(),
                               only == "tcp" ? nullptr : exportArgument.c_str());
            return 0;
        }

        // The bytes the project's client sends (handshake, login, disconnect), recorded once
        // over plain TCP; over TLS the same bytes travel inside the records.
        std::vector<std::vector<unsigned char>> messages;
        {
            Recorder recorder(plain.port());
            projectConnect(recorder.listenPort(), nullptr);
            messages = recorder.messages();
        }
        if (messages.size() != 3) die("expected three messages (HS, CN, DC), got " + std::to_string(messages.size()));
        size_t bytes = 0;
        for (auto const& m : messages) bytes += m.size();

        // The raw TLS client's one context: the export's versions, suites and trusted CA.
        SSL_CTX* shared = SSL_CTX_new(TLS_client_method());
        if (shared == nullptr || !SSL_CTX_set_min_proto_version(shared, TLS1_2_VERSION) ||
            !SSL_CTX_set_max_proto_version(shared, TLS1_3_VERSION) ||
            !SSL_CTX_set_ciphersuites(shared, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256") ||
            SSL_CTX_load_verify_locations(shared, certs.ca().c_str(), nullptr) != 1)
            die("raw TLS context");
        SSL_CTX_set_verify(shared, SSL_VERIFY_PEER, nullptr);

        RawClient rawPlain(plain.port(), messages, nullptr);
        RawClient rawTls(tls.port(), messages, shared);
        Result tcp = compare(
            connections, rounds, warmup, [&] { rawPlain.connectOnce(); },
            [&] { projectConnect(plain.port(), nullptr); });
        Result secure = compare(
            connections, rounds, warmup, [&] { rawTls.connectOnce(); },
            [&] { projectConnect(tls.port(), exportArgument.c_str()); });
        SSL_CTX_free(shared);

        std::printf(
            "connect, handshake, login, disconnect: %d rounds of %d connections (raw and project alternating)\n",
            rounds, connections);
        std::printf("both clients send the same %zu bytes in %zu messages\n", bytes, messages.size());
        std::printf("%-44s %14s %14s\n", "", "client CPU us", "wall us");
        auto line = [](char const* what, double cpu, double wall) {
            std::printf("%-44s %14.1f %14.1f\n", what, cpu, wall);
        };
        line("(a) raw client, plain TCP", tcp.rawCpu, tcp.rawWall);
        line("(b) karvo::Connection, plain TCP", tcp.projectCpu, tcp.projectWall);
        line("(c) raw client, TLS (one shared context)", secure.rawCpu, secure.rawWall);
        line("(d) karvo::Connection, TLS (exported XML)", secure.projectCpu, secure.projectWall);
        std::printf("%-44s %14.3f %14.3f   (CPU limit 1.3)\n", "ratio (b)/(a)", tcp.cpuRatio, tcp.wallRatio);
        std::printf("%-44s %14.3f %14.3f   (CPU limit 1.2)\n", "ratio (d)/(c)", secure.cpuRatio, secure.wallRatio);
        std::printf("(medians over the rounds; each ratio is the median of the rounds' own ratios)\n");
    } catch (std::exception const& e) {
        std::fprintf(stderr, "connect_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
