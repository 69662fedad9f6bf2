// Procedure calls: CALL, the escaped "{? = call ...}" form and EXEC.

#include <gtest/gtest.h>

#include "PreparseTestSupport.h"

using namespace karvo;
using preparser_test::check;
using preparser_test::describeAll;
using preparser_test::expectCoreError;

// Parameters read kind/mode/value: mode 0 unknown, 2 in-out, 5 constant, 6 default, 7 return value.
TEST(Call, ArgumentsBecomeParameters) {
    check({
        {L"{? = call Sample.Proc(?, 'x')}", L"Sample.Proc", STATEMENT_CALL_RETURN, {L"?/7/?", L"?/0/?", L"c/5/x"}},
        {L"CALL p(1, , 3)", L"p", STATEMENT_CALL, {L"c/5/1", L"d/6/none", L"c/5/3"}},
        {L"CALL p()", L"p", STATEMENT_CALL, {L"d/6/none"}},
        {L"CALL p(,)", L"p", STATEMENT_CALL, {L"d/6/none", L"d/6/none"}},
        {L"{call p}", L"p", STATEMENT_CALL, {}},
        {L"{ call a.b.c (007) }", L"a.b.c", STATEMENT_CALL, {L"c/5/7"}},
        {L"/* note */ CALL p(1)", L"p", STATEMENT_CALL, {L"c/5/1"}},
        {L"call Sample.Proc(NULL, @a, :b, 0x0F, x)", L"Sample.Proc", STATEMENT_CALL,
         {L"c/6/null", L"c/0/@a", L"?/0/?/name=b", L"c/5/0x0F/sql=-2", L"c/5/x"}},
        {L"? = CALL p(1)", L"p", STATEMENT_CALL_RETURN, {L"?/7/?", L"c/5/1"}},
        {L"{? = p(-1.5e1)}", L"p", STATEMENT_CALL_RETURN, {L"?/7/?", L"c/5/-15"}},
        {L"EXECUTE Sample.Proc", L"Sample.Proc", STATEMENT_CALL, {}},
    });
}

TEST(Call, WhatIsNotACallGoesThroughTheRewriting) {
    check({
        {L"CALL p", L"CALL p", STATEMENT_UPDATE, {}},
        {L"CALL SELECT 1", L"CALL SELECT :%qpar(1)", STATEMENT_UPDATE, {L"c/5/1"}},
        {L"? = %SQLUPPER(x)", L":%qpar(1) = %SQLUPPER ( x )", STATEMENT_UPDATE, {L"?/0/?"}},
        // An expression cannot travel as one argument: the statement goes to the server
        // as written, its literal made a parameter.
        {L"CALL p(x - 1)", L"CALL p ( x - :%qpar(1) )", STATEMENT_UPDATE, {L"c/5/1"}},
        {L"CALL p(a = 5, 2)", L"CALL p ( a = :%qpar(1) , :%qpar(2) )", STATEMENT_UPDATE, {L"c/5/5", L"c/5/2"}},
        {L"CALL p(f(1), ?)", L"CALL p ( f ( :%qpar(1) ) , :%qpar(2) )", STATEMENT_UPDATE, {L"c/5/1", L"?/0/?"}},
    });
}

TEST(Call, ReturnValueBoundByTheCallerIsNotAddedTwice) {
    PreParser p(false, 0);
    ParameterCollection c;
    c.add(new Parameter(L"?", Parameter::PARAM_RETURN_VALUE, L'?'));
    c.add(new Parameter(L"v", Parameter::PARAM_IN, L'?'));
    auto r = p.PreParse(L"{? = call p(?, 4)}", &c);
    EXPECT_EQ(r->text, L"p");
    EXPECT_EQ(r->type, STATEMENT_CALL_RETURN);
    EXPECT_EQ(describeAll(&c), (std::vector<std::wstring>{L"?/7/?", L"?/1/v", L"c/5/4"}));
}

TEST(Exec, ArgumentsBecomeExecParameters) {
    check({
        {L"EXEC Sample.Proc 5, 'abc' WITH RECOMPILE", L"Sample.Proc", STATEMENT_CALL, {L"c/5/5/exec", L"c/5/abc/exec"}},
        {L"EXEC @rc = p @b, @a = 1", L"p", STATEMENT_CALL_RETURN,
         {L"c/0/null/exec", L"c/2/null/name=b/exec", L"c/5/1/name=a/exec"}},
        {L"EXECUTE p -5", L"p", STATEMENT_CALL, {L"c/5/-5/exec"}},
        {L"EXEC p", L"p", STATEMENT_CALL, {}},
        {L"EXEC p 007, x, NULL, 1.5E3", L"p", STATEMENT_CALL,
         {L"c/5/7/exec", L"c/5/x/exec", L"c/5/NULL/exec", L"c/5/1500/exec"}},
        {L"EXEC p (?), :h", L"p", STATEMENT_CALL, {}},
        // A number that begins with a dot is an argument, not part of the name.
        {L"EXEC p .5", L"p", STATEMENT_CALL, {L"c/5/.5/exec"}},
        // Hexadecimal arguments are bytes, not numbers that lose their leading zero.
        {L"EXEC p 0x0A, @b = 0x0E", L"p", STATEMENT_CALL, {L"c/5/0x0A/exec/sql=-2", L"c/5/0x0E/name=b/exec/sql=-2"}},
    });
}

// The return value stays whatever the argument list ends with.
TEST(Exec, ReturnValueKeptWhenTheListEndsWithAnOutputVariable) {
    check({
        {L"EXEC @rc = p @a = 1, @b", L"p", STATEMENT_CALL_RETURN,
         {L"c/0/null/exec", L"c/5/1/name=a/exec", L"c/2/null/name=b/exec"}},
        {L"EXEC @rc = p", L"p", STATEMENT_CALL_RETURN, {L"c/0/null/exec"}},
    });
}

TEST(CallAndExec, Errors) {
    Parser missingValue(L"EXEC p @a =", false, 0);
    expectCoreError([&] { missingValue.preparse(); }, ERROR_SQL_STATEMENT, L"Unexpected End-Of-Statement");
    Parser open(L"EXEC p 'abc", false, 0);
    expectCoreError([&] { open.preparse(); }, ERROR_SQL_STATEMENT, L"unmatched quote in 'abc");
    Parser openCall(L"CALL p('abc", false, 0);
    expectCoreError([&] { openCall.preparse(); }, ERROR_SQL_STATEMENT, L"unmatched quote in 'abc");
    // An escaped call with an expression argument is not rewritten, and the brace is refused.
    Parser escaped(L"{? = call p(1 + 2)}", false, 0);
    expectCoreError([&] { escaped.preparse(); }, ERROR_SQL_STATEMENT, L"'{' encountered at the beginning of the statement");
}
