/*
 * Turns wide text into bytes one character at a time: as UTF-8, where a bad character is either
 * refused or replaced, or through the process locale with a substitute.
 */
#include "TransportText.h"

#include <cstdio>
#include <cwchar>

#include "UnicodeText.h"

namespace karvo {

namespace {

bool validScalar(unsigned long c) { return c != 0 && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

void appendUtf8(unsigned long c, std::string& out) {
    // Four bytes hold the longest UTF-8 form, provided the caller has checked the value with
    // validScalar.
    char bytes[4];
    out.append(bytes, putUtf8(bytes, static_cast<uint32_t>(c)));
}

} // namespace

bool fileNameBytes(std::wstring const& name, std::string& out) {
    out.clear();
    out.reserve(name.size());
    for (wchar_t w : name) {
        unsigned long c = static_cast<unsigned long>(static_cast<unsigned int>(w));
        // On refusal out keeps the characters converted so far, so it must not be used.
        if (!validScalar(c)) return false;
        appendUtf8(c, out);
    }
    return true;
}

std::string traceBytes(std::wstring const& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t w : text) {
        unsigned long c = static_cast<unsigned long>(static_cast<unsigned int>(w));
        appendUtf8(validScalar(c) ? c : '?', out);
    }
    return out;
}

std::string narrowWithLocale(std::wstring const& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t w : text) {
        // NUL skips wctob and shares the path of characters without a single-byte form.
        int b = w == 0 ? EOF : std::wctob(static_cast<wint_t>(w));
        out += b == EOF || b == 0 ? '#' : static_cast<char>(b);
    }
    return out;
}

} // namespace karvo
