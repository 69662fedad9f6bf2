/*
 * Checks what a list item decodes to, by its own type or as a requested one, and what bytes a
 * Variable encodes to. byOwnType and asType put hand-written bytes behind a cursor and return the
 * decoded Variable, encoded goes the other way, and wideText uses the getter that fills a string.
 * The tests compare type tag, value, decimal exponent and ownership, and for failures the error
 * code or message. Later tests cover number formatting, getters with plain C++ results, the debug
 * text and a table that crosses item kinds with requested types.
 */
#include <cmath>
#include <cstring>
#include <limits>

#include "VORNList.h"
#include "list_test_support.h"

using namespace karvo;
using namespace listtest;

namespace {

// The item's buffer is gone once this returns, so the result must own its data. With borrowing
// switched on, a test has to keep a FirstItem of its own instead.
V byOwnType(const Bytes& bytes, VORNLocale locale = LOCALE_UNICODE, bool raw = false) {
    FirstItem item(bytes);
    return V(DBList::get(item.get(), locale, raw));
}

// As above, the result outlives the bytes it was read from and must not borrow from them.
V asType(MetaType type, const Bytes& bytes, VORNLocale locale = LOCALE_UNICODE) {
    FirstItem item(bytes);
    return V(DBList::get(type, item.get(), locale, false));
}

// Nothing limits the setter to the 1024 bytes, so values passed here must encode to less than
// that.
Bytes encoded(const Variable* value, VORNLocale locale = LOCALE_UNICODE, bool compact = false) {
    return written([&](uint8_t* b, int& o) { DBList::set(value, b, o, locale, compact); }, 1024);
}

std::wstring wideText(const Bytes& bytes) {
    FirstItem item(bytes);
    std::wstring out;
    DBList::get(out, item.get(), LOCALE_UNICODE);
    return out;
}

} // namespace

TEST(ListValues, DecodingByTheItemsOwnType) {
    V null = byOwnType(hex("02 01"));
    EXPECT_EQ(null->type, Variable::NONE);
    // The raw flag turns off interpretation: a null gives empty BYTES instead of NONE, and the
    // integer below gives its two stored bytes instead of 12345.
    V rawNull = byOwnType(hex("02 01"), LOCALE_UNICODE, true);
    EXPECT_EQ(rawNull->type, Variable::BYTES);
    EXPECT_EQ(rawNull->size, 0u);
    V rawInt = byOwnType(hex("04 04 39 30"), LOCALE_UNICODE, true);
    EXPECT_EQ(bytesOf(*rawInt), std::string("\x39\x30", 2));

    // A single zero byte is text of length 1 and differs from the null item 02 01, which has no
    // data at all.
    V sqlEmpty = byOwnType(hex("03 01 00"));
    EXPECT_EQ(sqlEmpty->type, Variable::CCHARS);
    ASSERT_EQ(sqlEmpty->size, 1u);
    EXPECT_EQ(sqlEmpty->as<char>()[0], '\0');

    // Text within seven bits comes back as narrow characters. A byte from 80 up has to go through
    // the locale and comes back wide, as the next two cases show.
    V ascii = byOwnType(hex("03 01 41"));
    EXPECT_EQ(ascii->type, Variable::CCHARS);
    EXPECT_TRUE(ascii->owned);
    EXPECT_EQ(bytesOf(*ascii), "A");
    EXPECT_EQ(byOwnType(hex("03 19 41"))->type, Variable::CCHARS_OREF);

    V latin = byOwnType(hex("03 01 E9"));
    EXPECT_EQ(latin->type, Variable::WCHARS);
    EXPECT_EQ(wideOf(*latin), L"\u00E9");
    V cyrillic = byOwnType(hex("03 01 B0"), LOCALE_ISO8859_5);
    EXPECT_EQ(wideOf(*cyrillic), L"\u0410");

    V utf16 = byOwnType(hex("06 1A 41 00 AC 20"));
    EXPECT_EQ(utf16->type, Variable::WCHARS_OREF);
    EXPECT_EQ(wideOf(*utf16), L"A\u20AC");
    // One byte is not a whole UTF-16 unit, so the text is empty, but it is still a string and not
    // NONE.
    V emptyUtf16 = byOwnType(hex("03 02 00"));
    EXPECT_EQ(emptyUtf16->type, Variable::WCHARS);
    EXPECT_EQ(emptyUtf16->size, 0u);

    // Integers are little-endian: 39 30 is 0x3039, which is 12345.
    EXPECT_EQ(byOwnType(hex("04 04 39 30"))->as_integer(), 12345);
    // The first data byte is a signed power of ten and the rest is the number, so FF 0F is 15 with
    // exponent -1, or 1.5. The exponent ends up in extra.
    V decimal = byOwnType(hex("04 06 FF 0F"));
    EXPECT_EQ(decimal->type, Variable::DECIMAL);
    EXPECT_EQ(decimal->as_integer(), 15);
    EXPECT_EQ(decimal->extra, -1);
    // Two bytes are the upper half of a 4-byte float whose low zero bytes were dropped: 3F800000
    // is 1.0.
    EXPECT_EQ(byOwnType(hex("04 08 80 3F"))->as_double(), 1.0);

    EXPECT_EQ(messageOf([] { byOwnType(hex("03 03 00")); }),
              L"<LIST ERROR> Incorrect list format, unsupported type for VORNList; Details: type detected : 3");
    EXPECT_EQ(messageOf([] { byOwnType(hex("02 21")); }),
              L"<LIST ERROR> Incorrect list format, unsupported type for VORNList; Details: type detected : 33");
    EXPECT_EQ(messageOf([] { byOwnType(hex("06 02 00 D8 41 00")); }),
              L"<DATA ERROR> String encoding/decoding error; Details: Bad surrogates");

    // A 32-bit length of 0 leaves no room for even a type byte. The result is a null pointer, not
    // a NONE value, so callers must check it before use.
    EXPECT_EQ(byOwnType(hex("00 00 00 00 00 00 00")), nullptr);
}

