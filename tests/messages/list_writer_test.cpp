/*
 * Checks the exact bytes ListWriter appends, how its buffer grows, and that a refused append
 * leaves the offset and the bytes before it alone. A set call encodes its value at the offset and
 * moves the offset on, so successive calls build one body. Helpers run a write on a fresh writer
 * and turn the bytes up to the offset into hex, while the growth tests read the body back with
 * ListReader. writeStreamData is a path of its own: it puts a count and a chunk of data at
 * positions the caller names inside the writer's buffer.
 */
#include <cmath>
#include <cstring>
#include <limits>

#include "DBList.h"
#include "ListReader.h"
#include "ListWriter.h"
#include "VORNList.h"
#include "messages_test_support.h"

// The list writer: the bytes of each append, the room it makes, growth, and what a failed
// append leaves behind.

using namespace karvo;
using namespace msgtest;

namespace {

Bytes bytesOf(const ListWriter& w) { return range(w.getBuffer(), static_cast<size_t>(w.getOffset())); }

Bytes writtenBy(const std::function<void(ListWriter&)>& write, VORNLocale locale = LOCALE_UNICODE,
                bool compactDouble = false) {
    ListWriter w(locale, compactDouble);
    write(w);
    return bytesOf(w);
}

// The caller gets the list with a reference to give up, either through decrement_reference_count
// or by handing the list to a Variable.
VORNList* listWith(std::initializer_list<long long> values, bool compactDouble = false) {
    auto* list = new VORNList(LOCALE_UNICODE, compactDouble);
    for (long long v : values) {
        V item(Variable::new_integer(v));
        list->add(item.get());
    }
    return list;
}

} // namespace

