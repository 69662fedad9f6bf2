// A result of many rows of ten integer columns fetched through karvo::Cursor, beside the
// floor: a plain loop decoding the same item bytes into 64-bit integers. The rows come from a
// canned-reply responder (a child process started here) that serves pre-encoded row buffers
// of about 32 000 bytes, as a server fills them.
//
//     fetch_bench [--rows N] [--rounds R]
//
// Prints, per value, the client's CPU time through the cursor (fetchone, then every value of
// the row read as an integer) and the floor's, and their ratio (the least of R rounds each);
// then, after fetchall, the client's heap in use per row with the result array alive (the
// peak) and after it is freed (what the cursor retains), beside the wire bytes per row.

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Connection.h"
#include "CoreException.h"
#include "Cursor.h"
#include "ListItem.h"
#include "ListWriter.h"
#include "MessageHeader.h"
#include "MessageTypes.h"
#include "Responder.h"
#include "ResultSetRow.h"
#include "Variable.h"

using namespace karvo;

namespace {

constexpr int COLUMNS = 10;
constexpr size_t BUFFER_BYTES = 32000;
long long g_rows = 1000000;

[[noreturn]] void die(char const* what) {
    std::fprintf(stderr, "fetch_bench: %s\n", what);
    std::exit(1);
}

// The value of column c of row n: a spread of small and large numbers, as ids and counts are.
long long valueOf(long long n, int c) { return c == 0 ? n : (n * 7919 + c * 104729) % (c < 5 ? 1000 : 10000000); }

// ---- the canned replies -------------------------------------------------------------

struct RowBuffers {
    // Buffer b holds rows first[b] .. first[b + 1] - 1.
    std::vector<std::vector<unsigned char>> bodies;
    size_t wireBytes = 0;
    RowBuffers() {
        long long n = 0;
        while (n < g_rows) {
            ListWriter writer(LOCALE_UNICODE, false);
            while (n < g_rows && static_cast<size_t>(writer.getOffset()) + 80 < BUFFER_BYTES) {
                for (int c = 0; c < COLUMNS; ++c) writer.set(valueOf(n, c));
                ++n;
            }
            bodies.emplace_back(writer.getBuffer(), writer.getBuffer() + writer.getOffset());
            wireBytes += bodies.back().size();
        }
    }
};

RowBuffers const& rowBuffers() {
    static RowBuffers const buffers;
    return buffers;
}

std::vector<unsigned char> metadata() {
    return bench::listBody([](ListWriter& w) {
        w.set(static_cast<long long>(COLUMNS));
        for (int c = 0; c < COLUMNS; ++c) {
            w.set(std::wstring(L"c") + std::to_wstring(c));
            w.set(4LL);  // INTEGER
            w.set(10LL); // precision
            w.set(0LL);  // scale
            w.set(1LL);  // nullable
            for (int unused = 0; unused < 4; ++unused) w.set(std::wstring());
            w.set(std::wstring(12, L'\0'));
        }
        w.set(0LL); // no parameters
        w.set(0LL); // prepare flags: not cached
    });
}

void reply(int fd, MessageHeader const& request, int code, std::vector<unsigned char> const& body) {
    std::vector<unsigned char> bytes = bench::message(code, body);
    MessageHeader header(bytes.data());
    header.setCount(request.getCount());
    header.setStatementID(request.getRaw4ByteInt(8));
    if (!bench::sendAll(fd, bytes.data(), bytes.size())) ::close(fd);
}

void serveRows(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    RowBuffers const& buffers = rowBuffers();
    static std::vector<unsigned char> const meta = metadata();
    bench::MessageReader reader(fd);
    unsigned char const* msg;
    size_t size;
    size_t nextBuffer = 0;
    while (reader.next(msg, size)) {
        MessageHeader request(const_cast<unsigned char*>(msg));
        int type = request.getMessageType();
        if (type == messageTypeCode(MESSAGE_DISCONNECT)) break;
        if (type == messageTypeCode(MESSAGE_HANDSHAKE)) {
            std::vector<unsigned char> hs = bench::handshakeReply();
            hs.erase(hs.begin(), hs.begin() + MESSAGE_HEADER_SIZE);
            reply(fd, request, 0, hs);
        } else if (type == messageTypeCode(MESSAGE_CONNECT)) {
            std::vector<unsigned char> login = bench::loginReply();
            login.erase(login.begin(), login.begin() + MESSAGE_HEADER_SIZE);
            reply(fd, request, 0, login);
        } else if (type == messageTypeCode(SQL_DIRECT_QUERY) || type == messageTypeCode(SQL_PREPARED_QUERY_EXECUTE) ||
                   type == messageTypeCode(SQL_FETCH_DATA)) {
            // A direct query describes its columns first; the client runs it again as the
            // statement it prepared.
            if (type == messageTypeCode(SQL_DIRECT_QUERY)) reply(fd, request, 0, meta);
            if (type != messageTypeCode(SQL_FETCH_DATA)) nextBuffer = 0;
            if (nextBuffer >= buffers.bodies.size()) {
                reply(fd, request, 100, {});
                continue;
            }
            const size_t b = nextBuffer++;
            reply(fd, request, nextBuffer == buffers.bodies.size() ? 100 : 0, buffers.bodies[b]);
        } else if (type == messageTypeCode(SQL_AUTOCOMMIT_ON) || type == messageTypeCode(SQL_AUTOCOMMIT_OFF) ||
                   type == messageTypeCode(SQL_CLOSE_STREAM)) {
            continue;
        } else {
            reply(fd, request, 0, {});
        }
    }
    ::close(fd);
}

// ---- measuring ----------------------------------------------------------------------

long long cpuNs() { return bench::nowNs(CLOCK_PROCESS_CPUTIME_ID); }

size_t heapInUse() { return mallinfo2().uordblks; }

// The floor: every item of every buffer decoded into a 64-bit integer by a plain loop.
// Kept apart (never inlined into main), so that a profiler shows the two loops apart.
__attribute__((noinline)) long long floorSum() {
    long long sum = 0;
    for (auto const& body : rowBuffers().bodies) {
        unsigned char const* p = body.data();
        unsigned char const* end = p + body.size();
        while (p < end) {
            // Every value is a non-negative integer: one length byte, the type, its bytes.
            const unsigned length = p[0];
            if (length < 2 || p[1] != ITEM_POSINT) die("an item the floor does not read");
            long long v = 0;
            for (unsigned i = 2; i < length; ++i) v |= static_cast<long long>(p[i]) << (8 * (i - 2));
            sum += v;
            p += length;
        }
    }
    return sum;
}

void runQuery(Cursor* cursor) {
    std::unique_ptr<Variable> args(
        Variable::new_array(1, Variable::new_string(L"SELECT c0, c1, c2, c3, c4, c5, c6, c7, c8, c9 FROM bench")));
    delete cursor->directExecute(args.get());
}

__attribute__((noinline)) long long cursorSum(Cursor* cursor) {
    runQuery(cursor);
    long long sum = 0;
    long long rows = 0;
    while (ResultSetRow::DataRow* row = cursor->fetchone()) {
        for (int c = 0; c < COLUMNS; ++c) {
            Variable* v = (*row)[c];
            sum += v->as_integer();
            delete v;
        }
        row->decrement_reference_count();
        ++rows;
    }
    if (rows != g_rows) {
        std::fprintf(stderr, "fetch_bench: %lld of %lld rows\n", rows, g_rows);
        die("the cursor did not hand out every row");
    }
    return sum;
}

long long expectedSum() {
    long long sum = 0;
    for (long long n = 0; n < g_rows; ++n)
        for (int c = 0; c < COLUMNS; ++c) sum += valueOf(n, c);
    return sum;
}

} // namespace

