#include "TransportText.h"

#include <cstdio>
#include <cwchar>

namespace karvo {

namespace {

bool validScalar(unsigned long c) { return c != 0 && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

void appendUtf8(unsigned long c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

bool fileNameBytes(std::wstring const& name, std::string& out) {
    out.clear();
    out.reserve(name.size());
    for (wchar_t w : name) {
        unsigned long c = static_cast<unsigned long>(static_cast<unsigned int>(w));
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
        int b = w == 0 ? EOF : std::wctob(static_cast<wint_t>(w));
        out += b == EOF || b == 0 ? '#' : static_cast<char>(b);
    }
    return out;
}

} // namespace karvo
