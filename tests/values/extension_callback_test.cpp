/*
 * Checks how the gateway calls the host through one function pointer and what it makes of the
 * answer. The fixture installs callback(), which notes each code it gets in the shared Host record
 * and can be told to fail once. A null answer leads the gateway to ask again, this time for the
 * error text, which it throws as a CoreException with code 1000. SetUp has to run before any call,
 * because callback() writes through the host pointer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Gateway.h"
#include "Variable.h"

using namespace karvo;

namespace {

struct Host {
    std::vector<ExtensionCallbackCode> calls;
    bool failNext = false;
    std::wstring errorText;
    bool hasError = false;
};
Host* host = nullptr;

Variable* callback(ExtensionCallbackCode code, Variable*, Variable*) {
    host->calls.push_back(code);
    if (code == CALLBACK_GET_ERROR_TEXT) {
        if (!host->hasError) return nullptr;
        // The text is handed out once, like an error that is cleared when fetched.
        host->hasError = false;
        return Variable::new_string(host->errorText);
    }
    if (host->failNext) {
        host->failNext = false;
        return nullptr;
    }
    return Variable::new_none();
}

struct ExtensionCallback : ::testing::Test {
    Host state;
    void SetUp() override {
        host = &state;
        Gateway::functionPointer_extensionCallback = &callback;
    }
    void TearDown() override {
        Gateway::functionPointer_extensionCallback = nullptr;
        host = nullptr;
    }
};

} // namespace

TEST_F(ExtensionCallback, NullResultBecomesTheHostErrorText) {
    state.failNext = true;
    state.hasError = true;
    state.errorText = L"ValueError: bad thing";
    try {
        Gateway::callExtensionCallback(CALLBACK_INCREF);
        FAIL() << "expected an exception";
    } catch (const CoreException& e) {
        EXPECT_EQ(e.code(), 1000);
        EXPECT_EQ(e.wwhat(), L"ValueError: bad thing");
    }
    EXPECT_EQ(state.calls, (std::vector<ExtensionCallbackCode>{CALLBACK_INCREF, CALLBACK_GET_ERROR_TEXT}));
}

TEST_F(ExtensionCallback, NullResultWithoutErrorText) {
    state.failNext = true;
    try {
        Gateway::callExtensionCallback(CALLBACK_DECREF, nullptr);
        FAIL() << "expected an exception";
    } catch (const CoreException& e) {
        EXPECT_EQ(e.code(), 1000);
        EXPECT_EQ(e.wwhat(), L"Unknown Extension Error");
    }
}

TEST_F(ExtensionCallback, ReleasingHostObjectsGivesBackTheirReference) {
    int object = 0;
    Gateway::deleteExtensionVariable(Variable::new_extension_object(&object));
    EXPECT_EQ(state.calls, std::vector<ExtensionCallbackCode>{CALLBACK_DECREF});
    state.calls.clear();
    // Neither a null object nor a plain integer holds a host reference, so no call may follow.
    Gateway::deleteExtensionVariable(Variable::new_extension_object(nullptr));
    Gateway::deleteExtensionVariable(Variable::new_integer(3));
    EXPECT_TRUE(state.calls.empty());
}

TEST_F(ExtensionCallback, LatestCallbackServesEveryCall) {
    static int otherCalls = 0;
    // The pointer is replaced after the fixture installed its own, so the gateway must read it
    // again at each call.
    Gateway::functionPointer_extensionCallback = [](ExtensionCallbackCode, Variable*, Variable*) -> Variable* {
        ++otherCalls;
        return Variable::new_none();
    };
    delete Gateway::callExtensionCallback(CALLBACK_INIT_THREAD_DATA);
    EXPECT_EQ(otherCalls, 1);
    EXPECT_TRUE(state.calls.empty());
}
