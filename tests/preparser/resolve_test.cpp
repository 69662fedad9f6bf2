// SQL text -> rewritten text, statement type and parameters, for the statements that
// go through literal replacement and the tables.

#include <gtest/gtest.h>

#include "PreParser.h"
#include "PreparseTestSupport.h"

using namespace karvo;
using preparser_test::check;
using preparser_test::describeAll;
using preparser_test::ErrorCase;
using preparser_test::expectCoreError;

// Parameters read kind/mode/value: mode 0 unknown, 5 constant, 6 default.
TEST(Resolve, LiteralsOfEachKindBecomeParameters) {
    // Values are normalised before they are stored: 007 becomes 7, 1.5E3 becomes 1500, -00.5
    // becomes -.5, and both +5 and -0 lose their sign. A sign after "=" belongs to the number, but
    // in a-5 the minus is an operator, so it stays in the text and the value is 5. Doubled quotes
    // shrink to one, and double quotes enclose text here because delimited identifiers are off.
    // Placeholders are numbered from 1 in text order, and tokens are joined again with single
    // spaces.
    check({
        {L"SELECT * FROM t WHERE a = 5 AND b = 'x'", L"SELECT * FROM t WHERE a = :%qpar(1) AND b = :%qpar(2)",
         STATEMENT_QUERY, {L"c/5/5", L"c/5/x"}},
        {L"SELECT * FROM t WHERE a = 007", L"SELECT * FROM t WHERE a = :%qpar(1)", STATEMENT_QUERY, {L"c/5/7"}},
        {L"SELECT * FROM t WHERE a = 1.5E3", L"SELECT * FROM t WHERE a = :%qpar(1)", STATEMENT_QUERY, {L"c/5/1500"}},
        {L"SELECT * FROM t WHERE a = 2.5e-3", L"SELECT * FROM t WHERE a = :%qpar(1)", STATEMENT_QUERY, {L"c/5/0.0025"}},
        {L"SELECT * FROM t WHERE a = -00.5", L"SELECT * FROM t WHERE a = :%qpar(1)", STATEMENT_QUERY, {L"c/5/-.5"}},
        {L"SELECT * FROM t WHERE a = +5", L"SELECT * FROM t WHERE a = :%qpar(1)", STATEMENT_QUERY, {L"c/5/5"}},
        {L"SELECT * FROM t WHERE a = -0", L"SELECT * FROM t WHERE a = :%qpar(1)", STATEMENT_QUERY, {L"c/5/0"}},
        {L"SELECT * FROM t WHERE a = 'it''s'", L"SELECT * FROM t WHERE a = :%qpar(1)", STATEMENT_QUERY, {L"c/5/it's"}},
        {L"SELECT * FROM t WHERE a = ''", L"SELECT * FROM t WHERE a = :%qpar(1)", STATEMENT_QUERY, {L"c/5/"}},
        {L"SELECT * FROM t WHERE a = \"x\"\"y\"", L"SELECT * FROM t WHERE a = :%qpar(1)", STATEMENT_QUERY, {L"c/5/x\"y"}},
        {L"SELECT a-5 FROM t", L"SELECT a - :%qpar(1) FROM t", STATEMENT_QUERY, {L"c/5/5"}},
        {L"SELECT * FROM t WHERE a IN (5, 6)", L"SELECT * FROM t WHERE a IN ( :%qpar(1) , :%qpar(2) )", STATEMENT_QUERY,
         {L"c/5/5", L"c/5/6"}},
        {L"insert into t (a, b) values (1, 'two')", L"INSERT INTO t ( a , b ) VALUES ( :%qpar(1) , :%qpar(2) )",
         STATEMENT_UPDATE, {L"c/5/1", L"c/5/two"}},
        {L"delete from t where a = 1", L"DELETE FROM t WHERE a = :%qpar(1)", STATEMENT_UPDATE, {L"c/5/1"}},
        {L"SELECT * FROM t WHERE a IN (1,2,3,4,5,6,7,8,9,10,11)",
         L"SELECT * FROM t WHERE a IN ( :%qpar(1) , :%qpar(2) , :%qpar(3) , :%qpar(4) , :%qpar(5) , :%qpar(6) , "
         L":%qpar(7) , :%qpar(8) , :%qpar(9) , :%qpar(10) , :%qpar(11) )",
         STATEMENT_QUERY,
         {L"c/5/1", L"c/5/2", L"c/5/3", L"c/5/4", L"c/5/5", L"c/5/6", L"c/5/7", L"c/5/8", L"c/5/9", L"c/5/10", L"c/5/11"}},
    });
}

