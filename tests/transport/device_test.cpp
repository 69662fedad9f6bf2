/*
 * Checks how a device chooses its socket, transfers bytes, reports failures and listens. The
 * transfer and refused-connection cases run once for the core's own TCP socket and once for the
 * secure library without encryption, against a scripted peer or a port without a listener.
 * Failures are judged by the exception's code and by its detail text, which holds the socket's
 * error number and message. The listening cases use a second thread for the client or for closing
 * the listener.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "CoreException.h"
#include "Device.h"
#include "SecureSocket.h"
#include "TcpSocket.h"
#include "TransportTestSupport.h"

using karvo::CoreException;
using karvo::Device;
using karvo::SecureSocket;
using karvo::TcpSocket;
using transport_test::details;
using transport_test::recvAll;
using transport_test::sendAll;
using transport_test::TcpPeer;
using transport_test::thrown;

namespace {

// The two sockets a client device can use: the core's own TCP socket (port given
// negated) and the secure connection library at level 0.
struct Kind {
    const char* name;
    // Decides the sign of the port, and also whether a case compares the whole system message or
    // just its beginning.
    bool own;
    const char* timeoutText;
};
const Kind kinds[] = {{"own TCP socket", true, "Timeout"}, {"library, plain", false, "Communication timed out"}};

std::unique_ptr<Device> clientFor(const Kind& kind, int port) {
    // The sign alone makes the choice: 5000 goes to the library, -5000 to the own socket, which
    // then connects to port 5000.
    return std::make_unique<Device>(L"127.0.0.1", kind.own ? -port : port, nullptr);
}

std::string systemText(int error) { return std::strerror(error); }

} // namespace

TEST(DeviceChoice, PortAndArgumentChooseTheSocket) {
    struct Case {
        int port;
        const wchar_t* ssl;
        bool secure;
        // The rows with secure false leave this at 0, and it is not compared for them.
        int level;  // for the secure socket
        int socketPort;
    } const cases[] = {
        {1972, nullptr, true, SecureSocket::SECURITY_LEVEL_NONE, 1972},
        {1972, L"/etc/tls.xml", true, SecureSocket::SECURITY_LEVEL_TLS_CONFIG, 1972},
        {1972, L"tcp", false, 0, 1972},
        {0, nullptr, false, 0, 0},
        {-1972, nullptr, false, 0, 1972},
        {0, L"/etc/tls.xml", false, 0, 0},
    };
    // No connection is made here. A positive port gives the secure socket unless the argument is
    // "tcp"; zero or a negative port gives the TCP socket, even when a configuration file is
    // named. The sign is dropped on the way, so -1972 becomes port 1972.
    for (const Case& c : cases) {
        Device device(L"db.example", c.port, c.ssl);
        device.initSocket();
        EXPECT_EQ(device.isSecure(), c.secure) << c.port;
        if (c.secure) {
            // The cast proves which class was created, beyond what isSecure() reports.
            auto* s = dynamic_cast<SecureSocket*>(device.getSocket());
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->getSecurityLevel(), c.level);
            EXPECT_EQ(s->getPort(), c.socketPort);
        } else {
            auto* s = dynamic_cast<TcpSocket*>(device.getSocket());
            ASSERT_NE(s, nullptr) << c.port;
            EXPECT_EQ(s->getPort(), c.socketPort);
            EXPECT_EQ(s->getHost(), L"db.example");
        }
        EXPECT_TRUE(device.isClosed());
        EXPECT_EQ(device.getHost(), L"");  // closed: no host, port 0
        EXPECT_EQ(device.getPort(), 0);
    }
}

TEST(DeviceState, TimeoutsAndClosedDeviceErrors) {
    Device device(L"127.0.0.1", 1972, nullptr);
    EXPECT_EQ(device.getTimeout(), -1);
    EXPECT_TRUE(device.setTimeout(0));
    EXPECT_EQ(device.getTimeout(), 0);
    EXPECT_TRUE(device.setTimeout(12));
    EXPECT_EQ(device.getTimeout(), 12);
    // A negative value is refused with false, yet it still resets the time-out to -1: after 12,
    // setting -7 leaves -1.
    EXPECT_FALSE(device.setTimeout(-7));
    EXPECT_EQ(device.getTimeout(), -1);
    EXPECT_FALSE(device.setTimeout(-1));

    // The device was never connected, so these calls must fail without touching a network. Accept
    // has its own code and text, since it needs a listener and not a connection.
    unsigned char b[4] = {};
    CoreException r = thrown([&] { device.receive(b, 4); });
    EXPECT_EQ(r.code(), karvo::ERROR_LINK_RECEIVE_FAILED);
    EXPECT_EQ(details(r), "Connection closed.");
    CoreException s = thrown([&] { device.send(b, 4); });
    EXPECT_EQ(s.code(), karvo::ERROR_LINK_SEND_FAILED);
    EXPECT_EQ(details(s), "Connection closed.");
    CoreException a = thrown([&] { device.accept(); });
    EXPECT_EQ(a.code(), karvo::ERROR_LINK_FAILURE);
    EXPECT_EQ(details(a), "There is no connection available listening.");
}

TEST(DeviceTransfer, CarriesBytesBothWays) {
    for (const Kind& kind : kinds) {
        TcpPeer peer([](int fd) {
            char in[5];
            // The peer answers only after all five bytes have arrived, so the reply also proves
            // that the send was complete.
            if (recvAll(fd, in, 5)) sendAll(fd, "pong!", 5);
        });
        auto device = clientFor(kind, peer.port());
        device->setTimeout(5);
        EXPECT_EQ(device->connect(), 0);
        EXPECT_FALSE(device->isClosed());
        EXPECT_EQ(device->getHost(), L"127.0.0.1") << kind.name;
        EXPECT_EQ(device->getPort(), peer.port());
        device->send(reinterpret_cast<const unsigned char*>("ping!"), 5);
        unsigned char reply[5];
        device->receive(reply, 5);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), 5), "pong!") << kind.name;
        device->close();
        EXPECT_TRUE(device->isClosed());
        EXPECT_EQ(details(thrown([&] { device->receive(reply, 1); })), "Connection closed.");
    }
}

TEST(DeviceTransfer, PeerClosingInsideAReadClosesTheDevice) {
    for (const Kind& kind : kinds) {
        TcpPeer peer([](int fd) { sendAll(fd, "abc", 3); });  // three bytes of the ten expected
        auto device = clientFor(kind, peer.port());
        device->setTimeout(5);
        device->connect();
        unsigned char buffer[10];
        // Receive wants the full ten bytes; the end of the stream after three is an error and not
        // a short read.
        CoreException e = thrown([&] { device->receive(buffer, 10); });
        EXPECT_EQ(e.code(), karvo::ERROR_LINK_RECEIVE_FAILED) << kind.name;
        std::string text = details(e);
        // rfind with position 0 tests whether the text starts with this prefix.
        EXPECT_EQ(text.rfind("Error code: 12054 Error message: ", 0), 0u) << kind.name << ": " << text;
        if (kind.own) {
            // The number is the fixed code for a closed peer, not 12000 plus errno, while the
            // message is the system's text for ECONNRESET.
            EXPECT_EQ(text, "Error code: 12054 Error message: " + systemText(ECONNRESET));
        }
        // The stream is out of step now: the device does not read on.
        EXPECT_TRUE(device->isClosed()) << kind.name;
        EXPECT_EQ(details(thrown([&] { device->receive(buffer, 1); })), "Connection closed.");
    }
}

TEST(DeviceTransfer, SilentPeerTimesOutAndClosesTheDevice) {
    for (const Kind& kind : kinds) {
        TcpPeer peer([](int fd) {
            char b;
            ::recv(fd, &b, 1, 0);  // waits until the client goes away
        });
        auto device = clientFor(kind, peer.port());
        device->connect();
        // Set after connecting, so the one-second limit applies to the receive below.
        device->setTimeout(1);
        unsigned char buffer[4];
        auto start = std::chrono::steady_clock::now();
        CoreException e = thrown([&] { device->receive(buffer, 4); });
        double waited = transport_test::secondsSince(start);
        // The lower bound leaves a little room for timer rounding, the upper one for a busy
        // machine.
        EXPECT_GE(waited, 0.9) << kind.name;
        EXPECT_LT(waited, 4.0) << kind.name;
        EXPECT_EQ(e.code(), karvo::ERROR_LINK_RECEIVE_FAILED);
        EXPECT_EQ(details(e), std::string("Error code: 60 Error message: ") + kind.timeoutText);
        EXPECT_TRUE(device->isClosed());
    }
}

TEST(DeviceConnect, RefusedConnectionFailsWith1005AndStaysClosed) {
    int port = transport_test::freePort();
    for (const Kind& kind : kinds) {
        auto device = clientFor(kind, port);
        device->setTimeout(5);
        CoreException e = thrown([&] { device->connect(); });
        EXPECT_EQ(e.code(), karvo::ERROR_LINK_CONNECT_FAILED) << kind.name;
        std::string text = details(e);
        EXPECT_EQ(text.rfind("Error code: ", 0), 0u);
        EXPECT_EQ(text.find("<SSL Error>"), std::string::npos) << text;  // plain connections carry no prefix
        if (kind.own) {
            // The own socket adds 12000 to errno. On Linux ECONNREFUSED is 111, which gives "Error
            // code: 12111".
            EXPECT_EQ(text, "Error code: " + std::to_string(12000 + ECONNREFUSED) + " Error message: " +
                                systemText(ECONNREFUSED));
        }
        EXPECT_TRUE(device->isClosed());
    }
}

TEST(DeviceConnect, UnknownHostIsAResolverError) {
    // The top-level domain .invalid is reserved and never resolves, so this does not depend on the
    // network having or lacking some host.
    Device device(L"no-such-host.invalid", -1972, nullptr);
    CoreException e = thrown([&] { device.connect(); });
    EXPECT_EQ(e.code(), karvo::ERROR_LINK_CONNECT_FAILED);
    // Resolver failures do not follow the 12000 plus errno scheme; the message after the prefix is
    // left open.
    EXPECT_EQ(details(e).rfind("Error code: 8 Error message: ", 0), 0u) << details(e);
}

TEST(DeviceListen, OwnTcpListenerAcceptsAndTimesOut) {
    int port = transport_test::freePort();
    Device listener(L"127.0.0.1", -port, L"tcp");
    listener.listen(50);
    listener.listen(50);  // already listening: nothing happens
    listener.setTimeout(1);
    // A time-out in accept gives null and no exception, and the listener stays usable for the
    // client that follows.
    EXPECT_EQ(listener.accept(), nullptr);  // nobody came within the time-out

    // The client needs its own thread because accept and the echo below block this one.
    std::thread client([port] {
        Device c(L"127.0.0.1", -port, nullptr);
        c.setTimeout(5);
        c.connect();
        c.send(reinterpret_cast<const unsigned char*>("hi"), 2);
        unsigned char b[2];
        // Waiting for the echo keeps the client connected until the server side has read and
        // answered.
        c.receive(b, 2);
    });
    listener.setTimeout(5);
    std::unique_ptr<karvo::Socket> accepted(listener.accept());
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->getHost(), L"127.0.0.1");
    // release() gives up the unique_ptr's hold, so the socket is not deleted a second time while
    // the device uses it.
    Device served(accepted.release());
    EXPECT_FALSE(served.isClosed());
    served.setTimeout(5);
    unsigned char b[2];
    served.receive(b, 2);
    served.send(b, 2);
    client.join();
}

TEST(DeviceListen, ClosingWhileAcceptWaitsGivesNoSocket) {
    int port = transport_test::freePort();
    Device listener(L"127.0.0.1", -port, nullptr);
    listener.listen(50);
    // Longer than the 200 ms before the close, so the close arrives while accept is still waiting.
    listener.setTimeout(1);
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        listener.close();
    });
    // A value that is neither null nor a real socket, so the check below proves that accept
    // returned null itself.
    karvo::Socket* accepted = reinterpret_cast<karvo::Socket*>(1);
    EXPECT_NO_THROW(accepted = listener.accept());
    EXPECT_EQ(accepted, nullptr);
    closer.join();
    EXPECT_TRUE(listener.isClosed());
    // An accept interrupted by the close gives null, but one started on the closed listener
    // throws.
    EXPECT_EQ(thrown([&] { listener.accept(); }).code(), karvo::ERROR_LINK_FAILURE);
}

TEST(DeviceListen, PortInUseFailsWith1009) {
    int port = transport_test::freePort();
    Device first(L"127.0.0.1", -port, nullptr);
    // The first device keeps listening to the end of the case, so the port is still taken when the
    // second one tries.
    first.listen(5);
    Device second(L"127.0.0.1", -port, nullptr);
    CoreException e = thrown([&] { second.listen(5); });
    EXPECT_EQ(e.code(), karvo::ERROR_LINK_START_FAILED);
    EXPECT_EQ(details(e), "Error code: " + std::to_string(12000 + EADDRINUSE) + " Error message: " + systemText(EADDRINUSE));
}

TEST(SocketCodes, SystemNumbersMapOntoTheSymbolicCodes) {
    // Time-out and reset have symbolic codes of their own. A refused connection keeps its number
    // with 12000 added, 12111 on Linux.
    EXPECT_EQ(karvo::Socket::resultOfErrno(ETIMEDOUT), karvo::SOCKET_TIMEOUT);
    EXPECT_EQ(karvo::Socket::resultOfErrno(ECONNRESET), karvo::SOCKET_PEER_CLOSED);
    EXPECT_EQ(karvo::Socket::resultOfErrno(ECONNREFUSED), 12000 + ECONNREFUSED);
}
