// Fetching results end to end against the test server, with its recorder: the next buffer
// asked for as soon as one arrives, several cursors on one connection, fetch replies with
// errors (read by their owner or early for another cursor), a connection cut mid-buffer, and
// results replaced or closed while buffers are still to come.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "SqlTestSupport.h"

using karvo::Cursor;
using namespace sql_test;

namespace fetch_test {

using Row = cursor_test::Row;

// Rows of two buffers each, so that a few rows make several buffers.
const std::vector<std::string> TWO_PER_BUFFER = {"--sql-rows-per-buffer", "2"};

// Table t of rows k = 1..n, v = "v<k>", made before the session's mark.
void fill(SqlSession& s, int n) {
    s.exec(L"CREATE TABLE t (k INTEGER PRIMARY KEY, v VARCHAR(20))");
    std::wstring insert = L"INSERT INTO t VALUES ";
    for (int k = 1; k <= n; ++k)
        insert += (k > 1 ? L", (" : L"(") + std::to_wstring(k) + L", 'v" + std::to_wstring(k) + L"')";
    s.exec(insert);
    s.mark();
}

const std::wstring ALL = L"SELECT k, v FROM t WHERE k > ? ORDER BY k";

// The k of a row (its first value); -1 for no row.
long long keyOf(karvo::ResultSetRow::DataRow* row) {
    if (row == nullptr) return -1;
    Value k((*row)[0]);
    return k->as_integer();
}
long long take(karvo::ResultSetRow::DataRow* row) {
    Row held(row);
    return keyOf(row);
}
long long next(Cursor& c) { return take(c.fetchone()); }

std::vector<long long> keys(int from, int to) {
    std::vector<long long> out;
    for (int k = from; k <= to; ++k) out.push_back(k);
    return out;
}

// The k of every row of an array of value arrays; {-2} for NONE.
std::vector<long long> keysOf(Variable* rows) {
    Value held(rows);
    if (rows->type == Variable::NONE) return {-2};
    std::vector<long long> out;
    for (unsigned long long i = 0; i < rows->size; ++i) out.push_back(rows->items()[i]->items()[0]->as_integer());
    return out;
}

size_t countOf(std::vector<std::string> const& types, std::string const& type) {
    size_t n = 0;
    for (auto const& t : types) n += t == type;
    return n;
}

} // namespace fetch_test

using namespace fetch_test;

// Rows come as plain rows or, with the fast-select feature, as one item per row.
struct Form {
    const char* what;
    std::wstring features;
    long long feature;
};
const Form FORMS[] = {{"plain rows", L"", 0}, {"fast-select rows", L"1", 1}};

TEST(SqlFetch, TheNextBufferIsAskedForAsSoonAsOneArrives) {
    for (Form const& form : FORMS) {
        SCOPED_TRACE(form.what);
        SqlSession s(TWO_PER_BUFFER, form.features);
        fill(s, 6);
        const size_t fetchesBefore = 0;
        s.exec(ALL, {I(0)});
        EXPECT_EQ(s.cursor->m_feature, form.feature);
        // Three buffers of two rows: the fetch of the second left with the first's header.
        EXPECT_TRUE(recordedSoon(s, "FD", fetchesBefore + 1));
        EXPECT_EQ(next(*s.cursor), 1);
        EXPECT_EQ(next(*s.cursor), 2);
        EXPECT_EQ(next(*s.cursor), 3);
        // Stepping to the second buffer asked for the third, before its last row is read.
        EXPECT_TRUE(recordedSoon(s, "FD", fetchesBefore + 2));
        EXPECT_EQ(next(*s.cursor), 4);
        EXPECT_EQ(next(*s.cursor), 5);
        EXPECT_EQ(next(*s.cursor), 6);
        EXPECT_EQ(next(*s.cursor), -1);
        EXPECT_EQ(next(*s.cursor), -1);
        EXPECT_EQ(s.typesSinceMark(), (std::vector<std::string>{"PP", "PQ", "FD", "FD"}));
        // Every row kept, in the buffer it came in.
        ASSERT_EQ(s.cursor->m_keptRows.size(), 6u);
        for (size_t n = 0; n < 6; ++n) EXPECT_EQ(s.cursor->m_keptRows[n].buffer, static_cast<int>(n / 2)) << n;

        // A result in one buffer (code 100 on the execution): no fetch at all, nothing after it.
        s.exec(L"SELECT k, v FROM t WHERE k < ? ORDER BY k", {I(3)});
        EXPECT_EQ(next(*s.cursor), 1);
        EXPECT_EQ(next(*s.cursor), 2);
        EXPECT_EQ(next(*s.cursor), -1);
        Value none(s.cursor->fetchall());
        EXPECT_EQ(none->type, Variable::NONE);
        EXPECT_EQ(s.typesSinceMark(), (std::vector<std::string>{"PP", "PQ"}));
    }
}

