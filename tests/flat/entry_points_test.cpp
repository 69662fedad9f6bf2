// The entry points that need no server: the last-error record per thread, versions, core
// options, reference counts, the refusal of null handles and arguments, out-of-range codes,
// connect failures and the entry points whose subsystems are not built yet.

#include <cstdlib>
#include <functional>
#include <thread>

#include "Connection.h"
#include "CoreObject.h"
#include "CoreOption.h"
#include "FlatTestSupport.h"
#include "Gateway.h"
#include "VORN.h"

using namespace flat_test;

namespace {

// A core object that tells when it is destroyed.
struct Probe : karvo::CoreObject {
    // The flag is held by reference, so it must outlive the probe; the tests declare it before
    // they create the object.
    explicit Probe(bool& gone) : gone(gone) {}
    // The flag lives outside the object, so a test can still read it once the object's memory is
    // gone.
    ~Probe() override { gone = true; }
    bool& gone;
};

// A failure on another thread: what its record held before and after.
struct ThreadRecord {
    // The start values differ from the 0, 0 and empty text expected of a fresh record, so a thread
    // body that stored nothing would fail the checks.
    int codeBefore = -1, sqlBefore = -1, codeAfter = -1;
    std::wstring messageBefore = L"?";
};

// The options, the threshold, the callback pointer and the environment variable belong to the
// whole process, not to one test. TearDown puts them back, so the tests do not depend on the order
// they run in.
class EntryPoints : public ::testing::Test {
protected:
    // Successful calls leave the record alone, so a failure from an earlier test on this thread
    // would still be there when a test expects code 0.
    void SetUp() override { clearLastError(); }
    // GoogleTest runs this even when an ASSERT ended the test body early, so half-finished option
    // changes are undone too.
    void TearDown() override {
        karvo::CoreOption::set_CHAR16_OUT(false);
        karvo::CoreOption::set_BORROW_BUFFER_ELEMENTS(false);
        karvo::Connection::closed_proxy_update_threshold = 100;
        karvo::Gateway::functionPointer_extensionCallback = nullptr;
        unsetenv("VORN_GATEWAY_PASSPHRASE");
    }
};

// The tests compare its address with the pointer the core stored; the body is there to fit the
// callback type.
Variable* hostCallback(karvo::ExtensionCallbackCode, Variable*, Variable*) { return Variable::new_none(); }

} // namespace

TEST_F(EntryPoints, LastErrorIsPerThreadAndSurvivesSuccesses) {
    // The handle is null as well, yet the expected error is 1029 and not 1014: the code's range is
    // checked before the handle.
    Value failed(karvocore_executeVORNList(99, nullptr, 0, nullptr, nullptr));
    ASSERT_TRUE(failedWith(failed, 1029, L"Unsupported VORNListCode: 99"));
    // Because the address stays the same, a caller may fetch the pointer once and read it again
    // after later calls, as the thread below does with e.
    EXPECT_EQ(karvocore_getLastError(), karvocore_getLastError()) << "one record per thread, at one address";

    ThreadRecord other;
    // The join in the same statement makes the reads of other below free of races, and a
    // std::thread destroyed while still joinable would end the program.
    std::thread([&] {
        karvo::ErrorDescriptor* e = karvocore_getLastError();
        other.codeBefore = e->code;
        other.sqlBefore = e->sqlcode;
        // The text is copied out here because the record belongs to this thread, and the checks
        // run after it has ended.
        other.messageBefore = e->message;
        Value none(karvocore_executeVORNReference(7, nullptr, 0, nullptr));
        // Read through the pointer fetched before the failing call, so this also shows that the
        // failure was written into the same record.
        other.codeAfter = e->code;
    }).join();
    EXPECT_EQ(other.codeBefore, 0) << "a new thread starts with {0, 0, \"\"}";
    EXPECT_EQ(other.sqlBefore, 0);
    EXPECT_EQ(other.messageBefore, L"");
    EXPECT_EQ(other.codeAfter, 1029);
    // Both threads failed with 1029, so only the text tells the records apart: a shared record
    // would now name VORNReferenceCode 7.
    EXPECT_TRUE(recorded(1029, L"Unsupported VORNListCode: 99")) << "the other thread's failure stays its own";

    // A success writes nothing: the earlier failure is still there.
    Value list(karvocore_executeVORNList(LIST_NEW, nullptr, 0, nullptr, nullptr));
    ASSERT_NE(list, nullptr);
    // The same record matched the short text above and matches this longer one, so the expected
    // text may be just a part of the message.
    EXPECT_TRUE(recorded(1029, L"<SUPPORT ERROR> Feature is not supported; Details: Unsupported VORNListCode: 99"));
}

