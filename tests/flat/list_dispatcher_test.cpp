// The list dispatcher: every code on lists of each value type, the forms of LIST_NEW, the
// index and argument checks, and the empty list.

#include <climits>

#include "FlatTestSupport.h"

using namespace flat_test;

namespace {

// One list handle, held through the value LIST_NEW returned.
class ListDispatcher : public ::testing::Test {
protected:
    // The closing checks for code 0 rely on this, since a success does not clear an older error.
    void SetUp() override { clearLastError(); }

    // Takes ownership of the argument and frees it on return, so the new list must not depend on
    // it. LIST_NEW needs no handle and reads its argument from the value slot. The result is null
    // when the call fails.
    static Value make(Variable* argument = nullptr) {
        Value owned(argument);
        return Value(karvocore_executeVORNList(LIST_NEW, nullptr, 0, nullptr, owned.get()));
    }
    // Takes ownership of index and value, so a caller that still needs a value passes a clone. The
    // list must not be null, because its handle is read without a check.
    static Value run(Value const& list, int code, Variable* index = nullptr, Variable* value = nullptr,
                     int type = karvo::MetaType_VARIANT) {
        Value i(index), v(value);
        return Value(karvocore_executeVORNList(code, list->core_object(), type, i.get(), v.get()));
    }
    // The result is dereferenced at once, so this is for calls that are expected to succeed.
    static long long count(Value const& list) { return run(list, LIST_COUNT)->as_integer(); }
    static Value buffer(Value const& list) { return run(list, LIST_GET_BUFFER); }
    // Makes a second BYTES value, because the argument arrays are freed by make while b still
    // belongs to its own Value.
    static Variable* bytes(Value const& b) {
        return Variable::new_bytes_COPY(b->as<unsigned char>(), static_cast<unsigned long>(b->size));
    }
};

// A list value of its own (LIST_EQUALS and nested lists take one).
Variable* listOf(std::initializer_list<Variable*> items) {
    // Built through the entry points themselves. The items are freed right after they are added,
    // so the list holds their content, not the values.
    Value list(karvocore_executeVORNList(LIST_NEW, nullptr, 0, nullptr, nullptr));
    for (Variable* item : items) {
        Value owned(item);
        Value none(karvocore_executeVORNList(LIST_ADD, list->core_object(), 0, nullptr, owned.get()));
    }
    // Ownership goes to the caller; in these tests a Value, run or an argument array takes it
    // over.
    return list.release();
}

} // namespace

