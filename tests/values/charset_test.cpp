/*
 * Tests the conversion between bytes in a server character set and wide or UTF-16 text, in both
 * directions. Bytes go through translateTo..., toString or widenTo..., and come back through
 * narrowCharacter and narrowToBytes. DBList::toUnixLocale decides which sets the tests expect to
 * work: a set without a usable row there must raise an error, and the helper supported() derives
 * that expectation. The decoding tables are compared with Python's codecs, and narrowing is then
 * checked as the inverse of decoding.
 */
#include <gtest/gtest.h>

#include "CoreException.h"
#include "DBList.h"
#include "TypeConversions.h"

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace karvo;

namespace {

// A set can lack support in two ways: LOCALE_UTF8 has no row at all, while LOCALE_ISO8859_3 has
// one that says "unknown". Using find and not operator[] keeps the lookup from adding rows to the
// shared table.
bool supported(VORNLocale l) {
    auto row = DBList::toUnixLocale.find(l);
    return row != DBList::toUnixLocale.end() && row->second != "unknown";
}

// toString allocates the result with new[] and hands it to the caller, who must delete[] it. The
// returned length leaves out the terminator, so p[n] is still inside the buffer. That holds for
// empty input too, where p[0] is read.
std::wstring decodeWide(const std::string& bytes, VORNLocale l) {
    const wchar_t* p = nullptr;
    size_t n = TypeConversions::toString(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), l, &p);
    std::wstring s(p, n);
    EXPECT_EQ(p[n], L'\0');
    delete[] p;
    return s;
}

// The same contract as decodeWide, for the overload that produces UTF-16 units.
std::u16string decodeU16(const std::string& bytes, VORNLocale l) {
    const char16_t* p = nullptr;
    size_t n = TypeConversions::toString(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), l, &p);
    std::u16string s(p, n);
    EXPECT_EQ(p[n], u'\0');
    delete[] p;
    return s;
}

// Turns a thrown CoreException into its code, with 0 for no exception, so that callers can compare
// outcomes as plain numbers. It also expects the message to speak of an unsupported locale, so
// another CoreException fails the test whatever its code. Exceptions of other types pass through.
int errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const CoreException& e) {
        EXPECT_NE(e.wwhat().find(L"Locale not supported"), std::wstring::npos) << "code " << e.code();
        return e.code();
    }
    return 0;
}

} // namespace

// The sizes catch a row lost or added by accident. The three tables need not agree on a set:
// LOCALE_THAI is "unknown" to the iconv table, yet the tests below decode it.
TEST(Charset, LocaleTablesHaveEveryRow) {
    EXPECT_EQ(DBList::toUnixLocale.size(), 44u);
    EXPECT_EQ(DBList::toWinLocale.size(), 44u);
    EXPECT_EQ(DBList::toICONVLocale.size(), 44u);
    EXPECT_EQ(DBList::toUnixLocale.count(LOCALE_UTF8), 0u);
    EXPECT_EQ(DBList::toUnixLocale.at(LOCALE_CP1255), "yi_US");
    EXPECT_EQ(DBList::toWinLocale.at(LOCALE_CP1257), ".1257");
    EXPECT_EQ(DBList::toICONVLocale.at(LOCALE_THAI), "unknown");
    EXPECT_EQ(DBList::toUnixLocale.at(LOCALE_ISO8859_3), "unknown");
    EXPECT_TRUE(DBList::emptyString.empty());
    EXPECT_TRUE(DBList::emptyWString.empty());
}