TEST(ListValues, SixteenBitOutput) {
    // The first flag asks for 16-bit strings, and the tags change from WCHARS to UCHARS
    // accordingly.
    Options options(true, false);
    V latin = byOwnType(hex("03 01 E9"));
    EXPECT_EQ(latin->type, Variable::UCHARS);
    EXPECT_EQ(latin->as<char16_t>()[0], u'\u00E9');
    V pair = byOwnType(hex("06 02 3D D8 00 DE"));
    // The surrogate pair stays as two units in this form, so size counts units and not characters.
    EXPECT_EQ(pair->type, Variable::UCHARS);
    EXPECT_EQ(std::u16string(pair->as<char16_t>(), pair->size), u"\xD83D\xDE00");
    EXPECT_EQ(byOwnType(hex("03 1A 00"))->type, Variable::UCHARS_OREF);
    // Text made from a number follows the option as well.
    EXPECT_EQ(asType(MetaType_STRING, hex("04 04 39 30"))->type, Variable::UCHARS);
}

TEST(ListValues, BorrowedValuesPointIntoTheMessage) {
    // The second flag permits borrowing. The item below must outlive all values taken from it,
    // because they hold pointers into its buffer.
    Options options(false, true);
    FirstItem item(hex("0C 01 32 30 32 34 2D 30 31 2D 31 35"));
    V text(DBList::get(item.get(), LOCALE_UNICODE, false));
    EXPECT_FALSE(text->owned);
    EXPECT_EQ(text->as<uint8_t>(), item->data());
    for (MetaType t : {MetaType_DATE, MetaType_TIME, MetaType_DATETIME}) {
        V date(DBList::get(t, item.get(), LOCALE_UNICODE, false));
        EXPECT_FALSE(date->owned);
        // The size covers just the data: the item length 0C is 12, less the length and type bytes.
        EXPECT_EQ(date->size, 10u);
        EXPECT_EQ(date->as<uint8_t>(), item->data());
    }
    V bytes(DBList::get(MetaType_BYTES, item.get(), LOCALE_UNICODE, false));
    EXPECT_FALSE(bytes->owned);
    V raw(DBList::get(MetaType_VARIANT, item.get(), LOCALE_CP1251, false));
    // Text asked for as VARIANT stays undecoded, so extra keeps the locale needed to convert it
    // later.
    EXPECT_EQ(raw->type, Variable::RAWBYTES);
    EXPECT_FALSE(raw->owned);
    EXPECT_EQ(raw->extra, LOCALE_CP1251);
    // Non-ASCII text is always converted into a value of its own.
    FirstItem latin(hex("03 01 E9"));
    V converted(DBList::get(latin.get(), LOCALE_UNICODE, false));
    EXPECT_TRUE(converted->owned);
}

TEST(ListValues, TheUndefinedItemIsNoneWhateverIsAsked) {
    // The item 01 has no type byte. Even the NOTNULL types give NONE for it, unlike the null item
    // 02 01 in the next test, which they turn into a zero or empty value.
    for (MetaType t : allTypes) {
        SCOPED_TRACE(static_cast<int>(t));
        V v = asType(t, hex("01"));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->type, Variable::NONE);
    }
}

