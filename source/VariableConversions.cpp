/*
 * Builds a new Variable of the wanted kind from the type tag and payload of an existing one. The
 * small readers at the top fetch the payload by unit width, TypeConversions parses and formats,
 * and integerResult or decimalResult then chooses between a 64-bit number and digit text. In the
 * convert_to_..._variable methods a none value stays none, while nullptr means there is no such
 * conversion, so callers have to test for it. The caller owns the result. wideText serves both
 * convert_to_wstring_variable and output_to_wstring, so the two give the same characters.
 */
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "CoreException.h"
#include "CoreOption.h"
#include "DecimalScale.h"
#include "TypeConversions.h"
#include "VORNList.h"
#include "Variable.h"

// Conversions of tagged values into values of another kind.

namespace karvo {

namespace {

using Wide = std::unique_ptr<const wchar_t[]>;

// A null payload counts as empty whatever size says, so a loop or parser given this count has
// nothing to read through the pointer.
unsigned long long elements(Variable const& v) { return v.value.pointer != nullptr ? v.size : 0; }

char const* chars(Variable const& v) { return static_cast<char const*>(v.value.pointer); }
unsigned char const* bytes(Variable const& v) { return static_cast<unsigned char const*>(v.value.pointer); }
wchar_t const* wides(Variable const& v) { return static_cast<wchar_t const*>(v.value.pointer); }
char16_t const* units(Variable const& v) { return static_cast<char16_t const*>(v.value.pointer); }

// Makes a terminated copy for the routines that take a C string, since a payload is described by
// its length. The empty literal keeps a null pointer away from the string constructor.
std::string textOf(Variable const& v) { return std::string(elements(v) != 0 ? chars(v) : "", elements(v)); }

bool isByteString(unsigned int t) { return t == Variable::BYTES || t == Variable::RAWBYTES; }
bool isText8(unsigned int t) { return t == Variable::CCHARS || t == Variable::CCHARS_OREF; }
bool isText32(unsigned int t) { return t == Variable::WCHARS || t == Variable::WCHARS_OREF; }
bool isText16(unsigned int t) { return t == Variable::UCHARS || t == Variable::UCHARS_OREF; }
// 8-bit payloads that convert as their bytes: digit text, texts, date and time texts, GUIDs.
bool isPlainBytes(unsigned int t) {
    return t == Variable::INTEGER_STR || isText8(t) || t == Variable::DATE_STR || t == Variable::TIME_STR ||
           t == Variable::DATETIME_STR || t == Variable::GUID;
}

// Only RAWBYTES has its locale read from extra here; BYTES is decoded as LOCALE_UNICODE. wideText
// does not come through here and looks at extra itself.
VORNLocale localeOf(Variable const& v) { return v.type == Variable::RAWBYTES ? static_cast<VORNLocale>(v.extra) : LOCALE_UNICODE; }

// The bytes of a byte string or raw server text decoded to wide text.
Wide decode(Variable const& v, size_t& n) {
    wchar_t const* text = nullptr;
    // The text that toString leaves is owned by the returned Wide, which frees it with delete[]. n
    // receives its length, and callers pass that on instead of looking for a terminator.
    n = TypeConversions::toString(bytes(v), static_cast<size_t>(elements(v)), localeOf(v), &text);
    return Wide(text);
}

// The 8-bit text of a number value (tags 1, 2, 4, 5, 6); false for any other tag.
bool numberText(Variable const& v, std::string& out) {
    char const* text = nullptr;
    size_t n = 0;
    switch (v.type) {
    case Variable::BOOL: out = v.as_bool() ? "1" : "0"; return true;
    case Variable::INTEGER: n = TypeConversions::toString(v.value.integer, &text); break;
    case Variable::DOUBLE: n = TypeConversions::toString(v.value.real, &text); break;
    case Variable::DECIMAL: n = TypeConversions::toString(v.value.integer, v.extra, &text); break;
    case Variable::DECIMAL_STR: {
        std::string digits = textOf(v);
        n = TypeConversions::toString(digits.c_str(), v.extra, &text);
        break;
    }
    default: return false;
    }
    // Held before the copy, so the routine's buffer is freed even if assign throws. BOOL has
    // already returned and has no buffer to free.
    std::unique_ptr<char const[]> hold(text);
    out.assign(text, n);
    return true;
}

// An integer result: a routine that left text leaves a number beyond 64 bits. Only the part
// before a point is an integer's digit text (0.5 leaves .5, which is 0 as an integer).
Variable* integerResult(long long value, std::string const& text) {
    // Empty text means that value is the result; otherwise value is ignored and the text decides.
    if (text.empty()) return Variable::new_integer(value);
    // Cuts the fraction off without rounding: 12.7 gives 12, and -.5 leaves a lone minus sign,
    // which the length test below turns into 0.
    std::string digits = text.substr(0, text.find('.'));
    size_t first = !digits.empty() && digits[0] == '-' ? 1 : 0;
    if (digits.size() == first) return Variable::new_integer(0LL);
    long long small = 0;
    // Both outcomes are tested: ec reports a number too large for 64 bits, ptr reports characters
    // left after the digits. In either case the digits stay text, so 9223372036854775808 keeps its
    // exact value.
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), small);
    if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) return Variable::new_integer(small);
    return Variable::new_integer(digits.c_str());
}