TEST(Charset, UnicodeServerTextIsLatin1) {
    // 0xE9 does not fit a signed char, and a braced initializer rejects the narrowing without the
    // cast. Alone it is not valid UTF-8 either, so a result of U+00E9 shows that each byte is
    // taken as one Latin-1 character.
    const char bytes[] = {0x41, static_cast<char>(0xE9)};
    wchar_t w[2];
    char16_t u[2];
    ASSERT_TRUE(TypeConversions::translateToWstring(bytes, 2, LOCALE_UNICODE, w, 2));
    ASSERT_TRUE(TypeConversions::translateToUstring(bytes, 2, LOCALE_UNICODE, u, 2));
    EXPECT_EQ(std::wstring(w, 2), L"A\u00E9");
    EXPECT_EQ(std::u16string(u, 2), u"A\u00E9");
    EXPECT_EQ(decodeWide(std::string(bytes, 2), LOCALE_UNICODE), L"A\u00E9");
    EXPECT_EQ(decodeU16(std::string(bytes, 2), LOCALE_UNICODE), u"A\u00E9");
}

// Numbered and named sets come in pairs that must decode alike, such as LOCALE_ISO8859_5 and
// LOCALE_CYRILLIC, where 0xB0 is U+0410. LOCALE_ASCII is not limited to seven bits: 0xE9 gives
// U+00E9, as in Latin-1. A byte that the set leaves undefined becomes U+FFFD and raises no error.
TEST(Charset, EightBitSetsDecodeToTheirCharacters) {
    struct Row { VORNLocale locale; unsigned char byte; char16_t character; };
    const Row rows[] = {
        {LOCALE_ISO8859_5, 0xB0, 0x0410},  {LOCALE_CYRILLIC, 0xB0, 0x0410}, {LOCALE_ISO8859_2, 0xB1, 0x0105},
        {LOCALE_LATIN_2, 0xB1, 0x0105},    {LOCALE_ISO8859_15, 0xA4, 0x20AC}, {LOCALE_LATIN_9, 0xA4, 0x20AC},
        {LOCALE_ISO8859_1, 0xA4, 0x00A4},  {LOCALE_ISO8859_7, 0xC1, 0x0391}, {LOCALE_GREEK, 0xC1, 0x0391},
        {LOCALE_ISO8859_8, 0xE0, 0x05D0},  {LOCALE_HEBREW, 0xE0, 0x05D0},   {LOCALE_ISO8859_6, 0xC7, 0x0627},
        {LOCALE_ARABIC, 0xC7, 0x0627},     {LOCALE_ISO8859_9, 0xDD, 0x0130}, {LOCALE_LATIN_5, 0xDD, 0x0130},
        {LOCALE_ISO8859_13, 0xC0, 0x0104}, {LOCALE_LATIN_7, 0xC0, 0x0104},  {LOCALE_ISO8859_14, 0xA1, 0x1E02},
        {LOCALE_LATIN_8, 0xA1, 0x1E02},    {LOCALE_THAI, 0xA1, 0x0E01},     {LOCALE_CP874, 0x80, 0x20AC},
        {LOCALE_CP1251, 0xC0, 0x0410},     {LOCALE_CP1251, 0x88, 0x20AC},   {LOCALE_CP1255, 0xE0, 0x05D0},
        {LOCALE_CP1255, 0x80, 0x20AC},     {LOCALE_ASCII, 0xE9, 0x00E9},    {LOCALE_LATIN_1, 0xE9, 0x00E9},
        // Bytes the set leaves undefined.
        {LOCALE_ISO8859_7, 0xAE, 0xFFFD},  {LOCALE_CP1251, 0x98, 0xFFFD},   {LOCALE_THAI, 0xFF, 0xFFFD},
    };
    for (const Row& r : rows) {
        // The leading x checks that seven-bit and high bytes can be mixed in one text.
        std::string bytes = {'x', static_cast<char>(r.byte)};
        std::wstring wide = {L'x', static_cast<wchar_t>(r.character)};
        std::u16string u16 = {u'x', r.character};
        EXPECT_EQ(decodeWide(bytes, r.locale), wide) << "set " << r.locale << " byte " << int(r.byte);
        EXPECT_EQ(decodeU16(bytes, r.locale), u16) << "set " << r.locale << " byte " << int(r.byte);
    }
}

