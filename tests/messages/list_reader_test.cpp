/*
 * Feeds ListReader bodies built by ListWriter or spelled out in hex, and checks what each getter
 * returns, where the cursor lands and which error stops it. A short item is a length byte that
 * counts itself, a type byte and the data, so 03 04 05 is the integer 5, while a lone 01 is an
 * undefined item. The getters share one cursor and take one item per call, so they must be called
 * in item order. Running out of items gives ERROR_LIST_END or, from get(), a null pointer; bytes
 * that don't form an item give ERROR_LIST_FORMAT.
 */
#include <cmath>
#include <cstring>

#include "ListReader.h"
#include "ListWriter.h"
#include "VORNList.h"
#include "messages_test_support.h"

// The list reader: whole bodies written by the writer read back item by item, the end of the
// list, undefined items, and bodies that are cut short or malformed.

using namespace karvo;
using namespace msgtest;

namespace {

// A reader over an exact heap copy of the bytes, so that any read past them shows.
struct Reading {
    explicit Reading(const Bytes& b, VORNLocale locale = LOCALE_UNICODE)
        : bytes(b), reader(bytes.data.get(), bytes.size, locale) {}
    // Must stay declared before reader: members are built in declaration order, and the reader is
    // constructed from this copy's pointer and size.
    Exact bytes;
    ListReader reader;
    ListReader* operator->() { return &reader; }
};

Bytes bytesOf(const ListWriter& w) { return range(w.getBuffer(), static_cast<size_t>(w.getOffset())); }

} // namespace

TEST(ListReader, WholeBodyRoundTrips) {
    ListWriter w(LOCALE_UNICODE, false);
    w.set(0LL);
    w.set(-1LL);
    w.set(9223372036854775807LL);
    w.set(true);
    w.set(2.5);
    w.set(-12345LL, -3);
    w.set("ascii");
    w.set(std::wstring(L"wide \u20AC"));
    w.set(std::u16string(u"\U0001F600"));
    w.setAsOref(42ULL);
    w.setNull();
    w.setUndefined();
    w.setSQLEmptyString();
    const unsigned char raw[] = {0, 1, 2, 0xFF};
    w.set(raw, 4UL);
    V list(Variable::new_vornlist_TRANSFER(new VORNList(LOCALE_UNICODE, false)));
    static_cast<VORNList*>(list->core_object())->add(V(Variable::new_integer(7LL)).get());
    w.set(list.get());
    w.set(0.0);

    Reading r(bytesOf(w));
    EXPECT_EQ(r->getInt(), 0);
    EXPECT_EQ(r->getInt(), -1);
    EXPECT_EQ(r->getInt(), 9223372036854775807LL);
    EXPECT_TRUE(r->getBool());
    EXPECT_EQ(r->getDouble(), 2.5);
    int scale = 0;
    EXPECT_EQ(r->getDecimal(scale), -12345);
    EXPECT_EQ(scale, -3);
    EXPECT_EQ(r->getAsciiString(), "ascii");
    EXPECT_EQ(r->getWideString(), L"wide \u20AC");
    EXPECT_EQ(r->getUnicodeString(), u"\U0001F600");
    WOREF ref;
    EXPECT_EQ(r->getWideString(ref), L"42");
    EXPECT_EQ(ref, L"42");
    V null(r->get());
    EXPECT_EQ(null->type, Variable::NONE);
    // The throw doesn't leave the cursor in front of the undefined item: the getter after it
    // already reads the SQL empty string, which travels as one zero byte.
    EXPECT_THROW(r->nextUnlessUndefined(), CoreException);
    EXPECT_EQ(r->getAsciiString(), std::string(1, '\0'));
    unsigned long n = 0;
    bool isUnicode = true;
    std::unique_ptr<unsigned char[]> back(r->getBytes(n, isUnicode));
    EXPECT_EQ(range(back.get(), n), Bytes(raw, raw + 4));
    EXPECT_FALSE(isUnicode);
    // The caller gets a reference of its own and gives it back with decrement_reference_count.
    VORNList* inner = r->getList();
    EXPECT_EQ(inner->count(), 1);
    V seven(inner->get(1, MetaType_INTEGER));
    EXPECT_EQ(seven->as_integer(), 7);
    inner->decrement_reference_count();
    // The double 0.0 went out as the integer item 02 04, so it comes back as INTEGER 0.
    V zero(r->get());
    EXPECT_EQ(zero->type, Variable::INTEGER);
    EXPECT_TRUE(r->isEnd());
    EXPECT_EQ(r->getOffset(), static_cast<int>(w.getOffset()));
    EXPECT_EQ(r->get(), nullptr);
}

