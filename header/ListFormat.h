#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "CoreTypes.h"
#include "UnicodeText.h"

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

// The same into a string of n units.
void decode8BitInto(std::wstring& out, const char* bytes, size_t n, VORNLocale locale);
void decode8BitInto(std::u16string& out, const char* bytes, size_t n, VORNLocale locale);

// UTF-16LE item data into a new terminated array of length / 2 units, one per element;
// 1025 "Bad surrogates" for a high surrogate not followed by a low one.
const wchar_t* decodeUtf16Wide(const uint8_t* data, size_t length, size_t& n);
const char16_t* decodeUtf16Units(const uint8_t* data, size_t length, size_t& n);

// 1025 naming the first element of a wide text that is no character (above U+10FFFF or
// negative); such an element has no UTF-16 form.
void checkCharacters(const wchar_t* text, size_t n);

// ---- the list object, as the list encoding reaches it ----
//
// Defined with the list object (VORNList.cpp), so that the list encoding never includes it:
// embedded lists are written from the list's own bytes and read into a new list.

class CoreObject;
class VORNList;

struct EncodedList {
    const uint8_t* bytes;  // null for a list without bytes
    size_t size;
    bool compactDouble;
};

// The encoded bytes of a list, in place (valid until the list changes).
EncodedList encodedList(const VORNList& list);
// The same for the object of a VORNLIST value; a null object is an empty list.
EncodedList encodedList(const CoreObject* list);
// A new list (one reference) over a copy of size bytes, compact double off; 1031 when they
// are not a list.
VORNList* newList(const uint8_t* bytes, size_t size, VORNLocale locale);
// The same, as the core object a VORNLIST value holds.
CoreObject* newListObject(const uint8_t* bytes, size_t size, VORNLocale locale);
// Drops one reference of a list.
void releaseList(VORNList* list);

} // namespace karvo
