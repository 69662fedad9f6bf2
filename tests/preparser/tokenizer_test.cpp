/*
 * Feeds SQL texts to PreParser::Tokenize and compares the complete token list with an expected
 * string, so a wrong kind, text, order or number of tokens shows up. The helper tokenize flattens
 * the linked list into that string, using a new PreParser for each text. Other cases look at the
 * upper forms and at the errors that Tokenize throws.
 */
#include <gtest/gtest.h>

#include "PreParser.h"
#include "PreparseTestSupport.h"

using namespace karvo;
using preparser_test::ErrorCase;
using preparser_test::expectCoreError;

namespace {

// Each token as its kind number, a colon and its text, separated by blanks.
std::wstring tokenize(std::wstring const& sql, bool delimited = false) {
    PreParser p(delimited, 0);
    p.Tokenize(sql);
    std::wstring all;
    for (TokenListNode* n = p.TokensGet()->First(); n != nullptr; n = n->Next()) {
        if (!all.empty()) all += L' ';
        all += std::to_wstring(n->GetValue()->TokenTypeGet()) + L":" + n->GetValue()->text;
    }
    return all;
}

struct Case {
    const wchar_t* sql;
    const wchar_t* tokens;
};

} // namespace

// Kind numbers: 0 literal, 1 identifier, 2 operator, 3 other, 5 parameter, 6 escape,
// 7 "(", 8 ")", 9 ",", 10 NULL, 11 NOT, 12 IS, 14 data type, 15 @name, 16 hex,
// 17 collation, 19 :name.
TEST(Tokenizer, KindsAndTexts) {
    // A sign joins the number after an operator, an opening parenthesis or a comma, but stands
    // alone after a name or at the very start: a - -5 gives the operator - and then the literal
    // -5, while -5 by itself gives two tokens. Line comments vanish, whereas block comments stay
    // as tokens of kind 3. After a brace, lower-case d and ts are escapes, but D is an identifier.
    // A lone @ or : becomes the parameter ?.
    const Case cases[] = {
        {L"", L""},
        {L"  \t\r\n ", L""},
        {L"select Name from T", L"1:SELECT 1:Name 1:FROM 1:T"},
        {L"a-5", L"1:a 2:- 0:5"},
        {L"a=-5", L"1:a 2:= 0:-5"},
        {L"f(-5, +.5)", L"1:f 7:( 0:-5 9:, 0:+.5 8:)"},
        {L"-5", L"2:- 0:5"},
        {L"a - -5", L"1:a 2:- 0:-5"},
        {L"x -- note\n= 1", L"1:x 2:= 0:1"},
        {L"x -- note", L"1:x"},
        {L"x /* note */ = 1", L"1:x 3:/* note */ 2:= 0:1"},
        {L"1e5 1.5E-3 .5 1x", L"0:1e5 0:1.5E-3 0:.5 0:1 1:x"},
        {L"0x1F 0XAbC 0xZZ 0 01", L"16:0x1F 16:0XAbC 16:0xZZ 0:0 0:01"},
        {L"@p1 :name @ : ?", L"15:@p1 19::name 5:? 5:? 5:?"},
        {L"'it''s' \"name\" \"\" ''", L"0:'it''s' 0:\"name\" 0:\"\" 0:''"},
        {L"NOT=1 not<2 NOT =3 NOT[x", L"11:NOT= 0:1 11:not< 0:2 11:NOT 2:= 0:3 11:NOT[ 1:x"},
        {L"NOTNULL _ is null", L"1:NOTNULL 11:_ 12:IS 10:NULL"},
        {L"varchar(10) %sqlupper %STRING", L"14:VARCHAR 7:( 0:10 8:) 17:%SQLUPPER 17:%STRING"},
        {L"{d '2020-01-02'}", L"3:{ 6:d 0:'2020-01-02' 3:}"},
        {L"{ ts '2020-01-02 10:00:00'}", L"3:{ 6:ts 0:'2020-01-02 10:00:00' 3:}"},
        {L"{D '2020-01-02'}", L"3:{ 1:D 0:'2020-01-02' 3:}"},
        {L"{fn x}", L"3:{ 1:fn 1:x 3:}"},
        {L"[a]", L"3:[ 1:a 3:]"},
        {L"a||b|c->d", L"1:a 2:|| 1:b 3:| 1:c 2:-> 1:d"},
        {L"a*=b=*c<=d<>e>=f!=g<h>i!j*k/l", L"1:a 2:*= 1:b 2:=* 1:c 2:<= 1:d 2:<> 1:e 2:>= 1:f 2:!= 1:g 2:< 1:h 2:> 1:i 2:! 1:j 2:* 1:k 2:/ 1:l"},
        {L"a.b;c^d\\e~g`h & i", L"1:a 3:. 1:b 3:; 1:c 3:^ 1:d 3:\\ 1:e 3:~ 1:g 3:` 1:h 3:& 1:i"},
        {L"%ID #tmp $v _x a@b a&b", L"1:%ID 1:#tmp 1:$v 1:_x 1:a@b 1:a&b"},
        {L"caf\x00e9 = 1", L"1:caf\x00e9 2:= 0:1"},
        {L"a\x0b b", L"1:a 3:\x0b 1:b"},
    };
    for (auto const& c : cases) EXPECT_EQ(tokenize(c.sql), c.tokens) << testing::PrintToString(std::wstring(c.sql));
}

