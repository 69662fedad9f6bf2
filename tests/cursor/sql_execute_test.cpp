// Statements end to end against the test server's SQL engine, with its recorder: which
// requests each kind of execution sends (prepare, the cache, direct requests, 404 re-sends),
// statement ids and sequence numbers, SQL errors and "OE", the refusal of procedure calls,
// and the previous result replaced by every execution.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "SqlTestSupport.h"
#include "VORN.h"

using karvo::Cursor;
using namespace sql_test;

namespace {

const std::wstring QUERY = L"SELECT k, v FROM t WHERE k > ? ORDER BY k";

// A table of three rows, made before the session's mark.
void fill(SqlSession& s) {
    s.exec(L"CREATE TABLE t (k INTEGER PRIMARY KEY, v VARCHAR(20))");
    s.exec(L"INSERT INTO t VALUES (?, ?)", {I(1), S(L"one")});
    s.exec(L"INSERT INTO t VALUES (?, ?)", {I(2), S(L"two")});
    s.exec(L"INSERT INTO t VALUES (?, ?)", {I(3), S(L"three")});
    s.mark();
}

const std::vector<std::string> ROWS_AFTER_1 = {"[INTEGER 2, CCHARS two]", "[INTEGER 3, CCHARS three]"};

} // namespace

TEST(SqlTrace, EachKindOfExecutionSendsItsRequests) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::function<void(SqlSession&)> run;  // may move the mark; the traffic after it counts
        std::vector<std::string> types;
        bool filled = true;  // the table t made first
    } const cases[] = {
        {"a first execute prepares, then runs", {},
         [](SqlSession& s) {
             EXPECT_EQ(s.exec(QUERY, {I(1)}), -1);
             EXPECT_EQ(s.rows(), ROWS_AFTER_1);
         },
         {"PP", "PQ"}},
        {"a text prepared once runs on every cursor of the connection", {},
         [](SqlSession& s) {
             s.exec(QUERY, {I(0)});
             s.mark();
             s.exec(QUERY, {I(1)});
             EXPECT_EQ(s.rows(), ROWS_AFTER_1);
             Cursor* other = s.newCursor();
             s.exec(QUERY, {I(2)}, other);
             EXPECT_EQ(SqlSession::rows(*other), std::vector<std::string>{"[INTEGER 3, CCHARS three]"});
         },
         {"PQ", "PQ"}},
        {"a statement the server does not let be cached is prepared every time", {"--sql-prepare-flags", "4"},
         [](SqlSession& s) {
             s.exec(QUERY, {I(1)});
             s.exec(QUERY, {I(1)});
             EXPECT_EQ(s.rows(), ROWS_AFTER_1);
         },
         {"PP", "PQ", "PP", "PQ"}},
        {"a direct query is one request", {},
         [](SqlSession& s) {
             EXPECT_EQ(s.direct(QUERY, {I(1)}), -1);
             EXPECT_EQ(s.rows(), ROWS_AFTER_1);
         },
         {"DQ"}},
        {"a direct query of a prepared text runs the prepared statement", {},
         [](SqlSession& s) {
             s.exec(QUERY, {I(0)});
             s.mark();
             s.direct(QUERY, {I(1)});
             EXPECT_EQ(s.rows(), ROWS_AFTER_1);
         },
         {"PQ"}},
        // The server forgets the first execution of the connection: fill's first statement.
        {"an update the server forgot goes again directly", {"--sql-forget", "once"},
         [](SqlSession& s) {
             EXPECT_EQ(s.exec(L"CREATE TABLE f (a INTEGER)"), 0);
             EXPECT_EQ(s.exec(L"INSERT INTO f VALUES (?)", {I(1)}), 1);
         },
         {"PP", "PU", "DU", "PP", "PU"}, false},
        {"a query the server forgot goes again directly, and its new statement stays", {"--sql-forget", "once"},
         [](SqlSession& s) {
             EXPECT_EQ(s.exec(L"SELECT ? + 1 AS n", {I(1)}), -1);
             EXPECT_EQ(s.rows(), std::vector<std::string>{"[INTEGER 2]"});
             s.exec(L"SELECT ? + 1 AS n", {I(2)});
             EXPECT_EQ(s.rows(), std::vector<std::string>{"[INTEGER 3]"});
         },
         {"PP", "PQ", "DQ", "PQ"}, false},
        {"an update is prepared once and returns its count", {},
         [](SqlSession& s) {
             EXPECT_EQ(s.exec(L"UPDATE t SET v = ? WHERE k >= ?", {S(L"x"), I(2)}), 2);
             EXPECT_EQ(s.exec(L"UPDATE t SET v = ? WHERE k >= ?", {S(L"y"), I(4)}), 0);
         },
         {"PP", "PU", "PU"}},
        {"a direct update is one request, then runs prepared", {},
         [](SqlSession& s) {
             EXPECT_EQ(s.direct(L"DELETE FROM t WHERE k = ?", {I(3)}), 1);
             EXPECT_EQ(s.direct(L"DELETE FROM t WHERE k = ?", {I(3)}), 0);
         },
         {"DU", "PU"}},
        {"DDL is prepared anew every time", {},
         [](SqlSession& s) {
             EXPECT_EQ(s.exec(L"CREATE TABLE x (a INTEGER)"), 0);
             EXPECT_EQ(s.exec(L"DROP TABLE x"), 0);
             EXPECT_EQ(s.exec(L"CREATE TABLE x (a INTEGER)"), 0);
             EXPECT_EQ(s.direct(L"DROP TABLE x"), 0);
             EXPECT_EQ(s.direct(L"CREATE TABLE x (a INTEGER)"), 0);
         },
         {"PP", "PU", "PP", "PU", "PP", "PU", "DU", "DU"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        SqlSession s(c.options);
        if (c.filled) fill(s);
        c.run(s);
        EXPECT_EQ(s.typesSinceMark(), c.types);
    }
}

TEST(SqlTrace, StatementIdsAndSequenceNumbers) {
    SqlSession s;
    s.exec(L"CREATE TABLE t (k INTEGER PRIMARY KEY, v VARCHAR(20))");
    s.exec(L"INSERT INTO t VALUES (?, ?)", {I(1), S(L"one")});
    s.exec(QUERY, {I(0)});
    s.direct(L"SELECT v FROM t");
    s.exec(QUERY, {I(0)});
    s.direct(L"SELECT v FROM t");
    auto all = s.server.recorded();
    std::vector<std::string> got;
    for (auto const& m : all) got.push_back(m.type + " " + std::to_string(m.statement));
    // Prepares and direct requests take the connection's next id; executions use the id of
    // the statement they run (the direct query's too, once it is cached).
    EXPECT_EQ(got, (std::vector<std::string>{"HS 0", "CN 0", "PP 1", "PU 1", "PP 2", "PU 2", "PP 3", "PQ 3", "DQ 4",
                                             "PQ 3", "PQ 4"}));
    // One request number each, odd, two apart: the direct query's second reply took none.
    for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].sequence, all[i - 1].sequence + 2) << all[i].type;
}

