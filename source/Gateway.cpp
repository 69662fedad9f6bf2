// The gateway object: its streams on a connection, the dispatch of one server request, the
// session messages ("Y0", "Y4", "Y6", "YP", "YQ", "YY"), the error reply "Y5" and the log
// lines.

#include "Gateway.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "BufferReader.h"
#include "BufferWriter.h"
#include "Connection.h"
#include "Device.h"
#include "GatewayContext.h"
#include "InStream.h"
#include "ListItem.h"
#include "LogFileStream.h"
#include "MessageHeader.h"
#include "MetaCache.h"
#include "OutStream.h"
#include "SecureSocket.h"
#include "SharedMemorySocket.h"
#include "Utilities.h"
#include "Variable.h"

namespace karvo {

namespace {

// The highest protocol connect agrees to: a server asking for 80 is answered with 69, one asking
// for 60 with 60.
constexpr int CLIENT_PROTOCOL = 69;
constexpr int COMPACT_DOUBLE_PROTOCOL = 65;
constexpr int SERVER_NAME_PROTOCOL = 62;
// A host text that begins with this asks for shared memory, even when the message names no server
// directory.
constexpr wchar_t SHARED_MEMORY_PREFIX[] = L"SHM|";
constexpr wchar_t SYSTEM_SUFFIX[] = L":system";

// The text of a standard exception: UTF-8 where it is, each other byte as the character
// of its value, so that no text is lost to a character set.
std::wstring wideFromBytes(char const* text) {
    std::wstring out;
    size_t n = std::strlen(text);
    for (size_t i = 0; i < n;) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        // The lead byte tells how many bytes must follow. 0xC0, 0xC1 and everything from 0xF5 up
        // cannot begin valid UTF-8, so they get 0 and are taken as single characters.
        int extra = b >= 0xF0 && b < 0xF5 ? 3 : b >= 0xE0 && b < 0xF0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : 0;
        // A sequence cut off by the end of the text fails this test and falls through to the
        // single-byte case.
        if (extra > 0 && i + static_cast<size_t>(extra) < n) {
            // The mask strips the length bits of the lead byte: 0x1F, 0x0F or 0x07 for 1, 2 or 3
            // further bytes. For C3 A9, c starts as 3 and becomes 3 << 6 | 0x29 = 0xE9.
            unsigned long c = b & (0x3F >> extra);
            bool valid = true;
            for (int k = 1; k <= extra && valid; ++k) {
                unsigned char next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
                valid = (next & 0xC0) == 0x80;
                c = c << 6 | (next & 0x3F);
            }
            // Refuses a character written with more bytes than it needs, surrogates and numbers
            // above 0x10FFFF. E0 80 AF, for instance, decodes to 0x2F, which is below 0x800.
            // Two-byte forms need no test, since 0xC0 and 0xC1 were ruled out as lead bytes.
            bool shortest = extra == 1 || (extra == 2 && c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) ||
                            (extra == 3 && c >= 0x10000 && c <= 0x10FFFF);
            if (valid && shortest) {
                // The cast keeps characters above 0xFFFF whole only where wchar_t has 32 bits, as
                // on Linux.
                out += static_cast<wchar_t>(c);
                i += static_cast<size_t>(extra) + 1;
                continue;
            }
        }
        // A lone byte E9 becomes U+00E9. Only this one byte is consumed, so the next one gets its
        // own chance to start a valid sequence.
        out += static_cast<wchar_t>(b);
        ++i;
    }
    return out;
}

// A text any character set can carry: ASCII, '?' for the rest.
std::wstring asciiOnly(std::wstring const& text) {
    // Each character is replaced in place, so the length stays the same. Newline and tab are kept;
    // other control characters and DEL become '?' too.
    std::wstring out(text);
    for (wchar_t& c : out)
        if (c < 0x20 && c != L'\n' && c != L'\t') c = L'?';
        else if (c >= 0x7F) c = L'?';
    return out;
}

// The decimal number at the start of a text: blanks and a sign first; none at all is an error.
long long leadingNumber(std::wstring const& text, bool& found) {
    // Text after the digits is ignored: "12abc" gives 12 and " -7" gives -7.
    size_t i = 0;
    while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
    bool negative = false;
    // The index moves past the sign whether it is plus or minus; only minus sets the flag.
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    size_t first = i;
    long long n = 0;
    // Once n exceeds 100000000000, further digits are consumed but no longer added. The largest
    // possible value is therefore 1000000000009, far from overflow and still large enough to fail
    // any check against the bytes left.
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i)
        n = n > 100000000000LL ? n : n * 10 + (text[i] - L'0');
    // A sign without digits counts as no number, and the result is then 0.
    found = i > first;
    return negative ? -n : n;
}