TEST(Tokenizer, DoubleQuotedTextsAreNamesWhenDelimitedIdentifiersAreOn) {
    // The switch changes only the filled double quotes here; the empty pair stays a literal in
    // both modes.
    EXPECT_EQ(tokenize(L"\"name\" 'x' \"\"", true), L"1:\"name\" 0:'x' 0:\"\"");
    EXPECT_EQ(tokenize(L"\"name\" 'x' \"\"", false), L"0:\"name\" 0:'x' 0:\"\"");
}

TEST(Tokenizer, UpperFormsForComparisons) {
    PreParser p(false, 0);
    // Capitals reach names, the NOT form and even comment text, but the quoted literal keeps its
    // case, since changing it would change its value.
    p.Tokenize(L"Name not< 'abc' /* Hint */");
    TokenList const* list = p.TokensGet();
    EXPECT_EQ(list->GetToken(0)->upper, L"NAME");
    EXPECT_EQ(list->GetToken(1)->upper, L"NOT<");
    EXPECT_EQ(list->GetToken(2)->upper, L"'abc'");
    EXPECT_EQ(list->GetToken(3)->upper, L"/* HINT */");
}

TEST(Tokenizer, UnterminatedTextRunsToTheEndWithoutFailing) {
    EXPECT_EQ(tokenize(L"a = 'open and more"), L"1:a 2:= 0:'open and more");
    // The doubled quote counts as content, so this text is still open when the input ends.
    EXPECT_EQ(tokenize(L"a = 'x''"), L"1:a 2:= 0:'x''");
}

TEST(Tokenizer, Errors) {
    const ErrorCase cases[] = {
        {L"/* open", ERROR_SQL_STATEMENT, L"Unexpected End-Of-Statement"},
        {L"a /* open *", ERROR_SQL_STATEMENT, L"Unexpected End-Of-Statement"},
        {L"1e", ERROR_DATA_INVALID_NUMBER, L"Invalid Numeric Constant"},
        {L"1e+", ERROR_DATA_INVALID_NUMBER, L"Invalid Numeric Constant"},
        {L"2Ex", ERROR_DATA_INVALID_NUMBER, L"Invalid Numeric Constant"},
        {L"a = -1e", ERROR_DATA_INVALID_NUMBER, L"Invalid Numeric Constant"},
        {L"@1", ERROR_PARAMETER, L"Parameter Name error, First value cannot be a digit: 1"},
        {L"x = :2", ERROR_PARAMETER, L"Parameter Name error, First value cannot be a digit: 2"},
    };
    for (auto const& c : cases) {
        PreParser p(false, 0);
        // The parser is built outside the lambda, so an error from its constructor cannot pass for
        // one from Tokenize.
        expectCoreError([&] { p.Tokenize(c.sql); }, c.code, c.details);
    }
}
