// The cursor object: construction, the three clean-up levels, small accessors, and the
// pending-fetch hand-off with the message streams.

#include "Cursor.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>

#include "BufferReader.h"
#include "BufferWriter.h"
#include "Column.h"
#include "Connection.h"
#include "CoreException.h"
#include "InStream.h"
#include "ListReader.h"
#include "LogFileStream.h"
#include "OutStream.h"
#include "ParameterCollection.h"
#include "Parser.h"
#include "Variable.h"

namespace karvo {

Cursor::Cursor(Connection* connection) {
    if (connection == nullptr || connection->isClosed()) throw CoreException(ERROR_LINK_CONNECTION_CLOSED);
    std::unique_ptr<InStream> in(new InStream(connection));
    std::unique_ptr<OutStream> out(new OutStream(connection));
    connection->increment_reference_count();
    m_connection = connection;
    m_in = in.release();
    m_out = out.release();
}

Cursor::~Cursor() {
    std::wstring failure;
    try {
        close();
        return;
    } catch (CoreException const& e) {
        failure = e.wwhat();
    } catch (std::exception const& e) {
        failure = widenBytes(e.what());
    } catch (...) {
        failure = L"unknown failure";
    }
    // The close failed on its way (a broken connection; a reply it could not read has ended
    // the connection already): the failure goes to the trace, and what is left is freed.
    try {
        if (m_connection != nullptr) {
            LogFileStream* log = m_connection->getLogStream();
            if (log != nullptr && log->isOpen()) log->log(failure.c_str(), L"Cursor closed after a failure: ");
        }
    } catch (...) {
    }
    m_prefetch = PREFETCH_NONE;
    m_streamsOpen = false;
    try {
        releaseAll();
    } catch (...) {
    }
}

// ---- clean-up ----

void Cursor::deleteStatement() {
    delete m_parser;
    m_parser = nullptr;
    delete m_parameters;
    m_parameters = nullptr;
    delete m_execParameters;
    m_execParameters = nullptr;
    delete[] m_parameterInfo;
    m_parameterInfo = nullptr;
    m_parameterInfoLength = 0;
}

void Cursor::deleteColumns() {
    for (Column* column : m_columns) delete column;
    m_columns.clear();
    for (Column* column : m_spareColumns) delete column;
    m_spareColumns.clear();
}

void Cursor::setColumnsAside() {
    for (Column* column : m_spareColumns) delete column;
    m_spareColumns.clear();
    m_spareColumns.swap(m_columns);
}

void Cursor::deleteResultSetObject() {
    delete m_resultSetObject;
    m_resultSetObject = nullptr;
}

void Cursor::keepResultSetObject(Variable const* value) {
    Variable* copy = value != nullptr ? value->make_clone_COPY() : nullptr;
    deleteResultSetObject();
    m_resultSetObject = copy;
}

void Cursor::releaseKeptRows() {
    // Kept rows are positions only: nothing of them outlives the buffers they point into.
    std::vector<KeptRow>().swap(m_keptRows);
    m_lastRowNumber = 0;
}

void Cursor::deleteReplyBuffers() {
    std::vector<BufferReader*> buffers;
    buffers.swap(m_replyBuffers);
    std::sort(buffers.begin(), buffers.end());
    buffers.erase(std::unique(buffers.begin(), buffers.end()), buffers.end());
    for (BufferReader* buffer : buffers) {
        // The input stream may still read from a reply buffer: it gets one of its own first.
        if (m_in != nullptr && m_in->getReader() == buffer) m_in->takeReader();
        // One buffer of ordinary size is kept for the next result's reply to be read into:
        // a new one per execution costs more than a small exchange itself.
        if (m_spareBuffer == nullptr && buffer != nullptr && buffer->getBufferSize() <= SPARE_BUFFER_LIMIT) {
            m_spareBuffer = buffer;
            continue;
        }
        delete buffer;
    }
    m_currentBuffer = nullptr;
    m_bufferIndex = -1;
}

void Cursor::dropResult() {
    // Rows end before the bodies they point into are freed.
    if (m_rsRow != nullptr) m_rsRow->endResult();
    releaseKeptRows();
    if (m_rsRow != nullptr) {
        // Rows hand their reference back as they go; with none left the index serves the
        // next result (no row can be made of it but by this cursor).
        if (m_spareRsRow == nullptr && !m_rsRow->fastSelect && m_rsRow->get_reference_count() == 1)
            m_spareRsRow = m_rsRow;
        else m_rsRow->decrement_reference_count();
        m_rsRow = nullptr;
    }
    deleteReplyBuffers();
}

void Cursor::endResult() {
    dropResult();
    closedResult();
}

void Cursor::drainFetch() {
    if (m_prefetch == PREFETCH_REQUESTED) {
        if (m_connection == nullptr || m_connection->isClosed()) {
            // Nothing will come on a closed connection.
            m_prefetch = PREFETCH_NONE;
        } else {
            std::lock_guard<std::recursive_mutex> lock(m_connection->requestLock);
            // The reply goes into a reader of its own, never over rows the cursor still keeps.
            if (std::find(m_replyBuffers.begin(), m_replyBuffers.end(), m_in->getReader()) != m_replyBuffers.end())
                m_in->swapReader(nullptr);
            try {
                int code = m_in->readMessageSql(m_fetchSequence, -1, READ_OUT_OF_BAND, 504, nullptr, this);
                if (code == 100) m_prefetch = PREFETCH_END_OF_DATA;
            } catch (...) {
                // The reply was not read (a transport failure has closed the connection; a
                // failure while serving a server request meanwhile leaves it owed): nothing can
                // read it in step any more, so the connection ends before the failure goes on.
                m_prefetch = PREFETCH_NONE;
                if (m_connection->outstandingCursor == this) m_connection->outstandingCursor = nullptr;
                if (!m_connection->isClosed()) m_connection->close();
                throw;
            }
        }
    }
    if (m_connection != nullptr && m_connection->outstandingCursor == this) m_connection->outstandingCursor = nullptr;
}

void Cursor::close() {
    if (m_closed) return;
    deleteStatement();
    drainFetch();
    if (m_hasLongColumns && m_streamsOpen) {
        // The streams of a closed connection are gone with it.
        if (m_connection != nullptr && !m_connection->isClosed()) closeAllStreams();
        m_streamsOpen = false;
    }
    releaseAll();
}

void Cursor::resetStatement() {
    delete m_procedureOutput;
    m_procedureOutput = nullptr;
    m_userValues.clear();
    m_dictionaries.clear();
    m_parameterNames.clear();
    m_batchRowResults.clear();
    m_batchRowErrors.clear();
    m_currentDictionary = nullptr;
    deleteResultSetObject();
    // A reply read ahead for the old statement would otherwise wait under its id for whatever
    // uses that id next.
    closedResult();
    m_sql.clear();
    m_preparseKey.clear();
    m_mode = m_statementType = m_statementId = m_lastError = m_batchRows = m_returnValueState = 0;
    m_feature = m_featureArgument = 0;
    m_bufferIndex = -1;
    m_batch = m_cacheable = m_multipleResultSets = m_noMoreResults = m_parameterListMismatch = false;
    m_fromResultSetObject = false;
    setEndOfData(false);
}

void Cursor::releaseAll() {
    deleteStatement();
    endResult();
    delete m_spareBuffer;
    m_spareBuffer = nullptr;
    if (m_spareRsRow != nullptr) m_spareRsRow->decrement_reference_count();
    m_spareRsRow = nullptr;
    if (m_connection != nullptr && m_connection->outstandingCursor == this) m_connection->outstandingCursor = nullptr;
    deleteColumns();
    resetStatement();
    delete m_in;
    m_in = nullptr;
    delete m_out;
    m_out = nullptr;
    m_rowcount = -1;
    m_rowNumber = m_lastRowNumber = m_scrollPosition = 0;
    m_scrolled = false;
    m_hasLongColumns = m_namedParamstyle = false;
    m_closed = true;
    // Last: the connection may go with this reference.
    Connection* connection = m_connection;
    m_connection = nullptr;
    if (connection != nullptr) connection->decrement_reference_count();
}

void Cursor::cleanUp() {
    deleteStatement();
    if (m_hasLongColumns && m_streamsOpen) {
        closeAllStreams();
        m_streamsOpen = false;
    }
    m_currentBuffer = nullptr;
    // The input stream no longer reads into a reply buffer (the buffer stays the cursor's).
    if (m_in != nullptr && !m_replyBuffers.empty() && m_in->getReader() == m_replyBuffers.back()) m_in->swapReader(nullptr);
    resetStatement();
}

void Cursor::cleanUpQuery() {
    endResult();
    setColumnsAside();
    deleteResultSetObject();
    drainFetch();
    m_rowcount = -1;
    m_rowNumber = m_lastRowNumber = m_scrollPosition = 0;
    m_scrolled = false;
}

void Cursor::closeAllStreams() {
    if (m_connection == nullptr || m_out == nullptr) throw CoreException(ERROR_LINK_CONNECTION_CLOSED);
    std::lock_guard<std::recursive_mutex> lock(m_connection->requestLock);
    BufferWriter* writer = m_out->getWriter();
    writer->writeHeaderGateway(SQL_CLOSE_STREAM);
    writer->set(0LL);
    writer->writeStatementID(m_statementId);
    m_out->send(m_connection->getNewSequenceNumber());
}

// ---- accessors ----

void Cursor::throwIfClosed() {
    if (m_closed) throw CoreException(ERROR_LINK_CURSOR_CLOSED);
    if (m_connection == nullptr || m_connection->isClosed()) throw CoreException(ERROR_LINK_CONNECTION_CLOSED);
}

Variable* Cursor::isClosed() { return Variable::new_bool(m_closed); }

Variable* Cursor::get_rowcount() { return Variable::new_integer(m_closed ? -1LL : m_rowcount); }

Variable* Cursor::getQueryTimeout() { return Variable::new_integer(m_queryTimeout); }

void Cursor::setQueryTimeout(Variable const* value) {
    if (value == nullptr) throw CoreException(ERROR_INTERNAL, L"null pointer exception");
    // Only a number is a time-out: the value word of any other type is no count of seconds.
    if (value->type != Variable::INTEGER && value->type != Variable::BOOL)
        throw CoreException(ERROR_ARG_BAD, L"queryTimeout must be an integer value.");
    if (value->value.integer < 0) throw CoreException(ERROR_ARG_BAD, L"queryTimeout cannot be a negative value.");
    m_queryTimeout = value->value.integer;
}

ResultSetRow* Cursor::get_rsRow() {
    if (m_closed) throw CoreException(ERROR_LINK_CURSOR_CLOSED);
    return m_rsRow;
}

void Cursor::setNamedParamstyle(Variable const* value) {
    if (value == nullptr) throw CoreException(ERROR_INTERNAL, L"null pointer exception");
    if (value->type == Variable::BOOL) m_namedParamstyle = value->as_bool();
}

// ---- the pending-fetch hand-off ----

bool Cursor::fetchToReadFirst() { return m_prefetch == PREFETCH_REQUESTED && !m_closed && m_rsRow != nullptr; }

bool Cursor::rowCutPending() { return !m_closed && m_rsRow != nullptr && m_rsRow->rowCut; }

void Cursor::keepReplyBuffer(BufferReader* reader) {
    for (BufferReader* r : m_replyBuffers)
        if (r == reader) return;
    m_replyBuffers.push_back(reader);
}

void Cursor::requestFetch(int sequenceNumber) {
    BufferWriter* writer = m_out->getWriter();
    if (procedureRows()) {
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
    m_fetchStatementId = m_statementId;
    m_prefetch = PREFETCH_REQUESTED;
    m_connection->outstandingCursor = this;
}

bool Cursor::readOOBFetch() {
    freshReader();
    int code = m_in->readMessageSql(m_fetchSequence, m_fetchStatementId, READ_OUT_OF_BAND, 504, nullptr, this);
    m_connection->outstandingCursor = nullptr;
    // The reply keeps its code in its header: the owner judges it when it steps to it.
    std::unique_ptr<BufferReader> reply(m_in->takeReader());
    if (code == REPLY_NO_MORE_DATA) m_prefetch = PREFETCH_END_OF_DATA;
    // A result that has ended takes no more buffers: the reply goes.
    if (m_closed || m_rsRow == nullptr) return code == REPLY_OK;
    m_connection->parkReply(m_fetchStatementId, reply.release());
    return code == REPLY_OK;
}

} // namespace karvo
