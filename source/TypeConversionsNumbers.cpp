/*
 * Converts numbers between text, 64-bit integers, doubles and decimals held as a mantissa times a
 * power of ten. Text input first goes through parseVORNNumeric, which reduces it to a canonical
 * form with capital letters; toDecimalComponents and applyExponent then take that form apart and
 * write it out without an exponent. Wide and UTF-16 input is narrowed to char and joins the same
 * path. Where a result does not fit the return type, many methods return a substitute and put the
 * text into their out argument, so a caller must look at both. The toString overloads hand out new
 * arrays to be released with delete[].
 */
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "CoreException.h"
#include "DecimalScale.h"
#include "TypeConversions.h"

// Number text is built and read with to_chars/from_chars and hand-written scanners only,
// never with printf, strtod or streams, so the process locale cannot change a digit.

namespace karvo {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

enum class Read { Ok, NoDigits, OutOfRange };

// What extracting a long long from a stream gives: an optional sign, then digits up to the
// first other character; the nearest limit when out of range, 0 without digits.
Read readInt64(std::string_view s, long long& value) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i >= s.size() || !isDigit(s[i])) {
        value = 0;
        return Read::NoDigits;
    }
    // The magnitude 2^63 fits only with a minus sign.
    const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    unsigned long long acc = 0;
    bool overflow = false;
    for (; i < s.size() && isDigit(s[i]); ++i) {
        unsigned d = static_cast<unsigned>(s[i] - '0');
        // Tests before multiplying whether acc * 10 + d would pass the limit, since the unsigned
        // product could otherwise wrap around unnoticed.
        if (overflow || acc > (limit - d) / 10) {
            overflow = true;
            continue;
        }
        acc = acc * 10 + d;
    }
    if (overflow) {
        value = negative ? LLONG_MIN : LLONG_MAX;
        return Read::OutOfRange;
    }
    // Negated in unsigned arithmetic, so that the magnitude 2^63 becomes LLONG_MIN without signed
    // overflow.
    value = negative ? static_cast<long long>(0ULL - acc) : static_cast<long long>(acc);
    return Read::Ok;
}

std::string integerText(long long n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    return std::string(buf, r.ptr);
}

// printf "%.25G" in the "C" locale.
std::string generalText25(double d) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 25);
    std::string s(buf, r.ptr);
    for (char& c : s) {
        // toDecimalComponents looks for a capital 'E' only.
        if (c == 'e') c = 'E';
    }
    return s;
}

const char* newText(const std::string& s) {
    char* p = new char[s.size() + 1];
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

bool startsWith(const std::string& s, const char* word) { return s.compare(0, std::strlen(word), word) == 0; }

// Relies on canonical input: there a number consists of digits, sign, point and 'E' and cannot
// contain these words.
bool isSpecialWord(const std::string& canonical) {
    return canonical.find("INF") != std::string::npos || canonical.find("NAN") != std::string::npos;
}

double quietNaN(bool negative) {
    double d = std::numeric_limits<double>::quiet_NaN();
    // The sign survives in the NaN, and toDecimal reads it back with signbit to choose between NAN
    // and -NAN.
    return negative ? -d : d;
}

// The text path of the integer conversions: the plain text of digits x 10^scale.
long long integerTextPath(const std::string& digits, int scale, std::string& out) {
    // The number goes to out and the return value is 0, which tells the caller that no 64-bit
    // result exists.
    out = TypeConversions::removeScientificNotation(digits + "E" + integerText(scale));
    return 0;
}

// Integer of digit text with a negative scale, half away from zero by the first digit dropped.
long long roundedIntegerPart(const std::string& text, int scale) {
    bool negative = !text.empty() && text[0] == '-';
    std::string digits = negative ? text.substr(1) : text;
    // Widened before the minus sign, because the lowest int cannot be negated as an int.
    size_t drop = static_cast<size_t>(-static_cast<long long>(scale));
    // With fewer digits than places the value is below 0.1 and rounds to 0.
    if (digits.size() < drop) return 0;
    if (digits.size() == drop) {
        // With as many digits as places the first digit stands right behind the point: 75 with
        // scale -2 is 0.75 and gives 1.
        if (!digits.empty() && digits[0] >= '5') return negative ? -1 : 1;
        return 0;
    }
    std::string whole = (negative ? "-" : "") + digits.substr(0, digits.size() - drop);
    long long value = 0;
    Read r = readInt64(whole, value);
    if (r == Read::OutOfRange) throw std::out_of_range("integer part beyond 64 bits");
    // Example: 12350 with scale -2 reads 123, and the first dropped digit 5 makes it 124. Later
    // digits cannot change the outcome.
    if (digits[digits.size() - drop] >= '5') awayFromZero(value, negative);
    return value;
}

} // namespace