// The closing true switches delimited identifiers on. "a b" and "c" are then names and keep their
// quotes, while the single-quoted 'x' is still a literal.
TEST(Resolve, DoubleQuotedNamesStayWhenDelimitedIdentifiersAreOn) {
    check({{L"SELECT \"a b\" FROM t WHERE \"c\" = 'x'", L"SELECT \"a b\" FROM t WHERE \"c\" = :%qpar(1)",
            STATEMENT_QUERY, {L"c/5/x"}}},
          true);
}

// A question mark and :name give kind "?" with "?" as value, and :name also records its name
// without the colon. @p1 is different: its kind is "c" and its own text is the value, with the
// mode still unknown. A lone @ is treated like a question mark.
TEST(Resolve, PlaceholdersAndHostVariables) {
    check({
        {L"select name from t where id = ?", L"SELECT name FROM t WHERE id = :%qpar(1)", STATEMENT_QUERY, {L"?/0/?"}},
        {L"SELECT * FROM t WHERE a = @p1 AND b = :name AND c = ?",
         L"SELECT * FROM t WHERE a = :%qpar(1) AND b = :%qpar(2) AND c = :%qpar(3)", STATEMENT_QUERY,
         {L"c/0/@p1", L"?/0/?/name=name", L"?/0/?"}},
        {L"SELECT * FROM t WHERE a = @", L"SELECT * FROM t WHERE a = :%qpar(1)", STATEMENT_QUERY, {L"?/0/?"}},
    });
}

// Two digits make one byte, in either letter case: 0x0AbC gives 0A BC with SQL type -2. A bare 0x
// is accepted as a constant of no bytes, and it still takes number 1, so the question mark after
// it is number 2.
TEST(Resolve, HexadecimalLiteralsBecomeByteConstants) {
    check({
        {L"SELECT * FROM t WHERE k = 0x0AbC", L"SELECT * FROM t WHERE k = :%qpar(1)", STATEMENT_QUERY,
         {L"c/5/0x0ABC/sql=-2"}},
        {L"SELECT * FROM t WHERE k = 0x AND j = ?", L"SELECT * FROM t WHERE k = :%qpar(1) AND j = :%qpar(2)",
         STATEMENT_QUERY, {L"c/5/0x/sql=-2", L"?/0/?"}},
    });
}

// NULL after the equals sign in SET becomes a parameter of mode default. In a VALUES or select
// list, after IS or IS NOT, and after THEN or ELSE it stays in the text. A NULL that stays uses up
// no number, so in VALUES (NULL, 1) the 1 gets :%qpar(1).
TEST(Resolve, NullBecomesADefaultOnlyWhereItIsAValue) {
    check({
        {L"INSERT INTO t VALUES (NULL, 1)", L"INSERT INTO t VALUES ( NULL , :%qpar(1) )", STATEMENT_UPDATE, {L"c/5/1"}},
        {L"UPDATE t SET a = NULL", L"UPDATE t SET a = :%qpar(1)", STATEMENT_UPDATE, {L"c/6/null"}},
        {L"UPDATE t SET a = 1, b = NULL", L"UPDATE t SET a = :%qpar(1) , b = :%qpar(2)", STATEMENT_UPDATE,
         {L"c/5/1", L"c/6/null"}},
        {L"SELECT NULL, a FROM t WHERE b IS NULL OR c IS NOT NULL",
         L"SELECT NULL , a FROM t WHERE b IS NULL OR c IS NOT NULL", STATEMENT_QUERY, {}},
        {L"SELECT CASE WHEN a = 1 THEN NULL ELSE NULL END FROM t",
         L"SELECT CASE WHEN a = :%qpar(1) THEN NULL ELSE NULL END FROM t", STATEMENT_QUERY, {L"c/5/1"}},
    });
}