// Every table against Python's codecs, the reference the tables were generated from.
TEST(Charset, TablesMatchPythonCodecs) {
    // Aliases share a codec, so LOCALE_GREEK is held against the same reference as
    // LOCALE_ISO8859_7. A newly supported set needs a row here, or the loop below fails.
    const std::map<VORNLocale, const char*> codecOf = {
        {LOCALE_ASCII, "latin_1"},      {LOCALE_ISO8859_1, "latin_1"},    {LOCALE_ISO8859_2, "iso8859_2"},
        {LOCALE_ISO8859_5, "iso8859_5"}, {LOCALE_ISO8859_6, "iso8859_6"}, {LOCALE_ISO8859_7, "iso8859_7"},
        {LOCALE_ISO8859_8, "iso8859_8"}, {LOCALE_ISO8859_9, "iso8859_9"}, {LOCALE_ISO8859_13, "iso8859_13"},
        {LOCALE_ISO8859_14, "iso8859_14"}, {LOCALE_ISO8859_15, "iso8859_15"}, {LOCALE_ARABIC, "iso8859_6"},
        {LOCALE_CYRILLIC, "iso8859_5"}, {LOCALE_GREEK, "iso8859_7"},     {LOCALE_HEBREW, "iso8859_8"},
        {LOCALE_THAI, "tis_620"},       {LOCALE_LATIN_1, "latin_1"},     {LOCALE_LATIN_2, "iso8859_2"},
        {LOCALE_LATIN_5, "iso8859_9"},  {LOCALE_LATIN_7, "iso8859_13"},  {LOCALE_LATIN_8, "iso8859_14"},
        {LOCALE_LATIN_9, "iso8859_15"}, {LOCALE_CP874, "cp874"},         {LOCALE_CP1251, "cp1251"},
        {LOCALE_CP1255, "cp1255"},
    };
    // Each supported set has a codec here, and nothing else has a row with a locale name.
    for (int l = 1; l <= LOCALE_CP1258; ++l) {
        auto locale = static_cast<VORNLocale>(l);
        EXPECT_EQ(codecOf.count(locale) == 1, supported(locale)) << "set " << l;
    }
    std::string all(256, '\0');
    for (int b = 0; b < 256; ++b) all[b] = static_cast<char>(b);
    for (const auto& [locale, codec] : codecOf) {
        // The script prints one decimal code point for each byte from 0 to 255. For a byte the
        // codec cannot decode it prints 65533, which is U+FFFD, the same replacement the tables
        // use.
        std::string command = std::string(VORN_PYTHON) +
                              " -c \"import sys\nfor b in range(256):\n try: print(ord(bytes([b]).decode('" + codec +
                              "')))\n except UnicodeDecodeError: print(65533)\"";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::vector<unsigned> expected;
        unsigned value = 0;
        while (std::fscanf(pipe, "%u", &value) == 1) expected.push_back(value);
        // The loop above has read to the end of the output, so the process can finish before
        // pclose collects its exit status. A missing interpreter or codec shows up here as a
        // non-zero status.
        ASSERT_EQ(pclose(pipe), 0) << command;
        ASSERT_EQ(expected.size(), 256u) << codec;
        // Exactly 256 characters of room are enough, because translateToWstring needs no place for
        // a terminator.
        std::wstring decoded(256, L'\0');
        ASSERT_TRUE(TypeConversions::translateToWstring(all.data(), 256, locale, decoded.data(), 256));
        for (int b = 0; b < 256; ++b)
            EXPECT_EQ(static_cast<unsigned>(decoded[b]), expected[b]) << codec << " byte " << b;
    }
}

