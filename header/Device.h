#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <sys/time.h>

#include "Socket.h"

namespace karvo {

// The transport of one connection: chooses, owns and drives one socket and turns every
// socket failure into a CoreException (1005 to 1011). A send or receive that fails
// closes the device: the byte stream is then out of step with the messages, and reading
// on would hand the rest of an old reply to the next request.
class Device {
public:
    // sslConfig may be null. A port of 1 or more goes through the secure connection
    // library (TLS unless the argument is "tcp"); 0 or below uses the core's own TCP socket.
    Device(std::wstring const& host, int port, wchar_t const* sslConfig);
    // An open device on a connected socket, which it takes over.
    explicit Device(Socket* socket);
    ~Device();

    Device(Device const&) = delete;
    Device& operator=(Device const&) = delete;

    int connect();
    void listen(int backlog);
    // The accepted socket, owned by the caller, or null.
    Socket* accept();
    // The socket's result of the last accept that failed (a SocketResult or a system error
    // number), 0 when none did.
    int getLastAcceptResult() const { return lastAcceptResult; }
    void close();
    bool isClosed() const { return !open.load(); }

    int receive(unsigned char* buffer, size_t length);
    int send(unsigned char const* buffer, size_t length);
    // As send, but the bytes stay out of the secure connection library's own trace.
    int sendUntraced(unsigned char const* buffer, size_t length);
    // As receive, with the bytes kept out of that trace (the gateway's passphrase header).
    int receiveUntraced(unsigned char* buffer, size_t length);

    bool setTimeout(int seconds);
    int getTimeout() const;

    std::wstring getHost();
    int getPort();

    // Moves to the server's shared-memory channel; false (and nothing changed) on failure.
    bool establishSHMSocket(std::wstring const& serverDirectory, unsigned int jobNumber, std::wstring const& name);

    Socket* getSocket() const { return socket; }
    bool isSecure() const { return secure; }

    void initSocket();
    static timeval convertSeconds(int seconds);

private:
    timeval const* timeoutRecord() const { return timeout ? &*timeout : nullptr; }
    [[noreturn]] void failTransfer(int code, int result);

    std::wstring host;
    int port;
    std::atomic<bool> open;
    std::optional<timeval> timeout;
    Socket* socket;
    bool secure;
    std::optional<std::wstring> sslConfig;

    // A listener closed while accept waits is released only once that accept returns.
    std::mutex acceptLock;
    bool accepting = false;
    bool closeDeferred = false;
    int lastAcceptResult = 0;
};

} // namespace karvo