// A request served while this gateway is already serving one on its thread (a host callback
// sent a request whose wait brought another): it gets streams of its own, so that the message
// being read and the reply being written stay as they are.
class NestedStreams {
public:
    // The references are bound to the gateway's own fields, so changing them here redirects every
    // handler to the fresh streams without its knowing. When nested is false, nothing is changed,
    // and the destructor does nothing either.
    NestedStreams(Connection* connection, InStream*& in, OutStream*& out, int& replySequence, bool& replyPending,
                  bool nested)
        : in(in), out(out), replySequence(replySequence), replyPending(replyPending) {
        if (!nested) return;
        // Both streams are made and set up before any field is touched. If one cannot be made, the
        // gateway still has its old streams, and no destructor would run to restore them.
        std::unique_ptr<InStream> freshIn(new InStream(connection));
        std::unique_ptr<OutStream> freshOut(new OutStream(connection));
        // Fresh streams have not been through connect, so they are told here what was agreed
        // there.
        freshIn->setConnectionInfo(connection->information);
        freshOut->setConnectionInfo(connection->information);
        savedIn = in;
        savedOut = out;
        savedSequence = replySequence;
        savedPending = replyPending;
        in = freshIn.release();
        out = freshOut.release();
        // A reply still pending for the outer request must not be sent on the nested request's
        // stream.
        replyPending = false;
        active = true;
    }
    ~NestedStreams() {
        // Only streams put in by the constructor are deleted; the outer ones are merely put back,
        // together with the sequence number and pending flag of their reply.
        if (!active) return;
        delete in;
        delete out;
        in = savedIn;
        out = savedOut;
        replySequence = savedSequence;
        replyPending = savedPending;
    }
    NestedStreams(NestedStreams const&) = delete;
    NestedStreams& operator=(NestedStreams const&) = delete;

private:
    InStream*& in;
    OutStream*& out;
    int& replySequence;
    bool& replyPending;
    InStream* savedIn = nullptr;
    OutStream* savedOut = nullptr;
    int savedSequence = 0;
    bool savedPending = false;
    bool active = false;
};

// The thread's context connection for the time of one request, restored whatever happens;
// both references (the one taken here and the one on the previous connection) are given back.
class ContextScope {
public:
    explicit ContextScope(Connection* connection) : previous(GatewayContext::set_connection(connection)) {}
    ~ContextScope() {
        // set_connection hands back the connection it replaces together with its reference. That
        // makes two to give up: mine, replaced here, and previous, received by the constructor.
        Connection* mine = GatewayContext::set_connection(previous);
        if (mine != nullptr) mine->decrement_reference_count();
        if (previous != nullptr) previous->decrement_reference_count();
    }
    ContextScope(ContextScope const&) = delete;
    ContextScope& operator=(ContextScope const&) = delete;

private:
    Connection* previous;
};

// Counts the requests being served. dispatch_reentrancy reads the count before process_message
// raises it, so it sees 0 for an outer request and 1 or more for a nested one. The destructor
// lowers it even when a handler throws.
struct Depth {
    int& depth;
    explicit Depth(int& d) : depth(d) { ++depth; }
    ~Depth() { --depth; }
};

} // namespace

// Goes to the server in every ping reply, and in the connect reply from protocol 62 on.
std::wstring Gateway::m_serverName;
std::atomic<int> Gateway::firstRequestTimeout{5};

