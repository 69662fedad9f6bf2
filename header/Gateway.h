#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "CoreException.h"
#include "Export.h"
#include "MessageTypes.h"
#include "karvocore.h"

namespace karvo {

class Connection;
class Device;
class InStream;
class LogFileStream;
class MetaCache;
class OutStream;
class Socket;
class Variable;
struct MetaData;

// Serves the server's requests on host objects, in two settings: a session on a connection
// that the standalone gateway server accepted (serveNewClient, on a thread of its own), and
// single requests that arrive on a client's connection while one of its threads waits for a
// reply (dispatch_reentrancy). All host work goes through the one host callback.
class KARVO_EXPORT Gateway {
public:
    // Given a connection (a client's) the gateway uses it without owning it. Given none, it
    // wraps the accepted socket in a device and a connection of its own that logs into log
    // (not owned). The passphrase (8 bytes, or null for none) is copied.
    Gateway(Connection* connection, Socket* socket, LogFileStream* log, unsigned char const* passphrase);
    ~Gateway();

    Gateway(Gateway const&) = delete;
    Gateway& operator=(Gateway const&) = delete;

    // One accepted connection from the passphrase check to its end; never throws.
    void serveNewClient();
    // Serves the one message that stream has just received while its thread waited for a
    // reply, and sends the answer. 1012 after a disconnect request, and for every request
    // that reaches the gateway after one.
    void dispatch_reentrancy(InStream* stream);
    // Runs the handler of a message type; true when the session ends after the reply.
    bool process_message(GatewayCode code);
    // Unregisters the output redirection and lets go of the connection.
    void cleanup();

    Connection* getConnection() const { return m_connection; }

    // ---- the host callback ----

    // The one callback of the process; the latest store applies to every connection.
    static std::atomic<ExtensionCallbackFunction> functionPointer_extensionCallback;

    // Call the host; a null result is thrown as the host's error (code 1000).
    static Variable* callExtensionCallback(ExtensionCallbackCode code);
    static Variable* callExtensionCallback(ExtensionCallbackCode code, Variable* argument);
    static Variable* callExtensionCallback(ExtensionCallbackCode code, Variable* first, Variable* second);
    // The host's pending error as an exception, or "Unknown Extension Error".
    static CoreException extensionCallbackException();
    // Releases a callback result, giving back the host reference a host object carries.
    static void deleteExtensionVariable(Variable* value);

    void registerOutputRedirect();
    void unregisterOutputRedirect();

    // ---- the standalone gateway server ----

    // Runs the server on the calling thread (null texts are empty, a null host is
    // "127.0.0.1", an empty host the loopback addresses); returns after a stop request and
    // throws CoreException on every failure.
    static void createGateway(wchar_t const* port, wchar_t const* logFile, wchar_t const* serverName,
                              wchar_t const* host, wchar_t const* sslArgument);
    static void serverLoop(std::wstring const& port, std::wstring const& logFile, std::wstring const& serverName,
                           std::wstring const& host, std::wstring const& sslConfigurationName,
                           unsigned char const* passphrase);
    // The SIGINT handler: it only notes the signal; the listener acts on it.
    static void handleInterrupt(int signal);
    // Sessions still running.
    static unsigned int getActiveThreadCount();
    // Client threads not yet joined, running or ended.
    static size_t getRegisteredThreadCount();
    // The 8 bytes of VORN_GATEWAY_PASSPHRASE (16 hexadecimal digits) as a new[] array the
    // caller frees, or null when it is unset or empty; 1047 "Invalid passphrase" otherwise.
    static unsigned char* get_passphrase();
    // The value of one hexadecimal digit; 1047 "Invalid passphrase" for any other character.
    static unsigned char hex_to_bin(char c);
    // The TLS configuration name of "ssl:<name>", empty for an empty argument; 1014 otherwise.
    static std::wstring get_sslconfig(std::wstring const& sslArgument);
    // How many sessions may run at once: VORN_GATEWAY_MAX_SESSIONS (1 to 100000), else
    // DEFAULT_MAX_SESSIONS; 1014 for any other value.
    static unsigned int get_max_sessions();
    // True for an empty host and a numeric loopback address (127.0.0.0/8, ::1).
    static bool is_loopback_host(std::wstring const& host);

    static constexpr unsigned int DEFAULT_MAX_SESSIONS = 64;
    // Seconds a new session may wait for its first request (the passphrase header or "Y0").
    static std::atomic<int> firstRequestTimeout;

    // The server name that "Y0" and "YQ" replies carry.
    static std::wstring m_serverName;

private:

