// Server code end to end: routines, functions and class methods with arguments of every
// kind, results asked for as every type, by-reference arguments written back, and the
// server's errors.

#include "CoreOption.h"
#include "NativeTestSupport.h"

using namespace native_test;
using karvo::MetaType_NONE;
using karvo::MetaType_STRING;
using karvo::MetaType_VARIANT;

namespace {

using Calls = NativeTest;

} // namespace

// Sends one argument of each kind and has the server name what arrived. Several kinds share an
// item type: a bool arrives as int, and a byte string as text8.
TEST_F(Calls, ArgumentsArriveAsTheItemsOfTheirKind) {
    FakeHost host;
    void* object = host.newObject();
    // argument is a factory and not a finished value, because classMethod frees its arguments and
    // each case is sent twice, once alone and once in the combined call.
    struct Case {
        char const* what;
        std::function<Variable*()> argument;
        std::string kind;
    };
    std::vector<Case> cases = {
        {"integer", [] { return I(5); }, "int"},
        {"negative integer", [] { return I(-70000); }, "int"},
        {"bool", [] { return B(true); }, "int"},
        {"double", [] { return Dbl(-0.5); }, "double"},
        {"decimal", [] { return Dec(-125, -2); }, "decimal"},
        {"8-bit text", [] { return S(L"abc"); }, "text8"},
        {"8-bit text from bytes", [] { return S8("xyz"); }, "text8"},
        {"text beyond 8 bits", [] { return S(L"\u20ac"); }, "text16"},
        {"byte string", [] { return Variable::new_bytes_COPY(reinterpret_cast<unsigned char const*>("\x01\x02"), 2); }, "text8"},
        {"none", [] { return None(); }, "null"},
        {"by reference", [] { return Ref(I(3)); }, "int&"},
        {"host object", [object] { return Variable::new_extension_object(object); }, "oref"},
    };
    for (auto& c : cases) {
        Value kinds = classMethod(L"%Test.Server", L"ArgTypes", A({c.argument()}));
        EXPECT_EQ(text(kinds.get()), c.kind) << c.what;
    }
    // All at once, in order: the count, then one item each.
    std::string all;
    // The array takes over the values and is itself freed by classMethod, so it is not deleted
    // here.
    Variable* arguments = Variable::new_array(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        arguments->set_array_item(i, cases[i].argument());
        all += (i ? "," : "") + cases[i].kind;
    }
    EXPECT_EQ(text(classMethod(L"%Test.Server", L"ArgTypes", arguments).get()), all);
    EXPECT_EQ(classMethod(L"%Test.Server", L"ArgCount", A({I(1), I(2), I(3)}), karvo::MetaType_INTEGER)->as_integer(), 3);
    // The exact items of a few: integer 5, text "ab", the by-reference mark on an integer.
    EXPECT_EQ(text(classMethod(L"%Test.Server", L"ArgHex", A({I(5), S(L"ab"), Ref(I(5))})).get()),
              "030405,04016162,032405");
}

