// The registries of a connection against the test server: host objects that get a server
// proxy ("Y9"), host proxies of server objects, the batched release of server references
// and what the host callback is told along the way.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "ConnectionTestSupport.h"

using namespace connection_test;
using karvo::CALLBACK_DECREF;
using karvo::CALLBACK_INCREF;
using karvo::CALLBACK_NEW_SERVER_PROXY;
using karvo::CALLBACK_REGISTER_OBJECT;
using karvo::CALLBACK_UNREGISTER_OBJECT;
using karvo::Connection;
using karvo::CoreException;
using karvo::Variable;

namespace {

// OREFs beyond 32 bits, so that any narrowing on the way shows.
constexpr unsigned long long FIRST_OREF = (1ULL << 40) + 7;

class Registries : public ::testing::Test {
protected:
    void SetUp() override {
        threshold = Connection::closed_proxy_update_threshold.load();
        server = std::make_unique<VornTestServer>(
            std::vector<std::string>{"--first-oref", std::to_string(FIRST_OREF), "--fault", "refuse-object=<NO> proxy@Y9"});
        loginTo(*server).into(*c);
        // The first "Y9" is refused by the switch above, once.
        std::unique_ptr<Variable> v(Variable::new_extension_object(host.newObject()));
        CoreException e = thrown([&] { c->registry_NetRemoteObject_VORNObject_get_oref_from_object(v.get(), nullptr); });
        EXPECT_EQ(e.code(), karvo::ERROR_GENERAL);
        EXPECT_EQ(e.wwhat(), L"<NO> proxy");
        EXPECT_EQ(c->registry_NetRemoteObject_get_object_from_oref(FIRST_OREF), nullptr);
        EXPECT_TRUE(host.calls().empty());
    }
    void TearDown() override {
        Connection::closed_proxy_update_threshold = threshold;
        EXPECT_EQ(server->violations(), 0u) << server->errorText();
    }

    unsigned long long orefOf(void* object, const Variable* type = nullptr) {
        std::unique_ptr<Variable> v(Variable::new_extension_object(object));
        return c->registry_NetRemoteObject_VORNObject_get_oref_from_object(v.get(), type);
    }
    // A server object made by a class method; its OREF (the server holds one reference for us).
    unsigned long long newPerson(const std::wstring& name) {
        std::wstring text = callText(*c, "Sample.Person", "%New", {name, L"30"});
        return std::stoull(text);
    }
    long long serverObjects() { return callInt(*c, "%Test.Server", "ObjectCount"); }

    unsigned long long threshold = 100;
    FakeHost host;
    std::unique_ptr<VornTestServer> server;
    ConnectionRef c;
};

} // namespace

TEST_F(Registries, HostObjectGetsOneServerProxyPerCastType) {
    void* object = host.newObject();
    std::unique_ptr<Variable> cls(Variable::new_string(std::wstring(L"Sample.Thing")));
    int before = c->sequenceNumber;
    unsigned long long plain = orefOf(object);
    EXPECT_EQ(plain, FIRST_OREF);  // the refused "Y9" made nothing
    EXPECT_EQ(c->sequenceNumber, before + 2);
    EXPECT_EQ(host.calls(), (std::vector<FakeHost::Call>{{CALLBACK_INCREF, object}, {CALLBACK_REGISTER_OBJECT, object}}));
    EXPECT_EQ(host.refsOf(object), 2);
    EXPECT_TRUE(host.registered.count(object));

    // The same object and type again: no request.
    EXPECT_EQ(orefOf(object), plain);
    EXPECT_EQ(c->sequenceNumber, before + 2);
    // Another cast type: a second proxy.
    unsigned long long typed = orefOf(object, cls.get());
    EXPECT_NE(typed, plain);
    EXPECT_EQ(orefOf(object, cls.get()), typed);
    EXPECT_EQ(c->sequenceNumber, before + 4);
    EXPECT_EQ(host.refsOf(object), 3);

    EXPECT_EQ(c->registry_NetRemoteObject_get_object_from_oref(plain), object);
    std::unique_ptr<Variable> t(c->registry_NetRemoteObject_get_type_from_oref(typed));
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->equals(cls.get()));
    std::unique_ptr<Variable> none(c->registry_NetRemoteObject_get_type_from_oref(plain));
    EXPECT_EQ(none->type, Variable::NONE);
    EXPECT_EQ(c->registry_NetRemoteObject_get_type_from_oref(12345), nullptr);
    EXPECT_EQ(c->registry_NetRemoteObject_get_object_from_oref(12345), nullptr);
    EXPECT_EQ(c->registry_VORNObject_get_oref_from_object(object), 0u);
    // Both proxies' references wait to be given back.
    EXPECT_EQ(c->pendingReleaseCount(), 2u);
    std::wstring dump = c->dump_proxy_maps();
    EXPECT_EQ(dump.rfind(L"NetRemoteObjectMap:" + std::to_wstring(plain) + L" = 0x", 0), 0u) << narrow(dump);
    EXPECT_NE(dump.find(L"," + std::to_wstring(typed) + L" = 0x"), std::wstring::npos) << narrow(dump);
    EXPECT_NE(dump.find(L" as Sample.Thing\nVORNObjectMap:\nPendingReleaseList:" + std::to_wstring(plain) + L"," +
                        std::to_wstring(typed)),
              std::wstring::npos)
        << narrow(dump);
}

