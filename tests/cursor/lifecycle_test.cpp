// The cursor's lifecycle: construction, the accessors, the three clean-up levels, and what a
// close exchanges with the server (the reply of a fetch in flight, "CS"), also when it fails.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BufferReader.h"
#include "BufferWriter.h"
#include "CursorTestSupport.h"
#include "InStream.h"
#include "OutStream.h"
#include "ParameterCollection.h"
#include "PeerConnection.h"

using karvo::Cursor;
using karvo::Variable;
using namespace cursor_test;
using namespace vorn_test::peer;
using vorn_test::TcpPeer;
using vorn_test::TestConnection;

namespace {

// Takes over a variable returned by an accessor or made for a setter, so that it is deleted at the
// end of the statement. A setter given the get() of such a temporary can use the variable only
// during the call and must not hold on to the bare pointer.
std::unique_ptr<Variable> value(Variable* v) { return std::unique_ptr<Variable>(v); }

// A cursor whose rows reply (sequence 1, statement 11) has been read: its prefetch is in flight.
void readRows(TestConnection& channel, Cursor& cursor) {
    // Stands in for a request with sequence 1 that was never sent: the peer writes its rows reply
    // unasked, with the same sequence and statement 11. The next request of the channel then takes
    // 3, which is the prefetch.
    channel.sequenceNumber = 1;
    cursor.m_statementId = 11;
    cursor.m_rsRow = new karvo::ResultSetRow(1ul, 0, std::vector<karvo::Column*>(), &cursor);
    // Giving the cursor to the read is what ties the prefetch to it. The ASSERT macros need a
    // function returning void, and a failed one leaves only this helper, not the test that called
    // it.
    ASSERT_EQ(cursor.m_in->readMessageSql(1, 11, karvo::READ_FETCH, 0, nullptr, &cursor), 0);
    ASSERT_TRUE(cursor.fetchOutstanding());
    // Both sides record the fetch in flight, the cursor and the channel. Whoever reads or gives up
    // the reply has to clear both, which the tests below check.
    ASSERT_EQ(channel.outstandingCursor, &cursor);
}

} // namespace

// The reference counts show who holds the connection: a constructor that throws leaves the count
// as it was, a live cursor adds one and its end takes it back.
TEST(CursorLifecycle, ACursorNeedsAnOpenConnectionAndHoldsIt) {
    karvo::Connection* closed = karvo::Connection::createConnection();
    EXPECT_EQ(thrown([&] { Cursor cursor(closed); }).code(), karvo::ERROR_LINK_CONNECTION_CLOSED);
    EXPECT_EQ(closed->get_reference_count(), 1);
    closed->decrement_reference_count();
    EXPECT_EQ(thrown([] { Cursor cursor(nullptr); }).code(), karvo::ERROR_LINK_CONNECTION_CLOSED);

    OpenConnection open;
    // Made on the heap because it ends through decrement_reference_count() below, which destroys
    // it when the last reference goes.
    auto* cursor = new Cursor(open.c);
    EXPECT_EQ(open.c->get_reference_count(), 2);
    EXPECT_NO_THROW(cursor->throwIfClosed());
    EXPECT_FALSE(value(cursor->isClosed())->as_bool());
    EXPECT_EQ(value(cursor->get_rowcount())->as_integer(), -1);
    // A closed connection under an open cursor.
    open.c->connected = false;
    // The cursor itself is still open here. The check also looks at the connection under it and
    // reports that one as closed.
    EXPECT_EQ(thrown([&] { cursor->throwIfClosed(); }).code(), karvo::ERROR_LINK_CONNECTION_CLOSED);
    open.c->connected = true;
    cursor->decrement_reference_count();
    EXPECT_EQ(open.c->get_reference_count(), 1);
}