// Works in two ways: with a connection given, the gateway only borrows it; with null, it builds
// one on the socket and owns that reference. m_ownsConnection records which, and decides about
// releasing the connection, ending the process and the log used after a release.
Gateway::Gateway(Connection* connection, Socket* socket, LogFileStream* log, unsigned char const* passphrase)
    : m_connection(connection), m_ownsConnection(false), m_device(nullptr), m_inStream(nullptr),
      m_outStream(nullptr), m_replySequence(0), m_passphrase(nullptr), m_metaCache(nullptr), m_log(log) {
    if (passphrase != nullptr) {
        // As many bytes as the array holds are copied, so the caller must supply at least that
        // many. m_passphrase stays null when none was given.
        std::memcpy(m_passphraseBytes.data(), passphrase, m_passphraseBytes.size());
        m_passphrase = m_passphraseBytes.data();
    }
    if (m_connection == nullptr) {
        // The unique_ptr keeps the device until the Connection constructor has succeeded, so the
        // device is freed if that throws.
        std::unique_ptr<Device> device(new Device(socket));
        m_connection = new Connection(device.get(), this);
        device.release();
        m_ownsConnection = true;
        try {
            if (log != nullptr) m_connection->setLogStream(log);
            m_connection->openStreams();
        } catch (...) {
            // The destructor does not run when a constructor throws, so the reference and the
            // passphrase bytes have to be given up by hand here, and again in the catch block
            // below.
            m_connection->decrement_reference_count();
            explicit_bzero(m_passphraseBytes.data(), m_passphraseBytes.size());
            throw;
        }
    }
    m_device = m_connection->getDevice();
    try {
        m_inStream = new InStream(m_connection);
        m_outStream = new OutStream(m_connection);
        m_metaCache = new MetaCache();
    } catch (...) {
        // The pointers start as null, so deleting one that was not reached does nothing. The cache
        // needs no delete because it is the last to be made.
        delete m_inStream;
        delete m_outStream;
        if (m_ownsConnection) m_connection->decrement_reference_count();
        explicit_bzero(m_passphraseBytes.data(), m_passphraseBytes.size());
        throw;
    }
}

Gateway::~Gateway() {
    // The streams were built on the connection, so they go before the reference to it is given
    // back.
    delete m_inStream;
    delete m_outStream;
    if (m_ownsConnection && m_connection != nullptr) m_connection->decrement_reference_count();
    delete m_metaCache;
    // explicit_bzero is used because a plain memset just before the object ends may be optimized
    // away.
    explicit_bzero(m_passphraseBytes.data(), m_passphraseBytes.size());
}

Connection* Gateway::connection() {
    // After releaseConnection there is nothing to work on, so a handler gets the closed-connection
    // error instead of a null pointer.
    if (m_connection == nullptr) throw CoreException(ERROR_LINK_CONNECTION_CLOSED);
    return m_connection;
}

void Gateway::releaseConnection() {
    // The field is cleared before the reference is given back, so code run by that release finds
    // no connection here. A second call, or the destructor afterwards, does nothing more. A
    // borrowed connection is merely forgotten.
    Connection* c = m_connection;
    m_connection = nullptr;
    if (m_ownsConnection && c != nullptr) c->decrement_reference_count();
}

// A failure to undo the output redirection is only logged, so that the connection is let go in any
// case.
void Gateway::cleanup() {
    try {
        unregisterOutputRedirect();
    } catch (CoreException const& e) {
        log(L" >> Exception: " + e.wwhat());
    } catch (std::exception const& e) {
        log(L" >> Exception: " + wideFromBytes(e.what()));
    }
    // The thread's output goes nowhere once the gateway has let go of its connection.
    if (m_connection != nullptr && GatewayContext::output() == m_connection) GatewayContext::set_output_connection(nullptr);
    // This comes last because the steps above, and the job number in the log lines, still need
    // m_connection.
    releaseConnection();
}