// Runs each conversion on every set and expects either success or ERROR_SUPPORT_FEATURE. The
// translate functions check the set even for a length of 0, and narrowToBytes does so for a plain
// "a". toString decodes seven-bit text without a table, so its input has to contain the high byte
// 0xE9.
TEST(Charset, SetsWithoutLocaleRaise1029) {
    const char nonAscii[] = {'a', static_cast<char>(0xE9)};
    for (int l = 1; l <= LOCALE_CP1258; ++l) {
        auto locale = static_cast<VORNLocale>(l);
        wchar_t w[2];
        char16_t u[2];
        char narrowed[1];
        // Starts out non-null so that the check for nullptr at the end proves that toString
        // cleared the pointer before it threw.
        const wchar_t* pw = w;
        const char16_t* pu = u;
        int wide = errorOf([&] { TypeConversions::translateToWstring(nonAscii, 2, locale, w, 2); });
        int u16 = errorOf([&] { TypeConversions::translateToUstring(nonAscii, 2, locale, u, 2); });
        int empty = errorOf([&] { TypeConversions::translateToWstring(nonAscii, 0, locale, w, 2); });
        int decodedW = errorOf([&] {
            TypeConversions::toString(reinterpret_cast<const unsigned char*>(nonAscii), 2, locale, &pw);
            // Reached only when toString returned, and pw then points to its new buffer. After an
            // exception this line is skipped, so the local array is never passed to delete[].
            delete[] pw;
        });
        int decodedU = errorOf([&] {
            TypeConversions::toString(reinterpret_cast<const unsigned char*>(nonAscii), 2, locale, &pu);
            delete[] pu;
        });
        int narrow = errorOf([&] { TypeConversions::narrowToBytes(L"a", 1, locale, narrowed); });
        int expected = supported(locale) ? 0 : ERROR_SUPPORT_FEATURE;
        EXPECT_EQ(wide, expected) << "set " << l;
        EXPECT_EQ(u16, expected) << "set " << l;
        EXPECT_EQ(empty, expected) << "set " << l;
        EXPECT_EQ(decodedW, expected) << "set " << l;
        EXPECT_EQ(decodedU, expected) << "set " << l;
        EXPECT_EQ(narrow, expected) << "set " << l;
        // After a success both pointers refer to freed memory, so they are looked at only when an
        // error was expected.
        if (expected != 0) {
            EXPECT_EQ(pw, nullptr) << "set " << l;
            EXPECT_EQ(pu, nullptr) << "set " << l;
        }
    }
}

// None of these three sets has a usable locale row, yet toString accepts plain ASCII and empty
// text for them. This differs from the translate functions, which raise an error for such a set
// whatever the text.
TEST(Charset, SevenBitTextNeedsNoTable) {
    for (VORNLocale l : {LOCALE_UTF8, LOCALE_ISO8859_3, LOCALE_CP1252}) {
        EXPECT_EQ(decodeWide("plain", l), L"plain");
        EXPECT_EQ(decodeU16("plain", l), u"plain");
        EXPECT_EQ(decodeWide("", l), L"");
    }
    // An arbitrary non-null value that is never dereferenced. A null source must give length 0 and
    // reset the pointer, even though the call claims three bytes.
    const wchar_t* w = reinterpret_cast<const wchar_t*>(1);
    EXPECT_EQ(TypeConversions::toString(nullptr, 3, LOCALE_UNICODE, &w), 0u);
    EXPECT_EQ(w, nullptr);
}

// The translate functions need room for the characters alone and leave the buffer as it was when
// it is too small. The widen functions also write a terminator: five characters are refused with a
// capacity of 5 and fit in 6.
TEST(Charset, SmallBuffersAreRefusedUntouched) {
    wchar_t w[3] = {L'#', L'#', L'#'};
    char16_t u[3] = {u'#', u'#', u'#'};
    EXPECT_FALSE(TypeConversions::translateToWstring("abcd", 4, LOCALE_UNICODE, w, 3));
    EXPECT_FALSE(TypeConversions::translateToUstring("abcd", 4, LOCALE_ISO8859_5, u, 3));
    EXPECT_EQ(std::wstring(w, 3), L"###");
    EXPECT_EQ(std::u16string(u, 3), u"###");
    EXPECT_TRUE(TypeConversions::translateToWstring("", 0, LOCALE_UNICODE, w, 0));

    wchar_t wide[6];
    char16_t unit[6];
    // The literal is split after \xE9 because c and d are hexadecimal digits and would otherwise
    // become part of the escape.
    EXPECT_EQ(TypeConversions::widenToWstring("ab\xE9" "cd", 5, wide, 5), 0);
    EXPECT_EQ(TypeConversions::widenToWstring("ab\xE9" "cd", 5, wide, 6), 5);
    EXPECT_EQ(std::wstring(wide), L"ab\u00E9cd");
    EXPECT_EQ(TypeConversions::widenToUstring("ab\xE9" "cd", 5, unit, 6), 5);
    EXPECT_EQ(std::u16string(unit), u"ab\u00E9cd");
    // The result 0 is also what a refusal returns, so the terminator checked next is what shows
    // that the empty text was written.
    EXPECT_EQ(TypeConversions::widenToUstring("", 0, unit, 1), 0);
    EXPECT_EQ(unit[0], u'\0');
}

