/*
 * Follows Variable values from creation to destruction: factories choose the tag, size and
 * ownership, clones and persist() copy or share the payload, and equality and toString() read it
 * back. A value is usually held in V, a unique_ptr, so it is destroyed at the end of its scope;
 * raw pointers appear where ownership changes hands, as with array items and table rows. Tracked
 * objects count their own destruction, which lets the tests tie reference counts to the lifetime
 * of values. The last test moves values between threads to exercise the reuse of their records.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoreObject.h"
#include "CoreTestSupport.h"
#include "Variable.h"

using namespace karvo;
using coretest::sameRecord;
using V = std::unique_ptr<Variable>;

namespace {

// Makes the end of a CoreObject visible by adding one to a counter in the test. It keeps only a
// pointer, so the counter must outlive the object. A new object starts with one reference, which
// belongs to the code that made it.
struct Tracked : CoreObject {
    explicit Tracked(int* deaths) : deaths(deaths) {}
    ~Tracked() override { ++*deaths; }
    int* deaths;
};

} // namespace

TEST(VariableFactories, NullTextsGiveOwnedEmptyValues) {
    // The casts choose the overload, since a bare nullptr would fit several pointer types. The
    // character type alone then decides the tag, as there is no text to look at.
    V a(Variable::new_string(static_cast<char const*>(nullptr)));
    V w(Variable::new_string(static_cast<wchar_t const*>(nullptr)));
    V u(Variable::new_string(static_cast<char16_t const*>(nullptr)));
    for (Variable* v : {a.get(), w.get(), u.get()}) {
        EXPECT_EQ(v->size, 0u);
        EXPECT_TRUE(v->owned);
    }
    EXPECT_EQ(a->type, Variable::CCHARS);
    EXPECT_EQ(w->type, Variable::WCHARS);
    EXPECT_EQ(u->type, Variable::UCHARS);
}

TEST(VariableFactories, ModesDecideOwnership) {
    char buffer[] = "abc";
    // The first argument selects the OREF tag and the last one the ownership. BORROW keeps the
    // caller's pointer, so the buffer must stay alive as long as the value uses it.
    V borrowedOref(Variable::new_string(true, buffer, 3, Variable::BORROW));
    EXPECT_EQ(borrowedOref->type, Variable::CCHARS_OREF);
    EXPECT_EQ(borrowedOref->size, 3u);
    EXPECT_FALSE(borrowedOref->owned);
    EXPECT_EQ(borrowedOref->as<char>(), buffer);
    borrowedOref.reset();
    EXPECT_STREQ(buffer, "abc");  // borrowed buffer untouched

    V copied(Variable::new_string(false, buffer, 3, Variable::COPY));
    EXPECT_EQ(copied->type, Variable::CCHARS);
    EXPECT_TRUE(copied->owned);
    EXPECT_NE(copied->as<char>(), buffer);
    // Changing the source afterwards shows that the copy holds characters of its own.
    buffer[0] = 'x';
    EXPECT_EQ(copied->as<char>()[0], 'a');

    // The array has no terminator, so its length is passed along. Once transferred it belongs to
    // the value and must not be deleted here.
    auto* heap = new wchar_t[2]{L'h', L'i'};
    V transferred(Variable::new_string_TRANSFER(true, heap, 2));
    EXPECT_EQ(transferred->type, Variable::WCHARS_OREF);
    EXPECT_TRUE(transferred->owned);
    EXPECT_EQ(transferred->as<wchar_t>(), heap);  // freed by the value (the sanitizer checks)

    auto* units = new char16_t[1]{u'z'};
    V u16(Variable::new_string_TRANSFER(true, units, 1));
    EXPECT_EQ(u16->type, Variable::UCHARS_OREF);

    auto* bytes = new unsigned char[4]{1, 2, 3, 4};
    V raw(Variable::new_rawbytes_TRANSFER(bytes, 4, LOCALE_ISO8859_5));
    EXPECT_EQ(raw->type, Variable::RAWBYTES);
    // The extra field depends on the tag: a locale for raw bytes, the exponent for decimals.
    EXPECT_EQ(raw->extra, LOCALE_ISO8859_5);
}

TEST(VariableFactories, TextFactoriesMeasureWithoutTerminator) {
    V d(Variable::new_date_str_COPY("2024-01-15"));
    EXPECT_EQ(d->type, Variable::DATE_STR);
    // Sizes count characters without the terminator. The wide text further down has size 4, not
    // the number of bytes it occupies.
    EXPECT_EQ(d->size, 10u);
    V t(Variable::new_time_str_COPY("10:30"));
    EXPECT_EQ(t->type, Variable::TIME_STR);
    V ts(Variable::new_datetime_str("2024-01-15 10:30", Variable::COPY));
    EXPECT_EQ(ts->type, Variable::DATETIME_STR);
    EXPECT_EQ(ts->size, 16u);
    V g(Variable::new_guid_COPY("ab-cd"));
    EXPECT_EQ(g->type, Variable::GUID);
    EXPECT_EQ(g->size, 5u);
    // 24 digits do not fit in 64 bits, so the number stays text under its own tag. The decimal
    // below does the same with its digits and keeps the exponent apart, in extra.
    V digits(Variable::new_integer("123456789012345678901234"));
    EXPECT_EQ(digits->type, Variable::INTEGER_STR);
    EXPECT_EQ(digits->size, 24u);
    V dec(Variable::new_decimal("99999999999999999999", -3));
    EXPECT_EQ(dec->type, Variable::DECIMAL_STR);
    EXPECT_EQ(dec->extra, -3);
    V w(Variable::new_string(std::wstring(L"wide")));
    EXPECT_EQ(w->size, 4u);
    V u(Variable::new_string(u"sixteen"));
    EXPECT_EQ(u->size, 7u);
}

TEST(VariableFactories, IntegersKeepTheirBits) {
    // This is 2^32, so passing through a 32-bit integer on the way would lose the only set bit and
    // give 0.
    V big(Variable::new_integer(4294967296UL));
    EXPECT_EQ(big->as_integer(), 4294967296LL);
    // The bits are kept, not the numeric value: an unsigned value of all ones reads back as -1.
    V top(Variable::new_integer(std::numeric_limits<unsigned long>::max()));
    EXPECT_EQ(top->as_integer(), -1);
    V neg(Variable::new_integer(-5));
    EXPECT_EQ(neg->as_integer(), -5);
    V meta(Variable::new_integer(MetaType_TIME));
    EXPECT_EQ(meta->as_integer(), 20);
    V coll(Variable::new_integer(MIXED_LIST));
    EXPECT_EQ(coll->as_integer(), 5);
    V flag(Variable::new_bool(true));
    EXPECT_EQ(flag->value.integer, 1);
    V decimal(Variable::new_decimal(-7, 2));
    EXPECT_EQ(decimal->as_integer(), -7);
    EXPECT_EQ(decimal->extra, 2);
}

TEST(VariableFactories, TimeRecords) {
    struct Case { Variable* v; long long h, m, s, ns; };
    // 3725 seconds are 3600 + 2 * 60 + 5, and a negative time carries its sign into each nonzero
    // field. A second argument is a decimal exponent: 1500 with -3 is 1.5 seconds. 129600 seconds
    // are 36 hours, which wrap to hour 12.
    Case cases[] = {
        {Variable::new_time_obj(3725LL), 1, 2, 5, 0},
        {Variable::new_time_obj(-3725LL), -1, -2, -5, 0},
        {Variable::new_time_obj(1500LL, -3LL), 0, 0, 1, 500000000},
        {Variable::new_time_obj(129600LL, 0LL), 12, 0, 0, 0},
        {Variable::new_time_obj(61.25), 0, 1, 1, 250000000},
    };
    for (auto& c : cases) {
        // The table holds raw pointers; each row is handed to a V here, which destroys it at the
        // end of its round.
        V v(c.v);
        // The record is read only after the tag is confirmed, hence ASSERT.
        ASSERT_EQ(v->type, Variable::TIME_OBJ);
        DateTimeRecord* r = v->record();
        EXPECT_EQ(r->year, 0);
        EXPECT_EQ(r->hour, c.h);
        EXPECT_EQ(r->minute, c.m);
        EXPECT_EQ(r->second, c.s);
        EXPECT_EQ(r->nanosecond, c.ns);
    }
}

TEST(VariableFactories, DateRecordsFromDayNumbersAndPosixValues) {
    // Day 0 is 1840-12-31, which puts 1970-01-01 at 47117, and negative days run back to the year
    // 1. The leap days include 2000-02-29, because a century year divisible by 400 keeps that day.
    struct Case { long long day, y, m, d; };
    const Case cases[] = {
        {1, 1841, 1, 1}, {0, 1840, 12, 31}, {47117, 1970, 1, 1}, {66899, 2024, 2, 29},
        {58133, 2000, 2, 29}, {-672045, 1, 1, 1}, {2980013, 9999, 12, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.day);
        V v(Variable::new_date_obj(c.day));
        EXPECT_EQ(v->type, Variable::DATE_OBJ);
        EXPECT_EQ(v->record()->year, c.y);
        EXPECT_EQ(v->record()->month, c.m);
        EXPECT_EQ(v->record()->day, c.d);
        EXPECT_EQ(v->record()->hour, 0);
    }
    // The argument is 2^60, the encoded form of zero microseconds since 1970-01-01.
    V epoch(Variable::new_datetime_obj(1152921504606846976LL));
    EXPECT_EQ(epoch->record()->year, 1970);
    EXPECT_EQ(epoch->record()->month, 1);
    EXPECT_EQ(epoch->record()->day, 1);
    EXPECT_EQ(epoch->record()->hour, 0);
    // t = -1 microsecond, encoded with bits 61 and 62 cleared.
    long long minusOne = static_cast<long long>(static_cast<unsigned long long>(-1LL) & ~(3ULL << 61));
    V before(Variable::new_datetime_obj(minusOne));
    // One microsecond before the epoch borrows through all the fields, from the year down to
    // 999999000 nanoseconds. Rounding toward zero would leave a negative fraction on 1970-01-01
    // instead.
    EXPECT_TRUE(sameRecord(*before->record(), {1969, 12, 31, 23, 59, 59, 999999000}));
}

TEST(VariableArrays, SlotsAndOwnership) {
    V array(Variable::new_array(3));
    EXPECT_EQ(array->size, 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(array->items()[i], nullptr);
    Variable* v = Variable::new_integer(1);
    Variable* w = Variable::new_integer(2);
    Variable* outside = Variable::new_integer(3);
    // An index equal to the size is refused, and the item stays with the caller, who has to delete
    // it. The same nullptr also comes back when an empty slot is filled, where the array does take
    // the item, so the return value alone does not tell who owns it.
    EXPECT_EQ(array->set_array_item(3, outside), nullptr);
    delete outside;
    EXPECT_EQ(array->set_array_item(0, v), nullptr);
    EXPECT_EQ(array->set_array_item(0, w), v);
    delete v;  // the displaced item is the caller's again
    V scalar(Variable::new_integer(0));
    Variable* item = Variable::new_none();
    // A value that is not an array refuses the item as well, and ownership again stays here.
    EXPECT_EQ(scalar->set_array_item(0, item), nullptr);
    delete item;

    // The first argument is the number of items that follow; the array takes ownership of them, so
    // they are not deleted separately.
    V listed(Variable::new_array(3, Variable::new_integer(1), Variable::new_string("a"), Variable::new_none()));
    EXPECT_EQ(listed->items()[1]->type, Variable::CCHARS);
    EXPECT_EQ(listed->toString(), L"1,a,void");
    // The borrowing clone refers to the source's payload, so the source must outlive it.
    V borrowed(listed->make_clone_BORROW());
    EXPECT_FALSE(borrowed->owned);
    borrowed.reset();  // destroys nothing of the source
    EXPECT_EQ(listed->items()[0]->as_integer(), 1);
}

TEST(VariableCoreObjects, ReferencesFollowTheValues) {
    int deaths = 0;
    auto* object = new Tracked(&deaths);
    {
        // One reference belongs to the test and one to the value. A COPY clone takes another,
        // while a BORROW clone takes none and so releases none when it ends.
        V held(Variable::new_core_object(object));  // adds one
        EXPECT_EQ(object->get_reference_count(), 2);
        V clone(held->make_clone_COPY());
        EXPECT_EQ(object->get_reference_count(), 3);
        V borrowed(held->make_clone_BORROW());
        EXPECT_EQ(object->get_reference_count(), 3);
    }
    EXPECT_EQ(object->get_reference_count(), 1);
    EXPECT_EQ(deaths, 0);
    {
        // TRANSFER consumes a reference that the caller already holds, so one is added first; COPY
        // takes its own. That makes three: the test's, the list's and the reference's.
        object->increment_reference_count();
        V list(Variable::new_vornlist(object, Variable::TRANSFER));
        V ref(Variable::new_vornreference(object, Variable::COPY));
        EXPECT_EQ(list->type, Variable::VORNLIST);
        EXPECT_EQ(ref->type, Variable::VORNREFERENCE);
        EXPECT_EQ(object->get_reference_count(), 3);
    }
    EXPECT_EQ(object->get_reference_count(), 1);
    // Hands over the last reference. The object dies with this value and must not be touched after
    // the reset.
    V last(Variable::new_core_object_TRANSFER(object));
    last.reset();
    EXPECT_EQ(deaths, 1);
}

TEST(VariableClones, DeepCloneOfEveryTagIsIndependentAndEqual) {
    int deaths = 0;
    auto* object = new Tracked(&deaths);
    int host = 0;
    char text[] = "borrowed";
    // The table mixes values stored inline, text of three widths, borrowed buffers, nested arrays,
    // records and a metatype with an inner value. The bytes row begins with a zero byte, so a copy
    // that stopped at a terminator would lose its content.
    std::vector<Variable*> values = {
        Variable::new_none(),
        Variable::new_bool(true),
        Variable::new_integer(42LL),
        Variable::new_integer("123456789012345678901"),
        Variable::new_double(2.5),
        Variable::new_decimal(125, -2),
        Variable::new_decimal("123456789012345678901", 4),
        Variable::new_bytes_COPY(reinterpret_cast<unsigned char const*>("\x00\x01\x02"), 3),
        Variable::new_string_BORROW(text, 8),
        Variable::new_string(true, "42", 2, Variable::COPY),
        Variable::new_string(L"wide"),
        Variable::new_string(true, L"17", 2, Variable::COPY),
        Variable::new_string(u"u16"),
        Variable::new_string(true, u"9", 1, Variable::COPY),
        Variable::new_extension_object(&host),
        Variable::new_core_object(object),
        Variable::new_array(2, Variable::new_integer(1), Variable::new_array(1, Variable::new_string("x"))),
        Variable::new_date_str_COPY("2024-01-15"),
        Variable::new_time_str_COPY("10:30"),
        Variable::new_datetime_str_COPY("2024-01-15 10:30:00"),
        Variable::new_date_obj(66854),
        Variable::new_time_obj(3725LL),
        Variable::new_datetime_obj(1152921504606846976LL),
        Variable::new_rawbytes_BORROW(reinterpret_cast<unsigned char const*>(text), 3, LOCALE_CP1251),
        Variable::new_metatype(MetaType_STRING, Variable::new_string("inner")),
        Variable::new_guid_COPY("0A-1B"),
    };
    for (Variable* v : values) {
        SCOPED_TRACE(v->type);
        V clone(v->make_clone_COPY());
        EXPECT_EQ(clone->type, v->type);
        // A COPY clone owns its payload even when the source only borrowed it.
        EXPECT_TRUE(clone->owned);
        EXPECT_TRUE(clone->equals(v));
        // Equality is checked in both directions, since either side's tag could steer the
        // comparison.
        EXPECT_TRUE(v->equals(clone.get()));
        // Only nonempty buffers and the three record tags must have a different pointer. Numbers
        // live inside the value itself, and a core object is shared by reference. The range test
        // relies on the date, time and datetime record tags being neighbours in the enum.
        bool ownsPayload = (Variable::is_buffer_type(v->type) && v->size > 0) ||
                           (v->type >= Variable::DATE_OBJ && v->type <= Variable::DATETIME_OBJ);
        if (ownsPayload) {
            EXPECT_NE(clone->value.pointer, v->value.pointer);
        }
        V shallow(v->make_clone_BORROW());
        EXPECT_FALSE(shallow->owned);
        EXPECT_TRUE(shallow->equals(v));
    }
    // Releases the table's reference to the object along with the values; the clones gave theirs
    // back in each round. What remains is the test's own reference, dropped below.
    for (Variable* v : values) delete v;
    EXPECT_EQ(object->get_reference_count(), 1);
    object->decrement_reference_count();
    EXPECT_EQ(deaths, 1);
}

TEST(VariableEquality, ComparesWithoutConverting) {
    // Plain texts compare by characters across the three widths. The OREF flag and the bytes tag
    // set a value apart, even when the characters are the same.
    V a8(Variable::new_string("abc"));
    V a32(Variable::new_string(L"abc"));
    V a16(Variable::new_string(u"abc"));
    V oref(Variable::new_string(true, "abc", 3, Variable::COPY));
    V orefWide(Variable::new_string(true, L"abc", 3, Variable::COPY));
    V bytes(Variable::new_bytes_COPY(reinterpret_cast<unsigned char const*>("abc"), 3));
    V bytes2(Variable::new_bytes_COPY(reinterpret_cast<unsigned char const*>("abc"), 3));
    EXPECT_TRUE(a8->equals(a32.get()));
    EXPECT_TRUE(a32->equals(a16.get()));
    EXPECT_TRUE(a16->equals(a8.get()));
    EXPECT_FALSE(a8->equals(oref.get()));
    EXPECT_TRUE(oref->equals(orefWide.get()));
    EXPECT_FALSE(a8->equals(bytes.get()));
    EXPECT_TRUE(bytes->equals(bytes2.get()));
    // The cast is needed because equals also takes a char const*, which makes a bare nullptr
    // ambiguous.
    EXPECT_FALSE(a8->equals(static_cast<Variable const*>(nullptr)));

    // A high byte only equals the same byte of another 8-bit text.
    V high8(Variable::new_string("\xE9"));
    V high8b(Variable::new_string("\xE9"));
    V high32(Variable::new_string(L"\u00E9"));
    EXPECT_TRUE(high8->equals(high8b.get()));
    // toString() renders the 8-bit 0xE9 as U+00E9, yet equality does not treat the two as the same
    // character.
    EXPECT_FALSE(high8->equals(high32.get()));

    V ab(Variable::new_string("ab"));
    V abBytes(Variable::new_bytes_COPY(reinterpret_cast<unsigned char const*>("ab"), 2));
    EXPECT_TRUE(ab->equals("ab"));
    EXPECT_TRUE(V(Variable::new_string(u"ab"))->equals("ab"));
    EXPECT_FALSE(ab->equals("abc"));
    EXPECT_FALSE(abBytes->equals("ab"));
    EXPECT_FALSE(ab->equals(static_cast<char const*>(nullptr)));

    // 125E-2 and 1250E-3 are both 1.25, but digits and exponent are compared as stored, without
    // scaling.
    V d1(Variable::new_decimal(125, -2));
    V d2(Variable::new_decimal(1250, -3));
    EXPECT_FALSE(d1->equals(d2.get()));
    V nan1(Variable::new_double(std::nan("")));
    V nan2(Variable::new_double(std::nan("")));
    // Doubles follow floating-point rules: NaN differs from itself, and 0.0 equals -0.0.
    EXPECT_FALSE(nan1->equals(nan2.get()));
    EXPECT_TRUE(V(Variable::new_double(0.0))->equals(V(Variable::new_double(-0.0)).get()));
    EXPECT_TRUE(V(Variable::new_none())->equals(V(Variable::new_none()).get()));
    // An integer never equals a double here, even for the same number, because the tags differ.
    // The temporaries last until the end of the statement, so the raw pointers stay valid during
    // the call.
    EXPECT_FALSE(V(Variable::new_integer(1))->equals(V(Variable::new_double(1.0)).get()));

    V day1(Variable::new_date_obj(100));
    V day2(Variable::new_date_obj(101));
    EXPECT_FALSE(day1->equals(day2.get()));

    V arr1(Variable::new_array(2));
    V arr2(Variable::new_array(2));
    // Empty slots equal each other, but an empty slot differs from a filled one.
    EXPECT_TRUE(arr1->equals(arr2.get()));
    // The slot was empty, so nothing is displaced and the delete gets nullptr, which does nothing.
    // Deleting the result directly would also cover a filled slot.
    delete arr1->set_array_item(0, Variable::new_integer(1));
    EXPECT_FALSE(arr1->equals(arr2.get()));
    EXPECT_TRUE(V(Variable::new_array(0))->equals(V(Variable::new_array(0)).get()));

    V m1(Variable::new_metatype(MetaType_INTEGER));
    V m2(Variable::new_metatype(MetaType_INTEGER, Variable::new_integer(1)));
    // The inner value takes part in the comparison, and having none is not the same as having one.
    EXPECT_FALSE(m1->equals(m2.get()));
    EXPECT_TRUE(m1->equals(V(Variable::new_metatype(MetaType_INTEGER)).get()));
}

TEST(VariablePersist, CopiesBorrowedBuffersOnly) {
    wchar_t wide[] = L"hello";
    V w(Variable::new_string_BORROW(wide, 5));
    // persist() turns a borrowed text into an owned copy, after which the caller may change or
    // release its buffer, as the next lines do.
    w->persist();
    EXPECT_TRUE(w->owned);
    EXPECT_NE(w->as<wchar_t>(), wide);
    wide[0] = L'J';
    EXPECT_EQ(std::wstring(w->as<wchar_t>(), 5), L"hello");

    char16_t units[] = u"ab";
    V u(Variable::new_string_BORROW(units, 2));
    u->persist();
    EXPECT_TRUE(u->owned);
    EXPECT_EQ(u->as<char16_t>()[1], u'b');

    V owned(Variable::new_string("x"));
    void* before = owned->value.pointer;
    owned->persist();
    // A value that already owns its buffer keeps the same pointer, so pointers taken earlier
    // remain usable.
    EXPECT_EQ(owned->value.pointer, before);

    // Declared before the value, so it is destroyed after it: the Tracked destructor still writes
    // to this counter when core goes out of scope.
    int deaths = 0;
    auto* object = new Tracked(&deaths);
    V core(Variable::new_core_object_TRANSFER(object));
    core->persist();
    EXPECT_EQ(core->core_object(), object);
}

TEST(VariableKinds, DatatypeAndByteChange) {
    for (unsigned t = 0; t <= 27; ++t) {
        // The value is built from the tag alone and destroyed at the end of the round, so the
        // destructor has to cope with each of these tags while no payload has been set.
        Variable v(static_cast<Variable::Type>(t));
        bool expected = t <= 13 || (t >= 19 && t <= 21) || t == 25 || t == 27;
        EXPECT_EQ(v.is_datatype(), expected) << t;
    }
    // Tag 40 lies beyond those tested above and must be answered with false rather than taken for
    // a known tag.
    Variable odd(static_cast<Variable::Type>(40));
    EXPECT_FALSE(odd.is_datatype());
    V text(Variable::new_string("ab"));
    void* payload = text->value.pointer;
    // Only the tag changes. The buffer is neither copied nor released, and ownership stays as it
    // was.
    text->change_type_from_cchars_to_bytes();
    EXPECT_EQ(text->type, Variable::BYTES);
    EXPECT_EQ(text->value.pointer, payload);
    EXPECT_TRUE(text->owned);
}

TEST(VariableText, RendersEachTag) {
    // Both locals back values that merely point at them, so they are declared ahead of the table
    // and the loop that uses it.
    int host = 0;
    char16_t oref16[] = u"5";
    // Doubles lose the trailing zeros of the fraction but not those of the whole part: 3.0 gives
    // 3, while 100.0 stays 100. A value too small for the printed precision becomes 0 and keeps
    // its sign, so -1e-7 gives -0. U+1F600 from 16-bit text comes out as its two surrogate units,
    // not joined. A nested array is written without brackets and reads like a flat one. Date, time
    // and datetime records have no text form here and give "unknown", unlike their string
    // counterparts.
    struct Case { Variable* v; std::wstring text; };
    Case cases[] = {
        {Variable::new_none(), L"void"},
        {Variable::new_bool(true), L"true"},
        {Variable::new_bool(false), L"false"},
        {Variable::new_integer(-42), L"-42"},
        {Variable::new_integer("123456789012345678901"), L"123456789012345678901"},
        {Variable::new_double(0.1), L"0.1"},
        {Variable::new_double(3.0), L"3"},
        {Variable::new_double(2.5), L"2.5"},
        {Variable::new_double(100.0), L"100"},
        {Variable::new_double(1234.56789), L"1234.56789"},
        {Variable::new_double(0.0000004), L"0"},
        {Variable::new_double(-1e-7), L"-0"},
        {Variable::new_double(std::nan("")), L"nan"},
        {Variable::new_double(-INFINITY), L"-inf"},
        {Variable::new_double(INFINITY), L"inf"},
        {Variable::new_decimal(-125, -2), L"decimal(-125E-2)"},
        {Variable::new_decimal(-125, 3), L"decimal(-125E3)"},
        {Variable::new_decimal("123456789012345678901", -5), L"decimal(123456789012345678901E-5)"},
        {Variable::new_bytes_COPY(reinterpret_cast<unsigned char const*>("ab"), 2), L"bytes(...)"},
        {Variable::new_string("\xE9"), L"\u00E9"},
        {Variable::new_string(true, "5", 1, Variable::COPY), L"oref(5)"},
        {Variable::new_string(true, L"5", 1, Variable::COPY), L"oref(5)"},
        {Variable::new_string(true, oref16, 1, Variable::COPY), L"oref(5)"},
        {Variable::new_string(u"\U0001F600"), std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}},
        {Variable::new_array(0), L""},
        {Variable::new_array(2, Variable::new_integer(1), Variable::new_array(2, Variable::new_string("a"), Variable::new_none())), L"1,a,void"},
        {Variable::new_date_str_COPY("2024-01-15"), L"date(2024-01-15)"},
        {Variable::new_time_str_COPY("10:30"), L"time(10:30)"},
        {Variable::new_datetime_str_COPY("2024-01-15 10:30"), L"datetime(2024-01-15 10:30)"},
        {Variable::new_date_obj(1), L"unknown"},
        {Variable::new_time_obj(1LL), L"unknown"},
        {Variable::new_datetime_obj(1152921504606846976LL), L"unknown"},
        {Variable::new_metatype(MetaType_BOOL), L"unknown"},
        {Variable::new_rawbytes_BORROW(reinterpret_cast<unsigned char const*>("x"), 1, LOCALE_CP1252), L"rawbytes(...)"},
        {Variable::new_guid_COPY("0A-1B"), L"guid(0A-1B)"},
    };
    for (auto& c : cases) {
        V v(c.v);
        EXPECT_EQ(v->toString(), c.text) << "tag " << v->type;
    }
    V ext(Variable::new_extension_object(&host));
    wchar_t expected[64];
    // The address differs from run to run, so the expected text is built here, in lowercase
    // hexadecimal.
    swprintf(expected, 64, L"ext_object(0x%llx)", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&host)));
    EXPECT_EQ(ext->toString(), expected);
}

// Value records come from a free list of the thread that frees them; a value made on one
// thread and freed on another, or freed after its thread ended, is as sound as any.
TEST(VariableRecords, ReusedOnTheirThreadAndSoundAcrossThreads) {
#if !defined(__SANITIZE_ADDRESS__)
    // Outside the sanitizers a freed record is the next one made on the same thread.
    Variable* first = Variable::new_integer(1);
    // The address is saved before the delete, to be compared with that of the next value, which
    // has a different tag on purpose: the record is reused whatever it held.
    void* record = first;
    delete first;
    V second(Variable::new_none());
    EXPECT_EQ(static_cast<void*>(second.get()), record);
#endif
    // Deleting a null Variable must do nothing.
    delete static_cast<Variable*>(nullptr);

    // Made here, freed on other threads, more of them than any thread keeps; then made there
    // and freed here after those threads have ended.
    constexpr int count = 20000;
    std::vector<Variable*> made;
    for (int i = 0; i < count; ++i) made.push_back(Variable::new_decimal(static_cast<long long>(i), -2));
    std::vector<Variable*> back[4];
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run. The
        // rest is captured by reference, so the vectors must outlive the threads.
        threads.emplace_back([&, t] {
            // Each thread starts at its own number and steps by four, so the 20000 values split
            // into four sets of 5000 and none is freed twice.
            for (int i = t; i < count; i += 4) {
                EXPECT_EQ(made[i]->as_integer(), i);
                EXPECT_EQ(made[i]->extra, -2);
                delete made[i];
            }
            // Each thread appends only to its own vector, so no lock is needed. The temporary
            // string is gone after the statement, so the value must keep its own characters.
            for (int i = 0; i < count / 4; ++i) back[t].push_back(Variable::new_string(std::to_string(i)));
        });
    }
    // Joining comes first: it makes the threads' vectors complete and visible here, and it ends
    // the threads that made the values freed below.
    for (std::thread& t : threads) t.join();
    for (auto& values : back) {
        for (size_t i = 0; i < values.size(); ++i) {
            // The text is built from pointer and size, not by looking for a terminator.
            EXPECT_EQ(std::string(values[i]->as<char>(), values[i]->size), std::to_string(i));
            delete values[i];
        }
    }
}
