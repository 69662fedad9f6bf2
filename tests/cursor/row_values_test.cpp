// Row values: what each SQL type reads as, the empty-string rule, positions, names and
// slices, over rows indexed from hand-built bodies.

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "CursorTestSupport.h"
#include "ResultSetRow.h"

using karvo::ResultSetRow;
using karvo::Variable;
using namespace cursor_test;

namespace {

// Non-ASCII characters as \uXXXX, so that a case shows which character came back.
std::string shown(std::string const& described, Variable const* v) {
    // Null and the other types keep their description; just the wide and Unicode texts are spelled
    // out again.
    if (v == nullptr || (v->type != Variable::WCHARS && v->type != Variable::UCHARS)) return described;
    std::string out = v->type == Variable::WCHARS ? "WCHARS " : "UCHARS ";
    for (wchar_t c : coretest::wideOf(*v)) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Room for the backslash, the u, up to eight hex digits and the final zero. %04x pads
            // to four digits but does not cut longer codes.
            char part[16];
            std::snprintf(part, sizeof part, "\\u%04x", static_cast<unsigned>(c));
            out += part;
        }
    }
    return out;
}

// Turns a value or a CoreException into one string, so a table can hold "INTEGER 42" beside "1033
// type detected : 3". The returned variable is owned and freed here. Other exceptions pass through
// and fail the test.
std::string outcome(std::function<Variable*()> const& read) {
    try {
        std::unique_ptr<Variable> v(read());
        return shown(describe(v.get()), v.get());
    } catch (karvo::CoreException const& e) {
        return std::to_string(e.code()) + " " + vorn_test::narrow(details(e));
    }
}

// A one-column row of the type holding the item.
struct OneColumn {
    // The order of the members matters: the index is built from the column list, so columns must
    // come first.
    Columns columns;
    Index index;
    // A value may point into these bytes instead of copying them, so the OneColumn must outlive
    // what is read from it.
    coretest::Exact body;
    Row row;
    OneColumn(long long sqlType, Bytes const& item)
        : columns{column(L"c", sqlType)}, index(new ResultSetRow(1ul, 0, columns.list, nullptr)), body(item),
          row(nullptr) {
        // A body that cannot be indexed is a mistake in the case. The runtime_error is no
        // CoreException, so outcome does not turn it into an expected text.
        if (!index->indexRow(body.data.get(), body.size, 0)) throw std::runtime_error("no row");
        row.row = index->currentRow;
    }
};

// The row has no cursor, so the long columns are tried through this helper with null items alone;
// their streams have a test of their own.
std::string readAs(long long sqlType, Bytes const& item) {
    OneColumn one(sqlType, item);
    return outcome([&] { return (*one.row.row)[0]; });
}

// The reads straight into a number agree with the value the row makes: an INTEGER (DOUBLE) of
// the same value, NONE, or anything else left to operator[]. Empty when they agree.
std::string fastReadsDisagree(long long sqlType, Bytes const& item) {
    OneColumn one(sqlType, item);
    std::unique_ptr<Variable> made;
    // A failed read leaves made empty. The fast reads must then store nothing and report no NULL,
    // or the checks below count it as a disagreement.
    try {
        made.reset((*one.row.row)[0]);
    } catch (karvo::CoreException const&) {
    }
    long long n = 0;
    double d = 0;
    const auto integer = one.row.row->readInteger(0, n);
    const auto real = one.row.row->readDouble(0, d);
    const bool none = made && made->type == Variable::NONE;
    std::string out;
    // Both type and number must match. For a BIT item of 1 the row makes BOOL true, so readInteger
    // storing 1 there would be reported.
    if (integer == ResultSetRow::READ_VALUE && !(made && made->type == Variable::INTEGER && made->as_integer() == n))
        out += "readInteger stored " + std::to_string(n) + "; ";
    if (real == ResultSetRow::READ_VALUE && !(made && made->type == Variable::DOUBLE && made->as_double() == d))
        out += "readDouble stored " + std::to_string(d) + "; ";
    if ((integer == ResultSetRow::READ_NULL || real == ResultSetRow::READ_NULL) && !none) out += "NULL for a value; ";
    // The common kinds of their columns take the fast way.
    const bool integerColumn = sqlType == 4 || sqlType == -5 || sqlType == -6 || sqlType == 5;
    // The test on made comes before item[1] for a reason: the undefined item is one byte long and
    // has no second byte, but it reads as NONE, so the condition ends early. Text and decimal
    // items are left out because they need a conversion. Clearing the low bit lets one comparison
    // cover two neighbouring type codes.
    if (integerColumn && made && made->type == Variable::INTEGER && integer != ResultSetRow::READ_VALUE &&
        item[1] != karvo::ITEM_ASCII && (item[1] & ~1) != karvo::ITEM_POSDECIMAL)
        out += "an integer item of an integer column not read straight; ";
    if ((sqlType == 8 || sqlType == 6) && (item[1] & ~1) == karvo::ITEM_DOUBLE && real != ResultSetRow::READ_VALUE)
        out += "a double item of a double column not read straight; ";
    // One of the two reads finding the NULL is enough, since each has its own column types and may
    // leave the others to operator[].
    if ((integerColumn || sqlType == 8) && none && integer != ResultSetRow::READ_NULL && real != ResultSetRow::READ_NULL)
        out += "NULL not found; ";
    return out;
}

