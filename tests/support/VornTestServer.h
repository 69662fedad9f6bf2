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
//
// With Recording::on the server writes down every message it receives (--record), and
// recorded() reads them back, so a test can assert the exact traffic:
//
//     vorn_test::VornTestServer server({"--sql-rows-per-buffer", "2"}, vorn_test::Recording::on);
//     ... run a query ...
//     for (auto const& m : server.recorded()) if (m.type == "FD") ...
//
// A line is written before the message is answered, so everything a completed request
// sent is there when the request returns (a message without reply, such as "CS", once a
// later request has returned).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestServerProcess.h"
#include "TestSupport.h"

namespace vorn_test {

// One message the server received, as its recording holds it.
struct RecordedMessage {
    std::string type;          // "PP", "FD", "HS", ...; "#c241" for a type that is no two letters
    uint32_t sequence = 0;
    uint32_t statement = 0;    // the 31-bit statement id
    uint32_t job = 0;          // the connection's job number
    std::vector<unsigned char> body;
    bool redacted = false;     // the login: its body is never written down
};

// The lines of a recording ("TYPE SEQUENCE STATEMENT JOB BODYHEX", "-" for an empty body,
// "*" for one not written down; see tests/server/vornsrv/recorder.py).
inline std::vector<RecordedMessage> parseRecording(const std::string& text) {
    std::vector<RecordedMessage> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        char type[16] = "";
        unsigned long sequence = 0, statement = 0, job = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), "%15s %lu %lu %lu %n", type, &sequence, &statement, &job, &used) != 4)
            throw std::runtime_error("not a recording line: " + line);
        RecordedMessage m;
        m.type = type;
        m.sequence = static_cast<uint32_t>(sequence);
        m.statement = static_cast<uint32_t>(statement);
        m.job = static_cast<uint32_t>(job);
        std::string hex = line.substr(static_cast<size_t>(used));
        if (hex == "*") {
            m.redacted = true;
        } else if (hex != "-") {
            if (hex.size() % 2 != 0) throw std::runtime_error("odd hex in recording line: " + line);
            for (size_t i = 0; i < hex.size(); i += 2)
                m.body.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
        out.push_back(std::move(m));
    }
    return out;
}

enum class Recording { off, on };

class VornTestServer {
public:
    explicit VornTestServer(const std::vector<std::string>& options = {}, Recording recording = Recording::off) {
        std::vector<std::string> all = options;
        if (recording == Recording::on) all.insert(all.end(), {"--record", recordPath()});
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
    // The recording's file (written with Recording::on) and the messages it holds so far.
    std::string recordPath() const { return folder_.path("record.txt"); }
    std::vector<RecordedMessage> recorded() const { return parseRecording(folder_.read("record.txt")); }
    // The types of the messages recorded so far, in order.
    std::vector<std::string> recordedTypes() const {
        std::vector<std::string> types;
        for (const RecordedMessage& m : recorded()) types.push_back(m.type);
        return types;
    }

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
