// Descriptors, columns, parameters and the parameter collection.

#include <gtest/gtest.h>

#include "Column.h"
#include "PreparseTestSupport.h"

using namespace karvo;
using preparser_test::describe;
using preparser_test::describeAll;
using preparser_test::expectCoreError;
using preparser_test::valueText;

namespace {

// Exercises column descriptors, parameters and parameter collections directly, with objects built
// by hand and no SQL text involved. A parameter holds one value of its own and, apart from that, a
// list of row values; describe() prints the first and rowValues() the second. In the describe()
// strings the order is kind/mode/value, where mode 0 is unknown, 1 in, 2 in-out, 4 out, 5 constant
// and 6 default. The collection tests fill a list, call updateNames() once the names are in place,
// and then look parameters up by name, by list index or by user number.
Parameter* named(wchar_t const* name, Parameter::ParameterMode mode = Parameter::PARAM_IN) {
    auto* p = new Parameter(mode);
    p->SetName(name);
    return p;
}

// Reads the row list alone. A value given to a text constructor does not show up here, while one
// given to the Variable constructor or to bind() does.
std::vector<std::wstring> rowValues(Parameter& p) {
    std::vector<std::wstring> all;
    for (Variable* v : p.GetValues()) all.push_back(valueText(v));
    return all;
}

} // namespace

TEST(Column, CloneCopiesDescriptorAndFlag) {
    Column c;
    // The flag starts out false, so finding it true on the clone proves that it was copied and not
    // merely defaulted.
    EXPECT_FALSE(c.m_flag11);
    c.m_sqlType = 12;
    c.m_precision = 50;
    c.m_scale = -1;
    c.m_nullable = 1;
    c.m_name = L"name";
    c.m_ordinal = 3;
    c.m_flag11 = true;
    Column* copy = c.clone();
    EXPECT_EQ(copy->m_sqlType, 12);
    EXPECT_EQ(copy->m_precision, 50);
    EXPECT_EQ(copy->m_scale, -1);
    EXPECT_EQ(copy->m_nullable, 1);
    EXPECT_EQ(copy->m_name, L"name");
    EXPECT_EQ(copy->m_ordinal, 3);
    EXPECT_TRUE(copy->m_flag11);
    // Deleting through the Descriptor base needs a virtual destructor there; without one this
    // delete would be undefined behaviour.
    Descriptor* base = copy;
    delete base;
}

TEST(Parameter, Constructors) {
    Parameter plain;
    // The empty states differ: describe() prints "none" after the default and the mode-plus-kind
    // constructors, but "null" after the mode-only one.
    EXPECT_EQ(describe(&plain), L"0/0/none");
    EXPECT_EQ(plain.m_scale, -1);
    // Without a kind argument the kind is 'c', as the text constructor below shows too.
    Parameter byMode(Parameter::PARAM_DEFAULT);
    EXPECT_EQ(describe(&byMode), L"c/6/null");
    Parameter text(L"abc", Parameter::PARAM_CONSTANT);
    EXPECT_EQ(describe(&text), L"c/5/abc");
    Parameter kind(Parameter::PARAM_DEFAULT, L'd');
    EXPECT_EQ(describe(&kind), L"d/6/none");
    Parameter both(L"?", Parameter::PARAM_UNKNOWN, L'?');
    EXPECT_EQ(describe(&both), L"?/0/?");
    // Two bytes, 0x0A and 0xBC, print as 0x0ABC, so the leading zero digit is kept. The -2
    // argument ends up as the SQL type.
    auto* bytes = new unsigned char[2]{0x0A, 0xBC};
    Parameter binary(bytes, 2, Parameter::PARAM_CONSTANT, -2, L'c');
    EXPECT_EQ(describe(&binary), L"c/5/0x0ABC/sql=-2");
    // This constructor puts the variable into the row list and leaves the single value null, yet
    // the mode is constant just as for a literal.
    Parameter owned(Variable::new_string(L"row"));
    EXPECT_EQ(owned.GetMode(), Parameter::PARAM_CONSTANT);
    EXPECT_EQ(owned.GetParamType(), 0);
    EXPECT_EQ(owned.GetValue(), nullptr);
    EXPECT_EQ(rowValues(owned), std::vector<std::wstring>{L"row"});
    EXPECT_FALSE(owned.isExecParam());
    EXPECT_FALSE(owned.GetBound());
}

