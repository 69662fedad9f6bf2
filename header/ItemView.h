#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "DBList.h"
#include "ListItem.h"

namespace karvo {

// ---- The typed decode layer ----
//
// Decodes list items one at a time without allocating. An ItemView is made from the current
// item of a cursor (right after DBList::getListElement), or by ItemView::next, which steps the
// cursor itself: the item's bounds and length are checked once, there. Each decodeX then tests
// the type once: the common type of each decoder (an integer item for decodeInt, a double item
// for decodeDouble, a decimal item for decodeDecimal, a text item for decodeText) is decoded
// inline; the conversions from the other kinds follow the rules of the list getters and run
// out of line. The DBList::get forms and the ListReader getters are thin wrappers over this
// layer, so the two always agree.
//
// Walking a list:
//
//     ListItem cursor(bytes, size);
//     while (cursor.hasNext()) {
//         ItemView v = ItemView::next(cursor);  // 1033 for an item that does not fit the list
//         if (v.isNull()) { ... }                // the null item, or the undefined item 01
//         long long n = v.decodeInt();           // or decodeDouble, decodeDecimal, decodeText
//     }
//
// Row values. The SQL cursor decodes each column of a row by the column's SQL type. It chooses
// one converter per column when the result set's columns are known, and calls it for every row
// with the view of that column's item, so that nothing is looked up per value:
//
//     using Converter = Variable* (*)(const ItemView&);
//     Variable* integerColumn(const ItemView& v) {
//         return v.isNull() ? Variable::new_none() : Variable::new_integer(v.decodeInt());
//     }
//     std::vector<Converter> converters;        // one per column, from the SQL types
//     ...
//     listItem.next = offsets[column];           // the row index's offset of the column
//     Variable* value = converters[column](ItemView::next(listItem));
//
// A converter that feeds a host language directly (a Python int from decodeInt, a str from
// the units of decodeText) needs no Variable at all.
//
// What allocates: only the conversions that need room of their own, namely the digits of
// numbers beyond 64 bits (the digits argument) and UTF-16 text of more than 64 units read as a
// number. A TextSpan points into the list buffer and is valid while the buffer holds the list.
//
// Errors are those of the list getters: 1033 for malformed items and for kinds a decoder cannot
// convert ("type detected : " and the type), 1023 and 1024 for NaN and infinite doubles read as
// integers, the number-text errors of TypeConversions for text read as a number.

// What an item holds, by its type byte and null flag (kind()).
enum class ItemKind : uint8_t {
    Undefined,  // the one-byte item 01, or the end of the list
    Null,       // a null item (type 0, or the two bytes 02 01)
    Text8,      // types 1 and 25: 8-bit text (bytes, or an embedded list)
    Text16,     // types 2 and 26: UTF-16LE text
    Integer,    // types 4 and 5
    Decimal,    // types 6 and 7
    Double,     // types 8 and 9
    Other,      // no item type the decoders know
};

// The text of an item, in place in the list buffer (two words, so that it travels in registers).
struct TextSpan {
    const uint8_t* bytes = nullptr;
    uint32_t size = 0;  // bytes
    uint32_t type = ITEM_ASCII;  // the item's type: 1 or 25 8-bit text, 2 or 26 UTF-16LE

    // UTF-16LE code units; else 8-bit text in the server's character set.
    bool utf16() const { return type == ITEM_UNICODE || type == ITEM_OREF_UNICODE; }
    // An object-reference item (type 25 or 26).
    bool oref() const { return type == ITEM_OREF_ASCII || type == ITEM_OREF_UNICODE; }
    // Characters: bytes of 8-bit text, code units of UTF-16 text (an odd last byte is none).
    size_t units() const { return utf16() ? size / 2 : size; }
    char16_t unit(size_t i) const {
        return utf16() ? static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)) : static_cast<char16_t>(bytes[i]);
    }
    const char* chars() const { return reinterpret_cast<const char*>(bytes); }
};

class ItemView {
public:
    // The current item of item, checked against its size: 1033 when the item has no type
    // byte (a seven-byte item whose length field is 0) or its data lies outside the list.
    explicit ItemView(const ListItem& item) {
        const long long start = item.dataStart;
        const long long length = item.dataLength;
        if (length < 0 || start < 0 || (length > 0 && static_cast<unsigned long long>(start + length) > item.size))
            outside(start, length, item.size);
        data_ = item.buffer + start;
        size_ = static_cast<uint32_t>(length);
        type_ = static_cast<ListType>(item.type);
        null_ = item.isNull ? 1 : 0;
    }

