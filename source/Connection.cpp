// The connection itself: construction and destruction, connect (network login and the
// embedded attach), disconnect and close, the shared-memory switch and the trace log.

#include "Connection.h"

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "BufferReader.h"
#include "BufferWriter.h"
#include "CoreException.h"
#include "Device.h"
#include "Gateway.h"
#include "InStream.h"
#include "LogFileStream.h"
#include "MessageHeader.h"
#include "MessageTypes.h"
#include "OutStream.h"
#include "Utilities.h"

namespace karvo {

namespace {

// Counted in characters: connect accepts a host or namespace of exactly 255 and refuses one of
// 256.
constexpr size_t MAX_NAME_LENGTH = 255;
constexpr wchar_t EMBEDDED_PREFIX[] = L"EMB|";
constexpr wchar_t SHARED_MEMORY_PREFIX[] = L"SHM|";
// Splits at "|" into "SHM" and five empty fields. It is the text sent at login when shared memory
// is wanted but the host is not itself an "SHM|" text.
constexpr wchar_t DEFAULT_SHARED_MEMORY_TEXT[] = L"SHM|||||";
constexpr int RESERVED_LOGIN_BYTES = 12;

// With a start position of 0, rfind can match only at index 0, so the rest of the text is not
// searched. Case counts: "shm|" does not match.
bool startsWith(std::wstring const& text, wchar_t const* prefix) { return text.rfind(prefix, 0) == 0; }

// The device refused a negative time-out: reported as it is, without closing anything.
struct TimeoutRefused {};

} // namespace

// Shared by all connections. An unforced release_closed_OREFs sends nothing while fewer references
// than this are pending: 99 wait, 100 go out.
std::atomic<unsigned long long> Connection::closed_proxy_update_threshold{100};

// The connection takes over the device and deletes it, while the gateway stays the caller's. A
// null gateway is still entered for this thread; get_gateway treats a null entry as absent and
// makes one on first use.
Connection::Connection(Device* device, Gateway* gateway)
    : device(device), logStream(new LogFileStream()), ownGateway(gateway) {
    if (device != nullptr) {
        parameters.host = device->getHost();
        parameters.port = device->getPort();
        parameters.timeout = device->getTimeout();
    }
    gateways[std::this_thread::get_id()] = gateway;
}

Connection* Connection::createConnection() { return new Connection(nullptr, nullptr); }

Connection::~Connection() {
    try {
        // Entered when either the device is open or the flag is still set, since a failed device
        // closes itself without clearing the flag. The disconnect message needs the open device,
        // close does not.
        if ((device != nullptr && !device->isClosed()) || connected) {
            if (device != nullptr && !device->isClosed() && outStream != nullptr) sendDisconnect();
            close();
        }
    } catch (...) {
        // Nothing can be reported from here; what follows frees everything anyway.
    }
    // Gateways made by get_gateway belong to the connection; the one given to the constructor does
    // not and must survive.
    for (auto& entry : gateways)
        if (entry.second != ownGateway) delete entry.second;
    gateways.clear();
    try {
        // After a normal close the maps are already empty. This call counts when sending the
        // disconnect message threw before close was reached, or when the connection was closed
        // already.
        registry_remove_all();
    } catch (...) {
    }
    clearCaches();
    delete inStream;
    delete outStream;
    delete device;
    if (ownsLogStream) delete logStream;
}

// Replaces both streams, so readers and writers taken from the old ones are invalid afterwards.
// Each member is nulled right after its delete: if a later allocation throws, the destructor does
// not free it twice.
void Connection::openStreams() {
    delete inStream;
    inStream = nullptr;
    delete outStream;
    outStream = nullptr;
    // The handshake and login are read and written before the server's character set is known.
    ConnectionInformation plain;
    // Both new streams are held here until they are set up, so the members end up either both set
    // or both null.
    std::unique_ptr<InStream> in(new InStream(this));
    std::unique_ptr<OutStream> out(new OutStream(this));
    in->setConnectionInfo(plain);
    out->setConnectionInfo(plain);
    inStream = in.release();
    outStream = out.release();
}

void Connection::openLogFile(std::wstring const& logFile) {
    if (logStream == nullptr) return;
    if (logFile.empty()) logStream->closeLogFile();
    else logStream->createLogFile(logFile);
}

// Returns the status of the reply. An invalid message ends the connection before the same
// exception goes on to the caller; other errors leave it open.
int Connection::readGatewayReply(int sequence) {
    try {
        return inStream->readMessageGateway(sequence);
    } catch (CoreException const& e) {
        if (e.code() == ERROR_COMM_INVALID_MESSAGE) close();
        throw;
    }
}

// Closed means that no device is open and the flag is off. A device that has closed itself under a
// connected flag therefore still counts as not closed until close runs.
bool Connection::isClosed() {
    if (device != nullptr && !device->isClosed()) return false;
    return !connected;
}

// Sends with sequence 0 instead of drawing a number, and reads no reply. Callers must have checked
// that outStream exists.
void Connection::sendDisconnect() {
    BufferWriter* writer = outStream->getWriter();
    writer->writeMessageType(MESSAGE_DISCONNECT);
    writer->writeStatementID(0);
    outStream->send(0);
}

void Connection::disconnect() {
    if ((device == nullptr || device->isClosed()) && !connected) return;
    // A device that failed has closed itself: there is nobody left to tell, and the
    // connection must still end here rather than fail the same way at every call.
    if (device != nullptr && !device->isClosed() && outStream != nullptr) sendDisconnect();
    close();
}

// Can be called repeatedly. The streams are not freed here but in the next openStreams or the
// destructor, so a non-null outStream does not prove an open connection; callers test isClosed as
// well.
void Connection::close() {
    if ((device == nullptr || device->isClosed()) && !connected) {
        // A device that failed stays to be freed here, not in the next connect.
        if (device != nullptr && !connected) {
            delete device;
            device = nullptr;
            jobNumberValue = 0;
            clearCaches();
        }
        return;
    }
    connected = false;
    try {
        // registry_remove_all rethrows its first failure only after trying every object, so
        // swallowing it here skips no release.
        registry_remove_all();
    } catch (std::exception const&) {
        // A host failure while the registries are emptied must not keep the device open.
    }
    if (device != nullptr) {
        device->close();
        delete device;
        device = nullptr;
    }
    jobNumberValue = 0;
    clearCaches();
}

// Reads parameters.host, information.serverDirectory and jobNumberValue, which must be set before
// the call. A host "SHM|a|b|name|c" gives the name "NAME"; one with fewer than five fields, such
// as "localhost", gives an empty name. Failure is returned, not thrown, and is also recorded in
// information.usingSharedMemory.
bool Connection::establishSharedMemory() {
    std::wstring name;
    std::vector<std::wstring> fields = parameters.host.empty() ? std::vector<std::wstring>() : split(parameters.host, L"|");
    if (fields.size() >= 5) {
        name = fields[3];
        for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    }
    bool switched = device != nullptr &&
                    device->establishSHMSocket(information.serverDirectory, static_cast<unsigned int>(jobNumberValue), name);
    information.usingSharedMemory = switched;
    return switched;
}

// Returns the device's previous value so that a caller can put it back. parameters.timeout keeps
// the value given at login.
int Connection::setTimeout(int seconds) {
    if ((device == nullptr || device->isClosed()) && !connected) throw CoreException(ERROR_LINK_CONNECTION_CLOSED);
    // The test above lets a connected object without a device pass; this one stops it before the
    // pointer is used.
    if (device == nullptr) throw CoreException(ERROR_LINK_CONNECTION_CLOSED);
    int previous = device->getTimeout();
    device->setTimeout(seconds);
    return previous;
}

// Only an embedded attach sets the callback; a network connection gets -1. connect clears the
// callback, so an earlier attach does not leave its limits behind.
long long Connection::getMaximumStreamSize(bool binaryStream) const {
    if (embeddedCallback == nullptr) return -1;
    return binaryStream ? 1048562 : 262140;
}

void Connection::send(MessageHeader const& header) { MessageChannel::send(header.getBuffer(), MESSAGE_HEADER_SIZE); }

void Connection::receive(MessageHeader& header) { MessageChannel::receive(header.getBuffer(), MESSAGE_HEADER_SIZE); }

// Reuses a stream that is already set, even one supplied by the caller, and leaves its ownership
// unchanged. Only a missing stream is created and owned here.
void Connection::setLogStream(std::wstring const& fileName) {
    if (logStream == nullptr) {
        logStream = new LogFileStream();
        ownsLogStream = true;
    }
    logStream->closeLogFile();
    logStream->setLogFile(fileName);
}

// The given stream remains the caller's and must outlive its use here. Null turns logging off:
// openLogFile and logIn both test for it.
void Connection::setLogStream(LogFileStream* stream) {
    if (ownsLogStream) delete logStream;
    logStream = stream;
    ownsLogStream = false;
}

void Connection::dispatchServerMessage(InStream* in) {
    Gateway* gateway;
    try {
        gateway = get_gateway();
    } catch (...) {
        // The server's request has been read and nobody answers it: the connection is out of
        // step with the server, so it ends here, and later calls get 1012 instead of a reply
        // meant for another request.
        close();
        throw;
    }
    // Outside the try block on purpose of scope: an exception from the dispatch itself does not
    // close the connection.
    gateway->dispatch_reentrancy(in);
}

// ---- connect ----

void Connection::connect(std::wstring const& host, int port, std::wstring const& namespaceName, std::wstring const& user,
                         std::wstring const& password, int timeout, bool sharedMemory, std::wstring const& logFile,
                         wchar_t const* sslConfig, bool autoCommit, int isolationLevel,
                         std::wstring const& featureOptions) {
    // Parsed first, so a bad text is refused before anything changes, for both kinds of
    // connection. "1" gives 1, "+1" gives 33, "-1" gives 32, and "2" is refused.
    int features = parseFeatureOptions(featureOptions);
    if (startsWith(host, EMBEDDED_PREFIX)) {
        attachEmbedded(host, namespaceName, logFile, sslConfig, autoCommit, isolationLevel, features);
        return;
    }

    // The text "tcp" asks for a plain connection, just as null does. The embedded path above
    // refuses both "tcp" and any other non-null text.
    bool tls = sslConfig != nullptr && std::wcscmp(sslConfig, L"tcp") != 0;
    // These checks come before the lock and the close, so a refused argument leaves an existing
    // connection working.
    if (port < 1 || port > 65535) throw CoreException(ERROR_ARG_BAD, L"invalid port: port should be > 0 and <= 65535");
    if (host.empty()) throw CoreException(ERROR_ARG_EMPTY, L"invalid hostname : non-empty string required");
    if (host.size() > MAX_NAME_LENGTH) throw CoreException(ERROR_ARG_TOO_LARGE, L"invalid hostname : value too large");
    if (namespaceName.empty()) throw CoreException(ERROR_ARG_EMPTY, L"invalid namespace : non-empty string required");
    if (namespaceName.size() > MAX_NAME_LENGTH)
        throw CoreException(ERROR_ARG_TOO_LARGE, L"invalid namespace : value too large");
    if (sslConfig != nullptr && sslConfig[0] == L'\0')
        throw CoreException(ERROR_ARG_EMPTY, L"invalid ssl configuration : non-empty string required");

    // Held for the whole login, so that no other request on this lock mixes its messages with it.
    // The lock is recursive: code on this thread that takes it again does not block.
    std::lock_guard<std::recursive_mutex> lock(requestLock);
    try {
        // From here on the earlier connection is gone, even if the new login fails.
        close();
        embeddedCallback = nullptr;  // left from an earlier embedded attach
        openLogFile(logFile);
        parameters.sslConfig = tls ? std::wstring(sslConfig) : std::wstring();
        static const std::wstring defaultShmText = DEFAULT_SHARED_MEMORY_TEXT;
        static const std::wstring loopback = L"127.0.0.1";
        bool shmHost = startsWith(host, SHARED_MEMORY_PREFIX);
        std::wstring const& shmText = shmHost ? host : defaultShmText;
        std::wstring const& address = shmHost ? loopback : host;
        // When one condition fails, the login goes on without shared memory instead of being
        // refused.
        bool useSharedMemory = sharedMemory && !tls && is_localhost(address);
        logIn(host, address, shmText, useSharedMemory, port, namespaceName, user, password, timeout, logFile,
              tls ? sslConfig : nullptr, autoCommit, isolationLevel, features);
    } catch (TimeoutRefused const&) {
        // The unconnected device stays in the member; the next close deletes it, whether or not it
        // reports itself closed.
        throw CoreException(ERROR_ARG_BAD, L"Invalid timeout: timeout should be 0 or greater");
    } catch (CoreException const& e) {
        close();
        // Only these two codes pass unchanged. A refused login or an unsupported protocol reaches
        // the caller as ERROR_LINK_CONNECT_FAILED with its original text.
        if (e.code() == ERROR_ARG_BAD || e.code() == ERROR_LINK_CONNECT_FAILED) throw;
        throw CoreException(ERROR_LINK_CONNECT_FAILED, e.wwhat());
    } catch (std::exception const& e) {
        close();
        throw CoreException(ERROR_LINK_CONNECT_FAILED, std::string(e.what()));
    }
}

// Runs handshake, login, server facts and completion in that order. The caller must have run close
// first, which leaves device null, and must clean up after a throw; connected is set last, so a
// partial login never looks complete.
void Connection::logIn(std::wstring const& host, std::wstring const& address, std::wstring const& shmText,
                       bool useSharedMemory, int port, std::wstring const& namespaceName, std::wstring const& user,
                       std::wstring const& password, int timeout, std::wstring const& logFile,
                       wchar_t const* effectiveSsl, bool autoCommit, int isolationLevel, int featureOptions) {
    device = new Device(address, port, effectiveSsl);
    if (!device->setTimeout(timeout)) throw TimeoutRefused();
    device->connect();
    openStreams();
    information.usingSharedMemory = false;

    // Handshake: the client protocol as two raw bytes.
    BufferWriter* writer = outStream->getWriter();
    writer->writeMessageType(MESSAGE_HANDSHAKE);
    writer->writeStatementID(0);
    // Low byte first, the same order in which the server's version is read below: bytes 1 and 1
    // give 257.
    const unsigned char version[2] = {CLIENT_PROTOCOL_VERSION & 0xFF, (CLIENT_PROTOCOL_VERSION >> 8) & 0xFF};
    writer->setRawBytes(version, 2);
    int sequence = getNewSequenceNumber();
    outStream->send(sequence);
    readGatewayReply(sequence);
    BufferReader* reader = inStream->getReader();
    unsigned char const* protocol = reader->getRawBytes(2);
    information.protocolVersion = protocol[0] | (protocol[1] << 8);
    if (information.protocolVersion < MINIMUM_SERVER_PROTOCOL) throw CoreException(ERROR_SUPPORT_PROTOCOL);
    // Two bytes are consumed although only the first is used, because the character-set name
    // starts after them.
    unsigned char flags = reader->getRawBytes(2)[0];
    // The flag alone is not enough: at protocol 64 it is ignored, from 65 on it counts.
    information.compactDouble = (flags & 2) != 0 && information.protocolVersion > 64;
    std::string charset = reader->getAsciiString();
    // The map's key is "UNICODE" and the lookup is case-sensitive, so this text is not found and
    // takes the LOCALE_UNICODE fallback, as does any unknown name.
    if (flags & 1) charset = "Unicode";
    auto known = ConnectionInformation::toVORNLocale.find(charset);
    information.locale = known == ConnectionInformation::toVORNLocale.end() ? LOCALE_UNICODE : known->second;

    // Login. The credential items are wiped from every buffer once sent.
    std::vector<unsigned char> userItem, passwordItem;
    // Declared after the two vectors, so it is destroyed before them while their memory is still
    // alive, on a throw as well as on return.
    struct Wipe {
        std::vector<unsigned char>& a;
        std::vector<unsigned char>& b;
        ~Wipe() {
            if (!a.empty()) explicit_bzero(a.data(), a.size());
            if (!b.empty()) explicit_bzero(b.data(), b.size());
        }
    } wipe{userItem, passwordItem};
    // Needs the locale settled by the handshake. Even an empty credential yields an item, the two
    // bytes 2 and 1.
    encodeCredential(user, information.locale, userItem);
    encodeCredential(password, information.locale, passwordItem);
    writer->writeMessageType(MESSAGE_CONNECT);
    writer->writeStatementID(0);
    writer->set(namespaceName);
    // The items are already fully encoded, header included, so they go in raw; set would encode
    // them a second time.
    writer->setRawBytes(userItem.data(), static_cast<int>(userItem.size()));
    writer->setRawBytes(passwordItem.data(), static_cast<int>(passwordItem.size()));
    // Gathered once per process and reused by later logins. A fact that cannot be read is an empty
    // string.
    LoginHostFacts const& facts = loginHostFacts();
    writer->set(facts.userName);
    writer->set(facts.machineName);
    writer->set(facts.executableName);
    const unsigned char reserved[RESERVED_LOGIN_BYTES] = {};
    writer->set(reserved, RESERVED_LOGIN_BYTES);
    // The items are told apart by position, so an empty one is written when shared memory is not
    // used.
    if (useSharedMemory) writer->set(shmText);
    else writer->set(std::string());
    writer->set(std::string());
    // Off is sent as 2, not 0.
    writer->set(static_cast<long long>(autoCommit ? 1 : 2));
    writer->set(static_cast<long long>(isolationLevel));
    writer->set(static_cast<long long>(featureOptions));
    sequence = getNewSequenceNumber();
    outStream->send(sequence);
    int refused = readGatewayReply(sequence);
    if (refused != 0) {
        std::wstring reason;
        // A refusal whose text cannot be read must still be reported as a refusal: status 7 then
        // gives "Login refused with code 7".
        try {
            reason = reader->getWideString();
        } catch (CoreException const&) {
            reason = L"Login refused with code " + std::to_wstring(refused);
        }
        throw CoreException(ERROR_COMM_INVALID_MESSAGE, reason);
    }
    int confirmedIsolation = readServerFacts(true);

    // Completion.
    device->setTimeout(-1);
    xdbcInitialized = true;
    // Must be set before establishSharedMemory, which takes the name from it. The streams get the
    // information after that switch, when usingSharedMemory holds its outcome.
    parameters.host = host;
    if (useSharedMemory) establishSharedMemory();
    inStream->setConnectionInfo(information);
    outStream->setConnectionInfo(information);
    parameters.port = port;
    parameters.namespaceName = namespaceName;
    // The value asked for at login; the device itself has been set to -1 by now.
    parameters.timeout = timeout;
    // Records what was attempted; information.usingSharedMemory tells whether the switch
    // succeeded.
    parameters.sharedMemory = useSharedMemory;
    parameters.logFile = logFile;
    parameters.autoCommit = autoCommit;
    // The level returned by readServerFacts, not the one requested.
    parameters.isolationLevel = confirmedIsolation;
    parameters.featureOptions = featureOptions;
    if (effectiveSsl != nullptr && logStream != nullptr && logStream->isOpen()) {
        logStream->logInfo(LogFileStream::LOG_ACTION, information.jobNumber.c_str(), getDeviceID());
        logStream->log(L">>>>>>> Secure Socket Established", nullptr);
    }
    connected = true;
}

// Attaches without handshake or login. The namespace text carries the facts instead:
// "4096|77|/srv/|5|2" means routine 4096, job 77, directory "/srv/", major 5 and minor 2. Further
// fields are ignored.
void Connection::attachEmbedded(std::wstring const& host, std::wstring const& namespaceName, std::wstring const& logFile,
                                wchar_t const* sslConfig, bool autoCommit, int isolationLevel, int featureOptions) {
    if (sslConfig != nullptr) throw CoreException(ERROR_ARG_BAD, L"SSL configuration not allowed with embedded connection.");
    // Everything is read before anything changes: a text that does not hold the five fields
    // leaves the connection as it was.
    std::vector<std::wstring> fields = split(namespaceName, L"|");
    if (fields.size() < 5)
        throw CoreException(ERROR_ARG_BAD, L"invalid embedded connection : five '|'-separated fields required");
    long long routine = std::stoll(fields[0], nullptr, 10);
    int major = std::stoi(fields[3], nullptr, 10);
    int minor = std::stoi(fields[4], nullptr, 10);
    close();
    // The facts of an earlier login are not this server's: the first use asks for them ("GI"),
    // and without a handshake it is read and written as by a new connection.
    xdbcInitialized = false;
    ConnectionInformation fresh;
    information.protocolVersion = fresh.protocolVersion;
    information.compactDouble = fresh.compactDouble;
    information.locale = fresh.locale;

    // The number is used directly as a function address, so it must be valid in this process.
    embeddedCallback = reinterpret_cast<EmbeddedCallback>(static_cast<intptr_t>(routine));
    information.jobNumber = fields[1];
    information.serverDirectory = fields[2];
    information.majorVersion = major;
    information.minorVersion = minor;
    openStreams();
    // Only the four-character prefix changes: "EMB|a|b|c" becomes "SHM|a|b|c", and the name stays
    // in the fourth field.
    parameters.host = std::wstring(SHARED_MEMORY_PREFIX) + host.substr(4);
    parameters.sharedMemory = true;
    information.delimitedIdentifiers = 1;
    information.serverFeatureOptions = 32;
    jobNumberValue = jobNumberOf(information.jobNumber);
    inStream->setConnectionInfo(information);
    outStream->setConnectionInfo(information);

    // connect is not called on this device; the shared-memory switch below is what links it.
    device = new Device(parameters.host, 0, nullptr);
    device->setTimeout(-1);
    // A failed switch raises no exception: connected stays false and the log file is not opened,
    // but the parameters below are stored all the same.
    if (establishSharedMemory()) {
        connected = true;
        openLogFile(logFile);
    }
    parameters.autoCommit = autoCommit;
    parameters.isolationLevel = isolationLevel;
    parameters.featureOptions = featureOptions;
}

} // namespace karvo
