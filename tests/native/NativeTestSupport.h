#pragma once

// Helpers of the native-call tests: a test server per test program, a logged-in connection
// with its native-call object per test and short value builders.

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "Connection.h"
#include "CoreException.h"
#include "CoreObject.h"
#include "FakeHost.h"
#include "TestSupport.h"
#include "VORN.h"
#include "VORNList.h"
#include "VORNReference.h"
#include "Variable.h"
#include "VornTestServer.h"

namespace native_test {

using karvo::CoreException;
using karvo::MetaType;
using karvo::NativeCode;
using karvo::Variable;
using Value = std::unique_ptr<Variable>;
using vorn_test::FakeHost;
using vorn_test::narrow;
using vorn_test::text;
using vorn_test::wideText;
using vorn_test::thrown;

// ---- values ----
using namespace vorn_test::values;
// A by-reference holder as an argument value (the value holds the holder's one reference).
inline Variable* Ref(Variable* value, MetaType type = karvo::MetaType_VARIANT) {
    Value held(value);
    return Variable::new_vornreference_TRANSFER(new karvo::VORNReference(held.get(), type));
}
inline karvo::VORNReference* holder(Variable* arguments, unsigned long i) {
    return static_cast<karvo::VORNReference*>(arguments->items()[i]->core_object());
}


// One test server for the test program (CTest runs each case as a program of its own).
class NativeTest : public vorn_test::ServerSuite {
public:
    void SetUp() override {
        connection = connect();
        vorn = connection->createVorn();
    }
    void TearDown() override {
        vorn->decrement_reference_count();
        connection->decrement_reference_count();
    }

    static karvo::Connection* connect() {
        karvo::Connection* c = karvo::Connection::createConnection();
        c->connect(server().whost(), server().port(), L"USER", L"_SYSTEM", L"SYS", 10, false, L"", nullptr, true, 0,
                   L"");
        return c;
    }

    // One call; the argument values are the test's (adopted here and freed after the call).
    Value run(NativeCode code, MetaType type, Variable* target, Variable* method, Variable* arguments,
              Variable* extra, karvo::VORN* on = nullptr) {
        Value t(target), m(method), a(arguments), e(extra);
        return Value((on ? on : vorn)->execute(code, type, t.get(), m.get(), a.get(), e.get()));
    }
    // A node code on ^name(subscripts...).
    Value node(NativeCode code, MetaType type, std::wstring const& name, Variable* subscripts,
               Variable* extra = nullptr) {
        return run(code, type, S(name), nullptr, subscripts, extra);
    }
    void set(std::wstring const& name, Variable* subscripts, Variable* value) {
        node(karvo::NATIVE_SET, karvo::MetaType_NONE, name, subscripts, value);
    }
    Value get(std::wstring const& name, Variable* subscripts, MetaType type = karvo::MetaType_STRING) {
        return node(karvo::NATIVE_GET, type, name, subscripts);
    }
    Value classMethod(std::wstring const& cls, std::wstring const& method, Variable* arguments,
                      MetaType type = karvo::MetaType_STRING) {
        return run(karvo::NATIVE_CLASS_METHOD_VALUE, type, S(cls), S(method), arguments, nullptr);
    }
    Value function(std::wstring const& label, std::wstring const& routine, Variable* arguments,
                   MetaType type = karvo::MetaType_STRING) {
        return run(karvo::NATIVE_FUNCTION, type, S(label), S(routine), arguments, nullptr);
    }
    // The server's count of objects of this connection.
    long long objectCount() { return classMethod(L"%Test.Server", L"ObjectCount", nullptr, karvo::MetaType_INTEGER)->as_integer(); }

    karvo::Connection* connection = nullptr;
    karvo::VORN* vorn = nullptr;
};

} // namespace native_test
