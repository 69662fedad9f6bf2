// The typed decode layer: views of items and their decoders, the inline fast paths beside
// the long way through every length form, and the cursor the views walk.

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "ItemView.h"
#include "list_test_support.h"

using namespace karvo;
using namespace listtest;

namespace {

// The same item (type and data) in the three-byte or seven-byte length form, which only the
// long way of the decoder reads.
Bytes inLongerForm(const Bytes& item, bool sevenBytes) {
    FirstItem first(item);
    size_t n = static_cast<size_t>(first->dataLength);
    Bytes out;
    if (sevenBytes) {
        out = {0, 0, 0};
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>((n + 1) >> (8 * i)));
    } else {
        out = {0, static_cast<uint8_t>(n + 1), static_cast<uint8_t>((n + 1) >> 8)};
    }
    out.push_back(first->type);
    out.insert(out.end(), first->data(), first->data() + n);
    return out;
}

struct Decoded {
    ItemKind kind;
    bool isNull;
    long long integer;
    std::string digits;
    double real;
    long long mantissa;
    int exponent;
    std::string text;  // the span's bytes, or "<none>" when decodeText refuses
    bool utf16;
};

Decoded decode(const Bytes& bytes) {
    Exact exact(bytes);
    ListItem cursor(exact.data.get(), exact.size);
    ItemView v = ItemView::next(cursor);
    Decoded d{v.kind(), v.isNull(), 0, "", 0, 0, 0, "", false};
    d.integer = v.decodeInt(d.digits);
    d.real = v.decodeDouble();
    std::string decimalDigits;
    d.mantissa = v.decodeDecimal(d.exponent, decimalDigits);
    try {
        TextSpan t = v.decodeText();
        d.text.assign(t.chars(), t.size);
        d.utf16 = t.utf16();
    } catch (const CoreException&) {
        d.text = "<none>";
    }
    return d;
}

void expectSame(const Decoded& a, const Decoded& b) {
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.isNull, b.isNull);
    EXPECT_EQ(a.integer, b.integer);
    EXPECT_EQ(a.digits, b.digits);
    EXPECT_TRUE(a.real == b.real || (std::isnan(a.real) && std::isnan(b.real)));
    EXPECT_EQ(a.mantissa, b.mantissa);
    EXPECT_EQ(a.exponent, b.exponent);
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(a.utf16, b.utf16);
}

} // namespace

TEST(ItemView, DecodersByKind) {
    struct Row {
        const char* bytes;
        ItemKind kind;
        long long integer;
        double real;
        long long mantissa;
        int exponent;
        const char* text;  // nullptr: decodeText refuses
    } rows[] = {
        {"02 04", ItemKind::Integer, 0, 0.0, 0, 0, nullptr},
        {"02 05", ItemKind::Integer, -1, -1.0, -1, 0, nullptr},
        {"03 04 7F", ItemKind::Integer, 127, 127.0, 127, 0, nullptr},
        {"03 05 00", ItemKind::Integer, -256, -256.0, -256, 0, nullptr},
        {"0A 05 00 00 00 00 00 00 00 80", ItemKind::Integer, std::numeric_limits<long long>::min(), -9223372036854775808.0,
         std::numeric_limits<long long>::min(), 0, nullptr},
        {"0A 04 FF FF FF FF FF FF FF 7F", ItemKind::Integer, std::numeric_limits<long long>::max(), 9223372036854775807.0,
         std::numeric_limits<long long>::max(), 0, nullptr},
        {"05 06 FE 39 30", ItemKind::Decimal, 123, 123.45, 12345, -2, nullptr},
        {"03 07 05", ItemKind::Decimal, -100000, -100000.0, -1, 5, nullptr},
        {"0A 08 00 00 00 00 00 00 F8 3F", ItemKind::Double, 2, 1.5, 15, -1, nullptr},
        {"04 08 80 3F", ItemKind::Double, 1, 1.0, 1, 0, nullptr},
        {"02 08", ItemKind::Double, 0, 0.0, 0, 0, nullptr},
        // A double's decimal is its exact binary value.
        {"0A 09 9A 99 99 99 99 99 B9 3F", ItemKind::Double, 0, 0.1, 1000000000000000056, -19, nullptr},
        {"05 01 34 2E 35", ItemKind::Text8, 4, 4.5, 45, -1, "4.5"},
        {"06 02 34 00 32 00", ItemKind::Text16, 42, 42.0, 42, 0, "4\0" "2\0"},
        {"04 19 31 32", ItemKind::Text8, 12, 12.0, 12, 0, "12"},
        {"02 01", ItemKind::Null, 0, 0.0, 0, 0, ""},
        {"03 00 41", ItemKind::Null, 0, 0.0, 0, 0, ""},
        {"01", ItemKind::Undefined, 0, 0.0, 0, 0, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.bytes);
        Decoded d = decode(hex(r.bytes));
        EXPECT_EQ(d.kind, r.kind);
        EXPECT_EQ(d.isNull, r.kind == ItemKind::Null || r.kind == ItemKind::Undefined);
        EXPECT_EQ(d.integer, r.integer);
        EXPECT_DOUBLE_EQ(d.real, r.real);
        EXPECT_EQ(d.mantissa, r.mantissa);
        EXPECT_EQ(d.exponent, r.exponent);
        if (r.text == nullptr) EXPECT_EQ(d.text, "<none>");
        else EXPECT_EQ(d.text, std::string(r.text, r.kind == ItemKind::Text16 ? 4 : std::strlen(r.text)));
    }
}