TEST(ListValues, NullItemsAndTheNonNullForms) {
    // Nullable types, TUPLE and the date types give NONE for a null. The NOTNULL forms give the
    // neutral value of their own type instead: false, 0 or something empty.
    struct Row {
        MetaType type;
        unsigned int tag;
    } rows[] = {
        {MetaType_BOOL, Variable::NONE},           {MetaType_BOOL_NOTNULL, Variable::BOOL},
        {MetaType_BYTES, Variable::NONE},          {MetaType_BYTES_NOTNULL, Variable::BYTES},
        {MetaType_INTEGER_NOTNULL, Variable::INTEGER}, {MetaType_DOUBLE_NOTNULL, Variable::DOUBLE},
        {MetaType_DECIMAL_NOTNULL, Variable::DECIMAL}, {MetaType_STRING_NOTNULL, Variable::CCHARS},
        {MetaType_VARIANT_NOTNULL, Variable::RAWBYTES}, {MetaType_VORNLIST_NOTNULL, Variable::VORNLIST},
        {MetaType_TUPLE, Variable::NONE},          {MetaType_DATE, Variable::NONE},
        {MetaType_TIME, Variable::NONE},           {MetaType_DATETIME, Variable::NONE},
        {MetaType_NONE, Variable::NONE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.type));
        V v = asType(row.type, hex("02 01"));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->type, row.tag);
        // NONE has no content to inspect and a list holds an object, whose emptiness is checked
        // separately below.
        if (row.tag != Variable::NONE && row.tag != Variable::VORNLIST) {
            // Numbers show their neutral value in the value field and texts in size, so either
            // condition is enough.
            EXPECT_TRUE(v->value.integer == 0 || v->size == 0);
        }
    }
    // Type 00 without data counts as null too, just as type 01 does.
    V falseValue = asType(MetaType_BOOL_NOTNULL, hex("02 00"));
    EXPECT_FALSE(falseValue->as_bool());
    V emptyList = asType(MetaType_VORNLIST_NOTNULL, hex("02 01"));
    // An empty list object, not a null pointer, so a caller can ask for its count at once.
    EXPECT_EQ(static_cast<VORNList*>(emptyList->core_object())->count(), 0);
}

TEST(ListValues, AnIntegerItemReadAsEachType) {
    Bytes item = hex("04 04 39 30");
    V text = asType(MetaType_STRING, item);
    EXPECT_EQ(text->type, Variable::WCHARS);
    EXPECT_EQ(wideOf(*text), L"12345");
    EXPECT_TRUE(asType(MetaType_BOOL, item)->as_bool());
    V decimal = asType(MetaType_DECIMAL, item);
    EXPECT_EQ(decimal->type, Variable::DECIMAL);
    EXPECT_EQ(decimal->as_integer(), 12345);
    // The whole number is taken over as it is, with exponent 0.
    EXPECT_EQ(decimal->extra, 0);
    EXPECT_EQ(asType(MetaType_DOUBLE, item)->as_double(), 12345.0);
    // BYTES gives the decimal digits of the number, not its stored bytes 39 30; only the raw flag
    // gives those.
    EXPECT_EQ(bytesOf(*asType(MetaType_BYTES, item)), "12345");
    EXPECT_EQ(asType(MetaType_VARIANT, item)->type, Variable::INTEGER);
    EXPECT_EQ(bytesOf(*asType(MetaType_DATE, item)), "12345");
    // There is no tuple form of an integer, and that is told by a null pointer rather than an
    // exception.
    EXPECT_EQ(asType(MetaType_TUPLE, item), nullptr);
    EXPECT_EQ(errorOf([&] { asType(MetaType_VORNLIST, item); }), 1031);
}

