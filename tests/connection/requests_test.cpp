// Requests of a logged-in connection: sequence numbers and statement ids, commit and
// rollback (refusals reported), auto-commit, the initialisation request, a server ping
// served while a reply is awaited, and the two statement caches.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Column.h"
#include "ConnectionTestSupport.h"
#include "Cursor.h"
#include "Parameter.h"
#include "ParameterCollection.h"

using namespace connection_test;
using karvo::Connection;
using karvo::CoreException;

namespace {

// Request codes handed to nativeCall to open a transaction on the server and to ask for its
// nesting level.
constexpr int NATIVE_TSTART = 17;
constexpr int NATIVE_GET_TLEVEL = 21;

// Sends a native request, then reads the level from the reply that nativeCall leaves in inStream.
// The integer must be read before another request goes out on c, since that request's reply would
// replace it. Being a request itself, the call also moves the sequence number.
long long transactionLevel(Connection& c) {
    nativeCall(c, NATIVE_GET_TLEVEL);
    return c.inStream->getReader()->getInt();
}

// Unlike a fixture that logs in from SetUp, this one leaves c closed until a test calls start.
// That lets a test look at a connection before login, choose its own fault switches, or run with
// no server at all, which is why TearDown checks for null.
class Requests : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& options = {}) {
        server = std::make_unique<VornTestServer>(options);
        loginTo(*server).into(*c);
    }
    void TearDown() override {
        if (server) {
            EXPECT_EQ(server->violations(), 0u) << server->errorText();
        }
    }
    std::unique_ptr<VornTestServer> server;
    // Declared after server, so it is destroyed first and the server object still exists while the
    // connection goes away.
    ConnectionRef c;
};

} // namespace

TEST_F(Requests, SequenceNumbersAndStatementIds) {
    ConnectionRef fresh;
    EXPECT_EQ(fresh->sequenceNumber, -1);
    // Statement ids are counted on the client, starting at 1, so they can be had before any login.
    EXPECT_EQ(fresh->getStatementID(), 1);
    EXPECT_EQ(fresh->getStatementID(), 2);
    EXPECT_EQ(fresh->toString(), L"Not connected yet.");
    EXPECT_EQ(fresh->dump_proxy_maps(), L"NetRemoteObjectMap:\nVORNObjectMap:\nPendingReleaseList:");
    start();
    // Each request adds 2 to the number. From -1, the two login messages take it to 1 and 3, and
    // the commit below takes it to 5.
    EXPECT_EQ(c->sequenceNumber, 3);
    c->commit();
    EXPECT_EQ(c->sequenceNumber, 5);
    // After a network login the facts are current: "GI" is not sent.
    c->check_xdbc_initialization();
    EXPECT_EQ(c->sequenceNumber, 5);
}

TEST_F(Requests, TheServersRecordingHoldsEveryRequest) {
    // Built by hand because start has no way to turn recording on.
    server = std::make_unique<VornTestServer>(std::vector<std::string>{}, vorn_test::Recording::on);
    loginTo(*server).into(*c);
    c->commit();
    setGlobal(*c, "^rec", 7);
    std::vector<vorn_test::RecordedMessage> got = server->recorded();
    // The types also fix the indexes used below: got[0] and got[1] are the login, got[2] the
    // commit and got[3] the setGlobal.
    ASSERT_EQ(server->recordedTypes(), (std::vector<std::string>{"HS", "CN", "TC", "#c242"}));
    EXPECT_TRUE(got[1].redacted);   // the login's credentials are never written down
    EXPECT_EQ(got[2].sequence, 5u);
    EXPECT_TRUE(got[2].body.empty());
    EXPECT_EQ(got[3].sequence, 7u);
    // The same job number at both ends shows that one server job served the whole connection.
    EXPECT_EQ(got[3].job, got[0].job);
    // ^rec, no subscripts, the value 7: three items as the native writer puts them.
    EXPECT_EQ(got[3].body, (std::vector<unsigned char>{0x06, 0x01, '^', 'r', 'e', 'c', 0x02, 0x04, 0x03, 0x04, 0x07}));
}

