// Preparse and parameter matching: the shapes of the caller's values, counts, named and
// positional forms, batches, procedure arguments, the NULL literal, the pre-parse cache and
// the checks before execution.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CursorTestSupport.h"
#include "ParameterCollection.h"
#include "Parser.h"

using karvo::Cursor;
using karvo::Parameter;
using karvo::Variable;
using namespace cursor_test;
using namespace vorn_test::values;

namespace {

// Turns a mode into the word that the expected strings use. A constant also shows its first value,
// so a test can tell a literal that kept its value, as in CONSTANT(x), from one that has none.
std::string modeName(Parameter const* p) {
    switch (p->m_mode) {
    case Parameter::PARAM_UNKNOWN: return "UNKNOWN";
    case Parameter::PARAM_IN: return "IN";
    case Parameter::PARAM_INOUT: return "INOUT";
    case Parameter::PARAM_OUT: return "OUT";
    case Parameter::PARAM_CONSTANT: {
        // An empty value list is legal here, so it has to be tested before the first value is
        // read.
        std::string value = p->m_values.empty() ? "<none>" : vorn_test::text(p->m_values[0]);
        return "CONSTANT(" + value + ")";
    }
    case Parameter::PARAM_DEFAULT: return "DEFAULT";
    case Parameter::PARAM_RETURN_VALUE: return "RETURN_VALUE";
    }
    // Reached only by a mode that has no case above, so a new mode shows up as "?" in a failed
    // comparison until it gets a name.
    return "?";
}

// The statement's parameters as their modes, or the error of the preparse.
std::string preparse(Cursor& cursor, std::wstring const& sql) {
    // Only the driver's own exception becomes text that a test can compare. Another kind of
    // exception passes through and fails the test.
    try {
        cursor.preparse(sql);
    } catch (karvo::CoreException const& e) {
        return std::to_string(e.code()) + " " + vorn_test::narrow(details(e));
    }
    std::string out;
    // The modes are joined by single blanks in the order of the list, with no blank in front: two
    // inputs give "IN IN". A null collection and an empty one both end as "no parameters", so a
    // test that must tell them apart has to look at m_parameters itself.
    if (cursor.m_parameters != nullptr)
        for (Parameter* p : cursor.m_parameters->m_parameterList) out += (out.empty() ? "" : " ") + modeName(p);
    return out.empty() ? "no parameters" : out;
}

} // namespace

