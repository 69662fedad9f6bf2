/*
 * Wraps one socket, plain, secure or shared-memory, behind calls that turn socket result codes
 * into exceptions. The socket is created by connect or listen, handed in ready-made, or replaced
 * by a shared-memory channel, and the device owns it in each case. The open flag decides whether
 * it may be used; close clears the flag but keeps the object, which is freed on replacement or
 * destruction. One mutex coordinates accept, close and the channel swap, so that a listener can be
 * closed while another thread waits in accept.
 */
#include "Device.h"

#include <cstdint>

#include "CoreException.h"
#include "SecureSocket.h"
#include "SharedMemorySocket.h"
#include "TcpSocket.h"

namespace karvo {

namespace {

std::wstring details(int result, Socket* socket) {
    return L"Error code: " + std::to_wstring(result) + L" Error message: " + (socket ? socket->getErrorMessage() : L"");
}

} // namespace

Device::Device(std::wstring const& host, int port, wchar_t const* sslConfig)
    : host(host), port(port), open(false), socket(nullptr), secure(false) {
    if (sslConfig != nullptr) this->sslConfig = std::wstring(sslConfig);
    if (port >= 1) {
        // The sign of the port selects the transport: 5000 gives a secure socket unless the
        // configuration is "tcp", and -5000 gives plain TCP to port 5000.
        secure = !(sslConfig != nullptr && this->sslConfig == std::wstring(L"tcp"));
    } else if (port < 0) {
        // The smallest int has no positive counterpart, and negating it would overflow.
        this->port = port == INT32_MIN ? INT32_MAX : -port;
    }
}

// Takes ownership of the socket and counts as open from the start, so connect uses it as it is and
// doesn't build another.
Device::Device(Socket* socket) : port(-1), open(socket != nullptr), socket(socket), secure(false) {}

Device::~Device() {
    if (open.load() && socket != nullptr) socket->close();
    delete socket;
}

timeval Device::convertSeconds(int seconds) {
    timeval t{};
    t.tv_sec = seconds;
    t.tv_usec = 0;
    return t;
}

void Device::initSocket() {
    delete socket;
    // Cleared at once, so that if a constructor below throws, the destructor doesn't free the old
    // socket a second time.
    socket = nullptr;
    if (secure && sslConfig) socket = new SecureSocket(SecureSocket::SECURITY_LEVEL_TLS_CONFIG, host, port, sslConfig->c_str());
    else if (secure) socket = new SecureSocket(SecureSocket::SECURITY_LEVEL_NONE, host, port);
    else socket = new TcpSocket(host, port, -1);
}

int Device::connect() {
    // A device that is already open keeps its socket. After a failed attempt the flag stays false,
    // so the next call starts with a fresh one.
    if (!open.load()) initSocket();
    int result = socket->connect(timeoutRecord());
    if (result != SOCKET_OK) throw CoreException(ERROR_LINK_CONNECT_FAILED, details(result, socket));
    open.store(true);
    return 0;
}

void Device::listen(int backlog) {
    if (open.load()) return;
    initSocket();
    int result = socket->listen(backlog);
    if (result != SOCKET_OK) throw CoreException(ERROR_LINK_START_FAILED, details(result, socket));
    open.store(true);
}

Socket* Device::accept() {
    {
        std::lock_guard<std::mutex> guard(acceptLock);
        if (!open.load() || socket == nullptr)
            throw CoreException(ERROR_LINK_FAILURE, L"There is no connection available listening.");
        // Announces the wait before the lock is dropped. The wait itself runs unlocked, otherwise
        // close would block until a client arrived.
        accepting = true;
    }
    Socket* accepted = nullptr;
    int result = socket->accept(&accepted, timeoutRecord());
    bool stillOpen;
    {
        std::lock_guard<std::mutex> guard(acceptLock);
        accepting = false;
        stillOpen = open.load();
        // Carries out the close that arrived during the wait, once the socket is no longer inside
        // accept.
        if (closeDeferred) {
            closeDeferred = false;
            socket->close();
        }
    }
    if (result == SOCKET_OK) {
        if (!stillOpen && accepted != nullptr) {
            // The listener was closed while waiting: nobody serves this connection.
            accepted->close();
            delete accepted;
            return nullptr;
        }
        return accepted;
    }
    // A timeout and a listener closed meanwhile are normal outcomes, reported as null; other
    // failures throw.
    if (result == SOCKET_TIMEOUT || !stillOpen) return nullptr;
    lastAcceptResult = result;
    throw CoreException(ERROR_LINK_ACCEPT_FAILED, details(result, socket));
}

void Device::close() {
    std::lock_guard<std::mutex> guard(acceptLock);
    // The exchange lets only the first of several closes go on, so the socket isn't closed twice.
    if (!open.exchange(false)) return;
    if (socket == nullptr) return;
    if (accepting) closeDeferred = true;
    else socket->close();
}

void Device::failTransfer(int code, int result) {
    // The message is taken before closing, so that it describes the failed transfer. Since close
    // locks acceptLock, this must not be called with that lock held.
    std::wstring text = details(result, socket);
    close();
    throw CoreException(static_cast<ErrorCode>(code), text);
}

int Device::receive(unsigned char* buffer, size_t length) {
    if (!open.load() || socket == nullptr) throw CoreException(ERROR_LINK_RECEIVE_FAILED, L"Connection closed.");
    int result = socket->receive(buffer, length, timeoutRecord());
    if (result != SOCKET_OK) failTransfer(ERROR_LINK_RECEIVE_FAILED, result);
    return 0;
}

int Device::send(unsigned char const* buffer, size_t length) {
    if (!open.load() || socket == nullptr) throw CoreException(ERROR_LINK_SEND_FAILED, L"Connection closed.");
    int result = socket->send(buffer, length, timeoutRecord());
    if (result != SOCKET_OK) failTransfer(ERROR_LINK_SEND_FAILED, result);
    return 0;
}

int Device::sendUntraced(unsigned char const* buffer, size_t length) {
    // Only a secure socket has the trace switch. With another kind, or a closed device, the
    // ordinary send does the work and raises the errors.
    SecureSocket* secureSocket = open.load() ? dynamic_cast<SecureSocket*>(socket) : nullptr;
    if (secureSocket == nullptr) return send(buffer, length);
    secureSocket->setTraceDump(false);
    try {
        send(buffer, length);
    } catch (...) {
        // Still a valid pointer here: a failed send closes the socket but doesn't delete it.
        // Without this step the dump would stay off after an exception.
        secureSocket->setTraceDump(true);
        throw;
    }
    secureSocket->setTraceDump(true);
    return 0;
}

int Device::receiveUntraced(unsigned char* buffer, size_t length) {
    SecureSocket* secureSocket = open.load() ? dynamic_cast<SecureSocket*>(socket) : nullptr;
    if (secureSocket == nullptr) return receive(buffer, length);
    secureSocket->setTraceDump(false);
    try {
        receive(buffer, length);
    } catch (...) {
        secureSocket->setTraceDump(true);
        throw;
    }
    secureSocket->setTraceDump(true);
    return 0;
}

// A negative value removes the timeout and returns false, after which getTimeout gives -1. Zero is
// stored as a real timeout of no seconds.
bool Device::setTimeout(int seconds) {
    timeout.reset();
    if (seconds < 0) return false;
    timeout = convertSeconds(seconds);
    return true;
}

int Device::getTimeout() const { return timeout ? static_cast<int>(timeout->tv_sec) : -1; }

std::wstring Device::getHost() { return open.load() && socket != nullptr ? socket->getHost() : std::wstring(); }

int Device::getPort() { return open.load() && socket != nullptr ? socket->getPort() : 0; }

bool Device::establishSHMSocket(std::wstring const& serverDirectory, unsigned int jobNumber, std::wstring const& name) {
    if (SharedMemorySocket::loadTOLVshm(serverDirectory) == nullptr) return false;
    auto* channel = new SharedMemorySocket(jobNumber, name, 0);
    // Connected before the present socket is touched, so a failure here leaves the existing
    // connection as it was.
    if (channel->connect(nullptr) != SOCKET_OK) {
        channel->close();
        delete channel;
        return false;
    }
    std::lock_guard<std::mutex> guard(acceptLock);
    if (socket != nullptr) {
        if (open.load()) socket->close();
        delete socket;
    }
    socket = channel;
    open.store(true);
    return true;
}

} // namespace karvo
