// The parameter collection over lists of values: the output values of a procedure found by
// position, name and user number, and the default markers of a procedure's arguments.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CursorTestSupport.h"
#include "ListReader.h"
#include "ParameterCollection.h"
#include "ResultSetRow.h"

using karvo::Parameter;
using karvo::ParameterCollection;
using namespace cursor_test;

namespace {

// Parameters a, b, c; user parameters 1 and 2 stand at positions 0 and 2.
void threeParameters(ParameterCollection& c) {
    for (std::wstring name : {L"a", L"b", L"c"}) {
        auto* p = new Parameter(Parameter::PARAM_OUT);
        p->SetName(name);
        c.add(p);
    }
    c.updateNames();
    c.m_userPositions = {-1, 0, 2};
    c.m_userCount = 2;
}

struct Reader {
    Bytes bytes;
    karvo::ListReader reader;
    explicit Reader(Bytes b)
        : bytes(std::move(b)), reader(bytes.data(), static_cast<unsigned long>(bytes.size()), karvo::LOCALE_UNICODE) {}
};

std::string errorText(std::function<void()> f) {
    karvo::CoreException e = thrown(f);
    return std::to_string(e.code()) + " " + vorn_test::narrow(details(e));
}

} // namespace

TEST(ParameterLists, OutputValuesAreFoundByPositionNameAndUserNumber) {
    ParameterCollection c;
    threeParameters(c);
    const int first = 0;
    EXPECT_EQ(errorText([&] { c.getListOffset(first); }), "1045 Invalid parameter number: 0");  // nothing indexed yet
    Reader list(integer(1) + text("two") + hex("02 01"));
    c.prepListIndex(&list.reader, nullptr);
    EXPECT_EQ(c.getListOffset(first), 0);
    EXPECT_EQ(c.getListOffset(1), 3);
    EXPECT_EQ(c.getListOffset(2), 8);
    EXPECT_EQ(c.getListOffset(3), 10);  // the end of the last item
    EXPECT_EQ(errorText([&] { c.getListOffset(4); }), "1045 Invalid parameter number: 4");
    EXPECT_EQ(errorText([&] { c.getListOffset(-1); }), "1045 Invalid parameter number: -1");
    EXPECT_EQ(c.getListOffset(std::wstring(L"B")), 3);
    EXPECT_EQ(errorText([&] { c.getListOffset(std::wstring(L"zz")); }), "1045 No such parameter: zz");
    EXPECT_EQ(c.getUserListOffset(1), 0);
    EXPECT_EQ(c.getUserListOffset(2), 8);
    EXPECT_EQ(errorText([&] { c.getUserListOffset(0); }), "1045 Invalid parameter number: 0");
    EXPECT_EQ(errorText([&] { c.getUserListOffset(3); }), "1045 Invalid parameter number: 3");
    EXPECT_EQ(describe(std::unique_ptr<karvo::Variable>(list.reader.getAtOffset(c.getUserListOffset(2)))), "NONE");
    EXPECT_EQ(describe(std::unique_ptr<karvo::Variable>(list.reader.getAtOffset(c.getListOffset(1)))), "CCHARS two");

    // A reader that has read an item already is indexed from its next item; a list that ends
    // before the last parameter leaves no offsets at all (indexing again drops the first index).
    Reader shorter(integer(1) + text("two") + hex("02 01"));
    shorter.reader.next();
    c.prepListIndex(&shorter.reader, nullptr);
    for (int n : {0, 1, 2}) EXPECT_EQ(errorText([&] { c.getListOffset(n); }), "1045 Invalid parameter number: " + std::to_string(n));
    EXPECT_EQ(errorText([&] { c.getUserListOffset(1); }), "1045 Invalid parameter number: 1");
}

namespace {

// The first item of the list: an 8-bit item holding the markers of four formal positions.
Bytes markers(Bytes const& inner) {
    karvo::ListWriter w(karvo::LOCALE_UNICODE, false);
    w.set(inner.data(), static_cast<unsigned long>(inner.size()));
    return Bytes(w.getBuffer(), w.getBuffer() + w.getOffset());
}

const Bytes fourMarkers = markers(hex("02 01") + hex("01") + hex("03 01 41") + hex("02 01"));

// Parameters filling formal positions 3 and 1 (ordinals); the third fills none.
void ordinals(ParameterCollection& c) {
    for (long long ordinal : {3LL, 1LL, 0LL}) {
        auto* p = new Parameter(Parameter::PARAM_IN);
        p->m_ordinal = ordinal;
        c.add(p);
    }
}

} // namespace

TEST(ParameterLists, DefaultMarkersOfFormalPositions) {
    struct Case {
        int count, start;
        std::vector<int> positions;
        int defaults;
    } const cases[] = {
        {4, 0, {2, -1, 1, 0}, 3},    // null items are defaults, the undefined one nothing, text a value
        {4, 2, {2, -1, 1, 0}, 2},    // positions before start are not looked at
        {4, 4, {2, -1, 1, -1}, 1},   // start at the end: only the parameters' ordinals
        {2, 0, {2, -1}, 2},          // fewer positions than markers: ordinal 3 is none of them
    };
    for (auto const& c : cases) {
        ParameterCollection parameters;
        ordinals(parameters);
        Reader list(fourMarkers);
        parameters.prepDefault(&list.reader, c.count, c.start, nullptr);
        EXPECT_EQ(parameters.m_defaultPositions, c.positions) << c.count << " from " << c.start;
        EXPECT_EQ(parameters.m_defaultCount, c.defaults) << c.count << " from " << c.start;
        ASSERT_NE(parameters.m_defaultsIndex, nullptr);
    }
    // Markers that the list does not hold are the server's error.
    ParameterCollection parameters;
    Reader list(fourMarkers);
    EXPECT_EQ(thrown([&] { parameters.prepDefault(&list.reader, 6, 0, nullptr); }).code(), karvo::ERROR_COMM_INVALID_MESSAGE);
}

TEST(ParameterLists, CopiesShareTheDefaultMarkers) {
    auto original = std::make_unique<ParameterCollection>();
    ordinals(*original);
    Reader list(fourMarkers);
    original->prepDefault(&list.reader, 4, 0, nullptr);
    karvo::ResultSetRow* index = original->m_defaultsIndex;
    EXPECT_EQ(index->offsets, (std::vector<int>{0, 2, 3, 6, 8}));
    ParameterCollection copy(original.get(), false);
    EXPECT_EQ(copy.m_defaultsIndex, index);
    EXPECT_EQ(index->get_reference_count(), 2);
    original.reset();
    // The copy's markers outlive the collection they were read for.
    EXPECT_EQ(copy.m_defaultPositions, (std::vector<int>{2, -1, 1, 0}));
    EXPECT_EQ(index->get_reference_count(), 1);
    ASSERT_EQ(copy.m_defaultsLength, 8ul);
    EXPECT_EQ(copy.m_defaultsBytes[index->offsets[2] + 2], 'A');

    // A statement taking a cached entry's information takes its markers, giving up its own.
    ParameterCollection statement;
    ordinals(statement);
    Reader other(markers(hex("02 01")));
    statement.prepDefault(&other.reader, 1, 0, nullptr);
    statement.updateParameterInfo(&copy);
    EXPECT_EQ(statement.m_defaultsIndex, index);
    EXPECT_EQ(index->get_reference_count(), 2);
    EXPECT_EQ(statement.m_defaultPositions, copy.m_defaultPositions);
}