// Runs a table of statements and caller's values through the preparse and compares either the
// resulting modes or the error. Errors are part of the expectation down to their wording, so a
// changed message or a check that fires earlier than another breaks a row here.
TEST(Preparse, ValuesAreMatchedToTheStatement) {
    using Setup = std::function<void(CallValues&, Cursor&)>;
    // The table holds functions that make the values, not the values themselves, so they come into
    // being only when their case runs. The inner lambda captures make by copy because it is called
    // after this helper has returned.
    auto positional = [](std::function<std::vector<Variable*>()> make) {
        return Setup([make](CallValues& v, Cursor& c) { v.positional(c, make()); });
    };
    // The outer vector has one element per dictionary and the inner one holds its key and value
    // pairs. A single empty inner vector is therefore one dictionary without entries, which is not
    // the same as passing no dictionary.
    auto named = [](std::function<std::vector<std::vector<std::pair<Variable*, Variable*>>>()> make) {
        return Setup([make](CallValues& v, Cursor& c) {
            std::vector<karvo::ParameterDictionary*> rows;
            for (auto& entries : make()) rows.push_back(v.dictionary(entries));
            v.named(c, rows);
        });
    };
    const std::wstring two = L"SELECT * FROM t WHERE a = ? AND b = ?";
    const std::wstring one = L"SELECT * FROM t WHERE a = ?";
    const std::wstring twoNamed = L"SELECT * FROM t WHERE a = :a AND b = :b";
    struct Case {
        const char* what;
        std::wstring sql;
        // Goes to the cursor's m_mode: 2 for the procedure cases, 1 for the others. The same input
        // can end differently under each: "? = CALL p(?)" gives "RETURN_VALUE OUT" with 2, where
        // the caller supplies nothing, but "IN IN" with 1, where both marks need a value. One
        // empty dictionary is an error with 1 and makes every argument an output with 2.
        int mode;
        bool named, batch;
        Setup values;
        // Modes stand in the order of the statement's parameters, literals included. "CALL
        // p(?,?,?)" with the values 1 and 2 gives "IN IN OUT", since the third argument has no
        // value. With 1, NONE and 3 the middle one becomes the output. With four values for the
        // three arguments NONE no longer makes an output, and the row expects "IN IN IN".
        std::string expected;
    } const cases[] = {
        // Counts and forms.
        {"two placeholders, one value", two, 1, false, false, positional([] { return std::vector<Variable*>{I(1)}; }),
         "1014 Incorrect number of parameters"},
        {"two placeholders, two values", two, 1, false, false, positional([] { return std::vector<Variable*>{I(1), I(2)}; }),
         "IN IN"},
        {"a literal of the text", L"SELECT * FROM t WHERE a = 'x' AND b = ?", 1, false, false,
         positional([] { return std::vector<Variable*>{I(1)}; }), "CONSTANT(x) IN"},
        {"the NULL literal is a default", L"UPDATE t SET a = NULL WHERE id = ?", 1, false, false,
         positional([] { return std::vector<Variable*>{I(1)}; }), "DEFAULT IN"},
        {"values for a statement without parameters are not counted", L"SELECT * FROM t", 1, false, false,
         positional([] { return std::vector<Variable*>{I(1), I(2)}; }), "no parameters"},
        {"one named placeholder run positionally", L"SELECT * FROM t WHERE a = :a", 1, false, false,
         positional([] { return std::vector<Variable*>{I(1)}; }),
         "1014 Incorrect syntax/unsupported type for non-batch SQL statements with named parameters"},
        {"two named placeholders run positionally", twoNamed, 1, false, false,
         positional([] { return std::vector<Variable*>{I(1), I(2)}; }),
         "1014 Unsupported syntax for named parameters, use a dictionary"},
        {"an array outside a batch", two, 1, false, false, positional([] { return std::vector<Variable*>{A({I(1), I(2)})}; }),
         "1014 Unsupported argument type"},
        {"a host object as a value", one, 1, false, false,
         positional([] { return std::vector<Variable*>{Variable::new_extension_object(nullptr)}; }),
         "1014 Unsupported argument type"},
        // Dictionaries.
        {"a dictionary", twoNamed, 1, true, false, named([] { return std::vector<std::vector<std::pair<Variable*, Variable*>>>{{{S(L"a"), I(1)}, {S(L"b"), I(2)}}}; }),
         "IN IN"},
        {"a dictionary of the wrong size", twoNamed, 1, true, false,
         named([] { return std::vector<std::vector<std::pair<Variable*, Variable*>>>{{{S(L"a"), I(1)}}}; }),
         "1014 Incorrect number of named parameters"},
        {"named values without a dictionary", twoNamed, 1, true, false, positional([] { return std::vector<Variable*>{I(1)}; }),
         "1014 Unsupported syntax for named parameters, use a dictionary"},
        {"dictionaries of 2 and 3 entries", twoNamed, 1, true, true,
         named([] {
             // The first row has the two entries that the statement needs, so the error can only
             // come from comparing the rows with each other: 2 entries against 3.
             return std::vector<std::vector<std::pair<Variable*, Variable*>>>{
                 {{S(L"a"), I(1)}, {S(L"b"), I(2)}}, {{S(L"a"), I(1)}, {S(L"b"), I(2)}, {S(L"c"), I(3)}}};
         }),
         "1014 Number of key/value pairs in each dictionary do not match"},
        {"an integer key", twoNamed, 1, true, false,
         named([] { return std::vector<std::vector<std::pair<Variable*, Variable*>>>{{{I(1), I(1)}, {S(L"b"), I(2)}}}; }),
         "1014 Dictionary keys should be of string type"},
        {"an empty dictionary", twoNamed, 1, true, false, named([] { return std::vector<std::vector<std::pair<Variable*, Variable*>>>{{}}; }),
         "1016 Dictionary is empty"},
        {"a list as a named value", twoNamed, 1, true, false,
         named([] { return std::vector<std::vector<std::pair<Variable*, Variable*>>>{{{S(L"a"), A({I(1)})}, {S(L"b"), I(2)}}}; }),
         "1014 Unsupported argument type"},
        // Batches.
        {"batch rows of 2, 2 and 3", two, 1, false, true,
         positional([] { return std::vector<Variable*>{A({I(1), I(2)}), A({I(3), I(4)}), A({I(5), I(6), I(7)})}; }),
         "1014 Parameter count does not match"},
        {"an empty batch row", two, 1, false, true, positional([] { return std::vector<Variable*>{A({})}; }),
         "1016 Missing value"},
        {"a list inside a batch row", two, 1, false, true,
         positional([] { return std::vector<Variable*>{A({I(1), A({I(2)})})}; }), "1014 Unsupported argument type"},
        {"batch rows of the wrong size", two, 1, false, true, positional([] { return std::vector<Variable*>{A({I(1), I(2), I(3)})}; }),
         "1014 Parameter mismatch"},
        {"a batch of plain values for two placeholders", two, 1, false, true,
         positional([] { return std::vector<Variable*>{I(1), I(2)}; }), "1014 Parameter mismatch"},
        {"a batch of plain values and a row", one, 1, false, true, positional([] { return std::vector<Variable*>{I(1), A({I(2)})}; }),
         "1014 Inconsistent type in user parameters"},
        {"a batch of rows and a plain value", one, 1, false, true, positional([] { return std::vector<Variable*>{A({I(1)}), I(2)}; }),
         "1014 Inconsistent type in user parameters"},
        {"a batch of rows", two, 1, false, true, positional([] { return std::vector<Variable*>{A({I(1), I(2)}), A({I(3), I(4)})}; }),
         "IN IN"},
        {"batched dictionaries of the wrong size", twoNamed, 1, true, true,
         named([] { return std::vector<std::vector<std::pair<Variable*, Variable*>>>{{{S(L"a"), I(1)}}, {{S(L"a"), I(1)}}}; }),
         "1014 Parameter mismatch for batched named parameters"},
        // Procedure arguments: missing and NONE values make outputs.
        {"a procedure with three arguments and two values", L"CALL p(?,?,?)", 2, false, false,
         positional([] { return std::vector<Variable*>{I(1), I(2)}; }), "IN IN OUT"},
        {"a NONE value among the supplied", L"CALL p(?,?,?)", 2, false, false,
         positional([] { return std::vector<Variable*>{I(1), None(), I(3)}; }), "IN OUT IN"},
        {"more values than arguments", L"CALL p(?,?,?)", 2, false, false,
         positional([] { return std::vector<Variable*>{I(1), None(), I(3), I(4)}; }), "IN IN IN"},
        {"a return value written in the text", L"? = CALL p(?)", 2, false, false,
         positional([] { return std::vector<Variable*>{}; }), "RETURN_VALUE OUT"},
        {"the same text executed: its \"? =\" is a value of the caller", L"? = CALL p(?)", 1, false, false,
         positional([] { return std::vector<Variable*>{I(1), I(2)}; }), "IN IN"},
        {"named arguments, one NONE", L"CALL p(:x, :y)", 2, true, false,
         named([] { return std::vector<std::vector<std::pair<Variable*, Variable*>>>{{{S(L"x"), None()}, {S(L"y"), I(2)}}}; }),
         "OUT IN"},
        {"one empty dictionary: every argument an output", L"CALL p(:x, :y)", 2, true, false,
         named([] { return std::vector<std::vector<std::pair<Variable*, Variable*>>>{{}}; }), "OUT OUT"},
        {"a literal argument keeps its value", L"CALL p(1, ?)", 2, false, false,
         positional([] { return std::vector<Variable*>{}; }), "CONSTANT(1) OUT"},
    };
    // Each case opens its own cursor and connection, so neither a cached parse nor a setting of
    // one row can influence the next.
    for (auto const& c : cases) {
        OpenCursor open;
        auto& [connection, cursor, values] = open;
        // The mode, the two flags and the values must all be in place before the preparse, because
        // it reads them while it matches the values to the statement.
        cursor.m_mode = c.mode;
        cursor.m_namedParamstyle = c.named;
        cursor.m_batch = c.batch;
        c.values(values, cursor);
        EXPECT_EQ(preparse(cursor, c.sql), c.expected) << c.what;
    }
}