// Fills the state first, so that each check after the close sees a value that was really reset and
// not a default. The row count, for example, goes from 5 back to -1.
TEST(CursorLifecycle, CloseIsFinalAndASecondCloseDoesNothing) {
    OpenConnection open;
    Cursor cursor(open.c);
    cursor.m_rowcount = 5;
    cursor.m_sql = L"SELECT 1";
    cursor.m_statementType = karvo::STATEMENT_QUERY;
    cursor.m_columns.push_back(column(L"c", 4));
    cursor.m_namedParamstyle = true;
    cursor.keepResultSetObject(value(Variable::new_string(std::wstring(L"C1"))).get());
    cursor.close();
    EXPECT_TRUE(cursor.m_closed);
    EXPECT_TRUE(value(cursor.isClosed())->as_bool());
    // The row count can still be asked for after the close and gives -1, while get_rsRow() raises
    // an error.
    EXPECT_EQ(value(cursor.get_rowcount())->as_integer(), -1);
    EXPECT_EQ(thrown([&] { cursor.get_rsRow(); }).code(), karvo::ERROR_LINK_CURSOR_CLOSED);
    // The connection pointer is already null at this point, yet the error names the cursor and not
    // the connection. The cursor's own flag therefore has to be tested before the connection.
    EXPECT_EQ(thrown([&] { cursor.throwIfClosed(); }).code(), karvo::ERROR_LINK_CURSOR_CLOSED);
    EXPECT_TRUE(cursor.m_columns.empty());
    EXPECT_TRUE(cursor.m_sql.empty());
    EXPECT_FALSE(cursor.m_namedParamstyle);
    EXPECT_EQ(cursor.m_resultSetObject, nullptr);
    EXPECT_EQ(cursor.m_connection, nullptr);
    EXPECT_EQ(open.c->get_reference_count(), 1);
    EXPECT_NO_THROW(cursor.close());
    // A second close must not give the connection back again. The one reference left belongs to
    // the test, and releasing it here would destroy a connection still in use.
    EXPECT_EQ(open.c->get_reference_count(), 1);
}

TEST(CursorLifecycle, QueryTimeoutAndNamedParameters) {
    OpenConnection open;
    Cursor cursor(open.c);
    EXPECT_EQ(value(cursor.getQueryTimeout())->as_integer(), 0);
    // 30 differs from the initial 0, so the refused values below can be shown to leave the setting
    // alone.
    cursor.setQueryTimeout(value(Variable::new_integer(30LL)).get());
    EXPECT_EQ(value(cursor.getQueryTimeout())->as_integer(), 30);
    // The table makes its variables once, and the loop takes each one over, so a case can be used
    // only a single time. The null case needs no special treatment, as an empty unique_ptr hands
    // out null.
    struct Case {
        const char* what;
        Variable* given;
        int code;
        std::wstring text;
    } const refused[] = {
        {"negative", Variable::new_integer(-1LL), karvo::ERROR_ARG_BAD, L"queryTimeout cannot be a negative value."},
        {"not a number", Variable::new_double(2.0), karvo::ERROR_ARG_BAD, L"queryTimeout must be an integer value."},
        {"null", nullptr, karvo::ERROR_INTERNAL, L"null pointer exception"},
    };
    for (auto const& c : refused) {
        std::unique_ptr<Variable> given(c.given);
        karvo::CoreException e = thrown([&] { cursor.setQueryTimeout(given.get()); });
        EXPECT_EQ(e.code(), c.code) << c.what;
        EXPECT_EQ(details(e), c.text) << c.what;
        EXPECT_EQ(value(cursor.getQueryTimeout())->as_integer(), 30) << c.what << ": the time-out stays";
    }
    cursor.setQueryTimeout(value(Variable::new_integer(0LL)).get());
    EXPECT_EQ(value(cursor.getQueryTimeout())->as_integer(), 0);

    cursor.setNamedParamstyle(value(Variable::new_bool(true)).get());
    EXPECT_TRUE(cursor.m_namedParamstyle);
    // The flag is true before this call. An integer 0 read as false would switch it off, so the
    // check that follows proves that it was ignored. A null pointer, in contrast, raises an error.
    cursor.setNamedParamstyle(value(Variable::new_integer(0LL)).get());  // not a bool: ignored
    EXPECT_TRUE(cursor.m_namedParamstyle);
    cursor.setNamedParamstyle(value(Variable::new_bool(false)).get());
    EXPECT_FALSE(cursor.m_namedParamstyle);
    EXPECT_EQ(thrown([&] { cursor.setNamedParamstyle(nullptr); }).code(), karvo::ERROR_INTERNAL);
}