// Echo hands its argument back, so the requested type decides what each case gives. The stored
// type is compared as well as the text, because 42 as a string and 42 as an integer would look
// alike.
TEST_F(Calls, ResultsConvertToEveryRequestedType) {
    struct Case {
        char const* what;
        std::function<Variable*()> argument;
        MetaType type;
        unsigned int resultType;
        std::string resultText;
    };
    auto dateText = [] { return S(L"2024-02-29"); };
    // Text asked for as an integer gives its leading number, 17 for 17 apples. Empty text becomes
    // NONE for a plain string, while the NOTNULL types turn it into empty text, 0 or false. The
    // euro sign shows as a question mark in the narrow text used to compare.
    std::vector<Case> cases = {
        {"integer as none", [] { return I(42); }, MetaType_NONE, Variable::NONE, "(none)"},
        {"integer as bool", [] { return I(42); }, karvo::MetaType_BOOL, Variable::BOOL, "1"},
        {"zero as bool", [] { return I(0); }, karvo::MetaType_BOOL, Variable::BOOL, "0"},
        {"integer as bytes", [] { return I(42); }, karvo::MetaType_BYTES, Variable::BYTES, "42"},
        {"integer as integer", [] { return I(42); }, karvo::MetaType_INTEGER, Variable::INTEGER, "42"},
        {"text as integer", [] { return S(L"17 apples"); }, karvo::MetaType_INTEGER, Variable::INTEGER, "17"},
        {"integer as double", [] { return I(42); }, karvo::MetaType_DOUBLE, Variable::DOUBLE, "42"},
        {"decimal as double", [] { return Dec(25, -1); }, karvo::MetaType_DOUBLE, Variable::DOUBLE, "2.5"},
        {"text as decimal", [] { return S(L"1.25"); }, karvo::MetaType_DECIMAL, Variable::DECIMAL, "1.25"},
        {"integer as string", [] { return I(-42); }, MetaType_STRING, Variable::WCHARS, "-42"},
        {"8-bit text as string", [] { return S(L"plain"); }, MetaType_STRING, Variable::CCHARS, "plain"},
        {"wide text as string", [] { return S(L"\u20ac1"); }, MetaType_STRING, Variable::WCHARS, "?1"},
        {"integer as variant", [] { return I(42); }, MetaType_VARIANT, Variable::INTEGER, "42"},
        {"double as variant", [] { return Dbl(1.5); }, MetaType_VARIANT, Variable::DOUBLE, "1.5"},
        {"decimal as variant", [] { return Dec(15, -1); }, MetaType_VARIANT, Variable::DECIMAL, "1.5"},
        {"8-bit text as variant", [] { return S(L"hi"); }, MetaType_VARIANT, Variable::RAWBYTES, "hi"},
        {"empty text as string", [] { return S(L""); }, MetaType_STRING, Variable::NONE, "(none)"},
        {"empty text as non-null string", [] { return S(L""); }, karvo::MetaType_STRING_NOTNULL, Variable::CCHARS, ""},
        {"empty text as non-null integer", [] { return S(L""); }, karvo::MetaType_INTEGER_NOTNULL, Variable::INTEGER, "0"},
        {"empty text as non-null bool", [] { return S(L""); }, karvo::MetaType_BOOL_NOTNULL, Variable::BOOL, "0"},
        {"empty text as non-null variant", [] { return S(L""); }, karvo::MetaType_VARIANT_NOTNULL, Variable::RAWBYTES, ""},
        {"text as date", dateText, karvo::MetaType_DATE, Variable::DATE_STR, "2024-02-29"},
        {"text as time", [] { return S(L"10:20:30"); }, karvo::MetaType_TIME, Variable::TIME_STR, "10:20:30"},
        {"text as timestamp", [] { return S(L"2024-02-29 10:20:30"); }, karvo::MetaType_DATETIME,
         Variable::DATETIME_STR, "2024-02-29 10:20:30"},
    };
    for (auto& c : cases) {
        Value result = classMethod(L"%Test.Server", L"Echo", A({c.argument()}), c.type);
        // A null pointer and a value of type NONE are different answers. The lines below
        // dereference the result, so a null has to end the test here.
        ASSERT_NE(result, nullptr) << c.what;
        EXPECT_EQ(result->type, c.resultType) << c.what;
        std::string shown = result->type == Variable::NONE ? "(none)" : text(result.get());
        if (result->type == Variable::DATE_STR || result->type == Variable::TIME_STR ||
            result->type == Variable::DATETIME_STR)
            shown = std::string(result->as<char>(), result->size);
        EXPECT_EQ(shown, c.resultText) << c.what;
    }
    // An embedded list comes back as a list object when asked for one.
    Value list = classMethod(L"%Test.Server", L"MakeList", A({I(1), S(L"two"), Dbl(3.5)}), karvo::MetaType_VORNLIST);
    // The cast below is unchecked, so a wrong type has to end the test first. items is borrowed
    // from list, which must outlive it.
    ASSERT_EQ(list->type, Variable::VORNLIST);
    auto* items = static_cast<karvo::VORNList*>(list->core_object());
    ASSERT_EQ(items->count(), 3);
    // Positions count from 1, so 2 is the text. The wrapper frees the value that get returns.
    EXPECT_EQ(text(Value(items->get(2, MetaType_STRING)).get()), "two");
    // Text that is no list, asked for as one, is refused.
    EXPECT_EQ(thrown([&] { classMethod(L"%Test.Server", L"Echo", A({S(L"x")}), karvo::MetaType_VORNLIST); }).code(),
              karvo::ERROR_LIST_NOT_A_LIST);
}

