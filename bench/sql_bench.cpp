// Round trip of a cached prepared query through karvo::Cursor: execute of a SELECT with two
// parameters (an integer and a text) whose reply holds one row of three columns (an
// integer, a text, a double), the row's values read, beside the limit: a plain TCP
// ping-pong client that sends the same "PQ" bytes and reads the same reply bytes. Both talk
// to one canned-reply responder (a child process started here) in the same run,
// interleaved round by round. The statement is prepared once before measuring ("PP"), so
// every measured execute is the cache hit and one "PQ".
//
//     sql_bench [--calls N] [--rounds R] [--warmup W]
//
// Prints the median and 99th percentile of the microseconds per call, the client's CPU
// time per call (this process only) and the ratio.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BufferReader.h"
#include "BufferWriter.h"
#include "Connection.h"
#include "Cursor.h"
#include "MessageHeader.h"
#include "OutStream.h"
#include "Responder.h"
#include "ResultSetRow.h"
#include "Variable.h"

using namespace karvo;

namespace {

constexpr int REPLY_LAST_ROWS = 100; // the rows reply holding the last rows of the result
const std::wstring SQL = L"SELECT id, name, score FROM bench WHERE id = ? AND kind = ?";

void column(ListWriter& w, std::wstring const& name, long long type, long long precision) {
    w.set(name);
    w.set(type);
    w.set(precision);
    w.set(0LL); // scale
    w.set(1LL); // nullable
    for (int i = 0; i < 4; ++i) w.set(std::wstring());
    w.set(std::wstring(12, L'\0')); // the column flags
}

// The prepare reply: three columns, two parameters (INTEGER, VARCHAR), cacheable.
bench::Bytes prepareReply() {
    return bench::message(0, bench::listBody([](ListWriter& w) {
                              w.set(3LL);
                              column(w, L"id", SQLTYPE_INTEGER, 10);
                              column(w, L"name", 12, 40);
                              column(w, L"score", SQLTYPE_DOUBLE, 15);
                              w.set(2LL);
                              for (long long type : {static_cast<long long>(SQLTYPE_INTEGER), 12LL}) {
                                  w.set(type);
                                  w.set(10LL);
                                  w.set(0LL);
                                  w.set(1LL);
                              }
                              w.set(1LL); // the statement may be cached
                          }));
}

// The rows reply: the last (and only) buffer, one row.
bench::Bytes rowsReply() {
    return bench::message(REPLY_LAST_ROWS, bench::listBody([](ListWriter& w) {
                              w.set(42LL);
                              w.set(std::wstring(L"benchmark-row"));
                              w.set(2.5);
                          }));
}

Variable* arguments() {
    Variable* parameters = Variable::new_array(2);
    parameters->set_array_item(0, Variable::new_integer(42));
    parameters->set_array_item(1, Variable::new_string(L"a"));
    Variable* args = Variable::new_array(2);
    args->set_array_item(0, Variable::new_string(SQL));
    args->set_array_item(1, parameters);
    return args;
}

// One execute and the values of its one row; the values' count (3 when all went well).
unsigned long long executeAndRead(Cursor* cursor, Variable const* args) {
    delete cursor->execute(args);
    ResultSetRow* index = cursor->get_rsRow();
    BufferReader* buffer = cursor->m_currentBuffer;
    if (index == nullptr || buffer == nullptr) return 0;
    ListItem* item = buffer->getListItem();
    if (!index->indexRow(buffer->getDataBuffer(), item->size, item)) return 0;
    ResultSetRow::DataRow* row = index->currentRow;
    std::unique_ptr<Variable> values(row->getValues());
    row->decrement_reference_count();
    return values != nullptr ? values->size : 0;
}

} // namespace

int main(int argc, char** argv) {
    bench::Options options;
    if (!options.read(argc, argv, "sql_bench")) return 2;

    bench::Responder responder([] {
        auto prepared = std::make_shared<bench::Bytes>(prepareReply());
        auto rows = std::make_shared<bench::Bytes>(rowsReply());
        auto other = std::make_shared<bench::Bytes>(bench::message(0, {}));
        return bench::ReplyFor([=](int type) -> bench::Bytes const* {
            if (type == messageTypeCode(SQL_PREPARE)) return prepared.get();
            if (type == messageTypeCode(SQL_PREPARED_QUERY_EXECUTE)) return rows.get();
            if (type == messageTypeCode(SQL_AUTOCOMMIT_ON) || type == messageTypeCode(SQL_AUTOCOMMIT_OFF))
                return nullptr;
            return other.get();
        });
    });

    int status = 0;
    try {
        Connection* connection = bench::connectTo(responder.port);
        auto* cursor = new Cursor(connection);
        std::unique_ptr<Variable> args(arguments());

        // The first execute prepares; the second is the cached "PQ" whose bytes the limit sends.
        executeAndRead(cursor, args.get());
        const unsigned long long columns = executeAndRead(cursor, args.get());
        // The writer stands rewound after the send; the bytes it sent are still in its buffer.
        unsigned char const* sent = cursor->m_out->getWriter()->getMessageBuffer();
        const size_t sentSize =
            MESSAGE_HEADER_SIZE + static_cast<size_t>(MessageHeader(const_cast<unsigned char*>(sent)).getLength());
        bench::Bytes request(sent, sent + sentSize);
        bench::PingPong limit(responder.port, request);
        limit.call();
        const bench::Bytes expected = rowsReply();
        if (columns != 3 || request.size() < 14 || request[12] != 'P' || request[13] != 'Q' ||
            limit.lastReplySize() != expected.size()) {
            std::fprintf(stderr, "sql_bench: the two clients do not exchange the same bytes\n");
            status = 1;
        }
        std::printf("both clients send the same %zu request bytes and read the same %zu reply bytes%s\n",
                    request.size(), limit.lastReplySize(), status == 0 ? "" : " (NOT: see above)");
        bench::compare(
            "cached prepared query, 2 parameters, 1 row of 3 columns", "(b) karvo::Cursor execute + row",
            options.rounds, options.calls, options.warmup, [&] { limit.call(); },
            [&] { executeAndRead(cursor, args.get()); });

        cursor->decrement_reference_count();
        connection->decrement_reference_count();
    } catch (std::exception const& e) {
        std::fprintf(stderr, "sql_bench: %s\n", e.what());
        status = 1;
    }
    return status;
}
