/*
 * Checks the byte form of list items in both directions: writers are run on a buffer and an offset
 * and their bytes compared with hex text, and readers get the data, length and type that the
 * cursor found in an item. An item is a length prefix, a type byte and the data, with numbers
 * stored low byte first. The integer tests come first because decimals store their mantissa by the
 * same rules. The framing tests cover the prefix forms and the cursor that walks from item to
 * item, and the decimal and double tests add rounding, shortening and failures.
 */
#include <cmath>
#include <cstring>
#include <limits>

#include "list_test_support.h"

using namespace karvo;
using namespace listtest;

namespace {

constexpr long long int64Max = std::numeric_limits<long long>::max();
constexpr long long int64Min = std::numeric_limits<long long>::min();

// The cursor splits the item, and the reader sees just its data, length and type. The item's
// dataLength must not be negative, since the cast would turn -1 into a huge size.
long long readInteger(const Bytes& item) {
    FirstItem first(item);
    long long value = 0;
    DBList::read(value, first->data(), static_cast<size_t>(first->dataLength), static_cast<ListType>(first->type));
    return value;
}

// The value is mantissa times ten to the power of exponent, so 12345 and -2 mean 123.45.
struct Decimal {
    long long mantissa;
    int exponent;
};

Decimal readDecimal(const Bytes& item) {
    FirstItem first(item);
    Decimal d{0, 0};
    DBList::read(d.mantissa, d.exponent, first->data(), static_cast<size_t>(first->dataLength),
                 static_cast<ListType>(first->type));
    return d;
}

double readDouble(const Bytes& item) {
    FirstItem first(item);
    double value = 0;
    DBList::read(value, first->data(), static_cast<size_t>(first->dataLength), static_cast<ListType>(first->type));
    return value;
}

// Takes the digit-text writer, which parses, rounds and fits the exponent; the overload with a
// numeric mantissa is compared with it further down.
Bytes decimalItem(const std::string& digits, int exponent) {
    return written([&](uint8_t* b, int& o) { DBList::set(digits, exponent, b, o); });
}

} // namespace

