/*
 * Converts text between 8-bit character sets and wide or UTF-16 units, in both directions. Bytes
 * below 0x80 stand for themselves; higher ones go through the upper half of the locale's table,
 * and the way back is a binary search in its reverse list. LOCALE_UNICODE uses no table and maps
 * byte values straight to code points, as Latin-1 does. The public methods are thin wrappers that
 * pick the unit type for the shared templates. Some fill a buffer of the caller, while the
 * toString overloads hand out a new terminated array that the caller must release with delete[].
 */
#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

#include "CharsetTables.h"
#include "CoreException.h"
#include "DBList.h"
#include "TypeConversions.h"

// The server's 8-bit character sets convert through the tables of CharsetTables.cpp
// instead of platform locales, so the result is the same on every machine whatever
// locales it has installed.

namespace karvo {

namespace {

// The conversion of a non-Unicode set, or 1029 when it has no locale name or no table.
const CharsetTable& tableOf(VORNLocale locale) {
    const char* name = DBList::unixLocaleName(locale);
    const CharsetTable* table =
        name == nullptr || std::strcmp(name, "unknown") == 0 ? nullptr : charsetTable(locale);
    if (table == nullptr) throw CoreException(ERROR_SUPPORT_FEATURE, "Locale not supported");
    return *table;
}

template <class Unit>
bool translate(const char* bytes, size_t count, VORNLocale locale, Unit* buffer, size_t capacity) {
    // False means only that the buffer is too small. On success exactly count units are written,
    // without a terminator.
    if (capacity < count) return false;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes);
    if (locale == LOCALE_UNICODE) {
        for (size_t i = 0; i < count; ++i) buffer[i] = static_cast<Unit>(in[i]);
        return true;
    }
    // The table is looked up before any byte is read, so a locale without one throws even for
    // plain ASCII input.
    const CharsetTable& table = tableOf(locale);
    for (size_t i = 0; i < count; ++i) {
        unsigned char b = in[i];
        // The table starts at byte 0x80: 0xE9 reads upper[0x69].
        buffer[i] = static_cast<Unit>(b < 0x80 ? char16_t(b) : table.upper[b - 0x80]);
    }
    return true;
}

template <class Unit>
size_t decode(const unsigned char* bytes, size_t count, VORNLocale locale, const Unit** out) {
    // Null input gives a null result, whereas empty input gives an allocated, terminated empty
    // string.
    if (bytes == nullptr) {
        *out = nullptr;
        return 0;
    }
    // The smart pointer frees the array if translate throws; ownership passes to the caller only
    // at release().
    std::unique_ptr<Unit[]> buffer(new Unit[count + 1]);
    // Pure ASCII needs no table, so such text decodes even for a locale that translate would
    // refuse.
    if (std::all_of(bytes, bytes + count, [](unsigned char b) { return b < 0x80; })) {
        for (size_t i = 0; i < count; ++i) buffer[i] = static_cast<Unit>(bytes[i]);
    } else {
        *out = nullptr;
        translate(reinterpret_cast<const char*>(bytes), count, locale, buffer.get(), count);
    }
    buffer[count] = 0;
    *out = buffer.release();
    return count;
}

template <class Unit>
int widen(const char* bytes, size_t count, Unit* buffer, size_t capacity) {
    // The terminator needs one unit more than the text. The result 0 stands for a buffer that is
    // too small as well as for empty text.
    if (count + 1 > capacity) return 0;
    for (size_t i = 0; i < count; ++i) buffer[i] = static_cast<Unit>(static_cast<unsigned char>(bytes[i]));
    buffer[count] = 0;
    return static_cast<int>(count);
}

int narrowWith(const CharsetTable* table, unsigned int character) {
    // A null table is the sign for Latin-1, set up by narrowingTable for LOCALE_UNICODE.
    if (table == nullptr) return character < 0x100 ? static_cast<int>(character) : -1;  // Latin-1
    if (character < 0x80) return static_cast<int>(character);
    // Keeps the cast to char16_t below from cutting off high bits.
    if (character > 0xFFFF) return -1;
    const CharsetByte* end = table->reverse + table->reverseCount;
    // The binary search needs the reverse list sorted by ascending character.
    const CharsetByte* hit = std::lower_bound(table->reverse, end, static_cast<char16_t>(character),
                                              [](const CharsetByte& e, char16_t c) { return e.character < c; });
    return hit != end && hit->character == character ? hit->byte : -1;
}

const CharsetTable* narrowingTable(VORNLocale locale) { return locale == LOCALE_UNICODE ? nullptr : &tableOf(locale); }

template <class Unit>
size_t narrow(const Unit* text, size_t count, VORNLocale locale, char* out) {
    const CharsetTable* table = narrowingTable(locale);
    for (size_t i = 0; i < count; ++i) {
        int b = narrowWith(table, static_cast<unsigned int>(text[i]));
        // The result is the index of the first character the set cannot hold; the bytes before it
        // are already written. A result equal to count means that all of the text went through.
        if (b < 0) return i;
        out[i] = static_cast<char>(b);
    }
    return count;
}

template <class Unit>
bool validSurrogates(const Unit* text, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        unsigned long u = static_cast<unsigned long>(text[i]);
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high unit at the end of the text has no partner, and testing this first keeps the
            // read of text[i + 1] in bounds.
            if (i + 1 >= count) return false;
            unsigned long next = static_cast<unsigned long>(text[i + 1]);
            if (next < 0xDC00 || next > 0xDFFF) return false;
            ++i;
        }
    }
    return true;
}

} // namespace

