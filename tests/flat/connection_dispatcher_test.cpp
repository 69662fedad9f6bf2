// The connection dispatcher and the entry points that talk to a server, end to end against
// the test server: every connection code, the closed-connection errors, native calls with
// lists and by-reference holders, redirected output, the release of server objects, the
// process-wide callback and the guard.

#include <cstdlib>
#include <filesystem>

#include "Connection.h"
#include "FlatTestSupport.h"

using namespace flat_test;
using vorn_test::FakeHost;
using vorn_test::VornTestServer;

namespace {

// Fixture for driving one live connection through its dispatcher. The base SetUp gives each case a
// connection and a native-call object; the cases send codes through conn, on and call, which adopt
// their arguments and return owned results. A null result means failure, and its code and text are
// then read from the calling thread's error record. Because successes do not clear that record, a
// case that expects several failures in a row clears it between them, or an earlier failure could
// satisfy a later check.
class ConnectionDispatcher : public FlatServerTest {
protected:
    // The threshold is a static of Connection, so a value set in one case would outlive it and
    // make later cases release server objects sooner than they expect. It goes back to 100 before
    // the base class drops the connection.
    void TearDown() override {
        karvo::Connection::closed_proxy_update_threshold = 100;
        FlatServerTest::TearDown();
    }
    // The cast is unchecked: c has to be a connection handle. Passing the native-call object,
    // which has the same opaque pointer type, would be undefined behaviour.
    size_t pendingReleases(karvocore_object* c) { return static_cast<karvo::Connection*>(c)->pendingReleaseCount(); }
    std::string dump() { return text(conn(karvo::CONNECTION_DUMP_PROXY_MAPS).get()); }

    // A new fixture object is built for each case before SetUp runs, so this host already exists
    // when connectTo hands over FakeHost::function().
    FakeHost host;
};

// A callback of its own, counting what it is asked.
struct CountingHost {
    // The callback is a plain function pointer without a context argument, so its state has to be
    // static. It lasts across cases, and whoever counts must set it to 0 first.
    static inline int proxies = 0;
    // Only the address matters: it is the identity by which a case recognises a proxy made here.
    static inline char slot = 0;
    static Variable* callback(karvo::ExtensionCallbackCode code, Variable*, Variable*) {
        if (code == karvo::CALLBACK_NEW_SERVER_PROXY) {
            ++proxies;
            return Variable::new_extension_object(&slot);
        }
        return code == karvo::CALLBACK_GET_ERROR_TEXT ? nullptr : Variable::new_none();
    }
};

// A host whose proxies throw something that is no std::exception.
Variable* throwingCallback(karvo::ExtensionCallbackCode code, Variable*, Variable*) {
    // An int does not match a handler for std::exception, so this reaches the catch-all path. The
    // other codes answer normally, which lets the login succeed and confines the failure to making
    // a proxy.
    if (code == karvo::CALLBACK_NEW_SERVER_PROXY) throw 42;
    return code == karvo::CALLBACK_GET_ERROR_TEXT ? nullptr : Variable::new_none();
}

} // namespace