// Type 04 holds numbers from 0 up, type 05 negative ones. A positive number keeps its top bit
// clear, so 128 needs a second byte: 80 00. A negative one drops its high FF bytes entirely: -257
// ends in FE FF and is stored as FF FE, -256 keeps just 00, and -1 keeps no data at all.
TEST(ListIntegers, ByteExactAndReadBack) {
    struct Row {
        long long value;
        const char* bytes;
    } rows[] = {
        {0, "02 04"},
        {-1, "02 05"},
        {1, "03 04 01"},
        {127, "03 04 7F"},
        {128, "04 04 80 00"},
        {255, "04 04 FF 00"},
        {32767, "04 04 FF 7F"},
        {32768, "05 04 00 80 00"},
        {-2, "03 05 FE"},
        {-256, "03 05 00"},
        {-257, "04 05 FF FE"},
        {2147483647LL, "06 04 FF FF FF 7F"},
        {2147483648LL, "07 04 00 00 00 80 00"},
        {-4294967296LL, "06 05 00 00 00 00"},
        {-4294967297LL, "07 05 FF FF FF FF FE"},
        {int64Max, "0A 04 FF FF FF FF FF FF FF 7F"},
        {int64Min, "0A 05 00 00 00 00 00 00 00 80"},
        {(1LL << 55) - 1, "09 04 FF FF FF FF FF FF 7F"},
        {1LL << 55, "0A 04 00 00 00 00 00 00 80 00"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        Bytes item = written([&](uint8_t* b, int& o) { DBList::set(row.value, b, o); });
        EXPECT_EQ(show(item), show(hex(row.bytes)));
        EXPECT_EQ(readInteger(item), row.value);
    }
}

TEST(ListIntegers, BoolsUnsignedAndLengthRules) {
    bool yes = true, no = false;
    EXPECT_EQ(show(written([&](uint8_t* b, int& o) { DBList::set(yes, b, o); })), "03 04 01");
    EXPECT_EQ(show(written([&](uint8_t* b, int& o) { DBList::set(no, b, o); })), "02 04");

    // An unsigned value with the top bit set is written by its bit pattern as a signed number, so
    // 2 to the 63rd goes out as a negative item and reads back as the smallest long long.
    unsigned long big = 1UL << 63;
    Bytes item = written([&](uint8_t* b, int& o) { DBList::set(big, b, o); });
    EXPECT_EQ(show(item), "0A 05 00 00 00 00 00 00 00 80");
    EXPECT_EQ(readInteger(item), int64Min);

    // The length for 0 is 1, although the writer stores 0 without data, so for 0 this is one byte
    // more than the item uses. Negative input to the positive variant also gives 1.
    EXPECT_EQ(DBList::getPosIntLength(0), 1u);
    EXPECT_EQ(DBList::getPosIntLength(-7), 1u);
    EXPECT_EQ(DBList::getPosIntLength(128), 2u);
    EXPECT_EQ(DBList::getNegIntLength(-1), 0u);
    EXPECT_EQ(DBList::getNegIntLength(-257), 2u);

    // Raw bytes have no prefix and no type, and the caller picks the count; a count of 0 writes
    // nothing and leaves the offset alone.
    EXPECT_EQ(show(written([](uint8_t* b, int& o) { DBList::stuffRawInt(0x04030201LL, 4, b, o); })), "01 02 03 04");
    EXPECT_TRUE(written([](uint8_t* b, int& o) { DBList::stuffRawInt(5, 0, b, o); }).empty());
}

// Each reader accepts its own kind only and throws for others instead of converting, so callers
// must choose the reader by the item's type.
TEST(ListIntegers, ReadersCheckTheType) {
    long long value = 0;
    uint8_t data[] = {1};
    EXPECT_EQ(messageOf([&] { DBList::read(value, data, 1, ITEM_ASCII); }),
              L"<INTERNAL ERROR> Internal error; Details: The item you try to read is not an integer");
    int exponent = 0;
    EXPECT_EQ(messageOf([&] { DBList::read(value, exponent, data, 1, ITEM_POSINT); }),
              L"<INTERNAL ERROR> Internal error; Details: The item you try to read is not a decimal");
    double d = 0;
    EXPECT_EQ(messageOf([&] { DBList::read(d, data, 1, ITEM_POSINT); }),
              L"<INTERNAL ERROR> Internal error; Details: The item you try to read is not a double");
    // Items without data: 0 and -1.
    DBList::read(value, data, 0, ITEM_POSINT);
    EXPECT_EQ(value, 0);
    DBList::read(value, data, 0, ITEM_NEGINT);
    EXPECT_EQ(value, -1);
}

// Null and empty share the same two bytes, so a reader cannot tell them apart. Undefined is a lone
// length byte without a type. The SQL empty string carries one zero byte as data, which keeps it
// distinct from null.
TEST(ListFraming, SpecialItems) {
    EXPECT_EQ(show(written([](uint8_t* b, int& o) { DBList::setNull(b, o); })), "02 01");
    EXPECT_EQ(show(written([](uint8_t* b, int& o) { DBList::setEmpty(b, o); })), "02 01");
    EXPECT_EQ(show(written([](uint8_t* b, int& o) { DBList::setUndefined(b, o); })), "01");
    EXPECT_EQ(show(written([](uint8_t* b, int& o) { DBList::setSQLEmptyString(b, o); })), "03 01 00");
}

// The one-byte form counts itself, the type and the data, so 253 data bytes give FF. The longer
// forms count the type and the data only: 254 gives 00 and then FF 00. At 65535 the count is
// 65536, which no longer fits 16 bits, so three zero bytes and a 32-bit count follow.
TEST(ListFraming, LengthFormsAtTheirBoundaries) {
    struct Row {
        size_t dataLength;
        ListType type;
        const char* prefix;
    } rows[] = {
        {0, ITEM_NONE, "01"},
        {0, ITEM_ASCII, "02 01"},
        {1, ITEM_ASCII, "03 01"},
        {253, ITEM_ASCII, "FF 01"},
        {254, ITEM_ASCII, "00 FF 00 01"},
        {65534, ITEM_UNICODE, "00 FF FF 02"},
        {65535, ITEM_ASCII, "00 00 00 00 00 01 00 01"},
        {(1u << 24), ITEM_ASCII, "00 00 00 01 00 00 01 01"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.dataLength);
        Bytes prefix = hex(row.prefix);
        Bytes item(prefix.size() + row.dataLength, 0x41);
        int dataAt = DBList::addListLengthAndType(item.data(), 0, row.dataLength, row.type);
        EXPECT_EQ(dataAt, static_cast<int>(prefix.size()));
        EXPECT_EQ(show(Bytes(item.begin(), item.begin() + dataAt)), show(prefix));

        // Read back: the same length, type and end, whatever the form.
        Exact exact(item);
        ListItem cursor(exact.data.get(), exact.size);
        EXPECT_EQ(DBList::getListElement(&cursor), static_cast<int>(item.size()));
        EXPECT_EQ(cursor.dataLength, static_cast<int>(row.dataLength));
        // An undefined item has no data, and the cursor reports its start as 0 instead of the
        // offset after the prefix.
        EXPECT_EQ(cursor.dataStart, dataAt == 1 ? 0 : dataAt);
        // An item of no type and no data is written as the single byte 01, so it comes back as
        // undefined.
        EXPECT_EQ(cursor.type, row.type == ITEM_NONE && row.dataLength == 0 ? ITEM_UNDEFINED : row.type);
        // Both overloads of next(), with and without the buffer size, must find the same end as
        // the cursor.
        EXPECT_EQ(DBList::next(exact.data.get(), 0), static_cast<int>(item.size()));
        EXPECT_EQ(DBList::next(exact.data.get(), exact.size, 0), static_cast<int>(item.size()));
        EXPECT_FALSE(cursor.hasNext());
    }
}

TEST(ListFraming, WritersChooseTheShortestFormForText) {
    for (size_t n : {253u, 254u, 65534u, 65535u}) {
        SCOPED_TRACE(n);
        std::string text(n, 'x');
        Bytes item = written([&](uint8_t* b, int& o) { DBList::set(text, b, o, false, LOCALE_UNICODE); }, n + 16);
        // These counts include the type byte: 1, 3 or 7 length bytes and one more. The text keeps
        // one byte per character even under a Unicode locale, or the sizes would not match.
        size_t prefix = n <= 253 ? 2 : n <= 65534 ? 4 : 8;
        EXPECT_EQ(item.size(), n + prefix);
    }
}

TEST(ListFraming, DecodingItems) {
    // Null needs the one-byte form, no data and type 00 or 01. So 02 02 is an empty text but not
    // null, and 00 01 00 01 is not null either although it has no data. In the last row the 32-bit
    // count is 0, leaving no type byte, so dataLength becomes -1.
    struct Row {
        const char* bytes;
        uint8_t type;
        bool isNull;
        int dataStart;
        int dataLength;
        int next;
    } rows[] = {
        {"01", ITEM_UNDEFINED, true, 0, 0, 1},
        {"02 01", ITEM_ASCII, true, 2, 0, 2},
        {"02 00", ITEM_NONE, true, 2, 0, 2},
        {"03 01 00", ITEM_ASCII, false, 2, 1, 3},
        {"02 02", ITEM_UNICODE, false, 2, 0, 2},
        {"00 01 00 01", ITEM_ASCII, false, 4, 0, 4},
        {"00 01 00 00", ITEM_NONE, false, 4, 0, 4},
        {"00 00 00 01 00 00 00 01", ITEM_ASCII, false, 8, 0, 8},
        {"00 00 00 00 00 00 00", ITEM_NONE, false, 7, -1, 7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bytes);
        FirstItem item(hex(row.bytes));
        EXPECT_EQ(item->type, row.type);
        EXPECT_EQ(item->isNull, row.isNull);
        EXPECT_EQ(item->dataStart, row.dataStart);
        EXPECT_EQ(item->dataLength, row.dataLength);
        EXPECT_EQ(item->next, row.next);
    }
    Exact seven(hex("00 00 00 00 00 00 00"));
    // For a zero 32-bit count next() answers -1, while the cursor moves on to 7. Code that walks
    // by next() must test for -1 before using the result as an offset.
    EXPECT_EQ(DBList::next(seven.data.get(), 0), -1);
    EXPECT_EQ(DBList::next(seven.data.get(), seven.size, 0), -1);
}

// The bytes hold the integer 1, a null and an undefined item, which end at offsets 3, 5 and 6.
TEST(ListFraming, CursorLifecycle) {
    Exact bytes(hex("03 04 01 02 01 01"));
    ListItem cursor(bytes.data.get(), bytes.size);
    EXPECT_EQ(cursor.next, 0);
    EXPECT_EQ(cursor.dataLength, 0);
    int seen = 0;
    while (cursor.hasNext()) {
        DBList::getListElement(&cursor);
        ++seen;
    }
    EXPECT_EQ(seen, 3);

    // At the end nothing is read: an empty undefined item past the last one.
    EXPECT_EQ(DBList::getListElement(&cursor), 6);
    EXPECT_EQ(cursor.dataStart, 6);
    EXPECT_EQ(cursor.type, ITEM_UNDEFINED);
    EXPECT_TRUE(cursor.isNull);

    ListItem copy(cursor);
    EXPECT_EQ(copy.next, cursor.next);
    // reset() keeps the buffer, takes the new size and rewinds to the first item.
    cursor.reset(3);
    EXPECT_EQ(cursor.next, 0);
    EXPECT_EQ(cursor.size, 3u);
    EXPECT_EQ(cursor.buffer, bytes.data.get());
    EXPECT_TRUE(cursor.hasNext());

    // The offset after a message header.
    cursor.next = -1;
    EXPECT_EQ(DBList::getListElement(&cursor), 14);
    EXPECT_EQ(cursor.next, 14);
}

// Marking adds hex 20 to the type byte, which sits at index 1, 3 or 7 depending on the length
// form. F0 plus 20 wraps to 10. A lone 01 has no type byte and must stay as it is, or the next
// item would be damaged.
TEST(ListFraming, PassByReferenceMarking) {
    struct Row {
        const char* before;
        const char* after;
    } rows[] = {
        {"03 04 05", "03 24 05"},
        {"01", "01"},
        {"00 FF 00 01", "00 FF 00 21"},
        {"00 00 00 01 00 01 00 02", "00 00 00 01 00 01 00 22"},
        {"02 F0", "02 10"},  // modulo 256
    };
    for (const Row& row : rows) {
        Bytes b = hex(row.before);
        int saved = 0;
        DBList::set_saved_offset_type_as_pass_by_reference(b.data(), saved);
        EXPECT_EQ(show(b), show(hex(row.after)));
        EXPECT_EQ(saved, 0);
    }
}

// A decimal is type 06, or 07 when negative, then a signed exponent byte and the mantissa. For
// 12345 and -2 that is FE 39 30. Zero drops its exponent and becomes the integer 0, as does 12
// with -140, whose digits all vanish when the exponent is raised to -128. Parsing stops at the
// first character that is no digit, and the NAN and INF words become doubles.
TEST(ListDecimals, ByteExact) {
    struct Row {
        const char* digits;
        int exponent;
        const char* bytes;
    } rows[] = {
        {"12345", -2, "05 06 FE 39 30"},
        {"-5", 0, "04 07 00 FB"},
        {"-1", 3, "03 07 03"},
        {"0", 9, "02 04"},
        {"-0", -3, "02 04"},
        {"12", -140, "02 04"},
        {"12ab", 0, "04 06 00 0C"},
        {"NAN", 0, "0A 08 00 00 00 00 00 00 F8 7F"},
        {"-NAN", 0, "0A 08 00 00 00 00 00 00 F8 FF"},
        {"INF", 0, "0A 08 00 00 00 00 00 00 F0 7F"},
        {"-INF", 0, "0A 08 00 00 00 00 00 00 F0 FF"},
        // Leading zeros carry no value, however many there are.
        {"000000000000000000001234", 0, "05 06 00 D2 04"},
        {"-0000000000000000000000042", -1, "04 07 FF D6"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.digits);
        EXPECT_EQ(show(decimalItem(row.digits, row.exponent)), show(hex(row.bytes)));
    }
    long long mantissa = -125;
    EXPECT_EQ(show(written([&](uint8_t* b, int& o) { DBList::set(mantissa, -2, b, o); })), "04 07 FE 83");
    const char* text = "12345xyz";
    // The explicit length ends the text after five characters, so xyz is never part of the number.
    EXPECT_EQ(show(written([&](uint8_t* b, int& o) { DBList::set(text, 5, -2, b, o); })), "05 06 FE 39 30");
}

// Digits are dropped until the mantissa fits 64 bits, rounding half away from zero and raising the
// exponent. Twenty nines lose two digits, and the remaining eighteen round up to 10 to the 18th
// with exponent 2. An exponent above 127 is lowered by appending zeros: 5 with 130 becomes 5000
// with 127. One below -128 is raised by dropping digits: 123456 with -130 becomes 1235 with -128.
TEST(ListDecimals, RoundingAndExponentFitting) {
    struct Row {
        std::string digits;
        int exponent;
        long long mantissa;
        int exponentByte;
    } rows[] = {
        {"12345678901234567895", 0, 1234567890123456790LL, 1},
        {"9223372036854775808", 0, 922337203685477581LL, 1},
        {std::string(20, '9'), 0, 1000000000000000000LL, 2},
        {"-" + std::string(20, '9'), 0, -1000000000000000000LL, 2},
        {"5", 130, 5000, 127},
        {"123456", -130, 1235, -128},
        {"-7", -129, -1, -128},
        {"9223372036854775807", 0, int64Max, 0},
        {"-9223372036854775808", 0, int64Min, 0},
        {"1" + std::string(30, '0'), -10, 1000000000000000000LL, 2},
        // A long zero-padded text keeps every digit of its value.
        {std::string(25, '0') + "123456789", -4, 123456789, -4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.digits);
        Decimal d = readDecimal(decimalItem(row.digits, row.exponent));
        EXPECT_EQ(d.mantissa, row.mantissa);
        EXPECT_EQ(d.exponent, row.exponentByte);
    }
    // A decimal item with only the exponent byte of a negative number is -1.
    Decimal minusOne = readDecimal(hex("03 07 05"));
    EXPECT_EQ(minusOne.mantissa, -1);
    EXPECT_EQ(minusOne.exponent, 5);
}

// Code 1019 means no digits were found, 1022 that the exponent cannot be brought down to 127. In
// the last row one appended zero gives 9223372036854775810, just 3 above the largest mantissa.
TEST(ListDecimals, FailuresLeaveBufferAndOffset) {
    struct Row {
        std::string digits;
        int exponent;
        int code;
    } rows[] = {
        {"", 0, 1019},
        {"abc", 0, 1019},
        {"-", 0, 1019},
        {"1234567890123456789", 200, 1022},
        {"12345678901234567", 130, 1022},
        {"922337203685477581", 128, 1022},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.digits);
        // The filler exposes any stray write, and the nonzero offset any reset: everything must be
        // checked before the first byte is stored, so that a caller can go on with the same
        // buffer.
        Bytes buffer(32, 0xEE);
        int offset = 3;
        EXPECT_EQ(errorOf([&] { DBList::set(row.digits, row.exponent, buffer.data(), offset); }), row.code);
        EXPECT_EQ(offset, 3);
        EXPECT_EQ(buffer, Bytes(32, 0xEE));
    }
    EXPECT_EQ(messageOf([] {
                  uint8_t b[16];
                  int o = 0;
                  DBList::set(std::string("x"), 0, b, o);
              }),
              L"<DATA ERROR> Invalid number; Details: Received non numeric value while converting to decimal");
}