// ---- text of numbers ----

size_t TypeConversions::toString(double value, const char** out) {
    std::string text;
    // Negative zero compares equal as well, so its text is 0 without a sign.
    if (value == 0.0) {
        text = "0";
    } else if (std::isinf(value)) {
        text = value < 0 ? "-INF" : "INF";
    } else if (std::isnan(value)) {
        text = "NAN";
    } else {
        text = generalText25(value);
        // Keep 20 significant digits; zero the rest so that the plain text drops them.
        size_t i = 0;
        int significant = 0;
        size_t twentieth = std::string::npos;
        for (; i < text.size() && text[i] != 'E'; ++i) {
            char c = text[i];
            if (!isDigit(c)) continue;
            // Leading zeros, as in 0.001, are not significant and do not count toward the twenty.
            if (c == '0' && significant == 0) continue;
            if (++significant == 20) {
                twentieth = i;
                break;
            }
        }
        if (twentieth != std::string::npos) {
            bool replaced = false;
            for (size_t j = twentieth + 1; j < text.size() && text[j] != 'E'; ++j) {
                // Digits are overwritten rather than removed, so that the place values of the
                // others and the exponent stay right.
                if (isDigit(text[j]) && text[j] != '0') {
                    text[j] = '0';
                    replaced = true;
                }
            }
            // Let a later rounding see that something was cut.
            if (replaced) {
                // Only 5 and 0 are changed, as these could pass for an exact half or an exact end.
                // Example: 0.1 has the digits 1000000000000000055511151; the twentieth is 5 and
                // becomes 6, and the text is .10000000000000000556.
                if (text[twentieth] == '5') text[twentieth] = '6';
                else if (text[twentieth] == '0') text[twentieth] = '1';
            }
        }
        text = removeScientificNotation(text);
    }
    *out = newText(text);
    return text.size();
}

size_t TypeConversions::toString(long long value, const char** out) {
    // The longest value takes 20 characters with its sign, so there is room for the terminator.
    char* p = new char[25];
    auto r = std::to_chars(p, p + 24, value);
    *r.ptr = '\0';
    *out = p;
    return static_cast<size_t>(r.ptr - p);
}

size_t TypeConversions::toString(long long mantissa, int scale, const char** out) {
    std::string text = integerText(mantissa);
    // The scale is a power of ten: 1250 with scale -2 gives 12.5, since applyExponent drops
    // trailing zeros behind the point.
    if (scale < 0) applyExponent(scale, text);
    else text.append(static_cast<size_t>(scale), '0');
    *out = newText(text);
    return text.size();
}

size_t TypeConversions::toString(const char* digits, int scale, const char** out) {
    std::string text = digits == nullptr ? std::string() : std::string(digits);
    // Null digits give an empty text, not a null pointer, and the scale is ignored.
    if (digits != nullptr) {
        if (scale < 0) applyExponent(scale, text);
        else text.append(static_cast<size_t>(scale), '0');
    }
    *out = newText(text);
    return text.size();
}

// ---- canonical text and its parts ----

