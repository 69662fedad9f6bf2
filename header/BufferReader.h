#pragma once

#include "ConnectionInformation.h"
#include "CoreTypes.h"
#include "Export.h"
#include "ListReader.h"
#include "MessageHeader.h"

namespace karvo {

// The list reader of incoming messages: the 14 header bytes at the start of its buffer, the
// body behind them. Its item cursor always works on the body: offsets count from the first
// body byte. Reused for every message; the buffer grows at once for a body that does not fit
// and shrinks only after ten small bodies in a row.
class KARVO_EXPORT BufferReader : public ListReader {
public:
    explicit BufferReader(VORNLocale locale);
    // A deep copy of the message; the copy reads from the first item again.
    BufferReader(BufferReader const& other);
    BufferReader& operator=(BufferReader const&) = delete;
    ~BufferReader() override;

    // The data length after checkDataLength: 1041 beyond MAX_MESSAGE_LENGTH, 1039 when negative.
    int readDataLength() const;
    int readSequenceNumber() const { return header.getCount(); }
    int readStatementID() const { return header.getStatementID(); }
    unsigned int getHighBit() const { return header.getHighBit(); }
    int readMessageType() const { return header.getMessageType(); }
    int readSysio() const { return header.getMessageType(); }

    // Refuses a body length from a peer that is negative or beyond MAX_MESSAGE_LENGTH.
    static void checkDataLength(long long length);

    // Ready to receive a body of n bytes; the cursor covers those n bytes from offset 0.
    void resizeBuffer(unsigned long n);
    // A new buffer for a body of n bytes that keeps the header (not the body).
    void replaceBuffer(unsigned long n);
    // Room for a body of n bytes that keeps the header and the body bytes received so far; the
    // bytes beyond them are not cleared, and the cursor is left as it is. std::bad_alloc when
    // the memory is not there (the buffer then stays as it was); 1041 beyond the limit.
    void growBody(unsigned long n);
    // Copies n bytes into the body at offset at; 1042 when they do not fit the body.
    void transferBuffer(unsigned char const* bytes, unsigned long n, unsigned long at);
    // The next n body bytes, read raw; 1033 when fewer than n are left in the body.
    unsigned char const* getRawBytes(int n);

    unsigned char* getDataBuffer() const { return data; }
    unsigned char* getMessageBuffer() const { return buffer; }
    MessageHeader& getHeader() { return header; }
    unsigned long getBodyCapacity() const { return bodyCapacity; }
    // Re-points header, body and cursor at the current buffer, keeping the read position.
    void resetBufferPointers();
    void setConnectionInfo(ConnectionInformation const& information);

private:
    // Takes over bytes as the buffer, with room for a body of capacity bytes.
    void adopt(unsigned char* bytes, unsigned long capacity);

    MessageHeader header;
    int shrinkCount;
    unsigned char* data;
    unsigned long bodyCapacity;
};

} // namespace karvo
