/*
 * Runs a Scanner over short wide texts and checks what each read returns, which character it stops
 * on and which flags it leaves. A Scanner carries its position, the start of the current lexeme
 * and the results numberValid and delimited from call to call, so the table loops build a new one
 * for each text. Some calls rely on an earlier step: Comment follows a skip over the opening mark,
 * and checkForNotPredicates follows Identifier.
 */
#include <gtest/gtest.h>

#include "Scanner.h"

using namespace karvo;

namespace {

struct LexCase {
    const wchar_t* text;
    const wchar_t* lexeme;
    wchar_t after;  // the current character afterwards (0 at the end)
    bool valid;
};

} // namespace

TEST(Scanner, ClassesOfCharacters) {
    Scanner s;
    EXPECT_EQ(s.Classify(L'a'), PARSE_LETTER);
    EXPECT_EQ(s.Classify(L'Z'), PARSE_LETTER);
    EXPECT_EQ(s.Classify(L'\x00e9'), PARSE_LETTER);
    // The value lies above 0xFFFF and so needs a 32-bit wchar_t; with 16 bits the cast would cut
    // it to 0xF600 and test another character.
    EXPECT_EQ(s.Classify(static_cast<wchar_t>(0x1F600)), PARSE_LETTER);
    EXPECT_EQ(s.Classify(L'7'), PARSE_DIGIT);
    EXPECT_EQ(s.Classify(L'\t'), PARSE_TAB);
    EXPECT_EQ(s.Classify(L'\n'), PARSE_LINE_FEED);
    EXPECT_EQ(s.Classify(L'\r'), PARSE_CARRIAGE_RETURN);
    EXPECT_EQ(s.Classify(L'\x0b'), PARSE_OTHER);
    EXPECT_EQ(s.Classify(L'\x7f'), PARSE_OTHER);
    EXPECT_EQ(s.Classify(L'@'), PARSE_AT);
    EXPECT_EQ(s.Classify(L'\''), PARSE_QUOTE);
    EXPECT_EQ(s.Classify(L'"'), PARSE_DOUBLE_QUOTE);
    EXPECT_EQ(s.Classify(L'\\'), PARSE_BACKSLASH);
    EXPECT_EQ(s.Classify(L'|'), PARSE_BAR);
    EXPECT_EQ(s.Classify(L'`'), PARSE_BACKQUOTE);
    EXPECT_EQ(s.Classify(L'~'), PARSE_TILDE);
    EXPECT_EQ(s.Classify(L'}'), PARSE_CLOSE_BRACE);
}

TEST(Scanner, EmptyTextStandsAtTheEnd) {
    Scanner s(L"");
    EXPECT_EQ(s.CurrentTokenGet(), PARSE_END);
    EXPECT_EQ(s.CurrentChar(), 0);
    EXPECT_EQ(s.EndLexeme(), L"");
    EXPECT_EQ(s.NextToken(), PARSE_END);
    EXPECT_EQ(s.PeekNextToken(), PARSE_END);
    EXPECT_EQ(s.PeekNextChar(), 0);
}

TEST(Scanner, StepsPeeksAndStaysAtTheEnd) {
    Scanner s(L"ab");
    EXPECT_EQ(s.CurrentChar(), L'a');
    EXPECT_EQ(s.PeekNextChar(), L'b');
    EXPECT_EQ(s.PeekNextNextToken(), PARSE_END);
    EXPECT_EQ(s.PeekNextNextChar(), 0);
    s.Skip(5);
    EXPECT_EQ(s.CurrentTokenGet(), PARSE_END);
    EXPECT_EQ(s.CurrentChar(), 0);
    s.NextToken();
    EXPECT_EQ(s.CurrentTokenGet(), PARSE_END);
}