std::string TypeConversions::removeScientificNotation(const std::string& text) {
    int exponent = 0;
    bool negative = false;
    std::string digits = toDecimalComponents(exponent, negative, text);
    // Counts the zeros that applyExponent would add: 9 for 1E9, and 3 for 25E-5. The test comes
    // before the call, so a huge exponent is refused before it can demand a huge string.
    long long padding = exponent >= 0 ? exponent : -static_cast<long long>(exponent) - static_cast<long long>(digits.size());
    if (padding > maxExponentPadding) throw CoreException(ERROR_DATA_DECIMAL_RANGE, "Decimal exponent too large");
    applyExponent(exponent, digits);
    if (negative) digits.insert(0, 1, '-');
    return digits;
}

void TypeConversions::applyExponent(int exponent, std::string& digits) {
    bool negative = !digits.empty() && digits[0] == '-';
    // The sign is taken off first, as the position of the point is counted in digits; it is put
    // back at the end.
    if (negative) digits.erase(0, 1);
    if (exponent < 0) {
        size_t places = static_cast<size_t>(-static_cast<long long>(exponent));
        if (digits.size() < places) digits.insert(0, places - digits.size(), '0');
        // No zero is written before the point: 5 with exponent -3 is padded to 005 and becomes
        // .005.
        digits.insert(digits.size() - places, 1, '.');
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        // Digits that were all zero leave just the point. Otherwise a point at the end goes too,
        // so 100 with exponent -2 gives 1.
        if (digits == ".") digits = "0";
        else if (!digits.empty() && digits.back() == '.') digits.pop_back();
    } else {
        digits.append(static_cast<size_t>(exponent), '0');
    }
    if (negative) digits.insert(0, 1, '-');
}

// Splits text into sign, digits and exponent, with leading and trailing zeros moved out of the
// digits. Example: -0012.500E3 gives negative, digits 125 and exponent 2. The input must be
// canonical, with no plus sign in front and a capital 'E'.
std::string TypeConversions::toDecimalComponents(int& exponent, bool& negative, std::string text) {
    negative = false;
    exponent = 0;
    if (!text.empty() && text[0] == '-') {
        negative = true;
        text.erase(0, 1);
    }
    long long readExponent = 0;
    size_t e = text.find('E');
    if (e != std::string::npos) {
        // An 'E' without digits raises the same error as an exponent beyond 64 bits.
        if (readInt64(std::string_view(text).substr(e + 1), readExponent) != Read::Ok)
            throw CoreException(ERROR_DATA_DECIMAL_RANGE, "Decimal exponent too large");
        text.erase(e);
        if (text.empty()) text = "0";
    }
    long long afterPoint = 0;
    size_t point = text.find('.');
    if (point != std::string::npos) {
        // Taking out the point multiplies the number by ten for each digit behind it; this count
        // is later subtracted from the exponent.
        afterPoint = static_cast<long long>(text.size() - point - 1);
        text.erase(point, 1);
    }
    size_t lead = 0;
    while (text.size() - lead >= 2 && text[lead] == '0') ++lead;
    text.erase(0, lead);
    // Zero leaves here with exponent 0, before its only digit could be stripped as a trailing
    // zero.
    if (text == "0") return text;
    long long trailing = 0;
    while (!text.empty() && text.back() == '0' && trailing < 2147483646) {
        text.pop_back();
        ++trailing;
    }
    // A huge negative exponent cannot underflow here: such a number is simply too small.
    if (readExponent < LLONG_MIN + afterPoint) return "0";
    long long combined = readExponent - afterPoint;
    // The trailing zeros are moved to the other side of the comparison, so that the sum is known
    // to fit an int before it is cast.
    if (combined > 2147483647LL - trailing) throw CoreException(ERROR_DATA_DECIMAL_RANGE, "Decimal exponent too large");
    if (combined < -2147483648LL + trailing) return "0";
    exponent = static_cast<int>(combined + trailing);
    return text;
}

