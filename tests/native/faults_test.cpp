// The whole client stack under every fault switch of the test server, end to end: what the
// caller gets (error code and text), whether the connection is closed afterwards, and what
// the next call gets. A time-out after login, and many threads on one connection.

#include <atomic>
#include <chrono>
#include <thread>

#include "NativeTestSupport.h"

using namespace native_test;
using vorn_test::details;
using karvo::MetaType_INTEGER;
using karvo::MetaType_NONE;
using karvo::MetaType_STRING;

namespace {

class Faults : public NativeTest {
public:
    // Arms a switch for this connection's next reply (or, with `next`, for the next
    // connection the server accepts), through the connection's own native-call object.
    void arm(karvo::VORN* on, std::string const& fault, bool next = false) {
        run(karvo::NATIVE_CLASS_METHOD_VOID, MetaType_NONE, S(L"%Test.Fault"), S(next ? L"ArmNext" : L"Arm"),
            A({S8(fault)}), nullptr, on);
    }
};

// What one operation ended with: the error code (0: it succeeded) and text, or the result.
struct Outcome {
    int code = 0;
    std::string text;
};

Outcome outcomeOf(std::function<std::string()> const& operation) {
    try {
        return {0, operation()};
    } catch (karvo::SQLException const& e) {
        return {e.code(), "[" + std::to_string(e.getSqlCode()) + "] " + narrow(e.wwhat())};
    } catch (CoreException const& e) {
        return {e.code(), narrow(e.wwhat())};
    }
}

// The session's test connection and its native-call object, as a row sees them.
struct Session {
    karvo::Connection* connection = nullptr;
    karvo::VORN* vorn = nullptr;
};

enum Target { NATIVE_GET, NATIVE_SET, COMMIT, ROLLBACK, SERVER_PROXY, LOGIN };

} // namespace

