// Stored procedures end to end on the test server: callproc and execute of CALL statements with
// IN, OUT, INOUT and return values, literal arguments, bare names, result sets, result-set
// output values, several results walked with nextset, the re-send after a 404, lastrowid.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SqlTestSupport.h"

using namespace sql_test;

namespace {

// The optional keeps two calls apart: with no values the argument list holds the text alone, with
// an empty vector it holds the text and an empty list. The cases with literal arguments take the
// second way, since they hand over a vector that has no items.
Value call(karvo::Cursor* c, std::wstring const& text, std::optional<std::vector<Variable*>> values = std::nullopt) {
    Variable* array = nullptr;
    if (values) {
        array = Variable::new_array(values->size());
        for (size_t i = 0; i < values->size(); ++i) array->set_array_item(i, (*values)[i]);
    }
    Value args(array != nullptr ? A({S(text), array}) : A({S(text)}));
    return Value(c->callproc(args.get()));
}

std::string rowcount(karvo::Cursor* c) { return std::to_string(Value(c->get_rowcount())->as_integer()); }

} // namespace

// The returned list has one entry for each placeholder, with outputs in their places: 17 divided
// by 5 fills the two None entries with 3 and 2. Literals in the text get no entry, so Divide(17,
// 5, ?, ?) gives back just [3, 2]. A return value comes first, even where the text has no "? ="
// for it.
TEST(Procedures, CallprocReturnsTheParametersWithTheirOutputs) {
    struct Case {
        const char* what;
        std::wstring text;
        std::vector<Variable*> values;
        std::string result;
        // Request types in the order they were sent. The whole list is compared, so one extra or
        // missing round trip fails the case even if the values are right.
        std::vector<std::string> types;
    };
    const Case cases[] = {
        {"IN and OUT", L"CALL Sample.Divide(?, ?, ?, ?)", {I(17), I(5), None(), None()},
         "[INTEGER 17, INTEGER 5, INTEGER 3, INTEGER 2]", {"SP", "SU"}},
        {"INOUT", L"CALL Sample.Increment(?, ?)", {I(5), I(3)}, "[INTEGER 8, INTEGER 3]", {"SP", "SU"}},
        {"return value in the text", L"? = CALL Sample.Greeting(?)", {S(L"Ann")},
         "[CCHARS Hello, Ann, CCHARS Ann]", {"SP", "SU"}},
        {"return value the client adds", L"CALL Sample.Greeting(?)", {S(L"Bo")}, "[CCHARS Hello, Bo, CCHARS Bo]",
         {"SP", "SU"}},
        {"literal arguments before the outputs", L"CALL Sample.Divide(17, 5, ?, ?)", {},
         "[INTEGER 3, INTEGER 2]", {"SP", "SU"}},
        {"a literal between placeholders", L"CALL Sample.Divide(?, 4, ?, ?)", {I(9), None(), None()},
         "[INTEGER 9, INTEGER 2, INTEGER 1]", {"SP", "SU"}},
        {"a bare name with values", L"Sample.Divide", {I(9), I(4), None(), None()},
         "[INTEGER 9, INTEGER 4, INTEGER 2, INTEGER 1]", {"SP", "SU"}},
        {"a result set", L"CALL Sample.Series(?, ?)", {I(3), I(1)}, "[INTEGER 3, INTEGER 1]", {"SP", "SQ"}},
        {"a result-set output value", L"CALL Sample.Cursor(?, ?)", {I(2), None()},
         "[INTEGER 2, [[INTEGER 1, INTEGER 1, CCHARS row 1], [INTEGER 2, INTEGER 4, CCHARS row 2]]]",
         {"SP", "SU", "FR"}},
    };
    for (auto const& c : cases) try {
        // A session for each case keeps the lists independent: a text prepared earlier on the same
        // connection can skip "SP", as the lastrowid test shows.
        SqlSession s;
        Value result = call(s.cursor, c.text, c.values);
        EXPECT_EQ(describe(result.get()), c.result) << c.what;
        // The types are taken before any row is fetched, so the "FR" of the result-set output
        // belongs to callproc itself, which reads that output to its end before it returns.
        EXPECT_EQ(s.typesSinceMark(), c.types) << c.what;
    } catch (karvo::CoreException const& e) { ADD_FAILURE() << c.what << ": " << vorn_test::narrow(e.wwhat()); }
}

// The second argument is the first n and the first argument is the number of rows: (3, 10) gives n
// = 10, 11, 12, each with its square.
TEST(Procedures, ProcedureRowsAreReadFromTheResult) {
    SqlSession s;
    Value result = call(s.cursor, L"CALL Sample.Series(?, ?)", std::vector<Variable*>{I(3), I(10)});
    EXPECT_EQ(s.rows(), (std::vector<std::string>{"[INTEGER 10, INTEGER 100, CCHARS row 10]",
                                                  "[INTEGER 11, INTEGER 121, CCHARS row 11]",
                                                  "[INTEGER 12, INTEGER 144, CCHARS row 12]"}));
    // The count stays -1 even after the three rows have been read.
    EXPECT_EQ(rowcount(s.cursor), "-1");
}

