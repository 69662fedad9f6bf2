#pragma once

// Helpers of the transport tests: temporary folders, files, a scripted TCP peer and the
// server end of the shared-memory channel.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CoreException.h"

namespace transport_test {

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/vorn-transport-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string write(const std::string& name, const std::string& content) const {
        std::ofstream(path(name), std::ios::binary) << content;
        return path(name);
    }

private:
    std::string dir_;
};

inline std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

inline bool sendAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

inline bool recvAll(int fd, void* data, size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        ssize_t k = ::recv(fd, p, n, 0);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// A listening IPv4 socket on 127.0.0.1; the peer's script runs in a thread on the one
// connection it accepts.
class TcpPeer {
public:
    explicit TcpPeer(std::function<void(int)> script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0)
            throw std::runtime_error("peer cannot listen");
        socklen_t size = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            script_(fd);
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        });
    }
    ~TcpPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        if (thread_.joinable()) thread_.join();
    }
    TcpPeer(TcpPeer const&) = delete;
    TcpPeer& operator=(TcpPeer const&) = delete;

    int port() const { return port_; }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::function<void(int)> script_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// A free port on 127.0.0.1 (taken from the system, then released).
inline int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A server folder with bin/libtolvshm.so and the server end of a channel in its shm folder.
class SharedMemoryServer {
public:
    explicit SharedMemoryServer(const std::string& socketName, bool installLibrary = true) {
        std::filesystem::create_directories(dir_.path("bin"));
        std::filesystem::create_directories(dir_.path("shm"));
        if (installLibrary) std::filesystem::copy_file(TOLVSHM_LIBRARY, dir_.path("bin/libtolvshm.so"));
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string path = dir_.path("shm/" + socketName);
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0)
            throw std::runtime_error("shared-memory end cannot listen");
        // The library is loaded once per process, from the first server folder; the folder
        // of this channel is named explicitly so that every case finds its own.
        setenv("TOLVSHM_DIR", dir_.path("shm").c_str(), 1);
    }
    ~SharedMemoryServer() {
        unsetenv("TOLVSHM_DIR");
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        if (thread_.joinable()) thread_.join();
    }
    SharedMemoryServer(SharedMemoryServer const&) = delete;
    SharedMemoryServer& operator=(SharedMemoryServer const&) = delete;

    void serve(std::function<void(int)> script) {
        thread_ = std::thread([this, script = std::move(script)] {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            script(fd);
            ::close(fd);
        });
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    std::wstring directory() const { return wide(dir_.dir()); }
    const TempDir& folder() const { return dir_; }

private:
    TempDir dir_;
    int listener_ = -1;
    std::thread thread_;
};

// The test server (tests/server/vornserver.py) as a child process, on its start contract:
// "LISTENING <host> <port>" first on its output; it ends when its input closes.
class TestServer {
public:
    explicit TestServer(const std::vector<std::string>& options) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::string script = std::string(VORN_SOURCE_DIR) + "/tests/server/vornserver.py";
            std::vector<std::string> args = {VORN_PYTHON, script, "--port", "0", "--stdin-watch", "--lifetime", "120"};
            args.insert(args.end(), options.begin(), options.end());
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
        while (line.size() < 200 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        char host[64] = "";
        if (std::sscanf(line.c_str(), "LISTENING %63s %d", host, &port_) != 2) throw std::runtime_error("server did not start: " + line);
        host_ = host;
    }
    ~TestServer() {
        ::close(input_);  // --stdin-watch: the server ends
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    TestServer(TestServer const&) = delete;
    TestServer& operator=(TestServer const&) = delete;

    int port() const { return port_; }
    const std::string& host() const { return host_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int port_ = 0;
    std::string host_;
};

// Runs f, which must throw a CoreException; returns it.
template <typename F>
karvo::CoreException thrown(F&& f) {
    try {
        f();
    } catch (const karvo::CoreException& e) {
        return e;
    }
    ADD_FAILURE() << "no CoreException thrown";
    return karvo::CoreException(karvo::ERROR_NONE);
}

inline std::string narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s += c < 0x80 ? static_cast<char>(c) : '?';
    return s;
}

// What a core error's text says after "; Details: " (the whole text when it has none), narrowed.
inline std::string details(const karvo::CoreException& e) {
    std::wstring m = e.wwhat();
    size_t at = m.find(L"; Details: ");
    return narrow(at == std::wstring::npos ? m : m.substr(at + 11));
}

} // namespace transport_test
