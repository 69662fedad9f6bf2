// The class VORNconnect drives the flat functions: Kerberos connects with
// level switching, server definitions, plain listen and accept, and the
// forms it refuses.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "kerberos_test_support.h"

using namespace vc_test;
using Clock = std::chrono::steady_clock;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Receive returns 0 on success, unlike Send, which returns 1. On failure the empty optional
// compares unequal to any expected text, so callers can compare directly.
std::optional<std::string> receiveExactly(VORNconnect& connection, int n) {
  std::string buffer(static_cast<size_t>(n), '\0');
  struct timeval limit = seconds(5);
  if (connection.Receive(buffer.data(), n, &limit) != 0) return std::nullopt;
  return buffer;
}

// Sends the characters without a terminator, so the receiving side must know the length.
int sendText(VORNconnect& connection, const std::string& text) {
  struct timeval limit = seconds(5);
  return connection.Send(text.data(), static_cast<int>(text.size()), &limit);
}

// Echoes every wrapped message with the protection it came with.
KerberosPeer::Script echoWrapped() {
  // The loop ends when no further message can be received, so the script needs no count of the
  // messages to come.
  return [](KerberosPeer& p) {
    PeerMessage message;
    while (p.receiveMessage(&message)) p.sendMessage("echo:" + message.text, message.confidential);
  };
}

using VornconnectClassKerberos = KerberosFixture;

// Follows one connection from level 3 to level 2. The peer notes for each message whether it was
// confidential, which shows what the switch changed on the wire: the first message is encrypted,
// the second only protected against change.
TEST_F(VornconnectClassKerberos, LevelThreeConnectSwitchesToIntegrity) {
  KerberosPeer peer(echoWrapped());
  VORNconnect connection(3);
  struct timeval limit = seconds(10);
  ASSERT_TRUE(connection.LoginAndConnectToHostPort("127.0.0.1", peer.port().c_str(), &limit, realm().user().c_str(),
                                                   realm().password().c_str(), nullptr))
      << errorText();
  EXPECT_EQ(connection.GetSecurityLevel(), 3);
  EXPECT_EQ(connection.GetConnectionError(), 0);
  EXPECT_EQ(sendText(connection, "sealed"), 1);
  // 11 is the 5 characters of "echo:" and the 6 of "sealed".
  EXPECT_EQ(receiveExactly(connection, 11), "echo:sealed");
  // The return value is the level now in force, not the one asked for. The request for level 1
  // further down therefore gives 2.
  EXPECT_EQ(connection.SetSecurityLevel(2), 2);
  EXPECT_EQ(connection.GetSecurityLevel(), 2);
  EXPECT_EQ(sendText(connection, "signed"), 1);
  EXPECT_EQ(receiveExactly(connection, 11), "echo:signed");
  EXPECT_EQ(connection.SetSecurityLevel(1), 2) << "a wrapped connection stays wrapped";
  // The script runs beside the test, so the peer is stopped before its notes are read.
  peer.stop();
  // The preamble was sent at connect time and so still carries level 3.
  EXPECT_EQ(peer.preamble, preamble(3));
  EXPECT_EQ(peer.client, realm().userPrincipal());
  ASSERT_EQ(peer.messages.size(), 2u) << peer.error;
  EXPECT_TRUE(peer.messages[0].confidential);
  EXPECT_FALSE(peer.messages[1].confidential);
}

// The length given to the constructor limits the service name, so a caller may pass a name that is
// not terminated where it ends. Here the text goes on with "/not-part-of-it", and a connect using
// the whole of it would ask for another service.
TEST_F(VornconnectClassKerberos, ServiceNameIsTakenToTheGivenLength) {
  const std::string service = realm().namedService();
  const std::string longer = service + "/not-part-of-it";
  VORNconnect named(1, longer.c_str(), service.size());
  VORNconnect unnamed(1, nullptr, 40);  // no name: the library's default service
  VORNconnect shortText(1, "dravo", 4096);  // a length beyond the text stops at its end
  for (VORNconnect* connection : {&named, &unnamed, &shortText}) {
    KerberosPeer peer([](KerberosPeer& p) { p.waitForClose(); });
    struct timeval limit = seconds(10);
    EXPECT_TRUE(connection->LoginAndConnectToHostPort("127.0.0.1", peer.port().c_str(), &limit,
                                                      realm().user().c_str(), realm().password().c_str(), nullptr))
        << errorText();
    EXPECT_EQ(connection->GetSecurityLevel(), 1);
    EXPECT_EQ(connection->GetConnectionError(), 0);
  }
}

TEST_F(VornconnectClassKerberos, ConnectsThroughAServerDefinition) {
  // ConnectToServer takes no user or password, so the credentials have to come from the ticket
  // cache filled here.
  ASSERT_TRUE(realm().kinit());
  KerberosPeer peer(echoWrapped());
  TempDir dir;
  const std::string file = dir.write("servers.ini", "[Vault]\nAddress=127.0.0.1\nPort=" + peer.port() +
                                                        "\nConnectionSecurityLevel=2\nServicePrincipalName=" +
                                                        realm().defaultService() + "\n");
  const char* saved = std::getenv("TQR_ServerDefinitions");
  // Copied, because the setenv below may invalidate the pointer that getenv returned.
  const std::string restore = saved ? saved : "";
  setenv("TQR_ServerDefinitions", file.c_str(), 1);
  // Built with level 0 so that the 2 expected later can only stem from the definition.
  VORNconnect connection(0);
  struct timeval limit = seconds(10);
  const bool ok = connection.ConnectToServer("vault", &limit);
  // The variable is restored and the tickets dropped before the assertion on ok, which leaves the
  // test at once when it fails and would skip both.
  if (saved) setenv("TQR_ServerDefinitions", restore.c_str(), 1);
  else unsetenv("TQR_ServerDefinitions");
  realm().kdestroy();
  ASSERT_TRUE(ok) << errorText();
  EXPECT_EQ(connection.GetSecurityLevel(), 2) << "the level comes from the connection made";
  EXPECT_EQ(sendText(connection, "def"), 1);
  EXPECT_EQ(receiveExactly(connection, 8), "echo:def");
  peer.stop();
  EXPECT_EQ(peer.client, realm().userPrincipal());
}

