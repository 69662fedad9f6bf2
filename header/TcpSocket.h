#pragma once

#include <string>

#include "Socket.h"

struct addrinfo;

namespace karvo {

// The core's own IPv4 TCP socket on the system's socket calls.
class TcpSocket : public Socket {
public:
    // descriptor -1: a socket that has yet to connect or listen.
    TcpSocket(std::wstring const& host, int port, int descriptor);
    ~TcpSocket() override;

    TcpSocket(TcpSocket const&) = delete;
    TcpSocket& operator=(TcpSocket const&) = delete;

    int connect(timeval const* timeout) override;
    int receive(unsigned char* buffer, size_t length, timeval const* timeout) override;
    int send(unsigned char const* buffer, size_t length, timeval const* timeout) override;
    void close() override;
    int listen(int backlog) override;
    int accept(Socket** accepted, timeval const* timeout) override;
    std::wstring getErrorMessage() override { return errorMessage; }
    std::wstring getHost() override { return host; }
    int getPort() override { return port; }

    // The system's text for an error number, one wide character per byte.
    static std::wstring getErrorText(int error);

private:
    // Resolves host and port and creates the descriptor; the addresses stay in *resolved.
    int init(bool passive, addrinfo** resolved);
    int fail(int error);
    // SOCKET_OK once the descriptor is ready for events, else the time-out or failure.
    int await(short events, timeval const* timeout);

    int descriptor;
    std::wstring host;
    int port;
    std::wstring errorMessage;
};

} // namespace karvo
