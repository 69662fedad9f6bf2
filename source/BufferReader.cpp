/*
 * Holds one received message in a single block, a fixed-size header followed by the body, and
 * hands the body to the list parsing of the base class. A length read from the header is checked
 * first, then resizeBuffer makes room, transferBuffer copies bytes in, and getRawBytes or the
 * inherited parsing takes them out. The header view, data and item->buffer all point into that
 * block, so whatever moves it must set them again. Capacities count body bytes only; the header is
 * added when allocating.
 */
#include "BufferReader.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "CoreException.h"

namespace karvo {

namespace {

constexpr unsigned long headerBytes = MESSAGE_HEADER_SIZE;

// Bodies smaller than a quarter of the capacity, in a row, before the buffer shrinks.
constexpr int shrinkAfter = 10;

CoreException tooLarge(unsigned long long length) {
    return CoreException(ERROR_COMM_TOO_LARGE, "Message length " + std::to_string(length) + " exceeds the limit of " +
                                                   std::to_string(MAX_MESSAGE_LENGTH) + " bytes");
}

} // namespace

BufferReader::BufferReader(VORNLocale locale)
    : ListReader(locale), header(buffer), shrinkCount(0), data(buffer + headerBytes),
      bodyCapacity(bufferSize - headerBytes) {
    item->buffer = data;
    item->reset(bodyCapacity);
}

// The bytes are copied, but the pointers are aimed at this object's own buffer, not at the
// other's.
BufferReader::BufferReader(BufferReader const& other)
    : ListReader(nullptr, other.bufferSize, other.locale), header(buffer), shrinkCount(other.shrinkCount),
      data(buffer + headerBytes), bodyCapacity(other.bodyCapacity) {
    if (other.buffer != nullptr && other.bufferSize != 0) std::memcpy(buffer, other.buffer, other.bufferSize);
    item->buffer = data;
    item->reset(other.item->size);
}

BufferReader::~BufferReader() = default;

// The argument is wider than the header's int, so callers can check a larger length before
// narrowing it. Zero is accepted, as an empty body.
void BufferReader::checkDataLength(long long length) {
    if (length < 0)
        throw CoreException(ERROR_COMM_INVALID_MESSAGE, "Message length " + std::to_string(length) + " is negative");
    if (static_cast<unsigned long long>(length) > MAX_MESSAGE_LENGTH)
        throw tooLarge(static_cast<unsigned long long>(length));
}

int BufferReader::readDataLength() const {
    int length = header.getLength();
    checkDataLength(length);
    return length;
}

// Keeps the header but drops the body, so it suits the moment before a body is received; growBody
// is the one that keeps received bytes. Pointers obtained earlier from getRawBytes become invalid.
void BufferReader::replaceBuffer(unsigned long n) {
    if (!ownsBuffer) throw CoreException(ERROR_INTERNAL, "Message buffer cannot be replaced");
    if (n > MAX_MESSAGE_LENGTH) throw tooLarge(n);
    // Not cleared: a body is received into it before anything is read.
    unsigned char* fresh = allocateBuffer(n + headerBytes, false);
    // The header was already received and still describes the body to come, so it moves to the new
    // block before the old one is freed.
    if (buffer != nullptr) std::memcpy(fresh, buffer, headerBytes);
    freeBuffer(buffer);
    adopt(fresh, n);
    shrinkCount = 0;
    item->reset(n);
}

// Enlarges the block in the middle of a body. It never shrinks, and it leaves the item's size and
// read position alone.
void BufferReader::growBody(unsigned long n) {
    if (!ownsBuffer) throw CoreException(ERROR_INTERNAL, "Message buffer cannot be replaced");
    if (n > MAX_MESSAGE_LENGTH) throw tooLarge(n);
    if (n <= bodyCapacity && buffer != nullptr) return;
    // In place where the allocator can (a large block is remapped, not copied); header and
    // body move along, the new part is not cleared.
    void* grown = std::realloc(buffer, n + headerBytes);
    // A failed realloc leaves the old block allocated, and no member has changed yet, so the
    // reader still owns a valid buffer.
    if (grown == nullptr) throw std::bad_alloc();
    adopt(static_cast<unsigned char*>(grown), n);
    shrinkCount = 0;
}

// The one place where a new block is taken over: size, capacity and the pointers into it change
// together. Freeing the old block is up to the caller.
void BufferReader::adopt(unsigned char* bytes, unsigned long capacity) {
    buffer = bytes;
    bufferSize = capacity + headerBytes;
    bodyCapacity = capacity;
    header.resetBuffer(buffer);
    data = buffer + headerBytes;
    item->buffer = data;
}

// Prepares for a body of n bytes. From a capacity of 1000, 1500 grows it to 2000 and 2500 to
// exactly 2500, while 250 or more keeps it. The tenth body in a row below 250 shrinks it to 250,
// so a single small message does not cause a reallocation.
void BufferReader::resizeBuffer(unsigned long n) {
    if (n > MAX_MESSAGE_LENGTH) throw tooLarge(n);
    const unsigned long c = bodyCapacity;
    if (buffer == nullptr) {
        replaceBuffer(n);
    } else if (n > c) {
        unsigned long doubled = c > std::numeric_limits<unsigned long>::max() / 2 ? std::numeric_limits<unsigned long>::max()
                                                                                   : 2 * c;
        unsigned long grown = n > doubled ? n : doubled;
        // Doubling never takes the buffer past the largest body a peer may send.
        if (grown > MAX_MESSAGE_LENGTH) grown = MAX_MESSAGE_LENGTH;
        replaceBuffer(grown);
    } else if (n >= c / 4) {
        shrinkCount = 0;
    } else if (++shrinkCount >= shrinkAfter) {
        replaceBuffer(c / 4);
    }
    item->buffer = data;
    // The item covers the n bytes of this message, not the larger capacity, so that reading stops
    // at the end of the body.
    item->reset(n);
}

void BufferReader::transferBuffer(unsigned char const* bytes, unsigned long n, unsigned long at) {
    // Comparing n with the space left avoids the sum at + n, which could wrap around; the first
    // test keeps the subtraction from doing so.
    if (at > bodyCapacity || n > bodyCapacity - at)
        throw CoreException(ERROR_BUFFER_OVERFLOW, std::to_string(n) + " bytes at offset " + std::to_string(at) +
                                                       " do not fit a body of " + std::to_string(bodyCapacity) +
                                                       " bytes");
    if (n != 0) std::memcpy(data + at, bytes, n);
}

// Returns a pointer into the buffer, not a copy, valid only until the block is replaced or grown.
// With size 100 and position 96, four bytes can be taken and five throw.
unsigned char const* BufferReader::getRawBytes(int n) {
    const long long at = item->next;
    const long long size = static_cast<long long>(item->size);
    if (n < 0 || at < 0 || at > size || n > size - at)
        throw CoreException(ERROR_LIST_FORMAT, std::to_string(n) + " raw bytes at offset " + std::to_string(at) +
                                                   " run past the end of the body (" + std::to_string(size) +
                                                   " bytes)");
    unsigned char const* bytes = data + at;
    item->next = static_cast<int32_t>(at + n);
    // Clears the description of the last parsed item, which no longer matches the new position.
    item->dataStart = 0;
    item->dataLength = 0;
    item->type = 0;
    item->isNull = false;
    return bytes;
}

void BufferReader::resetBufferPointers() {
    header.resetBuffer(buffer);
    data = buffer + headerBytes;
    item->buffer = data;
}

void BufferReader::setConnectionInfo(ConnectionInformation const& information) { locale = information.locale; }

} // namespace karvo