TEST(ItemView, TextSpansPointIntoTheList) {
    Exact exact(hex("05 01 61 62 63 06 1A 41 00 42 00 05 02 43 00 44"));
    ListItem cursor(exact.data.get(), exact.size);
    TextSpan a = ItemView::next(cursor).decodeText();
    EXPECT_EQ(a.bytes, exact.data.get() + 2);
    EXPECT_EQ(a.units(), 3u);
    EXPECT_FALSE(a.utf16() || a.oref());
    TextSpan b = ItemView::next(cursor).decodeText();
    EXPECT_TRUE(b.utf16() && b.oref());
    ASSERT_EQ(b.units(), 2u);
    EXPECT_EQ(b.unit(0), u'A');
    EXPECT_EQ(b.unit(1), u'B');
    // An odd last byte of UTF-16 data is no unit.
    TextSpan c = ItemView::next(cursor).decodeText();
    EXPECT_EQ(c.size, 3u);
    EXPECT_EQ(c.units(), 1u);
    EXPECT_FALSE(cursor.hasNext());
}

// The one-byte form goes the inline way, the other forms the long way: both agree, in the
// values and in the cursor they leave.
TEST(ItemView, EveryLengthFormDecodesAlike) {
    for (const char* h : {"02 04", "03 04 7F", "0A 05 00 00 00 00 00 00 00 80", "05 06 FE 39 30", "03 07 05",
                          "0A 08 00 00 00 00 00 00 F8 3F", "04 08 80 3F", "05 01 34 2E 35", "06 02 34 00 32 00",
                          "03 01 00", "02 02", "03 FF 00", "0B 04 01 02 03 04 05 06 07 08 09"}) {
        SCOPED_TRACE(h);
        Bytes item = hex(h);
        Decoded oneByte;
        try {
            oneByte = decode(item);
        } catch (const CoreException& e) {
            // Malformed whatever its form: the same error from every form.
            for (bool seven : {false, true})
                EXPECT_EQ(errorOf([&] { decode(inLongerForm(item, seven)); }), e.code());
            continue;
        }
        for (bool seven : {false, true}) {
            Bytes longer = inLongerForm(item, seven);
            Decoded other = decode(longer);
            // Only a one-byte item can be null.
            if (oneByte.isNull) continue;
            expectSame(oneByte, other);
        }
    }
}

TEST(ItemView, NextLeavesTheCursorAsGetListElementDoes) {
    Bytes list = hex("03 04 01 02 01 01 00 02 00 01 41 00 00 00 02 00 00 00 04 07 05 06 FE 39 30");
    Exact a(list), b(list);
    ListItem viaView(a.data.get(), a.size), viaDecoder(b.data.get(), b.size);
    while (viaDecoder.hasNext()) {
        ItemView::next(viaView);
        DBList::getListElement(&viaDecoder);
        EXPECT_EQ(viaView.next, viaDecoder.next);
        EXPECT_EQ(viaView.dataStart, viaDecoder.dataStart);
        EXPECT_EQ(viaView.dataLength, viaDecoder.dataLength);
        EXPECT_EQ(viaView.type, viaDecoder.type);
        EXPECT_EQ(viaView.isNull, viaDecoder.isNull);
    }
    EXPECT_FALSE(viaView.hasNext());
    // Past the end: an undefined view, and the cursor stays.
    ItemView end = ItemView::next(viaView);
    EXPECT_TRUE(end.isUndefined());
    EXPECT_EQ(viaView.next, static_cast<int32_t>(list.size()));
}

