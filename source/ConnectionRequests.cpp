// The request discipline of a connection and its own small requests: "GI", commit,
// rollback, auto-commit; statement ids; the statement caches.

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "BufferReader.h"
#include "BufferWriter.h"
#include "Column.h"
#include "Connection.h"
#include "CoreException.h"
#include "Cursor.h"
#include "Device.h"
#include "InStream.h"
#include "MessageTypes.h"
#include "OutStream.h"
#include "ParameterCollection.h"
#include "Variable.h"

namespace karvo {

// ---- cache entries ----

Connection::CachedSQL::CachedSQL(Cursor* cursor)
    : returnValueState(cursor->m_returnValueState), statementType(cursor->m_statementType), sql(cursor->m_sql) {
    // The entry owns this new collection and deletes it in its destructor, so the cursor keeps
    // ownership of its own.
    if (cursor->m_parameters != nullptr) parameters = new ParameterCollection(cursor->m_parameters, false);
    // The bytes are copied so that the entry does not lean on the cursor's buffer. The length must
    // be positive here, because a negative one cast to size_t would ask for a huge array.
    if (cursor->m_parameterInfo != nullptr && cursor->m_parameterInfoLength > 0) {
        encodedLength = cursor->m_parameterInfoLength;
        encodedStatement = new unsigned char[static_cast<size_t>(encodedLength)];
        std::memcpy(encodedStatement, cursor->m_parameterInfo, static_cast<size_t>(encodedLength));
    }
}

Connection::CachedSQL::~CachedSQL() {
    delete parameters;
    delete[] encodedStatement;
}

// The base part copies what both caches need; this part adds what a prepared statement needs. Two
// booleans of the cursor are packed into the bits of prepareFlags, and the columns are cloned
// because the destructor deletes them.
Connection::CachedPrepare::CachedPrepare(Cursor* cursor)
    : CachedSQL(cursor), statementId(cursor->m_statementId), multipleResultSets(cursor->m_multipleResultSets),
      feature(cursor->m_feature), featureArgument(cursor->m_featureArgument),
      prepareFlags(static_cast<unsigned char>((cursor->m_cacheable ? PREPARE_CACHEABLE : 0) |
                                              (cursor->m_noBatchRowResults ? PREPARE_NO_BATCH_ROW_RESULTS : 0))),
      columnNames(cursor->m_parameterNames), longColumns(cursor->m_hasLongColumns) {
    // The destructor does not run when a constructor throws, so the clones made so far are deleted
    // here before the exception goes on. The base part is destroyed by the language.
    try {
        // Reserving first means that push_back cannot fail between a clone and its storage, which
        // would lose the clone.
        columns.reserve(cursor->m_columns.size());
        for (Column* column : cursor->m_columns) columns.push_back(column->clone());
    } catch (...) {
        for (Column* column : columns) delete column;
        throw;
    }
}

Connection::CachedPrepare::~CachedPrepare() {
    for (Column* column : columns) delete column;
}

// The maps hold plain owning pointers, so each entry is deleted before clear() drops its pointer.
void Connection::clearCaches() {
    for (auto& entry : preParseCache) delete entry.second;
    preParseCache.clear();
    for (auto& entry : preparedCache) delete entry.second;
    preparedCache.clear();
}

// A full cache takes no new text and evicts nothing. A cursor with execution parameters is not
// cached, and a text already present keeps its first entry.
void Connection::addPreParseCache(std::wstring const& sql, Cursor* cursor) {
    if (preParseCache.size() >= PRE_PARSE_CACHE_LIMIT) return;
    if (cursor->m_execParameters != nullptr && !cursor->m_execParameters->isEmpty()) return;
    if (preParseCache.find(sql) != preParseCache.end()) return;
    std::unique_ptr<CachedSQL> entry(new CachedSQL(cursor));
    preParseCache.emplace(sql, entry.release());
}

void Connection::addCachedPrepare(Cursor* cursor) {
    // emplace does not replace an existing key, so without this test the released entry for a
    // repeated text would belong to nobody.
    if (preparedCache.find(cursor->m_sql) != preparedCache.end()) return;
    std::unique_ptr<CachedPrepare> entry(new CachedPrepare(cursor));
    preparedCache.emplace(cursor->m_sql, entry.release());
}

// ---- requests ----

int Connection::getNewSequenceNumber() {
    // 32-bit arithmetic that wraps as the server's does.
    sequenceNumber = static_cast<int>(static_cast<unsigned int>(sequenceNumber) + 2u);
    // The step of two keeps the parity of the starting value, even across the wrap: 2147483647 is
    // followed by -2147483647.
    return sequenceNumber;
}

int Connection::getStatementID() {
    // The sum is unsigned because signed overflow is undefined. The counter moves before it is
    // returned, so its starting value is not handed out first.
    statementIdCounter = static_cast<int>(static_cast<unsigned int>(statementIdCounter) + 1u);
    return statementIdCounter;
}

int Connection::send_and_receive_sql(OutStream*, InStream*) {
    // The lock covers both the send and the matching read, so another thread's request cannot come
    // between them. Callers such as commit() already hold it, which is why it has to be recursive.
    std::lock_guard<std::recursive_mutex> lock(requestLock);
    int sequence = getNewSequenceNumber();
    outStream->send(sequence);
    return inStream->readMessageSql(sequence, -1, READ_SQL, 0, nullptr, nullptr);
}

// Works on the streams it is given, not on the connection's own, but draws from the same sequence
// numbers and therefore takes the same lock.
int Connection::send_and_receive_sysio(OutStream* out, InStream* in, int allowedStatus) {
    std::lock_guard<std::recursive_mutex> lock(requestLock);
    int sequence = getNewSequenceNumber();
    out->send(sequence);
    return in->readMessageSysio(sequence, allowedStatus);
}

namespace {

// The server's text of a refused request: its first item when that is a text.
std::wstring replyText(BufferReader* reader, wchar_t const* what, int code) {
    try {
        // An exhausted reply is not read at all. It gets the built text instead, for example
        // "Commit refused by the server with code 5".
        if (!reader->isEnd()) return reader->getWideString();
    } catch (CoreException const&) {
        // Not a text: the code alone says what happened.
    }
    return std::wstring(what) + L" refused by the server with code " + std::to_wstring(code);
}

} // namespace

void Connection::commit() {
    if (isClosed()) throw CoreException(ERROR_LINK_CONNECTION_CLOSED);
    // Taken before the header is written, because the writer is shared by all requests of the
    // connection and a second thread would mix its bytes into this message.
    std::lock_guard<std::recursive_mutex> lock(requestLock);
    BufferWriter* writer = outStream->getWriter();
    writer->writeHeaderGateway(SQL_COMMIT);
    writer->writeStatementID(0);
    int code = send_and_receive_sql(outStream, inStream);
    // A commit the server did not carry out must not look like one that it did.
    if (code != 0) throw SQLException(code, replyText(inStream->getReader(), L"Commit", code));
}

void Connection::rollback() {
    if (isClosed()) throw CoreException(ERROR_LINK_CONNECTION_CLOSED);
    std::lock_guard<std::recursive_mutex> lock(requestLock);
    BufferWriter* writer = outStream->getWriter();
    writer->writeHeaderGateway(SQL_ROLLBACK);
    writer->writeStatementID(0);
    int code = send_and_receive_sql(outStream, inStream);
    // The refusal text is still in the reader, so it is fetched while the lock is held and before
    // another request can use the stream.
    if (code != 0) throw SQLException(code, replyText(inStream->getReader(), L"Rollback", code));
}

void Connection::setAutoCommit(Variable* value) {
    if (isClosed()) throw CoreException(ERROR_LINK_CONNECTION_CLOSED);
    if (value == nullptr || value->type != Variable::BOOL)
        throw CoreException(ERROR_ARG_BAD, L"Invalid autoCommit value, type must be BOOL");
    bool on = value->as_bool();
    std::lock_guard<std::recursive_mutex> lock(requestLock);
    // Compared under the lock. When the mode is already as asked, nothing is sent and no sequence
    // number is used up.
    if (on == parameters.autoCommit) return;
    BufferWriter* writer = outStream->getWriter();
    writer->writeMessageType(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF);
    writer->writeStatementID(0);
    // No reply is read for this message. The stored mode changes only after the send returns, so a
    // send that throws leaves the old one.
    outStream->send(getNewSequenceNumber());
    parameters.autoCommit = on;
}

// The fields have no names in the reply, so their order here must match the order in which they
// arrive. The isolation level is returned for the caller to store.
int Connection::readServerFacts(bool login) {
    BufferReader* reader = inStream->getReader();
    information.parseServerVersion(reader->getWideString());
    information.delimitedIdentifiers = static_cast<int>(reader->getInt());
    // A login reply has one more integer at this place. It is read and dropped so that the fields
    // behind it line up.
    if (login) reader->getInt();
    int isolation = static_cast<int>(reader->getInt());
    information.jobNumber = reader->getWideString();
    jobNumberValue = jobNumberOf(information.jobNumber);
    reader->getAsciiString();
    information.serverFeatureOptions = static_cast<int>(reader->getInt());
    return isolation;
}

int Connection::jobNumberOf(std::wstring const& text) {
    try {
        // stoll stops at the first character that is no digit, so "123abc" gives 123. Text without
        // a leading number makes it throw, and 0 results, as it does for "3000000000", which does
        // not fit an int.
        long long n = std::stoll(text, nullptr, 10);
        return n < INT32_MIN || n > INT32_MAX ? 0 : static_cast<int>(n);
    } catch (std::exception const&) {
        return 0;
    }
}

void Connection::check_xdbc_initialization() {
    if (isClosed()) throw CoreException(ERROR_LINK_CONNECTION_CLOSED);
    std::lock_guard<std::recursive_mutex> lock(requestLock);
    // Tested under the lock, so of two threads arriving together one sends the message and the
    // other finds it done.
    if (xdbcInitialized) return;
    BufferWriter* writer = outStream->getWriter();
    writer->writeMessageType(MESSAGE_GATEWAYINIT);
    writer->writeStatementID(0);
    // Auto-commit travels as 1 for on and 2 for off, not as 1 and 0.
    writer->set(static_cast<long long>(parameters.autoCommit ? 1 : 2));
    writer->set(static_cast<long long>(parameters.isolationLevel));
    writer->set(static_cast<long long>(parameters.featureOptions));
    int sequence = getNewSequenceNumber();
    outStream->send(sequence);
    int refused = readGatewayReply(sequence);
    if (refused != 0) throw CoreException(ERROR_COMM_INVALID_MESSAGE, replyText(inStream->getReader(), L"GI", refused));
    // The level the server reports replaces the one that was requested.
    parameters.isolationLevel = readServerFacts(false);
    if (device != nullptr) device->setTimeout(-1);
    // Set last: if any step above throws, the flag stays false and the next call starts the
    // exchange again.
    xdbcInitialized = true;
}

std::wstring Connection::toString() const {
    // Goes by the parameters alone and does not ask whether the link is open. A host without a
    // port counts as not connected.
    if (parameters.host.empty() || parameters.port == 0) return L"Not connected yet.";
    return L"Connection {\n\thost: " + parameters.host + L",\n\tport: " + std::to_wstring(parameters.port) +
           L",\n\tns: " + parameters.namespaceName + L",\n\ttimeout: " + std::to_wstring(parameters.timeout) +
           L",\n\tlogfile: " + parameters.logFile + L"}\n";
}

} // namespace karvo
