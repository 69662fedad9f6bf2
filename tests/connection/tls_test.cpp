// Login over TLS: level 11 from an exported XML configuration, level 10 from a named
// configuration of the secure connection library's file, and a failed handshake.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "CertificateTest.h"
#include "ConnectionTestSupport.h"
#include "Device.h"
#include "SecureSocket.h"
#include "TlsExport.h"

using namespace connection_test;
using karvo::CoreException;
using karvo::SecureSocket;

namespace {

// GoogleTest builds a new fixture for each test, so every test has its own folder and its own
// server that presents the test certificate.
class TlsLogin : public vorn_test::CertificateTest {
protected:
    void SetUp() override {
        server = std::make_unique<VornTestServer>(std::vector<std::string>{
            "--tls-cert", certs().serverCert(), "--tls-key", certs().serverKey(), "--server-dir", folder.dir()});
    }
    // The variable belongs to the process, so one left set would reach the tests that run later.
    // Removing it when it was never set does no harm.
    void TearDown() override { unsetenv("TQR_SSLconfigurations"); }

    // Returns the path of the written export, which the tests pass as the ssl argument. The file
    // name is fixed, so a second call in the same test would replace the first export.
    std::wstring clientExport(const std::string& ca) {
        return widen(folder.write("client.xml", transport_test::TlsExport::client(ca).text()));
    }
    // Gives -1 when the socket is no SecureSocket. Call it only on a logged-in connection: after a
    // failed login getDevice() is null.
    int levelOf(karvo::Connection& c) {
        auto* socket = dynamic_cast<SecureSocket*>(c.getDevice()->getSocket());
        return socket == nullptr ? -1 : socket->getSecurityLevel();
    }

    TempFolder folder;
    std::unique_ptr<VornTestServer> server;
};

} // namespace

TEST_F(TlsLogin, ExportedConfigurationGivesLevel11) {
    // Kept in a variable because the pointer from c_str() is valid only while the string lives.
    std::wstring config = clientExport(certs().ca());
    ConnectionRef c;
    Login login = loginTo(*server);
    login.ssl = config.c_str();
    login.sharedMemory = true;  // never with TLS
    login.logFile = L"+" + widen(folder.path("trace.log"));
    login.into(*c);
    EXPECT_EQ(levelOf(*c), SecureSocket::SECURITY_LEVEL_TLS_CONFIG);
    EXPECT_EQ(c->parameters.sslConfig, config);
    // The request for shared memory was made above, yet it is cleared in the parameters, and the
    // server reports the same "/null" as for a login that never asked.
    EXPECT_FALSE(c->parameters.sharedMemory);
    EXPECT_FALSE(c->isUsingSharedMemory());
    auto facts = loginFacts(*c);
    EXPECT_EQ(facts["shm"], "/null");
    EXPECT_EQ(facts["user-item"], "text8");
    c->commit();
    c->disconnect();
    std::string trace = folder.read("trace.log");
    EXPECT_NE(trace.find(">>>>>>> Secure Socket Established"), std::string::npos);
    EXPECT_NE(trace.find("Action: "), std::string::npos);
    EXPECT_EQ(server->violations(), 0u) << server->errorText();
}

TEST_F(TlsLogin, NamedConfigurationGivesLevel10) {
    // The section name in brackets must equal the text given as login.ssl below, since that is how
    // the configuration is found.
    std::string ini =
        folder.write("ssl.ini", "[Vorn Test]\nProtocols=48\nCAfile=" + certs().ca() + "\nVerifyPeer=1\n");
    setenv("TQR_SSLconfigurations", ini.c_str(), 1);
    ConnectionRef c;
    Login login = loginTo(*server);
    login.ssl = L"Vorn Test";
    login.into(*c);
    EXPECT_EQ(levelOf(*c), SecureSocket::SECURITY_LEVEL_TLS_NAMED);
    EXPECT_EQ(c->parameters.sslConfig, L"Vorn Test");
    EXPECT_EQ(callInt(*c, "%Test.Server", "JobNumber"), 1000);
    c->disconnect();
}

TEST_F(TlsLogin, TcpArgumentMeansNoTls) {
    // The fixture's server was started with a certificate, so this login needs a second one
    // without TLS options.
    VornTestServer plain;
    ConnectionRef c;
    Login login = loginTo(plain);
    login.ssl = L"tcp";
    login.logFile = L"+" + widen(folder.path("plain.log"));
    login.into(*c);
    EXPECT_EQ(levelOf(*c), SecureSocket::SECURITY_LEVEL_NONE);
    EXPECT_EQ(c->parameters.sslConfig, L"");
    c->disconnect();
    EXPECT_EQ(folder.read("plain.log").find("Secure Socket Established"), std::string::npos);
}

TEST_F(TlsLogin, FailedHandshakeIsAConnectFailureAndLeavesNothingOpen) {
    // The client trusts a different authority from the one used in the level 11 test, so it cannot
    // verify the server's certificate.
    std::wstring untrusting = clientExport(certs().otherCa());
    ConnectionRef c;
    Login login = loginTo(*server);
    login.ssl = untrusting.c_str();
    CoreException e = thrown([&] { login.into(*c); });
    EXPECT_EQ(e.code(), karvo::ERROR_LINK_CONNECT_FAILED);
    EXPECT_NE(details(e).find(L"<SSL Error>"), std::wstring::npos) << narrow(e.wwhat());
    EXPECT_TRUE(c->isClosed());
    EXPECT_EQ(c->getDevice(), nullptr);
    // A configuration file that does not exist is no export: it goes to the library by name.
    std::wstring missing = widen(folder.path("missing.xml"));
    // The same connection and login are used again, which also shows that a failed attempt does
    // not block the next one.
    login.ssl = missing.c_str();
    EXPECT_EQ(thrown([&] { login.into(*c); }).code(), karvo::ERROR_LINK_CONNECT_FAILED);
    EXPECT_TRUE(c->isClosed());
}
