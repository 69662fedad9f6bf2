#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "CoreTypes.h"

// Helpers shared by the list item sources; not part of the core's interface.

namespace karvo {

// Malformed list bytes: CoreException 1033 (ERROR_LIST_FORMAT) with the details.
[[noreturn]] void throwListFormat(const std::string& details);

inline std::string itemPastEnd(long long offset, size_t size) {
    return "Item at offset " + std::to_string(offset) + " runs past the end of the list (" + std::to_string(size) +
           " bytes)";
}

// 8-bit server text of n bytes into a new terminated array of n units; 7-bit text needs no
// character set. 1042 when the conversion reports that it does not fit, 1029 for a set
// without a conversion.
const wchar_t* decode8BitWide(const char* bytes, size_t n, VORNLocale locale);
const char16_t* decode8BitUnits(const char* bytes, size_t n, VORNLocale locale);

// UTF-16LE item data into a new terminated array of length / 2 units, one per element;
// 1025 "Bad surrogates" for a high surrogate not followed by a low one.
const wchar_t* decodeUtf16Wide(const uint8_t* data, size_t length, size_t& n);
const char16_t* decodeUtf16Units(const uint8_t* data, size_t length, size_t& n);

// UTF-16 code units a wide text takes on the wire: elements above U+FFFF take two.
// 1025 for an element that is no character (above U+10FFFF or negative).
size_t utf16Units(const wchar_t* text, size_t n);

} // namespace karvo