TEST(ListValues, TextItemsReadAsNumbers) {
    EXPECT_EQ(asType(MetaType_INTEGER, hex("05 01 31 32 33"))->as_integer(), 123);
    // 99999999999999999999 is larger than a 64-bit integer can hold, so the digits are kept as
    // text in an INTEGER_STR value instead of being cut or refused.
    std::string twenty(20, '9');
    Bytes item = written([&](uint8_t* b, int& o) { DBList::set(twenty, b, o, false, LOCALE_UNICODE); });
    V digits = asType(MetaType_INTEGER, item);
    EXPECT_EQ(digits->type, Variable::INTEGER_STR);
    EXPECT_EQ(bytesOf(*digits), twenty);

    V decimal = asType(MetaType_DECIMAL, hex("07 01 31 32 2E 35 30"));
    // "12.50" loses its trailing zero: 125 with exponent -1, the same result as for "12.5" in
    // UTF-16 below.
    EXPECT_EQ(decimal->as_integer(), 125);
    EXPECT_EQ(decimal->extra, -1);
    V wideDecimal = asType(MetaType_DECIMAL, hex("0A 02 31 00 32 00 2E 00 35 00"));
    EXPECT_EQ(wideDecimal->as_integer(), 125);
    EXPECT_EQ(asType(MetaType_DOUBLE, hex("08 02 32 00 2E 00 35 00"))->as_double(), 2.5);
    EXPECT_EQ(asType(MetaType_INTEGER, hex("06 02 34 00 32 00"))->as_integer(), 42);
    // Text that is not a number counts as false, without an error. A minus sign on its own is an
    // error for DECIMAL.
    EXPECT_FALSE(asType(MetaType_BOOL, hex("05 01 61 62 63"))->as_bool());
    EXPECT_TRUE(asType(MetaType_BOOL, hex("03 01 37"))->as_bool());
    EXPECT_EQ(errorOf([] { asType(MetaType_DECIMAL, hex("03 01 2D")); }), 1019);
}

TEST(ListValues, DoublesAsIntegersAndTruth) {
    // Shortened floats again: 80 7F stands for 7F800000, which is infinity. F8 7F has further bits
    // set below the exponent and is therefore not a number.
    Bytes inf = hex("04 08 80 7F");
    Bytes nan = hex("04 09 F8 7F");
    // Neither value has an integer form, and the two have separate codes: 1024 for infinity, 1023
    // for not a number.
    EXPECT_EQ(errorOf([&] { asType(MetaType_INTEGER, inf); }), 1024);
    EXPECT_EQ(errorOf([&] { asType(MetaType_INTEGER, nan); }), 1023);
    // Truth means "not zero", so infinity and not-a-number are both true.
    EXPECT_TRUE(asType(MetaType_BOOL, inf)->as_bool());
    EXPECT_TRUE(asType(MetaType_BOOL, nan)->as_bool());
    // A float with no data bytes has all of them dropped as zero, so it is 0.0.
    EXPECT_FALSE(asType(MetaType_BOOL, hex("02 08"))->as_bool());
    EXPECT_EQ(asType(MetaType_INTEGER, hex("04 08 20 40"))->as_integer(), 3);  // 2.5 rounds away from zero
    // DECIMAL keeps the fraction that INTEGER rounds away: 25 with exponent -1.
    V decimal = asType(MetaType_DECIMAL, hex("04 08 20 40"));
    EXPECT_EQ(decimal->as_integer(), 25);
    EXPECT_EQ(decimal->extra, -1);
}

TEST(ListValues, UnsupportedTypesPerGetter) {
    // The framing is sound, with length 3 and one data byte, so the outcome depends on how each
    // getter treats a type it does not know.
    Bytes unknown = hex("03 0A 00");
    EXPECT_EQ(errorOf([&] { asType(MetaType_INTEGER, unknown); }), 1033);
    EXPECT_EQ(errorOf([&] { asType(MetaType_DOUBLE, unknown); }), 1033);
    EXPECT_EQ(errorOf([&] { asType(MetaType_DECIMAL, unknown); }), 1033);
    EXPECT_EQ(errorOf([&] { asType(MetaType_STRING, unknown); }), 1033);
    EXPECT_EQ(errorOf([&] { asType(MetaType_DATE, unknown); }), 1033);
    // BOOL is the exception: it gives false for this type instead of throwing.
    EXPECT_FALSE(asType(MetaType_BOOL, unknown)->as_bool());
    // BYTES reports an invalid number and not a list format error, so code that looks for 1033
    // will miss this case.
    EXPECT_EQ(messageOf([&] { asType(MetaType_BYTES, unknown); }),
              L"<DATA ERROR> Invalid number; Details: item = ListType::ITEM_UNICODE. 22008");
    FirstItem item(unknown);
    std::wstring w;
    std::u16string u;
    EXPECT_EQ(errorOf([&] { DBList::get(w, item.get(), LOCALE_UNICODE); }), 1033);
    EXPECT_EQ(errorOf([&] { DBList::get(u, item.get(), LOCALE_UNICODE); }), 1033);

    // The letter A would fit one byte, but the narrow getter goes by the item type and refuses any
    // UTF-16 item. Date requests do the same, because their values are narrow text.
    FirstItem utf16(hex("04 02 41 00"));
    std::string s;
    EXPECT_EQ(messageOf([&] { DBList::get(s, utf16.get(), LOCALE_UNICODE); }),
              L"<DATA ERROR> String encoding/decoding error; Details: Could not convert unicode to ascii string");
    EXPECT_EQ(errorOf([&] { asType(MetaType_DATE, hex("04 02 41 00")); }), 1025);
}