TEST_F(Calls, RoutinesFunctionsAndProcedures) {
    // Numeric text takes part in the sum: 1 + 2.5 + 3 = 6.5.
    EXPECT_EQ(text(function(L"Add", L"vornTest", A({I(1), Dbl(2.5), S(L"3")})).get()), "6.5");
    EXPECT_EQ(text(function(L"Concat", L"vornTest", A({S(L"a"), I(1), S(L"\u00e9")}), karvo::MetaType_STRING).get()),
              "a1?");
    // A lone argument may be passed as it is, without an array around it.
    EXPECT_EQ(text(function(L"Upper", L"vornTest", S(L"single argument")).get()), "SINGLE ARGUMENT");
    // A function without arguments: no count goes out at all.
    EXPECT_EQ(text(function(L"Echo", L"vornTest", nullptr, karvo::MetaType_STRING_NOTNULL).get()), "");

    Value done = run(karvo::NATIVE_PROCEDURE, MetaType_NONE, S(L"Ping"), S(L"vornTest"), nullptr, nullptr);
    // MetaType_NONE still gives an object, of type NONE, and not a null pointer.
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->type, Variable::NONE);
    // The second call brings the counter to 2, so each Ping has run once.
    run(karvo::NATIVE_PROCEDURE, MetaType_NONE, S(L"Ping"), S(L"vornTest"), nullptr, nullptr);
    EXPECT_EQ(get(L"^vornTest", A({S(L"ping")}), karvo::MetaType_INTEGER)->as_integer(), 2);

    // SetGlobal takes the global's name, the value and then the subscripts, so the text is stored
    // in ^p(1,"a").
    run(karvo::NATIVE_PROCEDURE_WITH_ARGS, MetaType_NONE, S(L"SetGlobal"), S(L"vornTest"),
        A({S(L"^p"), S(L"from a routine"), I(1), S(L"a")}), nullptr);
    EXPECT_EQ(text(get(L"^p", A({I(1), S(L"a")})).get()), "from a routine");

    // Class methods with and without a result.
    EXPECT_EQ(text(classMethod(L"%SYSTEM.Version", L"GetVersion", nullptr).get()),
              "VORN Server for Debian (x86-64) Version 2024.1.0 (Build 100)");
    Value none = run(karvo::NATIVE_CLASS_METHOD_VOID, MetaType_NONE, S(L"%Net.Remote.Gateway"), S(L"%WriteOutput"),
                     S(L"written"), nullptr);
    EXPECT_EQ(none->type, Variable::NONE);
    // A reply without a result item gives no value for a type that wants one.
    EXPECT_EQ(run(karvo::NATIVE_CLASS_METHOD_VOID, MetaType_STRING, S(L"%Net.Remote.Gateway"), S(L"%WriteOutput"),
                  S(L"more"), nullptr),
              nullptr);
    // Both void calls above reached the server, including the one that returned null, and their
    // output was collected in order.
    EXPECT_EQ(text(classMethod(L"%Test.Server", L"Output", nullptr).get()), "writtenmore");
}

// Each case makes a failing call, expects ERROR_GENERAL with the server's own text, and then makes
// a normal call on the same connection.
TEST_F(Calls, ServerErrorsCarryTheirText) {
    struct Case {
        char const* what;
        std::function<void()> call;
        std::wstring message;
    };
    std::vector<Case> cases = {
        {"thrown by the method", [&] { classMethod(L"%Test.Server", L"Fail", A({S(L"boom")})); }, L"<THROW> boom"},
        {"no such class", [&] { classMethod(L"No.Such", L"M", nullptr); }, L"<CLASS DOES NOT EXIST> *No.Such"},
        {"no such method", [&] { classMethod(L"%Test.Server", L"Nope", nullptr); },
         L"<METHOD DOES NOT EXIST> *Nope,%Test.Server"},
        {"no such label", [&] { function(L"Nope", L"vornTest", nullptr); }, L"<NOLINE> Nope^vornTest"},
        {"no such routine", [&] { function(L"X", L"noSuch", nullptr); }, L"<NOROUTINE> *noSuch"},
        // Status 1009 is an undefined result only for a get: server code that reads an
        // undefined node fails with the server's text.
        {"undefined node read by a function", [&] { function(L"Get", L"vornTest", A({S(L"^nope"), I(1)})); },
         L"<UNDEFINED> ^nope(1)"},
        {"undefined node read by a procedure",
         [&] { run(karvo::NATIVE_PROCEDURE_WITH_ARGS, MetaType_NONE, S(L"Get"), S(L"vornTest"), A({S(L"^nope")}), nullptr); },
         L"<UNDEFINED> ^nope"},
    };
    for (auto& c : cases) {
        CoreException e = thrown(c.call);
        EXPECT_EQ(e.code(), karvo::ERROR_GENERAL) << c.what;
        EXPECT_EQ(e.wwhat(), c.message) << c.what;
        // A failed reply left half read would spoil this answer, so the 7 shows that the
        // connection can go on.
        EXPECT_EQ(classMethod(L"%Test.Server", L"Echo", A({I(7)}), karvo::MetaType_INTEGER)->as_integer(), 7)
            << "after " << c.what;
    }
    // The server's count of violations stays 0 although calls failed.
    EXPECT_EQ(server().violations(), 0u);
}