// The expected values are the arguments connectTo passes, such as namespace USER and a time-out of
// 10, and what the server reports about itself. The second half repeats some of the reads against
// a server started with other settings, to show that they are not constants.
TEST_F(ConnectionDispatcher, ReadsTheFactsOfTheLogin) {
    EXPECT_EQ(text(conn(karvo::CONNECTION_HOSTNAME).get()), server().host());
    EXPECT_EQ(conn(karvo::CONNECTION_PORT)->as_integer(), server().port());
    EXPECT_EQ(text(conn(karvo::CONNECTION_NAMESPACE).get()), "USER");
    EXPECT_EQ(conn(karvo::CONNECTION_TIMEOUT)->as_integer(), 10);
    EXPECT_FALSE(conn(karvo::CONNECTION_SHAREDMEMORY)->as_bool());
    EXPECT_EQ(text(conn(karvo::CONNECTION_LOGFILE).get()), "") << "a null log file is passed on as empty";
    EXPECT_EQ(conn(karvo::CONNECTION_PROTOCOL_VERSION)->as_integer(), 69);
    EXPECT_EQ(text(conn(karvo::CONNECTION_SERVER_VERSION).get()),
              "VORN Server for Debian (x86-64) Version 2024.1.0 (Build 100)");
    EXPECT_TRUE(conn(karvo::CONNECTION_IS_UNICODE)->as_bool());
    EXPECT_EQ(conn(karvo::CONNECTION_LOCALE)->as_integer(), 0);
    EXPECT_FALSE(conn(karvo::CONNECTION_COMPACT_DOUBLE)->as_bool());
    EXPECT_FALSE(conn(karvo::CONNECTION_IS_USING_SHARED_MEMORY)->as_bool());
    EXPECT_FALSE(conn(karvo::CONNECTION_IS_CLOSED)->as_bool());
    EXPECT_TRUE(conn(karvo::CONNECTION_GET_AUTOCOMMIT)->as_bool());
    EXPECT_NE(text(conn(karvo::CONNECTION_TO_STRING).get()).find("host: " + server().host()), std::string::npos);
    EXPECT_EQ(conn(karvo::CONNECTION_CHECK_XDBC_INITIALIZATION)->type, Variable::NONE);
    // SetUp cleared the record, so a code of 0 here shows that none of the reads above recorded a
    // failure on the side.
    EXPECT_EQ(lastError().code, 0) << narrow(lastError().message);

    // An 8-bit server with an older protocol and compact doubles.
    VornTestServer latin({"--locale", "24", "--protocol", "65", "--compact-double"});
    karvocore_object* c = connectTo(latin);
    ASSERT_NE(c, nullptr) << narrow(lastError().message);
    EXPECT_EQ(on(c, karvo::CONNECTION_LOCALE)->as_integer(), karvo::LOCALE_LATIN_1);
    EXPECT_FALSE(on(c, karvo::CONNECTION_IS_UNICODE)->as_bool());
    EXPECT_EQ(on(c, karvo::CONNECTION_PROTOCOL_VERSION)->as_integer(), 65);
    EXPECT_TRUE(on(c, karvo::CONNECTION_COMPACT_DOUBLE)->as_bool());
    karvocore_decrementReferenceCount(c);
    EXPECT_EQ(latin.violations(), 0u) << latin.errorText();
}

TEST_F(ConnectionDispatcher, SharedMemoryFlagsOfALocalLogin) {
    vorn_test::TempFolder folder;
    std::filesystem::create_directories(folder.path("shm"));
    vorn_test::installSharedMemoryLibrary(folder, TOLVSHM_LIBRARY);
    // Set before the server and the connection are created, because a setting changed later would
    // be missed by anything that had already read it. The last argument, 1, overwrites an existing
    // value.
    setenv("TOLVSHM_DIR", folder.path("shm").c_str(), 1);
    VornTestServer local({"--server-dir", folder.dir()});
    karvocore_object* c = connectTo(local, true);
    ASSERT_NE(c, nullptr) << narrow(lastError().message);
    EXPECT_TRUE(on(c, karvo::CONNECTION_SHAREDMEMORY)->as_bool());
    EXPECT_TRUE(on(c, karvo::CONNECTION_IS_USING_SHARED_MEMORY)->as_bool());
    Value vorn = on(c, karvo::CONNECTION_CREATE_VORN);
    ASSERT_NE(vorn, nullptr);
    // The last argument routes the call through the object made on c. Without it the call would
    // use the fixture's own native object and prove nothing about this connection.
    EXPECT_EQ(text(classMethod(L"%Test.Server", L"Echo", S(L"over the channel"), karvo::MetaType_STRING,
                               vorn->core_object())
                       .get()),
              "over the channel");
    EXPECT_EQ(on(c, karvo::CONNECTION_CLOSE)->type, Variable::NONE);
    EXPECT_FALSE(on(c, karvo::CONNECTION_IS_USING_SHARED_MEMORY)->as_bool()) << "closed: no channel in use";
    EXPECT_TRUE(on(c, karvo::CONNECTION_SHAREDMEMORY)->as_bool()) << "what was asked stays";
    // The native-call object goes before the connection it was made from, the same order as in
    // TearDown.
    vorn.reset();
    karvocore_decrementReferenceCount(c);
    unsetenv("TOLVSHM_DIR");
}

