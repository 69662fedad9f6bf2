// Long values end to end on the test server: uploads in chunks and reads back byte for byte,
// short and empty values inline, the stream errors, "CS" once after a stream column was read.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "SqlTestSupport.h"

using namespace sql_test;

namespace {

void table(SqlSession& s) {
    s.exec(L"CREATE TABLE t (k INTEGER PRIMARY KEY, txt LONGVARCHAR, bin LONGVARBINARY)");
    s.mark();
}

// The values of row k, read through the cursor (its long columns as streams).
Value rowValues(SqlSession& s, long long k) {
    s.exec(L"SELECT txt, bin FROM t WHERE k = ?", {I(k)});
    karvo::ResultSetRow* index = s.cursor->get_rsRow();
    karvo::BufferReader* buffer = s.cursor->m_currentBuffer;
    karvo::ListItem* item = buffer->getListItem();
    EXPECT_TRUE(index->indexRow(buffer->getDataBuffer(), item->size, item));
    cursor_test::Row row(index->currentRow);
    return Value(row->getValues());
}

std::string utf8(std::wstring const& w) {
    std::string out;
    for (wchar_t c : w) {
        auto u = static_cast<unsigned int>(c);
        if (u < 0x80) out += static_cast<char>(u);
        else if (u < 0x800) out += {static_cast<char>(0xC0 | (u >> 6)), static_cast<char>(0x80 | (u & 0x3F))};
        else if (u < 0x10000)
            out += {static_cast<char>(0xE0 | (u >> 12)), static_cast<char>(0x80 | ((u >> 6) & 0x3F)),
                    static_cast<char>(0x80 | (u & 0x3F))};
        else
            out += {static_cast<char>(0xF0 | (u >> 18)), static_cast<char>(0x80 | ((u >> 12) & 0x3F)),
                    static_cast<char>(0x80 | ((u >> 6) & 0x3F)), static_cast<char>(0x80 | (u & 0x3F))};
    }
    return out;
}

} // namespace

TEST(Streams, LongValuesAreUploadedInChunksAndReadBackIdentical) {
    SqlSession s;
    table(s);
    std::wstring text;
    for (int i = 0; text.size() < 150000; ++i) text += L"abc\u00e9\u4e2d\U0001F600" + std::to_wstring(i);
    // Two chunks of binary data: 10,000,000 bytes and the rest.
    std::string data(10000003, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7) & 0xFF);
    Value bin(Variable::new_bytes_COPY(reinterpret_cast<unsigned char const*>(data.data()), data.size()));
    EXPECT_EQ(s.exec(L"INSERT INTO t VALUES (?, ?, ?)", {I(1), S(text), bin.release()}), 1);
    auto sent = s.sinceMark();
    std::vector<std::string> types;
    for (auto const& m : sent) types.push_back(m.type);
    EXPECT_EQ(types, (std::vector<std::string>{"PP", "SM", "SB", "SB", "PU"}));

    Value row = rowValues(s, 1);
    ASSERT_EQ(row->size, 2u);
    Variable const* txt = row->items()[0];
    Variable const* got = row->items()[1];
    EXPECT_EQ(std::string(txt->as<char>(), txt->size), utf8(text));
    ASSERT_EQ(got->size, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got->as<char>()));

    // The streams are closed once, with the next statement.
    s.mark();
    s.exec(L"SELECT k FROM t");
    s.exec(L"SELECT k FROM t");
    auto after = s.typesSinceMark();
    EXPECT_EQ(std::count(after.begin(), after.end(), "CS"), 1);
}

TEST(Streams, ShortAndEmptyValuesGoInline) {
    SqlSession s;
    table(s);
    EXPECT_EQ(s.exec(L"INSERT INTO t VALUES (?, ?, ?)",
                     {I(1), S(L""), Variable::new_bytes_COPY(reinterpret_cast<unsigned char const*>(""), 0)}),
              1);
    EXPECT_EQ(s.exec(L"INSERT INTO t VALUES (?, ?, ?)", {I(2), S(L"short"), None()}), 1);
    EXPECT_EQ(s.typesSinceMark(), (std::vector<std::string>{"PP", "PU", "PU"}));
    EXPECT_EQ(describe(rowValues(s, 1).get()), "[CCHARS , BYTES ]");
    EXPECT_EQ(describe(rowValues(s, 2).get()), "[CCHARS short, NONE]");
}

TEST(Streams, AValueThatCannotBeStreamedFailsAsAStreamError) {
    SqlSession s;
    table(s);
    // An 8-bit text is no character stream: the chunk writer refuses it.
    karvo::CoreException e = vorn_test::thrown(
        [&] { s.exec(L"INSERT INTO t VALUES (?, ?, ?)", {I(1), Variable::new_string(std::string(100001, 'x')), None()}); });
    EXPECT_EQ(e.code(), karvo::ERROR_INTERNAL);
    EXPECT_EQ(vorn_test::narrow(vorn_test::details(e)).rfind("Error writing stream:", 0), 0u);
    // The connection goes on.
    EXPECT_EQ(s.exec(L"INSERT INTO t VALUES (?, ?, ?)", {I(1), S(L"x"), None()}), 1);
}

TEST(Streams, AnErrorReplyToAStreamRequestRaisesTheServersError) {
    SqlSession s;
    table(s);
    std::wstring text(100001, L'q');
    s.exec(L"INSERT INTO t VALUES (?, ?, ?)", {I(1), S(text), None()});
    s.exec(L"SELECT txt FROM t");
    karvo::ResultSetRow* index = s.cursor->get_rsRow();
    karvo::BufferReader* buffer = s.cursor->m_currentBuffer;
    karvo::ListItem* item = buffer->getListItem();
    ASSERT_TRUE(index->indexRow(buffer->getDataBuffer(), item->size, item));
    cursor_test::Row row(index->currentRow);
    Value handle(Variable::new_bytes_COPY(reinterpret_cast<unsigned char const*>("x"), 1));
    // A handle the server never issued is refused by the server: its error, never garbage.
    EXPECT_TRUE(sqlError([&] { Value(s.cursor->getStream(handle.get(), true)); }).has_value());
    EXPECT_EQ(s.server.takeViolations(), 1u);
    EXPECT_EQ(describe(Value(s.cursor->getStream(Value(None()).get(), true)).get()), "NONE");
}