TEST(ListDoubles, ByteExactAndReadBack) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        double value;
        bool compact;
        const char* bytes;
    } rows[] = {
        {0.0, true, "02 08"},
        {-0.0, true, "03 08 80"},
        {1.0, true, "04 08 80 3F"},
        {-2.5, true, "04 08 20 C0"},
        {0.1, true, "0A 09 9A 99 99 99 99 99 B9 3F"},
        {nan, true, "04 09 F8 7F"},
        {inf, true, "04 08 80 7F"},
        {1e300, true, "0A 09 9C 75 00 88 3C E4 37 7E"},
        {1.0, false, "0A 08 00 00 00 00 00 00 F0 3F"},
        {0.0, false, "0A 08 00 00 00 00 00 00 00 00"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bytes);
        Bytes item = written([&](uint8_t* b, int& o) { DBList::set(row.value, b, o, row.compact); });
        EXPECT_EQ(show(item), show(hex(row.bytes)));
        double back = readDouble(item);
        // NaN never equals itself, so it needs its own check.
        if (std::isnan(row.value)) {
            EXPECT_TRUE(std::isnan(back));
        } else {
            EXPECT_EQ(back, row.value);
            // Equality treats -0.0 and 0.0 as the same, so the sign is compared separately.
            EXPECT_EQ(std::signbit(back), std::signbit(row.value));
        }
    }
    // A double beyond the float range never goes as a float.
    double huge = 1e39;
    Bytes item = written([&](uint8_t* b, int& o) { DBList::set(huge, b, o, true); });
    EXPECT_EQ(item[1], ITEM_COMPACT_DOUBLE);
    EXPECT_EQ(readDouble(item), huge);
}

