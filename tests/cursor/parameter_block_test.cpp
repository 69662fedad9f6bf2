// The parameter block that execute requests carry, written by the cursor for a preparsed
// statement (no server): item per mode, the empty text rule, positional, list and named
// forms, long values inline, date conversion, and the errors for values that do not fit.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BufferWriter.h"
#include "CursorTestSupport.h"
#include "OutStream.h"
#include "ParameterCollection.h"

using karvo::Cursor;
using karvo::Parameter;
using karvo::Variable;
using namespace cursor_test;
using namespace vorn_test::values;

namespace {

Bytes ints(std::initializer_list<long long> values) {
    Bytes out;
    for (long long v : values) out = out + integer(v);
    return out;
}

// The block the cursor writes for its statement, or "CODE details" of its error.
std::string block(Cursor& cursor, bool update = false) {
    karvo::BufferWriter* writer = cursor.m_out->getWriter();
    writer->writeHeaderGateway(karvo::SQL_PREPARED_QUERY_EXECUTE);
    try {
        if (update) cursor.writeUpdateParameters();
        else cursor.writeParameters();
    } catch (karvo::CoreException const& e) {
        return std::to_string(e.code()) + " " + vorn_test::narrow(details(e));
    }
    return coretest::show(Bytes(writer->getDataBuffer(), writer->getDataBuffer() + writer->dataSize()));
}

std::string show(Bytes const& b) { return coretest::show(b); }

Variable* bytes(std::string const& s) {
    return Variable::new_bytes_COPY(reinterpret_cast<unsigned char const*>(s.data()), s.size());
}

} // namespace

TEST(ParameterBlock, OneItemPerParameterByItsMode) {
    OpenCursor open;
    auto& [connection, cursor, values] = open;
    values.positional(cursor, {I(7)});
    cursor.preparse(L"UPDATE t SET a = NULL, b = 'x' WHERE id = ?");
    // Rows, parameters, then the default (undefined), the literal and the caller's value.
    EXPECT_EQ(block(cursor), show(ints({1, 3}) + hex("01") + text("x") + integer(7)));
    // An output parameter counts, but writes nothing.
    cursor.m_parameters->get(2ul)->m_mode = Parameter::PARAM_OUT;
    EXPECT_EQ(block(cursor), show(ints({1, 3}) + hex("01") + text("x")));
}

TEST(ParameterBlock, ARowOfValuesAndTheValuesThemselvesGiveTheSameBlock) {
    OpenCursor open;
    auto& [connection, cursor, values] = open;
    values.positional(cursor, {I(1), S(L"two")});
    cursor.preparse(L"SELECT * FROM t WHERE a = ? AND b = ?");
    const std::string flat = block(cursor);
    EXPECT_EQ(flat, show(ints({1, 2, 1}) + text("two")));
    values.positional(cursor, {A({I(1), S(L"two")})});
    EXPECT_EQ(block(cursor), flat);
}

TEST(ParameterBlock, EmptyTextsAndBytesGoAsTheSqlEmptyString) {
    struct Case {
        const char* what;
        std::function<Variable*()> value;
        Bytes item;
    } const cases[] = {
        {"an empty wide text", [] { return S(L""); }, hex("03 01 00")},
        {"an empty narrow text", [] { return S8(""); }, hex("03 01 00")},
        {"empty UTF-16 text", [] { return Variable::new_string(u""); }, hex("03 01 00")},
        {"empty bytes", [] { return bytes(""); }, hex("03 01 00")},
        // An empty object reference names no object: the null item.
        {"an empty object reference",
         [] { return Variable::new_string(true, static_cast<wchar_t const*>(L""), 0ul, Variable::COPY); },
         hex("02 19")},
        {"NONE", [] { return None(); }, hex("02 01")},
        {"one blank", [] { return S(L" "); }, hex("03 01 20")},
    };
    for (auto const& c : cases) {
        OpenCursor open;
        auto& [connection, cursor, values] = open;
        values.positional(cursor, {c.value()});
        cursor.preparse(L"SELECT * FROM t WHERE a = ?");
        EXPECT_EQ(block(cursor), show(ints({1, 1}) + c.item)) << c.what;
    }
}

TEST(ParameterBlock, NamedValuesAreFoundByTheirParameters) {
    const std::wstring sql = L"UPDATE t SET a = :a WHERE b = :b";
    struct Case {
        const char* what;
        std::vector<std::pair<std::wstring, std::function<Variable*()>>> entries;
        bool update;
        std::string outcome;  // a block, or an error
    } const cases[] = {
        {"in the dictionary's order", {{L"a", [] { return I(1); }}, {L"b", [] { return S(L"x"); }}}, true,
         show(ints({1, 2, 1}) + text("x"))},
        {"in another order", {{L"b", [] { return S(L"x"); }}, {L"a", [] { return I(1); }}}, false,
         show(ints({1, 2, 1}) + text("x"))},
        // Empty bytes are empty by name too: as an ordinary item they would be NULL.
        {"empty bytes", {{L"a", [] { return bytes(""); }}, {L"b", [] { return S(L""); }}}, true,
         show(ints({1, 2}) + hex("03 01 00 03 01 00"))},
        {"a name the dictionary lacks", {{L"a", [] { return I(1); }}, {L"c", [] { return I(2); }}}, false,
         "1014 'b' not found in the list of parameters"},
        {"a name the dictionary lacks, update", {{L"a", [] { return I(1); }}, {L"B", [] { return I(2); }}}, true,
         "1014 'b' not found in the list of parameters"},
    };
    for (auto const& c : cases) {
        OpenCursor open;
        auto& [connection, cursor, values] = open;
        std::vector<std::pair<Variable*, Variable*>> entries;
        for (auto const& e : c.entries) entries.emplace_back(S(e.first), e.second());
        cursor.m_namedParamstyle = true;
        values.named(cursor, {values.dictionary(entries)});
        cursor.preparse(sql);
        EXPECT_EQ(block(cursor, c.update), c.outcome) << c.what;
    }
}