// A version change has to update these three numbers and the test's name together.
TEST_F(EntryPoints, VersionIs240) {
    EXPECT_EQ(karvocore_getMajorVersion(), 2);
    EXPECT_EQ(karvocore_getMinorVersion(), 4);
    EXPECT_EQ(karvocore_getPatchVersion(), 0);
}

TEST_F(EntryPoints, CoreOptions) {
    // These lambdas read the core's own state instead of calling karvocore_getCoreOption, so a
    // fault in the getter cannot hide one in the setter.
    auto char16 = [] { return karvo::CoreOption::get_CHAR16_OUT(); };
    auto borrow = [] { return karvo::CoreOption::get_BORROW_BUFFER_ELEMENTS(); };
    auto threshold = [] { return static_cast<long long>(karvo::Connection::closed_proxy_update_threshold.load()); };
    struct Case {
        int option;
        // A raw pointer that the loop hands to a Value exactly once, which then frees it.
        Variable* value;
        std::function<long long()> read;
        long long expected;
    };
    // The order matters. Neighbouring rows flip a flag, so each change shows: -5 must turn
    // CHAR16_OUT back on after 0 turned it off. The last rows leave CHAR16_OUT on,
    // BORROW_BUFFER_ELEMENTS off and the threshold at 2^40, which the checks after the loop rely
    // on. The low 32 bits of 2^40 are 0, so a threshold cut to 32 bits would read 0.
    std::vector<Case> cases = {
        {CHAR16_OUT, B(true), [&] { return char16() ? 1LL : 0LL; }, 1},
        {CHAR16_OUT, I(0), [&] { return char16() ? 1LL : 0LL; }, 0},
        {CHAR16_OUT, I(-5), [&] { return char16() ? 1LL : 0LL; }, 1},
        {BORROW_BUFFER_ELEMENTS, B(true), [&] { return borrow() ? 1LL : 0LL; }, 1},
        {BORROW_BUFFER_ELEMENTS, B(false), [&] { return borrow() ? 1LL : 0LL; }, 0},
        {CLOSED_PROXY_UPDATE_THRESHOLD, I(7), threshold, 7},
        {CLOSED_PROXY_UPDATE_THRESHOLD, B(true), threshold, 1},
        {CLOSED_PROXY_UPDATE_THRESHOLD, I(-3), threshold, 0},  // a negative count: release at once
        {CLOSED_PROXY_UPDATE_THRESHOLD, I(1LL << 40), threshold, 1LL << 40},
    };
    for (Case& c : cases) {
        // The setter gets a borrowed pointer and the test keeps ownership, so the option must not
        // depend on the value after the call.
        Value value(c.value);
        karvocore_setCoreOption(c.option, value.get());
        EXPECT_EQ(c.read(), c.expected) << "option " << c.option;
        EXPECT_EQ(lastError().code, 0);
    }

    // The getters: bools for 0 and 2, none for every other number, the threshold too.
    karvocore_setCoreOption(CHAR16_OUT, Value(B(true)).get());
    // The getter returns a new value that the caller has to free, hence the Value around it.
    Value got(karvocore_getCoreOption(CHAR16_OUT));
    ASSERT_EQ(got->type, Variable::BOOL);
    EXPECT_TRUE(got->as_bool());
    got.reset(karvocore_getCoreOption(BORROW_BUFFER_ELEMENTS));
    ASSERT_EQ(got->type, Variable::BOOL);
    // False because the table's last BORROW_BUFFER_ELEMENTS row turned it off.
    EXPECT_FALSE(got->as_bool());
    for (int option : {1, 3, -1, 7}) EXPECT_EQ(Value(karvocore_getCoreOption(option))->type, Variable::NONE) << option;

    // Another option number changes nothing, whatever the value.
    karvocore_setCoreOption(7, Value(I(1)).get());
    // Null is refused for CHAR16_OUT further down but ignored here, so the option number is looked
    // at before the value.
    karvocore_setCoreOption(7, nullptr);
    EXPECT_TRUE(char16());
    EXPECT_EQ(threshold(), 1LL << 40);
    EXPECT_EQ(lastError().code, 0);

    // A value that is missing or not a BOOL or INTEGER is refused, and the option stays.
    struct Bad {
        int option;
        Variable* value;
        std::wstring what;
    };
    // Nothing is converted: 2.0 is refused although it is a whole number, and so are the texts 1
    // and 5 although they spell integers.
    std::vector<Bad> bad = {
        {CHAR16_OUT, nullptr, L"option value is null"},
        {CLOSED_PROXY_UPDATE_THRESHOLD, Dbl(2.0), L"option value must be an INTEGER or BOOL value"},
        {BORROW_BUFFER_ELEMENTS, S(L"1"), L"option value must be an INTEGER or BOOL value"},
        {CLOSED_PROXY_UPDATE_THRESHOLD, S8("5"), L"option value must be an INTEGER or BOOL value"},
    };
    for (Bad& b : bad) {
        // Several rows expect the same code and text, so without this a row that recorded nothing
        // would pass on the record of the row before.
        clearLastError();
        Value value(b.value);
        karvocore_setCoreOption(b.option, value.get());
        EXPECT_TRUE(recorded(1014, b.what)) << "option " << b.option;
    }
    // The refused values would have shown here: a text 1 taken as true would turn borrowing on,
    // and 2.0 or 5 would replace the threshold of 2^40.
    EXPECT_TRUE(char16());
    EXPECT_FALSE(borrow());
    EXPECT_EQ(threshold(), 1LL << 40);
}

