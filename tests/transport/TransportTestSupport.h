#pragma once

// Helpers of the transport tests: a scripted TCP peer and the server end of the
// shared-memory channel, on the shared helpers (TestSupport.h) under the names these tests use.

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
#include "TestSupport.h"

namespace transport_test {

using vorn_test::count;
using vorn_test::freePort;
using vorn_test::narrow;
using vorn_test::readFile;
using vorn_test::secondsSince;
using vorn_test::thrown;
using TempDir = vorn_test::TempFolder;

inline std::wstring wide(const std::string& s) { return vorn_test::widen(s); }

using vorn_test::recvAll;
using vorn_test::sendAll;
using vorn_test::TcpPeer;

// A server folder with bin/libtolvshm.so and the server end of a channel in its shm folder.
class SharedMemoryServer {
public:
    explicit SharedMemoryServer(const std::string& socketName, bool installLibrary = true) {
        std::filesystem::create_directories(dir_.path("bin"));
        std::filesystem::create_directories(dir_.path("shm"));
        vorn_test::keepToOwner(dir_.dir());
        vorn_test::keepToOwner(dir_.path("bin"));
        if (installLibrary) vorn_test::installSharedMemoryLibrary(dir_, TOLVSHM_LIBRARY);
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

// What a core error's text says after "; Details: " (the whole text when it has none), narrowed.
inline std::string details(const karvo::CoreException& e) { return narrow(vorn_test::details(e)); }

} // namespace transport_test
