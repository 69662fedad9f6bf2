// The gateway object: its streams on a connection and the service of a message that the
// server starts while a thread waits for a reply on that connection.

#include "Gateway.h"

#include <memory>
#include <string>

#include "BufferReader.h"
#include "BufferWriter.h"
#include "Connection.h"
#include "Device.h"
#include "InStream.h"
#include "MessageTypes.h"
#include "OutStream.h"

namespace karvo {

std::wstring Gateway::m_serverName;

Gateway::Gateway(Connection* connection, Socket* socket, LogFileStream* log, unsigned char const* passphrase)
    : m_connection(connection), m_ownsConnection(false), m_device(nullptr), m_inStream(nullptr),
      m_outStream(nullptr), m_replySequence(0), m_passphrase(passphrase) {
    if (m_connection == nullptr) {
        std::unique_ptr<Device> device(new Device(socket));
        m_connection = new Connection(device.get(), this);
        device.release();
        m_ownsConnection = true;
        try {
            if (log != nullptr) m_connection->setLogStream(log);
            m_connection->openStreams();
        } catch (...) {
            m_connection->decrement_reference_count();
            throw;
        }
    }
    m_device = m_connection->getDevice();
    try {
        m_inStream = new InStream(m_connection);
        m_outStream = new OutStream(m_connection);
    } catch (...) {
        delete m_inStream;
        if (m_ownsConnection) m_connection->decrement_reference_count();
        throw;
    }
}

Gateway::~Gateway() {
    delete m_inStream;
    delete m_outStream;
    if (m_ownsConnection && m_connection != nullptr) m_connection->decrement_reference_count();
}

void Gateway::cleanup() {
    if (m_ownsConnection && m_connection != nullptr) m_connection->decrement_reference_count();
    m_connection = nullptr;
}

void Gateway::dispatch_reentrancy(InStream* stream) {
    if (m_connection == nullptr) throw CoreException(ERROR_LINK_CONNECTION_CLOSED);
    int code = stream->getReader()->readMessageType();
    // This gateway reads the message from its own stream; the waiting stream goes on with
    // the gateway's previous buffer.
    BufferReader* received = stream->getReader();
    BufferReader* previous = m_inStream->swapReader(received);
    stream->swapReader(previous);
    bool stop = process_message(code);
    m_outStream->send(m_replySequence);
    if (stop) {
        cleanup();
        throw CoreException(ERROR_LINK_CONNECTION_CLOSED);
    }
}

bool Gateway::process_message(int code) {
    if (code == 0) return false;
    if (code == messageTypeCode(GW_MESSAGE_PING)) {
        ping();
        return false;
    }
    if (code == messageTypeCode(GW_MESSAGE_DISCONNECT)) {
        disconnect();
        return true;
    }
    throw CoreException(ERROR_COMM_INVALID_MESSAGE, L"Unknown Message code: " + std::to_wstring(code));
}

void Gateway::ping() {
    int sequence = m_inStream->getReader()->readSequenceNumber();
    BufferWriter* writer = m_outStream->getWriter();
    writer->writeHeaderGateway(GW_MESSAGE_PING);
    writer->writeStatementID(0);
    writer->set(m_serverName);
    m_replySequence = sequence;
}

void Gateway::disconnect() {
    int sequence = m_inStream->getReader()->readSequenceNumber();
    BufferWriter* writer = m_outStream->getWriter();
    writer->writeHeaderGateway(GW_MESSAGE_DISCONNECT);
    writer->writeStatementID(0);
    m_replySequence = sequence;
}

} // namespace karvo