TEST(ListDoubles, FloatsAndShortForms) {
    float one = 1.0f, zero = -0.0f, odd = 1.1f;
    EXPECT_EQ(show(written([&](uint8_t* b, int& o) { DBList::set(one, b, o, false); })), "06 08 00 00 80 3F");
    EXPECT_EQ(show(written([&](uint8_t* b, int& o) { DBList::set(one, b, o, true); })), "04 08 80 3F");
    // A float negative zero is written without data, where the double overload keeps a sign byte.
    EXPECT_EQ(show(written([&](uint8_t* b, int& o) { DBList::set(zero, b, o, true); })), "02 08");
    Bytes oddItem = written([&](uint8_t* b, int& o) { DBList::set(odd, b, o, true); });
    EXPECT_EQ(oddItem.size(), 6u);
    // The item holds the float's four bytes, none of them droppable, so it reads back as the
    // widened float and not as the double 1.1.
    EXPECT_EQ(readDouble(oddItem), static_cast<double>(odd));

    // Equal-looking short data depends on the type: 80 3F under 08 is the top of a float, F0 3F
    // under 09 the top of a double, and both mean 1.0.
    EXPECT_EQ(readDouble(hex("04 08 80 3F")), 1.0);
    EXPECT_EQ(readDouble(hex("02 09")), 0.0);
    EXPECT_EQ(readDouble(hex("04 09 F0 3F")), 1.0);
}