TEST(ListValues, VariantDateAndListRequests) {
    // Plain narrow text stays raw with its locale in extra, while the reference form below is
    // decoded at once and keeps its reference tag.
    V raw = asType(MetaType_VARIANT, hex("05 01 61 62 63"), LOCALE_ISO8859_5);
    EXPECT_EQ(raw->type, Variable::RAWBYTES);
    EXPECT_EQ(raw->extra, LOCALE_ISO8859_5);
    EXPECT_TRUE(raw->owned);
    EXPECT_EQ(bytesOf(*raw), "abc");
    EXPECT_EQ(asType(MetaType_VARIANT, hex("05 19 61 62 63"))->type, Variable::CCHARS_OREF);
    // A STRING request drops the reference mark: the same item gives CCHARS here and CCHARS_OREF
    // as VARIANT.
    EXPECT_EQ(asType(MetaType_STRING, hex("05 19 61 62 63"))->type, Variable::CCHARS);

    V date = asType(MetaType_DATE, hex("0C 01 32 30 32 34 2D 30 31 2D 31 35"));
    EXPECT_EQ(date->type, Variable::DATE_STR);
    EXPECT_EQ(bytesOf(*date), "2024-01-15");
    // The text "10" passes as a time and as a timestamp, so the content is not checked; just the
    // tag changes.
    EXPECT_EQ(asType(MetaType_TIME, hex("04 01 31 30"))->type, Variable::TIME_STR);
    EXPECT_EQ(asType(MetaType_DATETIME, hex("04 01 31 30"))->type, Variable::DATETIME_STR);

    // A nested list travels as the data of a text item. After 08 01 come two whole items, 03 04 01
    // and 03 04 02.
    V list = asType(MetaType_VORNLIST, hex("08 01 03 04 01 03 04 02"));
    ASSERT_EQ(list->type, Variable::VORNLIST);
    auto* inner = static_cast<VORNList*>(list->core_object());
    EXPECT_EQ(inner->count(), 2);
    EXPECT_EQ(V(inner->get(2, MetaType_INTEGER))->as_integer(), 2);
    // The content 05 04 claims five bytes where two exist, so it is not a list.
    EXPECT_EQ(errorOf([] { asType(MetaType_VORNLIST, hex("04 01 05 04")); }), 1031);
}

TEST(ListValues, WideAndUnitTextOfNumbers) {
    // The two getters format numbers differently. The wide one keeps the scale of a decimal and
    // six places for a double: 96 00 is 150, with exponent -1 it becomes "15.0". The 16-bit one
    // drops trailing zeros, a bare point and the zero before it, giving "15" and ".5". Negative
    // numbers leave out high FF bytes: FD FB is -5 with exponent -3, and FD alone is -1 with that
    // exponent.
    struct Row {
        const char* item;
        const wchar_t* wide;
        const char16_t* units;
    } rows[] = {
        {"03 07 FD", L"-.001", u"-.001"},
        {"04 06 FF 0F", L"1.5", u"1.5"},
        {"04 06 FD 05", L".005", u".005"},
        {"05 06 FF 96 00", L"15.0", u"15"},
        {"04 06 00 05", L"5.", u"5"},
        {"04 06 02 05", L"500", u"500"},
        {"04 07 FD FB", L"-.005", u"-.005"},
        {"03 05 D6", L"-42", u"-42"},
        {"04 08 C0 3F", L"1.500000", u"1.5"},
        {"04 08 00 3F", L"0.500000", u".5"},
        {"02 01", L"", u""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.item);
        EXPECT_EQ(wideText(hex(row.item)), row.wide);
        FirstItem item(hex(row.item));
        std::u16string units;
        DBList::get(units, item.get(), LOCALE_UNICODE);
        EXPECT_EQ(units, row.units);
    }
    // This getter accepts a plain 01 item for a reference target and converts it by locale.
    // DBList::read with the same target would refuse it.
    FirstItem latin(hex("03 01 B0"));
    WOREF w;
    DBList::get(w, latin.get(), LOCALE_ISO8859_5);
    EXPECT_EQ(w, L"\u0410");
}

