// The standalone gateway server: started from the flat interface, its passphrase and the
// loopback rule, the session cap, silent peers, the stop under a steady stream of
// connections, reaping, transient accept failures, SIGINT, and the end of the process.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "Gateway.h"
#include "GatewayTestSupport.h"
#include "TestCertificates.h"

using gateway_test::Env;
using gateway_test::GatewayServer;
using gateway_test::DriverRun;
using vorn_test::narrow;
using vorn_test::ObjectHost;

namespace {

// The passphrase in the two forms the tests need: hex text for the environment variable, and the
// eight bytes those digits spell for the header that RawSession sends. The text "01" is the byte
// 0x01 and "ef" is 0xef, so both must change together.
const char PASSPHRASE[] = "0123456789abcdef";
const unsigned char PASSPHRASE_BYTES[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// Sets Gateway::firstRequestTimeout for one test.
struct FirstRequestTimeout {
    // exchange stores the new value and hands back the old one in a single step, and the
    // destructor restores it. The setting is shared by the whole process, so declare this before
    // the server: locals are destroyed in reverse order, and the short time-out then lasts until
    // the server has gone.
    explicit FirstRequestTimeout(int seconds) : previous(karvo::Gateway::firstRequestTimeout.exchange(seconds)) {}
    ~FirstRequestTimeout() { karvo::Gateway::firstRequestTimeout = previous; }
    int previous;
};

} // namespace

TEST(StandaloneServer, TwoSessionsAtOnceAndAStopFromTheFlatInterface) {
    ObjectHost host;
    GatewayServer server;
    ASSERT_TRUE(server.started) << narrow(server.errorText);
    DriverRun run = server.run("two_sessions_and_stop");
    EXPECT_EQ(run.status, 0) << run.output;
    // The listener returns once both sessions have ended, having called the exit handlers once.
    EXPECT_TRUE(server.join(5));
    EXPECT_EQ(server.result, 1) << narrow(server.errorText);
    EXPECT_EQ(host.count(karvo::CALLBACK_PROCESS_EXIT_HANDLERS), 1);
    // Compared with each other, not with a fixed number: however many sessions the scenario opens,
    // each thread that was initialised must also have ended and run its thread exit handlers.
    EXPECT_EQ(host.count(karvo::CALLBACK_INIT_THREAD), host.count(karvo::CALLBACK_END_THREAD));
    EXPECT_EQ(host.count(karvo::CALLBACK_THREAD_EXIT_HANDLERS), host.count(karvo::CALLBACK_END_THREAD));
    EXPECT_EQ(host.openSessions(), 0);
    EXPECT_EQ(karvo::Gateway::getRegisteredThreadCount(), 0u);
    EXPECT_EQ(karvo::Gateway::getActiveThreadCount(), 0u);
}

TEST(StandaloneServer, ThePassphraseOpensTheSessionAndNothingElseDoes) {
    // Set before the server is constructed, since its listener starts in the constructor. The
    // driver is a forked child and inherits the variable as well.
    Env passphrase("VORN_GATEWAY_PASSPHRASE", PASSPHRASE);
    vorn_test::TempFolder folder;
    ObjectHost host;
    GatewayServer::Options options;
    options.logFile = vorn_test::widen(folder.path("gateway.log"));
    GatewayServer server(options);
    ASSERT_TRUE(server.started) << narrow(server.errorText);
    // The driver opens its sessions with $VORN_GATEWAY_PASSPHRASE.
    DriverRun good = server.run("passphrase_session");
    EXPECT_EQ(good.status, 0) << good.output;
    EXPECT_EQ(host.count(karvo::CALLBACK_INIT_THREAD), 1);
    // One wrong passphrase differs in its last digit (0xee for 0xef), the other in its first (0x11
    // for 0x01), so a comparison that skipped either end of the eight bytes would show.
    for (const char* wrong : {"0123456789abcdee", "1123456789abcdef"}) {
        DriverRun refused = server.run("passphrase_session", {}, {"--passphrase", wrong});
        EXPECT_NE(refused.status, 0);
        // The status alone would also be non-zero if the driver could not run at all (127 after a
        // failed exec); the text shows that the connection was closed.
        EXPECT_NE(refused.output.find("PeerClosed"), std::string::npos) << refused.output;
    }
    // Without the header the first request is taken for it, and refused.
    DriverRun missing = server.run("passphrase_session", {}, {"--passphrase", ""});
    EXPECT_NE(missing.output.find("PeerClosed"), std::string::npos) << missing.output;
    // No host callback for a refused session.
    EXPECT_EQ(host.count(karvo::CALLBACK_INIT_THREAD), 1);
    // The stop request needs a session too, so it has to open with the passphrase: if it were
    // refused, the join inside stop() would go on waiting. That session comes after the callback
    // counts above, so it does not disturb them.
    server.stop(PASSPHRASE_BYTES);
    EXPECT_EQ(server.result, 1) << narrow(server.errorText);
    std::string log = folder.read("gateway.log");
    // Two wrong passphrases and one missing header make three.
    EXPECT_EQ(vorn_test::count(log, ">> Bad Passphrase used!"), 3u) << log;
    // The passphrase is in no line of the log, in no form.
    for (const char* form : {"0123456789abcdef", "0123456789ABCDEF", "01 23 45 67 89 AB CD EF", "01 23 45 67 89 ab cd ef",
                             "\x01\x23\x45\x67\x89\xab\xcd\xef"})
        EXPECT_EQ(log.find(form), std::string::npos) << form;
}

TEST(StandaloneServer, AnyAddressNeedsAPassphrase) {
    ObjectHost host;
    {
        // A null value unsets the variable, whatever the environment of the test run holds. The
        // inner scope restores it before the next Env saves the value it finds.
        Env none("VORN_GATEWAY_PASSPHRASE", nullptr);
        // Called directly on the test's thread because a refused start returns. If the start were
        // accepted, the call would block here until something stopped the listener.
        int result = karvocore_startGatewayServer(ObjectHost::function(), L"4711", nullptr, nullptr, L"0.0.0.0", nullptr);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(karvocore_getLastError()->code, 1047);
        EXPECT_NE(karvocore_getLastError()->message.find(L"loopback address only"), std::wstring::npos);
    }
    // With a passphrase it listens on every address.
    Env passphrase("VORN_GATEWAY_PASSPHRASE", PASSPHRASE);
    GatewayServer::Options options;
    options.host = L"0.0.0.0";
    GatewayServer server(options);
    ASSERT_TRUE(server.started) << narrow(server.errorText);
    DriverRun run = server.run("passphrase_session");
    EXPECT_EQ(run.status, 0) << run.output;
    server.stop(PASSPHRASE_BYTES);
    EXPECT_EQ(server.result, 1) << narrow(server.errorText);
}

TEST(StandaloneServer, SessionsBeyondTheCapAreClosed) {
    {
        // In a scope of its own, so that the refused value is gone before the valid cap is set and
        // saved.
        Env bad("VORN_GATEWAY_MAX_SESSIONS", "0");
        EXPECT_EQ(karvocore_startGatewayServer(ObjectHost::function(), L"4711", nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(karvocore_getLastError()->code, 1014);
    }
    Env cap("VORN_GATEWAY_MAX_SESSIONS", "2");
    ObjectHost host;
    GatewayServer server;
    ASSERT_TRUE(server.started) << narrow(server.errorText);
    // The driver is told the same cap as the server; change both together. The server is stopped
    // by its destructor, which runs before those of host and cap.
    DriverRun run = server.run("session_cap", {"2"});
    EXPECT_EQ(run.status, 0) << run.output;
}

TEST(StandaloneServer, ASilentPeerIsDropped) {
    // One second here and "1" in the scenario's argument are the same time-out: the driver has to
    // know how long the server waits.
    FirstRequestTimeout timeout(1);
    ObjectHost host;
    GatewayServer server;
    ASSERT_TRUE(server.started) << narrow(server.errorText);
    DriverRun run = server.run("silent_peer", {"1"});
    EXPECT_EQ(run.status, 0) << run.output;
    // The peer can see its connection close before the session's thread has finished, so the count
    // is polled instead of read once.
    EXPECT_TRUE(gateway_test::waitFor([] { return karvo::Gateway::getActiveThreadCount() == 0; }, 5));
    server.stop();
    EXPECT_EQ(host.openSessions(), 0);
}

TEST(StandaloneServer, ASilentPeerAfterThePassphraseIsDroppedToo) {
    FirstRequestTimeout timeout(1);
    // With the variable set, the driver sends the passphrase first and falls silent afterwards, so
    // the time-out is tested on a session that is already open.
    Env passphrase("VORN_GATEWAY_PASSPHRASE", PASSPHRASE);
    ObjectHost host;
    GatewayServer server;
    ASSERT_TRUE(server.started) << narrow(server.errorText);
    DriverRun run = server.run("silent_peer", {"1"});
    EXPECT_EQ(run.status, 0) << run.output;
    server.stop(PASSPHRASE_BYTES);
}

TEST(StandaloneServer, EndedSessionsAreJoinedWithoutAQuietSecond) {
    ObjectHost host;
    GatewayServer server;
    ASSERT_TRUE(server.started) << narrow(server.errorText);
    DriverRun run = server.run("stream_of_connections", {"40"});
    EXPECT_EQ(run.status, 0) << run.output;
    // Forty sessions came and went with no pause of a second: at most the last few wait.
    EXPECT_LE(karvo::Gateway::getRegisteredThreadCount(), 3u);
    // The stop comes before the count because its own session ends a thread too: 40 + 1 + 1 = 42.
    server.stop();
    // The forty, the driver's first session (unused) and the stop request's.
    EXPECT_EQ(host.count(karvo::CALLBACK_END_THREAD), 42);
}

TEST(StandaloneServer, AStopIsHonouredUnderASteadyStreamOfConnections) {
    ObjectHost host;
    GatewayServer server;
    ASSERT_TRUE(server.started) << narrow(server.errorText);
    DriverRun run = server.run("stop_under_load");
    EXPECT_EQ(run.status, 0) << run.output;
    // join() sends nothing, it just waits. If it returns true, the server was ended by what the
    // scenario sent.
    EXPECT_TRUE(server.join(5));
    EXPECT_EQ(server.result, 1);
}

TEST(StandaloneServer, ATransientAcceptFailureIsWaitedOut) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks open descriptors (a pipe for each memory probe): with the
    // table full they report errors of their own.
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
    // The folder and the port are made before the fork, so that parent and child agree on them.
    // The child leaves through _exit, which runs no destructors, so the folder is cleaned up by
    // the parent alone.
    vorn_test::TempFolder folder;
    int port = vorn_test::freePort();
    std::string log = folder.path("gateway.log");
    // The descriptor limit belongs to a process: lowered in a child, it leaves the test program
    // and the driver it starts alone.
    pid_t child = ::fork();
    if (child == 0) {
        // The server runs here with a descriptor table that is full for a while: accept fails
        // with EMFILE until the limit is raised again.
        ObjectHost host;
        std::wstring portText = std::to_wstring(port), logFile = vorn_test::widen(log);
        int result = -1;
        std::thread server([&] {
            result = karvocore_startGatewayServer(ObjectHost::function(), portText.c_str(), logFile.c_str(), L"gw-test",
                                                  nullptr, nullptr);
        });
        // The listener must have its socket before the table fills up, and the probe needs a
        // descriptor as well. Exit code 3 means the server did not start, 4 that it returned
        // something other than 1.
        if (!gateway_test::waitFor([&] { return gateway_test::listening(port); }, 10)) ::_exit(3);
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        rlimit full = limit;
        // dup returns the lowest free number. If that is 7, then 0 to 6 are in use, and a soft
        // limit of 7 allows no number above 6: the next accept finds none. Descriptors already
        // open stay open, and the hard limit is untouched, so the soft one can be raised again.
        int lowest = ::dup(0);
        ::close(lowest);
        full.rlim_cur = static_cast<rlim_t>(lowest);
        ::setrlimit(RLIMIT_NOFILE, &full);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ::setrlimit(RLIMIT_NOFILE, &limit);
        server.join();
        ::_exit(result == 1 ? 0 : 4);
    }
    ASSERT_TRUE(gateway_test::waitFor([&] { return gateway_test::listening(port); }, 10));
    // The child sees the port open at about the same moment and then lowers its limit. After 300
    // ms the driver connects well inside the 1500 ms during which the table is full.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    DriverRun run = gateway_test::driver(port, "stop_server");
    EXPECT_EQ(run.status, 0) << run.output;
    int status = 0;
    ASSERT_TRUE(gateway_test::waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 20));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string text = folder.read("gateway.log");
    // Without this line in the log the test would prove little: the stop could have succeeded
    // without accept ever failing.
    EXPECT_NE(text.find(">> Accept failed, trying again"), std::string::npos) << text;
}

TEST(StandaloneServer, EndOfProcessRunsTheExitHandlersAndFlushesTheOutput) {
    vorn_test::TempFolder folder;
    int port = vorn_test::freePort();
    std::string output = folder.path("output.txt");
    pid_t child = ::fork();
    if (child == 0) {
        // Standard output goes to a regular file, where it is fully buffered, so a short text
        // stays in memory until the stream is flushed. _exit would lose it; finding it in the file
        // shows that the process ended with a flush.
        if (std::freopen(output.c_str(), "w", stdout) == nullptr) ::_exit(6);
        ObjectHost host;
        // Output of the host's exit handlers, still in its buffer when the process ends.
        host.exitHandlerOutput = "the exit handlers ran";
        std::wstring portText = std::to_wstring(port);
        karvocore_startGatewayServer(ObjectHost::function(), portText.c_str(), nullptr, L"gw-test", nullptr, nullptr);
        ::_exit(5);  // the server returned: the end of the process did not happen
    }
    ASSERT_TRUE(gateway_test::waitFor([&] { return gateway_test::listening(port); }, 10));
    DriverRun run = gateway_test::driver(port, "end_process");
    EXPECT_EQ(run.status, 0) << run.output;
    int status = 0;
    ASSERT_TRUE(gateway_test::waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 20));
    // Status 0 can come only from the end of the process inside the server call: the child's own
    // exits use 6 and 5.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(folder.read("output.txt").find("the exit handlers ran"), std::string::npos) << folder.read("output.txt");
}

