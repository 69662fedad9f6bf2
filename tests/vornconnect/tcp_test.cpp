// Plain TCP: connect, send, receive, peer close, listen and accept.

#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vornconnect_test_support.h"

using namespace vc_test;
using Clock = std::chrono::steady_clock;

namespace {

// Checks the plain TCP side of the VORNconnect calls over loopback: connecting, timed sends and
// receives, peer close, listening and accepting, with the return codes and error texts a caller
// gets. The fixture opens a listener on a port the kernel picks, and its tests connect to that
// port; where the other end has to act, a ServerThread takes the listener and a lambda that plays
// the peer. The tests of VornconnectTcpConnect and VornconnectTcpListen do without the fixture,
// because the port, backlog, address or level is what they vary. A call that leaves no handle has
// its error read back without one.
class VornconnectTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end the test program
    // Port "0" lets the kernel choose a free port, and listenerPort() reads the choice back for
    // the connects. The backlog of 5 lets a client connect before anything accepts it.
    listener_ = VORNconnectListen("127.0.0.1", "0", 0, nullptr, 5);
    ASSERT_NE(listener_, nullptr) << errorText();
    port_ = listenerPort(listener_);
  }
  // GoogleTest runs this even when the assertion in SetUp failed; listener_ is then null, which
  // VORNconnectCloseListener answers with 0.
  void TearDown() override { VORNconnectCloseListener(listener_); }

  // Succeeds without a ServerThread, since the kernel completes the handshake out of the backlog.
  // The caller closes the handle it gets.
  VORNconnectHandle* connect(double wait = 5) {
    struct timeval limit = seconds(wait);
    return VORNconnectToHostPort("127.0.0.1", port_.c_str(), &limit, 0, nullptr);
  }

  VORNconnectHandle* listener_ = nullptr;
  std::string port_;
};

// A refusal has to come back at once, both from a connect without a limit and from one with two
// seconds to spend; the bound of one second shows that the limit is not waited out.
TEST(VornconnectTcpConnect, ClosedPortIsRefusedWithAndWithoutTimeout) {
  const std::string port = closedPort();
  struct timeval limit = seconds(2);
  // The cast gives both list elements one type; a bare nullptr beside &limit would leave the
  // loop's initializer list without a deducible type.
  for (struct timeval* timeout : {static_cast<struct timeval*>(nullptr), &limit}) {
    const auto start = Clock::now();
    EXPECT_EQ(VORNconnectToHostPort("127.0.0.1", port.c_str(), timeout, 0, nullptr), nullptr);
    EXPECT_LT(elapsedSince(start), 1.0);
    EXPECT_EQ(VORNconnectGetErrorCode(nullptr), ECONNREFUSED);
    EXPECT_EQ(errorText(), "Unable to connect to 127.0.0.1, port " + port +
                               ".\nReason: (111) Connection refused");
  }
}

TEST(VornconnectTcpConnect, TimesOutWhenTheListenerTakesNoMoreConnections) {
  // Backlog 0 queues one connection; the next handshake is never answered.
  VORNconnectHandle* listener = VORNconnectListen("127.0.0.1", "0", 0, nullptr, 0);
  ASSERT_NE(listener, nullptr);
  const std::string port = listenerPort(listener);
  struct timeval limit = seconds(1);
  VORNconnectHandle* first = VORNconnectToHostPort("127.0.0.1", port.c_str(), &limit, 0, nullptr);
  // The first connection has to succeed, because it is the one that fills the queue and makes the
  // next connect hang.
  ASSERT_NE(first, nullptr);
  const auto start = Clock::now();
  VORNconnectHandle* second = VORNconnectToHostPort("127.0.0.1", port.c_str(), &limit, 0, nullptr);
  const double took = elapsedSince(start);
  EXPECT_EQ(second, nullptr);
  // The bounds leave room around the one-second limit: a little below it for timer differences,
  // more above it for a busy machine.
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 3.0);
  EXPECT_EQ(VORNconnectGetErrorCode(nullptr), ETIMEDOUT);
  EXPECT_NE(errorText().find("Connection timed out"), std::string::npos) << errorText();
  // Null when the test passes, which the close accepts; had the connect succeeded after all, this
  // releases its handle.
  VORNconnectClose(second);
  VORNconnectClose(first);
  VORNconnectCloseListener(listener);
}