TEST_F(EntryPoints, ReferenceCountsAndDeleteObject) {
    bool gone = false;
    // A new object starts with one reference, its creator's. Two increments make 3, the decrement
    // leaves 2, the first delete 1 and the second 0.
    auto* probe = new Probe(gone);
    karvocore_incrementReferenceCount(probe);
    karvocore_incrementReferenceCount(probe);
    EXPECT_EQ(karvocore_decrementReferenceCount(probe), 2);
    // Despite its name this drops one reference and returns how many are left; the object goes
    // only when that reaches 0.
    EXPECT_EQ(karvocore_deleteObject(probe), 1);
    EXPECT_FALSE(gone);
    EXPECT_EQ(karvocore_deleteObject(probe), 0) << "the last reference destroys the object";
    EXPECT_TRUE(gone);

    // A null handle is ignored.
    karvocore_incrementReferenceCount(nullptr);
    EXPECT_EQ(karvocore_decrementReferenceCount(nullptr), 0);
    EXPECT_EQ(karvocore_deleteObject(nullptr), 0);

    // A handle inside a value: the value holds a reference of its own.
    Value list(karvocore_executeVORNList(LIST_NEW, nullptr, 0, nullptr, nullptr));
    // core_object() hands out the handle without a reference for the caller, so the increment must
    // come before list.reset(), or the list would be destroyed along with its value.
    karvocore_object* handle = list->core_object();
    karvocore_incrementReferenceCount(handle);
    list.reset();
    EXPECT_EQ(Value(karvocore_executeVORNList(LIST_COUNT, handle, 0, nullptr, nullptr))->as_integer(), 0);
    // The count ran 1, 2 after the increment, 1 after the reset and now 0, which shows that the
    // value gave back exactly one reference.
    EXPECT_EQ(karvocore_deleteObject(handle), 0);
    EXPECT_EQ(lastError().code, 0);
}