// Serves one request that arrived on stream: reads its type, runs its handler and sends the reply.
// It returns normally while the connection lives on and throws the closed-connection error
// otherwise, which tells the caller to stop reading.
void Gateway::dispatch_reentrancy(InStream* stream) {
    Connection* c = connection();
    GatewayCode code = stream->getReader()->readMessageType();
    // Declared before nested and so destroyed after it: nested streams are deleted while the
    // context still holds its reference to the connection.
    ContextScope context(c);
    NestedStreams nested(c, m_inStream, m_outStream, m_replySequence, m_replyPending, m_depth > 0);
    // The gateway reads the message from its own stream; the waiting stream goes on with the
    // gateway's previous buffer.
    BufferReader* received = stream->getReader();
    // The two swaps exchange the buffers, so each stream still has exactly one. In a nested
    // request m_inStream is already the fresh stream, so the outer request's half-read message is
    // not touched.
    BufferReader* previous = m_inStream->swapReader(received);
    stream->swapReader(previous);
    bool stop = process_message(code);
    // After a disconnect (here or in a request a host callback waited for) nothing more is
    // sent: the gateway has let go of the connection.
    if (m_replyPending && m_connection != nullptr) {
        // Cleared before sending, so a send that throws does not leave a reply marked as still to
        // go.
        m_replyPending = false;
        m_outStream->send(m_replySequence);
    }
    // The reply to the disconnect went out above; only then may cleanup let go of the connection.
    if (stop) {
        cleanup();
        throw CoreException(ERROR_LINK_CONNECTION_CLOSED);
    }
    // The connection may also have gone in a nested request, although this one was no disconnect.
    if (m_connection == nullptr) throw CoreException(ERROR_LINK_CONNECTION_CLOSED);
}

bool Gateway::process_message(GatewayCode code) {
    Depth depth(m_depth);
    // An empty code is passed over: no sequence number is read and no reply is prepared.
    if (code == GW_MESSAGE_NONE) return false;
    // Connect stays out of the table because it reads its own sequence number and sends its own
    // reply, which guarded and the dispatcher do for the others.
    if (code == messageTypeCode(GW_MESSAGE_CONNECT)) {
        connect();
        return false;
    }
    struct Route {
        unsigned char const* letters;
        void (Gateway::*handler)();
    };
    static const Route routes[] = {
        {GW_MESSAGE_DISCONNECT, &Gateway::disconnect},
        {GW_MESSAGE_SHUTDOWN, &Gateway::shutdown},
        {GW_MESSAGE_LOAD_PACKAGES, &Gateway::loadModules},
        {GW_MESSAGE_PING, &Gateway::ping},
        {GW_MESSAGE_BENCHMARK_ECHO, &Gateway::benchmarkEcho},
        {GW_MESSAGE_DYNAMIC_EXECUTE_CONSTRUCTOR, &Gateway::executeConstructor},
        {GW_MESSAGE_DYNAMIC_EXECUTE_METHOD, &Gateway::executeMethod},
        {GW_MESSAGE_DYNAMIC_EXECUTE_GET, &Gateway::executeGet},
        {GW_MESSAGE_DYNAMIC_EXECUTE_SET, &Gateway::executeSet},
    };
    for (Route const& route : routes) {
        if (code != messageTypeCode(route.letters)) continue;
        // A handler only writes its reply. guarded marks it for sending, or puts an error reply in
        // its place when the handler throws.
        guarded([&] { (this->*route.handler)(); });
        // A disconnect ends the session even when its handler failed and an error reply was
        // written.
        return code == messageTypeCode(GW_MESSAGE_DISCONNECT);
    }
    // An unknown code gets no error reply; the exception goes out through dispatch_reentrancy to
    // its caller.
    throw CoreException(ERROR_COMM_INVALID_MESSAGE, L"Unknown Message code: " + std::to_wstring(code));
}

template <class Handler>
void Gateway::guarded(Handler handler) {
    // The number stands ahead of the message's own items, so it must be read before the handler
    // reads any. It is kept here because the reply, error or not, has to carry it back.
    int sequence = m_inStream->getReader()->readSequenceNumber();
    try {
        handler();
        m_replySequence = sequence;
        m_replyPending = true;
    } catch (CoreException const& e) {
        // An exception thrown while the error reply is being written is not caught by the blocks
        // below, since they guard only the try above. It leaves guarded altogether.
        processCoreException(e, sequence);
    } catch (std::exception const& e) {
        processException(e, sequence);
    } catch (...) {
        writeErrorReply(L"The host failed with an exception that is no standard exception", sequence);
    }
}

void Gateway::processCoreException(CoreException const& error, int sequence) {
    log(L" >> Exception: " + error.wwhat());
    writeErrorReply(error.wwhat(), sequence);
}

