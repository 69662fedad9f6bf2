// Every gateway message of a session with the exact bytes of its reply, played by the gateway
// test driver against the standalone gateway server; what the host saw is checked here.

#include <gtest/gtest.h>

#include "GatewayTestSupport.h"
#include "MetaCache.h"

using gateway_test::DriverRun;
using gateway_test::GatewayServer;
using vorn_test::narrow;
using vorn_test::ObjectHost;

namespace {

class Messages : public ::testing::Test {
protected:
    void TearDown() override {
        server.stop();
        EXPECT_EQ(server.result, 1) << narrow(server.errorText);
        EXPECT_EQ(host.problems(), std::vector<std::string>());
        EXPECT_EQ(host.openSessions(), 0);
        // Every reference the core took or handed out came back with the sessions' ends.
        EXPECT_EQ(host.live(), 0u) << host.made() << " objects made";
        EXPECT_TRUE(host.registered().empty());
    }
    ObjectHost host;
    GatewayServer server;
};

} // namespace

TEST_F(Messages, SessionMessages) {
    ASSERT_TRUE(server.started) << narrow(server.errorText);
    DriverRun run = server.run("session_messages");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(host.modules(), (std::vector<std::wstring>{L"mod.a", L"mod.b", L"sys.a:system", L"sys.b:system", L"user.c"}));
    // Every "Y0" that asks for it redirects the output; the session's end stops it once.
    EXPECT_EQ(host.count(karvo::CALLBACK_REGISTER_OUTPUT_REDIRECT), 6);
    EXPECT_EQ(host.count(karvo::CALLBACK_UNREGISTER_OUTPUT_REDIRECT), 1);
}

TEST_F(Messages, OutputIsNotRedirectedWhenTheServerSaysSo) {
    DriverRun run = server.run("no_redirect");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(host.count(karvo::CALLBACK_REGISTER_OUTPUT_REDIRECT), 0);
    EXPECT_EQ(host.count(karvo::CALLBACK_UNREGISTER_OUTPUT_REDIRECT), 0);
}

TEST_F(Messages, UnknownCodeEndsTheSession) {
    DriverRun run = server.run("unknown_code");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(host.count(karvo::CALLBACK_END_THREAD), 1);
}

TEST_F(Messages, MetadataCache) {
    DriverRun run = server.run("metadata_cache");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(host.metaAsked("Echo.kinds"), 2);  // for 2 and for 3 arguments, once each
    EXPECT_EQ(host.metaAsked("Counter.value"), 1);
    EXPECT_EQ(host.metaAsked("property Counter.value"), 1);
}

TEST_F(Messages, MembersBeyondTheCacheAreAskedAboutEachTime) {
    DriverRun run = server.run("many_members", {std::to_string(karvo::MetaCache::LIMIT)});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(host.metaAsked("Echo.echo"), 2);
}

TEST_F(Messages, BigStream) {
    DriverRun run = server.run("big_stream");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(host.sliceLog, (std::vector<std::pair<long long, long long>>{{0, 3000000}, {3000000, 3000000}, {6000000, 1000000}}));
}

// Scenarios whose checks are all in the replies (and in the host's state, checked for every
// scenario when its session has ended).
class Scenarios : public Messages, public ::testing::WithParamInterface<const char*> {};

TEST_P(Scenarios, EveryReplyAsTheProtocolSays) {
    DriverRun run = server.run(GetParam());
    EXPECT_EQ(run.status, 0) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Gateway, Scenarios,
                         ::testing::Values("objects", "type_zero", "closed_orefs", "release_objects", "collections",
                                           "hostile_items", "host_calls_back", "nested_disconnect"),
                         [](::testing::TestParamInfo<const char*> const& info) { return std::string(info.param); });