TEST(ListReader, LastItemWithoutDataIsNotPastTheEnd) {
    // 0, -1, null, double 0 and the undefined item all end where their data would start.
    struct Case {
        const char* name;
        const char* body;
    };
    const Case cases[] = {
        {"integer 0", "03 04 05 02 04"}, {"integer -1", "02 05"},   {"null", "03 04 05 02 01"},
        {"double 0", "02 08"},           {"no type", "02 00"},     {"undefined", "01"},
        // A type byte that happens to equal the reader's own undefined mark.
        {"type FF", "02 FF"},
    };
    // In 03 04 05 02 04 the second item starts at offset 3 and its data would start at 5, the size
    // of the body. The offset alone therefore can't tell a last item without data from a missing
    // one, and the loop checks that each real item still counts as present.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reading r(hex(c.body));
        while (!r->isEnd()) {
            r->next();
            EXPECT_FALSE(r->isPastLastItem());
        }
        // This extra step turns isPastLastItem on. isUndefined has to stay false, or callers would
        // take the end of the list for an argument left unassigned.
        r->next();
        EXPECT_TRUE(r->isPastLastItem());
        EXPECT_FALSE(r->isUndefined());
    }
    // Read through the getters as a reply would be: no "No more data" on the last item.
    Reading ints(hex("03 04 05 02 05"));
    EXPECT_EQ(ints->getInt(), 5);
    EXPECT_EQ(ints->getInt(), -1);
    EXPECT_EQ(errorOf([&] { ints->getInt(); }), ERROR_LIST_END);
    Reading outputs(hex("02 04 02 01"));
    EXPECT_FALSE(outputs->nextUnlessUndefined());
    EXPECT_FALSE(outputs->nextUnlessUndefined());
    EXPECT_EQ(errorOf([&] { outputs->nextUnlessUndefined(); }), ERROR_LIST_END);
}

TEST(ListReader, NextUnlessUndefined) {
    Reading r(hex("03 04 01 01"));
    EXPECT_FALSE(r->nextUnlessUndefined());
    std::wstring undefined = messageOf([&] { r->nextUnlessUndefined(); });
    EXPECT_NE(undefined.find(L"Output/Default parameter not assigned a value."), std::wstring::npos);
    // getAtOffset(3) goes back to the undefined item without raising an error. That item is one
    // byte long, so the cursor then stands at 4, the size of the body, and the following call
    // reports the end.
    EXPECT_EQ(errorOf([&] { V(r->getAtOffset(3)); r->nextUnlessUndefined(); }), ERROR_LIST_END);
    Reading empty(Bytes{});
    std::wstring end = messageOf([&] { empty->nextUnlessUndefined(); });
    EXPECT_NE(end.find(L"No more data"), std::wstring::npos);
}

TEST(ListReader, TypedGettersStopAtTheEnd) {
    const std::vector<std::pair<const char*, std::function<void(ListReader&)>>> getters = {
        {"getVariable", [](ListReader& r) { V(r.getVariable(MetaType_STRING)); }},
        {"getInt", [](ListReader& r) { r.getInt(); }},
        {"getSize", [](ListReader& r) { r.getSize(); }},
        {"getBool", [](ListReader& r) { r.getBool(); }},
        {"getDouble", [](ListReader& r) { r.getDouble(); }},
        {"getDecimal", [](ListReader& r) { int s; r.getDecimal(s); }},
        {"getBytes", [](ListReader& r) { unsigned long n; bool u; delete[] r.getBytes(n, u); }},
        {"getCOREF", [](ListReader& r) { r.getCOREF(); }},
        {"getWOREF", [](ListReader& r) { r.getWOREF(); }},
        {"getUOREF", [](ListReader& r) { r.getUOREF(); }},
        {"getAsciiString", [](ListReader& r) { r.getAsciiString(); }},
        {"getWideString", [](ListReader& r) { r.getWideString(); }},
        {"getUnicodeString", [](ListReader& r) { r.getUnicodeString(); }},
        {"getList", [](ListReader& r) { r.getList()->decrement_reference_count(); }},
        {"getInnerList", [](ListReader& r) { delete r.getInnerList(LOCALE_UNICODE); }},
    };
    for (const auto& [name, getter] : getters) {
        SCOPED_TRACE(name);
        Reading r(hex("03 04 01"));
        // Takes the single item, which leaves the cursor at 3. A getter that fails there must not
        // move it, so the offset still names the end of the data.
        r->next();
        EXPECT_EQ(errorOf([&] { getter(r.reader); }), ERROR_LIST_END);
        EXPECT_EQ(r->getOffset(), 3);
    }
}