TEST_F(ConnectionDispatcher, TimeoutsAndNativeCallObjects) {
    // Each call returns the setting it replaces, so each line checks the one before: 5 replaces
    // -1, true replaces 5, -1 replaces 1, and 7 replaces -1.
    EXPECT_EQ(conn(karvo::CONNECTION_SET_TIMEOUT, I(5))->as_integer(), -1) << "no time-out after login";
    // A boolean is accepted and stored as a number, so the next call reports 1.
    EXPECT_EQ(conn(karvo::CONNECTION_SET_TIMEOUT, B(true))->as_integer(), 5);
    EXPECT_EQ(conn(karvo::CONNECTION_SET_TIMEOUT, I(-1))->as_integer(), 1);
    EXPECT_EQ(conn(karvo::CONNECTION_SET_TIMEOUT, I(7))->as_integer(), -1);
    EXPECT_EQ(conn(karvo::CONNECTION_TIMEOUT)->as_integer(), 10) << "the time-out given at connect";
    // A double, a string, a missing value, and 8589934592, which does not fit in 32 bits. The cast
    // gives the list a single element type. conn adopts each value, so the loop has nothing to
    // free.
    for (Variable* bad : {Dbl(5.0), S(L"5"), static_cast<Variable*>(nullptr), I(1LL << 33)}) {
        clearLastError();
        EXPECT_TRUE(failedWith(conn(karvo::CONNECTION_SET_TIMEOUT, bad), 1014, L"timeout"));
    }
    // The returned 7 is the value set before the refusals, and the call also puts the setting back
    // to no time-out.
    EXPECT_EQ(conn(karvo::CONNECTION_SET_TIMEOUT, I(-1))->as_integer(), 7) << "refusals changed nothing";

    // A native-call object from the dispatcher works like one from karvocore_createVORN.
    Value vorn = conn(karvo::CONNECTION_CREATE_VORN);
    ASSERT_NE(vorn, nullptr);
    ASSERT_EQ(vorn->type, Variable::CORE_OBJECT);
    // Written through the fixture's native object and read through the new one, so the two must
    // reach the same data.
    setNode(L"^flat", A({I(1)}), S(L"one"));
    EXPECT_EQ(text(getNode(L"^flat", A({I(1)}), vorn->core_object()).get()), "one");
}

TEST_F(ConnectionDispatcher, NativeCallsWithListsAndByReferenceHolders) {
    // A list as a stored value comes back with its items.
    Value list(karvocore_executeVORNList(LIST_NEW, nullptr, 0, nullptr, nullptr));
    // The list gets a borrowed pointer, and the item is freed at the end of each pass. The
    // comparison further down therefore relies on what the list itself kept.
    for (Variable* item : {I(7), S(L"seven"), Dbl(0.5)}) {
        Value owned(item);
        Value none(karvocore_executeVORNList(LIST_ADD, list->core_object(), 0, nullptr, owned.get()));
    }
    // setNode frees the value it is given, so it gets a clone; the original is still needed for
    // the comparison below.
    setNode(L"^flat", A({S(L"list")}), list->make_clone_COPY());
    // Spelled out because getNode asks for a string, while the list type has to be requested for
    // the items to come back as a list.
    Value back = call(karvo::NATIVE_GET, karvo::MetaType_VORNLIST, S(L"^flat"), nullptr, A({S(L"list")}), nullptr);
    ASSERT_NE(back, nullptr) << narrow(lastError().message);
    ASSERT_EQ(back->type, Variable::VORNLIST);
    EXPECT_TRUE(Value(karvocore_executeVORNList(LIST_EQUALS, back->core_object(), 0, nullptr, list.get()))->as_bool());

    // A holder passed by reference gets the server's new value.
    Value holder(karvocore_executeVORNReference(REFERENCE_NEW, nullptr, karvo::MetaType_INTEGER, Value(I(21)).get()));
    // The argument array is freed after the call, so a clone goes in. The new value still shows up
    // in the original holder, which means both refer to the same underlying object. The method
    // returns the old 21 and leaves 21 * 2 = 42 in the holder.
    Value before = classMethod(L"%Test.Server", L"Twice", A({holder->make_clone_COPY()}), karvo::MetaType_INTEGER);
    ASSERT_NE(before, nullptr) << narrow(lastError().message);
    EXPECT_EQ(before->as_integer(), 21);
    Value after(karvocore_executeVORNReference(REFERENCE_GET_VALUE, holder->core_object(), 0, nullptr));
    EXPECT_EQ(after->as_integer(), 42);

    // A call without a result item gives a none value, not null.
    Value nothing = call(karvo::NATIVE_CLASS_METHOD_VOID, karvo::MetaType_STRING, S(L"%Test.Server"), S(L"Echo"),
                         A({S(L"x")}), nullptr);
    // Null is how failedWith recognises a failure, so a successful call without a result must stay
    // distinct from it.
    ASSERT_NE(nothing, nullptr) << narrow(lastError().message);
    EXPECT_EQ(nothing->type, Variable::NONE);
    EXPECT_EQ(lastError().code, 0);

    // A server error is recorded with the server's text.
    EXPECT_TRUE(failedWith(classMethod(L"No.Such", L"M", nullptr), 1000, L"<CLASS DOES NOT EXIST>"));
    EXPECT_EQ(server().violations(), 0u) << server().errorText();
}