TEST(ListValues, PlainResults) {
    // Seven FF bytes and 7F are the largest signed 64-bit value. The unsigned target receives it
    // unchanged, given a 64-bit unsigned long.
    FirstItem big(hex("0A 04 FF FF FF FF FF FF FF 7F"));
    unsigned long u = 0;
    DBList::get(u, big.get());
    EXPECT_EQ(u, 9223372036854775807UL);

    FirstItem text(hex("07 01 31 2E 35 45 32"));  // 1.5E2
    long long value = 0;
    std::string digits;
    // The number arrives in value and digits stays empty, since 1.5E2 is 150 and fits. A caller
    // has to look at digits before trusting value.
    DBList::get(value, digits, text.get());
    EXPECT_EQ(value, 150);
    EXPECT_TRUE(digits.empty());

    FirstItem number(hex("03 04 07"));
    DBList::ByteResult bytes(nullptr);
    size_t n = 0;
    // Starts as true so that the check proves the getter wrote false and did not just leave the
    // variable alone.
    bool isUnicode = true;
    DBList::get(bytes, n, number.get(), isUnicode);
    EXPECT_FALSE(isUnicode);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.get()), n), "7");

    FirstItem utf16(hex("04 02 41 00"));
    // A UTF-16 item is handed over as its two stored bytes with the flag set, so n counts bytes
    // here and not characters. Refilling bytes releases the earlier buffer.
    DBList::get(bytes, n, utf16.get(), isUnicode);
    EXPECT_TRUE(isUnicode);
    EXPECT_EQ(n, 2u);

    const wchar_t* wide = nullptr;
    DBList::get(&wide, n, number.get(), LOCALE_UNICODE);
    EXPECT_EQ(std::wstring(wide, n), L"7");
    // The getter allocates the array and the caller must release it with delete[].
    delete[] wide;
    const char16_t* units = nullptr;
    FirstItem null(hex("02 01"));
    DBList::get(&units, n, null.get(), LOCALE_UNICODE);
    EXPECT_EQ(n, 0u);
    // A null item gives an empty, terminated string and no null pointer, so it can be read
    // directly and must still be deleted.
    EXPECT_EQ(units[0], 0);
    delete[] units;
    COREF c;
    FirstItem oref(hex("04 19 31 32"));
    DBList::get(c, oref.get(), LOCALE_UNICODE);
    EXPECT_EQ(c, "12");
    UOREF uo;
    // The item holds narrow text, yet the 16-bit reference is filled from it by conversion.
    DBList::get(uo, oref.get(), LOCALE_UNICODE);
    EXPECT_EQ(uo, u"12");
}

TEST(ListValues, EncodingValuesByteExact) {
    auto list = new VORNList(LOCALE_UNICODE, false);
    V one(Variable::new_integer(1LL));
    list->add(one.get());
    // The Variable takes over the list, so the raw pointer must not be deleted here. The element
    // is added before that.
    V listValue(Variable::new_vornlist_TRANSFER(list));
    V emptyList(Variable::new_vornlist_TRANSFER(new VORNList(LOCALE_UNICODE, false)));
    const unsigned char raw[] = {0xE9, 0x00};
    // Zero needs no data, so false is 02 04, and -257 is FEFF with its high FF bytes left out. A
    // decimal given as text loses its leading zeros and matches the numeric one. Arrays are
    // written flat, one item per element: an unset element becomes a null and an empty inner array
    // adds nothing. A list becomes one text item around its own bytes, and an empty list is the
    // same as a null.
    struct Row {
        V value;
        const char* bytes;
    } rows[] = {
        {V(Variable::new_none()), "02 01"},
        {V(Variable::new_bool(true)), "03 04 01"},
        {V(Variable::new_bool(false)), "02 04"},
        {V(Variable::new_integer(-257LL)), "04 05 FF FE"},
        {V(Variable::new_integer("123")), "05 01 31 32 33"},
        {V(Variable::new_double(1.0)), "0A 08 00 00 00 00 00 00 F0 3F"},
        {V(Variable::new_decimal(12345LL, -2)), "05 06 FE 39 30"},
        {V(Variable::new_decimal("12345", -2)), "05 06 FE 39 30"},
        {V(Variable::new_decimal("00000000000000000000000012345", -2)), "05 06 FE 39 30"},
        {V(Variable::new_bytes_COPY(raw, 2)), "04 01 E9 00"},
        {V(Variable::new_rawbytes_TRANSFER(new unsigned char[1]{0xE9}, 1, LOCALE_ISO8859_5)), "03 01 E9"},
        {V(Variable::new_string("ab")), "04 01 61 62"},
        {V(Variable::new_string(true, "ab", 2, Variable::COPY)), "04 19 61 62"},
        {V(Variable::new_string(L"\u00E9")), "03 01 E9"},
        {V(Variable::new_string(u"\u20AC")), "04 02 AC 20"},
        {V(Variable::new_string(true, u"\u20AC", 1, Variable::COPY)), "04 1A AC 20"},
        {V(Variable::new_date_str_COPY("2024-01-15")), "0C 01 32 30 32 34 2D 30 31 2D 31 35"},
        {V(Variable::new_guid_COPY("ab")), "04 01 61 62"},
        {V(Variable::new_array(3, Variable::new_integer(1LL), Variable::new_string("a"), Variable::new_array(0))),
         "03 04 01 03 01 61"},
        {V(Variable::new_array(2)), "02 01 02 01"},
        {std::move(listValue), "05 01 03 04 01"},
        {std::move(emptyList), "02 01"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bytes);
        Bytes item = encoded(row.value.get());
        EXPECT_EQ(show(item), show(hex(row.bytes)));
        // Callers size their buffers with maxEncodedSize, and the setter is not told the capacity,
        // so the bound has to hold for every kind of value.
        EXPECT_LE(item.size(), DBList::maxEncodedSize(row.value.get()));
    }
    // A null pointer is written like a NONE value.
    EXPECT_EQ(show(encoded(nullptr)), "02 01");
    V cyrillic(Variable::new_string(L"\u0410"));
    EXPECT_EQ(show(encoded(cyrillic.get(), LOCALE_ISO8859_5)), "03 01 B0");
    V compactDouble(Variable::new_double(1.0));
    // Compact mode shortens 1.0 to the upper two bytes of a float; the table above has all eight
    // bytes of the double for the same value.
    EXPECT_EQ(show(encoded(compactDouble.get(), LOCALE_UNICODE, true)), "04 08 80 3F");
}