// Block comments are kept in the text, and one in front does not hide the SELECT from statement
// detection. A line comment is dropped up to the line break, so the WHERE on the next line
// survives.
TEST(Resolve, CommentsAndEscapes) {
    // In a date escape the literal is replaced and the braces stay. Inside doubled parentheses the
    // whole escape is left alone and no parameter is made.
    check({
        {L"SELECT /* hint */ a FROM t -- note\nWHERE b = 1", L"SELECT /* hint */ a FROM t WHERE b = :%qpar(1)",
         STATEMENT_QUERY, {L"c/5/1"}},
        {L"/* lead */ SELECT 1", L"/* lead */ SELECT :%qpar(1)", STATEMENT_QUERY, {L"c/5/1"}},
        {L"SELECT * FROM t WHERE d = {d '2020-01-02'}", L"SELECT * FROM t WHERE d = { d :%qpar(1) }", STATEMENT_QUERY,
         {L"c/5/2020-01-02"}},
        {L"SELECT * FROM t WHERE d = (({d '2020-01-02'}))", L"SELECT * FROM t WHERE d = ( ( { d '2020-01-02' } ) )",
         STATEMENT_QUERY, {}},
    });
}

// A number alone in parentheses stays in the text, whichever side of the comparison it is on, with
// a sign or with doubled parentheses. The parentheses of IN belong to a list and not to a grouped
// value, so IN (5) does give a parameter.
TEST(Resolve, LiteralsThatShapeTheStatementStayInTheText) {
    // Lengths and scales in a CAST type stay, as do the second arguments of ROUND and TO_CHAR in a
    // select list. The rule covers the function's own arguments only: in ROUND(f(a, 3), 2) the 3
    // belongs to f and is replaced, while the 2 stays. In UPDATE the second argument of ROUND is
    // replaced after all, so the rule depends on the statement.
    check({
        {L"SELECT * FROM t WHERE a = ((5))", L"SELECT * FROM t WHERE a = ( ( 5 ) )", STATEMENT_QUERY, {}},
        {L"SELECT * FROM t WHERE a IN (5)", L"SELECT * FROM t WHERE a IN ( :%qpar(1) )", STATEMENT_QUERY, {L"c/5/5"}},
        {L"SELECT * FROM t WHERE (5) = a", L"SELECT * FROM t WHERE ( 5 ) = a", STATEMENT_QUERY, {}},
        {L"SELECT * FROM t WHERE (- 5) = a", L"SELECT * FROM t WHERE ( - 5 ) = a", STATEMENT_QUERY, {}},
        {L"SELECT * FROM t WHERE a = (5)", L"SELECT * FROM t WHERE a = ( 5 )", STATEMENT_QUERY, {}},
        {L"SELECT CAST(a AS VARCHAR(10)) FROM t", L"SELECT CAST ( a AS VARCHAR ( 10 ) ) FROM t", STATEMENT_QUERY, {}},
        {L"SELECT CAST(a AS NUMERIC(10, 2)) FROM t WHERE b = 1",
         L"SELECT CAST ( a AS NUMERIC ( 10 , 2 ) ) FROM t WHERE b = :%qpar(1)", STATEMENT_QUERY, {L"c/5/1"}},
        {L"SELECT ROUND(x, 2) FROM t WHERE y = 3", L"SELECT ROUND ( x , 2 ) FROM t WHERE y = :%qpar(1)",
         STATEMENT_QUERY, {L"c/5/3"}},
        {L"SELECT ROUND(f(a, 3), 2) FROM t", L"SELECT ROUND ( f ( a , :%qpar(1) ) , 2 ) FROM t", STATEMENT_QUERY,
         {L"c/5/3"}},
        {L"SELECT TO_CHAR(d, 'YYYY') FROM t", L"SELECT TO_CHAR ( d , 'YYYY' ) FROM t", STATEMENT_QUERY, {}},
        {L"UPDATE t SET a = ROUND(x, 2)", L"UPDATE t SET a = ROUND ( x , :%qpar(1) )", STATEMENT_UPDATE, {L"c/5/2"}},
    });
}

