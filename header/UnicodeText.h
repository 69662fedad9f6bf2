#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Counting and encoding Unicode text, shared by the list encoding, the stream chunks and the
// trace and file-name texts of the transport.

namespace karvo {

// Every byte below 0x80 (7-bit text, the same in every character set); eight at a time.
inline bool isSevenBit(const void* bytes, size_t n) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    if (n >= 8) {
        // Words of eight; the last one, overlapping the others, covers the rest.
        uint64_t seen, word;
        std::memcpy(&seen, p + n - 8, 8);
        for (size_t i = 0; i + 8 < n; i += 8) {
            std::memcpy(&word, p + i, 8);
            seen |= word;
        }
        return (seen & 0x8080808080808080ULL) == 0;
    }
    if (n >= 4) {
        uint32_t first, last;
        std::memcpy(&first, p, 4);
        std::memcpy(&last, p + n - 4, 4);
        return ((first | last) & 0x80808080u) == 0;
    }
    unsigned seen = 0;
    for (size_t i = 0; i < n; ++i) seen |= p[i];
    return (seen & 0x80) == 0;
}

// Whether 16-bit text holds a surrogate (a unit from D800 to DFFF).
inline bool hasSurrogates(const char16_t* text, size_t n) {
    unsigned any = 0;
    for (size_t i = 0; i < n; ++i) any |= static_cast<unsigned>(static_cast<uint16_t>(text[i] - 0xD800) < 0x800);
    return any != 0;
}

// UTF-16 code units a wide text takes: an element above U+FFFF takes two (a surrogate pair).
// No element is checked here.
inline size_t utf16Length(const wchar_t* text, size_t n) {
    size_t units = n;
    for (size_t i = 0; i < n; ++i) units += static_cast<uint32_t>(text[i]) > 0xFFFF;
    return units;
}

// Bytes of the UTF-8 form of the code point c (at most U+10FFFF).
constexpr unsigned utf8Length(uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Writes the UTF-8 form of c (at most U+10FFFF) at p and returns the end of what it wrote.
template <class Byte>
inline Byte* putUtf8(Byte* p, uint32_t c) {
    if (c < 0x80) {
        *p++ = static_cast<Byte>(c);
    } else if (c < 0x800) {
        *p++ = static_cast<Byte>(0xC0 | (c >> 6));
        *p++ = static_cast<Byte>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *p++ = static_cast<Byte>(0xE0 | (c >> 12));
        *p++ = static_cast<Byte>(0x80 | ((c >> 6) & 0x3F));
        *p++ = static_cast<Byte>(0x80 | (c & 0x3F));
    } else {
        *p++ = static_cast<Byte>(0xF0 | (c >> 18));
        *p++ = static_cast<Byte>(0x80 | ((c >> 12) & 0x3F));
        *p++ = static_cast<Byte>(0x80 | ((c >> 6) & 0x3F));
        *p++ = static_cast<Byte>(0x80 | (c & 0x3F));
    }
    return p;
}

} // namespace karvo
