/*
 * Reads and writes the fixed fields of a message header in place, with integers stored low byte
 * first whatever the machine's own order. The named accessors go through raw 2- and 4-byte
 * functions that check the buffer and the range. Length is at byte 0, count at 4, statement ID at
 * 8, and message type or error at 12.
 */
#include "MessageHeader.h"

#include <string>

#include "CoreException.h"

namespace karvo {

namespace {

void checkRange(int at, int width) {
    // Subtracting the width avoids an overflow that at + width could have.
    if (at < 0 || at > MESSAGE_HEADER_SIZE - width)
        throw CoreException(ERROR_INTERNAL, "Header field at byte " + std::to_string(at) + " of " +
                                                std::to_string(width) + " bytes lies outside the header");
}

} // namespace

void MessageHeader::checkBuffer() const {
    if (buffer == nullptr) throw CoreException(ERROR_GENERAL, "Message header not configured");
}

int MessageHeader::getRaw4ByteInt(int at) const {
    checkBuffer();
    checkRange(at, 4);
    const unsigned char* p = buffer + at;
    // Widened to unsigned before shifting, since a top byte from 0x80 up would overflow an int.
    // Bytes 01 02 00 00 give 513.
    unsigned int word = p[0] | (static_cast<unsigned int>(p[1]) << 8) | (static_cast<unsigned int>(p[2]) << 16) |
                        (static_cast<unsigned int>(p[3]) << 24);
    return static_cast<int>(word);
}

void MessageHeader::setRaw4ByteInt(int at, int value) {
    checkBuffer();
    checkRange(at, 4);
    unsigned int word = static_cast<unsigned int>(value);
    for (int i = 0; i < 4; ++i) buffer[at + i] = static_cast<unsigned char>(word >> (8 * i));
}

int MessageHeader::getRaw2ByteInt(int at) const {
    checkBuffer();
    checkRange(at, 2);
    return buffer[at] | (buffer[at + 1] << 8);
}

void MessageHeader::setRaw2ByteInt(int at, int value) {
    checkBuffer();
    checkRange(at, 2);
    // Only the low 16 bits are kept; reading back gives 0 to 65535.
    buffer[at] = static_cast<unsigned char>(value);
    buffer[at + 1] = static_cast<unsigned char>(value >> 8);
}

int MessageHeader::getLength() const { return getRaw4ByteInt(0); }
void MessageHeader::setLength(int length) { setRaw4ByteInt(0, length); }
int MessageHeader::getCount() const { return getRaw4ByteInt(4); }
void MessageHeader::setCount(int count) { setRaw4ByteInt(4, count); }

// The top bit is a separate flag: 0x80000005 has ID 5, and getHighBit returns 0x80000000.
int MessageHeader::getStatementID() const { return getRaw4ByteInt(8) & 0x7FFFFFFF; }
void MessageHeader::setStatementID(int id) { setRaw4ByteInt(8, id); }

unsigned int MessageHeader::getHighBit() const { return static_cast<unsigned int>(getRaw4ByteInt(8)) & 0x80000000U; }

int MessageHeader::getMessageType() const { return getRaw2ByteInt(12); }
int MessageHeader::getError() const { return getRaw2ByteInt(12); }

void MessageHeader::setMessageType(unsigned char const* type) {
    checkBuffer();
    if (type == nullptr) throw CoreException(ERROR_INTERNAL, "No message type given");
    // Copied in order, so getMessageType sees the first byte as the low one.
    buffer[12] = type[0];
    buffer[13] = type[1];
}

void MessageHeader::setOppCode(int code) {
    setRaw2ByteInt(12, static_cast<int>((static_cast<unsigned int>(code) + SYSIO_OP_BASE) & 0xFFFF));
}

bool MessageHeader::checkPassphrase(unsigned char const* passphrase) const {
    checkBuffer();
    if (passphrase == nullptr) return false;
    // Every byte is compared whatever the earlier ones gave, so the time taken tells nothing.
    unsigned int difference = 0;
    // The passphrase needs at least 8 bytes; it is compared with bytes 4 to 11, where count and
    // statement ID otherwise lie.
    for (int i = 0; i < 8; ++i) difference |= static_cast<unsigned int>(buffer[4 + i] ^ passphrase[i]);
    return difference == 0;
}

} // namespace karvo