TEST_F(VornconnectTcp, ConnectsWithoutAcceptAndTheReceiveTimesOut) {
  for (double wait : {0.0, 5.0}) {  // 0: no limit on the connect
    struct timeval limit = seconds(wait);
    // A wait of 0 becomes a null pointer, not a zero timeval: no limit is expressed by the missing
    // argument.
    VORNconnectHandle* handle =
        VORNconnectToHostPort("127.0.0.1", port_.c_str(), wait > 0 ? &limit : nullptr, 0, nullptr);
    ASSERT_NE(handle, nullptr) << errorText();
    EXPECT_EQ(VORNconnectGetSecurityLevel(handle), 0);
    EXPECT_EQ(VORNconnectGetSecurityType(handle), 0);
    char buffer[4];
    struct timeval oneSecond = seconds(1);
    const auto start = Clock::now();
    // Nothing accepts this connection or writes to it, so the receive can end by time-out alone:
    // -2, with the handle's error code left at 0.
    EXPECT_EQ(VORNconnectRecv(handle, buffer, sizeof buffer, &oneSecond), -2);
    EXPECT_GE(elapsedSince(start), 0.9);
    // rfind(text, 0) looks at position 0 alone, so a result of 0 means "starts with"; the tests
    // use it wherever the rest of a message may vary.
    EXPECT_EQ(errorText(handle).rfind("read_all:  select() timed out.  ", 0), 0u) << errorText(handle);
    EXPECT_EQ(VORNconnectGetErrorCode(handle), 0);
    VORNconnectClose(handle);
  }
}

