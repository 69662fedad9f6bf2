/*
 * Encodes and decodes list items made of a length, a type byte and a payload, and lays out
 * integer, decimal and double payloads. Writers put an item at buffer + offset and move offset
 * past it; they get no buffer size, so the caller must have made room. Integers and mantissas are
 * little-endian and shortened where their sign allows it, and compact doubles drop low zero bytes.
 * On the way back decodeItem finds payload and type, and the read methods rebuild the value, with
 * the type telling how missing bytes are filled.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "CoreException.h"
#include "DBList.h"
#include "DecimalScale.h"
#include "ListFormat.h"

// Framing of list items, and the integer, decimal and double items.

namespace karvo {

namespace {

// Shifting makes the result independent of the byte order of the machine. The count must not
// exceed 8, since a shift by 64 or more is undefined.
void putLittleEndian(uint8_t* p, unsigned long long value, size_t count) {
    for (size_t i = 0; i < count; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

unsigned int readUnsigned16(const uint8_t* p) { return p[0] | (static_cast<unsigned int>(p[1]) << 8); }

// Each byte is widened before its shift; as an int, a top byte of 0x80 or more shifted by 24 would
// run into the sign bit.
unsigned long long readUnsigned32(const uint8_t* p) {
    return p[0] | (static_cast<unsigned long long>(p[1]) << 8) | (static_cast<unsigned long long>(p[2]) << 16) |
           (static_cast<unsigned long long>(p[3]) << 24);
}

// Little-endian bytes into a 64-bit word, the missing high bytes zeros or ones.
long long assemble(const uint8_t* data, size_t length, bool onesExtended) {
    // The starting word supplies the missing bytes. The single byte 0x38 gives 56 on zeros but
    // -200 on ones, and no bytes at all give 0 or -1.
    unsigned long long word = onesExtended ? ~0ULL : 0ULL;
    for (size_t i = 0; i < length; ++i) {
        // The byte is cleared first, because OR-ing into ones would change nothing.
        word &= ~(0xFFULL << (8 * i));
        word |= static_cast<unsigned long long>(data[i]) << (8 * i);
    }
    return static_cast<long long>(word);
}

// Signed 64-bit reading of text[0, count): leading white space, an optional sign, digits up
// to the first other character. False when there is no digit or the value leaves 64 bits.
bool parseLeading(const std::string& text, size_t count, long long& value, bool& hadDigits) {
    size_t i = 0;
    while (i < count && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < count && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    unsigned long long magnitude = 0;
    // The negative side reaches one further, as in two's complement.
    const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    hadDigits = false;
    bool inRange = true;
    for (; i < count && text[i] >= '0' && text[i] <= '9'; ++i) {
        hadDigits = true;
        unsigned long long digit = static_cast<unsigned long long>(text[i] - '0');
        // The test is turned round so that it cannot overflow itself. With 922337203685477580 so
        // far, a digit 7 still fits the positive limit and an 8 does not. The loop then runs on,
        // but the result is rejected below and value stays untouched.
        if (magnitude > (limit - digit) / 10) inRange = false;
        else magnitude = magnitude * 10 + digit;
    }
    if (!hadDigits || !inRange) return false;
    // Negating in unsigned arithmetic also handles -9223372036854775808, whose magnitude has no
    // signed form.
    value = negative ? static_cast<long long>(0ULL - magnitude) : static_cast<long long>(magnitude);
    return true;
}

void writeDoubleBits(unsigned long long bits, uint8_t* buffer, int& offset) {
    // The length byte counts itself, the type byte and the eight bytes of the double.
    buffer[offset] = 10;
    buffer[offset + 1] = ITEM_DOUBLE;
    putLittleEndian(buffer + offset + 2, bits, 8);
    offset += 10;
}

// Payload bytes with their low-address zero bytes dropped (at most maxDrop of them).
void writeTrimmed(const uint8_t* payload, size_t count, size_t maxDrop, ListType type, uint8_t* buffer,
                  int& offset) {
    // The low-address bytes are the least significant ones, and read(double) puts zeros back in
    // their place. The float 1.0 is 00 00 80 3F and shrinks to 80 3F.
    size_t drop = 0;
    while (drop < count && drop < maxDrop && payload[drop] == 0) ++drop;
    size_t n = count - drop;
    int at = DBList::addListLengthAndType(buffer, offset, n, type);
    std::memcpy(buffer + at, payload + drop, n);
    offset = at + static_cast<int>(n);
}

} // namespace

[[noreturn]] void throwListFormat(const std::string& details) { throw CoreException(ERROR_LIST_FORMAT, details); }

// ---- framing ----

DBList::ItemFields DBList::decodeItem(const uint8_t* buffer, size_t bufferSize, int32_t next) {
    // -1 is what the next methods return for an item whose length fields are all zero. This is the
    // one result whose last field is false.
    if (next == -1) return {0, 0, 14, 0, false, false};
    const long long at = next;
    const long long size = static_cast<long long>(bufferSize);
    if (at < 0) throwListFormat("Item offset " + std::to_string(at) + " is negative");
    if (at >= size) {
        // Nothing left: an empty undefined item at the end, so that no byte past it is read.
        return {static_cast<int32_t>(at), 0, next, ITEM_UNDEFINED, true, true};
    }
    const uint8_t* p = buffer + at;
    const long long room = size - at;
    long long dataStart, dataLength, end;
    uint8_t type;
    bool isNull = false;
    // A first byte of 1 is a whole item by itself, with neither type nor payload.
    if (p[0] == 1) {
        dataStart = at;
        dataLength = 0;
        end = at + 1;
        type = ITEM_UNDEFINED;
        isNull = true;
    } else if (p[0] >= 2) {
        // Here the first byte counts itself, the type and the payload: a 3 means one payload byte
        // at at + 2 and an end at at + 3. Checking it against the room first also makes the read
        // of p[1] valid.
        if (p[0] > room) throwListFormat(itemPastEnd(at, bufferSize));
        type = p[1];
        dataStart = at + 2;
        dataLength = p[0] - 2;
        end = at + p[0];
        // A text item without payload is what setNull writes. The one-byte text of
        // setSQLEmptyString is therefore not null.
        isNull = type == ITEM_NONE || (type == ITEM_ASCII && p[0] == 2);
    } else {
        // A first byte of 0 announces a 16-bit length, so three bytes must be there before it is
        // read.
        if (room < 3) throwListFormat(itemPastEnd(at, bufferSize));
        long long m = readUnsigned16(p + 1);
        if (m != 0) {
            // This length counts the type and the payload but not the three bytes before them. For
            // 300 payload bytes m is 301, the data starts at at + 4 and the item ends at at + 304.
            if (3 + m > room) throwListFormat(itemPastEnd(at, bufferSize));
            type = p[3];
            dataStart = at + 4;
            dataLength = m - 1;
            end = at + 3 + m;
        } else {
            // A 16-bit length of zero leads on to a 32-bit one in the next four bytes.
            if (room < 7) throwListFormat(itemPastEnd(at, bufferSize));
            long long n = static_cast<long long>(readUnsigned32(p + 3));
            if (n == 0) {
                // No type byte belongs to such an item; none is read.
                type = ITEM_NONE;
                dataStart = at + 7;
                // The length of -1 marks this form; isNull stays false. The end lies just behind
                // the prefix here, while the next methods answer -1 for the same bytes.
                dataLength = -1;
                end = at + 7;
            } else {
                if (7 + n > room) throwListFormat(itemPastEnd(at, bufferSize));
                type = p[7];
                dataStart = at + 8;
                dataLength = n - 1;
                end = at + 7 + n;
            }
        }
    }
    // The sums were made in 64 bits; this test must come before the casts below, which would cut a
    // larger end down to a wrong offset.
    if (end > std::numeric_limits<int32_t>::max())
        throwListFormat("Item at offset " + std::to_string(at) + " ends beyond the addressable size of a list");
    return {static_cast<int32_t>(dataStart), static_cast<int32_t>(dataLength), static_cast<int32_t>(end), type, isNull,
            true};
}

// Checks no bounds, so the caller must know that the whole item lies in the buffer. The overload
// with a size does the checking.
int DBList::next(const uint8_t* buffer, int offset) {
    const uint8_t* p = buffer + offset;
    if (p[0] == 1) return offset + 1;
    if (p[0] >= 2) return offset + p[0];
    unsigned int m = readUnsigned16(p + 1);
    if (m != 0) return offset + 3 + static_cast<int>(m);
    unsigned long long n = readUnsigned32(p + 3);
    if (n == 0) return -1;
    return static_cast<int>(offset + 7 + static_cast<long long>(n));
}

int DBList::next(const uint8_t* buffer, size_t size, int offset) {
    const long long at = offset;
    const long long total = static_cast<long long>(size);
    // An offset equal to the size throws here, where decodeItem would return an empty item. A loop
    // must therefore compare with the size before each call.
    if (at < 0 || at >= total) throwListFormat("No item at offset " + std::to_string(at));
    const uint8_t* p = buffer + at;
    const long long room = total - at;
    long long end;
    if (p[0] == 1) {
        end = at + 1;
    } else if (p[0] >= 2) {
        end = at + p[0];
    } else {
        if (room < 3) throwListFormat(itemPastEnd(at, size));
        long long m = readUnsigned16(p + 1);
        if (m != 0) {
            end = at + 3 + m;
        } else {
            if (room < 7) throwListFormat(itemPastEnd(at, size));
            long long n = static_cast<long long>(readUnsigned32(p + 3));
            if (n == 0) return -1;
            end = at + 7 + n;
        }
    }
    // One test covers every length form. An end equal to the size is allowed and belongs to the
    // last item.
    if (end > total) throwListFormat(itemPastEnd(at, size));
    if (end > std::numeric_limits<int32_t>::max())
        throwListFormat("Item at offset " + std::to_string(at) + " ends beyond the addressable size of a list");
    return static_cast<int>(end);
}

// Writes the prefix and type only and returns where the payload has to start. lengthPrefixBytes
// chooses among the three length forms that decodeItem reads.
int DBList::addLongerLengthAndType(uint8_t* buffer, int offset, size_t dataLength, ListType type) {
    switch (lengthPrefixBytes(dataLength)) {
    case 1:
        // An absent value without data shrinks to the single byte that setUndefined also writes,
        // so decodeItem reports it as ITEM_UNDEFINED.
        if (dataLength == 0 && type == ITEM_NONE) {
            buffer[offset] = 1;
            return offset + 1;
        }
        // The 2 stands for the length and type bytes, so this form holds at most 253 payload
        // bytes.
        buffer[offset] = static_cast<uint8_t>(dataLength + 2);
        buffer[offset + 1] = type;
        return offset + 2;
    case 3:
        buffer[offset] = 0;
        // The type byte is counted in: 300 payload bytes store 301, as 2D 01.
        putLittleEndian(buffer + offset + 1, dataLength + 1, 2);
        buffer[offset + 3] = type;
        return offset + 4;
    default:
        break;
    }
    // The field holds the length plus one for the type, so 0xFFFFFFFF itself is already too large
    // for four bytes.
    if (dataLength >= 0xFFFFFFFFULL)
        throw CoreException(ERROR_ARG_TOO_LARGE, "An item of " + std::to_string(dataLength) +
                                                     " bytes does not fit a list length field");
    // The three zeros tell a reader to skip both shorter forms and use the 32-bit length.
    buffer[offset] = 0;
    buffer[offset + 1] = 0;
    buffer[offset + 2] = 0;
    putLittleEndian(buffer + offset + 3, dataLength + 1, 4);
    buffer[offset + 7] = type;
    return offset + 8;
}

void DBList::setNull(uint8_t* buffer, int& offset) {
    buffer[offset] = 2;
    buffer[offset + 1] = ITEM_ASCII;
    offset += 2;
}

// Empty and null have the same bytes, so a reader cannot tell them apart. setSQLEmptyString gives
// an empty text that differs from null.
void DBList::setEmpty(uint8_t* buffer, int& offset) { setNull(buffer, offset); }

void DBList::setUndefined(uint8_t* buffer, int& offset) {
    buffer[offset] = 1;
    offset += 1;
}

void DBList::setSQLEmptyString(uint8_t* buffer, int& offset) {
    buffer[offset] = 3;
    buffer[offset + 1] = ITEM_ASCII;
    // One zero byte as payload is what separates this item from a null.
    buffer[offset + 2] = 0;
    offset += 3;
}

void DBList::set_saved_offset_type_as_pass_by_reference(uint8_t* buffer, int& savedOffset) {
    uint8_t* p = buffer + savedOffset;
    // An undefined item has no type byte that could be marked.
    if (p[0] == 1) return;
    // The type byte sits at index 1, 3 or 7, depending on the length form. The mark is added and
    // not OR-ed in, so it must be applied once per item.
    uint8_t* type = p[0] >= 2 ? p + 1 : (p[1] == 0 && p[2] == 0 ? p + 7 : p + 3);
    *type = static_cast<uint8_t>(*type + ITEM_PASS_BY_REFERENCE);
}

// ---- integers ----

size_t DBList::getPosIntLength(const long long& value) {
    // Expects a value that is not negative, since a negative one would pass this first test. The
    // top bit of the last byte stays clear: 127 takes one byte and 128 takes two.
    if (value < (1LL << 7)) return 1;
    if (value < (1LL << 15)) return 2;
    if (value < (1LL << 23)) return 3;
    if (value < (1LL << 31)) return 4;
    if (value < (1LL << 39)) return 5;
    if (value < (1LL << 47)) return 6;
    if (value < (1LL << 55)) return 7;
    return 8;
}

size_t DBList::getNegIntLength(const long long& value) {
    // Expects a negative value. The type supplies the sign, so -1 needs no bytes, and -256 fits in
    // the single byte 00 because the ones above it are filled in on reading.
    if (value == -1) return 0;
    if (value >= -(1LL << 8)) return 1;
    if (value >= -(1LL << 16)) return 2;
    if (value >= -(1LL << 24)) return 3;
    if (value >= -(1LL << 32)) return 4;
    if (value >= -(1LL << 40)) return 5;
    if (value >= -(1LL << 48)) return 6;
    if (value >= -(1LL << 56)) return 7;
    return 8;
}

void DBList::stuffInt(const long long& value, uint8_t* buffer, int& offset) {
    const unsigned k = integerBytes(value);
    buffer[offset] = static_cast<uint8_t>(k + 2);
    // The sign lives in the type, so the payload can leave out high bytes that merely repeat it.
    // With two payload bytes, 300 becomes 04, the type, 2C 01.
    buffer[offset + 1] = value >= 0 ? ITEM_POSINT : ITEM_NEGINT;
    putLittleEndian(buffer + offset + 2, static_cast<unsigned long long>(value), k);
    offset += static_cast<int>(k + 2);
}

void DBList::set(const long long& value, uint8_t* buffer, int& offset) { stuffInt(value, buffer, offset); }

void DBList::set(const unsigned long& value, uint8_t* buffer, int& offset) {
    long long v = static_cast<long long>(value);
    stuffInt(v, buffer, offset);
}

void DBList::set(const bool& value, uint8_t* buffer, int& offset) {
    // Booleans have no type of their own and read back as the integers 1 and 0.
    long long v = value ? 1 : 0;
    stuffInt(v, buffer, offset);
}

void DBList::stuffRawInt(const long long& value, size_t count, uint8_t* buffer, int& offset) {
    // Raw bytes carry no length or type, so the reader must know the count. A larger count is cut
    // to 8, and offset then moves by 8 as well.
    if (count > 8) count = 8;
    putLittleEndian(buffer + offset, static_cast<unsigned long long>(value), count);
    offset += static_cast<int>(count);
}

void DBList::read(long long& value, const uint8_t* data, size_t length, ListType type) {
    if (type != ITEM_POSINT && type != ITEM_NEGINT)
        throw CoreException(ERROR_INTERNAL, "The item you try to read is not an integer");
    // assemble shifts by eight bits per byte, so more than eight would leave the word. A length of
    // zero is valid and gives 0 or -1 by type.
    if (length > 8) throwListFormat("Integer item of " + std::to_string(length) + " bytes");
    value = assemble(data, length, type == ITEM_NEGINT);
}

// ---- decimals ----

void DBList::set(const char* digits, size_t length, int exponent, uint8_t* buffer, int& offset) {
    // A null pointer becomes an empty text, which ends below in the exception for non-numeric
    // values.
    std::string text(digits != nullptr ? digits : "", digits != nullptr ? length : 0);
    const bool negative = !text.empty() && text[0] == '-';
    // Leading zeros carry no value; dropping them keeps long zero-padded texts exact.
    {
        size_t first = negative ? 1 : 0;
        size_t zeros = 0;
        // A zero goes only if another digit follows it, so "-007" becomes "-7" and "000" keeps its
        // last zero.
        while (first + zeros + 1 < text.size() && text[first + zeros] == '0' && text[first + zeros + 1] >= '0' &&
               text[first + zeros + 1] <= '9')
            ++zeros;
        text.erase(first, zeros);
    }
    const size_t len = text.size();
    // The limit counts characters: 19 digits, plus one for a minus sign.
    const size_t limit = negative ? 20 : 19;
    size_t kept = len < limit ? len : limit;
    // Each digit cut off raises the exponent by one. A text of 21 digits with exponent 0 keeps 19
    // and starts with e = 2.
    long long e = static_cast<long long>(exponent) + static_cast<long long>(len - kept);

    long long mantissa = 0;
    bool hadDigits = false;
    bool fits = parseLeading(text, kept, mantissa, hadDigits);
    // Text without digits is accepted only as one of four exact upper-case names. These are
    // written as full double items, and the exponent plays no part.
    if (!hadDigits) {
        unsigned long long bits;
        if (text == "NAN") bits = 0x7FF8000000000000ULL;
        else if (text == "-NAN") bits = 0xFFF8000000000000ULL;
        else if (text == "INF") bits = 0x7FF0000000000000ULL;
        else if (text == "-INF") bits = 0xFFF0000000000000ULL;
        else throw CoreException(ERROR_DATA_INVALID_NUMBER, "Received non numeric value while converting to decimal");
        writeDoubleBits(bits, buffer, offset);
        return;
    }
    // The first dropped digit decides the rounding. The step itself can push the mantissa out of
    // 64 bits, which sends it to the shorter form below.
    if (fits && kept < len && text[kept] >= '5') fits = awayFromZero(mantissa, negative);
    if (!fits) {
        // One digit fewer always fits.
        --kept;
        // For example 9300000000000000000 has 19 digits but exceeds 64 bits; it becomes
        // 930000000000000000 with the exponent one higher. The mantissa is parsed afresh because
        // the first attempt may have failed or been rounded.
        parseLeading(text, kept, mantissa, hadDigits);
        if (text[kept] >= '5') awayFromZero(mantissa, negative);
        ++e;
    }

    int exponentByte;
    if (e >= -128 && e <= 127) {
        exponentByte = static_cast<int>(e);
    } else if (e > 127) {
        // An exponent that is too large can be lowered only by adding zeros to the mantissa, which
        // needs unused digits. Mantissa 5 with exponent 130 becomes 5000 with exponent 127.
        if (kept == limit) throw CoreException(ERROR_DATA_DECIMAL_RANGE);
        long long k = e - 127;
        if (k > static_cast<long long>(limit - kept)) throw CoreException(ERROR_DATA_DECIMAL_RANGE);
        if (!scaleByPowerOfTen(mantissa, k, mantissa)) throw CoreException(ERROR_DATA_DECIMAL_RANGE);
        exponentByte = 127;
    } else {
        long long x = -128 - e;
        // An exponent that is too small is raised by cutting digits off the end: "1234" with
        // exponent -130 loses two and becomes 12 with -128.
        long long left = static_cast<long long>(kept) - x;
        // left counts characters, so for a negative text a 1 means that only the sign remains.
        if (left <= 0 || (negative && left == 1)) mantissa = 0;
        else parseLeading(text, static_cast<size_t>(left), mantissa, hadDigits);
        // The first test keeps the index from going negative. With x equal to the length of a
        // positive text, its first digit can still round the zero up.
        if (x <= static_cast<long long>(kept) && text[static_cast<size_t>(left)] >= '5')
            awayFromZero(mantissa, negative);
        exponentByte = -128;
    }

    // Zero is written as an integer item, without its exponent. A reader must therefore expect an
    // integer type where a decimal was set.
    if (mantissa == 0) {
        long long zero = 0;
        stuffInt(zero, buffer, offset);
        return;
    }
    size_t k = mantissa > 0 ? getPosIntLength(mantissa) : getNegIntLength(mantissa);
    // Length, type and exponent bytes make up the 3. The mantissa 125 with exponent -1 becomes 04,
    // the type, FF 7D.
    buffer[offset] = static_cast<uint8_t>(k + 3);
    buffer[offset + 1] = mantissa > 0 ? ITEM_POSDECIMAL : ITEM_NEGDECIMAL;
    buffer[offset + 2] = static_cast<uint8_t>(static_cast<int8_t>(exponentByte));
    putLittleEndian(buffer + offset + 3, static_cast<unsigned long long>(mantissa), k);
    offset += static_cast<int>(k + 3);
}

void DBList::set(const std::string& digits, int exponent, uint8_t* buffer, int& offset) {
    set(digits.data(), digits.size(), exponent, buffer, offset);
}

void DBList::set(const long long& mantissa, int exponent, uint8_t* buffer, int& offset) {
    if (exponent < -128 || exponent > 127) {
        // The exponent must be brought into its byte: the digit rules decide how.
        std::string digits = std::to_string(mantissa);
        set(digits.data(), digits.size(), exponent, buffer, offset);
        return;
    }
    // What the digit text of the mantissa would give: every digit fits, nothing is rounded.
    if (mantissa == 0) {
        long long zero = 0;
        stuffInt(zero, buffer, offset);
        return;
    }
    const unsigned k = integerBytes(mantissa);
    buffer[offset] = static_cast<uint8_t>(k + 3);
    buffer[offset + 1] = mantissa > 0 ? ITEM_POSDECIMAL : ITEM_NEGDECIMAL;
    buffer[offset + 2] = static_cast<uint8_t>(static_cast<int8_t>(exponent));
    putLittleEndian(buffer + offset + 3, static_cast<unsigned long long>(mantissa), k);
    offset += static_cast<int>(k + 3);
}

void DBList::read(long long& mantissa, int& exponent, const uint8_t* data, size_t length, ListType type) {
    if (type != ITEM_POSDECIMAL && type != ITEM_NEGDECIMAL)
        throw CoreException(ERROR_INTERNAL, "The item you try to read is not a decimal");
    // The exponent byte must be there; up to eight mantissa bytes may follow, and none means 0 or
    // -1 by type.
    if (length < 1 || length > 9) throwListFormat("Decimal item of " + std::to_string(length) + " bytes");
    // The cast through int8_t restores the sign, so FF is read as -1.
    exponent = static_cast<int8_t>(data[0]);
    mantissa = assemble(data + 1, length - 1, type == ITEM_NEGDECIMAL);
}

// ---- doubles ----

void DBList::set(const double& value, uint8_t* buffer, int& offset, bool compactDouble) {
    unsigned long long bits;
    // memcpy reads the bit pattern without breaking the aliasing rules.
    std::memcpy(&bits, &value, 8);
    if (!compactDouble) {
        writeDoubleBits(bits, buffer, offset);
        return;
    }
    uint8_t payload[8];
    // Out of float range the narrowing would be undefined; such a double never fits a float.
    bool asFloat = !std::isnan(value) && (std::isinf(value) || std::fabs(value) <= std::numeric_limits<float>::max()) &&
                   static_cast<double>(static_cast<float>(value)) == value;
    // A value that a float holds exactly is stored as one: 0.5 shrinks to the single byte 3F, and
    // positive zero to no payload at all.
    if (asFloat) {
        float f = static_cast<float>(value);
        uint32_t fbits;
        std::memcpy(&fbits, &f, 4);
        putLittleEndian(payload, fbits, 4);
        writeTrimmed(payload, 4, 4, ITEM_DOUBLE, buffer, offset);
    } else {
        // Values such as 0.1, and NaN, keep double precision. The separate type is needed because
        // trimmed bytes alone would not show which width they came from.
        putLittleEndian(payload, bits, 8);
        writeTrimmed(payload, 8, 8, ITEM_COMPACT_DOUBLE, buffer, offset);
    }
}

void DBList::set(const float& value, uint8_t* buffer, int& offset, bool compactDouble) {
    uint32_t fbits;
    std::memcpy(&fbits, &value, 4);
    uint8_t payload[4];
    putLittleEndian(payload, fbits, 4);
    if (!compactDouble) {
        buffer[offset] = 6;
        buffer[offset + 1] = ITEM_DOUBLE;
        std::memcpy(buffer + offset + 2, payload, 4);
        offset += 6;
        return;
    }
    // Negative zero also equals 0.0f, so both zeros become an item without payload and read back
    // as 0.0. writeTrimmed would leave two bytes, as it drops no more than two here.
    if (value == 0.0f) {
        buffer[offset] = 2;
        buffer[offset + 1] = ITEM_DOUBLE;
        offset += 2;
        return;
    }
    // The limit of two makes 0.5f the bytes 00 3F, one more than the double overload writes for
    // the same value. read accepts both.
    writeTrimmed(payload, 4, 2, ITEM_DOUBLE, buffer, offset);
}

void DBList::read(double& value, const uint8_t* data, size_t length, ListType type) {
    if (type != ITEM_DOUBLE && type != ITEM_COMPACT_DOUBLE)
        throw CoreException(ERROR_INTERNAL, "The item you try to read is not a double");
    if (length > 8) throwListFormat("Double item of " + std::to_string(length) + " bytes");
    // No payload means that all bytes were zeros and were dropped.
    if (length == 0) {
        value = 0.0;
        return;
    }
    unsigned long long word = 0;
    // The bytes are aligned to the top of the word, which restores the dropped low zeros. The
    // bytes 80 3F give 0x3F80 in the highest two bytes.
    for (size_t i = 0; i < length; ++i) word |= static_cast<unsigned long long>(data[i]) << (8 * (8 - length + i));
    if (length == 8 || type == ITEM_COMPACT_DOUBLE) {
        std::memcpy(&value, &word, 8);
        return;
    }
    // A shorter ITEM_DOUBLE payload is a float, whose bits now fill the upper half of the word: 80
    // 3F becomes 0x3F800000, which is 1.0.
    uint32_t fbits = static_cast<uint32_t>(word >> 32);
    float f;
    std::memcpy(&f, &fbits, 4);
    value = f;
}

} // namespace karvo
