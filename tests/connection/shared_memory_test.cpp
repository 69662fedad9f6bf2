// The shared-memory channel: the switch after a login on this machine, and the embedded
// form, which attaches over the channel without handshake or login. Both go through our
// channel library (tolvshm) installed in a server folder's bin/.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "ConnectionTestSupport.h"
#include "Device.h"

using namespace connection_test;
using karvo::Connection;
using karvo::CoreException;

namespace {

// One server folder for the whole program: the channel library is loaded once per process,
// and $TOLVSHM_DIR makes it and the server agree on the channel folder.
const TempFolder& serverFolder() {
    // The lambda runs on the first call only. Tests pass serverFolder().dir() as a constructor
    // argument, so the library is installed and the variable is set before the server's
    // constructor starts. The pointer is never deleted, so the reference returned stays valid
    // until the process ends.
    static TempFolder* folder = [] {
        auto* f = new TempFolder();
        std::filesystem::create_directories(f->path("shm"));
        vorn_test::installSharedMemoryLibrary(*f, TOLVSHM_LIBRARY);
        // The final 1 overwrites a value inherited from the caller's environment, which would
        // otherwise name some other channel folder.
        setenv("TOLVSHM_DIR", f->path("shm").c_str(), 1);
        return f;
    }();
    return *folder;
}

// Shared by the whole program, so a test that compares exact counts sets it to zero before it
// connects.
std::atomic<int> routineCalls{0};
void embeddingRoutine() { ++routineCalls; }

// Builds the attach text of five fields parted by bars: the routine's address as a decimal number,
// the job, the server folder, then major and minor version. Job 7400 gives
// "address|7400|folder|2024|1", and the attach test expects these values back in the connection's
// information. The address has a meaning only inside this process.
std::wstring embeddedNamespace(int job) {
    return std::to_wstring(reinterpret_cast<intptr_t>(&embeddingRoutine)) + L"|" + std::to_wstring(job) + L"|" +
           widen(serverFolder().dir()) + L"|2024|1";
}

// Polls the server's error text up to 300 times, 10 ms apart, so it gives up with false after
// about 3 seconds. A single look could come before the server has written its closing line.
bool waitForNoSession(const VornTestServer& server, const std::string& text) {
    for (int i = 0; i < 300; ++i) {
        if (server.errorText().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

TEST(SharedMemorySwitch, LocalLoginMovesToTheChannel) {
    VornTestServer server({"--server-dir", serverFolder().dir(), "--job", "6200", "--verbose"});
    ConnectionRef c;
    Login login = loginTo(server);
    login.sharedMemory = true;
    login.into(*c);
    EXPECT_TRUE(c->isUsingSharedMemory());
    EXPECT_TRUE(c->parameters.sharedMemory);
    EXPECT_EQ(c->getDevice()->getHost(), L"localhost");
    auto facts = loginFacts(*c);
    EXPECT_NE(server.errorText().find("moved to the shared-memory channel"), std::string::npos);
    // This login gave no SHM host, so the fields after SHM are empty. When the host itself is an
    // SHM text, as in the next test, that text stands in front of the slash.
    EXPECT_EQ(facts["shm"], "SHM|||||/text8");
    EXPECT_EQ(callInt(*c, "%Test.Server", "JobNumber"), 6200);
    c->commit();
    c->disconnect();
    // Waiting for the close first lets the violation count below cover the disconnect as well.
    EXPECT_TRUE(waitForNoSession(server, "closed: disconnect"));
    EXPECT_EQ(server.violations(), 0u) << server.errorText();
}

TEST(SharedMemorySwitch, ShmHostIsReachedOnLoopbackAndNamesTheChannel) {
    VornTestServer server({"--server-dir", serverFolder().dir(), "--job", "6300"});
    ConnectionRef c;
    Login login = loginTo(server);
    // Only the host is replaced, and the text holds no network address. The parameters must still
    // keep it unchanged after the login.
    login.host = L"SHM|a|b|chan|c";
    login.sharedMemory = true;
    login.into(*c);
    EXPECT_TRUE(c->isUsingSharedMemory());
    EXPECT_EQ(c->parameters.host, L"SHM|a|b|chan|c");
    EXPECT_EQ(loginFacts(*c)["shm"], "SHM|a|b|chan|c/text8");
    c->disconnect();
}

TEST(SharedMemorySwitch, NotAskedForMeansTheSocketStays) {
    VornTestServer server({"--server-dir", serverFolder().dir(), "--job", "6400"});
    ConnectionRef c;
    loginTo(server).into(*c);
    EXPECT_FALSE(c->isUsingSharedMemory());
    EXPECT_FALSE(c->parameters.sharedMemory);
    EXPECT_EQ(loginFacts(*c)["shm"], "/null");
    EXPECT_EQ(c->getDevice()->getHost(), server.whost());
}

TEST(Embedded, AttachesWithoutHandshakeOrLogin) {
    VornTestServer server({"--server-dir", serverFolder().dir(), "--embedded-job", "7400", "--verbose"});
    ConnectionRef c;
    routineCalls = 0;
    // The namespace argument carries the attach text, while port, user and password stay empty or
    // zero. The values false, 2 and "1" come back below as autoCommit, isolationLevel and
    // featureOptions.
    c->connect(L"EMB|", 0, embeddedNamespace(7400), L"", L"", 5, false, L"", nullptr, false, 2, L"1");
    EXPECT_TRUE(c->connected);
    EXPECT_FALSE(c->isClosed());
    EXPECT_TRUE(c->isUsingSharedMemory());
    EXPECT_EQ(c->parameters.host, L"SHM|");
    EXPECT_TRUE(c->parameters.sharedMemory);
    EXPECT_EQ(c->parameters.port, 0);
    EXPECT_FALSE(c->parameters.autoCommit);
    EXPECT_EQ(c->parameters.isolationLevel, 2);
    EXPECT_EQ(c->parameters.featureOptions, 1);
    // These facts come from the fields of the attach text. They are known before any header is
    // read, as the zero routine calls below show.
    EXPECT_EQ(c->information.jobNumber, L"7400");
    EXPECT_EQ(c->jobNumberValue, 7400);
    EXPECT_EQ(c->information.serverDirectory, widen(serverFolder().dir()));
    EXPECT_EQ(c->information.majorVersion, 2024);
    EXPECT_EQ(c->information.minorVersion, 1);
    EXPECT_EQ(c->information.delimitedIdentifiers, 1);
    EXPECT_FALSE(c->xdbcInitialized);
    EXPECT_EQ(c->sequenceNumber, -1);
    EXPECT_EQ(c->getMaximumStreamSize(true), 1048562);
    EXPECT_EQ(c->getMaximumStreamSize(false), 262140);
    EXPECT_EQ(c->toString(), L"Not connected yet.");
    EXPECT_EQ(routineCalls.load(), 0);

    // The first use runs "GI" once; the routine runs before every header read.
    c->check_xdbc_initialization();
    EXPECT_TRUE(c->xdbcInitialized);
    // The first use moves the number by two, from -1 to 1.
    EXPECT_EQ(c->sequenceNumber, 1);
    EXPECT_EQ(c->information.serverVersion, L"VORN Server for Debian (x86-64) Version 2024.1.0 (Build 100)");
    EXPECT_EQ(c->parameters.isolationLevel, 2);
    // A repeated call must send nothing: the sequence number stays at 1 and the routine count does
    // not grow.
    c->check_xdbc_initialization();
    EXPECT_EQ(c->sequenceNumber, 1);
    EXPECT_EQ(routineCalls.load(), 1);
    EXPECT_EQ(callInt(*c, "%Test.Server", "JobNumber"), 7400);
    EXPECT_EQ(callInt(*c, "%Test.Server", "AutoCommit"), 0);
    c->rollback();
    // One call from the initialization, one for each of the two callInt lines and one for the
    // rollback: 1 + 2 + 1 = 4.
    EXPECT_EQ(routineCalls.load(), 4);
    c->disconnect();
    EXPECT_TRUE(c->isClosed());
    EXPECT_TRUE(waitForNoSession(server, "closed: disconnect"));
    EXPECT_EQ(server.violations(), 0u) << server.errorText();
}

TEST(Embedded, NamedChannel) {
    VornTestServer server(
        {"--server-dir", serverFolder().dir(), "--embedded-job", "7401", "--embedded-name", "vorn"});
    ConnectionRef c;
    // The fourth field of the host, vorn, matches the server's --embedded-name. In the stored
    // parameters only the EMB prefix turns into SHM; the other fields stay.
    c->connect(L"EMB|x|y|vorn|z", 0, embeddedNamespace(7401), L"", L"", 5, false, L"", nullptr, true, 0, L"");
    EXPECT_TRUE(c->connected);
    EXPECT_EQ(c->parameters.host, L"SHM|x|y|vorn|z");
    EXPECT_EQ(callInt(*c, "%Test.Server", "JobNumber"), 7401);
}

TEST(Embedded, BadAttachTextsChangeNothing) {
    // One connection goes through all four failing calls, so the checks at the end cover whatever
    // any of them might have left behind.
    ConnectionRef c;
    std::wstring ns = embeddedNamespace(7402);
    // The attach text is well formed here, so the TLS argument alone causes the error. Even "tcp",
    // which a network login takes as no TLS, is refused.
    CoreException tls = thrown([&] { c->connect(L"EMB|", 0, ns, L"", L"", 5, false, L"", L"tcp", true, 0, L""); });
    EXPECT_EQ(tls.code(), karvo::ERROR_ARG_BAD);
    EXPECT_EQ(details(tls), L"SSL configuration not allowed with embedded connection.");
    CoreException fields = thrown([&] { c->connect(L"EMB|", 0, L"1|2|3|4", L"", L"", 5, false, L"", nullptr, true, 0, L""); });
    EXPECT_EQ(fields.code(), karvo::ERROR_ARG_BAD);
    // Five fields pass the count, but x is no number for the routine's address. That surfaces as
    // std::invalid_argument and not as a CoreException; "four" as the major version does the same
    // below.
    EXPECT_THROW(c->connect(L"EMB|", 0, L"x|2|dir|4|5", L"", L"", 5, false, L"", nullptr, true, 0, L""),
                 std::invalid_argument);
    EXPECT_THROW(c->connect(L"EMB|", 0, L"1|2|dir|four|5", L"", L"", 5, false, L"", nullptr, true, 0, L""),
                 std::invalid_argument);
    EXPECT_EQ(c->parameters.host, L"");
    EXPECT_EQ(c->inStream, nullptr);
    EXPECT_EQ(c->embeddedCallback, nullptr);
    EXPECT_EQ(c->information.jobNumber, L"-1");
    EXPECT_TRUE(c->isClosed());
}

TEST(Embedded, AttachAfterANetworkLoginKeepsNoFactsOfTheEarlierServer) {
    // An 8-bit server with compact doubles first.
    VornTestServer network({"--locale", "37", "--compact-double"});
    VornTestServer server({"--server-dir", serverFolder().dir(), "--embedded-job", "7403"});
    ConnectionRef c;
    loginTo(network).into(*c);
    ASSERT_TRUE(c->xdbcInitialized);
    // The facts of the earlier server are not those of the embedding one.
    c->connect(L"EMB|", 0, embeddedNamespace(7403), L"", L"", 5, false, L"", nullptr, true, 1, L"");
    ASSERT_TRUE(c->connected);
    EXPECT_FALSE(c->xdbcInitialized);
    // Compared relative to the present value, so the test does not depend on the number the
    // earlier login left. The step of two is the same as on a fresh connection.
    int before = c->sequenceNumber;
    c->check_xdbc_initialization();
    EXPECT_EQ(c->sequenceNumber, before + 2);
    EXPECT_TRUE(c->xdbcInitialized);
    EXPECT_EQ(c->information.jobNumber, L"7403");
    EXPECT_EQ(callInt(*c, "%Test.Server", "JobNumber"), 7403);
    // Text goes as the embedding server reads it, not in the earlier server's character set.
    EXPECT_EQ(c->information.locale, karvo::LOCALE_UNICODE);
    EXPECT_FALSE(c->information.compactDouble);
    // Latin-1 has no U+0416, so this text would not survive a trip through such an 8-bit set.
    EXPECT_EQ(callText(*c, "%Test.Server", "Echo", {L"\u0416\u00e9"}), L"\u0416\u00e9");
    c->disconnect();
    EXPECT_EQ(server.violations(), 0u) << server.errorText();
}
