/*
 * Renders a value as readable wide text, with a wrapper such as date(...) or oref(...) around
 * kinds that would otherwise look like plain text. toString starts with an empty string, and
 * render appends to it by type tag, calling itself for array elements. Payload text is copied by
 * unit width, while numbers and pointers go through std::to_chars, so the locale has no influence.
 */
#include <charconv>
#include <cmath>
#include <cstdio>

#include "Variable.h"

namespace karvo {

namespace {

// The unsigned cast keeps a byte such as 0xE9 from turning into a negative, sign-extended
// character.
void appendNarrow(std::wstring& out, char const* p, unsigned long long n) {
    for (unsigned long long i = 0; i < n; ++i) out += static_cast<wchar_t>(static_cast<unsigned char>(p[i]));
}

// A null or empty payload adds nothing, so a wrapped kind then shows just its prefix and bracket.
void appendText(std::wstring& out, Variable const& v) {
    if (v.value.pointer == nullptr || v.size == 0) return;
    switch (Variable::element_width(v.type)) {
    case 4: out.append(v.as<wchar_t>(), v.size); break;
    case 2: {
        char16_t const* p = v.as<char16_t>();
        for (unsigned long long i = 0; i < v.size; ++i) out += static_cast<wchar_t>(p[i]);
        break;
    }
    default: appendNarrow(out, v.as<char>(), v.size); break;
    }
}

// The longest result, -9223372036854775808, takes 20 characters, so the conversion cannot run out
// of room.
std::wstring integerText(long long n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    return std::wstring(buf, r.ptr);
}

// prefix has to bring the opening bracket and the 0x, since only the closing bracket is added
// here.
std::wstring pointerText(wchar_t const* prefix, void const* p) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, reinterpret_cast<unsigned long long>(p), 16);
    std::wstring out(prefix);
    out.append(buf, r.ptr);
    out += L')';
    return out;
}

// Six fixed decimals, then trailing zeros and a trailing point dropped. Locale-independent.
std::wstring doubleText(double d) {
    if (std::isnan(d)) return L"nan";
    if (std::isinf(d)) return d < 0 ? L"-inf" : L"inf";
    char buf[400];
    // The largest double has 309 digits before the point, so sign, point and six decimals still
    // fit into 400.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 6);
    char* end = r.ptr;
    while (end > buf && end[-1] == '0') --end;
    // The point stops the zero trimming, so 100.000000 becomes 100 and not 1; 2.500000 becomes
    // 2.5.
    if (end > buf && end[-1] == '.') --end;
    return std::wstring(buf, end);
}

void render(std::wstring& out, Variable const& v);

void renderWrapped(std::wstring& out, wchar_t const* prefix, Variable const& v) {
    out += prefix;
    appendText(out, v);
    out += L')';
}

void render(std::wstring& out, Variable const& v) {
    switch (v.type) {
    case Variable::NONE: out += L"void"; break;
    case Variable::BOOL: out += v.as_integer() != 0 ? L"true" : L"false"; break;
    case Variable::INTEGER: out += integerText(v.as_integer()); break;
    case Variable::INTEGER_STR: appendText(out, v); break;
    case Variable::DOUBLE: out += doubleText(v.as_double()); break;
    case Variable::DECIMAL:
        // Mantissa and exponent are shown as stored: 125 with -2 reads decimal(125E-2).
        out += L"decimal(" + integerText(v.as_integer()) + L"E" + integerText(v.extra) + L")";
        break;
    case Variable::DECIMAL_STR:
        out += L"decimal(";
        appendText(out, v);
        out += L"E" + integerText(v.extra) + L")";
        break;
    case Variable::BYTES: out += L"bytes(...)"; break;
    case Variable::CCHARS:
    case Variable::WCHARS:
    case Variable::UCHARS: appendText(out, v); break;
    case Variable::CCHARS_OREF:
    case Variable::WCHARS_OREF:
    case Variable::UCHARS_OREF: renderWrapped(out, L"oref(", v); break;
    case Variable::EXTENSION_OBJECT: out += pointerText(L"ext_object(0x", v.value.pointer); break;
    case Variable::CORE_OBJECT: out += pointerText(L"core_object(0x", v.value.pointer); break;
    case Variable::ARRAY: {
        // Nested arrays get no brackets, so 1 followed by an array of 2 and 3 reads 1,2,3.
        Variable** slots = v.items();
        for (unsigned long long i = 0; i < v.size; ++i) {
            if (i != 0) out += L',';
            // An empty slot renders like a none value.
            if (slots[i] == nullptr) out += L"void";
            else render(out, *slots[i]);
        }
        break;
    }
    case Variable::VORNLIST: out += pointerText(L"vornlist(0x", v.value.pointer); break;
    case Variable::VORNREFERENCE: out += pointerText(L"vornreference(0x", v.value.pointer); break;
    case Variable::DATE_STR: renderWrapped(out, L"date(", v); break;
    case Variable::TIME_STR: renderWrapped(out, L"time(", v); break;
    case Variable::DATETIME_STR: renderWrapped(out, L"datetime(", v); break;
    case Variable::RAWBYTES: out += L"rawbytes(...)"; break;
    case Variable::GUID: renderWrapped(out, L"guid(", v); break;
    default: out += L"unknown"; break;
    }
}

} // namespace

std::wstring Variable::toString() const {
    std::wstring out;
    render(out, *this);
    return out;
}

} // namespace karvo
