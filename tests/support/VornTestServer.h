#pragma once

// The test server (tests/server/vornserver.py) as a child process, on its start contract:
// "LISTENING <host> <port>" is the first line of its output; it stops when its input
// closes (--stdin-watch). Its standard error goes to a file the test can read.
//
//     vorn_test::VornTestServer server({"--account", "u:p"});
//     connection->connect(server.whost(), server.port(), ...);
//
// The server records every protocol violation and every unusual form it reads (a line
// each on its standard error) and ends with "vornserver: SUMMARY violations=N unusual=M".
// When it stops, the fixture checks that summary: a server that recorded more than the
// test took with takeViolations(), or that ended without its summary, fails the test.
//
// With VORN_TEST_SERVER_VARIED=<seed> in the environment (a CTest property of the second
// run of the end-to-end suites) every server writes its replies in varied encodings.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestServerProcess.h"
#include "TestSupport.h"

namespace vorn_test {

class VornTestServer {
public:
    explicit VornTestServer(const std::vector<std::string>& options = {}) {
        std::vector<std::string> all = options;
        if (const char* seed = std::getenv("VORN_TEST_SERVER_VARIED"); seed != nullptr && *seed != '\0') {
            all.insert(all.end(), {"--varied-encodings", seed});
            varied_ = true;
        }
        try {
            process_ = std::make_unique<TestServerProcess>(all, folder_.path("stderr.txt"));
        } catch (std::runtime_error const& e) {
            throw std::runtime_error(std::string(e.what()) + " " + errorText());
        }
    }
    VornTestServer(VornTestServer const&) = delete;
    VornTestServer& operator=(VornTestServer const&) = delete;

    ~VornTestServer() { stop(); }
    // Closes its input, waits for it to end (SIGKILL after 10 s) and checks its record.
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        process_->stop();
        checkRecord();
    }

    int port() const { return process_->port(); }
    const std::string& host() const { return process_->host(); }
    std::wstring whost() const { return widen(host()); }
    // What the server wrote to its standard error so far.
    std::string errorText() const { return folder_.read("stderr.txt"); }
    // The protocol violations and unusual forms the server recorded so far.
    size_t violations() const { return count(errorText(), " VIOLATION ") + count(errorText(), " UNUSUAL "); }
    // Those recorded since the last take, which the check at stop then expects: a test
    // that provokes violations takes them (and may check how many there were).
    size_t takeViolations() {
        size_t now = violations(), fresh = now - taken_;
        taken_ = now;
        return fresh;
    }
    // Whether this server writes its replies in varied encodings.
    bool varied() const { return varied_; }

private:
    void checkRecord() {
        std::string text = errorText();
        size_t at = text.rfind("vornserver: SUMMARY violations=");
        unsigned long violations = 0, unusual = 0;
        if (at == std::string::npos ||
            std::sscanf(text.c_str() + at, "vornserver: SUMMARY violations=%lu unusual=%lu", &violations, &unusual) != 2) {
            ADD_FAILURE() << "the test server ended without its summary:\n" << text;
            return;
        }
        if (violations + unusual != taken_)
            ADD_FAILURE() << "the test server recorded " << violations << " violations and " << unusual
                          << " unusual forms, the test expected " << taken_ << ":\n"
                          << text;
    }

    TempFolder folder_;
    std::unique_ptr<TestServerProcess> process_;
    bool stopped_ = false;
    bool varied_ = false;
    size_t taken_ = 0;
};

// A test suite with one test server for all its cases (CTest runs each case as a program of
// its own, so that is one server per case there).
class ServerSuite : public ::testing::Test {
public:
    static void SetUpTestSuite() { server_ = new VornTestServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static VornTestServer& server() { return *server_; }

private:
    static inline VornTestServer* server_ = nullptr;
};

} // namespace vorn_test
