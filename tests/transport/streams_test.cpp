/*
 * Runs InStream and OutStream over TCP against a scripted peer and checks codes, bodies, traces
 * and closing. A test hands TcpPeer a function that reads and writes framed messages, connects a
 * channel to its port, then sends and reads on the client side. A frame is a 14-byte header
 * (length, sequence number, a third word, a two-byte type or code) and the body. The client's own
 * numbers run 1, 3, 5; even numbers and 0 belong to messages the server starts. Streams on one
 * channel share its closed state, number counter and outstanding prefetch, so the order of reads
 * and sends matters.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "BufferReader.h"
#include "BufferWriter.h"
#include "CoreException.h"
#include "Cursor.h"
#include "Device.h"
#include "InStream.h"
#include "LogFileStream.h"
#include "MessageChannel.h"
#include "MessageTypes.h"
#include "OutStream.h"
#include "PeerConnection.h"
#include "ResultSetRow.h"
#include "TestChannel.h"
#include "TransportTestSupport.h"
#include "vornconnect.h"

using karvo::BufferReader;
using karvo::CoreException;
using karvo::Cursor;
using karvo::InStream;
using karvo::OutStream;
using transport_test::details;
using transport_test::readFile;
using transport_test::recvAll;
using transport_test::sendAll;
using transport_test::TcpPeer;
using transport_test::TempDir;
using transport_test::TestChannel;
using transport_test::thrown;
using vorn_test::TestConnection;
using vorn_test::peer::header;
using vorn_test::peer::message;
using vorn_test::peer::put;
using vorn_test::peer::readMessage;
using vorn_test::peer::Received;
using vorn_test::peer::textItem;
using vorn_test::peer::type;

namespace {

// Top bit of the header's third word: another part of the same reply follows. The last part goes
// out without it, and that ends the joining.
constexpr uint32_t MORE = 0x80000000u;

// A peer that sends bytes and then holds the connection until the client goes.
std::function<void(int)> sendsThenWaits(const std::string& bytes) {
    // The bytes are captured by value because the returned function runs after this call has ended
    // and must not depend on the caller's string.
    return [bytes](int fd) {
        put(fd, bytes);
        char b;
        ::recv(fd, &b, 1, 0);
    };
}

// Copies from the start of the reader's data. The explicit length keeps zero bytes in the copy,
// and it must not exceed the length the last read reported.
std::string body(InStream& in, size_t length) {
    return std::string(reinterpret_cast<const char*>(in.getReader()->getDataBuffer()), length);
}

const unsigned char* letters(const char* t) { return reinterpret_cast<const unsigned char*>(t); }

} // namespace

// Two full exchanges on one channel. The first new number is 1 and the second 3, because the
// client counts in steps of two and leaves the even numbers to the server.
TEST(Streams, RequestCarriesItsNumberAndTheReplyWithThatNumberIsRead) {
    std::vector<Received> seen;
    TcpPeer peer([&](int fd) {
        seen.push_back(readMessage(fd));
        put(fd, message(1, 0, textItem("one")));
        seen.push_back(readMessage(fd));
        put(fd, message(3, 5, textItem("refused")));
    });
    TestChannel channel(peer.port());
    OutStream out(&channel);
    InStream in(&channel);
    out.getWriter()->writeHeaderGateway(letters("TC"));
    out.getWriter()->set(42LL);
    out.send(channel.getNewSequenceNumber());
    EXPECT_EQ(out.getWriter()->dataSize(), 0);  // rewound for the next message
    size_t length = 0;
    EXPECT_EQ(in.readMessageSql(1, -1, karvo::READ_SQL, 0, &length, nullptr), 0);
    // The text item is two bytes longer than its text: 05 (its whole length), 01, then the three
    // letters of "one", as the trace check at the end shows.
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(in.getReader()->getAsciiString(), "one");

    out.getWriter()->writeHeaderGateway(letters("TR"));
    out.send(channel.getNewSequenceNumber());
    EXPECT_EQ(in.readMessageSql(3, -1, karvo::READ_SQL, 0, nullptr, nullptr), 5);  // the caller judges the code
    // The peer's function fills the vector, so it has to finish before the entries are counted and
    // read.
    peer.join();

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].sequence, 1u);
    EXPECT_EQ(seen[0].type, type("TC"));
    EXPECT_EQ(seen[0].length, seen[0].body.size());
    EXPECT_EQ(seen[0].length, 3u);  // the integer item 42
    EXPECT_EQ(seen[1].sequence, 3u);
    EXPECT_EQ(seen[1].length, 0u);

    // One entry per message each way, with job and device.
    std::string t = channel.trace();
    EXPECT_EQ(transport_test::count(t, "\n\nSent: ("), 2u);
    EXPECT_EQ(transport_test::count(t, "\n\nReceived: ("), 2u);
    EXPECT_EQ(transport_test::count(t, "] [JobNumber = 4711] [DeviceID = 0x"), 4u);
    // The 14 header bytes in order, low byte first: length 3, sequence number 1, a zero third
    // word, then the letters T and C (54 43).
    EXPECT_NE(t.find("Header:\n  0000:  03  00  00  00  01  00  00  00  00  00  00  00  54  43"), std::string::npos);
    EXPECT_NE(t.find("Message:\n  0000:  05  01  6F  6E  65"), std::string::npos) << t;
}

TEST(Streams, ReplyWithAnotherNumberClosesTheConnection) {
    // The wrong numbers are odd on purpose: an even one or 0 would be taken for a message the
    // server started and dispatched instead of refused. 0xFFFFFFFB shows as -5 because the number
    // is read as a signed 32-bit value.
    struct Case {
        std::string reply;
        int expected;
        std::string text;
    } const cases[] = {
        {message(9, 0), 7, "Invalid Message Sequence Number: expected: 7 got: 9"},
        {message(0xFFFFFFFBu, 0), 7, "Invalid Message Sequence Number: expected: 7 got: -5"},
        // A later part of a reply must carry the reply's number too.
        {header(2, 7, MORE, 0) + "ab" + header(1, 9, 0, 0) + "c", 7, "Invalid Message Sequence Number: expected: 7 got: 9"},
    };
    for (const Case& c : cases) {
        TcpPeer peer(sendsThenWaits(c.reply));
        TestChannel channel(peer.port());
        InStream in(&channel);
        CoreException e = thrown([&] { in.readMessageSql(c.expected, -1, karvo::READ_SQL, 0, nullptr, nullptr); });
        EXPECT_EQ(e.code(), karvo::ERROR_COMM_OUT_OF_ORDER);
        EXPECT_EQ(details(e), c.text);
        EXPECT_EQ(channel.closeCalls, 1);
        EXPECT_NE(channel.trace().find("ERROR: " + c.text + "\nFatal Error! connection closed."), std::string::npos);
        // After the mismatch the position in the byte stream can no longer be relied on, so a
        // second read must report the lost link and not try to parse what follows.
        EXPECT_EQ(thrown([&] { in.readMessageSql(c.expected, -1, karvo::READ_SQL, 0, nullptr, nullptr); }).code(),
                  karvo::ERROR_LINK_DISCONNECTED);
    }
}

TEST(Streams, ReplyInPartsArrivesAsOneBody) {
    // Four parts of 3, 0, 4 and 2 bytes make a body of 9. The empty part in the middle still has
    // the MORE bit, so a length of zero must not end the joining.
    TcpPeer peer([](int fd) {
        put(fd, header(3, 5, MORE, 0) + "abc" + header(0, 5, MORE, 0) + header(4, 5, MORE, 0) + "defg" +
                    header(2, 5, 0, 0) + "hi");
        put(fd, message(7, 0));  // then an empty reply: nothing of the joined body stays readable
    });
    TestChannel channel(peer.port());
    InStream in(&channel);
    size_t length = 0;
    EXPECT_EQ(in.readMessageSql(5, -1, karvo::READ_SQL, 0, &length, nullptr), 0);
    EXPECT_EQ(length, 9u);
    EXPECT_EQ(body(in, length), "abcdefghi");
    // The trace has one entry per part, not per joined reply: four so far, since the empty reply
    // has not been read yet.
    EXPECT_EQ(transport_test::count(channel.trace(), "\n\nReceived: ("), 4u);
    EXPECT_EQ(in.readMessageSql(7, -1, karvo::READ_SQL, 0, &length, nullptr), 0);
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(in.getReader()->isEnd());
}

// Bodies beyond the size that is read in one piece grow the reader's buffer as they arrive;
// every byte lands in its place, in one part or in several, after a cut row's bytes too.
TEST(Streams, LargeBodiesInOneOrSeveralPartsArriveWhole) {
    // i * 131 modulo 256 repeats after 256 bytes, so alone it would hide data shifted by a whole
    // block. The i >> 12 term changes the value every 4096 bytes: with seed 1, byte 0 is 7 and
    // byte 4096 is 8. The seed makes the parts differ from one another.
    auto pattern = [](size_t n, unsigned seed) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 12)) & 0xFF);
        return s;
    };
    const std::string one = pattern(3u << 20, 1);
    // The sizes add up to 2836 KiB plus one byte, 2904065 in all. The empty part adds nothing to
    // the offset, and the one-byte part puts the last one at an odd offset.
    const std::vector<std::string> parts = {pattern(700u << 10, 2), pattern(0, 3), pattern(1536u << 10, 4),
                                            pattern(1, 5), pattern(600u << 10, 6)};
    std::string joined;
    for (const std::string& p : parts) joined += p;
    TcpPeer peer([&](int fd) {
        put(fd, header(static_cast<uint32_t>(one.size()), 1, 0, 0) + one);
        for (size_t i = 0; i < parts.size(); ++i)
            put(fd, header(static_cast<uint32_t>(parts[i].size()), 3, i + 1 < parts.size() ? MORE : 0, 0) + parts[i]);
        put(fd, message(5, 0, "small"));
        put(fd, message(7, 100, "AAAAABBBBB"));
        put(fd, header(static_cast<uint32_t>(one.size()), 9, 0, 100) + one);
    });
    TestConnection channel(peer.port());
    Cursor cursor(&channel);
    InStream& in = *cursor.m_in;
    size_t length = 0;
    in.readMessageSql(1, -1, karvo::READ_SQL, 0, &length, nullptr);
    ASSERT_EQ(length, one.size());
    EXPECT_TRUE(body(in, length) == one);
    in.readMessageSql(3, -1, karvo::READ_SQL, 0, &length, nullptr);
    ASSERT_EQ(length, joined.size());
    EXPECT_TRUE(body(in, length) == joined);
    // A short reply after the large ones: the reported length must be that of this message, not of
    // the buffer that has grown before.
    in.readMessageSql(5, -1, karvo::READ_SQL, 0, &length, nullptr);
    EXPECT_EQ(body(in, length), "small");
    // A cut row's five bytes in front of a large rows body.
    cursor.m_rsRow = new karvo::ResultSetRow(1ul, 0, std::vector<karvo::Column*>(), &cursor);
    // Status 100 makes this read send no prefetch. That matters here, because the peer only writes
    // and would not answer a request.
    in.readMessageSql(7, -1, karvo::READ_FETCH, 0, &length, &cursor);
    in.getReader()->getListItem()->next = 5;
    // The mark and the offset work together: the bytes from offset 5 to the end of the ten-byte
    // body, "BBBBB", are moved in front of the next rows body.
    cursor.m_rsRow->rowCut = true;
    in.readMessageSql(9, -1, karvo::READ_FETCH, 0, &length, &cursor);
    ASSERT_EQ(length, one.size() + 5);
    EXPECT_TRUE(body(in, length) == "BBBBB" + one);
    EXPECT_EQ(in.getReader()->getListItem()->size, one.size() + 5);
}

// While readMessageSql waits for number 11, a message with an even number or 0 is passed to the
// channel's hook, and then the same call goes on waiting. The caller sees only the reply it asked
// for.
TEST(Streams, ServerStartedMessagesGoToTheHookAndTheReadGoesOn) {
    struct Case {
        const char* what;
        std::string started;
        int startedType;
        std::string startedBody;
    } const cases[] = {
        {"even sequence number", message(2, type("Y1"), textItem("call")), type("Y1"), textItem("call")},
        {"ping with sequence 0", message(0, type("YQ")), type("YQ"), ""},
        {"disconnect with sequence 0", message(0, type("Y4")), type("Y4"), ""},
    };
    for (const Case& c : cases) {
        // The peer holds the reply back until it has read an answer, so a read that put off the
        // hook until after the reply would never finish. The reply's text also tells whether the
        // answer had the expected type.
        TcpPeer peer([&](int fd) {
            put(fd, c.started);
            Received answer = readMessage(fd);  // the hook answers before the reply comes
            put(fd, message(11, 0, textItem(answer.type == type("Y5") ? "after" : "no answer")));
        });
        TestChannel channel(peer.port());
        InStream in(&channel);
        OutStream gatewayOut(&channel);
        int seenType = -1;
        std::string seenBody;
        // Type and body are copied out inside the hook because the read continues afterwards and
        // the stream's reader then holds the reply.
        channel.hook = [&](InStream* s) {
            seenType = s->getReader()->readMessageType();
            seenBody.assign(reinterpret_cast<const char*>(s->getReader()->getDataBuffer()), s->getReader()->readDataLength());
            gatewayOut.getWriter()->writeHeaderGateway(letters("Y5"));
            // The answer goes back under the server's own number, 2 or 0, and uses up none of the
            // client's numbers.
            gatewayOut.send(s->getReader()->readSequenceNumber());
        };
        size_t length = 0;
        EXPECT_EQ(in.readMessageSql(11, -1, karvo::READ_SQL, 0, &length, nullptr), 0) << c.what;
        EXPECT_EQ(channel.dispatched, 1) << c.what;
        EXPECT_EQ(seenType, c.startedType) << c.what;
        EXPECT_EQ(seenBody, c.startedBody) << c.what;
        EXPECT_EQ(in.getReader()->getAsciiString(), "after") << c.what;
        EXPECT_EQ(channel.closeCalls, 0);
    }
}

// The same message that the hook handles under READ_SQL is an error under READ_STREAM. The hook
// must not run, and the connection cannot be kept.
TEST(Streams, ServerStartedMessageInsideAStreamReadIsRefused) {
    TcpPeer peer([](int fd) {
        put(fd, message(2, type("Y1"), textItem("call")));
        char b;
        ::recv(fd, &b, 1, 0);
    });
    TestChannel channel(peer.port());
    InStream in(&channel);
    CoreException e = thrown([&] { in.readMessageSql(3, -1, karvo::READ_STREAM, 0, nullptr, nullptr); });
    EXPECT_EQ(e.code(), karvo::ERROR_COMM_OUT_OF_ORDER);
    EXPECT_EQ(details(e), "Cannot handle reentrancy in the middle of a stream");
    EXPECT_EQ(channel.dispatched, 0);
    EXPECT_TRUE(channel.isClosed());  // the message's body was never read
}

TEST(Streams, GatewayReadsTellRequestsFromReplies) {
    TcpPeer peer([](int fd) {
        put(fd, message(2, type("Y2"), textItem("x")));
        put(fd, message(4, type("Y3")));
        put(fd, message(5, 0x1234));
    });
    TestChannel channel(peer.port());
    InStream in(&channel);
    // With -1 the gateway read accepts a request from the server and returns its type. With a real
    // number, as below, it expects the reply of that number and returns its code.
    EXPECT_EQ(in.readMessageGateway(-1), type("Y2"));
    EXPECT_EQ(in.getReader()->getAsciiString(), "x");
    // Number 4 is even, so it is a request where reply 5 was due. The failed read has already
    // consumed this message, which has no body, so the next read finds reply 5 intact.
    EXPECT_EQ(thrown([&] { in.readMessageGateway(5); }).code(), karvo::ERROR_COMM_INVALID_MESSAGE);
    EXPECT_EQ(in.readMessageGateway(5), 0x1234);
    EXPECT_EQ(channel.dispatched, 0);  // gateway reads dispatch nothing themselves
}

// A system call's status travels as 0xCA00 plus the error number, so 0xCA00 itself means success.
// The second argument of readMessageSysio names one error that the caller wants returned; other
// errors are thrown.
TEST(Streams, SystemCallStatuses) {
    TcpPeer peer([](int fd) {
        put(fd, message(1, 0xCA00, textItem("v")));
        put(fd, message(3, 0xCA00 + 1009));
        put(fd, message(5, 0xCA00 + 5001, textItem("<SUBSCRIPT> ^g()")));
        put(fd, message(7, 0xCA00 + 5099));
    });
    TestChannel channel(peer.port());
    InStream in(&channel);
    EXPECT_EQ(in.readMessageSysio(1, 1009), 0);
    // 0xCA00 + 1009 arrives, the base is taken off, and 1009 equals the permitted error, so it is
    // returned. In the next read 5001 does not match and becomes an exception with the server's
    // text.
    EXPECT_EQ(in.readMessageSysio(3, 1009), 1009);
    CoreException e = thrown([&] { in.readMessageSysio(5, 1009); });
    EXPECT_EQ(e.code(), karvo::ERROR_GENERAL);
    EXPECT_EQ(e.wwhat(), L"<SUBSCRIPT> ^g()");
    EXPECT_EQ(thrown([&] { in.readMessageSysio(7, 0); }).wwhat(), L"Server status 5099");  // no text sent
}

TEST(Streams, LengthsFromThePeerAreCheckedBeforeAnythingIsAllocated) {
    // 0xFFFFFFF0 is -16 as a signed length. The second case is one byte over 1 GiB. In the third
    // neither part is too long alone, but 16 + (1 GiB - 8) is 8 bytes over, so the running sum has
    // to be checked as well as the single length.
    struct Case {
        const char* what;
        std::string bytes;
        int code;
    } const cases[] = {
        {"negative length", header(0xFFFFFFF0u, 1, 0, 0), karvo::ERROR_COMM_INVALID_MESSAGE},
        {"beyond the limit", header((1u << 30) + 1, 1, 0, 0), karvo::ERROR_COMM_TOO_LARGE},
        {"parts beyond the limit", header(16, 1, MORE, 0) + std::string(16, 'x') + header((1u << 30) - 8, 1, 0, 0),
         karvo::ERROR_COMM_TOO_LARGE},
    };
    for (const Case& c : cases) {
        // The peer keeps the connection open, so the expected code can come only from the length
        // check and not from a lost link.
        TcpPeer peer(sendsThenWaits(c.bytes));
        TestChannel channel(peer.port());
        InStream in(&channel);
        EXPECT_EQ(thrown([&] { in.readMessageSql(1, -1, karvo::READ_SQL, 0, nullptr, nullptr); }).code(), c.code) << c.what;
        EXPECT_TRUE(channel.isClosed()) << c.what;
    }
}

// Memory for a body is claimed as its bytes arrive: a header that announces far more than
// ever comes costs nothing, and a body that really cannot be stored ends the connection
// (the next read would take the rest of its bytes for a header) with the length error 1041,
// never a bare std::bad_alloc.
TEST(Streams, LargeBodiesClaimMemoryOnlyAsTheirBytesArrive) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address-space limit cannot hold under the address sanitizer";
#else
    // 768 MiB stays below the 1 GiB length limit, so the header passes that check and the outcome
    // depends on memory alone. The headroom given below is 256 MiB.
    constexpr uint32_t large = 768u << 20;  // three times what the client may take
    struct Case {
        const char* what;
        std::string header;
        bool peerSendsAll;  // else 10 bytes, then the peer closes
        // False means the bytes really come and exceed the headroom, so the error must be the
        // length error. True means too few bytes come to fill memory, so any other CoreException
        // is right and the length error would be wrong.
        bool storable;
    } const cases[] = {
        {"one part that never comes", header(large, 1, 0, 0), false, true},
        {"a first part of several that never comes", header(large, 1, MORE, 0), false, true},
        {"one part that comes", header(large, 1, 0, 0), true, false},
        {"a first part of several that comes", header(large, 1, MORE, 0), true, false},
    };
    for (const Case& c : cases) {
        TcpPeer peer([&](int fd) {
            put(fd, c.header);
            if (!c.peerSendsAll) {
                put(fd, std::string(10, 'x'));
                return;
            }
            // Until the client goes away.
            std::vector<char> chunk(1u << 20, 'x');
            // MSG_NOSIGNAL makes a send to a closed connection return an error, which ends the
            // loop; without it the signal would stop the whole process.
            while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
            }
        });
        TestChannel channel(peer.port());
        InStream in(&channel);
        // The returned number tells what went wrong: 3 is the right error with the channel still
        // open, 4 no exception, 5 an exception other than CoreException, such as std::bad_alloc, 6
        // the length error for a body that never came, 7 a different error for one that could not
        // be stored. Only 0 passes.
        int code = vorn_test::exitCodeWithMemoryHeadroom(256u << 20, [&] {
            try {
                in.readMessageSql(1, -1, karvo::READ_SQL, 0, nullptr, nullptr);
            } catch (CoreException const& e) {
                if (!c.storable && e.code() != karvo::ERROR_COMM_TOO_LARGE) return 7;
                if (c.storable && e.code() == karvo::ERROR_COMM_TOO_LARGE) return 6;
                return channel.isClosed() ? 0 : 3;
            } catch (...) {
                return 5;
            }
            return 4;
        });
        EXPECT_EQ(code, 0) << c.what;
        channel.close();
    }
#endif
}

TEST(Streams, EmbeddedRoutineRunsBeforeEveryHeader) {
    // Static, so that the callback below can use them without capturing anything. Their values
    // outlast one run of the test, which is why both are set again before use.
    static int calls;
    static bool fail;
    calls = 0;
    fail = false;
    TcpPeer peer([](int fd) {
        put(fd, message(2, type("Y1")));
        put(fd, message(1, 0));
        char b;
        ::recv(fd, &b, 1, 0);
    });
    TestChannel channel(peer.port());
    channel.embeddedCallback = [] {
        ++calls;
        if (fail) throw std::runtime_error("embedding process failed");
    };
    // The server's message needs a hook but no answer here, as the peer sends the reply right
    // behind it.
    channel.hook = [](InStream*) {};
    InStream in(&channel);
    in.readMessageSql(1, -1, karvo::READ_SQL, 0, nullptr, nullptr);
    EXPECT_EQ(calls, 2);  // once for the server's message, once for the reply
    // From now on the callback throws before a header is read. The peer sends nothing more, so a
    // read that skipped the callback would block.
    fail = true;
    // The CoreException handler comes first so that an error wrapped by the streams is reported as
    // a failure. The callback's own exception must come through unchanged, and the connection must
    // still be closed once.
    try {
        in.readMessageSql(3, -1, karvo::READ_SQL, 0, nullptr, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (CoreException const&) {
        ADD_FAILURE() << "a plain standard exception was expected";
    } catch (std::exception const&) {
    }
    EXPECT_EQ(channel.closeCalls, 1);
}

TEST(Streams, LoginTraceShowsNoCredential) {
    TempDir dir;
    std::string libraryTrace = dir.path("vornconnect.trc");
    VORNconnectTraceFileChecked = 1;
    VORNconnectSetTraceFile(libraryTrace.c_str(), 2);
    std::string login;
    {
        TcpPeer peer([&](int fd) {
            login = readMessage(fd).body;
            readMessage(fd);
        });
        TestChannel channel(peer.port(), true);  // through the secure connection library
        OutStream out(&channel);
        karvo::BufferWriter* w = out.getWriter();
        w->writeMessageType(karvo::MESSAGE_CONNECT);
        w->set(std::string("NAMESPACEX"));
        w->set(std::wstring(L"SECRETUSER"));
        w->set(std::wstring(L"SECRETPASS"));
        w->set(std::string("osuser"));
        w->set(1LL);
        out.send(3);
        // The same text in any other message is traced as it is.
        w->writeHeaderGateway(letters("Y9"));
        w->set(std::string("VISIBLEPASS"));
        out.send(5);
        // The login body is stored by the peer's function and checked after this block, so the
        // peer must be done first.
        peer.join();
        std::string t = channel.trace();
        EXPECT_NE(t.find("NAMESPACEX"), std::string::npos);
        EXPECT_NE(t.find("osuser"), std::string::npos);
        EXPECT_NE(t.find("VISIBLEPASS"), std::string::npos);
        // 2A is the hex code of an asterisk. User name and password have ten letters each, so
        // blanking both gives at least 20.
        EXPECT_GE(transport_test::count(t, "2A"), 20u);  // both credentials blanked out
        // The patterns cover the plain text, a text that lost only its first letter, and the hex
        // dump of its first letters with one or with two bytes per character.
        for (const char* secret : {"SECRETUSER", "SECRETPASS", "ECRET", "53  45  43  52", "53  00  45  00"})
            EXPECT_EQ(t.find(secret), std::string::npos) << secret;
    }
    // The channel and the peer are gone at this point, so they no longer use the trace file name.
    // The global is set to null because it would otherwise keep pointing to freed memory.
    std::free(VORNconnectTraceFile);
    VORNconnectTraceFile = nullptr;
    EXPECT_NE(login.find("SECRETPASS"), std::string::npos);  // the server gets it, of course
    std::string lib = readFile(libraryTrace);
    EXPECT_NE(lib.find("VISIBLEPASS"), std::string::npos);
    EXPECT_EQ(lib.find("SECRET"), std::string::npos);
}

TEST(Streams, PassphraseHeaderCheck) {
    const unsigned char passphrase[8] = {'p', 'a', 's', 's', 'w', 'o', 'r', 'd'};
    // The eight passphrase bytes take the place of the sequence number and the third word, low
    // byte first: 0x73736170 is 70 61 73 73, "pass", and 0x64726F77 is "word". 0x65726F77 changes
    // only the last letter, from d to e. Length and type must both be zero.
    struct Case {
        const char* what;
        std::string header;
        bool accepted;
    } const cases[] = {
        {"right passphrase", header(0, 0x73736170, 0x64726F77, 0), true},
        {"last byte differs", header(0, 0x73736170, 0x65726F77, 0), false},
        {"a body announced", header(1, 0x73736170, 0x64726F77, 0), false},
        {"a message type", header(0, 0x73736170, 0x64726F77, type("HS")), false},
    };
    for (const Case& c : cases) {
        TcpPeer peer([&](int fd) {
            put(fd, c.header);
            char b;
            ::recv(fd, &b, 1, 0);
        });
        TestChannel channel(peer.port());
        // The check waits with a time limit of its own, so a setting that differs from it shows
        // whether the old value is put back, after a refusal too.
        channel.device->setTimeout(3);
        InStream in(&channel);
        EXPECT_EQ(in.checkSHeader(passphrase), c.accepted) << c.what;
        EXPECT_EQ(channel.device->getTimeout(), 3) << c.what;
        std::string t = channel.trace();
        EXPECT_NE(t.find("Received: ("), std::string::npos);
        EXPECT_EQ(t.find("password"), std::string::npos) << c.what;
        EXPECT_EQ(t.find("70  61  73  73"), std::string::npos) << c.what;
    }
}

// Through the secure connection library the passphrase stays out of its dump of received
// bytes as well; what follows the check is dumped again.
TEST(Streams, PassphraseStaysOutOfTheLibraryTrace) {
    TempDir dir;
    std::string libraryTrace = dir.path("vornconnect.trc");
    VORNconnectTraceFileChecked = 1;
    VORNconnectSetTraceFile(libraryTrace.c_str(), 2);
    const unsigned char passphrase[8] = {'p', 'a', 's', 's', 'w', 'o', 'r', 'd'};
    bool accepted = false;
    std::string after;
    {
        // The peer waits for a byte from the client between the header and the reply. The reply's
        // bytes therefore cannot arrive together with the passphrase, and their dump is tested
        // separately from the part kept quiet.
        TcpPeer peer([&](int fd) {
            put(fd, header(0, 0x73736170, 0x64726F77, 0));
            char b;
            ::recv(fd, &b, 1, 0);
            put(fd, message(1, 0, textItem("VISIBLEREPLY")));
            ::recv(fd, &b, 1, 0);
        });
        TestChannel channel(peer.port(), true);
        InStream in(&channel);
        accepted = in.checkSHeader(passphrase);
        unsigned char go = 'g';
        channel.device->send(&go, 1);
        in.readMessageSql(1, -1, karvo::READ_SQL, 0, nullptr, nullptr);
        after = in.getReader()->getAsciiString();
        // Releases the peer from its last recv, which kept the connection open until the reply had
        // been read.
        channel.device->send(&go, 1);
    }
    std::free(VORNconnectTraceFile);
    VORNconnectTraceFile = nullptr;
    EXPECT_TRUE(accepted);
    EXPECT_EQ(after, "VISIBLEREPLY");
    std::string lib = readFile(libraryTrace);
    EXPECT_NE(lib.find("VISIBLEREPLY"), std::string::npos);
    // In the header the passphrase is followed by two zero type bytes, which a text dump with dots
    // for unprintable bytes shows as two dots. The hex pattern below has single spaces, unlike the
    // double spaces of the channel's own trace.
    EXPECT_EQ(lib.find("password.."), std::string::npos);
    EXPECT_EQ(lib.find("70 61 73 73"), std::string::npos);
}

TEST(Streams, SilentPeerFailsThePassphraseCheckAfterFiveSeconds) {
    TcpPeer peer([](int fd) {
        char b;
        ::recv(fd, &b, 1, 0);
    });
    TestChannel channel(peer.port());
    // The device's own setting is -1, so the five seconds measured below must come from the check
    // itself. The range of 4.5 to 8 seconds leaves room for timer error and a busy machine.
    channel.device->setTimeout(-1);
    InStream in(&channel);
    const unsigned char passphrase[8] = {};
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(in.checkSHeader(passphrase));
    double waited = transport_test::secondsSince(start);
    EXPECT_GE(waited, 4.5);
    EXPECT_LT(waited, 8.0);
    EXPECT_EQ(channel.device->getTimeout(), -1);
}

// The prefetch of rows: a cursor's rows reply asks for the next buffer at once, and that
// reply is read (and parked) before any other message leaves.
TEST(StreamsPrefetch, NextBufferIsRequestedAndDrainedBeforeTheNextRequest) {
    std::vector<Received> seen;
    TcpPeer peer([&](int fd) {
        put(fd, message(1, 0, textItem("rows1"), 11));
        seen.push_back(readMessage(fd));                      // the prefetch, number 3
        put(fd, message(3, 100, textItem("rows2"), 11));
        seen.push_back(readMessage(fd));                      // the next request, number 5
        put(fd, message(5, 0, textItem("done")));
    });
    TestConnection channel(peer.port());
    // The counter goes on from here, so the prefetch takes number 3 and the request after it
    // number 5.
    channel.sequenceNumber = 1;  // the rows request went out as number 1
    Cursor cursor(&channel);
    // The prefetch request carries this id in its header, and the drained reply is parked under it
    // until the cursor wants it.
    cursor.m_statementId = 11;
    cursor.m_rsRow = new karvo::ResultSetRow(1ul, 0, std::vector<karvo::Column*>(), &cursor);
    size_t length = 0;
    // Reply 1 has status 0, so more rows may follow and the read sends the FD request before it
    // returns. The cursor then counts as the one whose reply is still on the wire.
    EXPECT_EQ(cursor.m_in->readMessageSql(1, 11, karvo::READ_FETCH, 0, &length, &cursor), 0);
    EXPECT_EQ(cursor.m_in->getReader()->getAsciiString(), "rows1");
    EXPECT_TRUE(channel.fetchOutstanding);
    EXPECT_EQ(channel.outstandingCursor, &cursor);
    EXPECT_EQ(cursor.m_prefetch, Cursor::PREFETCH_REQUESTED);
    EXPECT_EQ(cursor.m_fetchSequence, 3);

    // Before the connection's own request leaves, the fetch reply is taken off the wire.
    OutStream out(&channel);
    InStream in(&channel);
    out.getWriter()->writeHeaderGateway(letters("TC"));
    int next = channel.getNewSequenceNumber();
    // The send first reads reply 3 into the parked replies and only then writes message 5.
    // Otherwise the read of number 5 would meet number 3 first and close the connection.
    out.send(next);
    EXPECT_EQ(next, 5);
    EXPECT_EQ(channel.outstandingCursor, nullptr);
    // The parked reply came with status 100, so the cursor knows there is nothing more to ask for
    // once these rows are used.
    EXPECT_EQ(cursor.m_prefetch, Cursor::PREFETCH_END_OF_DATA);
    ASSERT_EQ(channel.parkedReplies.count(11), 1u);
    EXPECT_EQ(channel.parkedReplies[11]->getAsciiString(), "rows2");
    EXPECT_EQ(in.readMessageSql(5, -1, karvo::READ_SQL, 0, nullptr, nullptr), 0);
    EXPECT_EQ(in.getReader()->getAsciiString(), "done");
    peer.join();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].type, type("FD"));
    EXPECT_EQ(seen[0].sequence, 3u);
    EXPECT_EQ(seen[0].statement, 11u);
    EXPECT_EQ(seen[1].sequence, 5u);
}

TEST(StreamsPrefetch, RowsReadForAnotherCursorFirstDrainsThePendingOne) {
    TcpPeer peer([&](int fd) {
        put(fd, message(1, 0, textItem("a1"), 21));
        readMessage(fd);                                   // A's prefetch, number 3
        put(fd, message(3, 0, textItem("a2"), 21));
        // Both replies may already be waiting on the wire, number 3 in front of number 5, so B's
        // read has to deal with A's rows before it can reach its own.
        put(fd, message(5, 100, textItem("b1"), 22));      // B's rows, read after A's reply
    });
    TestConnection channel(peer.port());
    channel.sequenceNumber = 1;  // A's rows request went out as number 1; its prefetch takes 3
    Cursor a(&channel), b(&channel);
    a.m_statementId = 21;
    b.m_statementId = 22;
    a.m_rsRow = new karvo::ResultSetRow(1ul, 0, std::vector<karvo::Column*>(), &a);
    a.m_in->readMessageSql(1, 21, karvo::READ_FETCH, 0, nullptr, &a);
    EXPECT_EQ(channel.outstandingCursor, &a);
    // No request is sent for B, since sending would drain A's reply by itself, as in the test
    // before. Here the read alone must do it.
    EXPECT_EQ(b.m_in->readMessageSql(5, 22, karvo::READ_FETCH, 0, nullptr, &b), 100);
    EXPECT_EQ(b.m_in->getReader()->getAsciiString(), "b1");
    ASSERT_EQ(channel.parkedReplies.count(21), 1u);
    EXPECT_EQ(channel.parkedReplies[21]->getAsciiString(), "a2");
    // A's parked reply had status 0, so its state goes back to none and not to end of data.
    // Draining it starts no further prefetch.
    EXPECT_EQ(a.m_prefetch, Cursor::PREFETCH_NONE);
    EXPECT_EQ(channel.outstandingCursor, nullptr);  // a code other than 0 leaves none
}

TEST(StreamsPrefetch, CutRowIsCarriedInFrontOfTheNextRowsReply) {
    TcpPeer peer([](int fd) {
        put(fd, message(1, 100, "AAAAABBBBB"));
        put(fd, message(3, 100, "CCC"));
    });
    TestConnection channel(peer.port());
    Cursor cursor(&channel);
    cursor.m_rsRow = new karvo::ResultSetRow(1ul, 0, std::vector<karvo::Column*>(), &cursor);
    size_t length = 0;
    // The ten bytes stand for two rows of five. With status 100 no prefetch goes out, so the
    // second reply is read directly under number 3.
    cursor.m_in->readMessageSql(1, -1, karvo::READ_FETCH, 0, &length, &cursor);
    BufferReader* first = cursor.m_in->getReader();
    first->getListItem()->next = 5;  // the row index stopped inside the row at offset 5
    cursor.m_rsRow->rowCut = true;
    cursor.m_in->readMessageSql(3, -1, karvo::READ_FETCH, 0, &length, &cursor);
    // Five bytes carried over plus three new ones. The first row, "AAAAA", was complete and is not
    // repeated.
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(body(*cursor.m_in, length), "BBBBBCCC");
    // The joined body is built in another reader, because rows the cursor still uses may lie in
    // the first one.
    EXPECT_NE(cursor.m_in->getReader(), first);
    ASSERT_EQ(cursor.m_replyBuffers.size(), 1u);  // the replaced reader stays with the cursor
    EXPECT_EQ(cursor.m_replyBuffers[0], first);
    // The carried bytes now start the new body, so the row index begins at 0 again and not at the
    // old offset 5.
    EXPECT_EQ(cursor.m_in->getReader()->getListItem()->next, 0);
}

// A message the server starts while the next rows are awaited is read into a buffer of its
// own: the cut row's bytes and the rows the cursor still uses stay where they were.
TEST(StreamsPrefetch, ServerMessageBeforeTheRowsLeavesTheCutRowAlone) {
    struct Case {
        const char* what;
        std::string started;
    } const cases[] = {
        {"ping without a body", message(0, type("YQ"))},
        {"request with a body", message(2, type("Y1"), textItem("a server call"))},
    };
    for (const Case& c : cases) {
        TcpPeer peer([&](int fd) {
            put(fd, message(1, 100, "AAAAABBBBB"));
            put(fd, c.started);
            readMessage(fd);  // the answer of the hook
            put(fd, message(3, 100, "CCC"));
        });
        TestConnection channel(peer.port());
        Cursor cursor(&channel);
        cursor.m_rsRow = new karvo::ResultSetRow(1ul, 0, std::vector<karvo::Column*>(), &cursor);
        InStream gatewayIn(&channel);
        OutStream gatewayOut(&channel);
        std::string seenBody;
        channel.hook = [&](InStream* s) {
            // As the gateway does: it takes the message, the stream goes on with its old buffer.
            BufferReader* previous = gatewayIn.swapReader(s->getReader());
            // The readers are exchanged, not shared: the gateway stream keeps the message and this
            // stream gets the gateway's former buffer for the rest of its read. That is why the
            // lines below use the gateway's reader.
            s->swapReader(previous);
            BufferReader* r = gatewayIn.getReader();
            seenBody.assign(reinterpret_cast<const char*>(r->getDataBuffer()), r->readDataLength());
            gatewayOut.getWriter()->writeHeaderGateway(letters("Y5"));
            gatewayOut.send(r->readSequenceNumber());
        };
        size_t length = 0;
        cursor.m_in->readMessageSql(1, -1, karvo::READ_FETCH, 0, &length, &cursor);
        BufferReader* first = cursor.m_in->getReader();
        first->getListItem()->next = 5;  // the row index stopped inside the row at offset 5
        cursor.m_rsRow->rowCut = true;
        cursor.m_in->readMessageSql(3, -1, karvo::READ_FETCH, 0, &length, &cursor);
        EXPECT_EQ(channel.dispatched, 1) << c.what;
        // The first 14 bytes of the raw message are its header. The ping is nothing else, so its
        // expected body is empty.
        EXPECT_EQ(seenBody, c.started.substr(14)) << c.what;
        EXPECT_EQ(length, 8u) << c.what;
        EXPECT_EQ(body(*cursor.m_in, length), "BBBBBCCC") << c.what;
        ASSERT_EQ(cursor.m_replyBuffers.size(), 1u) << c.what;
        EXPECT_EQ(cursor.m_replyBuffers[0], first) << c.what;
        // The old buffer must still hold both rows in full, which shows that neither the server's
        // message nor the new rows were written over it.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(first->getDataBuffer()), 10), "AAAAABBBBB") << c.what;
        EXPECT_EQ(channel.closeCalls, 0) << c.what;
    }
}

TEST(StreamsChannel, ClosedConnectionCannotBeRead) {
    TcpPeer peer([](int) {});
    TestChannel channel(peer.port());
    InStream in(&channel);
    channel.close();
    // Closing on the client side is enough for the read to fail with the link error. The send
    // below has an error code of its own.
    EXPECT_EQ(thrown([&] { in.readMessageSql(1, -1, karvo::READ_SQL, 0, nullptr, nullptr); }).code(),
              karvo::ERROR_LINK_DISCONNECTED);
    OutStream out(&channel);
    out.getWriter()->writeHeaderGateway(letters("TC"));
    EXPECT_EQ(thrown([&] { out.send(1); }).code(), karvo::ERROR_LINK_SEND_FAILED);
    // The writer is rewound after a failed send as well, so the refused message cannot end up in
    // front of the next one.
    EXPECT_EQ(out.getWriter()->dataSize(), 0);
}
