/*
 * Builds messages with a BufferWriter, checks their bytes against strings worked out by hand, and
 * reads them back with a BufferReader. The usual path is to write the items, put the body length
 * into the header, take a copy with sentBytes and pass it to receive, which fills in the header
 * first and the body second. Header and body share one block of memory, which MessageHeader only
 * points into, so several tests make the block move and check that header, body pointer and list
 * item follow. Others pass bad lengths, offsets or null pointers and compare the error code.
 */
#include <algorithm>
#include <cstring>
#include <limits>

#include "BufferReader.h"
#include "BufferWriter.h"
#include "MessageHeader.h"
#include "TransportText.h"
#include "messages_test_support.h"

// Whole messages: the 14-byte header written and read in place, the body behind it, the
// receive buffer's growth and shrinking, stream chunks, and lengths a peer must not be
// trusted with.

using namespace karvo;
using namespace msgtest;

namespace {

const unsigned char* type(const char* letters) { return reinterpret_cast<const unsigned char*>(letters); }

// A copy, so it stays valid when the writer is reset, reused or moved to a larger buffer.
Bytes sentBytes(const BufferWriter& w) { return range(w.getMessageBuffer(), static_cast<size_t>(w.messageSize())); }

// What the receiving side does with the bytes of one message.
void receive(BufferReader& r, const Bytes& message) {
    ASSERT_GE(message.size(), 14u);
    // The header has to be in place first, since readDataLength takes the length from these 14
    // bytes.
    std::memcpy(r.getMessageBuffer(), message.data(), 14);
    int length = r.readDataLength();
    r.resizeBuffer(static_cast<unsigned long>(length));
    // resizeBuffer may have moved the buffer, so the body pointer is fetched here and not before.
    std::memcpy(r.getDataBuffer(), message.data() + 14, static_cast<size_t>(length));
}

} // namespace

// One message by hand: length 3, sequence number 3, statement id 7, the letters H and S, then the
// integer 1 as an item of 3 bytes (its own length 3, type 4, value 1).
TEST(MessageHeader, WriterHeaderByteForByte) {
    BufferWriter w(LOCALE_UNICODE, false);
    w.writeMessageType(type("HS"));
    w.writeStatementID(7);
    w.set(1LL);
    w.writeDataLength();
    w.writeSequenceNumber(3);
    EXPECT_EQ(show(sentBytes(w)), "03 00 00 00 03 00 00 00 07 00 00 00 48 53 03 04 01");
    EXPECT_EQ(w.messageSize(), 17);
    EXPECT_EQ(w.dataSize(), 3);
    EXPECT_EQ(w.headerSize(), 14);
    EXPECT_EQ(w.getHeader().getMessageType(), 0x5348);
    EXPECT_EQ(w.getDataBuffer(), w.getMessageBuffer() + 14);

    // The type is a sum here, 0xC240 + 11 = 0xC24B, stored low byte first. Starting a new header
    // also drops the body, so the size falls from 17 to 14.
    w.writeHeaderSysio(11);
    EXPECT_EQ(show(range(w.getMessageBuffer() + 12, 2)), "4B C2");
    EXPECT_EQ(w.messageSize(), 14);
    w.getHeader().setOppCode(0x3E00);  // only the low 16 bits of the sum are kept
    EXPECT_EQ(w.getHeader().getMessageType(), (0x3E00 + 0xC240) & 0xFFFF);
}