TEST(ListValues, EncodingFailures) {
    // A date object, an extension object and a type marker have no item form. The date written as
    // text in the previous test does.
    V date(Variable::new_date_obj(47117));
    V core(Variable::new_extension_object(nullptr));
    V marker(Variable::new_metatype(MetaType_BOOL));
    for (const Variable* v : {date.get(), core.get(), marker.get()}) {
        Bytes buffer(16, 0);
        int offset = 0;
        EXPECT_EQ(messageOf([&] { DBList::set(v, buffer.data(), offset, LOCALE_UNICODE, false); }),
                  L"<LIST ERROR> Cannot write argument in list: unknown list type detected");
        EXPECT_EQ(offset, 0);
    }
    // The list is empty, and still its compact setting has to match that of the target: code 1037
    // without compact mode, a plain two-byte null item with it.
    V compactList(Variable::new_vornlist_TRANSFER(new VORNList(LOCALE_UNICODE, true)));
    Bytes buffer(16, 0);
    int offset = 0;
    EXPECT_EQ(errorOf([&] { DBList::set(compactList.get(), buffer.data(), offset, LOCALE_UNICODE, false); }), 1037);
    EXPECT_EQ(offset, 0);
    DBList::set(compactList.get(), buffer.data(), offset, LOCALE_UNICODE, true);
    EXPECT_EQ(offset, 2);

    // A narrow string with a byte above 7F is refused even for a Unicode server, because nothing
    // says which character set it is in.
    V high(Variable::new_string("\xE9"));
    EXPECT_EQ(errorOf([&] { encoded(high.get()); }), 1025);
    V euro(Variable::new_string(L"\u20AC"));
    EXPECT_EQ(errorOf([&] { encoded(euro.get(), LOCALE_ISO8859_5); }), 1025);

    // An array stops at its first element that cannot be written; those before it stay.
    V array(Variable::new_array(3, Variable::new_integer(1LL), Variable::new_date_obj(1), Variable::new_integer(2LL)));
    // The buffer is used again, so the offset goes back to 0. Afterwards it is 3: the item 03 04
    // 01 for the first element is counted, and a caller who wants all or nothing must restore the
    // offset.
    offset = 0;
    EXPECT_EQ(errorOf([&] { DBList::set(array.get(), buffer.data(), offset, LOCALE_UNICODE, false); }), 1034);
    EXPECT_EQ(offset, 3);
}

