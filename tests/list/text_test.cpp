/*
 * Checks how text becomes list items and comes back, byte for byte. Writers go through wideItem
 * and unitsItem, which return the bytes a setter produced, or use a local buffer when the offset
 * after a failure matters. Readers start from hand-written items held by FirstItem, whose buffer
 * has to outlive whatever borrows from it. Item type 01 holds one byte per character and 02 holds
 * UTF-16 in little-endian order; 19 and 1A are their reference forms. The server's locale decides
 * which of these a text may use.
 */
#include "list_test_support.h"

using namespace karvo;
using namespace listtest;

namespace {

// The capacity is written's default of 256 bytes, header included, so this suits short texts. An
// exception from the setter passes through to the caller.
Bytes wideItem(const std::wstring& text, VORNLocale locale, bool oref = false) {
    return written([&](uint8_t* b, int& o) { DBList::set(text, b, o, oref, locale); });
}

Bytes unitsItem(const std::u16string& text, VORNLocale locale, bool oref = false) {
    return written([&](uint8_t* b, int& o) { DBList::set(text, b, o, oref, locale); });
}

// Calls the low-level reader, which takes data, length and type separately and no locale. The
// caller therefore has to pass the type of the very item the data came from.
std::wstring readWide(const Bytes& item) {
    FirstItem first(item);
    std::wstring out;
    DBList::read(out, first->data(), static_cast<size_t>(first->dataLength), static_cast<ListType>(first->type));
    return out;
}

} // namespace

TEST(ListText, WideAndUnitTextForAUnicodeServer) {
    struct Row {
        std::u16string text;
        bool oref;
        const char* bytes;
    } rows[] = {
        {u"", false, "02 01"},
        {u"", true, "02 19"},
        {u"abc", false, "05 01 61 62 63"},
        {u"\u00E9", false, "03 01 E9"},
        {u"\u00E9", true, "03 19 E9"},
        {u"\u20AC", false, "04 02 AC 20"},
        {u"a\u20AC", true, "06 1A 61 00 AC 20"},
        {u"\xD83D\xDE00", false, "06 02 3D D8 00 DE"},
        {u"\xDC00", false, "04 02 00 DC"},  // a lone low surrogate passes
    };
    for (const Row& row : rows) {
        // Copying element by element keeps a surrogate pair as two wchar_t values, so both
        // overloads get the same units and must write the same bytes.
        std::wstring wide(row.text.begin(), row.text.end());
        SCOPED_TRACE(row.bytes);
        EXPECT_EQ(show(unitsItem(row.text, LOCALE_UNICODE, row.oref)), show(hex(row.bytes)));
        EXPECT_EQ(show(wideItem(wide, LOCALE_UNICODE, row.oref)), show(hex(row.bytes)));
    }
}

TEST(ListText, BadSurrogatesAreRefusedAndLeaveTheOffset) {
    for (const std::u16string& text : {std::u16string(u"\xD800"), std::u16string(u"\xD800" u"a"),
                                       std::u16string(u"a\u20AC\xD83D")}) {
        // The three texts are a high surrogate at the end, one followed by an ordinary letter, and
        // one after a character that already needs UTF-16.
        std::wstring wide(text.begin(), text.end());
        Bytes buffer(32, 0);
        // Starting at 2 tells an untouched offset apart from one that was reset to 0.
        int offset = 2;
        EXPECT_EQ(messageOf([&] { DBList::set(text, buffer.data(), offset, false, LOCALE_UNICODE); }),
                  L"<DATA ERROR> String encoding/decoding error; Details: Bad surrogates");
        EXPECT_EQ(errorOf([&] { DBList::set(wide, buffer.data(), offset, false, LOCALE_UNICODE); }), 1025);
        EXPECT_EQ(offset, 2);
    }
}