// A number in ORDER BY names a column by position, and as a parameter it would lose that meaning,
// so literals there stay, even inside a function call. The rule ends at LIMIT, OFFSET, UNION or
// the parenthesis that closes the subquery; after that, literals are replaced again. Counts after
// TOP, LIMIT, OFFSET and FETCH FIRST do become parameters.
TEST(Resolve, OrderByAndRows) {
    // In a nested ORDER BY the question mark inside CASE still gets its number while the literals
    // 1 and 2 stay. A ROWS frame is stricter: ?, @s and :f remain as written and make no
    // parameter, so the value after the window is :%qpar(1). The frame rule also has to stop at
    // LIMIT, as the last case shows.
    check({
        {L"SELECT a FROM t ORDER BY 2, 1", L"SELECT a FROM t ORDER BY 2 , 1", STATEMENT_QUERY, {}},
        {L"SELECT a FROM t ORDER BY 1 LIMIT 10", L"SELECT a FROM t ORDER BY 1 LIMIT :%qpar(1)", STATEMENT_QUERY,
         {L"c/5/10"}},
        {L"SELECT a FROM t WHERE b = 1 ORDER BY a, 'x' OFFSET 5",
         L"SELECT a FROM t WHERE b = :%qpar(1) ORDER BY a , 'x' OFFSET :%qpar(2)", STATEMENT_QUERY,
         {L"c/5/1", L"c/5/5"}},
        {L"SELECT a FROM t ORDER BY f(a, 2) UNION SELECT b FROM u WHERE c = 3",
         L"SELECT a FROM t ORDER BY f ( a , 2 ) UNION SELECT b FROM u WHERE c = :%qpar(1)", STATEMENT_QUERY,
         {L"c/5/3"}},
        {L"SELECT * FROM (SELECT TOP 5 a FROM t ORDER BY a, 2) WHERE b = 3",
         L"SELECT * FROM ( SELECT TOP :%qpar(1) a FROM t ORDER BY a , 2 ) WHERE b = :%qpar(2)", STATEMENT_QUERY,
         {L"c/5/5", L"c/5/3"}},
        {L"SELECT * FROM (SELECT a FROM t ORDER BY CASE WHEN b = ? THEN 1 ELSE 2 END) WHERE c = ?",
         L"SELECT * FROM ( SELECT a FROM t ORDER BY CASE WHEN b = :%qpar(1) THEN 1 ELSE 2 END ) WHERE c = :%qpar(2)",
         STATEMENT_QUERY, {L"?/0/?", L"?/0/?"}},
        {L"SELECT * FROM (SELECT a FROM t ORDER BY a LIMIT 5) WHERE c = 1",
         L"SELECT * FROM ( SELECT a FROM t ORDER BY a LIMIT :%qpar(1) ) WHERE c = :%qpar(2)", STATEMENT_QUERY,
         {L"c/5/5", L"c/5/1"}},
        {L"SELECT a FROM t FETCH FIRST 5 ROWS ONLY", L"SELECT a FROM t FETCH FIRST :%qpar(1) ROWS ONLY",
         STATEMENT_QUERY, {L"c/5/5"}},
        {L"SELECT SUM(a) OVER (PARTITION BY b ROWS ? PRECEDING) FROM t WHERE c = ?",
         L"SELECT SUM ( a ) OVER ( PARTITION BY b ROWS ? PRECEDING ) FROM t WHERE c = :%qpar(1)", STATEMENT_QUERY,
         {L"?/0/?"}},
        {L"SELECT SUM(a) OVER (PARTITION BY b ROWS BETWEEN @s PRECEDING AND :f FOLLOWING) FROM t WHERE c = 4",
         L"SELECT SUM ( a ) OVER ( PARTITION BY b ROWS BETWEEN @s PRECEDING AND :f FOLLOWING ) FROM t WHERE c = "
         L":%qpar(1)",
         STATEMENT_QUERY, {L"c/5/4"}},
        {L"SELECT a FROM t ORDER BY a ROWS LIMIT 3", L"SELECT a FROM t ORDER BY a ROWS LIMIT :%qpar(1)",
         STATEMENT_QUERY, {L"c/5/3"}},
    });
}

// A host variable that a rule passes over still gets its own parameter, so every
// later value stays on its own placeholder.
TEST(Resolve, HostVariablesInsideNestedOrderByKeepLaterValuesInPlace) {
    // Here :x takes 1, @y takes 2 and the outer question mark 3, while the literal 2 after ELSE
    // stays in the text. The parameters come out in that same order.
    check({
        {L"SELECT * FROM (SELECT a FROM t ORDER BY CASE WHEN b = :x THEN @y ELSE 2 END) WHERE c = ?",
         L"SELECT * FROM ( SELECT a FROM t ORDER BY CASE WHEN b = :%qpar(1) THEN :%qpar(2) ELSE 2 END ) WHERE c = "
         L":%qpar(3)",
         STATEMENT_QUERY, {L"?/0/?/name=x", L"c/0/@y", L"?/0/?"}},
    });
}

