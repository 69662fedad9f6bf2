// The shared text helpers: UTF-8 of code points, UTF-16 lengths, 7-bit and surrogate checks.

#include <gtest/gtest.h>

#include <string>

#include "UnicodeText.h"

using namespace karvo;

// The rows sit on both sides of each change in length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF and
// 0x10000.
TEST(UnicodeText, Utf8OfCodePointsAtTheBoundariesOfEachLength) {
    struct Row {
        uint32_t c;
        const char* bytes;
    } rows[] = {
        {0x00, "\x00"},          {0x41, "A"},                 {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},      {0xE9, "\xC3\xA9"},          {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"}, {0x20AC, "\xE2\x82\xAC"},    {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"}, {0x1F600, "\xF0\x9F\x98\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const Row& r : rows) {
        // The bytes of the first row read as an empty C string, so its expected text is built by
        // count instead: one zero byte.
        std::string expected = r.c == 0 ? std::string(1, '\0') : std::string(r.bytes);
        // Four bytes hold the longest form and leave no room for a terminator; the returned end is
        // what bounds the result.
        char out[4];
        char* end = putUtf8(out, r.c);
        EXPECT_EQ(std::string(out, end), expected) << r.c;
        EXPECT_EQ(utf8Length(r.c), expected.size()) << r.c;
    }
}

TEST(UnicodeText, Utf16LengthsCountPairsAboveTheBasicPlane) {
    EXPECT_EQ(utf16Length(L"", 0), 0u);
    EXPECT_EQ(utf16Length(L"abc", 3), 3u);
    // 0xFFFF is the last value that takes one unit and 0x10000 the first that takes two, so the
    // five characters count 1 + 1 + 2 + 2 + 1 = 7.
    const wchar_t mixed[] = {L'a', static_cast<wchar_t>(0xFFFF), static_cast<wchar_t>(0x10000),
                             static_cast<wchar_t>(0x1F600), L'z'};
    EXPECT_EQ(utf16Length(mixed, 5), 7u);
}

TEST(UnicodeText, SevenBitAndSurrogateChecksOverEveryPosition) {
    // A byte of 0x80 at each position, around the eight-byte steps of the check.
    for (size_t n = 0; n < 20; ++n) {
        std::string text(n, 'a');
        EXPECT_TRUE(isSevenBit(text.data(), n)) << n;
        for (size_t i = 0; i < n; ++i) {
            std::string high = text;
            high[i] = static_cast<char>(0x80);
            EXPECT_FALSE(isSevenBit(high.data(), n)) << n << " at " << i;
        }
        // U+041F is above 7 bits but below the surrogates, so only the unit planted further down
        // can change the answer.
        std::u16string units(n, u'\u041F');
        EXPECT_FALSE(hasSurrogates(units.data(), n)) << n;
        // First and last unit of the high half, then of the low half.
        for (char16_t s : {u'\xD800', u'\xDBFF', u'\xDC00', u'\xDFFF'}) {
            for (size_t i = 0; i < n; ++i) {
                std::u16string withSurrogate = units;
                withSurrogate[i] = s;
                EXPECT_TRUE(hasSurrogates(withSurrogate.data(), n)) << n << " at " << i;
            }
        }
    }
    const char16_t edges[] = {u'\xD7FF', u'\xE000', u'\xFFFF'};
    EXPECT_FALSE(hasSurrogates(edges, 3));
}