// The first byte of an item counts the whole item, itself included, and the second is its type:
// null is a header without content, undefined is the length byte alone, and the empty string
// carries one content byte.
const Bytes null = hex("02 01");
const Bytes undefined = hex("01");
const Bytes emptyString = hex("03 01 00");

Bytes dbl(double d) { return item(Variable::new_double(d)); }
// The value is mantissa times ten to the exponent: dec(1234, -2) is 12.34.
Bytes dec(long long mantissa, int exponent) { return item(Variable::new_decimal(mantissa, exponent)); }

} // namespace

TEST(RowValues, EachSqlTypeReadsAsItsValue) {
    struct Case {
        // The column type decides what an item becomes: the integer 3 reads as DOUBLE 3 in column
        // type 6, while the integer 5 stays an INTEGER in a timestamp column of type 11.
        long long sqlType;
        const char* what;
        // Times count seconds of the day: 45296 = 12 * 3600 + 34 * 60 + 56, and 452965e-1 adds
        // half a second, shown as 500000000 ns. Encoded timestamps count microseconds from 1 <<
        // 60, which is 1970-01-01: 86401500000 more is one day and 1.5 seconds.
        Bytes item;
        // Days count from 1 for 1841-01-01, which puts 1970-01-01 at 47117. With 1 << 32 added the
        // date is the same, because the upper half is dropped.
        std::string expected;
    } const cases[] = {
        // Integers: other kinds are converted.
        {4, "integer", integer(42), "INTEGER 42"},
        {-6, "negative tinyint", integer(-7), "INTEGER -7"},
        {-5, "bigint at 64 bits", integer(LLONG_MIN), "INTEGER " + std::to_string(LLONG_MIN)},
        {5, "numeric text", text("17"), "INTEGER 17"},
        {4, "decimal", dec(1234, -2), "INTEGER 12"},
        {4, "null", null, "NONE"},
        {4, "undefined", undefined, "NONE"},
        // BIT by the boolean rule, the null flag first.
        {-7, "1", integer(1), "BOOL true"},
        {-7, "0", integer(0), "BOOL false"},
        {-7, "text 1", text("1"), "BOOL true"},
        {-7, "text that is no number", text("abc"), "BOOL false"},
        {-7, "double 0.5", dbl(0.5), "BOOL true"},
        {-7, "null", null, "NONE"},
        // Doubles.
        {8, "double", dbl(2.5), "DOUBLE 2.5"},
        {6, "integer", integer(3), "DOUBLE 3"},
        {8, "text", text("1.5"), "DOUBLE 1.5"},
        {8, "decimal", dec(1234, -2), "DOUBLE 12.34"},
        {8, "null", null, "NONE"},
        // Decimals and texts as decoded; the empty string is the single byte 0.
        {2, "decimal", dec(12345, -2), "DECIMAL 12345e-2"},
        {12, "7-bit text", text("abc"), "CCHARS abc"},
        {12, "8-bit text beyond ASCII (locale 0)", hex("03 01 E9"), "WCHARS \\u00e9"},
        {12, "UTF-16 text", item(Variable::new_string(std::wstring(L"\u03a9x"))), "WCHARS \\u03a9x"},
        {12, "the empty string", emptyString, "WCHARS "},
        {12, "null", null, "NONE"},
        {12, "an item type the list does not know", hex("03 03 41"), "1033 type detected : 3"},
        {-51, "result-set identifier", text("C12"), "CCHARS C12"},
        {-12, "flagged column", text("x"), "CCHARS x"},
        {92, "TIME_92 text", text("12:34:56"), "CCHARS 12:34:56"},
        // Binary: the item's bytes as they are.
        {-3, "8-bit bytes", hex("06 01 41 42 00 FF"), "BYTES 41 42 00 FF"},
        {-2, "the empty value", emptyString, "BYTES "},
        {-3, "null", null, "NONE"},
        // Texts made into types of their own (the empty-string rule does not apply to them).
        {11, "timestamp text", text("2024-01-02 03:04:05"), "DATETIME_STR 2024-01-02 03:04:05"},
        {11, "timestamp as a number stays one", integer(5), "INTEGER 5"},
        {11, "null", null, "NONE"},
        {-11, "GUID text", text("6F9619FF-8B86-D011-B42D-00C04FC964FF"), "GUID 6F9619FF-8B86-D011-B42D-00C04FC964FF"},
        {-11, "GUID as a number stays one", integer(5), "INTEGER 5"},
        // Server day numbers, seconds of the day, encoded timestamps.
        {1091, "day 47117", integer(47117), "DATE_OBJ 1970-1-1 0:0:0 +0ns"},
        {1091, "only the low 32 bits count", integer((1LL << 32) + 47117), "DATE_OBJ 1970-1-1 0:0:0 +0ns"},
        {1091, "day 1", integer(1), "DATE_OBJ 1841-1-1 0:0:0 +0ns"},
        {1091, "date text stays text", text("2024-01-02"), "CCHARS 2024-01-02"},
        {1091, "the empty string", emptyString, "WCHARS "},
        {1092, "decimal seconds", dec(452965, -1), "TIME_OBJ 0-0-0 12:34:56 +500000000ns"},
        {1092, "whole seconds", integer(45296), "TIME_OBJ 0-0-0 12:34:56 +0ns"},
        {1092, "double seconds", dbl(45296.25), "TIME_OBJ 0-0-0 12:34:56 +250000000ns"},
        {1092, "time text stays text", text("12:00"), "CCHARS 12:00"},
        {1093, "1970-01-01", integer(1LL << 60), "DATETIME_OBJ 1970-1-1 0:0:0 +0ns"},
        {1093, "a day and 1.5 s later", integer((1LL << 60) + 86401500000LL), "DATETIME_OBJ 1970-1-2 0:0:1 +500000000ns"},
        {1093, "null", null, "NONE"},
        // Long columns: a null reads as NONE; streams come with the stream support.
        {-1, "null long text", null, "NONE"},
        {-4, "null long binary", null, "NONE"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(readAs(c.sqlType, c.item), c.expected) << c.sqlType << ", " << c.what;
        // The same item also goes through readInteger and readDouble, so a case added to the table
        // checks both ways of reading.
        EXPECT_EQ(fastReadsDisagree(c.sqlType, c.item), "") << c.sqlType << ", " << c.what;
    }
}

// A long column's item names a stream, which the row reads through its cursor.
TEST(RowValues, LongColumnsAreReadThroughTheCursor) {
    OpenConnection connection;
    // The cursor refers to the connection, and the row gets the cursor's address below, so they
    // are declared in this order and destroyed in reverse.
    karvo::Cursor cursor(connection.c);
    for (long long sqlType : {-1LL, -4LL}) {
        Columns columns{column(L"c", sqlType)};
        Index index(new ResultSetRow(1ul, 0, columns.list, &cursor));
        coretest::Exact body(text("7"));
        // Indexing does not touch the stream. It succeeds without a server, and the failure comes
        // when the value is read.
        ASSERT_TRUE(index->indexRow(body.data.get(), body.size, 0));
        // Just the error code is compared; the wording after it is left open.
        Row row(index->currentRow);
        // The read asks the server for the stream's size ("SS"): the test connection has no
        // server behind it, so the send fails.
        EXPECT_EQ(outcome([&] { return (*row.row)[0]; }).substr(0, 5), "1007 ") << sqlType;
    }
}

// Server values beyond every calendar and clock still make values, never undefined behaviour.
TEST(RowValues, ExtremeDatesAndTimesDoNotBreakTheDecoding) {
    // -1 and 0xFFFFFFFF share their low 32 bits, which are what a day number uses; the two 64-bit
    // limits strain the timestamp arithmetic.
    for (long long v : {0LL, -1LL, 0xFFFFFFFFLL, 0x7FFFFFFFLL, LLONG_MIN, LLONG_MAX}) {
        for (long long sqlType : {1091LL, 1092LL, 1093LL}) {
            // No particular value is expected. A description or an error code both count, as long
            // as the read comes back.
            std::string out = readAs(sqlType, integer(v));
            EXPECT_FALSE(out.empty()) << sqlType << " " << v;
        }
    }
    // With the largest mantissa these exponents lie far above the seconds of a day and far below a
    // nanosecond.
    for (int exponent : {-128, 127})
        EXPECT_FALSE(readAs(1092, dec(LLONG_MAX, exponent)).empty());
}

TEST(RowValues, TextMadeIntoATypeIsTerminatedAndCopied) {
    OneColumn one(11, text("2024-01-02"));
    std::unique_ptr<Variable> v((*one.row.row)[0]);
    ASSERT_EQ(v->type, Variable::DATETIME_STR);
    // The size leaves the terminator out, so the zero sits one past the last character. The body
    // has no such byte after the text, which is why this value needs memory of its own.
    EXPECT_EQ(v->as<char>()[v->size], 0);
    // The content starts after the length and type bytes, at offset 2; a pointer to that place
    // would mean the text was borrowed.
    EXPECT_NE(v->as<const unsigned char>(), one.body.data.get() + 2);
}

// The first option turns 8-bit text beyond ASCII from WCHARS into UCHARS and leaves 7-bit text as
// CCHARS. The second lets values point into the body. The inner block ends the first setting
// before the second begins.
TEST(RowValues, CoreOptionsShapeTexts) {
    {
        coretest::Options options(true, false);
        EXPECT_EQ(readAs(12, hex("03 01 E9")), "UCHARS \\u00e9");
        EXPECT_EQ(readAs(12, text("abc")), "CCHARS abc");
        EXPECT_EQ(readAs(12, emptyString), "WCHARS ");  // the empty string stays wide
    }
    coretest::Options options(false, true);
    OneColumn text8(12, text("abc"));
    std::unique_ptr<Variable> t((*text8.row.row)[0]);
    EXPECT_EQ(t->as<const unsigned char>(), text8.body.data.get() + 2);  // borrowed from the body
    // A borrowed value must not free the bytes, and it is usable just as long as the body lives.
    EXPECT_FALSE(t->owned);
    OneColumn bytes(-3, hex("04 01 41 42"));
    std::unique_ptr<Variable> b((*bytes.row.row)[0]);
    EXPECT_EQ(b->type, Variable::BYTES);
    EXPECT_EQ(b->as<const unsigned char>(), bytes.body.data.get() + 2);
}

namespace {

// A row of n integer columns c0, c1, ... holding 0, 1, ...
struct IntegerRow {
    Columns columns;
    // Pointers, because index and body can be built only after the loop has filled the column list
    // and the bytes.
    std::unique_ptr<Index> index;
    std::unique_ptr<coretest::Exact> body;
    Row row{nullptr};
    explicit IntegerRow(int n) : columns{} {
        Bytes bytes;
        for (int i = 0; i < n; ++i) {
            columns.list.push_back(column(L"c" + std::to_wstring(i), 4));
            bytes = bytes + integer(i);
        }
        index = std::make_unique<Index>(new ResultSetRow(static_cast<unsigned long>(n), 0, columns.list, nullptr));
        body = std::make_unique<coretest::Exact>(bytes);
        (*index)->indexRow(body->data.get(), body->size, 0);
        row.row = (*index)->currentRow;
    }
    karvo::ResultSetRow::DataRow& operator*() { return *row.row; }
};

std::string ints(std::initializer_list<int> values) {
    std::string out = "[";
    // The opening bracket makes the size 1, so the first number gets no comma: ints({3, 2}) is
    // "[INTEGER 3, INTEGER 2]".
    for (int v : values) out += (out.size() > 1 ? ", " : "") + std::string("INTEGER ") + std::to_string(v);
    return out + "]";
}

} // namespace

// With three columns the valid positions run from -3 to 2, where -1 is the last column and -3 the
// first. The fast reads follow the same range and raise the same error as operator[].
TEST(RowValues, PositionsCountFromEitherEnd) {
    IntegerRow row(3);
    EXPECT_EQ(outcome([&] { return (*row)[-1]; }), "INTEGER 2");
    EXPECT_EQ(outcome([&] { return (*row)[-3]; }), "INTEGER 0");
    EXPECT_EQ(outcome([&] { return (*row)[1]; }), "INTEGER 1");
    EXPECT_EQ(outcome([&] { return (*row)[-4]; }), "1014 Column index -4 is out of range");
    EXPECT_EQ(outcome([&] { return (*row)[3]; }), "1014 Column index 3 is out of range");
    long long n = 0;
    EXPECT_EQ((*row).readInteger(-2, n), ResultSetRow::READ_VALUE);
    EXPECT_EQ(n, 1);
    // The status is wrapped in a variable so that outcome can take it; the read is expected to
    // throw before that happens.
    EXPECT_EQ(outcome([&] { return Variable::new_integer((*row).readInteger(-4, n)); }),
              "1014 Column index -4 is out of range");
    double d = 0;
    EXPECT_EQ(outcome([&] { return Variable::new_integer((*row).readDouble(3, d)); }),
              "1014 Column index 3 is out of range");
    // Names are matched without regard to case: C2 finds the column c2.
    EXPECT_EQ(outcome([&] { return (*row)[std::wstring(L"C2")]; }), "INTEGER 2");
    EXPECT_EQ(outcome([&] { return (*row)[std::wstring(L"c3")]; }), "1014 Column does not exist");
    EXPECT_EQ(outcome([&] { return (*row).getDataRowLength(); }), "INTEGER 3");
    EXPECT_EQ(outcome([&] { return (*row).getValues(); }), ints({0, 1, 2}));
}

TEST(RowValues, Slices) {
    struct Case {
        // start is included and stop is not. Going down, stop may be -1, the place before the
        // first column: 3:-1:-1 gives 3, 2, 1, 0.
        long long start, stop, step;
        // The caller's own count of items. It may be smaller than the slice and then ends the walk
        // early, but a larger one is an error. The case of 1 << 40 shows that a huge count is
        // refused as well.
        unsigned long length;
        std::string expected;
    } const cases[] = {
        {3, -1, -1, 4, ints({3, 2, 1, 0})},
        {0, 4, 2, 2, ints({0, 2})},
        {0, 4, 1, 3, ints({0, 1, 2})},  // the walk stops at the length
        {-1, 4, 1, 1, ints({3})},       // -1 is a position like any other
        {2, 2, 1, 0, "[]"},
        {0, 4, 1, 5, "1014 count=5 does not match slice [0:4:1] given row length 4"},
        {0, 4, 1, 1ul << 40, "1014 count=1099511627776 does not match slice [0:4:1] given row length 4"},
        {4, -1, -1, 5, "1014 Column index 4 is out of range"},
        {0, 4, 0, 4, "1014 Invalid slice [0:4:0]"},
        {-2, 4, 1, 4, "1014 Invalid slice [-2:4:1]"},
        {0, 5, 1, 4, "1014 Invalid slice [0:5:1]"},
        {0, -2, -1, 4, "1014 Invalid slice [0:-2:-1]"},
        {5, 4, 1, 0, "1014 Invalid slice [5:4:1]"},
    };
    // Four columns set the limits: start and stop may each be -1 to 4, and a step of 0 is refused.
    // A start of 4 passes that check and fails later, when column 4 itself is read.
    IntegerRow row(4);
    for (auto const& c : cases)
        EXPECT_EQ(outcome([&] { return (*row).getSlice(c.start, c.stop, c.step, c.length); }), c.expected)
            << c.start << ":" << c.stop << ":" << c.step << " length " << c.length;
}