TEST_F(ConnectionDispatcher, CommitRollbackAndAutoCommit) {
    // The result is dereferenced unchecked, so a failed call would crash the case instead of
    // reporting a mismatch.
    auto level = [&] {
        return call(karvo::NATIVE_GET_TLEVEL, karvo::MetaType_INTEGER, nullptr, nullptr, nullptr, nullptr)->as_integer();
    };
    auto start = [&] { call(karvo::NATIVE_TSTART, karvo::MetaType_NONE, nullptr, nullptr, nullptr, nullptr); };
    start();
    setNode(L"^tx", A({I(1)}), S(L"undone"));
    EXPECT_EQ(conn(karvo::CONNECTION_ROLLBACK)->type, Variable::NONE);
    EXPECT_EQ(level(), 0);
    // The node was set inside the transaction, so after the rollback it reads as none, the result
    // for a node without a value.
    EXPECT_EQ(getNode(L"^tx", A({I(1)}))->type, Variable::NONE);
    start();
    setNode(L"^tx", A({I(2)}), S(L"kept"));
    EXPECT_EQ(conn(karvo::CONNECTION_COMMIT)->type, Variable::NONE);
    EXPECT_EQ(level(), 0);
    // A rollback after the commit has no open transaction left to undo, so the node must survive
    // it.
    conn(karvo::CONNECTION_ROLLBACK);
    EXPECT_EQ(text(getNode(L"^tx", A({I(2)})).get()), "kept");

    EXPECT_EQ(conn(karvo::CONNECTION_SET_AUTOCOMMIT, B(false))->type, Variable::NONE);
    EXPECT_FALSE(conn(karvo::CONNECTION_GET_AUTOCOMMIT)->as_bool());
    // Asks the server itself, since the getter above could be answering from client state.
    // serverInt gives -1 for a failed call, which cannot be mistaken for 0 or 1.
    EXPECT_EQ(serverInt(L"AutoCommit"), 0);
    // The integer 1 is refused here, although the time-out setter accepts a boolean as a number:
    // the conversion does not work both ways.
    for (Variable* bad : {I(1), static_cast<Variable*>(nullptr)}) {
        clearLastError();
        EXPECT_TRUE(failedWith(conn(karvo::CONNECTION_SET_AUTOCOMMIT, bad), 1014,
                               L"Invalid autoCommit value, type must be BOOL"));
    }
    conn(karvo::CONNECTION_SET_AUTOCOMMIT, B(true));
    EXPECT_EQ(serverInt(L"AutoCommit"), 1);
    EXPECT_EQ(lastError().code, 1014) << "successes leave the last failure in place";
    EXPECT_EQ(server().violations(), 0u) << server().errorText();
}