// Follows the results of one parse into the cursor: the rewritten text, the statement type, the
// parameter information and the parameters. It also checks which of them are copies and which
// numbering each lookup uses.
TEST(Preparse, TheStatementTakesWhatTheParserMade) {
    OpenCursor open;
    auto& [connection, cursor, values] = open;
    values.positional(cursor, {I(1)});
    ASSERT_EQ(preparse(cursor, L"SELECT * FROM t WHERE a = 'x' AND b = ?"), "CONSTANT(x) IN");
    // The literal and the placeholder are both replaced by numbered marks. The numbers start at 1
    // and count every parameter, so the caller's only value belongs to mark 2.
    EXPECT_EQ(cursor.m_sql, L"SELECT * FROM t WHERE a = :%qpar(1) AND b = :%qpar(2)");
    EXPECT_EQ(cursor.m_statementType, karvo::STATEMENT_QUERY);
    ASSERT_NE(cursor.m_parser, nullptr);
    karvo::ListWriter* info = cursor.m_parser->getParamInfo();
    // The lengths have to agree before the bytes are compared, or memcmp could read past the end
    // of the shorter buffer. The later check for different addresses shows that the cursor holds
    // its own copy and not a pointer into the parser's buffer.
    ASSERT_EQ(cursor.m_parameterInfoLength, info->getOffset());
    EXPECT_EQ(std::memcmp(cursor.m_parameterInfo, info->getBuffer(), static_cast<size_t>(info->getOffset())), 0);
    EXPECT_NE(cursor.m_parameterInfo, info->getBuffer());
    // The literal is a value of the statement's own, not the parser's.
    Parameter* literal = cursor.m_parameters->get(0ul);
    // The type 'c' marks a parameter that came from a literal in the text. The NULL literal has it
    // too, although its mode is DEFAULT and not CONSTANT.
    EXPECT_EQ(literal->GetParamType(), L'c');
    ASSERT_EQ(literal->m_values.size(), 1u);
    EXPECT_NE(literal->m_values[0], cursor.m_parser->getParameters()[0].value);
    // User numbers: the placeholder is user parameter 1 at position 1.
    EXPECT_EQ(cursor.m_parameters->m_userCount, 1);
    // User numbers start at 1 and skip literals, while the result is an index from 0 over all
    // parameters. Here 'x' has index 0, so user number 1 leads to index 1, and number 0 is refused
    // instead of being taken as the first one.
    EXPECT_EQ(cursor.m_parameters->getUserParameterIndex(1), 1);
    EXPECT_EQ(thrown([&] { cursor.m_parameters->getUserParameterIndex(0); }).code(), karvo::ERROR_PARAMETER);
    // Comes last because it sets the parser and the parameters to null, and the checks above read
    // both.
    cursor.cleanUp();
    EXPECT_EQ(cursor.m_parser, nullptr);
    EXPECT_EQ(cursor.m_parameters, nullptr);
}

