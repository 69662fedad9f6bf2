// TLS against real peers: this library's own listener on a thread, and
// Python's ssl module; certificates are made for each test program.

#include <openssl/ssl.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TestCertificates.h"
#include "vornconnect_test_support.h"

using namespace vc_test;
using Clock = std::chrono::steady_clock;

namespace {

// Drives level-11 connections against real TLS peers and checks who is accepted, how failures and
// time-outs are reported, how OpenSSL contexts are set up and shared, and what the trace gives
// away. Tests start from server() and client(), change a few fields and often pass both to run(),
// which carries one exchange and returns what the two ends saw. Connecting does not shake hands:
// that waits for the first send or receive, so handshake failures appear there. HoldingServer
// scripts a silent or closing peer, and VornconnectTlsSetup examines the context without any
// handshake.
class VornconnectTls : public ::testing::Test {
 protected:
  // Runs once for each suite. VornconnectTlsSetup inherits it, so that suite makes new
  // certificates after the first suite's were deleted; certs() is valid only between the two
  // calls.
  static void SetUpTestSuite() { certs_ = new vorn_test::TestCertificates(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  // With the default action a SIGPIPE ends the test program, so a write to a closed peer that
  // raised one could not go unnoticed.
  void SetUp() override { signal(SIGPIPE, SIG_DFL); }

  static const vorn_test::TestCertificates& certs() { return *certs_; }

  // A level-11 client of the default client configuration, connected (handshake still to
  // come) to a local port; the handle packs its own copy of the configuration.
  static VORNconnectHandle* connectClient(const std::string& port) {
    const TlsConfig config = client();
    VORNconnectSSLconfig record = config.record();
    struct timeval limit = seconds(5);
    return VORNconnectToHostPort("127.0.0.1", port.c_str(), &limit, 11, &record);
  }

  // Protocols is a sum of version bits, 16 for TLS 1.2 and 32 for TLS 1.3, so 48 allows both. Role
  // "1" is needed to listen; a configuration with any other role tried here is refused.
  static TlsConfig server() {
    TlsConfig c;
    c.Role = "1";
    c.Protocols = "48";
    c.CertFile = certs().serverCert();
    c.KeyFile = certs().serverKey();
    c.VerifyPeer = "0";
    return c;
  }
  // Sets no Role, which a client connection accepts but a listener does not. The server's
  // certificate is checked against the test CA; its host name is not, unless a test sets
  // VerifyHost.
  static TlsConfig client() {
    TlsConfig c;
    c.Protocols = "48";
    c.CAfile = certs().ca();
    c.VerifyPeer = "1";
    return c;
  }

  // One "ping" exchange from a client to this library's TLS listener.
  struct Run {
    Exchange client;
    EchoRecord server;
    std::string negotiatedVersion;
    std::string negotiatedCipher;
  };
  // Listens, starts the echoing thread, connects and exchanges one "ping". Failures on either side
  // are returned for the caller to judge; only a listener that cannot be opened fails the test
  // here.
  static Run run(const TlsConfig& serverConfig, const TlsConfig& clientConfig, const char* host = "127.0.0.1") {
    Run result;
    VORNconnectSSLconfig serverRecord = serverConfig.record();
    VORNconnectHandle* listener = VORNconnectListen("127.0.0.1", "0", 11, &serverRecord, 5);
    if (listener == nullptr) {
      // ADD_FAILURE and a return, because the ASSERT macros work only in functions that return
      // void.
      ADD_FAILURE() << "listen: " << errorText();
      return result;
    }
    {
      // Lives in an inner block so that it is destroyed before the listener it accepts on is
      // closed and before result, which its echo writes to, is returned.
      ServerThread thread(listener, echoOnce(result.server, 5), 5);
      VORNconnectSSLconfig clientRecord = clientConfig.record();
      struct timeval limit = seconds(5);
      VORNconnectHandle* handle =
          VORNconnectToHostPort(host, listenerPort(listener).c_str(), &limit, 11, &clientRecord);
      result.client = exchangePing(handle);
      // Read before the close, while the OpenSSL connection is still there. Without a handle or an
      // SSL object the two strings stay empty.
      if (handle && handle->ssl && handle->ssl->sslConn) {
        result.negotiatedVersion = SSL_get_version(handle->ssl->sslConn);
        result.negotiatedCipher = SSL_get_cipher_name(handle->ssl->sslConn);
      }
      VORNconnectClose(handle);
    }
    VORNconnectCloseListener(listener);
    return result;
  }

  static vorn_test::TestCertificates* certs_;
};

vorn_test::TestCertificates* VornconnectTls::certs_ = nullptr;

TEST_F(VornconnectTls, HandshakeAndEcho) {
  const Run r = run(server(), client());
  EXPECT_TRUE(r.client.ok()) << r.client.error;
  EXPECT_EQ(r.server.received, "ping");
  // Both sides allow TLS 1.2 and 1.3, and the handshake settles on the higher one.
  EXPECT_EQ(r.negotiatedVersion, "TLSv1.3");
}

// Each case: what the server and the client are configured with, and whether
// the exchange succeeds; a failure names the text the client reports.
TEST_F(VornconnectTls, VerificationCases) {
  struct Case {
    const char* name;
    TlsConfig server;
    TlsConfig client;
    const char* host;
    bool ok;
    const char* clientText;
  };
  TlsConfig otherServer = server();
  // This certificate comes from the CA the client trusts, as the "host check is opt-in" case shows
  // by succeeding; it fails only when the host name is checked as well.
  otherServer.CertFile = certs().otherCert();
  otherServer.KeyFile = certs().otherKey();
  TlsConfig wrongCa = client();
  wrongCa.CAfile = certs().otherCa();
  TlsConfig checkHost = client();
  checkHost.VerifyHost = "1";
  TlsConfig noVerify = client();
  noVerify.VerifyPeer = "0";
  noVerify.CAfile = "";
  TlsConfig wantsClient = server();
  // The value 3 is OpenSSL's SSL_VERIFY_PEER (1) plus SSL_VERIFY_FAIL_IF_NO_PEER_CERT (2). With 1
  // alone a client without a certificate would be let in.
  wantsClient.VerifyPeer = "3";  // peer certificate required
  wantsClient.CAfile = certs().ca();
  TlsConfig withCert = client();
  withCert.CertFile = certs().clientCert();
  withCert.KeyFile = certs().clientKey();
  // Copied after CAfile and VerifyPeer were set, so it differs from wantsClient in the host check
  // alone.
  TlsConfig listenerChecksHost = wantsClient;
  listenerChecksHost.VerifyHost = "1";

  const Case cases[] = {
      {"wrong CA refused", server(), wrongCa, "127.0.0.1", false, "certificate verify failed"},
      {"host check by address", server(), checkHost, "127.0.0.1", true, ""},
      {"host check by name", server(), checkHost, "localhost", true, ""},
      {"host mismatch refused", otherServer, checkHost, "127.0.0.1", false, "X509_check_host failed."},
      {"host mismatch by name refused", otherServer, checkHost, "localhost", false, "X509_check_host failed."},
      {"host check is opt-in", otherServer, client(), "127.0.0.1", true, ""},
      {"no verification asked", otherServer, noVerify, "127.0.0.1", true, ""},
      {"client certificate missing", wantsClient, client(), "127.0.0.1", false, "SSL/TLS error in SSL_"},
      {"client certificate given", wantsClient, withCert, "127.0.0.1", true, ""},
      // The listener's address is no name for its clients' certificates.
      {"listener host check skips clients", listenerChecksHost, withCert, "127.0.0.1", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Run r = run(c.server, c.client, c.host);
    EXPECT_EQ(r.client.ok(), c.ok) << r.client.error << " / server: " << r.server.error;
    if (!c.ok) {
      // For the missing client certificate the expected text stops at "SSL_": in TLS 1.3 the
      // client can finish its handshake before the server rejects it, so the error may surface in
      // a write or a read.
      EXPECT_NE(r.client.error.find(c.clientText), std::string::npos) << r.client.error;
      EXPECT_EQ(r.client.code, -6);
    }
  }
}

TEST_F(VornconnectTls, VersionsAndCiphers) {
  // CipherList applies up to TLS 1.2 and Ciphersuites to TLS 1.3, so each cipher case also fixes
  // the version that makes its list count.
  struct Case {
    const char* name;
    std::string serverProtocols, serverCiphers, serverSuites;
    std::string clientProtocols, clientMin, clientMax, clientCiphers, clientSuites;
    bool ok;
    const char* version;
    const char* cipher;
  } const cases[] = {
      {"TLS 1.2 only", "16", "", "", "16", "", "", "", "", true, "TLSv1.2", nullptr},
      {"TLS 1.3 only", "32", "", "", "32", "", "", "", "", true, "TLSv1.3", nullptr},
      {"1.2 server, 1.3 client", "16", "", "", "32", "", "", "", "", false, nullptr, nullptr},
      {"1.3 server, 1.2 client", "32", "", "", "16", "", "", "", "", false, nullptr, nullptr},
      {"limits instead of bits", "48", "", "", "", "16", "16", "", "", true, "TLSv1.2", nullptr},
      {"cipher list", "16", "ECDHE-ECDSA-AES128-GCM-SHA256", "", "16", "", "", "ECDHE-ECDSA-AES128-GCM-SHA256", "",
       true, "TLSv1.2", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"no common cipher", "16", "ECDHE-ECDSA-AES128-GCM-SHA256", "", "16", "", "", "ECDHE-ECDSA-AES256-GCM-SHA384",
       "", false, nullptr, nullptr},
      {"cipher suite", "32", "", "TLS_CHACHA20_POLY1305_SHA256", "32", "", "", "", "TLS_CHACHA20_POLY1305_SHA256",
       true, "TLSv1.3", "TLS_CHACHA20_POLY1305_SHA256"},
      {"no common suite", "32", "", "TLS_AES_128_GCM_SHA256", "32", "", "", "", "TLS_AES_256_GCM_SHA384", false,
       nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConfig s = server();
    s.Protocols = c.serverProtocols;
    s.CipherList = c.serverCiphers;
    s.Ciphersuites = c.serverSuites;
    TlsConfig k = client();
    k.Protocols = c.clientProtocols;
    k.TLSMinVersion = c.clientMin;
    k.TLSMaxVersion = c.clientMax;
    k.CipherList = c.clientCiphers;
    k.Ciphersuites = c.clientSuites;
    const Run r = run(s, k);
    EXPECT_EQ(r.client.ok(), c.ok) << r.client.error;
    // A null version or cipher means there is nothing to compare; the guard also keeps a null
    // pointer out of a comparison with std::string.
    if (c.version) {
      EXPECT_EQ(r.negotiatedVersion, c.version);
    }
    if (c.cipher) {
      EXPECT_EQ(r.negotiatedCipher, c.cipher);
    }
    if (!c.ok) {
      // Failure is checked by code and not by text, since a version or cipher mismatch can be
      // worded differently depending on which side gives up.
      EXPECT_EQ(r.client.code, -6);
    }
  }
}

TEST_F(VornconnectTls, EncryptedKeyNeedsItsPassword) {
  TlsConfig s = server();
  s.KeyFile = certs().serverEncryptedKey();
  s.Password = vorn_test::TestCertificates::PASSPHRASE;
  Run r = run(s, client());
  EXPECT_TRUE(r.client.ok()) << r.client.error << " / server: " << r.server.error;

  s.Password = "not the passphrase";
  r = run(s, client());
  EXPECT_FALSE(r.client.ok());
  // A wrong passphrase does not stop the listener from opening. The key is read when the accepted
  // connection sets up its TLS, so the server's first receive fails with -6.
  EXPECT_EQ(r.server.recv, -6);
  EXPECT_NE(r.server.error.find("bad decrypt"), std::string::npos) << r.server.error;

  s.Password = "";
  r = run(s, client());
  EXPECT_FALSE(r.client.ok());
  EXPECT_EQ(r.server.recv, -6);
}

TEST_F(VornconnectTls, PasswordCallback) {
  char buffer[8];
  char password[] = "abcdefghij";
  // The buffer of 8 holds seven characters and the terminating zero, so ten characters are cut to
  // "abcdefg" and the returned length is 7, without the zero.
  EXPECT_EQ(vornconnect::pem_passwd_cb(buffer, sizeof buffer, 0, password), 7);
  EXPECT_STREQ(buffer, "abcdefg");
  // The third argument is OpenSSL's flag for encrypting (1) or decrypting (0). Returning 0 tells
  // OpenSSL that there is no password.
  EXPECT_EQ(vornconnect::pem_passwd_cb(buffer, sizeof buffer, 1, password), 0);  // never for writing
  EXPECT_EQ(vornconnect::pem_passwd_cb(buffer, sizeof buffer, 0, nullptr), 0);
}

TEST_F(VornconnectTls, ServerNameIsSentForNamesOnly) {
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    // A new peer for each host, so that the reported server name belongs to this connection and
    // not to the round before.
    PythonPeer peer("--cert " + certs().serverCert() + " --key " + certs().serverKey());
    ASSERT_FALSE(peer.port().empty());
    const TlsConfig config = client();
    VORNconnectSSLconfig record = config.record();
    struct timeval limit = seconds(5);
    VORNconnectHandle* handle = VORNconnectToHostPort(host, peer.port().c_str(), &limit, 11, &record);
    Exchange e = exchangePing(handle);
    VORNconnectClose(handle);
    EXPECT_TRUE(e.ok()) << e.error;
    // The TLS server name extension carries host names, not literal addresses, so the peer must
    // report none for 127.0.0.1. The std::string compares the text, not the pointers.
    EXPECT_EQ(peer.value("sni"), std::string(host) == "localhost" ? "localhost" : "null") << peer.report();
    EXPECT_EQ(peer.value("version"), "TLSv1.3");
  }
}

TEST_F(VornconnectTls, PythonPeerVersionsAndClientCertificate) {
  struct Case {
    const char* name;
    std::string peerArguments;
    TlsConfig client;
    bool ok;
    const char* version;
  };
  TlsConfig only12 = client();
  only12.Protocols = "16";
  TlsConfig only13 = client();
  only13.Protocols = "32";
  TlsConfig withCert = client();
  withCert.CertFile = certs().clientCert();
  withCert.KeyFile = certs().clientKey();
  // The peer's version limits come from its own options, for example "--max 1.2", so these cases
  // test the client's negotiation against a different server implementation.
  const std::string base = "--cert " + certs().serverCert() + " --key " + certs().serverKey();
  const Case cases[] = {
      {"peer 1.2 only, client 1.2", base + " --max 1.2", only12, true, "TLSv1.2"},
      {"peer 1.2 only, client 1.3", base + " --max 1.2", only13, false, nullptr},
      {"peer 1.3 only, client 1.2", base + " --min 1.3", only12, false, nullptr},
      {"peer requires a client certificate", base + " --verify-client --ca " + certs().ca(), withCert, true,
       "TLSv1.3"},
      {"encrypted key on the peer", "--cert " + certs().serverCert() + " --key " + certs().serverEncryptedKey() +
                                        " --password " + vorn_test::TestCertificates::PASSPHRASE,
       client(), true, "TLSv1.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PythonPeer peer(c.peerArguments);
    ASSERT_FALSE(peer.port().empty());
    VORNconnectSSLconfig record = c.client.record();
    struct timeval limit = seconds(5);
    VORNconnectHandle* handle = VORNconnectToHostPort("127.0.0.1", peer.port().c_str(), &limit, 11, &record);
    Exchange e = exchangePing(handle);
    VORNconnectClose(handle);
    EXPECT_EQ(e.ok(), c.ok) << e.error << " / peer: " << peer.report();
    if (c.version) {
      // The version is the one the peer saw, which confirms the result from outside this library.
      EXPECT_EQ(peer.value("version"), c.version) << peer.report();
    }
  }
}

// A TLS server that shakes hands, answers with `reply`, then waits until told
// to close (or closes at once when `closeAfterReply`).
class HoldingServer {
 public:
  // record_ is made from the member config_ and not from the parameter, so what it is built from
  // lives as long as this object. The thread starts last, when the members its lambda uses are
  // ready.
  HoldingServer(const TlsConfig& config, std::string reply, bool closeAfterReply)
      : config_(config), record_(config_.record()), reply_(std::move(reply)), closeAfterReply_(closeAfterReply) {
    listener_ = VORNconnectListen("127.0.0.1", "0", 11, &record_, 5);
    // Without a listener no thread is started and port() is empty, which the tests assert on
    // before they connect.
    if (listener_ == nullptr) return;
    thread_ = std::make_unique<ServerThread>(listener_, [this](VORNconnectHandle* connection) {
      char buffer[4];
      struct timeval limit = seconds(5);
      // Waits for four bytes, the length of "ping", before answering. A client may send them in
      // pieces, as the host record test does with "pi" and "ng".
      if (VORNconnectRecv(connection, buffer, sizeof buffer, &limit) != 0) return;
      if (!reply_.empty()) VORNconnectSend(connection, reply_.data(), static_cast<int>(reply_.size()), &limit);
      if (closeAfterReply_) return;
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate covers a release that came before the wait and wake-ups without cause. The
      // limit of ten seconds ends the thread even if nobody releases it.
      released_.wait_for(lock, std::chrono::seconds(10), [this] { return release_; });
    });
  }
  ~HoldingServer() {
    {
      // The flag is set under the lock, so the change cannot slip in between the thread's check of
      // it and its going to sleep.
      std::lock_guard<std::mutex> lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
    // The thread has to end after the release, or it would sit out its wait, and before the
    // listener is closed, because it accepts on it.
    thread_.reset();
    VORNconnectCloseListener(listener_);
  }
  std::string port() const { return listener_ ? listenerPort(listener_) : ""; }

 private:
  TlsConfig config_;
  // Must stay below config_: members are initialised in the order of declaration, and this one is
  // built from config_.
  VORNconnectSSLconfig record_;
  std::string reply_;
  bool closeAfterReply_;
  VORNconnectHandle* listener_ = nullptr;
  std::mutex mutex_;
  std::condition_variable released_;
  // Read and written under mutex_ only, by the server thread and the destructor.
  bool release_ = false;
  std::unique_ptr<ServerThread> thread_;
};

TEST_F(VornconnectTls, ReceiveTimeOuts) {
  TlsConfig serverConfig = server();
  // The server takes "ping", sends nothing and keeps the connection open, so a receive can end
  // only by its time-out.
  HoldingServer holding(serverConfig, "", false);
  ASSERT_FALSE(holding.port().empty());
  struct timeval limit = seconds(5);
  VORNconnectHandle* handle = connectClient(holding.port());
  ASSERT_NE(handle, nullptr);
  // This send also carries out the handshake, so the times measured below are those of the
  // receives alone.
  EXPECT_EQ(VORNconnectSend(handle, "ping", 4, &limit), 1) << errorText(handle);
  char buffer[4];
  struct timeval none = seconds(0);
  auto start = Clock::now();
  EXPECT_EQ(VORNconnectRecv(handle, buffer, sizeof buffer, &none), -2);
  EXPECT_LT(elapsedSince(start), 0.5);
  struct timeval oneSecond = seconds(1);
  start = Clock::now();
  EXPECT_EQ(VORNconnectRecv(handle, buffer, sizeof buffer, &oneSecond), -2);
  EXPECT_GE(elapsedSince(start), 0.9);
  EXPECT_LT(elapsedSince(start), 3.0);
  // As with plain TCP, a time-out is told by -2 alone and records no error code in the handle.
  EXPECT_EQ(VORNconnectGetErrorCode(handle), 0);
  VORNconnectClose(handle);
}

TEST_F(VornconnectTls, PeerCutMidwayIsAnError) {
  HoldingServer closing(server(), "ec", true);
  ASSERT_FALSE(closing.port().empty());
  struct timeval limit = seconds(5);
  VORNconnectHandle* handle = connectClient(closing.port());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(VORNconnectSend(handle, "ping", 4, &limit), 1);
  // Nine bytes are asked for, but the peer sends two and closes. The cut comes back as the TLS
  // failure -6, where plain TCP returns ECONNRESET.
  char buffer[9];
  EXPECT_EQ(VORNconnectRecv(handle, buffer, sizeof buffer, &limit), -6);
  EXPECT_EQ(errorText(handle).rfind("SSL/TLS error in SSL_read(), ", 0), 0u) << errorText(handle);
  VORNconnectClose(handle);
}

// Sends into a connection the peer has closed: each fails as a TLS failure
// (never as a time-out) and no SIGPIPE reaches the program.
TEST_F(VornconnectTls, SendToAPeerThatClosedIsAnError) {
  HoldingServer closing(server(), "ec", true);
  ASSERT_FALSE(closing.port().empty());
  struct timeval limit = seconds(5);
  VORNconnectHandle* handle = connectClient(closing.port());
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(VORNconnectSend(handle, "ping", 4, &limit), 1);
  char reply[2];
  // Having the reply shows that the peer is past its last send and about to close, so the loop
  // below writes into a connection that is going away.
  ASSERT_EQ(VORNconnectRecv(handle, reply, sizeof reply, &limit), 0);
  std::vector<char> data(64 * 1024, 'x');
  int result = 1;
  const auto start = Clock::now();
  // Early blocks may still fit into the socket buffers. Up to 200 blocks of 64 KiB, 12.5 MiB in
  // all, are offered before the test gives up on a failure.
  for (int i = 0; i < 200 && result == 1; ++i)
    result = VORNconnectSend(handle, data.data(), static_cast<int>(data.size()), &limit);
  EXPECT_EQ(result, 0);
  // Below the five seconds of the send's limit, so a send that had waited for its time-out would
  // be caught here.
  EXPECT_LT(elapsedSince(start), 4.0) << "the send waited for a time-out";
  EXPECT_EQ(VORNconnectGetErrorCode(handle), vornconnect::TLS_FAILURE);
  EXPECT_EQ(errorText(handle).rfind("SSL/TLS error in SSL_write(), ", 0), 0u) << errorText(handle);
  VORNconnectClose(handle);
}

// A host program that keeps the connection's TLS context inside a record of its own (152
// bytes in, or 1216 for the RVQ forms) sends and receives through that record.
TEST_F(VornconnectTls, HostRecordFormsUseTheEmbeddedContext) {
  using Send = int (*)(void*, const void*, int);
  using Recv = int (*)(void*, void*, int, int, int, int);
  struct Case {
    const char* name;
    Send send;
    size_t sendAt;
    Recv recv;
    size_t recvAt;
  };
  // Each case pairs a plain form with an RVQ form, so the two cases together cover sending and
  // receiving at both offsets.
  const Case cases[] = {{"SSLsend, SSLrecvRVQ", SSLsend, 152, SSLrecvRVQ, 1216},
                        {"SSLsendRVQ, SSLrecv", SSLsendRVQ, 1216, SSLrecv, 152}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HoldingServer answering(server(), "pong", true);
    ASSERT_FALSE(answering.port().empty());
    struct timeval limit = seconds(5);
    VORNconnectHandle* handle = connectClient(answering.port());
    ASSERT_NE(handle, nullptr);
    // The handshake through the handle; the host record then shares its OpenSSL objects.
    ASSERT_EQ(VORNconnectSend(handle, "pi", 2, &limit), 1);
    ASSERT_NE(handle->ssl, nullptr);
    // The buffer ends where the second context ends, and carries the strictest ordinary alignment
    // because the library reads structures out of raw bytes. The copies stay apart as long as
    // SSLcontext has at most 1064 bytes (1216 - 152).
    alignas(std::max_align_t) unsigned char host[1216 + sizeof(SSLcontext)] = {};
    std::memcpy(host + 152, handle->ssl, sizeof(SSLcontext));
    std::memcpy(host + 1216, handle->ssl, sizeof(SSLcontext));
    // Completes the four bytes the server waits for. Had the host record not reached the same
    // connection, "pong" would not come.
    EXPECT_EQ(c.send(host, "ng", 2), 1);
    char reply[4] = {};
    // These forms return the number of bytes read, here 4, unlike VORNconnectRecv, which returns 0
    // for success.
    EXPECT_EQ(c.recv(host, reply, sizeof reply, 5, 1, 0), 4);
    EXPECT_EQ(std::string(reply, sizeof reply), "pong");
    // The handle remains the owner of the OpenSSL objects. The copies in the host record only
    // borrow them and are not closed themselves.
    VORNconnectClose(handle);
  }
  // No record: nothing is sent or read, and nothing breaks.
  char buffer[1];
  EXPECT_EQ(SSLsend(nullptr, "x", 1), 0);
  EXPECT_EQ(SSLrecvRVQ(nullptr, buffer, 1, 1, 1, 0), 0);
}

// The set-up of a client context alone, on a plain TCP connection.
class VornconnectTlsSetup : public VornconnectTls {
 protected:
  void SetUp() override {
    // The override hides the base version, so it has to be called for the SIGPIPE setting to apply
    // here too.
    VornconnectTls::SetUp();
    listener_ = VORNconnectListen("127.0.0.1", "0", 0, nullptr, 128);  // never accepts: room for every case
    ASSERT_NE(listener_, nullptr);
  }
  void TearDown() override { VORNconnectCloseListener(listener_); }
  // The connection completes through the backlog of a listener that never answers. The handle can
  // have its TLS set up and inspected, but a handshake on it would find no partner.
  VORNconnectHandle* connect(const TlsConfig& config) {
    VORNconnectSSLconfig record = config.record();
    return VORNconnectToHostPort("127.0.0.1", listenerPort(listener_).c_str(), nullptr, 11, &record);
  }
  VORNconnectHandle* listener_ = nullptr;
};

TEST_F(VornconnectTlsSetup, VersionLimits) {
  // The lowest version bit sets the minimum, and the bits that follow without a gap raise the
  // maximum. 56 is 8 + 16 + 32 and gives 1.1 to 1.3; 20 is 4 + 16, and the missing 8 ends the run
  // at 1.0.
  struct Case {
    const char* protocols;
    const char* minimum;
    const char* maximum;
    int rc;
    int minVersion;
    int maxVersion;
  } const cases[] = {
      {"20", "", "", 0, TLS1_VERSION, TLS1_VERSION},      // 4 + 16: the run stops at 1.0
      {"48", "", "", 0, TLS1_2_VERSION, TLS1_3_VERSION},  // 16 + 32
      {"56", "", "", 0, TLS1_1_VERSION, TLS1_3_VERSION},
      {"", "16", "32", 0, TLS1_2_VERSION, TLS1_3_VERSION},
      {"1", "32", "32", 0, TLS1_3_VERSION, TLS1_3_VERSION},  // bit 1 is no version: the limits apply
      {"2", "", "", -1, 0, 0},
      {"", "", "", -1, 0, 0},
      {"", "32", "16", -1, 0, 0},
      {"", "16", "64", -1, 0, 0},
      {"", "16", "24", -1, 0, 0},  // no such version
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.protocols) + "/" + c.minimum + "/" + c.maximum);
    TlsConfig config = client();
    config.Protocols = c.protocols;
    config.TLSMinVersion = c.minimum;
    config.TLSMaxVersion = c.maximum;
    VORNconnectHandle* handle = connect(config);
    // A version setting that cannot work still yields a handle; the refusal comes from the set-up,
    // which the next check calls directly.
    ASSERT_NE(handle, nullptr) << errorText();
    EXPECT_EQ(vornconnect::SSLconfig(handle->ssl), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(SSL_CTX_get_min_proto_version(handle->ssl->sslCtx), c.minVersion);
      EXPECT_EQ(SSL_CTX_get_max_proto_version(handle->ssl->sslCtx), c.maxVersion);
    } else {
      // After a failed set-up no context is left behind in the handle.
      EXPECT_EQ(handle->ssl->sslCtx, nullptr);
    }
    VORNconnectClose(handle);
  }
}

TEST_F(VornconnectTlsSetup, NoValidVersionFailsTheFirstSend) {
  TraceCapture trace(5);
  TlsConfig config = client();
  config.Protocols = "2";
  VORNconnectHandle* handle = connect(config);
  ASSERT_NE(handle, nullptr);
  // The send triggers the set-up, which fails, so this returns 0 without needing a peer, even with
  // no time-out given.
  EXPECT_EQ(VORNconnectSend(handle, "x", 1, nullptr), 0);
  EXPECT_EQ(VORNconnectGetErrorCode(handle), -6);
  EXPECT_EQ(errorText(handle), "No valid TLS versions enabled.");
  EXPECT_NE(trace.text().find("\r\nNo valid TLS versions enabled"), std::string::npos);
  VORNconnectClose(handle);
}

TEST_F(VornconnectTlsSetup, SystemStoreIsLoaded) {
  TlsConfig config = client();
  config.CAfile = "%OSCertificateStore";
  config.CApath = "/nonexistent";  // ignored with the system store
  VORNconnectHandle* handle = connect(config);
  ASSERT_NE(handle, nullptr);
  // The nonexistent CApath would be a reason to fail if it were used, so success shows that it is
  // passed over.
  EXPECT_EQ(vornconnect::SSLconfig(handle->ssl), 0) << handle->ssl->errorText;
  VORNconnectClose(handle);
  // The test CA is in no system store: its server is refused.
  TlsConfig s = server();
  const Run r = run(s, config);
  EXPECT_FALSE(r.client.ok());
  EXPECT_NE(r.client.error.find("certificate verify failed"), std::string::npos) << r.client.error;
}

TEST_F(VornconnectTlsSetup, MissingKeyFileStillMakesAHandleThatFailsOnUse) {
  TlsConfig config = client();
  config.CertFile = certs().clientCert();
  config.KeyFile = "/nonexistent/client.key";
  VORNconnectHandle* handle = connect(config);
  ASSERT_NE(handle, nullptr);
  // The connect reports the missing file although it returns a handle, so a non-null handle alone
  // does not mean that the configuration is usable.
  EXPECT_EQ(errorText(), "Cannot access KeyFile:  /nonexistent/client.key.\nReason: (2) No such file or directory");
  // Using the handle fails as a TLS failure with the same cause, this time recorded in the handle.
  EXPECT_EQ(VORNconnectSend(handle, "x", 1, nullptr), 0);
  EXPECT_EQ(VORNconnectGetErrorCode(handle), -6);
  EXPECT_NE(errorText(handle).find("No such file or directory"), std::string::npos) << errorText(handle);
  VORNconnectClose(handle);
}

TEST_F(VornconnectTlsSetup, RolesAndNumbersAreChecked) {
  struct Case {
    const char* name;
    TlsConfig config;
    // Chooses the call under test: true opens a listener with the configuration, false connects a
    // client with it.
    bool listen;
    const char* text;
  };
  TlsConfig serverRole = client();
  serverRole.Role = "1";
  TlsConfig clientRole = server();
  clientRole.Role = "0";
  TlsConfig noRole = server();
  noRole.Role = "";
  TlsConfig badPeer = client();
  badPeer.VerifyPeer = "yes";
  TlsConfig badHost = client();
  badHost.VerifyHost = "on";
  TlsConfig badProtocols = client();
  // The digits are followed by a letter: a value has to be a number as a whole, not merely begin
  // with one.
  badProtocols.Protocols = "48x";
  TlsConfig badRole = server();
  badRole.Role = "server";
  const Case cases[] = {
      {"server role on a client", serverRole, false, "SSL configuration is not a client configuration."},
      {"client role on a listener", clientRole, true, "SSL configuration is not a server configuration."},
      {"no role on a listener", noRole, true, "SSL configuration is not a server configuration."},
      {"VerifyPeer not a number", badPeer, false, "SSL configuration value of VerifyPeer is not a number: 'yes'."},
      {"VerifyHost not a number", badHost, false, "SSL configuration value of VerifyHost is not a number: 'on'."},
      {"Protocols not a number", badProtocols, false, "SSL configuration value of Protocols is not a number"},
      {"Role not a number", badRole, true, "SSL configuration value of Role is not a number: 'server'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VORNconnectSSLconfig record = c.config.record();
    VORNconnectHandle* handle =
        c.listen ? VORNconnectListen("127.0.0.1", "0", 11, &record, 5)
                 : VORNconnectToHostPort("127.0.0.1", listenerPort(listener_).c_str(), nullptr, 11, &record);
    // Wrong roles and malformed numbers are refused at once with code 22 and no handle, unlike
    // unusable versions or missing key files, which show on first use.
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(errorText().rfind(c.text, 0), 0u) << errorText();
    EXPECT_EQ(VORNconnectGetErrorCode(nullptr), 22);
  }
}

// Counts occurrences that do not overlap, moving on by the length of part: "aa" is found twice in
// "aaaa". part must not be empty, or the search would stay in place and not end.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The OpenSSL context a client connection was set up with.
SSL_CTX* contextOf(VORNconnectHandle* handle) {
  // Runs the set-up itself, so callers need no send first. A missing handle and a failed set-up
  // both give null, which callers check before comparing contexts.
  if (handle == nullptr || handle->ssl == nullptr || vornconnect::SSLconfig(handle->ssl) != 0) return nullptr;
  return SSL_get_SSL_CTX(handle->ssl->sslConn);
}

TEST_F(VornconnectTlsSetup, ClientConnectionsOfOneConfigurationShareItsContext) {
  // Two records of the same content, from different texts.
  const TlsConfig first = client();
  const TlsConfig same = client();
  VORNconnectHandle* a = connect(first);
  VORNconnectHandle* b = connect(same);
  SSL_CTX* shared = contextOf(a);
  ASSERT_NE(shared, nullptr);
  // The same pointer from two separately built configurations shows that contexts are matched by
  // content.
  EXPECT_EQ(contextOf(b), shared);
  // The context outlives the connections that used it, and serves the next one.
  VORNconnectClose(a);
  VORNconnectClose(b);
  VORNconnectHandle* c = connect(first);
  EXPECT_EQ(contextOf(c), shared);
  // Any other field makes another context.
  TlsConfig deeper = client();
  deeper.VerifyDepth = "4";
  VORNconnectHandle* d = connect(deeper);
  SSL_CTX* other = contextOf(d);
  // Needed beside the next check, because a null from a failed set-up would also differ from
  // shared.
  EXPECT_NE(other, nullptr);
  EXPECT_NE(other, shared);
  VORNconnectClose(c);
  VORNconnectClose(d);
}

TEST_F(VornconnectTlsSetup, WhileTracingEachConnectionSetsUpAndTracesItsOwnContext) {
  // Capturing the trace is what changes the outcome: the same pair of connections shares one
  // context in the test before.
  TraceCapture trace(1);
  const TlsConfig config = client();
  VORNconnectHandle* a = connect(config);
  VORNconnectHandle* b = connect(config);
  SSL_CTX* first = contextOf(a);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(contextOf(b), first);
  VORNconnectClose(a);
  VORNconnectClose(b);
  // One line for each of the two connections. A shared context would have been set up once and
  // would have left the second connection's trace without it.
  EXPECT_EQ(count(trace.text(), "\r\nTrusted certificate file: " + certs().ca()), 2u) << trace.text();
}

TEST_F(VornconnectTls, AChangedTrustFileIsReadAgain) {
  // A shared context must not keep trusting what the file no longer says, nor keep
  // refusing what it now trusts.
  TempDir dir;
  TlsConfig config = client();
  // The file's path stays the same for the whole test and only its content changes, so neither the
  // path nor the configuration can tell the library to reload it.
  config.CAfile = dir.write("trusted.pem", readFile(certs().otherCa()));
  EXPECT_FALSE(run(server(), config).client.ok()) << "the wrong CA is trusted";
  // The repeat meets whatever the first run left for reuse, so the refusal has to hold for a
  // reused context as well.
  EXPECT_FALSE(run(server(), config).client.ok()) << "the wrong CA is trusted";
  dir.write("trusted.pem", readFile(certs().ca()));
  EXPECT_TRUE(run(server(), config).client.ok()) << "the file's new CA is not trusted";
  // Going back to the first content checks the dangerous direction, where a context that accepted
  // the server must not outlive the trust it was built on.
  dir.write("trusted.pem", readFile(certs().otherCa()));
  EXPECT_FALSE(run(server(), config).client.ok()) << "the file's old CA is still trusted";
}

TEST_F(VornconnectTls, TraceShowsTheEntriesAndNoSecret) {
  TraceCapture trace(1);
  // The secrets are distinctive texts, so finding one in the trace cannot be a coincidence.
  const std::string accountPassword = "hunter2-account-secret";
  const std::string login = "LOGIN-SECRET-BYTES-0123";
  const std::string visible = "visible-data-0123";
  const std::string passphraseHeader = "PASSPHRASE-HDR";

  // TLS with an encrypted key and its password, on both sides of the trace.
  TlsConfig s = server();
  s.KeyFile = certs().serverEncryptedKey();
  s.Password = vorn_test::TestCertificates::PASSPHRASE;
  TlsConfig k = client();
  k.Password = vorn_test::TestCertificates::PASSPHRASE;
  EXPECT_TRUE(run(s, k).client.ok());

  // A plain login: the account password is an argument, the login bytes are
  // sent and the server's passphrase header received unmarked for dumping.
  VORNconnectHandle* listener = VORNconnectListen("127.0.0.1", "0", 0, nullptr, 5);
  ASSERT_NE(listener, nullptr);
  {
    ServerThread thread(listener, [&](VORNconnectHandle* connection) {
      // Large enough for both messages together and reused for each receive; the contents are not
      // looked at, since only the trace matters.
      std::string in(login.size() + visible.size(), '\0');
      struct timeval limit = seconds(5);
      // The receiving end needs the mode too: both ends run in this process, and an unmarked
      // receive would dump the bytes that the sender kept out.
      VORNconnectSetMode(connection, VORNCONNECT_MODE_NO_DUMP);
      VORNconnectRecv(connection, in.data(), static_cast<int>(login.size()), &limit);
      VORNconnectSetMode(connection, 0);
      VORNconnectRecv(connection, in.data(), static_cast<int>(visible.size()), &limit);
      VORNconnectSetMode(connection, VORNCONNECT_MODE_NO_DUMP);
      VORNconnectSend(connection, passphraseHeader.data(), static_cast<int>(passphraseHeader.size()), &limit);
    });
    struct timeval limit = seconds(5);
    VORNconnectHandle* handle = VORNconnectLoginToHostPort("127.0.0.1", listenerPort(listener).c_str(), &limit, 0,
                                                           "someone", accountPassword.c_str(), nullptr, nullptr);
    ASSERT_NE(handle, nullptr);
    VORNconnectSetMode(handle, VORNCONNECT_MODE_NO_DUMP);
    EXPECT_EQ(VORNconnectSend(handle, login.data(), static_cast<int>(login.size()), &limit), 1);
    // Clearing the mode lets the next send be dumped, which the checks at the end need as their
    // counterexample.
    VORNconnectSetMode(handle, 0);
    EXPECT_EQ(VORNconnectSend(handle, visible.data(), static_cast<int>(visible.size()), &limit), 1);
    VORNconnectSetMode(handle, VORNCONNECT_MODE_NO_DUMP);
    // Exactly the 14 characters of passphraseHeader, so the receive is complete without waiting
    // for more.
    char header[14];
    EXPECT_EQ(VORNconnectRecv(handle, header, sizeof header, &limit), 0);
    VORNconnectClose(handle);
  }
  VORNconnectCloseListener(listener);

  const std::string text = trace.text();
  // Renders the first six bytes the way the trace dumps them: "visible" starts as "76 69 73 69 62
  // 6c ". The argument must have at least six characters, and the cast keeps high bytes from being
  // printed as negative numbers.
  auto hex = [](const std::string& bytes) {
    std::string out;
    char group[8];
    for (size_t i = 0; i < 6; ++i) {
      std::snprintf(group, sizeof group, "%2x ", static_cast<unsigned char>(bytes[i]));
      out += group;
    }
    return out;
  };
  for (const std::string& secret : {accountPassword, login, passphraseHeader,
                                    std::string(vorn_test::TestCertificates::PASSPHRASE)}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(text.find(secret), std::string::npos);
    // The first ten characters are searched for as well, so a secret that was shortened or split
    // over dump lines would still be found.
    EXPECT_EQ(text.find(secret.substr(0, 10)), std::string::npos);
    EXPECT_EQ(text.find(hex(secret)), std::string::npos);
  }
  // What the trace does show.
  EXPECT_NE(text.find("VORNconnectLoginToHostPort(127.0.0.1,"), std::string::npos);
  // The user name is shown, but the password is reduced to "present", which tells a reader that
  // one was given and nothing more.
  EXPECT_NE(text.find(",0,someone,present,no authority,no principal)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("VORNconnectSSLconfig Structure = {Protocols=48, TLSMinVersion=\"(NULL)\""), std::string::npos);
  EXPECT_NE(text.find("Password=present, CertFile="), std::string::npos);
  EXPECT_NE(text.find("Converted VORNconnectSSLconfig = {Role=1, Protocols=48, "), std::string::npos);
  EXPECT_NE(text.find("\r\nSetting private key file encryption password"), std::string::npos);
  EXPECT_NE(text.find("VORNconnectSend("), std::string::npos);
  // Also proves that hex() matches the dump's format; without a hit here, the missing hex of the
  // secrets above would mean nothing.
  EXPECT_NE(text.find(hex(visible)), std::string::npos) << "the unmarked send is dumped";
  // Fifteen of the seventeen characters, so the match does not depend on the whole text standing
  // in one piece.
  EXPECT_NE(text.find("visible-data-01"), std::string::npos);
  EXPECT_NE(text.find("VORNconnectListen(127.0.0.1,0,11,VORNconnectSSLconfig Structure)\n"), std::string::npos);
  EXPECT_NE(text.find("VORNconnectAccept("), std::string::npos);
}

}  // namespace