TEST_F(Faults, EverySwitchGivesTheCallerAClearResultAndTheConnectionAKnownState) {
    FakeHost host;  // answers the server's ping through the thread's gateway
    void* hostObject = host.newObject();
    struct Row {
        std::string fault;  // armed on the row's connection before the operation (login rows: on the next)
        Target target;
        int code;           // what the caller gets: 0 for success
        std::string text;   // a part of the error text, or the whole result
        bool closed;        // the connection is closed afterwards
    };
    std::string const peerClosed = "Failed to receive message";
    std::string const notTheReply = "Invalid Message received";
    std::string const pastTheEnd = "runs past the end of the list";
    std::vector<Row> rows = {
        // The peer goes away: the receive fails and the device closes.
        {"close-before-reply@native", NATIVE_GET, karvo::ERROR_LINK_RECEIVE_FAILED, peerClosed, true},
        {"close-during-reply@native", NATIVE_GET, karvo::ERROR_LINK_RECEIVE_FAILED, peerClosed, true},
        {"close-during-reply=0@native", NATIVE_GET, karvo::ERROR_LINK_RECEIVE_FAILED, peerClosed, true},
        {"close-during-reply@native", NATIVE_SET, karvo::ERROR_LINK_RECEIVE_FAILED, peerClosed, true},
        {"close-before-reply@TC", COMMIT, karvo::ERROR_LINK_RECEIVE_FAILED, peerClosed, true},
        {"close-during-reply=3@Y9", SERVER_PROXY, karvo::ERROR_LINK_RECEIVE_FAILED, peerClosed, true},
        // A reply to another request: the stream is out of step and the connection ends.
        {"wrong-sequence@native", NATIVE_GET, karvo::ERROR_COMM_OUT_OF_ORDER, "Invalid Message Sequence Number", true},
        {"wrong-sequence@TR", ROLLBACK, karvo::ERROR_COMM_OUT_OF_ORDER, "Invalid Message Sequence Number", true},
        {"wrong-sequence@Y9", SERVER_PROXY, karvo::ERROR_COMM_OUT_OF_ORDER, "Invalid Message Sequence Number", true},
        // A whole reply whose item cannot be read: an error, and the connection goes on.
        {"truncated-item=short@native", NATIVE_GET, karvo::ERROR_LIST_FORMAT, pastTheEnd + " (5 bytes)", false},
        {"truncated-item=three@native", NATIVE_GET, karvo::ERROR_LIST_FORMAT, pastTheEnd + " (6 bytes)", false},
        {"truncated-item=long@native", NATIVE_GET, karvo::ERROR_LIST_FORMAT, pastTheEnd + " (10 bytes)", false},
        {"malformed-item=type@native", NATIVE_GET, karvo::ERROR_LIST_FORMAT, "type detected : 3", false},
        {"malformed-item=int@native", NATIVE_GET, karvo::ERROR_LIST_FORMAT, "Integer item of 9 bytes", false},
        {"malformed-item=decimal@native", NATIVE_GET, karvo::ERROR_LIST_FORMAT, "Decimal item of 0 bytes", false},
        {"malformed-item=surrogate@native", NATIVE_GET, karvo::ERROR_DATA_ENCODING, "Bad surrogates", false},
        {"malformed-item=zero-length@native", NATIVE_GET, 0, "<null>", false},  // no result item
        {"truncated-item=short@Y9", SERVER_PROXY, karvo::ERROR_LIST_FORMAT, pastTheEnd, false},
        // Replies late, in parts, after a ping of the server's own, or of other content.
        {"stall=1@native", NATIVE_GET, 0, "kept", false},
        {"split=3@native", NATIVE_GET, 0, "kept", false},
        {"split=1@TC", COMMIT, 0, "", false},
        {"server-ping@native", NATIVE_GET, 0, "kept", false},
        // A ping where only the reply may come: the reply is still behind it, the connection ends.
        {"server-ping@Y9", SERVER_PROXY, karvo::ERROR_COMM_INVALID_MESSAGE, notTheReply, true},
        {"reply-text=other@native", NATIVE_GET, 0, "other", false},
        // Refusals with the server's text.
        {"error-reply@native", NATIVE_GET, karvo::ERROR_GENERAL, "<FAULT> native 1 refused", false},
        {"error-reply@TC", COMMIT, karvo::ERROR_SQL, "[5099] <SQL ERROR>; Details: <FAULT> TC refused", false},
        {"error-reply=417@TR", ROLLBACK, karvo::ERROR_SQL, "[417] <SQL ERROR>; Details: <FAULT> TR refused", false},
        {"refuse-object@Y9", SERVER_PROXY, karvo::ERROR_GENERAL, "<FAULT> no object", false},
        // The login's own faults: connect fails with 1005 and leaves the connection closed.
        {"low-protocol", LOGIN, karvo::ERROR_LINK_CONNECT_FAILED, "protocol is not compatible", true},
        {"low-protocol=61", LOGIN, 0, "", false},
        {"refuse-login", LOGIN, karvo::ERROR_LINK_CONNECT_FAILED, notTheReply + "; Details: Access Denied", true},
        {"refuse-login=Go away", LOGIN, karvo::ERROR_LINK_CONNECT_FAILED, notTheReply + "; Details: Go away", true},
        {"close-before-reply@HS", LOGIN, karvo::ERROR_LINK_CONNECT_FAILED, peerClosed, true},
        {"close-during-reply@CN", LOGIN, karvo::ERROR_LINK_CONNECT_FAILED, peerClosed, true},
        {"wrong-sequence@CN", LOGIN, karvo::ERROR_LINK_CONNECT_FAILED, "Invalid Message Sequence Number", true},
        {"truncated-item=long@CN", LOGIN, karvo::ERROR_LINK_CONNECT_FAILED, pastTheEnd + " (10 bytes)", true},
        {"malformed-item=type@HS", LOGIN, karvo::ERROR_LINK_CONNECT_FAILED, pastTheEnd, true},
        {"split=2@CN", LOGIN, 0, "", false},
        {"server-ping@CN", LOGIN, karvo::ERROR_LINK_CONNECT_FAILED, notTheReply, true},
    };
    set(L"^faults", A({I(1)}), S(L"kept"));
    for (Row const& row : rows) {
        SCOPED_TRACE(row.fault);
        Session s;
        if (row.target == LOGIN) {
            arm(vorn, row.fault, true);
        } else {
            s.connection = connect();
            s.vorn = s.connection->createVorn();
            arm(s.vorn, row.fault);
        }
        std::function<std::string()> operation;
        switch (row.target) {
        case NATIVE_GET:
            operation = [&] { return text(run(karvo::NATIVE_GET, MetaType_STRING, S(L"^faults"), nullptr, A({I(1)}), nullptr, s.vorn).get()); };
            break;
        case NATIVE_SET:
            operation = [&] { run(karvo::NATIVE_SET, MetaType_NONE, S(L"^faults"), nullptr, A({I(2)}), I(5), s.vorn); return std::string(); };
            break;
        case COMMIT:
            operation = [&] { s.connection->commit(); return std::string(); };
            break;
        case ROLLBACK:
            operation = [&] { s.connection->rollback(); return std::string(); };
            break;
        case SERVER_PROXY:
            operation = [&] {
                run(karvo::NATIVE_CLASS_METHOD_VOID, MetaType_NONE, S(L"%Test.Server"), S(L"Hold"),
                    A({Variable::new_extension_object(hostObject)}), nullptr, s.vorn);
                return std::string();
            };
            break;
        case LOGIN:
            operation = [&] {
                s.connection = karvo::Connection::createConnection();
                s.connection->connect(server().whost(), server().port(), L"USER", L"_SYSTEM", L"SYS", 10, false, L"",
                                      nullptr, true, 0, L"");
                s.vorn = s.connection->createVorn();
                return std::string();
            };
            break;
        }
        Outcome got = outcomeOf(operation);
        EXPECT_EQ(got.code, row.code) << got.text;
        if (row.code == 0)
            EXPECT_EQ(got.text, row.text);
        else
            EXPECT_NE(got.text.find(row.text), std::string::npos) << got.text;
        ASSERT_NE(s.connection, nullptr);
        EXPECT_EQ(s.connection->isClosed(), row.closed) << got.text;

        // The next call: refused at once on a closed connection, served on an open one.
        Outcome next = outcomeOf([&] {
            karvo::VORN* on = s.vorn != nullptr ? s.vorn : s.connection->createVorn();
            std::string value = text(run(karvo::NATIVE_GET, MetaType_STRING, S(L"^faults"), nullptr, A({I(1)}), nullptr, on).get());
            if (on != s.vorn) on->decrement_reference_count();
            return value;
        });
        EXPECT_EQ(next.code, row.closed ? karvo::ERROR_LINK_CONNECTION_CLOSED : 0) << next.text;
        if (!row.closed) {
            EXPECT_EQ(next.text, "kept");
            classMethod(L"%Test.Fault", L"Clear", nullptr, MetaType_NONE);
        }
        if (s.vorn != nullptr) s.vorn->decrement_reference_count();
        s.connection->decrement_reference_count();
    }
}

