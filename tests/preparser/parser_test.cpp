// The parser's interface to the SQL cursor.

#include <gtest/gtest.h>

#include "PreparseTestSupport.h"

using namespace karvo;
using preparser_test::describeAll;
using preparser_test::expectCoreError;
using preparser_test::valueText;

// Checks what a cursor reads from a parser: statement type, rewritten text, parameter count,
// parameter list and the separate EXEC arguments. The getters may be called before preparse() and
// then return defaults; preparse() fills them, and a run that throws leaves them as they were.
// EXEC arguments are kept out of the ordinary count and list and are reached through
// getExecParams() alone.
TEST(Parser, OptionsAreNotSupported) {
    Parser parser(L"SELECT 1", false, 0);
    expectCoreError([&] { parser.getOptionName(); }, ERROR_SUPPORT_UNIMPLEMENTED, L"getOptionName Not Supported");
    expectCoreError([&] { parser.getOptionValue(); }, ERROR_SUPPORT_UNIMPLEMENTED, L"getOptionValue Not Supported");
}

TEST(Parser, ResultsBeforePreparseAreEmpty) {
    Parser parser(L"SELECT 1", false, 0);
    // The type starts as an update even though the text is a SELECT; it is settled by preparse().
    EXPECT_EQ(parser.getStatementType(), STATEMENT_UPDATE);
    EXPECT_EQ(parser.getPreparsedSQL(), L"");
    EXPECT_EQ(parser.getParametersCount(), 0);
    EXPECT_TRUE(parser.getParameters().empty());
    EXPECT_EQ(parser.getExecParams(), nullptr);
}

TEST(Parser, PlaceholdersAndLiteralsForTheCursor) {
    Parser parser(L"SELECT * FROM t WHERE a = ? AND b = 5", false, 0);
    parser.preparse();
    EXPECT_EQ(parser.getStatementType(), STATEMENT_QUERY);
    EXPECT_EQ(parser.getParametersCount(), 2);
    auto list = parser.getParameters();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].kind, L'?');
    // An unbound placeholder carries the text "?" as its value.
    EXPECT_EQ(valueText(list[0].value), L"?");
    EXPECT_EQ(list[1].kind, L'c');
    EXPECT_EQ(valueText(list[1].value), L"5");
    // The list hands out the same Variable object that the parser's collection holds, not a copy.
    EXPECT_EQ(list[1].value, parser.parameters->get(1ul)->GetValue());
    EXPECT_EQ(parser.getExecParams(), nullptr);
}

TEST(Parser, ExecArgumentsAreHandedOutSeparately) {
    Parser parser(L"EXEC @rc = p @b, @a = 1", false, 0);
    parser.preparse();
    EXPECT_EQ(parser.getStatementType(), STATEMENT_CALL_RETURN);
    EXPECT_EQ(parser.getPreparsedSQL(), L"p");
    // The parser's own collection has three entries here, but the caller is told of none.
    EXPECT_EQ(parser.getParametersCount(), 0);
    EXPECT_TRUE(parser.getParameters().empty());
    auto exec = parser.getExecParams();
    ASSERT_NE(exec, nullptr);
    // Index 0 is the return value for @rc. The argument @b is in-out under the name b, and @a = 1
    // is a constant named a, both in the order written.
    EXPECT_EQ(describeAll(exec.get()), (std::vector<std::wstring>{L"c/0/null", L"c/2/null/name=b", L"c/5/1/name=a"}));
    EXPECT_EQ(exec->get(std::wstring(L"A")), exec->get(2ul));
    // Unlike getParameters(), this collection has value objects of its own.
    EXPECT_NE(exec->get(2ul)->GetValue(), parser.parameters->get(2ul)->GetValue());
}

TEST(Parser, TwoExecArgumentsLeaveNothingForTheCaller) {
    Parser parser(L"EXEC Sample.Proc 5, 'abc' WITH RECOMPILE", false, 0);
    parser.preparse();
    EXPECT_EQ(parser.getParametersCount(), 0);
    EXPECT_TRUE(parser.getParameters().empty());
    auto exec = parser.getExecParams();
    ASSERT_NE(exec, nullptr);
    // With no return variable there is no leading entry, and WITH RECOMPILE adds none.
    EXPECT_EQ(describeAll(exec.get()), (std::vector<std::wstring>{L"c/5/5", L"c/5/abc"}));
}

TEST(Parser, FailedPreparseKeepsNoResult) {
    Parser parser(L"SELECT * FROM t WHERE a = 'open", false, 0);
    EXPECT_THROW(parser.preparse(), CoreException);
    EXPECT_EQ(parser.getPreparsedSQL(), L"");
}

TEST(Parser, FailedPreparseKeepsTheEarlierResult) {
    Parser parser(L"SELECT * FROM t WHERE a = 1 AND b = ?", false, 0);
    parser.preparse();
    // Kept as a copy, so it can be compared after the second run.
    std::wstring text = parser.getPreparsedSQL();
    // The second run finds the first run's parameters bound: the literal is inserted
    // again and the placeholder is one short, which is refused.
    EXPECT_THROW(parser.preparse(), CoreException);
    // Text and type are replaced only by a run that succeeds.
    EXPECT_EQ(parser.getPreparsedSQL(), text);
    EXPECT_EQ(parser.getStatementType(), STATEMENT_QUERY);
}