void Gateway::processException(std::exception const& error, int sequence) {
    std::wstring text = wideFromBytes(error.what());
    log(L" >> Exception: " + text);
    writeErrorReply(text, sequence);
}

void Gateway::writeErrorReply(std::wstring const& text, int sequence) {
    try {
        startReply(GW_MESSAGE_EXCEPTION);
        BufferWriter* writer = m_outStream->getWriter();
        try {
            writer->set(text);
        } catch (CoreException const&) {
            // A character the server's character set lacks: the text still goes, readable.
            writer->set(asciiOnly(text));
        }
    } catch (CoreException const&) {
        // Core errors pass unchanged and other standard exceptions become core errors.
        throw;
    } catch (std::exception const& e) {
        throw CoreException(e.what());
    }
    // Marked for sending only after the text is completely written.
    m_replySequence = sequence;
    m_replyPending = true;
}

// Every reply starts with its two letters and statement number 0; handlers add their items after
// calling this.
void Gateway::startReply(unsigned char const* letters) {
    BufferWriter* writer = m_outStream->getWriter();
    writer->writeHeaderGateway(letters);
    writer->writeStatementID(0);
}

unsigned long Gateway::readCount() {
    BufferReader* reader = m_inStream->getReader();
    // The count itself is consumed first, so the bytes left below are those of the items it
    // announces. With 20 bytes left, a count of 21 is refused before anything is allocated for it.
    unsigned long n = reader->getSize();
    ListItem* item = reader->getListItem();
    // Signed arithmetic, so a position past the end gives a negative number and not a huge
    // unsigned one.
    long long left = static_cast<long long>(item->size) - item->next;
    // Every item takes at least one byte: a count beyond the bytes left is no count.
    if (left < 0 || n > static_cast<unsigned long long>(left))
        throw CoreException(ERROR_COMM_INVALID_MESSAGE, L"A count of " + std::to_wstring(n) + L" with " +
                                                            std::to_wstring(left < 0 ? 0 : left) +
                                                            L" bytes left in the request");
    return n;
}

// ---- session messages ----