TEST(Procedures, ExecuteAndDirectExecuteRunCallStatements) {
    struct Case {
        const char* what;
        std::wstring text;
        std::vector<Variable*> values;
        bool direct;
        // What run returns: 0 for a procedure that changes no row, 1 for the insert, -1 when the
        // call opened rows.
        long long count;
        std::vector<std::string> rows;
        // A direct call replaces the "SP" and execute pair with one "DS". With several results an
        // "MS" follows in both ways, so the direct case still takes two requests.
        std::vector<std::string> types;
    };
    const std::vector<std::string> series = {"[INTEGER 1, INTEGER 1, CCHARS row 1]", "[INTEGER 2, INTEGER 4, CCHARS row 2]"};
    const Case cases[] = {
        {"update procedure", L"CALL Sample.Divide(?, ?, ?, ?)", {I(7), I(2), None(), None()}, false, 0, {}, {"SP", "SU"}},
        {"update procedure, direct", L"CALL Sample.Divide(?, ?, ?, ?)", {I(7), I(2), None(), None()}, true, 0, {}, {"DS"}},
        {"a real insert", L"CALL Sample.Log(?)", {S(L"hello")}, false, 1, {}, {"SP", "SU"}},
        {"rows", L"CALL Sample.Series(?, ?)", {I(2), I(1)}, false, -1, series, {"SP", "SQ"}},
        {"rows, direct", L"CALL Sample.Series(?, ?)", {I(2), I(1)}, true, -1, series, {"DS"}},
        {"literal arguments", L"CALL Sample.Series(2, 1)", {}, false, -1, series, {"SP", "SQ"}},
        {"several results, the first rows", L"CALL Sample.MixedCount(?)", {I(2)}, false, -1, series, {"SP", "MS"}},
        {"several results, direct", L"CALL Sample.MixedCount(?)", {I(2)}, true, -1, series, {"DS", "MS"}},
    };
    for (auto const& c : cases) try {
        SqlSession s;
        EXPECT_EQ(s.run(c.text, c.values, c.direct), c.count) << c.what;
        // The rows are read before the types are taken. A fetch request would therefore show in
        // the list, and its absence proves that both rows came with the first replies. Cases
        // without a result set must give an empty list here and send nothing for it.
        EXPECT_EQ(s.rows(), c.rows) << c.what;
        EXPECT_EQ(s.typesSinceMark(), c.types) << c.what;
    } catch (karvo::CoreException const& e) { ADD_FAILURE() << c.what << ": " << vorn_test::narrow(e.wwhat()); }
}

TEST(Procedures, SeveralResultsAreWalkedWithNextset) {
    SqlSession s;
    // Nothing opened yet: no request.
    EXPECT_EQ(describe(Value(s.cursor->nextset()).get()), "NONE");
    // Taking the types also moves the mark, so the next check covers just what was sent after this
    // one.
    EXPECT_TRUE(s.typesSinceMark().empty());

    // An update count of 5, then a result set, then the end.
    Value first = call(s.cursor, L"CALL Sample.Mixed(?)", std::vector<Variable*>{I(2)});
    // A procedure of several results returns a boolean instead of the parameter list: false when
    // the first result is an update count, true when it is a set of rows.
    EXPECT_EQ(describe(first.get()), "BOOL false");
    EXPECT_EQ(rowcount(s.cursor), "5");
    EXPECT_EQ(describe(Value(s.cursor->nextset()).get()), "BOOL true");
    EXPECT_EQ(s.rows(), (std::vector<std::string>{"[INTEGER 1, INTEGER 1, CCHARS row 1]",
                                                  "[INTEGER 2, INTEGER 4, CCHARS row 2]"}));
    // nextset has three answers: true for a result with rows, false for a count, NONE for the end.
    // At the end the count also goes back to -1, so the 5 of the first result does not linger.
    EXPECT_EQ(describe(Value(s.cursor->nextset()).get()), "NONE");
    EXPECT_EQ(rowcount(s.cursor), "-1");
    EXPECT_TRUE(s.cursor->m_noMoreResults);
    EXPECT_EQ(s.typesSinceMark(), (std::vector<std::string>{"SP", "MS", "MD", "MR", "MR"}));
    // Asking again past the end is allowed: the answer is NONE once more, and no request goes out
    // for it.
    EXPECT_EQ(describe(Value(s.cursor->nextset()).get()), "NONE");
    EXPECT_TRUE(s.typesSinceMark().empty());

    // A statement that is no procedure call has no further results.
    s.exec(L"CREATE TABLE t (k INTEGER)");
    // CREATE TABLE sent requests of its own; the mark leaves them out, so the empty list speaks
    // for nextset alone.
    s.mark();
    EXPECT_EQ(describe(Value(s.cursor->nextset()).get()), "NONE");
    EXPECT_TRUE(s.typesSinceMark().empty());
}

