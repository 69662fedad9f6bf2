// Procedure results over many buffers on the test server: rows fetched with "SF" and "MD", rows
// cut between buffers (read directly, or read ahead for another cursor's request), a failed
// procedure fetch, and a new call in the middle of a result.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "SqlTestSupport.h"

using namespace sql_test;

namespace {

using Row = cursor_test::Row;

const std::vector<std::string> PER_BUFFER_2 = {"--sql-rows-per-buffer", "2"};
const std::vector<std::string> CUT_PER_BUFFER_1 = {"--sql-rows-per-buffer", "1", "--sql-proc-cut"};
const std::vector<std::string> CUT_PER_BUFFER_3 = {"--sql-rows-per-buffer", "3", "--sql-proc-cut"};

Value call(karvo::Cursor* c, std::wstring const& text, std::vector<Variable*> const& values) {
    Variable* list = Variable::new_array(values.size());
    for (size_t i = 0; i < values.size(); ++i) list->set_array_item(i, values[i]);
    Value args(A({S(text), list}));
    return Value(c->callproc(args.get()));
}

std::string seriesRow(long long n) {
    return "[INTEGER " + std::to_string(n) + ", INTEGER " + std::to_string(n * n) + ", CCHARS row " +
           std::to_string(n) + "]";
}

std::vector<std::string> series(long long from, long long to) {
    std::vector<std::string> out;
    for (long long n = from; n <= to; ++n) out.push_back(seriesRow(n));
    return out;
}

// The next row through fetchone, as the description of its values; "" for no row.
std::string next(karvo::Cursor& c) {
    Row row(c.fetchone());
    if (row.row == nullptr) return "";
    return describe(Value(row->getValues()).get());
}

// fetchone to the end; between two rows `between` runs (another cursor's request).
std::vector<std::string> rest(karvo::Cursor& c, std::function<void()> const& between = nullptr) {
    std::vector<std::string> out;
    for (std::string r = next(c); !r.empty(); r = next(c)) {
        out.push_back(r);
        if (between) between();
    }
    return out;
}

size_t countOf(std::vector<std::string> const& types, std::string const& type) {
    size_t n = 0;
    for (auto const& t : types) n += t == type;
    return n;
}

} // namespace

TEST(ProcedureFetch, RowsOverManyBuffersComeOnceInOrder) {
    struct Road {
        const char* what;
        std::function<void(SqlSession&)> open; // leaves the cursor at the start of the rows
        std::string fetch;                     // the fetch request of the result
    };
    const Road roads[] = {
        {"callproc", [](SqlSession& s) { call(s.cursor, L"CALL Sample.Series(?, ?)", {I(9), I(1)}); }, "SF"},
        {"execute of CALL", [](SqlSession& s) { s.exec(L"CALL Sample.Series(?, ?)", {I(9), I(1)}); }, "SF"},
        {"directExecute of CALL", [](SqlSession& s) { s.direct(L"CALL Sample.Series(?, ?)", {I(9), I(1)}); }, "SF"},
        {"the first of several results",
         [](SqlSession& s) { EXPECT_EQ(describe(call(s.cursor, L"CALL Sample.MixedCount(?)", {I(9)}).get()), "BOOL true"); },
         "MD"},
        {"a later result, through nextset",
         [](SqlSession& s) {
             EXPECT_EQ(describe(call(s.cursor, L"CALL Sample.Mixed(?)", {I(9)}).get()), "BOOL false");
             EXPECT_EQ(describe(Value(s.cursor->nextset()).get()), "BOOL true");
         },
         "MD"},
    };
    const std::vector<std::string>* servers[] = {&PER_BUFFER_2, &CUT_PER_BUFFER_1, &CUT_PER_BUFFER_3};
    for (auto const* options : servers) {
        for (auto const& road : roads) try {
            SCOPED_TRACE(std::string(road.what) + ", " + (*options)[1] + " per buffer" +
                         (options->size() > 2 ? ", cut" : ""));
            SqlSession s(*options);
            road.open(s);
            EXPECT_EQ(rest(*s.cursor), series(1, 9));
            // After the end: nothing more, nothing sent.
            EXPECT_EQ(next(*s.cursor), "");
            auto types = s.typesSinceMark();
            EXPECT_GE(countOf(types, road.fetch), 2u);
            EXPECT_EQ(countOf(types, "FD") + countOf(types, road.fetch == "SF" ? "MD" : "SF"), 0u);
            EXPECT_EQ(countOf(types, "OE"), 0u);
            // The connection is in step.
            EXPECT_EQ(describe(call(s.cursor, L"CALL Sample.Divide(?, ?, ?, ?)", {I(7), I(2), None(), None()}).get()),
                      "[INTEGER 7, INTEGER 2, INTEGER 3, INTEGER 1]");
        } catch (karvo::CoreException const& e) { ADD_FAILURE() << vorn_test::narrow(e.wwhat()); }
    }
}

