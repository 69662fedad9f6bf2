/*
 * Exercises the C interface of the shared-memory client library against an ordinary Unix stream
 * socket that plays the server. The fixture makes a fresh folder and puts it in TOLVSHM_DIR before
 * a case creates its handle; the library then looks there for a socket file named after the
 * channel. The cases initialize a handle, connect, read or write, and close. The functions report
 * 0 for success and an errno value for failure. Timing cases use a second thread, because connect,
 * write and the server's receive can block.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "tolvshm.h"

namespace {

// A server end of the channel in a temporary folder named by TOLVSHM_DIR.
struct SharedMemoryChannel : ::testing::Test {
    std::string dir;
    // -1 means there is nothing to close. A case that closes the listener itself must put -1 back,
    // or TearDown would close that descriptor number a second time.
    int listener = -1;

    void SetUp() override {
        // mkdtemp writes the generated name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/tolvshm-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("TOLVSHM_DIR", dir.c_str(), 1);
    }
    void TearDown() override {
        if (listener >= 0) close(listener);
        // Closing a Unix socket leaves its file behind, so the folder goes with all its contents.
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        unsetenv("TOLVSHM_DIR");
    }
    // The file name has to be the one the library derives from the channel: "42.sock" for number
    // 42, "ALPHA-7.sock" for name ALPHA with number 7.
    void listenOn(const std::string& file) {
        listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string path = dir + "/" + file;
        std::strcpy(a.sun_path, path.c_str());
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener, 4), 0);
    }
};

} // namespace

TEST_F(SharedMemoryChannel, CarriesBytesBothWaysInPieces) {
    listenOn("42.sock");
    void* handle = nullptr;
    ASSERT_EQ(SharedMemory_Initialize(&handle, 42), 0);
    ASSERT_NE(handle, nullptr);
    int status = 0;
    ASSERT_EQ(SharedMemory_Connect(handle, 0, 12, &status), 0);
    // A Unix stream connect completes once it is queued on the listener, so one thread can connect
    // first and accept afterwards.
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    ASSERT_EQ(SharedMemory_Write(handle, "hello", 5, nullptr), 0);
    char got[8] = {};
    ASSERT_EQ(recv(peer, got, 5, MSG_WAITALL), 5);
    EXPECT_STREQ(got, "hello");

    // The server sends in two pieces; a read may deliver fewer bytes than asked.
    ASSERT_EQ(send(peer, "abc", 3, 0), 3);
    char buffer[16] = {};
    // Going in, count is the room in the buffer; coming out, it is the number of bytes delivered.
    int count = 16;
    ASSERT_EQ(SharedMemory_Read(handle, buffer, &count, nullptr), 0);
    EXPECT_GE(count, 1);
    EXPECT_LE(count, 3);

    // Bytes already sent stay readable after this close, so the loop must still deliver the rest
    // of "abc" before it sees the end.
    close(peer);
    int total = count;
    // If the first read gave 2 bytes, the next asks for 14 and gets 1, and the one after asks for
    // 13 and fails with ECONNRESET.
    for (;;) {
        int want = 16 - total;
        short r = SharedMemory_Read(handle, buffer + total, &want, nullptr);
        if (r != 0) {
            EXPECT_EQ(r, ECONNRESET);  // the server went away
            break;
        }
        total += want;
    }
    EXPECT_EQ(std::string(buffer, total), "abc");
    EXPECT_EQ(SharedMemory_Close(handle), 0);
}

TEST_F(SharedMemoryChannel, NamedChannelsAndBadNames) {
    listenOn("ALPHA-7.sock");
    void* handle = nullptr;
    ASSERT_EQ(SharedMemory_InitializeWithName(&handle, 7, "ALPHA"), 0);
    int status = 0;
    EXPECT_EQ(SharedMemory_Connect(handle, 0, 1, &status), 0);
    SharedMemory_Close(handle);

    // A non-null start value shows that a refused name sets the handle to null and does not just
    // leave it untouched.
    void* bad = reinterpret_cast<void*>(1);
    EXPECT_EQ(SharedMemory_InitializeWithName(&bad, 7, "../etc"), EINVAL);
    EXPECT_EQ(bad, nullptr);
    EXPECT_EQ(SharedMemory_InitializeWithName(&bad, 7, "a/b"), EINVAL);
}

TEST_F(SharedMemoryChannel, ConnectWithoutServerFailsWithStatus) {
    void* handle = nullptr;
    ASSERT_EQ(SharedMemory_Initialize(&handle, 9), 0);
    int status = 0;
    // Nobody listens and the wait is 0, so this fails, with the same code in the result and in
    // status. The handle stays valid: transfers on it report ENOTCONN, and it still has to be
    // closed.
    short r = SharedMemory_Connect(handle, 0, 0, &status);
    EXPECT_NE(r, 0);
    EXPECT_EQ(status, r);
    int count = 4;
    char buffer[4];
    EXPECT_EQ(SharedMemory_Read(handle, buffer, &count, nullptr), ENOTCONN);
    EXPECT_EQ(SharedMemory_Write(handle, "x", 1, nullptr), ENOTCONN);
    SharedMemory_Close(handle);
}

TEST_F(SharedMemoryChannel, ConnectWaitsForALateServer) {
    void* handle = nullptr;
    ASSERT_EQ(SharedMemory_Initialize(&handle, 5), 0);
    // The socket file does not exist for the first 200 ms, so a connect that tried only once would
    // fail.
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        listenOn("5.sock");
    });
    int status = 0;
    EXPECT_EQ(SharedMemory_Connect(handle, 0, 5, &status), 0);
    // The thread writes the listener field, so it must have ended before TearDown reads it.
    late.join();
    SharedMemory_Close(handle);
}

// A server that has stopped accepting (its queue full) must not hold the connect past its wait.
TEST_F(SharedMemoryChannel, ConnectToAServerThatAcceptsNothingEndsWithinTheWait) {
    listenOn("8.sock");
    // A second listen on the same socket only changes its queue length, here to the smallest.
    ASSERT_EQ(listen(listener, 0), 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, (dir + "/8.sock").c_str());
    std::vector<int> queued;
    for (int i = 0; i < 64; ++i) {  // fill the queue
        // Non-blocking, so that a full queue answers EAGAIN at once where a blocking connect would
        // hang the test.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            close(fd);
            break;
        }
        queued.push_back(fd);
    }
    void* handle = nullptr;
    ASSERT_EQ(SharedMemory_Initialize(&handle, 8), 0);
    auto started = std::chrono::steady_clock::now();
    // Runs on its own thread so that a connect that never returns shows up as a failure after 5 s.
    auto connecting = std::async(std::launch::async, [handle] {
        int status = 0;
        return SharedMemory_Connect(handle, 0, 1, &status);
    });
    bool ended = connecting.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the connect still waits";
    // This must come before get(), which would otherwise block for as long as the connect does.
    close(listener);  // frees a connect that still waits
    listener = -1;
    EXPECT_NE(connecting.get(), 0);
    if (ended) {
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    }
    for (int fd : queued) close(fd);
    SharedMemory_Close(handle);
}

// The bound on connecting does not carry over to the writes: a slow reader is waited for.
TEST_F(SharedMemoryChannel, WritesWaitForASlowReader) {
    listenOn("6.sock");
    void* handle = nullptr;
    ASSERT_EQ(SharedMemory_Initialize(&handle, 6), 0);
    int status = 0;
    ASSERT_EQ(SharedMemory_Connect(handle, 0, 12, &status), 0);
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // 4 MiB is more than the socket buffers normally hold, so the write has to wait while the
    // reader sleeps.
    std::string bytes(4u << 20, 'w');
    std::thread reader([peer, &bytes] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::string got(bytes.size(), '\0');
        EXPECT_EQ(recv(peer, &got[0], got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
        EXPECT_EQ(got, bytes);
    });
    EXPECT_EQ(SharedMemory_Write(handle, bytes.data(), static_cast<int>(bytes.size()), nullptr), 0);
    reader.join();
    close(peer);
    SharedMemory_Close(handle);
}
