#pragma once

#include "ConnectionInformation.h"
#include "CoreTypes.h"
#include "Export.h"
#include "ListWriter.h"
#include "MessageHeader.h"

namespace karvo {

// The list writer of one outgoing message: the 14-byte header at the start of the buffer,
// the body behind it. Offsets count from the start of the buffer, so an empty body has
// offset 14 and the message size is the offset. Reused for every message of a stream.
class KARVO_EXPORT BufferWriter : public ListWriter {
public:
    BufferWriter(VORNLocale locale, bool compactDouble);
    ~BufferWriter() override;

    // Start a message: the body is rewound (the header bytes stay) and the type stored.
    void writeMessageType(unsigned char const* type);
    void writeHeaderGateway(unsigned char const* type);
    void writeHeaderSysio(int code);
    void writeStatementID(int id);
    void writeSequenceNumber(int sequenceNumber);
    // Stores the body size as the header's data length.
    void writeDataLength();

    int dataSize() const { return offset - MESSAGE_HEADER_SIZE; }
    int messageSize() const { return offset; }
    int headerSize() const { return MESSAGE_HEADER_SIZE; }

    // Appends n bytes as they are, without item framing; null appends nothing.
    void setRawBytes(unsigned char const* bytes, int n);
    // One stream chunk: a 4-byte element count, then the data. Returns the data bytes.
    unsigned long writeStream(Variable* value, unsigned long maxElements, long long sqlType, unsigned long start,
                              int& consumed);

    // Empties the body; the header bytes are not touched.
    void reset();
    // The server's character set and compact-double setting.
    void setConnectionInfo(ConnectionInformation const& information);

    unsigned char* getDataBuffer() const { return data; }
    unsigned char* getMessageBuffer() const { return buffer; }
    MessageHeader& getHeader() { return header; }

    void growBuffer(unsigned long n) override;

private:
    MessageHeader header;
    unsigned char* data;

    void rewind();
};

} // namespace karvo
