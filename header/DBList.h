#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "CoreTypes.h"
#include "ListItem.h"

namespace karvo {

class Variable;

// Static functions that write and decode single list items; never instantiated.
//
// Writers take the buffer and an int& offset, write at that offset and leave it just past
// what they wrote; they check no capacity (the caller makes room first, see
// maxEncodedSize) and leave the offset unchanged when they fail.
//
// Decoders never read outside the list: getListElement checks each item against the
// cursor's size, and bytes that are not a well-formed item raise 1033 (ERROR_LIST_FORMAT).
class DBList {
public:
    DBList() = delete;

    // Names of the server's character sets, built once at load; "unknown" marks a set
    // without a locale. Only toUnixLocale decides what the core can convert.
    static const std::map<VORNLocale, std::string> toWinLocale;
    static const std::map<VORNLocale, std::string> toUnixLocale;
    static const std::map<VORNLocale, std::string> toICONVLocale;

    // The POSIX name of a character set straight from the constant rows (null without a
    // row), safe to call before the maps above are built.
    static const char* unixLocaleName(VORNLocale locale);

    // Shared empty texts that readers hand out, borrowed, for null items.
    static const std::string emptyString;
    static const std::wstring emptyWString;

    using CharResult = std::unique_ptr<const char, ConditionalDeleter<const char>>;
    using ByteResult = std::unique_ptr<const uint8_t, ConditionalDeleter<const uint8_t>>;

    // ---- framing ----

    // Decodes the item at item->next into the current-item fields and moves next past it.
    // A next of -1 becomes 14 (the first item after a message header) without decoding.
    // At or past the end (next >= size) nothing is read: the current item becomes an empty
    // undefined item at next (dataStart = next, so a reader sees it is past the last item)
    // and next stays. An item whose prefix or data reach past size raises 1033.
    static int getListElement(ListItem* item) {
        // The one-byte form, which nearly every item of a message takes, is decoded here; every
        // other form, the end of the list and malformed items go the long way.
        const long long at = item->next;
        if (static_cast<unsigned long long>(at) < item->size) {  // not negative either
            const uint8_t* p = item->buffer + at;
            const unsigned length = p[0];
            const unsigned long long end = static_cast<unsigned long long>(at) + length;
            // The end is an offset again: within 31 bits.
            if (length >= 2 && end <= item->size && end <= 0x7FFFFFFFu) {
                const uint8_t type = p[1];
                item->type = type;
                item->dataStart = static_cast<int32_t>(at + 2);
                item->dataLength = static_cast<int32_t>(length - 2);
                item->isNull = type == ITEM_NONE || (type == ITEM_ASCII && length == 2);
                item->next = static_cast<int32_t>(at + length);
                return item->next;
            }
        }
        // The slow path gets and gives the fields by value, so that a cursor held in a local
        // stays in registers.
        const ItemFields f = decodeItem(item->buffer, item->size, item->next);
        if (f.decoded) {
            item->dataStart = f.dataStart;
            item->dataLength = f.dataLength;
            item->type = f.type;
            item->isNull = f.isNull;
        }
        item->next = f.next;
        return item->next;
    }

    // Offset of the item after the one at offset; -1 for a seven-byte item whose length
    // field is 0. Reads only the prefix and trusts it: use the checked form for received bytes.
    static int next(const uint8_t* buffer, int offset);
    // The same, raising 1033 when the prefix or the item reach past size.
    static int next(const uint8_t* buffer, size_t size, int offset);

    // Writes the prefix and type byte for dataLength bytes at offset and returns where the
    // data goes. Type 0 without data is the undefined item 01.
    static int addListLengthAndType(uint8_t* buffer, int offset, size_t dataLength, ListType type) {
        if (dataLength <= 253 && (dataLength != 0 || type != ITEM_NONE)) {
            buffer[offset] = static_cast<uint8_t>(dataLength + 2);
            buffer[offset + 1] = type;
            return offset + 2;
        }
        return addLongerLengthAndType(buffer, offset, dataLength, type);
    }

    static void setNull(uint8_t* buffer, int& offset);            // 02 01
    static void setEmpty(uint8_t* buffer, int& offset);           // 02 01
    static void setUndefined(uint8_t* buffer, int& offset);       // 01
    static void setSQLEmptyString(uint8_t* buffer, int& offset);  // 03 01 00
    // Adds ITEM_PASS_BY_REFERENCE to the type byte of the item written at savedOffset.
    static void set_saved_offset_type_as_pass_by_reference(uint8_t* buffer, int& savedOffset);