TEST(SqlTrace, TheResendAfterA404HoldsTheRequestLock) {
    // Every execution meets a 404; another thread sends native requests on the connection
    // meanwhile, and none of them may come between a query and its re-send.
    SqlSession s({"--sql-forget", "always"});
    fill(s);
    std::atomic<bool> stop{false};
    std::thread other([&] {
        karvo::VORN* vorn = s.connection->createVorn();
        Value name(S(L"^busy"));
        Value subscript(I(1));
        Value value(I(5));
        while (!stop.load()) {
            Value args(A({I(1), I(1)}));
            delete vorn->execute(karvo::NATIVE_SET, karvo::MetaType_NONE, name.get(), nullptr, subscript.get(), value.get());
        }
        vorn->decrement_reference_count();
    });
    for (int i = 0; i < 40; ++i) {
        s.exec(QUERY, {I(1)});
        EXPECT_EQ(s.rows(), ROWS_AFTER_1);
    }
    stop = true;
    other.join();
    auto all = s.sinceMark();
    int natives = 0, pairs = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].type[0] == '#') ++natives;
        if (all[i].type != "PQ") continue;
        ASSERT_LT(i + 1, all.size());
        EXPECT_EQ(all[i + 1].type, "DQ") << "after PQ " << all[i].sequence;
        EXPECT_EQ(all[i + 1].sequence, all[i].sequence + 2);
        EXPECT_NE(all[i + 1].statement, all[i].statement);
        ++pairs;
    }
    EXPECT_EQ(pairs, 40);  // each execution: PQ answered 404, then DQ (the first after its PP)
    EXPECT_GT(natives, 0);
}

