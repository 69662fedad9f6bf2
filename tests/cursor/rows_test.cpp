// The row index over hand-built reply bodies: plain rows and their three item-length forms,
// rows cut at the end of a body, fast-select rows, column names, and the liveness of rows
// once their result has ended.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BufferReader.h"
#include "CursorTestSupport.h"
#include "ItemView.h"
#include "ListItem.h"
#include "ResultSetRow.h"

using karvo::ResultSetRow;
using namespace cursor_test;

namespace {

// Two columns: a text and an integer.
const Bytes row1 = text("ab") + integer(7);    // 04 01 61 62 | 03 04 07
const Bytes row2 = text("c") + integer(300);  // 03 01 63 | 04 04 2C 01

struct Step {
    bool row;                  // a row was indexed
    std::vector<int> offsets;  // then the offsets (with the end)
    bool cut = false;          // else: the body ended inside a row
    int last = 0;              // and the last offset
};

// Indexes body from start and checks every step; a later body (restart at 0) may follow.
void walk(ResultSetRow& index, Bytes const& body, int start, std::vector<Step> const& steps, std::string const& what) {
    coretest::Exact exact(body);
    index.startOffset = start;
    index.restart = true;
    karvo::ListItem item(exact.data.get(), exact.size);
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(what + ", step " + std::to_string(i));
        bool indexed = index.indexRow(exact.data.get(), exact.size, &item);
        ASSERT_EQ(indexed, steps[i].row);
        if (indexed) {
            EXPECT_EQ(index.offsets, steps[i].offsets);
            ASSERT_NE(index.currentRow, nullptr);
            Row taken(index.currentRow);  // the row's one reference was nobody's yet
            EXPECT_EQ(taken.row->offsets, std::vector<int>(steps[i].offsets.begin(), steps[i].offsets.end() - 1));
        } else {
            EXPECT_EQ(index.rowCut, steps[i].cut);
            EXPECT_EQ(index.getLastOffset(), steps[i].last);
        }
    }
}

} // namespace

TEST(Rows, PlainRowsOfABody) {
    struct Case {
        const char* what;
        Bytes body;
        int start;
        std::vector<Step> steps;
    } const cases[] = {
        {"a body ending after a row", row1 + row2, 0, {{true, {0, 4, 7}}, {true, {7, 10, 14}}, {false, {}, false, 0}}},
        {"rows after the reply's own fields", text("x") + row1, 3, {{true, {3, 7, 10}}, {false, {}, false, 0}}},
        {"a row cut between its items keeps its first byte", row1 + text("c"), 0,
         {{true, {0, 4, 7}}, {false, {}, true, 7}}},
        {"an undefined and a null item are items of one and two bytes", hex("01 02 01") + hex("02 01 01"), 0,
         {{true, {0, 1, 3}}, {true, {3, 5, 6}}, {false, {}, false, 0}}},
    };
    for (auto const& c : cases) {
        Columns columns{column(L"t", 12), column(L"n", 4)};
        Index index(new ResultSetRow(2ul, 0, columns.list, nullptr));
        walk(*index.index, c.body, c.start, c.steps, c.what);
    }
}

TEST(Rows, CutRowIsIndexedWholeOnceJoinedWithTheNextBody) {
    Columns columns{column(L"t", 12), column(L"n", 4)};
    Index index(new ResultSetRow(2ul, 0, columns.list, nullptr));
    walk(*index.index, row1 + text("c"), 0, {{true, {0, 4, 7}}, {false, {}, true, 7}}, "first body");
    // The cursor carries the cut row's bytes in front of the next body and restarts at 0.
    walk(*index.index, text("c") + integer(300) + row1, 0, {{true, {0, 3, 7}}, {true, {7, 11, 14}}, {false, {}, false, 0}},
         "joined body");
    // A body whose first row is cut, indexed from its start: the last offset is 0.
    walk(*index.index, text("c"), 0, {{false, {}, true, 0}}, "restarted body");
}

