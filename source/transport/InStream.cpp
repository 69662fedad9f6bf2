#include "InStream.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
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

// Up to this size a body is received straight into a buffer sized for it; a larger one claims
// memory only as its bytes arrive, so that a header announcing a gigabyte and sending nothing
// costs nothing.
constexpr unsigned long DIRECT_READ_LIMIT = 1ul << 20;

// Receives n body bytes into target's body at offset at, the bytes before at kept. Beyond
// DIRECT_READ_LIMIT the buffer grows in steps that follow the bytes received (at most doubling
// what has arrived), never zero-filled.
void receiveBody(MessageChannel* connection, BufferReader* target, unsigned long at, unsigned long n) {
    const unsigned long end = at + n;
    if (end > target->getBodyCapacity() && end <= DIRECT_READ_LIMIT) target->growBody(end);
    while (at < end) {
        unsigned long capacity = target->getBodyCapacity();
        if (capacity <= at) {
            target->growBody(std::min(end, at + std::max(DIRECT_READ_LIMIT, at)));
            capacity = target->getBodyCapacity();
        }
        const unsigned long piece = std::min(end, capacity) - at;
        connection->receive(target->getDataBuffer() + at, piece);
        at += piece;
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
    if (cursor != nullptr) cursor->replyReadStarts();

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

    // Every part's body goes straight into the buffer the message is read from: after the unread
    // bytes of a cut row when a rows reply carries one over, else from the start of the body.
    BufferReader* target = nullptr;
    std::unique_ptr<BufferReader> fresh;
    long long carried = 0;
    long long total = 0;  // body bytes of the parts so far, the carried ones not counted
    // Once a header is taken off the wire its body must follow; whatever stops that (a
    // failed allocation included) ends the connection, as the next read would be out of step.
    try {
        bool serverStarted = false;
        int firstSequence = 0;
        for (;;) {
            BufferReader* into = target != nullptr ? target : reader;
            connection->receive(into->getMessageBuffer(), MESSAGE_HEADER_SIZE);
            MessageHeader* header = &into->getHeader();
            int sequence = header->getCount();
            trace.header(*header);
            if (target == nullptr) {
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
                target = reader;
                // A rows reply whose previous buffer ended inside a row: the unread bytes go first,
                // into a reader of its own (the cursor keeps the previous one and its rows).
                ListItem* item = reader->getListItem();
                long long unread = 0;
                if (item->next >= 0 && static_cast<long long>(item->size) > item->next)
                    unread = static_cast<long long>(item->size) - item->next;
                if (kind == READ_FETCH && cursor != nullptr && !serverStarted && unread > 0 && cursor->rowCutPending()) {
                    fresh = std::make_unique<BufferReader>(reader->getLocale());
                    std::memcpy(fresh->getMessageBuffer(), reader->getMessageBuffer(), MESSAGE_HEADER_SIZE);
                    fresh->growBody(static_cast<unsigned long>(unread));
                    fresh->transferBuffer(item->buffer + item->next, static_cast<unsigned long>(unread), 0);
                    target = fresh.get();
                    header = &target->getHeader();
                    carried = unread;
                }
            } else if (sequence != firstSequence) {
                outOfStep(ERROR_COMM_OUT_OF_ORDER, L"Invalid Message Sequence Number: expected: " +
                                                       std::to_wstring(firstSequence) + L" got: " +
                                                       std::to_wstring(sequence));
            }

            long long partLength = header->getLength();
            try {
                BufferReader::checkDataLength(partLength);
                BufferReader::checkDataLength(carried + total + partLength);
            } catch (CoreException const& e) {
                outOfStep(static_cast<ErrorCode>(e.code()), L"Message length " + std::to_wstring(partLength) +
                                                                L" after " + std::to_wstring(carried + total) +
                                                                L" bytes");
            }
            bool more = header->getHighBit() != 0;
            if (partLength > 0) {
                const unsigned long at = static_cast<unsigned long>(carried + total);
                const unsigned long n = static_cast<unsigned long>(partLength);
                // The first body into the reader's own buffer follows the reader's sizing rule
                // (grow at once, shrink after a run of small bodies).
                if (at == 0 && target == reader && n <= DIRECT_READ_LIMIT) reader->resizeBuffer(n);
                receiveBody(connection, target, at, n);
                trace.body(target->getDataBuffer() + at, n);
                total += partLength;
            }
            if (!more) break;
        }

        // The list position starts again over the whole body (nothing of an empty one, or of
        // the previous message, stays readable).
        target->getListItem()->reset(static_cast<size_t>(carried + total));
        if (fresh) {
            // The replaced reader still holds rows the cursor uses: the cursor keeps it.
            cursor->keepReplyBuffer(reader);
            reader = fresh.release();
        }
        if (length != nullptr) *length = static_cast<size_t>(carried + total);
        return serverStarted;
    } catch (std::bad_alloc const&) {
        // A body that cannot be stored: the connection ends, the caller gets the length error.
        if (target == reader && reader != nullptr) reader->getListItem()->reset(0);
        connection->close();
        throw CoreException(ERROR_COMM_TOO_LARGE, L"A message body of " + std::to_wstring(carried + total) +
                                                      L" bytes and more cannot be stored");
    } catch (...) {
        if (target == reader && reader != nullptr) reader->getListItem()->reset(0);
        // A failed transfer has closed the device already; only a live one is out of step.
        Device* device = connection->getDevice();
        if (device != nullptr && !device->isClosed() && !connection->isClosed()) connection->close();
        throw;
    }
}

int InStream::readMessageSql(int sequenceNumber, int, int kind, int, size_t* length, Cursor* cursor) {
    Cursor* pending = connection->outstandingCursor;
    if (pending != nullptr && pending->fetchOutstanding() && (kind < READ_FETCH || pending != cursor))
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