// Reads the longest numeric beginning of the text and ignores the rest: 12abc gives 12, and abc
// gives an empty string. The result is in capitals and has at most one sign, a minus.
std::string TypeConversions::parseVORNNumeric(std::string text) {
    if (text.empty()) return text;
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // Only the beginning counts, so INFINITY becomes INF.
    if (startsWith(text, "INF") || startsWith(text, "NAN")) return text.substr(0, 3);
    if (startsWith(text, "-INF") || startsWith(text, "-NAN") || startsWith(text, "SNAN")) return text.substr(0, 4);
    if (startsWith(text, "-SNAN")) return text.substr(0, 5);

    std::string mantissa;
    bool signAllowed = true;
    bool pointAllowed = true;
    bool negative = false;
    size_t i = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+' && signAllowed) continue;
        if (c == '-' && signAllowed) {
            // Each minus before the first digit or point flips the sign: --5 gives 5 and +-5 gives
            // -5.
            negative = !negative;
            continue;
        }
        if (c == '.' && pointAllowed) {
            mantissa += c;
            signAllowed = pointAllowed = false;
            continue;
        }
        // A second point, or a sign after a digit or point, also ends the mantissa here.
        if (!isDigit(c)) break;
        mantissa += c;
        signAllowed = false;
    }
    std::string exponent;
    if (i + 1 < text.size() && text[i] == 'E') {
        size_t j = i + 1;
        if (text[j] == '+' || text[j] == '-') exponent += text[j++];
        while (j < text.size() && isDigit(text[j])) exponent += text[j++];
    }
    std::string result = negative ? "-" : "";
    result += mantissa;
    // An exponent without digits is dropped: 5E+ gives 5.
    if (!exponent.empty() && exponent != "+" && exponent != "-") result += "E" + exponent;
    return result;
}

std::string TypeConversions::convertWideNumeric(const wchar_t* text, size_t length) {
    std::string out;
    if (text == nullptr) return out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        unsigned long u = static_cast<unsigned long>(text[i]);
        // '#' is no part of a number, so the parser stops at the foreign character. Keeping just
        // the low byte would turn U+0131 into the digit 1.
        out += u < 128 ? static_cast<char>(u) : '#';
    }
    return out;
}

std::string TypeConversions::convertUnicodeNumeric(const char16_t* text, size_t length) {
    std::string out;
    if (text == nullptr) return out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) out += text[i] < 128 ? static_cast<char>(text[i]) : '#';
    return out;
}

// ---- numbers from text ----

long long TypeConversions::parseInt(std::string& out, const char* text, size_t length) {
    std::string canonical = parseVORNNumeric(text == nullptr ? std::string() : std::string(text, length));
    // Empty text and the special words count as 0, and out is left untouched.
    if (canonical.empty() || isSpecialWord(canonical)) return 0;
    // Writes out the exponent first, so 1.5E3 is read as 1500. A fraction is cut, not rounded,
    // since readInt64 stops at the point: 12.7 gives 12.
    if (canonical.find_first_of(".E") != std::string::npos) canonical = removeScientificNotation(canonical);
    long long value = 0;
    // out receives the text only if readInt64 found no clean 64-bit value. On overflow the
    // returned value is the nearest limit.
    if (readInt64(canonical, value) != Read::Ok) out = canonical;
    return value;
}

long long TypeConversions::parseInt(std::string& out, const wchar_t* text, size_t length) {
    std::string narrow = convertWideNumeric(text, length);
    return parseInt(out, narrow.data(), narrow.size());
}

long long TypeConversions::parseInt(std::string& out, const char16_t* text, size_t length) {
    std::string narrow = convertUnicodeNumeric(text, length);
    return parseInt(out, narrow.data(), narrow.size());
}

double TypeConversions::parseDouble(const char* text, size_t length) {
    std::string canonical = parseVORNNumeric(text == nullptr ? std::string() : std::string(text, length));
    if (canonical.empty()) return 0.0;
    if (canonical == "-NAN" || canonical == "-SNAN") return quietNaN(true);
    if (canonical == "NAN" || canonical == "SNAN") return quietNaN(false);
    if (canonical == "INF") return std::numeric_limits<double>::infinity();
    if (canonical == "-INF") return -std::numeric_limits<double>::infinity();
    double value = 0.0;
    // from_chars accepts no leading plus sign; the canonical text has none.
    auto r = std::from_chars(canonical.data(), canonical.data() + canonical.size(), value, std::chars_format::general);
    // Overflow and text without digits give 0.0; an underflow keeps what it reached.
    if (r.ec == std::errc::result_out_of_range) return std::fabs(value) < std::numeric_limits<double>::min() ? value : 0.0;
    if (r.ec != std::errc()) return 0.0;
    return value;
}