TEST_F(Registries, ReleasesGoInBatchesAndTheServersAnswerUnregisters) {
    Connection::closed_proxy_update_threshold = 3;
    void* a = host.newObject();
    void* b = host.newObject();
    unsigned long long oa = orefOf(a);
    unsigned long long ob = orefOf(b);
    c->close_unused_OREF(0ULL);  // ignored
    EXPECT_EQ(c->pendingReleaseCount(), 2u);
    int before = c->sequenceNumber;
    c->release_closed_OREFs(false);  // 2 of 3: nothing is sent
    EXPECT_EQ(c->sequenceNumber, before);
    EXPECT_EQ(serverObjects(), 2);

    // A server object whose OREF reached the host without a proxy: queued as text.
    unsigned long long person = newPerson(L"Ann");
    c->close_unused_OREF(std::to_wstring(person) + L"@Sample.Person");
    EXPECT_EQ(c->pendingReleaseCount(), 3u);
    host.clear();
    c->release_closed_OREFs(false);
    EXPECT_EQ(c->pendingReleaseCount(), 0u);
    // The server freed both proxies and listed them: each is unregistered, its reference given back.
    EXPECT_EQ(host.calls(), (std::vector<FakeHost::Call>{{CALLBACK_DECREF, a},
                                                         {CALLBACK_UNREGISTER_OBJECT, a},
                                                         {CALLBACK_DECREF, b},
                                                         {CALLBACK_UNREGISTER_OBJECT, b}}));
    EXPECT_EQ(host.refsOf(a), 1);
    EXPECT_EQ(host.refsOf(b), 1);
    EXPECT_TRUE(host.registered.empty());
    EXPECT_EQ(c->registry_NetRemoteObject_get_object_from_oref(oa), nullptr);
    EXPECT_EQ(c->registry_NetRemoteObject_get_object_from_oref(ob), nullptr);
    EXPECT_EQ(serverObjects(), 0);

    // Forced, a single pending OREF goes; an empty list sends nothing even when forced.
    c->close_unused_OREF(FIRST_OREF + 1000);
    c->release_closed_OREFs(true);
    EXPECT_EQ(c->pendingReleaseCount(), 0u);
    before = c->sequenceNumber;
    c->release_closed_OREFs(true);
    EXPECT_EQ(c->sequenceNumber, before);
}

TEST_F(Registries, FailedReleaseKeepsThePendingReferences) {
    c->close_unused_OREF(FIRST_OREF + 50);
    c->close_unused_OREF(FIRST_OREF + 51);
    callServer(*c, "%Test.Fault", "Arm", {L"error-reply@native:11"});
    CoreException e = thrown([&] { c->release_closed_OREFs(true); });
    EXPECT_EQ(e.code(), karvo::ERROR_GENERAL);
    EXPECT_EQ(e.wwhat(), L"<FAULT> native 11 refused");
    EXPECT_EQ(c->pendingReleaseCount(), 2u);
    EXPECT_NE(c->dump_proxy_maps().find(L"PendingReleaseList:" + std::to_wstring(FIRST_OREF + 50) + L"," +
                                        std::to_wstring(FIRST_OREF + 51)),
              std::wstring::npos);
}

TEST_F(Registries, ReleaseCutOffByTheServerEndsTheConnectionAndWithItTheReferences) {
    c->close_unused_OREF(FIRST_OREF + 50);
    callServer(*c, "%Test.Fault", "Arm", {L"close-before-reply@native:11"});
    CoreException e = thrown([&] { c->release_closed_OREFs(true); });
    EXPECT_TRUE(e.code() == karvo::ERROR_LINK_RECEIVE_FAILED || e.code() == karvo::ERROR_LINK_SEND_FAILED)
        << narrow(e.wwhat());
    // The server freed the job's objects with the connection: nothing is left to release.
    EXPECT_TRUE(c->isClosed());
    EXPECT_EQ(c->pendingReleaseCount(), 0u);
}

