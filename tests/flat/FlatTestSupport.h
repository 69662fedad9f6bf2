#pragma once

// Helpers of the flat-interface tests: short value builders, the calling thread's last error,
// the check of a failure result, and a test server with a connection made through
// karvocore_createConnection.

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "FakeHost.h"
#include "TestSupport.h"
#include "Variable.h"
#include "VornTestServer.h"
#include "karvocore.h"

namespace flat_test {

using karvo::Variable;
using Value = std::unique_ptr<Variable>;
using vorn_test::narrow;
using vorn_test::text;
using vorn_test::wideText;
using vorn_test::widen;

using namespace vorn_test::values;

inline karvo::ErrorDescriptor& lastError() { return *karvocore_getLastError(); }
// Tests start each case from an empty record of their own.
inline void clearLastError() {
    lastError().code = 0;
    lastError().sqlcode = 0;
    lastError().message.clear();
}


// The record holds code and a message that contains what.
inline ::testing::AssertionResult recorded(int code, std::wstring const& what) {
    karvo::ErrorDescriptor& e = lastError();
    if (e.code != code || e.message.find(what) == std::wstring::npos)
        return ::testing::AssertionFailure() << "recorded " << e.code << " \"" << narrow(e.message) << "\", expected "
                                             << code << " with \"" << narrow(what) << "\"";
    return ::testing::AssertionSuccess();
}

// A failed call: no result (null or 0), and the failure recorded.
template <class Result>
::testing::AssertionResult failedWith(Result const& result, int code, std::wstring const& what) {
    if (result) return ::testing::AssertionFailure() << "a result where failure " << code << " was expected";
    return recorded(code, what);
}

// One test server per test program; each case gets a connection and a native-call object
// made through the entry points, with a fake host as the callback.
class FlatServerTest : public vorn_test::ServerSuite {
public:
    void SetUp() override {
        clearLastError();
        connection = connectTo(server());
        ASSERT_NE(connection, nullptr) << narrow(lastError().message);
        native = karvocore_createVORN(connection);
        ASSERT_NE(native, nullptr) << narrow(lastError().message);
    }
    void TearDown() override {
        karvocore_deleteObject(native);
        karvocore_decrementReferenceCount(connection);
    }

    karvocore_object* connectTo(vorn_test::VornTestServer& s, bool sharedMemory = false,
                                karvo::ExtensionCallbackFunction callback = vorn_test::FakeHost::function()) {
        std::wstring host = s.whost();
        return karvocore_createConnection(callback, host.c_str(), s.port(), L"USER", L"_SYSTEM", L"SYS", 10,
                                          sharedMemory, nullptr, nullptr, true, 0, nullptr);
    }

    Value on(karvocore_object* c, int code, Variable* argument = nullptr) {
        Value owned(argument);
        return Value(karvocore_executeVORNConnection(c, code, owned.get()));
    }
    Value conn(int code, Variable* argument = nullptr) { return on(connection, code, argument); }

    // One native call; the argument values are adopted and freed after it.
    Value call(int code, int type, Variable* target, Variable* method, Variable* arguments, Variable* extra,
               karvocore_object* through = nullptr) {
        Value t(target), m(method), a(arguments), e(extra);
        return Value(karvocore_executeNative(through ? through : native, code, type, t.get(), m.get(), a.get(), e.get()));
    }
    Value classMethod(std::wstring const& cls, std::wstring const& method, Variable* arguments,
                      int type = karvo::MetaType_STRING, karvocore_object* through = nullptr) {
        return call(karvo::NATIVE_CLASS_METHOD_VALUE, type, S(cls), S(method), arguments, nullptr, through);
    }
    Value getNode(std::wstring const& global, Variable* subscripts, karvocore_object* through = nullptr) {
        return call(karvo::NATIVE_GET, karvo::MetaType_STRING, S(global), nullptr, subscripts, nullptr, through);
    }
    void setNode(std::wstring const& global, Variable* subscripts, Variable* value) {
        Value none = call(karvo::NATIVE_SET, karvo::MetaType_NONE, S(global), nullptr, subscripts, value);
        ASSERT_NE(none, nullptr) << narrow(lastError().message);
    }
    long long serverInt(std::wstring const& method) {
        Value v = classMethod(L"%Test.Server", method, nullptr, karvo::MetaType_INTEGER);
        return v ? v->as_integer() : -1;
    }

    karvocore_object* connection = nullptr;
    karvocore_object* native = nullptr;
};

} // namespace flat_test