// The top bit of the statement id field is a flag of its own. getStatementID masks it off and
// getHighBit returns that bit alone, so -1 reads back as 0x7FFFFFFF = 2147483647.
TEST(MessageHeader, StatementIdAndMorePartsBit) {
    unsigned char bytes[14] = {};
    MessageHeader h(bytes);
    h.setStatementID(-1);
    EXPECT_EQ(show(range(bytes + 8, 4)), "FF FF FF FF");
    EXPECT_EQ(h.getStatementID(), 2147483647);
    EXPECT_NE(h.getHighBit(), 0u);
    h.setStatementID(static_cast<int>(0x80000005u));
    EXPECT_EQ(h.getStatementID(), 5);
    EXPECT_EQ(h.getHighBit(), 0x80000000u);
    h.setStatementID(5);
    EXPECT_EQ(h.getStatementID(), 5);
    EXPECT_EQ(h.getHighBit(), 0u);

    // The rest of the header in place, little-endian.
    h.setLength(0x01020304);
    h.setCount(-2);
    h.setMessageType(type("YQ"));
    EXPECT_EQ(show(range(bytes, 14)), "04 03 02 01 FE FF FF FF 05 00 00 00 59 51");
    EXPECT_EQ(h.getLength(), 0x01020304);
    EXPECT_EQ(h.getCount(), -2);
    // The error code and the message type are the same two bytes at offset 12, so writing 404
    // there changes what getError returns.
    EXPECT_EQ(h.getError(), 'Y' + 256 * 'Q');
    EXPECT_EQ(h.getRaw2ByteInt(12), 0x5159);
    h.setRaw2ByteInt(12, 404);
    EXPECT_EQ(h.getError(), 404);
    // Offset 10 is the last that fits 4 bytes, covering 10 to 13. From 11 the field would reach
    // byte 14, as would 2 bytes at 13; a negative offset is refused too.
    h.setRaw4ByteInt(10, 0x7FFFFFFF);
    EXPECT_EQ(h.getRaw4ByteInt(10), 0x7FFFFFFF);
    EXPECT_EQ(errorOf([&] { h.getRaw4ByteInt(11); }), ERROR_INTERNAL);
    EXPECT_EQ(errorOf([&] { h.setRaw2ByteInt(13, 1); }), ERROR_INTERNAL);
    EXPECT_EQ(errorOf([&] { h.getRaw2ByteInt(-1); }), ERROR_INTERNAL);
}

// A header may be constructed without memory, but each operation listed here then throws.
// resetBuffer is what makes the object usable.
TEST(MessageHeader, NeedsABuffer) {
    MessageHeader h(nullptr);
    EXPECT_EQ(h.getBuffer(), nullptr);
    const std::vector<std::function<void()>> operations = {
        [&] { h.checkBuffer(); },          [&] { h.getLength(); },       [&] { h.setLength(1); },
        [&] { h.getCount(); },             [&] { h.setStatementID(1); }, [&] { h.getHighBit(); },
        [&] { h.getMessageType(); },       [&] { h.setMessageType(type("HS")); },
        [&] { h.setOppCode(1); },          [&] { h.checkPassphrase(type("12345678")); },
    };
    for (const auto& op : operations) {
        EXPECT_EQ(errorOf(op), ERROR_GENERAL);
        EXPECT_NE(messageOf(op).find(L"Message header not configured"), std::wstring::npos);
    }
    unsigned char bytes[14] = {};
    h.resetBuffer(bytes);
    EXPECT_EQ(h.getLength(), 0);
}

// The passphrase takes bytes 4 to 11, where other messages keep the count and the statement id. A
// difference in the first or the last of its 8 characters must be noticed, and null does not
// match.
TEST(MessageHeader, Passphrase) {
    unsigned char bytes[14] = {};
    MessageHeader h(bytes);
    std::memcpy(bytes + 4, "s3cret!x", 8);
    EXPECT_TRUE(h.checkPassphrase(type("s3cret!x")));
    EXPECT_FALSE(h.checkPassphrase(type("s3cret!y")));
    EXPECT_FALSE(h.checkPassphrase(type("t3cret!x")));
    EXPECT_FALSE(h.checkPassphrase(nullptr));
}

TEST(BufferWriter, BodyRewindsButHeaderStays) {
    BufferWriter w(LOCALE_UNICODE, false);
    w.writeMessageType(type("HS"));
    w.writeDataLength();
    EXPECT_EQ(w.getHeader().getLength(), 0);
    EXPECT_EQ(w.messageSize(), 14);

    // A statement id written once travels with every later message of the writer.
    w.writeHeaderGateway(type("PP"));
    w.writeStatementID(7);
    w.set("select");
    w.writeDataLength();
    // Neither reset nor the next writeHeaderGateway clears the statement id, so the 7 shows up
    // again in the PQ message. The count stays 0 because this test writes no sequence number.
    w.reset();
    w.writeHeaderGateway(type("PQ"));
    w.set(2LL);
    w.writeDataLength();
    EXPECT_EQ(show(sentBytes(w)), "03 00 00 00 00 00 00 00 07 00 00 00 50 51 03 04 02");

    // Writing the type again discards the body.
    w.set(3LL);
    w.writeMessageType(type("DC"));
    EXPECT_EQ(w.messageSize(), 14);
    EXPECT_EQ(w.dataSize(), 0);
    w.set(4LL);
    EXPECT_EQ(show(range(w.getDataBuffer(), 3)), "03 04 04");
}

