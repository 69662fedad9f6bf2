/*
 * Builds a list by appending encoded items to one byte buffer, where offset marks the end of what
 * is written. A setter that adds an item works out an upper bound for its size and passes through
 * append, which has the room checked, lets DBList encode the item, and only then moves the offset
 * and the item count. A writer with its own buffer grows it by doubling; one wrapped around a
 * caller's bytes is fixed and starts out full. writeStreamData stands apart: it puts a raw chunk
 * at a given place in the buffer and changes neither offset nor item count.
 */
#include "ListWriter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "CoreException.h"
#include "DBList.h"
#include "ListFormat.h"
#include "UnicodeText.h"

namespace karvo {

namespace {

// Item offsets are signed 32-bit, so no list grows past this.
constexpr unsigned long maxListBytes = static_cast<unsigned long>(std::numeric_limits<int32_t>::max());

constexpr unsigned long defaultCapacity = 1024;

// Null text has length 0 here; the pointer itself still tells null from empty later.
unsigned long terminatedLength(char const* text) { return text != nullptr ? std::strlen(text) : 0; }

// Fills a 4-byte count slot at a given place. The slot can be filled after the chunk, once its
// element count is known.
void putCount(unsigned char* destination, int lengthOffset, unsigned long count) {
    int at = lengthOffset;
    DBList::stuffRawInt(static_cast<long long>(count), 4, destination, at);
}

bool isHighSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

} // namespace

// Rough sizes by type, not upper bounds: WCHARS has 2, yet a character above U+FFFF takes 4 bytes
// in UTF-16. Room that must suffice cannot be reckoned from this table alone.
const std::map<Variable::Type, unsigned long> ListWriter::estimateSizeMap = {
    {Variable::NONE, 0},         {Variable::BOOL, 1},        {Variable::INTEGER, 8},
    {Variable::INTEGER_STR, 1},  {Variable::DOUBLE, 8},      {Variable::DECIMAL, 9},
    {Variable::DECIMAL_STR, 9},  {Variable::BYTES, 1},       {Variable::CCHARS, 1},
    {Variable::CCHARS_OREF, 1},  {Variable::WCHARS, 2},      {Variable::WCHARS_OREF, 2},
    {Variable::UCHARS, 2},       {Variable::UCHARS_OREF, 2}, {Variable::RAWBYTES, 1},
    {Variable::DATE_STR, 1},     {Variable::TIME_STR, 1},    {Variable::DATETIME_STR, 1},
    {Variable::GUID, 1},
};

ListWriter::ListWriter(VORNLocale locale, bool compactDouble)
    : buffer(new unsigned char[defaultCapacity]()),
      offset(0),
      capacity(defaultCapacity),
      compactDouble(compactDouble),
      locale(locale),
      itemCount(0),
      ownsBuffer(true),
      growable(true),
      savedOffset(0) {}

// Two modes. Given bytes are taken as a complete list that is neither owned nor growable. Null
// bytes give an empty, growable writer with its own zeroed buffer of that size, which may be 0.
ListWriter::ListWriter(unsigned char* bytes, unsigned long size, VORNLocale locale, bool compactDouble)
    : buffer(bytes),
      offset(0),
      capacity(size),
      compactDouble(compactDouble),
      locale(locale),
      itemCount(0),
      ownsBuffer(false),
      growable(false),
      savedOffset(0) {
    if (bytes == nullptr) {
        if (size > maxListBytes)
            throw CoreException(ERROR_BUFFER_OVERFLOW,
                                "A list buffer of " + std::to_string(size) + " bytes is too large");
        buffer = new unsigned char[size]();
        ownsBuffer = true;
        growable = true;
    } else {
        // Nothing may follow the caller's bytes; the offset beyond them must still be an int.
        offset = static_cast<int>(std::min(size, maxListBytes));
    }
}

ListWriter::~ListWriter() {
    if (ownsBuffer) delete[] buffer;
}

// Keeps the buffer, its capacity and savedOffset; the old bytes are overwritten by the next items.
void ListWriter::clear() {
    offset = 0;
    itemCount = 0;
}

void ListWriter::set_saved_offset_type_as_pass_by_reference() {
    // Right after clear(), or before the first item, the saved offset is not below the end. There
    // is no item to mark then, so the call does nothing.
    if (savedOffset < 0 || static_cast<unsigned long>(savedOffset) >= static_cast<unsigned long>(offset)) return;
    DBList::set_saved_offset_type_as_pass_by_reference(buffer, savedOffset);
}

unsigned long ListWriter::getbytesForLength(unsigned long n) { return lengthPrefixBytes(n); }

// Upper bound for an item with k data bytes: the length prefix, the data and one type byte.
unsigned long ListWriter::textRoom(unsigned long k) {
    // Near the top of the range the sum would wrap to a small number and pass the room check. The
    // maximum is returned instead, which makeRoom refuses.
    if (k > std::numeric_limits<unsigned long>::max() - 8) return std::numeric_limits<unsigned long>::max();
    return k + getbytesForLength(k) + 1;
}

void ListWriter::makeRoom(unsigned long need) {
    const unsigned long at = static_cast<unsigned long>(offset);
    // Written as a subtraction because offset plus need could wrap; the first test keeps the
    // subtraction itself from wrapping.
    if (at <= capacity && need <= capacity - at) return;
    if (!growable) throw CoreException(ERROR_BUFFER_NO_REALLOC);
    if (need > maxListBytes - at)
        throw CoreException(ERROR_BUFFER_OVERFLOW, "A list cannot grow beyond " + std::to_string(maxListBytes) +
                                                        " bytes (" + std::to_string(need) + " more bytes at offset " +
                                                        std::to_string(at) + ")");
    // Asks for more than is strictly needed. With capacity 1024, offset 1000 and need 30, only 24
    // bytes are left, so 1054 is requested and doubling makes it 2048.
    growBuffer(capacity + need);
}

// n is the wanted total size, not the increase. A smaller n changes nothing, so the buffer never
// shrinks.
void ListWriter::growBuffer(unsigned long n) {
    if (!growable) throw CoreException(ERROR_BUFFER_NO_REALLOC);
    if (n <= capacity) return;
    // Doubling from 0 would never reach n.
    unsigned long grown = capacity != 0 ? capacity : n;
    while (grown < n) grown = grown > std::numeric_limits<unsigned long>::max() / 2 ? n : grown * 2;
    // Doubling may overshoot the list limit; it is cut back to the limit, but not below the n that
    // was asked for.
    if (grown > maxListBytes) grown = std::max(n, maxListBytes);
    // Allocated before a member changes, so a failed allocation leaves the writer as it was.
    auto* fresh = new unsigned char[grown];
    // The whole old capacity is copied, not just the bytes up to offset, because stream chunks may
    // lie beyond it.
    if (capacity != 0) std::memcpy(fresh, buffer, capacity);
    if (ownsBuffer) delete[] buffer;
    buffer = fresh;
    capacity = grown;
    ownsBuffer = true;
}

template <class Write>
void ListWriter::append(unsigned long room, Write&& write) {
    // Must come before buffer is read, since growing replaces it; for the same reason the
    // callbacks get the buffer as an argument.
    checkBufferSize(room);
    // The encoder moves a local offset. If it throws, offset and itemCount are unchanged and the
    // half-written bytes lie behind the end of the list, where the next item overwrites them.
    int at = offset;
    write(buffer, at);
    offset = at;
    ++itemCount;
}

// ---- fixed items ----

bool ListWriter::setNullOrEmpty(void const* data, unsigned long n) {
    // The pointer is tested before the length, so a null pointer gives a null item whatever n
    // says. A result of true tells the caller that the item is already written.
    if (data == nullptr) setNull();
    else if (n == 0) setEmpty();
    else return false;
    return true;
}

void ListWriter::setNull() {
    append(2, [](unsigned char* b, int& at) { DBList::setNull(b, at); });
}

void ListWriter::setUndefined() {
    append(1, [](unsigned char* b, int& at) { DBList::setUndefined(b, at); });
}

void ListWriter::setEmpty() {
    append(3, [](unsigned char* b, int& at) { DBList::setEmpty(b, at); });
}

void ListWriter::setSQLEmptyString() {
    append(3, [](unsigned char* b, int& at) { DBList::setSQLEmptyString(b, at); });
}

// ---- numbers ----

void ListWriter::set(bool value) { set(static_cast<long long>(value ? 1 : 0)); }

// Room for a length byte, a type byte and up to 8 bytes of value.
void ListWriter::set(unsigned long value) {
    append(10, [&](unsigned char* b, int& at) { DBList::set(value, b, at); });
}

// One byte more than for an integer, for the scale.
void ListWriter::set(long long mantissa, int scale) {
    append(11, [&](unsigned char* b, int& at) { DBList::set(mantissa, scale, b, at); });
}

void ListWriter::set(char const* digits, unsigned long length, int scale) {
    append(11, [&](unsigned char* b, int& at) { DBList::set(digits, length, scale, b, at); });
}

// ---- text and bytes ----

void ListWriter::set(char const* text) { set(text, terminatedLength(text)); }

void ListWriter::setText(char const* text, unsigned long n) {
    if (setNullOrEmpty(text, n)) return;
    append(textRoom(n), [&](unsigned char* b, int& at) { DBList::set(text, n, b, at, false, locale); });
}


// Raw bytes are not text, so no locale is passed to the encoder.
void ListWriter::set(unsigned char const* bytes, unsigned long n) {
    if (setNullOrEmpty(bytes, n)) return;
    append(textRoom(n), [&](unsigned char* b, int& at) { DBList::set(bytes, n, false, b, at, false); });
}

// Two characters, one of them above U+FFFF, are 3 UTF-16 units, so room is made for 6 data bytes.
void ListWriter::set(wchar_t const* text, unsigned long n) {
    if (setNullOrEmpty(text, n)) return;
    // Characters above U+FFFF take two UTF-16 units; 2n alone would be too little room.
    append(textRoom(2 * utf16Length(text, n)),
           [&](unsigned char* b, int& at) { DBList::set(text, n, b, at, false, locale); });
}

void ListWriter::set(std::wstring const& text) { set(text.data(), text.size()); }

// n already counts UTF-16 units, so 2n bytes cover surrogate pairs too.
void ListWriter::set(char16_t const* text, unsigned long n) {
    if (setNullOrEmpty(text, n)) return;
    append(textRoom(2 * n), [&](unsigned char* b, int& at) { DBList::set(text, n, b, at, false, locale); });
}

void ListWriter::set(std::u16string const& text) { set(text.data(), text.size()); }

// An empty reference is written as the general empty item. Otherwise the flag true, where the text
// setters pass false, has the text encoded as a reference.
void ListWriter::setAsOref(std::wstring const& text) {
    if (text.empty()) {
        setEmpty();
        return;
    }
    append(textRoom(2 * utf16Length(text.data(), text.size())),
           [&](unsigned char* b, int& at) { DBList::set(text, b, at, true, locale); });
}

// The id travels as decimal text: 42 is written as the reference "42".
void ListWriter::setAsOref(unsigned long long id) { setAsOref(std::to_wstring(id)); }

// References are encoded with LOCALE_UNICODE, not the writer's locale. ListReader's loadReference
// decodes them the same way.
void ListWriter::set(COREF const& ref) {
    append(textRoom(ref.size()), [&](unsigned char* b, int& at) { DBList::set(ref, b, at, LOCALE_UNICODE); });
}

void ListWriter::set(WOREF const& ref) {
    append(textRoom(2 * utf16Length(ref.data(), ref.size())),
           [&](unsigned char* b, int& at) { DBList::set(ref, b, at, LOCALE_UNICODE); });
}

void ListWriter::set(UOREF const& ref) {
    append(textRoom(2 * ref.size()), [&](unsigned char* b, int& at) { DBList::set(ref, b, at, LOCALE_UNICODE); });
}

void ListWriter::set(VORNList const& list) {
    EncodedList encoded = encodedList(list);
    // Refused before anything is written: a list that holds compact doubles may only go into a
    // writer that was set up for them.
    if (encoded.compactDouble && !compactDouble) throw CoreException(ERROR_LIST_COMPACT_DOUBLE);
    if (encoded.size == 0) {
        setEmpty();
        return;
    }
    // The list's bytes are copied once, straight into this buffer.
    set(encoded.bytes, static_cast<unsigned long>(encoded.size));
}

void ListWriter::set(Variable const* value) {
    if (value == nullptr) {
        setNull();
        return;
    }
    // An exact bound rather than the per-type estimate: wide text above U+FFFF needs more.
    append(DBList::maxEncodedSize(value),
           [&](unsigned char* b, int& at) { DBList::set(value, b, at, locale, compactDouble); });
}

void ListWriter::set(Variable const& value) { set(&value); }

// ---- stream chunks ----

unsigned long ListWriter::writeStreamData(Variable* value, long long sqlType, unsigned char* destination,
                                          unsigned long maxElements, int offset, int lengthOffset, VORNLocale,
                                          unsigned long start, int& consumed) {
    // The result counts bytes written, while consumed counts source elements, so the next chunk
    // starts at start plus consumed. For the text "aé€" that is 6 bytes and 3 elements.
    constexpr long long binaryStream = -4;     // long variable-length byte data
    constexpr long long characterStream = -1;  // long variable-length character data
    if (sqlType != binaryStream && sqlType != characterStream)
        throw CoreException(ERROR_INTERNAL, "Unsupported SQL type for streams");
    if (value == nullptr) throw CoreException(ERROR_INTERNAL, "No value for stream");
    if (sqlType == binaryStream) {
        if (value->type != Variable::BYTES && value->type != Variable::RAWBYTES)
            throw CoreException(ERROR_INTERNAL, "Invalid type for binary stream");
    } else if (value->type == Variable::CCHARS) {
        throw CoreException(ERROR_INTERNAL, "CCHARS streams require locale conversion - not yet implemented");
    } else if (value->type != Variable::WCHARS && value->type != Variable::UCHARS) {
        throw CoreException(ERROR_INTERNAL, "Invalid type for character stream");
    }
    // The chunk goes into this writer's own buffer, whose size is known here.
    if (destination == nullptr || destination != buffer || offset < 0 ||
        static_cast<unsigned long>(offset) > capacity ||
        (lengthOffset >= 0 && (capacity < 4 || static_cast<unsigned long>(lengthOffset) > capacity - 4)))
        throw CoreException(ERROR_INTERNAL, "Stream chunk outside the writer's buffer");

    // A null data pointer counts as no elements, whatever the size field says.
    const unsigned long count = value->value.pointer != nullptr ? static_cast<unsigned long>(value->size) : 0;
    // A start at or behind the end writes no data; the count slot, if there is one, gets 0.
    if (start >= count) {
        if (lengthOffset >= 0) putCount(destination, lengthOffset, 0);
        return 0;
    }
    const unsigned long available = count - start;
    // Room is in bytes but maxElements is in source elements, so for text the two are checked
    // separately in the loops.
    const unsigned long room = capacity - static_cast<unsigned long>(offset);
    unsigned long limit = std::min(available, maxElements);
    // The element count travels as 32 bits.
    limit = std::min<unsigned long>(limit, static_cast<unsigned long>(std::numeric_limits<int32_t>::max()));

    if (sqlType == binaryStream) {
        // For binary data one element is one byte, so both limits can be compared directly.
        unsigned long n = std::min(limit, room);
        if (n != 0) std::memcpy(destination + offset, value->as<unsigned char const>() + start, n);
        if (lengthOffset >= 0) putCount(destination, lengthOffset, n);
        consumed = static_cast<int>(n);
        return n;
    }

    unsigned char* const first = destination + offset;
    unsigned char* p = first;
    unsigned long used = 0;  // elements converted
    unsigned long written = 0;
    if (value->type == Variable::WCHARS) {
        wchar_t const* text = value->as<wchar_t const>() + start;
        while (used < limit) {
            uint32_t c = static_cast<uint32_t>(text[used]);
            // UTF-8 has no encoding for surrogates or for values above 0x10FFFF. The exception
            // leaves the count slot unwritten.
            if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
                throw CoreException(ERROR_INTERNAL, "Invalid Unicode codepoint in wchar_t: " +
                                                        std::to_string(static_cast<long long>(text[used])));
            unsigned k = utf8Length(c);
            // A character is written whole or not at all. With room for 4 bytes, "é€" stops after
            // the 2 bytes of the first, and the second starts the next chunk.
            if (written + k > room) break;
            p = putUtf8(p, c);
            written += k;
            ++used;
        }
    } else {
        char16_t const* units = value->as<char16_t const>() + start;
        while (used < limit) {
            uint32_t c = units[used];
            unsigned take = 1;
            // The look-ahead is bounded by the units that exist, not by the limit, so a pair lying
            // across the limit is still recognised. With limit 3 and units a, b, high, low, the
            // chunk ends after b.
            if (isHighSurrogate(c) && used + 1 < available && isLowSurrogate(units[used + 1])) {
                // A pair is never split: its halves alone would be invalid UTF-8. When the
                // element limit falls between them the pair starts the next chunk, unless it
                // is the first element (a limit of 1), where it is taken whole.
                if (used + 1 >= limit && used != 0) break;
                // 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(units[used + 1]) - 0xDC00);
                take = 2;
            }
            unsigned k = utf8Length(c);
            if (written + k > room) break;
            p = putUtf8(p, c);
            written += k;
            // Counts units, so a pair adds 2; with a limit of 1 the result can be one above the
            // limit.
            used += take;
        }
    }
    consumed = static_cast<int>(used);
    // The slot carries elements, not bytes: one surrogate pair gives a count of 2 for 4 bytes of
    // UTF-8.
    if (lengthOffset >= 0) putCount(destination, lengthOffset, used);
    return written;
}

} // namespace karvo
