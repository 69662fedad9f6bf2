// executemany end to end on the test server: every form of the batch reply, the row count, the
// refusals of bad row shapes, one request for all rows, nothing sent for no rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "SqlTestSupport.h"

using namespace sql_test;

namespace {

// Rows of [k, v] pairs (or plain values when single).
Value rowsOf(std::vector<std::vector<Variable*>> const& rows) {
    Variable* out = Variable::new_array(rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
        if (rows[r].size() == 1) {
            out->set_array_item(r, rows[r][0]);
            continue;
        }
        Variable* row = Variable::new_array(rows[r].size());
        for (size_t i = 0; i < rows[r].size(); ++i) row->set_array_item(i, rows[r][i]);
        out->set_array_item(r, row);
    }
    return Value(out);
}

Value many(karvo::Cursor* c, std::wstring const& sql, Value rows) {
    Value args(A({S(sql), rows.release()}));
    return Value(c->executemany(args.get()));
}

long long count(karvo::Cursor* c) { return Value(c->get_rowcount())->as_integer(); }

const std::wstring INSERT = L"INSERT INTO t (k, v) VALUES (?, ?)";

void table(SqlSession& s) {
    s.exec(L"CREATE TABLE t (k INTEGER PRIMARY KEY, v VARCHAR(20))");
    s.mark();
}

} // namespace

TEST(Batch, EveryReplyFormGivesEachRowsResult) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        bool fastInsert;
        std::string result;
        long long count;
    };
    // Three rows; the second fails where the server is told to refuse it.
    const Case cases[] = {
        {"error list, no failure", {}, false, "[INTEGER 1, INTEGER 1, INTEGER 1]", 3},
        {"error list, row 2 fails", {"--sql-batch-error", "2"}, false,
         "[INTEGER 1, WCHARS Batch Row 2 [ SQLCODE: <-5099>:<FAULT> batch row 2 refused], INTEGER 1]", 2},
        {"per-row integers (protocol 65)", {"--protocol", "65"}, false, "[INTEGER 1, INTEGER 1, INTEGER 1]", 3},
        {"fast insert", {"--protocol", "65"}, true, "[]", 0},
    };
    for (auto const& c : cases) try {
        SqlSession s(c.options);
        // The login takes no fast-insert request (only bits 0 and 5 of the feature options
        // pass): the option is set on the connection as a server granting it would leave it.
        table(s);
        if (c.fastInsert) {
            // Prepared before, so that no prepare reply is read with the option on.
            s.exec(INSERT, {I(0), S(L"z")});
            s.exec(L"DELETE FROM t");
            s.connection->parameters.featureOptions |= karvo::FEATURE_FAST_INSERT;
            s.mark();
        }
        Value result = many(s.cursor, INSERT, rowsOf({{I(1), S(L"a")}, {I(2), S(L"b")}, {I(3), S(L"c")}}));
        s.connection->parameters.featureOptions &= ~karvo::FEATURE_FAST_INSERT;
        EXPECT_EQ(describe(result.get()), c.result) << c.what;
        EXPECT_EQ(count(s.cursor), c.count) << c.what;
        // One request carries every row.
        auto types = s.typesSinceMark();
        EXPECT_EQ(std::count(types.begin(), types.end(), "PU"), 1) << c.what;
        s.exec(L"SELECT COUNT(*) FROM t");
        EXPECT_EQ(s.rows().front(), c.count == 2 ? "[INTEGER 2]" : "[INTEGER 3]") << c.what;
    } catch (karvo::CoreException const& e) { ADD_FAILURE() << c.what << ": " << vorn_test::narrow(e.wwhat()); }
}