// A reply still under way belongs to the old result. If it were left unread, the next statement
// would take it for its own answer, so both ways of letting go are followed by further statements
// on the same connection.
TEST(Procedures, ReexecuteOrCloseInTheMiddleOfSeveralResultsLeavesTheConnectionInStep) {
    for (bool close : {false, true}) try {
        // One row per buffer: a fetch is in flight when the cursor lets go.
        SqlSession s({"--sql-rows-per-buffer", "1"});
        Value first = call(s.cursor, L"CALL Sample.MixedCount(?)", std::vector<Variable*>{I(5)});
        EXPECT_EQ(describe(first.get()), "BOOL true");
        // Without a fetch in flight the rest would pass without trying anything, so the test stops
        // here.
        ASSERT_TRUE(s.cursor->fetchOutstanding());
        if (close) {
            s.cursor->close();
            // The closed cursor is done; a second cursor on the same connection shows whether a
            // stale reply was left behind.
            karvo::Cursor* other = s.newCursor();
            EXPECT_EQ(s.exec(L"CREATE TABLE t (k INTEGER)", {}, other), 0);
            continue;
        }
        EXPECT_EQ(s.exec(L"CREATE TABLE t (k INTEGER)"), 0);
        // The new statement has no rows, and the row of the old result must not stay reachable
        // through the cursor.
        EXPECT_EQ(s.cursor->get_rsRow(), nullptr);
        EXPECT_EQ(s.exec(L"INSERT INTO t VALUES (?)", {I(4)}), 1);
        EXPECT_EQ(s.exec(L"SELECT k FROM t"), -1);
        EXPECT_EQ(s.rows(), std::vector<std::string>{"[INTEGER 4]"});
    } catch (karvo::CoreException const& e) { ADD_FAILURE() << close << ": " << vorn_test::narrow(e.wwhat()); }
}

// The caller sees no error: 7 divided by 2 still gives 3 and 1. The list shows that the second try
// is a single "DS", with no new "SP".
TEST(Procedures, AForgottenStatementGoesAgainAsADirectProcedureCall) {
    SqlSession s({"--sql-forget", "once"});
    Value result = call(s.cursor, L"CALL Sample.Divide(?, ?, ?, ?)", std::vector<Variable*>{I(7), I(2), None(), None()});
    EXPECT_EQ(describe(result.get()), "[INTEGER 7, INTEGER 2, INTEGER 3, INTEGER 1]");
    EXPECT_EQ(s.typesSinceMark(), (std::vector<std::string>{"SP", "SU", "DS"}));
}

TEST(Procedures, LastRowIdAfterAnInsert) {
    SqlSession s;
    // The inserts leave k out, so the server numbers the rows 1, 2, 3, and these are the ids
    // expected below.
    s.exec(L"CREATE TABLE t (k INTEGER PRIMARY KEY, v VARCHAR(20))");
    s.exec(L"INSERT INTO t (v) VALUES (?)", {S(L"a")});
    s.exec(L"INSERT INTO t (v) VALUES (?)", {S(L"b")});
    s.mark();
    const std::wstring lastrowid = L"? = CALL %SYSTEM.SQL_GetROWID()";
    EXPECT_EQ(describe(call(s.cursor, lastrowid).get()), "[INTEGER 2]");
    s.exec(L"INSERT INTO t (v) VALUES (?)", {S(L"c")});
    // Set after the insert, so the list below holds the second lastrowid call alone.
    s.mark();
    EXPECT_EQ(describe(call(s.cursor, lastrowid).get()), "[INTEGER 3]");
    // Neither preparsed nor prepared again.
    EXPECT_EQ(s.typesSinceMark(), std::vector<std::string>{"SU"});
}

TEST(Procedures, RefusedCallsSendNothing) {
    struct Case {
        const char* what;
        // A function rather than a text and values, because two of the cases need argument lists
        // that the call helper cannot build: a number in place of the list, and a number in place
        // of the text.
        std::function<Value(karvo::Cursor*)> run;
        std::string failure;
    };
    const Case cases[] = {
        {"a bare name that is no identifier",
         [](karvo::Cursor* c) { return call(c, L"Sample.Divide; DROP TABLE t", std::vector<Variable*>{I(1)}); },
         "1014 Invalid procedure name: Sample.Divide; DROP TABLE t"},
        {"parameters neither list nor dictionary",
         [](karvo::Cursor* c) {
             Value args(A({S(L"CALL Sample.Divide(?, ?, ?, ?)"), I(3)}));
             return Value(c->callproc(args.get()));
         },
         "1014 Provide parameters in a list format"},
        {"no text", [](karvo::Cursor* c) {
             Value args(A({I(3)}));
             return Value(c->callproc(args.get()));
         },
         "1014 Invalid SQL string type"},
    };
    for (auto const& c : cases) {
        SqlSession s;
        EXPECT_EQ(failure(vorn_test::thrown([&] { c.run(s.cursor); })), c.failure) << c.what;
        // The arguments are checked before the first request, so a refused call leaves the
        // connection untouched.
        EXPECT_TRUE(s.typesSinceMark().empty()) << c.what;
    }
}