TEST_F(EntryPoints, NullHandlesAndNeededValuesAreRefusedWith1014) {
    // Live handles of the right kinds, for the calls whose other arguments are missing.
    karvo::Connection* unconnected = karvo::Connection::createConnection();
    // The VORN is built on the connection above, so the end of the test releases the VORN first
    // and the connection after it.
    auto* vorn = new karvo::VORN(unconnected);
    struct Case {
        const char* entry;
        // Entry points that return nothing report false here, so for them the recorded error is
        // the whole check.
        std::function<bool()> call;  // true when a result came back
        std::wstring what;
    };
    // Wrapping the pointer frees a result that should not have come back, before the check fails.
    auto value = [](Variable* v) { return Value(v) != nullptr; };
    // Every row expects 1014, so the text is what proves which argument was refused. The other
    // arguments are well formed where the call needs them, such as the key {0} for fetchvalue. For
    // DBAPI_NEW_CURSOR the handle is the connection, for DBAPI_FETCHONE the cursor, and the texts
    // differ accordingly. A temporary Value lives until the end of its full expression, so its
    // pointer is valid during the call.
    std::vector<Case> cases = {
        {"createVORN", [] { return karvocore_createVORN(nullptr) != nullptr; }, L"connection handle is null"},
        {"executeNative", [&] { return value(karvocore_executeNative(nullptr, 1, 6, nullptr, nullptr, nullptr, nullptr)); },
         L"native-call handle is null"},
        {"writeRedirectedOutput", [] { karvocore_writeRedirectedOutput(nullptr, 0, Value(S(L"x")).get()); return false; },
         L"native-call handle is null"},
        {"writeRedirectedOutput text", [&] { karvocore_writeRedirectedOutput(vorn, 0, nullptr); return false; },
         L"output text is null"},
        {"removeVORNObject", [] { karvocore_removeVORNObject(nullptr, Value(I(5)).get()); return false; },
         L"connection handle is null"},
        {"removeVORNObject oref", [&] { karvocore_removeVORNObject(unconnected, nullptr); return false; },
         L"object reference is null"},
        {"VORNList", [&] { return value(karvocore_executeVORNList(LIST_COUNT, nullptr, 0, nullptr, nullptr)); },
         L"list handle is null"},
        {"VORNReference", [&] { return value(karvocore_executeVORNReference(REFERENCE_GET_TYPE, nullptr, 0, nullptr)); },
         L"reference handle is null"},
        {"VORNConnection", [&] { return value(karvocore_executeVORNConnection(nullptr, karvo::CONNECTION_PORT, nullptr)); },
         L"connection handle is null"},
        {"DBAPI new cursor", [&] { return value(karvocore_executeDBAPI(karvo::DBAPI_NEW_CURSOR, nullptr, nullptr)); },
         L"connection handle is null"},
        {"DBAPI", [&] { return value(karvocore_executeDBAPI(karvo::DBAPI_FETCHONE, nullptr, nullptr)); },
         L"cursor handle is null"},
        {"fetchvalue", [&] { return value(karvocore_executeDBAPI_fetchvalue(nullptr, Value(A({I(0)})).get())); },
         L"row handle is null"},
        {"dataRowLength", [&] { return value(karvocore_executeDBAPI_dataRowLength(nullptr)); }, L"row handle is null"},
    };
    for (Case& c : cases) {
        clearLastError();
        EXPECT_TRUE(failedWith(c.call(), 1014, c.what)) << c.entry;
    }
    karvocore_deleteObject(vorn);
    karvocore_decrementReferenceCount(unconnected);
}

TEST_F(EntryPoints, OutOfRangeCodesRecord1029) {
    bool gone = false;
    // The probe is neither a connection nor a cursor, so the calls that get it must refuse the
    // code before they use the handle as one.
    auto* object = new Probe(gone);
    struct Case {
        std::function<Variable*()> call;
        std::wstring what;
    };
    std::vector<Case> cases = {
        {[] { return karvocore_executeVORNList(13, nullptr, 0, nullptr, nullptr); }, L"Unsupported VORNListCode: 13"},
        {[] { return karvocore_executeVORNList(-1, nullptr, 0, nullptr, nullptr); }, L"Unsupported VORNListCode: -1"},
        {[] { return karvocore_executeVORNReference(5, nullptr, 0, nullptr); }, L"Unsupported VORNReferenceCode: 5"},
        {[] { return karvocore_executeVORNReference(-2, nullptr, 0, nullptr); }, L"Unsupported VORNReferenceCode: -2"},
        {[&] { return karvocore_executeVORNConnection(object, 23, nullptr); }, L"Unsupported VORNConnectionCode: 23"},
        {[&] { return karvocore_executeVORNConnection(object, -1, nullptr); }, L"Unsupported VORNConnectionCode: -1"},
        {[&] { return karvocore_executeDBAPI(17, object, nullptr); }, L"Unsupported DBAPICode: 17"},
    };
    for (Case& c : cases) {
        clearLastError();
        // The prefix is added here, so the table holds just the part that differs, with negative
        // codes printed as signed numbers.
        EXPECT_TRUE(failedWith(Value(c.call()), 1029, L"<SUPPORT ERROR> Feature is not supported; Details: " + c.what));
    }
    karvocore_deleteObject(object);
}