void Gateway::connect() {
    // Read outside the try block because the error replies need it too.
    int sequence = m_inStream->getReader()->readSequenceNumber();
    bool sharedMemory = false;
    try {
        Connection* c = connection();
        BufferReader* reader = m_inStream->getReader();
        // The reads follow the order of the items in the message. This number and one flag below
        // are not used, but must still be read to reach the items behind them.
        reader->getInt();
        bool unicode = reader->getInt() == 1;
        std::string charset = reader->getAsciiString();
        std::wstring job = reader->getWideString();
        std::wstring namespaceName = reader->getWideString();
        unsigned long moduleCount = readCount();
        std::vector<std::wstring> modules;
        for (unsigned long i = 0; i < moduleCount; ++i) modules.push_back(reader->getWideString());
        bool noRedirect = reader->getBool();
        reader->getBool();
        long long requested = reader->getInt();
        // The message may end before any of the last three items; what is missing counts as empty
        // or false.
        std::wstring directory = reader->isEnd() ? std::wstring() : reader->getWideString();
        std::wstring hostText = reader->isEnd() ? std::wstring() : reader->getWideString();
        bool compact = reader->isEnd() ? false : reader->getBool();

        // The Unicode flag takes precedence over the named character set, and a name the table
        // lacks falls back to Unicode.
        auto known = ConnectionInformation::toVORNLocale.find(unicode ? std::string("Unicode") : charset);
        c->information.locale = known == ConnectionInformation::toVORNLocale.end() ? LOCALE_UNICODE : known->second;
        c->information.jobNumber = job;
        c->jobNumberValue = Connection::jobNumberOf(job);
        c->parameters.namespaceName = namespaceName;
        for (std::wstring const& name : modules) {
            // Modules are loaded before the reply is written, so a module that fails to load turns
            // the answer into an error reply.
            std::unique_ptr<Variable> moduleName(Variable::new_string(name));
            std::unique_ptr<Variable> system(Variable::new_bool(false));
            deleteExtensionVariable(callExtensionCallback(CALLBACK_LOAD_MODULE, moduleName.get(), system.get()));
        }
        // registerOutputRedirect takes no argument, so the server's choice has to be on the
        // connection before it is called.
        c->information.disableOutputRedirect = noRedirect;
        registerOutputRedirect();
        // The upper limit picks the lower of the two versions; the lower limit only keeps the cast
        // to int in range.
        int protocol = static_cast<int>(std::clamp<long long>(requested, -0x7FFFFFFFLL, CLIENT_PROTOCOL));
        c->information.serverDirectory = directory;
        sharedMemory = !directory.empty();
        if (hostText.rfind(SHARED_MEMORY_PREFIX, 0) == 0) {
            c->parameters.host = hostText;
            sharedMemory = true;
        }
        // Both conditions count: a server that asks for compact doubles at protocol 64 does not
        // get them.
        c->information.compactDouble = compact && protocol >= COMPACT_DOUBLE_PROTOCOL;
        log(" >> CONNECT");
        c->information.protocolVersion = protocol;
        // The streams are told only now that every field is settled, and before the reply is
        // written. The connection's own pair may not exist yet, hence the null tests.
        for (InStream* in : {m_inStream, c->inStream})
            if (in != nullptr) in->setConnectionInfo(c->information);
        for (OutStream* out : {m_outStream, c->outStream})
            if (out != nullptr) out->setConnectionInfo(c->information);

        startReply(GW_MESSAGE_CONNECT);
        BufferWriter* writer = m_outStream->getWriter();
        writer->set(static_cast<long long>(protocol));
        writer->set(static_cast<long long>(protocol));
        // Below protocol 62 the flag is sent only when shared memory is on, and no name follows.
        // From 62 on both are sent every time, with 0 for off.
        if (protocol < SERVER_NAME_PROTOCOL) {
            if (sharedMemory) writer->set(1LL);
        } else {
            writer->set(sharedMemory ? 1LL : 0LL);
            writer->set(m_serverName);
        }
    } catch (CoreException const& e) {
        // The error text takes the place of the normal reply. Clearing the flag ends the method
        // once that reply is sent.
        processCoreException(e, sequence);
        sharedMemory = false;
    } catch (std::exception const& e) {
        processException(e, sequence);
        sharedMemory = false;
    }
    // This handler sends its own reply.
    m_replyPending = false;
    // With the pending flag cleared above, the dispatcher does not send an error reply a second
    // time. The reply must leave on the present channel before a switch to shared memory is tried.
    m_outStream->send(sequence);
    log(" << CONNECT");
    if (!sharedMemory) return;
    try {
        // The server directory comes from the peer: only a server on this machine may name
        // the folder whose channel library is loaded (and that only under the ownership
        // checks of the loader).
        if (!peerIsLocal()) {
            log(" >> Shared memory refused: the server is not on this machine");
            return;
        }
        // The reply has gone, so a failure from here on is only logged, and the session stays on
        // the channel it has.
        if (!connection()->establishSharedMemory())
            log(L" >> Shared memory not established: " + SharedMemorySocket::lastLoadError());
    } catch (CoreException const& e) {
        log(L" >> Shared memory not established: " + e.wwhat());
    } catch (std::exception const& e) {
        log(std::string(" >> Shared memory not established: ") + e.what());
    }
}

bool Gateway::peerIsLocal() {
    Device* device = connection()->getDevice();
    Socket* socket = device != nullptr ? device->getSocket() : nullptr;
    // Without a device, a socket or a known address the peer counts as remote.
    if (socket == nullptr) return false;
    std::wstring peer = socket->getPeerAddress();
    return !peer.empty() && is_localhost(peer);
}

// Only writes the reply; the connection is let go by dispatch_reentrancy after sending it.
void Gateway::disconnect() { startReply(GW_MESSAGE_DISCONNECT); }

