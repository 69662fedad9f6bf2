// Parameter value conversion: the values given for DATE, TIME and POSIXTIME parameters into
// the server's forms, their range and format errors, and which of those errors reach the
// caller (all under feature 2; otherwise only bad arguments, the value going unconverted).

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "CursorTestSupport.h"
#include "Parameter.h"

using karvo::Parameter;
using karvo::Variable;
using namespace cursor_test;
using namespace vorn_test::values;

namespace {

Variable* U(std::u16string const& s) { return Variable::new_string(s); }
// The text has to be taken during the call. The 50-character DATE case hands in the c_str() of a
// temporary string, which is gone once its lambda returns, so a variable that kept the pointer
// would read freed memory. The two helpers below follow the same rule.
Variable* DateStr(const char* s) { return Variable::new_date_str_COPY(s); }
Variable* TimeStr(const char* s) { return Variable::new_time_str_COPY(s); }
Variable* StampStr(const char* s) { return Variable::new_datetime_str_COPY(s); }

constexpr long long DATE = karvo::SQLTYPE_DATE, TIME = karvo::SQLTYPE_TIME, POSIX = karvo::SQLTYPE_POSIXTIME;
// Outcomes are compared as std::string, so SAME matches by content and not by address. It cannot
// be mistaken for a converted value, because describe() puts the type first, as in "INTEGER
// 47117".
constexpr const char* SAME = "same";

// One row of the conversion table: the SQL type and scale set on the parameter, the value given
// and what comes out under feature 2. The outcome without the feature has no field of its own, as
// the test derives it from this one.
struct Case {
    const char* what;
    long long sqlType;
    long long scale;
    // A factory and not a variable, because a conversion may replace the value it is given. Each
    // case needs three separate variables: one to describe and one for each of the two
    // conversions.
    std::function<Variable*()> value;
    // SAME (kept as given), the converted value as describe() shows it, or "CODE message"
    // of the error (1000 errors are dropped without feature 2; the others always raised).
    std::string outcome;
};

// The conversion of one case under a feature; the outcome as the table writes it.
std::string convert(Case const& c, long long feature, std::string const& given) {
    // Each conversion gets a cursor of its own, so neither the feature nor anything a failed check
    // leaves behind reaches the next one.
    OpenCursor open;
    open.cursor.m_feature = feature;
    Parameter parameter(Parameter::PARAM_IN, L'?');
    parameter.m_sqlType = c.sqlType;
    parameter.m_scale = c.scale;
    // The pointer is kept to see by identity whether the conversion replaced the value. After a
    // replacement it is only compared and not read, since the old variable may be gone by then.
    Variable* value = c.value();
    parameter.m_values.push_back(value);
    try {
        open.cursor.convertParameterValue(&parameter);
    } catch (karvo::CoreException const& e) {
        // Nothing is replaced when a check fails.
        EXPECT_EQ(parameter.m_values[0], value) << c.what;
        // A general error is shown with its whole text and the others with their details alone.
        // The code goes in front, so a range error of a text reads "1014 Out of range" in the
        // table.
        std::wstring message = e.code() == karvo::ERROR_GENERAL ? e.wwhat() : details(e);
        return std::to_string(e.code()) + " " + vorn_test::narrow(message);
    }
    // The same pointer means that no new variable was put in. The description is compared too,
    // because a value changed in place would otherwise pass as kept. An equal value in a new
    // variable is not SAME: the text "1970-01-01" must come out as "INTEGER 47117", while the
    // integer 47117 stays the very variable that was given.
    if (parameter.m_values[0] == value) {
        EXPECT_EQ(describe(value), given) << c.what;
        return SAME;
    }
    return describe(parameter.m_values[0]);
}

// Fills a text up to exactly n characters, to meet the length limits from both sides. "1970-01-01
// 10:00:00." has 20 characters, so padding to 49 adds 29 zeros and is still accepted as a date,
// while 50 characters are refused. A text longer than n would be cut, as resize works both ways.
std::string pad(std::string s, size_t n, char with = ' ') {
    s.resize(n, with);
    return s;
}
std::wstring wpad(std::string const& s, size_t n) { return vorn_test::widen(pad(s, n)); }

} // namespace