TEST(SqlFetch, CursorsOnOneConnectionNeverMixTheirRows) {
    struct Case {
        const char* what;
        std::wstring second; // the other cursor's statement
        long long from;      // its first k
    } const cases[] = {
        {"two statements", L"SELECT k, v FROM t WHERE k > ? AND k > 0 ORDER BY k", 4},
        {"the same statement text", ALL, 4},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        SqlSession s(TWO_PER_BUFFER);
        fill(s, 9);
        Cursor* a = s.cursor;
        Cursor* b = s.newCursor();
        s.exec(ALL, {I(0)}, a);
        s.exec(c.second, {I(c.from - 1)}, b);
        EXPECT_NE(a->m_statementId, b->m_statementId);
        std::vector<long long> gotA, gotB;
        for (int i = 0; i < 12; ++i) {
            // Unevenly: each cursor's early-read replies wait for it while the other reads on.
            if (i % 3 != 2) gotA.push_back(next(*a));
            else gotB.push_back(next(*b));
            if (i % 4 == 3) gotB.push_back(next(*b));
        }
        while (gotA.back() != -1) gotA.push_back(next(*a));
        while (gotB.back() != -1) gotB.push_back(next(*b));
        gotA.pop_back();
        gotB.pop_back();
        EXPECT_EQ(gotA, keys(1, 9));
        EXPECT_EQ(gotB, keys(static_cast<int>(c.from), 9));
        // A third run of the text once both results are read through takes the prepared one.
        s.mark();
        s.exec(ALL, {I(7)}, a);
        EXPECT_EQ(s.typesSinceMark()[0], "PQ");
    }
}