// This overload takes no locale and copies seven-bit text only. One byte of 0x80 or above makes it
// return 0 and a null pointer, not a partial copy.
TEST(Charset, AsciiCopy) {
    const char* out = nullptr;
    EXPECT_EQ(TypeConversions::toString(reinterpret_cast<const unsigned char*>("abc"), 3, &out), 3u);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out, 3), "abc");
    delete[] out;
    EXPECT_EQ(TypeConversions::toString(reinterpret_cast<const unsigned char*>("a\x80"), 2, &out), 0u);
    EXPECT_EQ(out, nullptr);
}

// A high surrogate must be followed by a low one, so a text that ends in a high surrogate is
// invalid even after a good pair. A low surrogate without a partner is accepted.
TEST(Charset, SurrogateCheck) {
    struct Row { std::u16string text; bool valid; };
    const Row rows[] = {
        {u"", true},
        {std::u16string{0xD800, 0xDC00}, true},
        {std::u16string{0xD800, 0x0041}, false},
        {std::u16string{0x0041, 0xD800}, false},
        {std::u16string{0xDC00}, true},
        {std::u16string{0xDBFF, 0xDFFF, 0xD83D}, false},
    };
    for (const Row& r : rows) {
        // Copies unit by unit, so a surrogate pair stays two elements in the wide string and both
        // overloads judge the same sequence.
        std::wstring wide(r.text.begin(), r.text.end());
        EXPECT_EQ(isValidUnicode(r.text.data(), r.text.size()), r.valid);
        EXPECT_EQ(isValidUnicode(wide.data(), wide.size()), r.valid);
    }
}

// Despite their names, these functions map one byte to one character and do no UTF-8 encoding. A
// wider character keeps its low byte only: U+20AC becomes 0xAC.
TEST(Charset, OneBytePerCharacter) {
    std::wstring wide;
    UTF8toUC2wideString("\xE9", wide);
    EXPECT_EQ(wide, L"\u00E9");
    // Filled beforehand to show that the output is replaced and not appended to.
    std::string narrow = "stale";
    UTF16wideStringtoUTF8(L"\u20AC", narrow);
    EXPECT_EQ(narrow, "\xAC");

    // The text starts with a zero byte, so the round trip also shows that the length comes from
    // the string and not from a terminator.
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    UTF8toUC2wideString(all, wide);
    UTF16wideStringtoUTF8(wide, narrow);
    EXPECT_EQ(narrow, all);
}