// Separates two levels of clean-up. cleanUp() ends the statement: parser, parameters, statement id
// and the place in the reply buffers. cleanUpQuery() ends the result: rows, columns, buffers and
// row count. The time-out outlasts both.
TEST(CursorLifecycle, CleanUpDropsTheStatementAndCleanUpQueryTheResult) {
    OpenConnection open;
    Cursor cursor(open.c);
    CallValues values;
    values.positional(cursor, {vorn_test::values::I(1)});
    cursor.preparse(L"SELECT * FROM t WHERE a = ?");
    // A result: its columns, a reply buffer the input stream still reads, the row index.
    cursor.m_columns.push_back(column(L"c", 4));
    // One buffer is reached from three places: the input stream, the list of reply buffers and the
    // current buffer. cleanUp() must give the stream another one, or the next reply would be read
    // into a buffer the kept result still refers to.
    karvo::BufferReader* buffer = cursor.m_in->getReader();
    cursor.m_replyBuffers.push_back(buffer);
    cursor.m_currentBuffer = buffer;
    cursor.m_rsRow = new karvo::ResultSetRow(1ul, 0, cursor.m_columns, &cursor);
    cursor.m_rowcount = 3;
    cursor.m_rowNumber = 2;
    cursor.m_queryTimeout = 9;
    cursor.m_namedParamstyle = true;
    cursor.m_hasLongColumns = true;
    cursor.m_noBatchRowResults = true;
    cursor.m_statementId = 4;
    cursor.m_mode = 1;
    cursor.m_batch = true;
    cursor.setEndOfData(true);
    cursor.keepResultSetObject(value(Variable::new_string(std::wstring(L"C1"))).get());

    cursor.cleanUp();
    EXPECT_EQ(cursor.m_parser, nullptr);
    EXPECT_EQ(cursor.m_parameters, nullptr);
    EXPECT_EQ(cursor.m_parameterInfo, nullptr);
    EXPECT_TRUE(cursor.m_sql.empty());
    EXPECT_TRUE(cursor.m_userValues.empty());
    EXPECT_EQ(cursor.m_statementId, 0);
    EXPECT_EQ(cursor.m_mode, 0);
    EXPECT_FALSE(cursor.m_batch);
    EXPECT_FALSE(cursor.isEndOfData());
    EXPECT_EQ(cursor.m_bufferIndex, -1);
    EXPECT_EQ(cursor.m_currentBuffer, nullptr);
    EXPECT_EQ(cursor.m_resultSetObject, nullptr);
    // The stream reads into a buffer of its own now; the reply buffer stays the cursor's.
    EXPECT_NE(cursor.m_in->getReader(), buffer);
    ASSERT_EQ(cursor.m_replyBuffers.size(), 1u);
    // The result and the settings stay.
    EXPECT_NE(cursor.m_rsRow, nullptr);
    EXPECT_EQ(cursor.m_columns.size(), 1u);
    EXPECT_EQ(cursor.m_rowcount, 3);
    EXPECT_TRUE(cursor.m_hasLongColumns);
    EXPECT_TRUE(cursor.m_noBatchRowResults);
    EXPECT_TRUE(cursor.m_namedParamstyle);
    EXPECT_EQ(cursor.m_queryTimeout, 9);

    // The first object went with cleanUp(). A new one is set so that cleanUpQuery() has something
    // to drop itself.
    cursor.keepResultSetObject(value(Variable::new_string(std::wstring(L"C2"))).get());
    cursor.cleanUpQuery();
    EXPECT_EQ(cursor.m_rsRow, nullptr);
    EXPECT_TRUE(cursor.m_replyBuffers.empty());
    EXPECT_TRUE(cursor.m_columns.empty());
    EXPECT_EQ(cursor.m_rowcount, -1);
    EXPECT_EQ(cursor.m_rowNumber, 0);
    EXPECT_EQ(cursor.m_resultSetObject, nullptr);
    EXPECT_EQ(cursor.m_queryTimeout, 9);
}