TEST(Rows, TheThreeItemLengthForms) {
    // The 16-bit form with the length field 0x0100 (bytes 00 00 01): 256 + 3 bytes; the
    // 32-bit form: 00 00 00 and four length bytes, 5 + 7 bytes.
    const Bytes sixteen = hex("00 00 01 01") + Bytes(255, 'x');
    const Bytes thirtyTwo = hex("00 00 00 05 00 00 00 01") + Bytes{'a', 'b', 'c', 'd'};
    Columns columns{column(L"a", 12), column(L"b", 12), column(L"c", 12)};
    Index index(new ResultSetRow(3ul, 0, columns.list, nullptr));
    coretest::Exact body(text("A") + sixteen + thirtyTwo);
    ASSERT_TRUE(index->indexRow(body.data.get(), body.size, 0));
    EXPECT_EQ(index->offsets, (std::vector<int>{0, 3, 262, 274}));
    Row row(index->currentRow);
    EXPECT_EQ(describe(std::unique_ptr<karvo::Variable>((*row.row)[0])), "CCHARS A");
    EXPECT_EQ(describe(std::unique_ptr<karvo::Variable>((*row.row)[1])), "CCHARS " + std::string(255, 'x'));
    EXPECT_EQ(describe(std::unique_ptr<karvo::Variable>((*row.row)[2])), "CCHARS abcd");
}