TEST_F(ListDispatcher, EveryCodeOnEveryValueType) {
    struct Case {
        const char* kind;
        // A factory and not a pointer, because a case adds its value once and sets it again later,
        // and each call uses up one value.
        std::function<Variable*()> value;
        std::string shown;  // the item read back as VARIANT, in text form (empty: not compared)
        unsigned int readType;
    };
    std::vector<Case> cases = {
        {"integer", [] { return I(-42); }, "-42", Variable::INTEGER},
        {"large integer", [] { return I(LLONG_MAX); }, "9223372036854775807", Variable::INTEGER},
        {"double", [] { return Dbl(2.5); }, "2.5", Variable::DOUBLE},
        {"decimal", [] { return Variable::new_decimal(1234LL, -2); }, "12.34", Variable::DECIMAL},
        {"8-bit text", [] { return S8("abc"); }, "abc", Variable::RAWBYTES},
        {"wide text", [] { return S(L"Gr\u00fc\u00dfe \u03a9"); }, "Gr??e ?", Variable::WCHARS},
        {"16-bit text", [] { return Variable::new_string(false, u"h\u00e9", 2, Variable::COPY); }, "h?", Variable::RAWBYTES},
        {"bytes", [] { return Variable::new_bytes_COPY(reinterpret_cast<unsigned char const*>("b\x01y"), 3); },
         "b\x01y", Variable::RAWBYTES},
        {"bool", [] { return B(true); }, "1", Variable::INTEGER},
        {"none", [] { return None(); }, "", Variable::NONE},
        {"nested list", [] { return listOf({I(1), S8("two")}); }, "", Variable::RAWBYTES},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.kind);
        Value list = make();
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->type, Variable::VORNLIST);
        // A success without a result is a value of type NONE; a null pointer means failure.
        EXPECT_EQ(run(list, LIST_ADD, nullptr, c.value())->type, Variable::NONE);
        EXPECT_EQ(count(list), 1);
        // Even an undefined item takes up bytes, unlike an empty list, whose size is 0.
        EXPECT_GT(run(list, LIST_SIZE)->as_integer(), 0);

        // Indexes start at 1.
        Value item = run(list, LIST_GET, I(1));
        ASSERT_NE(item, nullptr) << narrow(lastError().message);
        EXPECT_EQ(item->type, c.readType);
        if (!c.shown.empty()) {
            EXPECT_EQ(text(item.get()), c.shown);
        }
        // Read as text, every item but the undefined one has a text form.
        Value asText = run(list, LIST_GET, I(1), nullptr, karvo::MetaType_STRING);
        ASSERT_NE(asText, nullptr) << narrow(lastError().message);

        // The encoded bytes make an equal list; the buffer is a copy of its own.
        Value bytesOf = buffer(list);
        ASSERT_EQ(bytesOf->type, Variable::BYTES);
        // LIST_SIZE is the length of the encoded bytes, not the number of items, which is
        // LIST_COUNT.
        EXPECT_EQ(static_cast<long long>(bytesOf->size), run(list, LIST_SIZE)->as_integer());
        // The three slots are the source, the locale and the compact-double flag; None leaves a
        // slot at its default.
        Value copy = make(A({bytes(bytesOf), None(), None()}));
        ASSERT_NE(copy, nullptr) << narrow(lastError().message);
        // A clone, because run frees its argument and copy is compared again after the change
        // below.
        EXPECT_TRUE(run(list, LIST_EQUALS, nullptr, copy->make_clone_COPY())->as_bool());
        Value shownList = run(list, LIST_TO_STRING);
        EXPECT_EQ(shownList->type, Variable::WCHARS);
        EXPECT_GT(shownList->size, 0u);

        // Set in place, then past the end (the gap is undefined), then remove.
        EXPECT_EQ(run(list, LIST_SET, I(1), S8("x"))->type, Variable::NONE);
        EXPECT_EQ(text(run(list, LIST_GET, I(1)).get()), "x");
        // The copy still holds the original item, so it must differ now that the list holds x.
        EXPECT_FALSE(run(list, LIST_EQUALS, nullptr, copy->make_clone_COPY())->as_bool());
        // The list has one item, so setting item 3 also creates item 2 as undefined and the count
        // goes from 1 to 3.
        run(list, LIST_SET, I(3), c.value());
        EXPECT_EQ(count(list), 3);
        EXPECT_EQ(run(list, LIST_GET, I(2))->type, Variable::NONE);
        // Removing item 1 moves the others down, leaving the gap and the value: two items.
        EXPECT_EQ(run(list, LIST_REMOVE, I(1))->type, Variable::NONE);
        EXPECT_EQ(count(list), 2);
        EXPECT_EQ(run(list, LIST_CLEAR)->type, Variable::NONE);
        EXPECT_EQ(count(list), 0);
        // No success clears the record, so this one check covers every call since SetUp, earlier
        // cases included.
        EXPECT_EQ(lastError().code, 0) << narrow(lastError().message);
    }
}

TEST_F(ListDispatcher, ItemsConvertAsTheMetaTypeAsks) {
    // One item for each direction: a number read as text, a text read as a number, and an
    // undefined item that stays undefined.
    Value list(listOf({I(42), S8("7"), None()}));
    EXPECT_EQ(text(run(list, LIST_GET, I(1), nullptr, karvo::MetaType_STRING).get()), "42");
    Value seven = run(list, LIST_GET, I(2), nullptr, karvo::MetaType_INTEGER);
    ASSERT_EQ(seven->type, Variable::INTEGER);
    EXPECT_EQ(seven->as_integer(), 7);
    EXPECT_EQ(run(list, LIST_GET, I(3), nullptr, karvo::MetaType_STRING)->type, Variable::NONE)
        << "an undefined item is none whatever the type";
}