TEST(ProcedureFetch, AResultSetOutputOverManyBuffersIsWhole) {
    for (auto const* options : {&PER_BUFFER_2, &CUT_PER_BUFFER_1}) try {
        SqlSession s(*options);
        Value result = call(s.cursor, L"CALL Sample.Cursor(?, ?)", {I(7), None()});
        std::string rows;
        for (std::string const& r : series(1, 7)) rows += (rows.empty() ? "" : ", ") + r;
        EXPECT_EQ(describe(result.get()), "[INTEGER 7, [" + rows + "]]") << (*options)[1];
    } catch (karvo::CoreException const& e) { ADD_FAILURE() << (*options)[1] << ": " << vorn_test::narrow(e.wwhat()); }
}

TEST(ProcedureFetch, ACutRowReadAheadForAnotherCursorIsJoined) {
    // Between two rows the other cursor runs a query: the procedure's fetch reply in flight is
    // read before it and kept for the procedure cursor, whose cut row goes on in it.
    for (bool several : {false, true}) try {
        SCOPED_TRACE(several ? "several results" : "one result");
        SqlSession s(CUT_PER_BUFFER_1);
        s.exec(L"CREATE TABLE t (k INTEGER)");
        s.exec(L"INSERT INTO t VALUES (42)");
        karvo::Cursor* other = s.newCursor();
        if (several) call(s.cursor, L"CALL Sample.MixedCount(?)", {I(6)});
        else call(s.cursor, L"CALL Sample.Series(?, ?)", {I(6), I(1)});
        size_t readAhead = 0;
        std::vector<std::string> rows = rest(*s.cursor, [&] {
            s.exec(L"SELECT k FROM t", {}, other);
            readAhead += s.connection->parkedReplies.size();
            EXPECT_EQ(SqlSession::rows(*other), std::vector<std::string>{"[INTEGER 42]"});
        });
        EXPECT_EQ(rows, series(1, 6));
        EXPECT_GE(readAhead, 2u);
        EXPECT_TRUE(s.connection->parkedReplies.empty());
        if (several) {
            EXPECT_EQ(describe(Value(s.cursor->nextset()).get()), "NONE");
            EXPECT_EQ(Value(s.cursor->get_rowcount())->as_integer(), 6);
        }
    } catch (karvo::CoreException const& e) { ADD_FAILURE() << vorn_test::narrow(e.wwhat()); }
}

