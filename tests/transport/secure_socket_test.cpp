/*
 * Runs TLS connections between two devices in one process and checks what each side reports when
 * they work and when they fail. A listener thread accepts one connection, waits for "ping" and
 * then runs a reply chosen by the test, while the test's own thread plays the client. Because the
 * handshake happens on the first transfer, a refused certificate shows up in send and not in
 * connect. Other tests use a socket without any connection, or read the library's trace file to
 * see that passwords stay out of it. Environment variables and trace settings are shared by the
 * whole process, so tests that set them also reset them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "CertificateTest.h"
#include "CoreException.h"
#include "Device.h"
#include "SecureSocket.h"
#include "TlsExport.h"
#include "TransportTestSupport.h"
#include "vornconnect.h"

using karvo::CoreException;
using karvo::Device;
using karvo::SecureSocket;
using transport_test::details;
using transport_test::TempDir;
using transport_test::thrown;
using transport_test::TlsExport;
using transport_test::wide;

namespace {

// Writes the configuration files for both ends into a temporary folder and supplies the listener
// that the connection tests talk to.
class Tls : public vorn_test::CertificateTest {
protected:
    TempDir dir;
    std::wstring serverExport() {
        return wide(dir.write("server.xml", TlsExport::server(certs().serverCert(), certs().serverKey()).text()));
    }
    // The certificate authority passed in is the one the client will trust, so a test provokes a
    // refusal by naming another.
    std::wstring clientExport(const std::string& ca, const std::string& name = "client.xml") {
        return wide(dir.write(name, TlsExport::client(ca).text()));
    }

    // A TLS listener of our own device; serve() runs on the one connection it accepts.
    struct Listener {
        // Must stay above device, whose construction in the initializer list reads it.
        int port = transport_test::freePort();
        Device device;
        std::thread thread;
        std::unique_ptr<karvo::Socket> acceptedSocket;
        // These start values differ from what an accepted connection reports (an empty host and
        // port 0), so a connection that was never accepted cannot pass for a good one.
        std::wstring acceptedHost = L"?";
        int acceptedPort = -1;
        int acceptedLevel = -1;

        explicit Listener(const std::wstring& config) : device(L"127.0.0.1", port, config.c_str()) {
            // Listening starts in the constructor, so a client may connect before the thread has
            // reached accept: the connection waits in the queue.
            device.listen(5);
            device.setTimeout(10);
        }
        void serve() {
            serve([](Device& served) { served.send(reinterpret_cast<const unsigned char*>("pong"), 4); });
        }
        // Accepts one connection, reads its "ping" (which completes the handshake), then runs reply.
        void serve(std::function<void(Device&)> reply) {
            // reply is captured by value because the parameter is gone once serve returns. The
            // fields reached through this are written by the thread, so read them only after
            // joining it.
            thread = std::thread([this, reply] {
                try {
                    karvo::Socket* s = device.accept();
                    if (s == nullptr) return;
                    acceptedHost = s->getHost();
                    acceptedPort = s->getPort();
                    // A socket of another kind leaves the level at -1.
                    if (auto* secure = dynamic_cast<SecureSocket*>(s)) acceptedLevel = secure->getSecurityLevel();
                    Device served(s);
                    served.setTimeout(10);
                    unsigned char b[4];
                    // The client has to send four bytes first; until then reply does not run.
                    served.receive(b, 4);
                    reply(served);
                } catch (const CoreException&) {
                    // a refused handshake ends this side too
                }
            });
        }
        ~Listener() {
            // Joins before the members used by the thread are destroyed. Destroying a std::thread
            // that is still joinable would end the program.
            if (thread.joinable()) thread.join();
        }
    };

    // The client's half of the exchange: it sends what serve waits for and expects the default
    // reply.
    static void ping(Device& client) {
        client.send(reinterpret_cast<const unsigned char*>("ping"), 4);
        unsigned char b[4];
        client.receive(b, 4);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), "pong");
    }
};

} // namespace

TEST_F(Tls, ExportedConfigurationsCarryATlsSession) {
    Listener listener(serverExport());
    listener.serve();
    Device client(L"127.0.0.1", listener.port, clientExport(certs().ca()).c_str());
    client.setTimeout(10);
    client.connect();
    // Reaches behind the device for the socket it created; the cast also proves that a
    // configuration argument yields a secure one.
    auto* socket = dynamic_cast<SecureSocket*>(client.getSocket());
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(socket->getSecurityLevel(), SecureSocket::SECURITY_LEVEL_TLS_CONFIG);
    ping(client);
    client.close();
    // Joined by hand so that the accepted values can be read; the destructor then finds nothing
    // left to join.
    listener.thread.join();
    // An accepted connection: no host, the library's port value and the listener's level.
    EXPECT_EQ(listener.acceptedHost, L"");
    EXPECT_EQ(listener.acceptedPort, 0);
    auto* listening = dynamic_cast<SecureSocket*>(listener.device.getSocket());
    ASSERT_NE(listening, nullptr);
    EXPECT_EQ(listener.acceptedLevel, listening->getSecurityLevel());
}

TEST_F(Tls, KeyPasswordAfterTheColonUnlocksAnEncryptedKey) {
    // The export names the encrypted key; its password comes in Base64 after the colon.
    TlsExport server = TlsExport::server(certs().serverCert(), certs().serverEncryptedKey());
    // The suffix is added to the path in the argument, not to the file.
    std::wstring argument = wide(dir.write("server.conf", server.text())) + L":dm9ybi10ZXN0LXBhc3NwaHJhc2U=";
    Listener listener(argument);
    listener.serve();
    Device client(L"127.0.0.1", listener.port, clientExport(certs().ca()).c_str());
    client.setTimeout(10);
    client.connect();
    // The server cannot finish the handshake without its private key, so a "pong" shows that the
    // key was unlocked.
    ping(client);
}

TEST_F(Tls, UntrustedServerFailsWithTheSslPrefix) {
    Listener listener(serverExport());
    listener.serve();
    // The client trusts an authority other than the one given to clients in the working cases.
    Device client(L"127.0.0.1", listener.port, clientExport(certs().otherCa()).c_str());
    client.setTimeout(10);
    client.connect();  // the library shakes hands on the first transfer
    CoreException e = thrown([&] { client.send(reinterpret_cast<const unsigned char*>("ping"), 4); });
    EXPECT_EQ(e.code(), karvo::ERROR_LINK_SEND_FAILED);
    std::string text = details(e);
    EXPECT_EQ(text.rfind("Error code: ", 0), 0u) << text;
    EXPECT_NE(text.find(" Error message: <SSL Error> "), std::string::npos) << text;
    // A failed send leaves the device closed, not open for another try.
    EXPECT_TRUE(client.isClosed());
}

TEST_F(Tls, ArgumentThatIsNoExportGoesToTheLibraryByName) {
    // The whole argument, colon and all, is the name of a section of the library's file.
    std::string ini = dir.write("ssl.ini", "[Named:Config]\nProtocols=48\nCAfile=" + certs().ca() + "\nVerifyPeer=1\n");
    // Set before the listener's thread starts, so no other thread of this test is running while
    // the environment changes.
    setenv("TQR_SSLconfigurations", ini.c_str(), 1);
    Listener listener(serverExport());
    listener.serve();
    Device client(L"127.0.0.1", listener.port, L"Named:Config");
    client.setTimeout(10);
    client.connect();
    auto* socket = dynamic_cast<SecureSocket*>(client.getSocket());
    ASSERT_NE(socket, nullptr);
    // The level tells the two routes apart: TLS_NAMED for a section of the library's file,
    // TLS_CONFIG for an export.
    EXPECT_EQ(socket->getSecurityLevel(), SecureSocket::SECURITY_LEVEL_TLS_NAMED);
    ping(client);
    client.close();

    Device unknown(L"127.0.0.1", listener.port, L"Unknown:Config");
    // An unknown name already fails in connect, unlike a bad certificate, which needs a transfer
    // to show.
    CoreException e = thrown([&] { unknown.connect(); });
    EXPECT_EQ(e.code(), karvo::ERROR_LINK_CONNECT_FAILED);
    EXPECT_NE(details(e).find("<SSL Error> "), std::string::npos) << details(e);
    // The name is reported with its colon, so it was not split as a path and a password.
    EXPECT_NE(details(e).find("Unknown:Config"), std::string::npos) << details(e);
    unsetenv("TQR_SSLconfigurations");
}

TEST_F(Tls, KeyPasswordOfAnUnreadableExportStaysOutOfTraceAndError) {
    // The file exists but is no export: the library is asked for the path by name, never
    // for the text with the password behind the colon.
    std::string bad = dir.write("broken.conf", "<?xml version=\"1.0\"?><NotAnExport/>");
    const std::wstring password = L"c2JztiE9CFsmlJ2vAHTy";
    // Holds only an unrelated section, so the lookup by path must fail and report the name it was
    // asked for.
    std::string ini = dir.write("ssl.ini", "[Other]\nProtocols=48\n");
    setenv("TQR_SSLconfigurations", ini.c_str(), 1);
    std::string trace = dir.path("vornconnect.trc");
    VORNconnectTraceFileChecked = 1;
    VORNconnectSetTraceFile(trace.c_str(), 3);
    const std::wstring argument = wide(bad) + L":" + password;
    Device client(L"127.0.0.1", 9, argument.c_str());
    CoreException e = thrown([&] { client.connect(); });
    // The trace name is a global on the C heap. It is freed and set to null so that later tests
    // neither trace nor use a dangling pointer.
    std::free(VORNconnectTraceFile);
    VORNconnectTraceFile = nullptr;
    unsetenv("TQR_SSLconfigurations");
    EXPECT_EQ(e.code(), karvo::ERROR_LINK_CONNECT_FAILED);
    std::string text = details(e);
    EXPECT_NE(text.find("broken.conf"), std::string::npos) << text;
    // Only the first eight characters are searched for, so a shortened copy of the password would
    // be found too.
    EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos) << text;
    std::string logged = transport_test::readFile(trace);
    // Shows that the attempt was traced at all; without it the next check would also pass on an
    // empty trace.
    EXPECT_NE(logged.find("broken.conf"), std::string::npos);
    EXPECT_EQ(logged.find("c2VjcmV0"), std::string::npos) << logged;
}

TEST_F(Tls, SilentOrVanishingPeerAfterTheHandshakeClosesTheDevice) {
    struct Case {
        const char* what;
        std::function<void(Device&)> reply;
        double atLeast;
        std::string prefix;
    } const cases[] = {
        {"silent peer",
         [](Device& served) {
             unsigned char b[1];
             try {
                 // Holds the connection open without sending, so that only the client's time limit
                 // can end its read.
                 served.receive(b, 1);  // until the client goes away
             } catch (const CoreException&) {
             }
         },
         0.9, "Error code: 60 Error message: <SSL Error> "},
        {"peer closing inside the read",
         [](Device& served) {
             served.send(reinterpret_cast<const unsigned char*>("abc"), 3);  // three of the ten expected
             served.close();
         },
         0.0, "Error code: "},
    };
    for (const Case& k : cases) {
        Listener listener(serverExport());
        listener.serve(k.reply);
        Device client(L"127.0.0.1", listener.port, clientExport(certs().ca()).c_str());
        client.setTimeout(10);
        client.connect();
        // Completes the handshake and releases the listener's four-byte read while the limit is
        // still 10 seconds; only the read under test gets the short one.
        client.send(reinterpret_cast<const unsigned char*>("ping"), 4);
        client.setTimeout(1);
        unsigned char buffer[10];
        auto start = std::chrono::steady_clock::now();
        CoreException e = thrown([&] { client.receive(buffer, 10); });
        double waited = transport_test::secondsSince(start);
        EXPECT_EQ(e.code(), karvo::ERROR_LINK_RECEIVE_FAILED) << k.what;
        EXPECT_EQ(details(e).rfind(k.prefix, 0), 0u) << k.what << ": " << details(e);
        // 0.9 leaves a little room for timer rounding below the limit of one second. The upper
        // bound of 6 stays under the earlier limit of 10, so a client still using that one would
        // fail.
        EXPECT_GE(waited, k.atLeast) << k.what;
        EXPECT_LT(waited, 6.0) << k.what;
        // Whatever arrived of the message is lost with the connection: nothing reads on out of step.
        EXPECT_TRUE(client.isClosed()) << k.what;
        // A second read reports the closed connection instead of trying the socket again.
        EXPECT_EQ(details(thrown([&] { client.receive(buffer, 1); })), "Connection closed.") << k.what;
        listener.thread.join();
    }
}

TEST(SecureSocketText, LibraryTextsBecomeSocketMessages) {
    std::string unknownText, translated;
    // A fresh thread has no library error text yet.
    std::thread([&] {
        SecureSocket s(SecureSocket::SECURITY_LEVEL_NONE, L"h", 1);
        unknownText = s.getConnectionErrorString();
        // Puts a text into the library's own error store; the same socket then answers with a
        // translation of it.
        AppendError("Matching SSL server config not found for host", 0, nullptr);
        translated = s.getConnectionErrorString();
    }).join();
    EXPECT_EQ(unknownText, "Unknown error");
    EXPECT_EQ(translated, "No ssl configuration found for the connection arguments provided.");
}

TEST(SecureSocketText, WithoutAHandleEveryTransferFails) {
    SecureSocket s(SecureSocket::SECURITY_LEVEL_TLS_CONFIG, L"h", 1, L"x.xml");
    unsigned char b[1];
    EXPECT_EQ(s.receive(b, 1, nullptr), -1);
    EXPECT_EQ(s.send(b, 1, nullptr), -1);
    EXPECT_EQ(s.accept(nullptr, nullptr), -1);
    // Nothing was reported by the library, so only the prefix remains. With the level set to none,
    // the prefix goes too.
    EXPECT_EQ(s.getErrorMessage(), L"<SSL Error> ");
    EXPECT_EQ(s.setSecurityLevel(SecureSocket::SECURITY_LEVEL_NONE), SecureSocket::SECURITY_LEVEL_NONE);
    EXPECT_EQ(s.getErrorMessage(), L"");
}

TEST(SecureSocketTrace, UntracedSendsStayOutOfTheLibraryDump) {
    TempDir dir;
    std::string trace = dir.path("vornconnect.trc");
    VORNconnectTraceFileChecked = 1;
    VORNconnectSetTraceFile(trace.c_str(), 2);
    {
        transport_test::TcpPeer peer([](int fd) {
            // 22 is the length of both sends together, so the peer finishes only when the untraced
            // bytes have arrived as well.
            char b[22];
            transport_test::recvAll(fd, b, 22);
        });
        Device device(L"127.0.0.1", peer.port(), nullptr);
        device.setTimeout(5);
        device.connect();
        device.send(reinterpret_cast<const unsigned char*>("PUBLIC-DATA"), 11);
        device.sendUntraced(reinterpret_cast<const unsigned char*>("SECRET-PASS"), 11);
        peer.join();
    }
    std::free(VORNconnectTraceFile);
    VORNconnectTraceFile = nullptr;
    std::string text = transport_test::readFile(trace);
    EXPECT_NE(text.find("PUBLIC-DATA"), std::string::npos);
    EXPECT_EQ(text.find("SECRET-PASS"), std::string::npos);
    // These are the codes of "SECR", the first four letters of the untraced text.
    EXPECT_EQ(text.find("53 45 43 52"), std::string::npos);  // nor its bytes in hex
}
