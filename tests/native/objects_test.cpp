// Server objects through native calls: results that are object references, host objects
// as arguments, and the release of references the client no longer holds.

#include "NativeTestSupport.h"

using namespace native_test;
using karvo::MetaType_NONE;
using karvo::MetaType_STRING;
using karvo::MetaType_VARIANT;

namespace {

class Objects : public NativeTest {
protected:
    void TearDown() override {
        karvo::Connection::closed_proxy_update_threshold = 100;
        NativeTest::TearDown();
    }
    Value newPerson(std::wstring const& name, long long age, MetaType type) {
        return classMethod(L"Sample.Person", L"%New", A({S(name), I(age)}), type);
    }
};

} // namespace

TEST_F(Objects, ReferencesAsPlainResultsAreReleasedOnceThresholdIsReached) {
    ASSERT_EQ(karvo::Connection::closed_proxy_update_threshold.load(), 100u);
    // Asked for as text, an object comes back as its reference text and is queued for
    // release: the caller keeps no proxy.
    Value first = newPerson(L"Ann", 30, MetaType_STRING);
    EXPECT_NE(text(first.get()).find("@Sample.Person"), std::string::npos) << text(first.get());
    for (int i = 1; i < 99; ++i) newPerson(L"p" + std::to_wstring(i), i, MetaType_STRING);
    EXPECT_EQ(connection->pendingReleaseCount(), 99u);
    EXPECT_EQ(objectCount(), 99) << "99 pending releases wait";
    newPerson(L"last", 1, MetaType_STRING);
    EXPECT_EQ(connection->pendingReleaseCount(), 100u);
    // The 100th makes the next native call send all of them first.
    EXPECT_EQ(objectCount(), 0);
    EXPECT_EQ(connection->pendingReleaseCount(), 0u);

    // The threshold is a process-wide setting.
    karvo::Connection::closed_proxy_update_threshold = 2;
    newPerson(L"a", 1, karvo::MetaType_INTEGER);
    EXPECT_EQ(objectCount(), 1);
    newPerson(L"b", 1, karvo::MetaType_BYTES);
    EXPECT_EQ(objectCount(), 0);
    EXPECT_EQ(server().violations(), 0u);
}

TEST_F(Objects, ReferencesAsVariantsBecomeHostProxiesThatCallsCanTarget) {
    FakeHost host;
    Value person = newPerson(L"Ann", 30, MetaType_VARIANT);
    ASSERT_EQ(person->type, Variable::EXTENSION_OBJECT);
    void* proxy = person->value.pointer;
    // The host is asked for a proxy of the object's number alone.
    unsigned long long oref = connection->registry_VORNObject_get_oref_from_object(proxy);
    EXPECT_NE(oref, 0u);
    EXPECT_EQ(host.proxies(), std::vector<std::wstring>{std::to_wstring(oref)});
    EXPECT_EQ(connection->pendingReleaseCount(), 0u) << "a new proxy keeps the server's reference";

    auto onPerson = [&](NativeCode code, MetaType type, wchar_t const* name, Variable* arguments, Variable* extra) {
        return run(code, type, Variable::new_extension_object(proxy), S(name), arguments, extra);
    };
    EXPECT_EQ(text(onPerson(karvo::NATIVE_OBJECT_INVOKE, MetaType_STRING, L"Greet", A({S(L"Hi")}), nullptr).get()),
              "Hi, Ann");
    EXPECT_EQ(onPerson(karvo::NATIVE_OBJECT_INVOKE, karvo::MetaType_INTEGER, L"Birthday", nullptr, nullptr)->as_integer(), 31);
    onPerson(karvo::NATIVE_OBJECT_SET, MetaType_NONE, L"Name", nullptr, S(L"Bea"));
    EXPECT_EQ(text(onPerson(karvo::NATIVE_OBJECT_GET, MetaType_STRING, L"Name", nullptr, nullptr).get()), "Bea");
    onPerson(karvo::NATIVE_OBJECT_INVOKE_VOID, MetaType_NONE, L"Birthday", nullptr, nullptr);
    EXPECT_EQ(onPerson(karvo::NATIVE_OBJECT_GET, karvo::MetaType_INTEGER, L"Age", nullptr, nullptr)->as_integer(), 32);

    // A by-reference argument of a method: Rename(&name) takes the old name back.
    Variable* rename = A({Ref(S(L"Cy"))});
    Value none(vorn->execute(karvo::NATIVE_OBJECT_INVOKE_VOID, MetaType_NONE, Value(Variable::new_extension_object(proxy)).get(),
                             Value(S(L"Rename")).get(), rename, nullptr));
    EXPECT_EQ(text(Value(holder(rename, 0)->getValue(MetaType_STRING)).get()), "Bea");
    delete rename;

    // The same server object again: the same proxy with one more host reference, and one
    // release queued for the reference the server handed out.
    int refs = host.refsOf(proxy);
    Value again = classMethod(L"Sample.Person", L"Oldest", A({Variable::new_extension_object(proxy)}), MetaType_VARIANT);
    ASSERT_EQ(again->type, Variable::EXTENSION_OBJECT);
    EXPECT_EQ(again->value.pointer, proxy);
    EXPECT_EQ(host.refsOf(proxy), refs + 1);
    EXPECT_EQ(host.proxies().size(), 1u);
    EXPECT_EQ(connection->pendingReleaseCount(), 1u);

    // Asked for as text, it stays text and is queued for release as well.
    Value asText = classMethod(L"Sample.Person", L"Oldest", A({Variable::new_extension_object(proxy)}), MetaType_STRING);
    // 8-bit or UTF-16, as the server chose to send it.
    EXPECT_TRUE(asText->type == Variable::CCHARS || asText->type == Variable::WCHARS) << asText->type;
    EXPECT_NE(text(asText.get()).find("@Sample.Person"), std::string::npos) << text(asText.get());
    EXPECT_EQ(connection->pendingReleaseCount(), 2u);
}