double TypeConversions::parseDouble(const wchar_t* text, size_t length) {
    std::string narrow = convertWideNumeric(text, length);
    return parseDouble(narrow.data(), narrow.size());
}

double TypeConversions::parseDouble(const char16_t* text, size_t length) {
    std::string narrow = convertUnicodeNumeric(text, length);
    return parseDouble(narrow.data(), narrow.size());
}

// Yields a mantissa and a scale from -128 to 127. After an ordinary number out is empty; for INF
// and NAN it holds the word while 0 is returned.
long long TypeConversions::parseDecimal(int& scale, std::string& out, const char* text, size_t length) {
    scale = 0;
    std::string canonical = parseVORNNumeric(text == nullptr ? std::string() : std::string(text, length));
    if (canonical.empty()) return 0;
    if (isSpecialWord(canonical)) {
        out = canonical;
        return 0;
    }
    // Set beforehand so that out holds the number if toDecimalComponents throws.
    out = canonical;
    int exponent = 0;
    bool negative = false;
    std::string digits = toDecimalComponents(exponent, negative, canonical);
    out.clear();

    // Work on the digits alone; the sign only decides the direction of rounding.
    constexpr size_t maxDigits = 19;
    long long newScale = exponent;
    std::string used = digits;
    std::string dropped;
    // The largest 64-bit value has 19 digits. Each digit cut off raises the scale by one.
    if (used.size() > maxDigits) {
        dropped = used.substr(maxDigits);
        used.resize(maxDigits);
        newScale += static_cast<long long>(dropped.size());
    }
    long long mantissa = 0;
    // Read together with its sign, so that -9223372036854775808 still fits.
    Read r = readInt64((negative ? "-" : "") + used, mantissa);
    // Happens for text such as a lone sign or point.
    if (r == Read::NoDigits)
        throw CoreException(ERROR_DATA_INVALID_NUMBER, "Received non numeric value while converting to decimal");
    bool fits = r == Read::Ok;
    if (fits && !dropped.empty() && dropped[0] >= '5') fits = awayFromZero(mantissa, negative);
    // Nineteen digits can still be too many, or rounding up can pass the limit. One more digit is
    // given up then: nineteen nines become 999999999999999999 with scale 1, and the cut 9 rounds
    // that to 1000000000000000000. Eighteen digits always fit.
    if (!fits) {
        char cut = used.back();
        used.pop_back();
        ++newScale;
        readInt64((negative ? "-" : "") + used, mantissa);
        if (cut >= '5') awayFromZero(mantissa, negative);
    }

    // Too small a scale is brought to -128 by dropping digits: 12345E-130 loses two and becomes
    // 123E-128.
    if (newScale < -128) {
        long long more = -128 - newScale;
        long long keep = static_cast<long long>(used.size()) - more;
        mantissa = 0;
        if (keep > 0) readInt64((negative ? "-" : "") + used.substr(0, static_cast<size_t>(keep)), mantissa);
        // With keep = 0 all digits go, but the first can still round up: 7E-129 becomes 1E-128.
        // Reading from used again, not from mantissa, avoids rounding twice.
        if (keep >= 0 && used[static_cast<size_t>(keep)] >= '5') awayFromZero(mantissa, negative);
        newScale = -128;
    } else if (newScale > 127) {
        // Too large a scale is lowered to 127 by moving tens into the mantissa: 5E129 becomes
        // 500E127. If the mantissa has no room for them, the number is out of range.
        long long raise = newScale - 127;
        long long freePlaces = static_cast<long long>(maxDigits) - static_cast<long long>(used.size());
        long long raised = 0;
        if (used.size() >= maxDigits || raise > freePlaces || !scaleByPowerOfTen(mantissa, raise, raised)) {
            out = canonical;
            throw CoreException(ERROR_DATA_DECIMAL_RANGE);
        }
        mantissa = raised;
        newScale = 127;
    }
    // Zero is given scale 0 whatever the exponent was.
    scale = mantissa == 0 ? 0 : static_cast<int>(newScale);
    return mantissa;
}

