// Kerberos against a real KDC of a throw-away realm: credentials, the context
// exchange with the tests' own acceptor, wrapped messages at levels 1 to 9,
// what a hostile peer may send, sockets secured after the fact, principal
// names and the default realm.

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "kerberos_test_support.h"

using namespace vc_test;
using Clock = std::chrono::steady_clock;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The count comes from the handle, so the buffer needs no terminating NUL. Call it straight after
// the receive it belongs to, because the next one changes the count: after "first" it is 5, after
// a receive into 3 bytes it is 3.
std::string received(VORNconnectHandle* handle, const char* buffer) {
  return std::string(buffer, static_cast<size_t>(VORNconnectGetRdlen(handle)));
}

// A full-mode receive of exactly n bytes: the text, or nullopt.
std::optional<std::string> receiveExactly(VORNconnectHandle* handle, int n, double waitSeconds = 5) {
  // No mode is set here, so the handle must still be in full mode and n must match what the peer
  // sends. If n is too large the receive fails and nullopt comes back, which compares unequal to
  // the expected text, so the calling test reports it instead of crashing.
  std::string buffer(static_cast<size_t>(n), '\0');
  struct timeval limit = seconds(waitSeconds);
  if (VORNconnectRecv(handle, buffer.data(), n, &limit) != 0) return std::nullopt;
  return buffer;
}

// Hands back the library's own result, which the tests compare with 1 for success. The limit
// bounds the send, so a peer that stops reading cannot hold the test for long.
int sendText(VORNconnectHandle* handle, const std::string& text) {
  struct timeval limit = seconds(5);
  return VORNconnectSend(handle, text.data(), static_cast<int>(text.size()), &limit);
}

// ---- The GSS table ----------------------------------------------------------