// A NULL in the text keeps its place among the parameters but carries no value, unlike 'x', which
// becomes a constant with one. Code that walks the parameters must therefore expect an empty value
// list.
TEST(Preparse, TheNullLiteralIsADefaultWithoutAValue) {
    OpenCursor open;
    auto& [connection, cursor, values] = open;
    values.positional(cursor, {I(1)});
    ASSERT_EQ(preparse(cursor, L"UPDATE t SET a = NULL WHERE id = ?"), "DEFAULT IN");
    Parameter* null = cursor.m_parameters->get(0ul);
    EXPECT_EQ(null->GetParamType(), L'c');
    EXPECT_TRUE(null->m_values.empty());
    // Asking for the value of a parameter that has none gives null; it does not throw.
    EXPECT_EQ(null->GetValue(), nullptr);
    // It passes the checks before either kind of execution.
    EXPECT_NO_THROW(cursor.validateParameters());
    EXPECT_NO_THROW(cursor.validatePreparedParameters());
}

// The cache belongs to the connection, so two cursors are used to show that what one has parsed
// serves the other. m_parser tells the two paths apart: it is set after a real parse and null when
// the statement came from the cache.
TEST(Preparse, TheCacheHoldsTheParseAndTheValuesAreMatchedAgain) {
    // Declared before the cursors so that it is destroyed after them, as they are built on this
    // connection.
    OpenConnection connection;
    const std::wstring sql = L"SELECT * FROM t WHERE a = ? AND b = ?";
    Cursor first(connection.c);
    CallValues values;
    values.positional(first, {I(1), I(2)});
    ASSERT_EQ(preparse(first, sql), "IN IN");
    EXPECT_NE(first.m_parser, nullptr);
    ASSERT_EQ(connection.c->preParseCache.count(sql), 1u);

    // Another cursor of the connection takes the parse from the cache.
    Cursor second(connection.c);
    values.positional(second, {I(3), I(4)});
    ASSERT_EQ(preparse(second, sql), "IN IN");
    EXPECT_EQ(second.m_parser, nullptr);
    EXPECT_EQ(second.m_sql, first.m_sql);
    ASSERT_EQ(second.m_parameterInfoLength, first.m_parameterInfoLength);
    EXPECT_EQ(std::memcmp(second.m_parameterInfo, first.m_parameterInfo, static_cast<size_t>(first.m_parameterInfoLength)), 0);
    // The mapping of user numbers comes along with a cached parse: number 2 still leads to index
    // 1.
    EXPECT_EQ(second.m_parameters->getUserParameterIndex(2), 1);
    // The values are checked on every run, not only the first.
    values.positional(second, {I(3)});
    // One value for two placeholders fails although the same text was accepted before. A cache hit
    // skips the parsing but not the matching of values.
    EXPECT_EQ(preparse(second, sql), "1014 Incorrect number of parameters");
    values.positional(second, {A({I(1), I(2)})});
    EXPECT_EQ(preparse(second, sql), "1014 Unsupported argument type");
    // The two refused runs neither removed the entry nor added another.
    EXPECT_EQ(connection.c->preParseCache.size(), 1u);
}