// Runs server and client in a single thread: the system completes the connect on the listening
// socket, and Accept picks the connection up afterwards.
TEST(VornconnectClass, PlainListenAcceptAndConnect) {
  // The client needs a known number, so a currently unused port is chosen instead of passing "0".
  const std::string port = closedPort();
  VORNconnect server(0);
  ASSERT_TRUE(server.Listen("127.0.0.1", port.c_str(), nullptr, 5)) << errorText();
  EXPECT_EQ(server.GetSecurityLevel(), 0);
  VORNconnect client(0);
  struct timeval limit = seconds(5);
  ASSERT_TRUE(client.ConnectToHostPort("127.0.0.1", port.c_str(), &limit)) << errorText();
  // Accept returns a new object that belongs to the caller, hence the unique_ptr.
  std::unique_ptr<VORNconnect> accepted(server.Accept(nullptr, 0, nullptr, &limit));
  ASSERT_NE(accepted, nullptr) << errorText();
  EXPECT_EQ(accepted->GetSecurityLevel(), 0);
  EXPECT_EQ(accepted->GetConnectionError(), 0);
  EXPECT_EQ(sendText(client, "ping"), 1);
  EXPECT_EQ(receiveExactly(*accepted, 4), "ping");
  EXPECT_EQ(sendText(*accepted, "pong"), 1);
  EXPECT_EQ(receiveExactly(client, 4), "pong");
  accepted.reset();  // its destructor closes the accepted connection
  char byte;
  const auto start = Clock::now();
  // The limit is 5 seconds, so a failure within 2 seconds means that the close itself was noticed.
  EXPECT_NE(client.Receive(&byte, 1, &limit), 0);
  EXPECT_LT(elapsedSince(start), 2.0) << "the client saw the close, not a time-out";
}

// Connecting an object that is already connected must drop its old connection, which is observed
// from the far side of that connection.
TEST(VornconnectClass, SecondConnectClosesTheFirst) {
  const std::string first = closedPort();
  VORNconnect one(0);
  ASSERT_TRUE(one.Listen("127.0.0.1", first.c_str(), nullptr, 5)) << errorText();
  // Chosen after the first listener is open, so the two ports cannot turn out the same.
  const std::string second = closedPort();
  VORNconnect two(0);
  ASSERT_TRUE(two.Listen("127.0.0.1", second.c_str(), nullptr, 5)) << errorText();
  VORNconnect client(0);
  struct timeval limit = seconds(5);
  ASSERT_TRUE(client.ConnectToHostPort("127.0.0.1", first.c_str(), &limit));
  std::unique_ptr<VORNconnect> a(one.Accept(nullptr, 0, nullptr, &limit));
  ASSERT_TRUE(client.ConnectToHostPort("127.0.0.1", second.c_str(), &limit));
  std::unique_ptr<VORNconnect> b(two.Accept(nullptr, 0, nullptr, &limit));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  char byte;
  const auto start = Clock::now();
  EXPECT_NE(a->Receive(&byte, 1, &limit), 0);
  EXPECT_LT(elapsedSince(start), 2.0) << "the first connection was left open";
  // The client object must remain usable on its second connection.
  EXPECT_EQ(sendText(client, "x"), 1);
  EXPECT_EQ(receiveExactly(*b, 1), "x");
}

// Covers an object without a handle, where Receive reports -1 but Send reports 0, and then the
// levels that a connect or listen refuses.
TEST(VornconnectClass, LevelsAndFailures) {
  VORNconnect unconnected(0);
  EXPECT_EQ(unconnected.SetSecurityLevel(3), 3) << "without a handle the level is only stored";
  EXPECT_EQ(unconnected.GetSecurityLevel(), 3);
  char byte;
  EXPECT_EQ(unconnected.Receive(&byte, 1, nullptr), -1);
  EXPECT_EQ(unconnected.Send("x", 1, nullptr), 0);

  clearLibraryError();
  VORNconnect invalid(12);
  struct timeval limit = seconds(2);
  EXPECT_FALSE(invalid.ConnectToHostPort("127.0.0.1", closedPort().c_str(), &limit));
  // An invalid level records no error number, so the code is -1, while the refusal of level 11
  // below does record one, 22.
  EXPECT_EQ(invalid.GetConnectionError(), -1);

  // The class holds a name, and level 11 wants a record in its place.
  clearLibraryError();
  VORNconnect record(11);
  EXPECT_FALSE(record.ConnectToHostPort("127.0.0.1", closedPort().c_str(), &limit));
  EXPECT_EQ(record.GetConnectionError(), 22);
  EXPECT_TRUE(contains(errorText(), "Security level 11 needs a VORNconnectSSLconfig record")) << errorText();

  clearLibraryError();
  VORNconnect listener(1);
  EXPECT_FALSE(listener.Listen("127.0.0.1", "0", nullptr, 5)) << "listeners serve no Kerberos levels";
  // The object never got a listening socket, so there is nothing to accept from.
  EXPECT_EQ(listener.Accept(nullptr, 0, nullptr, &limit), nullptr);
}

}  // namespace
