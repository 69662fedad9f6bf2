// Values end to end against the test server: the parameter blocks the server receives byte
// for byte, shapes of values refused before anything is sent, every row value type read back
// from real tables, and date and time parameters converted as the server declares them (and
// what the server refuses when a value reaches it unconverted).

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "SqlTestSupport.h"

using namespace sql_test;
using cursor_test::integer;
using cursor_test::item;
using cursor_test::text;
using cursor_test::operator+;

namespace {

Bytes ints(std::initializer_list<long long> values) {
    Bytes out;
    for (long long v : values) out = out + integer(v);
    return out;
}

// The body of the last request of a type the server received since the mark.
Bytes lastBody(SqlSession& s, std::string const& type) {
    Bytes body;
    for (auto const& m : s.sinceMark())
        if (m.type == type) body = m.body;
    return body;
}

Variable* bytes(std::string const& b) {
    return Variable::new_bytes_COPY(reinterpret_cast<unsigned char const*>(b.data()), b.size());
}

void table(SqlSession& s) {
    s.exec(L"CREATE TABLE t (k INTEGER PRIMARY KEY, v VARCHAR(20))");
    s.exec(L"INSERT INTO t VALUES (?, ?)", {I(1), S(L"one")});
    s.exec(L"INSERT INTO t VALUES (?, ?)", {I(2), S(L"two")});
    s.mark();
}

} // namespace

