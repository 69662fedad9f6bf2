/*
 * Builds an outgoing message in one growing buffer: space for the header comes first, and the body
 * is appended at offset. Writing a message type or operation code starts a new message, the body
 * follows, and writeDataLength comes last because it computes the length from the current offset.
 * The header view and data point into the buffer and are set again when it grows.
 */
#include "BufferWriter.h"

#include <cstring>
#include <limits>
#include <string>

#include "CoreException.h"

namespace karvo {

BufferWriter::BufferWriter(VORNLocale locale, bool compactDouble)
    : ListWriter(locale, compactDouble), header(buffer), data(buffer + MESSAGE_HEADER_SIZE) {
    offset = MESSAGE_HEADER_SIZE;
}

BufferWriter::~BufferWriter() = default;

// Only the position and the item count go back; the buffer is kept for reuse and old bytes are
// overwritten as the next message is written.
void BufferWriter::rewind() {
    offset = MESSAGE_HEADER_SIZE;
    itemCount = 0;
}

void BufferWriter::writeMessageType(unsigned char const* type) {
    rewind();
    header.setMessageType(type);
}

void BufferWriter::writeHeaderGateway(unsigned char const* type) {
    rewind();
    header.setMessageType(type);
}

void BufferWriter::writeHeaderSysio(int code) {
    rewind();
    header.setOppCode(code);
}

// Fills a header field without moving offset, so it can be called before or after the body is
// written.
void BufferWriter::writeStatementID(int id) { header.setStatementID(id); }

void BufferWriter::writeSequenceNumber(int sequenceNumber) { header.setCount(sequenceNumber); }

void BufferWriter::writeDataLength() { header.setLength(offset - MESSAGE_HEADER_SIZE); }

// Appends bytes as they are, with no length prefix. Null is ignored whatever the length, and a
// negative length throws before it could turn into a huge unsigned one.
void BufferWriter::setRawBytes(unsigned char const* bytes, int n) {
    if (bytes == nullptr) return;
    if (n < 0) throw CoreException(ERROR_INTERNAL, "Raw bytes of negative length " + std::to_string(n));
    checkBufferSize(static_cast<unsigned long>(n));
    if (n != 0) std::memcpy(buffer + offset, bytes, static_cast<size_t>(n));
    offset += n;
}

unsigned long BufferWriter::writeStream(Variable* value, unsigned long maxElements, long long sqlType,
                                        unsigned long start, int& consumed) {
    // Kept as an index, not a pointer, so it stays valid if the buffer moves while growing.
    const int lengthOffset = offset;
    constexpr unsigned long most = std::numeric_limits<unsigned long>::max();
    // Character data usually takes at most two UTF-8 bytes per element; a chunk that needs
    // more holds fewer elements, and consumed tells where the next one starts.
    unsigned long perElement = sqlType == -1 ? 2 : 1;
    // Four bytes for the length plus the data: 1000 elements need 2004 bytes for type -1 and 1004
    // otherwise. A product that would overflow becomes the largest value instead of wrapping to a
    // small one.
    unsigned long room = maxElements > (most - 4) / perElement ? most : 4 + perElement * maxElements;
    checkBufferSize(room);
    offset += 4;
    unsigned long written = writeStreamData(value, sqlType, buffer, maxElements, offset, lengthOffset,
                                            locale == LOCALE_UNICODE ? LOCALE_ASCII : locale, start, consumed);
    offset += static_cast<int>(written);
    return written;
}

void BufferWriter::reset() {
    clear();
    offset = MESSAGE_HEADER_SIZE;
}

void BufferWriter::setConnectionInfo(ConnectionInformation const& information) {
    locale = information.locale;
    compactDouble = information.compactDouble;
}

// The base class may move the block, so the pointers into it are renewed afterwards.
void BufferWriter::growBuffer(unsigned long n) {
    ListWriter::growBuffer(n);
    header.resetBuffer(buffer);
    data = buffer + MESSAGE_HEADER_SIZE;
}

} // namespace karvo