TEST_F(Objects, HostObjectsAsArgumentsGetOneServerProxyEach) {
    FakeHost host;
    void* object = host.newObject();
    auto hold = [&] {
        run(karvo::NATIVE_CLASS_METHOD_VOID, MetaType_NONE, S(L"%Test.Server"), S(L"Hold"),
            A({Variable::new_extension_object(object)}), nullptr);
    };
    long long before = objectCount();
    hold();
    EXPECT_EQ(objectCount(), before + 1) << "the server made a proxy of the host object";
    EXPECT_EQ(host.count(karvo::CALLBACK_REGISTER_OBJECT), 1);
    EXPECT_EQ(host.refsOf(object), 2) << "the registry holds a host reference";
    hold();
    EXPECT_EQ(objectCount(), before + 1) << "the same host object, the same server proxy";
    EXPECT_EQ(host.count(karvo::CALLBACK_REGISTER_OBJECT), 1);

    // The server hands the proxy back: the host object itself comes back.
    Value held = classMethod(L"%Test.Server", L"Held", nullptr, MetaType_VARIANT);
    ASSERT_EQ(held->type, Variable::EXTENSION_OBJECT);
    EXPECT_EQ(held->value.pointer, object);
    EXPECT_TRUE(host.proxies().empty()) << "no host proxy for a host object";
}

TEST_F(Objects, ObjectArgumentsOtherThanHostObjectsAreRefused) {
    FakeHost host;
    struct Case {
        char const* what;
        std::function<Variable*()> argument;
    };
    std::vector<Case> cases = {
        {"array", [] { return A({I(1)}); }},
        {"date record", [] { return Variable::new_date_obj(47117); }},
        {"by-reference holder inside a holder", [] { return Ref(Ref(I(1))); }},
        {"host object without an address", [] { return Variable::new_extension_object(nullptr); }},
    };
    for (auto& c : cases) {
        CoreException e = thrown([&] { classMethod(L"%Test.Server", L"ArgTypes", A({c.argument()})); });
        EXPECT_EQ(e.code(), karvo::ERROR_SUPPORT_FEATURE) << c.what;
    }
    EXPECT_EQ(host.count(karvo::CALLBACK_INCREF), 0) << "nothing was handed to the host as an object";
    EXPECT_EQ(text(classMethod(L"%Test.Server", L"ArgTypes", A({I(1)})).get()), "int");
    EXPECT_EQ(server().violations(), 0u);
}

TEST_F(Objects, AFailedByReferenceResultGivesBackTheHostReferenceOfTheResult) {
    FakeHost host;
    Value older = newPerson(L"Old", 80, MetaType_VARIANT);
    ASSERT_EQ(older->type, Variable::EXTENSION_OBJECT);
    void* proxy = older->value.pointer;
    int refs = host.refsOf(proxy);
    // The younger one travels as its reference text, by reference: it comes back as an OREF
    // that has no host proxy yet, after the result (the older one's proxy).
    std::string young = text(newPerson(L"Young", 20, MetaType_STRING).get());
    ASSERT_NE(young.find("@Sample.Person"), std::string::npos) << young;
    Value reference(Variable::new_string(true, young.c_str(), young.size(), Variable::COPY));
    Value arguments(A({Variable::new_extension_object(proxy), Ref(reference.release())}));
    host.clear();
    host.failNext(karvo::CALLBACK_NEW_SERVER_PROXY, L"MemoryError");
    CoreException e = thrown([&] {
        Value result(vorn->execute(karvo::NATIVE_CLASS_METHOD_VALUE, MetaType_VARIANT, Value(S(L"Sample.Person")).get(),
                                   Value(S(L"Oldest")).get(), arguments.get(), nullptr));
    });
    EXPECT_EQ(e.wwhat(), L"MemoryError");
    EXPECT_EQ(host.count(karvo::CALLBACK_INCREF), 1) << "the result's proxy was handed out once";
    EXPECT_EQ(host.refsOf(proxy), refs) << "the result nobody receives gives its reference back";
    // The call failed cleanly: the next one works.
    EXPECT_EQ(text(classMethod(L"%Test.Server", L"Echo", A({S(L"ok")})).get()), "ok");
}