TEST(SqlResend, TheResentValuesAreConvertedAsTheFirstTime) {
    // Every execution is forgotten: the direct re-send carries the day number the prepared
    // statement's parameter type gave, not the caller's text.
    SqlSession s({"--sql-forget", "always"});
    s.exec(L"CREATE TABLE d (c DATE)");
    s.mark();
    EXPECT_EQ(s.exec(L"INSERT INTO d (c) VALUES (?)", {S(L"2024-01-15")}), 1);
    auto sent = s.sinceMark();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].type + sent[1].type + sent[2].type, "PPPUDU");
    using cursor_test::operator+;
    const Bytes block = nullItem() + cursor_test::integer(0) + cursor_test::integer(1) + cursor_test::integer(1) +
                        cursor_test::integer(66854);
    for (size_t i : {1u, 2u}) {
        ASSERT_GE(sent[i].body.size(), block.size());
        EXPECT_EQ(coretest::show(Bytes(sent[i].body.end() - static_cast<long>(block.size()), sent[i].body.end())),
                  coretest::show(block))
            << sent[i].type;
    }
}

TEST(SqlResend, ADirectQueryForgottenAgainEndsWithTheServersError) {
    SqlSession s({"--sql-forget", "direct"});
    fill(s);
    auto e = sqlError([&] { s.direct(L"SELECT v FROM t"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->getSqlCode(), 404);
    auto traffic = s.sinceMark();
    ASSERT_EQ(traffic.size(), 3u);
    EXPECT_EQ(traffic[0].type + traffic[1].type + traffic[2].type, "DQDQOE");
    EXPECT_NE(traffic[0].statement, traffic[1].statement);
    // The connection goes on.
    EXPECT_EQ(s.exec(QUERY, {I(1)}), -1);
    EXPECT_EQ(s.rows(), ROWS_AFTER_1);
}

TEST(SqlErrors, TheEnginesErrorsComeWithTheirCodeAndText) {
    struct Case {
        const char* what;
        std::function<void(SqlSession&)> run;
        int code;
        std::string text;  // a piece of the server's text
        std::vector<std::string> types;
    } const cases[] = {
        {"a constraint violation", [](SqlSession& s) { s.exec(L"INSERT INTO t VALUES (?, ?)", {I(1), S(L"again")}); },
         119, "UNIQUE constraint failed", {"PU", "OE"}},
        {"a syntax error", [](SqlSession& s) { s.exec(L"SELECT k FROM t WHERE k = = 1"); }, 1, "syntax error", {"PP", "OE"}},
        {"an unknown table", [](SqlSession& s) { s.exec(L"SELECT k FROM nowhere"); }, 30, "no such table", {"PP", "OE"}},
        {"an unknown table, directly", [](SqlSession& s) { s.direct(L"UPDATE nowhere SET a = 1"); }, 30,
         "no such table", {"DU", "OE"}},
        {"a value the server refuses when the statement runs", [](SqlSession& s) {
             s.exec(L"CREATE TABLE d (day DATE)");
             s.mark();
             s.direct(L"SELECT day FROM d WHERE day = ?", {S(L"2024/01/15")});
         },
         146, "Invalid DATE value: '2024/01/15'", {"DQ", "OE"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        SqlSession s;
        fill(s);
        auto e = sqlError([&] { c.run(s); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code(), karvo::ERROR_SQL);
        EXPECT_EQ(e->getSqlCode(), c.code);
        const std::string message = vorn_test::narrow(e->wwhat());
        EXPECT_EQ(message.rfind("<SQL ERROR>; Details: ", 0), 0u) << message;
        EXPECT_NE(message.find(c.text), std::string::npos) << message;
        auto traffic = s.sinceMark();
        std::vector<std::string> types;
        for (auto const& m : traffic) types.push_back(m.type);
        EXPECT_EQ(types, c.types);
        // One "OE", asking for the reply's code.
        EXPECT_EQ(coretest::show(traffic.back().body), coretest::show(cursor_test::integer(c.code)));
        // The connection and the cursor go on.
        EXPECT_EQ(s.exec(QUERY, {I(1)}), -1);
        EXPECT_EQ(s.rows(), ROWS_AFTER_1);
    }
}

TEST(SqlResults, AnUpdateEndsThePreviousResult) {
    SqlSession s;
    fill(s);
    s.exec(QUERY, {I(0)});
    karvo::ResultSetRow* index = s.cursor->get_rsRow();
    karvo::ListItem* item = s.cursor->m_currentBuffer->getListItem();
    ASSERT_TRUE(index->indexRow(s.cursor->m_currentBuffer->getDataBuffer(), item->size, item));
    cursor_test::Row kept(index->currentRow);
    EXPECT_EQ(describe(Value(kept->getValues())), "[INTEGER 1, CCHARS one]");
    ASSERT_EQ(s.cursor->m_columns.size(), 2u);

    EXPECT_EQ(s.exec(L"UPDATE t SET v = ? WHERE k = ?", {S(L"uno"), I(1)}), 1);
    // Its rows, columns and buffers are gone: a row kept from it reads 1013.
    EXPECT_EQ(vorn_test::thrown([&] { Value(kept->getValues()); }).code(), karvo::ERROR_LINK_CURSOR_CLOSED);
    EXPECT_TRUE(s.cursor->m_columns.empty());
    EXPECT_TRUE(s.cursor->m_replyBuffers.empty());
    EXPECT_EQ(s.cursor->get_rsRow(), nullptr);
    EXPECT_EQ(Value(s.cursor->get_rowcount())->as_integer(), 1);
    // And a query after it has its own.
    s.exec(QUERY, {I(0)});
    EXPECT_EQ(s.rows().front(), "[INTEGER 1, CCHARS uno]");
}

// A cursor reuses what an ended result left (its row index, its columns) only where nothing of
// the old result shows: each run has its columns, names and values, and a row held from an
// earlier run stays ended.
TEST(SqlResults, EveryRunHasItsOwnColumnsAndRows) {
    SqlSession s;
    fill(s);
    auto byName = [&](std::wstring const& name) {
        karvo::ResultSetRow* index = s.cursor->get_rsRow();
        karvo::ListItem* item = s.cursor->m_currentBuffer->getListItem();
        if (!index->indexRow(s.cursor->m_currentBuffer->getDataBuffer(), item->size, item)) return std::string("none");
        cursor_test::Row row(index->currentRow);
        try {
            return describe(Value((*row.row)[name]));
        } catch (karvo::CoreException const& e) {
            return failure(e);
        }
    };
    struct Step {
        std::wstring sql;
        long long after;
        std::wstring name;
        std::string first;
        size_t columns;
    } const steps[] = {
        {QUERY, 1, L"V", "CCHARS two", 2},
        {L"SELECT v FROM t WHERE k > ? ORDER BY k", 2, L"v", "CCHARS three", 1},
        {L"SELECT v FROM t WHERE k > ? ORDER BY k", 2, L"k", "1014 Column does not exist", 1},
        {L"SELECT k AS v, v AS k FROM t WHERE k > ? ORDER BY k", 0, L"v", "INTEGER 1", 2},
        {QUERY, 0, L"k", "INTEGER 1", 2},
        {QUERY, 2, L"v", "CCHARS three", 2},
    };
    for (auto const& step : steps) {
        s.exec(step.sql, {I(step.after)});
        EXPECT_EQ(s.cursor->m_columns.size(), step.columns) << vorn_test::narrow(step.sql);
        EXPECT_EQ(byName(step.name), step.first) << vorn_test::narrow(step.sql);
    }
    // A row held over the next run: that run makes a new index, the held row reads 1013.
    s.exec(QUERY, {I(0)});
    karvo::ResultSetRow* index = s.cursor->get_rsRow();
    karvo::ListItem* item = s.cursor->m_currentBuffer->getListItem();
    ASSERT_TRUE(index->indexRow(s.cursor->m_currentBuffer->getDataBuffer(), item->size, item));
    cursor_test::Row held(index->currentRow);
    s.exec(QUERY, {I(1)});
    EXPECT_EQ(vorn_test::thrown([&] { Value((*held.row)[0]); }).code(), karvo::ERROR_LINK_CURSOR_CLOSED);
    long long n = 0;
    EXPECT_EQ(vorn_test::thrown([&] { held->readInteger(0, n); }).code(), karvo::ERROR_LINK_CURSOR_CLOSED);
    EXPECT_EQ(s.rows(), ROWS_AFTER_1);
}
