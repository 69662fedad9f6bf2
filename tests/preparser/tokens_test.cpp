/*
 * Checks the token structures beneath the parser: how a Token fills text and upper, how TokenList
 * keeps its nodes linked, how LinkedListEnumerator walks them, and what the static word tables of
 * PreParser hold. The list tests build tokens with word and read the list back through texts and
 * backwards. Comparing both directions reveals a link that was updated on one side only.
 */
#include <gtest/gtest.h>

#include "PreParser.h"
#include "PreparseTestSupport.h"
#include "Token.h"

using namespace karvo;
using preparser_test::expectCoreError;

namespace {

std::unique_ptr<Token> word(wchar_t const* text) { return std::make_unique<Token>(Token::TOKEN_IDENTIFIER, text); }

std::wstring texts(TokenList const& list) {
    std::wstring all;
    for (TokenListNode* n = list.First(); n != nullptr; n = n->Next()) all += n->GetValue()->text;
    return all;
}

std::wstring backwards(TokenList const& list) {
    std::wstring all;
    for (TokenListNode* n = list.Last(); n != nullptr; n = n->Previous()) all += n->GetValue()->text;
    return all;
}

} // namespace

TEST(Token, ReservedWordsAreWrittenBackInCapitals) {
    // The third argument becomes the upper form. For a reserved word it also replaces the text, so
    // select turns into SELECT, while name keeps its spelling and gets NAME only in upper.
    Token reserved(Token::TOKEN_IDENTIFIER, L"select", L"SELECT");
    EXPECT_EQ(reserved.text, L"SELECT");
    Token plain(Token::TOKEN_IDENTIFIER, L"name", L"NAME");
    EXPECT_EQ(plain.text, L"name");
    EXPECT_EQ(plain.upper, L"NAME");
    Token literal(Token::TOKEN_LITERAL, L"'abc'");
    EXPECT_EQ(literal.upper, L"'abc'");
    Token blank;
    EXPECT_EQ(blank.TokenTypeGet(), Token::TOKEN_OTHER);
    EXPECT_FALSE(blank.replaced);
    EXPECT_EQ(blank.typeCode, 0);
}

TEST(Token, UpperComparisons) {
    Token t(Token::TOKEN_IDENTIFIER, L"select", L"SELECT");
    EXPECT_TRUE(t.UpperEquals(L"SELECT"));
    EXPECT_FALSE(t.UpperEquals(L"SEL"));
    EXPECT_FALSE(t.UpperEquals(L"select"));
    EXPECT_TRUE(t.UpperContains(L"LEC"));
    EXPECT_TRUE(t.UpperContains(L""));
    EXPECT_FALSE(t.UpperContains(L"X"));
}

TEST(TokenList, IndexedAccessAndItsErrors) {
    TokenList list;
    expectCoreError([&] { list.GetToken(0); }, ERROR_INTERNAL, L"index 0 ArgumentOutOfRange_Index");
    list.Append(word(L"a"));
    list.Append(word(L"b"));
    list.Append(word(L"c"));
    EXPECT_EQ(list.GetToken(0)->text, L"a");
    EXPECT_EQ(list.GetToken(2)->text, L"c");
    // A negative index does not throw but yields the first token; with three tokens, index 3 is
    // the first one past the end and does throw.
    EXPECT_EQ(list.GetToken(-1)->text, L"a");
    expectCoreError([&] { list.GetToken(3); }, ERROR_INTERNAL, L"index 3 ArgumentOutOfRange_Index");
    list.SetToken(1, word(L"B"));
    EXPECT_EQ(texts(list), L"aBc");
    expectCoreError([&] { list.SetToken(7, word(L"x")); }, ERROR_INTERNAL, L"index 7 ArgumentOutOfRange_Index");
    EXPECT_EQ(texts(list), L"aBc");
}

TEST(TokenList, InsertAndRemoveKeepBothDirectionsLinked) {
    TokenList list;
    // The returned nodes serve as anchors for later inserts, so they must stay valid while the
    // list grows. From b the steps give ab, abd, abcd, _abcd and _abcde, which covers inserts at
    // the head, in the middle and at the tail.
    TokenListNode* b = list.Append(word(L"b"));
    list.InsertBefore(b, word(L"a"));
    TokenListNode* d = list.InsertAfter(b, word(L"d"));
    list.InsertBefore(d, word(L"c"));
    list.Prepend(word(L"_"));
    list.InsertAfter(list.Last(), word(L"e"));
    EXPECT_EQ(texts(list), L"_abcde");
    EXPECT_EQ(backwards(list), L"edcba_");
    EXPECT_EQ(list.Count(), 6);

    // One node goes from the middle, then one from each end, so both First and Last have to move
    // as well as the inner links.
    list.Remove(b);
    list.Remove(list.First());
    list.Remove(list.Last());
    EXPECT_EQ(texts(list), L"acd");
    EXPECT_EQ(backwards(list), L"dca");
    EXPECT_EQ(list.Count(), 3);

    expectCoreError([&] { list.Remove(nullptr); }, ERROR_INTERNAL, L"Attempt to remove null node, TokenListNode");
    TokenList empty;
    // This node belongs to no list; the empty list must refuse it and keep its count at 0.
    TokenListNode stray(word(L"x"));
    expectCoreError([&] { empty.Remove(&stray); }, ERROR_INTERNAL, L"Attempt to remove node from empty list, TokenListNode");
    EXPECT_EQ(empty.Count(), 0);

    TokenList single;
    TokenListNode* only = single.Append(word(L"x"));
    single.Remove(only);
    EXPECT_EQ(single.Count(), 0);
    EXPECT_EQ(single.First(), nullptr);
    EXPECT_EQ(single.Last(), nullptr);
}

