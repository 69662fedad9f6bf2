#pragma once

// The test server (tests/server/vornserver.py) as a child process, on its start contract:
// "LISTENING <host> <port>" is the first line of its output; it stops when its input
// closes (--stdin-watch). Free of GoogleTest, so that benchmarks start it the same way.
//
//     vorn_test::TestServerProcess server({"--account", "u:p"}, "/tmp/x/stderr.txt");

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorn_test {

class TestServerProcess {
public:
    // The server's standard error goes to errorFile (/dev/null when empty).
    TestServerProcess(const std::vector<std::string>& options, const std::string& errorFile) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            throw std::runtime_error("pipe failed");
        }
        std::string errors = errorFile.empty() ? std::string("/dev/null") : errorFile;
        std::string script = std::string(VORN_SOURCE_DIR) + "/tests/server/vornserver.py";
        std::vector<std::string> args = {VORN_PYTHON, script, "--port", "0", "--stdin-watch", "--lifetime", "600"};
        args.insert(args.end(), options.begin(), options.end());
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err >= 0) ::dup2(err, 2);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        std::string line;
        char c;
        // A server that neither listens nor exits must not hang the caller: give up after 10 s.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (line.size() < 200) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd ready{out[0], POLLIN, 0};
            int r = ::poll(&ready, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || ::read(out[0], &c, 1) != 1 || c == '\n') break;
            line += c;
        }
        ::close(out[0]);
        char host[64] = "";
        if (std::sscanf(line.c_str(), "LISTENING %63s %d", host, &port_) != 2) {
            stop();
            throw std::runtime_error("server did not start: " + line);
        }
        host_ = host;
    }
    ~TestServerProcess() { stop(); }
    TestServerProcess(TestServerProcess const&) = delete;
    TestServerProcess& operator=(TestServerProcess const&) = delete;

    // Closes its input and waits for it to end (SIGKILL after 10 s).
    void stop() {
        if (pid_ <= 0) return;
        if (input_ >= 0) ::close(input_);
        input_ = -1;
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
    }

    int port() const { return port_; }
    const std::string& host() const { return host_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int port_ = 0;
    std::string host_;
};

} // namespace vorn_test
