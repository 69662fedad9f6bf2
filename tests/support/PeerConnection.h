#pragma once

// The peer's side of scripted exchanges (TcpPeer): messages written and read as bytes; and the
// connection class itself on a device to such a peer, for the tests whose streams read for a
// cursor (a cursor lives on a connection), with a hook for the messages the server starts.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Connection.h"
#include "CoreException.h"
#include "Device.h"
#include "InStream.h"
#include "TestSupport.h"

namespace vorn_test {

namespace peer {

// The two letters of a message type as the header holds them.
inline int type(const char* letters) { return static_cast<unsigned char>(letters[0]) | (static_cast<unsigned char>(letters[1]) << 8); }

inline std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

inline std::string header(uint32_t length, uint32_t sequence, uint32_t statement, int messageType) {
    std::string s = le32(length) + le32(sequence) + le32(statement);
    s += static_cast<char>(messageType & 0xFF);
    s += static_cast<char>((messageType >> 8) & 0xFF);
    return s;
}

inline std::string message(uint32_t sequence, int messageType, const std::string& body = "", uint32_t statement = 0) {
    return header(static_cast<uint32_t>(body.size()), sequence, statement, messageType) + body;
}

// A list item of 8-bit text (length byte, type 1, the bytes).
inline std::string textItem(const std::string& text) { return std::string(1, static_cast<char>(text.size() + 2)) + '\x01' + text; }

struct Received {
    uint32_t length = 0, sequence = 0, statement = 0;
    int type = 0;
    std::string body;
};

inline Received readMessage(int fd) {
    Received m;
    unsigned char h[14];
    if (!vorn_test::recvAll(fd, h, 14)) return m;
    auto u32 = [&](int at) { return static_cast<uint32_t>(h[at] | (h[at + 1] << 8) | (h[at + 2] << 16) | (uint32_t(h[at + 3]) << 24)); };
    m.length = u32(0);
    m.sequence = u32(4);
    m.statement = u32(8);
    m.type = h[12] | (h[13] << 8);
    m.body.resize(m.length);
    if (m.length > 0) vorn_test::recvAll(fd, &m.body[0], m.length);
    return m;
}

inline void put(int fd, const std::string& bytes) { vorn_test::sendAll(fd, bytes.data(), bytes.size()); }

} // namespace peer

// A connection on a device to a peer at port of the loopback address.
class TestConnection : public karvo::Connection {
public:
    explicit TestConnection(int port) : karvo::Connection(openDevice(port), nullptr) {}
    void close() override {
        ++closeCalls;
        karvo::Connection::close();
    }
    void dispatchServerMessage(karvo::InStream* in) override {
        ++dispatched;
        if (!hook) throw karvo::CoreException(karvo::ERROR_COMM_UNKNOWN_TYPE);
        hook(in);
    }

    std::function<void(karvo::InStream*)> hook;
    int closeCalls = 0;
    int dispatched = 0;

private:
    static karvo::Device* openDevice(int port) {
        auto device = std::make_unique<karvo::Device>(L"127.0.0.1", -port, nullptr);
        device->setTimeout(5);
        device->connect();
        return device.release();
    }
};

} // namespace vorn_test