TEST(ListValues, DebugText) {
    // The undefined item 01 prints as null and the null item 02 01 as empty. UTF-16 is printed as
    // its raw bytes, so "A" brings a zero byte along; that is why the expected text is built with
    // the explicit length 21. Decimals have a leading zero here, -0.005, unlike in the string
    // getters. Reference items are not printed and end the text.
    struct Row {
        const char* bytes;
        std::string text;
    } rows[] = {
        {"03 04 01 02 01 01", "$lb(1,empty,null)"},
        {"", "$lb()"},
        {"04 01 61 62 04 08 20 40 04 07 FD FB 04 02 41 00", std::string("$lb(ab,2.5,-0.005,A\0)", 21)},
        // An item of another type, or one that runs past the end, ends the rendering.
        {"03 04 01 03 19 41 03 04 02", "$lb(1)"},
        {"03 04 01 05 04 01", "$lb(1)"},
        {"00 00 00 00 00 00 00", "$lb()"},
    };
    for (const Row& row : rows) {
        Exact bytes(hex(row.bytes));
        EXPECT_EQ(DBList::toString(bytes.data.get(), bytes.size, nullptr), row.text);
    }

    // Long texts are cut short, and the whole stays inside the work area.
    Bytes many;
    // Ten items of 500 characters are far more than the result shows: two of them and then dots.
    for (int i = 0; i < 10; ++i) {
        Bytes item = written([&](uint8_t* b, int& o) { DBList::set(std::string(500, 'y'), b, o, false, LOCALE_UNICODE); },
                             600);
        many.insert(many.end(), item.begin(), item.end());
    }
    Exact manyBytes(many);
    std::string text = DBList::toString(manyBytes.data.get(), manyBytes.size, nullptr);
    // A text that does not fit is left out as a whole, never split, and the dots follow the last
    // complete one without a comma.
    EXPECT_EQ(text, "$lb(" + std::string(500, 'y') + "," + std::string(500, 'y') + "...)");
    Bytes longItem =
        written([&](uint8_t* b, int& o) { DBList::set(std::string(600, 'x'), b, o, false, LOCALE_UNICODE); }, 700);
    Exact longBytes(longItem);
    // A first item that is too long leaves nothing but the dots.
    EXPECT_EQ(DBList::toString(longBytes.data.get(), longBytes.size, nullptr), "$lb(...)");

    char out[DBList::debugTextCapacity];
    size_t n = 0;
    Exact stop(hex("03 04 01 03 03 00"));
    // The helper writes the bare items without the $lb( ) around them and sets n to their length.
    // It returns -1 when it meets an item it cannot print, here type 03, and keeps what came
    // before.
    EXPECT_EQ(DBList::toStringHelper(out, n, stop.data.get(), 0, stop.size, nullptr), -1);
    EXPECT_EQ(std::string(out, n), "1");
}

TEST(ListValues, EveryItemKindAsEveryRequestedType) {
    // Result tag per requested type, or minus the error code.
    const MetaType asked[] = {MetaType_BOOL,    MetaType_BYTES,  MetaType_INTEGER, MetaType_DOUBLE,
                              MetaType_DECIMAL, MetaType_STRING, MetaType_VARIANT, MetaType_DATE};
    constexpr int N = Variable::NONE, B = Variable::BOOL, Y = Variable::BYTES, I = Variable::INTEGER,
                  D = Variable::DOUBLE, M = Variable::DECIMAL, C = Variable::CCHARS, W = Variable::WCHARS,
                  R = Variable::RAWBYTES, T = Variable::DATE_STR;
    // The eight results stand in the order of asked, so a change there must be made in every row.
    // Errors are negative to keep them apart from type tags. UTF-16 digits convert to numbers but
    // not to a date, and as VARIANT they come back decoded, while plain narrow text stays raw.
    struct Row {
        const char* item;
        int results[8];
    } rows[] = {
        {"05 01 31 32 33", {B, Y, I, D, M, C, R, T}},
        {"03 01 E9", {B, Y, I, D, M, W, R, T}},
        {"06 02 31 00 32 00", {B, Y, I, D, M, W, W, -1025}},
        {"03 19 31", {B, Y, I, D, M, C, Variable::CCHARS_OREF, T}},
        {"04 1A 31 00", {B, Y, I, D, M, W, Variable::WCHARS_OREF, -1025}},
        {"03 04 07", {B, Y, I, D, M, W, I, T}},
        {"04 06 FF 0F", {B, Y, I, D, M, W, M, T}},
        {"04 08 80 3F", {B, Y, I, D, M, W, D, T}},
        {"02 01", {N, N, N, N, N, N, N, N}},
        {"03 03 00", {B, -1019, -1033, -1033, -1033, -1033, -1033, -1033}},
    };
    for (const Row& row : rows) {
        for (size_t i = 0; i < 8; ++i) {
            SCOPED_TRACE(std::string(row.item) + " as " + std::to_string(asked[i]));
            int result = 0;
            int code = errorOf([&] { result = static_cast<int>(asType(asked[i], hex(row.item))->type); });
            // When an exception was thrown, result still holds its initial 0, so the code has to
            // be looked at first.
            EXPECT_EQ(code != 0 ? -code : result, row.results[i]);
        }
    }
}