TEST_F(VornconnectTcp, EveryReceiveKeepsItsOwnTimeOut) {
  // Each wait of a receive gets its whole time-out; a zero time-out takes what has arrived
  // and does not wait; a changed time-out, and no time-out, apply from the next receive on.
  ServerThread server(listener_, [](VORNconnectHandle* connection) {
    struct timeval limit = seconds(10);
    char go[1];
    for (const char* piece : {"a", "b", "c"}) {
      // The pieces leave at about 0, 0.6 and 1.2 seconds. No gap reaches the client's one-second
      // time-out, though the three bytes together take longer than that.
      if (piece[0] != 'a') std::this_thread::sleep_for(std::chrono::milliseconds(600));
      VORNconnectSend(connection, piece, 1, &limit);
    }
    // Waiting for the client's "g" keeps "de" back until the zero time-out has been tried on an
    // empty connection.
    if (VORNconnectRecv(connection, go, 1, &limit) != 0) return;
    VORNconnectSend(connection, "de", 2, &limit);
    if (VORNconnectRecv(connection, go, 1, &limit) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    VORNconnectSend(connection, "f", 1, &limit);
    // Keeps the connection open until the client sends "i", so no close by the peer mixes with the
    // receives under test.
    VORNconnectRecv(connection, go, 1, &limit);
  });
  VORNconnectHandle* handle = connect();
  ASSERT_NE(handle, nullptr) << errorText();
  char buffer[4] = {};
  struct timeval oneSecond = seconds(1);
  struct timeval none = seconds(0);
  struct timeval longer = seconds(1.5);
  auto start = Clock::now();
  EXPECT_EQ(VORNconnectRecv(handle, buffer, 3, &oneSecond), 0) << errorText(handle);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  // More than the one-second time-out has passed and the receive still succeeded, so the time-out
  // applies to each wait and not to the sum.
  EXPECT_GE(elapsedSince(start), 1.1);

  start = Clock::now();
  EXPECT_EQ(VORNconnectRecv(handle, buffer, 1, &none), -2);
  EXPECT_LT(elapsedSince(start), 0.5);
  EXPECT_EQ(VORNconnectSend(handle, "g", 1, &oneSecond), 1);
  // A zero time-out does not wait, so "de" needs this pause to arrive first.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(VORNconnectRecv(handle, buffer, 2, &none), 0) << errorText(handle);
  EXPECT_EQ(std::string(buffer, 2), "de");

  start = Clock::now();
  EXPECT_EQ(VORNconnectRecv(handle, buffer, 1, &longer), -2);
  EXPECT_GE(elapsedSince(start), 1.4);
  EXPECT_LT(elapsedSince(start), 2.5);

  // This byte starts the peer's pause of two seconds. With the earlier limit of 1.5 seconds the
  // next receive would give up; with a null one it waits for "f".
  EXPECT_EQ(VORNconnectSend(handle, "h", 1, &oneSecond), 1);
  start = Clock::now();
  EXPECT_EQ(VORNconnectRecv(handle, buffer, 1, nullptr), 0) << errorText(handle);
  EXPECT_EQ(buffer[0], 'f');
  EXPECT_GE(elapsedSince(start), 1.9);
  VORNconnectSend(handle, "i", 1, &oneSecond);
  VORNconnectClose(handle);
}

TEST_F(VornconnectTcp, ConnectsByNameAndByEveryAddressForm) {
  // A name, the short form only the resolver reads, a plain address, a port with a leading 0.
  const struct {
    const char* host;
    // A string of its own, since the last form builds a new text: port 40123 becomes "040123",
    // which must still be read as decimal to reach the listener.
    std::string port;
  } forms[] = {{"localhost", port_}, {"127.1", port_}, {"127.0.0.1", port_}, {"127.0.0.1", "0" + port_}};
  for (const auto& form : forms) {
    SCOPED_TRACE(std::string(form.host) + " port " + form.port);
    // Each round has its own server thread for one connection, and the byte "k" shows that the
    // address form led to this listener.
    ServerThread server(listener_, [](VORNconnectHandle* connection) {
      struct timeval limit = seconds(5);
      VORNconnectSend(connection, "k", 1, &limit);
    });
    struct timeval limit = seconds(5);
    VORNconnectHandle* handle = VORNconnectToHostPort(form.host, form.port.c_str(), &limit, 0, "service");
    ASSERT_NE(handle, nullptr) << errorText();
    char byte = 0;
    EXPECT_EQ(VORNconnectRecv(handle, &byte, 1, &limit), 0) << errorText(handle);
    EXPECT_EQ(byte, 'k');
    VORNconnectClose(handle);
  }
}

TEST(VornconnectTcpConnect, RefusedLevelsAndArguments) {
  struct Case {
    int level;
    // Untyped because the meaning of the last argument follows the level: a server name at 10, a
    // configuration record at 11, a principal at the Kerberos levels.
    const void* last;
    const char* textStart;
    int code;
  } const cases[] = {
      {12, nullptr, "", -1},
      {-1, nullptr, "", -1},
      {10, "", "Server name not specified for SSL configuration.  The\n\"SSL Server Name\" property", -1},
      {10, nullptr, "Server name not specified for SSL configuration.", -1},
      {11, nullptr, "SSL requested but no valid configuration found.\nReason: (22)", 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    // No time-out is passed and nothing is set up on port 1; the expected texts speak of the
    // arguments, so the refusal comes before any connect.
    EXPECT_EQ(VORNconnectLoginToHostPort("127.0.0.1", "1", nullptr, c.level, "user", "secret", nullptr, c.last),
              nullptr);
    EXPECT_EQ(errorText().rfind(c.textStart, 0), 0u) << errorText();
    EXPECT_EQ(VORNconnectGetErrorCode(nullptr), c.code);
  }
  // Kerberos levels check the credential arguments before anything else.
  EXPECT_EQ(VORNconnectLoginToHostPort("127.0.0.1", "1", nullptr, 1, "", "secret", nullptr, nullptr), nullptr);
  EXPECT_EQ(errorText().rfind("Bad username/password/keytable arguments", 0), 0u) << errorText();
  EXPECT_EQ(VORNconnectGetErrorCode(nullptr), 1);
  // Level 9 has a user but neither a password nor a keytable, and gets a different text from the
  // empty user above, with the same code 1.
  EXPECT_EQ(VORNconnectLoginToHostPort("127.0.0.1", "1", nullptr, 9, "user", nullptr, nullptr, "dravo"), nullptr);
  EXPECT_EQ(errorText().rfind("Password argument required", 0), 0u) << errorText();
  EXPECT_EQ(VORNconnectGetErrorCode(nullptr), 1);
}

TEST(VornconnectTcpConnect, UnresolvableHost) {
  // The .invalid domain is reserved and does not resolve. The reason after the prefix comes from
  // the resolver and varies by system, so it is not compared.
  EXPECT_EQ(VORNconnectToHostPort("no-such-host.invalid", "1", nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(errorText().rfind("getaddrinfo(no-such-host.invalid, 1, 0, 0) failed in s_TCPConnect, reason = ", 0), 0u)
      << errorText();
  EXPECT_NE(VORNconnectGetErrorCode(nullptr), 0);
}

TEST_F(VornconnectTcp, LargeBuffersTravelWhole) {
  std::vector<unsigned char> data(3 * 1024 * 1024);
  // The pattern runs 3, 10, 17 and so on, wrapping at 256 (index 36 gives 255, index 37 gives 6).
  // Lost or shifted bytes therefore show up in the final comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
  ServerThread server(listener_, [&data](VORNconnectHandle* connection) {
    std::vector<unsigned char> in(data.size());
    struct timeval limit = seconds(10);
    // The echo starts after the whole block is in. The two directions never run at once, so
    // neither end blocks on a full buffer while the other is also sending.
    if (VORNconnectRecv(connection, in.data(), static_cast<int>(in.size()), &limit) == 0)
      VORNconnectSend(connection, in.data(), static_cast<int>(in.size()), &limit);
  });
  VORNconnectHandle* handle = connect();
  ASSERT_NE(handle, nullptr);
  struct timeval limit = seconds(10);
  EXPECT_EQ(VORNconnectSend(handle, data.data(), static_cast<int>(data.size()), &limit), 1);
  std::vector<unsigned char> back(data.size());
  EXPECT_EQ(VORNconnectRecv(handle, back.data(), static_cast<int>(back.size()), &limit), 0) << errorText(handle);
  EXPECT_EQ(VORNconnectGetRdlen(handle), static_cast<int>(data.size()));
  EXPECT_TRUE(back == data);
  VORNconnectClose(handle);
  EXPECT_TRUE(server.accepted());
}

TEST_F(VornconnectTcp, PartialModeReturnsWhatArrived) {
  ServerThread server(listener_, [](VORNconnectHandle* connection) {
    struct timeval limit = seconds(5);
    VORNconnectSend(connection, "hello", 5, &limit);
    char ack[1];
    // The peer holds the connection open until the acknowledgement, so the client's short receive
    // ends because of partial mode and not because of a close.
    VORNconnectRecv(connection, ack, 1, &limit);
  });
  VORNconnectHandle* handle = connect();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(VORNconnectSetMode(handle, VORNCONNECT_MODE_PARTIAL), 0);
  EXPECT_EQ(VORNconnectGetMode(handle), VORNCONNECT_MODE_PARTIAL);
  char buffer[100];
  struct timeval limit = seconds(5);
  EXPECT_EQ(VORNconnectRecv(handle, buffer, sizeof buffer, &limit), 0);
  // The return value 0 says only that the receive succeeded; the number of bytes, 5 of the 100
  // asked for, comes from the handle.
  EXPECT_EQ(VORNconnectGetRdlen(handle), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(VORNconnectSend(handle, "k", 1, &limit), 1);
  VORNconnectClose(handle);
}

TEST_F(VornconnectTcp, ZeroNegativeAndMissingArguments) {
  ServerThread server(listener_, [](VORNconnectHandle*) {});
  VORNconnectHandle* handle = connect();
  ASSERT_NE(handle, nullptr);
  char buffer[4];
  EXPECT_EQ(VORNconnectRecv(handle, buffer, 0, nullptr), 0);
  EXPECT_EQ(VORNconnectGetRdlen(handle), 0);
  EXPECT_EQ(VORNconnectRecv(handle, buffer, -5, nullptr), -1);
  // The text for a negative length is read without the handle, although a valid handle was passed.
  EXPECT_EQ(errorText(), "Negative read length requested of VORNconnectRecv():  ");
  // Send reports 1 for success and 0 for failure, while receive reports 0 for success; an empty
  // send counts as a success.
  EXPECT_EQ(VORNconnectSend(handle, buffer, -5, nullptr), 0);
  EXPECT_EQ(VORNconnectSend(handle, "", 0, nullptr), 1);
  VORNconnectClose(handle);

  EXPECT_EQ(VORNconnectSend(nullptr, "x", 1, nullptr), 0);
  EXPECT_EQ(VORNconnectRecv(nullptr, buffer, 1, nullptr), -1);
  EXPECT_EQ(VORNconnectClose(nullptr), 0);
  EXPECT_EQ(VORNconnectCloseListener(nullptr), 0);
  // With a null handle the descriptor is -1, because 0 would be a valid descriptor.
  EXPECT_EQ(VORNconnectGetSocketDescriptor(nullptr), -1);
  EXPECT_EQ(VORNconnectSetMode(nullptr, 1), 0);
  EXPECT_EQ(VORNconnectGetRdlen(nullptr), 0);
  EXPECT_EQ(VORNconnectSetSecurityLevel(nullptr, 3), 0);
}

// A peer that closes, before or after sending part of what was asked for:
// the receive reports the cut, never a time-out.
TEST_F(VornconnectTcp, PeerCloseIsAnErrorNotATimeout) {
  struct Case {
    const char* name;
    std::string sent;
    bool partial;
  } const cases[] = {{"nothing sent", "", false}, {"cut mid-way", "ab", false}, {"partial mode", "ab", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerThread server(listener_, [&c](VORNconnectHandle* connection) {
      if (!c.sent.empty()) VORNconnectSend(connection, c.sent.data(), static_cast<int>(c.sent.size()), nullptr);
    });
    VORNconnectHandle* handle = connect();
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(server.accepted());  // and closed again
    if (c.partial) VORNconnectSetMode(handle, VORNCONNECT_MODE_PARTIAL);
    char buffer[8];
    struct timeval limit = seconds(5);
    int rc = VORNconnectRecv(handle, buffer, sizeof buffer, &limit);
    // In partial mode the two bytes that came before the close are handed over as a success, and
    // the cut is reported by the next receive. Without that mode, two bytes of eight are already
    // an error.
    if (c.partial) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(VORNconnectGetRdlen(handle), 2);
      rc = VORNconnectRecv(handle, buffer, sizeof buffer, &limit);
    }
    // A lost peer is returned as the positive errno value, 104 on Linux, which sets it apart from
    // -1 for bad arguments and -2 for a time-out.
    EXPECT_EQ(rc, ECONNRESET);
    EXPECT_EQ(VORNconnectGetErrorCode(handle), ECONNRESET);
    EXPECT_EQ(errorText(handle).rfind("read_all:  peer disconnect.  \nReason: (104)", 0), 0u) << errorText(handle);
    VORNconnectClose(handle);
  }
}

TEST_F(VornconnectTcp, SendToAClosedPeerFailsWithoutSigpipe) {
  ServerThread server(listener_, [](VORNconnectHandle*) {});
  VORNconnectHandle* handle = connect();
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(server.accepted());
  std::vector<char> data(64 * 1024, 'x');
  struct timeval limit = seconds(5);
  int result = 1;
  // The first sends may succeed, since the data goes into the local socket buffer before the
  // peer's reset arrives. The loop allows 50 blocks of 64 KiB for the failure to show.
  for (int i = 0; i < 50 && result == 1; ++i)
    result = VORNconnectSend(handle, data.data(), static_cast<int>(data.size()), &limit);
  EXPECT_EQ(result, 0);
  const int code = VORNconnectGetErrorCode(handle);
  EXPECT_TRUE(code == EPIPE || code == ECONNRESET) << code;
  // The compared text stops after the "E", so it fits both EPIPE and ECONNRESET; which of the two
  // comes depends on timing.
  EXPECT_EQ(errorText(handle).rfind("write_all:  send() returned error E", 0), 0u) << errorText(handle);
  VORNconnectClose(handle);
}

TEST(VornconnectTcpListen, OneAddressGivesOneSocket) {
  VORNconnectHandle* listener = VORNconnectListen("127.0.0.1", "0", 0, "kept", 5);
  ASSERT_NE(listener, nullptr);
  EXPECT_GE(listener->sockfd[0], 0);
  // An unused socket slot holds -1, which tells a listener with one socket from one with two.
  EXPECT_EQ(listener->sockfd[1], -1);
  // At level 0 the listener stores the last argument as its principal without acting on it.
  EXPECT_STREQ(listener->principal, "kept");
  EXPECT_EQ(VORNconnectGetSecurityType(listener), 0);
  EXPECT_EQ(VORNconnectCloseListener(listener), 1);
}

TEST(VornconnectTcpListen, NoAddressListensOnBothLoopbacksOnOnePort) {
  if (!hasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  VORNconnectHandle* listener = VORNconnectListen(nullptr, "0", 0, nullptr, 5);
  ASSERT_NE(listener, nullptr) << errorText();
  ASSERT_GE(listener->sockfd[1], 0);
  // The kernel picks a port for one socket, and the other has to be bound to the same number for
  // clients of either family to find the listener.
  EXPECT_EQ(localPort(listener->sockfd[0]), localPort(listener->sockfd[1]));
  const std::string port = std::to_string(localPort(listener->sockfd[0]));
  // One client on each family; each accept returns the one that waits.
  for (const char* host : {"::1", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    struct timeval limit = seconds(5);
    VORNconnectHandle* client = VORNconnectToHostPort(host, port.c_str(), &limit, 0, nullptr);
    ASSERT_NE(client, nullptr) << errorText();
    // The client is already connected through the backlog, on one of the two sockets; accept has
    // to find which of them has it.
    VORNconnectHandle* accepted = VORNconnectAccept(listener, nullptr, 0, nullptr, &limit);
    ASSERT_NE(accepted, nullptr) << errorText();
    EXPECT_EQ(VORNconnectSend(client, "x", 1, &limit), 1);
    char byte = 0;
    EXPECT_EQ(VORNconnectRecv(accepted, &byte, 1, &limit), 0);
    EXPECT_EQ(byte, 'x');
    VORNconnectClose(accepted);
    VORNconnectClose(client);
  }
  VORNconnectCloseListener(listener);
}

TEST(VornconnectTcpListen, AcceptTimesOut) {
  std::vector<const char*> addresses = {"127.0.0.1"};
  if (hasIPv6Loopback()) addresses.push_back(nullptr);  // two sockets
  for (const char* address : addresses) {
    // A null address cannot be turned into a string for the trace, so it gets a label.
    SCOPED_TRACE(address ? address : "two sockets");
    VORNconnectHandle* listener = VORNconnectListen(address, "0", 0, nullptr, 5);
    ASSERT_NE(listener, nullptr);
    struct timeval limit = seconds(1);
    const auto start = Clock::now();
    EXPECT_EQ(VORNconnectAccept(listener, nullptr, 0, nullptr, &limit), nullptr);
    const double took = elapsedSince(start);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 2.5);
    EXPECT_EQ(errorText().rfind("select() timed out in s_TCPaccept()", 0), 0u) << errorText();
    EXPECT_EQ(VORNconnectGetErrorCode(listener), 0);  // accept records nothing in the listener
    VORNconnectCloseListener(listener);
  }
}

TEST(VornconnectTcpListen, AcceptWithoutSocket) {
  // A null listener is handled as one without sockets: accept returns at once, even though no
  // time-out is given.
  EXPECT_EQ(VORNconnectAccept(nullptr, nullptr, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(VORNconnectGetErrorCode(nullptr), -1);
  EXPECT_EQ(errorText().rfind("Cannot accept connections -- server not listening on any socketr", 0), 0u);
}

TEST(VornconnectTcpListen, RefusedLevels) {
  EXPECT_EQ(VORNconnectListen("127.0.0.1", "0", 1, nullptr, 5), nullptr);
  EXPECT_EQ(errorText(), "");
  EXPECT_EQ(VORNconnectListen("127.0.0.1", "0", 12, nullptr, 5), nullptr);
  EXPECT_EQ(errorText(), "Invalid Security Level");
  EXPECT_EQ(VORNconnectGetErrorCode(nullptr), -1);
  // Level 11 needs a configuration record; a null one gives code 22, not the -1 of an unknown
  // level.
  EXPECT_EQ(VORNconnectListen("127.0.0.1", "0", 11, nullptr, 5), nullptr);
  EXPECT_EQ(errorText().rfind("SSL requested but no valid configuration found.", 0), 0u);
  EXPECT_EQ(VORNconnectGetErrorCode(nullptr), 22);
}

TEST(VornconnectTcpListen, PortInUseIsReported) {
  VORNconnectHandle* first = VORNconnectListen("127.0.0.1", "0", 0, nullptr, 5);
  ASSERT_NE(first, nullptr);
  const std::string port = listenerPort(first);
  // The first listener is still open, so its port stays taken; on Linux that holds even for
  // sockets with SO_REUSEADDR.
  EXPECT_EQ(VORNconnectListen("127.0.0.1", port.c_str(), 0, nullptr, 5), nullptr);
  EXPECT_EQ(errorText(), "Unable to create socket during TCP listen.\nReason: (98) Address already in use");
  VORNconnectCloseListener(first);
}

}  // namespace
