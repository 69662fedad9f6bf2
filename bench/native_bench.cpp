// Round trip of one native get (a global with one subscript) through karvo::VORN, beside
// the limit: a plain TCP ping-pong client that sends the same request bytes and reads the
// same reply bytes. Both talk to one canned-reply responder (a child process started here)
// in the same run, interleaved round by round, so that both see the same machine.
//
//     native_bench [--calls N] [--rounds R] [--warmup W]
//
// Prints the median and 99th percentile of the microseconds per call, the client's CPU
// time per call (this process only: the responder runs in its own) and the ratio.

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "BufferWriter.h"
#include "Connection.h"
#include "OutStream.h"
#include "Responder.h"
#include "VORN.h"
#include "Variable.h"

using namespace karvo;

namespace {

constexpr int SYSIO_STATUS = 0xCA00;
// What the canned reply of every native request holds: a 16-byte 8-bit text.
constexpr char VALUE[] = "benchmark-value!";

// The request of NATIVE_GET ^bench(1), written as karvo::VORN writes it.
bench::Bytes getRequest(Variable const* target, Variable const* subscript) {
    BufferWriter writer(LOCALE_UNICODE, false);
    writer.writeHeaderSysio(NATIVE_GET);
    writer.set(target);
    writer.set(1LL);
    writer.set(subscript);
    writer.writeDataLength();
    return bench::Bytes(writer.getMessageBuffer(), writer.getMessageBuffer() + writer.messageSize());
}

} // namespace

int main(int argc, char** argv) {
    bench::Options options;
    if (!options.read(argc, argv, "native_bench")) return 2;

    // Native requests get the value; the auto-commit switches get no reply; the rest an empty one.
    bench::Responder responder([] {
        auto native = std::make_shared<bench::Bytes>(
            bench::message(SYSIO_STATUS, bench::listBody([](ListWriter& w) { w.set(VALUE); })));
        auto other = std::make_shared<bench::Bytes>(bench::message(0, {}));
        return bench::ReplyFor([native, other](int type) -> bench::Bytes const* {
            if (type >= SYSIO_OP_BASE) return native.get();
            if (type == messageTypeCode(SQL_AUTOCOMMIT_ON) || type == messageTypeCode(SQL_AUTOCOMMIT_OFF))
                return nullptr;
            return other.get();
        });
    });

    int status = 0;
    try {
        std::unique_ptr<Variable> target(Variable::new_string(L"^bench"));
        std::unique_ptr<Variable> subscript(Variable::new_integer(1));
        bench::Bytes request = getRequest(target.get(), subscript.get());

        Connection* connection = Connection::createConnection();
        connection->connect(L"127.0.0.1", responder.port, L"USER", L"_SYSTEM", L"SYS", 10, false, L"", nullptr, true, 0,
                            L"");
        VORN* vorn = connection->createVorn();
        bench::PingPong limit(responder.port, request);

        auto nativeGet = [&] {
            delete vorn->execute(NATIVE_GET, MetaType_VARIANT, target.get(), nullptr, subscript.get(), nullptr);
        };

        // Both clients must put the same bytes on the wire and get the same bytes back.
        std::unique_ptr<Variable> first(
            vorn->execute(NATIVE_GET, MetaType_STRING, target.get(), nullptr, subscript.get(), nullptr));
        bench::Bytes sent(vorn->getOutStream()->getWriter()->getMessageBuffer(),
                          vorn->getOutStream()->getWriter()->getMessageBuffer() + request.size());
        limit.call();
        for (int i : {4, 5, 6, 7}) sent[i] = request[i]; // the sequence numbers differ
        if (sent != request || first == nullptr || first->toString() != L"benchmark-value!" ||
            limit.lastReplySize() != MESSAGE_HEADER_SIZE + std::strlen(VALUE) + 2) {
            std::fprintf(stderr, "native_bench: the two clients do not exchange the same bytes\n");
            status = 1;
        }
        std::printf("both clients send the same %zu request bytes and read the same %zu reply bytes%s\n",
                    request.size(), limit.lastReplySize(), status == 0 ? "" : " (NOT: see above)");
        bench::compare(
            "native get ^bench(1) round trip", "(b) karvo::VORN NATIVE_GET", options.rounds, options.calls,
            options.warmup, [&] { limit.call(); }, nativeGet);

        vorn->decrement_reference_count();
        connection->decrement_reference_count();
    } catch (std::exception const& e) {
        std::fprintf(stderr, "native_bench: %s\n", e.what());
        status = 1;
    }
    return status;
}