// With procedure calls the direction of an argument depends on the values of the run, so it must
// not stick to the cached entry. The runs change the same text from "OUT IN" to "IN IN" and then
// to "IN OUT".
TEST(Preparse, ACachedProcedureCallTakesItsDirectionsFromEachRun) {
    OpenConnection connection;
    const std::wstring sql = L"CALL p(?,?)";
    Cursor cursor(connection.c);
    cursor.m_mode = 2;
    CallValues values;
    values.positional(cursor, {None(), I(1)});
    ASSERT_EQ(preparse(cursor, sql), "OUT IN");
    ASSERT_EQ(connection.c->preParseCache.count(sql), 1u);
    values.positional(cursor, {I(1), I(2)});
    EXPECT_EQ(preparse(cursor, sql), "IN IN");  // a value given now is sent, not frozen as an output
    values.positional(cursor, {I(1)});
    EXPECT_EQ(preparse(cursor, sql), "IN OUT");

    // Parameters that the procedure's reconciliation added to the cached statement (a return
    // value in front, a default behind) keep their directions; the caller's are matched anew.
    karvo::ParameterCollection* cached = connection.c->preParseCache.at(sql)->parameters;
    // Changes the cached entry itself, so the next run starts from four parameters: the added
    // output at index 0, the caller's two at 1 and 2, and the added default at 3. The caller's
    // first value now belongs to index 1, not 0.
    cached->add(0, new Parameter(Parameter::PARAM_OUT));
    cached->add(new Parameter(Parameter::PARAM_DEFAULT));
    values.positional(cursor, {None(), I(2)});
    // NONE makes index 1 an output and 2 makes index 2 an input. The first OUT and the DEFAULT are
    // the added parameters, which use up none of the caller's values.
    EXPECT_EQ(preparse(cursor, sql), "OUT OUT IN DEFAULT");
    values.positional(cursor, {I(1), I(2)});
    EXPECT_EQ(preparse(cursor, sql), "OUT IN IN DEFAULT");
    // Shows that the last run was served from the cache, so the added parameters really came from
    // the entry and not from a new parse.
    EXPECT_EQ(cursor.m_parser, nullptr);
}

// The two texts differ only in letter case and blanks and are rewritten to the same SQL, yet each
// gets its own entry. The key is the text exactly as the caller gave it, which lets a lookup
// happen before any parsing.
TEST(Preparse, TheCacheIsKeyedByTheCallersText) {
    OpenCursor open;
    auto& [connection, cursor, values] = open;
    values.positional(cursor, {I(1)});
    ASSERT_EQ(preparse(cursor, L"select * from t where a = ?"), "IN");
    std::wstring preparsed = cursor.m_sql;
    EXPECT_EQ(cursor.m_preparseKey, L"select * from t where a = ?");
    ASSERT_EQ(preparse(cursor, L"SELECT * FROM t WHERE a=?"), "IN");
    EXPECT_EQ(cursor.m_sql, preparsed);
    EXPECT_EQ(connection.c->preParseCache.size(), 2u);
}

