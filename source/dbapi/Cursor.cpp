#include "Cursor.h"

#include <memory>

#include "BufferReader.h"
#include "BufferWriter.h"
#include "Column.h"
#include "CoreException.h"
#include "InStream.h"
#include "MessageChannel.h"
#include "OutStream.h"
#include "ParameterCollection.h"
#include "ResultSetRow.h"

namespace karvo {

Cursor::Cursor(MessageChannel* connection) : m_connection(connection), m_in(nullptr), m_out(nullptr) {
    if (connection == nullptr || connection->isClosed()) throw CoreException(ERROR_LINK_CONNECTION_CLOSED);
    std::unique_ptr<InStream> in(new InStream(connection));
    m_out = new OutStream(connection);
    m_in = in.release();
}

Cursor::~Cursor() {
    // The connection must not keep pointing at a cursor that is gone.
    if (m_connection != nullptr && m_connection->outstandingCursor == this) m_connection->outstandingCursor = nullptr;
    for (BufferReader* r : m_replyBuffers)
        if (m_in == nullptr || r != m_in->getReader()) delete r;
    delete m_in;
    delete m_out;
    if (m_rsRow != nullptr) m_rsRow->decrement_reference_count();
    delete m_parameters;
    delete m_execParameters;
    delete[] m_parameterInfo;
    for (Column* column : m_columns) delete column;
}

bool Cursor::fetchToReadFirst() { return m_prefetch == PREFETCH_REQUESTED && get_rsRow() != nullptr; }

bool Cursor::rowCutPending() {
    ResultSetRow* row = get_rsRow();
    return row != nullptr && row->rowCut;
}

void Cursor::keepReplyBuffer(BufferReader* reader) {
    for (BufferReader* r : m_replyBuffers)
        if (r == reader) return;
    m_replyBuffers.push_back(reader);
}

ResultSetRow* Cursor::get_rsRow() {
    if (m_closed) throw CoreException(ERROR_LINK_CURSOR_CLOSED);
    return m_rsRow;
}

void Cursor::requestFetch(int sequenceNumber) {
    BufferWriter* writer = m_out->getWriter();
    bool procedure = m_mode == 2 || m_statementType == STATEMENT_PROC_DIRECT_QUERY ||
                     m_statementType == STATEMENT_PROC_QUERY;
    if (procedure && !m_fromResultSetObject) {
        writer->writeHeaderGateway(m_multipleResultSets ? SQL_MULTIPLE_RESULT_SETS_FETCH_DATA
                                                        : SQL_STORED_PROCEDURE_FETCH_DATA);
    } else if (m_resultSetObject != nullptr) {
        writer->writeHeaderGateway(SQL_GET_RESULT_SET_OBJECT);
        writer->set(m_resultSetObject);
        writer->set(1LL);
    } else {
        writer->writeHeaderGateway(SQL_FETCH_DATA);
    }
    writer->writeStatementID(m_statementId);
    // Sent before this cursor counts as the one with a fetch outstanding: the send first
    // reads another cursor's pending reply, and must not take this request for it.
    m_out->send(sequenceNumber);
    m_fetchSequence = sequenceNumber;
    m_prefetch = PREFETCH_REQUESTED;
    m_connection->outstandingCursor = this;
}

bool Cursor::readOOBFetch() {
    int code = m_in->readMessageSql(m_fetchSequence, m_statementId, READ_OUT_OF_BAND, 504, nullptr, this);
    if (code == 404) throw SQLException(404, std::wstring(L"Unable to fetch more data: query has been deleted."));
    m_lastError = code;
    if (code == 100) m_prefetch = PREFETCH_END_OF_DATA;
    BufferReader* reply = m_in->takeReader();
    auto& parked = m_connection->parkedReplies;
    if (parked.find(m_statementId) == parked.end()) parked[m_statementId] = reply;
    else delete reply;  // one stored already: it stays
    m_connection->outstandingCursor = nullptr;
    return code == 0;
}

} // namespace karvo
