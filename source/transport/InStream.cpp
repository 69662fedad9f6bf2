#include "InStream.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "BufferReader.h"
#include "CoreException.h"
#include "Cursor.h"
#include "Device.h"
#include "ListItem.h"
#include "LogFileStream.h"
#include "MessageChannel.h"
#include "MessageHeader.h"
#include "MessageTypes.h"
#include "ResultSetRow.h"

namespace karvo {

namespace {

constexpr int SYSIO_STATUS = 0xCA00;
constexpr int SERVER_MESSAGE_LIMIT = 9999999;
constexpr int PASSPHRASE_AT = 4;
constexpr int PASSPHRASE_SIZE = 8;

using Part = std::vector<unsigned char>;

// Up to this size a body is read straight into its place; a larger one claims memory only
// as its bytes arrive, so that a header announcing a gigabyte and sending nothing costs
// nothing.
constexpr size_t DIRECT_READ_LIMIT = 1u << 20;

void receiveGrowing(MessageChannel* connection, Part& out, size_t length) {
    out.clear();
    size_t got = 0;
    while (got < length) {
        size_t piece = std::min(length - got, std::max(DIRECT_READ_LIMIT, got));
        out.resize(got + piece);
        connection->receive(out.data() + got, static_cast<unsigned long>(piece));
        got += piece;
    }
}

// What a trace entry names: the job and the device.
struct TraceTarget {
    LogFileStream* log;
    std::wstring job;
    void* device;