TEST(ParameterBlock, ValuesThatDoNotFitAreRefused) {
    OpenCursor open;
    auto& [connection, cursor, values] = open;
    values.positional(cursor, {I(1), I(2)});
    cursor.preparse(L"SELECT * FROM t WHERE a = ? AND b = ?");
    values.positional(cursor, {I(1)});
    EXPECT_EQ(block(cursor), "1016 Missing value");
    values.positional(cursor, {A({I(1)})});
    EXPECT_EQ(block(cursor), "1016 Missing value");
    values.positional(cursor, {});
    EXPECT_EQ(block(cursor), "1016 Missing value");
}

TEST(ParameterBlock, NamedValuesComeInOneDictionaryPerRow) {
    OpenCursor open;
    auto& [connection, cursor, values] = open;
    cursor.m_namedParamstyle = true;
    auto* d = values.dictionary({{S(L"a"), I(1)}, {S(L"b"), I(2)}});
    values.named(cursor, {d});
    cursor.preparse(L"UPDATE t SET a = :a WHERE b = :b");
    values.named(cursor, {d, d});
    EXPECT_EQ(block(cursor), "1014 Only one dictionary expected");
    EXPECT_EQ(block(cursor, true), "1014 Only one dictionary expected");
    cursor.m_batch = true;
    cursor.m_batchRows = 2;
    EXPECT_EQ(block(cursor), "1014 Batch query with named parameters is not supported");
    // In an update batch each row takes its own dictionary.
    EXPECT_EQ(block(cursor, true), show(ints({2, 2, 1, 2, 1, 2})));
    // A parameter without a name is no parameter of the text.
    cursor.m_parameters->get(1ul)->SetName(L"");
    EXPECT_EQ(block(cursor, true), "1046 Parameter name not found in the SQL");
}

TEST(ParameterBlock, OneNamedParameterInABatchTakesPlainValues) {
    OpenCursor open;
    auto& [connection, cursor, values] = open;
    cursor.m_namedParamstyle = true;
    cursor.m_batch = true;
    values.named(cursor, {values.dictionary({{S(L"a"), I(1)}})});
    cursor.preparse(L"UPDATE t SET a = :a");
    values.positional(cursor, {I(5), I(6)});
    cursor.m_dictionaries.clear();
    cursor.m_batchRows = 2;
    EXPECT_EQ(block(cursor, true), show(ints({2, 1, 5, 6})));
    values.positional(cursor, {I(5), A({I(6)})});
    EXPECT_EQ(block(cursor, true),
              "1014 Incorrect syntax: batched updates with single named parameter expects a list with values or a "
              "list of dictionaries");
}

TEST(ParameterBlock, LongValuesGoInlineUpToTheirLimitAndDatesConverted) {
    OpenCursor open;
    auto& [connection, cursor, values] = open;
    values.positional(cursor, {S(L"x")});
    cursor.preparse(L"SELECT * FROM t WHERE a = ?");
    Parameter* p = cursor.m_parameters->get(0ul);

    p->m_sqlType = karvo::SQLTYPE_LONGVARCHAR;
    // A short long text is an ordinary item, not converted (it looks like a date).
    values.positional(cursor, {S(L"1970-01-01")});
    EXPECT_EQ(block(cursor), show(ints({1, 1}) + text("1970-01-01")));
    p->m_sqlType = karvo::SQLTYPE_LONGVARBINARY;
    values.positional(cursor, {bytes(std::string(100000, 'b'))});
    EXPECT_EQ(block(cursor), show(ints({1, 1}) + item(bytes(std::string(100000, 'b')))));
    // One byte more is uploaded as a stream: here, with no server behind the connection, the
    // upload fails and says so.
    values.positional(cursor, {bytes(std::string(100001, 'b'))});
    EXPECT_EQ(block(cursor).substr(0, 27), "1002 Error writing stream:<");
    // A number for a long column is short: inline.
    values.positional(cursor, {I(7)});
    EXPECT_EQ(block(cursor), show(ints({1, 1, 7})));

    // A date parameter carries the day number; the caller's value stays as it was.
    p->m_sqlType = karvo::SQLTYPE_DATE;
    values.positional(cursor, {S(L"1970-01-01")});
    EXPECT_EQ(block(cursor), show(ints({1, 1, 47117})));
    EXPECT_EQ(describe(cursor.m_userValues[0]), "WCHARS 1970-01-01");
}