TEST(ListWriter, AppendsWriteTheirItems) {
    const unsigned char raw[] = {0xE9, 0xFF};
    struct Case {
        const char* name;
        std::function<void(ListWriter&)> write;
        const char* expected;
    };
    // The first byte is the length of the item, itself included, then comes the type. Integers are
    // little-endian and cut to the bytes they need: 300 is 0x012C, so 2C 01 with length 4, and -1
    // needs no data. For 1.25 the scale -2 is the byte FE and the mantissa 125 is 7D. A double of
    // either zero becomes the integer 0 and loses its sign, while NaN keeps all 8 bytes.
    const Case cases[] = {
        {"null", [](ListWriter& w) { w.setNull(); }, "02 01"},
        {"empty", [](ListWriter& w) { w.setEmpty(); }, "02 01"},
        {"SQL empty string", [](ListWriter& w) { w.setSQLEmptyString(); }, "03 01 00"},
        {"undefined", [](ListWriter& w) { w.setUndefined(); }, "01"},
        {"true", [](ListWriter& w) { w.set(true); }, "03 04 01"},
        {"127", [](ListWriter& w) { w.set(127LL); }, "03 04 7F"},
        {"-1", [](ListWriter& w) { w.set(-1LL); }, "02 05"},
        {"unsigned 300", [](ListWriter& w) { w.set(300UL); }, "04 04 2C 01"},
        {"decimal 1.25", [](ListWriter& w) { w.set(125LL, -2); }, "04 06 FE 7D"},
        {"digit decimal 1.25", [](ListWriter& w) { w.set("125", 3UL, -2); }, "04 06 FE 7D"},
        {"double 0.0", [](ListWriter& w) { w.set(0.0); }, "02 04"},
        {"double -0.0", [](ListWriter& w) { w.set(-0.0); }, "02 04"},
        {"double NaN", [](ListWriter& w) { w.set(std::nan("")); }, "0A 08 00 00 00 00 00 00 F8 7F"},
        {"smallest double", [](ListWriter& w) { w.set(-std::numeric_limits<double>::denorm_min()); },
         "0A 08 01 00 00 00 00 00 00 80"},
        {"largest integer", [](ListWriter& w) { w.set(std::numeric_limits<long long>::max()); },
         "0A 04 FF FF FF FF FF FF FF 7F"},
        {"smallest integer", [](ListWriter& w) { w.set(std::numeric_limits<long long>::min()); },
         "0A 05 00 00 00 00 00 00 00 80"},
        {"text", [](ListWriter& w) { w.set("abc"); }, "05 01 61 62 63"},
        {"null text", [](ListWriter& w) { w.set(static_cast<const char*>(nullptr)); }, "02 01"},
        {"empty text", [](ListWriter& w) { w.set(""); }, "02 01"},
        {"counted text", [](ListWriter& w) { w.set("abcd", 2UL); }, "04 01 61 62"},
        {"string", [](ListWriter& w) { w.set(std::string("ab")); }, "04 01 61 62"},
        {"bytes", [&](ListWriter& w) { w.set(raw, 2UL); }, "04 01 E9 FF"},
        {"no bytes", [&](ListWriter& w) { w.set(raw, 0UL); }, "02 01"},
        {"wide Latin-1", [](ListWriter& w) { w.set(std::wstring(L"\u00E9")); }, "03 01 E9"},
        {"wide euro", [](ListWriter& w) { w.set(std::wstring(L"\u20AC")); }, "04 02 AC 20"},
        {"wide above U+FFFF", [](ListWriter& w) { w.set(std::wstring(L"\U0001F600")); }, "06 02 3D D8 00 DE"},
        {"null wide", [](ListWriter& w) { w.set(static_cast<const wchar_t*>(nullptr), 3UL); }, "02 01"},
        {"units euro", [](ListWriter& w) { w.set(std::u16string(u"\u20AC")); }, "04 02 AC 20"},
        {"oref text", [](ListWriter& w) { w.setAsOref(std::wstring(L"12")); }, "04 19 31 32"},
        {"oref id", [](ListWriter& w) { w.setAsOref(123ULL); }, "05 19 31 32 33"},
        {"empty oref text", [](ListWriter& w) { w.setAsOref(std::wstring()); }, "02 01"},
        {"COREF", [](ListWriter& w) { w.set(COREF("5")); }, "03 19 35"},
        {"empty COREF", [](ListWriter& w) { w.set(COREF()); }, "02 19"},
        {"WOREF", [](ListWriter& w) { w.set(WOREF(L"5")); }, "03 19 35"},
        {"UOREF", [](ListWriter& w) { w.set(UOREF(u"\u20AC")); }, "04 1A AC 20"},
        {"null value", [](ListWriter& w) { w.set(static_cast<const Variable*>(nullptr)); }, "02 01"},
        {"integer value", [](ListWriter& w) { w.set(*V(Variable::new_integer(5LL))); }, "03 04 05"},
        {"array value",
         [](ListWriter& w) {
             // An array isn't nested: 1, null and "a" become three items side by side. The list
             // case after it wraps its two 3-byte items in one item of length 2 + 6 = 8.
             V array(Variable::new_array(3, Variable::new_integer(1LL), nullptr, Variable::new_string("a")));
             w.set(array.get());
         },
         "03 04 01 02 01 03 01 61"},
        {"list",
         [](ListWriter& w) {
             VORNList* list = listWith({1, 2});
             w.set(*list);
             list->decrement_reference_count();
         },
         "08 01 03 04 01 03 04 02"},
        {"empty list",
         [](ListWriter& w) {
             // An empty list gives the same 02 01 as a null, so a reader can't tell the two apart.
             auto* list = new VORNList(LOCALE_UNICODE, false);
             w.set(*list);
             list->decrement_reference_count();
         },
         "02 01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(show(writtenBy(c.write)), c.expected);
    }
}

TEST(ListWriter, CompactDoubleOnlyForValues) {
    // A plain double append ignores the flag; a tagged double follows it.
    EXPECT_EQ(show(writtenBy([](ListWriter& w) { w.set(1.5); }, LOCALE_UNICODE, true)),
              "0A 08 00 00 00 00 00 00 F8 3F");
    // In single precision 1.5 is 3F C0 00 00; sent low byte first with the zero low bytes dropped,
    // just C0 3F remains.
    EXPECT_EQ(show(writtenBy([](ListWriter& w) { w.set(*V(Variable::new_double(1.5))); }, LOCALE_UNICODE, true)),
              "04 08 C0 3F");
    ListWriter w(LOCALE_UNICODE, false);
    w.setCompactDoubleEnabled(true);
    w.set(*V(Variable::new_double(1.5)));
    EXPECT_EQ(show(bytesOf(w)), "04 08 C0 3F");
}

TEST(ListWriter, TextFollowsTheServersCharacterSet) {
    EXPECT_EQ(show(writtenBy([](ListWriter& w) { w.set(std::wstring(L"\u0449")); }, LOCALE_ISO8859_5)), "03 01 E9");
    ListWriter w(LOCALE_ISO8859_5, false);
    w.set(1LL);
    // ISO 8859-5 has no euro sign. The writer refuses the text instead of switching to the
    // two-byte form it uses under LOCALE_UNICODE, and the offset stays at 3, behind the integer.
    EXPECT_EQ(errorOf([&] { w.set(std::wstring(L"\u20AC")); }), ERROR_DATA_ENCODING);
    EXPECT_EQ(w.getOffset(), 3);
}

TEST(ListWriter, CallersBufferNeverGrows) {
    unsigned char bytes[8];
    std::memset(bytes, 0xAB, sizeof bytes);
    ListWriter w(bytes, sizeof bytes, LOCALE_UNICODE, false);
    // A buffer passed in counts as already full: the offset starts at its size. Each append below
    // therefore needs more room, even the one-byte undefined item, and has to fail because a
    // caller's memory can't be reallocated.
    EXPECT_EQ(w.getOffset(), 8);
    EXPECT_EQ(w.getBufferSize(), 8u);
    for (auto append : std::vector<std::function<void()>>{
             [&] { w.setUndefined(); }, [&] { w.set(1LL); }, [&] { w.set("a"); }, [&] { w.setNull(); }}) {
        EXPECT_EQ(errorOf(append), ERROR_BUFFER_NO_REALLOC);
        EXPECT_EQ(w.getOffset(), 8);
    }
    EXPECT_EQ(w.getBuffer(), bytes);
    for (unsigned char b : bytes) EXPECT_EQ(b, 0xAB);
}

TEST(ListWriter, GrowsByDoubling) {
    ListWriter w(LOCALE_UNICODE, false);
    EXPECT_EQ(w.getBufferSize(), 1024u);
    // 1016 data bytes take a 3-byte length and a type byte: the offset is 1020 of 1024.
    std::string filler(1016, 'f');
    w.set(filler);
    ASSERT_EQ(w.getOffset(), 1020);
    EXPECT_EQ(w.getBufferSize(), 1024u);
    w.set(5LL);  // room for 10 bytes does not fit
    EXPECT_EQ(w.getBufferSize(), 2048u);
    std::string big(5000, 'b');
    // The offset is 1023 by now and the item needs 5004 bytes, 6027 in all. Doubling 2048 once
    // gives 4096, still too little, so the capacity goes on to 8192.
    w.set(big);
    EXPECT_EQ(w.getBufferSize(), 8192u);

    // Everything written survives the moves.
    ListReader r(w.getBuffer(), static_cast<unsigned long>(w.getOffset()), LOCALE_UNICODE);
    EXPECT_EQ(r.getAsciiString(), filler);
    EXPECT_EQ(r.getInt(), 5);
    EXPECT_EQ(r.getAsciiString(), big);
    EXPECT_TRUE(r.isEnd());
}

TEST(ListWriter, GrowsFromAnEmptyBuffer) {
    // Doubling alone never leaves a capacity of 0.
    ListWriter w(nullptr, 0, LOCALE_UNICODE, false);
    EXPECT_EQ(w.getBufferSize(), 0u);
    EXPECT_EQ(w.getOffset(), 0);
    w.set(7LL);
    EXPECT_GE(w.getBufferSize(), static_cast<unsigned long>(w.getOffset()));
    for (int i = 0; i < 100; ++i) w.set(static_cast<long long>(i));
    ListReader r(w.getBuffer(), static_cast<unsigned long>(w.getOffset()), LOCALE_UNICODE);
    EXPECT_EQ(r.getInt(), 7);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(r.getInt(), i);
    EXPECT_TRUE(r.isEnd());
}

TEST(ListWriter, RoomCoversTextAboveU10000) {
    // Each such character takes four bytes on the wire; two per element would be too little
    // and the sanitizer build would see the write past the buffer.
    std::wstring faces(300, L'\U0001F600');
    for (int form = 0; form < 3; ++form) {
        SCOPED_TRACE(form);
        ListWriter w(nullptr, 0, LOCALE_UNICODE, false);
        if (form == 0) w.set(faces);
        if (form == 1) w.set(*V(Variable::new_string(faces)));
        if (form == 2) w.setAsOref(faces);
        // More than 253 data bytes need the 3-byte length. With the type byte that is 4, and 300
        // characters of 4 bytes make 1204, whichever of the three ways the text came in.
        ASSERT_EQ(w.getOffset(), 4 + 4 * 300);
        EXPECT_GE(w.getBufferSize(), 1204u);
        ListReader r(w.getBuffer(), static_cast<unsigned long>(w.getOffset()), LOCALE_UNICODE);
        std::wstring back = r.getWideString();
        EXPECT_EQ(back.size(), 600u);  // one element per UTF-16 unit
        EXPECT_EQ(back[0], 0xD83D);
        EXPECT_EQ(back[1], 0xDE00);
    }
}

TEST(ListWriter, FailedAppendLeavesOffsetAndBytes) {
    ListWriter w(LOCALE_UNICODE, false);
    w.set(1LL);
    const Bytes before = bytesOf(w);
    V record(Variable::new_date_obj(1));
    // The 9 can be encoded and the time object can't, so the failure comes halfway. The item 03 04
    // 09 must not count as written, or the list would hold part of an array.
    V array(Variable::new_array(2, Variable::new_integer(9LL), Variable::new_time_obj(5LL)));
    // The compact setting belongs to the whole list: a writer without the flag refuses it even
    // though it holds just the integer 3.
    auto* compact = listWith({3}, true);
    // compactValue takes over the reference, so compact isn't released by hand and stays usable
    // down to the last writer.
    V compactValue(Variable::new_vornlist_TRANSFER(compact));
    EXPECT_EQ(errorOf([&] { w.set(record.get()); }), ERROR_LIST_UNKNOWN_TYPE);
    EXPECT_EQ(errorOf([&] { w.set(array.get()); }), ERROR_LIST_UNKNOWN_TYPE);
    EXPECT_EQ(errorOf([&] { w.set(*compact); }), ERROR_LIST_COMPACT_DOUBLE);
    EXPECT_EQ(errorOf([&] { w.set(compactValue.get()); }), ERROR_LIST_COMPACT_DOUBLE);
    EXPECT_EQ(errorOf([&] { w.set("caf\xE9"); }), ERROR_DATA_ENCODING);
    EXPECT_EQ(errorOf([&] { w.set("x", 1UL, 0); }), ERROR_DATA_INVALID_NUMBER);
    EXPECT_EQ(bytesOf(w), before);
    w.set(2LL);
    EXPECT_EQ(show(bytesOf(w)), "03 04 01 03 04 02");

    ListWriter withCompact(LOCALE_UNICODE, true);
    withCompact.set(*compact);
    EXPECT_EQ(show(bytesOf(withCompact)), "05 01 03 04 03");
}

// Short 7-bit text takes a way of its own through the writer: every length around it, with a
// byte of 0x80 at every place, writes what the item writer writes or is refused with nothing
// written.
TEST(ListWriter, ShortTextAtEveryLengthAndEveryRefusedByte) {
    for (size_t n = 1; n <= 40; ++n) {
        std::string text;
        for (size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
        Bytes expected(n + 8);
        int end = 0;
        DBList::set(text.data(), n, expected.data(), end, false, LOCALE_UNICODE);
        expected.resize(static_cast<size_t>(end));
        ListWriter w(LOCALE_UNICODE, false);
        w.set(1LL);
        w.set(text);
        EXPECT_EQ(show(bytesOf(w)), show(Bytes{3, ITEM_POSINT, 1}) + " " + show(expected)) << n;
        // A check that handles several bytes at a time could miss one at an edge or in the tail,
        // so the bad byte visits each position.
        for (size_t at = 0; at < n; ++at) {
            std::string refused = text;
            refused[at] = static_cast<char>(0x80);
            int before = w.getOffset();
            EXPECT_EQ(errorOf([&] { w.set(refused); }), ERROR_DATA_ENCODING) << n << " at " << at;
            EXPECT_EQ(w.getOffset(), before);
        }
    }
}

TEST(ListWriter, MarksAnArgumentPassedByReference) {
    ListWriter w(LOCALE_UNICODE, false);
    w.set(1LL);
    // Has to come right before the argument is appended: it remembers offset 3, where that item
    // will start. The mark later changes just its type byte, so 03 04 05 becomes 03 24 05.
    w.save_current_offset();
    w.set(5LL);
    w.set_saved_offset_type_as_pass_by_reference();
    w.set(std::string(300, 'x'));
    EXPECT_EQ(show(range(w.getBuffer(), 6)), "03 04 01 03 24 05");
}

TEST(ListWriter, ClearKeepsTheBuffer) {
    ListWriter w(LOCALE_UNICODE, false);
    w.set(std::string(3000, 'x'));
    unsigned char* buffer = w.getBuffer();
    unsigned long capacity = w.getBufferSize();
    // The 3000 bytes have grown the buffer beyond its first 1024. Clearing resets the offset and
    // keeps that memory, so the next append overwrites the old bytes from 0.
    w.clear();
    EXPECT_EQ(w.getOffset(), 0);
    EXPECT_EQ(w.getBuffer(), buffer);
    EXPECT_EQ(w.getBufferSize(), capacity);
    w.set(4LL);
    EXPECT_EQ(show(bytesOf(w)), "03 04 04");
}

TEST(ListWriter, LengthPrefixBytes) {
    // The argument is the number of data bytes. A one-byte length counts itself and the type, so
    // 253 + 2 = 255 is the most it can hold. The 16-bit length counts the type and the data, so
    // 65534 + 1 = 65535 is its last value, and one more data byte needs the 7-byte form.
    const std::pair<unsigned long, unsigned long> cases[] = {{0, 1},   {253, 1},     {254, 3},
                                                             {65534, 3}, {65535, 7}, {1000000, 7}};
    for (auto [n, expected] : cases) EXPECT_EQ(ListWriter::getbytesForLength(n), expected) << n;
    EXPECT_EQ(ListWriter::estimateSizeMap.size(), 19u);
    EXPECT_EQ(ListWriter::estimateSizeMap.at(Variable::DECIMAL), 9u);
    EXPECT_EQ(ListWriter::estimateSizeMap.count(Variable::VORNLIST), 0u);
}

namespace {

struct Chunk {
    unsigned long bytes;
    // Counted in elements of the source: bytes, wchar_t elements or UTF-16 units. A caller adds it
    // to start to get the next chunk.
    int consumed;
    Bytes data;
    long long count;
};

// One chunk into a writer of capacity bytes: the count at 0, the data from 4.
Chunk chunkOf(Variable* value, long long sqlType, unsigned long capacity, unsigned long maxElements,
              unsigned long start) {
    ListWriter w(nullptr, capacity, LOCALE_UNICODE, false);
    int consumed = -7;
    // The count fills the first 4 bytes, so a chunk has capacity - 4 bytes of room for data.
    unsigned long n = w.writeStreamData(value, sqlType, w.getBuffer(), maxElements, 4, 0, LOCALE_UNICODE, start,
                                        consumed);
    const unsigned char* p = w.getBuffer();
    // The count is stored low byte first. The top byte is widened before the shift, since 0x80 or
    // more shifted by 24 would not fit an int.
    long long count = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<long long>(p[3]) << 24);
    return {n, consumed, range(p + 4, n), count};
}

} // namespace

TEST(ListWriter, StreamDataChunks) {
    V raw(Variable::new_bytes_COPY(reinterpret_cast<const unsigned char*>("abcde"), 5));
    Chunk c = chunkOf(raw.get(), -4, 64, 10, 2);
    EXPECT_EQ(c.bytes, 3u);
    EXPECT_EQ(c.consumed, 3);
    EXPECT_EQ(c.count, 3);
    EXPECT_EQ(show(c.data), "63 64 65");
    c = chunkOf(raw.get(), -4, 7, 10, 0);  // room for 3
    EXPECT_EQ(c.consumed, 3);
    EXPECT_EQ(show(c.data), "61 62 63");
    c = chunkOf(raw.get(), -4, 64, 10, 5);  // nothing left: count 0, consumed untouched
    EXPECT_EQ(c.bytes, 0u);
    EXPECT_EQ(c.consumed, -7);
    EXPECT_EQ(c.count, 0);
    c = chunkOf(raw.get(), -4, 64, 0, 0);
    EXPECT_EQ(c.consumed, 0);
    EXPECT_EQ(c.count, 0);

    // Code points as UTF-8: 1, 2, 3 and 4 bytes.
    V wide(Variable::new_string(std::wstring(L"a\u00E9\u20AC\U0001F600")));
    c = chunkOf(wide.get(), -1, 64, 10, 0);
    EXPECT_EQ(c.consumed, 4);
    EXPECT_EQ(c.count, 4);
    EXPECT_EQ(show(c.data), "61 C3 A9 E2 82 AC F0 9F 98 80");
    // Room is 5 bytes: the letter a takes 1 and the accented e takes 2, then the euro sign needs 3
    // and would end at 6. The chunk stops at 3 bytes and leaves 2 unused.
    c = chunkOf(wide.get(), -1, 4 + 5, 10, 0);  // the euro sign does not fit whole
    EXPECT_EQ(c.consumed, 2);
    EXPECT_EQ(c.bytes, 3u);

    // A pair whose room ends between its units is left for the next chunk.
    std::u16string text(10, u'a');
    text += u"\U0001F600";
    V units(Variable::new_string(text));
    // Room is 12: ten letters leave 2 bytes, but the pair needs 4 as one UTF-8 character. The next
    // call starts at 10 and gets it whole.
    c = chunkOf(units.get(), -1, 4 + 12, 20, 0);
    EXPECT_EQ(c.consumed, 10);
    EXPECT_EQ(c.count, 10);
    c = chunkOf(units.get(), -1, 64, 20, 10);
    EXPECT_EQ(c.consumed, 2);
    EXPECT_EQ(show(c.data), "F0 9F 98 80");
    c = chunkOf(units.get(), -1, 64, 20, 0);
    EXPECT_EQ(c.consumed, 12);
    // Nor is a pair split by the element limit: halves would be invalid UTF-8. It starts the
    // next chunk, or is taken whole when the limit is a single element.
    c = chunkOf(units.get(), -1, 64, 11, 0);
    EXPECT_EQ(c.consumed, 10);
    EXPECT_EQ(c.count, 10);
    // Here consumed exceeds maxElements. A result of 0 would leave a caller that advances by
    // consumed stuck at the same place.
    c = chunkOf(units.get(), -1, 64, 1, 10);
    EXPECT_EQ(c.consumed, 2);
    EXPECT_EQ(show(c.data), "F0 9F 98 80");
    // A surrogate without its partner is a unit of its own, 3 bytes.
    V lone(Variable::new_string(std::u16string{u'a', static_cast<char16_t>(0xD83D)}));
    c = chunkOf(lone.get(), -1, 64, 5, 0);
    EXPECT_EQ(c.consumed, 2);
    EXPECT_EQ(show(c.data), "61 ED A0 BD");
    // A low surrogate followed by a high one isn't a pair, so each becomes 3 bytes of its own, not
    // one character of 4.
    V reversed(Variable::new_string(std::u16string{static_cast<char16_t>(0xDE00), static_cast<char16_t>(0xD83D)}));
    c = chunkOf(reversed.get(), -1, 64, 5, 0);
    EXPECT_EQ(c.consumed, 2);
    EXPECT_EQ(show(c.data), "ED B8 80 ED A0 BD");
}

TEST(ListWriter, StreamDataRefusals) {
    V integer(Variable::new_integer(1LL));
    V text(Variable::new_string("abc"));
    // Streaming wchar_t text refuses a surrogate, 0xD800 = 55296, while UTF-16 text lets a lone
    // one through. 0x110000 = 1114112 is the first number past the last code point, U+10FFFF.
    V surrogate(Variable::new_string(std::wstring(1, static_cast<wchar_t>(0xD800))));
    V tooHigh(Variable::new_string(std::wstring(1, static_cast<wchar_t>(0x110000))));
    V bytes(Variable::new_bytes_COPY(reinterpret_cast<const unsigned char*>("x"), 1));
    struct Case {
        Variable* value;
        long long sqlType;
        const wchar_t* details;
    };
    const Case cases[] = {
        {integer.get(), -4, L"Invalid type for binary stream"},
        {text.get(), -4, L"Invalid type for binary stream"},
        {text.get(), -1, L"CCHARS streams require locale conversion - not yet implemented"},
        {bytes.get(), -1, L"Invalid type for character stream"},
        {bytes.get(), 12, L"Unsupported SQL type for streams"},
        {surrogate.get(), -1, L"Invalid Unicode codepoint in wchar_t: 55296"},
        {tooHigh.get(), -1, L"Invalid Unicode codepoint in wchar_t: 1114112"},
    };
    for (const Case& c : cases) {
        ListWriter w(LOCALE_UNICODE, false);
        int consumed = 0;
        std::wstring message = messageOf(
            [&] { w.writeStreamData(c.value, c.sqlType, w.getBuffer(), 10, 4, 0, LOCALE_UNICODE, 0, consumed); });
        EXPECT_NE(message.find(c.details), std::wstring::npos) << std::string(message.begin(), message.end());
        EXPECT_EQ(errorOf([&] {
                      w.writeStreamData(c.value, c.sqlType, w.getBuffer(), 10, 4, 0, LOCALE_UNICODE, 0, consumed);
                  }),
                  ERROR_INTERNAL);
    }
    // Only the writer's own buffer, and only inside it.
    ListWriter w(LOCALE_UNICODE, false);
    unsigned char other[16];
    int consumed = 0;
    EXPECT_EQ(errorOf([&] { w.writeStreamData(bytes.get(), -4, other, 1, 4, 0, LOCALE_UNICODE, 0, consumed); }),
              ERROR_INTERNAL);
    // The capacity is 1024, so data at 2000 starts outside. In the next check the data offset
    // fits, but the 4-byte count at 1022 would end at 1026.
    EXPECT_EQ(errorOf([&] { w.writeStreamData(bytes.get(), -4, w.getBuffer(), 1, 2000, 0, LOCALE_UNICODE, 0, consumed); }),
              ERROR_INTERNAL);
    EXPECT_EQ(errorOf([&] { w.writeStreamData(bytes.get(), -4, w.getBuffer(), 1, 4, 1022, LOCALE_UNICODE, 0, consumed); }),
              ERROR_INTERNAL);
}
