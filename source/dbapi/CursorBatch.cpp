// Batch execution: one statement for many parameter rows in a single "PU", and the reply's
// result for each row in one of its three forms (per-row integers, a single status, the list
// of failed rows).

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BufferReader.h"
#include "Connection.h"
#include "ConnectionInformation.h"
#include "CoreException.h"
#include "Cursor.h"
#include "CursorSupport.h"
#include "InStream.h"
#include "ListReader.h"
#include "ParameterCollection.h"
#include "ParameterDictionary.h"
#include "Variable.h"

namespace karvo {

using namespace cursor_support;

namespace {

std::wstring rowErrorText(long long row, long long sqlCode, std::wstring const& message) {
    return L"Batch Row " + std::to_wstring(row) + L" [ SQLCODE: <-" + std::to_wstring(sqlCode) + L">:" + message + L"]";
}

Variable* integerArray(std::vector<long long> const& values) {
    std::unique_ptr<Variable> out(Variable::new_array(values.size()));
    for (size_t i = 0; i < values.size(); ++i) out->set_array_item(i, Variable::new_integer(values[i]));
    return out.release();
}

} // namespace

void Cursor::addBatch() {
    if (m_closed) throw CoreException(ERROR_LINK_CURSOR_CLOSED);
    ++m_batchRows;
}

Variable* Cursor::executemany(Variable const* args) {
    throwIfClosed();
    cleanUp();
    m_userValues.clear();
    m_dictionaries.clear();
    m_rowcount = 0;
    ForgetCallerValues forget{this};

    if (args == nullptr || args->type != Variable::ARRAY || args->size < 2 || args->items()[0] == nullptr)
        nullPointer();
    const std::wstring sql = sqlText(args->items()[0]);
    Variable const* rows = args->items()[1];
    if (rows == nullptr || rows->type != Variable::ARRAY) nullPointer();
    for (unsigned long long i = 0; i < rows->size; ++i) {
        Variable* row = rows->items()[i];
        if (row == nullptr) nullPointer();
        if (row->type == Variable::EXTENSION_OBJECT) {
            if (!m_namedParamstyle)
                throw CoreException(ERROR_ARG_BAD, L"Incorrect syntax/unsupported type with batched updates");
            m_dictionaries.push_back(row->as<ParameterDictionary>());
        }
        m_userValues.push_back(row);
    }
    // No rows, nothing to run: executing the statement once would run a DELETE or UPDATE
    // without WHERE that nobody asked for.
    if (m_userValues.empty()) return Variable::new_array(0);

    m_mode = 1;
    m_batch = true;
    preparse(sql);
    // As the update road: the earlier result and its rows go.
    cleanUpQuery();
    m_rowcount = 0;
    m_resends = 0;
    prepare();
    if (m_closed) throw CoreException(ERROR_LINK_CURSOR_CLOSED);
    m_batchRows = static_cast<int>(m_userValues.size());
    if (m_parameters != nullptr)
        for (Parameter* p : m_parameters->m_parameterList)
            if (p != nullptr && (p->GetMode() == Parameter::PARAM_INOUT || p->GetMode() == Parameter::PARAM_OUT))
                throw CoreException(ERROR_PARAMETER, L"INOUT/OUT parameters not permitted");
    preparedUpdateExecute();

    BufferReader* reply = m_in->getReader();
    const long long count = m_batchRows;
    // The per-row-integer and single-status forms: a failure code raises the server's error
    // (its text kept with the batch).
    auto raiseOnError = [&] {
        if (!isError(m_lastError)) return;
        std::wstring text = getErrorInfo(m_lastError);
        m_batchRowErrors.push_back(text);
        throw SQLException(m_lastError, text);
    };

    if (!m_noBatchRowResults) {
        if (m_connection->isFastInsertOption()) {
            // The reply carries no per-row data: a success is an empty result, never a null
            // one (which the flat interface would report as a failure).
            raiseOnError();
            return Variable::new_array(0);
        }
        for (long long r = 0; r < count; ++r) {
            const long long v = reply->getInt();
            m_batchRowResults.push_back(v);
            if (v != -3) m_rowcount += v;
        }
        raiseOnError();
        return integerArray(m_batchRowResults);
    }

    if (count == 1) {
        const long long v = reply->getInt();
        m_batchRowResults.push_back(v);
        if (v == 1) ++m_rowcount;
        raiseOnError();
        return integerArray(m_batchRowResults);
    }

    // The error list: the failed rows by number; every other row succeeded.
    if (reply->isEnd()) throw CoreException(ERROR_COMM_INVALID_MESSAGE, L"end of wire reached");
    const long long entries = reply->getInt();
    if (entries < 0 || entries > count)
        throw CoreException(ERROR_COMM_INVALID_MESSAGE, L"Invalid number of failed batch rows: " + std::to_wstring(entries));
    m_batchRowResults.assign(static_cast<size_t>(count), 1);
    // The text of each failed row, by its number: a row number the batch does not have, or
    // one named again, is passed over, so statuses and texts always pair up.
    std::vector<std::wstring> texts(static_cast<size_t>(count));
    const VORNLocale locale = m_connection->getConnectionInformation().locale;
    long long sqlCode = 0;
    std::wstring message;
    long long failed = 0;
    for (long long e = 0; e < entries; ++e) {
        std::unique_ptr<ListReader> entry(reply->getInnerList(locale));
        if (entry == nullptr) throw CoreException(ERROR_COMM_INVALID_MESSAGE, L"Invalid failed batch row entry");
        const long long row = entry->getInt();
        if (!entry->isEnd()) {
            sqlCode = entry->getInt();
            message = entry->getWideString();
        }
        if (row < 1 || row > count || m_batchRowResults[static_cast<size_t>(row - 1)] == -3) continue;
        m_batchRowResults[static_cast<size_t>(row - 1)] = -3;
        texts[static_cast<size_t>(row - 1)] = rowErrorText(row, sqlCode, message);
        m_batchRowErrors.push_back(texts[static_cast<size_t>(row - 1)]);
        ++failed;
    }
    m_rowcount = count - failed;
    std::unique_ptr<Variable> out(Variable::new_array(static_cast<unsigned long>(count)));
    for (long long r = 0; r < count; ++r) {
        const size_t i = static_cast<size_t>(r);
        out->set_array_item(i, m_batchRowResults[i] == 1 ? Variable::new_integer(1) : Variable::new_string(texts[i]));
    }
    return out.release();
}

} // namespace karvo