// Follows the sequence numbers of both sides. The rows reply has 1, the prefetch and its reply
// have 3, and the next request and its reply have 5. The reply to the prefetch has to be read
// while closing, or it would still be first in line when the next request waits for its own.
TEST(CursorLifecycle, ClosingReadsTheReplyOfAFetchInFlightAndNothingMore) {
    for (bool close : {true, false}) {
        SCOPED_TRACE(close ? "close" : "cleanUpQuery");
        std::vector<Received> seen;
        TcpPeer peer([&](int fd) {
            put(fd, message(1, 0, textItem("rows1"), 11));
            seen.push_back(readMessage(fd));  // the prefetch
            put(fd, message(3, 100, textItem("rows2"), 11));
            seen.push_back(readMessage(fd));  // the next request of the connection
            put(fd, message(5, 0, textItem("done")));
            seen.push_back(readMessage(fd));  // nothing: the client goes
        });
        // Declared before the cursor, so the cursor, which refers to the channel, is destroyed
        // first.
        TestConnection channel(peer.port());
        Cursor cursor(&channel);
        readRows(channel, cursor);
        if (close) {
            cursor.close();
        } else {
            cursor.cleanUpQuery();
            EXPECT_TRUE(cursor.isEndOfData());  // the reply it read had code 100
        }
        EXPECT_FALSE(cursor.fetchOutstanding());
        EXPECT_EQ(channel.outstandingCursor, nullptr);
        // Another request gets its own reply.
        karvo::OutStream out(&channel);
        karvo::InStream in(&channel);
        out.getWriter()->writeHeaderGateway(reinterpret_cast<const unsigned char*>("TC"));
        int sequence = channel.getNewSequenceNumber();
        out.send(sequence);
        // Expects sequence 5 and the text "done". With "rows2" left unread, this read would meet
        // the reply with sequence 3 instead.
        EXPECT_EQ(in.readMessageSql(sequence, -1, karvo::READ_SQL, 0, nullptr, nullptr), 0);
        EXPECT_EQ(in.getReader()->getAsciiString(), "done");
        // The peer's third read waits until the client goes, so the channel has to close before
        // the join. What the peer collected is looked at only after the join, when its function
        // has ended.
        channel.close();
        peer.join();
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0].type, type("FD"));
        EXPECT_EQ(seen[0].sequence, 3u);
        EXPECT_EQ(seen[1].type, type("TC"));
        EXPECT_EQ(seen[1].sequence, 5u);
        // An empty message of type 0 marks the end of the connection. It shows that neither way of
        // closing sent a request of its own after the prefetch.
        EXPECT_EQ(seen[2].length, 0u);
        EXPECT_EQ(seen[2].type, 0);
    }
}

TEST(CursorLifecycle, TheStreamsOfAResultAreClosedOnceAfterOneWasRead) {
    std::vector<Received> seen;
    TcpPeer peer([&](int fd) {
        // Collects messages until the one of type 0 that stands for the closed connection, so a
        // "CS" too many would be counted as well.
        for (Received m = readMessage(fd); m.type != 0; m = readMessage(fd)) seen.push_back(m);
    });
    TestConnection channel(peer.port());
    {
        // The cursors live in an inner block and end before the channel closes. Anything their
        // destructors sent would therefore still reach the peer and be counted.
        Cursor cursor(&channel);
        cursor.m_statementId = 7;
        cursor.m_hasLongColumns = true;
        cursor.m_streamsOpen = true;
        cursor.cleanUp();  // a new statement: "CS" for the old one's streams
        EXPECT_FALSE(cursor.m_streamsOpen);
        cursor.cleanUp();
        // cleanUp() has set the statement id back to 0, so the next statement needs a new one. The
        // two ids also tell the two "CS" messages apart.
        cursor.m_statementId = 8;
        cursor.m_streamsOpen = true;
        cursor.close();
        cursor.close();
        Cursor noStream(&channel);
        noStream.m_hasLongColumns = true;  // long columns, but no stream of them was read
        noStream.close();
    }
    channel.close();
    peer.join();
    ASSERT_EQ(seen.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(seen[i].type, type("CS"));
        EXPECT_EQ(seen[i].body, std::string("\x02\x04", 2));  // the integer 0
    }
    // The message names the old statement, so it has to be written before cleanUp() resets the id
    // to 0.
    EXPECT_EQ(seen[0].statement, 7u);
    EXPECT_EQ(seen[1].statement, 8u);
    // Requests take every second sequence number, so a distance of 2 means that no other request
    // was sent between the two.
    EXPECT_EQ(seen[1].sequence, seen[0].sequence + 2);
}