// Failure is -1 because 0 is a real answer: U+0000 narrows to byte 0. U+FFFD must give -1 although
// undefined bytes decode to it, since it does not lead back to one byte. Surrogates and characters
// beyond U+FFFF have no byte in these sets.
TEST(Charset, NarrowingFindsTheByteOrSaysNo) {
    struct Row { VORNLocale locale; unsigned character; int byte; };
    const Row rows[] = {
        {LOCALE_ISO8859_5, 0x0410, 0xB0}, {LOCALE_ISO8859_5, 0x20AC, -1},   {LOCALE_ISO8859_15, 0x20AC, 0xA4},
        {LOCALE_ISO8859_1, 0x20AC, -1},   {LOCALE_ISO8859_1, 0x00E9, 0xE9}, {LOCALE_UNICODE, 0x00E9, 0xE9},
        {LOCALE_UNICODE, 0x0100, -1},     {LOCALE_CP1251, 0x20AC, 0x88},    {LOCALE_ASCII, 0x0041, 0x41},
        {LOCALE_CP1255, 0x05D0, 0xE0},    {LOCALE_ISO8859_7, 0xFFFD, -1},   {LOCALE_ISO8859_5, 0xD800, -1},
        {LOCALE_ISO8859_5, 0x1F600, -1},  {LOCALE_ISO8859_2, 0x0000, 0x00},
    };
    for (const Row& r : rows)
        EXPECT_EQ(TypeConversions::narrowCharacter(r.character, r.locale), r.byte)
            << "set " << r.locale << " U+" << std::hex << r.character;
}

TEST(Charset, NarrowingUndoesDecodingInEverySet) {
    for (int l = 0; l <= LOCALE_CP1258; ++l) {
        auto locale = static_cast<VORNLocale>(l);
        // LOCALE_UNICODE is let in by name, because it converts as Latin-1 whether or not the
        // locale table lists it.
        if (l != LOCALE_UNICODE && !supported(locale)) continue;
        for (int b = 0; b < 256; ++b) {
            char byte = static_cast<char>(b);
            char16_t c = 0;
            ASSERT_TRUE(TypeConversions::translateToUstring(&byte, 1, locale, &c, 1));
            // Undefined bytes decode to U+FFFD and cannot be recovered. Every other byte must come
            // back unchanged, which also proves that no two bytes of a set share a character.
            if (c == 0xFFFD) continue;
            EXPECT_EQ(TypeConversions::narrowCharacter(c, locale), b) << "set " << l << " byte " << b;
        }
    }
}

// The return value counts the characters written, so when it is less than the length it is also
// the index of the first one that failed. In ISO8859-5 that is 3, the euro sign, and the last two
// bytes keep their #. CP1251 has the euro at 0x88, so all five fit.
TEST(Charset, NarrowingTextStopsAtTheFirstUnrepresentable) {
    const std::wstring text = L"\u041F\u0440\u0438\u20AC\u0432";
    char out[5] = {'#', '#', '#', '#', '#'};
    EXPECT_EQ(TypeConversions::narrowToBytes(text.data(), text.size(), LOCALE_ISO8859_5, out), 3u);
    EXPECT_EQ(std::string(out, 5), "\xBF\xE0\xD8##");
    EXPECT_EQ(TypeConversions::narrowToBytes(text.data(), text.size(), LOCALE_CP1251, out), 5u);
    EXPECT_EQ(std::string(out, 5), "\xCF\xF0\xE8\x88\xE2");

    // The text is three units long: a, then a surrogate pair. Conversion stops at 1, before the
    // first half of the pair.
    const std::u16string pair = u"a\U0001F600";
    EXPECT_EQ(TypeConversions::narrowToBytes(pair.data(), pair.size(), LOCALE_UNICODE, out), 1u);
    EXPECT_EQ(TypeConversions::narrowToBytes(u"", 0, LOCALE_ISO8859_1, out), 0u);

    // notRepresentable returns the exception and leaves throwing it to the caller. The code point
    // is padded to at least four hexadecimal digits, so 0x41 appears as U+0041.
    CoreException e = TypeConversions::notRepresentable(0x20AC, LOCALE_ISO8859_5);
    EXPECT_EQ(e.code(), ERROR_DATA_ENCODING);
    EXPECT_NE(e.wwhat().find(L"Character U+20AC cannot be represented in character set ISO8859-5"), std::wstring::npos)
        << std::string(e.wwhat().begin(), e.wwhat().end());
    EXPECT_NE(TypeConversions::notRepresentable(0x41, LOCALE_UNICODE).wwhat().find(L"U+0041"), std::wstring::npos);
}