TEST_F(Calls, ByReferenceArgumentsHoldWhatTheServerReturned) {
    // Swap(&a, &b): no result, both written back in order.
    Variable* pair = A({Ref(S(L"left")), Ref(I(5))});
    // execute is called directly because run would free the arguments on return, and the holders
    // have to be read afterwards. The class and method names are temporaries, which live until the
    // call is over.
    Value swapped(vorn->execute(karvo::NATIVE_CLASS_METHOD_VOID, MetaType_NONE, Value(S(L"%Test.Server")).get(),
                                Value(S(L"Swap")).get(), pair, nullptr));
    // Holder 0 began as the text left and now gives the integer 5.
    EXPECT_EQ(Value(holder(pair, 0)->getValue(karvo::MetaType_INTEGER))->as_integer(), 5);
    EXPECT_EQ(text(Value(holder(pair, 1)->getValue(MetaType_STRING)).get()), "left");
    // The array was not handed to a Value, so the test has to free it.
    delete pair;

    // Twice(&x) returns the old value and doubles the argument; plain arguments between
    // by-reference ones take no reply item.
    Variable* args = A({Ref(Dec(105, -1))});
    // Dec(105, -1) is 105 * 10^-1 = 10.5. The old value comes back as the result and the doubled
    // 21 in the holder, so one reply carries both.
    Value old(vorn->execute(karvo::NATIVE_CLASS_METHOD_VALUE, MetaType_STRING, Value(S(L"%Test.Server")).get(),
                            Value(S(L"Twice")).get(), args, nullptr));
    EXPECT_EQ(text(old.get()), "10.5");
    EXPECT_EQ(text(Value(holder(args, 0)->getValue(MetaType_STRING)).get()), "21");
    delete args;

    // Only positions 1 and 3 are by reference. If the plain arguments used up reply items, holder
    // 3 would not get the double.
    Variable* mixed = A({I(1), Ref(S(L"kept")), S(L"x"), Ref(Dbl(2.5))});
    Value kinds(vorn->execute(karvo::NATIVE_CLASS_METHOD_VALUE, MetaType_STRING, Value(S(L"%Test.Server")).get(),
                              Value(S(L"ArgTypes")).get(), mixed, nullptr));
    EXPECT_EQ(text(kinds.get()), "int,text8&,text8,double&");
    EXPECT_EQ(text(Value(holder(mixed, 1)->getValue(MetaType_STRING)).get()), "kept");
    EXPECT_EQ(Value(holder(mixed, 3)->getValue(MetaType_VARIANT))->type, Variable::DOUBLE);
    delete mixed;

    // A routine function takes them as well: $$Double^vornTest(&x).
    Variable* single = Ref(I(21));
    // A single by-reference value works without an array too. Its holder comes straight from
    // core_object, since the holder helper looks inside an array.
    Value before(vorn->execute(karvo::NATIVE_FUNCTION, karvo::MetaType_INTEGER, Value(S(L"Double")).get(),
                               Value(S(L"vornTest")).get(), single, nullptr));
    EXPECT_EQ(before->as_integer(), 21);
    auto* h = static_cast<karvo::VORNReference*>(single->core_object());
    // Asking a holder for MetaType_NONE still gives its value, here 21 * 2 = 42, unlike a call's
    // result of that type.
    EXPECT_EQ(Value(h->getValue(MetaType_NONE))->as_integer(), 42);
    delete single;
}

// With borrowing on, a value could keep pointing into the reply's memory. The holders are read
// after later replies, so by then they must have text of their own.
TEST_F(Calls, ByReferenceValuesOutliveTheReplyBufferWhenTheyBorrowFromIt) {
    // Set before the call, because it matters while the reply is read. The option is static and
    // outlasts the test's connection, hence the reset at the end.
    karvo::CoreOption::set_BORROW_BUFFER_ELEMENTS(true);
    Variable* pair = A({Ref(S(L"first text")), Ref(S(L"second text"))});
    Value none(vorn->execute(karvo::NATIVE_CLASS_METHOD_VOID, MetaType_NONE, Value(S(L"%Test.Server")).get(),
                             Value(S(L"Swap")).get(), pair, nullptr));
    // The next replies overwrite the buffer the values were read from.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(text(classMethod(L"%Test.Server", L"Echo", A({S(L"overwriting the reply buffer")})).get()),
                  "overwriting the reply buffer");
    EXPECT_EQ(text(Value(holder(pair, 0)->getValue(MetaType_STRING)).get()), "second text");
    EXPECT_EQ(text(Value(holder(pair, 1)->getValue(MetaType_STRING)).get()), "first text");
    delete pair;
    karvo::CoreOption::set_BORROW_BUFFER_ELEMENTS(false);
}