TEST_F(EntryPoints, ConnectFailuresAreRecordedAndTheCallbackStaysStored) {
    // The 1005 row needs a port with no listener, which no fixed number could promise, so one is
    // picked at run time.
    int closedPort = vorn_test::freePort();
    struct Case {
        const wchar_t* host;
        int port;
        const wchar_t* namespaceName;
        int code;
        std::wstring what;
    };
    // Each row spoils a single argument and keeps the others usable, so the error can only come
    // from that one. The first three fail on their arguments; the last gets as far as trying to
    // connect.
    std::vector<Case> cases = {
        {L"127.0.0.1", 0, L"USER", 1014, L"invalid port"},
        {nullptr, 1972, L"USER", 1016, L"invalid hostname : non-empty string required"},
        {L"127.0.0.1", 1972, nullptr, 1016, L"invalid namespace : non-empty string required"},
        {L"127.0.0.1", closedPort, L"USER", 1005, L"<COMMUNICATION LINK ERROR> Failed to connect to server"},
    };
    for (Case& c : cases) {
        clearLastError();
        // Reset in every round, so that the check after the call proves this call stored the
        // callback even though it failed.
        karvo::Gateway::functionPointer_extensionCallback = nullptr;
        karvocore_object* connection = karvocore_createConnection(&hostCallback, c.host, c.port, c.namespaceName, L"u",
                                                                  L"p", 5, false, nullptr, nullptr, true, 0, nullptr);
        EXPECT_TRUE(failedWith(connection, c.code, c.what)) << c.port;
        EXPECT_EQ(karvo::Gateway::functionPointer_extensionCallback.load(), &hostCallback);
    }
}

TEST_F(EntryPoints, GatewayServerChecksItsArgumentsBeforeItListens) {
    struct Case {
        const wchar_t* port;
        const wchar_t* tls;
        // An empty string is a third state, set but empty, and the table expects it to act like
        // unset: it gives the loopback error, not the invalid passphrase.
        const char* passphrase;  // null: unset
        const wchar_t* host;
        int code;
        std::wstring what;
    };
    const std::wstring loopbackOnly = L"<USAGE ERROR>; Details: Without a passphrase (VORN_GATEWAY_PASSPHRASE) the "
                                      L"gateway server listens on a loopback address only";
    // Every row must fail a check, because one that passed them all would go on to start the
    // server. The bad passphrases have 15 characters, 17 characters, and 16 characters ending in a
    // g. A row with several bad arguments shows the order by which error wins: with port 0, TLS
    // tcp and passphrase xyz, the TLS error is recorded. The name localhost is refused here too,
    // as only an address counts as loopback.
    std::vector<Case> cases = {
        {L"0", nullptr, nullptr, nullptr, 1014,
         L"<ARGUMENT ERROR> Bad argument given; Details: invalid port: port should be > 0 and <= 65535"},
        {L"65536", nullptr, nullptr, nullptr, 1014, L"invalid port"},
        {L"-80", nullptr, nullptr, nullptr, 1014, L"invalid port"},
        {L"4294967296", nullptr, nullptr, nullptr, 1014, L"invalid port"},  // 2^32: its low 32 bits are 0
        {L"port", nullptr, nullptr, nullptr, 1014, L"invalid port"},
        {nullptr, nullptr, nullptr, nullptr, 1014, L"invalid port"},
        {L"8080", L"ssl:", nullptr, nullptr, 1014, L"invalid SSL configuration argument"},
        {L"8080", L"tcp", nullptr, nullptr, 1014, L"invalid SSL configuration argument"},
        {L"8080", L"SSL:server", nullptr, nullptr, 1014, L"invalid SSL configuration argument"},
        {L"8080", nullptr, "0123456789abcde", nullptr, 1047, L"<USAGE ERROR>; Details: Invalid passphrase"},
        {L"8080", nullptr, "0123456789abcdef0", nullptr, 1047, L"Invalid passphrase"},
        {L"8080", nullptr, "0123456789abcdeg", nullptr, 1047, L"Invalid passphrase"},
        // The order of the checks: TLS argument, passphrase, port.
        {L"0", nullptr, "xyz", nullptr, 1047, L"Invalid passphrase"},
        {L"0", L"tcp", "xyz", nullptr, 1014, L"invalid SSL configuration argument"},
        // Without a passphrase, loopback only; the port is checked first.
        {L"0", nullptr, nullptr, L"0.0.0.0", 1014, L"invalid port"},
        {L"8080", nullptr, nullptr, L"0.0.0.0", 1047, loopbackOnly},
        {L"8080", nullptr, "", L"::", 1047, loopbackOnly},
        {L"8080", nullptr, nullptr, L"192.0.2.7", 1047, loopbackOnly},
        {L"8080", nullptr, nullptr, L"localhost", 1047, loopbackOnly},
    };
    for (Case& c : cases) {
        clearLastError();
        // Both branches are needed: the variable outlives the round, so a row without a passphrase
        // would otherwise inherit xyz from an earlier row.
        if (c.passphrase != nullptr) setenv("VORN_GATEWAY_PASSPHRASE", c.passphrase, 1);
        else unsetenv("VORN_GATEWAY_PASSPHRASE");
        karvo::Gateway::functionPointer_extensionCallback = nullptr;
        int result = karvocore_startGatewayServer(&hostCallback, c.port, nullptr, L"gw", c.host, c.tls);
        // A std::wstring cannot be built from a null pointer, so the row without a port prints a
        // placeholder.
        EXPECT_TRUE(failedWith(result, c.code, c.what)) << narrow(c.port ? c.port : L"(null)");
        // The callback is stored before the arguments are judged, so even a refused start replaces
        // the earlier one.
        EXPECT_EQ(karvo::Gateway::functionPointer_extensionCallback.load(), &hostCallback);
    }
    unsetenv("VORN_GATEWAY_PASSPHRASE");

    // Outside a gateway request there is no gateway context.
    for (auto getter : {&karvocore_getContextConnection, &karvocore_getOutputConnection}) {
        // Both getters expect the same error, so the second must not pass on the record of the
        // first.
        clearLastError();
        EXPECT_TRUE(failedWith(Value(getter()), 1047, L"<USAGE ERROR>; Details: Gateway Context does not exist"));
    }
}