TEST_F(ListDispatcher, NewListForms) {
    Value plain = make();
    EXPECT_EQ(count(plain), 0);
    // The defaults without an argument: locale 0 and compact doubles off.
    EXPECT_EQ(run(plain, LIST_GET_CHARSET)->as_integer(), 0);
    EXPECT_FALSE(run(plain, LIST_IS_COMPACT_DOUBLE_ENABLED)->as_bool());

    Value latin = make(A({None(), I(5), B(true)}));
    ASSERT_NE(latin, nullptr) << narrow(lastError().message);
    EXPECT_EQ(count(latin), 0);
    EXPECT_EQ(run(latin, LIST_GET_CHARSET)->as_integer(), 5);
    EXPECT_TRUE(run(latin, LIST_IS_COMPACT_DOUBLE_ENABLED)->as_bool());
    // A null slot means the same as a None slot.
    Value slotsLeftEmpty = make(A({nullptr, I(24), nullptr}));
    EXPECT_EQ(run(slotsLeftEmpty, LIST_GET_CHARSET)->as_integer(), 24);
    EXPECT_FALSE(run(slotsLeftEmpty, LIST_IS_COMPACT_DOUBLE_ENABLED)->as_bool());

    // From bytes: the items of the encoded list; no bytes at all is an empty list.
    Value source(listOf({I(1), S8("two"), Dbl(3.5)}));
    // With bytes as the source, a locale and a flag are accepted; the table below shows that a
    // list as the source refuses both.
    Value fromBytes = make(A({bytes(buffer(source)), I(0), B(false)}));
    ASSERT_NE(fromBytes, nullptr) << narrow(lastError().message);
    EXPECT_EQ(count(fromBytes), 3);
    EXPECT_EQ(text(run(fromBytes, LIST_GET, I(2)).get()), "two");
    // Zero bytes are valid input and give an empty list, not an error.
    Value fromNoBytes = make(A({Variable::new_bytes_COPY(nullptr, 0), None(), None()}));
    ASSERT_NE(fromNoBytes, nullptr) << narrow(lastError().message);
    EXPECT_EQ(count(fromNoBytes), 0);

    // A copy of a list is independent of it.
    Value copy = make(A({source->make_clone_COPY(), None(), nullptr}));
    ASSERT_NE(copy, nullptr) << narrow(lastError().message);
    // Different handles show that the list itself was copied and not just given another reference;
    // the add below then changes one count to 4 and leaves the other at 3.
    EXPECT_NE(copy->core_object(), source->core_object());
    EXPECT_TRUE(run(copy, LIST_EQUALS, nullptr, source->make_clone_COPY())->as_bool());
    run(copy, LIST_ADD, nullptr, I(4));
    EXPECT_EQ(count(copy), 4);
    EXPECT_EQ(count(source), 3);

    struct Bad {
        const char* what;
        std::function<Variable*()> argument;
        int code;
    };
    // The argument must be an array of exactly three items, and nothing is converted: a locale of
    // 1.0 or a flag of 1 is refused. The last row has the right form, so it gets past these checks
    // and fails with 1031 on the content of its bytes.
    std::vector<Bad> bad = {
        {"a list with a locale", [&] { return A({source->make_clone_COPY(), I(0), None()}); }, 1014},
        {"a list with a flag", [&] { return A({source->make_clone_COPY(), None(), B(false)}); }, 1014},
        {"two items", [] { return A({None(), I(0)}); }, 1014},
        {"four items", [] { return A({None(), I(0), B(false), None()}); }, 1014},
        {"no array", [] { return I(3); }, 1014},
        {"an integer buffer", [] { return A({I(1), None(), None()}); }, 1014},
        {"a text buffer", [] { return A({S8("ab"), None(), None()}); }, 1014},
        {"a double locale", [] { return A({None(), Dbl(1.0), None()}); }, 1014},
        {"an integer flag", [] { return A({None(), None(), I(1)}); }, 1014},
        {"bytes that are no list",
         [] { return A({Variable::new_bytes_COPY(reinterpret_cast<unsigned char const*>("\x09\x04zz"), 4), None(), None()}); },
         1031},
    };
    for (Bad& b : bad) {
        clearLastError();
        // The code picks the text: 1014 is about the argument's form, any other code here about
        // the list data.
        std::wstring what = b.code == 1014 ? L"; Details: Invalid argument format for VORNList" : L"<LIST ERROR>";
        EXPECT_TRUE(failedWith(make(b.argument()), b.code, what)) << b.what;
    }
}

