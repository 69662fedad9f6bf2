// Prepare and statement metadata: "PP" and its reply, the connection's prepared-statement
// cache, the readers of column and parameter descriptions (shared with the direct and the
// procedure replies) and the server's error texts ("OE").

#include <memory>
#include <mutex>
#include <vector>

#include "BufferReader.h"
#include "BufferWriter.h"
#include "Column.h"
#include "Connection.h"
#include "CoreException.h"
#include "Cursor.h"
#include "InStream.h"
#include "OutStream.h"
#include "ParameterCollection.h"
#include "Variable.h"

namespace karvo {

namespace {

// The four readers of the reply below can each be called on their own, so each makes this check
// itself before it touches an item.
void needReader(BufferReader* reader) {
    if (reader == nullptr) throw CoreException(ERROR_INTERNAL, L"null pointer exception");
}

// Passes over one item the client does not use; 1035 when the reply has none left.
void skipItem(BufferReader* reader) {
    reader->next();
    if (reader->isPastLastItem()) throw CoreException(ERROR_LIST_END, "No more data");
}

bool isTimeType(long long sqlType) { return sqlType == SQLTYPE_TIME || sqlType == SQLTYPE_TIME_92; }

// A scale item: the integer, or -1 for a time type whose scale the server left null.
long long readScale(BufferReader* reader, long long sqlType) {
    // getInt has to come before the null test, because getListItem then describes the item just
    // read. A null scale of any other type is passed on as getInt returned it.
    long long scale = reader->getInt();
    if (reader->getListItem()->isNull && isTimeType(sqlType)) return -1;
    return scale;
}

bool isProcedureCall(int statementType) {
    return statementType == STATEMENT_CALL || statementType == STATEMENT_CALL_RETURN;
}

} // namespace

// ---- the error exchange ----

std::wstring Cursor::getErrorInfo(int code) {
    // prepareNew arrives here through throwServerError with requestLock already held, which works
    // only because the mutex is recursive. The lock spans write, send and read, so that no other
    // holder's request can slip between this question and its answer.
    std::lock_guard<std::recursive_mutex> lock(m_connection->requestLock);
    // The header keeps the statement id of the cursor's previous request.
    BufferWriter* writer = m_out->getWriter();
    writer->writeHeaderGateway(SQL_GET_SERVER_ERROR);
    writer->set(static_cast<long long>(code));
    const int sequence = m_connection->getNewSequenceNumber();
    m_out->send(sequence);
    // Never into a buffer that holds rows still to be read.
    freshReader();
    // Where prepareNew passes its statement id and itself, this call passes -1 and no cursor: the
    // reply is one text and describes no statement.
    m_in->readMessageSql(sequence, -1, READ_SQL, 0, nullptr, nullptr);
    return m_in->getReader()->getWideString();
}

// Does not return. The text costs a second exchange with the server, so if that exchange fails,
// its own exception leaves here instead of the SQLException.
void Cursor::throwServerError(int code) {
    std::wstring text = getErrorInfo(code);
    throw SQLException(code, text);
}

// ---- prepare ----

void Cursor::prepare() {
    // DDL statements skip the cache lookup and are prepared anew on each call. The lock ends with
    // this block; prepareNew takes it again for its own exchange.
    if (m_statementType != STATEMENT_DDL_ALTER && m_statementType != STATEMENT_DDL) {
        std::lock_guard<std::recursive_mutex> lock(m_connection->requestLock);
        if (takeCachedStatement()) return;
    }
    prepareNew();
}

// The lookup of prepare without its fallback: on false nothing has been sent, and the caller has
// to prepare the statement by other means.
bool Cursor::getCachedInfo() {
    std::lock_guard<std::recursive_mutex> lock(m_connection->requestLock);
    return takeCachedStatement();
}

// The caller must hold requestLock, since the entry is used and perhaps erased here. The key is
// the preparsed text in m_sql, not the text the caller passed. Whether the entry serves this run
// and whether it is removed are separate answers: an entry can be used once and then erased.
bool Cursor::takeCachedStatement() {
    auto it = m_connection->preparedCache.find(m_sql);
    if (it == m_connection->preparedCache.end() || it->second == nullptr) return false;
    bool remove = false;
    bool usable = prepareCached(it->second, remove);
    // Erasing waits until prepareCached has finished, because it reads from the entry up to its
    // last steps.
    if (remove) {
        delete it->second;
        m_connection->preparedCache.erase(it);
    }
    return usable;
}

// Takes a new statement id for each call, which prepareNew then hands to the read of the reply.
// The writer is returned unsent, so a caller can append items of its own first; prepareNew has
// none to add.
BufferWriter* Cursor::writeStatementText(unsigned char const* type) {
    m_statementId = m_connection->getStatementID();
    BufferWriter* writer = m_out->getWriter();
    writer->writeHeaderGateway(type);
    writer->writeStatementID(m_statementId);
    writer->set(1LL);
    writer->set(m_sql);
    writer->setRawBytes(m_parameterInfo, m_parameterInfoLength);
    return writer;
}

void Cursor::prepareNew() {
    {
        std::lock_guard<std::recursive_mutex> lock(m_connection->requestLock);
        writeStatementText(SQL_PREPARE);
        const int sequence = m_connection->getNewSequenceNumber();
        m_out->send(sequence);
        const int code = m_in->readMessageSql(sequence, m_statementId, READ_SQL, 0, nullptr, this);
        // Stored before the check below, so the code is still on the cursor after the exception.
        // REPLY_NO_MORE_DATA counts as success for a prepare.
        m_lastError = code;
        if (code != REPLY_OK && code != REPLY_NO_MORE_DATA) throwServerError(code);
        BufferReader* reply = m_in->getReader();
        // The calls follow the order of the items in the reply. The feature must be read first,
        // because columnInfo and readParameterData decide by m_feature which items to expect.
        if (m_connection->isFastOption()) checkStatementFeature(reply);
        if (m_statementType == STATEMENT_QUERY) columnInfo(reply);
        parameterInfo(reply);
        // m_cacheable was set a line earlier from this reply's flags, so the server decides
        // whether the statement is kept.
        if (m_cacheable) m_connection->addCachedPrepare(this);
    }
}

void Cursor::takeColumns(std::vector<Column*> const& cached) {
    auto same = [&](std::vector<Column*> const& held) {
        if (held.size() != cached.size()) return false;
        for (size_t i = 0; i < cached.size(); ++i)
            if (held[i] == nullptr || cached[i] == nullptr || !held[i]->sameAs(*cached[i])) return false;
        return true;
    };
    // A statement run again mostly finds the clones of its last run: they serve again.
    if (same(m_columns)) return;
    // The swap is made only when m_columns is empty, which leaves the spare list empty and no
    // column in both lists.
    if (m_columns.empty() && same(m_spareColumns)) {
        m_columns.swap(m_spareColumns);
        return;
    }
    // The cursor gets clones, so the entry keeps its own columns and can be erased without taking
    // these with it.
    deleteColumns();
    for (Column* column : cached) m_columns.push_back(column->clone());
}

// True means the cursor can execute without a new prepare; remove tells the caller to erase the
// entry. Both false returns come before the statement id or any metadata is taken over, so
// prepareNew does not start from half of an entry.
bool Cursor::prepareCached(Connection::CachedPrepare const* entry, bool& remove) {
    if (entry == nullptr) throw CoreException(ERROR_INTERNAL, L"null pointer exception");
    ParameterCollection* cached = entry->parameters;
    if (m_parameters == nullptr) m_parameters = new ParameterCollection();
    const unsigned long cachedCount = cached != nullptr ? cached->size() : 0;
    if (isProcedureCall(m_statementType) && m_parameters->size() != cachedCount) {
        // The return value the client added in front on the entry's run.
        if (m_statementType == STATEMENT_CALL && m_returnValueState == 0 && entry->returnValueState == 1 &&
            cachedCount == m_parameters->size() + 1) {
            // Added at index 0 so that the caller's arguments line up with the entry's: two
            // arguments against three cached ones become three, and the metadata is copied
            // position by position below.
            m_parameters->add(0, new Parameter(Parameter::PARAM_OUT));
        } else {
            remove = true;
            if (!(cachedCount == 0 && m_parameters->size() == 1)) return false;
            // A single argument against none: the entry serves this once and is erased.
            m_parameters->clear();
        }
    } else if (!isProcedureCall(m_statementType) && m_parameters->size() != cachedCount) {
        // The same preparsed text always has the same parameters; an entry that does not is
        // no longer this statement's.
        remove = true;
        return false;
    }

    m_statementId = entry->statementId;
    m_feature = entry->feature;
    if (m_statementType == STATEMENT_QUERY) {
        if (!entry->columns.empty()) {
            takeColumns(entry->columns);
        }
        m_hasLongColumns = entry->longColumns;
    } else if (isProcedureCall(m_statementType)) {
        // A recorded 1 or 0 is translated to the matching procedure kind; other values are taken
        // as they are. The tests below therefore see the entry's kind, no longer the call kind
        // this branch was entered with.
        m_statementType = entry->statementType == 1   ? STATEMENT_PROC_QUERY
                          : entry->statementType == 0 ? STATEMENT_PROC_UPDATE
                                                      : entry->statementType;
        m_returnValueState = entry->returnValueState;
        m_multipleResultSets = entry->multipleResultSets;
        m_noMoreResults = false;
        if (!m_multipleResultSets &&
            (m_statementType == STATEMENT_PROC_QUERY || m_statementType == STATEMENT_PROC_DIRECT_QUERY)) {
            if (!entry->columns.empty()) {
                takeColumns(entry->columns);
            }
            m_hasLongColumns = entry->longColumns;
        }
    }

    // The entry's metadata onto the statement's parameters; the names the caller uses stay.
    std::vector<std::wstring> names;
    // Saved before updateParameterInfo, which may put the entry's names over them.
    if (m_namedParamstyle)
        for (Parameter* p : m_parameters->m_parameterList) names.push_back(p != nullptr ? p->GetName() : std::wstring());
    if (cached != nullptr && m_parameters->size() == cached->size()) m_parameters->updateParameterInfo(cached);
    if (m_namedParamstyle && m_mode != 2)
        for (size_t i = 0; i < names.size() && i < m_parameters->size(); ++i)
            if (Parameter* p = m_parameters->get(i); p != nullptr) p->SetName(names[i]);
    m_featureArgument = entry->featureArgument;
    m_noBatchRowResults = entry->noBatchRowResults();
    m_parameterNames = entry->columnNames;
    // Maps each parameter's present name to the one the caller used, as readParameterData does for
    // a procedure reply. emplace keeps the first pair when a name occurs twice.
    if (m_namedParamstyle && m_parameterNames.empty() && m_parameters->hasNamedParameters())
        for (size_t i = 0; i < names.size() && i < m_parameters->size(); ++i)
            if (Parameter* p = m_parameters->get(i); p != nullptr) m_parameterNames.emplace(p->GetName(), names[i]);
    return true;
}

// ---- the readers of the reply ----

void Cursor::checkStatementFeature(BufferReader* reader) {
    needReader(reader);
    m_feature = reader->getInt();
    // The second item is read only for features 1 and 2. Reading it for another feature would
    // swallow the first item of the next section.
    m_featureArgument = (m_feature == 1 || m_feature == 2) ? reader->getInt() : 0;
}

void Cursor::columnInfo(BufferReader* reader) {
    needReader(reader);
    const long long count = reader->getInt();
    // Without columns in the reply, the cursor's present columns and m_hasLongColumns stay
    // untouched.
    if (count < 1) return;
    // Built apart and taken on success: a reply that ends early (its count is the server's)
    // fails with the list's own error and leaves the columns as they were.
    std::vector<std::unique_ptr<Column>> read;
    bool longColumns = false;
    for (long long i = 1; i <= count; ++i) {
        auto column = std::make_unique<Column>();
        column->m_name = reader->getWideString();
        column->m_sqlType = reader->getInt();
        if (column->m_sqlType == SQLTYPE_LONGVARBINARY || column->m_sqlType == SQLTYPE_LONGVARCHAR) longColumns = true;
        column->m_precision = reader->getInt();
        column->m_scale = readScale(reader, column->m_sqlType);
        column->m_nullable = reader->getInt();
        for (int unused = 0; unused < 4; ++unused) skipItem(reader);
        std::wstring flags = reader->getWideString();
        // The test is for the character with code 1, not the digit '1'. A text of 11 characters or
        // fewer has no index 11 and gives false.
        column->m_flag11 = flags.size() >= 12 && flags[11] == 1;
        // Only feature 1 brings an ordinal item; otherwise the column's place serves, counted from
        // 1, so the third column gets 3.
        column->m_ordinal = m_feature == 1 ? reader->getInt() : i;
        read.push_back(std::move(column));
    }
    deleteColumns();
    // With the room reserved, push_back cannot fail between release and storage, which would leak
    // the column.
    m_columns.reserve(read.size());
    for (auto& column : read) m_columns.push_back(column.release());
    if (longColumns) m_hasLongColumns = true;
}

void Cursor::parameterInfo(BufferReader* reader) {
    needReader(reader);
    const long long count = reader->getInt();
    const long long statementCount = m_parameters != nullptr ? static_cast<long long>(m_parameters->size()) : 0;
    // The parameters already exist from the preparse and are only filled in here, so the server's
    // count must match exactly.
    if (count != statementCount) throw CoreException(ERROR_PARAMETER, L"Invalid number of parameters.");
    readParameterData(reader, count, false);
    const long long flags = reader->getInt();
    m_cacheable = (flags & Connection::CachedPrepare::PREPARE_CACHEABLE) != 0;
    // Below version 66 the flag is not consulted and m_noBatchRowResults keeps its value.
    if (m_connection->getConnectionInformation().protocolVersion >= 66)
        m_noBatchRowResults = (flags & Connection::CachedPrepare::PREPARE_NO_BATCH_ROW_RESULTS) != 0;
}

void Cursor::readParameterData(BufferReader* reader, long long count, bool procedureMode) {
    needReader(reader);
    if (m_parameters == nullptr) m_parameters = new ParameterCollection();
    // A count below the number of parameters is accepted here; parameterInfo is stricter and has
    // already demanded equality.
    if (count < 0 || static_cast<unsigned long long>(count) > m_parameters->size())
        throw CoreException(ERROR_PARAMETER, L"Invalid number of parameters.");
    std::lock_guard<std::recursive_mutex> lock(m_connection->requestLock);
    // User parameters are numbered from 1, hence the extra slot; -1 marks a slot without a
    // parameter.
    m_parameters->m_userPositions.assign(static_cast<size_t>(count) + 1, -1);
    int user = 0;
    std::wstring prefix;
    for (long long i = 0; i < count; ++i) {
        Parameter* p = m_parameters->get(static_cast<unsigned long>(i));
        if (p == nullptr) throw CoreException(ERROR_INTERNAL, L"null pointer exception");
        p->m_sqlType = reader->getInt();
        p->m_precision = reader->getInt();
        p->m_scale = readScale(reader, p->m_sqlType);
        p->m_nullable = reader->getInt();
        if (m_feature != 2) {
            p->m_ordinal = i;
        } else {
            p->m_ordinal = reader->getInt();
            skipItem(reader);
            // The prefix item comes only with the first parameter and is kept for the rest: prefix
            // P and name A give P.A.
            if (i == 0) prefix = reader->getWideString() + L".";
            p->SetName(prefix + reader->getWideString());
        }
        if (procedureMode) {
            // The caller's name must be read before SetName replaces it; m_parameterNames then
            // leads from the server's name back to it.
            std::wstring previous = p->GetName();
            std::wstring serverName = reader->getWideString();
            skipItem(reader);
            p->SetName(serverName);
            if (!previous.empty()) m_parameterNames.emplace(serverName, previous);
        }
        if (p->GetMode() != Parameter::PARAM_CONSTANT) {
            ++user;
            m_parameters->m_userPositions[static_cast<size_t>(user)] = static_cast<int>(i);
        }
    }
    m_parameters->m_userCount = user;
    if (procedureMode) m_parameters->updateNames();
}

} // namespace karvo
