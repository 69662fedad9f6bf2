// Python objects to tagged values and back, checked on the values themselves.

#include <cmath>
#include <cstring>
#include <string>

#include "EmbeddedPython.h"

namespace binding_test {
namespace {

using vornsdk::KeepAlive;

// The length comes from size and not from a terminator, so NUL bytes inside the data survive the
// comparison.
std::string bytesOf(Variable const* v) { return std::string(v->as<char const>(), static_cast<std::size_t>(v->size)); }
// Here size counts 16-bit units, so a character above U+FFFF adds two.
std::u16string unitsOf(Variable const* v) {
    return std::u16string(v->as<char16_t const>(), static_cast<std::size_t>(v->size));
}
std::wstring charsOf(Variable const* v) { return std::wstring(v->as<wchar_t const>(), static_cast<std::size_t>(v->size)); }

class ToValue : public Embedded {
protected:
    // Runs before each test, but __main__ is shared by the whole program: names that a test
    // defines there stay visible to later ones.
    void SetUp() override {
        run("import decimal, datetime, uuid, vorn, vornsdk\nfrom decimal import Decimal\n"
            "class MyInt(int): pass\n");
    }
    // The value of a Python expression converted with borrowing (the bytearray flag as given).
    Value of(std::string const& expression, bool bytearrayAsBytes = false) {
        // The object and keep are released when this returns. A test that reads borrowed memory,
        // such as the one for bytes, therefore holds its own KeepAlive instead of calling this.
        Ref object = eval(expression);
        // eval has already failed the test here; the null value only avoids converting nothing.
        if (!object) return nullptr;
        KeepAlive keep;
        Value v(vornsdk::pyobject_to_variable_BORROW(object.get(), keep, bytearrayAsBytes));
        EXPECT_TRUE(v) << expression << ": " << takeError();
        return v;
    }
    // Expects the conversion to return null and hands back the error text. Taking the text also
    // clears the error, which TearDown would otherwise report as left pending.
    std::string failure(std::string const& expression) {
        Ref object = eval(expression);
        KeepAlive keep;
        Value v(vornsdk::pyobject_to_variable_BORROW(object.get(), keep));
        EXPECT_FALSE(v) << expression;
        return takeError();
    }
};

TEST_F(ToValue, NoneBoolAndIntegersAcrossThe64BitEdges) {
    EXPECT_EQ(of("None")->type, Variable::NONE);
    Value t = of("True");
    EXPECT_EQ(t->type, Variable::BOOL);
    EXPECT_TRUE(t->as_bool());
    EXPECT_FALSE(of("False")->as_bool());
    struct Row {
        char const* expression;
        unsigned type;
        long long integer;
        char const* digits;
    };
    // The rows step over both ends of the signed 64-bit range: 2^63 - 1 is still an INTEGER, and
    // one more becomes INTEGER_STR with its decimal digits. The smallest value is written as a
    // subtraction because C++ has no literal for it: 9223372036854775808 does not fit long long
    // before the minus applies.
    Row const rows[] = {
        {"0", Variable::INTEGER, 0, ""},
        {"9223372036854775807", Variable::INTEGER, 9223372036854775807LL, ""},
        {"-9223372036854775808", Variable::INTEGER, -9223372036854775807LL - 1, ""},
        {"9223372036854775808", Variable::INTEGER_STR, 0, "9223372036854775808"},
        {"-9223372036854775809", Variable::INTEGER_STR, 0, "-9223372036854775809"},
        {"10**40", Variable::INTEGER_STR, 0, "10000000000000000000000000000000000000000"},
    };
    for (Row const& row : rows) {
        Value v = of(row.expression);
        // The type decides which member is read next, so a wrong one must end the test here.
        ASSERT_EQ(v->type, row.type) << row.expression;
        if (row.type == Variable::INTEGER)
            EXPECT_EQ(v->as_integer(), row.integer) << row.expression;
        else
            EXPECT_EQ(bytesOf(v.get()), row.digits) << row.expression;
    }
    // A subclass of int is a host object.
    Value sub = of("MyInt(3)");
    // The exact type counts, not the value: 3 would fit an INTEGER.
    EXPECT_EQ(sub->type, Variable::EXTENSION_OBJECT);
}

TEST_F(ToValue, FloatsWithTheirSpecialValues) {
    EXPECT_EQ(of("1.5")->as_double(), 1.5);
    // NaN is unequal to itself, so EXPECT_EQ could not check it.
    EXPECT_TRUE(std::isnan(of("float('nan')")->as_double()));
    EXPECT_EQ(of("float('inf')")->as_double(), HUGE_VAL);
    EXPECT_EQ(of("-float('inf')")->as_double(), -HUGE_VAL);
    // -0.0 == 0.0 holds, so only the sign bit shows that the sign was kept.
    EXPECT_TRUE(std::signbit(of("-0.0")->as_double()));
}

// A decimal travels as significand and power of ten, the latter in extra: 1.23 is 123 with -2. A
// significand within 64 bits is a number under DECIMAL; a longer one is sent as digits under
// DECIMAL_STR, which also carries infinities and NaN as words.
TEST_F(ToValue, DecimalsKeepEveryDigitOfTheirSignificand) {
    struct Row {
        char const* expression;
        unsigned type;
        long long mantissa;
        char const* digits;
        int scale;
    };
    // Exponents are kept as written: 0.00 stays 0 with -2, and 12E5 stays 12 with 5 instead of
    // becoming 1200000. The row with 10 digits before the point and 30 after it gives 40 digits
    // with -30. A signalling NaN arrives as a plain NAN.
    Row const rows[] = {
        {"Decimal('1.23')", Variable::DECIMAL, 123, "", -2},
        {"Decimal('-0.005')", Variable::DECIMAL, -5, "", -3},
        {"Decimal('0.00')", Variable::DECIMAL, 0, "", -2},
        {"Decimal('12E5')", Variable::DECIMAL, 12, "", 5},
        {"Decimal('9223372036854775807')", Variable::DECIMAL, 9223372036854775807LL, "", 0},
        {"Decimal('-9223372036854775808')", Variable::DECIMAL, -9223372036854775807LL - 1, "", 0},
        {"Decimal('9223372036854775808')", Variable::DECIMAL_STR, 0, "9223372036854775808", 0},
        {"Decimal(10**30)", Variable::DECIMAL_STR, 0, "1000000000000000000000000000000", 0},
        // The current context (28 digits) would round these before they reach the list.
        {"Decimal(10**30 + 1)", Variable::DECIMAL_STR, 0, "1000000000000000000000000000001", 0},
        {"Decimal('-1234567890123456789012345678901234567890')", Variable::DECIMAL_STR, 0,
         "-1234567890123456789012345678901234567890", 0},
        {"Decimal('1234567890.123456789012345678901234567890')", Variable::DECIMAL_STR, 0,
         "1234567890123456789012345678901234567890", -30},
        {"Decimal('-Infinity')", Variable::DECIMAL_STR, 0, "-INF", 0},
        {"Decimal('Infinity')", Variable::DECIMAL_STR, 0, "INF", 0},
        {"Decimal('NaN')", Variable::DECIMAL_STR, 0, "NAN", 0},
        {"Decimal('-NaN')", Variable::DECIMAL_STR, 0, "-NAN", 0},
        {"Decimal('sNaN')", Variable::DECIMAL_STR, 0, "NAN", 0},
    };
    for (Row const& row : rows) {
        Value v = of(row.expression);
        ASSERT_TRUE(v);
        ASSERT_EQ(v->type, row.type) << row.expression;
        EXPECT_EQ(v->extra, row.scale) << row.expression;
        if (row.type == Variable::DECIMAL)
            EXPECT_EQ(v->as_integer(), row.mantissa) << row.expression;
        else
            EXPECT_EQ(bytesOf(v.get()), row.digits) << row.expression;
    }
    // rfind with position 0 matches only at the start, so this checks the error type and leaves
    // the message open. The exponent is what gets refused; the significand is just 1.
    EXPECT_EQ(failure("Decimal('1E+9999999999')").rfind("OverflowError", 0), 0u);
}

// The doubled backslashes leave the escapes to Python, so its parser builds the characters and not
// the C++ compiler.
TEST_F(ToValue, TextInEveryKind) {
    Value ascii = of("'abc'");
    ASSERT_EQ(ascii->type, Variable::WCHARS);
    EXPECT_EQ(charsOf(ascii.get()), L"abc");
    Value empty = of("''");
    EXPECT_EQ(empty->type, Variable::WCHARS);
    // Empty text is a value of size 0 with the usual tag, not NONE.
    EXPECT_EQ(empty->size, 0u);
    Value latin = of("'caf\\xe9'");
    EXPECT_EQ(charsOf(latin.get()), L"caf\u00e9");
    Value bmp = of("'\\u20ac\\u4e2d'");
    EXPECT_EQ(charsOf(bmp.get()), L"\u20ac\u4e2d");
    // Above U+FFFF the text goes as UTF-16 code units.
    Value astral = of("'a\\U0001F600b'");
    ASSERT_EQ(astral->type, Variable::UCHARS);
    // Three characters become four units. For U+1F600, 0x1F600 - 0x10000 = 0xF600; its upper ten
    // bits, 0x3D, give 0xD800 + 0x3D = 0xD83D, and its lower ten, 0x200, give 0xDC00 + 0x200 =
    // 0xDE00.
    EXPECT_EQ(unitsOf(astral.get()), std::u16string({u'a', char16_t(0xD83D), char16_t(0xDE00), u'b'}));
}

TEST_F(ToValue, BytesBorrowAndBytearraysFollowTheFlag) {
    Ref data = eval("b'a\\x00b'");
    // The count is compared before, during and after the borrow, so an extra reference and a
    // missing one both show.
    Py_ssize_t before = Py_REFCNT(data.get());
    {
        // Declared before v and so destroyed after it: the value is gone before the reference that
        // guards its memory is given back.
        KeepAlive keep;
        Value v(vornsdk::pyobject_to_variable_BORROW(data.get(), keep));
        ASSERT_EQ(v->type, Variable::BYTES);
        EXPECT_EQ(v->value.pointer, PyBytes_AS_STRING(data.get()));  // no copy
        EXPECT_FALSE(v->owned);
        EXPECT_EQ(Py_REFCNT(data.get()), before + 1);  // kept alive while the core may read it
    }
    EXPECT_EQ(Py_REFCNT(data.get()), before);
    // The copying form takes no KeepAlive, so its bytes must lie at another address than those of
    // the object.
    Value copied(vornsdk::pyobject_to_variable_COPY(data.get()));
    EXPECT_NE(copied->value.pointer, PyBytes_AS_STRING(data.get()));
    // The explicit length is needed, as a string built from the literal alone would end at the
    // NUL.
    EXPECT_EQ(bytesOf(copied.get()), std::string("a\0b", 3));

    // With the flag a bytearray is read as BYTES, an empty one included; without it the same
    // object goes as a host object.
    Value asBytes = of("bytearray(b'ab')", true);
    ASSERT_EQ(asBytes->type, Variable::BYTES);
    EXPECT_EQ(bytesOf(asBytes.get()), "ab");
    EXPECT_EQ(of("bytearray()", true)->size, 0u);
    EXPECT_EQ(of("bytearray(b'ab')", false)->type, Variable::EXTENSION_OBJECT);
}

TEST_F(ToValue, DatesTimesAndUuidsAsTheirText) {
    struct Row {
        char const* expression;
        unsigned type;
        char const* text;
    };
    // The fraction of a second appears only when it is not zero, and then with six digits: 5
    // microseconds give .000005. Date and time are joined by a space, not by the T of isoformat's
    // default.
    Row const rows[] = {
        {"datetime.date(2024, 2, 29)", Variable::DATE_STR, "2024-02-29"},
        {"datetime.time(10, 0, 0)", Variable::TIME_STR, "10:00:00"},
        {"datetime.time(10, 0, 0, 5)", Variable::TIME_STR, "10:00:00.000005"},
        {"datetime.datetime(2024, 1, 2, 3, 4, 5)", Variable::DATETIME_STR, "2024-01-02 03:04:05"},
        {"uuid.UUID('12345678-1234-5678-1234-567812345678')", Variable::GUID, "12345678-1234-5678-1234-567812345678"},
    };
    for (Row const& row : rows) {
        Value v = of(row.expression);
        ASSERT_EQ(v->type, row.type) << row.expression;
        EXPECT_EQ(bytesOf(v.get()), row.text) << row.expression;
    }
    // Subclasses travel as host objects.
    run("class MyDate(datetime.date): pass\n");
    // As with int, the exact type decides, so a date subclass does not become a DATE_STR.
    EXPECT_EQ(of("MyDate(2024, 1, 1)")->type, Variable::EXTENSION_OBJECT);
}

TEST_F(ToValue, ListsReferencesAndHostObjects) {
    run("plain = vorn.VORNList()\nunbound = vornsdk.VORNList.__new__(vornsdk.VORNList)\nhost = object()\n");
    Value list = of("plain");
    ASSERT_EQ(list->type, Variable::VORNLIST);
    Ref plain = eval("plain._handle");
    // _handle is a Python integer that holds an address. The value must carry that same address,
    // not a pointer to the Python wrapper.
    EXPECT_EQ(list->value.pointer, PyLong_AsVoidPtr(plain.get()));
    // __new__ without __init__ leaves an object whose handle was never set. It has to be refused
    // with an error instead of passing a null list on.
    EXPECT_EQ(failure("unbound"), "ValueError: _handle is NULL");
    EXPECT_EQ(failure("vornsdk.VORNReference.__new__(vornsdk.VORNReference)"), "ValueError: _handle is NULL");
    Ref host = eval("host");
    Value hosted = of("host");
    EXPECT_EQ(hosted->type, Variable::EXTENSION_OBJECT);
    // The value points at the Python object itself. The global name host keeps that object alive
    // for the comparison.
    EXPECT_EQ(hosted->value.pointer, host.get());
    // Tuples, lists and dictionaries are host objects in a single value.
    EXPECT_EQ(of("(1, 2)")->type, Variable::EXTENSION_OBJECT);
    // Only the array conversion, tested next, opens up containers.
    EXPECT_EQ(of("{1: 2}")->type, Variable::EXTENSION_OBJECT);
}

TEST_F(ToValue, TuplesAndListsBecomeArrays) {
    Ref object = eval("((1, 2), [3], b'x')");
    KeepAlive keep;
    // The last argument chooses whether inner tuples and lists become arrays as well. The same
    // KeepAlive serves the later conversions in this test, so what it holds stays until the end.
    Value nested(vornsdk::pyobject_tuplelist_to_variable_array_BORROW(object.get(), keep, true));
    ASSERT_EQ(nested->type, Variable::ARRAY);
    ASSERT_EQ(nested->size, 3u);
    EXPECT_EQ(nested->items()[0]->type, Variable::ARRAY);
    EXPECT_EQ(nested->items()[0]->size, 2u);
    // Two levels down: the second item of the inner tuple (1, 2).
    EXPECT_EQ(nested->items()[0]->items()[1]->as_integer(), 2);
    EXPECT_EQ(nested->items()[1]->type, Variable::ARRAY);
    EXPECT_EQ(nested->items()[2]->type, Variable::BYTES);
    // Without nesting the outer tuple is still an array, but its inner containers stay host
    // objects.
    Value flat(vornsdk::pyobject_tuplelist_to_variable_array_BORROW(object.get(), keep, false));
    EXPECT_EQ(flat->items()[0]->type, Variable::EXTENSION_OBJECT);
    EXPECT_EQ(flat->items()[1]->type, Variable::EXTENSION_OBJECT);
    Ref empty = eval("[]");
    // An empty list gives an array of size 0, not a null result, which would mean an error.
    Value none(vornsdk::pyobject_tuplelist_to_variable_array_BORROW(empty.get(), keep, true));
    EXPECT_EQ(none->type, Variable::ARRAY);
    EXPECT_EQ(none->size, 0u);
    // A list that holds itself ends in a RecursionError, not in a crash.
    run("loop = [1]\nloop.append(loop)\n");
    Ref loop = eval("loop");
    // Each level finds the list inside itself again, so only a depth limit can end the descent.
    Value refused(vornsdk::pyobject_tuplelist_to_variable_array_BORROW(loop.get(), keep, true));
    EXPECT_FALSE(refused);
    EXPECT_EQ(takeError().rfind("RecursionError", 0), 0u);
    // A failing item fails the whole array.
    Ref bad = eval("(1, vornsdk.VORNReference.__new__(vornsdk.VORNReference))");
    // The first item converts and the second does not. The result must be null and not an array of
    // one, with the item's own error left pending.
    EXPECT_FALSE(Value(vornsdk::pyobject_tuplelist_to_variable_array_BORROW(bad.get(), keep, true)));
    EXPECT_EQ(takeError(), "ValueError: _handle is NULL");
}

TEST_F(ToValue, BorrowedObjectsInsideListsStayAliveAfterTheListLetsThemGo) {
    // Another thread may empty the list while the core reads the borrowed buffers.
    run("held = [b'first' * 10, b'second' * 10]\n");
    Ref list = eval("held");
    KeepAlive keep;
    // The array borrows from the items, so the references in keep must be to the byte strings
    // themselves; holding just the list would not help once it is emptied.
    Value array(vornsdk::pyobject_tuplelist_to_variable_array_BORROW(list.get(), keep, true));
    ASSERT_TRUE(array);
    run("held.clear()\n");
    std::string first;
    for (int i = 0; i < 10; ++i) first += "first";
    // Reads the memory after the list has let go, which works only if the byte string is still
    // alive.
    EXPECT_EQ(bytesOf(array->items()[0]), first);
    // b'second' * 10 has 6 * 10 = 60 bytes.
    EXPECT_EQ(array->items()[1]->size, 60u);
}

TEST_F(ToValue, HostObjectsInsideListsStayAliveUntilTheValuesAreDone) {
    // Weak references watch the objects without keeping them alive. They need a class of their
    // own, as a plain object() does not support them. One Host sits directly in the list and one
    // in an inner list, so nested items are covered too.
    run("import weakref\nclass Host: pass\nheld = [Host(), [Host()]]\n"
        "alive = [weakref.ref(held[0]), weakref.ref(held[1][0])]\n");
    {
        Ref list = eval("held");
        KeepAlive keep;
        Value array(vornsdk::pyobject_tuplelist_to_variable_array_BORROW(list.get(), keep, true));
        ASSERT_TRUE(array);
        run("held.clear()\n");  // as another thread could while the core has the values
        // The list is empty by now, so these objects live on only through what the conversion
        // holds.
        Ref both = eval("[r() is not None for r in alive]");
        EXPECT_EQ(repr(both.get()), "[True, True]");
    }
    // The block has ended and released array and keep. Both objects must be gone at once, which
    // shows that no reference leaked.
    Ref gone = eval("[r() is None for r in alive]");
    EXPECT_EQ(repr(gone.get()), "[True, True]");
}

class ToPython : public Embedded {
protected:
    void SetUp() override { run("import decimal, datetime, uuid, vorn\nfrom decimal import Decimal\n"); }
    // Takes ownership of raw and describes the result as type name and repr, so that one string
    // checks both. A failed conversion becomes "error" with the Python error, which is cleared on
    // the way.
    std::string of(Variable* raw) {
        Value v(raw);
        Ref object(vornsdk::variable_to_pyobject(v.get()));
        if (!object) return "error " + takeError();
        return typeName(object.get()) + " " + repr(object.get());
    }
};

TEST_F(ToPython, EveryTagByTheTable) {
    // Treats 32-bit units as wchar_t, which needs a platform where wchar_t has 32 bits, such as
    // Linux. This way surrogate halves can be put into wide text as separate characters.
    auto wide = [](std::u32string const& s) {
        return Variable::new_string(reinterpret_cast<wchar_t const*>(s.data()), s.size());
    };
    EXPECT_EQ(of(Variable::new_none()), "NoneType None");
    EXPECT_EQ(of(Variable::new_bool(true)), "bool True");
    EXPECT_EQ(of(Variable::new_integer(-7LL)), "int -7");
    EXPECT_EQ(of(Variable::new_integer("-99999999999999999999")), "int -99999999999999999999");
    EXPECT_EQ(of(Variable::new_double(2.5)), "float 2.5");
    // -5 with exponent -3 is -0.005.
    EXPECT_EQ(of(Variable::new_decimal(-5LL, -3)), "decimal.Decimal Decimal('-0.005')");
    // The exponent moves the point within the digits: 23 digits with -3 leave 20 before it and 3
    // after it.
    EXPECT_EQ(of(Variable::new_decimal("12345678901234567890123", -3)),
              "decimal.Decimal Decimal('12345678901234567890.123')");
    EXPECT_EQ(of(Variable::new_decimal("12345678901234567890123", 0)),
              "decimal.Decimal Decimal('12345678901234567890123')");
    EXPECT_EQ(of(Variable::new_decimal("-INF", 0)), "decimal.Decimal Decimal('-Infinity')");
    EXPECT_EQ(of(Variable::new_bytes_COPY(reinterpret_cast<unsigned char const*>("a\0b"), 3)), "bytes b'a\\x00b'");
    // The narrow string is read as UTF-8: the bytes C3 A9 are the one character é.
    EXPECT_EQ(of(Variable::new_string("caf\xc3\xa9")), "str 'café'");
    EXPECT_EQ(of(wide(U"\u00e9\U0001F600")), "str 'é😀'");
    // UTF-16 units in wide characters make one character of a pair.
    EXPECT_EQ(of(wide(std::u32string{U'x', char32_t(0xD83D), char32_t(0xDE00)})), "str 'x😀'");
    char16_t const pair[] = {0xD83D, 0xDE00};
    EXPECT_EQ(of(Variable::new_string(pair, 2)), "str '😀'");
    EXPECT_EQ(of(Variable::new_date_str_COPY("2024-02-29")), "datetime.date datetime.date(2024, 2, 29)");
    EXPECT_EQ(of(Variable::new_time_str_COPY("10:00:00")), "datetime.time datetime.time(10, 0)");
    // The fraction is filled up on the right to six digits, so .5 means 500000 microseconds and
    // not 5.
    EXPECT_EQ(of(Variable::new_time_str_COPY("12:30:45.5")), "datetime.time datetime.time(12, 30, 45, 500000)");
    // Digits past the sixth are cut. Rounding .123456789 would give 123457.
    EXPECT_EQ(of(Variable::new_time_str_COPY("12:30:45.123456789")),
              "datetime.time datetime.time(12, 30, 45, 123456)");
    EXPECT_EQ(of(Variable::new_datetime_str_COPY("2024-01-02 03:04:05.1234567891")),
              "datetime.datetime datetime.datetime(2024, 1, 2, 3, 4, 5, 123456)");
    EXPECT_EQ(of(Variable::new_datetime_str_COPY("2024-01-02 03:04:05")),
              "datetime.datetime datetime.datetime(2024, 1, 2, 3, 4, 5)");
    // Day 47117 is 1970-01-01, so the count does not start at the Unix epoch.
    EXPECT_EQ(of(Variable::new_date_obj(47117)), "datetime.date datetime.date(1970, 1, 1)");
    // Seconds since midnight: 3723 = 1 * 3600 + 2 * 60 + 3.
    EXPECT_EQ(of(Variable::new_time_obj(3723LL)), "datetime.time datetime.time(1, 2, 3)");
    EXPECT_EQ(of(Variable::new_guid_COPY("12345678-1234-5678-1234-567812345678")),
              "uuid.UUID UUID('12345678-1234-5678-1234-567812345678')");
    EXPECT_EQ(of(Variable::new_array(3, Variable::new_integer(1LL), Variable::new_string("a"), Variable::new_none())),
              "tuple (1, 'a', None)");
    EXPECT_EQ(of(Variable::new_array(0UL)), "tuple ()");
    unsigned char const raw[] = {'h', 0xE9};
    // The array comes from new[] because the value takes it over. The byte E9 alone is not valid
    // UTF-8, so é can come out only if the Latin-1 tag is respected.
    EXPECT_EQ(of(Variable::new_rawbytes_TRANSFER(new unsigned char[2]{raw[0], raw[1]}, 2, karvo::LOCALE_LATIN_1)),
              "str 'hé'");
    // Tags without a Python counterpart end in an error instead of a silent None.
    EXPECT_EQ(of(Variable::new_metatype(karvo::MetaType_BOOL)), "error RuntimeError: Invalid Variable type");
    EXPECT_EQ(of(Variable::new_string(true, L"1@Cls", 5, Variable::COPY)), "error RuntimeError: Invalid Variable type");
    EXPECT_EQ(of(Variable::new_extension_object(nullptr)), "error ValueError: Extension object is NULL");
    // Only the start is compared, as the rest of the message comes from Python and may differ
    // between versions.
    EXPECT_EQ(of(Variable::new_date_str_COPY("2024-13-01")).rfind("error ValueError", 0), 0u);
    // A null value is an error of its own, distinct from a NONE value, which converts to None.
    Ref none(vornsdk::variable_to_pyobject(nullptr));
    EXPECT_FALSE(none);
    EXPECT_EQ(takeError(), "ValueError: karvo::Variable* is nullptr");
}

TEST_F(ToPython, HostObjectsComeBackAsThemselves) {
    run("host = object()\n");
    Ref host = eval("host");
    Py_ssize_t before = Py_REFCNT(host.get());
    Value v(Variable::new_extension_object(host.get()));
    Ref back(vornsdk::variable_to_pyobject(v.get()));
    EXPECT_EQ(back.get(), host.get());
    // One reference more, and that one belongs to back. The value itself holds only the pointer,
    // so host has to outlive it.
    EXPECT_EQ(Py_REFCNT(host.get()), before + 1);
}

TEST_F(Embedded, TypesToMetaTypesAndBack) {
    run("import decimal, vorn, vornsdk\n");
    struct Row {
        char const* expression;
        int meta;
    };
    // 8 is the answer for whatever has no number of its own: other classes such as list, and
    // objects that are no class, such as 5 and None. The two VORNList classes differ: the one from
    // vorn gives 7, the one from vornsdk gives 8.
    Row const rows[] = {{"bool", 1},         {"bytes", 2},         {"float", 4},           {"int", 3},
                        {"str", 6},          {"decimal.Decimal", 5}, {"vorn.VORNList", 7}, {"vornsdk.VORNList", 8},
                        {"bytearray", 8},    {"5", 8},             {"None", 8},            {"list", 8}};
    for (Row const& row : rows) {
        Ref object = eval(row.expression);
        EXPECT_EQ(vornsdk::pyobject_to_meta(object.get()), row.meta) << row.expression;
    }
    EXPECT_EQ(vornsdk::pyobject_to_meta(nullptr), 8);
    // Indexed by the number, 0 to 8. Both ends give None, so going there and back does not restore
    // a class that was mapped to 8.
    char const* const back[] = {"None", "bool", "bytes", "int", "float", "decimal.Decimal", "str", "vorn.VORNList", "None"};
    for (int meta = 0; meta <= 8; ++meta) {
        Ref type(vornsdk::meta_to_pyobject(meta));
        ASSERT_TRUE(type);
        // None is not a class and has no __qualname__, so qualifiedName would return an error text
        // for it.
        std::string name = type.get() == Py_None ? "None" : qualifiedName(type.get());
        EXPECT_EQ(name, back[meta]) << meta;
    }
}

} // namespace
} // namespace binding_test