    // ---- integers ----

    static void stuffInt(const long long& value, uint8_t* buffer, int& offset);
    static void set(const long long& value, uint8_t* buffer, int& offset);
    // Taken as signed 64 bits: 2^63 and above become negative items.
    static void set(const unsigned long& value, uint8_t* buffer, int& offset);
    static void set(const bool& value, uint8_t* buffer, int& offset);
    static size_t getPosIntLength(const long long& value);
    static size_t getNegIntLength(const long long& value);
    // The data bytes of the integer item of value: 0 for 0 and -1, else the byte count of
    // getPosIntLength or getNegIntLength.
    static unsigned integerBytes(long long value) {
        if (value > 0) return static_cast<unsigned>(std::bit_width(static_cast<unsigned long long>(value))) / 8 + 1;
        if (value == 0) return 0;
        return (static_cast<unsigned>(std::bit_width(~static_cast<unsigned long long>(value))) + 7) / 8;
    }
    // The count low-order bytes of value, little-endian, without a prefix.
    static void stuffRawInt(const long long& value, size_t count, uint8_t* buffer, int& offset);
    static void read(long long& value, const uint8_t* data, size_t length, ListType type);

    // ---- decimals: mantissa * 10^exponent ----

    // digits: an optional '-' and decimal digits. 1019 for text that is no number (other
    // than NAN, -NAN, INF, -INF, written as doubles), 1022 when the exponent cannot be
    // brought into a signed byte.
    static void set(const std::string& digits, int exponent, uint8_t* buffer, int& offset);
    static void set(const char* digits, size_t length, int exponent, uint8_t* buffer, int& offset);
    static void set(const long long& mantissa, int exponent, uint8_t* buffer, int& offset);
    static void read(long long& mantissa, int& exponent, const uint8_t* data, size_t length, ListType type);

    // ---- doubles ----

    static void set(const double& value, uint8_t* buffer, int& offset, bool compactDouble);
    static void set(const float& value, uint8_t* buffer, int& offset, bool compactDouble);
    static void read(double& value, const uint8_t* data, size_t length, ListType type);

    // ---- text ----
    //
    // Wide and 16-bit text hold one UTF-16 code unit per element. A wide element above
    // U+FFFF is still accepted and written as its surrogate pair.
    // Text for a Unicode server goes as 8-bit text when every character is at most U+00FF,
    // else as UTF-16. For an 8-bit server it is narrowed into the server's character set; a
    // character the set cannot represent raises 1025 naming it.

    // 7-bit text only (1025 for a byte of 0x80 or above); the locale is not consulted.
    static void set(const char* text, size_t n, uint8_t* buffer, int& offset, bool oref, VORNLocale locale);
    static void set(const wchar_t* text, size_t n, uint8_t* buffer, int& offset, bool oref, VORNLocale locale);
    static void set(const char16_t* text, size_t n, uint8_t* buffer, int& offset, bool oref, VORNLocale locale);
    static void set(const char* text, uint8_t* buffer, int& offset, bool oref, VORNLocale locale);
    static void set(const wchar_t* text, uint8_t* buffer, int& offset, bool oref, VORNLocale locale);
    static void set(const char16_t* text, uint8_t* buffer, int& offset, bool oref, VORNLocale locale);
    static void set(const std::string& text, uint8_t* buffer, int& offset, bool oref, VORNLocale locale);
    static void set(const std::wstring& text, uint8_t* buffer, int& offset, bool oref, VORNLocale locale);
    static void set(const std::u16string& text, uint8_t* buffer, int& offset, bool oref, VORNLocale locale);
    static void set(const COREF& ref, uint8_t* buffer, int& offset, VORNLocale locale);
    static void set(const WOREF& ref, uint8_t* buffer, int& offset, VORNLocale locale);
    static void set(const UOREF& ref, uint8_t* buffer, int& offset, VORNLocale locale);
    // Bytes already encoded: type 2 (26) when unicode, else 1 (25); copied unchanged.
    static void set(const uint8_t* data, size_t n, bool unicode, uint8_t* buffer, int& offset, bool oref);
    // An 8-bit item when every unit fits (at most 0xFF, or 0x7F); false, offset unchanged,
    // otherwise. They never throw.
    static bool stuff8BitString(const wchar_t* text, size_t n, uint8_t* buffer, int& offset, bool oref);
    static bool stuff8BitString(const char16_t* text, size_t n, uint8_t* buffer, int& offset, bool oref);
    static bool stuff7BitString(const wchar_t* text, size_t n, uint8_t* buffer, int& offset, bool oref);
    static bool stuff7BitString(const char16_t* text, size_t n, uint8_t* buffer, int& offset, bool oref);
    static bool stuff7BitString(const char* text, size_t n, uint8_t* buffer, int& offset, bool oref);

