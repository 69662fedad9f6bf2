// Output parameters and several results: the output values of a procedure call and the value
// callproc returns, a procedure whose results come one after another ("MS", then "MR" for each
// next one), and the rows of a result set handed back as an output value ("FR").

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "BufferReader.h"
#include "BufferWriter.h"
#include "Connection.h"
#include "CoreException.h"
#include "Cursor.h"
#include "CursorSupport.h"
#include "DBList.h"
#include "InStream.h"
#include "ListReader.h"
#include "OutStream.h"
#include "ParameterCollection.h"
#include "Variable.h"

namespace karvo {

using namespace cursor_support;

namespace {

// Turns the replies of a call into values and moves through its results. getOutputParameters cuts
// the output items out of a reply and keeps them in m_procedureOutput, which processReturnValues
// later converts, so it has to run first. With several results, a type number behind the outputs
// tells whether a row count, rows or nothing follows; openFirstOfSeveral opens rows, and nextset
// asks for the next result through getMoreResults. A result set that is itself an output value
// becomes the cursor's current result while its rows are collected.
bool isOutput(Parameter::ParameterMode mode) {
    return mode == Parameter::PARAM_INOUT || mode == Parameter::PARAM_OUT || mode == Parameter::PARAM_RETURN_VALUE;
}

// The noreturn mark lets executeMultipleResultSets, which returns a bool, end in this call without
// a return statement.
[[noreturn]] void invalidResultType() { throw CoreException(ERROR_COMM_INVALID_MESSAGE, L"Invalid result type value"); }

} // namespace

void Cursor::getOutputParameters(BufferReader* reader) {
    if (reader == nullptr) nullPointer();
    const int start = reader->getOffset();
    // State 3 means that the statement has a return entry the procedure does not fill. The reply
    // holds no item for it, so the walk starts at the second entry; the state goes back to 2 once
    // the list is made.
    const bool prefix = m_returnValueState == 3;
    const unsigned long size = m_parameters != nullptr ? m_parameters->size() : 0;
    for (unsigned long i = prefix ? 1 : 0; i < size; ++i) {
        Parameter* p = m_parameters->get(i);
        if (p == nullptr) nullPointer();
        if (isOutput(p->GetMode())) {
            try {
                reader->nextUnlessUndefined();
            } catch (CoreException const& e) {
                // The list may end early: later parameters have no item.
                if (e.code() != ERROR_LIST_END) throw CoreException(ERROR_LIST_UNDEFINED, L"Output/Default parameter not assigned a value.");
            }
        } else {
            // Items of other parameters are stepped over unread. They still have to be passed, or
            // the outputs behind them would be taken from the wrong place.
            reader->next();
        }
    }
    // The walk above was needed to find the end: the list covers the items from start, and the
    // reader is left behind them, where the row count or result type comes next.
    ListReader* list = reader->getOutputParameterList(start, prefix);
    delete m_procedureOutput;
    m_procedureOutput = list;
    if (prefix) m_returnValueState = 2;
    // The positions belong to the new list, so they are prepared again here; processReturnValues
    // finds its items through them.
    m_parameters->prepListIndex(m_procedureOutput, this);
}

Variable* Cursor::processReturnValues() {
    std::vector<std::unique_ptr<Variable>> values;
    const unsigned long size = m_parameters != nullptr ? m_parameters->size() : 0;
    for (unsigned long i = 0; i < size; ++i) {
        Parameter* p = m_parameters->get(i);
        if (p == nullptr) nullPointer();
        const Parameter::ParameterMode mode = p->GetMode();
        // The return value the client added in front counts as the call's first output.
        const bool addedReturn = i == 0 && m_returnValueState == 1;
        // Input parameters give a value too, while literals, defaults and unknown entries do not,
        // apart from a return entry added in front. An input, a literal and an output give two
        // values.
        if (mode != Parameter::PARAM_IN && !isOutput(mode) && !addedReturn) continue;
        if (m_procedureOutput == nullptr) throw CoreException(ERROR_PARAMETER, L"Invalid parameter number: " + std::to_wstring(i + 1));
        // The item of the parameter's own position: literal arguments before it have items too.
        const int offset = m_parameters->getListOffset(static_cast<int>(i));
        std::unique_ptr<Variable> v(m_procedureOutput->getAtOffset(offset));
        if (v == nullptr) v.reset(Variable::new_none());
        // The item describes what getAtOffset has just read, so this has to come after that call.
        ListItem const* item = m_procedureOutput->getListItem();
        switch (p->m_sqlType) {
        case SQLTYPE_LONGVARBINARY:
        case SQLTYPE_LONGVARCHAR:
            m_hasLongColumns = true;  // the streams are closed with the statement's
            values.emplace_back(getStream(v.get(), p->m_sqlType == SQLTYPE_LONGVARBINARY));
            break;
        case SQLTYPE_RESULT_SET: {
            getResultSet(v.get());
            values.emplace_back(resultRows());
            // Each further result adds a value of its own, so one parameter can fill several
            // places in the returned array. The loop ends when nextset gives none instead of a
            // bool.
            for (;;) {
                std::unique_ptr<Variable> more(nextset());
                if (more->type != Variable::BOOL) break;
                values.emplace_back(resultRows());
            }
            break;
        }
        case SQLTYPE_BIT: values.emplace_back(v->convert_to_bool_variable()); break;
        default: {
            // A text item of one byte can be a mark: byte 1 gives none and byte 0 an empty string.
            // Any other single byte is an ordinary value.
            const bool oneByteText = item->type == ITEM_ASCII && item->dataLength == 1;
            if (item->isNull || (oneByteText && item->buffer[item->dataStart] == 1)) {
                values.emplace_back(Variable::new_none());
            } else if (oneByteText && item->buffer[item->dataStart] == 0) {
                values.emplace_back(Variable::new_string("", 0UL));
            } else {
                values.push_back(std::move(v));
            }
        }
        }
    }
    if (values.empty()) return Variable::new_none();
    std::unique_ptr<Variable> out(Variable::new_array(values.size()));
    // release hands each value over to the array. Until then the smart pointers own them, so an
    // exception on the way frees what was collected.
    for (size_t i = 0; i < values.size(); ++i) out->set_array_item(i, values[i].release());
    return out.release();
}

int Cursor::multipleResultSetsMetaData(BufferReader* reader, bool hasReturnValue, bool strict) {
    m_multipleResultSets = true;
    m_noMoreResults = false;
    if (reader == nullptr) nullPointer();
    // A list that cannot be reconciled is an error here whether strict or not, unlike with a
    // single result.
    if (!storedProcedureParameterInfo(reader, hasReturnValue, strict))
        throw CoreException(ERROR_PARAMETER, L"Parameter list mismatch.");
    // Whether rows come is known only after the call has run, so the statement counts as a query
    // in each mode. getMoreResults accepts these very types.
    m_statementType = m_mode == 2 ? STATEMENT_QUERY : m_mode == 1 ? STATEMENT_PROC_QUERY : STATEMENT_PROC_DIRECT_QUERY;
    return m_mode;
}

bool Cursor::executeMultipleResultSets(bool validate) {
    setEndOfData(false);
    // Outputs and the return value are no values to refuse: the prepared form of the check.
    if (validate) validatePreparedParameters();
    std::lock_guard<std::recursive_mutex> lock(m_connection->requestLock);
    BufferWriter* writer = m_out->getWriter();
    writer->writeHeaderGateway(SQL_EXECUTE_MULTIPLE_RESULT_SETS);
    writer->writeStatementID(m_statementId);
    writer->set(0LL);
    writer->set(static_cast<long long>(m_queryTimeout));
    writeStoredProcedureParameters();
    const int sequence = m_connection->getNewSequenceNumber();
    m_out->send(sequence);
    const int code = m_in->readMessageSql(sequence, m_statementId, READ_FETCH, 0, nullptr, this);
    m_lastError = code;
    if (isError(code)) throwServerError(code);
    if (code == REPLY_NO_MORE_DATA) setEndOfData(true);
    BufferReader* reply = m_in->takeReader();
    getOutputParameters(reply);
    // The reply is the result's first buffer; the stream reads on into one of its own.
    m_replyBuffers.erase(std::remove(m_replyBuffers.begin(), m_replyBuffers.end(), reply), m_replyBuffers.end());
    // The reply has just been taken off the buffer list, so this cannot drop it along with the
    // earlier result.
    dropResult();
    m_replyBuffers.push_back(reply);
    m_currentBuffer = reply;
    m_bufferIndex = 0;
    ++m_resultCount;
    // The type follows the outputs, so they have to be read first. 5 means five rows affected and
    // leaves m_noMoreResults false, so a later result can still be asked for; -1 means columns and
    // rows follow; -2 ends the series.
    const long long type = reply->getInt();
    if (type >= 0) {
        m_rowcount = type;
        return false;
    }
    if (type == -1) return true;
    if (type == -2) {
        m_rowcount = -1;
        m_noMoreResults = true;
        return false;
    }
    invalidResultType();
}

void Cursor::openFirstOfSeveral() {
    if (m_currentBuffer == nullptr) nullPointer();
    // The reader has to stand right behind a result type of -1. Reading the columns moves it to
    // the first row, and that offset then starts the row index.
    columnInfo(m_currentBuffer);
    newRowIndex(m_currentBuffer->getOffset());
    m_rowcount = -1;
}

void Cursor::getResultSet(Variable* value) {
    if (value == nullptr) nullPointer();
    if (value->type == Variable::NONE) return;
    m_fromResultSetObject = true;
    std::lock_guard<std::recursive_mutex> lock(m_connection->requestLock);
    // The earlier result (rows, buffers, a fetch in flight) goes first.
    drainFetch();
    dropResult();
    keepResultSetObject(value);
    BufferWriter* writer = m_out->getWriter();
    writer->writeHeaderGateway(SQL_GET_RESULT_SET_OBJECT);
    writer->writeStatementID(m_statementId);
    writer->set(m_resultSetObject);
    writer->set(0LL);
    const int sequence = m_connection->getNewSequenceNumber();
    m_out->send(sequence);
    const int code = m_in->readMessageSql(sequence, m_statementId, READ_SQL, 0, nullptr, this);
    m_lastError = code;
    if (isError(code)) throwServerError(code);
    setEndOfData(code == REPLY_NO_MORE_DATA);
    BufferReader* reply = m_in->takeReader();
    m_replyBuffers.push_back(reply);
    columnInfo(reply);
    m_currentBuffer = reply;
    m_bufferIndex = 0;
    ++m_resultCount;
    newRowIndex(reply->getOffset());
    // The next part is requested ahead, before the rows at hand are read. Its reply is then owed
    // on the stream, which is why drainFetch comes before a new request.
    if (!isEndOfData()) requestFetch(m_connection->getNewSequenceNumber());
}

bool Cursor::getMoreResults() {
    if (m_closed) throw CoreException(ERROR_LINK_CURSOR_CLOSED);
    if (m_connection == nullptr || m_connection->isClosed()) throw CoreException(ERROR_LINK_CONNECTION_CLOSED);
    if (m_noMoreResults || !m_multipleResultSets) return false;
    switch (m_statementType) {
    case STATEMENT_CALL:
    case STATEMENT_CALL_RETURN:
    case STATEMENT_PROC_DIRECT_QUERY:
    case STATEMENT_PROC_QUERY: break;
    case STATEMENT_QUERY:
        // A plain query type counts as a procedure with several results only when callproc set it.
        if (m_mode == 2) break;
        return false;
    default: return false;
    }
    std::lock_guard<std::recursive_mutex> lock(m_connection->requestLock);
    // A fetch reply still owed is read out of band, once: the stream stays in step.
    drainFetch();
    dropResult();
    m_fromResultSetObject = false;
    deleteResultSetObject();

    BufferWriter* writer = m_out->getWriter();
    writer->writeHeaderGateway(SQL_GET_MORE_RESULTS);
    writer->writeStatementID(m_statementId);
    writer->set(1LL);
    const int sequence = m_connection->getNewSequenceNumber();
    m_out->send(sequence);
    const int code = m_in->readMessageSql(sequence, m_statementId, READ_SQL, 0, nullptr, this);
    m_lastError = code;
    if (isError(code)) throwServerError(code);
    // The stream keeps this reader for now. The cursor takes it over further down, only when rows
    // follow; a count or the end needs no buffer.
    BufferReader* reply = m_in->getReader();
    const long long type = reply->getInt();
    if (type >= 0) {
        m_rowcount = type;
        return false;
    }
    if (type == -2) {
        m_rowcount = -1;
        m_noMoreResults = true;
        return false;
    }
    if (type != -1) invalidResultType();
    m_replyBuffers.push_back(m_in->takeReader());
    m_currentBuffer = reply;
    m_bufferIndex = 0;
    m_resultCount = 1;
    // This reads the columns from m_currentBuffer, so the buffer has to be set first.
    openFirstOfSeveral();
    if (code == REPLY_NO_MORE_DATA) {
        setEndOfData(true);
    } else {
        setEndOfData(false);
        requestFetch(m_connection->getNewSequenceNumber());
    }
    return true;
}

Variable* Cursor::nextset() {
    throwIfClosed();
    if (m_resultCount < 1) return Variable::new_none();
    // The end is reported as none, not false, and the loop in processReturnValues relies on that.
    // A result that is only a row count gives none as well.
    return getMoreResults() ? Variable::new_bool(true) : Variable::new_none();
}

Variable* Cursor::resultRows() {
    if (m_rsRow == nullptr) return Variable::new_array(0);
    std::unique_ptr<Variable> rows(fetchall());
    // fetchall gives no value for a result without rows; an output value is an empty list.
    if (rows == nullptr || rows->type != Variable::ARRAY) return Variable::new_array(0);
    return rows.release();
}

} // namespace karvo