    // Steps cursor to its next item and views it; a cursor at -1 (before a message body)
    // steps to the body's first item, at 14. At the end of the list the view is of kind
    // Undefined (callers test cursor.hasNext() first).
    static ItemView next(ListItem& cursor);

    ItemKind kind() const { return kindOf(type_, isNull()); }
    ListType type() const { return type_; }
    // The null item or the undefined item.
    bool isNull() const {
        // A view of the one-byte form works it out only when asked: type 0, or 1 without data.
        return null_ < 0 ? type_ == ITEM_NONE || (type_ == ITEM_ASCII && size_ == 0) : null_ != 0;
    }
    bool isUndefined() const { return isNull() && type_ == ITEM_UNDEFINED; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

    // The item as a signed 64-bit integer: a null item is 0; text is parsed; decimals and
    // doubles are converted. digits receives the decimal text instead when the number does not
    // fit 64 bits (and stays empty otherwise).
    long long decodeInt(std::string& digits) const {
        if (isIntegerType() && size_ <= 8) return littleEndian(data_, size_, type_ == ITEM_NEGINT);
        return integerSlow(data_, size_, type_, null_, digits);
    }
    long long decodeInt() const {
        if (isIntegerType() && size_ <= 8) return littleEndian(data_, size_, type_ == ITEM_NEGINT);
        return integerSlow(data_, size_, type_, null_);
    }

    // The item as a double: a null item is 0.0; text is parsed; integers and decimals converted.
    double decodeDouble() const {
        if ((type_ & ~1u) == ITEM_DOUBLE && size_ <= 8) return doubleOf(data_, size_, type_ == ITEM_COMPACT_DOUBLE);
        return doubleSlow(data_, size_, type_, null_);
    }

    // The item as mantissa * 10^exponent: a null item is 0 with exponent 0; text is parsed;
    // integers have exponent 0; doubles are converted. digits as for decodeInt.
    long long decodeDecimal(int& exponent, std::string& digits) const {
        if ((type_ & ~1u) == ITEM_POSDECIMAL && size_ >= 1 && size_ <= 9) {
            exponent = static_cast<int8_t>(data_[0]);
            return littleEndian(data_ + 1, size_ - 1, type_ == ITEM_NEGDECIMAL);
        }
        return decimalSlow(data_, size_, type_, null_, exponent, digits);
    }
    long long decodeDecimal(int& exponent) const {
        if ((type_ & ~1u) == ITEM_POSDECIMAL && size_ >= 1 && size_ <= 9) {
            exponent = static_cast<int8_t>(data_[0]);
            return littleEndian(data_ + 1, size_ - 1, type_ == ITEM_NEGDECIMAL);
        }
        return decimalSlow(data_, size_, type_, null_, exponent);
    }

    // The truth of the item: a null item is false; numbers are true when not 0; text is true
    // when it reads as a decimal other than 0; any other kind is false. Never fails for a kind.
    bool decodeBool() const {
        if (isIntegerType() && size_ <= 8) return littleEndian(data_, size_, type_ == ITEM_NEGINT) != 0;
        return boolSlow(data_, size_, type_, null_);
    }

    // The text of a text item in place; a null or undefined item gives an empty span. Any other
    // kind raises 1002 "The item you try to read is not a string" (numbers have no text in the
    // buffer: DBList::get renders them).
    TextSpan decodeText() const {
        // Types 1 and 25, 2 and 26 (the null item 02 01 is of type 1 and has no data).
        if (type_ == ITEM_ASCII || type_ == ITEM_UNICODE || type_ == ITEM_OREF_ASCII || type_ == ITEM_OREF_UNICODE)
            return {data_, size_, type_};
        if (isNull()) return {data_, 0, ITEM_ASCII};
        notText();
    }

    // n bytes little-endian into the low bytes of a 64-bit word, the missing high bytes zeros,
    // or ones when onesExtended (n at most 8).
    static long long littleEndian(const uint8_t* p, size_t n, bool onesExtended) {
        uint64_t word = 0;
        for (size_t i = 0; i < n; ++i) word |= static_cast<uint64_t>(p[i]) << (8 * i);
        if (onesExtended && n < 8) word |= ~0ULL << (8 * n);
        return static_cast<long long>(word);
    }

    // A double item's n data bytes (at most 8): eight are the double; fewer are its high-order
    // bytes, of a double (compact) or of a float in the upper half (type 8).
    static double doubleOf(const uint8_t* p, size_t n, bool compact) {
        uint64_t word = 0;
        if (n == 8) {
            std::memcpy(&word, p, 8);
            if constexpr (std::endian::native == std::endian::big) word = byteSwap(word);
            return std::bit_cast<double>(word);
        }
        for (size_t i = 0; i < n; ++i) word |= static_cast<uint64_t>(p[i]) << (8 * (8 - n + i));
        if (compact) return std::bit_cast<double>(word);
        return static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(word >> 32)));
    }