TEST_F(Requests, CommitAndRollbackEndTheTransaction) {
    start();
    nativeCall(*c, NATIVE_TSTART);
    setGlobal(*c, "^kept", 1);
    EXPECT_EQ(transactionLevel(*c), 1);
    c->commit();
    EXPECT_EQ(transactionLevel(*c), 0);
    EXPECT_TRUE(globalDefined(*c, "^kept"));

    // A second transaction, opened after the first was committed, so the rollback may undo ^undone
    // but must leave ^kept alone.
    nativeCall(*c, NATIVE_TSTART);
    setGlobal(*c, "^undone", 1);
    c->rollback();
    EXPECT_EQ(transactionLevel(*c), 0);
    EXPECT_FALSE(globalDefined(*c, "^undone"));
    EXPECT_TRUE(globalDefined(*c, "^kept"));
}

TEST_F(Requests, RefusedCommitAndRollbackAreErrors) {
    // Each switch refuses one request of its type. The first call in the loop fails and the
    // repeated call goes through.
    start({"--fault", "error-reply=417@TC", "--fault", "error-reply=418@TR"});
    struct Case {
        const char* what;
        void (Connection::*operation)();
        int code;
        const wchar_t* text;
    };
    // The first element names Case so that the list's element type can be deduced; the second can
    // then be a bare brace list.
    for (Case k : {Case{"commit", &Connection::commit, 417, L"<FAULT> TC refused"},
                   {"rollback", &Connection::rollback, 418, L"<FAULT> TR refused"}}) {
        nativeCall(*c, NATIVE_TSTART);
        try {
            ((*c).*k.operation)();
            ADD_FAILURE() << k.what << " refused by the server looked like success";
        } catch (const karvo::SQLException& e) {
            // A refusal carries two codes: code() gives the general ERROR_SQL, while the server's
            // own number, 417 or 418, comes from getSqlCode(). That accessor is why the exception
            // is caught as SQLException.
            EXPECT_EQ(e.code(), karvo::ERROR_SQL) << k.what;
            EXPECT_EQ(e.getSqlCode(), k.code) << k.what;
            EXPECT_EQ(details(e), k.text) << k.what;
        }
        // Nothing was committed or rolled back, and the connection goes on.
        EXPECT_EQ(transactionLevel(*c), 1) << k.what;
        ((*c).*k.operation)();
        EXPECT_EQ(transactionLevel(*c), 0) << k.what;
    }
}

TEST_F(Requests, ClosedConnectionRefusesEveryRequest) {
    ConnectionRef closed;
    karvo::Variable* on = karvo::Variable::new_bool(true);
    // Includes check_xdbc_initialization, which sends nothing on a freshly logged-in connection
    // but still has to refuse a closed one.
    for (auto request : std::vector<std::function<void()>>{
             [&] { closed->commit(); }, [&] { closed->rollback(); }, [&] { closed->setAutoCommit(on); },
             [&] { closed->check_xdbc_initialization(); }, [&] { closed->setTimeout(1); }})
        EXPECT_EQ(thrown(request).code(), karvo::ERROR_LINK_CONNECTION_CLOSED);
    delete on;
    // The refusal comes before a number is taken, so the count stays at its starting value.
    EXPECT_EQ(closed->sequenceNumber, -1);
}

TEST_F(Requests, ConnectionWhoseServerWentAwayStillDisconnects) {
    start({"--fault", "close-before-reply@TC"});
    EXPECT_EQ(thrown([&] { c->commit(); }).code(), karvo::ERROR_LINK_RECEIVE_FAILED);
    // The device closed itself; disconnect ends the connection instead of failing on it.
    c->disconnect();
    EXPECT_TRUE(c->isClosed());
    EXPECT_EQ(c->getDevice(), nullptr);
    // The error differs from the first one: with the device gone, commit is refused up front
    // instead of failing while it waits for a reply.
    EXPECT_EQ(thrown([&] { c->commit(); }).code(), karvo::ERROR_LINK_CONNECTION_CLOSED);
}