// Runs each case twice, with feature 2 and without it, through convert(). The expected texts
// include the messages word for word, so a reworded error shows up here as well as a changed
// limit.
TEST(Conversion, DateTimeAndTimestampValuesAsTheServerTakesThem) {
    // The numbers can be recomputed. Day 47117 is 1970-01-01, and 2024-01-15 lies 19737 days
    // later, which gives 66854. A time is seconds as digits and exponent: 12:34:56 is 43200 + 2040
    // + 56 = 45296e0, and 1.5 seconds is 15e-1 at scale -1 but 1500e-3 at scale 3. A POSIXTIME
    // counts microseconds from 1152921504606846976 for 1970 on, so 1.5 seconds later adds 1500000.
    // Instants before 1970 count down from -6917529027641081856, one second before being 1000000
    // less; the values from there up to 1152921504606846975 are no instants.
    const Case cases[] = {
        // ---- DATE: day numbers ----
        {"a day number in range", DATE, 0, [] { return I(47117); }, SAME},
        {"the last day", DATE, 0, [] { return I(2980013); }, SAME},
        {"one day after the last", DATE, 0, [] { return I(2980014); }, "1000 (Date: 2980014) > DATE_MAXVAL (2980013)"},
        {"one day before the first", DATE, 0, [] { return I(-672046); }, "1000 (Date: -672046) < DATE_MINVAL (-672045)"},
        {"a date text", DATE, 0, [] { return S(L"1970-01-01"); }, "INTEGER 47117"},
        {"a UTF-16 date text", DATE, 0, [] { return U(u"1970-01-02"); }, "INTEGER 47118"},
        {"a date object's text", DATE, 0, [] { return DateStr("2024-01-15"); }, "INTEGER 66854"},
        {"a date with its time", DATE, 0, [] { return S(L"1970-01-01 10:00:00"); }, "INTEGER 47117"},
        {"slashes", DATE, 0, [] { return S(L"2024/01/15"); }, "1000 Invalid DATE format"},
        {"letters around a hyphen", DATE, 0, [] { return S(L"ab-cd"); },
         "1000 input: ab-cd (Date: -1000001) < DATE_MINVAL (-672045)"},
        {"a signed integer text", DATE, 0, [] { return S(L"-5"); }, "INTEGER -5"},
        // The number the check reads is the day, white space before it or not.
        {"an integer text after blanks", DATE, 0, [] { return S(L"  47117"); }, "INTEGER 47117"},
        {"an integer text too large for 32 bits", DATE, 0, [] { return S(L"2147483648"); }, "1014 Out of range"},
        {"a text without a number", DATE, 0, [] { return S(L"today"); }, "1014 Invalid argument"},
        {"a date text of 49 characters", DATE, 0, [] { return S(vorn_test::widen(pad("1970-01-01 10:00:00.", 49, '0'))); },
         "INTEGER 47117"},
        {"a date text of 50 characters", DATE, 0, [] { return S(wpad("1970-01-01", 50)); },
         "1014 Input string is too long for DATE type"},
        {"a date object's text of 50 characters", DATE, 0, [] { return DateStr(pad("1970-01-01", 50).c_str()); },
         "1014 Input string is too long for DATE type"},
        // A character beyond 8 bits is no byte of a date: U+0131 would narrow to '1'.
        {"a character whose low byte is a digit", DATE, 0, [] { return S(L"2024-0\u0131-15"); },
         "1000 Cannot convert input string"},
        {"U+0130", DATE, 0, [] { return S(L"2024-01-\u0130"); }, "1000 Cannot convert input string"},
        {"a Latin-1 letter narrows to its byte", DATE, 0, [] { return S(L"2024-01-1\u00e9"); },
         "1000 input: 2024-01-1? (Date: -1000001) < DATE_MINVAL (-672045)"},
        {"a double is left to the server", DATE, 0, [] { return Dbl(47117.0); }, SAME},
        {"a narrow text is left to the server", DATE, 0, [] { return S8("1970-01-01"); }, SAME},

        // ---- TIME: seconds of the day ----
        {"whole seconds stay whole, whatever the scale", TIME, 3, [] { return I(86399); }, SAME},
        {"a day's seconds", TIME, -1, [] { return I(86400); }, "1000 input: 86400 > MAX (86400.000000)"},
        {"negative seconds", TIME, -1, [] { return I(-1); }, "1000 input: -1 < MIN (0.000000)"},
        {"a double at scale 3", TIME, 3, [] { return Dbl(0.5); }, "DECIMAL 500e-3"},
        {"a double at an unknown scale", TIME, -1, [] { return Dbl(1.5); }, "DECIMAL 15e-1"},
        {"a whole double", TIME, -1, [] { return Dbl(3600.0); }, "DECIMAL 3600e0"},
        {"a double cut after nine fraction digits", TIME, -1, [] { return Dbl(0.1); }, "DECIMAL 1e-1"},
        {"the last double below a day", TIME, -1, [] { return Dbl(86399.9999999995); }, "DECIMAL 86399999999999e-9"},
        {"a double of a day", TIME, -1, [] { return Dbl(86400.0); }, "1000 input: 86400 > MAX (86400.000000)"},
        {"a NaN is no time", TIME, -1, [] { return Dbl(std::nan("")); }, "1000 input: NAN > MAX (86400.000000)"},
        {"negative zero is midnight", TIME, 0, [] { return Dbl(-0.0); }, "DECIMAL 0e0"},
        {"a double at another scale", TIME, -2, [] { return Dbl(1.5); }, SAME},
        {"a decimal at an unknown scale", TIME, -1, [] { return Dec(452965, -1); }, SAME},
        {"a decimal at the bound", TIME, -1, [] { return Dec(86399999999999, -9); },
         "1000 input: 86399.999999998995917 > MAX (86400.000000)"},  // the text of its double
        {"a decimal rescaled", TIME, 2, [] { return Dec(15, -1); }, "DECIMAL 150e-2"},
        {"a decimal of a day rescaled unchecked", TIME, 0, [] { return Dec(90000, 0); }, "DECIMAL 90000e0"},
        {"a time text", TIME, -1, [] { return S(L"12:34:56"); }, "DECIMAL 45296e0"},
        {"a time text with a fraction", TIME, -1, [] { return S(L"00:00:01.5"); }, "DECIMAL 15e-1"},
        {"a time object's text", TIME, -1, [] { return TimeStr("12:34:56.5"); }, "DECIMAL 452965e-1"},
        {"a time text at scale 3", TIME, 3, [] { return S(L"00:00:01.5"); }, "DECIMAL 1500e-3"},
        {"a time text at the bound", TIME, -1, [] { return S(L"86399.999999999"); },
         "1000 input: 86399.999999999 (Time: 86399.999999999) > MAX (86400.000000)"},
        {"an hour too many", TIME, -1, [] { return S(L"25:00:00"); },
         "1000 input: 25:00:00 (Time: -1) < MIN (0.000000)"},
        {"seconds beyond a day at scale 0 go unchecked", TIME, 0, [] { return S(L"99999"); }, "DECIMAL 99999e0"},
        {"a number text after blanks", TIME, -1, [] { return S(L"  1.5 s"); }, "DECIMAL 15e-1"},
        {"a text without a number", TIME, -1, [] { return S(L"noon"); }, "1014 Invalid argument"},
        {"a number text beyond doubles", TIME, -1, [] { return S(L"1e999"); }, "1014 Out of range"},
        {"a time text of 50 characters", TIME, -1, [] { return S(wpad("12:00:00", 50)); },
         "1014 Input string is too long for TIME type"},

        // ---- POSIXTIME: encoded timestamps ----
        {"the first instant of 1970", POSIX, 0, [] { return I(1152921504606846976LL); }, SAME},
        {"zero stands for no instant", POSIX, 0, [] { return I(0); }, "1000 input: 0 (Posix value out of range!)"},
        {"the gap's low end", POSIX, 0, [] { return I(-6917529027641081856LL); },
         "1000 input: -6917529027641081856 (Posix value out of range!)"},
        {"the gap's high end", POSIX, 0, [] { return I(1152921504606846975LL); },
         "1000 input: 1152921504606846975 (Posix value out of range!)"},
        {"beyond 9999", POSIX, 0, [] { return I(1406323805406846976LL); },
         "1000 (Posix: 1406323805406846976) > MAX (1406323805406846975)"},
        {"before the year 1", POSIX, 0, [] { return I(-6979664624441081857LL); },
         "1000 (Posix: -6979664624441081857) < MIN (-6979664624441081856)"},
        {"a timestamp text", POSIX, 0, [] { return S(L"1970-01-01 00:00:00"); }, "INTEGER 1152921504606846976"},
        {"the last second before 1970", POSIX, 0, [] { return S(L"1969-12-31 23:59:59"); },
         "INTEGER -6917529027642081856"},
        {"a datetime object's text", POSIX, 0, [] { return StampStr("1970-01-01 00:00:01.5"); },
         "INTEGER 1152921504608346976"},
        {"a text that is no timestamp", POSIX, 0, [] { return S(L"1970-13-01"); }, "1000 Invalid datetime format"},
        {"a timestamp with an offset, 31 characters", POSIX, 0, [] { return S(L"2024-01-15 10:00:00.000+01:00:00"); },
         "1000 Invalid datetime format"},
        {"an integer text", POSIX, 0, [] { return S(L"1152921504606846976"); }, "INTEGER 1152921504606846976"},
        {"an integer text beyond 64 bits", POSIX, 0, [] { return S(L"9223372036854775808"); }, "1014 Out of range"},
        {"a word", POSIX, 0, [] { return S(L"yesterday"); }, "1014 Invalid argument"},
        {"a timestamp text of 100 characters", POSIX, 0, [] { return S(wpad("1970-01-01", 100)); },
         "1014 Input string is too long for POSIXTIME type"},

        // ---- other types ----
        {"a text for a VARCHAR parameter", 12, 0, [] { return S(L"2024/01/15"); }, SAME},
    };
    // The label of the case is traced for the whole round, so a failure inside convert() or in the
    // comparisons below names its row.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // A separate variable only for the description. It is made before any conversion runs, so
        // it shows the value as it was given.
        std::unique_ptr<Variable> shown(c.value());
        const std::string given = describe(shown.get());
        // rfind with position 0 is a prefix test: "1000 Invalid DATE format" is dropped, "1014
        // Invalid argument" is not. The blank after the code belongs to the prefix.
        const bool dropped = c.outcome.rfind("1000 ", 0) == 0;
        // Feature 2 hears of every error.
        EXPECT_EQ(convert(c, 2, given), c.outcome);
        // Without the feature a dropped error leaves the given variable in place, hence SAME. The
        // other outcomes must not change: "1970-01-01" still becomes 47117 and a 1014 error is
        // still raised.
        EXPECT_EQ(convert(c, 0, given), dropped ? std::string(SAME) : c.outcome);
    }
}

// The parameter gets a type but nothing is pushed into its values, so there is no first value to
// convert.
TEST(Conversion, AParameterWithoutAValueIsAnInternalError) {
    OpenCursor open;
    Parameter parameter(Parameter::PARAM_IN, L'?');
    // Type 12 is the one the table above shows passing through unconverted. If the type were
    // looked at first, the call would return quietly and no error would be seen.
    parameter.m_sqlType = 12;  // tested before the SQL type
    karvo::CoreException e = thrown([&] { open.cursor.convertParameterValue(&parameter); });
    EXPECT_EQ(e.code(), karvo::ERROR_INTERNAL);
    EXPECT_EQ(details(e), L"null pointer exception for user parameter value");
}
