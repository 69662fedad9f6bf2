#pragma once

#include "Export.h"

namespace karvo {

// Size of the header in front of every message body.
constexpr int MESSAGE_HEADER_SIZE = 14;

// Added to a native-call code to form the type field of a system-call request.
constexpr int SYSIO_OP_BASE = 0xC240;

// The largest message body accepted from a peer. Lengths arrive from outside: a header that
// announces more (or a negative length) is refused before anything is allocated for it.
constexpr unsigned long MAX_MESSAGE_LENGTH = 1UL << 30;

// The 14 header bytes at the start of a message buffer, read and written in place
// (little-endian): data length, sequence number, statement id (bit 31: more parts follow)
// and the 2-byte message type, or in a reply its error code. Never owns the bytes.
class KARVO_EXPORT MessageHeader {
public:
    explicit MessageHeader(unsigned char* buffer) : buffer(buffer) {}
    ~MessageHeader() {}

    void resetBuffer(unsigned char* bytes) { buffer = bytes; }
    unsigned char* getBuffer() const { return buffer; }
    // Raises 1000 "Message header not configured" without a buffer.
    void checkBuffer() const;

    int getLength() const;
    void setLength(int length);
    int getCount() const;
    void setCount(int count);
    // Bits 0 to 30; setStatementID stores all 32 bits.
    int getStatementID() const;
    void setStatementID(int id);
    // Bit 31 in its place: non-zero when more parts follow.
    unsigned int getHighBit() const;
    // Bytes 12 and 13 as an unsigned 16-bit number (first byte low).
    int getMessageType() const;
    int getError() const;
    void setMessageType(unsigned char const* type);
    // The low 16 bits of code + SYSIO_OP_BASE.
    void setOppCode(int code);

    // Little-endian integers at a byte offset inside the header.
    int getRaw4ByteInt(int at) const;
    void setRaw4ByteInt(int at, int value);
    int getRaw2ByteInt(int at) const;
    void setRaw2ByteInt(int at, int value);

    // True when the 8 bytes equal header bytes 4 to 11.
    bool checkPassphrase(unsigned char const* passphrase) const;

private:
    unsigned char* buffer;
};

} // namespace karvo