    // ---- sessions (the messages that start, end or probe one) ----
    void connect();
    void disconnect();
    void shutdown();
    void loadModules();
    void ping();
    void benchmarkEcho();

    // ---- calls on host objects ----
    void executeConstructor();
    void executeMethod();
    void executeGet();
    void executeSet();
    // The closed-OREF list that leads every object request.
    void releaseClosedObjects();
    void redirectOutput();

    // ---- metadata and marshalling ----
    // A record owned by the cache, or by spare when the cache is full.
    MetaData* getConstructorMetaInfo(Variable* className, unsigned long argumentCount, std::unique_ptr<MetaData>& spare);
    MetaData* getMethodMetaInfo(Variable* descriptor, unsigned long argumentCount, std::unique_ptr<MetaData>& spare);
    MetaData* getPropertyMetaInfo(Variable* descriptor, std::unique_ptr<MetaData>& spare);
    Variable* dynamicUnmarshalParameters(unsigned long count, MetaType const* types);
    Variable* dynamicUnmarshalOneParameter(MetaType type);
    void dynamicReleaseOneParameter(Variable* argument);
    void dynamicReleaseParameters(unsigned long count, Variable* arguments);
    void dynamicMarshalReturnValue(Variable* value, Variable const* castTypeHint);
    void dynamicMarshalCollectionReturnValue(Variable* descriptor, CollectionType type);
    void dynamicUnmarshalCollectionParameter(Variable* descriptor, std::wstring const& referenceText);
    // The descriptor of a property request: its target and property name read, the target
    // resolved; 1014 (or 1000 with nullCodeless) for a null property name.
    Variable* propertyDescriptor(Connection* c, wchar_t const* logText, bool nullCodeless);
    // A server value read as its own type, an object reference turned into a host object.
    Variable* hostValueOf(Variable* read);
    // The exchange of "YG" and "YH": the reply is left in m_inStream, past its "error" check.
    void fetchFromServer(unsigned char const* letters, std::wstring const& referenceText);
    // The OREF that stands for a host object in a reply (1029 for any other value).
    unsigned long long orefOfHostObject(Variable* value, Variable const* castTypeHint);

    // ---- errors and replies ----
    // Runs one handler with the error reply for whatever escapes it.
    template <class Handler>
    void guarded(Handler handler);
    void processCoreException(CoreException const& error, int sequence);
    void processException(std::exception const& error, int sequence);
    void writeErrorReply(std::wstring const& text, int sequence);
    // Starts a reply of the request being served.
    void startReply(unsigned char const* letters);
    // A count the server sent that cannot exceed the bytes left in the request.
    unsigned long readCount();
    // The connection; 1012 once the gateway has let go of it.
    Connection* connection();
    bool peerIsLocal();

    // ---- log lines ----
    void log(char const* text);
    void log(std::string const& text);
    void log(std::wstring const& text);
    void log(wchar_t const* text);
    template <class Char>
    void logLine(Char const* text);
    LogFileStream* logStream();

    // Let go of the connection, closing an owned one first.
    void releaseConnection();
    static void clientThread(Socket* socket, std::shared_ptr<LogFileStream> log,
                             std::array<unsigned char, 8> passphrase, bool hasPassphrase);
    static void reportThreadEnd();

    Connection* m_connection;
    bool m_ownsConnection;
    Device* m_device;
    InStream* m_inStream;
    OutStream* m_outStream;
    int m_replySequence;
    unsigned char const* m_passphrase;
    std::recursive_mutex m_mutex;
    MetaCache* m_metaCache;

    // A reply stands in m_outStream for m_replySequence.
    bool m_replyPending = false;
    // How many requests this gateway is serving at once on its thread (a host callback may
    // send a request whose wait brings another one).
    int m_depth = 0;
    // The host was told to redirect its output (and so must be told to stop).
    bool m_redirected = false;
    LogFileStream* m_log = nullptr;
    std::array<unsigned char, 8> m_passphraseBytes{};

    // ---- the listener's state, one set per process ----
    static Device* server;
    static std::map<std::thread::id, bool> activeThreadStatus;
    static std::map<std::thread::id, std::unique_ptr<std::thread>> activeThreadObject;
    static std::atomic<bool> m_terminate_listener;
    static bool m_update_thread_map;
    static std::mutex activeThreadMutex;
};

// True when text ends with suffix (an empty suffix always matches).
KARVO_EXPORT bool ends_with(std::wstring const& text, std::wstring const& suffix);

// The OREF of a call's target text ("12" or "12@Class"), 0 for a class call; 1014 for a
// value that is no text.
KARVO_EXPORT unsigned long long get_oref_from_primary_scope(Variable* target);

} // namespace karvo