TEST(ListText, CharactersAboveTheBasicPlaneSurviveAWriteAndARead) {
    // The usual form: one UTF-16 unit per element.
    std::wstring pair = L"x\xD83D\xDE00y";
    Bytes item = wideItem(pair, LOCALE_UNICODE);
    EXPECT_EQ(show(item), "0A 02 78 00 3D D8 00 DE 79 00");
    EXPECT_EQ(readWide(item), pair);

    // A whole code point in one element still travels as its pair.
    std::wstring whole = L"x";
    // Needs a wchar_t wider than 16 bits. The pair is computed from 1F600 - 10000 = F600: the
    // upper ten bits give D800 + 3D = D83D, the lower ten DC00 + 200 = DE00.
    whole += static_cast<wchar_t>(0x1F600);
    whole += L'y';
    EXPECT_EQ(show(wideItem(whole, LOCALE_UNICODE)), show(item));
    // Three elements become four units here, so the item takes 2 + 8 = 10 bytes. A bound of two
    // bytes per element would give 8 and let a caller allocate too little.
    EXPECT_LE(item.size(), DBList::maxEncodedSize(std::unique_ptr<Variable>(Variable::new_string(whole)).get()));

    // 10FFFF is the last code point, so this value is one past what a surrogate pair can express.
    std::wstring tooLarge(1, static_cast<wchar_t>(0x110000));
    EXPECT_EQ(errorOf([&] { wideItem(tooLarge, LOCALE_UNICODE); }), 1025);
}

TEST(ListText, EightBitServersNarrowIntoTheirCharacterSet) {
    struct Row {
        std::u16string text;
        VORNLocale locale;
        const char* bytes;
    } rows[] = {
        {u"abc", LOCALE_ISO8859_5, "05 01 61 62 63"},
        {u"abc", LOCALE_ISO8859_3, "05 01 61 62 63"},  // 7-bit text needs no character set
        {u"\u0410", LOCALE_ISO8859_5, "03 01 B0"},
        {u"\u20AC", LOCALE_ISO8859_15, "03 01 A4"},
        {u"\u00E9", LOCALE_ASCII, "03 01 E9"},
        {u"a\u00E9", LOCALE_ISO8859_1, "04 01 61 E9"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bytes);
        std::wstring wide(row.text.begin(), row.text.end());
        EXPECT_EQ(show(unitsItem(row.text, row.locale)), show(hex(row.bytes)));
        EXPECT_EQ(show(wideItem(wide, row.locale)), show(hex(row.bytes)));
    }
}

TEST(ListText, AnUnrepresentableCharacterIsAnErrorNotByteZero) {
    // The last row shows that a pair is joined before the lookup: the message names U+1F600, not
    // the unit D83D.
    struct Row {
        std::u16string text;
        VORNLocale locale;
        const wchar_t* details;
    } rows[] = {
        {u"a\u20AC", LOCALE_ASCII, L"Character U+20AC cannot be represented"},
        {u"\u0410", LOCALE_ISO8859_1, L"Character U+0410 cannot be represented"},
        {u"x\xD83D\xDE00", LOCALE_ISO8859_5, L"Character U+1F600 cannot be represented"},
    };
    for (const Row& row : rows) {
        std::wstring wide(row.text.begin(), row.text.end());
        for (bool asWide : {false, true}) {
            Bytes buffer(32, 0xEE);
            int offset = 0;
            std::wstring message = messageOf([&] {
                if (asWide) DBList::set(wide, buffer.data(), offset, false, row.locale);
                else DBList::set(row.text, buffer.data(), offset, false, row.locale);
            });
            EXPECT_NE(message.find(L"<DATA ERROR>"), std::wstring::npos) << row.details;
            EXPECT_NE(message.find(row.details), std::wstring::npos) << std::string(message.begin(), message.end());
            // Characters before the bad one may be representable, as the "a" in the first row is,
            // yet the offset has to stay at the start so that no partial item counts as written.
            EXPECT_EQ(offset, 0);
        }
    }
    // A set without a conversion.
    EXPECT_EQ(messageOf([] { wideItem(L"\u00E9", LOCALE_ISO8859_3); }),
              L"<SUPPORT ERROR> Feature is not supported; Details: Locale not supported");
    // The same letter in a UTF-8 locale is refused too, although plain 7-bit text passes even
    // where a set has no conversion.
    EXPECT_EQ(errorOf([] { wideItem(L"\u00E9", LOCALE_UTF8); }), 1029);
}