TEST(Preparse, DefinitionsUseAndExecAreNeverCached) {
    struct Case {
        const char* what;
        std::wstring sql;
        int type;
    } const cases[] = {
        {"DDL", L"CREATE TABLE t (a INT)", karvo::STATEMENT_DDL},
        {"DDL alter", L"ALTER TABLE t ADD b INT", karvo::STATEMENT_DDL_ALTER},
        {"USE", L"USE foo", karvo::STATEMENT_USE},
        {"EXEC arguments", L"EXEC p @a = 1", karvo::STATEMENT_CALL},
    };
    for (auto const& c : cases) {
        // A new connection for each case makes the final check for an empty cache speak about this
        // one text alone.
        OpenConnection connection;
        Cursor cursor(connection.c);
        // Two runs are needed: a first run always has a parser, and only a second one would show a
        // cache hit, by a null parser.
        for (int run = 0; run < 2; ++run) {
            ASSERT_EQ(preparse(cursor, c.sql), "no parameters") << c.what;
            EXPECT_EQ(cursor.m_statementType, c.type) << c.what;
            EXPECT_NE(cursor.m_parser, nullptr) << c.what << ": preparsed at every run";
        }
        EXPECT_TRUE(connection.c->preParseCache.empty()) << c.what;
    }
    // The arguments of EXEC do not become parameters of the statement. They are kept in
    // m_execParameters, from where bindExecParameters matches them by name.
    OpenConnection connection;
    Cursor cursor(connection.c);
    ASSERT_EQ(preparse(cursor, L"EXEC p @a = 1"), "no parameters");
    ASSERT_NE(cursor.m_execParameters, nullptr);
    EXPECT_EQ(cursor.m_execParameters->size(), 1u);
    // The stored name has lost its "@", and the lookup ignores letter case: "@a" in the text is
    // kept as "a" and found as "A".
    EXPECT_EQ(cursor.getExecParamByName(L"A")->GetName(), L"a");
}

// Fills the cache with 50 different texts and shows what happens at the limit: a further text
// still works but is not stored, and no earlier one is dropped to make room for it.
TEST(Preparse, TheCacheKeepsFiftyTexts) {
    OpenConnection connection;
    Cursor cursor(connection.c);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(preparse(cursor, L"SELECT " + std::to_wstring(i) + L" FROM t"), "CONSTANT(" + std::to_string(i) + ")");
    EXPECT_EQ(connection.c->preParseCache.size(), 50u);
    // The second run is the telling one. Had the first stored the text, the parser would be null
    // now.
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(preparse(cursor, L"SELECT 50 FROM t"), "CONSTANT(50)");
        EXPECT_NE(cursor.m_parser, nullptr) << "the 51st text is preparsed every time";
    }
    EXPECT_EQ(connection.c->preParseCache.size(), 50u);
    // A text from the first loop is still answered from the cache, with its own literal.
    ASSERT_EQ(preparse(cursor, L"SELECT 7 FROM t"), "CONSTANT(7)");
    EXPECT_EQ(cursor.m_parser, nullptr);
}

