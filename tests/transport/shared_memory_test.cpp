/*
 * Moves a device onto a shared-memory channel served by a test server and checks transfers,
 * failures and the loading of the library behind it. The server names a folder, the library is
 * loaded from its bin folder, and the channel is found by a number with an optional name. Once the
 * switch succeeds, the device sends and receives as it would over the network; if it fails, the
 * device keeps the socket it had. The loader tests run in child processes because the loaded
 * library stays for the life of a process, and they report through the exit code.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "CoreException.h"
#include "Device.h"
#include "SharedMemorySocket.h"
#include "TransportTestSupport.h"

using karvo::CoreException;
using karvo::Device;
using karvo::SharedMemorySocket;
using transport_test::details;
using transport_test::recvAll;
using transport_test::sendAll;
using transport_test::SharedMemoryServer;
using transport_test::thrown;

namespace {

// The device takes unsigned bytes while the tests write plain string literals.
const unsigned char* bytes(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

} // namespace

TEST(SharedMemory, DeviceMovesToTheChannelAndReadsShortPiecesWhole) {
    // Without a channel name the file is called by the number alone, here 1234.
    SharedMemoryServer server("1234.sock");
    server.serve([](int fd) {
        char in[4];
        // Ends the server quietly if the client goes away early; the client's own checks then
        // report the failure.
        if (!recvAll(fd, in, 4)) return;
        // The reply in three pieces: each read of the library delivers only what has come.
        sendAll(fd, "po", 2);
        // The pauses make it likely that the pieces arrive apart, so that one read of the library
        // cannot return all five bytes.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sendAll(fd, "ng", 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sendAll(fd, "!", 1);
    });
    Device device(L"SHM|||||", 0, nullptr);  // never connected over the network
    ASSERT_TRUE(device.establishSHMSocket(server.directory(), 1234, L""));
    EXPECT_FALSE(device.isClosed());
    // After the switch the device describes the channel and no longer the host text it was built
    // with.
    EXPECT_EQ(device.getHost(), L"localhost");
    EXPECT_EQ(device.getPort(), 0);
    device.send(bytes("ping"), 4);
    unsigned char reply[5];
    // Must go on reading until all five bytes are there; stopping at the first piece would give
    // only "po".
    device.receive(reply, 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), 5), "pong!");
    server.join();
}

TEST(SharedMemory, NamedChannelOfTheJob) {
    // With a channel name the file is called by name, dash and number: "VORN" and 77 give
    // VORN-77.sock.
    SharedMemoryServer server("VORN-77.sock");
    server.serve([](int fd) {
        char in[2];
        if (recvAll(fd, in, 2)) sendAll(fd, in, 2);
    });
    Device device(L"SHM|||||", 0, nullptr);
    ASSERT_TRUE(device.establishSHMSocket(server.directory(), 77, L"VORN"));
    device.send(bytes("ok"), 2);
    unsigned char b[2];
    device.receive(b, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 2), "ok");
}

TEST(SharedMemory, ServerGoingAwayInsideAReadClosesTheDevice) {
    SharedMemoryServer server("5.sock");
    // Sends two of the eight bytes the client will ask for and then ends.
    server.serve([](int fd) { sendAll(fd, "ab", 2); });
    Device device(L"SHM|||||", 0, nullptr);
    ASSERT_TRUE(device.establishSHMSocket(server.directory(), 5, L""));
    // Waits until the server has finished, so the read below meets the end of the stream after
    // "ab" and not a server that is merely slow.
    server.join();
    unsigned char b[8];
    CoreException e = thrown([&] { device.receive(b, 8); });
    EXPECT_EQ(e.code(), karvo::ERROR_LINK_RECEIVE_FAILED);
    // The end of the channel is reported with the code of a reset connection, although the read
    // itself only ran out of data.
    EXPECT_EQ(details(e), "Error code: " + std::to_string(ECONNRESET) + " Error message: Failed to read from shared memory.");
    EXPECT_TRUE(device.isClosed());
}

TEST(SharedMemory, FailedSwitchLeavesTheDeviceOnItsSocket) {
    SharedMemoryServer server("9.sock");
    transport_test::TcpPeer peer([](int fd) {
        char in[3];
        if (recvAll(fd, in, 3)) sendAll(fd, in, 3);
    });
    // The port is passed as a negative number; the exchange at the end shows that the device still
    // reaches the peer.
    Device device(L"127.0.0.1", -peer.port(), nullptr);
    device.setTimeout(5);
    device.connect();
    // Kept to compare the object itself: a new socket to the same peer would not count as being
    // left alone.
    karvo::Socket* before = device.getSocket();
    // The library refuses the name, so it gives no handle and the connect fails at once.
    EXPECT_FALSE(device.establishSHMSocket(server.directory(), 9, L"no/such"));
    EXPECT_EQ(device.getSocket(), before);
    EXPECT_FALSE(device.isClosed());
    // The peer echoes three bytes, which shows that the old connection still works in both
    // directions after the failed switch.
    device.send(bytes("tcp"), 3);
    unsigned char b[3];
    device.receive(b, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 3), "tcp");
}

TEST(SharedMemory, SocketWithoutHandleAnswersMinusOne) {
    SharedMemoryServer server("3.sock");  // makes sure the library is loaded
    // The socket calls through function pointers that loading fills in, so this comes before any
    // socket is made.
    ASSERT_NE(SharedMemorySocket::loadTOLVshm(server.directory()), nullptr);
    SharedMemorySocket socket(3, L"bad/name", 0);
    unsigned char b[1];
    EXPECT_EQ(socket.connect(nullptr), -1);
    EXPECT_EQ(socket.getErrorMessage(), L"Shared memory not initialized");
    EXPECT_EQ(socket.receive(b, 1, nullptr), -1);
    EXPECT_EQ(socket.send(b, 1, nullptr), -1);
    // Listening and accepting answer 0 even without a handle. A caller of accept must look at the
    // socket pointer, which stays null, and not only at the result.
    EXPECT_EQ(socket.listen(5), 0);
    karvo::Socket* none = nullptr;
    EXPECT_EQ(socket.accept(&none, nullptr), 0);
    EXPECT_EQ(none, nullptr);
}

// The library is loaded at most once per process, so each loader case runs in a process
// of its own (a fresh run of this program).
class SharedMemoryLoader : public ::testing::Test {
protected:
    // The default style forks the running process, and a child would inherit a library loaded by
    // an earlier test. This style starts the program anew for each case.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The server starts without a library, so the first switch fails with a reason naming the file.
// The library is then copied in and the same device tries again. That second success shows that a
// failed load is not remembered.
TEST_F(SharedMemoryLoader, MissingLibraryIsReportedAndTriedAgainLater) {
    // A failed expectation inside the child would not reach the parent, so the child folds its
    // findings into one exit code: 0 if all hold, otherwise 1. The empty pattern accepts any error
    // output.
    EXPECT_EXIT(
        {
            SharedMemoryServer server("4.sock", false);
            Device device(L"SHM|||||", 0, nullptr);
            bool first = device.establishSHMSocket(server.directory(), 4, L"");
            std::wstring reason = SharedMemorySocket::lastLoadError();
            bool named = reason.find(L"libtolvshm.so") != std::wstring::npos && reason.find(L"Cannot open") == 0;
            std::filesystem::copy_file(TOLVSHM_LIBRARY, server.folder().path("bin/libtolvshm.so"));
            vorn_test::keepToOwner(server.folder().path("bin/libtolvshm.so"));
            server.serve([](int) {});
            bool second = device.establishSHMSocket(server.directory(), 4, L"");
            std::exit(!first && named && device.isClosed() == false && second ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The file exists and belongs to its owner alone, so it passes the checks on rights and is turned
// down by the loading itself. The reason then begins with "Cannot load" instead of the "Cannot
// open" of a missing file.
TEST_F(SharedMemoryLoader, LibraryThatDoesNotLoadIsRefused) {
    EXPECT_EXIT(
        {
            SharedMemoryServer server("4.sock", false);
            server.folder().write("bin/libtolvshm.so", "this is not a shared library");
            vorn_test::keepToOwner(server.folder().path("bin/libtolvshm.so"));
            bool refused = !Device(L"SHM|||||", 0, nullptr).establishSHMSocket(server.directory(), 4, L"");
            bool said = SharedMemorySocket::lastLoadError().find(L"Cannot load") == 0;
            std::exit(refused && said && karvo::sm_pfnSharedMemoryRead == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The library loads but does not offer every function. The function pointer must still be null
// afterwards, so that no caller finds a table that is only half filled.
TEST_F(SharedMemoryLoader, LibraryWithoutEveryFunctionIsRefused) {
    EXPECT_EXIT(
        {
            SharedMemoryServer server("4.sock", false);
            std::filesystem::copy_file(TOLVSHM_PARTIAL_LIBRARY, server.folder().path("bin/libtolvshm.so"));
            vorn_test::keepToOwner(server.folder().path("bin/libtolvshm.so"));
            bool refused = SharedMemorySocket::loadTOLVshm(server.directory()) == nullptr;
            bool said = SharedMemorySocket::lastLoadError().find(L"lacks one of its functions") != std::wstring::npos;
            std::exit(refused && said && karvo::sm_pfnSharedMemoryInit == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The server names the folder; a library that someone else could have put there is not
// loaded, and the channel is simply not used.
TEST_F(SharedMemoryLoader, LibraryOthersCouldHaveChangedIsNotLoaded) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        // Only the end of the reason is compared, because the path before it contains a temporary
        // folder that differs on each run.
        const char* reasonEnd;
        std::function<bool(SharedMemoryServer&)> spoil;  // false: the case cannot be set up here
    };
    const Case cases[] = {
        {"library writable by its group", "libtolvshm.so can be written by others",
         [](SharedMemoryServer& s) {
             // Adds one right and keeps the others, so group writing is the only thing that can
             // cause the refusal.
             fs::permissions(s.folder().path("bin/libtolvshm.so"), fs::perms::group_write, fs::perm_options::add);
             return true;
         }},
        {"folder writable by everyone", "/bin can be written by others",
         [](SharedMemoryServer& s) {
             // The library itself is untouched here. Whoever may write to the folder could replace
             // the file, so the folder's rights count as well.
             fs::permissions(s.folder().path("bin"), fs::perms::others_write, fs::perm_options::add);
             return true;
         }},
        {"library of another user", "libtolvshm.so belongs to another user",
         [](SharedMemoryServer& s) {
             // Giving a file away needs root, so for other users this returns false and the case
             // is passed over.
             return ::geteuid() == 0 && ::chown(s.folder().path("bin/libtolvshm.so").c_str(), 65534, 65534) == 0;
         }},
        {"link to a library in a folder writable by everyone", "can be written by others",
         [](SharedMemoryServer& s) {
             std::string open = s.folder().path("open");
             fs::create_directory(open);
             // Set separately because the process's file mask may remove rights from a folder as
             // it is created.
             fs::permissions(open, fs::perms::all);
             fs::rename(s.folder().path("bin/libtolvshm.so"), open + "/libtolvshm.so");
             // The link sits in a proper folder, but its target does not. A check that looked only
             // at the path it was given would miss this.
             fs::create_symlink(open + "/libtolvshm.so", s.folder().path("bin/libtolvshm.so"));
             return true;
         }},
    };
    for (const Case& c : cases) {
        // Adds the case's name to a failure message, since all cases share the same lines.
        SCOPED_TRACE(c.name);
        // A case that could not be set up exits with 0 and so counts as passed. Otherwise the
        // child needs three things: no library, a reason with the expected beginning and end, and
        // a read function that is still null.
        EXPECT_EXIT(
            {
                SharedMemoryServer server("4.sock");
                if (!c.spoil(server)) std::exit(0);
                bool refused = SharedMemorySocket::loadTOLVshm(server.directory()) == nullptr;
                std::wstring reason = SharedMemorySocket::lastLoadError();
                std::wstring end(c.reasonEnd, c.reasonEnd + std::strlen(c.reasonEnd));
                bool said = reason.rfind(L"The shared-memory library ", 0) == 0 &&
                            reason.size() >= end.size() && reason.compare(reason.size() - end.size(), end.size(), end) == 0;
                std::exit(refused && said && karvo::sm_pfnSharedMemoryRead == nullptr ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
    // The same library, left as installed, loads.
    EXPECT_EXIT(
        {
            SharedMemoryServer server("4.sock");
            std::exit(SharedMemorySocket::loadTOLVshm(server.directory()) != nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