TEST(ListText, EightBitWriterTakesSevenBitTextOnly) {
    // The fourth argument of the setter chooses the reference form, which is why the type is 19
    // here and 01 in the literals below.
    std::string ok = "hi";
    EXPECT_EQ(show(written([&](uint8_t* b, int& o) { DBList::set(ok, b, o, true, LOCALE_ISO8859_5); })),
              "04 19 68 69");
    EXPECT_EQ(show(written([](uint8_t* b, int& o) { DBList::set("", b, o, false, LOCALE_UNICODE); })), "02 01");
    EXPECT_EQ(show(written([](uint8_t* b, int& o) { DBList::set(u"ab", b, o, false, LOCALE_UNICODE); })),
              "04 01 61 62");
    EXPECT_EQ(show(written([](uint8_t* b, int& o) { DBList::set(L"ab", b, o, false, LOCALE_UNICODE); })),
              "04 01 61 62");

    Bytes buffer(16, 0);
    int offset = 1;
    // The array also holds a terminating zero, so the length 2 is passed by hand. 80 is the first
    // value outside seven bits.
    const char high[] = "a\x80";
    EXPECT_EQ(messageOf([&] { DBList::set(high, 2, buffer.data(), offset, false, LOCALE_UNICODE); }),
              L"<DATA ERROR> String encoding/decoding error; Details: Could not convert to ascii string");
    EXPECT_EQ(offset, 1);

    // The reference setters take no flag because the C++ type already says it. All three texts fit
    // one byte per character, so narrow, wide and 16-bit sources give identical items.
    COREF c("12");
    WOREF w(L"12");
    UOREF u(u"12");
    for (const Bytes& item : {written([&](uint8_t* b, int& o) { DBList::set(c, b, o, LOCALE_UNICODE); }),
                              written([&](uint8_t* b, int& o) { DBList::set(w, b, o, LOCALE_UNICODE); }),
                              written([&](uint8_t* b, int& o) { DBList::set(u, b, o, LOCALE_UNICODE); })})
        EXPECT_EQ(show(item), "04 19 31 32");
}

TEST(ListText, RawBytesAndFittingWriters) {
    // Raw bytes are copied as they are, without conversion or a check of the text. The first flag
    // selects the wide type and the last one the reference form, so the same two bytes get 1A or
    // 01.
    const uint8_t raw[] = {0xE9, 0x00};
    EXPECT_EQ(show(written([&](uint8_t* b, int& o) { DBList::set(raw, 2, true, b, o, true); })), "04 1A E9 00");
    EXPECT_EQ(show(written([&](uint8_t* b, int& o) { DBList::set(raw, 2, false, b, o, false); })), "04 01 E9 00");

    struct Row {
        std::u16string text;
        bool fits8;
        bool fits7;
    } rows[] = {{u"abc", true, true}, {u"\u00E9", true, false}, {u"\u0100", false, false}};
    for (const Row& row : rows) {
        std::wstring wide(row.text.begin(), row.text.end());
        Bytes buffer(16, 0);
        int offset = 0;
        // These writers report by return value whether the text fits and do not throw when it does
        // not, so a caller can try the narrow form first and fall back.
        EXPECT_EQ(DBList::stuff8BitString(row.text.data(), row.text.size(), buffer.data(), offset, false), row.fits8);
        // On success the offset grows by one byte per character plus two for length and type, 5
        // for "abc". On refusal it stays, which lets the next attempt use the same place.
        EXPECT_EQ(offset, row.fits8 ? static_cast<int>(row.text.size() + 2) : 0);
        offset = 0;
        EXPECT_EQ(DBList::stuff8BitString(wide.data(), wide.size(), buffer.data(), offset, true), row.fits8);
        offset = 0;
        EXPECT_EQ(DBList::stuff7BitString(row.text.data(), row.text.size(), buffer.data(), offset, false), row.fits7);
        EXPECT_EQ(offset, row.fits7 ? static_cast<int>(row.text.size() + 2) : 0);
        offset = 0;
        EXPECT_EQ(DBList::stuff7BitString(wide.data(), wide.size(), buffer.data(), offset, false), row.fits7);
    }
    Bytes buffer(16, 0);
    int offset = 0;
    // The overload for narrow text checks the high bit as well: C3 is above 7F.
    EXPECT_FALSE(DBList::stuff7BitString("\xC3", 1, buffer.data(), offset, false));
    EXPECT_EQ(offset, 0);
    EXPECT_TRUE(DBList::stuff7BitString("ok", 2, buffer.data(), offset, true));
    EXPECT_EQ(show(Bytes(buffer.begin(), buffer.begin() + offset)), "04 19 6F 6B");
}