TEST(Batch, PerRowIntegersAndTheSingleStatusRaiseTheServersError) {
    for (bool single : {false, true}) try {
        // Several rows at protocol 65 with row 2 refused; one row meeting a duplicate key.
        SqlSession s(single ? std::vector<std::string>{} : std::vector<std::string>{"--protocol", "65", "--sql-batch-error", "2"});
        table(s);
        if (single) s.exec(INSERT, {I(1), S(L"a")});
        auto rows = single ? rowsOf({{I(1), S(L"a")}}) : rowsOf({{I(1), S(L"a")}, {I(2), S(L"b")}, {I(3), S(L"c")}});
        auto e = sqlError([&] { many(s.cursor, INSERT, std::move(rows)); });
        ASSERT_TRUE(e.has_value());
        ASSERT_EQ(s.cursor->m_batchRowErrors.size(), 1u);
        EXPECT_EQ(s.cursor->m_batchRowErrors[0], vorn_test::details(*e));
        if (!single) {
            EXPECT_EQ(e->getSqlCode(), 5099);
        }
        const std::vector<long long> expected = single ? std::vector<long long>{-3} : std::vector<long long>{1, -3, 1};
        EXPECT_EQ(s.cursor->m_batchRowResults, expected);
        EXPECT_EQ(count(s.cursor), single ? 0 : 2);
    } catch (karvo::CoreException const& e) { ADD_FAILURE() << vorn_test::narrow(e.wwhat()); }
}

TEST(Batch, TenThousandRowsWithAConstraintErrorOnOne) {
    SqlSession s;
    table(s);
    std::vector<std::vector<Variable*>> rows;
    for (int i = 1; i <= 10000; ++i) rows.push_back({I(i == 5000 ? 17 : i), S(L"r" + std::to_wstring(i))});
    Value result = many(s.cursor, INSERT, rowsOf(rows));
    ASSERT_EQ(result->size, 10000u);
    EXPECT_EQ(count(s.cursor), 9999);
    const std::string failed = describe(result->items()[4999]);
    EXPECT_EQ(failed.rfind("WCHARS Batch Row 5000 [ SQLCODE: <-", 0), 0u) << failed;
    for (size_t i = 0; i < 10000; ++i) {
        if (i != 4999) {
            ASSERT_EQ(describe(result->items()[i]), "INTEGER 1") << i;
        }
    }
    EXPECT_EQ(s.typesSinceMark(), (std::vector<std::string>{"PP", "PU"}));
    s.exec(L"SELECT COUNT(*) FROM t");
    EXPECT_EQ(s.rows().front(), "[INTEGER 9999]");
}

TEST(Batch, BadRowShapesAreRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* what;
        std::wstring sql;
        std::function<Value()> rows;
        std::string failure;
    };
    const Case cases[] = {
        {"rows of different widths", INSERT, [] { return rowsOf({{I(1), S(L"a")}, {I(2), S(L"b"), I(3)}}); },
         "1014 Parameter count does not match"},
        {"a plain value for two parameters", INSERT, [] { return rowsOf({{I(1)}, {I(2)}}); }, "1014 Parameter mismatch"},
        {"a dictionary while named parameters are off", INSERT,
         [] {
             static karvo::ParameterDictionary d;
             return Value(A({Variable::new_extension_object(&d)}));
         },
         "1014 Incorrect syntax/unsupported type with batched updates"},
        {"rows that are no array", INSERT, [] { return Value(I(3)); }, "1002 null pointer exception"},
    };
    for (auto const& c : cases) {
        SqlSession s;
        table(s);
        EXPECT_EQ(failure(vorn_test::thrown([&] { many(s.cursor, c.sql, c.rows()); })), c.failure) << c.what;
        EXPECT_TRUE(s.typesSinceMark().empty()) << c.what;
    }
}

TEST(Batch, NoRowsSendNothingAndAnEarlierResultGoes) {
    SqlSession s;
    table(s);
    s.exec(L"INSERT INTO t VALUES (?, ?)", {I(1), S(L"a")});
    s.exec(L"SELECT k FROM t");
    ASSERT_NE(s.cursor->get_rsRow(), nullptr);
    s.mark();
    EXPECT_EQ(describe(many(s.cursor, L"DELETE FROM t", rowsOf({})).get()), "[]");
    EXPECT_TRUE(s.typesSinceMark().empty());
    EXPECT_EQ(count(s.cursor), 0);
    // A batch clears the earlier result as an update does.
    s.exec(L"SELECT k FROM t");
    ASSERT_NE(s.cursor->get_rsRow(), nullptr);
    many(s.cursor, INSERT, rowsOf({{I(2), S(L"b")}}));
    EXPECT_EQ(s.cursor->get_rsRow(), nullptr);
    // One named parameter takes plain values as rows.
    EXPECT_EQ(describe(many(s.cursor, L"DELETE FROM t WHERE k = :k", rowsOf({{I(1)}, {I(2)}})).get()),
              "[INTEGER 1, INTEGER 1]");
}