TEST_F(ListDispatcher, IndexesAndArgumentsAreChecked) {
    Value list(listOf({S8("a"), S8("b")}));
    // Taken before the failing calls, to be compared byte for byte after them.
    Value before = buffer(list);
    struct Case {
        int code;
        std::function<Variable*()> index;
        int error;
        std::wstring what;
    };
    // The list has two items, so 0 and 3 lie just outside it. An index of 3 is an error for
    // LIST_GET and LIST_REMOVE but not listed for LIST_SET, which would extend the list. A bad
    // position gives 1032 from LIST_GET and LIST_SET, but 1014 from LIST_REMOVE.
    std::vector<Case> cases = {
        {LIST_GET, [] { return I(0); }, 1032, L"<LIST ERROR> List index out of bounds"},
        {LIST_GET, [] { return I(3); }, 1032, L"List index out of bounds"},
        {LIST_GET, [] { return nullptr; }, 1014, L"list index is null"},
        {LIST_GET, [] { return Dbl(1.0); }, 1014, L"list index must be an INTEGER or BOOL value"},
        {LIST_GET, [] { return S8("1"); }, 1014, L"list index must be an INTEGER or BOOL value"},
        // Beyond 32 bits an index names no item (cut to its low bits it would be item 1).
        {LIST_GET, [] { return I((1LL << 32) + 1); }, 1032, L"list index 4294967297 does not fit 32 bits"},
        {LIST_SET, [] { return I((1LL << 32) + 1); }, 1032, L"does not fit 32 bits"},
        {LIST_SET, [] { return I(0); }, 1032, L"List index out of bounds"},
        {LIST_SET, [] { return nullptr; }, 1014, L"list index is null"},
        {LIST_REMOVE, [] { return I(3); }, 1014, L"<ARGUMENT ERROR> Bad argument given; Details: Could not remove item from this index."},
        {LIST_REMOVE, [] { return I(-1); }, 1014, L"Could not remove item from this index."},
        {LIST_REMOVE, [] { return Dbl(1.0); }, 1014, L"list index must be an INTEGER or BOOL value"},
    };
    for (Case& c : cases) {
        clearLastError();
        // The value is passed for every code, so a LIST_SET that wrongly got through would leave
        // its mark in the buffer compared below.
        EXPECT_TRUE(failedWith(run(list, c.code, c.index(), S8("new")), c.error, c.what)) << c.code;
    }
    Value after = buffer(list);
    ASSERT_EQ(after->size, before->size);
    // Built with explicit lengths, because the encoded bytes may contain zeros that would end a
    // plain string early.
    EXPECT_EQ(std::string(after->as<char>(), after->size), std::string(before->as<char>(), before->size))
        << "failed calls leave the list as it was";

    // A BOOL reads as the index 1 or 0.
    EXPECT_EQ(text(run(list, LIST_GET, B(true)).get()), "a");

    // LIST_EQUALS takes a list value and nothing else.
    for (Variable* other : {S8("ab"), static_cast<Variable*>(nullptr), I(1), Variable::new_vornlist(nullptr)}) {
        // The four values expect one and the same error, so each needs a cleared record. The last
        // has the list type but holds no handle, and is refused like the rest.
        clearLastError();
        EXPECT_TRUE(failedWith(run(list, LIST_EQUALS, nullptr, other), 1014,
                               L"Invalid argument: Argument should be an VORNList."));
    }
    // Two lists built separately are equal when their items are; the shorter one in the next check
    // is not.
    EXPECT_TRUE(run(list, LIST_EQUALS, nullptr, listOf({S8("a"), S8("b")}))->as_bool());
    EXPECT_FALSE(run(list, LIST_EQUALS, nullptr, listOf({S8("a")}))->as_bool());
}

TEST_F(ListDispatcher, EmptyList) {
    Value list = make();
    EXPECT_EQ(run(list, LIST_SIZE)->as_integer(), 0);
    Value bytesOf = buffer(list);
    // An empty list still gives a BYTES value, of length 0, rather than null or NONE.
    ASSERT_NE(bytesOf, nullptr);
    EXPECT_EQ(bytesOf->type, Variable::BYTES);
    EXPECT_EQ(bytesOf->size, 0u);
    EXPECT_TRUE(failedWith(run(list, LIST_REMOVE, I(1)), 1014, L"Could not remove item from this index."));
    // No clearing is needed in between: this error has another code than the one before it, so it
    // must have been recorded by this call.
    EXPECT_TRUE(failedWith(run(list, LIST_GET, I(1)), 1032, L"List index out of bounds"));
    EXPECT_EQ(run(list, LIST_CLEAR)->type, Variable::NONE);
    EXPECT_EQ(run(list, LIST_TO_STRING)->type, Variable::WCHARS);
    EXPECT_TRUE(run(list, LIST_EQUALS, nullptr, listOf({}))->as_bool());
    // Empty again after a clear: the same as a new list.
    run(list, LIST_ADD, nullptr, I(1));
    run(list, LIST_CLEAR);
    EXPECT_EQ(buffer(list)->size, 0u);
    // The record held 1032 until now, so the 1014 expected here comes from this call and not from
    // the first removal.
    EXPECT_TRUE(failedWith(run(list, LIST_REMOVE, I(1)), 1014, L"Could not remove item from this index."));
}