TEST_F(Requests, AutoCommitIsSentOnlyWhenItChanges) {
    start();
    std::unique_ptr<karvo::Variable> on(karvo::Variable::new_bool(true));
    std::unique_ptr<karvo::Variable> off(karvo::Variable::new_bool(false));
    std::unique_ptr<karvo::Variable> one(karvo::Variable::new_integer(1LL));
    // Auto-commit is on after login, so setting it on again must leave this number unchanged,
    // while switching it off costs one request, a step of 2.
    int before = c->sequenceNumber;
    c->setAutoCommit(on.get());
    EXPECT_EQ(c->sequenceNumber, before);
    c->setAutoCommit(off.get());
    EXPECT_EQ(c->sequenceNumber, before + 2);
    EXPECT_FALSE(c->parameters.autoCommit);
    EXPECT_EQ(callInt(*c, "%Test.Server", "AutoCommit"), 0);
    c->setAutoCommit(on.get());
    EXPECT_EQ(callInt(*c, "%Test.Server", "AutoCommit"), 1);
    // An integer 1 is not accepted as true. The type check comes before any change, so the setting
    // stays on.
    CoreException e = thrown([&] { c->setAutoCommit(one.get()); });
    EXPECT_EQ(e.code(), karvo::ERROR_ARG_BAD);
    EXPECT_EQ(details(e), L"Invalid autoCommit value, type must be BOOL");
    EXPECT_TRUE(c->parameters.autoCommit);
}

TEST_F(Requests, ServerPingWhileAReplyIsAwaitedIsAnsweredByTheThreadsGateway) {
    FakeHost host;
    start({"--fault", "server-ping@TC"});
    c->commit();
    // The gateway was made for this thread on the first server request.
    EXPECT_EQ(host.codes(), (std::vector<karvo::ExtensionCallbackCode>{karvo::CALLBACK_INIT_THREAD_DATA}));
    // The gateway already exists for this thread, so neither call asks the host for thread data
    // again and the callback count stays at 1.
    EXPECT_EQ(c->get_gateway(), c->get_gateway());
    EXPECT_EQ(host.codes().size(), 1u);
    // Another commit on the same connection shows that answering the ping left requests and
    // replies in step.
    c->commit();
}

TEST_F(Requests, AHostThatCannotMakeTheThreadDataEndsTheConnectionInsteadOfLeavingItOutOfStep) {
    FakeHost host;
    start({"--fault", "server-ping@TC"});
    host.failNext(karvo::CALLBACK_INIT_THREAD_DATA, L"no thread data here");
    // The host's error leaves commit while its reply is still outstanding. A later request could
    // take that reply for its own, so the connection is closed and the host's text is passed on
    // unchanged.
    CoreException e = thrown([&] { c->commit(); });
    EXPECT_EQ(e.code(), karvo::ERROR_GENERAL);
    EXPECT_EQ(e.wwhat(), L"no thread data here");
    EXPECT_TRUE(c->isClosed());
    EXPECT_EQ(thrown([&] { c->commit(); }).code(), karvo::ERROR_LINK_CONNECTION_CLOSED);
}

