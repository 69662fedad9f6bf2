/*
 * Gives the message streams a working channel without a full connection: constructing it connects
 * a device to a peer, by default on the loopback address, and opens a trace log in a temporary
 * folder. Streams reach the device, the log and the sequence numbers through the overridden
 * methods, while the public fields let a test set the hook and read the counters.
 */
#pragma once

// The connection as the message streams see it, for tests: a device to a peer, a trace log
// and a hook for the messages the server starts.

#include <functional>
#include <memory>
#include <string>

#include "CoreException.h"
#include "Device.h"
#include "InStream.h"
#include "LogFileStream.h"
#include "MessageChannel.h"
#include "TransportTestSupport.h"

namespace transport_test {

class TestChannel : public karvo::MessageChannel {
public:
    // The port's sign picks the socket: 5000 is passed as -5000 for the core's own TCP socket, or
    // unchanged for the secure library.
    explicit TestChannel(int port, bool secureLibrary = false, const std::wstring& host = L"127.0.0.1")
        : device(std::make_unique<karvo::Device>(host, secureLibrary ? port : -port, nullptr)) {
        info.jobNumber = L"4711";
        device->setTimeout(5);
        device->connect();
        log.setLogFile(L"+" + transport_test::wide(dir.path("trace.log")));
    }
    karvo::Device* getDevice() override { return device.get(); }
    // The device can also close by itself after a failed transfer, so both states count.
    bool isClosed() override { return closed || device->isClosed(); }
    void close() override {
        closed = true;
        ++closeCalls;
        device->close();
    }
    // Starting from -1, this yields 1, 3, 5 and so on.
    int getNewSequenceNumber() override { return sequence += 2; }
    karvo::ConnectionInformation const& getConnectionInformation() override { return info; }
    karvo::LogFileStream* getLogStream() override { return &log; }
    void dispatchServerMessage(karvo::InStream* in) override {
        // Counted before the hook check, so a message that ends in the exception is included.
        ++dispatched;
        if (!hook) throw karvo::CoreException(karvo::ERROR_COMM_UNKNOWN_TYPE);
        hook(in);
    }
    std::string trace() const { return readFile(dir.path("trace.log")); }

    // Declared before the log, so it is destroyed after the log that writes into it.
    TempDir dir;
    std::unique_ptr<karvo::Device> device;
    karvo::ConnectionInformation info;
    karvo::LogFileStream log;
    std::function<void(karvo::InStream*)> hook;
    int sequence = -1;
    bool closed = false;
    int closeCalls = 0;
    int dispatched = 0;
};

} // namespace transport_test