TEST_F(ConnectionDispatcher, SqlCodeOutlivesALaterFailure) {
    // Arms a single error reply with code 5099 for the TC message, which the commit below sends.
    // The fault has to be armed first, over the same connection.
    Value armed = classMethod(L"%Test.Fault", L"Arm", S(L"error-reply=5099@TC"));
    ASSERT_NE(armed, nullptr) << narrow(lastError().message);
    EXPECT_TRUE(failedWith(conn(karvo::CONNECTION_COMMIT), 1044, L"<FAULT> TC refused"));
    EXPECT_EQ(lastError().sqlcode, 5099);
    // The record is deliberately not cleared before this call: clearLastError would set the SQL
    // code to 0, and its survival is what the next line checks.
    EXPECT_TRUE(failedWith(conn(karvo::CONNECTION_SET_TIMEOUT, Dbl(1.0)), 1014, L"timeout"));
    EXPECT_EQ(lastError().sqlcode, 5099) << "a failure that is no SQL error keeps the SQL code";
    EXPECT_EQ(conn(karvo::CONNECTION_COMMIT)->type, Variable::NONE) << "the fault fires once";
}

TEST_F(ConnectionDispatcher, ClosedConnectionErrors) {
    // Made while the connection is open, because creating one afterwards fails. It is used below
    // to show that an existing object fails as well.
    Value vorn = conn(karvo::CONNECTION_CREATE_VORN);
    EXPECT_EQ(conn(karvo::CONNECTION_CLOSE)->type, Variable::NONE);
    EXPECT_TRUE(conn(karvo::CONNECTION_IS_CLOSED)->as_bool());
    EXPECT_EQ(conn(karvo::CONNECTION_CLOSE)->type, Variable::NONE) << "closing twice is no error";
    EXPECT_EQ(text(conn(karvo::CONNECTION_HOSTNAME).get()), server().host()) << "the facts stay readable";

    const std::wstring closed = L"<COMMUNICATION LINK ERROR> Connection closed";
    for (int code : {karvo::CONNECTION_SET_TIMEOUT, karvo::CONNECTION_CREATE_VORN,
                     karvo::CONNECTION_CHECK_XDBC_INITIALIZATION, karvo::CONNECTION_COMMIT, karvo::CONNECTION_ROLLBACK,
                     karvo::CONNECTION_SET_AUTOCOMMIT}) {
        clearLastError();
        // The arguments have the type their setter accepts, a boolean for auto-commit and an
        // integer for the time-out. A wrong type could fail with 1014 and hide the
        // closed-connection error.
        EXPECT_TRUE(failedWith(conn(code, code == karvo::CONNECTION_SET_AUTOCOMMIT ? B(false) : I(1)), 1012, closed))
            << code;
    }
    clearLastError();
    EXPECT_TRUE(failedWith(karvocore_createVORN(connection), 1012, closed));
    clearLastError();
    EXPECT_TRUE(failedWith(getNode(L"^flat", A({I(1)}), vorn->core_object()), 1012, closed));
    clearLastError();
    karvocore_writeRedirectedOutput(native, 0, Value(S(L"lost")).get());
    EXPECT_TRUE(recorded(1012, closed)) << "the output call returns normally with its failure recorded";
}

TEST_F(ConnectionDispatcher, RedirectedOutputReachesTheServer) {
    Value old = conn(-1);  // a failure to see survive the successes below
    karvocore_writeRedirectedOutput(native, 0, Value(S(L"hello ")).get());
    karvocore_writeRedirectedOutput(native, 7, Value(S8("world")).get());
    EXPECT_TRUE(recorded(1029, L"Unsupported VORNConnectionCode: -1"));
    // One wide and one 8-bit text arrive joined, in the order they were written.
    EXPECT_EQ(text(classMethod(L"%Test.Server", L"Output", nullptr).get()), "hello world");
    karvocore_writeRedirectedOutput(native, 0, nullptr);
    EXPECT_TRUE(recorded(1014, L"output text is null"));
    // Empty because the earlier read consumed the collected output and the null text added
    // nothing.
    EXPECT_EQ(text(classMethod(L"%Test.Server", L"Output", nullptr).get()), "");
}

