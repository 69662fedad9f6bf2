// The by-reference holder dispatcher on its own; its use in native calls is in the server tests.

#include "FlatTestSupport.h"

using namespace flat_test;

namespace {

class ReferenceDispatcher : public ::testing::Test {
protected:
    void SetUp() override { clearLastError(); }

    static Value make(Variable* value, int type) {
        Value owned(value);
        return Value(karvocore_executeVORNReference(REFERENCE_NEW, nullptr, type, owned.get()));
    }
    static Value run(Value const& holder, int code, int type = 0, Variable* value = nullptr) {
        Value owned(value);
        return Value(karvocore_executeVORNReference(code, holder->core_object(), type, owned.get()));
    }
};

} // namespace

TEST_F(ReferenceDispatcher, EveryCode) {
    Value holder = make(S(L"42"), karvo::MetaType_NONE);
    ASSERT_NE(holder, nullptr) << narrow(lastError().message);
    ASSERT_EQ(holder->type, Variable::VORNREFERENCE);
    EXPECT_EQ(run(holder, REFERENCE_GET_TYPE)->as_integer(), karvo::MetaType_VARIANT) << "type 0 is kept as VARIANT";

    Value asStored = run(holder, REFERENCE_GET_VALUE);
    ASSERT_EQ(asStored->type, Variable::WCHARS);
    EXPECT_EQ(text(asStored.get()), "42");
    Value asInteger = run(holder, REFERENCE_GET_VALUE, karvo::MetaType_INTEGER);
    ASSERT_EQ(asInteger->type, Variable::INTEGER);
    EXPECT_EQ(asInteger->as_integer(), 42);

    // What a read gave stays valid after the holder's value is replaced.
    EXPECT_EQ(run(holder, REFERENCE_SET_VALUE, 0, Dbl(2.5))->type, Variable::NONE);
    EXPECT_EQ(text(asStored.get()), "42");
    Value replaced = run(holder, REFERENCE_GET_VALUE);
    ASSERT_EQ(replaced->type, Variable::DOUBLE);
    EXPECT_EQ(replaced->as_double(), 2.5);

    EXPECT_EQ(run(holder, REFERENCE_SET_TYPE, karvo::MetaType_STRING)->type, Variable::NONE);
    EXPECT_EQ(run(holder, REFERENCE_GET_TYPE)->as_integer(), karvo::MetaType_STRING);
    EXPECT_EQ(text(run(holder, REFERENCE_GET_VALUE).get()), "2.5") << "type 0 reads as the declared type";

    // No value is a none value.
    EXPECT_EQ(run(holder, REFERENCE_SET_VALUE, 0, nullptr)->type, Variable::NONE);
    EXPECT_EQ(run(holder, REFERENCE_GET_VALUE, karvo::MetaType_VARIANT)->type, Variable::NONE);
    Value empty = make(nullptr, karvo::MetaType_INTEGER);
    EXPECT_EQ(run(empty, REFERENCE_GET_TYPE)->as_integer(), karvo::MetaType_INTEGER);
    EXPECT_EQ(run(empty, REFERENCE_GET_VALUE, karvo::MetaType_VARIANT)->type, Variable::NONE);
    EXPECT_EQ(lastError().code, 0) << narrow(lastError().message);

    // The holder keeps a copy of its own; a held list stays alive with it.
    Value list(karvocore_executeVORNList(LIST_NEW, nullptr, 0, nullptr, nullptr));
    Value holdsList = make(list->make_clone_COPY(), karvo::MetaType_VARIANT);
    list.reset();
    Value heldList = run(holdsList, REFERENCE_GET_VALUE);
    ASSERT_EQ(heldList->type, Variable::VORNLIST);
    EXPECT_EQ(Value(karvocore_executeVORNList(LIST_COUNT, heldList->core_object(), 0, nullptr, nullptr))->as_integer(), 0);

    // A value without the asked conversion is refused.
    Value holdsArray = make(A({I(1)}), karvo::MetaType_VARIANT);
    EXPECT_TRUE(failedWith(run(holdsArray, REFERENCE_GET_VALUE, karvo::MetaType_INTEGER), 1014,
                           L"cannot be converted to MetaType 3"));
}
