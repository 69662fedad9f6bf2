#pragma once

// The test server (tests/server/vornserver.py) as a child process, on its start contract:
// "LISTENING <host> <port>" is the first line of its output; it stops when its input
// closes (--stdin-watch). Its standard error goes to a file the test can read, so that a
// test can see the protocol violations the server counted.
//
//     vorn_test::VornTestServer server({"--account", "u:p"});
//     connection->connect(server.whost(), server.port(), ...);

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
        try {
            process_ = std::make_unique<TestServerProcess>(options, folder_.path("stderr.txt"));
        } catch (std::runtime_error const& e) {
            throw std::runtime_error(std::string(e.what()) + " " + errorText());
        }
    }
    VornTestServer(VornTestServer const&) = delete;
    VornTestServer& operator=(VornTestServer const&) = delete;

    // Closes its input and waits for it to end (SIGKILL after 10 s).
    void stop() { process_->stop(); }

    int port() const { return process_->port(); }
    const std::string& host() const { return process_->host(); }
    std::wstring whost() const { return widen(host()); }
    // What the server wrote to its standard error so far.
    std::string errorText() const { return folder_.read("stderr.txt"); }
    // The protocol violations the server reported.
    size_t violations() const { return count(errorText(), "VIOLATION"); }

private:
    TempFolder folder_;
    std::unique_ptr<TestServerProcess> process_;
};

} // namespace vorn_test