// Literals inside the JSON functions stay in the text, but question marks and host variables there
// still get parameters, which keeps the numbers after the call right: in the first case the
// question mark is 1 and the outer literal 2.
TEST(Resolve, JsonFunctions) {
    // Inside JSON_ARRAY, @w is stored as a plain "?" and not as kind "c" with its own text, as it
    // would be elsewhere. The doc_json case guards against matching on part of a name: a column
    // that merely contains "json" must not switch the rule on.
    check({
        // A lone colon separates key and value; ":" glued to a digit is refused when tokenising.
        {L"SELECT JSON_OBJECT('a': 1, 'b':?) FROM t WHERE c = 2",
         L"SELECT JSON_OBJECT ( 'a' : 1 , 'b' : :%qpar(1) ) FROM t WHERE c = :%qpar(2)", STATEMENT_QUERY,
         {L"?/0/?", L"c/5/2"}},
        {L"SELECT JSON_ARRAY(:v, @w, 'x') FROM t WHERE c = ?",
         L"SELECT JSON_ARRAY ( :%qpar(1) , :%qpar(2) , 'x' ) FROM t WHERE c = :%qpar(3)", STATEMENT_QUERY,
         {L"?/0/?/name=v", L"?/0/?", L"?/0/?"}},
        {L"SELECT a FROM t WHERE doc_json = 5", L"SELECT a FROM t WHERE doc_json = :%qpar(1)", STATEMENT_QUERY,
         {L"c/5/5"}},
    });
}

// The date part, quoted or a bare word, stays in the text, while the amount after it is replaced.
// A question mark given as date part is still a placeholder and takes number 1, so the amount
// becomes 2.
TEST(Resolve, DatePartAndCollationFunctions) {
    // The argument of %SQLUPPER is replaced with or without parentheses, so the rule that keeps a
    // lone parenthesised literal does not apply to it. The length given to %TRUNCATE stays in the
    // text.
    check({
        {L"SELECT DATEADD('dd', 1, d) FROM t WHERE e = 2",
         L"SELECT DATEADD ( 'dd' , :%qpar(1) , d ) FROM t WHERE e = :%qpar(2)", STATEMENT_QUERY,
         {L"c/5/1", L"c/5/2"}},
        {L"SELECT DATEDIFF(day, a, b) FROM t", L"SELECT DATEDIFF ( day , a , b ) FROM t", STATEMENT_QUERY, {}},
        {L"SELECT DATEADD(?, 1, d) FROM t WHERE e = ?",
         L"SELECT DATEADD ( :%qpar(1) , :%qpar(2) , d ) FROM t WHERE e = :%qpar(3)", STATEMENT_QUERY,
         {L"?/0/?", L"c/5/1", L"?/0/?"}},
        {L"SELECT * FROM t WHERE %SQLUPPER(name) = %SQLUPPER('abc')",
         L"SELECT * FROM t WHERE %SQLUPPER ( name ) = %SQLUPPER ( :%qpar(1) )", STATEMENT_QUERY, {L"c/5/abc"}},
        {L"SELECT %TRUNCATE(name, 5) FROM t WHERE a = 1", L"SELECT %TRUNCATE ( name , 5 ) FROM t WHERE a = :%qpar(1)",
         STATEMENT_QUERY, {L"c/5/1"}},
        {L"SELECT * FROM t WHERE %SQLUPPER(name) = %SQLUPPER(?) AND b = ?",
         L"SELECT * FROM t WHERE %SQLUPPER ( name ) = %SQLUPPER ( :%qpar(1) ) AND b = :%qpar(2)", STATEMENT_QUERY,
         {L"?/0/?", L"?/0/?"}},
        {L"SELECT a FROM t WHERE b = %SQLUPPER 'x' AND c = 2", L"SELECT a FROM t WHERE b = %SQLUPPER :%qpar(1) AND c = :%qpar(2)",
         STATEMENT_QUERY, {L"c/5/x", L"c/5/2"}},
    });
}