TEST(TokenList, EnumeratorWalksBothWaysAndStaysFinished) {
    TokenList list;
    list.Append(word(L"a"));
    list.Append(word(L"b"));
    LinkedListEnumerator forward = list.GetEnumerator();
    std::wstring seen;
    while (forward.MoveNext()) seen += forward.Current()->text;
    EXPECT_EQ(seen, L"ab");
    // Once a walk has run out, turning round does not revive it. After Reset either direction can
    // start, and MovePrevious then begins at the last token.
    EXPECT_FALSE(forward.MovePrevious());
    forward.Reset();
    seen.clear();
    while (forward.MovePrevious()) seen += forward.Current()->text;
    EXPECT_EQ(seen, L"ba");
    EXPECT_EQ(forward.Count(), 2);

    TokenList empty;
    LinkedListEnumerator none = empty.GetEnumerator();
    EXPECT_FALSE(none.MoveNext());
    EXPECT_FALSE(none.MovePrevious());
    EXPECT_FALSE(none.MoveNext());
}

TEST(PreParserTables, HaveTheirSizes) {
    EXPECT_EQ(PreParser::s_KeywordTable.size(), 33u);
    EXPECT_EQ(PreParser::s_StatementTable.size(), 18u);
    EXPECT_EQ(PreParser::s_ParsedStatements.size(), 5u);
    EXPECT_EQ(PreParser::s_TransactionStatements.size(), 6u);
    EXPECT_EQ(PreParser::s_ReservedKeywords.size(), 278u);
    // The comparison is exact, so the leading blank and the order of the words count too.
    EXPECT_EQ(PreParser::s_replaceparm, L" SELECT TOP WHERE ON AND OR NOT BETWEEN %STARTSWITH LIKE CASE WHEN ELSE THEN");
}

TEST(PreParserTables, SampleEntries) {
    EXPECT_EQ(PreParser::s_KeywordTable.at(L"_"), Token::TOKEN_NOT);
    EXPECT_EQ(PreParser::s_KeywordTable.at(L"VARCHAR2"), Token::TOKEN_DATATYPE);
    EXPECT_EQ(PreParser::s_KeywordTable.at(L"%TRUNCATE"), Token::TOKEN_COLLATION);
    // The two tables spell this word differently: the keyword table has it without the percent
    // sign, the reserved words only with it.
    EXPECT_EQ(PreParser::s_KeywordTable.at(L"STARTSWITH"), Token::TOKEN_OPERATOR);
    EXPECT_EQ(PreParser::s_KeywordTable.count(L"%STARTSWITH"), 0u);
    EXPECT_EQ(PreParser::s_KeywordTable.count(L"NOTNULL"), 0u);
    EXPECT_EQ(PreParser::s_StatementTable.at(L"%CHECKPRIV"), STATEMENT_DDL);
    EXPECT_EQ(PreParser::s_StatementTable.at(L"EXPLAIN"), STATEMENT_CALL_RETURN);
    EXPECT_EQ(PreParser::s_StatementTable.at(L"USE"), STATEMENT_USE);
    EXPECT_EQ(PreParser::s_ParsedStatements.at(L"WITH"), STATEMENT_WITH);
    EXPECT_EQ(PreParser::s_ReservedKeywords.count(L"%CHECKPRIV"), 1u);
    EXPECT_EQ(PreParser::s_ReservedKeywords.count(L"%STARTSWITH"), 1u);
    EXPECT_EQ(PreParser::s_ReservedKeywords.count(L"STARTSWITH"), 0u);
    // The reserved words are kept in sorted order, and the percent sign sorts before the letters,
    // so a word starting with it comes first.
    EXPECT_EQ(*PreParser::s_ReservedKeywords.begin(), L"%AFTERHAVING");
    EXPECT_EQ(*PreParser::s_ReservedKeywords.rbegin(), L"WRITE");
}