TEST(Parameter, CopyOwnsItsOwnValue) {
    auto* source = new Parameter(L"abc", Parameter::PARAM_CONSTANT, L'c');
    source->SetName(L"n");
    source->SetExecParam(true);
    source->m_precision = 9;
    Parameter copy(source);
    // The source is deleted before the copy is read, so a copy that shared the value would read
    // freed memory here.
    delete source;
    EXPECT_EQ(describe(&copy), L"c/5/abc/name=n");
    // Mode, kind, value and name are carried over, but descriptor fields such as the precision are
    // not: 9 in the source is 0 in the copy.
    EXPECT_EQ(copy.m_precision, 0);
    Parameter original(L"kept", Parameter::PARAM_CONSTANT, L'c');
    // The opposite order: destroying a copy at once must leave the original's value intact.
    delete new Parameter(&original);
    EXPECT_EQ(describe(&original), L"c/5/kept");
    // A parameter without a value has to be copied without touching the null pointer.
    Parameter none(Parameter::PARAM_INOUT);
    Parameter noneCopy(&none);
    EXPECT_EQ(noneCopy.GetValue(), nullptr);
}

TEST(Parameter, BindRowsInOrder) {
    Parameter p(Parameter::PARAM_UNKNOWN, L'?');
    // Row numbers count from 0, and bind() returns the mode that the parameter has afterwards.
    EXPECT_EQ(p.bind(Variable::new_string(L"r0"), 0), Parameter::PARAM_IN);
    p.bind(Variable::new_string(L"r1"), 1);
    p.bind(Variable::new_string(L"r2"), 2);
    // Binding the latest row again replaces its value: r2 becomes r2b and the list still has three
    // entries.
    p.bind(Variable::new_string(L"r2b"), 2);
    EXPECT_EQ(rowValues(p), (std::vector<std::wstring>{L"r0", L"r1", L"r2b"}));
    // With rows 0 to 2 held, row 1 is neither the latest row, nor the next one, nor a restart at
    // 0, so it is refused.
    expectCoreError([&] { p.bind(Variable::new_string(L"late"), 1); }, ERROR_PARAMETER,
                    L"Not all parameters bound for this set.");
    // Row 4 would leave a gap at row 3.
    expectCoreError([&] { p.bind(Variable::new_string(L"ahead"), 4); }, ERROR_PARAMETER,
                    L"Not all parameters bound for this set.");
    expectCoreError([&] { p.bind(Variable::new_string(L"negative"), -1); }, ERROR_PARAMETER,
                    L"Not all parameters bound for this set.");
    // The refused calls must not have changed the list.
    EXPECT_EQ(rowValues(p), (std::vector<std::wstring>{L"r0", L"r1", L"r2b"}));
    // Row 0 starts a new set: the three old values are dropped and one remains.
    p.bind(Variable::new_string(L"again"), 0);
    EXPECT_EQ(rowValues(p), std::vector<std::wstring>{L"again"});
    // Row 1 is the next row here, but binding an array empties the row list instead of adding to
    // it, while the parameter still counts as bound.
    p.bind(Variable::new_array(2, Variable::new_none(), Variable::new_none()), 1);
    EXPECT_TRUE(p.GetValues().empty());
    EXPECT_TRUE(p.GetBound());
}

// Binding supplies an input value. An output parameter therefore becomes in-out and in-out stays
// as it is, while the other modes in the table, constant and return value among them, turn into
// plain input.
TEST(Parameter, BindDecidesTheDirection) {
    struct Case {
        Parameter::ParameterMode before, after;
    } const cases[] = {
        {Parameter::PARAM_OUT, Parameter::PARAM_INOUT},     {Parameter::PARAM_INOUT, Parameter::PARAM_INOUT},
        {Parameter::PARAM_UNKNOWN, Parameter::PARAM_IN},    {Parameter::PARAM_DEFAULT, Parameter::PARAM_IN},
        {Parameter::PARAM_CONSTANT, Parameter::PARAM_IN},   {Parameter::PARAM_RETURN_VALUE, Parameter::PARAM_IN},
    };
    for (auto const& c : cases) {
        Parameter p(c.before);
        EXPECT_EQ(p.bind(Variable::new_integer(1LL), 0), c.after);
        EXPECT_EQ(p.GetMode(), c.after);
    }
}

