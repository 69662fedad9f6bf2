// A reply whose body cannot be stored: a peer declares a body within the length limit and
// really sends it, more than the client can hold. The caller of karvo::VORN::execute gets the
// message-length error (1041), never std::bad_alloc, and the connection is over.

#include <atomic>
#include <cstring>
#include <vector>

#include "NativeTestSupport.h"

using namespace native_test;

namespace {

using HostileReply = NativeTest;

using vorn_test::recvAll;
using vorn_test::sendAll;

uint32_t le32(unsigned char const* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// One whole message (header and body) from fd; false when the stream ends.
bool receiveMessage(int fd, std::vector<unsigned char>& message) {
    message.resize(14);
    if (!recvAll(fd, message.data(), 14)) return false;
    message.resize(14 + le32(message.data()));
    return recvAll(fd, message.data() + 14, message.size() - 14);
}

// Passes the client's messages to the test server and its replies back, until the client's
// first native request (its type field from 0xC240 up): that one the relay answers itself
// with a header that declares `declared` body bytes, then sends bytes for as long as the
// client takes them.
class HostileRelay {
public:
    HostileRelay(int serverPort, uint32_t declared)
        : peer_([this, serverPort, declared](int client) {
              int server = ::socket(AF_INET, SOCK_STREAM, 0);
              sockaddr_in a{};
              a.sin_family = AF_INET;
              a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
              a.sin_port = htons(static_cast<uint16_t>(serverPort));
              if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) relay(client, server, declared);
              ::close(server);
          }) {}

    int port() const { return peer_.port(); }
    unsigned long long sent() const { return sent_; }
    void join() { peer_.join(); }

private:
    void relay(int client, int server, uint32_t declared) {
        std::vector<unsigned char> message;
        while (receiveMessage(client, message)) {
            unsigned type = message[12] | (message[13] << 8);
            if (type >= 0xC240) {
                unsigned char header[14] = {};
                for (int i = 0; i < 4; ++i) header[i] = static_cast<unsigned char>(declared >> (8 * i));
                std::memcpy(header + 4, message.data() + 4, 4);  // the request's sequence number
                if (!sendAll(client, header, sizeof header)) return;
                std::vector<unsigned char> chunk(1u << 20, 0x78);
                while (sendAll(client, chunk.data(), chunk.size())) sent_ += chunk.size();
                return;
            }
            if (!sendAll(server, message.data(), message.size())) return;
            // The reply, in as many parts as the server sends.
            for (;;) {
                if (!receiveMessage(server, message) || !sendAll(client, message.data(), message.size())) return;
                if ((message[11] & 0x80) == 0) break;
            }
        }
    }

    std::atomic<unsigned long long> sent_{0};
    vorn_test::TcpPeer peer_;
};

} // namespace

TEST_F(HostileReply, BodyThatCannotBeStoredIsTheLengthErrorAndEndsTheConnection) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address-space limit cannot hold under the address sanitizer";
#else
    constexpr size_t limit = size_t(1) << 30;             // what the client process may hold
    constexpr uint32_t declared = (1u << 30) - (1u << 10);  // within the 1 GiB cap on a body
    // Room for half a GiB of body beside what the child already holds, not for the whole body.
    if (vorn_test::addressSpaceHeld() > limit / 2 - (64u << 20))
        GTEST_SKIP() << "this process already holds too much address space for the limit";
    HostileRelay relay(server().port(), declared);
    karvo::Connection* hostile = karvo::Connection::createConnection();
    hostile->connect(server().whost(), relay.port(), L"USER", L"_SYSTEM", L"SYS", 10, false, L"", nullptr, true, 0,
                     L"");
    karvo::VORN* calls = hostile->createVorn();

    int code = vorn_test::exitCodeWithAddressSpace(limit, false, [&] {
        try {
            run(karvo::NATIVE_GET, karvo::MetaType_STRING, S(L"^big"), nullptr, nullptr, nullptr, calls);
            return 2;
        } catch (CoreException const& e) {
            if (e.code() != karvo::ERROR_COMM_TOO_LARGE) return 3;
        } catch (std::bad_alloc const&) {
            return 4;
        }
        if (!hostile->isClosed()) return 5;
        // The next call fails at once: the connection is closed.
        try {
            run(karvo::NATIVE_GET, karvo::MetaType_STRING, S(L"^x"), nullptr, nullptr, nullptr, calls);
        } catch (CoreException const& e) {
            return e.code() == karvo::ERROR_LINK_CONNECTION_CLOSED ? 0 : 6;
        }
        return 7;
    });
    EXPECT_EQ(code, 0);
    hostile->close();  // the parent's end of the socket too: the relay stops sending
    relay.join();
    EXPECT_GT(relay.sent(), 512ull << 20);  // the client took more than half a GiB before it gave up
    calls->decrement_reference_count();
    hostile->decrement_reference_count();
#endif
}
