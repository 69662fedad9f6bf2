// Server requests that arrive on a client connection while the client waits for a reply:
// the test server's %Test.Gateway.Run sends them (gateway_scenarios.py) in the middle of the
// client's call, and the connection's gateway for the waiting thread serves them.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "Connection.h"
#include "CoreObject.h"
#include "CoreOption.h"
#include "Gateway.h"
#include "GatewayContext.h"
#include "ObjectHost.h"
#include "TestSupport.h"
#include "VORN.h"
#include "Variable.h"
#include "VornTestServer.h"

namespace {

using karvo::Connection;
using karvo::Variable;
using Value = std::unique_ptr<Variable>;
using namespace vorn_test::values;

class Reentrant : public vorn_test::ServerSuite {
protected:
    void SetUp() override {
        // No gateway server runs in this process: the replies carry no server name.
        karvo::Gateway::m_serverName.clear();
        connection = Connection::createConnection();
        connection->connect(server().whost(), server().port(), L"USER", L"_SYSTEM", L"SYS", 10, false, L"", nullptr,
                            true, 0, L"");
        vorn = connection->createVorn();
    }
    void TearDown() override {
        vorn->decrement_reference_count();
        if (connection != nullptr) connection->decrement_reference_count();
        EXPECT_EQ(server().violations(), 0u) << server().errorText();
        EXPECT_EQ(host.problems(), std::vector<std::string>());
        EXPECT_EQ(host.live(), 0u) << host.made() << " objects made";
        EXPECT_TRUE(host.registered().empty());
    }

    void reconnect() {
        vorn->decrement_reference_count();
        connection->decrement_reference_count();
        SetUp();
    }

    // %Test.Gateway.Run(scenario, args...): the server's requests before the call's reply.
    std::string run(std::string const& scenario, std::vector<std::string> args = {}) {
        Value cls(S8("%Test.Gateway")), method(S8("Run"));
        Value arguments(Variable::new_array(args.size() + 1));
        arguments->set_array_item(0, S8(scenario));
        for (size_t i = 0; i < args.size(); ++i) arguments->set_array_item(i + 1, S8(args[i]));
        try {
            Value result(vorn->execute(karvo::NATIVE_CLASS_METHOD_VALUE, karvo::MetaType_STRING, cls.get(),
                                       method.get(), arguments.get(), nullptr));
            return vorn_test::text(result.get());
        } catch (karvo::CoreException const& e) {
            return "error " + std::to_string(e.code()) + ": " + vorn_test::narrow(e.wwhat());
        }
    }

    vorn_test::ObjectHost host;
    Connection* connection = nullptr;
    karvo::VORN* vorn = nullptr;
};

} // namespace

TEST_F(Reentrant, SessionMessagesInTheMiddleOfARequest) {
    EXPECT_EQ(run("client_session"), "ok");
    EXPECT_EQ(host.modules(), std::vector<std::wstring>{L"sys.z:system"});
    // The thread's gateway was made with the first request that reached it.
    EXPECT_EQ(host.count(karvo::CALLBACK_INIT_THREAD_DATA), 1);
    EXPECT_EQ(host.count(karvo::CALLBACK_INIT_THREAD), 0);
    EXPECT_EQ(run("type_zero"), "ok") << "one reply per request";
    EXPECT_EQ(host.count(karvo::CALLBACK_INIT_THREAD_DATA), 1);
}

// Each on a connection of its own: the OREFs of one scenario are not another's.
TEST_F(Reentrant, ObjectsAndCollections) {
    for (const char* scenario :
         {"objects", "closed_orefs", "metadata_cache", "collections", "big_stream", "hostile_items", "release_objects"}) {
        EXPECT_EQ(run(scenario), "ok") << scenario;
        reconnect();
    }
}

TEST_F(Reentrant, HostCodeCallsTheServerWhileItServesARequest) {
    // Decoded texts point into the received message: the request being served keeps its
    // message while the host's own call receives others.
    karvo::CoreOption::set_BORROW_BUFFER_ELEMENTS(true);
    std::string result = run("host_calls_back", {"3"});
    karvo::CoreOption::set_BORROW_BUFFER_ELEMENTS(false);
    EXPECT_EQ(result, "ok");
    // The context is the thread's only while it serves the request.
    EXPECT_EQ(karvo::GatewayContext::current(), nullptr);
    Value context(karvocore_getContextConnection());
    EXPECT_EQ(context, nullptr);
    EXPECT_EQ(karvocore_getLastError()->code, 1047);
}

TEST_F(Reentrant, DisconnectEndsTheGatewayNotTheConnection) {
    int held = connection->get_reference_count();  // the test's and its native-call object's
    EXPECT_EQ(run("client_disconnect"), "error 1012: <COMMUNICATION LINK ERROR> Connection closed");
    // The output redirection was undone, and the context lets go of the connection.
    EXPECT_EQ(host.count(karvo::CALLBACK_REGISTER_OUTPUT_REDIRECT), 1);
    EXPECT_EQ(host.count(karvo::CALLBACK_UNREGISTER_OUTPUT_REDIRECT), 1);
    EXPECT_EQ(karvo::GatewayContext::output(), nullptr);
    EXPECT_EQ(connection->get_reference_count(), held);
    // The ping that followed reaches a gateway that has let go of the connection.
    EXPECT_EQ(run("type_zero"), "error 1012: <COMMUNICATION LINK ERROR> Connection closed");
    // The connection can still say goodbye and go.
    EXPECT_NO_THROW(connection->disconnect());
    EXPECT_TRUE(connection->isClosed());
}

TEST_F(Reentrant, UnknownCodeFailsTheWaitingRequest) {
    EXPECT_EQ(run("send_unknown"),
              "error 1039: <COMMUNICATION ERROR> Invalid Message received; Details: Unknown Message code: 23129");
}

// A shutdown request on a client connection is refused: the process goes on (in a child, so
// that a process that ended would show).
TEST_F(Reentrant, ShutdownOnAClientConnectionLeavesTheProcessRunning) {
    pid_t child = ::fork();
    if (child == 0) {
        std::string result = run("client_session");
        ::_exit(result == "ok" ? 7 : 8);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}