void Gateway::shutdown() {
    BufferReader* reader = m_inStream->getReader();
    // A message without the flag takes the path that ends the process.
    bool stop = reader->isEnd() ? false : reader->getBool();
    if (stop) {
        // With the flag set, the process goes on; the listener is marked to end and the server
        // gets a normal reply.
        m_terminate_listener = true;
        startReply(GW_MESSAGE_SHUTDOWN);
        return;
    }
    // Only the server of a standalone gateway session may end the host's process; a request
    // on a client's own connection may not.
    if (!m_ownsConnection)
        throw CoreException(ERROR_USAGE, L"Shutdown refused: a request on a client connection cannot end the process");
    Connection* c = connection();
    // The connection is closed before the exit handlers run, so this path sends no reply. Handlers
    // that fail are logged and do not keep the process alive.
    c->close();
    try {
        deleteExtensionVariable(callExtensionCallback(CALLBACK_PROCESS_EXIT_HANDLERS));
    } catch (CoreException const& e) {
        log(L" >> Exception: " + e.wwhat());
    } catch (std::exception const& e) {
        log(std::string(" >> Exception: ") + e.what());
    }
    // The host's exit handlers have run: its buffered output goes out, and the process ends
    // without the static destructors, which would pull the core from under running threads.
    std::fflush(nullptr);
    ::_exit(0);
}

void Gateway::loadModules() {
    BufferReader* reader = m_inStream->getReader();
    std::wstring countText = reader->getWideString();
    bool system = ends_with(countText, SYSTEM_SUFFIX);
    // The array size counts the closing null, so 8 - 1 = 7 characters are cut: "3:system" becomes
    // "3" and the modules are loaded with the system flag set.
    if (system) countText.resize(countText.size() - (sizeof SYSTEM_SUFFIX / sizeof(wchar_t) - 1));
    bool found = false;
    long long count = leadingNumber(countText, found);
    if (!found) throw CoreException(ERROR_DATA_INVALID_NUMBER, L"Module count is no number: " + countText);
    ListItem* item = reader->getListItem();
    long long left = static_cast<long long>(item->size) - item->next;
    // The same limit as in readCount, for a count sent as text. A count of zero or below passes,
    // reads no names and gets a normal reply.
    if (count > left)
        throw CoreException(ERROR_COMM_INVALID_MESSAGE, L"A count of " + std::to_wstring(count) + L" with " +
                                                            std::to_wstring(left) + L" bytes left in the request");
    std::vector<std::wstring> names;
    // All names are read before the first one is loaded, so a message that breaks off midway loads
    // nothing.
    for (long long i = 0; i < count; ++i) names.push_back(reader->getWideString());
    for (std::wstring const& name : names) {
        std::unique_ptr<Variable> moduleName(Variable::new_string(name));
        std::unique_ptr<Variable> flag(Variable::new_bool(system));
        deleteExtensionVariable(callExtensionCallback(CALLBACK_LOAD_MODULE, moduleName.get(), flag.get()));
    }
    startReply(GW_MESSAGE_LOAD_PACKAGES);
}

void Gateway::ping() {
    startReply(GW_MESSAGE_PING);
    m_outStream->getWriter()->set(m_serverName);
}

void Gateway::benchmarkEcho() { startReply(GW_MESSAGE_BENCHMARK_ECHO); }

// ---- log lines ----

LogFileStream* Gateway::logStream() {
    // The connection's log comes first. After a release, a gateway that owned its connection falls
    // back to the stream it was made with, while one on a borrowed connection stops logging.
    if (m_connection != nullptr) return m_connection->getLogStream();
    return m_ownsConnection ? m_log : nullptr;
}

template <class Char>
void Gateway::logLine(Char const* text) {
    LogFileStream* stream = logStream();
    // Callers need not ask whether logging is on; without an open stream the line is dropped.
    if (stream == nullptr || !stream->isOpen()) return;
    std::wstring job = m_connection != nullptr ? m_connection->information.jobNumber : std::wstring();
    stream->logInfo(LogFileStream::LOG_ACTION, job.c_str(), m_device);
    stream->log(text, static_cast<Char const*>(nullptr));
}

void Gateway::log(std::wstring const& text) { logLine(text.c_str()); }
void Gateway::log(wchar_t const* text) { logLine(text); }
void Gateway::log(std::string const& text) { logLine(text.c_str()); }
void Gateway::log(char const* text) { logLine(text); }

bool ends_with(std::wstring const& text, std::wstring const& suffix) {
    // The length test must come first: for a shorter text the unsigned subtraction would wrap
    // around and compare would throw. An empty suffix matches every text.
    return suffix.size() <= text.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace karvo