TEST(Scanner, NumbersAndTheirValidity) {
    // An exponent mark belongs to the lexeme even when no digit follows it. So 2Ex returns 2E,
    // stops on x and leaves numberValid false, while 12abc ends before a and is valid as 12.
    const LexCase cases[] = {
        {L"12.5e+3x", L"12.5e+3", L'x', true},
        {L"12abc", L"12", L'a', true},
        {L"-5 ", L"-5", L' ', true},
        {L".5,", L".5", L',', true},
        {L"1E-7)", L"1E-7", L')', true},
        {L"1e", L"1e", 0, false},
        {L"1e+", L"1e+", 0, false},
        {L"2Ex", L"2E", L'x', false},
    };
    for (auto const& c : cases) {
        Scanner s(c.text);
        EXPECT_EQ(s.Number(), c.lexeme) << "text " << testing::PrintToString(std::wstring(c.text));
        EXPECT_EQ(s.CurrentChar(), c.after);
        EXPECT_EQ(s.numberValid, c.valid);
    }
}

TEST(Scanner, HexTakesEveryLetterAndDigit) {
    const LexCase cases[] = {
        {L"0x1F,", L"0x1F", L',', true},
        {L"0XZZ9 ", L"0XZZ9", L' ', true},
        {L"0x", L"0x", 0, true},
    };
    for (auto const& c : cases) {
        Scanner s(c.text);
        EXPECT_EQ(s.Hex(), c.lexeme);
        EXPECT_EQ(s.CurrentChar(), c.after);
        EXPECT_EQ(s.numberValid, c.valid);
    }
    // Without the 0x prefix Hex reports the failure through numberValid, although 0x with nothing
    // after it passes.
    Scanner s(L"12");
    s.Hex();
    EXPECT_FALSE(s.numberValid);
}

TEST(Scanner, QuotedTextsAndDelimitedFlag) {
    // The flag becomes 1 when the quotes are double, the switch is on and something stands between
    // them. A doubled quote is part of the text, so the last two characters of 'ends'' close
    // nothing and the read runs to the end.
    struct Case {
        const wchar_t* text;
        bool delimitedIdentifiers;
        const wchar_t* lexeme;
        int delimited;
    } const cases[] = {
        {L"'it''s' x", true, L"'it''s'", 0},
        {L"\"name\" x", true, L"\"name\"", 1},
        {L"\"name\" x", false, L"\"name\"", 0},
        {L"\"\" x", true, L"\"\"", 0},
        {L"'' x", true, L"''", 0},
        {L"\"a'b\"", true, L"\"a'b\"", 1},
        {L"'open", false, L"'open", 0},
        {L"'ends''", false, L"'ends''", 0},
    };
    for (auto const& c : cases) {
        Scanner s(c.text);
        EXPECT_EQ(s.String(c.delimitedIdentifiers), c.lexeme);
        EXPECT_EQ(s.delimited, c.delimited) << testing::PrintToString(std::wstring(c.text));
    }
}

TEST(Scanner, BracketsBecomeADelimitedName) {
    Scanner s(L"[my name] x");
    EXPECT_EQ(s.ParseBrackets(false), L"\"my name\"");
    EXPECT_EQ(s.delimited, 1);
    EXPECT_EQ(s.CurrentChar(), L' ');
    // With no closing bracket the read takes the rest of the text and still adds the closing
    // quote.
    Scanner open(L"[abc");
    EXPECT_EQ(open.ParseBrackets(true), L"\"abc\"");
    EXPECT_EQ(open.CurrentTokenGet(), PARSE_END);
}

