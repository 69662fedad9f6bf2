#pragma once

// Helpers every test folder shares: a private temporary folder, file contents, plain
// texts, a free local port, and the core error a call throws.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "CoreException.h"
#include "Variable.h"

namespace vorn_test {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A private temporary folder, removed with the object.
class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/vorn-test-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    TempFolder(TempFolder const&) = delete;
    TempFolder& operator=(TempFolder const&) = delete;

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string write(const std::string& name, const std::string& content) const {
        std::ofstream(path(name), std::ios::binary) << content;
        return path(name);
    }
    std::string read(const std::string& name) const { return readFile(path(name)); }

private:
    std::string dir_;
};

inline std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Characters beyond ASCII become '?'.
inline std::string narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s += c < 0x80 ? static_cast<char>(c) : '?';
    return s;
}

// Short builders of values for the tests' calls; each returns a new value the caller owns.
namespace values {
inline karvo::Variable* I(long long n) { return karvo::Variable::new_integer(n); }
inline karvo::Variable* S(std::wstring const& s) { return karvo::Variable::new_string(s); }
inline karvo::Variable* S8(std::string const& s) { return karvo::Variable::new_string(s); }
inline karvo::Variable* Dec(long long mantissa, int exponent) { return karvo::Variable::new_decimal(mantissa, exponent); }
inline karvo::Variable* Dbl(double d) { return karvo::Variable::new_double(d); }
inline karvo::Variable* B(bool b) { return karvo::Variable::new_bool(b); }
inline karvo::Variable* None() { return karvo::Variable::new_none(); }
// An array that owns its items (a null item leaves its slot empty).
inline karvo::Variable* A(std::initializer_list<karvo::Variable*> items) {
    karvo::Variable* array = karvo::Variable::new_array(items.size());
    unsigned long i = 0;
    for (karvo::Variable* item : items) array->set_array_item(i++, item);
    return array;
}
} // namespace values

// The text form of a value ("<null>" for no value at all).
inline std::wstring wideText(karvo::Variable const* v) {
    if (v == nullptr) return L"<null>";
    std::unique_ptr<karvo::Variable> w(v->convert_to_wstring_variable());
    return w ? std::wstring(w->as<wchar_t>(), w->size) : v->toString();
}
inline std::string text(karvo::Variable const* v) { return narrow(wideText(v)); }

// How often what stands in text (overlapping places count).
inline size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A free port on 127.0.0.1 (taken from the system, then released): nobody listens on it.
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

// The part of a core error's text after "; Details: " (the whole text when it has none).
inline std::wstring details(const karvo::CoreException& e) {
    std::wstring m = e.wwhat();
    size_t at = m.find(L"; Details: ");
    return at == std::wstring::npos ? m : m.substr(at + 11);
}

// Installs the channel library as a server installation holds it, in bin/ of the server
// folder, with neither folder nor file writable by group or others whatever the umask: the
// client loads no library that another user could have changed.
inline void keepToOwner(const std::string& path) {
    std::filesystem::permissions(path, std::filesystem::perms::group_write | std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove);
}

inline void installSharedMemoryLibrary(const TempFolder& server, const char* library) {
    std::filesystem::create_directories(server.path("bin"));
    std::filesystem::copy_file(library, server.path("bin/libtolvshm.so"));
    for (const std::string& p : {server.dir(), server.path("bin"), server.path("bin/libtolvshm.so")}) keepToOwner(p);
}

// The address space of the calling process, in bytes.
inline size_t addressSpaceHeld() {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return static_cast<size_t>(pages) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Runs body in a child process whose address space may hold at most bytes, or, with
// headroom, grow by at most that many bytes beyond what it starts with; the child's exit
// code, or -1 when it did not exit normally (100 when the limit could not be set, or lies
// below what the child already holds). The address sanitizer reserves far more than any such
// limit: callers skip under it.
inline int exitCodeWithAddressSpace(size_t bytes, bool headroom, const std::function<int()>& body) {
    pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        const size_t held = addressSpaceHeld();
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(headroom ? held + bytes : bytes);
        if (held == 0 || (!headroom && held >= bytes) || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(100);
        int code = 101;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

inline int exitCodeWithMemoryHeadroom(size_t headroom, const std::function<int()>& body) {
    return exitCodeWithAddressSpace(headroom, true, body);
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

} // namespace vorn_test
