#include "SecureSocket.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <netdb.h>
#include <sys/socket.h>

#include "CoreException.h"
#include "TransportText.h"

namespace karvo {

namespace {

// The library takes 32-bit lengths.
constexpr size_t MAX_PIECE = INT_MAX;

// Reads shorter than this take whatever has arrived, up to this much, into the read-ahead.
constexpr size_t READ_AHEAD = 16384;

// The library's codes are system error numbers where it has one; a time-out and a reset
// keep the symbolic socket codes.
int resultOfLibraryCode(int code) {
    if (code == ETIMEDOUT) return SOCKET_TIMEOUT;
    if (code == ECONNRESET) return SOCKET_PEER_CLOSED;
    return code;
}

// The library's time-out argument is not const; it only reads it.
struct TimeoutCopy {
    timeval value{};
    timeval* pointer = nullptr;
    explicit TimeoutCopy(timeval const* t) {
        if (t != nullptr) {
            value = *t;
            pointer = &value;
        }
    }
};

void deleteRecord(VORNconnectSSLconfig* record) {
    if (record == nullptr) return;
    SecureSocket::clearConfig(record);
    delete record;
}

} // namespace

SecureSocket::SecureSocket(SecurityLevel level, std::wstring const& host, int port)
    : host(host), port(port), securityLevel(level), listener(false), handle(nullptr) {}

SecureSocket::SecureSocket(SecurityLevel level, std::wstring const& host, int port, void* handle)
    : host(host), port(port), securityLevel(level), listener(false), handle(static_cast<VORNconnectHandle*>(handle)) {}

SecureSocket::SecureSocket(SecurityLevel level, std::wstring const& host, int port, wchar_t const* sslConfigName)
    : host(host), port(port), securityLevel(level), listener(false), handle(nullptr) {
    if (sslConfigName != nullptr) this->sslConfigName = std::wstring(sslConfigName);
}

SecureSocket::~SecureSocket() { close(); }

void SecureSocket::close() {
    if (handle == nullptr) return;
    VORNconnectHandle* h = handle;
    handle = nullptr;
    aheadStart = aheadEnd = 0;
    if (listener) VORNconnectCloseListener(h);
    else VORNconnectClose(h);
    listener = false;
}

SecureSocket::SecurityLevel SecureSocket::setSecurityLevel(SecurityLevel level) {
    if (handle != nullptr) securityLevel = static_cast<SecurityLevel>(VORNconnectSetSecurityLevel(handle, level));
    else securityLevel = level;
    return securityLevel;
}

int SecureSocket::getConnectionError() { return VORNconnectGetErrorCode(handle); }

std::string SecureSocket::getConnectionErrorString() {
    const char* text = VORNconnectGetErrorString(handle);
    if (text == nullptr || text[0] == '\0') return "Unknown error";
    if (std::strstr(text, "No SSL config found ") != nullptr ||
        std::strstr(text, "Matching SSL server config not found ") != nullptr)
        return "No ssl configuration found for the connection arguments provided.";
    return text;
}

std::wstring SecureSocket::getErrorMessage() {
    if (securityLevel != SECURITY_LEVEL_NONE) return L"<SSL Error> " + errorMessage;
    return errorMessage;
}

void SecureSocket::setTraceDump(bool dump) {
    if (handle == nullptr) return;
    int mode = VORNconnectGetMode(handle);
    VORNconnectSetMode(handle, dump ? (mode & ~VORNCONNECT_MODE_NO_DUMP) : (mode | VORNCONNECT_MODE_NO_DUMP));
}

int SecureSocket::failure(VORNconnectHandle* codeSource) {
    std::string text = getConnectionErrorString();
    errorMessage = widenBytes(text);
    return resultOfLibraryCode(VORNconnectGetErrorCode(codeSource));
}

void SecureSocket::chooseConfiguration(VORNconnectSSLconfig** record, std::string& name) {
    close();
    *record = nullptr;
    name.clear();
    if (securityLevel == SECURITY_LEVEL_NONE) return;
    // The level chosen stays with the socket: once an export could not be read, later
    // attempts on this socket go by name.
    if (securityLevel == SECURITY_LEVEL_TLS_CONFIG && sslConfigName) *record = parseConfig(*sslConfigName);
    if (*record == nullptr) {
        // Not an export that can be read: the library looks the argument up by name.
        securityLevel = SECURITY_LEVEL_TLS_NAMED;
        if (sslConfigName) {
            // An existing file before the colon makes the rest a key password, not part of a
            // name: the library traces and reports the name it is given.
            size_t colon = passwordColon(*sslConfigName);
            bool exportFile = colon != std::wstring::npos && isRegularFile(sslConfigName->substr(0, colon));
            name = narrowWithLocale(exportFile ? sslConfigName->substr(0, colon) : *sslConfigName);
        }
    }
}

int SecureSocket::connect(timeval const* timeout) {
    VORNconnectSSLconfig* record = nullptr;
    std::string name;
    chooseConfiguration(&record, name);
    std::string address = narrowWithLocale(host);
    std::string service = std::to_string(port);
    TimeoutCopy wait(timeout);
    const void* last = nullptr;
    if (securityLevel == SECURITY_LEVEL_TLS_CONFIG) last = record;
    else if (sslConfigName) last = name.c_str();
    handle = VORNconnectToHostPort(address.c_str(), service.c_str(), wait.pointer, securityLevel, last);
    deleteRecord(record);
    if (handle != nullptr) return SOCKET_OK;
    int code = failure(nullptr);
    return code == 0 ? SOCKET_NOT_INITIALIZED : code;
}

int SecureSocket::listen(int backlog) {
    VORNconnectSSLconfig* record = nullptr;
    std::string name;
    chooseConfiguration(&record, name);
    std::string address = narrowWithLocale(host);
    std::string service = std::to_string(port);
    const void* last = nullptr;
    if (securityLevel == SECURITY_LEVEL_TLS_CONFIG) last = record;
    else if (sslConfigName) last = name.c_str();
    handle = VORNconnectListen(host.empty() ? nullptr : address.c_str(), service.c_str(), securityLevel, last, backlog);
    deleteRecord(record);
    if (handle == nullptr) {
        int code = failure(nullptr);
        return code == 0 ? SOCKET_NOT_INITIALIZED : code;
    }
    securityLevel = static_cast<SecurityLevel>(VORNconnectGetSecurityLevel(handle));
    listener = true;
    return SOCKET_OK;
}

int SecureSocket::accept(Socket** accepted, timeval const* timeout) {
    if (handle == nullptr) return SOCKET_NOT_INITIALIZED;
    char peer[100] = "";
    int peerPort = 0;
    TimeoutCopy wait(timeout);
    VORNconnectHandle* connection = VORNconnectAccept(handle, peer, sizeof peer, &peerPort, wait.pointer);
    if (connection != nullptr) {
        if (accepted != nullptr) *accepted = new SecureSocket(securityLevel, L"", peerPort, static_cast<void*>(connection));
        else VORNconnectClose(connection);
        return SOCKET_OK;
    }
    // A failed accept leaves its reason in the library's code of the thread, not in the
    // listener's: a time-out, or the system's error (a full descriptor table, an aborted
    // connection) that the caller may wait out.
    return failure(nullptr);
}

std::wstring SecureSocket::getPeerAddress() {
    int fd = handle != nullptr ? VORNconnectGetSocketDescriptor(handle) : -1;
    if (fd < 0 || listener) return host;
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    char text[NI_MAXHOST] = "";
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
        ::getnameinfo(reinterpret_cast<sockaddr*>(&peer), size, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
        return std::wstring();
    return widenBytes(text);
}

int SecureSocket::receiveFailure() {
    int code = VORNconnectGetErrorCode(handle);
    errorMessage = widenBytes(getConnectionErrorString());
    return code != 0 ? resultOfLibraryCode(code) : SOCKET_NOT_INITIALIZED;
}

int SecureSocket::receiveExact(unsigned char* buffer, size_t length, timeval* timeout) {
    size_t got = 0;
    do {
        size_t piece = length - got < MAX_PIECE ? length - got : MAX_PIECE;
        int rc = VORNconnectRecv(handle, buffer + got, static_cast<int>(piece), timeout);
        if (rc != 0) {
            if (rc == -2 && VORNconnectGetErrorCode(handle) == 0) {
                errorMessage = L"Communication timed out";
                return SOCKET_TIMEOUT;
            }
            return receiveFailure();
        }
        got += piece;
    } while (got < length);
    return SOCKET_OK;
}

int SecureSocket::receive(unsigned char* buffer, size_t length, timeval const* timeout) {
    if (handle == nullptr) return SOCKET_NOT_INITIALIZED;
    size_t got = 0;
    auto takeAhead = [&] {
        size_t n = std::min(aheadEnd - aheadStart, length - got);
        if (n == 0) return;
        std::memcpy(buffer + got, ahead.get() + aheadStart, n);
        aheadStart += n;
        got += n;
    };
    takeAhead();
    if (got == length) return SOCKET_OK;
    TimeoutCopy wait(timeout);
    // A large rest goes straight into the caller's buffer, without a copy.
    if (length - got >= READ_AHEAD) return receiveExact(buffer + got, length - got, wait.pointer);
    // Not zero-filled: only what arrived is ever read from it.
    if (!ahead) ahead.reset(new unsigned char[READ_AHEAD]);
    while (got < length) {
        int mode = VORNconnectGetMode(handle);
        VORNconnectSetMode(handle, mode | VORNCONNECT_MODE_PARTIAL);
        int rc = VORNconnectRecv(handle, ahead.get(), static_cast<int>(READ_AHEAD), wait.pointer);
        VORNconnectSetMode(handle, mode);
        if (rc != 0) {
            if (rc == -2 && VORNconnectGetErrorCode(handle) == 0) {
                errorMessage = L"Communication timed out";
                return SOCKET_TIMEOUT;
            }
            return receiveFailure();
        }
        int arrived = VORNconnectGetRdlen(handle);
        if (arrived <= 0 || static_cast<size_t>(arrived) > READ_AHEAD) {
            errorMessage = L"Receive returned no data";
            return SOCKET_NOT_INITIALIZED;
        }
        aheadStart = 0;
        aheadEnd = static_cast<size_t>(arrived);
        takeAhead();
    }
    return SOCKET_OK;
}

int SecureSocket::send(unsigned char const* buffer, size_t length, timeval const* timeout) {
    if (handle == nullptr) return SOCKET_NOT_INITIALIZED;
    TimeoutCopy wait(timeout);
    size_t sent = 0;
    do {
        size_t piece = length - sent < MAX_PIECE ? length - sent : MAX_PIECE;
        if (VORNconnectSend(handle, buffer + sent, static_cast<int>(piece), wait.pointer) != 1) {
            errorMessage = widenBytes(getConnectionErrorString());
            int code = VORNconnectGetErrorCode(handle);
            // The library's send time-out carries no code; a failure must never read as 0.
            return code != 0 ? resultOfLibraryCode(code) : SOCKET_TIMEOUT;
        }
        sent += piece;
    } while (sent < length);
    return SOCKET_OK;
}

} // namespace karvo