TEST(ListReader, MalformedBodiesAreRefused) {
    // Each body is read to its end: every one stops with 1033, none reads past its bytes.
    const char* const bodies[] = {
        "05 01 61",                    // item longer than the body
        "03 04 01 09 01",              // second item runs past the end
        "00",                          // a 3-byte length cut short
        "00 05",                       // the same, one byte more
        "00 00 00 00 10",              // a 7-byte length cut short
        "00 00 00 09 00 00 00 01 41",  // long item runs past the end
        "00 FF FF 01",                 // 16-bit length beyond the body
        "03 63 00",                    // a type no reader knows
    };
    for (const char* text : bodies) {
        SCOPED_TRACE(text);
        Reading r(hex(text));
        // Items before the bad one are read normally. In 03 04 01 09 01 the first leaves the
        // cursor at 3, and the second claims 9 bytes, up to offset 12 of a body of 5, so it has to
        // be refused.
        int code = errorOf([&] {
            while (!r->isEnd()) V(r->get());
        });
        EXPECT_EQ(code, ERROR_LIST_FORMAT);
        EXPECT_LE(r->getOffset(), static_cast<int>(hex(text).size()));
    }
    Reading r(hex("03 04 01"));
    EXPECT_EQ(errorOf([&] { V(r->getAtOffset(-3)); }), ERROR_LIST_FORMAT);
    EXPECT_EQ(errorOf([&] { r->getInt(); r->getOutputParameterList(5, false); }), ERROR_LIST_FORMAT);
}

TEST(ListReader, GetAtOffsetJumps) {
    Reading r(hex("03 04 01 03 04 02 03 04 03"));
    // Offset 6 is the start of the third item. The jump also consumes that item and leaves the
    // cursor at 9, the end; after the jump to 0 below, reading likewise continues at 3.
    V third(r->getAtOffset(6));
    EXPECT_EQ(third->as_integer(), 3);
    EXPECT_TRUE(r->isEnd());
    V first(r->getAtOffset(0));
    EXPECT_EQ(first->as_integer(), 1);
    EXPECT_EQ(r->getInt(), 2);
    r->moveToEnd();
    EXPECT_TRUE(r->isEnd());
    EXPECT_EQ(r->get(), nullptr);
}

TEST(ListReader, OutputParameterList) {
    Reading r(hex("03 04 01 03 04 02 03 04 03"));
    r->getInt();
    const int start = r->getOffset();
    // No output has been read yet, so the span from start to the cursor is empty. The new reader
    // holds just the leading item that true asks for, an SQL empty string of 3 bytes.
    std::unique_ptr<ListReader> alone(r->getOutputParameterList(start, true));
    EXPECT_EQ(alone->getBufferSize(), 3u);
    EXPECT_EQ(alone->getAsciiString(), std::string(1, '\0'));
    EXPECT_TRUE(alone->isEnd());

    r->getInt();
    r->getInt();
    // The cursor has moved from 3 to 9, so 6 bytes are taken over, and the 3-byte leading item
    // makes it 9. Passing false leaves that item out.
    std::unique_ptr<ListReader> outputs(r->getOutputParameterList(start, true));
    EXPECT_EQ(outputs->getBufferSize(), 9u);
    outputs->next();
    EXPECT_EQ(outputs->getInt(), 2);
    EXPECT_EQ(outputs->getInt(), 3);
    EXPECT_TRUE(outputs->isEnd());
    std::unique_ptr<ListReader> plain(r->getOutputParameterList(start, false));
    EXPECT_EQ(plain->getBufferSize(), 6u);
    EXPECT_EQ(plain->getInt(), 2);
}