// Whatever the server writes, no position and no length leads outside the body.
TEST(Rows, AnItemRunningPastTheBodyIsRefused) {
    struct Case {
        const char* what;
        Bytes body;
        int start;
    } const cases[] = {
        {"one-byte length past the end", hex("05 01 61"), 0},
        {"16-bit length past the end", hex("00 10 00 01 41"), 0},
        {"16-bit length field cut", hex("00 05"), 0},
        {"32-bit length field cut", hex("00 00 00 05 00"), 0},
        {"32-bit length past the end", hex("00 00 00 FF FF FF FF 01"), 0},
        {"the second item past the end", hex("03 01 41 09 01 41"), 0},
        {"a start beyond the body", hex("03 01 41 03 01 41"), 7},
        {"a negative start", hex("03 01 41 03 01 41"), -1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Columns columns{column(L"t", 12), column(L"n", 12)};
        Index index(new ResultSetRow(2ul, c.start, columns.list, nullptr));
        coretest::Exact body(c.body);
        karvo::ListItem item(body.data.get(), body.size);
        karvo::CoreException e = thrown([&] { index->indexRow(body.data.get(), body.size, &item); });
        EXPECT_EQ(e.code(), karvo::ERROR_INTERNAL);
        EXPECT_EQ(details(e), L"ResultSetRow::indexRow offset out of range.");
        // The start is consumed, nothing else changes.
        EXPECT_EQ(index->startOffset, 0);
        EXPECT_FALSE(index->rowCut);
        EXPECT_TRUE(index->offsets.empty());
        EXPECT_EQ(index->listItem, &item);
        EXPECT_EQ(index->currentRow, nullptr);
    }
}

TEST(Rows, AResultWithoutColumnsHasNoRows) {
    Columns none{};
    Index index(new ResultSetRow(0ul, 0, none.list, nullptr));
    coretest::Exact empty(Bytes{});
    EXPECT_FALSE(index->indexRow(empty.data.get(), 0, 0));
    // Bytes where rows of no columns would be cannot be rows: a clear error, not endless rows.
    coretest::Exact body(text("x"));
    EXPECT_EQ(thrown([&] { index->indexRow(body.data.get(), body.size, 0); }).code(), karvo::ERROR_COMM_INVALID_MESSAGE);
}

namespace {

// A fast-select row item: an 8-bit item whose data is the list of the row's fields.
struct FastSelectRow {
    coretest::Exact body;
    int start, end;
    explicit FastSelectRow(Bytes const& fields) : body(nested(fields)) {
        end = static_cast<int>(body.size);
        start = end - static_cast<int>(fields.size());
    }
    static Bytes nested(Bytes const& fields) {
        karvo::ListWriter w(karvo::LOCALE_UNICODE, false);
        w.set(fields.data(), static_cast<unsigned long>(fields.size()));
        return Bytes(w.getBuffer(), w.getBuffer() + w.getOffset());
    }
    // A row object as the cursor makes one for the item.
    karvo::ResultSetRow::DataRow* row(ResultSetRow* index) {
        auto* made = new karvo::ResultSetRow::DataRow(index, true);
        karvo::ListItem item(body.data.get(), body.size);
        made->setListItemFS(&item);
        made->setOffsetsFS(start, end);
        return made;
    }
};

std::string read(karvo::ResultSetRow::DataRow* row, long long position) {
    try {
        return describe(std::unique_ptr<karvo::Variable>((*row)[position]));
    } catch (karvo::CoreException const& e) {
        return std::to_string(e.code()) + " " + vorn_test::narrow(details(e));
    }
}

} // namespace

TEST(Rows, FastSelectRowsTakeTheirColumnsByOrdinal) {
    struct Case {
        const char* what;
        Bytes fields;
        long long length;
        std::string first, second;
    } const cases[] = {
        {"three of five fields: the fifth is absent", integer(1) + integer(2) + integer(3), 2, "INTEGER 2", "NONE"},
        {"all five fields", integer(1) + integer(2) + integer(3) + integer(4) + text("e"), 2, "INTEGER 2", "CCHARS e"},
        {"surplus fields are ignored", integer(1) + integer(2) + integer(3) + integer(4) + text("e") + integer(6) + integer(7),
         2, "INTEGER 2", "CCHARS e"},
        {"one field: both absent", integer(1), 2, "NONE", "NONE"},
        {"a row item without data has no columns", Bytes{}, 0, "1014 Column index 0 is out of range",
         "1014 Column index 1 is out of range"},
        {"a field running past the row item", integer(1) + hex("09 04 01"), -1,
         "1002 ResultSetRow::indexRow offset out of range.", "1002 ResultSetRow::indexRow offset out of range."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Columns columns{column(L"A", 4, 2), column(L"B", 12, 5)};
        Index index(new ResultSetRow(columns.list, 5, 0, nullptr));
        EXPECT_TRUE(index->fastSelect);
        EXPECT_EQ(index->fieldMap, (std::vector<long long>{1, 4}));
        FastSelectRow item(c.fields);
        Row row(item.row(index.index));
        if (c.length >= 0) {
            std::unique_ptr<karvo::Variable> length(row->getDataRowLength());
            EXPECT_EQ(length->as_integer(), c.length);
        }
        EXPECT_EQ(read(row.row, 0), c.first);
        EXPECT_EQ(read(row.row, 1), c.second);
        if (c.length != 0) EXPECT_EQ(read(row.row, -1), c.second);
        else EXPECT_EQ(read(row.row, -1), "1014 Column index -1 is out of range");
    }
}

TEST(Rows, FastSelectOrdinalsAndBoundsFromTheServerAreChecked) {
    for (long long ordinal : {0LL, 6LL, -3LL}) {
        Columns columns{column(L"A", 4, 2), column(L"B", 12, ordinal)};
        karvo::CoreException e = thrown([&] { delete new ResultSetRow(columns.list, 5, 0, nullptr); });
        EXPECT_EQ(e.code(), karvo::ERROR_COMM_INVALID_MESSAGE) << ordinal;
        EXPECT_NE(details(e).find(L"Invalid fast select field ordinal " + std::to_wstring(ordinal)), std::wstring::npos);
    }
    Columns columns{column(L"A", 4, 1)};
    EXPECT_EQ(thrown([&] { delete new ResultSetRow(columns.list, -1, 0, nullptr); }).code(),
              karvo::ERROR_COMM_INVALID_MESSAGE);
    // A huge field count claims nothing: only the fields the columns name are walked.
    Index index(new ResultSetRow(columns.list, 1LL << 40, 0, nullptr));
    FastSelectRow item(integer(9));
    Row row(item.row(index.index));
    EXPECT_EQ(read(row.row, 0), "INTEGER 9");
    // Bounds beyond the row's body.
    Row wild(item.row(index.index));
    wild->setOffsetsFS(item.start, item.end + 5);
    EXPECT_EQ(read(wild.row, 0), "1002 ResultSetRow::indexRow offset out of range.");
}

TEST(Rows, ColumnNamesAreFoundInAnyCaseAndTheFirstNameWins) {
    Columns columns{column(L"Name", 12), column(L"NAME", 12), column(L"id", 4)};
    Index index(new ResultSetRow(3ul, 0, columns.list, nullptr));
    EXPECT_EQ(index->columnNames.size(), 2u);
    EXPECT_EQ(index->columnNames.at(L"name"), 0);
    coretest::Exact body(text("first") + text("second") + integer(3));
    ASSERT_TRUE(index->indexRow(body.data.get(), body.size, 0));
    Row row(index->currentRow);
    for (std::wstring name : {L"name", L"NAME", L"nAmE", L"Name"})
        EXPECT_EQ(describe(std::unique_ptr<karvo::Variable>((*row.row)[name])), "CCHARS first");
    EXPECT_EQ(describe(std::unique_ptr<karvo::Variable>((*row.row)[std::wstring(L"ID")])), "INTEGER 3");
    karvo::CoreException e = thrown([&] { delete (*row.row)[std::wstring(L"missing")]; });
    EXPECT_EQ(e.code(), karvo::ERROR_ARG_BAD);
    EXPECT_EQ(details(e), L"Column does not exist");
}

TEST(Rows, TheCurrentRowIsForgottenWhenItGoes) {
    Columns columns{column(L"n", 4)};
    Index index(new ResultSetRow(1ul, 0, columns.list, nullptr));
    coretest::Exact body(integer(1) + integer(2));
    ASSERT_TRUE(index->indexRow(body.data.get(), body.size, 0));
    EXPECT_EQ(index->get_reference_count(), 2);  // the row holds its index
    index->currentRow->decrement_reference_count();
    EXPECT_EQ(index->currentRow, nullptr);
    EXPECT_EQ(index->get_reference_count(), 1);
    // A kept copy stays on the same index and reads the same values.
    ASSERT_TRUE(index->indexRow(body.data.get(), body.size, static_cast<karvo::ListItem*>(nullptr)));
    Row current(index->currentRow);
    Row copy(new karvo::ResultSetRow::DataRow(*current.row));
    EXPECT_EQ(copy->getRsRow(), index.index);
    EXPECT_EQ(read(copy.row, 0), "INTEGER 2");
    EXPECT_EQ(index->get_reference_count(), 3);
}

namespace {

// Every way of reading a row, each giving its text or its error.
std::vector<std::string> everyRead(karvo::ResultSetRow::DataRow* row) {
    std::vector<std::string> out;
    auto attempt = [&](auto read) {
        try {
            out.push_back(describe(std::unique_ptr<karvo::Variable>(read())));
        } catch (karvo::CoreException const& e) {
            out.push_back(std::to_string(e.code()) + " " + vorn_test::narrow(details(e)));
        }
    };
    attempt([&] { return (*row)[0]; });
    attempt([&] { return (*row)[-1]; });
    attempt([&] { return (*row)[std::wstring(L"n")]; });
    attempt([&] { return row->getSlice(0, 2, 1, 2); });
    attempt([&] { return row->getValues(); });
    attempt([&] { return row->getDataRowLength(); });
    return out;
}

const std::string gone = "1013 DataRow is inaccessible and/or Cursor is closed";
const std::vector<std::string> allGone(6, gone);

} // namespace

// Rows handed out and kept copies outlive their result: once it has ended they answer 1013
// and never read the freed bodies (the sanitized build checks the latter).
TEST(Rows, RowsOfAnEndedResultAreInaccessible) {
    Columns columns{column(L"n", 4), column(L"t", 12)};
    auto body = std::make_unique<coretest::Exact>(integer(5) + text("five") + integer(6) + text("six"));
    auto* index = new ResultSetRow(2ul, 0, columns.list, nullptr);
    ASSERT_TRUE(index->indexRow(body->data.get(), body->size, 0));
    Row first(index->currentRow);
    ASSERT_TRUE(index->indexRow(body->data.get(), body->size, 0));
    Row second(index->currentRow);
    Row kept(new karvo::ResultSetRow::DataRow(*first.row));
    EXPECT_EQ(everyRead(kept.row), (std::vector<std::string>{"INTEGER 5", "CCHARS five", "INTEGER 5",
                                                              "[INTEGER 5, CCHARS five]", "[INTEGER 5, CCHARS five]",
                                                              "INTEGER 2"}));
    index->endResult();
    index->decrement_reference_count();  // the cursor lets go; the rows keep the index
    body.reset();
    EXPECT_EQ(everyRead(first.row), allGone);
    EXPECT_EQ(everyRead(second.row), allGone);
    EXPECT_EQ(everyRead(kept.row), allGone);
    // A row moved off its index is detached the same way.
    Columns other{column(L"n", 4)};
    Index live(new ResultSetRow(1ul, 0, other.list, nullptr));
    coretest::Exact liveBody(integer(1));
    ASSERT_TRUE(live->indexRow(liveBody.data.get(), liveBody.size, 0));
    Row detached(live->currentRow);
    detached->setRsRow(nullptr);
    EXPECT_EQ(everyRead(detached.row), allGone);
}

namespace {

// A result as the cursor holds one: the columns, one reply buffer with the rows, the index.
void openResult(karvo::Cursor& cursor, Bytes const& rows) {
    for (karvo::Column* c : cursor.m_columns) delete c;
    cursor.m_columns = {column(L"n", 4), column(L"t", 12)};
    auto* buffer = new karvo::BufferReader(karvo::LOCALE_UNICODE);
    buffer->growBody(static_cast<unsigned long>(rows.size()));
    buffer->transferBuffer(rows.data(), static_cast<unsigned long>(rows.size()), 0);
    buffer->getListItem()->reset(rows.size());
    cursor.m_replyBuffers.push_back(buffer);
    cursor.m_currentBuffer = buffer;
    cursor.m_bufferIndex = 0;
    cursor.m_rsRow = new ResultSetRow(cursor.m_columns.size(), 0, cursor.m_columns, &cursor);
}

// The next row, as a fetch hands it out: the caller's row and a copy the cursor keeps.
karvo::ResultSetRow::DataRow* nextRow(karvo::Cursor& cursor) {
    karvo::BufferReader* buffer = cursor.m_currentBuffer;
    if (!cursor.m_rsRow->indexRow(buffer->getDataBuffer(), buffer->getListItem()->size, buffer->getListItem()))
        return nullptr;
    karvo::ResultSetRow* index = cursor.m_rsRow;
    cursor.m_keptRows.push_back({cursor.m_bufferIndex, index->offsets.front(), index->offsets.back()});
    return index->currentRow;
}

} // namespace

TEST(Rows, RowsOfACursorResultEndWithTheResult) {
    struct Case {
        const char* what;
        void (*end)(karvo::Cursor&);
    } const cases[] = {
        {"cleanUpQuery (a new query)", [](karvo::Cursor& c) { c.cleanUpQuery(); }},
        {"endResult (another result)", [](karvo::Cursor& c) { c.endResult(); }},
        {"close", [](karvo::Cursor& c) { c.close(); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        OpenConnection connection;
        auto* cursor = new karvo::Cursor(connection.c);
        openResult(*cursor, integer(1) + text("one") + integer(2) + text("two"));
        Row first(nextRow(*cursor));
        Row second(nextRow(*cursor));
        // A kept row handed out again is a row of the same result.
        Row again(cursor->keptRow(0));
        EXPECT_EQ(everyRead(again.row), everyRead(first.row));
        EXPECT_EQ(everyRead(first.row)[0], "INTEGER 1");
        c.end(*cursor);
        EXPECT_EQ(cursor->m_rsRow, nullptr);
        EXPECT_TRUE(cursor->m_replyBuffers.empty());
        EXPECT_EQ(cursor->m_currentBuffer, nullptr);
        EXPECT_TRUE(cursor->m_keptRows.empty());
        EXPECT_EQ(everyRead(first.row), allGone);
        EXPECT_EQ(everyRead(again.row), allGone);
        EXPECT_EQ(everyRead(second.row), allGone);
        if (!cursor->m_closed) {
            // A new result on the same cursor: its rows read, the old ones stay gone.
            openResult(*cursor, integer(3) + text("three"));
            Row third(nextRow(*cursor));
            EXPECT_EQ(everyRead(third.row)[1], "CCHARS three");
            EXPECT_EQ(everyRead(first.row), allGone);
        }
        cursor->decrement_reference_count();
        EXPECT_EQ(everyRead(second.row), allGone);
    }
}
