#pragma once

#include <cstddef>
#include <string>

#include <sys/time.h>

namespace karvo {

// Results of every socket operation that returns an integer. Other values: the secure
// connection library's code, or the shared-memory library's status.
enum SocketResult : int {
    SOCKET_NOT_INITIALIZED = -1,
    SOCKET_OK = 0,
    SOCKET_TIMEOUT = 60,
    SOCKET_ERRNO_BASE = 12000,
    SOCKET_PEER_CLOSED = 12054,
    SOCKET_RESOLVE_FAILED = 8,
};

// A byte stream to the server (or a listener for the gateway server). Operations never
// throw: they return a SocketResult and keep the text of the last failure.
class Socket {
public:
    virtual int connect(timeval const* timeout) = 0;
    // 0: the buffer holds exactly length bytes.
    virtual int receive(unsigned char* buffer, size_t length, timeval const* timeout) = 0;
    // 0: every byte was handed over.
    virtual int send(unsigned char const* buffer, size_t length, timeval const* timeout) = 0;
    virtual void close() = 0;
    virtual int listen(int backlog) = 0;
    // 0 with *accepted a new socket owned by the caller, or left alone when there is none.
    virtual int accept(Socket** accepted, timeval const* timeout) = 0;
    virtual std::wstring getErrorMessage() = 0;
    virtual std::wstring getHost() = 0;
    virtual int getPort() = 0;
    // The numeric address of the peer where the socket knows it, else the host it names.
    virtual std::wstring getPeerAddress() { return getHost(); }
    virtual ~Socket();

    // The result for an operating-system error number: a time-out and a reset by the peer
    // keep their symbolic codes whatever the system numbers them, others are 12000 + n.
    static int resultOfErrno(int error);
};

} // namespace karvo