TEST(VornconnectKerberosTable, LoadFillsEverySlotOnce) {
  // Starts empty so that it serves two checks: a failed load prints its reason through it, and a
  // successful one must leave it as it was.
  char text[256] = "";
  ASSERT_EQ(load_gssapi(text, sizeof text), 1) << text;
  EXPECT_STREQ(text, "") << "a successful load writes no text";
  // Functions and name types are brought to one pointer type so that a single loop can test them.
  // The index in the failure message counts from 0 in this order, so "slot 8" is wrap.
  const void* slots[] = {reinterpret_cast<const void*>(gss.init_sec_context),
                         reinterpret_cast<const void*>(gss.acquire_cred),
                         reinterpret_cast<const void*>(gss.display_name),
                         reinterpret_cast<const void*>(gss.display_status),
                         reinterpret_cast<const void*>(gss.unwrap),
                         reinterpret_cast<const void*>(gss.delete_sec_context),
                         reinterpret_cast<const void*>(gss.release_buffer),
                         reinterpret_cast<const void*>(gss.import_name),
                         reinterpret_cast<const void*>(gss.wrap),
                         reinterpret_cast<const void*>(gss.release_name),
                         reinterpret_cast<const void*>(gss.release_cred),
                         reinterpret_cast<const void*>(gss.accept_sec_context),
                         gss.host_based_service_name_type,
                         gss.user_name_type};
  for (size_t i = 0; i < std::size(slots); ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
  // The name types are the system library's own.
  ASSERT_NE(gss.user_name_type, nullptr);
  // A name type is an object identifier, a length with that many bytes. Two of them are equal when
  // the contents agree, even if they lie at different addresses, so the bytes are compared and not
  // the pointers.
  EXPECT_EQ(gss.user_name_type->length, GSS_C_NT_USER_NAME->length);
  EXPECT_EQ(std::memcmp(gss.user_name_type->elements, GSS_C_NT_USER_NAME->elements, GSS_C_NT_USER_NAME->length), 0);
  EXPECT_EQ(std::memcmp(gss.host_based_service_name_type->elements, GSS_C_NT_HOSTBASED_SERVICE->elements,
                        GSS_C_NT_HOSTBASED_SERVICE->length),
            0);
  // The second load gets no text buffer at all. It must still report success and leave the table's
  // pointer unchanged, which shows that a repeated call does no harm to users of the table.
  const auto first = gss.wrap;
  EXPECT_EQ(load_gssapi(nullptr, 0), 1);
  EXPECT_EQ(gss.wrap, first);
}

// ---- Credentials and the context --------------------------------------------

using VornconnectKerberosLogin = KerberosFixture;

TEST_F(VornconnectKerberosLogin, PasswordLoginAuthenticatesTheUserAndLevelOneTravelsInClear) {
  TraceCapture trace(1);
  KerberosPeer peer([](KerberosPeer& p) {
    // Level 1 sends no tokens, so there is nothing to unwrap: the script reads the five bytes of
    // "hello" as they come and records them itself as a message that was not confidential.
    p.messages.push_back({p.readRaw(5), false});
    p.writeAll("world", 5);
    p.waitForClose();
  });
  VORNconnectHandle* handle = login(peer, SECURITY_LEVEL_KERBEROS);
  ASSERT_NE(handle, nullptr) << errorText();
  EXPECT_EQ(VORNconnectGetSecurityLevel(handle), 1);
  EXPECT_EQ(VORNconnectGetSecurityType(handle), SECURITY_TYPE_KERBEROS);
  EXPECT_EQ(sendText(handle, "hello"), 1) << errorText(handle);
  EXPECT_EQ(receiveExactly(handle, 5), "world") << errorText(handle);
  // The close has to come before join(): the peer's script ends in waitForClose(), and joining
  // first would wait for a script that is itself waiting for this side. The peer's fields are read
  // after the join, when the script no longer changes them.
  VORNconnectClose(handle);
  peer.join();
  EXPECT_EQ(peer.error, "");
  EXPECT_EQ(peer.preamble, preamble(1));
  EXPECT_EQ(peer.client, realm().userPrincipal());
  ASSERT_EQ(peer.messages.size(), 1u);
  EXPECT_EQ(peer.messages[0].text, "hello");
  EXPECT_EQ(peer.wire, "hello") << "level 1 adds no framing after the context";
  const std::string log = trace.text();
  // Proves that the trace recorded something about the login. Without it the next check could pass
  // on an empty trace, which contains no password either.
  EXPECT_TRUE(contains(log, "present"));
  EXPECT_FALSE(contains(log, realm().password())) << "the password reached the trace";
}

TEST_F(VornconnectKerberosLogin, ExistingCredentialCacheServesAConnectWithoutUser) {
  // Removes the ticket cache, so the connect below, which names no user and gives no password, has
  // no credentials from either source. After kinit() the same call has to succeed.
  realm().kdestroy();
  {
    KerberosPeer peer([](KerberosPeer&) {});
    struct timeval limit = seconds(10);
    VORNconnectHandle* handle = VORNconnectToHostPort("127.0.0.1", peer.port().c_str(), &limit, 2, nullptr);
    EXPECT_EQ(handle, nullptr) << "no cache and no password: nothing to log in with";
    // On the expected path the handle is null here, so the tests rely on the close function
    // accepting null. The call matters when the expectation above fails and a real handle came
    // back.
    VORNconnectClose(handle);
    EXPECT_TRUE(contains(errorText(), "Error initializing context:  , maj_stat = ")) << errorText();
    EXPECT_NE(VORNconnectGetErrorCode(nullptr), -1);
  }
  ASSERT_TRUE(realm().kinit());
  KerberosPeer peer([](KerberosPeer& p) {
    PeerMessage message;
    // The prefix shows that the reply was made from the message the peer unwrapped. It adds 7
    // bytes to the 2 of "hi", hence the 9 asked for in the receive below.
    if (p.receiveMessage(&message)) p.sendMessage("cached:" + message.text, false);
    p.waitForClose();
  });
  struct timeval limit = seconds(10);
  VORNconnectHandle* handle = VORNconnectToHostPort("127.0.0.1", peer.port().c_str(), &limit, 2, nullptr);
  ASSERT_NE(handle, nullptr) << errorText();
  EXPECT_EQ(sendText(handle, "hi"), 1);
  EXPECT_EQ(receiveExactly(handle, 9), "cached:hi") << errorText(handle);
  VORNconnectClose(handle);
  peer.join();
  EXPECT_EQ(peer.client, realm().userPrincipal());
  realm().kdestroy();
}

TEST_F(VornconnectKerberosLogin, WrongPasswordFailsWithTheKerberosTextAndNeverShowsIt) {
  TraceCapture trace(1);
  // Ends in the real password, so the two searches at the end of the test overlap: a leaked wrong
  // password would also be found when looking for the real one.
  const std::string wrong = "Wrong-" + realm().password();
  KerberosPeer peer([](KerberosPeer&) {});
  struct timeval limit = seconds(10);
  VORNconnectHandle* handle = VORNconnectLoginToHostPort("127.0.0.1", peer.port().c_str(), &limit, 2,
                                                         realm().user().c_str(), wrong.c_str(), nullptr, nullptr);
  EXPECT_EQ(handle, nullptr);
  VORNconnectClose(handle);
  const std::string text = errorText();
  // rfind() with position 0 tries a match at the very start and nowhere else, so this is a test
  // for a prefix. The same form is used for the error texts further down.
  EXPECT_EQ(text.rfind("in gss_acquire_cred_with_password(), maj_stat = ", 0), 0u) << text;
  // The KDC's answer, as the Kerberos library words it for a wrong password.
  EXPECT_TRUE(contains(text, "Decrypt integrity check failed") || contains(text, "Password incorrect") ||
              contains(text, "Preauthentication failed"))
      << text;
  EXPECT_EQ(VORNconnectGetErrorCode(nullptr), 1) << "a credential failure has code 1";
  // No client reaches this peer, as the next check confirms, so it is ended with stop() and not
  // with join() as in the tests where a connection is served.
  peer.stop();
  EXPECT_FALSE(peer.accepted) << "credentials come before the connection";
  const std::string log = trace.text();
  for (const std::string& secret : {wrong, realm().password()}) {
    EXPECT_FALSE(contains(text, secret)) << "the password reached the error text";
    EXPECT_FALSE(contains(log, secret)) << "the password reached the trace";
  }
  EXPECT_TRUE(contains(log, "present"));
}

// The user's password is right here, so acquiring credentials succeeds and the failure comes one
// step later, when a ticket for the service is requested. That is why the text starts differently
// from the one for a wrong password. The service is given without a realm, and the message shows
// it completed with the test realm.
TEST_F(VornconnectKerberosLogin, UnknownServiceIsRefusedByTheKdc) {
  KerberosPeer peer([](KerberosPeer&) {});
  VORNconnectHandle* handle = login(peer, 2, "nosuch/service");
  EXPECT_EQ(handle, nullptr);
  VORNconnectClose(handle);
  const std::string text = errorText();
  EXPECT_EQ(text.rfind("Error initializing context:  , maj_stat = ", 0), 0u) << text;
  EXPECT_TRUE(contains(text, "Server nosuch/service@" + realm().realm() + " not found in Kerberos database")) << text;
  const int code = VORNconnectGetErrorCode(nullptr);
  EXPECT_NE(code, -1);
  EXPECT_NE(code, 0);
}

// The script does nothing but wait, because the context exchange itself is the test: it can
// complete only if the client asked for a ticket the acceptor holds a key for.
TEST_F(VornconnectKerberosLogin, NamedServiceIsAskedFor) {
  KerberosPeer peer([](KerberosPeer& p) { p.waitForClose(); });
  VORNconnectHandle* handle = login(peer, 1, realm().namedService().c_str());
  ASSERT_NE(handle, nullptr) << errorText();
  VORNconnectClose(handle);
  peer.join();
  EXPECT_TRUE(peer.established) << peer.error;
}

TEST_F(VornconnectKerberosLogin, CredentialArgumentsAreCheckedBeforeConnecting) {
  // An empty user is refused even when a password is given. A null password and an empty one are
  // treated alike and give the same text.
  struct Case {
    const char* user;
    const char* password;
    const char* text;
  } const cases[] = {
      {"", "secret", "Bad username/password/keytable arguments, maj_stat = 0, min_stat = 0"},
      {"alice", nullptr, "Password argument required, maj_stat = 0, min_stat = 0"},
      {"alice", "", "Password argument required, maj_stat = 0, min_stat = 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("user '") + c.user + "'");
    // The last error is state shared between calls. Two rows expect the same text, so without
    // clearing it the third row could pass on what the second one left behind.
    clearLibraryError();
    struct timeval limit = seconds(2);
    // Nothing listens there: a failure other than the credential one would show.
    VORNconnectHandle* handle = VORNconnectLoginToHostPort("127.0.0.1", closedPort().c_str(), &limit, 1, c.user,
                                                           c.password, nullptr, nullptr);
    EXPECT_EQ(handle, nullptr);
    VORNconnectClose(handle);
    EXPECT_EQ(errorText(), c.text);
    EXPECT_EQ(VORNconnectGetErrorCode(nullptr), 1);
  }
}

// ---- Protection of messages -------------------------------------------------

using VornconnectKerberosProtection = KerberosFixture;

TEST_F(VornconnectKerberosProtection, LevelsWrapAsAsked) {
  // Confidentiality does not grow with the level: among the levels tried, 3 alone encrypts, while
  // 2, 5 and 9 add integrity and leave the text readable.
  struct Case {
    int level;
    bool confidential;
  } const cases[] = {{2, false}, {3, true}, {5, false}, {9, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level));
    const std::string secret = "secret payload at level " + std::to_string(c.level);
    KerberosPeer peer([&](KerberosPeer& p) {
      PeerMessage message;
      if (p.receiveMessage(&message)) p.sendMessage("reply:" + message.text, c.confidential);
      p.waitForClose();
    });
    VORNconnectHandle* handle = login(peer, c.level);
    ASSERT_NE(handle, nullptr) << errorText();
    EXPECT_EQ(VORNconnectGetSecurityLevel(handle), c.level);
    EXPECT_EQ(sendText(handle, secret), 1) << errorText(handle);
    // A full-mode receive needs the exact length, and "reply:" adds 6. At level 2 the secret has
    // 25 characters, so 31 bytes are asked for.
    EXPECT_EQ(receiveExactly(handle, static_cast<int>(secret.size()) + 6), "reply:" + secret) << errorText(handle);
    VORNconnectClose(handle);
    peer.join();
    EXPECT_EQ(peer.error, "");
    EXPECT_EQ(peer.preamble, preamble(c.level));
    ASSERT_EQ(peer.messages.size(), 1u);
    EXPECT_EQ(peer.messages[0].text, secret) << "the message verifies at the peer";
    EXPECT_EQ(peer.messages[0].confidential, c.confidential);
    EXPECT_EQ(contains(peer.wire, secret), !c.confidential) << "readable on the wire exactly without confidentiality";
    // The 4 allows for the length sent ahead of the token. For the 25 characters at level 2 the
    // wire must therefore hold more than 29 bytes, or nothing was added to protect the message.
    EXPECT_GT(peer.wire.size(), secret.size() + 4) << "a wrapped message carries its checksum";
  }
}

TEST_F(VornconnectKerberosProtection, TamperedMessageIsRefusedAndTheStreamGoesOn) {
  for (int level : {2, 3}) {
    SCOPED_TRACE("level " + std::to_string(level));
    const bool confidential = level == 3;
    KerberosPeer peer([&](KerberosPeer& p) {
      std::string token = p.wrap("genuine reply", confidential);
      // An empty token means that wrapping failed. The script stops here, since there would be no
      // byte to alter in the next line.
      if (token.empty()) return;
      // Flips one bit in the middle and keeps the size, so the length sent with the token stays
      // right. The damage is to the content alone, and the receiver can still find where the next
      // message begins.
      token[token.size() / 2] ^= 0x01;
      p.writeToken(token);
      p.sendMessage("after", confidential);
      p.waitForClose();
    });
    VORNconnectHandle* handle = login(peer, level);
    ASSERT_NE(handle, nullptr) << errorText();
    // Exactly the 13 bytes of "genuine reply", so the receive would be satisfied by this one
    // message if it were accepted.
    char buffer[13];
    struct timeval limit = seconds(5);
    const int result = VORNconnectRecv(handle, buffer, sizeof buffer, &limit);
    EXPECT_NE(result, 0) << "a tampered message was delivered";
    // A receive gives -2 when its time runs out and when level 3 rejects an unencrypted message,
    // as other tests here show. A failed unwrap has to be distinguishable from both, and its code
    // must be readable from the handle as well.
    EXPECT_NE(result, -2);
    EXPECT_EQ(VORNconnectGetErrorCode(handle), result);
    EXPECT_EQ(errorText(handle).rfind("Cannot unwrap message:  , maj_stat = ", 0), 0u) << errorText(handle);
    // The refused token has been consumed whole, so this receive starts at the length of the next
    // one and the connection stays usable.
    EXPECT_EQ(receiveExactly(handle, 5), "after") << errorText(handle);
    VORNconnectClose(handle);
  }
}

TEST_F(VornconnectKerberosProtection, ReplayedMessageIsRefused) {
  KerberosPeer peer([](KerberosPeer& p) {
    // Wrapped once and written twice. The second copy is byte for byte genuine and its checksum is
    // right, so it can be refused only because the context remembers having seen it.
    const std::string token = p.wrap("once", false);
    p.writeToken(token);
    p.writeToken(token);
    p.waitForClose();
  });
  VORNconnectHandle* handle = login(peer, 2);
  ASSERT_NE(handle, nullptr) << errorText();
  EXPECT_EQ(receiveExactly(handle, 4), "once");
  char buffer[4];
  struct timeval limit = seconds(5);
  EXPECT_NE(VORNconnectRecv(handle, buffer, sizeof buffer, &limit), 0) << "a replayed message was delivered";
  EXPECT_TRUE(contains(errorText(handle), "Cannot unwrap message")) << errorText(handle);
  VORNconnectClose(handle);
}

// The message is properly wrapped and would pass at level 2. Level 3 has to check, after a
// successful unwrap, whether the message was encrypted; otherwise the peer could quietly lower the
// protection.
TEST_F(VornconnectKerberosProtection, LevelThreeRefusesAMessageWithoutConfidentiality) {
  KerberosPeer peer([](KerberosPeer& p) {
    p.sendMessage("plain", false);
    p.waitForClose();
  });
  VORNconnectHandle* handle = login(peer, 3);
  ASSERT_NE(handle, nullptr) << errorText();
  char buffer[5];
  struct timeval limit = seconds(5);
  EXPECT_EQ(VORNconnectRecv(handle, buffer, sizeof buffer, &limit), -2);
  EXPECT_TRUE(contains(errorText(handle), "without confidentiality")) << errorText(handle);
  VORNconnectClose(handle);
}

TEST_F(VornconnectKerberosProtection, RestOfAMessageIsHeldBackForTheNextReceives) {
  KerberosPeer peer([](KerberosPeer& p) {
    // One message of 25 characters is taken in pieces of 10, 10 and 5. The second and third
    // receive must be served from what the first one unwrapped, since the peer sends nothing more.
    p.sendMessage("abcdefghijklmnopqrstuvwxy", false);
    p.waitForClose();
  });
  VORNconnectHandle* handle = login(peer, 2);
  ASSERT_NE(handle, nullptr) << errorText();
  EXPECT_EQ(receiveExactly(handle, 10), "abcdefghij");
  EXPECT_EQ(receiveExactly(handle, 10), "klmnopqrst");
  EXPECT_EQ(receiveExactly(handle, 5), "uvwxy");
  // The count describes the latest receive, so it is 5 and not the total of 25.
  EXPECT_EQ(VORNconnectGetRdlen(handle), 5);
  char byte;
  // Kept short because running into this limit is the expected result: the peer stays connected
  // and silent.
  struct timeval brief = seconds(0.2);
  EXPECT_EQ(VORNconnectRecv(handle, &byte, 1, &brief), -2) << "nothing is left over";
  VORNconnectClose(handle);
}

TEST_F(VornconnectKerberosProtection, PartialReceiveDeliversOneMessage) {
  KerberosPeer peer([](KerberosPeer& p) {
    p.sendMessage("first", false);
    p.sendMessage("second", false);
    p.waitForClose();
  });
  VORNconnectHandle* handle = login(peer, 2);
  ASSERT_NE(handle, nullptr) << errorText();
  // In partial mode a receive returns with what it has instead of filling the buffer. Without this
  // the first receive would wait for 64 bytes, while the peer sends 11 in total.
  VORNconnectSetMode(handle, VORNCONNECT_MODE_PARTIAL);
  char buffer[64];
  struct timeval limit = seconds(5);
  ASSERT_EQ(VORNconnectRecv(handle, buffer, sizeof buffer, &limit), 0) << errorText(handle);
  EXPECT_EQ(received(handle, buffer), "first");
  // Room for 3 of the 6 bytes of "second". The other 3 stay with the handle and are delivered by
  // the next receive, which does not wait for another message although its buffer has space.
  ASSERT_EQ(VORNconnectRecv(handle, buffer, 3, &limit), 0) << errorText(handle);
  EXPECT_EQ(received(handle, buffer), "sec");
  ASSERT_EQ(VORNconnectRecv(handle, buffer, sizeof buffer, &limit), 0) << errorText(handle);
  EXPECT_EQ(received(handle, buffer), "ond") << "a held-back rest ends a partial receive";
  VORNconnectClose(handle);
}

TEST_F(VornconnectKerberosProtection, SwitchingBetweenIntegrityAndConfidentiality) {
  KerberosPeer peer([](KerberosPeer& p) {
    // The message is not needed by the script, so no target is passed. The peer keeps it in its
    // list anyway, and the checks after the join read it there.
    p.receiveMessage();
    p.receiveMessage();
    p.waitForClose();
  });
  VORNconnectHandle* handle = login(peer, 2);
  ASSERT_NE(handle, nullptr) << errorText();
  EXPECT_EQ(VORNconnectSetSecurityLevel(handle, 3), 3);
  EXPECT_EQ(sendText(handle, "one"), 1);
  // The function returns the level in force after the call, so a refused change shows as the old
  // value: asking for 1 at level 3 gives 3.
  EXPECT_EQ(VORNconnectSetSecurityLevel(handle, 1), 3) << "a wrapped connection never drops to level 1";
  EXPECT_EQ(VORNconnectSetSecurityLevel(handle, 2), 2);
  EXPECT_EQ(sendText(handle, "two"), 1);
  VORNconnectClose(handle);
  peer.join();
  ASSERT_EQ(peer.messages.size(), 2u) << peer.error;
  EXPECT_TRUE(peer.messages[0].confidential);
  EXPECT_FALSE(peer.messages[1].confidential);

  KerberosPeer plain([](KerberosPeer& p) { p.waitForClose(); });
  // The border holds in the other direction too: a connection opened at level 1 cannot be raised
  // to a wrapped one, and the request for 3 returns 1.
  VORNconnectHandle* levelOne = login(plain, 1);
  ASSERT_NE(levelOne, nullptr) << errorText();
  EXPECT_EQ(VORNconnectSetSecurityLevel(levelOne, 3), 1);
  VORNconnectClose(levelOne);
}

// ---- A hostile or broken peer ----------------------------------------------

using VornconnectKerberosHostilePeer = KerberosFixture;

TEST_F(VornconnectKerberosHostilePeer, OversizedMessageLengthIsRefusedWithoutAllocating) {
  // The first value is the largest a 32-bit length can hold and would become -1 if it were read as
  // a signed int. The second is one more than the limit, so it pins the exact boundary.
  for (uint32_t length : {0xFFFFFFFFu, vornconnect::KERBEROS_MESSAGE_TOKEN_LIMIT + 1}) {
    SCOPED_TRACE("length " + std::to_string(length));
    KerberosPeer peer([length](KerberosPeer& p) {
      // Only the length is sent, with no token after it. The client must therefore decide on the
      // number itself; if it tried to read the announced bytes it would run into its time limit
      // instead.
      p.writeLength(length);
      p.waitForClose();
    });
    VORNconnectHandle* handle = login(peer, 2);
    ASSERT_NE(handle, nullptr) << errorText();
    char buffer[16];
    struct timeval limit = seconds(5);
    EXPECT_EQ(VORNconnectRecv(handle, buffer, sizeof buffer, &limit), EMSGSIZE);
    EXPECT_TRUE(contains(errorText(handle), "Kerberos token of " + std::to_string(length) +
                                                " bytes from the peer exceeds the limit of"))
        << errorText(handle);
    EXPECT_EQ(handle->token.capacity, 0u) << "nothing was allocated for the announced length";
    VORNconnectClose(handle);
  }
}

TEST_F(VornconnectKerberosHostilePeer, OversizedContextTokenEndsTheConnect) {
  // With false as the last argument the script takes the place of the acceptor during the context
  // exchange. It has to read the client's first token itself before it can answer with a bad
  // length.
  KerberosPeer peer(
      [](KerberosPeer& p) {
        std::string token;
        if (p.readToken(token)) p.writeLength(vornconnect::KERBEROS_CONTEXT_TOKEN_LIMIT + 1);
        p.waitForClose();
      },
      false);
  VORNconnectHandle* handle = login(peer, 2);
  EXPECT_EQ(handle, nullptr);
  VORNconnectClose(handle);
  const std::string text = errorText();
  EXPECT_EQ(text.rfind("Cannot receive next input token in s_establish_context:  , maj_stat = 1", 0), 0u) << text;
  // Fixes the limit for context tokens at 1048576 bytes, which is 1 MiB. A change of the constant
  // has to be made here as well.
  EXPECT_TRUE(contains(text, "exceeds the limit of 1048576 bytes")) << text;
}

TEST_F(VornconnectKerberosHostilePeer, PeerThatClosesDuringTheContextEndsTheConnect) {
  KerberosPeer peer(
      [](KerberosPeer& p) {
        std::string token;
        p.readToken(token);
      },
      false);
  // Measured to tell a connect that ends because the peer went away from one that sits waiting for
  // an answer that cannot come.
  const auto start = Clock::now();
  VORNconnectHandle* handle = login(peer, 2);
  EXPECT_EQ(handle, nullptr);
  VORNconnectClose(handle);
  EXPECT_LT(elapsedSince(start), 5.0);
  EXPECT_TRUE(contains(errorText(), "Cannot receive next input token")) << errorText();
  EXPECT_TRUE(contains(errorText(), "peer disconnect")) << errorText();
}

TEST_F(VornconnectKerberosHostilePeer, SilentPeerEndsTheConnectAtTheTimeOut) {
  KerberosPeer peer([](KerberosPeer& p) { p.waitForClose(); }, false);
  const auto start = Clock::now();
  // The peer accepts and then stays silent, so the one-second limit is what ends the login. The 5
  // seconds allowed below leave room for a slow machine.
  VORNconnectHandle* handle = login(peer, 2, nullptr, 1);
  EXPECT_EQ(handle, nullptr);
  VORNconnectClose(handle);
  EXPECT_LT(elapsedSince(start), 5.0);
  EXPECT_TRUE(contains(errorText(), "timed out")) << errorText();
  peer.join();
  // The preamble did arrive, so the time ran out during the context exchange and not while the
  // connection was being made.
  EXPECT_EQ(peer.preamble, preamble(2));
}

TEST_F(VornconnectKerberosHostilePeer, TruncatedWrappedMessageFailsWithoutHanging) {
  KerberosPeer peer([](KerberosPeer& p) {
    // Announces 100 bytes, sends 10 and ends, which leaves the client in the middle of a token.
    p.writeLength(100);
    p.writeAll("0123456789", 10);
  });
  VORNconnectHandle* handle = login(peer, 2);
  ASSERT_NE(handle, nullptr) << errorText();
  char buffer[50];
  // Twice the 5 seconds allowed for the whole receive, so a pass means that the disconnect was
  // noticed and the limit was not simply used up.
  struct timeval limit = seconds(10);
  const auto start = Clock::now();
  const int result = VORNconnectRecv(handle, buffer, sizeof buffer, &limit);
  EXPECT_NE(result, 0);
  EXPECT_LT(elapsedSince(start), 5.0);
  EXPECT_TRUE(contains(errorText(handle), "peer disconnect")) << errorText(handle);
  EXPECT_EQ(handle->token.capacity, 0u) << "the partial token is released";
  VORNconnectClose(handle);
}

// ---- Sockets connected by the caller -----------------------------------------

using VornconnectKerberosInitContext = KerberosFixture;

// Connects to the loopback address and returns a blocking descriptor, or -1 with the socket
// already closed. The caller owns the result until it is handed to the library.
int connectedSocket(const std::string& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(VornconnectKerberosInitContext, RefusesLevelsOutsideZeroToThree) {
  // 4 and -1 are the nearest values outside the range. This entry point is narrower than login(),
  // which accepts levels 5 and 9 in the protection tests.
  for (int level : {4, 10, -1}) {
    clearLibraryError();
    EXPECT_EQ(VORNconnectInitContext(0, nullptr, level, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(errorText(), "Invalid SecurityLevel argument value (" + std::to_string(level) + ").\n");
  }
}

TEST_F(VornconnectKerberosInitContext, SecuresASocketTheCallerConnected) {
  KerberosPeer peer([](KerberosPeer& p) {
    PeerMessage message;
    if (p.receiveMessage(&message)) p.sendMessage("back:" + message.text, true);
    p.waitForClose();
  });
  const int fd = connectedSocket(peer.port());
  ASSERT_GE(fd, 0);
  struct timeval limit = seconds(10);
  VORNconnectHandle* handle = VORNconnectInitContext(fd, &limit, 3, realm().user().c_str(),
                                                     realm().password().c_str(), nullptr, nullptr);
  ASSERT_NE(handle, nullptr) << errorText();
  EXPECT_EQ(VORNconnectGetSocketDescriptor(handle), fd);
  EXPECT_EQ(VORNconnectGetSecurityLevel(handle), 3);
  // The type stays at none although the level is 3 and messages are wrapped, unlike a handle from
  // login(), which reports Kerberos. Code that wants to know whether messages are protected must
  // ask for the level here.
  EXPECT_EQ(VORNconnectGetSecurityType(handle), SECURITY_TYPE_NONE);
  // connectedSocket() opened the descriptor in blocking mode, so the flag was set by the library.
  // A caller who goes on using the descriptor directly has to expect that.
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(sendText(handle, "mine"), 1);
  EXPECT_EQ(receiveExactly(handle, 9), "back:mine") << errorText(handle);
  VORNconnectClose(handle);
  peer.join();
  EXPECT_EQ(peer.preamble, preamble(3));
  ASSERT_EQ(peer.messages.size(), 1u) << peer.error;
  EXPECT_TRUE(peer.messages[0].confidential);
}

TEST_F(VornconnectKerberosInitContext, LevelZeroTakesTheSocketAsItIs) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Level 0 needs neither credentials nor a time limit. A successful call takes over pair[0],
  // which is why the test closes only the other end itself afterwards.
  VORNconnectHandle* handle = VORNconnectInitContext(pair[0], nullptr, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(handle, nullptr) << errorText();
  EXPECT_NE(fcntl(pair[0], F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(sendText(handle, "raw"), 1);
  char buffer[3];
  // The first bytes to reach the other end are the payload. A preamble or a length in front of it
  // would show up here in place of "raw".
  EXPECT_EQ(read(pair[1], buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), "raw");
  VORNconnectClose(handle);
  close(pair[1]);
}

TEST_F(VornconnectKerberosInitContext, CredentialFailureLeavesTheSocketToTheCaller) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Nobody answers on pair[1], so the missing password has to be noticed before the context
  // exchange begins. As no handle was returned, both descriptors are still the test's to close.
  EXPECT_EQ(VORNconnectInitContext(pair[0], nullptr, 2, "alice", nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(errorText(), "Password argument required, maj_stat = 0, min_stat = 0");
  EXPECT_NE(fcntl(pair[0], F_GETFD), -1) << "the socket was not taken yet";
  close(pair[0]);
  close(pair[1]);
}

// ---- Service principal names ------------------------------------------------

std::string canonicalOf(const std::string& host) {
  // Asks the resolver for the official name of the host. An empty string stands for a failed
  // lookup or a missing name, and on failure there is no list to free.
  struct addrinfo hints {};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return "";
  std::string name = found->ai_canonname ? found->ai_canonname : "";
  freeaddrinfo(found);
  return name;
}

std::string localHostName() {
  char name[256] = "";
  // A name that is too long may be cut off without a terminating NUL. The array starts zeroed and
  // its last byte is withheld from the call, so the text ends in either case.
  gethostname(name, sizeof name - 1);
  return name;
}

std::string transformed(std::string text, int (*change)(int)) {
  // toupper() and tolower() are defined for unsigned char values and EOF, so a plain char that is
  // negative must be converted first.
  for (char& c : text) c = static_cast<char>(change(static_cast<unsigned char>(c)));
  return text;
}

TEST(VornconnectPrincipalName, ComposesTheServerTypes) {
  const std::string fqdn = canonicalOf(localHostName());
  ASSERT_FALSE(fqdn.empty());
  // Without a dot find() returns npos and the whole name is kept.
  const std::string shortName = fqdn.substr(0, fqdn.find('.'));
  // Loopback addresses stand for this machine, so the expectation uses its real name. On
  // node.example.org type 0 gives "dravoNODE" and type 1 gives "dravo/node.example.org". Type 0
  // cuts at the first dot whatever the address looks like, hence "svc10" for 10.1.2.3. The service
  // is put in lower case for the three types.
  struct Case {
    const char* address;
    const char* type;
    const char* service;
    std::string expected;
  } const cases[] = {
      {"localhost", "0", "DRAVO", "dravo" + transformed(shortName, toupper)},
      {"127.0.0.1", "0", "dravo", "dravo" + transformed(shortName, toupper)},
      {"LOCALHOST", "1", "Dravo", "dravo/" + transformed(fqdn, tolower)},
      {"10.1.2.3", "2", "SVC", "svc/10.1.2.3"},
      {"10.1.2.3", "0", "Svc", "svc10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " type " + c.type);
    char out[1200] = "";
    ASSERT_EQ(VORNconnectGeneratePrincipalName(out, c.address, c.type, c.service, sizeof out), 1) << errorText();
    EXPECT_EQ(std::string(out), c.expected);
  }
}

TEST(VornconnectPrincipalName, RefusesWhatItCannotCompose) {
  char out[64];
  const std::string exact = "svc/10.1.2.3";
  EXPECT_EQ(VORNconnectGeneratePrincipalName(out, "10.1.2.3", "1", "svc", static_cast<int>(exact.size()) + 1), 1);
  clearLibraryError();
  EXPECT_EQ(VORNconnectGeneratePrincipalName(out, "10.1.2.3", "1", "svc", static_cast<int>(exact.size())), 0);
  EXPECT_EQ(errorText(), "OutName buffer size too small.");
  clearLibraryError();
  EXPECT_EQ(VORNconnectGeneratePrincipalName(out, "10.1.2.3", "7", "svc", sizeof out), 0);
  EXPECT_EQ(errorText(), "Invalid ServerType argument value to GeneratePrincipalName()");
  // Each row leaves out one pointer and keeps the others usable, so the refusal can be traced to
  // that argument. The four share one error text, so it is cleared before each call.
  struct Missing {
    char* out;
    const char* address;
    const char* type;
    const char* service;
  } const missing[] = {{nullptr, "h", "1", "s"}, {out, nullptr, "1", "s"}, {out, "h", nullptr, "s"}, {out, "h", "1", nullptr}};
  for (const Missing& m : missing) {
    clearLibraryError();
    EXPECT_EQ(VORNconnectGeneratePrincipalName(m.out, m.address, m.type, m.service, sizeof out), 0);
    EXPECT_EQ(errorText(), "Missing argument to VORNconnectGeneratePrincipalName()");
  }
}

// ---- The default realm -------------------------------------------------------

class VornconnectDefaultRealm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* value = std::getenv("KRB5_CONFIG")) saved_ = value;
  }
  // setenv() acts on the whole process, so a changed value would also reach the tests that run
  // afterwards.
  void TearDown() override {
    if (saved_) setenv("KRB5_CONFIG", saved_->c_str(), 1);
    else unsetenv("KRB5_CONFIG");
  }
  // Takes one path or several joined by colons. A null realm becomes "(null)" so that the tables
  // can compare plain text. The returned string belongs to the caller and is freed once it has
  // been copied.
  static std::string realmOf(const std::string& files) {
    setenv("KRB5_CONFIG", files.c_str(), 1);
    char* realm = k5_get_default_realm();
    const std::string text = realm ? realm : "(null)";
    std::free(realm);
    return text;
  }
  TempDir dir_;

 private:
  // Empty when the variable was not set at all, which differs from being set to an empty text: the
  // first is restored by unsetting it, the second by setting it again.
  std::optional<std::string> saved_;
};

TEST_F(VornconnectDefaultRealm, ReadsTheLibdefaultsSection) {
  // The rows fix the parsing rules: the key counts only inside [libdefaults] and must match in
  // full, comment lines are skipped, blanks and a carriage return around the value are dropped,
  // and the last line needs no newline. An empty value does not end the search, so LATER.ORG is
  // found, while the ___default_realm___ placeholder counts as no realm.
  struct Case {
    const char* content;
    const char* realm;
  } const cases[] = {
      {"[libdefaults]\n  default_realm = EXAMPLE.COM\n", "EXAMPLE.COM"},
      {"[libdefaults]\ndefault_realm=TIGHT.ORG\n", "TIGHT.ORG"},
      {"[libdefaults]\n\tdefault_realm =   SPACED.ORG  \t\n", "SPACED.ORG"},
      {"[libdefaults]\n  default_realm = ___default_realm___\n", "(null)"},
      {"[libdefaults]\n  default_realm =\n  default_realm = LATER.ORG\n", "LATER.ORG"},
      {"[realms]\n  default_realm = NOT.HERE\n[libdefaults]\n  default_realm = HERE.ORG\n", "HERE.ORG"},
      {"[libdefaults]\n  dns_lookup_kdc = false\n[realms]\n  default_realm = NOT.HERE\n", "(null)"},
      {"[libdefaults]\n  # default_realm = OLD.ORG\n  default_realm = NEW.ORG\n", "NEW.ORG"},
      {"[libdefaults]\n  default_realms = NOT.HERE\n", "(null)"},
      {"[libdefaults]\r\n  default_realm = CRLF.ORG\r\n", "CRLF.ORG"},
      {"[libdefaults]\n  default_realm = LAST.ORG", "LAST.ORG"},
      {"", "(null)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // The counter gives each row a file of its own, so no row can read what an earlier one wrote.
    const std::string file = dir_.write("krb5-" + std::to_string(n++) + ".conf", c.content);
    EXPECT_EQ(realmOf(file), c.realm);
  }
}

TEST_F(VornconnectDefaultRealm, TakesTheFirstFileThatNamesOne) {
  const std::string none = dir_.write("none.conf", "[libdefaults]\n  dns_lookup_kdc = false\n");
  const std::string one = dir_.write("one.conf", "[libdefaults]\n  default_realm = ONE.ORG\n");
  const std::string two = dir_.write("two.conf", "[libdefaults]\n  default_realm = TWO.ORG\n");
  // The missing file and the one without a realm are passed over, ONE.ORG is taken, and TWO.ORG
  // further down the list has no influence.
  EXPECT_EQ(realmOf(dir_.path("missing.conf") + ":" + none + ":" + one + ":" + two), "ONE.ORG");
  EXPECT_EQ(realmOf(dir_.path("missing.conf")), "(null)");
}

}  // namespace