TEST_F(Registries, AnUnreadableAnswerStillCountsTheReleaseAsDone) {
    unsigned long long person = newPerson(L"Cy");
    c->close_unused_OREF(person);
    EXPECT_EQ(serverObjects(), 1);
    callServer(*c, "%Test.Fault", "Arm", {L"malformed-item=type@native:11"});
    thrown([&] { c->release_closed_OREFs(true); });
    // The server did give the reference back: sending it again would release it twice.
    EXPECT_EQ(c->pendingReleaseCount(), 0u);
    EXPECT_EQ(serverObjects(), 0);
}

TEST_F(Registries, ABadPieceInTheServersAnswerStillReleasesTheRest) {
    void* a = host.newObject();
    void* b = host.newObject();
    unsigned long long oa = orefOf(a);
    unsigned long long ob = orefOf(b);
    std::string answer = "," + std::to_string(oa) + ",x@Bad," + std::to_string(ob);
    callServer(*c, "%Test.Fault", "Arm", {L"reply-text=" + std::wstring(answer.begin(), answer.end()) + L"@native:11"});
    CoreException e = thrown([&] { c->release_closed_OREFs(true); });
    EXPECT_EQ(e.code(), karvo::ERROR_COMM_INVALID_MESSAGE);
    EXPECT_EQ(c->pendingReleaseCount(), 0u);
    EXPECT_EQ(c->registry_NetRemoteObject_get_object_from_oref(oa), nullptr);
    EXPECT_EQ(c->registry_NetRemoteObject_get_object_from_oref(ob), nullptr);
    EXPECT_EQ(host.refsOf(a), 1);
    EXPECT_EQ(host.refsOf(b), 1);
}

TEST_F(Registries, ServerObjectsGetOneHostProxy) {
    unsigned long long person = newPerson(L"Bea");
    EXPECT_GT(person, 1ULL << 32);
    void* proxy = c->registry_map_oref_to_object(person);
    ASSERT_NE(proxy, nullptr);
    // Made by the host, given one reference for the caller, the maker's result given back.
    EXPECT_EQ(host.calls(), (std::vector<FakeHost::Call>{
                                {CALLBACK_NEW_SERVER_PROXY, proxy}, {CALLBACK_INCREF, proxy}, {CALLBACK_DECREF, proxy}}));
    EXPECT_EQ(host.refsOf(proxy), 1);
    EXPECT_EQ(host.proxyOrefs, (std::vector<std::wstring>{std::to_wstring(person)}));
    EXPECT_EQ(host.proxyConnection, static_cast<karvo::CoreObject*>(c.c));
    EXPECT_EQ(c->pendingReleaseCount(), 0u);  // the proxy keeps the server's reference
    EXPECT_EQ(c->registry_VORNObject_get_oref_from_object(proxy), person);

    // The same OREF again: the same proxy, one more reference, and the new server
    // reference is queued for release.
    host.clear();
    EXPECT_EQ(c->registry_map_oref_to_object(person), proxy);
    EXPECT_EQ(host.calls(), (std::vector<FakeHost::Call>{{CALLBACK_INCREF, proxy}}));
    EXPECT_EQ(host.refsOf(proxy), 2);
    EXPECT_EQ(c->pendingReleaseCount(), 1u);

    // A registered host object handed out as a value also gets a reference and a release.
    void* object = host.newObject();
    unsigned long long remote = orefOf(object);
    EXPECT_EQ(c->registry_map_oref_to_object(remote), object);
    EXPECT_EQ(host.refsOf(object), 3);

    // Closing the host proxy queues its OREF; an unregistered OREF is queued all the same.
    c->registry_VORNObject_remove_by_oref(person);
    EXPECT_EQ(c->registry_VORNObject_get_oref_from_object(proxy), 0u);
    c->registry_VORNObject_remove_by_oref(FIRST_OREF + 999);
    EXPECT_EQ(c->pendingReleaseCount(), 5u);
    EXPECT_EQ(serverObjects(), 2);
    c->release_closed_OREFs(true);
    EXPECT_EQ(serverObjects(), 0);
}

TEST_F(Registries, RegisteringAnOrefTwiceTakesOneReference) {
    void* object = host.newObject();
    void* other = host.newObject();
    std::unique_ptr<Variable> v(Variable::new_extension_object(object));
    std::unique_ptr<Variable> w(Variable::new_extension_object(other));
    c->registry_NetRemoteObject_insert(77, v.get(), nullptr);
    c->registry_NetRemoteObject_insert(77, w.get(), nullptr);
    EXPECT_EQ(c->registry_NetRemoteObject_get_object_from_oref(77), object);
    EXPECT_EQ(host.refsOf(object), 2);
    EXPECT_EQ(host.refsOf(other), 1);
    c->registry_NetRemoteObject_remove_by_oref(77);
    c->registry_NetRemoteObject_remove_by_oref(77);  // gone: nothing more is given back
    EXPECT_EQ(host.refsOf(object), 1);
    EXPECT_TRUE(host.registered.empty());
}