// Replies read ahead are parked at the connection under their statement id. Closing cursor a may
// remove the entry of statement 21 only, since cursor b still needs the one of 22.
TEST(CursorLifecycle, ClosingOneCursorLeavesAnothersReadAheadReply) {
    OpenConnection open;
    Cursor a(open.c), b(open.c);
    a.m_statementId = 21;
    b.m_statementId = 22;
    open.c->parkReply(21, new karvo::BufferReader(karvo::LOCALE_UNICODE));
    open.c->parkReply(22, new karvo::BufferReader(karvo::LOCALE_UNICODE));
    a.close();
    EXPECT_EQ(open.c->parkedReplies.count(21), 0u);
    ASSERT_EQ(open.c->parkedReplies.count(22), 1u);
    // A replaced result lets its read-ahead reply go too.
    b.endResult();
    EXPECT_TRUE(open.c->parkedReplies.empty());
}

TEST(CursorLifecycle, ACloseThatFailsLeavesTheCursorOpenAndTheConnectionInStep) {
    struct Case {
        const char* what;
        bool ping;  // the server starts a message that cannot be served, instead of closing
    } const cases[] = {
        {"the connection breaks before the reply", false},
        {"serving a server request fails before the reply", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TcpPeer peer([&](int fd) {
            put(fd, message(1, 0, textItem("rows1"), 11));
            readMessage(fd);  // the prefetch
            if (c.ping) {
                put(fd, message(0, type("YQ")));
                // Keeps the socket open. Without this read the peer's function would end and the
                // connection would break, which is the other case and not the failure meant here.
                readMessage(fd);  // waits until the client goes
            }
        });
        TestConnection channel(peer.port());
        Cursor cursor(&channel);
        readRows(channel, cursor);
        // The first close fails while it reads the outstanding reply and passes the error on. With
        // the channel ended and no reply waiting any more, the second close has nothing to read
        // and succeeds.
        karvo::CoreException e = thrown([&] { cursor.close(); });
        EXPECT_NE(e.code(), 0);
        EXPECT_FALSE(cursor.m_closed);
        // The reply can no longer be read in step: the connection has ended, nothing waits.
        EXPECT_TRUE(channel.isClosed());
        EXPECT_EQ(channel.outstandingCursor, nullptr);
        EXPECT_NO_THROW(cursor.close());
        EXPECT_TRUE(cursor.m_closed);
        peer.join();
    }
}

// Uses the same failure as the ping case above, but reached through the last release of the
// cursor. An exception leaving a destructor would end the program, so the trace is the only place
// where the failure shows.
TEST(CursorLifecycle, TheDestructorNeverThrowsAndTracesAFailedClose) {
    vorn_test::TempFolder dir;
    TcpPeer peer([&](int fd) {
        put(fd, message(1, 0, textItem("rows1"), 11));
        readMessage(fd);
        put(fd, message(0, type("YQ")));
        readMessage(fd);
    });
    TestConnection channel(peer.port());
    // Set before the rows are read, so that the trace is already open when the close fails.
    channel.setLogStream(vorn_test::widen(dir.path("trace.log")));
    auto* cursor = new Cursor(&channel);
    readRows(channel, *cursor);
    EXPECT_NO_THROW(cursor->decrement_reference_count());
    EXPECT_TRUE(channel.isClosed());
    // The cursor gives up its hold on the connection even though its close failed; the reference
    // left is the test's own.
    EXPECT_EQ(channel.get_reference_count(), 1);
    EXPECT_NE(dir.read("trace.log").find("Cursor closed after a failure: "), std::string::npos);
    peer.join();
}

TEST(CursorLifecycle, ThePreparedStatementCacheTakesTheFlagsAndTheNameMap) {
    OpenConnection open;
    Cursor cursor(open.c);
    cursor.m_sql = L"p";
    cursor.m_cacheable = true;
    cursor.m_noBatchRowResults = true;
    cursor.m_parameterNames[L"SERVERNAME"] = L"name";
    open.c->addCachedPrepare(&cursor);
    karvo::Connection::CachedPrepare const* entry = open.c->preparedCache.at(L"p");
    // The two flags set above are packed into one number, here 5, from which noBatchRowResults()
    // reads its flag back. The entry is found under the text of the statement, "p".
    EXPECT_EQ(entry->prepareFlags, 5);
    EXPECT_TRUE(entry->noBatchRowResults());
    EXPECT_EQ(entry->columnNames.at(L"SERVERNAME"), L"name");
}