TEST_F(ConnectionDispatcher, ProxiesAreRemovedAndTheirServerObjectsReleased) {
    Value person = classMethod(L"Sample.Person", L"%New", A({S(L"Ann"), I(30)}), karvo::MetaType_VARIANT);
    ASSERT_NE(person, nullptr) << narrow(lastError().message);
    ASSERT_EQ(person->type, Variable::EXTENSION_OBJECT);
    ASSERT_EQ(host.proxies().size(), 1u);
    // Copied, since the reference is needed after the proxy has been removed.
    std::wstring oref = host.proxies()[0];
    EXPECT_NE(dump().find("VORNObjectMap:" + narrow(oref) + " = "), std::string::npos) << dump();
    EXPECT_EQ(serverInt(L"ObjectCount"), 1);

    karvocore_removeVORNObject(connection, Value(S(oref)).get());
    EXPECT_EQ(lastError().code, 0) << narrow(lastError().message);
    // The map section is empty and the reference now stands in the pending list: removal drops the
    // proxy at once but only queues the release of the server object.
    EXPECT_NE(dump().find("VORNObjectMap:\nPendingReleaseList:" + narrow(oref)), std::string::npos) << dump();
    // A reference without a proxy is queued all the same; one without a number is refused.
    karvocore_removeVORNObject(connection, Value(I(999)).get());
    // Two entries: the removed object and 999, which never had a proxy.
    EXPECT_EQ(pendingReleases(connection), 2u);
    for (Variable* bad : {S(L"abc"), I(0), None()}) {
        clearLastError();
        Value owned(bad);
        karvocore_removeVORNObject(connection, owned.get());
        EXPECT_TRUE(recorded(1014, L"Invalid object reference")) << text(owned.get());
    }
    EXPECT_EQ(pendingReleases(connection), 2u);

    // Below the threshold nothing is sent; once it is reached, the next call releases.
    EXPECT_EQ(serverInt(L"ObjectCount"), 1);
    karvocore_setCoreOption(CLOSED_PROXY_UPDATE_THRESHOLD, Value(I(2)).get());
    // 2 pending now meets the threshold of 2. The count is already 0 in this same call's answer,
    // so the releases take effect before the method runs.
    EXPECT_EQ(serverInt(L"ObjectCount"), 0);
    EXPECT_EQ(pendingReleases(connection), 0u);
    EXPECT_EQ(server().violations(), 0u) << server().errorText();
}

TEST_F(ConnectionDispatcher, TheLatestCallbackServesEveryConnection) {
    CountingHost::proxies = 0;
    // Connecting replaces the callback for the whole process. The next case's SetUp connects with
    // the fake host and so installs that one again.
    karvocore_object* second = connectTo(server(), false, &CountingHost::callback);
    ASSERT_NE(second, nullptr) << narrow(lastError().message);
    // The first connection's proxy is made by the second connection's callback.
    Value person = classMethod(L"Sample.Person", L"%New", A({S(L"Bo"), I(3)}), karvo::MetaType_VARIANT);
    ASSERT_NE(person, nullptr) << narrow(lastError().message);
    EXPECT_EQ(person->value.pointer, &CountingHost::slot);
    EXPECT_EQ(CountingHost::proxies, 1);
    // The fake host was the callback when the first connection was made, yet it is not asked for
    // this proxy.
    EXPECT_TRUE(host.proxies().empty());
    karvocore_decrementReferenceCount(second);
}

TEST_F(ConnectionDispatcher, ForeignExceptionsAreRecordedAs1001) {
    karvocore_object* c = connectTo(server(), false, &throwingCallback);
    ASSERT_NE(c, nullptr) << narrow(lastError().message);
    karvocore_object* vorn = karvocore_createVORN(c);
    Value person = classMethod(L"Sample.Person", L"%New", A({S(L"Cy"), I(4)}), karvo::MetaType_VARIANT, vorn);
    EXPECT_TRUE(failedWith(person, 1001,
                           L"<SYSTEM ERROR> System exception; Details: an exception that is not a std::exception"));
    // The program and the connection go on.
    EXPECT_EQ(text(classMethod(L"%Test.Server", L"Echo", S(L"still here"), karvo::MetaType_STRING, vorn).get()),
              "still here");
    karvocore_deleteObject(vorn);
    karvocore_decrementReferenceCount(c);
}