TEST_F(EntryPoints, DbapiEntryPointsCheckTheirArgumentsBeforeTheyTouchTheObject) {
    bool gone = false;
    auto* object = new Probe(gone);
    // A new cursor needs an open connection.
    karvo::Connection* unconnected = karvo::Connection::createConnection();
    // The handle is live but was never connected, which counts as closed: 1012, not the 1014 of a
    // null handle.
    EXPECT_TRUE(failedWith(Value(karvocore_executeDBAPI(karvo::DBAPI_NEW_CURSOR, unconnected, nullptr)), 1012,
                           L"<COMMUNICATION LINK ERROR> Connection closed"));
    karvocore_decrementReferenceCount(unconnected);

    // A row key that is no position, name or slice of four integers (as item 0 of an array) is
    // refused before the row is read; the well-formed keys are read end to end in
    // dbapi_dispatcher_test.cpp.
    std::vector<Variable*> keys = {
        A({A({I(0), I(3), I(1)})}),
        A({A({I(0), I(3), S(L"1"), I(3)})}),
        A({Dbl(1.5)}),
        A({Variable::new_string(true, L"1@Cls", 5, Variable::COPY)}),
        A({nullptr}),
        A({}),
        I(2),
        nullptr,
    };
    // The keys fail at different depths: no argument or a bare integer instead of an array, an
    // empty array, a null item 0, an item of the wrong type, and slices with three items or with a
    // text among the four.
    for (Variable* key : keys) {
        clearLastError();
        Value argument(key);
        // The object is a Probe and not a row, so these calls can only be made because the key is
        // refused first.
        EXPECT_TRUE(failedWith(Value(karvocore_executeDBAPI_fetchvalue(object, argument.get())), 1014,
                               L"<ARGUMENT ERROR> Bad argument given; Details: Invalid argument type"))
            << (argument ? text(argument.get()) : "null");
    }
    // A null row simply answers 0 here, whereas fetchvalue and dataRowLength record 1014 for it.
    EXPECT_EQ(karvocore_executeDBAPI_dataRowIsLocal(nullptr), 0);
    karvocore_deleteObject(object);
    // The single reference from creation was the last one, so the refused calls above kept none of
    // their own.
    EXPECT_TRUE(gone);
}
