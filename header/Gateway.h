#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "CoreException.h"
#include "Export.h"
#include "karvocore.h"

namespace karvo {

class Connection;
class Device;
class InStream;
class LogFileStream;
class OutStream;
class Socket;
class Variable;

// Serves the server's requests on host objects. The process-wide host callback and
// the wrappers through which the core calls it live here.
class KARVO_EXPORT Gateway {
public:
    // Given a connection (a client's, for the requests that arrive while a thread waits on
    // it) the gateway uses it without owning it. Given none, it wraps the accepted socket in a
    // device and a connection of its own, which logs into log (not owned).
    Gateway(Connection* connection, Socket* socket, LogFileStream* log, unsigned char const* passphrase);
    ~Gateway();

    Gateway(Gateway const&) = delete;
    Gateway& operator=(Gateway const&) = delete;

    // Serves the one message that stream has just received while its thread waited for a
    // reply, and sends the answer. 1012 after a disconnect request.
    void dispatch_reentrancy(InStream* stream);
    // Runs the handler of a message type; true when the session ends after the reply.
    bool process_message(int code);
    // Lets go of the connection.
    void cleanup();

    Connection* getConnection() const { return m_connection; }

    // The one callback of the process; the latest store applies to every connection.
    static std::atomic<ExtensionCallbackFunction> functionPointer_extensionCallback;
    // The server name that "Y0" and "YQ" replies carry.
    static std::wstring m_serverName;

    // Call the host; a null result is thrown as the host's error (code 1000).
    static Variable* callExtensionCallback(ExtensionCallbackCode code);
    static Variable* callExtensionCallback(ExtensionCallbackCode code, Variable* argument);
    static Variable* callExtensionCallback(ExtensionCallbackCode code, Variable* first, Variable* second);

    // The host's pending error as an exception, or "Unknown Extension Error".
    static CoreException extensionCallbackException();

    // Releases a callback result, giving back the host reference a host object carries.
    static void deleteExtensionVariable(Variable* value);

    // ---- the standalone gateway server ----

    // Runs the server on the calling thread (null texts are empty, a null host is
    // "127.0.0.1"). So far only the start-up checks are built: the TLS argument, the
    // passphrase and the port; past them it throws 1028.
    static void createGateway(wchar_t const* port, wchar_t const* logFile, wchar_t const* serverName,
                              wchar_t const* host, wchar_t const* sslArgument);
    // The 8 bytes of VORN_GATEWAY_PASSPHRASE (16 hexadecimal digits) as a new[] array the
    // caller frees, or null when it is unset or empty; 1047 "Invalid passphrase" otherwise.
    static unsigned char* get_passphrase();
    // The value of one hexadecimal digit; 1047 "Invalid passphrase" for any other character.
    static unsigned char hex_to_bin(char c);
    // The TLS configuration name of "ssl:<name>", empty for an empty argument; 1014 otherwise.
    static std::wstring get_sslconfig(std::wstring const& sslArgument);

private:
    void ping();
    void disconnect();

    Connection* m_connection;
    bool m_ownsConnection;
    Device* m_device;
    InStream* m_inStream;
    OutStream* m_outStream;
    int m_replySequence;
    unsigned char const* m_passphrase;
    std::recursive_mutex m_mutex;
};

} // namespace karvo