// 5000 characters make the writer move to a larger block in the middle of a message. The id and
// type written before the move must be carried over, and later header writes must reach the new
// block.
TEST(BufferWriter, GrowthCarriesTheHeader) {
    BufferWriter w(LOCALE_UNICODE, false);
    w.writeHeaderGateway(type("PU"));
    w.writeStatementID(99);
    unsigned char* first = w.getMessageBuffer();
    std::string big(5000, 'z');
    w.set(big);
    w.writeDataLength();
    w.writeSequenceNumber(5);
    EXPECT_NE(w.getMessageBuffer(), first);
    EXPECT_EQ(w.getHeader().getBuffer(), w.getMessageBuffer());
    EXPECT_EQ(w.getDataBuffer(), w.getMessageBuffer() + 14);
    EXPECT_EQ(w.getHeader().getStatementID(), 99);
    EXPECT_EQ(w.getHeader().getMessageType(), 'P' + 256 * 'U');
    // 5000 characters plus 4 bytes for the item's own length and type.
    EXPECT_EQ(w.getHeader().getLength(), 5004);

    BufferReader r(LOCALE_UNICODE);
    receive(r, sentBytes(w));
    EXPECT_EQ(r.getAsciiString(), big);
}

TEST(BufferWriter, RawBytes) {
    BufferWriter w(LOCALE_UNICODE, false);
    w.writeHeaderGateway(type("PP"));
    w.setRawBytes(nullptr, 5);
    EXPECT_EQ(w.dataSize(), 0);
    const Bytes info = hex("03 04 02 03 01 63");
    w.setRawBytes(info.data(), static_cast<int>(info.size()));
    EXPECT_EQ(range(w.getDataBuffer(), info.size()), info);
    Bytes large(3000, 0x5A);
    w.setRawBytes(large.data(), static_cast<int>(large.size()));
    // Calls append: 6 + 3000 = 3006, so the last byte is at index 3005.
    EXPECT_EQ(w.dataSize(), 3006);
    EXPECT_EQ(w.getDataBuffer()[3005], 0x5A);
    EXPECT_EQ(errorOf([&] { w.setRawBytes(info.data(), -1); }), ERROR_INTERNAL);
    EXPECT_EQ(w.dataSize(), 3006);
}

// Both settings come from the connection. In ISO 8859-5 the letter U+0449 is the single byte E9,
// giving 03 01 E9. As a 4-byte float 1.5 is 00 00 C0 3F, and without its leading zero bytes the
// item is 04 08 C0 3F.
TEST(BufferWriter, ConnectionInfoSetsCharacterSetAndCompactDouble) {
    BufferWriter w(LOCALE_UNICODE, false);
    ConnectionInformation info;
    info.locale = LOCALE_ISO8859_5;
    info.compactDouble = true;
    w.setConnectionInfo(info);
    w.writeMessageType(type("AN"));
    w.set(std::wstring(L"\u0449"));
    w.set(*V(Variable::new_double(1.5)));
    w.writeDataLength();
    EXPECT_EQ(show(range(w.getDataBuffer(), static_cast<size_t>(w.dataSize()))), "03 01 E9 04 08 C0 3F");

    BufferReader r(LOCALE_UNICODE);
    r.setConnectionInfo(info);
    EXPECT_EQ(r.getLocale(), LOCALE_ISO8859_5);
    receive(r, sentBytes(w));
    EXPECT_EQ(r.getWideString(), L"\u0449");
    EXPECT_EQ(r.getDouble(), 1.5);
}

