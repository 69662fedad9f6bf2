#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionInformation.h"
#include "CoreObject.h"
#include "Export.h"
#include "MessageChannel.h"

namespace karvo {

class Column;
class Cursor;
class Device;
class Gateway;
class InStream;
class LogFileStream;
class MessageHeader;
class OutStream;
class ParameterCollection;
class Variable;
class VORN;

// The connect arguments in effect.
struct ConnectionParameters {
    std::wstring host;
    int port = 0;
    std::wstring namespaceName;
    int timeout = -1;
    bool sharedMemory = false;
    std::wstring logFile;
    std::wstring sslConfig;
    bool autoCommit = true;
    int isolationLevel = 0;
    int featureOptions = 32;
};

// Feature-option bits.
inline constexpr int FEATURE_FAST_SELECT = 1;
inline constexpr int FEATURE_FAST_INSERT = 2;
inline constexpr int FEATURE_DEFAULT = 32;

// The client protocol version sent in the handshake; older servers than 61 are refused.
inline constexpr int CLIENT_PROTOCOL_VERSION = 69;
inline constexpr int MINIMUM_SERVER_PROTOCOL = 61;

// One client connection to the database server: the connect arguments and the server facts
// learnt at login, the device and the connection's own message streams, request numbering
// under the request lock, the statement caches and the registries of server-object proxies.
class KARVO_EXPORT Connection : public CoreObject, public MessageChannel {
public:
    // A pre-parse cache entry, copied from the cursor that preparsed the text.
    struct KARVO_EXPORT CachedSQL {
        explicit CachedSQL(Cursor* cursor);
        virtual ~CachedSQL();
        CachedSQL(CachedSQL const&) = delete;
        CachedSQL& operator=(CachedSQL const&) = delete;

        int returnValueState = 0;
        int statementType = 0;
        std::wstring sql;
        ParameterCollection* parameters = nullptr;  // owned
        unsigned char* encodedStatement = nullptr;  // owned (new[])
        int encodedLength = 0;
        int entryFlag = 1;
    };

    // A prepared-statement cache entry: the pre-parse facts and what the prepare returned.
    struct KARVO_EXPORT CachedPrepare : CachedSQL {
        explicit CachedPrepare(Cursor* cursor);
        ~CachedPrepare() override;

        int statementId = 0;
        std::vector<Column*> columns;  // owned clones
        bool multipleResultSets = false;
        long long feature = 0;
        long long featureArgument = 0;
        // The prepare reply's flags as the cursor took them: bit 0 cacheable, bit 2 no
        // per-row batch results.
        unsigned char prepareFlags = 0;
        // The cursor's map from the names the server gives procedure parameters to the
        // caller's names.
        std::map<std::wstring, std::wstring> columnNames;
        bool longColumns = false;

        static constexpr unsigned char PREPARE_CACHEABLE = 1;
        static constexpr unsigned char PREPARE_NO_BATCH_ROW_RESULTS = 4;
        bool noBatchRowResults() const { return (prepareFlags & PREPARE_NO_BATCH_ROW_RESULTS) != 0; }
    };

    // The most pre-parse entries a connection keeps.
    static constexpr size_t PRE_PARSE_CACHE_LIMIT = 50;

    // Releases are sent once at least this many OREFs are pending (core option 1).
    static std::atomic<unsigned long long> closed_proxy_update_threshold;

    // device and gateway may be null. A device's host, port and timeout are copied.
    Connection(Device* device, Gateway* gateway);
    ~Connection() override;

    static Connection* createConnection();

    // ---- opening and closing ----

    // sslConfig may be null; "tcp" means no TLS. Throws CoreException.
    void connect(std::wstring const& host, int port, std::wstring const& namespaceName, std::wstring const& user,
                 std::wstring const& password, int timeout, bool sharedMemory, std::wstring const& logFile,
                 wchar_t const* sslConfig, bool autoCommit, int isolationLevel, std::wstring const& featureOptions);
    void disconnect();
    void close() override;
    bool isClosed() override;
    bool isUsingSharedMemory() const { return information.usingSharedMemory; }
    bool establishSharedMemory();
    int setTimeout(int seconds);
    // A new native-call object on this connection (one reference, the caller's); 1012 when
    // the connection is closed.
    VORN* createVorn();
    long long getMaximumStreamSize(bool binaryStream) const;

    Device* getDevice() override { return device; }
    using MessageChannel::receive;
    using MessageChannel::send;
    void send(MessageHeader const& header);
    void receive(MessageHeader& header);

    void setLogStream(std::wstring const& fileName);
    void setLogStream(LogFileStream* stream);
    LogFileStream* getLogStream() override { return logStream; }

    // ---- requests and transactions ----

    int getNewSequenceNumber() override;
    int getStatementID();
    // The connection's own streams send and read (the arguments are not consulted); the reply's
    // error code is returned.
    int send_and_receive_sql(OutStream* out, InStream* in);
    // out sends, in reads: 0 or allowedStatus; any other status is thrown with the server's text.
    int send_and_receive_sysio(OutStream* out, InStream* in, int allowedStatus);
    void commit();
    void rollback();
    void setAutoCommit(Variable* value);
    void check_xdbc_initialization();

    bool isFastOption() const { return (parameters.featureOptions & (FEATURE_FAST_SELECT | FEATURE_FAST_INSERT)) != 0; }
    bool isFastSelectOption() const { return (parameters.featureOptions & FEATURE_FAST_SELECT) != 0; }
    bool isFastInsertOption() const { return (parameters.featureOptions & FEATURE_FAST_INSERT) != 0; }
    int getFeatureOption() const { return parameters.featureOptions; }

