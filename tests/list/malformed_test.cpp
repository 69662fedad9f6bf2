/*
 * Checks that list bytes which are cut short, mislabelled or random end in a value or a library
 * error. validExamples supplies sound lists, itemEnds marks where their items stop, and decodeAll
 * walks a buffer with a cursor and reads every item it reaches in many forms. The truncation test
 * joins the three: a cut counts as a whole list exactly where itemEnds puts a boundary. The other
 * tests bring hand-made lengths, odd item types and generated bytes to the cursor, the list object
 * and the debug text.
 */
#include <algorithm>

#include "VORNList.h"
#include "list_test_support.h"

// Bytes from the server are outside input: whatever they hold, decoding gives values or
// CoreException 1033 (1031 from the list object), never a read past them. Every buffer here
// is a heap copy of exactly its size, so the sanitizer build sees any stray read.

using namespace karvo;
using namespace listtest;

namespace {

// Valid lists: single items of every kind and a few lists of several items.
std::vector<Bytes> validExamples() {
    // One length byte counts itself, the type byte and the data, so 05 01 61 62 63 is "abc" and a
    // bare 01 has no type at all. A first byte of 0 announces a 16-bit little-endian length that
    // counts just type and data, as in 00 02 00 04 07. If that is 0 too, a 32-bit length follows:
    // 00 00 00 03 00 00 00 01 41 42 is "AB".
    std::vector<Bytes> out;
    for (const char* h : {
             "01", "02 01", "02 00", "03 01 00", "03 04 7F", "0A 05 00 00 00 00 00 00 00 80", "05 06 FE 39 30",
             "03 07 05", "04 08 80 3F", "0A 09 9A 99 99 99 99 99 B9 3F", "0A 08 00 00 00 00 00 00 F0 3F",
             "05 01 61 62 63", "03 01 E9", "04 02 AC 20", "06 02 3D D8 00 DE", "03 19 31", "04 1A 31 00",
             "00 01 00 01", "00 00 00 01 00 00 00 01", "00 02 00 04 07", "00 00 00 03 00 00 00 01 41 42",
             "03 04 01 02 01 01 05 01 61 62 63", "08 01 03 04 01 03 04 02 03 04 03",
         })
        out.push_back(hex(h));
    // 300 characters do not fit a one-byte length and 70000 do not fit a 16-bit one, so these two
    // items bring in the longer headers. The capacities must cover header and text, because
    // written does not stop a setter that runs over.
    std::string mid(300, 'm');
    out.push_back(written([&](uint8_t* b, int& o) { DBList::set(mid, b, o, false, LOCALE_UNICODE); }, 400));
    std::string big(70000, 'b');
    out.push_back(written([&](uint8_t* b, int& o) { DBList::set(big, b, o, false, LOCALE_UNICODE); }, 70100));
    return out;
}

// Decodes everything there is to decode; false when a CoreException stopped it.
bool decodeAll(const uint8_t* data, size_t size, int& items) {
    items = 0;
    ListItem cursor(data, size);
    try {
        while (cursor.hasNext()) {
            DBList::getListElement(&cursor);
            ++items;
            EXPECT_LE(static_cast<long long>(cursor.next), static_cast<long long>(size));
            // A failed conversion is an allowed outcome, so each type has its own try and the loop
            // goes on. The second locale is reached only when the first read succeeded.
            for (MetaType t : allTypes) {
                try {
                    V(DBList::get(t, &cursor, LOCALE_UNICODE, false));
                    V(DBList::get(t, &cursor, LOCALE_ISO8859_5, false));
                } catch (const CoreException&) {
                }
            }
            try {
                V(DBList::get(&cursor, LOCALE_UNICODE, false));
                V(DBList::get(&cursor, LOCALE_UNICODE, true));
                std::wstring w;
                std::u16string u;
                std::string s;
                DBList::get(w, &cursor, LOCALE_CP1251);
                DBList::get(u, &cursor, LOCALE_UNICODE);
                // The narrow read refuses UTF-16 items. Placed earlier, it would throw and skip
                // the reads behind it.
                DBList::get(s, &cursor, LOCALE_UNICODE);
            } catch (const CoreException&) {
            }
        }
    } catch (const CoreException& e) {
        // The reads above catch their own exceptions, so what arrives here comes from moving the
        // cursor. items then holds the count of whole items before the bad one.
        EXPECT_EQ(e.code(), ERROR_LIST_FORMAT);
        return false;
    }
    return true;
}

// Offsets at which items end, so that truncations there are still whole lists.
std::vector<size_t> itemEnds(const Bytes& b) {
    // getListElement returns the offset just past the item, so 03 04 01 02 01 gives 3 and 5. The
    // bytes must be a sound list, since a framing error is not caught here.
    Exact exact(b);
    std::vector<size_t> ends;
    ListItem cursor(exact.data.get(), exact.size);
    while (cursor.hasNext()) ends.push_back(static_cast<size_t>(DBList::getListElement(&cursor)));
    return ends;
}

} // namespace