private:
    // An item of the one-byte form.
    ItemView(const uint8_t* data, uint32_t size, uint8_t type)
        : data_(data), size_(size), type_(static_cast<ListType>(type)), null_(-1) {}
    ItemView(const uint8_t* data, uint32_t size, ListType type, int8_t null)
        : data_(data), size_(size), type_(type), null_(null) {}

    // Types 4 and 5 (never null: only types 0 and 1 have a null form).
    bool isIntegerType() const { return (type_ & ~1u) == ITEM_POSINT; }

    const uint8_t* data_;
    uint32_t size_;
    ListType type_;
    int8_t null_;  // 1 null, 0 not, -1 an item of the one-byte form (see isNull)

    static ItemKind kindOf(uint8_t type, bool isNull) {
        if (isNull) return type == ITEM_UNDEFINED ? ItemKind::Undefined : ItemKind::Null;
        switch (type) {
        case ITEM_ASCII:
        case ITEM_OREF_ASCII: return ItemKind::Text8;
        case ITEM_UNICODE:
        case ITEM_OREF_UNICODE: return ItemKind::Text16;
        case ITEM_POSINT:
        case ITEM_NEGINT: return ItemKind::Integer;
        case ITEM_POSDECIMAL:
        case ITEM_NEGDECIMAL: return ItemKind::Decimal;
        case ITEM_DOUBLE:
        case ITEM_COMPACT_DOUBLE: return ItemKind::Double;
        default: return ItemKind::Other;
        }
    }

    static uint64_t byteSwap(uint64_t w) {
        uint64_t out = 0;
        for (int i = 0; i < 8; ++i) out |= ((w >> (8 * i)) & 0xFF) << (8 * (7 - i));
        return out;
    }

    struct Stepped;
    // next() for every item but one of the one-byte form: the fields of the item after next
    // (in registers, so that a cursor held in locals stays there).
    static Stepped nextLongWay(const uint8_t* buffer, size_t size, int32_t next);

    // The out-of-line paths take the view's fields one by one, in registers of their own, so
    // that neither a view nor a cursor held in locals is forced into memory or packed for them.
    [[noreturn]] static void outside(long long dataStart, long long dataLength, size_t size);
    [[noreturn]] static void notText();
    static long long integerSlow(const uint8_t* data, uint32_t size, ListType type, int8_t null, std::string& digits);
    static long long integerSlow(const uint8_t* data, uint32_t size, ListType type, int8_t null);
    static double doubleSlow(const uint8_t* data, uint32_t size, ListType type, int8_t null);
    static long long decimalSlow(const uint8_t* data, uint32_t size, ListType type, int8_t null, int& exponent,
                                 std::string& digits);
    static long long decimalSlow(const uint8_t* data, uint32_t size, ListType type, int8_t null, int& exponent);
    static bool boolSlow(const uint8_t* data, uint32_t size, ListType type, int8_t null);
};

struct ItemView::Stepped {
    int32_t dataStart;
    int32_t dataLength;
    int32_t next;
    uint8_t type;
    bool isNull;
};

inline ItemView ItemView::next(ListItem& cursor) {
    // The one-byte form as DBList::getListElement decodes it, viewed without checking its
    // bounds twice.
    const long long at = cursor.next;
    if (static_cast<unsigned long long>(at) < cursor.size) {  // not negative either
        const uint8_t* p = cursor.buffer + at;
        const unsigned length = p[0];
        const unsigned long long end = static_cast<unsigned long long>(at) + length;
        // The end is an offset again: within 31 bits.
        if (length >= 2 && end <= cursor.size && end <= 0x7FFFFFFFu) {
            const uint8_t type = p[1];
            const bool isNull = type == ITEM_NONE || (type == ITEM_ASCII && length == 2);
            cursor.type = type;
            cursor.dataStart = static_cast<int32_t>(at + 2);
            cursor.dataLength = static_cast<int32_t>(length - 2);
            cursor.isNull = isNull;
            cursor.next = static_cast<int32_t>(at + length);
            return ItemView(p + 2, length - 2, type);
        }
    }
    const Stepped s = nextLongWay(cursor.buffer, cursor.size, cursor.next);
    cursor.dataStart = s.dataStart;
    cursor.dataLength = s.dataLength;
    cursor.type = s.type;
    cursor.isNull = s.isNull;
    cursor.next = s.next;
    return ItemView(cursor);
}

} // namespace karvo
