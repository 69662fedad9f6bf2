// The gateway without a server: the thread's context slots and their references, and a
// session on a scripted socket, where the peer's address can be any.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "Connection.h"
#include "Gateway.h"
#include "GatewayContext.h"
#include "LogFileStream.h"
#include "ObjectHost.h"
#include "Socket.h"
#include "TestSupport.h"

using karvo::Connection;
using karvo::GatewayContext;

// Each slot owns one reference besides the creator's. The counts run 2 after the first set, 2 when
// null swaps the connection out, 1 after the decrement, 2 with the output slot filled, 3 with both
// filled, and 1 again after cleanup(). A caller that ignores a non-null return of set_connection
// leaks that reference.
TEST(GatewayContext, EachThreadHoldsItsOwnReferences) {
    // This goes first because the getters throw only while the thread has no connection set.
    for (auto getter : {&GatewayContext::get_connection, &GatewayContext::get_output_connection}) {
        karvo::CoreException e = vorn_test::thrown([&] { getter(); });
        EXPECT_EQ(e.code(), 1047);
        EXPECT_EQ(vorn_test::details(e), L"Gateway Context does not exist");
    }
    Connection* c = Connection::createConnection();
    EXPECT_EQ(GatewayContext::set_connection(c), nullptr);
    EXPECT_EQ(c->get_reference_count(), 2);
    // The previous connection comes back with the slot's reference, now the caller's.
    EXPECT_EQ(GatewayContext::set_connection(nullptr), c);
    EXPECT_EQ(c->get_reference_count(), 2);
    c->decrement_reference_count();
    GatewayContext::set_output_connection(c);
    // Setting the connection the slot already holds must leave the count unchanged: the new
    // reference is balanced by giving back the old one.
    GatewayContext::set_output_connection(c);
    EXPECT_EQ(c->get_reference_count(), 2);
    GatewayContext::set_connection(c);
    EXPECT_EQ(c->get_reference_count(), 3);
    // Another thread sees slots of its own, and gives back what they hold when it ends.
    std::thread([c] {
        EXPECT_EQ(GatewayContext::current(), nullptr);
        // The two slots of this thread raise the count from 3 to 5. After the join it must be 3
        // again, although the lambda itself releases nothing.
        GatewayContext::set_connection(c);
        GatewayContext::set_output_connection(c);
    }).join();
    EXPECT_EQ(c->get_reference_count(), 3);
    GatewayContext::cleanup();
    EXPECT_EQ(GatewayContext::current(), nullptr);
    EXPECT_EQ(GatewayContext::output(), nullptr);
    EXPECT_EQ(c->get_reference_count(), 1);
    // This gives back the creator's reference, the last one, so c must not be used afterwards.
    c->decrement_reference_count();
}

namespace {

// A socket that delivers the given bytes, collects what is sent, and names any peer.
class ScriptedSocket : public karvo::Socket {
public:
    // Inside the parentheses the names mean the parameters, not the members they initialize.
    ScriptedSocket(std::string input, std::wstring peer) : input(std::move(input)), peer(std::move(peer)) {}
    int connect(timeval const*) override { return 0; }
    // A read is all or nothing: when fewer than length bytes are left, none are consumed and the
    // peer counts as closed. Since at never passes input.size(), the subtraction cannot wrap.
    int receive(unsigned char* buffer, size_t length, timeval const*) override {
        if (input.size() - at < length) return karvo::SOCKET_PEER_CLOSED;
        std::memcpy(buffer, input.data() + at, length);
        at += length;
        return 0;
    }
    int send(unsigned char const* buffer, size_t length, timeval const*) override {
        sent->append(reinterpret_cast<char const*>(buffer), length);
        return 0;
    }
    void close() override {}
    int listen(int) override { return 0; }
    int accept(Socket**, timeval const*) override { return 0; }
    std::wstring getErrorMessage() override { return L"scripted"; }
    std::wstring getHost() override { return L""; }
    int getPort() override { return 0; }
    std::wstring getPeerAddress() override { return peer; }

