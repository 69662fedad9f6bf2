/*
 * Checks the conversions between number texts, integers, doubles and decimals, where a decimal is
 * a mantissa times ten to its scale. The helpers text(), decimal() and errorCode() turn output
 * parameters, new[] arrays and exceptions into plain values that the tables can compare. Several
 * conversions report through two channels: the return value, and an out text that holds the number
 * when the return value cannot carry it. Some parsers are tried with narrow, wide and 16-bit text,
 * and the closing fixture repeats a selection under a locale with a decimal comma.
 */
#include <gtest/gtest.h>

#include "CoreException.h"
#include "TypeConversions.h"

#include <unistd.h>

#include <array>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <locale>
#include <string>

using namespace karvo;

namespace {

// Takes over a new[] text.
std::string take(const char* p, size_t n) {
    std::string s(p, n);
    // The reported length leaves the terminator out, and the array must hold it even for an empty
    // text.
    EXPECT_EQ(p[n], '\0');
    delete[] p;
    return s;
}

std::string text(double d) {
    const char* p = nullptr;
    size_t n = TypeConversions::toString(d, &p);
    return take(p, n);
}

std::string text(long long mantissa, int scale) {
    const char* p = nullptr;
    size_t n = TypeConversions::toString(mantissa, scale, &p);
    return take(p, n);
}

// NaN compares unequal to itself, so NaN results are compared by their 64 bits, which also shows
// the sign.
unsigned long long bits(double d) {
    unsigned long long b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

struct Decimal {
    long long mantissa;
    int scale;
    std::string out;
};

Decimal decimal(const std::string& s) {
    Decimal d{0, 99, ""};
    d.mantissa = TypeConversions::parseDecimal(d.scale, d.out, s.data(), s.size());
    return d;
}

int errorCode(const std::function<void()>& f) {
    try {
        f();
    } catch (const CoreException& e) {
        return e.code();
    }
    return 0;
}

} // namespace

TEST(NumberText, CanonicalNumericText) {
    // Signs are folded, so +-+5 becomes -5 and --5 becomes 5. Reading stops at the first character
    // that cannot continue the number: 1.2.3 keeps 1.2, and 1E+ keeps 1 because no exponent digit
    // follows. The digits are not normalised further, so 1E05 keeps its zero. A leading blank or
    // +INF gives an empty text.
    const std::pair<const char*, const char*> rows[] = {
        {"1.5", "1.5"},  {"-.5", "-.5"},   {"+-+5", "-5"},    {"--5", "5"},   {"1.2.3", "1.2"}, {"1E", "1"},
        {"1E+", "1"},    {"1e5x", "1E5"},  {"1E05", "1E05"},  {"1e-7", "1E-7"}, {"abc", ""},    {"E5", "E5"},
        {"inf", "INF"},  {"infinity", "INF"}, {"-snan", "-SNAN"}, {"nan", "NAN"}, {"-Inf", "-INF"},
        {"+INF", ""},    {" 12", ""},      {"", ""},          {"-", "-"},     {"5-", "5"},      {"1.-2", "1."},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(TypeConversions::parseVORNNumeric(in), out) << "input " << in;
}

TEST(NumberText, DoubleToPlainText) {
    // Doubles are written with up to twenty significant digits, without a zero before the point or
    // trailing zeros after it. 0.1 shows the digits of the stored binary value,
    // .10000000000000000556, not the shortest text that reads back. Negative zero loses its sign
    // here.
    const std::pair<double, const char*> rows[] = {
        {-0.0, "0"},
        {0.0, "0"},
        {-2.5, "-2.5"},
        {1.5, "1.5"},
        {0.5, ".5"},
        {-0.005, "-.0050000000000000001041"},  // 20th digit 0 nudged to 1
        {9223372036854775808.0, "9223372036854775808"},
        {0.1, ".10000000000000000556"},
        {1.0 / 3.0, ".33333333333333331482"},
        {123.456, "123.45600000000000306"},
        {1e20, "100000000000000000000"},
        {std::numeric_limits<double>::infinity(), "INF"},
        {-std::numeric_limits<double>::infinity(), "-INF"},
        {std::numeric_limits<double>::quiet_NaN(), "NAN"},
    };
    for (const auto& [d, out] : rows) EXPECT_EQ(text(d), out) << "double " << d;

    // Twenty significant digits, then zeros: 10^300 has 301 digits.
    std::string big = text(1e300);
    EXPECT_EQ(big.size(), 301u);
    EXPECT_EQ(big.substr(0, 20), "10000000000000000526");
    EXPECT_EQ(big.find_first_not_of('0', 20), std::string::npos);

    // The smallest subnormal: point, zeros, then twenty digits.
    std::string tiny = text(4.9406564584124654e-324);
    EXPECT_EQ(tiny.substr(0, 324), "." + std::string(323, '0'));
    EXPECT_EQ(tiny.size(), 344u);
}

TEST(NumberText, IntegersAndDecimalsToText) {
    const char* p = nullptr;
    // The lowest long long has no positive counterpart, so a conversion that first negates the
    // value would overflow.
    size_t n = TypeConversions::toString(std::numeric_limits<long long>::min(), &p);
    EXPECT_EQ(take(p, n), "-9223372036854775808");

    struct Row { long long mantissa; int scale; const char* out; };
    // A negative scale sets the point and drops trailing zeros, so 100 with -2 gives 1 and -1250
    // with -3 gives -1.25. A positive scale appends zeros, even to 0: scale 3 gives 0000.
    const Row rows[] = {
        {100, -2, "1"}, {-5, -3, "-.005"}, {0, -2, "0"}, {0, 3, "0000"},
        {12345, -2, "123.45"}, {7, 2, "700"}, {-1250, -3, "-1.25"}, {5, 0, "5"},
    };
    for (const Row& r : rows) EXPECT_EQ(text(r.mantissa, r.scale), r.out) << r.mantissa << "E" << r.scale;

    struct DigitRow { const char* digits; int scale; const char* out; };
    // Digit texts are not limited to 64 bits, as the 24-digit row shows. A null pointer gives an
    // empty text, still in an array that the caller must delete.
    const DigitRow digitRows[] = {
        {nullptr, 0, ""}, {"12345", -2, "123.45"}, {"-5", -1, "-.5"}, {"7", 2, "700"},
        {"123456789012345678901234", -4, "12345678901234567890.1234"},
    };
    for (const DigitRow& r : digitRows) {
        n = TypeConversions::toString(r.digits, r.scale, &p);
        EXPECT_EQ(take(p, n), r.out) << (r.digits ? r.digits : "(null)");
    }
}

TEST(NumberText, ApplyExponentAndRemoveScientificNotation) {
    struct Row { const char* digits; int exponent; const char* out; };
    const Row rows[] = {
        {"5", -3, ".005"}, {"100", -2, "1"}, {"0", -1, "0"}, {"-5", -1, "-.5"}, {"7", 2, "700"}, {"12345", -2, "123.45"},
    };
    for (const Row& r : rows) {
        std::string d = r.digits;
        // The digits are changed in place, and a negative exponent also strips trailing zeros: 100
        // with -2 becomes 1.
        TypeConversions::applyExponent(r.exponent, d);
        EXPECT_EQ(d, r.out) << r.digits << " " << r.exponent;
    }
    EXPECT_EQ(TypeConversions::removeScientificNotation("1.5E3"), "1500");
    EXPECT_EQ(TypeConversions::removeScientificNotation("12.50E-3"), ".0125");
    EXPECT_EQ(TypeConversions::removeScientificNotation("-0"), "-0");
    EXPECT_EQ(TypeConversions::removeScientificNotation("-1E+2"), "-100");

    // An exponent beyond 64 bits, and one that would blow a few bytes up into a huge text.
    for (const char* bad : {"1E99999999999999999999", "1E2000000000", "1E-2000000000", "1E5000"})
        EXPECT_EQ(errorCode([&] { TypeConversions::removeScientificNotation(bad); }), ERROR_DATA_DECIMAL_RANGE) << bad;
    EXPECT_EQ(TypeConversions::removeScientificNotation("1E1000").size(), 1001u);
}

TEST(NumberText, DecimalComponents) {
    int exponent = 7;
    bool negative = false;
    // Zeros at both ends are removed and the exponent makes up for them: -0012.500 is -125 times
    // ten to -1, and 1200E3 is 12 times ten to 5.
    EXPECT_EQ(TypeConversions::toDecimalComponents(exponent, negative, "-0012.500"), "125");
    EXPECT_EQ(exponent, -1);
    EXPECT_TRUE(negative);
    EXPECT_EQ(TypeConversions::toDecimalComponents(exponent, negative, "1200E3"), "12");
    EXPECT_EQ(exponent, 5);
    EXPECT_FALSE(negative);
    EXPECT_EQ(TypeConversions::toDecimalComponents(exponent, negative, ".000"), "0");
    EXPECT_EQ(exponent, 0);
    // Too small to keep is zero, too large is an error.
    EXPECT_EQ(TypeConversions::toDecimalComponents(exponent, negative, "1E-2147483649"), "0");
    try {
        TypeConversions::toDecimalComponents(exponent, negative, "1E2147483648");
        FAIL() << "no error";
    } catch (const CoreException& e) {
        EXPECT_EQ(e.code(), ERROR_DATA_DECIMAL_RANGE);
        EXPECT_NE(e.wwhat().find(L"Decimal exponent too large"), std::wstring::npos);
    }
}

TEST(NumberText, DecimalFromText) {
    struct Row { const char* in; long long mantissa; int scale; const char* out; };
    // The mantissa must fit a long long, so surplus digits are dropped with rounding and the scale
    // grows to match. 12345678901234567895 loses one digit and rounds up to 1234567890123456790,
    // scale 1. 92233720368547758075 would round to 9223372036854775808, one too many, so a second
    // digit goes: 922337203685477581, scale 2. The scale itself stays within -128 to 127: 5E-129
    // rounds to 1 with -128, 4E-129 rounds to 0, and 1E130 becomes 1000 with 127.
    const Row rows[] = {
        {"12.50", 125, -1, ""},
        {"-0.001", -1, -3, ""},
        {"123456789012345678901234", 1234567890123456789LL, 5, ""},
        {"9999999999999999999", 1000000000000000000LL, 1, ""},
        {"-9999999999999999999", -1000000000000000000LL, 1, ""},
        {"9223372036854775807", 9223372036854775807LL, 0, ""},
        {"92233720368547758075", 922337203685477581LL, 2, ""},
        {"-92233720368547758085", -922337203685477581LL, 2, ""},
        {"12345678901234567895", 1234567890123456790LL, 1, ""},
        {"5E-129", 1, -128, ""},
        {"-5E-129", -1, -128, ""},
        {"4E-129", 0, 0, ""},
        {"1E-200", 0, 0, ""},
        {"5E-200", 0, 0, ""},
        {"1E130", 1000, 127, ""},
        {"1.5e2", 15, 1, ""},
        {"INF", 0, 0, "INF"},
        {"-nan", 0, 0, "-NAN"},
        {"abc", 0, 0, ""},
        {"+", 0, 0, ""},
        {"-0", 0, 0, ""},
        {"0.000", 0, 0, ""},
    };
    for (const Row& r : rows) {
        Decimal d = decimal(r.in);
        EXPECT_EQ(d.mantissa, r.mantissa) << r.in;
        EXPECT_EQ(d.scale, r.scale) << r.in;
        EXPECT_EQ(d.out, r.out) << r.in;
    }

    // Beyond the one-byte exponent: 1022 without details and the canonical text in out.
    std::string out;
    int scale = 0;
    try {
        // The scale may be 127 at most, so the mantissa would need three more zeros. That makes
        // 12345678901234567000, more than a long long holds.
        TypeConversions::parseDecimal(scale, out, "12345678901234567e130", 21);
        FAIL() << "no error";
    } catch (const CoreException& e) {
        EXPECT_EQ(e.code(), ERROR_DATA_DECIMAL_RANGE);
        EXPECT_EQ(e.wwhat(), CoreException::fixedText(ERROR_DATA_DECIMAL_RANGE));
    }
    EXPECT_EQ(out, "12345678901234567E130");

    // A sign or point with no digit is an error, while abc and a lone + give 0 in the table above.
    for (const char* bad : {"-", ".", "-.", "+-"}) {
        try {
            decimal(bad);
            FAIL() << bad;
        } catch (const CoreException& e) {
            EXPECT_EQ(e.code(), ERROR_DATA_INVALID_NUMBER) << bad;
            EXPECT_NE(e.wwhat().find(L"Received non numeric value while converting to decimal"), std::wstring::npos);
        }
    }

    // Wide and 16-bit text give the same; a non-ASCII unit ends the number.
    out.clear();
    EXPECT_EQ(TypeConversions::parseDecimal(scale, out, L"-12.5\u20AC9", 7), -125);
    EXPECT_EQ(scale, -1);
    EXPECT_EQ(TypeConversions::parseDecimal(scale, out, u"0.25", 4), 25);
    EXPECT_EQ(scale, -2);
}

TEST(NumberText, IntegerFromText) {
    struct Row { const char* in; long long value; const char* out; };
    // Fractions are cut toward zero, so -123.45 gives -123. The out text is filled when the
    // integer says too little: for .5, where it is 0, and for values beyond 64 bits, where it is
    // the nearest limit. The lowest long long itself fits and leaves out empty. Text that is no
    // number gives 0 with out empty.
    const Row rows[] = {
        {"1.5E2", 150, ""},
        {"123.45", 123, ""},
        {"-123.45", -123, ""},
        {"1.5", 1, ""},
        {".5", 0, ".5"},
        {"0.5", 0, ".5"},
        {"99999999999999999999", 9223372036854775807LL, "99999999999999999999"},
        {"-99999999999999999999", std::numeric_limits<long long>::min(), "-99999999999999999999"},
        {"-9223372036854775808", std::numeric_limits<long long>::min(), ""},
        {"1E20", 9223372036854775807LL, "100000000000000000000"},
        {"abc", 0, ""},
        {"INF", 0, ""},
        {"", 0, ""},
        {"  7", 0, ""},
    };
    for (const Row& r : rows) {
        std::string out;
        EXPECT_EQ(TypeConversions::parseInt(out, r.in, std::strlen(r.in)), r.value) << r.in;
        EXPECT_EQ(out, r.out) << r.in;
    }
    std::string out;
    EXPECT_EQ(TypeConversions::parseInt(out, L"42\u00E9", 3), 42);
    EXPECT_EQ(TypeConversions::parseInt(out, u"-42", 3), -42);
    EXPECT_TRUE(out.empty());
    // Each unit outside ASCII becomes one #, so the length is kept and the number ends there.
    // Cutting a unit to its low byte could instead make a digit of it: U+0135 would become 5.
    EXPECT_EQ(TypeConversions::convertWideNumeric(L"1\u00E92", 3), "1#2");
    EXPECT_EQ(TypeConversions::convertUnicodeNumeric(u"\u20AC5", 2), "#5");
}

TEST(NumberText, DoubleFromText) {
    // A value too large for a double gives 0, not infinity, and so does text without digits.
    // Infinity comes from the text INF.
    EXPECT_EQ(TypeConversions::parseDouble("1E400", 5), 0.0);
    EXPECT_EQ(TypeConversions::parseDouble("-1E400", 6), 0.0);
    EXPECT_EQ(TypeConversions::parseDouble("abc", 3), 0.0);
    EXPECT_EQ(TypeConversions::parseDouble("-", 1), 0.0);
    EXPECT_EQ(TypeConversions::parseDouble("-.5", 3), -0.5);
    EXPECT_EQ(TypeConversions::parseDouble("1.5e+3", 6), 1500.0);
    EXPECT_EQ(TypeConversions::parseDouble("0.1", 3), 0.1);
    EXPECT_EQ(TypeConversions::parseDouble("1e-310", 6), 1e-310);  // a subnormal stays
    EXPECT_EQ(TypeConversions::parseDouble("1e-400", 6), 0.0);
    // SNAN and NAN both give the quiet NaN with an empty payload, and a minus sets the top bit.
    EXPECT_EQ(bits(TypeConversions::parseDouble("SNAN", 4)), 0x7FF8000000000000ULL);
    EXPECT_EQ(bits(TypeConversions::parseDouble("nan", 3)), 0x7FF8000000000000ULL);
    EXPECT_EQ(bits(TypeConversions::parseDouble("-NAN", 4)), 0xFFF8000000000000ULL);
    EXPECT_EQ(bits(TypeConversions::parseDouble("-snan", 5)), 0xFFF8000000000000ULL);
    EXPECT_EQ(TypeConversions::parseDouble("inf", 3), std::numeric_limits<double>::infinity());
    EXPECT_EQ(TypeConversions::parseDouble("-INF", 4), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(TypeConversions::parseDouble(L"2.5", 3), 2.5);
    EXPECT_EQ(TypeConversions::parseDouble(u"2.5", 3), 2.5);
}

TEST(NumberText, DecimalFromDouble) {
    struct Row { double in; long long mantissa; int scale; const char* out; };
    // 0.1 has the twenty digits 10000000000000000556, one too many for the mantissa, so it is
    // rounded to 1000000000000000056 with scale -19. What a decimal cannot express goes to out
    // with mantissa 0: negative zero, the infinities and NaN with its sign. 1e-130 is simply 0 and
    // leaves out empty.
    const Row rows[] = {
        {2.5, 25, -1, ""},
        {0.1, 1000000000000000056LL, -19, ""},
        {0.0, 0, 0, ""},
        {-0.0, 0, 0, "-0"},
        {std::numeric_limits<double>::infinity(), 0, 0, "INF"},
        {-std::numeric_limits<double>::infinity(), 0, 0, "-INF"},
        {std::numeric_limits<double>::quiet_NaN(), 0, 0, "NAN"},
        {-std::numeric_limits<double>::quiet_NaN(), 0, 0, "-NAN"},
        {1e-130, 0, 0, ""},
    };
    for (const Row& r : rows) {
        std::string out;
        int scale = 99;
        EXPECT_EQ(TypeConversions::toDecimal(scale, r.in, out), r.mantissa) << r.in;
        EXPECT_EQ(scale, r.scale) << r.in;
        EXPECT_EQ(out, r.out) << r.in;
    }
    std::string out;
    int scale = 0;
    EXPECT_EQ(errorCode([&] { TypeConversions::toDecimal(scale, -1e300, out); }), ERROR_DATA_DECIMAL_RANGE);
    // Before the throw, out receives the double in E notation, so the caller still has the number
    // that did not fit.
    EXPECT_EQ(out, "-1.00000000000000005250476E+300");
}

TEST(NumberText, DoubleFromDecimal) {
    EXPECT_EQ(TypeConversions::toDouble(125LL, -1), 12.5);
    EXPECT_EQ(TypeConversions::toDouble(0LL, 5), 0.0);
    EXPECT_EQ(TypeConversions::toDouble(-3LL, 2), -300.0);
    EXPECT_EQ(TypeConversions::toDouble(1LL, -1), 0.1);
    EXPECT_EQ(TypeConversions::toDouble("125", 3, -1), 12.5);
    EXPECT_EQ(TypeConversions::toDouble("12599", 3, -1), 12.5);  // only length digits count
    EXPECT_EQ(TypeConversions::toDouble("0", 1, 3), 0.0);
    EXPECT_EQ(TypeConversions::toDouble(nullptr, 0, 3), 0.0);
}

TEST(NumberText, IntegerFromDecimalAndDouble) {
    struct Row { long long mantissa; int scale; long long value; const char* out; };
    // Halves round away from zero, 2.5 to 3 and -2.5 to -3, unlike parseInt, which cuts. A result
    // that does not fit returns 0 and puts the full digits in out, where parseInt returns the
    // nearest limit. The last row cannot be rounded by adding 5 to the mantissa first, as that
    // would overflow.
    const Row rows[] = {
        {25, -1, 3, ""},
        {-25, -1, -3, ""},
        {4, -1, 0, ""},
        {5, -1, 1, ""},
        {-5, -1, -1, ""},
        {49, -2, 0, ""},
        {7, -3, 0, ""},
        {123, 2, 12300, ""},
        {1000000000000000000LL, 2, 0, "100000000000000000000"},
        {3, 19, 0, "30000000000000000000"},
        {std::numeric_limits<long long>::max(), -1, 922337203685477581LL, ""},
    };
    for (const Row& r : rows) {
        std::string out;
        EXPECT_EQ(TypeConversions::toInteger(r.mantissa, r.scale, out), r.value) << r.mantissa << "E" << r.scale;
        EXPECT_EQ(out, r.out) << r.mantissa << "E" << r.scale;
    }

    struct DigitRow { const char* digits; int scale; long long value; const char* out; };
    const DigitRow digitRows[] = {
        {"25", -1, 3, ""},
        {"-25", -1, -3, ""},
        {"92233720368547758075", -1, 9223372036854775807LL, ""},  // the top stays
        {"123", 2, 12300, ""},
        {"99999999999999999999", 0, 0, "99999999999999999999"},
        {"5", 20, 0, "500000000000000000000"},
    };
    for (const DigitRow& r : digitRows) {
        std::string out;
        EXPECT_EQ(TypeConversions::toInteger(r.digits, r.scale, out), r.value) << r.digits;
        EXPECT_EQ(out, r.out) << r.digits;
    }
    std::string out;
    // Here 12345678901234567890.1 is too large and raises the standard std::out_of_range, which a
    // handler for CoreException does not catch.
    EXPECT_THROW(TypeConversions::toInteger("123456789012345678901", -1, out), std::out_of_range);

    struct DoubleRow { double in; long long value; const char* out; };
    // 2^63 is the first double too large and -2^63 is the lowest that fits. Infinity and NaN give
    // 0 with out empty, unlike toDecimal, which names them in out.
    const DoubleRow doubleRows[] = {
        {2.5, 3, ""},
        {-2.5, -3, ""},
        {2.4, 2, ""},
        {-9223372036854775808.0, std::numeric_limits<long long>::min(), ""},
        {9223372036854775808.0, 0, "9223372036854775808"},
        {1e19, 0, "10000000000000000000"},
        {-1e19, 0, "-10000000000000000000"},
        {std::numeric_limits<double>::infinity(), 0, ""},
        {std::numeric_limits<double>::quiet_NaN(), 0, ""},
    };
    for (const DoubleRow& r : doubleRows) {
        out.clear();
        EXPECT_EQ(TypeConversions::toInteger(r.in, out), r.value) << r.in;
        EXPECT_EQ(out, r.out) << r.in;
    }
}

// glibc's newlocale never frees the path list it builds from LOCPATH (its stack is often
// cut short at the argz call, hence both names); that is not ours to free. A pattern
// matches part of a frame's name: the exported names that a stock C library reports also
// match the internal __newlocale and __argz_add_sep that its debug symbols show.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() { return "leak:newlocale\nleak:argz_add_sep\n"; }

// The process locale must not reach number text: a host program that switches to a
// locale with a decimal comma still sends "0.1", never "0,1".
class NumberTextUnderCommaLocale : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vorn-locale-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
        // dir is set once the directory exists. TearDown also runs after a failed SetUp and uses
        // the empty name to see that there is nothing to remove.
        dir = pattern;
        // Debian ships no compiled locales; build one from the locales package's sources.
        std::string command = "localedef -c -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 2>&1";
        std::string output;
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr) << "cannot run localedef";
        char buf[256];
        while (fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
        pclose(pipe);
        ASSERT_TRUE(std::filesystem::exists(dir + "/de_DE.UTF-8/LC_NUMERIC"))
            << "localedef could not build de_DE.UTF-8 (is the locales package installed?):\n" << output;
        // glibc looks for locales in LOCPATH, so it must be set before setlocale.
        setenv("LOCPATH", dir.c_str(), 1);
        ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "setlocale refused the built locale";
        std::locale::global(std::locale("de_DE.UTF-8"));
        ASSERT_STREQ(std::localeconv()->decimal_point, ",") << "the locale did not switch";
        // A formatted number proves that the comma is in force. Without that the tests could pass
        // under the C locale.
        char probe[16];
        std::snprintf(probe, sizeof probe, "%.1f", 0.5);
        ASSERT_STREQ(probe, "0,5") << "printf does not see the comma locale";
    }

    void TearDown() override {
        // The locale belongs to the whole process, so later tests would run with the comma if it
        // were left in place.
        std::setlocale(LC_ALL, "C");
        std::locale::global(std::locale::classic());
        unsetenv("LOCPATH");
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    std::string dir;
};

TEST_F(NumberTextUnderCommaLocale, ConversionsGiveTheSameText) {
    EXPECT_EQ(text(0.1), ".10000000000000000556");
    EXPECT_EQ(text(-2.5), "-2.5");
    EXPECT_EQ(text(123.456), "123.45600000000000306");
    EXPECT_EQ(text(12345LL, -2), "123.45");
    EXPECT_EQ(TypeConversions::parseDouble("0.5", 3), 0.5);
    // The comma ends the number, so 1,5 gives 1 and the locale has no say.
    EXPECT_EQ(TypeConversions::parseDouble("1,5", 3), 1.0);
    EXPECT_EQ(TypeConversions::toDouble(125LL, -1), 12.5);
    EXPECT_EQ(TypeConversions::removeScientificNotation("1.5E3"), "1500");

    std::string out;
    int scale = 0;
    EXPECT_EQ(TypeConversions::toDecimal(scale, 2.5, out), 25);
    EXPECT_EQ(scale, -1);
    EXPECT_EQ(TypeConversions::toDecimal(scale, 0.1, out), 1000000000000000056LL);
    EXPECT_EQ(scale, -19);
    EXPECT_EQ(TypeConversions::parseDecimal(scale, out, "12.50", 5), 125);
    EXPECT_EQ(scale, -1);
    EXPECT_EQ(TypeConversions::parseInt(out, "1.5E2", 5), 150);
    EXPECT_EQ(TypeConversions::toInteger(1e19, out), 0);
    EXPECT_EQ(out, "10000000000000000000");
    out.clear();
    EXPECT_EQ(TypeConversions::toInteger(2.5, out), 3);
    EXPECT_TRUE(out.empty());
}
