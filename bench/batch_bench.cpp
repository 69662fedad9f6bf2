// executemany of 100,000 rows of 7 columns (integers, doubles, texts, a date) through
// karvo::Cursor against a canned-reply responder (a thread of this process answering the
// handshake, login, prepare and the batch), beside the floor: a plain karvo::ListWriter loop
// that encodes the same values, as the server receives them, in the same run.
//
//     batch_bench [--rows N] [--rounds R]
//
// Prints the client time per row of both, their ratio (target: at most 3), the number of
// batch requests sent (target: one per batch) and the encoded bytes per row beside the sum
// of the values' item bytes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Responder.h"
#include "Connection.h"
#include "Cursor.h"
#include "ListWriter.h"
#include "MessageHeader.h"
#include "MessageTypes.h"
#include "Variable.h"

using namespace karvo;

namespace {

// Times one client thread against an in-process responder and prints medians per row. main binds a
// loopback port, starts a thread that accepts a single connection and answers it in serve, then
// runs executemany and the floor loop in turn, rounds + 1 times. The two threads share Counts,
// which serve fills and main reads for the last lines of the table. The listener must be bound and
// the thread started before connect, since the client waits for replies that come from this same
// process.
constexpr int COLUMNS = 7;

// A canned reply carrying the request's sequence number and statement id.
bench::Bytes answer(bench::Bytes bytes, int sequence, int statement) {
    // bytes is a by-value copy, so stamping the header here leaves a reply that serve reuses, such
    // as prepareReply, unchanged.
    MessageHeader header(bytes.data());
    header.setCount(sequence);
    header.setStatementID(statement);
    return bytes;
}

// Written by the responder thread and read by main while that thread may still be running, hence
// the atomics.
struct Counts {
    std::atomic<long long> batches{0};
    std::atomic<long long> batchBytes{0};
};

// Loops because recv may return part of what was asked for. With n == 0 it returns true without
// touching the socket, which is how a request with an empty body passes; a close or an error part
// way gives false.
bool readFully(int fd, unsigned char* p, size_t n) {
    while (n > 0) {
        ssize_t got = ::recv(fd, p, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE that
// would end the whole benchmark. A failure is not reported to the caller.
void sendFully(int fd, std::vector<unsigned char> const& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t sent = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        at += static_cast<size_t>(sent);
    }
}

// Handshake, login, "PP" (seven parameters: two integers, two doubles, two texts, a date;
// flags 5: cacheable, no per-row batch results) and "PU" (no failed row).
void serve(int fd, Counts& counts) {
    // The body is the column count, four values per column and the closing flags: 1 + 7 * 4 + 1 =
    // 30 list items. The types follow the order in which main fills a row, so a changed column
    // must be changed in both places.
    const bench::Bytes prepareReply = bench::message(0, bench::listBody([](ListWriter& w) {
        const long long types[COLUMNS] = {4, 4, 8, 8, 12, 12, 1091};
        w.set(static_cast<long long>(COLUMNS));
        for (long long t : types) {
            w.set(t);
            w.set(t == 12 ? 50LL : 10LL);
            w.set(0LL);
            w.set(1LL);
        }
        w.set(5LL);
    }));
    const bench::Bytes batchReply = bench::message(0, bench::listBody([](ListWriter& w) { w.set(0LL); }));
    std::vector<unsigned char> body;
    unsigned char head[MESSAGE_HEADER_SIZE];
    while (readFully(fd, head, MESSAGE_HEADER_SIZE)) {
        MessageHeader request(head);
        body.resize(static_cast<size_t>(request.getLength()));
        // The body is read for every request type, even where its content is ignored; otherwise
        // the next header would be read from the middle of this body.
        if (!readFully(fd, body.data(), body.size())) break;
        // The mask clears the top bit of the statement id before it is echoed, so 0x80000005 comes
        // back as 5.
        const int type = request.getMessageType(), sequence = request.getCount(), id = request.getRaw4ByteInt(8) & 0x7FFFFFFF;
        if (type == messageTypeCode(MESSAGE_DISCONNECT)) break;
        if (type == messageTypeCode(MESSAGE_HANDSHAKE)) {
            sendFully(fd, answer(bench::handshakeReply(), sequence, 0));
        } else if (type == messageTypeCode(MESSAGE_CONNECT)) {
            sendFully(fd, answer(bench::loginReply(), sequence, 0));
        } else if (type == messageTypeCode(SQL_PREPARE)) {
            sendFully(fd, answer(prepareReply, sequence, id));
        } else if (type == messageTypeCode(SQL_PREPARED_UPDATE_EXECUTE)) {
            // Counted before the reply goes out, so a batch is already in the totals when
            // executemany has received its answer.
            ++counts.batches;
            // Body bytes only, without the message header, which makes the figure comparable with
            // the list writer's offset in main.
            counts.batchBytes += static_cast<long long>(body.size());
            sendFully(fd, answer(batchReply, sequence, id));
        } else {
            sendFully(fd, answer(bench::message(0, {}), sequence, id));
        }
    }
    ::close(fd);
}

// CPU time of the calling thread alone: the responder's work in this process and the time spent
// waiting for replies stay out of the result.
long long cpuNs() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

std::wstring label(int i) { return L"row label " + std::to_wstring(i); }

} // namespace

int main(int argc, char** argv) {
    // Text that is not a number parses as 0 and so ends in the usage message below; a trailing
    // --rows without a value keeps the default.
    const int rows = bench::argument(argc, argv, "--rows", 100000);
    const int rounds = bench::argument(argc, argv, "--rounds", 5);
    if (rows < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: batch_bench [--rows N] [--rounds R]\n");
        return 2;
    }
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) bench::die("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // sin_port is still zero, so bind picks a free port and getsockname writes it back into
    // address for the connect below.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        bench::die("listen");
    Counts counts;
    std::thread responder([&] {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd >= 0) serve(fd, counts);
    });

    // A wrong result or an exception sets this to 1 and lets the run go on to the shutdown and
    // join at the end.
    int status = 0;
    try {
        // The caller's rows, built once (the binding's work, not measured).
        std::unique_ptr<Variable> all(Variable::new_array(static_cast<unsigned long>(rows)));
        for (int i = 0; i < rows; ++i) {
            Variable* row = Variable::new_array(COLUMNS);
            row->set_array_item(0, Variable::new_integer(i));
            // The LL keeps the product in 64 bits: at i = 99999 it is 99,999,000,000, beyond a
            // 32-bit int.
            row->set_array_item(1, Variable::new_integer(1000000LL * i));
            row->set_array_item(2, Variable::new_double(i * 0.5));
            row->set_array_item(3, Variable::new_double(3.25 + i));
            row->set_array_item(4, Variable::new_string(label(i)));
            row->set_array_item(5, Variable::new_string(L"constant text"));
            row->set_array_item(6, Variable::new_string(L"2024-03-15"));
            all->set_array_item(static_cast<unsigned long>(i), row);
        }
        std::unique_ptr<Variable> args(Variable::new_array(2));
        args->set_array_item(0, Variable::new_string(L"INSERT INTO bench VALUES (?, ?, ?, ?, ?, ?, ?)"));
        // release() ends the unique_ptr's ownership, as the rows now hang off args; otherwise two
        // owners would delete them.
        args->set_array_item(1, all.release());

        Connection* connection = Connection::createConnection();
        connection->connect(L"127.0.0.1", ntohs(address.sin_port), L"USER", L"_SYSTEM", L"SYS", 30, false, L"", nullptr,
                            true, 0, L"");
        Cursor* cursor = new Cursor(connection);
        // Built ahead so that the floor loop times the encoding and not the building of strings.
        std::vector<std::wstring> labels;
        for (int i = 0; i < rows; ++i) labels.push_back(label(i));
        const std::wstring constant = L"constant text";
        std::vector<double> client, floor;
        long long floorBytes = 0;
        // Runs from 0 to rounds inclusive: with 5 rounds there are 6 executions, of which the
        // first is not timed.
        for (int r = 0; r <= rounds; ++r) {
            long long t0 = cpuNs();
            std::unique_ptr<Variable> result(cursor->executemany(args.get()));
            long long t1 = cpuNs();
            if (result == nullptr || result->size != static_cast<unsigned long long>(rows)) {
                std::fprintf(stderr, "batch_bench: unexpected result\n");
                status = 1;
            }
            // The floor: the same values (the date as its day number) through a list writer.
            ListWriter w(LOCALE_UNICODE, false);
            long long t2 = cpuNs();
            for (int i = 0; i < rows; ++i) {
                w.set(static_cast<long long>(i));
                w.set(1000000LL * i);
                w.set(i * 0.5);
                w.set(3.25 + i);
                w.set(labels[static_cast<size_t>(i)]);
                w.set(constant);
                // 2024-03-15 counted in days from 1970-01-01: 19723 for 2024-01-01 plus 31 + 29 +
                // 14.
                w.set(19797LL);
            }
            long long t3 = cpuNs();
            // The writer is new in each round, so this is the size of one batch and not a running
            // total.
            floorBytes = w.getOffset();
            if (r == 0) continue;  // warm-up round
            client.push_back(static_cast<double>(t1 - t0) / rows);
            floor.push_back(static_cast<double>(t3 - t2) / rows);
        }
        const long long batches = counts.batches.load();
        const long long bytes = counts.batchBytes.load();
        cursor->decrement_reference_count();
        connection->decrement_reference_count();
        std::sort(client.begin(), client.end());
        std::sort(floor.begin(), floor.end());
        // The middle element of the sorted times, index 2 of 5; for an even count it is the upper
        // of the two middle ones. rounds >= 1 guarantees an element.
        const double c = client[client.size() / 2], f = floor[floor.size() / 2];
        std::printf("executemany of %d rows x %d columns, %d rounds (medians, client thread CPU time)\n", rows, COLUMNS,
                    rounds);
        std::printf("%-44s %10.1f ns/row\n", "(a) karvo::ListWriter loop (floor)", f);
        std::printf("%-44s %10.1f ns/row\n", "(b) karvo::Cursor::executemany", c);
        std::printf("%-44s %10.2f (target <= 3)\n", "ratio (b)/(a)", c / f);
        // The responder also counted the warm-up batch, hence rounds + 1: 6 requests over 6
        // executions give 1.
        std::printf("%-44s %10.2f (target 1)\n", "batch requests per executemany", static_cast<double>(batches) / (rounds + 1));
        std::printf("%-44s %10.1f bytes/row (values' items: %.1f)\n", "encoded batch body",
                    static_cast<double>(bytes) / (rounds + 1) / rows, static_cast<double>(floorBytes) / rows);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "batch_bench: failed\n");
        status = 1;
    }
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    // The thread uses counts and listener by reference, so it must end before main returns. If no
    // client ever connected, the shutdown above is what wakes it from accept.
    responder.join();
    return status;
}
