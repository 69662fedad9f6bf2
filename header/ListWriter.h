#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "CoreTypes.h"
#include "DBList.h"
#include "Export.h"
#include "ListItem.h"
#include "UnicodeText.h"
#include "Variable.h"

namespace karvo {

class VORNList;

// Appends list items to one contiguous byte buffer, making room before every item.
//
// A writer made over a caller's bytes never grows: an item that does not fit raises 1043
// (ERROR_BUFFER_NO_REALLOC) and nothing is written. Every failed append leaves the offset,
// the item count and the bytes before the offset as they were.
class KARVO_EXPORT ListWriter {
public:
    // A growable buffer of its own: 1024 zero bytes, offset 0.
    ListWriter(VORNLocale locale, bool compactDouble);
    // bytes null: a growable buffer of its own of size zero bytes, offset 0. Otherwise the
    // caller's bytes, written in place: not owned, never grown, and the offset starts at size.
    ListWriter(unsigned char* bytes, unsigned long size, VORNLocale locale, bool compactDouble);
    virtual ~ListWriter();
    ListWriter(ListWriter const&) = delete;
    ListWriter& operator=(ListWriter const&) = delete;

    // Grows the buffer to at least n bytes by doubling; the bytes written so far move along.
    virtual void growBuffer(unsigned long n);

    int getOffset() const { return offset; }
    unsigned long getBufferSize() const { return capacity; }
    // The first byte of the list; getOffset() bytes are written from here.
    unsigned char* getBuffer() const { return buffer; }

    // Rewinds to offset 0; the buffer stays.
    void clear();
    void setCompactDoubleEnabled(bool on) { compactDouble = on; }

    // Around an argument passed by reference: remember where its item starts, then mark it.
    void save_current_offset() { savedOffset = offset; }
    void set_saved_offset_type_as_pass_by_reference();

    // Makes room for need more bytes (grows, or raises 1043 when the writer cannot).
    void checkBufferSize(unsigned long need) {
        // Signed: an offset past the capacity is never taken for room (a list stays below 2^31).
        const long long room = static_cast<long long>(capacity) - offset;
        if (room >= 0 && need <= static_cast<unsigned long long>(room)) return;
        makeRoom(need);
    }
    // Length-prefix bytes that the room rule counts for n data bytes: 1, 3 or 7.
    static unsigned long getbytesForLength(unsigned long n);

    // ---- appends, one item each ----
    void setNull();
    void setUndefined();
    void setEmpty();
    void setSQLEmptyString();
    void set(long long value) {
        checkBufferSize(10);
        const int at = offset;
        const unsigned k = DBList::integerBytes(value);
        offset = at + static_cast<int>(k + 2);
        ++itemCount;
        unsigned char* p = buffer + at;
        p[0] = static_cast<unsigned char>(k + 2);
        p[1] = value >= 0 ? ITEM_POSINT : ITEM_NEGINT;
        // All eight bytes at once: the room of ten is made, and those past the item are the
        // next item's to overwrite.
        putWord(p + 2, static_cast<uint64_t>(value));
    }
    void set(bool value);
    void set(unsigned long value);
    void set(long long mantissa, int scale);
    void set(char const* digits, unsigned long length, int scale);
    // Zero of either sign goes as the integer 0; any other double as a plain 8-byte double.
    void set(double value) {
        const uint64_t bits = std::bit_cast<uint64_t>(value);
        if ((bits << 1) == 0) {  // 0.0 or -0.0
            set(static_cast<long long>(0));
            return;
        }
        checkBufferSize(10);
        const int at = offset;
        offset = at + 10;
        ++itemCount;
        unsigned char* p = buffer + at;
        p[0] = 10;
        p[1] = ITEM_DOUBLE;
        putWord(p + 2, bits);
    }
    void set(char const* text);
    void set(char const* text, unsigned long n) {
        // Short 7-bit text, the common case, here; the rest (null, empty, long, refused) the
        // long way.
        if (text != nullptr && n >= 8 && n <= 16) {
            // Two words, overlapping, both checked and copied.
            uint64_t first, last;
            std::memcpy(&first, text, 8);
            std::memcpy(&last, text + n - 8, 8);
            if (((first | last) & 0x8080808080808080ULL) == 0) {
                unsigned char* p = startItem(n);
                std::memcpy(p + 2, &first, 8);
                std::memcpy(p + 2 + n - 8, &last, 8);
                return;
            }
        } else if (text != nullptr && n != 0 && n <= 253 && isSevenBit(text, n)) {
            std::memcpy(startItem(n) + 2, text, n);
            return;
        }
        setText(text, n);
    }
    void set(std::string const& text) { set(text.data(), text.size()); }
    void set(unsigned char const* bytes, unsigned long n);
    void set(wchar_t const* text, unsigned long n);
    void set(std::wstring const& text);
    void set(char16_t const* text, unsigned long n);
    void set(std::u16string const& text);
    void setAsOref(std::wstring const& text);
    void setAsOref(unsigned long long id);
    // References go with locale 0, as the readers load them.
    void set(COREF const& ref);
    void set(WOREF const& ref);
    void set(UOREF const& ref);
    void set(VORNList const& list);
    void set(Variable const* value);
    void set(Variable const& value);

    // One chunk of a stream value, from element start, as raw bytes (sqlType -4) or UTF-8
    // (sqlType -1) at offset of destination (this writer's buffer), within the room left.
    // Writes the element count as 4 bytes at lengthOffset when that is not negative. Returns
    // the bytes written; moves neither the offset nor the item count.
    unsigned long writeStreamData(Variable* value, long long sqlType, unsigned char* destination,
                                  unsigned long maxElements, int offset, int lengthOffset, VORNLocale locale,
                                  unsigned long start, int& consumed);

    // Bytes per element by value type, the basis of the room estimates.
    static const std::map<Variable::Type, unsigned long> estimateSizeMap;

protected:
    unsigned char* buffer;
    int offset;
    unsigned long capacity;
    bool compactDouble;
    VORNLocale locale;
    unsigned long itemCount;
    bool ownsBuffer;
    bool growable;
    int savedOffset;

private:
    // Room for an 8-bit item of n data bytes (n at most 253), its prefix written and counted;
    // the data goes at the result + 2.
    unsigned char* startItem(unsigned long n) {
        checkBufferSize(n + 2);
        const int at = offset;
        offset = at + static_cast<int>(n + 2);
        ++itemCount;
        unsigned char* p = buffer + at;
        p[0] = static_cast<unsigned char>(n + 2);
        p[1] = ITEM_ASCII;
        return p;
    }
    // set(char const*, unsigned long) for every text but a short 7-bit one.
    void setText(char const* text, unsigned long n);
    // Grows the buffer for need more bytes; 1043 when it cannot grow, 1042 beyond the largest list.
    void makeRoom(unsigned long need);
    // Eight bytes little-endian at p.
    static void putWord(unsigned char* p, uint64_t word) {
        if constexpr (std::endian::native == std::endian::big)
            for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(word >> (8 * i));
        else
            std::memcpy(p, &word, 8);
    }
    // The room rule for k data bytes: k + getbytesForLength(k) + 1.
    static unsigned long textRoom(unsigned long k);
    // A null pointer as the null item, zero elements as the empty item; true when it wrote one.
    bool setNullOrEmpty(void const* data, unsigned long n);
    // Makes room, writes one item through write(buffer, offset) on a copy of the offset and
    // commits offset and item count only when the write succeeds.
    template <class Write>
    void append(unsigned long room, Write&& write);
};

} // namespace karvo
