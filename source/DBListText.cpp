/*
 * Writes text into list items and reads it back, as 8-bit text or UTF-16LE. The writers put a
 * length and type header at offset, then the payload, and set offset only once the item is
 * complete, so a refused text can be tried again in another form at the same place. Wide text is
 * tried as 8-bit first and falls back to UTF-16 only under LOCALE_UNICODE. The readers check the
 * item type and then copy, widen or translate. The writers are not told the size of the buffer, so
 * the caller must have reserved enough room.
 */
#include <bit>
#include <cstring>
#include <memory>
#include <string>

#include "CoreException.h"
#include "CoreOption.h"
#include "DBList.h"
#include "ListFormat.h"
#include "TypeConversions.h"
#include "UnicodeText.h"

// Text items: 8-bit text in the server's character set, or UTF-16LE.

namespace karvo {

namespace {

// Gives at least four uppercase digits: 0x41 becomes "0041" and 0x110000 becomes "110000". The do
// loop produces one digit even for 0.
std::string hexCode(unsigned long long c) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    do {
        out.insert(out.begin(), digits[c & 0xF]);
        c >>= 4;
    } while (c != 0);
    while (out.size() < 4) out.insert(out.begin(), '0');
    return out;
}

// Going through uint32_t keeps a negative wchar_t from being sign-extended where unsigned long has
// 64 bits; it becomes a large code that checkCharacters refuses.
unsigned long codeOf(wchar_t c) { return static_cast<unsigned long>(static_cast<uint32_t>(c)); }
unsigned long codeOf(char16_t c) { return c; }

ListType textType(bool oref) { return oref ? ITEM_OREF_ASCII : ITEM_ASCII; }
ListType utf16Type(bool oref) { return oref ? ITEM_OREF_UNICODE : ITEM_UNICODE; }

// Low byte first whatever the byte order of the host, so 0x20AC is stored as AC 20.
void putUnit(uint8_t* p, unsigned long unit) {
    p[0] = static_cast<uint8_t>(unit);
    p[1] = static_cast<uint8_t>(unit >> 8);
}

// A char16_t element is already one unit. writeText returns before it would call this overload,
// but needs it to compile.
size_t unitsOf(const char16_t*, size_t n) { return n; }
size_t unitsOf(const wchar_t* text, size_t n) {
    // Codes above 0x10FFFF are refused before counting, as no surrogate pair can express them.
    checkCharacters(text, n);
    return utf16Length(text, n);
}

// Writes the elements as UTF-16LE units from p; an element above U+FFFF as its pair.
template <class Unit>
void putUtf16(const Unit* text, size_t n, uint8_t* p) {
    for (size_t i = 0; i < n; ++i) {
        unsigned long c = codeOf(text[i]);
        if (c > 0xFFFF) {
            // For U+1F600 this leaves 0xF600: the upper bits 0x3D give 0xD83D and the low ten bits
            // 0x200 give 0xDE00.
            c -= 0x10000;
            putUnit(p, 0xD800 + (c >> 10));
            putUnit(p + 2, 0xDC00 + (c & 0x3FF));
            p += 4;
        } else {
            putUnit(p, c);
            p += 2;
        }
    }
}

// Writes 16-bit units as UTF-16LE from p; false when a high surrogate is not followed by a
// low one (the rule of isValidUnicode).
bool putCheckedUnits(const char16_t* text, size_t n, uint8_t* p) {
    // True while the previous unit was a high surrogate still waiting for its low half.
    bool pendingHigh = false;
    for (size_t i = 0; i < n; ++i) {
        const unsigned u = text[i];
        const bool low = u >= 0xDC00 && u <= 0xDFFF;
        // Earlier units are already in the buffer at this point; the caller throws before it sets
        // offset, so they do not become part of the list.
        if (pendingHigh && !low) return false;
        pendingHigh = !pendingHigh && u >= 0xD800 && u <= 0xDBFF;
        p[2 * i] = static_cast<uint8_t>(u);
        p[2 * i + 1] = static_cast<uint8_t>(u >> 8);
    }
    // A text that ends on a high surrogate fails here, since the loop had no next unit to test.
    return !pendingHigh;
}

// The character a narrowing stopped at, a surrogate pair joined, for the error text.
template <class Unit>
unsigned int characterAt(const Unit* text, size_t n, size_t i) {
    // D83D DE00 is reported as 0x1F600. A high surrogate at the end of the text, or without a low
    // one after it, is reported as it stands.
    unsigned long c = codeOf(text[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
        unsigned long low = codeOf(text[i + 1]);
        if (low >= 0xDC00 && low <= 0xDFFF)
            return static_cast<unsigned int>(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
    }
    return static_cast<unsigned int>(c);
}

// Tries 8 bits first, with a header for n bytes. Under LOCALE_UNICODE a character above 0xFF makes
// it start over at the same offset with a UTF-16 header, so U+00E9 takes one byte and U+20AC takes
// two. Under any other locale the item stays 8-bit, and the first header still holds because n
// elements become n bytes.
template <class Unit>
void writeText(const Unit* text, size_t n, uint8_t* buffer, int& offset, bool oref, VORNLocale locale) {
    int at = DBList::addListLengthAndType(buffer, offset, n, textType(oref));
    // An empty text is an 8-bit item under every locale, and text may then be null because it is
    // not read.
    if (n == 0) {
        offset = at;
        return;
    }
    if (locale == LOCALE_UNICODE) {
        size_t i = 0;
        for (; i < n && codeOf(text[i]) <= 0xFF; ++i) buffer[at + i] = static_cast<uint8_t>(codeOf(text[i]));
        if (i == n) {
            offset = at + static_cast<int>(n);
            return;
        }
        if constexpr (sizeof(Unit) == sizeof(char16_t)) {
            // The units as they are; only a text with surrogates needs them checked one by one.
            at = DBList::addListLengthAndType(buffer, offset, 2 * n, utf16Type(oref));
            // A plain copy is right only where memory is little-endian already and no surrogates
            // need checking; otherwise putCheckedUnits handles both, unit by unit.
            if (!hasSurrogates(text, n) && std::endian::native == std::endian::little)
                std::memcpy(buffer + at, text, 2 * n);
            else if (!putCheckedUnits(text, n, buffer + at))
                throw CoreException(ERROR_DATA_ENCODING, "Bad surrogates");
            offset = at + static_cast<int>(2 * n);
            return;
        }
        // Reached only where Unit is not 16 bits wide. The number of units can exceed n: a text of
        // one U+1F600 needs two units, so its header is written for 4 bytes.
        if (!isValidUnicode(text, n)) throw CoreException(ERROR_DATA_ENCODING, "Bad surrogates");
        size_t units = unitsOf(text, n);
        at = DBList::addListLengthAndType(buffer, offset, 2 * units, utf16Type(oref));
        putUtf16(text, n, buffer + at);
        offset = at + static_cast<int>(2 * units);
        return;
    }
    size_t i = 0;
    // 7-bit codes are stored unchanged without asking the character set. The first other character
    // ends this loop, and narrowToBytes then converts the whole text again from its start.
    for (; i < n && codeOf(text[i]) <= 0x7F; ++i) buffer[at + i] = static_cast<uint8_t>(codeOf(text[i]));
    if (i == n) {
        offset = at + static_cast<int>(n);
        return;
    }
    // A character the server's set cannot hold is refused: byte 0 would be a different text
    // (and the SQL empty-string marker).
    size_t done = TypeConversions::narrowToBytes(text, n, locale, reinterpret_cast<char*>(buffer + at));
    // done counts the elements converted, so it is also the index of the one that failed.
    if (done != n) throw TypeConversions::notRepresentable(characterAt(text, n, done), locale);
    offset = at + static_cast<int>(n);
}

// Header and bytes are written while the elements are still being checked. On false offset has not
// been set, and the bytes left behind it are there for the next attempt to overwrite.
template <class Unit>
bool stuffString(const Unit* text, size_t n, unsigned long maxUnit, uint8_t* buffer, int& offset, bool oref) {
    int at = DBList::addListLengthAndType(buffer, offset, n, textType(oref));
    for (size_t i = 0; i < n; ++i) {
        unsigned long c = codeOf(text[i]);
        if (c > maxUnit) return false;
        buffer[at + i] = static_cast<uint8_t>(c);
    }
    offset = at + static_cast<int>(n);
    return true;
}

// Counts up to the first zero element; a null pointer counts as empty text.
template <class Unit>
size_t terminatedLength(const Unit* text) {
    size_t n = 0;
    if (text != nullptr)
        while (text[n] != 0) ++n;
    return n;
}

// Five bytes give n = 2 and the last byte is dropped. A surrogate pair stays two elements even
// where wchar_t has 32 bits. n leaves out the terminator, and the caller frees the array with
// delete[].
template <class Unit>
Unit* readUnits(const uint8_t* data, size_t length, size_t& n) {
    n = length / 2;
    Unit* out = new Unit[n + 1];
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<Unit>(data[2 * i] | (data[2 * i + 1] << 8));
    out[n] = 0;
    return out;
}

void checkUtf16Type(ListType type) {
    if (type != ITEM_UNICODE && type != ITEM_OREF_UNICODE)
        throw CoreException(ERROR_INTERNAL, "The item you try to read is not a wide string");
}

// 8-bit text of n bytes as n units at out: 7-bit text widened, any other through the set.
template <class Unit>
void translate8Bit(const char* bytes, size_t n, VORNLocale locale, Unit* out) {
    // The test also makes the cast below correct: a byte from 0x80 up would be negative where char
    // is signed.
    if (isSevenBit(bytes, n)) {
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<Unit>(bytes[i]);
        return;
    }
    // out has room for n units, one for each byte. A translation that needs more is an error, not
    // a shortened result.
    bool fits;
    if constexpr (sizeof(Unit) == sizeof(wchar_t))
        fits = TypeConversions::translateToWstring(bytes, n, locale, out, n);
    else
        fits = TypeConversions::translateToUstring(bytes, n, locale, out, n);
    if (!fits) throw CoreException(ERROR_BUFFER_OVERFLOW);
}

template <class Unit>
const Unit* decode8Bit(const char* bytes, size_t n, VORNLocale locale) {
    // The array is freed if the translation throws; release then passes it to the caller, who must
    // delete[] it.
    std::unique_ptr<Unit[]> out(new Unit[n + 1]);
    translate8Bit(bytes, n, locale, out.get());
    out[n] = 0;
    return out.release();
}

// The same into a string of n units; the string is left as it was on a failure.
template <class Str>
void decode8BitTo(Str& out, const char* bytes, size_t n, VORNLocale locale) {
    // translate8Bit writes through a raw pointer, so the string must have its full length before
    // the call.
    Str text(n, typename Str::value_type(0));
    translate8Bit(bytes, n, locale, text.data());
    out.swap(text);
}

// UTF-16LE data into a string, one element per unit; an odd last byte is ignored.
template <class Str>
void unitsInto(Str& out, const uint8_t* data, size_t length) {
    using Unit = typename Str::value_type;
    const size_t n = length / 2;
    // Storage that is already large enough is kept, so one string can take many items in turn.
    out.resize(n);
    Unit* p = out.data();
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<Unit>(data[2 * i] | (data[2 * i + 1] << 8));
}

// Adds the surrogate check that the read overloads leave out. The array is freed when the check
// fails, but n has been changed by then.
template <class Unit>
const Unit* decodeUtf16(const uint8_t* data, size_t length, size_t& n) {
    std::unique_ptr<Unit[]> out(readUnits<Unit>(data, length, n));
    if (!isValidUnicode(out.get(), n)) throw CoreException(ERROR_DATA_ENCODING, "Bad surrogates");
    return out.release();
}

} // namespace

// ---- shared helpers ----

void checkCharacters(const wchar_t* text, size_t n) {
    // Only the upper bound is tested; surrogate codes pass and are left to isValidUnicode.
    // 0x110000 raises "Invalid character U+110000".
    for (size_t i = 0; i < n; ++i) {
        unsigned long c = codeOf(text[i]);
        if (c > 0x10FFFF) throw CoreException(ERROR_DATA_ENCODING, "Invalid character U+" + hexCode(c));
    }
}

void decode8BitInto(std::wstring& out, const char* bytes, size_t n, VORNLocale locale) {
    decode8BitTo(out, bytes, n, locale);
}

void decode8BitInto(std::u16string& out, const char* bytes, size_t n, VORNLocale locale) {
    decode8BitTo(out, bytes, n, locale);
}

// The array holds n elements and a terminator; the caller owns it.
const wchar_t* decode8BitWide(const char* bytes, size_t n, VORNLocale locale) {
    return decode8Bit<wchar_t>(bytes, n, locale);
}

const char16_t* decode8BitUnits(const char* bytes, size_t n, VORNLocale locale) {
    return decode8Bit<char16_t>(bytes, n, locale);
}

// n receives length / 2, the number of units and not of bytes.
const wchar_t* decodeUtf16Wide(const uint8_t* data, size_t length, size_t& n) {
    return decodeUtf16<wchar_t>(data, length, n);
}

const char16_t* decodeUtf16Units(const uint8_t* data, size_t length, size_t& n) {
    return decodeUtf16<char16_t>(data, length, n);
}

// ---- writers ----

void DBList::set(const char* text, size_t n, uint8_t* buffer, int& offset, bool oref, VORNLocale) {
    // Bytes from 0x80 up are refused under every locale, which is why that parameter goes unused.
    // Nothing has been written yet when this throws. The overload for uint8_t data takes such
    // bytes.
    if (!isSevenBit(text, n)) throw CoreException(ERROR_DATA_ENCODING, "Could not convert to ascii string");
    int at = addListLengthAndType(buffer, offset, n, textType(oref));
    if (n != 0) std::memcpy(buffer + at, text, n);
    offset = at + static_cast<int>(n);
}

void DBList::set(const wchar_t* text, size_t n, uint8_t* buffer, int& offset, bool oref, VORNLocale locale) {
    writeText(text, n, buffer, offset, oref, locale);
}

void DBList::set(const char16_t* text, size_t n, uint8_t* buffer, int& offset, bool oref, VORNLocale locale) {
    writeText(text, n, buffer, offset, oref, locale);
}

// The text ends at its first zero character, and a null pointer is written as an empty item.
void DBList::set(const char* text, uint8_t* buffer, int& offset, bool oref, VORNLocale locale) {
    set(text, terminatedLength(text), buffer, offset, oref, locale);
}

void DBList::set(const wchar_t* text, uint8_t* buffer, int& offset, bool oref, VORNLocale locale) {
    set(text, terminatedLength(text), buffer, offset, oref, locale);
}

void DBList::set(const char16_t* text, uint8_t* buffer, int& offset, bool oref, VORNLocale locale) {
    set(text, terminatedLength(text), buffer, offset, oref, locale);
}

// Goes by size, so zero characters inside the string are kept, unlike in the overloads for
// terminated text.
void DBList::set(const std::string& text, uint8_t* buffer, int& offset, bool oref, VORNLocale locale) {
    set(text.data(), text.size(), buffer, offset, oref, locale);
}

void DBList::set(const std::wstring& text, uint8_t* buffer, int& offset, bool oref, VORNLocale locale) {
    set(text.data(), text.size(), buffer, offset, oref, locale);
}

void DBList::set(const std::u16string& text, uint8_t* buffer, int& offset, bool oref, VORNLocale locale) {
    set(text.data(), text.size(), buffer, offset, oref, locale);
}

// oref is fixed to true here; the type byte is what sets such an item apart from plain text in the
// list.
void DBList::set(const COREF& ref, uint8_t* buffer, int& offset, VORNLocale locale) {
    set(ref.data(), ref.size(), buffer, offset, true, locale);
}

void DBList::set(const WOREF& ref, uint8_t* buffer, int& offset, VORNLocale locale) {
    set(ref.data(), ref.size(), buffer, offset, true, locale);
}

void DBList::set(const UOREF& ref, uint8_t* buffer, int& offset, VORNLocale locale) {
    set(ref.data(), ref.size(), buffer, offset, true, locale);
}

// Copies the payload as it is. n counts bytes for UTF-16 too, and neither character set nor
// surrogates are checked, so the caller vouches for the type it asks for.
void DBList::set(const uint8_t* data, size_t n, bool unicode, uint8_t* buffer, int& offset, bool oref) {
    int at = addListLengthAndType(buffer, offset, n, unicode ? utf16Type(oref) : textType(oref));
    // memcpy must not be given a null pointer, even for zero bytes.
    if (n != 0) std::memcpy(buffer + at, data, n);
    offset = at + static_cast<int>(n);
}

// Takes codes up to 0xFF and stores each as the byte of the same value; no character set is
// involved. False asks the caller to write the text another way.
bool DBList::stuff8BitString(const wchar_t* text, size_t n, uint8_t* buffer, int& offset, bool oref) {
    return stuffString(text, n, 0xFF, buffer, offset, oref);
}

bool DBList::stuff8BitString(const char16_t* text, size_t n, uint8_t* buffer, int& offset, bool oref) {
    return stuffString(text, n, 0xFF, buffer, offset, oref);
}

bool DBList::stuff7BitString(const wchar_t* text, size_t n, uint8_t* buffer, int& offset, bool oref) {
    return stuffString(text, n, 0x7F, buffer, offset, oref);
}

bool DBList::stuff7BitString(const char16_t* text, size_t n, uint8_t* buffer, int& offset, bool oref) {
    return stuffString(text, n, 0x7F, buffer, offset, oref);
}

// Does the same as stuffString for char, where the unsigned cast is needed: with a signed char,
// 0xE9 would be negative and slip under the limit.
bool DBList::stuff7BitString(const char* text, size_t n, uint8_t* buffer, int& offset, bool oref) {
    int at = addListLengthAndType(buffer, offset, n, textType(oref));
    for (size_t i = 0; i < n; ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
        buffer[at + i] = static_cast<uint8_t>(text[i]);
    }
    offset = at + static_cast<int>(n);
    return true;
}

// ---- readers ----

void DBList::read(CharResult& out, size_t& n, const uint8_t* data, size_t length, ListType type) {
    if (type != ITEM_ASCII && type != ITEM_OREF_ASCII)
        throw CoreException(ERROR_INTERNAL, "The item you try to read is not a string");
    n = length;
    if (CoreOption::get_BORROW_BUFFER_ELEMENTS()) {
        // A borrowed result points into the buffer: it has no terminator of its own and is valid
        // only as long as the buffer, so n must travel with it. reset comes before the flag
        // because it releases the previous payload, which must happen under the previous flag.
        out.reset(reinterpret_cast<const char*>(data));
        out.get_deleter().owned = false;
        return;
    }
    char* copy = new char[length + 1];
    if (length != 0) std::memcpy(copy, data, length);
    copy[length] = 0;
    out.reset(copy);
    out.get_deleter().owned = true;
}

// Hands out a new[] array that the caller must delete[], also when BORROW_BUFFER_ELEMENTS is set.
// The type is checked first, so a refused item leaves *out as it was.
void DBList::read(const char16_t** out, size_t& n, const uint8_t* data, size_t length, ListType type) {
    if (out == nullptr) throw CoreException(ERROR_INTERNAL, "Cannot read data in nullptr");
    checkUtf16Type(type);
    *out = readUnits<char16_t>(data, length, n);
}

void DBList::read(const wchar_t** out, size_t& n, const uint8_t* data, size_t length, ListType type) {
    if (out == nullptr) throw CoreException(ERROR_INTERNAL, "Cannot read data in nullptr");
    checkUtf16Type(type);
    *out = readUnits<wchar_t>(data, length, n);
}

void DBList::read(std::string& out, const uint8_t* data, size_t length, ListType type) {
    CharResult text(nullptr);
    size_t n = 0;
    read(text, n, data, length, type);
    // n is needed because borrowed bytes are not terminated. The string holds its own copy in both
    // modes.
    out.assign(text.get(), n);
}

void DBList::read(std::wstring& out, const uint8_t* data, size_t length, ListType type) {
    checkUtf16Type(type);
    unitsInto(out, data, length);
}

void DBList::read(std::u16string& out, const uint8_t* data, size_t length, ListType type) {
    checkUtf16Type(type);
    unitsInto(out, data, length);
}

// Stricter than the std::string overload, which takes both 8-bit types.
void DBList::read(COREF& out, const uint8_t* data, size_t length, ListType type) {
    if (type != ITEM_OREF_ASCII) throw CoreException(ERROR_INTERNAL, "The item you try to read is not a string OREF");
    // The cast selects the std::string overload; without it this function would call itself.
    read(static_cast<std::string&>(out), data, length, type);
}

void DBList::read(WOREF& out, const uint8_t* data, size_t length, ListType type) {
    if (type != ITEM_OREF_UNICODE)
        throw CoreException(ERROR_INTERNAL, "The item you try to read is not a wide string OREF");
    read(static_cast<std::wstring&>(out), data, length, type);
}

void DBList::read(UOREF& out, const uint8_t* data, size_t length, ListType type) {
    if (type != ITEM_OREF_UNICODE)
        throw CoreException(ERROR_INTERNAL, "The item you try to read is not a wide string OREF");
    read(static_cast<std::u16string&>(out), data, length, type);
}

} // namespace karvo
