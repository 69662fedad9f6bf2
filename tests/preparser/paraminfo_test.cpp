// The parameter-information list sent with a prepare: the parameter count, then for
// each parameter "c" (a value taken from the text) or "?" and a type code.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ListWriter.h"
#include "PreparseTestSupport.h"

using namespace karvo;

namespace {

// Runs SQL through the parser and compares the parameter list it writes, once as raw bytes and
// otherwise decoded into strings. infoBytes() copies what the parser's writer holds, and info()
// goes from SQL text to the decoded list in one step. The list can only be read after preparse()
// or PreParse(), which fills the writer.
std::vector<uint8_t> infoBytes(Parser& parser) {
    ListWriter* w = parser.getParamInfo();
    auto* p = reinterpret_cast<uint8_t const*>(w->getBuffer());
    return std::vector<uint8_t>(p, p + w->getOffset());
}

// The parser is local, so the bytes are copied out before it and its writer go away.
std::vector<std::wstring> info(std::wstring const& sql) {
    Parser parser(sql, false, 0);
    parser.preparse();
    return preparser_test::decodeInfo(infoBytes(parser));
}

} // namespace

TEST(ParamInfo, BytesOfAQueryWithTwoLiterals) {
    Parser parser(L"SELECT * FROM t WHERE a = 5 AND b = 'x'", false, 0);
    parser.preparse();
    // Each item takes three bytes with its content in the last: the count 2, then 'c' and 0x0A for
    // the number 5, then 'c' and 0x04 for the text 'x'.
    EXPECT_EQ(infoBytes(parser),
              (std::vector<uint8_t>{0x03, 0x04, 0x02, 0x03, 0x01, 'c', 0x03, 0x04, 0x0A, 0x03, 0x01, 'c', 0x03, 0x04, 0x04}));
}

// The code depends on how a literal is written. A whole number gives 10 and 1.5 gives 11, but very
// long numbers get 4, the code of quoted text: 21 digits still give 10 and 22 give 4, while after
// a minus sign 19 digits give 10 and 20 give 4. Placeholders, host variables, hexadecimal
// literals, NULL, call arguments and the %SQLUPPER argument give 0. Arguments of EXEC are not
// listed at all, so its count is 0.
TEST(ParamInfo, CountAndDescriptions) {
    struct Case {
        const wchar_t* sql;
        std::vector<std::wstring> info;
    } const cases[] = {
        {L"SELECT * FROM t WHERE a = ? AND b = 1.5 AND c = 123456789012345678901", {L"3", L"?", L"0", L"c", L"11", L"c", L"10"}},
        {L"SELECT * FROM t WHERE a = 1234567890123456789012 AND b = -12345678901234567890",
         {L"2", L"c", L"4", L"c", L"4"}},
        {L"SELECT * FROM t WHERE a = -1234567890123456789", {L"1", L"c", L"10"}},
        {L"SELECT * FROM t WHERE a = @v AND b = :n AND c = 0x0A AND d = NULL",
         {L"4", L"?", L"0", L"?", L"0", L"c", L"0", L"c", L"0"}},
        {L"SELECT * FROM t WHERE %SQLUPPER(a) = %SQLUPPER('x')", {L"1", L"c", L"0"}},
        {L"DROP TABLE t", {L"0"}},
        {L"SET x = 5", {L"0"}},
        {L"COMMIT", {L"0"}},
        {L"EXPLAIN ALT SELECT * FROM t", {L"4", L"c", L"2", L"c", L"1", L"c", L"1", L"c", L"1"}},
        {L"{? = call p(?, 'x')}", {L"3", L"?", L"0", L"?", L"0", L"c", L"0"}},
        // A default argument has a description of its own, so count and descriptions agree.
        {L"CALL p(1, , 3)", {L"3", L"c", L"0", L"c", L"0", L"c", L"0"}},
        {L"CALL p()", {L"1", L"c", L"0"}},
        {L"EXEC p 1, 2", {L"0"}},
        {L"SELECT * FROM (SELECT a FROM t ORDER BY CASE WHEN b = :x THEN @y ELSE 2 END) WHERE c = ?",
         {L"3", L"?", L"0", L"?", L"0", L"?", L"0"}},
        {L"SELECT JSON_ARRAY(:v, 'x') FROM t WHERE c = 1", {L"2", L"?", L"0", L"c", L"10"}},
    };
    // The SQL text is added to the failure message, since the cases share one line.
    for (auto const& c : cases) EXPECT_EQ(info(c.sql), c.info) << testing::PrintToString(std::wstring(c.sql));
}

TEST(ParamInfo, ClearedForEveryResolve) {
    PreParser p(false, 0);
    ParameterCollection first;
    p.PreParse(L"SELECT * FROM t WHERE a = 1 AND b = 2", &first);
    ParameterCollection second;
    // The same PreParser runs again with a fresh collection. If its writer were not cleared, the
    // first statement's count and two descriptions would still stand before this one's.
    p.PreParse(L"SELECT 1", &second);
    ListWriter* w = p.ParamInfoGet();
    auto* b = reinterpret_cast<uint8_t const*>(w->getBuffer());
    EXPECT_EQ(preparser_test::decodeInfo(std::vector<uint8_t>(b, b + w->getOffset())), (std::vector<std::wstring>{L"1", L"c", L"10"}));
}