TEST(Messages, RoundTripThroughBothBuffers) {
    BufferWriter w(LOCALE_UNICODE, false);
    BufferReader r(LOCALE_UNICODE);
    for (int message = 1; message <= 3; ++message) {
        SCOPED_TRACE(message);
        w.writeHeaderGateway(type("DQ"));
        // The flag bit travels with the id: message 2 goes out as 0x80000002, and the reader
        // reports the 2 and the flag separately.
        w.writeStatementID(static_cast<int>(0x80000000u) | message);
        for (int i = 0; i < message * 400; ++i) w.set(static_cast<long long>(i));
        w.set(std::wstring(L"\u20AC end"));
        w.writeDataLength();
        w.writeSequenceNumber(2 * message + 1);
        const Bytes sent = sentBytes(w);
        w.reset();

        receive(r, sent);
        EXPECT_EQ(r.readSequenceNumber(), 2 * message + 1);
        EXPECT_EQ(r.readStatementID(), message);
        EXPECT_NE(r.getHighBit(), 0u);
        EXPECT_EQ(r.readMessageType(), 'D' + 256 * 'Q');
        EXPECT_EQ(r.readSysio(), r.readMessageType());
        EXPECT_EQ(range(r.getMessageBuffer(), 14), Bytes(sent.begin(), sent.begin() + 14));
        for (int i = 0; i < message * 400; ++i) ASSERT_EQ(r.getInt(), i);
        EXPECT_EQ(r.getWideString(), L"\u20AC end");
        EXPECT_TRUE(r.isEnd());
        EXPECT_EQ(errorOf([&] { r.getInt(); }), ERROR_LIST_END);
    }
}

// Each chunk is an SB message of its own. Its body is a 4-byte count of the elements taken, then n
// converted bytes; the two numbers differ for text, since a character takes up to 4 bytes in
// UTF-8.
TEST(Messages, StreamsInChunks) {
    // The chunks of each stream, put back together, give the whole value.
    std::u16string units;
    std::wstring wide;
    for (int i = 0; i < 500; ++i) {
        // An emoji needs two UTF-16 units, so the 500 steps, 72 of them multiples of 7, give 572
        // units.
        units += i % 7 == 0 ? u"\U0001F600" : (i % 3 == 0 ? u"\u20AC" : u"a");
        // One element per step here, emoji included, which needs a 32-bit wchar_t. The accented
        // letter adds the 2-byte UTF-8 form.
        wide += i % 7 == 0 ? L'\U0001F600' : (i % 3 == 0 ? L'\u20AC' : (i % 5 == 0 ? L'\u00E9' : L'a'));
    }
    Bytes raw(2500);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 7);
    // The transport's UTF-8 encoder, independent of the writer's, gives the expected bytes.
    auto utf8 = [](const std::wstring& text) {
        std::string out;
        EXPECT_TRUE(fileNameBytes(text, out));
        return out;
    };
    std::wstring unitsAsCodePoints;
    for (size_t i = 0; i < units.size(); ++i) {
        char16_t u = units[i];
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
        // second unit can be taken unseen because the string is built from whole characters.
        if (u >= 0xD800 && u <= 0xDBFF)
            unitsAsCodePoints += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (units[++i] - 0xDC00));
        else
            unitsAsCodePoints += static_cast<wchar_t>(u);
    }

    struct Stream {
        const char* name;
        V value;
        long long sqlType;
        std::string expected;
    };
    Stream streams[] = {
        {"bytes", V(Variable::new_bytes_COPY(raw.data(), raw.size())), -4, std::string(raw.begin(), raw.end())},
        {"wide text", V(Variable::new_string(wide)), -1, utf8(wide)},
        {"UTF-16 text", V(Variable::new_string(units)), -1, utf8(unitsAsCodePoints)},
    };
    for (Stream& s : streams) {
        for (unsigned long chunkElements : {1UL, 7UL, 333UL, 10000UL}) {
            SCOPED_TRACE(std::string(s.name) + " in chunks of " + std::to_string(chunkElements));
            BufferWriter w(LOCALE_UNICODE, false);
            std::string joined;
            unsigned long start = 0;
            int chunks = 0;
            while (start < s.value->size) {
                w.writeHeaderGateway(type("SB"));
                int consumed = 0;
                unsigned long n = w.writeStream(s.value.get(), chunkElements, s.sqlType, start, consumed);
                w.writeDataLength();
                // With nothing consumed, start would stand still and the loop would not end.
                ASSERT_GT(consumed, 0);
                // Only a surrogate pair may exceed a limit of one element.
                ASSERT_LE(static_cast<unsigned long>(consumed), std::max(chunkElements, 2UL));
                const unsigned char* body = w.getDataBuffer();
                long long count = body[0] | (body[1] << 8) | (body[2] << 16) | (static_cast<long long>(body[3]) << 24);
                EXPECT_EQ(count, consumed);
                // The first 7 units of the UTF-16 text, for example, are an emoji, two a, the euro
                // sign and two more a: 4 + 2 + 3 + 2 = 11 bytes, which with the count makes a body
                // of 15.
                EXPECT_EQ(static_cast<unsigned long>(w.dataSize()), 4 + n);
                joined.append(reinterpret_cast<const char*>(body + 4), n);
                start += static_cast<unsigned long>(consumed);
                ++chunks;
                // Stops a runaway loop. The most chunks needed are 2500, for the bytes taken one
                // at a time.
                ASSERT_LT(chunks, 5000);
            }
            EXPECT_EQ(start, s.value->size);
            EXPECT_EQ(joined, s.expected);
        }
    }
    // A refused value still moves past the 4 bytes kept for the count; the next message
    // starts again at the header.
    BufferWriter w(LOCALE_UNICODE, false);
    w.writeHeaderGateway(type("SB"));
    // The same -1 is accepted for wide and UTF-16 text above, but a string of 8-bit characters is
    // refused.
    V text(Variable::new_string("abc"));
    int consumed = 0;
    EXPECT_EQ(errorOf([&] { w.writeStream(text.get(), 10, -1, 0, consumed); }), ERROR_INTERNAL);
    EXPECT_EQ(w.dataSize(), 4);
    w.writeHeaderGateway(type("SB"));
    EXPECT_EQ(w.dataSize(), 0);
}