TEST(MalformedLists, EveryTruncationOfEveryValidExample) {
    for (const Bytes& example : validExamples()) {
        // Twelve bytes identify an example without printing all 70000 of the largest.
        SCOPED_TRACE(show(Bytes(example.begin(), example.begin() + std::min<size_t>(example.size(), 12))));
        std::vector<size_t> ends = itemEnds(example);
        int wholeItems = 0;
        ASSERT_TRUE(decodeAll(Exact(example).data.get(), example.size(), wholeItems));
        ASSERT_EQ(static_cast<size_t>(wholeItems), ends.size());

        // Every cut, plus a few past the start of a large item.
        for (size_t cut = 0; cut < example.size(); cut = cut < 400 ? cut + 1 : cut + 997) {
            bool atBoundary = cut == 0 || std::find(ends.begin(), ends.end(), cut) != ends.end();
            Exact truncated(example, cut);
            int items = 0;
            bool whole = decodeAll(truncated.data.get(), cut, items);
            EXPECT_EQ(whole, atBoundary) << "cut at " << cut;

            // The constructor itself walks the framing, so a bad cut shows here and not at the
            // first read. errorOf gives 0 when nothing was thrown.
            int code = errorOf([&] { VORNList list(truncated.data.get(), cut, LOCALE_UNICODE, false); });
            EXPECT_EQ(code, atBoundary ? 0 : ERROR_LIST_NOT_A_LIST) << "cut at " << cut;

            std::string text = DBList::toString(truncated.data.get(), cut, nullptr);
            EXPECT_LT(text.size(), DBList::debugTextCapacity);
            if (cut > 0) {
                // Stepping over the first item needs just that item to be complete. With 03 04 01
                // 02 01 cut at 4, next succeeds from offset 0 although the list as a whole is
                // broken.
                EXPECT_EQ(errorOf([&] { DBList::next(truncated.data.get(), cut, 0); }) != 0, cut < ends.front());
            }
        }
    }
}

TEST(MalformedLists, LengthsPastTheEnd) {
    // Some rows end inside the length itself: 00 05 has half of a 16-bit one. FF FF FF FF is -1 as
    // a signed int, and FF FF FF 7F is 2147483647, which overflows once a positive offset is
    // added. In the last row the first item is sound; at offset 3 a length of 5 meets a single
    // remaining byte.
    struct Row {
        const char* bytes;
        int offset;
    } rows[] = {
        {"FF 01", 0},
        {"03 04", 0},
        {"00", 0},
        {"00 05", 0},
        {"00 FF 00 01", 0},
        {"00 FF FF 01 41", 0},
        {"00 00 00", 0},
        {"00 00 00 00 00 00", 0},
        {"00 00 00 FF FF FF FF 01 41", 0},
        {"00 00 00 FF FF FF 7F 01", 0},
        {"03 04 01 00 00 00 05 00 00 00 01", 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bytes);
        Exact bytes(hex(row.bytes));
        ListItem cursor(bytes.data.get(), bytes.size);
        if (row.offset > 0) DBList::getListElement(&cursor);
        int before = cursor.next;
        std::wstring message = messageOf([&] { DBList::getListElement(&cursor); });
        EXPECT_EQ(message.find(L"<LIST ERROR> Incorrect list format"), 0u);
        EXPECT_NE(message.find(L"runs past the end of the list"), std::wstring::npos);
        // A failed read must not move the cursor, or a second call would start in the middle of an
        // item.
        EXPECT_EQ(cursor.next, before);
        EXPECT_EQ(errorOf([&] { DBList::next(bytes.data.get(), bytes.size, row.offset); }), ERROR_LIST_FORMAT);
    }
    ListItem negative(nullptr, 10);
    // The data pointer is null, so the position has to be refused before a byte is touched.
    negative.next = -5;
    EXPECT_EQ(errorOf([&] { DBList::getListElement(&negative); }), ERROR_LIST_FORMAT);
}

