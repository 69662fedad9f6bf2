// The by-reference holder on its own, and which codes address globals.

#include "NativeTestSupport.h"

using namespace native_test;
using karvo::VORNReference;

// Walks past both ends of the listed codes, from -2 to 40, so values that name no call must also
// count as global. For example, 13 is expected to give false, while 14 and -1 give true.
TEST(IsCodeGlobal, OnlyCallsOfServerCodeAreNotGlobal) {
    std::vector<int> calls = {8, 11, 12, 13, 26, 27, 28, 29, 30};
    for (int code = -2; code <= 40; ++code) {
        bool call = std::find(calls.begin(), calls.end(), code) != calls.end();
        EXPECT_EQ(karvo::is_code_global(static_cast<NativeCode>(code)), !call) << code;
    }
    // A code far above the list must still be global, so a lookup by table index or bit position
    // needs a range check.
    EXPECT_TRUE(karvo::is_code_global(static_cast<NativeCode>(1 << 30)));
}

TEST(VORNReference, KeepsItsOwnCopyAndConvertsOnRequest) {
    Value original(S(L"42"));
    VORNReference* ref = new VORNReference(original.get(), karvo::MetaType_NONE);
    // Destroys the source variable, so a holder that had kept only its pointer would now read
    // freed text.
    original.reset(S(L"changed"));  // the holder's value is its own
    Value variant(ref->getValue(karvo::MetaType_NONE));
    EXPECT_EQ(variant->type, Variable::WCHARS);
    EXPECT_FALSE(variant->owned) << "type 0 twice: a borrowing copy";
    // Read while the holder still has "42", since this copy borrows the text and must not be used
    // after setValue replaces it.
    EXPECT_EQ(wideText(variant.get()), L"42");
    EXPECT_EQ(Value(ref->getType())->as_integer(), 0) << "the declared type is kept as given";

    struct Case {
        MetaType type;
        unsigned int result;
        std::string shown;
    };
    // All requests go to one holder. VARIANT still yields WCHARS after the numeric requests, so a
    // conversion leaves the held value as it was.
    std::vector<Case> cases = {
        {karvo::MetaType_BOOL, Variable::BOOL, "1"},          {karvo::MetaType_BYTES, Variable::BYTES, "42"},
        {karvo::MetaType_INTEGER, Variable::INTEGER, "42"},   {karvo::MetaType_DOUBLE, Variable::DOUBLE, "42"},
        {karvo::MetaType_DECIMAL, Variable::DECIMAL, "42"},   {karvo::MetaType_STRING, Variable::WCHARS, "42"},
        {karvo::MetaType_VARIANT, Variable::WCHARS, "42"},    {karvo::MetaType_STRING_NOTNULL, Variable::WCHARS, "42"},
    };
    for (auto& c : cases) {
        Value v(ref->getValue(c.type));
        ASSERT_NE(v, nullptr) << c.type;
        EXPECT_EQ(v->type, c.result) << c.type;
        EXPECT_EQ(text(v.get()), c.shown) << c.type;
    }
    // The declared type applies when none is asked for.
    EXPECT_EQ(Value(ref->setType(karvo::MetaType_INTEGER))->type, Variable::NONE);
    // The held text "42" comes out as an INTEGER because NONE falls back to the type just
    // declared.
    EXPECT_EQ(Value(ref->getValue(karvo::MetaType_NONE))->type, Variable::INTEGER);
    EXPECT_EQ(Value(ref->getType())->as_integer(), karvo::MetaType_INTEGER);

    // 15 with exponent -1 is 1.5, the text expected below once the replacement itself is gone.
    Value replacement(Dec(15, -1));
    EXPECT_EQ(Value(ref->setValue(replacement.get()))->type, Variable::NONE);
    replacement.reset();
    EXPECT_EQ(text(Value(ref->getValue(karvo::MetaType_STRING)).get()), "1.5");
    // Setting it from a value that borrows its own data.
    Value own(ref->getValue(karvo::MetaType_VARIANT));
    // The new value has to be copied before the old one is freed, because both share the same data
    // here.
    Value(ref->setValue(own.get()));
    own.reset();
    EXPECT_EQ(text(Value(ref->getValue(karvo::MetaType_STRING)).get()), "1.5");
    ref->decrement_reference_count();
}

TEST(VORNReference, ValuesWithoutTheConversionAreAnErrorNotANullResult) {
    int host = 0;
    Value object(Variable::new_extension_object(&host));
    VORNReference* ref = new VORNReference(object.get(), karvo::MetaType_VARIANT);
    EXPECT_EQ(thrown([&] { Value(ref->getValue(karvo::MetaType_INTEGER)); }).code(), karvo::ERROR_ARG_BAD);
    // The failed conversion leaves the holder usable, with the same object pointer.
    EXPECT_EQ(Value(ref->getValue(karvo::MetaType_VARIANT))->value.pointer, &host);
    // A null value is held as none.
    VORNReference* empty = new VORNReference(nullptr, karvo::MetaType_NONE);
    EXPECT_EQ(Value(empty->getValue(karvo::MetaType_NONE))->type, Variable::NONE);
    EXPECT_EQ(Value(empty->setValue(nullptr))->type, Variable::NONE);
    // None converts to none even when text is asked for, neither an error nor an empty string.
    EXPECT_EQ(Value(empty->getValue(karvo::MetaType_STRING))->type, Variable::NONE);
    ref->decrement_reference_count();
    empty->decrement_reference_count();
}