TEST(Parameter, CopyCachedInfo) {
    Parameter source(L"lit", Parameter::PARAM_CONSTANT);
    // Pushed straight into the list because bind() would change the mode from constant to input.
    source.m_values.push_back(Variable::new_string(L"lit"));
    source.m_sqlType = 12;
    source.m_precision = 5;
    source.m_scale = 2;
    source.m_nullable = 1;
    source.SetName(L"n");
    source.m_ordinal = 7;

    Parameter fresh;
    fresh.copyCachedInfo(&source, true);
    EXPECT_EQ(fresh.GetMode(), Parameter::PARAM_CONSTANT);
    EXPECT_EQ(rowValues(fresh), std::vector<std::wstring>{L"lit"});
    // The row values are cloned: equal text, but a different Variable object, so the two
    // parameters do not share it.
    EXPECT_NE(fresh.GetValues()[0], source.m_values[0]);
    EXPECT_EQ(fresh.m_sqlType, 12);
    EXPECT_EQ(fresh.m_scale, 2);
    EXPECT_EQ(fresh.GetName(), L"n");
    // The ordinal stays behind: 7 in the source, still 0 in the target.
    EXPECT_EQ(fresh.m_ordinal, 0);

    // With false as the second argument the target's mode can win over the source's. Output is not
    // narrowed to input, and the constant below stays constant.
    Parameter out(Parameter::PARAM_OUT);
    Parameter in(Parameter::PARAM_IN);
    out.copyCachedInfo(&in, false);
    EXPECT_EQ(out.GetMode(), Parameter::PARAM_OUT);
    Parameter constant(Parameter::PARAM_CONSTANT);
    constant.copyCachedInfo(&in, false);
    EXPECT_EQ(constant.GetMode(), Parameter::PARAM_CONSTANT);
    Parameter target(Parameter::PARAM_IN);
    // An unknown mode in the source carries no information, so the target's input mode is kept.
    Parameter unknown(Parameter::PARAM_UNKNOWN);
    target.copyCachedInfo(&unknown, false);
    EXPECT_EQ(target.GetMode(), Parameter::PARAM_IN);
    // In-out does replace input, since it adds a direction the target lacked.
    Parameter inout(Parameter::PARAM_INOUT);
    target.copyCachedInfo(&inout, false);
    EXPECT_EQ(target.GetMode(), Parameter::PARAM_INOUT);
    // A constant made from the text keeps its value outside the row values.
    Parameter literal(L"5", Parameter::PARAM_CONSTANT);
    Parameter copy;
    copy.copyCachedInfo(&literal, true);
    EXPECT_EQ(copy.GetMode(), Parameter::PARAM_CONSTANT);
    EXPECT_TRUE(copy.GetValues().empty());
}

TEST(ParameterCollection, ListOperations) {
    ParameterCollection c;
    EXPECT_TRUE(c.isEmpty());
    Parameter* a = named(L"a");
    Parameter* b = named(L"b");
    Parameter* d = named(L"d");
    EXPECT_TRUE(c.add(a));
    c.add(b);
    // Inserting at index 1 shifts b along, giving a, d, b.
    c.add(1, d);
    // An index past the end appends, so the list is a, d, b, last.
    c.add(99, named(L"last"));
    EXPECT_EQ(c.size(), 4ul);
    EXPECT_EQ(c.get(1ul), d);
    EXPECT_EQ(c.indexOf(b), 2);
    EXPECT_TRUE(c.contains(a));
    // The end index is exclusive: 1 to 3 yields the entries at 1 and 2.
    EXPECT_EQ(c.subList(1, 3), (std::vector<Parameter*>{d, b}));
    // The ul suffix selects removal by index; a plain 0 could also convert to a null Parameter
    // pointer.
    c.remove(0ul);
    EXPECT_EQ(c.get(0ul), d);
    c.remove(b);
    EXPECT_EQ(c.size(), 2ul);
    // Nothing was added through addUserParam(), and the user count then equals the list size.
    EXPECT_EQ(c.userParametersSize(), 2);
    c.clear();
    EXPECT_EQ(c.size(), 0ul);
    EXPECT_FALSE(c.hasNamedParameters());
}

TEST(ParameterCollection, NamesIgnoreCaseAndTheFirstWins) {
    ParameterCollection c;
    c.add(named(L"a"));
    c.add(named(L"b"));
    c.add(named(L"A"));
    c.updateNames();
    EXPECT_TRUE(c.hasNamedParameters());
    // Both "a" at index 0 and "A" at index 2 match, and the earlier one wins.
    EXPECT_EQ(c.getParameterIndex(L"A"), 0);
    EXPECT_EQ(c.get(std::wstring(L"B")), c.get(1ul));
    // The flag is set by the lookups by name above.
    EXPECT_TRUE(c.m_namedLookup);
    // The message repeats the name as the caller spelled it, not a case-folded form.
    expectCoreError([&] { c.get(std::wstring(L"Zz")); }, ERROR_PARAMETER, L"No such parameter: Zz");
    expectCoreError([&] { c.getParameterIndex(L"q"); }, ERROR_PARAMETER, L"No such parameter: q");

    ParameterCollection unnamed;
    unnamed.add(new Parameter(Parameter::PARAM_IN));
    unnamed.add(new Parameter(Parameter::PARAM_IN));
    unnamed.updateNames();
    // Parameters without a name are indexed too, under the empty name, so this is true and the
    // first of them is found.
    EXPECT_TRUE(unnamed.hasNamedParameters());
    EXPECT_EQ(unnamed.get(std::wstring()), unnamed.get(0ul));
}

