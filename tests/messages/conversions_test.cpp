/*
 * Checks what a tagged value turns into under each conversion, by comparing short texts instead of
 * fields. A table row goes through checkRows, which makes the source, runs one conversion on it
 * and passes the result to describe, whose text must equal the row's expected one. Three outcomes
 * are kept apart: a NONE source gives NONE, a type with no such conversion gives a null pointer,
 * and a failed parse or decode raises an error, checked outside the tables through errorOf. The
 * later tests leave the tables to check reference counts, caller-supplied buffers, buffer
 * ownership and that the source stays as it was.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "CoreObject.h"
#include "VORNList.h"
#include "messages_test_support.h"

// Tagged values converted as the binding and the cursor ask: each row is a source value, the
// conversion and the value it must give, written as a short description.

using namespace karvo;
using namespace msgtest;

namespace {

// The null check comes before the range is built because a null pointer can come with a nonzero
// size, as in nullBytes with 3, and the end pointer would then be computed from null.
std::string hexOf(const Variable& v) {
    return v.value.pointer != nullptr ? show(Bytes(v.as<uint8_t>(), v.as<uint8_t>() + v.size)) : "";
}

std::string escaped(const std::wstring& text) {
    std::string out;
    char part[12];
    for (wchar_t c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(part, sizeof part, "\\u%04X", static_cast<unsigned>(c));
            out += part;
        }
    }
    return out;
}

// The type tag is part of the text, so a right value in the wrong representation still fails:
// INTEGER 42 and INTEGER_STR 42 are different results. A null pointer gives "null" in lower case,
// which cannot be mistaken for a value of type NONE.
std::string describe(const Variable* v) {
    if (v == nullptr) return "null";
    char number[64];
    switch (v->type) {
    case Variable::NONE: return "NONE";
    case Variable::BOOL: return v->as_bool() ? "BOOL true" : "BOOL false";
    case Variable::INTEGER: return "INTEGER " + std::to_string(v->as_integer());
    case Variable::INTEGER_STR: return "INTEGER_STR " + bytesOf(*v);
    case Variable::DOUBLE:
        // Seventeen significant digits tell any two doubles apart, so a result that is one bit off
        // also fails. Short values stay short: 0.5 prints as 0.5.
        std::snprintf(number, sizeof number, "%.17g", v->as_double());
        return std::string("DOUBLE ") + number;
    // Shows the stored mantissa and exponent, not the number they stand for, so 125E-2 and 1250E-3
    // count as different although both are 1.25.
    case Variable::DECIMAL: return "DECIMAL " + std::to_string(v->as_integer()) + "E" + std::to_string(v->extra);
    case Variable::DECIMAL_STR: return "DECIMAL_STR " + bytesOf(*v) + "E" + std::to_string(v->extra);
    case Variable::BYTES: return "BYTES " + hexOf(*v);
    case Variable::CCHARS: return "CCHARS " + bytesOf(*v);
    case Variable::WCHARS: return "WCHARS " + escaped(wideOf(*v));
    case Variable::UCHARS: return "UCHARS " + escaped(wideOf(*v));
    case Variable::VORNLIST: {
        auto* list = static_cast<VORNList*>(v->core_object());
        // The buffer is released here with delete[], while the list itself stays with the
        // variable. Its length comes from the list, since the bytes may contain zeros.
        std::unique_ptr<unsigned char[]> bytes(list->getBuffer());
        return "VORNLIST " + show(Bytes(bytes.get(), bytes.get() + list->size()));
    }
    // Types without a text of their own show their tag number, so an unexpected result type
    // appears in the failure message.
    default: return "tag " + std::to_string(v->type);
    }
}

using Make = std::function<Variable*()>;
using Convert = std::function<Variable*(const Variable&)>;

// Holds a function that makes the source, not the source itself, so nothing is created until the
// row runs. The expected text is a std::string because some rows join it from a prefix and one of
// the digit constants.
struct Row {
    const char* source;
    Make make;
    std::string expected;
};

void checkRows(const char* conversion, const Convert& convert, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        // Rows share the same check line, so the trace is what tells which row and which
        // conversion failed.
        SCOPED_TRACE(std::string(conversion) + " of " + row.source);
        V source(row.make());
        V result(convert(*source));
        // EXPECT, not ASSERT: a failing row does not stop the rows after it.
        EXPECT_EQ(describe(result.get()), row.expected);
    }
}

// The length comes from strlen, so this overload cannot carry a zero byte. Rows such as 00 FF use
// the Bytes overload below.
Variable* bytes(const char* text) {
    return Variable::new_bytes_COPY(reinterpret_cast<const unsigned char*>(text), std::strlen(text));
}
Variable* bytes(const Bytes& b) { return Variable::new_bytes_COPY(b.data(), b.size()); }
// The bytes are copied into a new[] array because the variable takes that array over; nothing here
// frees it, and b may be a temporary.
Variable* raw(const Bytes& b, VORNLocale locale) {
    auto* copy = new unsigned char[b.size()];
    std::memcpy(copy, b.data(), b.size());
    return Variable::new_rawbytes_TRANSFER(copy, b.size(), locale);
}
// A null pointer with a length of 3, so a conversion that looks only at the length would read
// through null. The bool table expects false for it; the integer, double and decimal tables expect
// a null result.
Variable* nullBytes() { return Variable::new_bytes_BORROW(nullptr, 3); }
Variable* oref8(const char* text) { return Variable::new_string(true, text, std::strlen(text), Variable::COPY); }
// Takes characters one by one, so a row can give a code such as 0x100 as a number instead of
// relying on the encoding of the source text.
Variable* wide(std::initializer_list<wchar_t> chars) { return Variable::new_string(std::wstring(chars)); }
Variable* units(std::initializer_list<char16_t> chars) { return Variable::new_string(std::u16string(chars)); }
Variable* dateRecord() { return Variable::new_date_obj(47117); }
// The new list is handed over to the variable, which is why it is not deleted here.
Variable* listOf(const Bytes& b) {
    return Variable::new_vornlist_TRANSFER(new VORNList(b.data(), b.size(), LOCALE_UNICODE, false));
}

// Both are beyond a signed 64-bit integer, whose largest value has 19 digits, so a value made from
// them directly is held as digit text.
const char* const digits24 = "123456789012345678901234";
const char* const digits25 = "1234567890123456789012345";

} // namespace

// Numbers and numeric text are true unless they are zero, and NaN is true as well. False and null
// differ: bytes that are no number still answer false, while dates, guids, arrays and type markers
// have no answer at all.
TEST(Conversions, ToBool) {
    checkRows("bool", [](const Variable& v) { return v.convert_to_bool_variable(); },
              {
                  {"none", Variable::new_none, "NONE"},
                  {"true", [] { return Variable::new_bool(true); }, "BOOL true"},
                  {"integer 0", [] { return Variable::new_integer(0LL); }, "BOOL false"},
                  {"integer 42", [] { return Variable::new_integer(42LL); }, "BOOL true"},
                  {"digit integer", [] { return Variable::new_integer(digits24); }, "BOOL true"},
                  {"double 0", [] { return Variable::new_double(0.0); }, "BOOL false"},
                  {"double NaN", [] { return Variable::new_double(std::nan("")); }, "BOOL true"},
                  {"decimal 0", [] { return Variable::new_decimal(0LL, -2); }, "BOOL false"},
                  {"decimal 1.25", [] { return Variable::new_decimal(125LL, -2); }, "BOOL true"},
                  {"digit decimal 0", [] { return Variable::new_decimal("0", 0); }, "BOOL false"},
                  {"text 42", [] { return Variable::new_string("42"); }, "BOOL true"},
                  {"text 0.0", [] { return Variable::new_string("0.0"); }, "BOOL false"},
                  {"text INF", [] { return Variable::new_string("INF"); }, "BOOL true"},
                  {"oref text 5", [] { return oref8("5"); }, "BOOL true"},
                  {"wide 1", [] { return wide({L'1'}); }, "BOOL true"},
                  {"units 0", [] { return units({u'0'}); }, "BOOL false"},
                  {"bytes 42", [] { return bytes("42"); }, "BOOL true"},
                  {"bytes abc", [] { return bytes("abc"); }, "BOOL false"},
                  // A sign alone fails the parse (1019); for bytes that only means false.
                  {"bytes -", [] { return bytes("-"); }, "BOOL false"},
                  // A number too large to keep fails with 1022 after the text was made.
                  {"bytes 1E130 too wide", [] { return bytes("12345678901234567E130"); }, "BOOL true"},
                  {"null bytes", nullBytes, "BOOL false"},
                  {"raw 7", [] { return raw(hex("37"), LOCALE_ISO8859_5); }, "BOOL true"},
                  {"host object", [] { return Variable::new_extension_object(reinterpret_cast<void*>(8)); }, "BOOL true"},
                  {"no host object", [] { return Variable::new_extension_object(nullptr); }, "BOOL false"},
                  {"date record", dateRecord, "null"},
                  {"date text", [] { return Variable::new_date_str_COPY("2024-01-02"); }, "null"},
                  {"guid", [] { return Variable::new_guid_COPY("x"); }, "null"},
                  {"array", [] { return Variable::new_array(1); }, "null"},
                  {"type marker", [] { return Variable::new_metatype(MetaType_BOOL); }, "null"},
              });
}

TEST(Conversions, ToBoolErrorsOfTextPass) {
    // Only byte strings swallow parse failures; text reports them.
    EXPECT_EQ(errorOf([] { V(V(Variable::new_string("-"))->convert_to_bool_variable()); }), ERROR_DATA_INVALID_NUMBER);
    // A point without digits is refused just like a sign alone, and wide text takes the same path
    // to the error as 8-bit text.
    EXPECT_EQ(errorOf([] { V(V(wide({L'.'}))->convert_to_bool_variable()); }), ERROR_DATA_INVALID_NUMBER);
    // The same characters as in the bytes row that gives true. As text, the range failure reaches
    // the caller.
    EXPECT_EQ(errorOf([] { V(V(Variable::new_string("12345678901234567E130"))->convert_to_bool_variable()); }),
              ERROR_DATA_DECIMAL_RANGE);
    // Decoding comes before the parse and is not swallowed: this set has no conversion.
    EXPECT_EQ(errorOf([] { V(V(raw(hex("E9"), LOCALE_UTF8))->convert_to_bool_variable()); }), ERROR_SUPPORT_FEATURE);
}

TEST(Conversions, ToInteger) {
    checkRows("integer", [](const Variable& v) { return v.convert_to_integer_variable(); },
              {
                  {"none", Variable::new_none, "NONE"},
                  {"true", [] { return Variable::new_bool(true); }, "INTEGER 1"},
                  {"integer", [] { return Variable::new_integer(-7LL); }, "INTEGER -7"},
                  {"digit integer", [] { return Variable::new_integer(digits24); }, std::string("INTEGER_STR ") + digits24},
                  {"double 2.5", [] { return Variable::new_double(2.5); }, "INTEGER 3"},
                  {"double -2.5", [] { return Variable::new_double(-2.5); }, "INTEGER -3"},
                  {"double 1E19", [] { return Variable::new_double(1e19); }, "INTEGER_STR 10000000000000000000"},
                  {"decimal 2.5", [] { return Variable::new_decimal(25LL, -1); }, "INTEGER 3"},
                  {"decimal 10^20", [] { return Variable::new_decimal(1000000000000000000LL, 2); },
                   "INTEGER_STR 100000000000000000000"},
                  {"digit decimal 12.5", [] { return Variable::new_decimal("125", -1); }, "INTEGER 13"},
                  {"text 42", [] { return Variable::new_string("42"); }, "INTEGER 42"},
                  {"text of 24 digits", [] { return Variable::new_string(digits24); },
                   std::string("INTEGER_STR ") + digits24},
                  {"wide 1.5E2", [] { return Variable::new_string(L"1.5E2"); }, "INTEGER 150"},
                  {"units -7", [] { return Variable::new_string(u"-7"); }, "INTEGER -7"},
                  {"bytes 42", [] { return bytes("42"); }, "INTEGER 42"},
                  {"raw 42", [] { return raw(hex("34 32"), LOCALE_CP1251); }, "INTEGER 42"},
                  {"null bytes", nullBytes, "null"},
                  {"host object", [] { return Variable::new_extension_object(nullptr); }, "null"},
                  {"date text", [] { return Variable::new_date_str_COPY("2024-01-02"); }, "null"},
              });
}

// These rows cut the fraction where the numeric sources above round it: text .9 gives 0, and 24
// digits followed by .7 keep their last digit 4.
TEST(Conversions, IntegerTextKeepsOnlyTheIntegerPart) {
    // Below one, or beyond 64 bits with a fraction: the digit text of an integer has no point.
    checkRows("integer", [](const Variable& v) { return v.convert_to_integer_variable(); },
              {
                  {"text 0.5", [] { return Variable::new_string("0.5"); }, "INTEGER 0"},
                  {"text -.5", [] { return Variable::new_string("-.5"); }, "INTEGER 0"},
                  {"wide .9", [] { return Variable::new_string(L".9"); }, "INTEGER 0"},
                  {"text beyond 64 bits with a fraction", [] { return Variable::new_string("123456789012345678901234.7"); },
                   std::string("INTEGER_STR ") + digits24},
              });
}

TEST(Conversions, ToInt64) {
    // The plain int64 result has no tag, so there is no INTEGER_STR to fall back on and no null to
    // report a missing conversion.
    EXPECT_EQ(V(Variable::new_string(L"12345"))->convert_to_int64(), 12345);
    EXPECT_EQ(V(oref8("987654321"))->convert_to_int64(), 987654321);
    EXPECT_EQ(V(Variable::new_none())->convert_to_int64(), 0);
    // A date record has no integer form, yet it gives 0 just as NONE does, so a caller cannot tell
    // these from a real zero.
    EXPECT_EQ(V(dateRecord())->convert_to_int64(), 0);
    // The 24 digits that convert_to_integer_variable returns as INTEGER_STR are an error here,
    // because they cannot fit the return type.
    EXPECT_EQ(errorOf([] { V(Variable::new_string(digits24))->convert_to_int64(); }), ERROR_ARG_TOO_LARGE);
}

// Bytes holding 1E400, above the largest double of about 1.8E308, give 0 and not infinity or an
// error. Decimals arrive at the same double from either form: mantissa 125 or digit text "125",
// both with exponent -2, give 1.25.
TEST(Conversions, ToDouble) {
    checkRows("double", [](const Variable& v) { return v.convert_to_double_variable(); },
              {
                  {"none", Variable::new_none, "NONE"},
                  {"false", [] { return Variable::new_bool(false); }, "DOUBLE 0"},
                  {"integer", [] { return Variable::new_integer(-3LL); }, "DOUBLE -3"},
                  {"digit integer", [] { return Variable::new_integer(digits24); }, "DOUBLE 1.2345678901234569e+23"},
                  {"decimal 1.25", [] { return Variable::new_decimal(125LL, -2); }, "DOUBLE 1.25"},
                  {"digit decimal", [] { return Variable::new_decimal("125", -2); }, "DOUBLE 1.25"},
                  {"units 2.5", [] { return Variable::new_string(u"2.5"); }, "DOUBLE 2.5"},
                  {"text 42", [] { return Variable::new_string("42"); }, "DOUBLE 42"},
                  {"wide -1E-3", [] { return Variable::new_string(L"-1E-3"); }, "DOUBLE -0.001"},
                  {"bytes 1E400", [] { return bytes("1E400"); }, "DOUBLE 0"},
                  {"null bytes", nullBytes, "null"},
                  {"list", [] { return listOf(hex("03 04 05")); }, "null"},
              });
    // Exact comparison is fine because 0.25 has an exact binary form.
    EXPECT_EQ(V(Variable::new_string("0.25"))->convert_to_double(), 0.25);
    // As with int64, a source without a conversion gives zero, since a bare double cannot say
    // null.
    EXPECT_EQ(V(dateRecord())->convert_to_double(), 0.0);
}

// Parsed text loses its trailing zeros, so 12.50 becomes 125E-1. Text with more digits than a
// 64-bit mantissa holds is shortened: 24 digits keep the first 19 and get exponent 5 for the rest.
// Values that already are digit text keep all 25 digits and stay DECIMAL_STR, as do NAN and INF,
// which have no mantissa.
TEST(Conversions, ToDecimal) {
    checkRows("decimal", [](const Variable& v) { return v.convert_to_decimal_variable(); },
              {
                  {"none", Variable::new_none, "NONE"},
                  {"true", [] { return Variable::new_bool(true); }, "DECIMAL 1E0"},
                  {"integer", [] { return Variable::new_integer(-7LL); }, "DECIMAL -7E0"},
                  {"digit integer", [] { return Variable::new_integer(digits25); },
                   std::string("DECIMAL_STR ") + digits25 + "E0"},
                  {"double 0.5", [] { return Variable::new_double(0.5); }, "DECIMAL 5E-1"},
                  {"double NaN", [] { return Variable::new_double(std::nan("")); }, "DECIMAL_STR NANE0"},
                  {"decimal", [] { return Variable::new_decimal(125LL, -2); }, "DECIMAL 125E-2"},
                  {"digit decimal", [] { return Variable::new_decimal(digits25, -3); },
                   std::string("DECIMAL_STR ") + digits25 + "E-3"},
                  {"text 42", [] { return Variable::new_string("42"); }, "DECIMAL 42E0"},
                  {"text 12.50", [] { return Variable::new_string("12.50"); }, "DECIMAL 125E-1"},
                  {"text INF", [] { return Variable::new_string("INF"); }, "DECIMAL_STR INFE0"},
                  {"wide 24 digits", [] { return Variable::new_string(L"123456789012345678901234"); },
                   "DECIMAL 1234567890123456789E5"},
                  {"bytes -0.001", [] { return bytes("-0.001"); }, "DECIMAL -1E-3"},
                  {"null bytes", nullBytes, "null"},
                  {"core object", [] { return Variable::new_core_object_TRANSFER(nullptr); }, "null"},
              });
    EXPECT_EQ(errorOf([] { V(V(Variable::new_string("-"))->convert_to_decimal_variable()); }),
              ERROR_DATA_INVALID_NUMBER);
    // The failure comes from the size of the number, not its syntax: the digits and the exponent
    // are both well formed.
    EXPECT_EQ(errorOf([] { V(V(Variable::new_string("12345678901234567E130"))->convert_to_decimal_variable()); }),
              ERROR_DATA_DECIMAL_RANGE);
}

// Numbers give the bytes of their text, which has no zero before the point: -5E-3 is -.005. Wide
// text takes one byte per character only if that loses nothing; a single U+0100 turns the whole
// text into its memory image, so A becomes 41 00 00 00. Those rows hold for a little-endian host
// with a 4-byte wchar_t; char16_t units take two bytes each. Raw bytes are passed on undecoded, so
// E9 stays E9 whatever its character set.
TEST(Conversions, ToBytes) {
    checkRows("bytes", [](const Variable& v) { return v.convert_to_bytes_variable(); },
              {
                  {"none", Variable::new_none, "NONE"},
                  {"true", [] { return Variable::new_bool(true); }, "BYTES 31"},
                  {"integer -42", [] { return Variable::new_integer(-42LL); }, "BYTES 2D 34 32"},
                  {"double 1.5", [] { return Variable::new_double(1.5); }, "BYTES 31 2E 35"},
                  {"decimal -.005", [] { return Variable::new_decimal(-5LL, -3); }, "BYTES 2D 2E 30 30 35"},
                  {"digit decimal 1.25", [] { return Variable::new_decimal("125", -2); }, "BYTES 31 2E 32 35"},
                  {"digit integer", [] { return Variable::new_integer("12"); }, "BYTES 31 32"},
                  {"text", [] { return Variable::new_string("ab"); }, "BYTES 61 62"},
                  {"oref text", [] { return oref8("5"); }, "BYTES 35"},
                  {"date text", [] { return Variable::new_date_str_COPY("2024"); }, "BYTES 32 30 32 34"},
                  {"guid", [] { return Variable::new_guid_COPY("g"); }, "BYTES 67"},
                  {"bytes", [] { return bytes(hex("00 FF")); }, "BYTES 00 FF"},
                  {"raw", [] { return raw(hex("E9"), LOCALE_ISO8859_5); }, "BYTES E9"},
                  {"wide AB", [] { return Variable::new_string(L"AB"); }, "BYTES 41 42"},
                  {"wide A U+0100", [] { return wide({L'A', 0x100}); }, "BYTES 41 00 00 00 00 01 00 00"},
                  {"units A U+20AC", [] { return units({u'A', 0x20AC}); }, "BYTES 41 00 AC 20"},
                  {"units ab", [] { return Variable::new_string(u"ab"); }, "BYTES 61 62"},
                  {"list", [] { return listOf(hex("03 04 05")); }, "BYTES 03 04 05"},
                  {"date record", dateRecord, "null"},
                  {"host object", [] { return Variable::new_extension_object(nullptr); }, "null"},
              });
}

TEST(Conversions, ToString) {
    // The result keeps the width of the source: numbers and 8-bit text give CCHARS, wide text
    // WCHARS and char16_t text UCHARS. Bytes count as 8-bit text here because abc is plain ASCII.
    std::vector<Row> rows = {
        {"none", Variable::new_none, "NONE"},
        {"true", [] { return Variable::new_bool(true); }, "CCHARS 1"},
        {"integer", [] { return Variable::new_integer(42LL); }, "CCHARS 42"},
        {"decimal", [] { return Variable::new_decimal(125LL, -2); }, "CCHARS 1.25"},
        {"oref text", [] { return oref8("5"); }, "CCHARS 5"},
        {"time text", [] { return Variable::new_time_str_COPY("10:00"); }, "CCHARS 10:00"},
        {"bytes abc", [] { return bytes("abc"); }, "CCHARS abc"},
        {"wide oref", [] { return Variable::new_string(true, L"7", 1, Variable::COPY); }, "WCHARS 7"},
        {"units oref", [] { return Variable::new_string(true, u"7", 1, Variable::COPY); }, "UCHARS 7"},
        {"list", [] { return listOf(hex("03 04 05")); }, "null"},
        {"date record", dateRecord, "null"},
    };
    checkRows("string", [](const Variable& v) { return v.convert_to_string_variable(); }, rows);

    // Bytes that are not 7-bit are decoded by their character set (byte strings: Latin-1).
    auto convert = [](const Variable& v) { return v.convert_to_string_variable(); };
    // One byte at or above 0x80 changes the type of the whole result from CCHARS to a wide one.
    // The same byte E9 becomes U+00E9 as a byte string but U+0449 under ISO8859-5.
    checkRows("string", convert,
              {
                  {"bytes 41 E9", [] { return bytes(hex("41 E9")); }, "WCHARS A\\u00E9"},
                  {"raw E9 in ISO8859-5", [] { return raw(hex("E9"), LOCALE_ISO8859_5); }, "WCHARS \\u0449"},
              });
    // Set only after the checks above, because the same bytes 41 E9 must give WCHARS without this
    // option and UCHARS with it.
    Options char16(true, false);
    checkRows("string with CHAR16_OUT", convert,
              {
                  {"bytes 41 E9", [] { return bytes(hex("41 E9")); }, "UCHARS A\\u00E9"},
              });
}

// Unlike the string conversion, this one gives WCHARS whatever the width of the source, so plain
// digits and guids are widened too.
TEST(Conversions, ToWideString) {
    checkRows("wide string", [](const Variable& v) { return v.convert_to_wstring_variable(); },
              {
                  {"none", Variable::new_none, "NONE"},
                  {"false", [] { return Variable::new_bool(false); }, "WCHARS 0"},
                  {"integer", [] { return Variable::new_integer(-42LL); }, "WCHARS -42"},
                  {"double", [] { return Variable::new_double(0.5); }, "WCHARS .5"},
                  {"decimal", [] { return Variable::new_decimal(125LL, -2); }, "WCHARS 1.25"},
                  {"text E9", [] { return Variable::new_string("\xE9"); }, "WCHARS \\u00E9"},
                  {"bytes 41 E9", [] { return bytes(hex("41 E9")); }, "WCHARS A\\u00E9"},
                  {"raw E9 in ISO8859-5", [] { return raw(hex("E9"), LOCALE_ISO8859_5); }, "WCHARS \\u0449"},
                  {"wide oref", [] { return Variable::new_string(true, L"7", 1, Variable::COPY); }, "WCHARS 7"},
                  // One character per unit: a surrogate pair stays two characters.
                  {"units pair", [] { return units({0xD83D, 0xDE00}); }, "WCHARS \\uD83D\\uDE00"},
                  {"guid", [] { return Variable::new_guid_COPY("g-1"); }, "WCHARS g-1"},
                  {"list", [] { return listOf(hex("03 04 05")); }, "null"},
                  {"array", [] { return Variable::new_array(0); }, "null"},
              });
    // A character set without a conversion is an error, not a null result: null is kept for types
    // that have no text form, such as lists and arrays.
    EXPECT_EQ(errorOf([] { V(V(raw(hex("E9"), LOCALE_UTF8))->convert_to_wstring_variable()); }), ERROR_SUPPORT_FEATURE);
}

// The accepted rows split into elements whose first byte is their length, itself included: 03 04
// 05, then 02 01. The rejected bytes start with 05 but only two more follow. The text row is
// written as two literals because \x01 directly followed by a would be read as one hex escape.
// Wide text is not taken as list bytes and gives null.
TEST(Conversions, ToList) {
    checkRows("list", [](const Variable& v) { return v.convert_to_vornlist_variable(); },
              {
                  {"none", Variable::new_none, "NONE"},
                  {"bytes of a list", [] { return bytes(hex("03 04 05 02 01")); }, "VORNLIST 03 04 05 02 01"},
                  {"text of a list", [] { return Variable::new_string("\x03\x01" "a"); }, "VORNLIST 03 01 61"},
                  {"raw of a list", [] { return raw(hex("01"), LOCALE_ISO8859_5); }, "VORNLIST 01"},
                  {"integer", [] { return Variable::new_integer(1LL); }, "null"},
                  {"wide", [] { return Variable::new_string(L"x"); }, "null"},
              });
    // Bytes that are not a list.
    EXPECT_EQ(errorOf([] { V(V(bytes(hex("05 01 61")))->convert_to_vornlist_variable()); }), ERROR_LIST_NOT_A_LIST);

    // The same list again, with a reference of its own.
    auto* list = new VORNList(LOCALE_UNICODE, false);
    // The variable takes over the list; the plain pointer is kept only to compare identity and
    // read the count.
    V held(Variable::new_vornlist_TRANSFER(list));
    {
        // The inner block ends the life of this second variable before the last check, so the
        // count must go from 2 back to 1. A conversion that shared the list without counting would
        // free it too early.
        V again(held->convert_to_vornlist_variable());
        ASSERT_EQ(again->type, Variable::VORNLIST);
        // The same object, not an equal copy, so a change through one variable is visible through
        // the other.
        EXPECT_EQ(again->core_object(), list);
        EXPECT_EQ(list->get_reference_count(), 2);
    }
    EXPECT_EQ(list->get_reference_count(), 1);
}

// Moves a decimal to a given exponent. Decimals and finite doubles are accepted; integers, text
// and NaN give null, even where the exponent would already fit.
TEST(Conversions, RescaleDecimal) {
    struct Case {
        const char* source;
        Make make;
        long long exponent;
        std::string expected;
    };
    // 125E-2 to exponent -1 leaves 12 and remainder 5, an exact half, so the even 12 stays, while
    // 135 leaves the odd 13 and goes to 14. Digit texts look at one digit only: 125 drops a 5 and
    // becomes 13, and 5 moved by two digits drops a leading 0 and becomes 0. Going down, 9 times
    // 10^18 still fits 64 bits, but 9 times 10^19 does not and turns into DECIMAL_STR. The double
    // 0.125 follows the mantissa rule and gives 12.
    const Case cases[] = {
        // Mantissas round half to even on the exact remainder.
        {"1.25", [] { return Variable::new_decimal(125LL, -2); }, -1, "DECIMAL 12E-1"},
        {"1.35", [] { return Variable::new_decimal(135LL, -2); }, -1, "DECIMAL 14E-1"},
        {"-1.25", [] { return Variable::new_decimal(-125LL, -2); }, -1, "DECIMAL -12E-1"},
        {"1.26", [] { return Variable::new_decimal(126LL, -2); }, -1, "DECIMAL 13E-1"},
        {"-1.26", [] { return Variable::new_decimal(-126LL, -2); }, -1, "DECIMAL -13E-1"},
        {"5", [] { return Variable::new_decimal(5LL, 0); }, 3, "DECIMAL 0E3"},
        {"7", [] { return Variable::new_decimal(7LL, 0); }, 20, "DECIMAL 0E20"},
        {"6E18 by 19 digits", [] { return Variable::new_decimal(6000000000000000000LL, 0); }, 19, "DECIMAL 1E19"},
        {"-6E18 by 19 digits", [] { return Variable::new_decimal(-6000000000000000000LL, 0); }, 19, "DECIMAL -1E19"},
        {"5E18 by 19 digits", [] { return Variable::new_decimal(5000000000000000000LL, 0); }, 19, "DECIMAL 0E19"},
        {"0", [] { return Variable::new_decimal(0LL, 4); }, -2, "DECIMAL 0E-2"},
        {"same exponent", [] { return Variable::new_decimal(42LL, -1); }, -1, "DECIMAL 42E-1"},
        {"9 to -18", [] { return Variable::new_decimal(9LL, 0); }, -18, "DECIMAL 9000000000000000000E-18"},
        {"9 to -19", [] { return Variable::new_decimal(9LL, 0); }, -19, "DECIMAL_STR 90000000000000000000E-19"},
        {"-9 to -19", [] { return Variable::new_decimal(-9LL, 0); }, -19, "DECIMAL_STR -90000000000000000000E-19"},
        // Digit texts round half away from zero on the first dropped digit.
        {"text -1.25", [] { return Variable::new_decimal("-125", -2); }, -1, "DECIMAL -13E-1"},
        {"text 1.25", [] { return Variable::new_decimal("125", -2); }, -1, "DECIMAL 13E-1"},
        {"text 5 by one digit", [] { return Variable::new_decimal("5", 0); }, 1, "DECIMAL 1E1"},
        {"text 4 by one digit", [] { return Variable::new_decimal("4", 0); }, 1, "DECIMAL 0E1"},
        {"text -5 by one digit", [] { return Variable::new_decimal("-5", 0); }, 1, "DECIMAL -1E1"},
        {"text 5 by two digits", [] { return Variable::new_decimal("5", 0); }, 2, "DECIMAL 0E2"},
        {"text more digits", [] { return Variable::new_decimal(digits25, 0); }, -2,
         std::string("DECIMAL_STR ") + digits25 + "00E-2"},
        {"text same exponent", [] { return Variable::new_decimal(digits25, 3); }, 3,
         std::string("DECIMAL_STR ") + digits25 + "E3"},
        {"double 0.125", [] { return Variable::new_double(0.125); }, -2, "DECIMAL 12E-2"},
        {"double NaN", [] { return Variable::new_double(std::nan("")); }, -2, "null"},
        {"integer", [] { return Variable::new_integer(1LL); }, 0, "null"},
        {"text", [] { return Variable::new_string("1.5"); }, 0, "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " to exponent " + std::to_string(c.exponent));
        V source(c.make());
        // The source is made before the call and used only for this case, so no case sees the
        // result of another.
        V result(source->rescale_decimal(c.exponent));
        EXPECT_EQ(describe(result.get()), c.expected);
    }
}

TEST(Conversions, RescaleDecimalRefusesWhatItCannotHold) {
    // An exponent beyond 32 bits cannot be stored, and a huge padding is no allocation.
    EXPECT_EQ(errorOf([] { V(V(Variable::new_decimal(5LL, 0))->rescale_decimal(1LL << 40)); }),
              ERROR_DATA_DECIMAL_RANGE);
    // This exponent does fit in 32 bits, so what is refused is the two thousand million zeros the
    // value would need.
    EXPECT_EQ(errorOf([] { V(V(Variable::new_decimal(5LL, 0))->rescale_decimal(-2000000000LL)); }),
              ERROR_DATA_DECIMAL_RANGE);
    // Digit texts grow by appended zeros, so they need the same limit as mantissas.
    EXPECT_EQ(errorOf([] { V(V(Variable::new_decimal("5", 0))->rescale_decimal(-2000000000LL)); }),
              ERROR_DATA_DECIMAL_RANGE);
    // Kept digits beyond 64 bits: the standard range error of integer parsing.
    V wide(Variable::new_decimal("99999999999999999995", 0));
    // Dropping the final 5 leaves only nines, already above 9223372036854775807, so the kept
    // digits cannot be read as a 64-bit number even before rounding.
    EXPECT_THROW(V(wide->rescale_decimal(1)), std::out_of_range);
    V edge(Variable::new_decimal("92233720368547758075", 0));
    // Here the kept digits are exactly 9223372036854775807, the largest 64-bit value. They fit,
    // but the dropped 5 rounds them up by one, and that step must be caught as well.
    EXPECT_THROW(V(edge->rescale_decimal(1)), std::out_of_range);
}

TEST(Conversions, OutputToWideString) {
    V number(Variable::new_integer(42LL));
    wchar_t buffer[3] = {L'x', L'x', L'x'};
    // The return value counts characters without the terminator, but the buffer needs room for it:
    // 42 takes three places and returns 2.
    EXPECT_EQ(number->output_to_wstring(buffer, 3), 2);
    // Both strings are built with an explicit length of 3, so the comparison covers the terminator
    // as well.
    EXPECT_EQ(std::wstring(buffer, 3), std::wstring(L"42\0", 3));

    wchar_t small[2] = {L'x', L'x'};
    // Two places hold the digits but not the terminator. The call refuses instead of cutting the
    // text, and the x marks show that the buffer was not touched.
    EXPECT_EQ(number->output_to_wstring(small, 2), -1);
    EXPECT_EQ(std::wstring(small, 2), L"xx");

    wchar_t text[16];
    // NONE is an empty text, not a missing one: it returns 0 and needs a single place for the
    // terminator.
    EXPECT_EQ(V(Variable::new_none())->output_to_wstring(text, 1), 0);
    EXPECT_EQ(text[0], 0);
    EXPECT_EQ(V(raw(hex("E9"), LOCALE_ISO8859_5))->output_to_wstring(text, 16), 1);
    EXPECT_EQ(text[0], 0x0449);
    EXPECT_EQ(V(Variable::new_decimal(-5LL, -3))->output_to_wstring(text, 16), 5);
    EXPECT_EQ(std::wstring(text), L"-.005");

    // No text, or a translation that fails: nothing written.
    text[0] = L'x';
    EXPECT_EQ(V(dateRecord())->output_to_wstring(text, 16), -1);
    // Where convert_to_wstring_variable raises ERROR_SUPPORT_FEATURE for these bytes, this call
    // turns the failure into -1, the same answer as for a type without text.
    EXPECT_EQ(V(raw(hex("E9"), LOCALE_UTF8))->output_to_wstring(text, 16), -1);
    EXPECT_EQ(text[0], L'x');

    // The variable points into the caller's array and does not own it, so the array must outlive
    // it. Its size is 2 because it counts characters, not bytes.
    V borrowed(number->output_to_wstring_as_variable(text, 16));
    // ASSERT, because the following lines read through the pointer.
    ASSERT_NE(borrowed, nullptr);
    EXPECT_EQ(borrowed->type, Variable::WCHARS);
    EXPECT_FALSE(borrowed->owned);
    EXPECT_EQ(borrowed->as<wchar_t>(), text);
    EXPECT_EQ(borrowed->size, 2u);
    // The small buffer that gives -1 above gives a null pointer here.
    EXPECT_EQ(number->output_to_wstring_as_variable(small, 2), nullptr);
}

TEST(Conversions, WidenToWideString) {
    // Allocated with new[] because the call releases it, and without a terminator because the
    // length is passed. E9 is negative where char is signed, so it must be widened as an unsigned
    // byte to give U+00E9.
    char* text = new char[3]{'a', '\xE9', 'c'};
    V wide(widen_to_wstring(text, 3, true));  // frees text; the sanitizer build sees a double free
    EXPECT_EQ(wide->type, Variable::WCHARS);
    EXPECT_TRUE(wide->owned);
    EXPECT_EQ(wideOf(*wide), L"a\u00E9c");

    const char kept[] = "xy";
    // With false the source stays with the caller, which is required here: this array was not
    // allocated with new[].
    V copy(widen_to_wstring(kept, 2, false));
    EXPECT_EQ(wideOf(*copy), L"xy");
    // A null source gives an empty value and not a null pointer; the length of 5 is ignored.
    V none(widen_to_wstring(nullptr, 5, true));
    EXPECT_EQ(none->size, 0u);
}

TEST(Conversions, SourceIsNeverChanged) {
    V text(Variable::new_string("12.5"));
    // The address is remembered before any conversion, so replacing the buffer is noticed even if
    // the new one has the same text.
    const void* before = text->value.pointer;
    for (auto convert : {&Variable::convert_to_bool_variable, &Variable::convert_to_integer_variable,
                         &Variable::convert_to_double_variable, &Variable::convert_to_decimal_variable,
                         &Variable::convert_to_bytes_variable, &Variable::convert_to_string_variable,
                         &Variable::convert_to_wstring_variable}) {
        // The parentheses are needed because a call binds tighter than the member-pointer
        // operator.
        V result(((*text).*convert)());
        ASSERT_NE(result, nullptr);
        // Only results that hold a buffer can share one. Text converted to text is the telling
        // case: it must be a copy, or both variables would refer to the same memory.
        if (Variable::is_buffer_type(result->type)) {
            EXPECT_NE(result->value.pointer, before);
        }
    }
    EXPECT_EQ(text->value.pointer, before);
    // The address alone would miss a conversion that writes into the buffer, so the content is
    // compared too.
    EXPECT_EQ(bytesOf(*text), "12.5");
}
