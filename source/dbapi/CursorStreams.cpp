// Long values as streams: a long parameter value uploaded in chunks ("SB", "SM") before its
// execute message leaves, and a stream named in a row or an output value read back ("SS" for
// its size, then "JS" for its bytes).

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BufferReader.h"
#include "BufferWriter.h"
#include "Connection.h"
#include "CoreException.h"
#include "Cursor.h"
#include "CursorSupport.h"
#include "InStream.h"
#include "OutStream.h"
#include "Variable.h"

namespace karvo {

using namespace cursor_support;

namespace {

// The most elements (bytes, characters or UTF-16 units) a long value carries inline, and the
// most one upload chunk carries.
constexpr unsigned long long INLINE_STREAM_LIMIT = 100000;
constexpr unsigned long long STREAM_CHUNK_LIMIT = 10000000;

} // namespace

void Cursor::streamFailure(CoreException const& cause) {
    const std::wstring details = L"Error writing stream:" + cause.wwhat();
    if (auto const* sql = dynamic_cast<SQLException const*>(&cause))
        throw CausedBySQLException(ERROR_INTERNAL, details, sql->getSqlCode());
    throw CoreException(ERROR_INTERNAL, details);
}

Variable* Cursor::sendStream(long long sqlType, Variable* value, bool& madeNew) {
    if (value == nullptr) nullPointer();
    madeNew = false;
    // Numbers and other scalars (size 0), empty values and texts or bytes up to the limit go
    // inline: an empty value is never an upload of nothing (which would give no handle, and
    // NULL where '' was meant).
    if (value->size <= INLINE_STREAM_LIMIT) return value;

    std::unique_ptr<Variable> handle;
    std::unique_lock<std::recursive_mutex> lock(m_connection->requestLock, std::defer_lock);
    try {
        // The upload's own id; the statement keeps its id for its execution and fetches.
        m_streamStatementId = m_connection->getStatementID();
        OutStream* out = m_connection->outStream;
        InStream* in = m_connection->inStream;
        if (out == nullptr || in == nullptr) throw CoreException(ERROR_LINK_CONNECTION_CLOSED);
        unsigned long long remaining = value->size;
        unsigned long offset = 0;
        do {
            const unsigned long chunk = static_cast<unsigned long>(std::min(remaining, STREAM_CHUNK_LIMIT));
            lock.lock();
            BufferWriter* writer = out->getWriter();
            writer->writeHeaderGateway(sqlType == SQLTYPE_LONGVARCHAR ? SQL_STORE_CHARACTER_STREAM : SQL_STORE_BINARY_STREAM);
            writer->writeStatementID(m_streamStatementId);
            if (handle == nullptr) writer->set(0LL);
            else writer->set(handle.get());
            int consumed = 0;
            writer->writeStream(value, chunk, sqlType, offset, consumed);
            // A chunk that takes nothing would never end the upload.
            if (consumed <= 0) throw CoreException(ERROR_INTERNAL, L"stream chunk took no elements");
            const int sequence = m_connection->getNewSequenceNumber();
            out->send(sequence);
            const int code = in->readMessageSql(sequence, m_streamStatementId, READ_SQL, 0, nullptr, nullptr);
            m_lastError = code;
            if (isError(code)) throwServerError(code);
            BufferReader* reply = in->getReader();
            std::unique_ptr<Variable> next(reply->get());
            if (next == nullptr) throw CoreException(ERROR_INTERNAL, L"did not receive stream handle");
            if (next->type == Variable::CCHARS) {
                next.reset(Variable::new_bytes_COPY(next->as<unsigned char>(), static_cast<unsigned long>(next->size)));
            } else if (next->type != Variable::BYTES) {
                throw CoreException(ERROR_INTERNAL, L"unexpected type for stream handle");
            }
            handle = std::move(next);
            offset += static_cast<unsigned long>(consumed);
            remaining -= std::min<unsigned long long>(remaining, static_cast<unsigned long long>(consumed));
            lock.unlock();
        } while (remaining > 0);
    } catch (CoreException const& e) {
        if (lock.owns_lock()) lock.unlock();
        streamFailure(e);
    }
    madeNew = true;
    return handle.release();
}

Variable* Cursor::getStream(Variable* handle, bool binary) {
    if (handle == nullptr) nullPointer();
    if (handle->type == Variable::NONE) return Variable::new_none();
    m_streamsOpen = true;
    // The replies arrive through the cursor's input stream: afterwards the current buffer is
    // the one the fetch position names again.
    struct Restore {
        Cursor* c;
        ~Restore() {
            if (c->m_currentBuffer != nullptr && !c->m_replyBuffers.empty() && c->m_bufferIndex >= 0 &&
                static_cast<size_t>(c->m_bufferIndex) < c->m_replyBuffers.size())
                c->m_currentBuffer = c->m_replyBuffers[static_cast<size_t>(c->m_bufferIndex)];
        }
    } restore{this};

    std::lock_guard<std::recursive_mutex> lock(m_connection->requestLock);
    // The stream replies never go over rows the cursor still reads.
    if (std::find(m_replyBuffers.begin(), m_replyBuffers.end(), m_in->getReader()) != m_replyBuffers.end())
        m_in->swapReader(nullptr);

    BufferWriter* writer = m_out->getWriter();
    writer->writeHeaderGateway(SQL_GET_STREAM_SIZE);
    writer->writeStatementID(m_statementId);
    writer->set(handle);
    int sequence = m_connection->getNewSequenceNumber();
    m_out->send(sequence);
    int code = m_in->readMessageSql(sequence, m_statementId, READ_SQL, 0, nullptr, this);
    m_lastError = code;
    if (code == REPLY_NO_STREAM) return Variable::new_none();
    // An error reply carries no size: the server's error, never its text taken for one.
    if (isError(code)) throwServerError(code);
    const long long size = m_in->getReader()->getInt();
    if (size == -1) return Variable::new_none();
    if (size < -1) throw CoreException(ERROR_COMM_INVALID_MESSAGE, L"Invalid stream size " + std::to_wstring(size));

    const long long limit = m_connection->getMaximumStreamSize(binary);
    std::vector<unsigned char> bytes;
    long long offset = 0;
    long long chunk = limit < 0 ? size : std::min(size, limit);
    do {
        writer = m_out->getWriter();
        writer->writeHeaderGateway(SQL_READ_STREAM);
        writer->writeStatementID(m_statementId);
        writer->set(handle);
        writer->set(chunk);
        sequence = m_connection->getNewSequenceNumber();
        m_out->send(sequence);
        size_t length = 0;
        m_in->readMessageSql(sequence, m_statementId, READ_STREAM, 0, &length, this);
        BufferReader* reply = m_in->getReader();
        code = reply->getHeader().getError();
        m_lastError = code;
        if (isError(code)) throwServerError(code);
        const long long n = static_cast<long long>(length);
        if (binary && n != chunk)
            throw CoreException(ERROR_COMM_INVALID_MESSAGE, L"Binary stream length mismatch: Expected " +
                                                                std::to_wstring(chunk) + L", received " + std::to_wstring(n));
        if (!binary && n < chunk)
            throw CoreException(ERROR_COMM_INVALID_MESSAGE, L"Character stream length mismatch: Expected " +
                                                                std::to_wstring(chunk) + L" UTF-8 characters, received " +
                                                                std::to_wstring(n) + L" bytes");
        bytes.insert(bytes.end(), reply->getDataBuffer(), reply->getDataBuffer() + length);
        offset += chunk;
        chunk = limit < 0 ? 0 : std::min(size - offset, limit);
    } while (chunk > 0);

    if (binary) return Variable::new_bytes_COPY(bytes.data(), static_cast<unsigned long>(bytes.size()));
    return Variable::new_string(reinterpret_cast<char const*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
}

} // namespace karvo