namespace {
// The type that a signal handler may write while other code reads it.
volatile sig_atomic_t ownHandlerRan = 0;
void ownHandler(int) { ownHandlerRan = 1; }
} // namespace

TEST(StandaloneServer, SigintEndsTheServerAndGivesTheHandlerBack) {
    struct sigaction own {}, previous{};
    own.sa_handler = &ownHandler;
    sigemptyset(&own.sa_mask);
    ASSERT_EQ(::sigaction(SIGINT, &own, &previous), 0);
    ObjectHost host;
    {
        GatewayServer server;
        ASSERT_TRUE(server.started) << narrow(server.errorText);
        ::kill(::getpid(), SIGINT);
        EXPECT_TRUE(server.join(5));
        // Ending by signal is reported as a failure: result 0 with error 1011, where a stop
        // request gives 1. Nor do the process exit handlers run.
        EXPECT_EQ(server.result, 0);
        EXPECT_EQ(server.errorCode, 1011);
        EXPECT_NE(server.errorText.find(L"There is no connection available listening."), std::wstring::npos);
        // While the server ran, its own handler stood in place of this one, so the signal did not
        // get here.
        EXPECT_EQ(ownHandlerRan, 0);
        EXPECT_EQ(host.count(karvo::CALLBACK_PROCESS_EXIT_HANDLERS), 0);
    }
    // With no new action given, sigaction just reports the current one.
    struct sigaction now {};
    ::sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, &ownHandler);
    ::kill(::getpid(), SIGINT);
    // The signal is sent to the process and may be taken by another thread, hence the short wait.
    EXPECT_TRUE(gateway_test::waitFor([] { return ownHandlerRan == 1; }, 2));

    // A second server in the same process listens and serves, also after a stop request.
    for (int round = 0; round < 2; ++round) {
        GatewayServer again;
        ASSERT_TRUE(again.started) << narrow(again.errorText);
        // Long enough for a stop left over from the earlier server to take effect, which would set
        // finished.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_FALSE(again.finished) << "the earlier server's stop does not stop this one";
        DriverRun run = again.run("passphrase_session");
        EXPECT_EQ(run.status, 0) << run.output;
        again.stop();
        EXPECT_EQ(again.result, 1) << narrow(again.errorText);
    }
    ::sigaction(SIGINT, &previous, nullptr);
}

