/*
 * Exercises a reference-counted list of typed values that is stored as one packed run of bytes,
 * checking it through the bytes it produces, the values read back and the errors it raises. Tests
 * build a list by appending values or from hex, edit it, then compare a copy of its bytes with
 * literal hex or with a second list. Items are numbered from 1. A short item is a length byte that
 * counts itself, a type byte and the payload, so 03 04 01 is the integer 1; a lone 01 is an
 * undefined item. The last test ties these together by running random edits against a plain vector
 * model.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "ListWriter.h"
#include "VORNList.h"
#include "list_test_support.h"

using namespace karvo;
using namespace listtest;

namespace {

// Lists are reference-counted; the holder drops the creator's reference.
struct ListRef {
    // Takes over the reference the list is created with and does not add one, so a list handed in
    // here must not also be released by the caller.
    explicit ListRef(VORNList* list) : list(list) {}
    ~ListRef() {
        if (list != nullptr) list->decrement_reference_count();
    }
    // A copy would drop the same reference twice. fromBytes can still return a ListRef by value,
    // because its return expression is constructed directly in the caller's variable and no copy
    // or move is needed.
    ListRef(const ListRef&) = delete;
    VORNList* operator->() const { return list; }
    VORNList& operator*() const { return *list; }
    VORNList* list;
};

ListRef fromBytes(const Bytes& b, VORNLocale locale = LOCALE_UNICODE) {
    // This holder of the input bytes is destroyed on return, so every test that uses the result
    // also depends on the list not pointing into it.
    Exact exact(b);
    return ListRef(new VORNList(exact.data.get(), exact.size, locale, false));
}

Bytes bytesOfList(const VORNList& list) {
    // getBuffer hands over a new array that the caller must delete, which the unique_ptr does. A
    // list that was never written gives null and ends up here as empty Bytes, so tests that care
    // about the difference between null and empty call getBuffer directly.
    std::unique_ptr<unsigned char[]> copy(list.getBuffer());
    if (copy == nullptr) return {};
    return Bytes(copy.get(), copy.get() + list.size());
}

void addInteger(VORNList& list, long long n) {
    V v(Variable::new_integer(n));
    list.add(v.get());
}

void addText(VORNList& list, const char* text) {
    V v(Variable::new_string(text));
    list.add(v.get());
}

long long integerAt(VORNList& list, int index) { return V(list.get(index, MetaType_INTEGER))->as_integer(); }

std::string textAt(VORNList& list, int index) { return bytesOf(*V(list.get(index, MetaType_STRING))); }

// Every item offset, by walking the bytes: they must match what get() addresses.
void expectConsistent(VORNList& list) {
    Bytes b = bytesOfList(list);
    Exact exact(b);
    ListItem cursor(exact.data.get(), exact.size);
    int items = 0;
    // getListElement is what moves the cursor on to the next item, so the loop ends only because
    // of that call.
    while (cursor.hasNext()) {
        DBList::getListElement(&cursor);
        ++items;
    }
    // The count catches an item lost or split by an edit. The end position then catches stray
    // bytes behind the last item or a size that was not adjusted.
    EXPECT_EQ(items, list.count());
    EXPECT_EQ(static_cast<unsigned long>(cursor.next), list.size());
}

} // namespace

TEST(VORNListObject, BuildAndReadFromOne) {
    ListRef list(new VORNList(LOCALE_UNICODE, false));
    EXPECT_EQ(list->count(), 0);
    EXPECT_EQ(list->size(), 0u);
    // Before the first write there is no buffer at all, which differs from a list that was emptied
    // or built from zero bytes: those give a non-null buffer.
    EXPECT_EQ(list->getBuffer(), nullptr);
    addInteger(*list, 1);
    addText(*list, "two");
    V d(Variable::new_double(3.5));
    list->add(d.get());
    EXPECT_EQ(list->count(), 3);
    // Reads as 03 04 01 for the integer, 05 01 and three letters for the text, and 0A 08 with the
    // eight bytes of 3.5, lowest byte first. The lengths 3, 5 and 10 add up to the whole list.
    EXPECT_EQ(show(bytesOfList(*list)), "03 04 01 05 01 74 77 6F 0A 08 00 00 00 00 00 00 0C 40");
    EXPECT_EQ(integerAt(*list, 1), 1);
    EXPECT_EQ(textAt(*list, 2), "two");
    EXPECT_EQ(V(list->get(3, MetaType_DOUBLE))->as_double(), 3.5);
    EXPECT_EQ(V(list->get(3, MetaType_VARIANT))->type, Variable::DOUBLE);
    EXPECT_EQ(list->getItem(2), 2);

    // The list holds three items, so 4 is the first index past the end, while 0 and -1 lie before
    // the first.
    for (int bad : {0, -1, 4}) {
        EXPECT_EQ(messageOf([&] { V(list->get(bad, MetaType_INTEGER)); }),
                  L"<LIST ERROR> List index out of bounds");
        EXPECT_EQ(errorOf([&] { list->getItem(bad); }), 1032);
    }
    ListRef empty(new VORNList(LOCALE_UNICODE, false));
    EXPECT_EQ(errorOf([&] { empty->getItem(1); }), 1032);
}

TEST(VORNListObject, SpecialItemsAndCompactDoubles) {
    ListRef list(new VORNList(LOCALE_UNICODE, true));
    list->addNull();
    list->addEmpty();
    list->addUndefined();
    V none(Variable::new_none());
    list->add(none.get());
    V one(Variable::new_double(1.0));
    list->add(one.get());
    // Null and empty are both written as 02 01, and undefined and the none value both as a lone
    // 01, so each pair can't be told apart once stored. With compact doubles on, 1.0 needs only
    // the payload 80 3F, the top two bytes of its four-byte float form.
    EXPECT_EQ(show(bytesOfList(*list)), "02 01 02 01 01 01 04 08 80 3F");
    EXPECT_EQ(list->count(), 5);
    EXPECT_TRUE(list->isCompactDoubleEnabled());

    ListRef plain(new VORNList(LOCALE_UNICODE, false));
    plain->add(one.get());
    ListRef compact(new VORNList(LOCALE_UNICODE, true));
    compact->add(one.get());
    // Both lists hold the number 1.0, yet they are not equal: one stores it in eight bytes and the
    // other in two, so equality is not a comparison of the values.
    EXPECT_FALSE(plain->equals(compact.list));
    EXPECT_EQ(V(compact->get(1, MetaType_DOUBLE))->as_double(), 1.0);
    // The setting applies to later writes only. The item already stored keeps its eight-byte form,
    // and the same value added again takes four bytes in all.
    plain->setCompactDouble(true);
    plain->add(one.get());
    EXPECT_EQ(show(bytesOfList(*plain)), "0A 08 00 00 00 00 00 00 F0 3F 04 08 80 3F");
}

TEST(VORNListObject, FromBytesThenAppend) {
    ListRef list = fromBytes(hex("03 04 01 03 04 02 03 04 03"));
    EXPECT_EQ(list->count(), 3);
    // The list was never appended to, so it has to find the end of the given bytes, offset 9,
    // before it can write there.
    addInteger(*list, 4);
    EXPECT_EQ(list->count(), 4);
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(integerAt(*list, i), i);

    // A read in the middle does not move where the next item goes.
    ListRef built(new VORNList(LOCALE_UNICODE, false));
    addInteger(*built, 10);
    addInteger(*built, 20);
    EXPECT_EQ(integerAt(*built, 1), 10);
    addInteger(*built, 30);
    EXPECT_EQ(integerAt(*built, 3), 30);
    EXPECT_EQ(show(bytesOfList(*built)), "03 04 0A 03 04 14 03 04 1E");
}

TEST(VORNListObject, BytesThatAreNotAListAreRefused) {
    struct Row {
        const char* bytes;
    } rows[] = {
        {"03 04 01 04 01 61"},        // last item one byte short
        {"03 04 01 05 01 61"},        // two bytes short
        {"00 05 00 01"},              // three-byte length past the end
        {"00 00 00 09 00 00 00 01"},  // seven-byte length past the end
        {"00 01"},                    // prefix cut
        {"00"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bytes);
        Exact exact(hex(row.bytes));
        // The refusal comes from the constructor, so no half-built list is left to use. Only the
        // start of the message is compared, which leaves room for details behind it.
        std::wstring message = messageOf([&] { VORNList list(exact.data.get(), exact.size, LOCALE_UNICODE, false); });
        EXPECT_EQ(message.find(L"<LIST ERROR> Buffer does not contain an VORN list"), 0u);
    }
    // A null pointer means an empty list whatever size is passed with it; the 10 must not lead to
    // a read.
    ListRef none(new VORNList(nullptr, 10, LOCALE_UNICODE, false));
    EXPECT_EQ(none->count(), 0);
    ListRef empty = fromBytes({});
    EXPECT_EQ(empty->count(), 0);
    EXPECT_NE(std::unique_ptr<unsigned char[]>(empty->getBuffer()), nullptr);
}

TEST(VORNListObject, RemoveKeepsTheItemsBehind) {
    ListRef list(new VORNList(LOCALE_UNICODE, false));
    addText(*list, "a");
    addText(*list, "bbbb");
    addText(*list, "c");
    // The removed item takes 6 bytes, so the item behind it moves down by 6. The append that
    // follows shows that the write position moved down with it and leaves no gap.
    EXPECT_TRUE(list->remove(2));
    EXPECT_EQ(list->count(), 2);
    EXPECT_EQ(textAt(*list, 1), "a");
    EXPECT_EQ(textAt(*list, 2), "c");
    addText(*list, "x");
    EXPECT_EQ(show(bytesOfList(*list)), "03 01 61 03 01 63 03 01 78");
    expectConsistent(*list);

    // Removing the last item has nothing to move, and removing the first moves everything that is
    // left.
    EXPECT_TRUE(list->remove(3));
    EXPECT_TRUE(list->remove(1));
    EXPECT_EQ(textAt(*list, 1), "c");
    EXPECT_FALSE(list->remove(2));
    EXPECT_FALSE(list->remove(0));
    EXPECT_TRUE(list->remove(1));
    EXPECT_FALSE(list->remove(1));
    EXPECT_EQ(list->size(), 0u);

    ListRef three = fromBytes(hex("03 04 01 03 04 02 03 04 03"));
    Bytes before = bytesOfList(*three);
    // Unlike get and getItem, remove answers an index out of range with false instead of an error,
    // and must leave the bytes as they were.
    EXPECT_FALSE(three->remove(4));
    EXPECT_EQ(bytesOfList(*three), before);
    ListRef never(new VORNList(LOCALE_UNICODE, false));
    EXPECT_FALSE(never->remove(1));
}

TEST(VORNListObject, SetReplacesFillsAndAppends) {
    ListRef list(new VORNList(LOCALE_UNICODE, false));
    addText(*list, "a");
    addText(*list, "b");
    addText(*list, "c");
    V longer(Variable::new_string("yyyyyy"));
    // The item grows from 3 bytes to 8, so the one behind it has to move up by 5 before the new
    // bytes are written over its old place. The later set to an integer shrinks it back to 3 and
    // moves the tail down again.
    list->set(2, longer.get());
    EXPECT_EQ(list->count(), 3);
    EXPECT_EQ(textAt(*list, 2), "yyyyyy");
    EXPECT_EQ(textAt(*list, 3), "c");
    expectConsistent(*list);
    V shorter(Variable::new_integer(5LL));
    list->set(2, shorter.get());
    EXPECT_EQ(show(bytesOfList(*list)), "03 01 61 03 04 05 03 01 63");
    list->set(1, longer.get());
    EXPECT_EQ(textAt(*list, 1), "yyyyyy");
    EXPECT_EQ(integerAt(*list, 2), 5);
    list->setNull(3);
    EXPECT_EQ(V(list->get(3, MetaType_STRING))->type, Variable::NONE);
    list->setUndefined(2);
    list->setEmpty(1);
    // The edits ran from the last item to the first: 02 01 is the empty item, 01 the undefined one
    // and 02 01 the null.
    EXPECT_EQ(show(bytesOfList(*list)), "02 01 01 02 01");

    ListRef two(new VORNList(LOCALE_UNICODE, false));
    addText(*two, "a");
    addText(*two, "b");
    V x(Variable::new_string("x"));
    // With two items present, index 5 first fills positions 3 and 4 with undefined items, the two
    // 01 bytes, and then writes the value. Index 6 is then exactly one past the end and needs no
    // filling.
    two->set(5, x.get());
    EXPECT_EQ(two->count(), 5);
    EXPECT_EQ(show(bytesOfList(*two)), "03 01 61 03 01 62 01 01 03 01 78");
    EXPECT_EQ(V(two->get(3, MetaType_STRING))->type, Variable::NONE);
    two->set(6, x.get());
    EXPECT_EQ(two->count(), 6);
    addText(*two, "z");
    EXPECT_EQ(textAt(*two, 7), "z");
    expectConsistent(*two);

    EXPECT_EQ(messageOf([&] { two->set(0, x.get()); }),
              L"<LIST ERROR> List index out of bounds; Details: Index in getItem");
    EXPECT_EQ(errorOf([&] { two->setNull(0); }), 1032);

    ListRef fresh(new VORNList(LOCALE_UNICODE, false));
    // Filling also works with no buffer yet: position 1 is the filler and position 2 the item
    // asked for.
    fresh->setUndefined(2);
    EXPECT_EQ(show(bytesOfList(*fresh)), "01 01");
}

TEST(VORNListObject, AFailedWriteChangesNothing) {
    ListRef list(new VORNList(LOCALE_ISO8859_5, false));
    addText(*list, "a");
    addText(*list, "b");
    Bytes before = bytesOfList(*list);
    V date(Variable::new_date_obj(1));
    V euro(Variable::new_string(L"\u20AC"));
    // The first element can be written and the second can't, so the bytes already produced for the
    // 1 must be withdrawn as well. The euro sign fails for another reason: this character set has
    // no code for it.
    V partly(Variable::new_array(2, Variable::new_integer(1LL), Variable::new_date_obj(1)));
    for (Variable* bad : {date.get(), euro.get(), partly.get()}) {
        EXPECT_NE(errorOf([&] { list->add(bad); }), 0);
        EXPECT_NE(errorOf([&] { list->set(1, bad); }), 0);
        // Index 4 lies beyond the two items, so position 3 would need a filler. When the value
        // fails, that filler must not stay behind.
        EXPECT_NE(errorOf([&] { list->set(4, bad); }), 0);
        EXPECT_EQ(bytesOfList(*list), before);
        EXPECT_EQ(list->count(), 2);
    }
    // Equal bytes and count don't prove that the write position was restored; a further append
    // does.
    addText(*list, "c");
    EXPECT_EQ(textAt(*list, 3), "c");
}

TEST(VORNListObject, ArraysAddOneItemPerElement) {
    ListRef list(new VORNList(LOCALE_UNICODE, false));
    V array(Variable::new_array(3, Variable::new_integer(1LL), Variable::new_string("a"), Variable::new_array(0)));
    list->add(array.get());
    // The array is flattened into the list: 1 and a become items, and the empty inner array adds
    // nothing, so three elements give two items.
    EXPECT_EQ(list->count(), 2);
    EXPECT_EQ(integerAt(*list, 1), 1);
    EXPECT_EQ(textAt(*list, 2), "a");
    addInteger(*list, 9);
    EXPECT_EQ(integerAt(*list, 3), 9);
    V pair(Variable::new_array(2, Variable::new_integer(7LL), Variable::new_integer(8LL)));
    // One item is replaced by two, so the items behind it shift by one index as well as by bytes:
    // the text moves from 2 to 3 and the count goes from 3 to 4.
    list->set(1, pair.get());
    EXPECT_EQ(list->count(), 4);
    EXPECT_EQ(integerAt(*list, 2), 8);
    EXPECT_EQ(textAt(*list, 3), "a");
    expectConsistent(*list);
}

TEST(VORNListObject, NestedLists) {
    ListRef inner(new VORNList(LOCALE_UNICODE, false));
    addInteger(*inner, 1);
    addInteger(*inner, 2);
    ListRef outer(new VORNList(LOCALE_UNICODE, false));
    addText(*outer, "head");
    V innerValue(Variable::new_vornlist(inner.list));
    // A list value stays together as a single item, in contrast to an array, whose elements are
    // added one by one.
    outer->add(innerValue.get());
    EXPECT_EQ(outer->count(), 2);
    EXPECT_EQ(outer->toString(), L"$lb(head,$lb(1,2))");

    V back(outer->get(2, MetaType_VORNLIST));
    // The pointer is borrowed from the value just read, which must stay in scope for as long as
    // the inner list is used.
    auto* copy = static_cast<VORNList*>(back->core_object());
    EXPECT_TRUE(copy->equals(inner.list));
    EXPECT_TRUE(*copy == *inner);
    EXPECT_EQ(integerAt(*copy, 2), 2);

    // Three levels, rendered as nested groups.
    ListRef top(new VORNList(LOCALE_UNICODE, false));
    V outerValue(Variable::new_vornlist(outer.list));
    top->add(outerValue.get());
    EXPECT_EQ(top->toString(), L"$lb($lb(head,$lb(1,2)))");

    ListRef compact(new VORNList(LOCALE_UNICODE, true));
    V compactValue(Variable::new_vornlist(compact.list));
    // A list with compact doubles can't be embedded in one without them. The inner list is empty
    // here, so the setting alone causes the refusal, and the outer list keeps its two items.
    EXPECT_EQ(errorOf([&] { outer->add(compactValue.get()); }), 1037);
    EXPECT_EQ(outer->count(), 2);
}

// An embedded list is written from the list's own bytes, which it hands out without a copy.
TEST(VORNListObject, BytesAreHandedOutInPlace) {
    ListRef none(new VORNList(LOCALE_UNICODE, false));
    EXPECT_EQ(none->bytes(), nullptr);
    ListRef list(new VORNList(LOCALE_UNICODE, false));
    addInteger(*list, 7);
    addText(*list, "seven");
    const unsigned char* bytes = list->bytes();
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(list->bytes(), bytes);
    std::unique_ptr<unsigned char[]> copy(list->getBuffer());
    EXPECT_EQ(std::memcmp(copy.get(), bytes, list->size()), 0);

    // As a value in a list and in a writer: one 8-bit item holding exactly those bytes.
    V value(Variable::new_vornlist(list.list));
    // The list is 3 + 7 = 10 bytes long, so the item length is 12 once the length and type bytes
    // are counted. The single length byte built here holds only for short lists.
    Bytes expected = {static_cast<uint8_t>(list->size() + 2), ITEM_ASCII};
    expected.insert(expected.end(), bytes, bytes + list->size());
    // A list value can be written by two separate routes, directly and through a writer, and both
    // must give the same bytes.
    EXPECT_EQ(show(written([&](uint8_t* b, int& o) { DBList::set(value.get(), b, o, LOCALE_UNICODE, false); })),
              show(expected));
    ListWriter writer(LOCALE_UNICODE, false);
    writer.set(*list);
    EXPECT_EQ(show(Bytes(writer.getBuffer(), writer.getBuffer() + writer.getOffset())), show(expected));
}

TEST(VORNListObject, TextForm) {
    ListRef empty(new VORNList(LOCALE_UNICODE, false));
    EXPECT_EQ(empty->toString(), L"$lb()");
    // Undefined and null items both print as an empty quoted text. The eight zero bytes at the end
    // form one item, the seventh, which prints as (null) and reads back as a null pointer rather
    // than as a none value.
    ListRef list = fromBytes(hex("03 04 01 01 02 01 04 08 20 40 03 01 E9 06 1A 31 00 32 00 00 00 00 00 00 00 00"));
    EXPECT_EQ(list->toString(), L"$lb(1,\"\",\"\",2.5,\u00E9,oref(12),(null))");
    EXPECT_EQ(V(list->get(7, MetaType_STRING)), nullptr);

    // Deep nesting from a peer is shown without recursing without bound.
    Bytes deep = hex("03 04 01");
    for (int level = 0; level < 2000; ++level) {
        // Each round wraps the previous bytes as the only item of a new list. The 16 spare bytes
        // are room for the length and type bytes added at that level.
        Bytes wrapped = written(
            [&](uint8_t* b, int& o) { DBList::set(deep.data(), deep.size(), false, b, o, false); }, deep.size() + 16);
        deep.swap(wrapped);
    }
    ListRef nested = fromBytes(deep);
    std::wstring text = nested->toString();
    // Only the first two levels are compared, so the depth at which the output stops nesting is
    // not fixed by this test.
    EXPECT_EQ(text.substr(0, 8), L"$lb($lb(");
}

TEST(VORNListObject, EqualityCopyAndClear) {
    ListRef a(new VORNList(LOCALE_UNICODE, false));
    ListRef b(new VORNList(LOCALE_UNICODE, false));
    EXPECT_TRUE(a->equals(b.list));
    EXPECT_FALSE(a->equals(nullptr));
    addInteger(*a, 1);
    EXPECT_FALSE(a->equals(b.list));
    addInteger(*b, 1);
    EXPECT_TRUE(*a == *b);

    VORNList copy(*a);
    EXPECT_TRUE(copy.equals(a.list));
    // The copy and its source must not share bytes: the append shows in the copy alone.
    addInteger(copy, 2);
    EXPECT_EQ(copy.count(), 2);
    EXPECT_EQ(a->count(), 1);
    EXPECT_EQ(integerAt(copy, 2), 2);
    // The temporary holder lives until the end of this declaration, so the source list still
    // exists while it is copied. Having no buffer to copy must not lose the character set.
    VORNList copyOfNothing(*ListRef(new VORNList(LOCALE_CP1251, true)));
    EXPECT_EQ(copyOfNothing.getBuffer(), nullptr);
    EXPECT_EQ(copyOfNothing.getCharSet(), LOCALE_CP1251);

    ListRef big(new VORNList(LOCALE_UNICODE, false));
    for (int i = 0; i < 10000; ++i) addInteger(*big, i);
    EXPECT_EQ(integerAt(*big, 10000), 9999);
    big->clear();
    EXPECT_EQ(big->count(), 0);
    EXPECT_EQ(big->size(), 0u);
    // Clearing a list that had items leaves a non-null buffer of size 0, while clearing one that
    // was never written leaves it null.
    EXPECT_NE(std::unique_ptr<unsigned char[]>(big->getBuffer()), nullptr);
    addInteger(*big, 3);
    EXPECT_EQ(integerAt(*big, 1), 3);

    ListRef never(new VORNList(LOCALE_UNICODE, false));
    never->clear();
    EXPECT_EQ(never->getBuffer(), nullptr);
}

TEST(VORNListObject, LargeItemsGrowTheBuffer) {
    ListRef list(new VORNList(LOCALE_UNICODE, false));
    std::string big(70000, 'q');
    V text(Variable::new_string(big));
    list->add(text.get());
    addInteger(*list, 5);
    // The text needs seven length bytes and a type byte, hence the 8, and the integer behind it
    // takes 3.
    EXPECT_EQ(list->size(), 70000u + 8 + 3);
    EXPECT_EQ(textAt(*list, 1), big);
    EXPECT_EQ(integerAt(*list, 2), 5);
    V wide(Variable::new_string(std::wstring(40000, L'\u20AC')));
    list->set(1, wide.get());
    // The new text takes two bytes for each of its 40000 characters, so the integer behind it
    // moves up by 10000 bytes. The size read back counts characters, not bytes.
    EXPECT_EQ(list->size(), 80000u + 8 + 3);
    EXPECT_EQ(V(list->get(1, MetaType_STRING))->size, 40000u);
    expectConsistent(*list);
}

TEST(VORNListObject, TextAcrossCharacterSets) {
    ListRef cyrillic(new VORNList(LOCALE_ISO8859_5, false));
    V a(Variable::new_string(L"\u0410"));
    cyrillic->add(a.get());
    EXPECT_EQ(show(bytesOfList(*cyrillic)), "03 01 B0");
    EXPECT_EQ(wideOf(*V(cyrillic->get(1, MetaType_STRING))), L"\u0410");
    V euro(Variable::new_string(L"\u20AC"));
    std::wstring message = messageOf([&] { cyrillic->add(euro.get()); });
    EXPECT_NE(message.find(L"U+20AC"), std::wstring::npos);
    EXPECT_EQ(cyrillic->count(), 1);

    // Characters above U+FFFF in either wide form come back as their surrogate pair.
    ListRef unicode(new VORNList(LOCALE_UNICODE, false));
    // The same character is given once as two units and once as a single wchar_t, which needs a
    // wchar_t wider than 16 bits. 0x1F600 less 0x10000 is 0xF600; its upper part 0x3D gives D83D
    // and its lower ten bits, 0x200, give DE00.
    std::wstring pair = L"\xD83D\xDE00";
    std::wstring whole(1, static_cast<wchar_t>(0x1F600));
    V first(Variable::new_string(pair));
    V second(Variable::new_string(whole));
    unicode->add(first.get());
    unicode->add(second.get());
    for (int i = 1; i <= 2; ++i) {
        V back(unicode->get(i, MetaType_STRING));
        EXPECT_EQ(back->type, Variable::WCHARS);
        EXPECT_EQ(wideOf(*back), pair);
    }
    V u16(Variable::new_string(u"\xD83D\xDE00"));
    unicode->add(u16.get());
    // With these options in force the text comes back in 16-bit units, so it is read as char16_t
    // rather than wchar_t.
    Options options(true, false);
    V units(unicode->get(3, MetaType_STRING));
    EXPECT_EQ(std::u16string(units->as<char16_t>(), units->size), u"\xD83D\xDE00");
}

TEST(VORNListObject, BorrowedReadsOwnTheirBytes) {
    Options options(false, true);
    ListRef list(new VORNList(LOCALE_UNICODE, false));
    addText(*list, "kept");
    V value(list->get(1, MetaType_STRING));
    EXPECT_TRUE(value->owned);
    // Each of these items takes 30 bytes, about 60000 in total, enough to force the storage to
    // grow. A value that still pointed into the old storage would no longer be valid when it is
    // compared below.
    for (int i = 0; i < 2000; ++i) addText(*list, "more text to move the buffer");
    EXPECT_EQ(bytesOf(*value), "kept");
    V bytes(list->get(1, MetaType_BYTES));
    EXPECT_TRUE(bytes->owned);
}

TEST(VORNListObject, HeldByTaggedValues) {
    // A plain pointer is used because the test counts and drops the references itself. After the
    // creator's reference is dropped, holder alone keeps the list alive, so the pointer may be
    // used only while holder exists.
    auto* list = new VORNList(LOCALE_UNICODE, false);
    V holder(Variable::new_vornlist(list));
    EXPECT_EQ(list->get_reference_count(), 2);
    V clone(holder->make_clone_COPY());
    EXPECT_EQ(list->get_reference_count(), 3);
    clone.reset();
    list->decrement_reference_count();
    EXPECT_EQ(list->get_reference_count(), 1);
    addInteger(*list, 1);
    // These are the edges of the three length forms: one byte up to 253, three bytes from 254 to
    // 65534, and seven from 65535.
    EXPECT_EQ(VORNList::getbytesForLength(253), 1u);
    EXPECT_EQ(VORNList::getbytesForLength(254), 3u);
    EXPECT_EQ(VORNList::getbytesForLength(65534), 3u);
    EXPECT_EQ(VORNList::getbytesForLength(65535), 7u);
    EXPECT_EQ(VORNList::estimateSizeMap.size(), 15u);
}

// Edits in place (set, fill, remove) must leave exactly the list that appending the same
// items in order builds: the same bytes, the same count and the same value at each index.
// Items of all three length forms make the items behind an edit move by varying amounts.
TEST(VORNListObject, EditsMatchTheListBuiltByAppending) {
    struct Item {
        enum Kind { Int, Text, Null, Undefined, Pair } kind;
        // For an integer or a pair this is the number itself; for a text it selects the letter
        // that is repeated length times.
        long long n;
        size_t length;
    };
    auto value = [](const Item& item) -> Variable* {
        switch (item.kind) {
        case Item::Int: return Variable::new_integer(item.n);
        case Item::Text: return Variable::new_string(std::string(item.length, static_cast<char>('a' + item.n % 26)));
        case Item::Pair: return Variable::new_array(2, Variable::new_integer(item.n), Variable::new_string("p"));
        // Null and undefined items have no value to build, so callers must handle those kinds
        // first and use the dedicated list calls.
        default: return nullptr;
        }
    };
    // A two-element array becomes two items, so the model holds items, not values.
    auto expand = [](const Item& item) {
        if (item.kind != Item::Pair) return std::vector<Item>{item};
        // The letter is kept as an offset from a: 15 turns back into p when the text is built,
        // which matches the second element of the pair.
        return std::vector<Item>{{Item::Int, item.n, 0}, {Item::Text, 'p' - 'a', 1}};
    };
    auto appendTo = [&](VORNList& list, const Item& item) {
        if (item.kind == Item::Null) list.addNull();
        else if (item.kind == Item::Undefined) list.addUndefined();
        else list.add(V(value(item)).get());
    };

    // A fixed seed makes every run take the same steps, so a failing step number can be
    // reproduced.
    uint32_t seed = 12345;
    auto random = [&](uint32_t bound) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short cycles, so they are shifted out
        // before the remainder is taken.
        return (seed >> 8) % bound;
    };
    // The sizes sit close to the points where the length form changes, so replacing one text with
    // another often changes the number of length bytes too.
    const size_t lengths[] = {0, 1, 5, 251, 252, 253, 300, 65532, 65533, 70000};
    auto randomItem = [&]() -> Item {
        switch (random(5)) {
        case 0: return {Item::Int, static_cast<long long>(random(1u << 31)) - (1LL << 30), 0};
        case 1: return {Item::Null, 0, 0};
        case 2: return {Item::Undefined, 0, 0};
        case 3: return {Item::Pair, static_cast<long long>(random(1000)), 0};
        default: return {Item::Text, static_cast<long long>(random(26)), lengths[random(10)]};
        }
    };

    ListRef list(new VORNList(LOCALE_UNICODE, false));
    std::vector<Item> model;
    size_t largest = 0;
    for (int step = 0; step < 400; ++step) {
        SCOPED_TRACE(step);
        const Item item = randomItem();
        // The index runs from 1 to three past the last item. With 4 items that is 1 to 7: 5
        // appends, while 6 and 7 leave a gap of one or two that set must fill.
        const int index = 1 + static_cast<int>(random(static_cast<uint32_t>(model.size()) + 3));
        const size_t at = static_cast<size_t>(index - 1);
        switch (random(5)) {
        case 0:
        case 1:
            appendTo(*list, item);
            for (const Item& e : expand(item)) model.push_back(e);
            break;
        case 2:
        case 3: {
            if (item.kind == Item::Null) list->setNull(index);
            else if (item.kind == Item::Undefined) list->setUndefined(index);
            else list->set(index, V(value(item)).get());
            while (model.size() < at) model.push_back({Item::Undefined, 0, 0});
            // After the filling above, at is either an existing item, which is replaced, or
            // exactly the end, where nothing is erased. With 2 items and index 5, two undefined
            // items are added first and the new one goes in at position 4.
            if (at < model.size()) model.erase(model.begin() + static_cast<long>(at));
            std::vector<Item> inserted = expand(item);
            model.insert(model.begin() + static_cast<long>(at), inserted.begin(), inserted.end());
            break;
        }
        default: {
            bool removed = list->remove(index);
            EXPECT_EQ(removed, at < model.size());
            if (at < model.size()) model.erase(model.begin() + static_cast<long>(at));
            break;
        }
        }

        // The reference list is rebuilt from the whole model after every step and uses appends
        // alone, so a mistake in editing can't show up in both lists.
        ListRef expected(new VORNList(LOCALE_UNICODE, false));
        for (const Item& e : model) appendTo(*expected, e);
        ASSERT_EQ(list->count(), static_cast<int>(model.size()));
        ASSERT_EQ(bytesOfList(*list), bytesOfList(*expected));
        largest = std::max<size_t>(largest, list->size());
        for (int i = 1; i <= list->count(); ++i) {
            V got(list->get(i, MetaType_VARIANT));
            V want(expected->get(i, MetaType_VARIANT));
            // Some reads may give a null pointer. Both sides must agree on that before equals is
            // called through one of them.
            ASSERT_EQ(got == nullptr, want == nullptr) << "index " << i;
            if (got != nullptr) {
                ASSERT_TRUE(got->equals(want.get())) << "index " << i;
            }
        }
        // Appending after an edit lands behind the last item.
        if (step % 50 == 49) {
            // The loop above has just read every item, so this also shows that reading leaves the
            // write position at the end.
            addInteger(*list, step);
            model.push_back({Item::Int, step, 0});
            ASSERT_EQ(integerAt(*list, list->count()), step);
        }
    }
    // The walk really went through long lists and the seven-byte length form.
    EXPECT_GT(largest, 65536u);
    EXPECT_GT(model.size(), 100u);
}