// The two checks differ in what they accept, and the steps below build on each other: flags and
// modes set for one step stay until a later line changes them.
TEST(Preparse, ChecksBeforeExecution) {
    OpenCursor open;
    auto& [connection, cursor, values] = open;
    cursor.m_mode = 2;
    values.positional(cursor, {I(1)});
    ASSERT_EQ(preparse(cursor, L"CALL p(?,?)"), "IN OUT");
    // An output has no place in an unprepared execution.
    karvo::CoreException e = thrown([&] { cursor.validateParameters(); });
    EXPECT_EQ(e.code(), karvo::ERROR_PARAMETER);
    EXPECT_EQ(details(e), L"Parameters not allowed in Cursor class.");
    EXPECT_NO_THROW(cursor.validatePreparedParameters());

    // A reconciliation that did not match refuses both, unless a parameter was named.
    cursor.m_parameterListMismatch = true;
    EXPECT_EQ(details(thrown([&] { cursor.validatePreparedParameters(); })), L"Parameter list mismatch.");
    cursor.m_parameters->m_namedLookup = true;
    EXPECT_NO_THROW(cursor.validatePreparedParameters());
    // Cleared so that the following steps fail or pass by the modes alone. m_namedLookup stays
    // true, and the unknown direction below is refused all the same, so that flag alone does not
    // turn unknown parameters into defaults.
    cursor.m_parameterListMismatch = false;

    // Unknown directions: defaults once names are in use, else refused; a return value the
    // client added in front is not looked at.
    cursor.m_parameters->get(1ul)->SetMode(Parameter::PARAM_UNKNOWN);
    EXPECT_EQ(details(thrown([&] { cursor.validatePreparedParameters(); })), L"Not all parameters bound/registered.");
    // The unknown direction moves from index 1 to index 0, the place of an added return value.
    // With m_returnValueState at 1 that place is skipped and the check passes.
    cursor.m_parameters->get(0ul)->SetMode(Parameter::PARAM_UNKNOWN);
    cursor.m_parameters->get(1ul)->SetMode(Parameter::PARAM_IN);
    cursor.m_returnValueState = 1;
    EXPECT_NO_THROW(cursor.validatePreparedParameters());
    // From here index 0 is looked at again. It is still unknown, so only the name given to it next
    // lets the check pass.
    cursor.m_returnValueState = 0;
    cursor.m_parameters->get(0ul)->SetName(L"x");
    cursor.m_parameters->updateNames();
    EXPECT_NO_THROW(cursor.validatePreparedParameters());
    // The check is not read-only: it has changed the unknown parameter to DEFAULT. Code that runs
    // after it sees the new mode.
    EXPECT_EQ(cursor.m_parameters->get(0ul)->GetMode(), Parameter::PARAM_DEFAULT);
}

// Binds the arguments of an EXEC to the statement's parameters without a parse, by filling both
// collections by hand. The names differ in letter case on purpose ("A" and "a", "b" and "B"), and
// the three arguments stand for a value, a registered output and one with nothing set.
TEST(Preparse, ExecArgumentsBindByName) {
    OpenConnection connection;
    Cursor cursor(connection.c);
    cursor.m_parameters = new karvo::ParameterCollection();
    for (std::wstring name : {L"A", L"b", L"c"}) {
        auto* p = new Parameter(Parameter::PARAM_UNKNOWN, L'?');
        p->SetName(name);
        cursor.m_parameters->add(p);
    }
    cursor.m_execParameters = new karvo::ParameterCollection();
    auto* a = new Parameter(std::wstring(L"5"), Parameter::PARAM_IN);
    a->SetName(L"a");
    a->m_scale = 2;
    auto* b = new Parameter(Parameter::PARAM_OUT);
    b->SetName(L"B");
    b->m_bound = true;
    b->m_scale = -1;
    auto* c = new Parameter(Parameter::PARAM_UNKNOWN);
    c->SetName(L"c");
    cursor.m_execParameters->add(a);
    cursor.m_execParameters->add(b);
    cursor.m_execParameters->add(c);
    // Needed once the arguments are added and named, because the binding looks them up in this
    // collection by the name of each statement parameter.
    cursor.m_execParameters->updateNames();
    cursor.bindExecParameters();
    Parameter* first = cursor.m_parameters->get(0ul);
    EXPECT_EQ(first->GetMode(), Parameter::PARAM_IN);
    ASSERT_EQ(first->m_values.size(), 1u);
    EXPECT_EQ(vorn_test::text(first->m_values[0]), "5");
    // The text is equal but the object is another one: the parameter gets its own copy of the
    // value and does not share the argument's.
    EXPECT_NE(first->m_values[0], a->GetValue());
    EXPECT_EQ(first->m_scale, 2);
    Parameter* second = cursor.m_parameters->get(1ul);
    EXPECT_EQ(second->GetMode(), Parameter::PARAM_OUT);
    EXPECT_TRUE(second->GetBound());
    // An output argument passes on its direction and its bound flag, but there is no value to
    // copy.
    EXPECT_TRUE(second->m_values.empty());
    // An argument whose own direction is unknown leaves the parameter unknown; being found by name
    // is not enough to make it an input.
    EXPECT_EQ(cursor.m_parameters->get(2ul)->GetMode(), Parameter::PARAM_UNKNOWN);
    // Now the statement has a parameter that no argument is named after. The binding fails with
    // that parameter's name instead of leaving it unbound.
    cursor.m_parameters->get(2ul)->SetName(L"d");
    karvo::CoreException e = thrown([&] { cursor.bindExecParameters(); });
    EXPECT_EQ(e.code(), karvo::ERROR_PARAMETER);
    EXPECT_EQ(details(e), L"No such parameter: d");
}