// scale goes with whichever form is used: the mantissa when text is empty, the digit text
// otherwise.
Variable* decimalResult(long long mantissa, int scale, std::string const& text) {
    if (text.empty()) return Variable::new_decimal(mantissa, scale);
    return Variable::new_decimal(text.c_str(), scale);
}

// The cast to the unsigned type comes first, so a char holding 0xE9 compares as 233 and not as a
// negative number widened to a huge one. An empty run gives true.
template <class Unit>
bool allBelow(Unit const* p, unsigned long long n, unsigned long limit) {
    for (unsigned long long i = 0; i < n; ++i)
        if (static_cast<unsigned long>(static_cast<std::make_unsigned_t<Unit>>(p[i])) >= limit) return false;
    return true;
}

// One byte per unit when every unit is at most 0xFF, else the units' little-endian bytes.
template <class Unit>
Variable* unitBytes(Unit const* p, unsigned long long n) {
    // An empty run takes this branch as well, which is why the allocation below asks for at least
    // one element.
    if (allBelow(p, n, 0x100)) {
        auto* out = new unsigned char[n != 0 ? n : 1];
        for (unsigned long long i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(p[i]);
        return Variable::new_bytes_TRANSFER(out, n);
    }
    // Reached only when some unit is above 0xFF, so total is not zero. Every unit then gets its
    // full width: the char16_t run 0x0041, 0x20AC becomes the bytes 41 00 AC 20.
    const unsigned long long total = n * sizeof(Unit);
    auto* out = new unsigned char[total];
    for (unsigned long long i = 0; i < n; ++i) {
        auto u = static_cast<std::make_unsigned_t<Unit>>(p[i]);
        for (size_t k = 0; k < sizeof(Unit); ++k) out[i * sizeof(Unit) + k] = static_cast<unsigned char>(u >> (8 * k));
    }
    return Variable::new_bytes_TRANSFER(out, total);
}

// Goes through the unsigned type so that byte 0xE9 becomes character 0xE9; where char is signed, a
// direct cast would extend the sign into the wide character.
template <class Unit>
void widenInto(std::wstring& out, Unit const* p, unsigned long long n) {
    out.resize(n);
    for (unsigned long long i = 0; i < n; ++i)
        out[i] = static_cast<wchar_t>(static_cast<std::make_unsigned_t<Unit>>(p[i]));
}

// The wide text of a value as convert_to_wstring_variable gives it; false when it has none.
bool wideText(Variable const& v, std::wstring& out) {
    const unsigned int t = v.type;
    if (t == Variable::NONE) {
        out.clear();
        return true;
    }
    std::string number;
    // Number tags have no text payload that could be widened directly, so they are formatted
    // first. Digit text of a plain integer is not among them and is handled as plain bytes below.
    if (numberText(v, number)) {
        widenInto(out, number.data(), number.size());
        return true;
    }
    if (isPlainBytes(t)) {
        widenInto(out, chars(v), elements(v));
        return true;
    }
    if (isByteString(t)) {
        const unsigned long long n = elements(v);
        // With extra at 0 each byte becomes the character of the same value; otherwise extra names
        // the locale to translate from. A failed translation throws, so false keeps its one
        // meaning: this type has no text form.
        if (v.extra == 0) {
            widenInto(out, chars(v), n);
            return true;
        }
        out.resize(n);
        if (n != 0 && !TypeConversions::translateToWstring(chars(v), n, static_cast<VORNLocale>(v.extra), out.data(), n))
            throw CoreException(ERROR_BUFFER_OVERFLOW);
        return true;
    }
    if (isText32(t)) {
        out.assign(wides(v) != nullptr ? wides(v) : L"", elements(v));
        return true;
    }
    if (isText16(t)) {
        widenInto(out, units(v), elements(v));
        return true;
    }
    return false;
}

// Decimal text of a magnitude and sign for an exponent beyond what a mantissa holds.
std::string digitsWithZeros(std::string digits, unsigned long long zeros) {
    // Tested before appending, because the count follows from exponents in the data or from the
    // caller and could otherwise demand an enormous string.
    if (zeros > static_cast<unsigned long long>(TypeConversions::maxExponentPadding))
        throw CoreException(ERROR_DATA_DECIMAL_RANGE, "Decimal exponent too large");
    digits.append(static_cast<size_t>(zeros), '0');
    return digits;
}

// Narrows to the int used for a decimal's exponent and throws where a plain cast would change the
// value.
int exponentOf(long long exponent) {
    if (exponent < std::numeric_limits<int>::min() || exponent > std::numeric_limits<int>::max())
        throw CoreException(ERROR_DATA_DECIMAL_RANGE, "Decimal exponent too large");
    return static_cast<int>(exponent);
}

// mantissa * 10^e rescaled to exponent E: half to even on the exact remainder.
Variable* rescaleMantissa(long long m, long long e, long long E) {
    // Done first, because the subtractions below count on E lying within the range of int.
    const int target = exponentOf(E);
    if (E == e) return Variable::new_decimal(m, target);
    // Zero is zero at any exponent. Returning here keeps a large e - E from running into the
    // padding limit.
    if (m == 0) return Variable::new_decimal(0LL, target);
    if (E > e) {
        // E - e cannot overflow: E and e both fit 32 bits here.
        const long long d = E - e;
        // From d = 20 on, half the divisor is at least 5 * 10^19, more than any 64-bit magnitude,
        // so the result always rounds to 0.
        if (d > 19) return Variable::new_decimal(0LL, target);
        // 10^19 exceeds 64 bits; |m| < 10^19, so the quotient is 0 and only the remainder counts.
        unsigned long long magnitude = m < 0 ? 0ULL - static_cast<unsigned long long>(m) : static_cast<unsigned long long>(m);
        unsigned long long divisor = d == 19 ? 10000000000000000000ULL : static_cast<unsigned long long>(powersOfTen[d]);
        unsigned long long q = magnitude / divisor;
        unsigned long long r = magnitude % divisor;
        unsigned long long half = divisor / 2;
        // With m = 125 and d = 1, q is 12 and r equals half at 5, so the even 12 stays; m = 135
        // gives the odd 13, which goes up to 14. Since this works on the magnitude, -125 and -135
        // give -12 and -14.
        if (r > half || (r == half && (q & 1) != 0)) ++q;
        // d is at least 1 here, so q is about a tenth of the magnitude at most and fits the signed
        // type again.
        long long quotient = m < 0 ? -static_cast<long long>(q) : static_cast<long long>(q);
        return Variable::new_decimal(quotient, target);
    }
    // Moving to a smaller exponent loses nothing: 5 at exponent 2 becomes 500 at exponent 0. If
    // scaleByPowerOfTen cannot deliver the product, the same zeros are appended to the digits and
    // the decimal is built from text.
    const long long k = e - E;
    long long product = 0;
    if (scaleByPowerOfTen(m, k, product)) return Variable::new_decimal(product, target);
    std::string digits = digitsWithZeros(std::to_string(m), static_cast<unsigned long long>(k));
    return Variable::new_decimal(digits.c_str(), target);
}

// Digit text T * 10^e rescaled to exponent E: half away from zero on the first dropped digit.
Variable* rescaleDigits(std::string const& text, long long e, long long E) {
    const int target = exponentOf(E);
    if (E == e) return Variable::new_decimal(text.c_str(), target);
    if (E < e) return Variable::new_decimal(digitsWithZeros(text, static_cast<unsigned long long>(e - E)).c_str(), target);
    const unsigned long long d = static_cast<unsigned long long>(E - e);
    // The sign is set aside so that positions count digits only and rounding acts on the
    // magnitude; it is put back in the last line.
    const bool negative = !text.empty() && text[0] == '-';
    const std::string digits = negative ? text.substr(1) : text;
    for (char c : digits)
        if (c < '0' || c > '9')
            throw CoreException(ERROR_DATA_INVALID_NUMBER, "Received non numeric value while converting to decimal");
    const unsigned long long n = digits.size();
    long long mantissa = 0;
    // Every digit is dropped, leaving a fraction: 7 with d = 1 is 0.7 and gives 1, 49 with d = 2
    // is 0.49 and gives 0. With fewer digits than d the first dropped digit is a zero, so mantissa
    // stays 0.
    if (n == d) {
        mantissa = !digits.empty() && digits[0] >= '5' ? 1 : 0;
    } else if (n > d) {
        // 125 with d = 1 keeps 12, sees the 5 and gives 13, where rescaleMantissa would give 12.
        // Digits after the first dropped one cannot change the outcome under this rule.
        const size_t kept = static_cast<size_t>(n - d);
        unsigned long long magnitude = 0;
        auto r = std::from_chars(digits.data(), digits.data() + kept, magnitude);
        // A rounded result is returned only as a 64-bit mantissa, so longer digits throw
        // std::out_of_range; a handler for CoreException alone does not catch it.
        if (r.ec != std::errc() || magnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
            throw std::out_of_range("rescale_decimal: digits beyond 64 bits");
        if (digits[kept] >= '5') ++magnitude;
        // Tested again because rounding up can step from 9223372036854775807 past the signed
        // limit.
        if (magnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
            throw std::out_of_range("rescale_decimal: digits beyond 64 bits");
        mantissa = static_cast<long long>(magnitude);
    }
    return Variable::new_decimal(negative ? -mantissa : mantissa, target);
}

} // namespace

// ---- bool ----

Variable* Variable::convert_to_bool_variable() const {
    // Text left in out is a number that was not returned as a mantissa, so it counts as true even
    // when m is 0. The scale is ignored, as no power of ten changes whether a number is zero.
    auto decimalTruth = [](auto const* text, size_t n) {
        int scale = 0;
        std::string out;
        long long m = TypeConversions::parseDecimal(scale, out, text, n);
        return m != 0 || !out.empty();
    };
    switch (type) {
    case NONE: return new_none();
    case BOOL:
    case INTEGER: return new_bool(value.integer != 0);
    case INTEGER_STR: {
        std::string out;
        long long n = TypeConversions::parseInt(out, chars(*this), elements(*this));
        return new_bool(n != 0 || !out.empty());
    }
    case DOUBLE: return new_bool(value.real != 0.0 || std::isnan(value.real));
    case DECIMAL: return new_bool(value.integer != 0);
    case DECIMAL_STR:
    case CCHARS:
    case CCHARS_OREF: return new_bool(decimalTruth(chars(*this), elements(*this)));
    case BYTES:
    case RAWBYTES: {
        // A null byte string is false here, whereas the integer, double and decimal conversions
        // return nullptr for it.
        if (value.pointer == nullptr) return new_bool(false);
        size_t n = 0;
        Wide text = decode(*this, n);
        int scale = 0;
        // Declared outside the try so that the handler can still see what the parser left before
        // it threw.
        std::string out;
        // Byte strings are often not numbers at all: a failed parse is simply false, or
        // true when it got as far as a number text.
        try {
            long long m = TypeConversions::parseDecimal(scale, out, text.get(), n);
            return new_bool(m != 0 || !out.empty());
        } catch (std::exception const&) {
            return new_bool(!out.empty());
        }
    }
    case WCHARS:
    case WCHARS_OREF: return new_bool(decimalTruth(wides(*this), elements(*this)));
    case UCHARS:
    case UCHARS_OREF: return new_bool(decimalTruth(units(*this), elements(*this)));
    case EXTENSION_OBJECT: return new_bool(value.pointer != nullptr);
    default: return nullptr;
    }
}

// ---- integer ----

Variable* Variable::convert_to_integer_variable() const {
    std::string out;
    switch (type) {
    case NONE: return new_none();
    case BOOL: return new_integer(static_cast<long long>(value.integer != 0 ? 1 : 0));
    case INTEGER: return new_integer(value.integer);
    // The digits are passed on as text, so an integer longer than 64 bits is not cut here.
    case INTEGER_STR: return new_integer(textOf(*this).c_str());
    case DOUBLE: {
        long long n = TypeConversions::toInteger(value.real, out);
        return integerResult(n, out);
    }
    case DECIMAL: {
        long long n = TypeConversions::toInteger(value.integer, extra, out);
        return integerResult(n, out);
    }
    case DECIMAL_STR: {
        std::string digits = textOf(*this);
        long long n = TypeConversions::toInteger(digits.c_str(), extra, out);
        return integerResult(n, out);
    }
    case BYTES:
    case RAWBYTES: {
        if (value.pointer == nullptr) return nullptr;
        size_t count = 0;
        Wide text = decode(*this, count);
        long long n = TypeConversions::parseInt(out, text.get(), count);
        return integerResult(n, out);
    }
    case CCHARS:
    case CCHARS_OREF: {
        long long n = TypeConversions::parseInt(out, chars(*this), elements(*this));
        return integerResult(n, out);
    }
    case WCHARS:
    case WCHARS_OREF: {
        long long n = TypeConversions::parseInt(out, wides(*this), elements(*this));
        return integerResult(n, out);
    }
    case UCHARS:
    case UCHARS_OREF: {
        long long n = TypeConversions::parseInt(out, units(*this), elements(*this));
        return integerResult(n, out);
    }
    default: return nullptr;
    }
}

// Returns 0 both for a true zero and for a value that is none or has no integer form, so 0 alone
// does not tell them apart. An integer that stayed digit text throws instead of being truncated.
long long Variable::convert_to_int64() {
    std::unique_ptr<Variable> n(convert_to_integer_variable());
    if (n == nullptr || n->type != INTEGER) {
        if (n != nullptr && n->type == INTEGER_STR)
            throw CoreException(ERROR_ARG_TOO_LARGE, "The integer " + textOf(*n) + " does not fit 64 bits");
        return 0;
    }
    return n->value.integer;
}

// ---- double ----

Variable* Variable::convert_to_double_variable() const {
    switch (type) {
    case NONE: return new_none();
    case BOOL: return new_double(value.integer != 0 ? 1.0 : 0.0);
    case INTEGER: return new_double(static_cast<double>(value.integer));
    case INTEGER_STR: return new_double(TypeConversions::parseDouble(chars(*this), elements(*this)));
    case DOUBLE: return new_double(value.real);
    case DECIMAL: return new_double(TypeConversions::toDouble(value.integer, extra));
    case DECIMAL_STR: return new_double(TypeConversions::toDouble(chars(*this), elements(*this), extra));
    case BYTES:
    case RAWBYTES: {
        if (value.pointer == nullptr) return nullptr;
        size_t n = 0;
        Wide text = decode(*this, n);
        return new_double(TypeConversions::parseDouble(text.get(), n));
    }
    case CCHARS:
    case CCHARS_OREF: return new_double(TypeConversions::parseDouble(chars(*this), elements(*this)));
    case WCHARS:
    case WCHARS_OREF: return new_double(TypeConversions::parseDouble(wides(*this), elements(*this)));
    case UCHARS:
    case UCHARS_OREF: return new_double(TypeConversions::parseDouble(units(*this), elements(*this)));
    default: return nullptr;
    }
}

// None and types without a double form give 0.0, the same as a real zero. Exceptions from parsing
// pass through.
double Variable::convert_to_double() {
    std::unique_ptr<Variable> d(convert_to_double_variable());
    return d != nullptr && d->type == DOUBLE ? d->value.real : 0.0;
}

// ---- decimal ----

Variable* Variable::convert_to_decimal_variable() const {
    // scale is the power of ten that goes with the result, as in 125 with -1 for 12.5. The parsing
    // cases fill scale and out together, and decimalResult needs both.
    int scale = 0;
    std::string out;
    switch (type) {
    case NONE: return new_none();
    case BOOL: return new_decimal(static_cast<long long>(value.integer != 0 ? 1 : 0), 0);
    case INTEGER: return new_decimal(value.integer, 0);
    case INTEGER_STR: return new_decimal(textOf(*this).c_str(), 0);
    case DOUBLE: {
        long long m = TypeConversions::toDecimal(scale, value.real, out);
        return decimalResult(m, scale, out);
    }
    case DECIMAL: return new_decimal(value.integer, extra);
    case DECIMAL_STR: return new_decimal(textOf(*this).c_str(), extra);
    case BYTES:
    case RAWBYTES: {
        if (value.pointer == nullptr) return nullptr;
        size_t n = 0;
        Wide text = decode(*this, n);
        long long m = TypeConversions::parseDecimal(scale, out, text.get(), n);
        return decimalResult(m, scale, out);
    }
    case CCHARS:
    case CCHARS_OREF: {
        long long m = TypeConversions::parseDecimal(scale, out, chars(*this), elements(*this));
        return decimalResult(m, scale, out);
    }
    case WCHARS:
    case WCHARS_OREF: {
        long long m = TypeConversions::parseDecimal(scale, out, wides(*this), elements(*this));
        return decimalResult(m, scale, out);
    }
    case UCHARS:
    case UCHARS_OREF: {
        long long m = TypeConversions::parseDecimal(scale, out, units(*this), elements(*this));
        return decimalResult(m, scale, out);
    }
    default: return nullptr;
    }
}

// ---- bytes and text ----

Variable* Variable::convert_to_bytes_variable() const {
    if (type == NONE) return new_none();
    std::string number;
    // Numbers are given as the characters of their text, not as their bytes in memory: the integer
    // 12 becomes the two bytes 31 32 in hex.
    if (numberText(*this, number))
        return new_bytes_COPY(reinterpret_cast<unsigned char const*>(number.data()), number.size());
    if (isPlainBytes(type) || isByteString(type)) return new_bytes_COPY(bytes(*this), elements(*this));
    if (isText32(type)) return unitBytes(wides(*this), elements(*this));
    if (isText16(type)) return unitBytes(units(*this), elements(*this));
    if (type == VORNLIST) {
        auto* list = static_cast<VORNList*>(core_object());
        if (list == nullptr) return new_bytes_COPY(nullptr, 0);
        unsigned char* copy = list->getBuffer();
        if (copy == nullptr) return new_bytes_COPY(nullptr, 0);
        // The buffer from getBuffer is handed over to the new value, so it must not be freed here.
        return new_bytes_TRANSFER(copy, list->size());
    }
    return nullptr;
}

Variable* Variable::convert_to_string_variable() const {
    if (type == NONE) return new_none();
    std::string number;
    if (numberText(*this, number)) return new_string(number);
    if (isPlainBytes(type)) return new_string(chars(*this), elements(*this));
    if (isByteString(type)) {
        // Bytes below 0x80 are taken as the same characters whatever the locale, so pure ASCII
        // skips decoding and yields 8-bit text.
        if (allBelow(chars(*this), elements(*this), 0x80)) return new_string(chars(*this), elements(*this));
        const size_t n = static_cast<size_t>(elements(*this));
        // The option decides only the unit width of the decoded text. In both branches the new
        // value takes over the buffer, so neither frees it.
        if (CoreOption::get_CHAR16_OUT()) {
            char16_t const* text = nullptr;
            size_t count = TypeConversions::toString(bytes(*this), n, localeOf(*this), &text);
            return new_string_TRANSFER(text, count);
        }
        wchar_t const* text = nullptr;
        size_t count = TypeConversions::toString(bytes(*this), n, localeOf(*this), &text);
        return new_string_TRANSFER(text, count);
    }
    if (isText32(type)) return new_string(wides(*this), elements(*this));
    if (isText16(type)) return new_string(units(*this), elements(*this));
    return nullptr;
}

Variable* Variable::convert_to_wstring_variable() const {
    if (type == NONE) return new_none();
    std::wstring text;
    if (!wideText(*this, text)) return nullptr;
    return new_string(text);
}

Variable* Variable::convert_to_vornlist_variable() const {
    switch (type) {
    case NONE: return new_none();
    case BYTES:
    case CCHARS:
    case CCHARS_OREF:
    case RAWBYTES: {
        // The bytes go to the list unconverted, and the new value then takes the list over. Texts
        // of wider units have no case here and give nullptr.
        auto* list = new VORNList(bytes(*this), elements(*this), LOCALE_UNICODE, false);
        return new_vornlist_TRANSFER(list);
    }
    case VORNLIST: return new_vornlist(core_object());
    default: return nullptr;
    }
}

// ---- rescaling ----

Variable* Variable::rescale_decimal(long long exponent) const {
    switch (type) {
    case DOUBLE: {
        int scale = 0;
        std::string out;
        long long m = TypeConversions::toDecimal(scale, value.real, out);
        // A double whose decimal form is left as text is not rescaled; the caller gets nullptr.
        if (!out.empty()) return nullptr;
        return rescaleMantissa(m, scale, exponent);
    }
    case DECIMAL: return rescaleMantissa(value.integer, extra, exponent);
    // Digit text rounds by another rule than a mantissa: halves go away from zero here and to even
    // in the two cases above.
    case DECIMAL_STR: return rescaleDigits(textOf(*this), extra, exponent);
    default: return nullptr;
    }
}

// ---- text into a caller's buffer ----

int Variable::output_to_wstring(wchar_t* buffer, unsigned long capacity) const {
    std::wstring text;
    try {
        if (!wideText(*this, text)) return -1;
    } catch (CoreException const&) {
        return -1;  // a translation that fails writes nothing
    }
    // capacity counts wide characters including the terminator, so a text of 5 needs at least 6.
    // Nothing is cut to fit: on -1 the buffer is untouched. The int limit is there because the
    // length is the return value.
    if (buffer == nullptr || text.size() >= capacity || text.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        return -1;
    if (!text.empty()) std::memcpy(buffer, text.data(), text.size() * sizeof(wchar_t));
    buffer[text.size()] = 0;
    return static_cast<int>(text.size());
}

// The result refers to the caller's buffer instead of holding a copy, so the buffer must outlive
// it and stay unchanged.
Variable* Variable::output_to_wstring_as_variable(wchar_t* buffer, unsigned long capacity) const {
    int n = output_to_wstring(buffer, capacity);
    if (n < 0) return nullptr;
    return new_string_BORROW(buffer, static_cast<unsigned long>(n));
}

// With freeSource set, text must come from new char[], as it is released with delete[] on return
// or if the allocation throws. A null text gives an empty string whatever n says.
Variable* widen_to_wstring(char const* text, unsigned long n, bool freeSource) {
    std::unique_ptr<char const[]> owned(freeSource ? text : nullptr);
    if (text == nullptr) n = 0;
    auto* wide = new wchar_t[n != 0 ? n : 1];
    for (unsigned long i = 0; i < n; ++i) wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
    return Variable::new_string_TRANSFER(wide, n);
}

} // namespace karvo