// The first block is 1024 bytes, 14 of them header. A request beyond twice the capacity is met
// exactly, 5000 against 2020, while 6000 lies below twice 5000 and gives 10000.
TEST(BufferReader, GrowsAtOnce) {
    BufferReader r(LOCALE_UNICODE);
    EXPECT_EQ(r.getBodyCapacity(), 1010u);
    EXPECT_EQ(r.getBufferSize(), 1024u);
    r.resizeBuffer(5000);
    EXPECT_EQ(r.getBodyCapacity(), 5000u);
    EXPECT_EQ(r.getBufferSize(), 5014u);
    r.resizeBuffer(6000);
    EXPECT_EQ(r.getBodyCapacity(), 10000u);
    r.resizeBuffer(2600);  // a quarter or more: stays
    EXPECT_EQ(r.getBodyCapacity(), 10000u);
    // The list item ends with the 2600 bytes of this body, not at the capacity, so leftovers
    // behind it are not read as items.
    EXPECT_EQ(r.getListItem()->size, 2600u);
    EXPECT_EQ(r.getListItem()->buffer, r.getDataBuffer());
}

// Nine small bodies leave the 1010 bytes alone, the 300 restarts the count, and only the tenth of
// the new run cuts the block to 1010 / 4 = 252.
TEST(BufferReader, ShrinksOnTheTenthSmallBodyInARow) {
    BufferReader r(LOCALE_UNICODE);
    for (int i = 0; i < 9; ++i) r.resizeBuffer(100);
    EXPECT_EQ(r.getBodyCapacity(), 1010u);
    r.resizeBuffer(300);  // at or above a quarter (252): the count starts again
    for (int i = 0; i < 9; ++i) r.resizeBuffer(100);
    EXPECT_EQ(r.getBodyCapacity(), 1010u);
    r.resizeBuffer(100);
    EXPECT_EQ(r.getBodyCapacity(), 252u);
    EXPECT_EQ(r.getListItem()->size, 100u);

    // The quarters from there are 63, 15 and 3, and 3 no longer shrinks.
    for (unsigned long expected : {63UL, 15UL, 3UL, 3UL}) {
        // An empty body counts as small too. The shrink restarts the count, otherwise ten calls
        // would go down more than one step.
        for (int i = 0; i < 10; ++i) r.resizeBuffer(0);
        EXPECT_EQ(r.getBodyCapacity(), expected);
    }
}