TEST(SqlFetch, AFailedFetchIsRaisedOnItsOwnCursor) {
    struct Case {
        const char* what;
        std::string fault;
        bool readEarly; // another cursor's request reads the reply first
        std::string raised;
        bool errorText; // the server's text fetched with "OE"
    } const cases[] = {
        {"an SQL error read by its cursor", "error-reply=5099@FD", false, "SQL 5099 <FAULT> FD refused", true},
        {"an SQL error read early for another cursor", "error-reply=5099@FD", true, "SQL 5099 <FAULT> FD refused",
         true},
        {"a 404 read by its cursor", "error-reply=404@FD", false,
         "SQL 404 Unable to fetch more data: query has been deleted.", false},
        {"a 404 read early for another cursor", "error-reply=404@FD", true,
         "SQL 404 Unable to fetch more data: query has been deleted.", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        SqlSession s({"--sql-rows-per-buffer", "2", "--fault", c.fault});
        fill(s, 5);
        Cursor* other = s.newCursor();
        s.exec(ALL, {I(0)});
        if (c.readEarly) {
            // The request of the other cursor reads the failed fetch reply first: its own
            // exchange goes on unharmed.
            s.exec(L"SELECT v FROM t WHERE k = ?", {I(5)}, other);
            Row row(other->fetchone());
            Value v((*row.row)[0]);
            EXPECT_EQ(describe(v), "CCHARS v5");
        }
        EXPECT_EQ(next(*s.cursor), 1);
        EXPECT_EQ(next(*s.cursor), 2);
        // The fetch in flight is written down before the mark: what follows it counts.
        ASSERT_TRUE(recordedSoon(s, "FD", 1));
        s.mark();
        EXPECT_EQ(failureOf([&] { s.cursor->fetchone(); }), c.raised);
        // Raised again on every later try, and nothing more asked of the server.
        EXPECT_EQ(failureOf([&] { s.cursor->fetchone(); }), c.raised);
        auto types = s.typesSinceMark();
        EXPECT_EQ(countOf(types, "OE"), c.errorText ? 1u : 0u);
        EXPECT_EQ(countOf(types, "FD") + countOf(types, "DQ") + countOf(types, "PQ"), 0u);
        // The rows read stay readable, and the connection is in step.
        Row first(s.cursor->scroll(Value(A({I(1), S(L"absolute")})).get()));
        EXPECT_EQ(keyOf(first.row), 1);
        s.exec(ALL, {I(3)}, other);
        EXPECT_EQ(next(*other), 4);
        s.exec(ALL, {I(0)});
        EXPECT_EQ(next(*s.cursor), 1);
    }
}

TEST(SqlFetch, AConnectionCutInsideABufferEndsTheFetchClearly) {
    SqlSession s({"--sql-rows-per-buffer", "2", "--fault", "close-during-reply=3@FD"});
    fill(s, 5);
    s.exec(ALL, {I(0)});
    EXPECT_EQ(next(*s.cursor), 1);
    EXPECT_EQ(next(*s.cursor), 2);
    std::string raised = failureOf([&] { s.cursor->fetchone(); });
    EXPECT_TRUE(raised.rfind("1007", 0) == 0 || raised.rfind("1008", 0) == 0) << raised;
    EXPECT_TRUE(s.connection->isClosed());
    EXPECT_EQ(failureOf([&] { s.cursor->fetchone(); }).substr(0, 4), "1012");
}

TEST(SqlFetch, ANewResultNeverShowsRowsOfTheOldOne) {
    struct Case {
        const char* what;
        bool readEarly; // another cursor's request read the pending fetch reply first
        bool close;     // the cursor closed instead of running again
    } const cases[] = {
        {"run again with a fetch in flight", false, false},
        {"run again with a reply read ahead", true, false},
        {"closed with a fetch in flight", false, true},
        {"closed with a reply read ahead", true, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        SqlSession s(TWO_PER_BUFFER);
        fill(s, 8);
        Cursor* other = s.newCursor();
        s.exec(ALL, {I(0)});
        Row kept(s.cursor->fetchone());
        EXPECT_EQ(keyOf(kept.row), 1);
        if (c.readEarly) {
            s.exec(L"SELECT v FROM t WHERE k = ?", {I(8)}, other);
            EXPECT_EQ(s.connection->parkedReplies.size(), 1u);
        }
        if (c.close) {
            s.cursor->close();
            EXPECT_TRUE(s.connection->parkedReplies.empty());
            // The connection is in step for the other cursor.
            s.exec(ALL, {I(5)}, other);
            EXPECT_EQ(next(*other), 6);
        } else {
            s.exec(ALL, {I(4)});
            EXPECT_TRUE(s.connection->parkedReplies.empty());
            std::vector<long long> got;
            for (long long k = next(*s.cursor); k != -1; k = next(*s.cursor)) got.push_back(k);
            EXPECT_EQ(got, keys(5, 8));
        }
        EXPECT_EQ(failureOf([&] { Value v((*kept.row)[0]); }), "1013 DataRow is inaccessible and/or Cursor is closed");
    }
}

TEST(SqlFetch, FetchOperationsAtAndAfterTheEnd) {
    SqlSession s(TWO_PER_BUFFER);
    fill(s, 5);
    Cursor* fresh = s.newCursor();
    const std::string noResult =
        "1047 Either execute has not yet been called, or the previous call of execute did not return a result set";
    EXPECT_EQ(failureOf([&] { fresh->fetchone(); }), noResult);
    EXPECT_EQ(failureOf([&] {
                  Value n(I(1));
                  Value r(fresh->fetchmany(n.get()));
              }),
              noResult);
    EXPECT_EQ(failureOf([&] { Value r(fresh->fetchall()); }), noResult);
    s.exec(L"UPDATE t SET v = 'w' WHERE k > ?", {I(9)}, fresh);
    EXPECT_EQ(failureOf([&] { Value r(fresh->fetchall()); }), noResult);
    Value none(fresh->description());
    EXPECT_EQ(none->type, Variable::NONE);

    s.exec(ALL, {I(0)});
    Value two(I(2));
    EXPECT_EQ(failureOf([&] { Value r(s.cursor->fetchmany(nullptr)); }), "1002 null pointer exception");
    EXPECT_EQ(keysOf(s.cursor->fetchmany(two.get())), keys(1, 2));
    EXPECT_EQ(s.cursor->m_rowNumber, 2);
    EXPECT_EQ(keysOf(s.cursor->fetchall()), keys(3, 5));
    EXPECT_EQ(keysOf(s.cursor->fetchmany(two.get())), std::vector<long long>{-2});
    EXPECT_EQ(keysOf(s.cursor->fetchall()), std::vector<long long>{-2});
    EXPECT_EQ(next(*s.cursor), -1);
    // Back two rows: the kept rows are handed out again, then the end once more.
    EXPECT_EQ(take(s.cursor->scroll(Value(A({I(-2)})).get())), 3);
    EXPECT_EQ(keysOf(s.cursor->fetchmany(Value(I(9)).get())), keys(4, 5));
    EXPECT_EQ(keysOf(s.cursor->fetchall()), std::vector<long long>{-2});

    Value d(s.cursor->description());
    EXPECT_EQ(describe(d), "[[WCHARS k, INTEGER 4, NONE, NONE, INTEGER 10, INTEGER 0, INTEGER 1], "
                           "[WCHARS v, INTEGER 12, NONE, NONE, INTEGER 20, INTEGER 0, INTEGER 1]]");
}

TEST(SqlFetch, ScrollInBothModes) {
    // Steps on a result of rows k = 1..5 in buffers of two; "f" is fetchone, else a scroll
    // with [value] or [value, mode]. Each step's row k (-1: no row) or its failure.
    struct Step {
        long long value;
        const char* mode; // nullptr: fetchone; "-": no mode given
        std::string expected;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Step f1{0, nullptr, "1"}, f2{0, nullptr, "2"}, f3{0, nullptr, "3"}, f4{0, nullptr, "4"}, f5{0, nullptr, "5"},
        fNone{0, nullptr, "-1"};
    const std::string negative = "1014 Negative values with absolute scrolling are not allowed.";
    const std::string badMode = "1014 This mode is not supported - use 'relative' or 'absolute'";
    const Case cases[] = {
        {"back one and on again", {f1, f2, f3, {-1, "-", "2"}, f3, f4, f5, fNone}},
        {"next, absolute, the last row again", {{1, "-", "1"}, {2, "absolute", "2"}, {0, "-", "2"}, f3}},
        {"before the first row counts from the end", {f1, {-2, "-", "4"}, f5, fNone}},
        {"absolute beyond the rows read reads on", {f1, f2, {5, "absolute", "5"}, fNone}},
        {"relative beyond the rows read, after a step back", {f1, f2, f3, {-2, "-", "1"}, {3, "-", "4"}, f5}},
        {"relative and absolute within the kept rows",
         {f1, f2, f3, f4, {2, "absolute", "2"}, {1, "relative", "3"}, f4}},
        {"beyond the end", {f1, {9, "-", "-1"}, fNone, {0, "-", "5"}, {-1, "-", "4"}}},
        {"the position before the first row", {{0, "-", "-1"}, f1, {0, "absolute", "-1"}, f1}},
        {"an empty mode and a none mode are relative", {{1, "", "1"}, {1, "none", "2"}}},
        {"a target before the first row", {f1, f2, {-9, "-", "out of range"}, {-1, "-", "4"}}},
        {"refused", {{-1, "absolute", negative}, {1, "forward", badMode}, {1, "Absolute", badMode}, f1}},
    };
    for (Form const& form : FORMS) {
        SCOPED_TRACE(form.what);
        SqlSession s(TWO_PER_BUFFER, form.features);
        fill(s, 5);
        for (auto const& c : cases) {
            SCOPED_TRACE(c.what);
            s.exec(ALL, {I(0)});
            ASSERT_EQ(s.cursor->m_feature, form.feature);
            for (size_t i = 0; i < c.steps.size(); ++i) {
                Step const& step = c.steps[i];
                SCOPED_TRACE("step " + std::to_string(i));
                std::string got;
                std::string raised = failureOf([&] {
                    if (step.mode == nullptr) {
                        got = std::to_string(next(*s.cursor));
                        return;
                    }
                    const std::string mode = step.mode;
                    Value args(mode == "-"      ? A({I(step.value)})
                               : mode == "none" ? A({I(step.value), Variable::new_none()})
                                                : A({I(step.value), S(std::wstring(mode.begin(), mode.end()))}));
                    got = std::to_string(take(s.cursor->scroll(args.get())));
                });
                EXPECT_EQ(raised == "none" ? got : raised, step.expected);
            }
        }
        // The shape of the arguments.
        EXPECT_EQ(failureOf([&] { s.cursor->scroll(nullptr); }), "1014 Incorrect number of arguments");
        EXPECT_EQ(failureOf([&] {
                      s.cursor->scroll(Value(A({I(1), S(L"relative"), I(2)})).get());
                  }),
                  "1014 Incorrect number of arguments");
        EXPECT_EQ(failureOf([&] { s.cursor->scroll(Value(A({S(L"1")})).get()); }),
                  "1014 Unsupported argument type for 'value', only 'int' accepted");
    }
}
