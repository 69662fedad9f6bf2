#pragma once

#include <cstddef>

#include "Export.h"

namespace karvo {

class BufferReader;
class Cursor;
class MessageChannel;
struct ConnectionInformation;

// What a read is for; decides how server-started messages and row replies are treated.
enum ReadKind : int {
    READ_SQL = 0,
    READ_STREAM = 1,
    READ_FETCH = 2,
    READ_OUT_OF_BAND = 3,
    READ_GATEWAY = 4,
    READ_SYSIO = 5,
};

// Reads one message at a time into its buffer: matches replies on their sequence number,
// joins replies sent in several parts, hands messages the server starts meanwhile to the
// connection's gateway and carries a cursor's prefetch. Everything it reads is outside
// input: lengths are checked before anything is allocated for them, and a message that
// leaves the byte stream out of step closes the connection.
class KARVO_EXPORT InStream {
public:
    explicit InStream(MessageChannel* connection);
    ~InStream();

    InStream(InStream const&) = delete;
    InStream& operator=(InStream const&) = delete;

    // The reply's error code (0 for READ_STREAM). length (may be null) receives the body length.
    int readMessageSql(int sequenceNumber, int statementId, int kind, int acceptedCode, size_t* length,
                       Cursor* cursor);
    // The received message type; -1 expects a message that the server starts.
    int readMessageGateway(int sequenceNumber);
    // The status of a system-call reply: 0 or allowedStatus; any other throws the server's text.
    int readMessageSysio(int sequenceNumber, int allowedStatus);
    // The gateway server's check of a new connection's first header.
    bool checkSHeader(unsigned char const* passphrase);

    // True when the message read is one that the server started.
    bool readMessageInternal(int sequenceNumber, int statementId, int kind, size_t* length, Cursor* cursor);
    bool isHeaderInitializedFromVorn(int kind);

    BufferReader* getReader() const { return reader; }
    // Installs reader (owned from now on) and returns the previous one, now the caller's.
    BufferReader* swapReader(BufferReader* replacement);
    // Hands the current reader to the caller and goes on with a new empty one.
    BufferReader* takeReader();
    void setConnectionInfo(ConnectionInformation const& information);
    MessageChannel* getConnection() const { return connection; }

private:
    BufferReader* reader;
    MessageChannel* connection;
    // The buffer of a rows read, kept aside while messages the server starts are read.
    BufferReader* setAside = nullptr;
};

} // namespace karvo