TEST_F(Faults, ATimeOutAfterLoginEndsTheConnectionWithinIt) {
    set(L"^faults", A({I(1)}), S(L"kept"));
    connection->setTimeout(1);
    arm(vorn, "stall=5@native");
    auto start = std::chrono::steady_clock::now();
    CoreException e = thrown([&] { get(L"^faults", A({I(1)})); });
    double waited = vorn_test::secondsSince(start);
    EXPECT_EQ(e.code(), karvo::ERROR_LINK_RECEIVE_FAILED) << narrow(e.wwhat());
    EXPECT_EQ(details(e), L"Error code: 60 Error message: Communication timed out");
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 3.0) << "the time-out was not kept";
    EXPECT_TRUE(connection->isClosed());
    // The next call fails at once, without waiting for the stalled reply.
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(thrown([&] { get(L"^faults", A({I(1)})); }).code(), karvo::ERROR_LINK_CONNECTION_CLOSED);
    EXPECT_LT(vorn_test::secondsSince(start), 0.5);
}

TEST_F(Faults, ManyThreadsEachWithItsOwnNativeObjectShareOneConnection) {
    constexpr int threads = 8;
    constexpr int increments = 150;
    node(karvo::NATIVE_KILL, MetaType_NONE, L"^shared", A({S(L"count")}));
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        karvo::VORN* own = connection->createVorn();
        workers.emplace_back([&, own] {
            for (int i = 0; i < increments; ++i) {
                try {
                    run(karvo::NATIVE_INCREMENT, MetaType_INTEGER, S(L"^shared"), nullptr, A({S(L"count")}), I(1), own);
                } catch (CoreException const&) {
                    ++failures;
                }
            }
            own->decrement_reference_count();
        });
    }
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(get(L"^shared", A({S(L"count")}), MetaType_INTEGER)->as_integer(), threads * increments);
    // The server checks every sequence number: an interleaving would be on its record.
    EXPECT_EQ(server().violations(), 0u) << server().errorText();
}