TEST(ListReader, ReferenceVariantsLoadOnlyReferences) {
    // 8-bit and UTF-16 object references, then a plain text and an integer.
    Reading r(hex("04 19 31 32 04 1A 37 00 03 01 39 03 04 05"));
    WOREF wide(L"untouched");
    UOREF units(u"untouched");
    EXPECT_EQ(r->getInt(wide), 12);
    EXPECT_EQ(wide, L"12");
    V seven(r->get(units, true));
    EXPECT_EQ(units, u"7");
    EXPECT_EQ(wideOf(*seven), L"7");
    EXPECT_EQ(r->getWideString(wide), L"9");
    EXPECT_EQ(wide, L"12");
    EXPECT_EQ(r->getDouble(units), 5.0);
    EXPECT_EQ(units, u"7");
    // Past the end the reference stays as well.
    EXPECT_EQ(r->get(wide, false), nullptr);
    EXPECT_EQ(wide, L"12");

    Reading again(hex("04 1A 38 00"));
    // loadUOREF works on the item that next() has stepped onto, so next() has to come first.
    again->next();
    UOREF loaded;
    again->loadUOREF(loaded);
    EXPECT_EQ(loaded, u"8");
    EXPECT_EQ(again->getOffset(), 4);
}

TEST(ListReader, InnerListsAndBytes) {
    ListWriter inner(LOCALE_UNICODE, false);
    inner.set(std::wstring(L"\u0449"));
    inner.set(3LL);
    ListWriter outer(LOCALE_UNICODE, false);
    outer.set(inner.getBuffer(), static_cast<unsigned long>(inner.getOffset()));
    outer.setNull();
    // 8-bit text in ISO 8859-5, decoded by the inner reader's own locale.
    outer.set(hex("03 01 E9").data(), 3UL);

    Reading r(bytesOf(outer));
    std::unique_ptr<ListReader> first(r->getInnerList(LOCALE_UNICODE));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getWideString(), L"\u0449");
    EXPECT_EQ(first->getInt(), 3);
    // A null item gives no reader, but it is still consumed, so the next call finds the Cyrillic
    // item.
    EXPECT_EQ(r->getInnerList(LOCALE_UNICODE), nullptr);
    std::unique_ptr<ListReader> cyrillic(r->getInnerList(LOCALE_ISO8859_5));
    EXPECT_EQ(cyrillic->getWideString(), L"\u0449");
}

TEST(ListReader, BorrowedElementsStillGiveOwnedCopies) {
    Options borrow(false, true);
    Reading r(hex("05 01 61 62 63 05 01 64 65 66 05 01 67 68 69"));
    V text(r->get());
    ASSERT_EQ(text->type, Variable::CCHARS);
    EXPECT_FALSE(text->owned);
    // Borrowed text points into the body, 2 bytes in, past the length and the type. The value must
    // not outlive those bytes; it is declared after r and so is destroyed first.
    EXPECT_EQ(text->as<unsigned char>(), r.bytes.data.get() + 2);
    unsigned long n = 0;
    bool isUnicode = false;
    // The second item starts at 5, so its data is at 7. getBytes has to copy it even in this mode,
    // since the caller will delete[] the result.
    unsigned char* copy = r->getBytes(n, isUnicode);
    EXPECT_NE(copy, r.bytes.data.get() + 7);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(copy), n), "def");
    delete[] copy;
    VORNList* list = nullptr;
    EXPECT_EQ(errorOf([&] { list = r->getList(); }), ERROR_LIST_NOT_A_LIST);
    EXPECT_EQ(list, nullptr);
}

TEST(ListReader, OwnsOnlyWhatItAllocates) {
    ListReader own(LOCALE_UNICODE);
    EXPECT_EQ(own.getBufferSize(), 1024u);
    ListReader sized(nullptr, 16, LOCALE_CP1251);
    EXPECT_EQ(sized.getBufferSize(), 16u);
    EXPECT_EQ(sized.getLocale(), LOCALE_CP1251);
    unsigned char caller[3] = {3, 4, 9};
    {
        // The array lives on the stack, so a reader that tried to free it would break the program
        // when this block ends.
        ListReader borrowed(caller, 3, LOCALE_UNICODE);
        EXPECT_EQ(borrowed.getInt(), 9);
    }
    EXPECT_EQ(caller[2], 9);  // still there after the reader is gone
}