    // Shared so that a test can keep its own handle and read the replies without touching the
    // socket after the session.
    std::shared_ptr<std::string> sent = std::make_shared<std::string>();

private:
    std::string input;
    size_t at = 0;
    std::wstring peer;
};

// The header has 14 bytes: body length at 0, sequence at 4, four zero bytes at 8 and the two
// letters at 12. The length leaves out the header, so an empty body gives 0. Both numbers are
// copied in the machine's own byte order.
std::string message(char const letters[2], int sequence, std::string const& body) {
    std::string m(14, '\0');
    uint32_t length = static_cast<uint32_t>(body.size());
    std::memcpy(&m[0], &length, 4);
    std::memcpy(&m[4], &sequence, 4);
    m[12] = letters[0];
    m[13] = letters[1];
    return m + body;
}

// The length byte counts itself and the type byte, so "USER" becomes 06 01 55 53 45 52. This
// one-byte form holds at most 253 characters.
std::string text8(std::string const& s) { return std::string(1, static_cast<char>(s.size() + 2)) + "\x01" + s; }

// A "Y0" that names a server directory, then "Y4".
std::string connectThenDisconnect(std::string const& directory) {
    // The items are the integers 0 and 1, three texts, the integers 0, 1, 0 and 69, and last the
    // directory.
    std::string y0 = std::string("\x02\x04", 2) + "\x03\x04\x01" + text8("Unicode") + text8("1000") + text8("USER") +
                     std::string("\x02\x04", 2) + "\x03\x04\x01" + std::string("\x02\x04", 2) + "\x03\x04\x45" +
                     text8(directory);
    return message("Y0", 2, y0) + message("Y4", 4, "");
}

// The log of one scripted session.
std::string sessionLog(std::wstring const& peer, std::string const& directory) {
    vorn_test::TempFolder folder;
    vorn_test::ObjectHost host;
    karvo::LogFileStream log;
    log.setLogFile(vorn_test::widen(folder.path("gateway.log")));
    auto* socket = new ScriptedSocket(connectThenDisconnect(directory), peer);
    // Taken before the gateway gets the socket, which is not used directly after that.
    std::shared_ptr<std::string> sent = socket->sent;
    {
        // The inner scope destroys the gateway, which was given the log's address, before the log
        // is closed and read.
        karvo::Gateway gateway(nullptr, socket, &log, nullptr);
        gateway.serveNewClient();
    }
    log.closeLogFile();
    // Both requests were answered: "Y0" with shared memory wanted, then "Y4".
    EXPECT_NE(sent->find("Y0"), std::string::npos);
    EXPECT_NE(sent->find("Y4"), std::string::npos);
    return folder.read("gateway.log");
}

} // namespace

TEST(GatewaySession, SharedMemoryOnlyFromAFolderNoOtherUserCanChange) {
    vorn_test::TempFolder server;
    vorn_test::installSharedMemoryLibrary(server, TOLVSHM_LIBRARY);
    // The added bit joins the existing permissions. The peer is local here, so the file's
    // permissions are what stops the load.
    std::filesystem::permissions(server.path("bin/libtolvshm.so"), std::filesystem::perms::group_write,
                                 std::filesystem::perm_options::add);
    std::string log = sessionLog(L"127.0.0.1", server.dir());
    EXPECT_NE(log.find("is not loaded: " + server.path("bin/libtolvshm.so") + " can be written by others"),
              std::string::npos)
        << log;
}

// Both sessions name the same missing directory and differ only in the peer. The remote one must
// be refused before the path is used, hence no trace of it in the log; the local one gets past
// that check and fails at loading, which is logged in other words.
TEST(GatewaySession, SharedMemoryOnlyForAServerOnThisMachine) {
    const std::string directory = "/nonexistent/vorn-server";
    std::string remote = sessionLog(L"192.0.2.7", directory);
    EXPECT_NE(remote.find("Shared memory refused: the server is not on this machine"), std::string::npos) << remote;
    EXPECT_EQ(remote.find("/nonexistent/vorn-server"), std::string::npos) << "nothing was loaded from there";
    std::string local = sessionLog(L"127.0.0.1", directory);
    EXPECT_NE(local.find("Shared memory not established"), std::string::npos) << local;
    EXPECT_EQ(local.find("Shared memory refused"), std::string::npos) << local;
}