TEST_F(Requests, StatementCachesAreBoundedAndKeepTheFirstEntry) {
    start();
    karvo::Cursor cursor(c.c);
    cursor.m_parameters = new karvo::ParameterCollection();
    cursor.m_parameters->add(new karvo::Parameter(std::wstring(L"42"), karvo::Parameter::PARAM_CONSTANT));
    // Must match the length of the array below, as the cache copies that many bytes.
    cursor.m_parameterInfoLength = 3;
    cursor.m_parameterInfo = new unsigned char[3]{1, 2, 3};
    cursor.m_returnValueState = 2;
    cursor.m_statementType = 7;

    // Sixty different texts are offered to fill the cache. Once it is full, new texts are dropped
    // and old entries are not pushed out, so "select 0" is still found.
    for (int i = 0; i < 60; ++i) {
        cursor.m_sql = L"SELECT " + std::to_wstring(i);
        c->addPreParseCache(L"select " + std::to_wstring(i), &cursor);
    }
    ASSERT_EQ(c->preParseCache.size(), Connection::PRE_PARSE_CACHE_LIMIT);
    Connection::CachedSQL* entry = c->preParseCache.at(L"select 0");
    // The key is the text passed in, while the entry's sql comes from the cursor, hence the
    // different case.
    EXPECT_EQ(entry->sql, L"SELECT 0");
    EXPECT_EQ(entry->returnValueState, 2);
    EXPECT_EQ(entry->statementType, 7);
    EXPECT_EQ(entry->encodedLength, 3);
    EXPECT_EQ(std::memcmp(entry->encodedStatement, cursor.m_parameterInfo, 3), 0);
    // Equal bytes at another address: the entry has its own copy and does not depend on the
    // cursor's buffer. The parameters are checked for the same below.
    EXPECT_NE(entry->encodedStatement, cursor.m_parameterInfo);
    ASSERT_NE(entry->parameters, nullptr);
    EXPECT_NE(entry->parameters, cursor.m_parameters);
    EXPECT_EQ(entry->parameters->size(), 1u);

    // A text already cached keeps its entry; a cursor with EXEC arguments is never cached.
    for (auto& cached : c->preParseCache) delete cached.second;
    // The full cache would turn "same" away, so it has to be emptied first. The map holds plain
    // pointers, which is why the entries are deleted before the clear; entry dangles from here on.
    c->preParseCache.clear();
    cursor.m_sql = L"first";
    c->addPreParseCache(L"same", &cursor);
    cursor.m_sql = L"second";
    c->addPreParseCache(L"same", &cursor);
    EXPECT_EQ(c->preParseCache.at(L"same")->sql, L"first");
    cursor.m_execParameters = new karvo::ParameterCollection();
    cursor.m_execParameters->add(new karvo::Parameter(karvo::Parameter::PARAM_UNKNOWN));
    c->addPreParseCache(L"exec", &cursor);
    EXPECT_EQ(c->preParseCache.count(L"exec"), 0u);

    // Prepared statements: no bound, the first entry stays, the columns are clones.
    auto* column = new karvo::Column();
    column->m_name = L"NAME";
    column->m_sqlType = 12;
    cursor.m_columns.push_back(column);
    cursor.m_statementId = 9;
    cursor.m_feature = 1;
    cursor.m_featureArgument = 4;
    cursor.m_hasLongColumns = true;
    cursor.m_parameterNames[L"P1"] = L"p1";
    cursor.m_sql = L"SELECT NAME FROM T";
    c->addCachedPrepare(&cursor);
    // Only the id changes and the SQL text, which is the key, stays the same. The second call must
    // therefore leave the entry with id 9 in place.
    cursor.m_statementId = 10;
    c->addCachedPrepare(&cursor);
    ASSERT_EQ(c->preparedCache.size(), 1u);
    Connection::CachedPrepare* prepared = c->preparedCache.at(L"SELECT NAME FROM T");
    EXPECT_EQ(prepared->statementId, 9);
    ASSERT_EQ(prepared->columns.size(), 1u);
    EXPECT_NE(prepared->columns[0], column);
    EXPECT_EQ(prepared->columns[0]->m_name, L"NAME");
    EXPECT_EQ(prepared->columns[0]->m_sqlType, 12);
    EXPECT_EQ(prepared->feature, 1);
    EXPECT_EQ(prepared->featureArgument, 4);
    EXPECT_TRUE(prepared->longColumns);
    // The cursor's m_parameterNames end up in the entry's columnNames.
    EXPECT_EQ(prepared->columnNames.at(L"P1"), L"p1");

    // Closing empties both caches, so prepared must not be used after this.
    c->close();
    EXPECT_TRUE(c->preParseCache.empty());
    EXPECT_TRUE(c->preparedCache.empty());
}