TEST(MalformedLists, UnknownTypesAndBadLengths) {
    // Item types that are not on the wire decode as errors, never as values.
    for (int type : {3, 10, 11, 24, 27, 0x21, 0xFE}) {
        // Length 3 matches the three bytes, so the framing is sound and the type alone causes the
        // error.
        Bytes item = {3, static_cast<uint8_t>(type), 0x41};
        FirstItem first(item);
        EXPECT_EQ(messageOf([&] { V(DBList::get(first.get(), LOCALE_UNICODE, false)); }),
                  L"<LIST ERROR> Incorrect list format, unsupported type for VORNList; Details: type detected : " +
                      std::to_wstring(type));
    }
    struct Row {
        const char* bytes;
        MetaType type;
    } rows[] = {
        {"0B 04 01 02 03 04 05 06 07 08 09", MetaType_INTEGER},  // nine integer bytes
        {"0B 05 01 02 03 04 05 06 07 08 09", MetaType_VARIANT},
        {"02 06", MetaType_DECIMAL},                             // no exponent byte
        {"0C 07 00 01 02 03 04 05 06 07 08 09", MetaType_DECIMAL},
        {"0B 08 01 02 03 04 05 06 07 08 09", MetaType_DOUBLE},
        {"0B 09 01 02 03 04 05 06 07 08 09", MetaType_STRING},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bytes);
        FirstItem item(hex(row.bytes));
        EXPECT_EQ(errorOf([&] { V(DBList::get(row.type, item.get(), LOCALE_UNICODE, false)); }), ERROR_LIST_FORMAT);
        EXPECT_EQ(errorOf([&] { V(DBList::get(item.get(), LOCALE_UNICODE, false)); }), ERROR_LIST_FORMAT);
    }
    // The list object takes such items (the framing is sound) and refuses them when read.
    Exact bytes(hex("03 04 01 03 0A 00"));
    VORNList list(bytes.data.get(), bytes.size, LOCALE_UNICODE, false);
    // Positions start at 1, so item 2 is the one of type 0A. The list's toString throws on it,
    // while DBList::toString would just end its text there.
    EXPECT_EQ(list.count(), 2);
    EXPECT_EQ(errorOf([&] { V(list.get(2, MetaType_INTEGER)); }), ERROR_LIST_FORMAT);
    EXPECT_EQ(errorOf([&] { list.toString(); }), ERROR_LIST_FORMAT);
}

TEST(MalformedLists, PseudoRandomBytes) {
    // A fixed generator, so a failure repeats.
    unsigned long long state = 0x9E3779B97F4A7C15ULL;
    auto nextByte = [&] {
        // The product wraps modulo 2^64, as unsigned arithmetic does. The top byte is used because
        // the low bits of such a generator repeat after short periods.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint8_t>(state >> 56);
    };
    // Small length bytes and known type bytes make deeper paths likely.
    const uint8_t favoured[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 25, 26, 0xFF};
    for (int round = 0; round < 4000; ++round) {
        size_t size = nextByte() % 40;
        Bytes b(size);
        for (uint8_t& x : b) {
            uint8_t r = nextByte();
            // 160 of 256 draws, about 62 percent, pick a favoured byte; the others draw again from
            // the full range.
            x = r < 160 ? favoured[r % sizeof favoured] : nextByte();
        }
        Exact exact(b);
        int items = 0;
        // The result is ignored because random bytes may or may not form a list. The checks that
        // matter are inside decodeAll.
        decodeAll(exact.data.get(), exact.size, items);
        try {
            VORNList list(exact.data.get(), exact.size, LOCALE_UNICODE, false);
            for (int i = 1; i <= list.count(); ++i) {
                try {
                    V(list.get(i, MetaType_VARIANT));
                    V(list.get(i, MetaType_VORNLIST));
                } catch (const CoreException&) {
                }
            }
            try {
                list.toString();
            } catch (const CoreException&) {
            }
        } catch (const CoreException& e) {
            // Reads and rendering have their own handlers, so this one sees a refusal by the
            // constructor.
            EXPECT_EQ(e.code(), ERROR_LIST_NOT_A_LIST);
        }
        std::string text = DBList::toString(exact.data.get(), exact.size, nullptr);
        EXPECT_LT(text.size(), DBList::debugTextCapacity);
    }
}