TEST(Scanner, IdentifiersVariablesAndKeywords) {
    // The three reads differ in where they stop. On x_1@y Identifier takes everything, Variable
    // stops at @ with x_1, and Keyword stops at the underscore with x. A read that cannot start on
    // the first character returns an empty lexeme.
    struct Case {
        const wchar_t* text;
        const wchar_t* identifier;
        const wchar_t* variable;
        const wchar_t* keyword;
    } const cases[] = {
        {L"%ID x", L"%ID", L"", L""},
        {L"a%b", L"a", L"a", L"a"},
        {L"ab&c$d", L"ab&c$d", L"ab", L"ab"},
        {L"na\x00efve x", L"na\x00efve", L"na\x00efve", L"na\x00efve"},
        {L"x_1@y", L"x_1@y", L"x_1", L"x"},
        {L"_a", L"_a", L"", L""},
        {L"1a", L"", L"", L""},
    };
    for (auto const& c : cases) {
        // Each read moves its scanner, so three separate ones are needed to start at the same
        // character.
        Scanner a(c.text), b(c.text), k(c.text);
        EXPECT_EQ(a.Identifier(), c.identifier);
        EXPECT_EQ(b.Variable(), c.variable);
        EXPECT_EQ(k.Keyword(), c.keyword);
    }
}

TEST(Scanner, NotTakesOneGluedCharacter) {
    Scanner glued(L"NOT=5");
    // Identifier has to run first, because checkForNotPredicates extends the word it has just
    // read.
    glued.Identifier();
    EXPECT_EQ(glued.checkForNotPredicates(), L"NOT=");
    Scanner spaced(L"NOT =5");
    spaced.Identifier();
    EXPECT_EQ(spaced.checkForNotPredicates(), L"NOT");
    Scanner two(L"not<>1");
    two.Identifier();
    EXPECT_EQ(two.checkForNotPredicates(), L"not<");
}

TEST(Scanner, CommentsEndAtTheirClosingMark) {
    Scanner s(L"/* x */y");
    // Comment starts inside the comment, so the opening mark is stepped over here; it then moves
    // past the closing mark or returns false at the end.
    s.Skip(2);
    EXPECT_TRUE(s.Comment());
    EXPECT_EQ(s.CurrentChar(), L'y');
    Scanner open(L"/* x");
    open.Skip(2);
    EXPECT_FALSE(open.Comment());
    EXPECT_EQ(open.CurrentTokenGet(), PARSE_END);
}

TEST(Scanner, WhitespaceAndLineEnds) {
    Scanner s(L" \t\r\n x -- rest\r\nnext");
    s.SkipWhitespace();
    EXPECT_EQ(s.CurrentChar(), L'x');
    s.Skip(2);
    s.SkipToEndOfLine();
    EXPECT_EQ(s.CurrentChar(), L'\r');
    EXPECT_TRUE(s.IsNewLine(PARSE_LINE_BREAK));
    EXPECT_TRUE(s.IsWhitespace(PARSE_LINE_BREAK));
    EXPECT_FALSE(s.IsWhitespace(PARSE_OTHER));
}

TEST(Scanner, CheckPointsRestorePositionAndLexeme) {
    Scanner s(L"abc def");
    CheckPoint start = s.CreateCheckPoint();
    EXPECT_EQ(s.Keyword(), L"abc");
    s.RestoreCheckPoint(start);
    EXPECT_EQ(s.CurrentChar(), L'a');
    s.Skip(4);
    // The lexeme start is set before the checkpoint so that mid records it. Restoring returns to
    // position 4, and three steps from there give def.
    s.BeginLexeme();
    CheckPoint mid = s.CreateCheckPoint();
    s.Skip(10);
    s.RestoreCheckPoint(mid);
    EXPECT_EQ(s.CurrentChar(), L'd');
    s.Skip(3);
    EXPECT_EQ(s.EndLexeme(), L"def");

    // A checkpoint from outside the text lands on its first character or its end.
    s.RestoreCheckPoint(CheckPoint{-5, 0});
    EXPECT_EQ(s.CurrentChar(), L'a');
    s.RestoreCheckPoint(CheckPoint{99, 0});
    EXPECT_EQ(s.CurrentTokenGet(), PARSE_END);
    Scanner empty(L"");
    empty.RestoreCheckPoint(CheckPoint{3, 0});
    EXPECT_EQ(empty.CurrentTokenGet(), PARSE_END);
    EXPECT_EQ(empty.CurrentChar(), 0);
}