bool TypeConversions::translateToWstring(const char* bytes, size_t count, VORNLocale locale, wchar_t* buffer,
                                         size_t capacity) {
    return translate(bytes, count, locale, buffer, capacity);
}

bool TypeConversions::translateToUstring(const char* bytes, size_t count, VORNLocale locale, char16_t* buffer,
                                         size_t capacity) {
    return translate(bytes, count, locale, buffer, capacity);
}

size_t TypeConversions::toString(const unsigned char* bytes, size_t count, VORNLocale locale, const wchar_t** out) {
    return decode(bytes, count, locale, out);
}

size_t TypeConversions::toString(const unsigned char* bytes, size_t count, VORNLocale locale, const char16_t** out) {
    return decode(bytes, count, locale, out);
}

size_t TypeConversions::toString(const unsigned char* bytes, size_t count, const char** out) {
    // A byte from 0x80 up refuses the whole text. Since the length is 0 for empty text too, only
    // the null pointer tells the two apart.
    if (bytes == nullptr || std::any_of(bytes, bytes + count, [](unsigned char b) { return b >= 0x80; })) {
        *out = nullptr;
        return 0;
    }
    // One byte more than the text, a terminator, so that the copy is also a C string.
    char* copy = new char[count + 1];
    std::copy(bytes, bytes + count, copy);
    copy[count] = '\0';
    *out = copy;
    return count;
}

int TypeConversions::widenToWstring(const char* bytes, size_t count, wchar_t* buffer, size_t capacity) {
    return widen(bytes, count, buffer, capacity);
}

int TypeConversions::widenToUstring(const char* bytes, size_t count, char16_t* buffer, size_t capacity) {
    return widen(bytes, count, buffer, capacity);
}

int TypeConversions::narrowCharacter(unsigned int character, VORNLocale locale) {
    return narrowWith(narrowingTable(locale), character);
}

size_t TypeConversions::narrowToBytes(const wchar_t* text, size_t count, VORNLocale locale, char* out) {
    return narrow(text, count, locale, out);
}

size_t TypeConversions::narrowToBytes(const char16_t* text, size_t count, VORNLocale locale, char* out) {
    return narrow(text, count, locale, out);
}

// Builds the exception and returns it; throwing it is left to the caller.
CoreException TypeConversions::notRepresentable(unsigned int character, VORNLocale locale) {
    char hex[16];
    auto r = std::to_chars(hex, hex + sizeof hex, character, 16);
    std::string code(hex, r.ptr);
    for (char& c : code) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    // At least four digits are shown: E9 becomes 00E9, while 1F600 stays as it is.
    if (code.size() < 4) code.insert(0, 4 - code.size(), '0');
    // Asks charsetTable directly instead of tableOf, which would throw its own exception for a
    // locale without a table.
    const CharsetTable* table = locale == LOCALE_UNICODE ? nullptr : charsetTable(locale);
    std::string set = table != nullptr ? table->name : locale == LOCALE_UNICODE ? "ISO8859-1" : "unknown";
    return CoreException(ERROR_DATA_ENCODING, "Character U+" + code + " cannot be represented in character set " + set);
}

bool isValidUnicode(const wchar_t* text, size_t count) { return validSurrogates(text, count); }

bool isValidUnicode(const char16_t* text, size_t count) { return validSurrogates(text, count); }

void UTF16wideStringtoUTF8(const std::wstring& in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    // Keeps the low byte of each unit, so one character gives one byte and no multi-byte sequences
    // arise.
    for (wchar_t c : in) out += static_cast<char>(static_cast<unsigned long>(c) & 0xFF);
}

void UTF8toUC2wideString(const std::string& in, std::wstring& out) {
    out.clear();
    out.reserve(in.size());
    // Through unsigned char first, so that byte 0xE9 becomes 0x00E9 and is not sign-extended.
    for (char c : in) out += static_cast<wchar_t>(static_cast<unsigned char>(c));
}

} // namespace karvo