TEST_F(Registries, HostFailuresPassToTheCaller) {
    void* object = host.newObject();
    host.failNext(CALLBACK_REGISTER_OBJECT, L"RuntimeError: no registry");
    CoreException e = thrown([&] { orefOf(object); });
    EXPECT_EQ(e.code(), karvo::ERROR_GENERAL);
    EXPECT_EQ(e.wwhat(), L"RuntimeError: no registry");
    // The reference taken before the failure was given back; nothing is registered.
    EXPECT_EQ(host.refsOf(object), 1);
    EXPECT_EQ(c->dump_proxy_maps().find(L"NetRemoteObjectMap:\nVORNObjectMap:"), 0u);

    unsigned long long person = newPerson(L"Cid");
    host.failNext(CALLBACK_NEW_SERVER_PROXY, L"MemoryError");
    EXPECT_EQ(thrown([&] { c->registry_map_oref_to_object(person); }).wwhat(), L"MemoryError");
    EXPECT_EQ(c->registry_VORNObject_get_oref_from_object(nullptr), 0u);
}

TEST_F(Registries, CloseGivesBackEveryHostObjectWithoutARequest) {
    void* a = host.newObject();
    void* b = host.newObject();
    orefOf(a);
    orefOf(b);
    unsigned long long person = newPerson(L"Dan");
    void* proxy = c->registry_map_oref_to_object(person);
    host.clear();
    c->close();
    EXPECT_EQ(host.calls(), (std::vector<FakeHost::Call>{{CALLBACK_DECREF, a},
                                                         {CALLBACK_UNREGISTER_OBJECT, a},
                                                         {CALLBACK_DECREF, b},
                                                         {CALLBACK_UNREGISTER_OBJECT, b}}));
    EXPECT_EQ(host.refsOf(a), 1);
    EXPECT_EQ(host.refsOf(b), 1);
    EXPECT_EQ(host.refsOf(proxy), 1);  // the host's own proxy is the host's business
    EXPECT_EQ(c->dump_proxy_maps(), L"NetRemoteObjectMap:\nVORNObjectMap:\nPendingReleaseList:");
}

TEST_F(Registries, EveryThreadGetsItsOwnGateway) {
    karvo::Gateway* mine = c->get_gateway();
    EXPECT_EQ(c->get_gateway(), mine);
    karvo::Gateway* other = nullptr;
    std::thread([&] { other = c->get_gateway(); }).join();
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, mine);
    EXPECT_EQ(host.codes(), (std::vector<karvo::ExtensionCallbackCode>{karvo::CALLBACK_INIT_THREAD_DATA,
                                                                        karvo::CALLBACK_INIT_THREAD_DATA}));
    EXPECT_EQ(mine->getConnection(), c.c);
}

TEST_F(Registries, HostFailuresStillGiveTheServersReferencesBack) {
    // A host object whose registration fails keeps no server proxy: the "Y9" reference goes back.
    host.failNext(CALLBACK_INCREF, L"MemoryError");
    EXPECT_EQ(thrown([&] { orefOf(host.newObject()); }).wwhat(), L"MemoryError");
    host.failNext(CALLBACK_REGISTER_OBJECT, L"RuntimeError: no registry");
    EXPECT_EQ(thrown([&] { orefOf(host.newObject()); }).wwhat(), L"RuntimeError: no registry");
    // A server object whose host proxy cannot be made: nobody will close a proxy for it.
    unsigned long long person = newPerson(L"Eve");
    host.failNext(CALLBACK_NEW_SERVER_PROXY, L"MemoryError");
    EXPECT_EQ(thrown([&] { c->registry_map_oref_to_object(person); }).wwhat(), L"MemoryError");
    EXPECT_EQ(serverObjects(), 3);
    EXPECT_EQ(c->pendingReleaseCount(), 3u);
    c->release_closed_OREFs(true);
    EXPECT_EQ(serverObjects(), 0);
    EXPECT_EQ(c->dump_proxy_maps(), L"NetRemoteObjectMap:\nVORNObjectMap:\nPendingReleaseList:");

    // An OREF of a known proxy whose new host reference fails: its server reference is queued all the same.
    unsigned long long other = newPerson(L"Fay");
    void* proxy = c->registry_map_oref_to_object(other);
    host.failNext(CALLBACK_INCREF, L"MemoryError");
    EXPECT_EQ(thrown([&] { c->registry_map_oref_to_object(other); }).wwhat(), L"MemoryError");
    EXPECT_EQ(host.refsOf(proxy), 1);
    EXPECT_EQ(c->pendingReleaseCount(), 1u);
}
