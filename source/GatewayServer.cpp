// The standalone gateway server: start-up checks (TLS argument, passphrase, port, the
// loopback rule), the listener with its thread per session, the SIGINT handler and the
// registries of client threads.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "Device.h"
#include "Gateway.h"
#include "LogFileStream.h"
#include "Socket.h"
#include "Variable.h"

namespace karvo {

namespace {

// Must agree with the 8-byte arrays that serverLoop and clientThread use: serverLoop copies that
// many bytes out of the buffer allocated with this size.
constexpr size_t PASSPHRASE_BYTES = 8;
constexpr int BACKLOG = 50;
constexpr unsigned int MAX_SESSIONS_LIMIT = 100000;
// Keeps the accept loop from spinning while a condition such as a full descriptor table lasts.
constexpr auto TRANSIENT_PAUSE = std::chrono::milliseconds(100);

// Written by the signal handler and read by the accept loop; sig_atomic_t is the type the language
// lets a handler store to.
volatile std::sig_atomic_t interrupted = 0;
// Allows one server at a time in the process, since the device pointer, the stop flag and the
// thread registries are static and shared.
std::atomic<bool> running{false};

// A number text: blanks and a sign first, then digits up to the first other character (none
// at all is 0), kept to its low 32 bits.
int readPort(std::wstring const& text) {
    // "  +8080x" gives 8080 and "abc" gives 0. The port range is not checked here; serverLoop does
    // that.
    size_t i = 0;
    while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    uint64_t number = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i)
        number = number * 10 + static_cast<uint64_t>(text[i] - L'0');
    // Negates in unsigned arithmetic, which cannot overflow: "-5" becomes 2^64 - 5, whose low 32
    // bits read as -5.
    if (negative) number = ~number + 1;
    return static_cast<int32_t>(static_cast<uint32_t>(number));
}

// The console lines go out as bytes, whatever orientation the host gave its standard output.
void console(char const* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// Failures of accept that pass: an aborted connection, an interrupted call, a full
// descriptor table, no memory for one more socket.
bool isTransient(int result) {
    // Some results carry errno moved up by SOCKET_ERRNO_BASE and others carry it plain; both are
    // brought to the plain value before comparing.
    int error = result >= SOCKET_ERRNO_BASE ? result - SOCKET_ERRNO_BASE : result;
    return error == ECONNABORTED || error == EINTR || error == EMFILE || error == ENFILE || error == EAGAIN ||
           error == EWOULDBLOCK || error == ENOBUFS || error == ENOMEM;
}

// SIGINT only sets the flag while the listener runs; the previous handler comes back after.
class InterruptHandler {
public:
    InterruptHandler() {
        // Drops an interrupt left over from an earlier run, before the handler can record a new
        // one.
        interrupted = 0;
        struct sigaction action {};
        // The flags stay 0, without SA_RESTART, so SIGINT can break off a blocking call with
        // EINTR; isTransient counts that as passing, and the loop then sees the flag.
        action.sa_handler = &Gateway::handleInterrupt;
        sigemptyset(&action.sa_mask);
        installed = ::sigaction(SIGINT, &action, &previous) == 0;
    }
    ~InterruptHandler() {
        // Restores only what was saved: if installing failed, previous holds no handler to put
        // back.
        if (installed) ::sigaction(SIGINT, &previous, nullptr);
    }
    InterruptHandler(InterruptHandler const&) = delete;
    InterruptHandler& operator=(InterruptHandler const&) = delete;

private:
    struct sigaction previous {};
    bool installed = false;
};

// Deleter that wipes the bytes before freeing them. explicit_bzero is used because a plain memset
// just before delete may be optimised away. The buffer must be PASSPHRASE_BYTES long.
struct PassphraseBytes {
    void operator()(unsigned char* p) const {
        if (p == nullptr) return;
        explicit_bzero(p, PASSPHRASE_BYTES);
        delete[] p;
    }
};

} // namespace

// Borrowed pointer to the listening device, set only while serverLoop has one.
Device* Gateway::server = nullptr;
// True while a session runs, false once it has ended and waits to be joined. Guarded by
// activeThreadMutex, as are the thread objects kept under the same ids.
std::map<std::thread::id, bool> Gateway::activeThreadStatus;
std::map<std::thread::id, std::unique_ptr<std::thread>> Gateway::activeThreadObject;
std::atomic<bool> Gateway::m_terminate_listener{false};
// Says that some session has ended since the last sweep, so that a sweep with nothing to do
// returns at once. Read and written under the mutex.
bool Gateway::m_update_thread_map = false;
std::mutex Gateway::activeThreadMutex;

unsigned char Gateway::hex_to_bin(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    throw CoreException(ERROR_USAGE, L"Invalid passphrase");
}

// Returns null when the variable is unset or empty, otherwise a new array the caller owns and
// should wipe. Each pair of hex digits makes one byte: '4' and 'b' give 4 * 16 + 11 = 75.
unsigned char* Gateway::get_passphrase() {
    char const* text = std::getenv("VORN_GATEWAY_PASSPHRASE");
    if (text == nullptr || text[0] == '\0') return nullptr;
    if (std::strlen(text) != 2 * PASSPHRASE_BYTES) throw CoreException(ERROR_USAGE, L"Invalid passphrase");
    // The wiping deleter matters here too: a bad digit halfway through throws with some bytes
    // already decoded.
    std::unique_ptr<unsigned char[], PassphraseBytes> bytes(new unsigned char[PASSPHRASE_BYTES]());
    for (size_t i = 0; i < PASSPHRASE_BYTES; ++i)
        bytes[i] = static_cast<unsigned char>(hex_to_bin(text[2 * i]) << 4 | hex_to_bin(text[2 * i + 1]));
    return bytes.release();
}

// "ssl:main" gives "main" and an empty argument means no TLS. "ssl:" with nothing after it is
// refused, so a forgotten name cannot quietly turn TLS off.
std::wstring Gateway::get_sslconfig(std::wstring const& sslArgument) {
    if (sslArgument.empty()) return std::wstring();
    if (sslArgument.size() > 4 && sslArgument.compare(0, 4, L"ssl:") == 0) return sslArgument.substr(4);
    throw CoreException(ERROR_ARG_BAD, L"invalid SSL configuration argument");
}

unsigned int Gateway::get_max_sessions() {
    char const* text = std::getenv("VORN_GATEWAY_MAX_SESSIONS");
    if (text == nullptr || text[0] == '\0') return DEFAULT_MAX_SESSIONS;
    char* end = nullptr;
    // strtoul reports overflow through errno and does not clear it on success, so an older error
    // would otherwise look like a bad number.
    errno = 0;
    unsigned long n = std::strtoul(text, &end, 10);
    // The first character must be a digit because strtoul itself would accept blanks and a sign,
    // and would wrap "-1" to a huge value. "12x" fails because the parse stops before the end.
    if (errno != 0 || *end != '\0' || text[0] < '0' || text[0] > '9' || n < 1 || n > MAX_SESSIONS_LIMIT)
        throw CoreException(ERROR_ARG_BAD, L"invalid VORN_GATEWAY_MAX_SESSIONS: a number from 1 to " +
                                               std::to_wstring(MAX_SESSIONS_LIMIT) + L" is expected");
    return static_cast<unsigned int>(n);
}

// Works on numeric addresses without resolving names, so "localhost" gives false. An empty host
// counts as loopback.
bool Gateway::is_loopback_host(std::wstring const& host) {
    if (host.empty()) return true;
    std::string text;
    for (wchar_t c : host) {
        // Refuses what cannot be narrowed to ASCII. A zero is refused as well, since it would cut
        // the text short for inet_pton.
        if (c <= 0 || c >= 0x7F) return false;
        text += static_cast<char>(c);
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// Does nothing but set the flag, because locking, logging or closing a device is not allowed
// inside a signal handler; the accept loop does that work.
void Gateway::handleInterrupt(int signal) {
    if (signal == SIGINT) interrupted = 1;
}

unsigned int Gateway::getActiveThreadCount() {
    std::lock_guard<std::mutex> guard(activeThreadMutex);
    unsigned int n = 0;
    for (auto const& entry : activeThreadStatus) n += entry.second ? 1 : 0;
    return n;
}

// Also counts sessions that have ended but are not joined yet, so it can exceed
// getActiveThreadCount.
size_t Gateway::getRegisteredThreadCount() {
    std::lock_guard<std::mutex> guard(activeThreadMutex);
    return activeThreadObject.size();
}

// Runs on the session's own thread, which cannot join itself; it only marks its entry and leaves
// the join to the listener. The entry is already gone if the listener has stopped or failed and
// emptied the registries.
void Gateway::reportThreadEnd() {
    std::lock_guard<std::mutex> guard(activeThreadMutex);
    auto entry = activeThreadStatus.find(std::this_thread::get_id());
    if (entry == activeThreadStatus.end()) return;
    entry->second = false;
    m_update_thread_map = true;
}

// Body of a session thread. It shares ownership of the log, so the log object outlives serverLoop
// if the thread is detached, and it has a passphrase copy of its own to wipe.
void Gateway::clientThread(Socket* socket, std::shared_ptr<LogFileStream> log, std::array<unsigned char, 8> passphrase,
                           bool hasPassphrase) {
    try {
        Gateway gateway(nullptr, socket, log.get(), hasPassphrase ? passphrase.data() : nullptr);
        // Wiped as soon as the gateway is built, so the bytes do not stay here for the length of
        // the session. The second wipe below covers a constructor that throws.
        explicit_bzero(passphrase.data(), passphrase.size());
        gateway.serveNewClient();
    } catch (...) {
        // The session could not even start (no memory for its gateway): the peer sees its
        // connection closed. The thread's end is reported all the same.
    }
    explicit_bzero(passphrase.data(), passphrase.size());
    reportThreadEnd();
}

void Gateway::createGateway(wchar_t const* port, wchar_t const* logFile, wchar_t const* serverName, wchar_t const* host,
                            wchar_t const* sslArgument) {
    std::wstring sslName = get_sslconfig(sslArgument != nullptr ? sslArgument : L"");
    // Owned here across the whole run of the server, and wiped when serverLoop returns or throws.
    std::unique_ptr<unsigned char[], PassphraseBytes> passphrase(get_passphrase());
    std::wstring portText = port != nullptr ? port : L"";
    std::wstring hostText = host != nullptr ? host : L"127.0.0.1";
    serverLoop(portText, logFile != nullptr ? logFile : L"", serverName != nullptr ? serverName : L"", hostText, sslName,
               passphrase.get());
}

void Gateway::serverLoop(std::wstring const& portText, std::wstring const& logFile, std::wstring const& serverName,
                         std::wstring const& host, std::wstring const& sslConfigurationName,
                         unsigned char const* passphrase) {
    auto log = std::make_shared<LogFileStream>();
    int port = readPort(portText);
    if (port < 1 || port > 65535) throw CoreException(ERROR_ARG_BAD, L"invalid port: port should be > 0 and <= 65535");
    // Whoever reaches the port drives the host's objects: without a passphrase only this
    // machine may reach it.
    if (passphrase == nullptr && !is_loopback_host(host))
        throw CoreException(ERROR_USAGE, L"Without a passphrase (VORN_GATEWAY_PASSPHRASE) the gateway server listens "
                                         L"on a loopback address only, not on \"" + host + L"\"");
    unsigned int maxSessions = get_max_sessions();
    // Tests and sets in one step, so two callers arriving together cannot both get through.
    if (running.exchange(true)) throw CoreException(ERROR_USAGE, L"A gateway server runs in this process already");
    // Declared after the test, so a refused second caller does not clear the flag of the server
    // that is running.
    struct Running {
        ~Running() { running = false; }
    } runningGuard;
    m_serverName = serverName;
    // Every server starts afresh: an earlier one's stop request does not stop this one.
    m_terminate_listener = false;

    // The log is closed on every way out.
    struct CloseLog {
        // Locals are destroyed in reverse order, so the log is closed after the device and the
        // signal handler are gone.
        LogFileStream& log;
        ~CloseLog() { log.closeLogFile(); }
    } closeLog{*log};
    if (!logFile.empty()) log->setLogFile(logFile);

    std::unique_ptr<Device> device(
        new Device(host, port, sslConfigurationName.empty() ? nullptr : sslConfigurationName.c_str()));
    // Declared after the device, so the shared pointer is cleared before the device it points to
    // is destroyed.
    struct ServerSlot {
        explicit ServerSlot(Device* d) { server = d; }
        ~ServerSlot() { server = nullptr; }
    } serverSlot(device.get());
    log->log((L"\nUsing ssl configuration file: " + sslConfigurationName).c_str(), nullptr);
    InterruptHandler interruptHandler;
    device->listen(BACKLOG);
    // Keeps accept from waiting for good on a quiet port, so the loop gets back to its interrupt
    // and stop flags.
    device->setTimeout(1);
    console(("Gateway Server: listening on port " + std::to_string(port) + "\n").c_str());

    std::array<unsigned char, 8> passphraseCopy{};
    bool hasPassphrase = passphrase != nullptr;
    if (hasPassphrase) std::memcpy(passphraseCopy.data(), passphrase, passphraseCopy.size());
    struct Wipe {
        std::array<unsigned char, 8>& bytes;
        ~Wipe() { explicit_bzero(bytes.data(), bytes.size()); }
    } wipe{passphraseCopy};

    // Threads whose session ended are joined at once, not only on a quiet second.
    auto reapEnded = [] {
        // Ended threads are moved out under the lock and joined after it is dropped, so starting,
        // ending and counting sessions need not wait for the joins.
        std::vector<std::unique_ptr<std::thread>> ended;
        {
            std::lock_guard<std::mutex> guard(activeThreadMutex);
            if (!m_update_thread_map) return;
            for (auto entry = activeThreadStatus.begin(); entry != activeThreadStatus.end();) {
                if (entry->second) {
                    ++entry;
                    continue;
                }
                auto thread = activeThreadObject.find(entry->first);
                if (thread != activeThreadObject.end()) {
                    ended.push_back(std::move(thread->second));
                    activeThreadObject.erase(thread);
                }
                entry = activeThreadStatus.erase(entry);
            }
            // Cleared under the lock that reportThreadEnd takes to set it, so no session's end is
            // missed between the sweep and this line.
            m_update_thread_map = false;
        }
        for (auto& thread : ended)
            if (thread != nullptr && thread->joinable()) thread->join();
    };
    // After a failure the sessions still running finish on their own.
    auto letSessionsRun = [] {
        // Destroying a std::thread that is still joinable ends the process, so each one is
        // detached before the map is cleared.
        std::lock_guard<std::mutex> guard(activeThreadMutex);
        for (auto& entry : activeThreadObject)
            if (entry.second != nullptr && entry.second->joinable()) entry.second->detach();
        activeThreadObject.clear();
        activeThreadStatus.clear();
    };

    try {
        for (;;) {
            if (interrupted) {
                interrupted = 0;
                console("\nGateway Server: server shutting down\n");
                device->close();
            }
            // Looked at after every accept, so that a steady stream of connections cannot
            // keep a stopped server listening.
            if (m_terminate_listener) break;
            Socket* accepted = nullptr;
            try {
                accepted = device->accept();
            } catch (CoreException const& e) {
                if (e.code() == ERROR_LINK_ACCEPT_FAILED && isTransient(device->getLastAcceptResult())) {
                    log->logInfo(LogFileStream::LOG_ACTION, L"", device.get());
                    log->log((L" >> Accept failed, trying again: " + e.wwhat()).c_str(), nullptr);
                    std::this_thread::sleep_for(TRANSIENT_PAUSE);
                    continue;
                }
                // One incoming TLS handshake that failed does not end the server.
                if (e.wwhat().find(L"<SSL Error>") != std::wstring::npos) continue;
                throw;
            }
            if (accepted != nullptr) {
                std::unique_ptr<Socket> socket(accepted);
                // Held from the count until the thread is registered. A session that ends at once
                // waits in reportThreadEnd for its entry; without that, the entry would be marked
                // active after the end and take up a place for good.
                std::lock_guard<std::mutex> guard(activeThreadMutex);
                // Counted in place because getActiveThreadCount locks the same mutex, which is not
                // recursive.
                unsigned int active = 0;
                for (auto const& entry : activeThreadStatus) active += entry.second ? 1 : 0;
                if (active >= maxSessions) {
                    // Beyond the cap a connection is closed at once: no thread for it.
                    socket->close();
                    log->logInfo(LogFileStream::LOG_ACTION, L"", device.get());
                    log->log(L" >> Session limit reached: connection closed", nullptr);
                } else {
                    auto thread = std::make_unique<std::thread>(&Gateway::clientThread, socket.get(), log,
                                                                passphraseCopy, hasPassphrase);
                    // The socket is given up only once the thread exists; if creating the thread
                    // throws, the unique_ptr still frees it.
                    socket.release();
                    std::thread::id id = thread->get_id();
                    activeThreadObject[id] = std::move(thread);
                    activeThreadStatus[id] = true;
                }
            }
            reapEnded();
        }
    } catch (CoreException const&) {
        letSessionsRun();
        throw;
    } catch (std::exception const& e) {
        letSessionsRun();
        // Failures of the standard library, such as a thread that cannot be created, reach the
        // caller as the CoreException it already handles.
        throw CoreException(ERROR_LINK_FAILURE, std::string(e.what()));
    }

    // Stop: no more connections; every session ends before the server returns.
    device->close();
    // Moved out first, because a session still running needs the mutex in reportThreadEnd; joining
    // it with the lock held would deadlock.
    std::vector<std::unique_ptr<std::thread>> threads;
    {
        std::lock_guard<std::mutex> guard(activeThreadMutex);
        for (auto& entry : activeThreadObject) threads.push_back(std::move(entry.second));
        activeThreadObject.clear();
        activeThreadStatus.clear();
        m_update_thread_map = false;
    }
    for (auto& thread : threads)
        if (thread != nullptr && thread->joinable()) thread->join();
    // Called after the last join, so no session is still using host objects when the exit handlers
    // run. A server that ends by an exception does not get here.
    deleteExtensionVariable(callExtensionCallback(CALLBACK_PROCESS_EXIT_HANDLERS));
}

} // namespace karvo