// A session keeps its own copy of the passphrase: one that the listener accepted before it
// failed still checks the header it receives afterwards.
TEST(StandaloneServer, ASessionOutlivesItsListener) {
    Env passphrase("VORN_GATEWAY_PASSPHRASE", PASSPHRASE);
    ObjectHost host;
    GatewayServer server;
    ASSERT_TRUE(server.started) << narrow(server.errorText);
    // Connects but sends nothing yet: the session waits for its passphrase header.
    gateway_test::RawSession late(server.port);
    // The listener must have accepted the connection before the signal; one still in the queue
    // would be lost with the listening socket.
    ASSERT_TRUE(gateway_test::waitFor([] { return karvo::Gateway::getRegisteredThreadCount() == 1; }, 5));
    ::kill(::getpid(), SIGINT);
    ASSERT_TRUE(server.join(5));
    EXPECT_EQ(server.errorCode, 1011);
    late.sendPassphrase(PASSPHRASE_BYTES);
    // A reply repeats the request's two letters, and code() packs them as request() does, low byte
    // first: "YQ" is 0x59 | 0x51 << 8 = 0x5159. A closed connection gives -1.
    EXPECT_EQ(late.request("YQ"), gateway_test::code("YQ"));
    EXPECT_EQ(late.request("Y4"), gateway_test::code("Y4"));
    EXPECT_TRUE(gateway_test::waitFor([&] { return host.openSessions() == 0 && host.count(karvo::CALLBACK_END_THREAD) == 1; }, 5));
    // Nothing here joins the session's thread, as the listener that started it has returned. The
    // pause gives it time to finish before host is destroyed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

TEST(StandaloneServer, TlsSessionsAndAFailedHandshakeThatDoesNotStopTheServer) {
    vorn_test::TestCertificates certs;
    vorn_test::TempFolder folder;
    // The section name must match the part after "ssl:" in options.tls.
    std::string ini = folder.write("ssl.ini", "[gateway]\nRole=1\nProtocols=48\nCertFile=" + certs.serverCert() +
                                                  "\nKeyFile=" + certs.serverKey() + "\nVerifyPeer=0\n");
    Env configurations("TQR_SSLconfigurations", ini.c_str());
    ObjectHost host;
    GatewayServer::Options options;
    options.tls = L"ssl:gateway";
    GatewayServer server(options);
    ASSERT_TRUE(server.started) << narrow(server.errorText);
    DriverRun plain = server.run("passphrase_session", {}, {"--timeout", "3"});
    EXPECT_NE(plain.status, 0) << "a peer without TLS gets no session";
    // The same server, after the failed handshake, still takes a TLS session.
    DriverRun secure = server.run("passphrase_session", {}, {"--tls-ca", certs.ca()});
    EXPECT_EQ(secure.status, 0) << secure.output;
    // Stopped by the driver because GatewayServer::stop() speaks plain TCP, which this listener
    // refuses. The join below then leaves the destructor nothing to send.
    secure = server.run("stop_server", {}, {"--tls-ca", certs.ca()});
    EXPECT_EQ(secure.status, 0) << secure.output;
    EXPECT_TRUE(server.join(5));
    EXPECT_EQ(server.result, 1) << narrow(server.errorText);
}
