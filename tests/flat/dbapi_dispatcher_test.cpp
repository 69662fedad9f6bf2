// The DB-API dispatchers end to end against the test server: new cursors, statements with
// positional and named parameters, the cursor's counters and settings, close, and the
// errors that come through unchanged.

#include "FlatTestSupport.h"
#include "ParameterDictionary.h"

using namespace flat_test;

namespace {

class DbapiDispatcher : public FlatServerTest {
protected:
    void SetUp() override {
        FlatServerTest::SetUp();
        Value made(karvocore_executeDBAPI(karvo::DBAPI_NEW_CURSOR, connection, nullptr));
        ASSERT_NE(made, nullptr) << narrow(lastError().message);
        ASSERT_EQ(made->type, Variable::CORE_OBJECT);
        cursor = made->core_object();
        karvocore_incrementReferenceCount(cursor);
    }
    void TearDown() override {
        karvocore_deleteObject(cursor);
        FlatServerTest::TearDown();
    }
    Value db(int code, Variable* argument = nullptr) {
        Value owned(argument);
        return Value(karvocore_executeDBAPI(code, cursor, owned.get()));
    }
    // The named-parameter flag and then the statement, as the binding sends them.
    Value run(int code, Variable* argument, bool named = false) {
        Value flag = db(karvo::DBAPI_SET_NAMED_PARAMSTYLE, Variable::new_bool(named));
        EXPECT_NE(flag, nullptr) << narrow(lastError().message);
        return db(code, argument);
    }
    long long rowcount() { return db(karvo::DBAPI_ROWCOUNT)->as_integer(); }

    karvocore_object* cursor = nullptr;
};

} // namespace

TEST_F(DbapiDispatcher, RunsStatementsWithPositionalAndNamedParameters) {
    ASSERT_NE(run(karvo::DBAPI_EXECUTE, A({S(L"CREATE TABLE fruit (id INTEGER, name VARCHAR(20))")})), nullptr)
        << narrow(lastError().message);
    Value one = run(karvo::DBAPI_EXECUTE, A({S(L"INSERT INTO fruit (id, name) VALUES (?, ?)"), A({I(1), S(L"apple")})}));
    ASSERT_NE(one, nullptr) << narrow(lastError().message);
    EXPECT_EQ(one->as_integer(), 1);
    EXPECT_EQ(rowcount(), 1);

    // Named: the caller's map travels in an EXTENSION_OBJECT and stays the caller's.
    Value key(S(L"n")), value(S(L"pear")), idKey(S(L"i")), id(I(2));
    karvo::ParameterDictionary names;
    names.entries = {{key.get(), value.get()}, {idKey.get(), id.get()}};
    Value two = run(karvo::DBAPI_DIRECT_EXECUTE,
                    A({S(L"INSERT INTO fruit (id, name) VALUES (:i, :n)"), Variable::new_extension_object(&names)}), true);
    ASSERT_NE(two, nullptr) << narrow(lastError().message);
    EXPECT_EQ(two->as_integer(), 1);
    EXPECT_EQ(text(names.entries[0].second), "pear") << "the core only reads the map";

    Value query = run(karvo::DBAPI_EXECUTE, A({S(L"SELECT id, name FROM fruit")}));
    ASSERT_NE(query, nullptr) << narrow(lastError().message);
    EXPECT_EQ(query->as_integer(), -1) << "a query's row count";

    // An engine error comes through with its SQL code and the server's text; the cursor goes on.
    clearLastError();
    EXPECT_TRUE(failedWith(run(karvo::DBAPI_EXECUTE, A({S(L"SELECT nope FROM fruit")})), 1044, L"no such column: nope"));
    EXPECT_NE(lastError().sqlcode, 0);
    EXPECT_NE(run(karvo::DBAPI_EXECUTE, A({S(L"DELETE FROM fruit")})), nullptr) << narrow(lastError().message);
    EXPECT_EQ(rowcount(), 2);
}

TEST_F(DbapiDispatcher, SettingsCountsAndClose) {
    EXPECT_EQ(db(karvo::DBAPI_GET_QUERY_TIMEOUT)->as_integer(), 0);
    EXPECT_EQ(db(karvo::DBAPI_SET_QUERY_TIMEOUT, I(7))->type, Variable::NONE);
    EXPECT_EQ(db(karvo::DBAPI_GET_QUERY_TIMEOUT)->as_integer(), 7);
    clearLastError();
    EXPECT_TRUE(failedWith(db(karvo::DBAPI_SET_QUERY_TIMEOUT, Dbl(1.5)), 1014, L"queryTimeout must be an integer value."));
    EXPECT_EQ(rowcount(), -1);
    EXPECT_FALSE(db(karvo::DBAPI_IS_CLOSED)->as_bool());

    EXPECT_EQ(db(karvo::DBAPI_CLOSE)->type, Variable::NONE);
    EXPECT_EQ(db(karvo::DBAPI_CLOSE)->type, Variable::NONE) << "a second close does nothing";
    EXPECT_TRUE(db(karvo::DBAPI_IS_CLOSED)->as_bool());
    clearLastError();
    EXPECT_TRUE(failedWith(run(karvo::DBAPI_EXECUTE, A({S(L"SELECT 1")})), 1013, L"Cursor closed"));

    // Out-of-range codes record 1029, as the other dispatchers do.
    for (int code : {17, -1, 1 << 20}) {
        clearLastError();
        EXPECT_TRUE(failedWith(db(code), 1029, L"Unsupported DBAPICode: " + std::to_wstring(code)));
    }
}

TEST_F(DbapiDispatcher, ANewCursorNeedsAnOpenConnection) {
    Value closed = conn(karvo::CONNECTION_CLOSE);
    ASSERT_NE(closed, nullptr);
    clearLastError();
    EXPECT_TRUE(failedWith(Value(karvocore_executeDBAPI(karvo::DBAPI_NEW_CURSOR, connection, nullptr)), 1012,
                           L"Connection closed"));
    // The cursor made before reports the closed connection for a statement.
    clearLastError();
    EXPECT_TRUE(failedWith(run(karvo::DBAPI_EXECUTE, A({S(L"SELECT 1")})), 1012, L"Connection closed"));
}
