#pragma once

// The standalone gateway server of the flat interface on a thread of the test, the gateway
// test driver (tests/server/gateway_client.py) as a child process, and a child process that
// runs a gateway server of its own.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ObjectHost.h"
#include "TestSupport.h"
#include "TransportTestSupport.h"
#include "karvocore.h"

namespace gateway_test {

using vorn_test::narrow;
using vorn_test::widen;

// True while something listens on the loopback port: a bind without SO_REUSEADDR fails
// then. Nothing connects, so no session starts.
inline bool listening(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return !bound;
}

inline bool waitFor(const std::function<bool()>& condition, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct DriverRun {
    int status = -1;  // exit status, -1 when the program did not exit normally
    std::string output;
};

// Runs a program with its output (and errors) collected; killed after the time-out.
inline DriverRun runProgram(std::vector<std::string> args, double timeoutSeconds = 120) {
    vorn_test::TempFolder folder;
    std::string out = folder.path("output.txt");
    pid_t child = ::fork();
    if (child == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    DriverRun run;
    int status = 0;
    bool done = waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, timeoutSeconds);
    if (!done) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    run.output = folder.read("output.txt");
    if (done && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

// The driver playing the database server against the gateway server on port: one scenario.
inline DriverRun driver(int port, const std::string& scenario, std::vector<std::string> args = {},
                  std::vector<std::string> options = {}, std::string const& serverName = "gw-test") {
    std::vector<std::string> command = {VORN_PYTHON, std::string(VORN_SOURCE_DIR) + "/tests/server/gateway_client.py",
                                        "--port", std::to_string(port), "--server-name", serverName};
    command.insert(command.end(), options.begin(), options.end());
    command.push_back(scenario);
    command.insert(command.end(), args.begin(), args.end());
    return runProgram(command);
}

// A server-started request on a plain socket, for the few that need no driver: the reply's
// type field, or -1 when the connection ended.
class RawSession {
public:
    explicit RawSession(int port, unsigned char const* passphrase = nullptr) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
        timeval wait{10, 0};  // a reply that does not come fails the request
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        if (passphrase != nullptr) sendPassphrase(passphrase);
    }
    void sendPassphrase(unsigned char const* passphrase) {
        unsigned char header[14] = {};
        std::memcpy(header + 4, passphrase, 8);
        sendAll(header, sizeof header);
    }
    ~RawSession() {
        if (fd >= 0) ::close(fd);
    }
    bool connected() const { return fd >= 0; }
    int request(char const letters[2], std::string const& body = "") {
        sequence += 2;
        unsigned char header[14] = {};
        uint32_t length = static_cast<uint32_t>(body.size());
        std::memcpy(header, &length, 4);
        std::memcpy(header + 4, &sequence, 4);
        header[12] = static_cast<unsigned char>(letters[0]);
        header[13] = static_cast<unsigned char>(letters[1]);
        if (!sendAll(header, sizeof header) || !sendAll(reinterpret_cast<unsigned char const*>(body.data()), body.size()))
            return -1;
        unsigned char reply[14];
        if (!receiveAll(reply, sizeof reply)) return -1;
        uint32_t replyLength = 0;
        std::memcpy(&replyLength, reply, 4);
        std::string rest(replyLength, '\0');
        if (replyLength > 0 && !receiveAll(reinterpret_cast<unsigned char*>(&rest[0]), replyLength)) return -1;
        lastBody = rest;
        return reply[12] | reply[13] << 8;
    }
    std::string lastBody;

private:
    bool sendAll(unsigned char const* p, size_t n) { return transport_test::sendAll(fd, p, n); }
    bool receiveAll(unsigned char* p, size_t n) { return transport_test::recvAll(fd, p, n); }
    int fd = -1;
    uint32_t sequence = 0;
};

inline int code(char const letters[2]) { return static_cast<unsigned char>(letters[0]) | letters[1] << 8; }

// karvocore_startGatewayServer with the object host's callback, on a thread of its own.
class GatewayServer {
public:
    struct Options {
        std::wstring name = L"gw-test";
        const wchar_t* host = nullptr;
        std::wstring logFile;
        std::wstring tls;
    };

    GatewayServer() : GatewayServer(Options()) {}
    explicit GatewayServer(Options o) : options(std::move(o)), port(vorn_test::freePort()) {
        std::wstring portText = std::to_wstring(port);
        thread = std::thread([this, portText] {
            result = karvocore_startGatewayServer(vorn_test::ObjectHost::function(), portText.c_str(),
                                                  options.logFile.c_str(), options.name.c_str(), options.host,
                                                  options.tls.c_str());
            karvo::ErrorDescriptor* e = karvocore_getLastError();
            errorCode = e->code;
            errorText = e->message;
            finished = true;
        });
        started = waitFor([this] { return finished.load() || listening(port); }, 10) && !finished;
    }
    ~GatewayServer() {
        stop();
        if (thread.joinable()) thread.join();
    }
    GatewayServer(GatewayServer const&) = delete;
    GatewayServer& operator=(GatewayServer const&) = delete;

    // A stop request in a session of its own, then the wait for the listener to return.
    void stop(unsigned char const* passphrase = nullptr) {
        if (!finished) {
            RawSession session(port, passphrase);
            session.request("Y6", std::string("\x03\x04\x01", 3));
            session.request("Y4");
        }
        if (thread.joinable()) thread.join();
    }
    bool join(double seconds) {
        if (!waitFor([this] { return finished.load(); }, seconds)) return false;
        thread.join();
        return true;
    }

    DriverRun run(const std::string& scenario, std::vector<std::string> args = {}, std::vector<std::string> driverOptions = {}) {
        return driver(port, scenario, std::move(args), std::move(driverOptions), narrow(options.name));
    }

    Options options;
    int port;
    bool started = false;
    std::atomic<bool> finished{false};
    int result = -1;
    int errorCode = 0;
    std::wstring errorText;

private:
    std::thread thread;
};

// Sets an environment variable for one test.
class Env {
public:
    Env(const char* name, const char* value) : name(name) {
        if (const char* old = std::getenv(name)) previous = old, had = true;
        if (value != nullptr) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~Env() {
        if (had) ::setenv(name, previous.c_str(), 1);
        else ::unsetenv(name);
    }

private:
    const char* name;
    std::string previous;
    bool had = false;
};

} // namespace gateway_test