TEST(ItemView, ItemsOutsideTheListAndKindsWithoutAConversion) {
    // A cursor whose current item reaches past its size (as a caller could leave it).
    Exact exact(hex("05 01 61 62 63"));
    ListItem cursor(exact.data.get(), 4);
    cursor.dataStart = 2;
    cursor.dataLength = 3;
    cursor.type = ITEM_ASCII;
    EXPECT_EQ(errorOf([&] { ItemView v(cursor); }), ERROR_LIST_FORMAT);
    cursor.dataLength = -1;  // a seven-byte item whose length field is 0
    EXPECT_EQ(errorOf([&] { ItemView v(cursor); }), ERROR_LIST_FORMAT);

    struct Row {
        const char* bytes;
        int integer, real, decimal, text, truth;  // the error codes, 0 for none
    } rows[] = {
        // No item type: only the truth has an answer (false).
        {"03 03 00", ERROR_LIST_FORMAT, ERROR_LIST_FORMAT, ERROR_LIST_FORMAT, ERROR_INTERNAL, 0},
        // Numbers of impossible lengths are malformed for every decoder.
        {"0B 04 01 02 03 04 05 06 07 08 09", ERROR_LIST_FORMAT, ERROR_LIST_FORMAT, ERROR_LIST_FORMAT, ERROR_INTERNAL,
         ERROR_LIST_FORMAT},
        {"02 06", ERROR_LIST_FORMAT, ERROR_LIST_FORMAT, ERROR_LIST_FORMAT, ERROR_INTERNAL, ERROR_LIST_FORMAT},
        {"0B 08 00 00 00 00 00 00 00 F0 7F", ERROR_LIST_FORMAT, ERROR_LIST_FORMAT, ERROR_LIST_FORMAT, ERROR_INTERNAL,
         ERROR_LIST_FORMAT},
        {"0A 08 00 00 00 00 00 00 F0 7F", ERROR_DATA_INF_TO_INTEGER, 0, 0, ERROR_INTERNAL, 0},
        {"0A 08 00 00 00 00 00 00 F8 7F", ERROR_DATA_NAN_TO_INTEGER, 0, 0, ERROR_INTERNAL, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.bytes);
        FirstItem first(hex(r.bytes));
        ItemView v(first.item);
        EXPECT_EQ(errorOf([&] { v.decodeInt(); }), r.integer);
        EXPECT_EQ(errorOf([&] { v.decodeDouble(); }), r.real);
        EXPECT_EQ(errorOf([&] {
                      int e = 0;
                      v.decodeDecimal(e);
                  }),
                  r.decimal);
        EXPECT_EQ(errorOf([&] { v.decodeText(); }), r.text);
        EXPECT_EQ(errorOf([&] { v.decodeBool(); }), r.truth);
    }
}

TEST(ItemView, DigitsOfNumbersBeyondSixtyFourBits) {
    FirstItem text(hex("16 01 31 32 33 34 35 36 37 38 39 30 31 32 33 34 35 36 37 38 39 30"));  // 20 digits
    std::string digits;
    ItemView(text.item).decodeInt(digits);
    EXPECT_EQ(digits, "12345678901234567890");
    // Long UTF-16 text is read as a number as well.
    std::string units("\x00\x02", 2);
    // Longer than the room the decoder keeps on the stack.
    for (int i = 0; i < 70; ++i) units += i == 0 ? std::string("9\0", 2) : std::string("0\0", 2);
    Bytes wide(units.begin(), units.end());
    wide[0] = static_cast<uint8_t>(wide.size());
    FirstItem big(wide);
    std::string wideDigits;
    EXPECT_EQ(ItemView(big.item).decodeInt(wideDigits), std::numeric_limits<long long>::max());
    EXPECT_EQ(wideDigits, "9" + std::string(69, '0'));
}