    explicit TraceTarget(MessageChannel* connection)
        : log(connection->getLogStream()), device(connection->getDeviceID()) {
        if (log != nullptr && log->isOpen()) job = connection->getConnectionInformation().jobNumber;
        else log = nullptr;
    }
    void header(MessageHeader const& h) const {
        if (log != nullptr) log->logHeader(h, LogFileStream::LOG_RECEIVED, job.c_str(), device);
    }
    void body(unsigned char const* bytes, size_t n) const {
        if (log != nullptr && n > 0) log->logMessage(bytes, n);
    }
};

} // namespace

InStream::InStream(MessageChannel* connection)
    : reader(new BufferReader(connection->getConnectionInformation().locale)), connection(connection) {}

InStream::~InStream() {
    delete reader;
    delete setAside;
}

BufferReader* InStream::swapReader(BufferReader* replacement) {
    if (replacement == nullptr) replacement = new BufferReader(reader->getLocale());
    BufferReader* previous = reader;
    reader = replacement;
    return previous;
}

BufferReader* InStream::takeReader() { return swapReader(new BufferReader(reader->getLocale())); }

void InStream::setConnectionInfo(ConnectionInformation const& information) { reader->setConnectionInfo(information); }

bool InStream::isHeaderInitializedFromVorn(int kind) {
    MessageHeader& h = reader->getHeader();
    int length = h.getLength();
    int sequence = h.getCount();
    if (length <= SERVER_MESSAGE_LIMIT && sequence % 2 == 0 && (kind == READ_GATEWAY || sequence > 0)) return true;
    if (kind == READ_GATEWAY && h.getMessageType() == 0 && length == 0) return true;
    int type = h.getMessageType();
    return sequence == 0 && length == 0 && h.getRaw4ByteInt(8) == 0 &&
           (type == messageTypeCode(GW_MESSAGE_DISCONNECT) || type == messageTypeCode(GW_MESSAGE_PING));
}

bool InStream::readMessageInternal(int sequenceNumber, int statementId, int kind, size_t* length, Cursor* cursor) {
    if (connection->isClosed()) throw CoreException(ERROR_LINK_DISCONNECTED);
    if (connection->embeddedCallback != nullptr) {
        try {
            connection->embeddedCallback();
        } catch (std::exception const&) {
            connection->close();
            throw std::exception();
        }
    }
    if (cursor != nullptr && cursor->m_outstandingFetches > 0) --cursor->m_outstandingFetches;

    TraceTarget trace(connection);
    // Whatever leaves the byte stream out of step ends the connection before it is reported.
    auto outOfStep = [&](ErrorCode code, std::wstring const& text) {
        connection->close();
        if (trace.log != nullptr) {
            trace.log->logError(text.c_str());
            trace.log->log(L"\nFatal Error! connection closed.", nullptr);
        }
        throw CoreException(code, text);
    };

    // Once a header is taken off the wire its body must follow; whatever stops that (a
    // failed allocation included) ends the connection, as the next read would be out of step.
    try {
        std::vector<Part> parts;
        long long total = 0;
        bool serverStarted = false;
        bool first = true;
        int firstSequence = 0;
        MessageHeader* header = nullptr;
        long long lastLength = 0;
        for (;;) {
            connection->receive(reader->getMessageBuffer(), MESSAGE_HEADER_SIZE);
            header = &reader->getHeader();
            int sequence = header->getCount();
            trace.header(*header);
            if (first) {
                first = false;
                connection->fetchOutstanding = false;
                firstSequence = sequence;
                bool mine = sequence == sequenceNumber && (statementId == -1 || header->getStatementID() == statementId);
                if (mine) {
                    if (setAside != nullptr) {
                        // Back to the buffer that holds the rows, with the reply's header.
                        std::memcpy(setAside->getMessageBuffer(), reader->getMessageBuffer(), MESSAGE_HEADER_SIZE);
                        delete reader;
                        reader = setAside;
                        setAside = nullptr;
                        header = &reader->getHeader();
                    }
                    // The next buffer is asked for at once, once per reply, before this one is read.
                    if (kind == READ_FETCH && cursor != nullptr && header->getError() == 0) {
                        int next = connection->getNewSequenceNumber();
                        cursor->requestFetch(next);
                        connection->fetchOutstanding = true;
                    }
                } else if (isHeaderInitializedFromVorn(kind)) {
                    // Its body is never read here: the stream would be out of step.
                    if (kind == READ_STREAM)
                        outOfStep(ERROR_COMM_OUT_OF_ORDER, L"Cannot handle reentrancy in the middle of a stream");
                    serverStarted = true;
                    if (kind == READ_FETCH && cursor != nullptr && setAside == nullptr) {
                        // The cursor's rows, a cut row's bytes among them, stay in their buffer
                        // while this message and its answer use one of their own.
                        auto* own = new BufferReader(reader->getLocale());
                        std::memcpy(own->getMessageBuffer(), reader->getMessageBuffer(), MESSAGE_HEADER_SIZE);
                        setAside = reader;
                        reader = own;
                        header = &reader->getHeader();
                    }
                } else {
                    outOfStep(ERROR_COMM_OUT_OF_ORDER, L"Invalid Message Sequence Number: expected: " +
                                                           std::to_wstring(sequenceNumber) +
                                                           L" got: " + std::to_wstring(sequence));
                }
            } else if (sequence != firstSequence) {
                outOfStep(ERROR_COMM_OUT_OF_ORDER, L"Invalid Message Sequence Number: expected: " +
                                                       std::to_wstring(firstSequence) + L" got: " +
                                                       std::to_wstring(sequence));
            }

            lastLength = header->getLength();
            try {
                BufferReader::checkDataLength(lastLength);
                BufferReader::checkDataLength(total + lastLength);
            } catch (CoreException const& e) {
                outOfStep(static_cast<ErrorCode>(e.code()), L"Message length " + std::to_wstring(lastLength) +
                                                                L" after " + std::to_wstring(total) + L" bytes");
            }
            total += lastLength;
            if (header->getHighBit() == 0) break;
            if (lastLength > 0) {
                Part part;
                receiveGrowing(connection, part, static_cast<size_t>(lastLength));
                trace.body(part.data(), part.size());
                parts.push_back(std::move(part));
            }
        }

        Part last;
        bool lastFirst = static_cast<size_t>(lastLength) > DIRECT_READ_LIMIT;
        if (lastFirst) {
            receiveGrowing(connection, last, static_cast<size_t>(lastLength));
            trace.body(last.data(), last.size());
        }

        // A rows reply whose previous buffer ended inside a row: the unread bytes go first.
        ListItem* item = reader->getListItem();
        long long unread = 0;
        if (item->next >= 0 && static_cast<long long>(item->size) > item->next)
            unread = static_cast<long long>(item->size) - item->next;
        ResultSetRow* row = (kind == READ_FETCH && cursor != nullptr && !serverStarted) ? cursor->get_rsRow() : nullptr;
        BufferReader* target = reader;
        std::unique_ptr<BufferReader> fresh;
        long long offset = 0;
        if (row != nullptr && row->rowCut && unread > 0) {
            try {
                BufferReader::checkDataLength(unread + total);
            } catch (CoreException const& e) {
                outOfStep(static_cast<ErrorCode>(e.code()), L"Message length " + std::to_wstring(unread + total));
            }
            std::vector<unsigned char> kept(item->buffer + item->next, item->buffer + item->next + unread);
            fresh = std::make_unique<BufferReader>(reader->getLocale());
            std::memcpy(fresh->getMessageBuffer(), reader->getMessageBuffer(), MESSAGE_HEADER_SIZE);
            fresh->resizeBuffer(static_cast<unsigned long>(unread + total));
            fresh->transferBuffer(kept.data(), static_cast<unsigned long>(unread), 0);
            target = fresh.get();
            offset = unread;
        } else if (total > 0) {
            reader->resizeBuffer(static_cast<unsigned long>(total));
        } else {
            item->reset(0);  // an empty body: nothing of the previous message stays readable
        }
        for (Part& part : parts) {
            target->transferBuffer(part.data(), static_cast<unsigned long>(part.size()), static_cast<unsigned long>(offset));
            offset += static_cast<long long>(part.size());
        }
        if (lastFirst) {
            target->transferBuffer(last.data(), static_cast<unsigned long>(last.size()), static_cast<unsigned long>(offset));
        } else if (lastLength > 0) {
            connection->receive(target->getDataBuffer() + offset, static_cast<unsigned long>(lastLength));
            trace.body(target->getDataBuffer() + offset, static_cast<size_t>(lastLength));
        }
        if (fresh) {
            // The replaced reader still holds rows the cursor uses: the cursor keeps it.
            bool kept = false;
            for (BufferReader* r : cursor->m_replyBuffers) kept = kept || r == reader;
            if (!kept) cursor->m_replyBuffers.push_back(reader);
            reader = fresh.release();
        }
        if (length != nullptr) *length = static_cast<size_t>(offset + lastLength);
        return serverStarted;
    } catch (...) {
        // A failed transfer has closed the device already; only a live one is out of step.
        Device* device = connection->getDevice();
        if (device != nullptr && !device->isClosed() && !connection->isClosed()) connection->close();
        throw;
    }
}

int InStream::readMessageSql(int sequenceNumber, int, int kind, int, size_t* length, Cursor* cursor) {
    Cursor* pending = connection->outstandingCursor;
    if (pending != nullptr && pending->m_outstandingFetches > 0 && (kind < READ_FETCH || pending != cursor))
        pending->readOOBFetch();
    while (readMessageInternal(sequenceNumber, -1, kind, length, cursor)) connection->dispatchServerMessage(this);
    if (kind == READ_STREAM) return 0;
    int code = reader->getHeader().getError();
    if (kind == READ_FETCH && code == 0) {
        connection->outstandingCursor = cursor;
        return 0;
    }
    connection->outstandingCursor = nullptr;
    return code;
}

int InStream::readMessageGateway(int sequenceNumber) {
    bool serverStarted = readMessageInternal(sequenceNumber, -1, READ_GATEWAY, nullptr, nullptr);
    if (serverStarted != (sequenceNumber == -1)) throw CoreException(ERROR_COMM_INVALID_MESSAGE);
    return reader->getHeader().getMessageType();
}

int InStream::readMessageSysio(int sequenceNumber, int allowedStatus) {
    while (readMessageInternal(sequenceNumber, -1, READ_SYSIO, nullptr, nullptr)) connection->dispatchServerMessage(this);
    int status = reader->readSysio() - SYSIO_STATUS;
    if (status == 0 || status == allowedStatus) return status;
    std::wstring text;
    try {
        text = reader->getWideString();
    } catch (CoreException const&) {
        text = L"Server status " + std::to_wstring(status);
    }
    throw CoreException(text);
}

bool InStream::checkSHeader(unsigned char const* passphrase) {
    Device* device = connection->getDevice();
    if (device == nullptr || passphrase == nullptr) return false;
    int previous = device->getTimeout();
    try {
        device->setTimeout(5);
        // The passphrase stays out of the secure connection library's dump as well.
        device->receiveUntraced(reader->getMessageBuffer(), MESSAGE_HEADER_SIZE);
        device->setTimeout(previous);
    } catch (std::exception const&) {
        device->setTimeout(previous);
        return false;
    }
    unsigned char const* bytes = reader->getMessageBuffer();
    // The trace shows the header with the passphrase bytes blanked out.
    TraceTarget trace(connection);
    if (trace.log != nullptr) {
        unsigned char shown[MESSAGE_HEADER_SIZE];
        std::memcpy(shown, bytes, MESSAGE_HEADER_SIZE);
        std::memset(shown + PASSPHRASE_AT, '*', PASSPHRASE_SIZE);
        trace.header(MessageHeader(shown));
    }
    // Compared in constant time: how far a guess matched must not show in the answer's time.
    unsigned difference = 0;
    for (int i = 0; i < PASSPHRASE_SIZE; ++i) difference |= bytes[PASSPHRASE_AT + i] ^ passphrase[i];
    MessageHeader& h = reader->getHeader();
    return h.getLength() == 0 && h.getMessageType() == 0 && difference == 0;
}

} // namespace karvo