    // Readers of the current item's data (buffer + dataStart, dataLength, type).
    // 8-bit text: borrowed with BORROW_BUFFER_ELEMENTS (not terminated), else a terminated copy.
    static void read(CharResult& out, size_t& n, const uint8_t* data, size_t length, ListType type);
    // UTF-16 text: a new array of n + 1 units (one per code unit), the last 0.
    static void read(const char16_t** out, size_t& n, const uint8_t* data, size_t length, ListType type);
    static void read(const wchar_t** out, size_t& n, const uint8_t* data, size_t length, ListType type);
    static void read(std::string& out, const uint8_t* data, size_t length, ListType type);
    static void read(std::wstring& out, const uint8_t* data, size_t length, ListType type);
    static void read(std::u16string& out, const uint8_t* data, size_t length, ListType type);
    static void read(COREF& out, const uint8_t* data, size_t length, ListType type);
    static void read(WOREF& out, const uint8_t* data, size_t length, ListType type);
    static void read(UOREF& out, const uint8_t* data, size_t length, ListType type);

    // ---- typed reads of the current item ----

    // A new value by the item's own type (raw: a BYTES copy of the data whatever the type);
    // null for a seven-byte item whose length field is 0.
    static Variable* get(ListItem* item, VORNLocale locale, bool raw);
    // A new value converted as type asks; null for MetaType_TUPLE on a non-null item.
    static Variable* get(MetaType type, ListItem* item, VORNLocale locale, bool raw);

    static void get(bool& value, ListItem* item);
    // digits receives the decimal text instead when the integer does not fit 64 bits.
    static void get(long long& value, std::string& digits, ListItem* item);
    static void get(unsigned long& value, ListItem* item);
    static void get(double& value, ListItem* item);
    // digits receives the mantissa's text instead when it does not fit 64 bits.
    static void get(long long& mantissa, int& exponent, std::string& digits, ListItem* item);
    static void get(ByteResult& out, size_t& n, ListItem* item, bool& isUnicode);
    static void get(CharResult& out, size_t& n, ListItem* item, VORNLocale locale);
    // New arrays (delete[]) of n units and a terminator.
    static void get(const char16_t** out, size_t& n, ListItem* item, VORNLocale locale);
    static void get(const wchar_t** out, size_t& n, ListItem* item, VORNLocale locale);
    static void get(std::string& out, ListItem* item, VORNLocale locale);
    static void get(COREF& out, ListItem* item, VORNLocale locale);
    static void get(std::wstring& out, ListItem* item, VORNLocale locale);
    static void get(WOREF& out, ListItem* item, VORNLocale locale);
    static void get(std::u16string& out, ListItem* item, VORNLocale locale);
    static void get(UOREF& out, ListItem* item, VORNLocale locale);

    // ---- typed writes ----

    // The value as one item, an array as one item per element (flattened). 1034 for a tag
    // that cannot be written, 1037 for a compact-double list into a list without it.
    static void set(const Variable* value, uint8_t* buffer, int& offset, VORNLocale locale, bool compactDouble);

    // An upper bound of the bytes set(value, ...) writes, for making room before it.
    static size_t maxEncodedSize(const Variable* value);

    // ---- debug text ----

    // "$lb(" items ")" of the list in buffer[0, length); the last argument is not consulted.
    static std::string toString(const uint8_t* buffer, size_t length, const char* text);
    // Appends the items from offset to end at out + outLength (a work area of
    // debugTextCapacity bytes); returns the offset where it stopped, -1 at an item it
    // cannot render.
    static int toStringHelper(char* out, size_t& outLength, const uint8_t* buffer, int offset, size_t end,
                              const char* text);
    static constexpr size_t debugTextCapacity = 2048;

private:
    // The current-item fields getListElement sets; decoded false when only next moved.
    struct ItemFields {
        int32_t dataStart;
        int32_t dataLength;
        int32_t next;
        uint8_t type;
        bool isNull;
        bool decoded;
    };
    static ItemFields decodeItem(const uint8_t* buffer, size_t size, int32_t next);
    // addListLengthAndType for the undefined item and the three- and seven-byte forms.
    static int addLongerLengthAndType(uint8_t* buffer, int offset, size_t dataLength, ListType type);
};

} // namespace karvo
