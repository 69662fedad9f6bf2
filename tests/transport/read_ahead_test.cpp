// The secure socket reads small pieces through a read-ahead buffer, and a plain socket
// without a time limit waits inside recv itself: whatever the peer's bytes arrive in, the
// device hands them out in order, and a time limit set later still takes effect.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "CoreException.h"
#include "Device.h"
#include "TransportTestSupport.h"

using karvo::CoreException;
using karvo::Device;
using transport_test::TcpPeer;

namespace {

std::vector<unsigned char> pattern(size_t n, unsigned seed) {
    std::vector<unsigned char> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>((i * 131 + seed) & 0xFF);
    return bytes;
}

std::vector<unsigned char> received(Device& device, size_t n) {
    std::vector<unsigned char> bytes(n);
    device.receive(bytes.data(), n);
    return bytes;
}

struct Connected {
    Device device;
    explicit Connected(int port) : device(L"127.0.0.1", port, nullptr) {
        device.setTimeout(10);
        device.connect();
    }
};

} // namespace

TEST(ReadAhead, PiecesComeOutInOrderWhateverTheSegments) {
    // Sizes around the read-ahead's 16 KiB: below it, across it and far beyond it.
    const std::vector<size_t> sizes = {14, 3, 1, 14, 16000, 14, 16384, 14, 100000, 7, 1, 14};
    std::vector<unsigned char> all;
    for (size_t i = 0; i < sizes.size(); ++i) {
        auto piece = pattern(sizes[i], static_cast<unsigned>(i));
        all.insert(all.end(), piece.begin(), piece.end());
    }
    TcpPeer peer([&](int fd) {
        // First everything in one write, then the same bytes again in odd slices.
        transport_test::sendAll(fd, all.data(), all.size());
        for (size_t at = 0, step = 1; at < all.size(); at += step, step = step * 3 % 9001 + 1) {
            transport_test::sendAll(fd, all.data() + at, std::min(step, all.size() - at));
            if (at < 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        char end;
        ::recv(fd, &end, 1, 0);
    });
    Connected c(peer.port());
    for (int pass = 0; pass < 2; ++pass) {
        // Without a time limit on the second pass: the socket then waits inside recv.
        if (pass == 1) c.device.setTimeout(-1);
        for (size_t i = 0; i < sizes.size(); ++i)
            ASSERT_EQ(received(c.device, sizes[i]), pattern(sizes[i], static_cast<unsigned>(i)))
                << "pass " << pass << " piece " << i;
    }
    c.device.close();
}

TEST(ReadAhead, TimeLimitAppliesAgainAfterWaitingWithoutOne) {
    std::promise<void> done;
    TcpPeer peer([&](int fd) {
        unsigned char hello[4] = {1, 2, 3, 4};
        transport_test::sendAll(fd, hello, sizeof hello);
        // Then silence until the client has given up.
        done.get_future().wait_for(std::chrono::seconds(20));
    });
    Connected c(peer.port());
    c.device.setTimeout(-1);
    EXPECT_EQ(received(c.device, 4), (std::vector<unsigned char>{1, 2, 3, 4}));
    c.device.setTimeout(1);
    auto start = std::chrono::steady_clock::now();
    auto wait = std::async(std::launch::async, [&] {
        try {
            received(c.device, 4);
            return 0;
        } catch (CoreException const& e) {
            return e.code();
        }
    });
    ASSERT_EQ(wait.wait_for(std::chrono::seconds(15)), std::future_status::ready) << "the time limit was ignored";
    EXPECT_EQ(wait.get(), karvo::ERROR_LINK_RECEIVE_FAILED);
    EXPECT_LT(transport_test::secondsSince(start), 5.0);
    done.set_value();
}

TEST(ReadAhead, PeerClosingMidPieceIsAReceiveFailure) {
    TcpPeer peer([](int fd) {
        unsigned char half[7] = {9, 9, 9, 9, 9, 9, 9};
        transport_test::sendAll(fd, half, sizeof half);
    });
    Connected c(peer.port());
    c.device.setTimeout(-1);
    unsigned char header[14];
    try {
        c.device.receive(header, sizeof header);
        FAIL() << "a half header was taken for a whole one";
    } catch (CoreException const& e) {
        EXPECT_EQ(e.code(), karvo::ERROR_LINK_RECEIVE_FAILED);
    }
    EXPECT_TRUE(c.device.isClosed());
}