    // ---- statement caches ----

    void addPreParseCache(std::wstring const& sql, Cursor* cursor);
    void addCachedPrepare(Cursor* cursor);

    std::wstring toString() const;

    // ---- server-object registries ----

    unsigned long long registry_NetRemoteObject_VORNObject_get_oref_from_object(Variable* hostObject,
                                                                                 Variable const* castType);
    void registry_NetRemoteObject_insert(unsigned long long oref, Variable* hostObject, Variable const* castType);
    void* registry_map_oref_to_object(unsigned long long oref);
    void* registry_NetRemoteObject_get_object_from_oref(unsigned long long oref);
    Variable* registry_NetRemoteObject_get_type_from_oref(unsigned long long oref);
    unsigned long long registry_VORNObject_get_oref_from_object(void const* object);
    void registry_NetRemoteObject_remove_by_oref(unsigned long long oref);
    void registry_VORNObject_remove_by_oref(unsigned long long oref);
    void close_unused_OREF(unsigned long long oref);
    void close_unused_OREF(std::wstring const& text);
    void release_closed_OREFs(bool force);
    void registry_remove_all();
    Gateway* get_gateway();
    std::wstring dump_proxy_maps();
    // How many OREFs wait to be released.
    size_t pendingReleaseCount();

    // ---- what the message streams use ----

    ConnectionInformation const& getConnectionInformation() override { return information; }
    void dispatchServerMessage(InStream* in) override;

    // ---- state read by the SQL cursor, the gateway and the flat interface ----

    ConnectionParameters parameters;
    ConnectionInformation information;
    Device* device = nullptr;
    int jobNumberValue = 0;
    int sequenceNumber = -1;
    bool connected = false;
    bool xdbcInitialized = false;
    bool ownsLogStream = true;
    std::recursive_mutex requestLock;
    InStream* inStream = nullptr;
    OutStream* outStream = nullptr;
    LogFileStream* logStream = nullptr;
    int statementIdCounter = 0;
    std::map<std::wstring, CachedSQL*> preParseCache;                    // owned entries
    std::map<std::wstring, CachedPrepare*> preparedCache;                // owned entries
    std::map<unsigned long long, void*> netRemoteObjects;                // one host reference each
    std::map<unsigned long long, Variable*> netRemoteObjectTypes;        // owned cast types
    std::map<unsigned long long, void*> vornObjects;                     // host proxies of server objects
    std::vector<unsigned long long> pendingReleases;
    std::recursive_mutex proxyLock;
    std::map<std::thread::id, Gateway*> gateways;
    Gateway* ownGateway = nullptr;

private:
    friend class Gateway;

    // New message streams on this connection (replacing any previous ones), reading and
    // writing for a server whose character set is not known yet.
    void openStreams();
    void clearCaches();
    // The handshake and login of a network connection, under the request lock; failures
    // are mapped by connect.
    void logIn(std::wstring const& host, std::wstring const& address, std::wstring const& shmText, bool useSharedMemory,
               int port, std::wstring const& namespaceName, std::wstring const& user, std::wstring const& password,
               int timeout, std::wstring const& logFile, wchar_t const* effectiveSsl, bool autoCommit,
               int isolationLevel, int featureOptions);
    void attachEmbedded(std::wstring const& host, std::wstring const& namespaceName, std::wstring const& logFile,
                        wchar_t const* sslConfig, bool autoCommit, int isolationLevel, int featureOptions);
    void openLogFile(std::wstring const& logFile);
    void sendDisconnect();
    // The gateway-protocol reply to a request of this connection (handshake, login, "GI",
    // "Y9"); a message the server started in its place ends the connection (1039), since
    // the reply is still behind it and nothing after it would be read in step.
    int readGatewayReply(int sequence);
    // Reads the server facts of a login or "GI" reply; returns the isolation level in effect.
    int readServerFacts(bool login);
    // The decimal value of a job-number text: its leading number, 0 without one or beyond 32 bits.
    static int jobNumberOf(std::wstring const& text);

    // Guards gateways (the request lock is not always held when get_gateway runs).
    std::mutex gatewayLock;
};

// The pieces of text between the occurrences of delimiter (never empty); n occurrences
// give n + 1 pieces.
KARVO_EXPORT std::vector<std::wstring> split(std::wstring text, std::wstring delimiter);

// Host facts sent at login; an unavailable fact is an empty text.
KARVO_EXPORT std::wstring getUserName();
KARVO_EXPORT std::wstring getMachineName();
KARVO_EXPORT std::wstring getExecutableName();
KARVO_EXPORT std::string getLibraryPath();

// The three host facts of the login (user, machine, program), gathered by the first login
// of the process and kept: they cost a dozen system calls, and a process keeps them.
struct LoginHostFacts {
    std::wstring userName;
    std::wstring machineName;
    std::wstring executableName;
};
LoginHostFacts const& loginHostFacts();

// The feature-option text of connect as its bits; 1014 for a text that asks for anything
// but fast select and the default bit.
KARVO_EXPORT int parseFeatureOptions(std::wstring const& text);

// The credential of a login as its scrambled list item (user name or password): for a
// Unicode server its UTF-16 units, for an 8-bit server its bytes in the server's character
// set ('#' for what the set lacks). The item is written into out, which is wiped first.
KARVO_EXPORT void encodeCredential(std::wstring const& credential, VORNLocale locale, std::vector<unsigned char>& out);

} // namespace karvo