// The header arrives before room is made for the body, so a new block has to bring those 14 bytes
// along. The old body is not needed any more.
TEST(BufferReader, ReplacingKeepsTheHeaderOnly) {
    BufferReader r(LOCALE_UNICODE);
    MessageHeader& h = r.getHeader();
    h.setLength(3);
    h.setCount(9);
    h.setStatementID(4);
    h.setMessageType(type("FD"));
    r.getDataBuffer()[0] = 0x77;
    const Bytes header = range(r.getMessageBuffer(), 14);
    const unsigned char* oldBody = r.getDataBuffer();
    r.resizeBuffer(4000);
    EXPECT_EQ(range(r.getMessageBuffer(), 14), header);
    EXPECT_EQ(r.getHeader().getBuffer(), r.getMessageBuffer());
    // A new buffer, not cleared: the body is received into it before anything is read.
    EXPECT_NE(r.getDataBuffer(), oldBody);
    // Takes the size as it is, even a smaller one, without waiting for ten small bodies: 20 + 14 =
    // 34.
    r.replaceBuffer(20);
    EXPECT_EQ(range(r.getMessageBuffer(), 14), header);
    EXPECT_EQ(r.getBodyCapacity(), 20u);
    EXPECT_EQ(r.getBufferSize(), 34u);
}

// Growing while a body arrives keeps the header and the bytes received so far.
TEST(BufferReader, GrowingKeepsHeaderAndBody) {
    BufferReader r(LOCALE_UNICODE);
    r.getHeader().setLength(70000);
    r.getHeader().setCount(11);
    for (unsigned i = 0; i < 1000; ++i) r.getDataBuffer()[i] = static_cast<unsigned char>(i * 7);
    const Bytes header = range(r.getMessageBuffer(), 14);
    const Bytes received = range(r.getDataBuffer(), 1000);
    r.growBody(70000);
    EXPECT_EQ(r.getBodyCapacity(), 70000u);
    EXPECT_EQ(r.getBufferSize(), 70014u);
    EXPECT_EQ(range(r.getMessageBuffer(), 14), header);
    EXPECT_EQ(range(r.getDataBuffer(), 1000), received);
    EXPECT_EQ(r.getHeader().getBuffer(), r.getMessageBuffer());
    // The list item has a buffer pointer of its own, which would stay on the old block if it were
    // not moved too.
    EXPECT_EQ(r.getListItem()->buffer, r.getDataBuffer());
    r.growBody(500);  // never shrinks
    EXPECT_EQ(r.getBodyCapacity(), 70000u);
    EXPECT_EQ(errorOf([&] { r.growBody(MAX_MESSAGE_LENGTH + 1); }), ERROR_COMM_TOO_LARGE);
    EXPECT_EQ(r.getBodyCapacity(), 70000u);
}

TEST(BufferReader, CopyReadsFromTheFirstItemAgain) {
    BufferWriter w(LOCALE_UNICODE, false);
    w.writeHeaderGateway(type("FD"));
    w.writeStatementID(3);
    for (long long i = 1; i <= 3; ++i) w.set(i);
    w.writeDataLength();
    BufferReader r(LOCALE_CP1252);
    receive(r, sentBytes(w));
    EXPECT_EQ(r.getInt(), 1);
    EXPECT_EQ(r.getInt(), 2);

    // Copied after two of the three items are read: the copy starts at item 1, while the original
    // goes on with item 3.
    BufferReader copy(r);
    EXPECT_EQ(copy.getLocale(), LOCALE_CP1252);
    EXPECT_EQ(copy.getBodyCapacity(), r.getBodyCapacity());
    EXPECT_EQ(copy.getBufferSize(), r.getBufferSize());
    EXPECT_NE(copy.getMessageBuffer(), r.getMessageBuffer());
    EXPECT_EQ(range(copy.getMessageBuffer(), 14), range(r.getMessageBuffer(), 14));
    EXPECT_EQ(copy.readStatementID(), 3);
    EXPECT_EQ(copy.getInt(), 1);
    EXPECT_EQ(copy.getInt(), 2);
    EXPECT_EQ(copy.getInt(), 3);
    EXPECT_TRUE(copy.isEnd());
    EXPECT_EQ(r.getInt(), 3);
    // The copy is independent of later messages in the original.
    r.getDataBuffer()[2] = 9;
    // Byte 2 of the body is the value in the first item, 03 04 01, so a shared buffer would give 9
    // here. The source of this copy was read to its end, yet the new one starts at the front.
    BufferReader again(copy);
    EXPECT_EQ(again.getInt(), 1);
}

