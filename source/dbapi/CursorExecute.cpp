// Statement execution: execute and directExecute, the query and update roads, the four
// execute requests, the re-send of a statement the server no longer knows, and the set-up of
// a result whose rows the fetch operations read.

#include <memory>
#include <mutex>

#include "BufferReader.h"
#include "BufferWriter.h"
#include "Column.h"
#include "Connection.h"
#include "CoreException.h"
#include "Cursor.h"
#include "CursorSupport.h"
#include "InStream.h"
#include "OutStream.h"
#include "ParameterCollection.h"
#include "ParameterDictionary.h"
#include "Variable.h"

namespace karvo {

using namespace cursor_support;

namespace {

bool isDDL(int statementType) { return statementType == STATEMENT_DDL_ALTER || statementType == STATEMENT_DDL; }

bool goesAnyRoad(int statementType) {
    return statementType == STATEMENT_QUERY || statementType == STATEMENT_UPDATE || isDDL(statementType);
}

} // namespace

Variable* Cursor::execute(Variable const* args) { return run(args, 1); }

Variable* Cursor::directExecute(Variable const* args) { return run(args, 0); }

Variable* Cursor::run(Variable const* args, int mode) {
    throwIfClosed();
    cleanUp();
    m_userValues.clear();
    m_dictionaries.clear();
    ForgetCallerValues forget{this};

    if (args == nullptr || args->type != Variable::ARRAY || args->size == 0 || args->items()[0] == nullptr)
        nullPointer();
    const std::wstring sql = sqlText(args->items()[0]);
    if (args->size == 2) {
        if (args->items()[1] == nullptr) nullPointer();
        takeCallerParameters(args->items()[1]);
    }
    m_mode = mode;
    preparse(sql);
    if (procedureKind(m_statementType) || (m_execParameters != nullptr && !m_execParameters->isEmpty())) {
        runProcedure();
        return Variable::new_integer(m_rowcount);
    }
    // Both roads replace the previous result: after an update its rows and columns are gone.
    if (goesAnyRoad(m_statementType)) cleanUpQuery();
    // A name the dictionary lacks is refused before the prepare is sent.
    checkNamedValues(m_statementType != STATEMENT_QUERY);
    m_resends = 0;
    if (mode == 1) prepare();
    executeSwitcher();
    return Variable::new_integer(m_rowcount);
}

void Cursor::executeSwitcher() {
    if (m_closed) throw CoreException(ERROR_LINK_CURSOR_CLOSED);
    if (m_connection == nullptr || m_connection->isClosed()) throw CoreException(ERROR_LINK_CONNECTION_CLOSED);
    switch (m_statementType) {
    case STATEMENT_UPDATE:
    case STATEMENT_DDL_ALTER:
    case STATEMENT_DDL: executeUpdate(); break;
    case STATEMENT_QUERY: executeQuery(); break;
    default: break;  // set-option and USE statements: nothing more runs
    }
}

void Cursor::executeQuery() {
    setEndOfData(false);
    if (m_mode == 1 || m_mode == 2) {
        if (m_statementType != STATEMENT_QUERY && m_statementType != STATEMENT_PROC_DIRECT_QUERY &&
            m_statementType != STATEMENT_PROC_QUERY)
            throw CoreException(ERROR_SQL_STATEMENT, L"Not a query");
        if (m_execParameters != nullptr) bindExecParameters();
        validatePreparedParameters();
        if (m_mode == 2 || m_statementType == STATEMENT_PROC_QUERY) storedProcedureQuery();
        else preparedQueryExecute();
        return;
    }
    if (m_statementType != STATEMENT_QUERY && m_statementType != STATEMENT_CALL)
        throw CoreException(ERROR_SQL_STATEMENT, L"Not a query");
    if (m_execParameters != nullptr) {
        prepareStoredProcedure();
        bindExecParameters();
        if (procedureQueryKind(m_statementType)) storedProcedureQuery();
        else if (m_statementType == STATEMENT_PROC_DIRECT_UPDATE || m_statementType == STATEMENT_PROC_UPDATE)
            throw CoreException(ERROR_SQL_STATEMENT, L"Not a query");
        return;
    }
    validateParameters();
    if (m_statementType == STATEMENT_CALL) throw CoreException(ERROR_SQL_STATEMENT, L"executeQuery called with a non-query.");
    if (getCachedInfo()) preparedQueryExecute();
    else sendDirectQueryRequest();
}

void Cursor::executeUpdate() {
    if (m_mode == 1 || m_mode == 2) {
        if (m_statementType == STATEMENT_QUERY || m_statementType == STATEMENT_PROC_QUERY)
            throw CoreException(ERROR_SQL_STATEMENT, L"Not an update");
        if (m_execParameters != nullptr) bindExecParameters();
        validatePreparedParameters();
        if (m_mode == 2 || m_statementType == STATEMENT_PROC_UPDATE || m_statementType == STATEMENT_PROC_DIRECT_UPDATE) {
            storedProcedureUpdate();
            return;
        }
        preparedUpdateExecute();
    } else {
        if (m_statementType == STATEMENT_QUERY) throw CoreException(ERROR_SQL_STATEMENT, L"Not an update");
        if (m_execParameters != nullptr) {
            prepareStoredProcedure();
            bindExecParameters();
            if (procedureQueryKind(m_statementType)) throw CoreException(ERROR_SQL_STATEMENT, L"Not an update");
            if (m_statementType == STATEMENT_PROC_DIRECT_UPDATE || m_statementType == STATEMENT_PROC_UPDATE)
                storedProcedureUpdate();
            return;
        }
        validateParameters();
        if (m_statementType == STATEMENT_CALL) return;
        if (!isDDL(m_statementType) && getCachedInfo()) preparedUpdateExecute();
        else sendDirectUpdateRequest();
    }
    if (m_batchRows == 0) m_rowcount = m_in->getReader()->getInt();
}

// ---- the four exchanges ----

void Cursor::preparedQueryExecute() {
    std::lock_guard<std::recursive_mutex> lock(m_connection->requestLock);
    if (statementInUseElsewhere(m_statementId)) {
        // Fetches and replies read ahead go by statement id: while another cursor still reads
        // a result under this one, the statement runs under an id of its own.
        validateParameters();
        sendDirectQueryRequest();
        return;
    }
    BufferWriter* writer = m_out->getWriter();
    writer->writeHeaderGateway(SQL_PREPARED_QUERY_EXECUTE);
    writer->writeStatementID(m_statementId);
    writeParameters();
    writer->set(static_cast<long long>(m_queryTimeout));
    writer->set(0LL);
    const int sequence = m_connection->getNewSequenceNumber();
    m_out->send(sequence);
    // A rows read: with code 0 the next buffer is asked for at once, before this one is read.
    const int code = m_in->readMessageSql(sequence, m_statementId, READ_FETCH, 0, nullptr, this);
    m_lastError = code;
    if (code == REPLY_STATEMENT_NOT_FOUND) {
        query404();
        return;
    }
    if (code == REPLY_NO_MORE_DATA) setEndOfData(true);
    else if (code != REPLY_OK) throwServerError(code);
    setUpResult();
}

void Cursor::sendDirectQueryRequest() {
    std::lock_guard<std::recursive_mutex> lock(m_connection->requestLock);
    BufferWriter* writer = writeStatementText(SQL_DIRECT_QUERY);
    writeParameters();
    writer->set(static_cast<long long>(m_queryTimeout));
    writer->set(0LL);
    const int sequence = m_connection->getNewSequenceNumber();
    m_out->send(sequence);

    // Two replies under the one sequence number: the statement's metadata, then the rows.
    int code = m_in->readMessageSql(sequence, m_statementId, READ_SQL, 0, nullptr, this);
    m_lastError = code;
    if (isError(code)) throwServerError(code);
    BufferReader* reply = m_in->getReader();
    if (m_connection->isFastSelectOption()) checkStatementFeature(reply);
    columnInfo(reply);
    parameterInfo(reply);
    m_connection->addCachedPrepare(this);

    code = m_in->readMessageSql(sequence, m_statementId, READ_FETCH, 0, nullptr, this);
    m_lastError = code;
    if (code == REPLY_STATEMENT_NOT_FOUND) {
        // Sent again once; a server that forgets again gets no further try.
        if (m_resends == 0) {
            query404();
            return;
        }
        throwServerError(code);
    }
    if (isError(code)) throwServerError(code);
    if (code == REPLY_NO_MORE_DATA) setEndOfData(true);
    setUpResult();
}

int Cursor::exchangeUpdate(BufferWriter* writer) {
    writer->setNull();
    writer->set(0LL);
    writeUpdateParameters();
    const int sequence = m_connection->getNewSequenceNumber();
    m_out->send(sequence);
    m_lastError = m_in->readMessageSql(sequence, m_statementId, READ_SQL, 0, nullptr, this);
    return m_lastError;
}

void Cursor::preparedUpdateExecute() {
    std::lock_guard<std::recursive_mutex> lock(m_connection->requestLock);
    BufferWriter* writer = m_out->getWriter();
    writer->writeHeaderGateway(SQL_PREPARED_UPDATE_EXECUTE);
    writer->writeStatementID(m_statementId);
    const int code = exchangeUpdate(writer);
    if (code == REPLY_STATEMENT_NOT_FOUND && m_resends == 0) {
        update404();
        return;
    }
    // A batch's codes are judged by the batch.
    if (!m_batch && isError(code)) throwServerError(code);
}

void Cursor::sendDirectUpdateRequest() {
    std::lock_guard<std::recursive_mutex> lock(m_connection->requestLock);
    const int code = exchangeUpdate(writeStatementText(SQL_DIRECT_UPDATE));
    if (isError(code)) throwServerError(code);
    BufferReader* reply = m_in->getReader();
    if (m_connection->isFastInsertOption()) checkStatementFeature(reply);
    parameterInfo(reply);
    if (!isDDL(m_statementType) && m_cacheable) m_connection->addCachedPrepare(this);
    // The update count (or a batch's results) follows in the reply; the caller reads it.
}

// ---- 404 ----

namespace {

// The cache entry of a statement the server has forgotten: dropped, so that the statement
// the direct request prepares takes its place (else every later execution would meet the
// same 404 and go twice).
void forgetCachedStatement(Connection* connection, std::wstring const& sql, int statementId) {
    auto it = connection->preparedCache.find(sql);
    if (it == connection->preparedCache.end() || it->second == nullptr || it->second->statementId != statementId) return;
    delete it->second;
    connection->preparedCache.erase(it);
}

} // namespace

void Cursor::query404() {
    // The parameters keep the types the statement was prepared with: the values go again as
    // they went the first time (converted, uploaded), and the direct reply describes them anew.
    std::lock_guard<std::recursive_mutex> lock(m_connection->requestLock);
    // A procedure's outputs are no values to check again.
    if (m_mode == 2 || procedureKind(m_statementType)) validatePreparedParameters();
    else validateParameters();
    if (m_rsRow != nullptr) {
        m_rsRow->endResult();
        m_rsRow->decrement_reference_count();
        m_rsRow = nullptr;
    }
    forgetCachedStatement(m_connection, m_sql, m_statementId);
    ++m_resends;
    // A procedure goes again as a direct procedure call, never as a query of its bare name.
    if (m_mode == 2 || procedureKind(m_statementType)) directExecuteStoredProcedure();
    else sendDirectQueryRequest();
}

void Cursor::update404() {
    std::lock_guard<std::recursive_mutex> lock(m_connection->requestLock);
    validatePreparedParameters();
    forgetCachedStatement(m_connection, m_sql, m_statementId);
    ++m_resends;
    if (m_mode == 2 || procedureKind(m_statementType)) directExecuteStoredProcedure();
    else sendDirectUpdateRequest();
}

void Cursor::handleError100(int code) {
    if (code == REPLY_NO_MORE_DATA) setEndOfData(true);
}

void Cursor::handleError504(int code) {
    if (code == REPLY_NO_MORE_DATA) setEndOfData(true);
    else if (code == REPLY_STATEMENT_NOT_FOUND) query404();
}

// ---- the result ----

void Cursor::takeCallerParameters(Variable* parameters) {
    if (parameters->type == Variable::EXTENSION_OBJECT) {
        if (!m_namedParamstyle) throw CoreException(ERROR_ARG_BAD, L"Incorrect syntax/unsupported type with batched updates");
        m_userValues.push_back(parameters);
        m_dictionaries.push_back(parameters->as<ParameterDictionary>());
    } else if (parameters->type == Variable::ARRAY) {
        for (unsigned long long i = 0; i < parameters->size; ++i) m_userValues.push_back(parameters->items()[i]);
    } else {
        throw CoreException(ERROR_ARG_BAD, L"Provide parameters in a list format");
    }
}

void Cursor::newRowIndex(int start) {
    const auto count = static_cast<unsigned long>(m_columns.size());
    ResultSetRow* index;
    if (m_feature == 1) {
        index = new ResultSetRow(m_columns, m_featureArgument, start, this);
    } else if (m_spareRsRow != nullptr) {
        // An ended result's index that no row holds any more serves again.
        index = m_spareRsRow;
        m_spareRsRow = nullptr;
        index->reopen(count, start, m_columns, this);
    } else {
        index = new ResultSetRow(count, start, m_columns, this);
    }
    if (m_rsRow != nullptr) m_rsRow->decrement_reference_count();
    m_rsRow = index;
    openedResult();
}

void Cursor::setUpResult() {
    // The reply's buffer becomes the result's; the stream reads on into a buffer of its own
    // (the one an earlier result left, when there is one).
    BufferReader* spare = m_spareBuffer;
    m_spareBuffer = nullptr;
    BufferReader* reply = spare != nullptr ? m_in->swapReader(spare) : m_in->takeReader();
    dropResult();
    m_replyBuffers.push_back(reply);
    m_currentBuffer = reply;
    m_bufferIndex = 0;
    ++m_resultCount;
    m_rowcount = -1;
    newRowIndex(reply->getOffset());
}

} // namespace karvo