TEST(ProcedureFetch, AFailedProcedureFetchIsRaisedAndTheConnectionStaysInStep) {
    struct Case {
        const char* what;
        std::string fault;
        std::wstring call;
        bool readEarly; // another cursor's request reads the failed reply first
        std::string raised;
    } const cases[] = {
        {"SF read by its cursor", "error-reply=370@SF", L"CALL Sample.Series(?, ?)", false, "SQL 370 <FAULT> SF refused"},
        {"SF read early for another cursor", "error-reply=370@SF", L"CALL Sample.Series(?, ?)", true,
         "SQL 370 <FAULT> SF refused"},
        {"MD read by its cursor", "error-reply=370@MD", L"CALL Sample.MixedCount(?)", false,
         "SQL 370 <FAULT> MD refused"},
        // Not sent again: a new run would hand out the rows from the start.
        {"a 404 on SF", "error-reply=404@SF", L"CALL Sample.Series(?, ?)", false, "SQL 404 Unable to fetch more data"},
        {"a 404 on SF read early", "error-reply=404@SF", L"CALL Sample.Series(?, ?)", true,
         "SQL 404 Unable to fetch more data"},
    };
    for (auto const& c : cases) try {
        SCOPED_TRACE(c.what);
        std::vector<std::string> options = CUT_PER_BUFFER_1;
        options.insert(options.end(), {"--fault", c.fault});
        SqlSession s(options);
        karvo::Cursor* other = s.newCursor();
        s.exec(L"CREATE TABLE t (k INTEGER)", {}, other);
        if (c.call.find(L"Mixed") != std::wstring::npos) call(s.cursor, c.call, {I(5)});
        else call(s.cursor, c.call, {I(5), I(1)});
        // The first body holds row 1 whole and row 2 cut; row 2 needs the failing buffer.
        EXPECT_EQ(next(*s.cursor), seriesRow(1));
        if (c.readEarly) s.exec(L"SELECT k FROM t", {}, other);
        // The fetch in flight is written down before the mark: what follows it counts.
        ASSERT_TRUE(recordedSoon(s, c.fault.substr(c.fault.size() - 2), 1));
        s.mark();
        EXPECT_EQ(failureOf([&] { s.cursor->fetchone(); }), c.raised);
        EXPECT_EQ(failureOf([&] { s.cursor->fetchone(); }), c.raised);
        auto types = s.typesSinceMark();
        EXPECT_EQ(countOf(types, "OE"), c.raised.find("404") == std::string::npos ? 1u : 0u);
        EXPECT_EQ(countOf(types, "SF") + countOf(types, "MD") + countOf(types, "SQ") + countOf(types, "DS"), 0u);
        // A new call on the same cursor reads its rows whole.
        call(s.cursor, L"CALL Sample.Series(?, ?)", {I(4), I(3)});
        EXPECT_EQ(rest(*s.cursor), series(3, 6));
        EXPECT_EQ(s.exec(L"INSERT INTO t VALUES (1)", {}, other), 1);
    } catch (karvo::CoreException const& e) { ADD_FAILURE() << vorn_test::narrow(e.wwhat()); }
}

TEST(ProcedureFetch, ANewCallInTheMiddleOfAResultShowsNoOldRow) {
    struct Case {
        const char* what;
        bool readEarly; // the fetch reply in flight was read ahead before the new call
        bool execute;   // the new call goes through execute instead of callproc
    } const cases[] = {
        {"callproc again, a fetch in flight", false, false},
        {"callproc again, a reply read ahead", true, false},
        {"execute of CALL, a fetch in flight", false, true},
    };
    for (auto const& c : cases) try {
        SCOPED_TRACE(c.what);
        SqlSession s(CUT_PER_BUFFER_1);
        karvo::Cursor* other = s.newCursor();
        s.exec(L"CREATE TABLE t (k INTEGER)", {}, other);
        call(s.cursor, L"CALL Sample.Series(?, ?)", {I(8), I(1)});
        EXPECT_EQ(next(*s.cursor), seriesRow(1));
        EXPECT_EQ(next(*s.cursor), seriesRow(2));
        ASSERT_TRUE(s.cursor->fetchOutstanding());
        if (c.readEarly) {
            s.exec(L"SELECT k FROM t", {}, other);
            EXPECT_EQ(s.connection->parkedReplies.size(), 1u);
        }
        if (c.execute) s.exec(L"CALL Sample.Series(?, ?)", {I(5), I(100)});
        else call(s.cursor, L"CALL Sample.Series(?, ?)", {I(5), I(100)});
        EXPECT_TRUE(s.connection->parkedReplies.empty());
        EXPECT_EQ(rest(*s.cursor), series(100, 104));
        EXPECT_EQ(s.exec(L"INSERT INTO t VALUES (1)", {}, other), 1);
    } catch (karvo::CoreException const& e) { ADD_FAILURE() << vorn_test::narrow(e.wwhat()); }
}

