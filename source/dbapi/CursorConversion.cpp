// Parameter value conversion: values given for DATE, TIME and POSIXTIME parameters brought
// into the server's forms (a day number, seconds of the day, an encoded timestamp) and
// checked against their ranges. Only statements of feature 2 hear of every complaint; for the
// others a range or format error is dropped and the value goes to the server unconverted,
// which judges it.

#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "CoreException.h"
#include "Cursor.h"
#include "Parameter.h"
#include "TypeConversions.h"
#include "Variable.h"

namespace karvo {

namespace {

constexpr long long DATE_MIN = -672045;  // 0001-01-01
constexpr long long DATE_MAX = 2980013;  // 9999-12-31
constexpr long long POSIX_MIN = -6979664624441081856LL;  // 0001-01-01 00:00:00
constexpr long long POSIX_MAX = 1406323805406846975LL;   // 9999-12-31 23:59:59.999999
// Encoded timestamps from here to 2^60 - 1 stand for no instant.
constexpr long long POSIX_GAP_LOW = -6917529027641081856LL;
constexpr long long POSIX_GAP_HIGH = 1152921504606846975LL;
constexpr double TIME_MAX = 86400.0;
constexpr double TIME_DECIMAL_MAX = 86399.999999999;
// Texts are parsed from buffers of these sizes, the terminating zero included.
constexpr unsigned long long DATE_TEXT_BUFFER = 50;
constexpr unsigned long long POSIX_TEXT_BUFFER = 100;
constexpr int MAX_FRACTION_DIGITS = 9;

using Value = std::unique_ptr<Variable>;

std::wstring textOf(Variable const* value) {
    Value text(value->convert_to_wstring_variable());
    if (text == nullptr || text->type != Variable::WCHARS) return std::wstring();
    return std::wstring(text->as<wchar_t>(), text->size);
}

std::wstring number(long long n) { return std::to_wstring(n); }

std::wstring sixDigits(double d) {
    wchar_t out[64];
    std::swprintf(out, 64, L"%.6f", d);
    return out;
}

[[noreturn]] void refuse(std::wstring const& message) { throw CoreException(message); }

[[noreturn]] void tooLong(wchar_t const* type) {
    throw CoreException(ERROR_ARG_BAD, std::wstring(L"Input string is too long for ") + type + L" type");
}

Value made(Variable* value) {
    if (value == nullptr) throw CoreException(ERROR_INTERNAL, L"null pointer exception while converting to horolog format");
    return Value(value);
}

// The characters of a WCHARS or UCHARS text, each read in its own width.
struct Text {
    Variable const* value;
    unsigned long long size() const { return value->size; }
    unsigned int at(unsigned long long i) const {
        return value->type == Variable::WCHARS ? static_cast<unsigned int>(value->as<wchar_t>()[i])
                                               : static_cast<unsigned int>(value->as<char16_t>()[i]);
    }
    bool contains(unsigned int c) const {
        for (unsigned long long i = 0; i < size(); ++i)
            if (at(i) == c) return true;
        return false;
    }
    // A '-' anywhere but at the very start: a date or timestamp text, not a signed number.
    bool innerHyphen() const {
        for (unsigned long long i = 1; i < size(); ++i)
            if (at(i) == '-') return true;
        return false;
    }
    // Each character as one byte. A character beyond 8 bits has no byte: kept to its low
    // byte it could turn into a digit and make a date of garbage.
    std::string narrow() const {
        std::string bytes;
        bytes.reserve(size());
        for (unsigned long long i = 0; i < size(); ++i) {
            const unsigned int c = at(i);
            if (c > 0xFF) refuse(L"Cannot convert input string");
            bytes.push_back(static_cast<char>(c));
        }
        return bytes;
    }
    // The ASCII characters from start on, up to the first other one.
    std::string ascii(unsigned long long start) const {
        std::string bytes;
        for (unsigned long long i = start; i < size() && at(i) < 0x80; ++i) bytes.push_back(static_cast<char>(at(i)));
        return bytes;
    }
};

bool isBlank(unsigned int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The signed decimal number that opens the text (after white space), as the standard
// string-to-integer conversions read it: "Invalid argument" without one, "Out of range" when
// it does not fit bits (32 or 64). What follows the number is ignored.
long long leadingInteger(Text const& text, int bits) {
    unsigned long long i = 0;
    while (i < text.size() && isBlank(text.at(i))) ++i;
    bool negative = false;
    if (i < text.size() && (text.at(i) == '+' || text.at(i) == '-')) negative = text.at(i++) == '-';
    const unsigned long long limit = bits == 32 ? (negative ? 2147483648ULL : 2147483647ULL)
                                                : (negative ? 9223372036854775808ULL : 9223372036854775807ULL);
    unsigned long long magnitude = 0;
    bool digits = false;
    bool overflow = false;
    for (; i < text.size() && text.at(i) >= '0' && text.at(i) <= '9'; ++i) {
        digits = true;
        const unsigned digit = text.at(i) - '0';
        if (magnitude > (limit - digit) / 10) overflow = true;
        else magnitude = magnitude * 10 + digit;
    }
    if (!digits) throw CoreException(ERROR_ARG_BAD, L"Invalid argument");
    if (overflow) throw CoreException(ERROR_ARG_BAD, L"Out of range");
    return negative ? static_cast<long long>(0ULL - magnitude) : static_cast<long long>(magnitude);
}

// The number that opens the text (after white space), as the standard string-to-double
// conversion reads it, as a decimal of exactly that number text.
Value leadingDecimal(Text const& text) {
    unsigned long long i = 0;
    while (i < text.size() && isBlank(text.at(i))) ++i;
    std::string rest = text.ascii(i);
    size_t sign = !rest.empty() && (rest[0] == '+' || rest[0] == '-') ? 1 : 0;
    // One sign only (the reader below would take a second minus).
    if (sign == 1 && rest.size() > 1 && (rest[1] == '+' || rest[1] == '-'))
        throw CoreException(ERROR_ARG_BAD, L"Invalid argument");
    double d = 0;
    auto [end, error] = std::from_chars(rest.data() + sign, rest.data() + rest.size(), d);
    if (error == std::errc::invalid_argument) throw CoreException(ERROR_ARG_BAD, L"Invalid argument");
    if (error == std::errc::result_out_of_range) throw CoreException(ERROR_ARG_BAD, L"Out of range");
    std::string read(static_cast<char const*>(rest.data()), end);
    return made(Value(Variable::new_string(read))->convert_to_decimal_variable());
}

// ---- DATE ----

void checkDate(long long day, Variable const* given, Variable const* converted) {
    const std::wstring prefix = converted != nullptr ? L"input: " + textOf(given) + L" (Date: " + textOf(converted) + L")"
                                                     : L"(Date: " + textOf(given) + L")";
    if (day < DATE_MIN) refuse(prefix + L" < DATE_MINVAL (" + number(DATE_MIN) + L")");
    if (day > DATE_MAX) refuse(prefix + L" > DATE_MAXVAL (" + number(DATE_MAX) + L")");
}

Value dateOfText(std::string const& text) {
    return made(Variable::new_integer(
        static_cast<long long>(TypeConversions::GetDateFromString(static_cast<int>(text.size()), text.c_str()))));
}

Value convertDate(Variable const& value) {
    Value converted;
    switch (value.type) {
    case Variable::INTEGER: checkDate(value.as_integer(), &value, nullptr); return nullptr;
    case Variable::WCHARS:
    case Variable::UCHARS: {
        Text text{&value};
        if (text.contains('/')) refuse(L"Invalid DATE format");
        if (text.innerHyphen()) {
            if (text.size() >= DATE_TEXT_BUFFER) tooLong(L"DATE");
            converted = dateOfText(text.narrow());
        } else {
            // The number the check reads is the day: the value's own conversion reads no number
            // where white space leads, and would send day 0 for "  47117".
            converted = made(Variable::new_integer(leadingInteger(text, 32)));
        }
        break;
    }
    case Variable::DATE_STR:
        if (value.size >= DATE_TEXT_BUFFER) tooLong(L"DATE");
        converted = dateOfText(std::string(value.as<char>(), value.size));
        break;
    default: return nullptr;
    }
    checkDate(converted->as_integer(), &value, converted.get());
    return converted;
}

// ---- TIME ----

[[noreturn]] void timeOutOfRange(bool low, std::wstring const& shown, Variable const* converted) {
    std::wstring message = L"input: " + shown;
    if (converted != nullptr) message += L" (Time: " + textOf(converted) + L")";
    message += low ? L" < MIN (" + sixDigits(0.0) + L")" : L" > MAX (" + sixDigits(TIME_MAX) + L")";
    refuse(message);
}

// Below 0, or not below the limit (a NaN is no time either: it fails the upper test).
void checkTime(double seconds, double limit, std::wstring const& shown, Variable const* converted = nullptr) {
    if (seconds < 0.0) timeOutOfRange(true, shown, converted);
    if (!(seconds < limit)) timeOutOfRange(false, shown, converted);
}

// A decimal of the double's text: its digits without the point, cut after the ninth fraction
// digit, trailing fraction zeros dropped (1.5 gives 15E-1, 3600.0 gives 3600).
Value decimalOfDoubleText(Variable const& value) {
    const std::wstring text = textOf(&value);
    std::string digits;
    bool negative = false;
    int fraction = -1;  // fraction digits kept; -1 before the point
    for (wchar_t c : text) {
        if (c == L'-') negative = true;
        else if (c == L'.') fraction = 0;
        else if (c >= L'0' && c <= L'9') {
            if (fraction >= MAX_FRACTION_DIGITS) continue;
            digits.push_back(static_cast<char>(c));
            if (fraction >= 0) ++fraction;
        } else {
            // No digits to make a decimal of (NaN and the infinities fail the range first).
            throw CoreException(ERROR_INTERNAL, L"null pointer exception while converting to horolog format");
        }
    }
    if (fraction < 0) fraction = 0;
    while (fraction > 0 && !digits.empty() && digits.back() == '0') {
        digits.pop_back();
        --fraction;
    }
    if (digits.empty()) digits = "0";
    long long mantissa = 0;
    for (char c : digits) mantissa = mantissa * 10 + (c - '0');  // at most 5 + 9 digits below one day
    return made(Variable::new_decimal(negative ? -mantissa : mantissa, -fraction));
}

Value rescaled(Variable const& value, long long scale) { return made(value.rescale_decimal(-scale)); }

// The step by the parameter's scale: -1 checks (and keeps or makes a decimal), 0 or more
// rescales without a check, any other scale leaves the value.
Value convertTime(Variable const& value, long long scale) {
    switch (value.type) {
    case Variable::INTEGER: {
        const long long seconds = value.as_integer();
        const std::wstring shown = textOf(&value);
        if (seconds < 0) timeOutOfRange(true, shown, nullptr);
        if (seconds >= static_cast<long long>(TIME_MAX)) timeOutOfRange(false, shown, nullptr);
        return nullptr;
    }
    case Variable::DOUBLE: {
        double seconds = value.as_double();
        checkTime(seconds, TIME_MAX, textOf(&value));
        // Negative zero is midnight (the rescaling makes nothing of it).
        Value zero;
        Variable const* source = &value;
        if (seconds == 0.0 && std::signbit(seconds)) {
            zero.reset(Variable::new_double(0.0));
            source = zero.get();
        }
        if (scale == -1) return decimalOfDoubleText(*source);
        if (scale >= 0) return rescaled(*source, scale);
        return nullptr;
    }
    case Variable::DECIMAL: {
        if (scale == -1) {
            Value asDouble(made(value.convert_to_double_variable()));
            checkTime(asDouble->as_double(), TIME_DECIMAL_MAX, textOf(asDouble.get()));
            return nullptr;
        }
        if (scale >= 0) return rescaled(value, scale);
        return nullptr;
    }
    case Variable::WCHARS:
    case Variable::UCHARS:
    case Variable::TIME_STR: {
        Value converted;
        if (value.type == Variable::TIME_STR || Text{&value}.contains(':')) {
            if (value.size >= DATE_TEXT_BUFFER) tooLong(L"TIME");
            const std::string text =
                value.type == Variable::TIME_STR ? std::string(value.as<char>(), value.size) : Text{&value}.narrow();
            int exponent = 0;
            const long long seconds = TypeConversions::HorologFromTimeStr(exponent, text.c_str(), static_cast<int>(text.size()));
            converted = made(Variable::new_decimal(seconds, exponent));
        } else {
            converted = leadingDecimal(Text{&value});
        }
        if (scale == -1) {
            checkTime(converted->convert_to_double(), TIME_DECIMAL_MAX, textOf(&value), converted.get());
            return converted;
        }
        if (scale >= 0) return rescaled(*converted, scale);
        return converted;
    }
    default: return nullptr;
    }
}

// ---- POSIXTIME ----

void checkPosix(long long encoded, Variable const* given, Variable const* converted) {
    const std::wstring shown = textOf(given);
    const std::wstring prefix = converted != nullptr ? L"input: " + shown + L" (Posix: " + textOf(converted) + L")"
                                                     : L"(Posix: " + shown + L")";
    if (encoded < POSIX_MIN) refuse(prefix + L" < MIN (" + number(POSIX_MIN) + L")");
    if (encoded > POSIX_MAX) refuse(prefix + L" > MAX (" + number(POSIX_MAX) + L")");
    if (encoded >= POSIX_GAP_LOW && encoded <= POSIX_GAP_HIGH) refuse(L"input: " + shown + L" (Posix value out of range!)");
}

Value posixOfText(std::string const& text) {
    bool failed = false;
    const long long encoded =
        TypeConversions::GetPosixFromTimestampString(text.c_str(), static_cast<int>(text.size()), failed);
    if (encoded == -1 && failed) refuse(L"Invalid datetime format");
    return made(Variable::new_integer(encoded));
}

Value convertPosix(Variable const& value) {
    Value converted;
    switch (value.type) {
    case Variable::INTEGER: checkPosix(value.as_integer(), &value, nullptr); return nullptr;
    case Variable::WCHARS:
    case Variable::UCHARS: {
        Text text{&value};
        if (text.innerHyphen()) {
            if (text.size() >= POSIX_TEXT_BUFFER) tooLong(L"POSIXTIME");
            converted = posixOfText(text.narrow());
        } else {
            converted = made(Variable::new_integer(leadingInteger(text, 64)));
        }
        break;
    }
    case Variable::DATETIME_STR:
        if (value.size >= POSIX_TEXT_BUFFER) tooLong(L"POSIXTIME");
        converted = posixOfText(std::string(value.as<char>(), value.size));
        break;
    default: return nullptr;
    }
    checkPosix(converted->as_integer(), &value, converted.get());
    return converted;
}

} // namespace

void Cursor::convertParameterValue(Parameter* parameter) {
    if (parameter == nullptr || parameter->m_values.empty() || parameter->m_values[0] == nullptr)
        throw CoreException(ERROR_INTERNAL, L"null pointer exception for user parameter value");
    const long long sqlType = parameter->m_sqlType;
    if (sqlType != SQLTYPE_DATE && sqlType != SQLTYPE_TIME && sqlType != SQLTYPE_POSIXTIME) return;
    Variable const& value = *parameter->m_values[0];
    Value converted;
    try {
        if (sqlType == SQLTYPE_DATE) converted = convertDate(value);
        else if (sqlType == SQLTYPE_TIME) converted = convertTime(value, parameter->m_scale);
        else converted = convertPosix(value);
    } catch (CoreException const& e) {
        // Feature 2 hears of everything; otherwise only a bad argument or an internal failure
        // is raised, and the value goes unconverted for the server to judge.
        if (m_feature == 2 || e.code() == ERROR_ARG_BAD || e.code() == ERROR_INTERNAL) throw;
        return;
    }
    if (converted != nullptr) {
        delete parameter->m_values[0];
        parameter->m_values[0] = converted.release();
    }
}

} // namespace karvo