// The statement to explain becomes a text value, from the blank after the EXPLAIN words onwards,
// and is not rewritten: b = 5 keeps its literal. The second value is 1 when STAT is given and 0
// otherwise, and ALT selects ShowPlanAlt over ShowPlan. EXPLAIN ALT with nothing after it has no
// statement to pass on, so its text is unchanged and its type is that of a call.
TEST(Resolve, ExplainBecomesAQueryPlanCall) {
    // Each rewritten EXPLAIN gets this same text; the differences between the cases are in the
    // four parameters alone.
    const wchar_t* plan = L"select %SYSTEM . QUERY_PLAN ( :%qpar(1) , :%qpar(2) , :%qpar(3) , :%qpar(4) ) as Plan";
    check({
        {L"EXPLAIN ALT SELECT * FROM t", plan, STATEMENT_QUERY,
         {L"c/5/ SELECT * FROM t", L"c/5/0", L"c/5/ShowPlanAlt", L"c/5/"}},
        {L"explain stat alt select a from t where b = 5", plan, STATEMENT_QUERY,
         {L"c/5/ select a from t where b = 5", L"c/5/1", L"c/5/ShowPlanAlt", L"c/5/"}},
        {L"EXPLAIN SELECT 1", plan, STATEMENT_QUERY, {L"c/5/ SELECT 1", L"c/5/0", L"c/5/ShowPlan", L"c/5/"}},
        {L"EXPLAIN ALT", L"EXPLAIN ALT", STATEMENT_CALL_RETURN, {}},
    });
}

// Table statements, %CHECKPRIV and USE come back exactly as written, with their case, spacing and
// literals untouched. DROP and ALTER share one type, CREATE and %CHECKPRIV another. A single word
// is also returned as it stands and counts as an update, even "select", since the word alone is
// not a query.
TEST(Resolve, TableStatementsSetAndSingleWords) {
    // SET is put together again from its tokens, which upper-cases the keywords and leaves a blank
    // at the end, but its literals stay. In the transaction statement only recognised words are
    // capitalised, so "start" and "committed" keep their lower case.
    check({
        {L"DROP TABLE t", L"DROP TABLE t", STATEMENT_DDL_ALTER, {}},
        {L"alter table t add b int", L"alter table t add b int", STATEMENT_DDL_ALTER, {}},
        {L"CREATE TABLE t (a VARCHAR(5) DEFAULT 'x')", L"CREATE TABLE t (a VARCHAR(5) DEFAULT 'x')", STATEMENT_DDL, {}},
        {L"%CHECKPRIV SELECT ON t", L"%CHECKPRIV SELECT ON t", STATEMENT_DDL, {}},
        {L"USE db", L"USE db", STATEMENT_USE, {}},
        {L"SET x = 5", L"SET x = 5 ", STATEMENT_UPDATE, {}},
        {L"set option a = 'b'", L"SET OPTION a = 'b' ", STATEMENT_UPDATE, {}},
        {L"COMMIT", L"COMMIT", STATEMENT_UPDATE, {}},
        {L"select", L"select", STATEMENT_UPDATE, {}},
        {L"COMMIT WORK", L"COMMIT WORK", STATEMENT_UPDATE, {}},
        {L"start transaction isolation level read committed",
         L"start TRANSACTION ISOLATION LEVEL READ committed", STATEMENT_UPDATE, {}},
        {L"", L"", STATEMENT_UPDATE, {}},
    });
}