TEST(ProcedureFetch, ScrollOverProcedureRows) {
    // callproc keeps no rows (forward only); execute of CALL keeps them as a query does.
    struct Case {
        const char* what;
        bool callproc;
        std::string back; // scroll(-1) after row 7
    } const cases[] = {
        {"callproc", true, "out of range"},
        {"execute of CALL", false, seriesRow(6)},
    };
    auto scroll = [](karvo::Cursor& c, long long v, const wchar_t* mode) {
        Value args(A({I(v), S(mode)}));
        Row row(c.scroll(args.get()));
        return row.row == nullptr ? std::string() : describe(Value(row->getValues()).get());
    };
    for (auto const& c : cases) try {
        SCOPED_TRACE(c.what);
        SqlSession s(CUT_PER_BUFFER_1);
        if (c.callproc) call(s.cursor, L"CALL Sample.Series(?, ?)", {I(9), I(1)});
        else s.exec(L"CALL Sample.Series(?, ?)", {I(9), I(1)});
        EXPECT_EQ(next(*s.cursor), seriesRow(1));
        EXPECT_EQ(scroll(*s.cursor, 2, L"relative"), seriesRow(3));
        EXPECT_EQ(next(*s.cursor), seriesRow(4));
        EXPECT_EQ(scroll(*s.cursor, 6, L"absolute"), seriesRow(6));
        EXPECT_EQ(next(*s.cursor), seriesRow(7));
        std::string back;
        EXPECT_EQ(failureOf([&] { back = scroll(*s.cursor, -1, L"relative"); }), c.callproc ? c.back : "none");
        if (!c.callproc) {
            EXPECT_EQ(back, c.back);
        }
        EXPECT_EQ(rest(*s.cursor), c.callproc ? series(8, 9) : series(7, 9));
    } catch (karvo::CoreException const& e) { ADD_FAILURE() << vorn_test::narrow(e.wwhat()); }
}

TEST(ProcedureFetch, TwoCursorsCallingOneProcedureNeverMixTheirRows) {
    // Only a procedure of one result runs under an id of its own so far.
    for (bool several : {false}) try {
        SCOPED_TRACE(several ? "several results" : "one result");
        SqlSession s(CUT_PER_BUFFER_1);
        karvo::Cursor* other = s.newCursor();
        const std::wstring text = several ? L"CALL Sample.MixedCount(?)" : L"CALL Sample.Series(?, ?)";
        auto open = [&](karvo::Cursor* c, long long n) {
            if (several) call(c, text, {I(n)});
            else call(c, text, {I(n), I(1)});
        };
        open(s.cursor, 5);
        EXPECT_EQ(next(*s.cursor), seriesRow(1));
        s.mark();
        // The same text, cached: the second call gets a statement id of its own.
        open(other, 3);
        EXPECT_NE(s.cursor->m_statementId, other->m_statementId);
        EXPECT_EQ(countOf(s.typesSinceMark(), "DS"), 1u);
        std::vector<std::string> mine{seriesRow(1)}, theirs;
        for (bool more = true; more;) {
            std::string a = next(*s.cursor), b = next(*other);
            if (!a.empty()) mine.push_back(a);
            if (!b.empty()) theirs.push_back(b);
            more = !a.empty() || !b.empty();
        }
        EXPECT_EQ(mine, series(1, 5));
        EXPECT_EQ(theirs, series(1, 3));
    } catch (karvo::CoreException const& e) { ADD_FAILURE() << vorn_test::narrow(e.wwhat()); }
}