TEST(BufferReader, LengthsFromAPeerAreChecked) {
    BufferReader r(LOCALE_UNICODE);
    MessageHeader& h = r.getHeader();
    // Code 0 means that nothing was thrown. MAX_MESSAGE_LENGTH itself is still allowed, and
    // negative lengths get a code of their own.
    struct Case {
        int length;
        int code;
    };
    const Case cases[] = {
        {0, 0},
        {static_cast<int>(MAX_MESSAGE_LENGTH), 0},
        {static_cast<int>(MAX_MESSAGE_LENGTH) + 1, ERROR_COMM_TOO_LARGE},
        {std::numeric_limits<int>::max(), ERROR_COMM_TOO_LARGE},
        {-1, ERROR_COMM_INVALID_MESSAGE},
        {std::numeric_limits<int>::min(), ERROR_COMM_INVALID_MESSAGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        h.setLength(c.length);
        EXPECT_EQ(errorOf([&] { r.readDataLength(); }), c.code);
    }
    h.setLength(-5);
    EXPECT_NE(messageOf([&] { r.readDataLength(); }).find(L"Message length -5 is negative"), std::wstring::npos);

    // Nothing is allocated for a length beyond the limit, however it arrives.
    for (unsigned long n : {MAX_MESSAGE_LENGTH + 1, static_cast<unsigned long>(std::numeric_limits<int>::max()),
                            static_cast<unsigned long>(-1), std::numeric_limits<unsigned long>::max() - 13}) {
        SCOPED_TRACE(n);
        // The last value shows why the limit must be tested before the header size is added: max -
        // 13 + 14 wraps round to 0, and the request would look tiny.
        EXPECT_EQ(errorOf([&] { r.resizeBuffer(n); }), ERROR_COMM_TOO_LARGE);
        EXPECT_EQ(errorOf([&] { r.replaceBuffer(n); }), ERROR_COMM_TOO_LARGE);
        EXPECT_EQ(r.getBodyCapacity(), 1010u);
    }
}

TEST(BufferReader, BodyInPieces) {
    BufferWriter w(LOCALE_UNICODE, false);
    w.writeHeaderGateway(type("MD"));
    for (long long i = 0; i < 50; ++i) w.set(i * 1000);
    w.writeDataLength();
    const Bytes sent = sentBytes(w);
    const size_t length = sent.size() - 14;

    BufferReader r(LOCALE_UNICODE);
    // transferBuffer copies but does not grow the buffer, so the room is made first.
    r.resizeBuffer(length);
    for (size_t at = 0; at < length; at += 37) {
        size_t n = std::min<size_t>(37, length - at);
        r.transferBuffer(sent.data() + 14 + at, n, at);
    }
    for (long long i = 0; i < 50; ++i) ASSERT_EQ(r.getInt(), i * 1000);
    EXPECT_TRUE(r.isEnd());
    // Beyond the body capacity: refused, nothing copied.
    const unsigned long capacity = r.getBodyCapacity();
    // 2 bytes from capacity - 1 pass the end by one. The offset is checked by itself as well,
    // since even 0 bytes at capacity + 1 are refused. In the last case max + 2 would wrap to 1, so
    // a plain sum cannot decide it.
    EXPECT_EQ(errorOf([&] { r.transferBuffer(sent.data(), 2, capacity - 1); }), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(errorOf([&] { r.transferBuffer(sent.data(), 0, capacity + 1); }), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(errorOf([&] { r.transferBuffer(sent.data(), std::numeric_limits<unsigned long>::max(), 2); }),
              ERROR_BUFFER_OVERFLOW);
}

TEST(BufferReader, RawBytesStayInsideTheBody) {
    // An item, then two 2-byte fields read raw, as the handshake reply has them.
    BufferReader r(LOCALE_UNICODE);
    const Bytes body = hex("03 04 05 45 00 07 00");
    r.resizeBuffer(body.size());
    r.transferBuffer(body.data(), body.size(), 0);
    EXPECT_EQ(r.getInt(), 5);
    const unsigned char* first = r.getRawBytes(2);
    // The result points into the body, just behind the 3-byte item, so it is good only until the
    // buffer moves.
    EXPECT_EQ(first, r.getDataBuffer() + 3);
    EXPECT_EQ(show(range(first, 2)), "45 00");
    // No current item after a raw read.
    EXPECT_EQ(r.getListItem()->dataLength, 0);
    EXPECT_EQ(r.getListItem()->dataStart, 0);
    EXPECT_EQ(r.getListItem()->type, 0);
    EXPECT_EQ(r.getOffset(), 5);
    // Two bytes are left at offset 5. A refused read leaves the offset there, so the second field
    // can still be read.
    EXPECT_EQ(errorOf([&] { r.getRawBytes(3); }), ERROR_LIST_FORMAT);
    EXPECT_EQ(errorOf([&] { r.getRawBytes(-1); }), ERROR_LIST_FORMAT);
    EXPECT_EQ(r.getOffset(), 5);
    EXPECT_EQ(show(range(r.getRawBytes(2), 2)), "07 00");
    EXPECT_TRUE(r.isEnd());
    EXPECT_EQ(errorOf([&] { r.getRawBytes(1); }), ERROR_LIST_FORMAT);
    EXPECT_NE(r.getRawBytes(0), nullptr);
}

TEST(BufferReader, ResetPointersKeepsThePosition) {
    BufferReader r(LOCALE_UNICODE);
    const Bytes body = hex("03 04 01 03 04 02");
    r.resizeBuffer(body.size());
    r.transferBuffer(body.data(), body.size(), 0);
    EXPECT_EQ(r.getInt(), 1);
    // The reader does not start over: the offset stays at 3, behind the first item, and the next
    // read gives 2.
    r.resetBufferPointers();
    EXPECT_EQ(r.getOffset(), 3);
    EXPECT_EQ(r.getInt(), 2);
}

TEST(BufferReader, GatewayGreeting) {
    // The first message of a gateway connection: no body, type 0, the passphrase in 4 to 11.
    BufferReader r(LOCALE_UNICODE);
    Bytes greeting(14, 0);
    std::memcpy(greeting.data() + 4, "pass-123", 8);
    std::memcpy(r.getMessageBuffer(), greeting.data(), 14);
    EXPECT_EQ(r.readDataLength(), 0);
    EXPECT_EQ(r.readMessageType(), 0);
    EXPECT_TRUE(r.getHeader().checkPassphrase(type("pass-123")));
    EXPECT_FALSE(r.getHeader().checkPassphrase(type("pass-124")));
}

TEST(Messages, FuzzSeedsAreWellFormed) {
    // The fuzz target starts from these; each must be whole messages whose items all decode.
    const std::string folder = std::string(VORN_SOURCE_DIR) + "/tests/fuzz/corpus/";
    const char* const seeds[] = {"handshake.bin",   "handshake-reply.bin", "login-reply.bin", "rows.bin",
                                 "two-parts.bin",   "sysio-reply.bin",     "error-reply.bin", "gateway-greeting.bin",
                                 "ping.bin",        "cyrillic.bin",        "nested.bin"};
    for (const char* name : seeds) {
        SCOPED_TRACE(name);
        FILE* f = std::fopen((folder + name).c_str(), "rb");
        ASSERT_NE(f, nullptr);
        Bytes data;
        // c is an int so that EOF stays distinct from the byte 0xFF.
        for (int c; (c = std::fgetc(f)) != EOF;) data.push_back(static_cast<uint8_t>(c));
        std::fclose(f);
        BufferReader r(LOCALE_UNICODE);
        size_t at = 0;
        int messages = 0;
        while (at < data.size()) {
            ASSERT_GE(data.size() - at, 14u);
            std::memcpy(r.getMessageBuffer(), data.data() + at, 14);
            const size_t length = static_cast<size_t>(r.readDataLength());
            // The ASSERT above guarantees 14 bytes, so this subtraction cannot wrap.
            ASSERT_LE(length, data.size() - at - 14);
            r.resizeBuffer(length);
            r.transferBuffer(data.data() + at + 14, length, 0);
            at += 14 + length;
            ++messages;
            // Handshake bodies begin with raw 2-byte fields, not items.
            const int kind = r.readMessageType();
            // Skips only the decoding; at has already moved on to the next message.
            if (kind == 'H' + 256 * 'S') continue;
            // These 4 bytes are two raw 2-byte fields; behind them the offset stands on the first
            // item.
            if (std::string(name) == "handshake-reply.bin") r.getRawBytes(4);
            while (!r.isEnd()) EXPECT_EQ(errorOf([&] { V(r.get()); }), 0) << "at offset " << r.getOffset();
        }
        // An empty file would get past the loop unchecked, so at least one message is required.
        EXPECT_GE(messages, 1);
    }
}