// The type of a WITH statement comes from what follows the list of named queries: SELECT makes it
// a query, DELETE an update, and a list that breaks off falls back to update. Literals inside the
// named queries follow the usual rules, so SELECT 1 gives a parameter and SELECT (2) does not.
TEST(Resolve, WithParenthesesAndExecute) {
    // EXECUTE in front of a SELECT or UPDATE is removed, and the type follows the inner statement.
    // EXEC stays in the text and the type is update, though the literal after it is still
    // replaced. A statement that opens with a parenthesis and a SELECT is a query. Text made up of
    // comments alone passes through unchanged.
    check({
        {L"WITH c AS (SELECT a FROM t WHERE b = 1) SELECT * FROM c",
         L"WITH c AS ( SELECT a FROM t WHERE b = :%qpar(1) ) SELECT * FROM c", STATEMENT_QUERY, {L"c/5/1"}},
        {L"WITH c (x) AS (SELECT 1), d AS (SELECT (2)) SELECT * FROM c, d",
         L"WITH c ( x ) AS ( SELECT :%qpar(1) ) , d AS ( SELECT ( 2 ) ) SELECT * FROM c , d", STATEMENT_QUERY,
         {L"c/5/1"}},
        {L"WITH c AS (SELECT 1) DELETE FROM t WHERE a IN (SELECT * FROM c)",
         L"WITH c AS ( SELECT :%qpar(1) ) DELETE FROM t WHERE a IN ( SELECT * FROM c )", STATEMENT_UPDATE, {L"c/5/1"}},
        {L"WITH c AS", L"WITH c AS", STATEMENT_UPDATE, {}},
        {L"(SELECT a FROM t) UNION (SELECT b FROM u WHERE c = 4)",
         L"( SELECT a FROM t ) UNION ( SELECT b FROM u WHERE c = :%qpar(1) )", STATEMENT_QUERY, {L"c/5/4"}},
        {L"EXECUTE SELECT 1", L"SELECT :%qpar(1)", STATEMENT_QUERY, {L"c/5/1"}},
        {L"EXECUTE UPDATE t SET a = 1", L"UPDATE t SET a = :%qpar(1)", STATEMENT_UPDATE, {L"c/5/1"}},
        {L"EXEC SELECT 1", L"EXEC SELECT :%qpar(1)", STATEMENT_UPDATE, {L"c/5/1"}},
        {L"/* only */ /* comments */", L"/* only */ /* comments */", STATEMENT_UPDATE, {}},
        // The parenthesised-literal rule looks in front of the first token and finds nothing.
        {L"(5) = a", L"( 5 ) = a", STATEMENT_UPDATE, {}},
    });
}

// Only statements the server may keep prepared are marked for its cache.
TEST(Resolve, CacheOnServerFlag) {
    // The flag does not follow the statement type: COMMIT and COMMIT WORK are both updates, but
    // only the longer one is marked. CALL likewise needs its argument list, so CALL p is not
    // marked while CALL p(1) is.
    struct Case {
        const wchar_t* sql;
        bool cache;
    } const cases[] = {
        {L"SELECT a FROM t WHERE b = 1", true},
        {L"WITH c AS (SELECT 1) SELECT * FROM c", true},
        {L"delete from t", true},
        {L"COMMIT WORK", true},
        {L"(SELECT a FROM t)", true},
        {L"CALL p(1)", true},
        {L"EXEC p 1", true},
        {L"{? = call p(?)}", true},
        {L"DROP TABLE t", false},
        {L"EXPLAIN SELECT 1", false},
        {L"SET x = 1", false},
        {L"CALL p", false},
        {L"COMMIT", false},
    };
    for (auto const& c : cases) {
        // A new PreParser for each case, so that no flag can carry over from the statement before.
        PreParser p(false, 0);
        ParameterCollection parameters;
        p.PreParse(c.sql, &parameters);
        EXPECT_EQ(p.CacheOnServerGet(), c.cache) << testing::PrintToString(std::wstring(c.sql));
    }
}

TEST(Resolve, RowIdModesAddIdColumns) {
    // Runs one fixed query; the mode passed as the parser's third argument is all that varies.
    auto run = [](int mode) {
        Parser parser(L"SELECT a FROM t ORDER BY a", false, mode);
        parser.preparse();
        return parser.getPreparsedSQL();
    };
    // Mode 0 leaves the query alone, and mode 1 puts %ID in front of the select list. Mode 2 also
    // adds %IDADDED after ORDER BY. For this query mode 3 gives the same text as mode 1.
    EXPECT_EQ(run(0), L"SELECT a FROM t ORDER BY a");
    EXPECT_EQ(run(1), L"SELECT %ID ,a FROM t ORDER BY a");
    EXPECT_EQ(run(2), L"SELECT %ID ,a FROM t ORDER BY %IDADDED a");
    EXPECT_EQ(run(3), L"SELECT %ID ,a FROM t ORDER BY a");
}