// A mantissa whose exponent fits the exponent byte is written straight from the number; the
// bytes are those its digit text gives, and exponents that must be fitted take the digit rules.
TEST(ListDecimals, MantissaAndExponentWriteAsTheirDigitText) {
    // The mantissas lie around the points where the stored byte count changes, and the exponents
    // on both sides of -128 and 127, where the direct way has to hand over to the digit rules.
    const long long mantissas[] = {0, 1, -1, 5, -5, 127, 128, -128, -129, 255, 256, -256, -257, 65535, 1LL << 40,
                                   -(1LL << 40), 1234567890123456789LL, int64Max, int64Min, int64Min + 1};
    const int exponents[] = {0, 1, -1, 2, -2, 127, -128, 128, -129, 130, -140, 200, -300};
    for (long long m : mantissas) {
        for (int e : exponents) {
            SCOPED_TRACE(std::to_string(m) + "e" + std::to_string(e));
            Bytes direct, viaText;
            int directError = errorOf([&] { direct = written([&](uint8_t* b, int& o) { DBList::set(m, e, b, o); }); });
            int textError = errorOf([&] { viaText = decimalItem(std::to_string(m), e); });
            // When both ways fail, both byte strings stay empty and compare equal, so the error
            // codes must be compared as well.
            EXPECT_EQ(directError, textError);
            EXPECT_EQ(show(direct), show(viaText));
        }
    }
}

// The one rule for the length forms, which the writers, the list writer's room and the list
// object's room all take.
TEST(ListFraming, LengthPrefixBytesByDataLength) {
    // The type byte is not counted here. The last size is the largest possible one, since adding
    // the type makes the count FFFFFFFF, which just fills 32 bits.
    const std::pair<size_t, unsigned> rows[] = {{0, 1},     {253, 1},     {254, 3},        {65534, 3},
                                                {65535, 7}, {1u << 24, 7}, {0xFFFFFFFEu, 7}};
    for (auto [n, bytes] : rows) {
        EXPECT_EQ(lengthPrefixBytes(n), bytes) << n;
        // Larger sizes test the function alone, because the last row would need a buffer of about
        // 4 GB.
        if (n > 70000) continue;
        // The prefix a writer puts down is that many bytes and the type byte.
        Bytes buffer(n + 16);
        EXPECT_EQ(DBList::addListLengthAndType(buffer.data(), 0, n, ITEM_ASCII), static_cast<int>(bytes + 1)) << n;
    }
}