TEST(ListText, EightBitReaderBorrowsOrCopies) {
    FirstItem item(hex("04 01 61 62"));
    for (bool borrow : {false, true}) {
        Options options(false, borrow);
        DBList::CharResult text(nullptr);
        size_t n = 0;
        DBList::read(text, n, item->data(), 2, ITEM_ASCII);
        EXPECT_EQ(n, 2u);
        // Built with n because borrowed text has no terminating zero of its own.
        EXPECT_EQ(std::string(text.get(), n), "ab");
        EXPECT_EQ(text.get_deleter().owned, !borrow);
        if (borrow) {
            // Borrowed text is a pointer into the item's buffer, so it is valid only while item
            // lives, and its deleter must not free it.
            EXPECT_EQ(reinterpret_cast<const uint8_t*>(text.get()), item->data());
        } else {
            // A copy gets one extra element for the terminator.
            EXPECT_EQ(text.get()[2], '\0');
        }
    }
    DBList::CharResult text(nullptr);
    size_t n = 0;
    EXPECT_EQ(messageOf([&] { DBList::read(text, n, item->data(), 2, ITEM_UNICODE); }),
              L"<INTERNAL ERROR> Internal error; Details: The item you try to read is not a string");
}

TEST(ListText, UnitReadersKeepSurrogatePairsAsTwoElements) {
    FirstItem item(hex("07 02 3D D8 00 DE 41"));  // odd last byte ignored
    const wchar_t* wide = nullptr;
    size_t n = 0;
    // Five bytes hold two whole units, 5 / 2 = 2, and the odd fifth byte is dropped.
    DBList::read(&wide, n, item->data(), 5, ITEM_UNICODE);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(static_cast<unsigned>(wide[0]), 0xD83Du);
    EXPECT_EQ(static_cast<unsigned>(wide[1]), 0xDE00u);
    // The array has n + 1 elements with a zero at the end, and the caller releases it with
    // delete[].
    EXPECT_EQ(wide[2], 0);
    delete[] wide;

    const char16_t* units = nullptr;
    DBList::read(&units, n, item->data(), 4, ITEM_OREF_UNICODE);
    EXPECT_EQ(std::u16string(units, n), u"\xD83D\xDE00");
    delete[] units;

    EXPECT_EQ(messageOf([&] { DBList::read(static_cast<const wchar_t**>(nullptr), n, item->data(), 4, ITEM_UNICODE); }),
              L"<INTERNAL ERROR> Internal error; Details: Cannot read data in nullptr");
    EXPECT_EQ(messageOf([&] { DBList::read(&units, n, item->data(), 4, ITEM_ASCII); }),
              L"<INTERNAL ERROR> Internal error; Details: The item you try to read is not a wide string");
}

TEST(ListText, StringAndReferenceReaders) {
    // The bare number "12" in three item types: narrow, narrow reference and wide reference. Which
    // reader accepts which of them is the point of the test.
    FirstItem plain(hex("04 01 31 32"));
    FirstItem oref(hex("04 19 31 32"));
    FirstItem wideOref(hex("06 1A 31 00 32 00"));
    auto len = [](FirstItem& i) { return static_cast<size_t>(i->dataLength); };
    auto type = [](FirstItem& i) { return static_cast<ListType>(i->type); };

    std::string s;
    DBList::read(s, oref->data(), len(oref), type(oref));
    EXPECT_EQ(s, "12");
    COREF c;
    // A reference reader insists on a reference item, whereas the std::string reader above takes
    // type 19 without complaint. The check runs on the type alone, since the data of both items is
    // the same.
    EXPECT_EQ(messageOf([&] { DBList::read(c, plain->data(), len(plain), type(plain)); }),
              L"<INTERNAL ERROR> Internal error; Details: The item you try to read is not a string OREF");
    DBList::read(c, oref->data(), len(oref), type(oref));
    EXPECT_EQ(c, "12");

    WOREF w;
    UOREF u;
    DBList::read(w, wideOref->data(), len(wideOref), type(wideOref));
    DBList::read(u, wideOref->data(), len(wideOref), type(wideOref));
    EXPECT_EQ(w, L"12");
    EXPECT_EQ(u, u"12");
    // The plain 16-bit reader likewise accepts 1A, so the strictness goes one way.
    std::u16string plainUnits;
    DBList::read(plainUnits, wideOref->data(), len(wideOref), type(wideOref));
    EXPECT_EQ(plainUnits, u"12");
    FirstItem wide(hex("04 02 31 00"));
    EXPECT_EQ(messageOf([&] { DBList::read(w, wide->data(), len(wide), type(wide)); }),
              L"<INTERNAL ERROR> Internal error; Details: The item you try to read is not a wide string OREF");
    // 1002 is the internal error, as in the message above: the caller chose the wrong reader and
    // the data is not at fault.
    EXPECT_EQ(errorOf([&] { DBList::read(u, wide->data(), len(wide), type(wide)); }), 1002);
}