TEST(Resolve, ErrorsAreClear) {
    // An unmatched quote is reported with the text from the opening quote to the end of the
    // statement. In 'x'' AND b = 1 the doubled quote stands for a quote character, so the scan
    // runs on and finds no end. 1e999 is too large for a double, whereas 1e lacks its exponent
    // digits and has a message of its own. 0xABC has three digits, which cannot be split into
    // bytes.
    const ErrorCase cases[] = {
        {L"SELECT * FROM t WHERE a = 'open", ERROR_SQL_STATEMENT, L"unmatched quote in 'open"},
        // A doubled quote at the end does not close the text.
        {L"SELECT * FROM t WHERE a = 'x'' AND b = 1", ERROR_SQL_STATEMENT, L"unmatched quote in 'x'' AND b = 1"},
        {L"SELECT * FROM t WHERE a = 'x''", ERROR_SQL_STATEMENT, L"unmatched quote in 'x''"},
        {L"SELECT * FROM t WHERE a = '", ERROR_SQL_STATEMENT, L"unmatched quote in '"},
        {L"SELECT a FROM t ORDER BY 'open", ERROR_SQL_STATEMENT, L"unmatched quote in 'open"},
        {L"SELECT \"open FROM t", ERROR_SQL_STATEMENT, L"unmatched quote in \"open FROM t"},
        {L"SELECT * FROM t WHERE a = 1e999", ERROR_DATA_INVALID_NUMBER, L"Invalid number 1e999"},
        {L"SELECT 1e", ERROR_DATA_INVALID_NUMBER, L"Invalid Numeric Constant"},
        {L"SELECT * FROM t WHERE k = 0xABC", ERROR_SQL_STATEMENT, L"The binary key cannot have an odd number of digits"},
        {L"SELECT * FROM t WHERE k = 0xZZ", ERROR_SQL_STATEMENT,
         L"The binary key holds a character that is not a hexadecimal digit: 0xZZ"},
        {L"{d '2020-01-01'}", ERROR_SQL_STATEMENT, L"'{' encountered at the beginning of the statement"},
    };
    for (auto const& c : cases) {
        // Names the SQL in any failure below, since the cases share the same lines.
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.sql)));
        Parser parser(c.sql, false, 0);
        // The parser is built outside the lambda, so the error has to come from preparse() and not
        // from the constructor.
        expectCoreError([&] { parser.preparse(); }, c.code, c.details);
    }
}

// Values the caller bound to "?" are already in the collection; what the text adds is
// put between them in the order of the placeholders.
TEST(Resolve, CallerBoundValuesKeepTextOrder) {
    // Makes a parameter as a caller would bind it: kind "?" and mode input, which prints as 1 and
    // so differs from the mode 0 of an unbound placeholder.
    auto bound = [](wchar_t const* value) { return new Parameter(value, Parameter::PARAM_IN, L'?'); };
    {
        PreParser p(false, 0);
        ParameterCollection c;
        c.add(bound(L"first"));
        c.add(bound(L"second"));
        // The two question marks are matched with the two bound values in order, and the literal,
        // @x and :y are inserted between them. "second" therefore moves from index 1 to index 4,
        // in line with :%qpar(5).
        auto r = p.PreParse(L"SELECT * FROM t WHERE a = ? AND b = 5 AND c = @x AND d = :y AND e = ?", &c);
        EXPECT_EQ(r->text,
                  L"SELECT * FROM t WHERE a = :%qpar(1) AND b = :%qpar(2) AND c = :%qpar(3) AND d = :%qpar(4) AND e = "
                  L":%qpar(5)");
        // The bound values keep mode 1, while :y, which nobody bound, has mode 0 and the value
        // "?".
        EXPECT_EQ(describeAll(&c), (std::vector<std::wstring>{L"?/1/first", L"c/5/5", L"c/0/@x", L"?/0/?/name=y",
                                                               L"?/1/second"}));
    }
    {
        // One bound value for two placeholders cannot be sent.
        PreParser p(false, 0);
        // Differs from an empty collection, where each question mark simply adds a parameter of
        // its own. Once something is bound, the number of values has to match the number of
        // question marks.
        ParameterCollection c;
        c.add(bound(L"only"));
        expectCoreError([&] { p.PreParse(L"SELECT * FROM t WHERE a = ? AND b = ?", &c); }, ERROR_PARAMETER,
                        L"The statement has 2 placeholders but 1 parameters");
    }
}