int main(int argc, char** argv) {
    g_rows = bench::argument(argc, argv, "--rows", 1000000);
    const int rounds = bench::argument(argc, argv, "--rounds", 5);
    if (g_rows < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: fetch_bench [--rows N] [--rounds R]\n");
        return 2;
    }
    rowBuffers(); // made once, before the fork, so both sides hold the same bytes
    const bench::Responder responder(serveRows);

    int status = 0;
    try {
        Connection* connection = bench::connectTo(responder.port);
        auto* cursor = new Cursor(connection);
        const long long expected = expectedSum();
        const double values = static_cast<double>(g_rows) * COLUMNS;
        long long bestCursor = -1, bestFloor = -1;
        for (int r = 0; r < rounds; ++r) {
            long long t0 = cpuNs();
            long long s1 = cursorSum(cursor);
            long long t1 = cpuNs();
            long long s2 = floorSum();
            long long t2 = cpuNs();
            if (s1 != expected || s2 != expected) die("a sum differs from the values served");
            if (bestCursor < 0 || t1 - t0 < bestCursor) bestCursor = t1 - t0;
            if (bestFloor < 0 || t2 - t1 < bestFloor) bestFloor = t2 - t1;
        }
        // Memory: the result ends first, so that only the new one counts.
        cursor->cleanUpQuery();
        malloc_trim(0);
        const size_t before = heapInUse();
        runQuery(cursor);
        Variable* all = cursor->fetchall();
        if (all == nullptr || all->size != static_cast<unsigned long long>(g_rows)) {
            std::fprintf(stderr, "fetchall: %llu\n", all ? all->size : 0ull);
            die("fetchall did not return every row");
        }
        const size_t peak = heapInUse();
        delete all;
        const size_t retained = heapInUse();
        const double perRow = static_cast<double>(rowBuffers().wireBytes) / static_cast<double>(g_rows);
        const double cursorNs = static_cast<double>(bestCursor) / values;
        const double floorNs = static_cast<double>(bestFloor) / values;
        std::printf("rows %lld, %d integer columns, %zu buffers of about %zu bytes\n", g_rows, COLUMNS,
                    rowBuffers().bodies.size(), BUFFER_BYTES);
        std::printf("per value: cursor %.2f ns, floor %.2f ns, ratio %.2f (target 5)\n", cursorNs, floorNs,
                    cursorNs / floorNs);
        std::printf("per row: wire %.1f bytes; after fetchall: peak %.1f bytes (%.2f x wire), "
                    "retained once the array is freed %.1f bytes (%.2f x wire, target 2)\n",
                    perRow, static_cast<double>(peak - before) / static_cast<double>(g_rows),
                    static_cast<double>(peak - before) / static_cast<double>(g_rows) / perRow,
                    static_cast<double>(retained - before) / static_cast<double>(g_rows),
                    static_cast<double>(retained - before) / static_cast<double>(g_rows) / perRow);
        cursor->decrement_reference_count();
        connection->disconnect();
        connection->decrement_reference_count();
    } catch (CoreException const& e) {
        std::fprintf(stderr, "fetch_bench: %ls\n", e.wwhat().c_str());
        status = 1;
    }
    return status;
}
