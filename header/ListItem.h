#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace karvo {

// The type byte of a list item.
enum ListType : unsigned char {
    ITEM_NONE = 0,
    ITEM_ASCII = 1,
    ITEM_UNICODE = 2,
    ITEM_POSINT = 4,
    ITEM_NEGINT = 5,
    ITEM_POSDECIMAL = 6,
    ITEM_NEGDECIMAL = 7,
    ITEM_DOUBLE = 8,
    ITEM_COMPACT_DOUBLE = 9,
    ITEM_OREF_ASCII = 25,
    ITEM_OREF_UNICODE = 26,
    // Added to the type byte of an argument the server passes by reference.
    ITEM_PASS_BY_REFERENCE = 0x20,
    // Never on the wire: what the cursor reports for the one-byte undefined item 01.
    ITEM_UNDEFINED = 0xFF,
};

// Bytes of the length prefix that carries an item of dataLength data bytes (the type byte not
// counted): 1 for the one-byte form (up to 253 data bytes), 3 for the three-byte form (up to
// 65 534), 7 for the seven-byte form. Writers always take the shortest form.
constexpr unsigned lengthPrefixBytes(size_t dataLength) {
    return dataLength <= 253 ? 1 : dataLength <= 65534 ? 3 : 7;
}

// Cursor over an encoded list: the current item's data and the offset of the next item.
// It never owns the buffer. Offsets are relative to buffer.
//
// The cursor never reads at or beyond size: getListElement checks every prefix and every
// item against it and raises 1033 for an item that does not fit.
class ListItem {
public:
    const uint8_t* buffer;
    size_t size;         // offset just past the last byte of the list
    int32_t dataStart;   // current item's data
    int32_t dataLength;  // -1 for a seven-byte item whose length field is 0
    uint8_t type;        // ITEM_UNDEFINED for the item 01
    bool isNull;
    int32_t next;        // offset of the item after the current one

    ListItem(const uint8_t* buffer, size_t size)
        : buffer(buffer), size(size), dataStart(0), dataLength(0), type(0), isNull(false), next(0) {}
    ListItem(const ListItem&) = default;
    ListItem& operator=(const ListItem&) = default;
    ~ListItem() = default;

    void reset(size_t newSize) {
        size = newSize;
        next = 0;
        dataStart = 0;
        dataLength = 0;
        type = 0;
        isNull = false;
    }

    bool hasNext() const { return static_cast<long long>(next) < static_cast<long long>(size); }

    // The current item's data (buffer + dataStart).
    const uint8_t* data() const { return buffer + dataStart; }
};

// Deleter of the results of the 8-bit and byte readers: owned results were made with
// new[]; the others point into a list buffer or at a shared empty text.
template <class T>
struct ConditionalDeleter {
    bool owned = false;
    void operator()(T* p) const {
        if (owned) delete[] p;
    }
};

// Object references held as their text; distinct types so that they are written and read
// as the object-reference item types. No implicit conversion from plain text.
struct COREF : std::string {
    COREF() = default;
    explicit COREF(const std::string& text) : std::string(text) {}
    explicit COREF(std::string&& text) : std::string(std::move(text)) {}
};

struct WOREF : std::wstring {
    WOREF() = default;
    explicit WOREF(const std::wstring& text) : std::wstring(text) {}
    explicit WOREF(std::wstring&& text) : std::wstring(std::move(text)) {}
};

struct UOREF : std::u16string {
    UOREF() = default;
    explicit UOREF(const std::u16string& text) : std::u16string(text) {}
    explicit UOREF(std::u16string&& text) : std::u16string(std::move(text)) {}
};

} // namespace karvo