long long TypeConversions::parseDecimal(int& scale, std::string& out, const wchar_t* text, size_t length) {
    std::string narrow = convertWideNumeric(text, length);
    return parseDecimal(scale, out, narrow.data(), narrow.size());
}

long long TypeConversions::parseDecimal(int& scale, std::string& out, const char16_t* text, size_t length) {
    std::string narrow = convertUnicodeNumeric(text, length);
    return parseDecimal(scale, out, narrow.data(), narrow.size());
}

// ---- conversions between number kinds ----

long long TypeConversions::toDecimal(int& scale, double value, std::string& out) {
    scale = 0;
    if (std::isnan(value)) {
        out = std::signbit(value) ? "-NAN" : "NAN";
        return 0;
    }
    if (std::isinf(value)) {
        out = value < 0 ? "-INF" : "INF";
        return 0;
    }
    if (value == 0.0) {
        // A mantissa cannot hold negative zero, so the sign is reported through out.
        if (std::signbit(value)) out = "-0";
        return 0;
    }
    std::string text = generalText25(value);
    // parseDecimal rounds the 25 digits to 19: 0.1 gives 1000000000000000056 with scale -19.
    return parseDecimal(scale, out, text.data(), text.size());
}

double TypeConversions::toDouble(long long mantissa, int scale) {
    if (mantissa == 0) return 0.0;
    std::string text = integerText(mantissa);
    // Going through text lets from_chars round once, where multiplying by a power of ten could add
    // an error of its own.
    if (scale != 0) text += "E" + integerText(scale);
    return parseDouble(text.data(), text.size());
}

double TypeConversions::toDouble(const char* digits, size_t length, int scale) {
    if (digits == nullptr || (length == 1 && digits[0] == '0')) return 0.0;
    // The length is given here, so digits need no terminator, unlike in the toInteger overload
    // that takes text.
    std::string text(digits, length);
    if (scale != 0) text += "E" + integerText(scale);
    return parseDouble(text.data(), text.size());
}

long long TypeConversions::toInteger(const char* digits, int scale, std::string& out) {
    if (digits == nullptr) return 0;
    std::string text(digits);
    if (scale < 0) return roundedIntegerPart(text, scale);
    // From scale 19 on a nonzero integer is at least 10^19 and beyond 64 bits, so the
    // multiplication is not tried.
    if (scale <= 18) {
        long long value = 0;
        long long product = 0;
        if (readInt64(text, value) == Read::Ok && scaleByPowerOfTen(value, scale, product)) return product;
    }
    return integerTextPath(text, scale, out);
}

long long TypeConversions::toInteger(long long mantissa, int scale, std::string& out) {
    if (scale < 0) return roundedIntegerPart(integerText(mantissa), scale);
    long long product = 0;
    // A product that does not fit goes to out as text, and the result is then 0.
    if (scaleByPowerOfTen(mantissa, scale, product)) return product;
    return integerTextPath(integerText(mantissa), scale, out);
}

long long TypeConversions::toInteger(double value, std::string& out) {
    if (std::isnan(value) || std::isinf(value)) return 0;
    // Both limits are exact doubles. The upper one is excluded because 2^63 itself does not fit,
    // and rounding cannot reach it, as doubles of that size are whole numbers.
    if (value >= -9223372036854775808.0 && value < 9223372036854775808.0)
        return static_cast<long long>(std::round(value));
    // The largest double has 309 digits before the point; with sign, point and six decimals it
    // fits easily.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
    // The decimals are all zero at this size and are dropped here along with the point.
    out = removeScientificNotation(std::string(buf, r.ptr));
    return 0;
}

} // namespace karvo