TEST(ParameterCollection, UserParameters) {
    ParameterCollection c;
    c.add(named(L"ret", Parameter::PARAM_RETURN_VALUE));
    c.addUserParam(named(L"x"));
    c.addUserParam(named(L"y"));
    // Indexed by user number, which counts from 1: slot 0 is a filler of -1, and numbers 1 and 2
    // lead to list indexes 1 and 2, past the return value at 0.
    c.m_userPositions = {-1, 1, 2};
    c.updateNames();
    EXPECT_EQ(c.userParametersSize(), 2);
    EXPECT_EQ(c.getUserParameter(2), c.get(2ul));
    EXPECT_EQ(c.getUserParameterIndex(1), 1);
    EXPECT_EQ(c.getUserParameterNumber(L"Y"), 2);
    // Lookups through the user numbers, even by name, leave this flag alone, unlike
    // getParameterIndex().
    EXPECT_FALSE(c.m_namedLookup);
    expectCoreError([&] { c.getUserParameterIndex(0); }, ERROR_PARAMETER, L"Invalid parameter number: 0");
    expectCoreError([&] { c.getUserParameterIndex(-1); }, ERROR_PARAMETER, L"Invalid parameter number: -1");
    expectCoreError([&] { c.getUserParameter(3); }, ERROR_PARAMETER, L"Invalid parameter number: 3");
    // The name exists in the collection, but its parameter has no user number.
    expectCoreError([&] { c.getUserParameterNumber(L"ret"); }, ERROR_PARAMETER, L"No such parameter: ret");
}

TEST(ParameterCollection, DeepCopyIsIndependent) {
    auto* source = new ParameterCollection();
    auto* literal = new Parameter(Variable::new_string(L"lit"));
    literal->SetName(L"l");
    source->add(literal);
    source->addUserParam(named(L"u", Parameter::PARAM_INOUT));
    source->m_userPositions = {-1, 1};
    source->m_defaultPositions = {0, -2};
    source->m_defaultCount = 2;
    source->updateNames();
    ParameterCollection copy(source, false);
    // Deleted first, so that the checks below fail if the copy still points into the source.
    delete source;
    ASSERT_EQ(copy.size(), 2ul);
    EXPECT_EQ(copy.get(0ul)->GetMode(), Parameter::PARAM_CONSTANT);
    EXPECT_EQ(rowValues(*copy.get(0ul)), std::vector<std::wstring>{L"lit"});
    EXPECT_EQ(copy.get(1ul)->GetMode(), Parameter::PARAM_INOUT);
    EXPECT_EQ(copy.m_userCount, 1);
    EXPECT_EQ(copy.m_userPositions, (std::vector<int>{-1, 1}));
    EXPECT_EQ(copy.m_defaultPositions, (std::vector<int>{0, -2}));
    EXPECT_EQ(copy.m_defaultCount, 2);
    // Checked before the lookup on the next line, because looking up by name sets the flag.
    EXPECT_FALSE(copy.m_namedLookup);
    // Works with no updateNames() call on the copy.
    EXPECT_EQ(copy.getParameterIndex(L"U"), 1);
}

TEST(ParameterCollection, UpdateParameterInfo) {
    ParameterCollection target;
    target.add(new Parameter(Parameter::PARAM_UNKNOWN));
    target.add(new Parameter(Parameter::PARAM_OUT));
    ParameterCollection source;
    source.add(named(L"first", Parameter::PARAM_INOUT));
    source.add(named(L"second", Parameter::PARAM_IN));
    source.m_userCount = 1;
    source.m_userPositions = {-1, 0};
    source.m_defaultCount = 3;
    source.updateNames();
    target.updateParameterInfo(&source);
    // Modes merge as in copyCachedInfo() with false: unknown takes in-out (2), while output (4) is
    // kept against input. The names come from the source.
    EXPECT_EQ(describeAll(&target), (std::vector<std::wstring>{L"c/2/null/name=first", L"c/4/null/name=second"}));
    EXPECT_EQ(target.m_userCount, 1);
    EXPECT_EQ(target.getParameterIndex(L"SECOND"), 1);
    EXPECT_EQ(target.m_defaultCount, 3);

    ParameterCollection longer;
    longer.add(new Parameter(Parameter::PARAM_IN));
    longer.add(new Parameter(Parameter::PARAM_IN));
    longer.add(new Parameter(Parameter::PARAM_IN));
    // Indexes 0 and 1 have a counterpart in the source; index 2 does not, and the range error is
    // wrapped in the mismatch message.
    expectCoreError([&] { longer.updateParameterInfo(&source); }, ERROR_PARAMETER,
                    L"Parameter mismatch: <INTERNAL ERROR> Internal error; Details: index 2 ArgumentOutOfRange_Index");
}