TEST(SqlParameterBlock, TheServerReceivesTheBlockByteForByte) {
    struct Case {
        const char* what;
        std::function<long long(SqlSession&)> run;
        std::string type;
        Bytes body;
        long long count;
        std::vector<std::string> after;  // SELECT k, v FROM t ORDER BY k afterwards
    } const cases[] = {
        {"a default, a placeholder and a literal, in text order",
         [](SqlSession& s) { return s.exec(L"UPDATE t SET v = NULL WHERE k = ? OR v = 'two'", {I(1)}); }, "PU",
         nullItem() + integer(0) + ints({1, 3}) + undefinedItem() + integer(1) + text("two"), 2,
         {"[INTEGER 1, NONE]", "[INTEGER 2, NONE]"}},
        {"values as a flat list", [](SqlSession& s) { return s.exec(L"UPDATE t SET v = ? WHERE k = ?", {S(L"uno"), I(1)}); },
         "PU", nullItem() + integer(0) + ints({1, 2}) + text("uno") + integer(1), 1,
         {"[INTEGER 1, CCHARS uno]", "[INTEGER 2, CCHARS two]"}},
        {"by name, in another order than the text's",
         [](SqlSession& s) { return s.named(L"UPDATE t SET v = :v WHERE k = :k", {{S(L"k"), I(2)}, {S(L"v"), S(L"dos")}}); },
         "PU", nullItem() + integer(0) + ints({1, 2}) + text("dos") + integer(2), 1,
         {"[INTEGER 1, CCHARS one]", "[INTEGER 2, CCHARS dos]"}},
        {"an empty text is the empty string, not NULL",
         [](SqlSession& s) { return s.direct(L"UPDATE t SET v = ? WHERE k = ?", {S(L""), I(1)}); }, "DU",
         Bytes{}, 1, {"[INTEGER 1, WCHARS ]", "[INTEGER 2, CCHARS two]"}},
        {"a query's block, its time-out and the closing zero",
         [](SqlSession& s) { return s.exec(L"SELECT k, v FROM t WHERE k = ? OR v = 'two'", {I(1)}); }, "PQ",
         ints({1, 2, 1}) + text("two") + ints({0, 0}), -1, {"[INTEGER 1, CCHARS one]", "[INTEGER 2, CCHARS two]"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        SqlSession s;
        table(s);
        try {
            EXPECT_EQ(c.run(s), c.count);
        } catch (karvo::CoreException const& e) {
            ADD_FAILURE() << failure(e);
            continue;
        }
        Bytes body = lastBody(s, c.type);
        if (c.type == "DU") {
            // After the text and its descriptions: the block, the empty text as 03 01 00.
            const Bytes tail = nullItem() + integer(0) + ints({1, 2}) + sqlEmpty() + integer(1);
            ASSERT_GE(body.size(), tail.size());
            EXPECT_EQ(coretest::show(Bytes(body.end() - static_cast<long>(tail.size()), body.end())), coretest::show(tail));
        } else {
            EXPECT_EQ(coretest::show(body), coretest::show(c.body));
        }
        s.exec(L"SELECT k, v FROM t ORDER BY k");
        EXPECT_EQ(s.rows(), c.after);
    }
}

TEST(SqlParameterBlock, ValuesOfTheWrongShapeAreRefusedBeforeAnythingIsSent) {
    const std::wstring two = L"UPDATE t SET v = ? WHERE k = ?";
    const std::wstring named = L"UPDATE t SET v = :v WHERE k = :k";
    struct Case {
        const char* what;
        std::function<void(SqlSession&)> run;
        std::string error;
    } const cases[] = {
        {"too few values", [&](SqlSession& s) { s.exec(two, {S(L"x")}); }, "1014 Incorrect number of parameters"},
        // A row of values is a batch's form; a single statement takes its values flat.
        {"the values as one row", [&](SqlSession& s) { s.exec(two, {A({S(L"x"), I(1)})}); },
         "1014 Unsupported argument type"},
        {"no values, directly", [&](SqlSession& s) { s.direct(two, {}); }, "1014 Incorrect number of parameters"},
        {"too many values", [&](SqlSession& s) { s.exec(two, {S(L"x"), I(1), I(2)}); },
         "1014 Incorrect number of parameters"},
        {"a name the dictionary lacks",
         [&](SqlSession& s) { s.named(named, {{S(L"v"), S(L"x")}, {S(L"key"), I(1)}}); },
         "1014 'k' not found in the list of parameters"},
        {"a name the dictionary lacks, a query",
         [&](SqlSession& s) { s.named(L"SELECT k FROM t WHERE k = :k", {{S(L"kk"), I(1)}}, true); },
         "1014 'k' not found in the list of parameters"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        SqlSession s;
        table(s);
        karvo::CoreException e = vorn_test::thrown([&] { c.run(s); });
        EXPECT_EQ(failure(e), c.error);
        EXPECT_EQ(s.typesSinceMark(), std::vector<std::string>{});
        // Nothing changed, and the cursor goes on.
        s.exec(L"SELECT k, v FROM t ORDER BY k");
        EXPECT_EQ(s.rows(), (std::vector<std::string>{"[INTEGER 1, CCHARS one]", "[INTEGER 2, CCHARS two]"}));
    }
}

TEST(SqlRowValues, EachTypeReadBackFromARealTable) {
    const std::wstring create =
        L"CREATE TABLE r (k INTEGER PRIMARY KEY, i INTEGER, d DOUBLE, n NUMERIC(12,3), s VARCHAR(40), "
        L"b VARBINARY(10), day DATE, tm TIME, ts TIMESTAMP, px POSIXTIME)";
    const std::wstring insert = L"INSERT INTO r VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    const std::wstring text = L"a\U0001F600z\u00e9";  // a character above U+FFFF, one of Latin-1
    // Results read through the ordinary row index and through the fast-select one.
    for (std::wstring features : {L"", L"1"}) {
        SCOPED_TRACE(vorn_test::narrow(L"feature options '" + features + L"'"));
        SqlSession s({}, features);
        s.exec(create);
        EXPECT_EQ(s.exec(insert, {I(1), I(-9007199254740993LL), Dbl(2.5), Dec(123456, -3), S(text),
                                  bytes(std::string("\x00\xff\x01", 3)), S(L"2024-02-29"), S(L"23:59:58"),
                                  S(L"2024-02-29 12:00:00"), S(L"1969-12-31 23:59:59.5")}),
                  1);
        EXPECT_EQ(s.exec(insert, {I(2), I(0), Dbl(-0.125), Dec(-5, 0), S(L""), bytes(""), I(47117), Dbl(0.5),
                                  S(L"1970-01-01 00:00:00"), I(1152921504606846976LL)}),
                  1);
        EXPECT_EQ(s.exec(insert, {I(3), None(), None(), None(), None(), None(), None(), None(), None(), None()}), 1);
        s.exec(L"SELECT i, d, n, s, b, day, tm, ts, px FROM r ORDER BY k");
        auto values = SqlSession::rowValues(*s.cursor);
        std::vector<std::string> rows;
        for (Value const& v : values) rows.push_back(describe(v.get()));
        EXPECT_EQ(rows,
                  (std::vector<std::string>{
                      "[INTEGER -9007199254740993, DOUBLE 2.5, DECIMAL 123456e-3, WCHARS a??z?, BYTES 00 FF 01, "
                      "DATE_OBJ 2024-2-29 0:0:0 +0ns, TIME_OBJ 0-0-0 23:59:58 +0ns, DATETIME_STR 2024-02-29 12:00:00, "
                      "DATETIME_OBJ 1969-12-31 23:59:59 +500000000ns]",
                      // Empty texts and bytes stay empty, not NULL.
                      "[INTEGER 0, DOUBLE -0.125, DECIMAL -5000e-3, WCHARS , BYTES , DATE_OBJ 1970-1-1 0:0:0 +0ns, "
                      "TIME_OBJ 0-0-0 0:0:0 +500000000ns, DATETIME_STR 1970-01-01 00:00:00, "
                      "DATETIME_OBJ 1970-1-1 0:0:0 +0ns]",
                      "[NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE]",
                  }));
        // The character above U+FFFF comes back whole, as its UTF-16 pair (wide text from the
        // list holds one UTF-16 unit per element).
        ASSERT_EQ(values.size(), 3u);
        EXPECT_EQ(vorn_test::wideText(values[0]->items()[3]), std::wstring(L"a\xD83D\xDE00z\xE9"));
    }
}

TEST(SqlDateTimeParameters, ConvertedAsTheServerDeclaresThemOrJudgedByTheServer) {
    struct Case {
        const char* what;
        const wchar_t* column;  // the type of the one column of the table
        std::function<Variable*()> value;
        Bytes item;           // the parameter's item on the wire (none when refused before sending)
        std::string outcome;  // the value read back, "SQL code text" or the client's "CODE details"
    } const cases[] = {
        {"a date text becomes its day number", L"DATE", [] { return S(L"2024-01-15"); }, integer(66854),
         "DATE_OBJ 2024-1-15 0:0:0 +0ns"},
        {"a day number goes as it is", L"DATE", [] { return I(47117); }, integer(47117), "DATE_OBJ 1970-1-1 0:0:0 +0ns"},
        // Format and range errors are the server's to judge: the value goes unconverted.
        {"a date with slashes", L"DATE", [] { return S(L"2024/01/15"); }, wide(L"2024/01/15"),
         "SQL 146 Invalid DATE value: '2024/01/15'"},
        {"a day after 9999-12-31", L"DATE", [] { return I(2980014); }, integer(2980014),
         "SQL 146 Invalid DATE value: 2980014"},
        {"letters around a hyphen", L"DATE", [] { return S(L"ab-cd"); }, wide(L"ab-cd"),
         "SQL 146 Invalid DATE value: 'ab-cd'"},
        // U+0131 would narrow to '1': the text is no date, and the server sees it as it is.
        {"a character beyond Latin-1 in a date", L"DATE", [] { return S(L"2024-0\u0131-15"); },
         wide(L"2024-0\u0131-15"), "SQL 146 Invalid DATE value: '2024-0?-15'"},
        {"a day number beyond 32 bits", L"DATE", [] { return S(L"2147483648"); }, {}, "1014 Out of range"},
        {"a time text becomes seconds", L"TIME", [] { return S(L"12:34:56"); }, item(Dec(45296, 0)),
         "TIME_OBJ 0-0-0 12:34:56 +0ns"},
        {"a double of seconds becomes a decimal", L"TIME", [] { return Dbl(1.5); }, item(Dec(15, -1)),
         "TIME_OBJ 0-0-0 0:0:1 +500000000ns"},
        {"a day's seconds", L"TIME", [] { return I(86400); }, integer(86400), "SQL 147 Invalid TIME value: 86400"},
        {"an hour too many", L"TIME", [] { return S(L"25:00:00"); }, wide(L"25:00:00"),
         "SQL 147 Invalid TIME value: '25:00:00'"},
        {"a time that is no number", L"TIME", [] { return S(L"noon"); }, {}, "1014 Invalid argument"},
        {"a timestamp text becomes the encoded instant", L"POSIXTIME", [] { return S(L"1970-01-01 00:00:00"); },
         integer(1152921504606846976LL), "DATETIME_OBJ 1970-1-1 0:0:0 +0ns"},
        {"an encoded instant goes as it is", L"POSIXTIME", [] { return I(1152921504606846976LL + 1500000); },
         integer(1152921504606846976LL + 1500000), "DATETIME_OBJ 1970-1-1 0:0:1 +500000000ns"},
        {"a number that stands for no instant", L"POSIXTIME", [] { return I(0); }, integer(0),
         "SQL 148 Invalid POSIXTIME value: 0"},
        {"a thirteenth month", L"POSIXTIME", [] { return S(L"1970-13-01"); }, wide(L"1970-13-01"),
         "SQL 148 Invalid POSIXTIME value: '1970-13-01'"},
        {"a timestamp too long to read", L"POSIXTIME", [] { return S(vorn_test::widen("1970-01-01" + std::string(90, ' '))); },
         {}, "1014 Input string is too long for POSIXTIME type"},
    };
    SqlSession s;
    const std::pair<const wchar_t*, const wchar_t*> types[] = {
        {L"DATE", L"2024-01-15"}, {L"TIME", L"12:00:00"}, {L"POSIXTIME", L"1970-01-01 00:00:00"}};
    for (auto const& [type, sample] : types) {
        const std::wstring table = std::wstring(L"d") + type;
        s.exec(L"CREATE TABLE " + table + L" (c " + type + L")");
        // A direct request that the server has not described yet knows no parameter types: its
        // text goes as it is, for the server to read. After it the statement runs prepared,
        // its parameter described.
        s.mark();
        EXPECT_EQ(s.direct(L"INSERT INTO " + table + L" (c) VALUES (?)", {S(sample)}), 1);
        auto sent = s.sinceMark();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.front().type, "DU");
        const Bytes given = wide(sample);
        ASSERT_GE(sent.front().body.size(), given.size());
        EXPECT_TRUE(std::equal(given.rbegin(), given.rend(), sent.front().body.rbegin()));
        s.direct(L"DELETE FROM " + table);
    }
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring table = std::wstring(L"d") + c.column;
        s.mark();
        std::string outcome;
        try {
            EXPECT_EQ(s.direct(L"INSERT INTO " + table + L" (c) VALUES (?)", {c.value()}), 1);
        } catch (karvo::SQLException const& e) {
            outcome = "SQL " + std::to_string(e.getSqlCode()) + " " + vorn_test::narrow(vorn_test::details(e));
        } catch (karvo::CoreException const& e) {
            outcome = failure(e);
        }
        auto sent = s.sinceMark();
        if (c.item.empty()) {
            EXPECT_TRUE(sent.empty()) << sent.front().type;
        } else {
            ASSERT_FALSE(sent.empty());
            const Bytes tail = nullItem() + integer(0) + ints({1, 1}) + c.item;
            Bytes const& body = sent.front().body;
            ASSERT_GE(body.size(), tail.size());
            EXPECT_EQ(coretest::show(Bytes(body.end() - static_cast<long>(tail.size()), body.end())), coretest::show(tail));
        }
        if (outcome.empty()) {
            s.direct(L"SELECT c FROM " + table);
            auto rows = s.rows();
            ASSERT_EQ(rows.size(), 1u);
            outcome = rows[0].substr(1, rows[0].size() - 2);
            s.direct(L"DELETE FROM " + table);
        }
        EXPECT_EQ(outcome, c.outcome);
    }
}
