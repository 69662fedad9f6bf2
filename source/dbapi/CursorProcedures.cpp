// Stored-procedure calls: callproc, the procedure road of execute and directExecute, the
// procedure's description ("SP", the start of "DS"), the reconciliation of the statement's
// parameters with the declared ones, the procedure parameter block and the executions "SQ",
// "SU" and "DS".

#include <algorithm>
#include <cwctype>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>

#include "BufferReader.h"
#include "BufferWriter.h"
#include "Column.h"
#include "Connection.h"
#include "CoreException.h"
#include "Cursor.h"
#include "CursorSupport.h"
#include "InStream.h"
#include "ListReader.h"
#include "OutStream.h"
#include "ParameterCollection.h"
#include "ParameterDictionary.h"
#include "Variable.h"

namespace karvo {

using namespace cursor_support;

namespace {

// Carries a procedure call from its text to the server's reply. callproc and runProcedure are the
// two ways in: the server's description settles the statement type and the list in m_parameters,
// and the caller's values are written in that list's order. On the prepared road the description
// comes before the values; on the direct road both belong to one exchange, so a list that does not
// fit ends the call. m_returnValueState tells how the list's first entry relates to a return
// value, and both the parameter writer and the output reader depend on it.
bool isLong(long long sqlType) { return sqlType == SQLTYPE_LONGVARCHAR || sqlType == SQLTYPE_LONGVARBINARY; }

// Letters are the ASCII ranges alone, so callText refuses a bare name with an accented letter. The
// percent sign passes at any position, since identifierPart builds on this test.
bool identifierStart(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'_' || c == L'%'; }
bool identifierPart(wchar_t c) { return identifierStart(c) || (c >= L'0' && c <= L'9') || c == L'$'; }

// Blank text gives an empty string: a runs up to the size, b stays there, and a substr of length 0
// at the end is still valid.
std::wstring trimmed(std::wstring const& text) {
    size_t a = 0, b = text.size();
    while (a < b && iswspace(text[a])) ++a;
    while (b > a && iswspace(text[b - 1])) --b;
    return text.substr(a, b - a);
}

// A name like Sample.Divide or %SYSTEM.SQL_GetROWID: identifiers joined by single dots.
bool dottedIdentifier(std::wstring const& name) {
    // start is true wherever a new identifier has to begin, at the front and after a dot.
    // Sample.Divide passes; "A..B" fails at its second dot, and "A." fails at the return because
    // start is still set.
    bool start = true;
    for (wchar_t c : name) {
        if (c == L'.') {
            if (start) return false;
            start = true;
        } else if (start ? identifierStart(c) : identifierPart(c)) {
            start = false;
        } else {
            return false;
        }
    }
    return !name.empty() && !start;
}

// The word has to be given in capitals, as only the text is folded. The character after it
// decides: CALL matches "call(" and "CALL x" but not "CALLER", whose E can belong to an
// identifier.
bool startsWithWord(std::wstring const& text, wchar_t const* word) {
    size_t n = std::wcslen(word);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (towupper(text[i]) != static_cast<wint_t>(word[i])) return false;
    return text.size() == n || !identifierPart(text[n]);
}

// The text a call takes: a call statement as it stands; a bare procedure name (the PEP 249
// form) becomes a CALL with one placeholder per value (by name for a dictionary). A bare
// name that is no dotted identifier is refused: it never becomes part of a statement.
std::wstring callText(std::wstring const& given, Variable const* parameters) {
    const std::wstring text = trimmed(given);
    // Text that is empty or already a statement goes back untrimmed, whatever values come with it.
    // EXECUTE needs its own test: the one for EXEC fails on it, because the U that follows is an
    // identifier character.
    if (text.empty() || text[0] == L'{' || text[0] == L'?' || startsWithWord(text, L"CALL") ||
        startsWithWord(text, L"EXEC") || startsWithWord(text, L"EXECUTE"))
        return given;
    if (!dottedIdentifier(text)) throw CoreException(ERROR_ARG_BAD, L"Invalid procedure name: " + text);
    std::wstring call = L"CALL " + text + L"(";
    // Three values for Sample.Divide give "CALL Sample.Divide(?,?,?)". Without values the
    // parentheses stay empty.
    if (parameters != nullptr && parameters->type == Variable::ARRAY) {
        for (unsigned long long i = 0; i < parameters->size; ++i) call += i == 0 ? L"?" : L",?";
    } else if (parameters != nullptr && parameters->type == Variable::EXTENSION_OBJECT) {
        auto const* dictionary = parameters->as<ParameterDictionary>();
        bool first = true;
        for (auto const& entry : dictionary->entries) {
            Variable const* key = entry.first;
            if (key == nullptr || key->type != Variable::WCHARS) throw CoreException(ERROR_ARG_BAD, L"Dictionary keys should be of string type");
            std::wstring name(key->as<wchar_t>(), key->size);
            // The name is spliced into the statement, so it has to be a single identifier.
            // dottedIdentifier alone would let "a.b" through, hence the extra search for a dot.
            // Keys a and b give "(:a,:b)" when the dictionary iterates in that order.
            if (name.empty() || !identifierStart(name[0]) || !dottedIdentifier(name) || name.find(L'.') != std::wstring::npos)
                throw CoreException(ERROR_ARG_BAD, L"Invalid parameter name: " + name);
            call += (first ? L":" : L",:") + name;
            first = false;
        }
    }
    return call + L")";
}

// The SQL empty string rule of the procedure block.
bool emptyPositional(Variable const* v) {
    if (v->size != 0) return false;
    return v->type == Variable::CCHARS || v->type == Variable::WCHARS || v->type == Variable::UCHARS ||
           v->type == Variable::BYTES || v->type == Variable::RAWBYTES;
}
// Narrower than emptyPositional: an empty BYTES or RAWBYTES value from a dictionary does not count
// as an empty string and reaches the writer as an ordinary value.
bool emptyNamed(Variable const* v) {
    return v->size == 0 && (v->type == Variable::CCHARS || v->type == Variable::WCHARS || v->type == Variable::UCHARS);
}

} // namespace

// ---- callproc and the procedure road of execute ----

Variable* Cursor::callproc(Variable const* args) {
    throwIfClosed();
    cleanUp();
    cleanUpQuery();
    m_userValues.clear();
    m_dictionaries.clear();
    ForgetCallerValues forget{this};

    if (args == nullptr || args->type != Variable::ARRAY || args->size == 0 || args->items()[0] == nullptr)
        throw CoreException(ERROR_ARG_BAD, L"Invalid SQL string type");
    std::wstring text = sqlText(args->items()[0]);
    // The values come as one item, not spread over args, and are looked for only when args holds
    // exactly two items.
    Variable* parameters = args->size == 2 ? args->items()[1] : nullptr;
    if (parameters != nullptr) takeCallerParameters(parameters);
    text = callText(text, parameters);

    // Mode 2 marks a callproc. The description handler then picks the plain QUERY and UPDATE
    // types, and storedProcedureParameterInfo does not turn away a list whose return entry was
    // added earlier.
    m_mode = 2;
    preparse(text);
    m_resends = 0;
    bool prepared = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_connection->requestLock);
        prepared = takeCachedStatement();
    }
    if (!prepared) prepareStoredProcedure();

    // The description sets this flag, so it can be tested only after preparing. This road returns
    // whether rows came, not the output values.
    if (m_multipleResultSets) {
        const bool rows = executeMultipleResultSets(true);
        if (rows) openFirstOfSeveral();
        return Variable::new_bool(rows);
    }
    if (m_statementType == STATEMENT_QUERY || m_statementType == STATEMENT_PROC_QUERY) {
        executeQuery();
        m_rowcount = -1;
        // No outputs came (the first reply ended the call): nothing to return.
        if (m_procedureOutput == nullptr) return Variable::new_none();
        if (isEndOfData() && !m_replyBuffers.empty() && m_replyBuffers.back()->readDataLength() == 0)
            return Variable::new_none();
        return processReturnValues();
    }
    executeUpdate();
    // The count stands behind the output items in the reply and has to be read first: for a
    // result-set output, processReturnValues sends requests of its own and reads their replies
    // through m_in.
    if (m_batchRows == 0 && m_procedureOutput != nullptr) m_rowcount = m_in->getReader()->getInt();
    return processReturnValues();
}

void Cursor::runProcedure() {
    // An empty collection is turned into null, because the tests below and in
    // storedProcedureParameterInfo take a non-null pointer to mean that there are parameters to
    // bind.
    if (m_execParameters != nullptr && m_execParameters->isEmpty()) {
        delete m_execParameters;
        m_execParameters = nullptr;
    }
    // Earlier rows go: the call's result replaces them.
    cleanUpQuery();
    m_resends = 0;
    bool sent = false;
    // Parameters to bind need the described list, so they force the prepared road even outside
    // mode 1. The statement cache is asked in mode 1 only.
    if (m_mode == 1 || m_execParameters != nullptr) {
        bool prepared = false;
        if (m_mode == 1) {
            std::lock_guard<std::recursive_mutex> lock(m_connection->requestLock);
            prepared = takeCachedStatement();
        }
        if (!prepared) prepareStoredProcedure();
        // Binding comes after the description, which pads the list to the declared length, and
        // before the check, so that the check sees the bound list.
        if (m_execParameters != nullptr) bindExecParameters();
        validatePreparedParameters();
        if (m_multipleResultSets) {
            if (executeMultipleResultSets(false)) openFirstOfSeveral();
            return;
        }
        if (procedureQueryKind(m_statementType)) storedProcedureQuery();
        else storedProcedureUpdate();
        sent = true;
    } else {
        validatePreparedParameters();
        const bool rows = directExecuteStoredProcedure();
        if (m_multipleResultSets) {
            if (rows) openFirstOfSeveral();
            return;
        }
        sent = true;
    }
    if (!sent) return;
    if (procedureQueryKind(m_statementType)) {
        m_rowcount = -1;
    } else if (m_procedureOutput != nullptr) {
        // getOutputParameters left the reader behind the last output item, where the row count
        // follows. A reply that ends there gives -1, the same value a query gets.
        BufferReader* reply = m_in->getReader();
        m_rowcount = reply->isEnd() ? -1 : reply->getInt();
    }
}

// ---- the description ----

void Cursor::prepareStoredProcedure() {
    std::lock_guard<std::recursive_mutex> lock(m_connection->requestLock);
    m_statementId = m_connection->getStatementID();
    BufferWriter* writer = m_out->getWriter();
    writer->writeHeaderGateway(SQL_PREPARE_STORED_PROCEDURE);
    writer->writeStatementID(m_statementId);
    writer->set(m_sql);
    const int sequence = m_connection->getNewSequenceNumber();
    m_out->send(sequence);
    const int code = m_in->readMessageSql(sequence, m_statementId, READ_SQL, 0, nullptr, this);
    m_lastError = code;
    if (isError(code)) throwServerError(code);
    processStoredProcedureMetaData(m_in->getReader(), false);
    // This test has to follow the description, which is what sets the flag. A statement with
    // several results is not put in the cache, here or on the direct road.
    if (!m_multipleResultSets) m_connection->addCachedPrepare(this);
}

int Cursor::processStoredProcedureMetaData(BufferReader* reader, bool strict) {
    if (reader == nullptr) nullPointer();
    // Below zero the procedure may give several results: -1 without a return value, any lower
    // number with one. From zero up, the lowest bit means rows and 2 or more means a return value,
    // so 1 is rows alone, 2 a return value alone and 3 both.
    const long long k = reader->getInt();
    if (k < 0) return multipleResultSetsMetaData(reader, k != -1, strict);
    const bool rows = (k & 1) != 0;
    if (rows) columnInfo(reader);
    const bool ok = storedProcedureParameterInfo(reader, k >= 2, strict);
    // The direct road asks for strictness because its values were written from the unreconciled
    // list before this description came. Padding the list now could not change what was sent.
    if (strict && (!ok || m_parameterListMismatch)) {
        if (!ok && rows) m_in->getReader()->moveToEnd();
        throw CoreException(ERROR_PARAMETER, L"Parameter list mismatch.");
    }
    switch (m_mode) {
    case 2: m_statementType = rows ? STATEMENT_QUERY : STATEMENT_UPDATE; break;
    case 1: m_statementType = rows ? STATEMENT_PROC_QUERY : STATEMENT_PROC_UPDATE; break;
    default: m_statementType = rows ? STATEMENT_PROC_DIRECT_QUERY : STATEMENT_PROC_DIRECT_UPDATE; break;
    }
    return m_mode;
}

bool Cursor::storedProcedureParameterInfo(BufferReader* reader, bool hasReturnValue, bool) {
    if (reader == nullptr) nullPointer();
    if (m_parameters == nullptr) m_parameters = new ParameterCollection();
    // n is the declared count, with the return value included when there is one; c is the count
    // found in the statement. The branches below go by the difference between the two.
    const long long n = reader->getInt();
    const long long c = static_cast<long long>(m_parameters->size());
    // States of the return entry: 0 means the list has none, 1 that one was added here in front, 2
    // that the statement brought its own, 3 that the statement brought one but the procedure
    // returns nothing.
    int& S = m_returnValueState;
    const bool R = hasReturnValue;
    auto fail = [&] {
        reader->moveToEnd();
        return false;
    };
    // The bound comes before any padding, so a damaged count cannot make the loops below add
    // entries without limit.
    if (n < 0 || n > 65535) throw CoreException(ERROR_COMM_INVALID_MESSAGE, L"Invalid number of procedure parameters");
    auto lastMode = [&] { return m_parameters->get(m_parameters->size() - 1)->GetMode(); };

    // Outside callproc, a list that already had a return entry added in front is refused and not
    // reconciled a second time.
    if (m_mode != 2 && S == 1) return fail();
    if (m_execParameters != nullptr) {
        while (static_cast<long long>(m_parameters->size()) < n) m_parameters->add(0, new Parameter(Parameter::PARAM_UNKNOWN));
        if (R) S = 1;
    } else if (c == n) {
        // Equal counts fit when both sides have a return value or neither has. Otherwise one case
        // can be saved: a single entry that is in truth the return value. With n = 1, R true, S =
        // 0 and a lone default argument, that entry is replaced by an unknown one and S becomes 1.
        if (!((R && S == 2) || (!R && S == 0))) {
            if (n != 1) return fail();
            Parameter::ParameterMode mode = m_parameters->get(0)->GetMode();
            if ((mode == Parameter::PARAM_DEFAULT && S == 0 && R) || (mode == Parameter::PARAM_UNKNOWN && S == 1 && R)) {
                m_parameters->remove(0UL);
                m_parameters->add(0, new Parameter(Parameter::PARAM_UNKNOWN));
                S = 1;
            } else {
                return fail();
            }
        }
    } else if (c == n + 1) {
        // "? = CALL P(?)" for a procedure with one parameter and no return value has c = 2 and n =
        // 1. The extra entry stays in the list, and state 3 makes the output reader skip it.
        if (!R && S == 2) {
            S = 3;
        } else if (((n == 1 && c == 2) || (n == 0 && c == 1)) && lastMode() == Parameter::PARAM_DEFAULT &&
                   ((R && S == 2) || (!R && S == 0))) {
            // A lone trailing default argument stands for nothing the procedure declares, as with
            // c = 1 and n = 0, so it is dropped.
            m_parameters->remove(m_parameters->size() - 1);
        } else {
            return fail();
        }
    } else if (c == n - 1) {
        // One entry short: "CALL P(?)" with n = 2 and a return value lacks just the return entry,
        // which goes in front. In the other cases the last argument was left out and is added at
        // the end as a default.
        if (R && S == 0) {
            m_parameters->add(0, new Parameter(Parameter::PARAM_UNKNOWN));
            S = 1;
        } else {
            m_parameters->add(new Parameter(Parameter::PARAM_DEFAULT));
        }
    } else {
        // The counts differ by two or more. The flag makes the strict road throw, while the other
        // road goes on with a padded list: c = 1 and n = 4 with a return value gets one entry in
        // front and two defaults behind.
        m_parameterListMismatch = true;
        if (R && S == 0) {
            S = 1;
            m_parameters->add(0, new Parameter(Parameter::PARAM_OUT));
        }
        while (static_cast<long long>(m_parameters->size()) < n) m_parameters->add(new Parameter(Parameter::PARAM_DEFAULT));
    }
    if (static_cast<long long>(m_parameters->size()) < n) return fail();
    readParameterData(reader, n, true);
    // The next preparse of the same text starts from the reconciled list.
    auto it = m_connection->preParseCache.find(m_preparseKey);
    // The cache entry owns its list, so the old one is deleted and a separate collection built
    // from m_parameters takes its place. Storing the cursor's own pointer would leave two owners.
    if (it != m_connection->preParseCache.end() && it->second != nullptr && it->second->parameters != nullptr) {
        delete it->second->parameters;
        it->second->parameters = new ParameterCollection(m_parameters, true);
    }
    return true;
}

// ---- the parameter block ----

void Cursor::writeStoredProcedureParameters() {
    BufferWriter* writer = m_out->getWriter();
    const unsigned long size = m_parameters != nullptr ? m_parameters->size() : 0;
    auto write = [&](Parameter* parameter, Variable* value, bool named) {
        if (value == nullptr) {
            writer->setNull();
        } else if (isLong(parameter->m_sqlType)) {
            bool madeNew = false;
            // sendStream either hands back the caller's value or makes a new one, and madeNew
            // tells which. Only a new one goes into made, which frees it after it has been
            // written; the caller's value must not be freed here.
            Variable* sent = sendStream(parameter->m_sqlType, value, madeNew);
            std::unique_ptr<Variable> made(madeNew ? sent : nullptr);
            if (!madeNew && (named ? emptyNamed(sent) : emptyPositional(sent))) writer->setSQLEmptyString();
            else writer->set(sent);
        } else if (named ? emptyNamed(value) : emptyPositional(value)) {
            writer->setSQLEmptyString();
        } else {
            writer->set(value);
        }
    };

    // The batch form is the row count, the parameter count, then the values row by row: two rows
    // of three parameters give 2, 3 and six items. A row that is no array serves as the value for
    // each parameter.
    if (m_batchRows > 0) {
        writer->set(static_cast<long long>(m_batchRows));
        writer->set(static_cast<long long>(size));
        for (int r = 0; r < m_batchRows; ++r) {
            Variable* row = static_cast<size_t>(r) < m_userValues.size() ? m_userValues[static_cast<size_t>(r)] : nullptr;
            for (unsigned long i = 0; i < size; ++i) {
                Variable* v = row != nullptr && row->type == Variable::ARRAY && i < row->size ? row->items()[i] : row;
                writer->set(v);
            }
        }
        return;
    }

    // In states 1, 2 and 3 the first entry is the return value, which is not sent. "? = CALL
    // P(?,?)" has three entries, so the block starts with 1 for the single row and 2 for the
    // count. The comparison below keeps the unsigned subtraction from wrapping on an empty list.
    const unsigned long first = m_returnValueState != 0 ? 1 : 0;
    writer->set(1LL);
    writer->set(static_cast<long long>(size >= first ? size - first : 0));
    // p walks m_userValues and q walks an array found there. Flat values 10 and 20 move p from 0
    // to 1; a single row holding both leaves p at 0 and moves q.
    size_t p = 0;
    size_t q = 0;
    for (unsigned long i = first; i < size; ++i) {
        Parameter* parameter = m_parameters->get(i);
        if (parameter == nullptr) nullPointer();
        switch (parameter->GetMode()) {
        case Parameter::PARAM_IN:
        case Parameter::PARAM_INOUT: {
            if (!m_namedParamstyle) {
                if (m_userValues.empty() || p >= m_userValues.size()) throw CoreException(ERROR_ARG_EMPTY, L"Missing value");
                Variable* v = m_userValues[p];
                if (v != nullptr && v->type == Variable::ARRAY) {
                    if (q >= v->size) throw CoreException(ERROR_ARG_EMPTY, L"Missing value");
                    v = v->items()[q++];
                } else {
                    ++p;
                }
                write(parameter, v, false);
                break;
            }
            if (m_batch)
                throw CoreException(ERROR_ARG_BAD, L"Batch updates with stored procedures using named parameters isn't allowed");
            // Names are looked up in one dictionary, so several of them or a stray positional
            // value cannot be matched and are refused.
            if (m_userValues.size() != 1 || m_dictionaries.empty()) throw CoreException(ERROR_ARG_BAD, L"Only one dictionary expected");
            m_currentDictionary = m_dictionaries[0];
            // The caller's name for the server's: the map, else the placeholder's own name.
            std::wstring callerName = parameter->m_placeholderName;
            for (auto const& entry : m_parameterNames)
                if (entry.first == parameter->GetName()) {
                    callerName = entry.second;
                    break;
                }
            // The server's own name is the last resort, used when neither the map nor the
            // placeholder supplies one.
            if (callerName.empty()) callerName = parameter->GetName();
            std::unique_ptr<Variable> key(Variable::new_string(callerName));
            ParameterDictionary::Entry const* entry = m_currentDictionary->find(key.get());
            // Only a missing key is an error. A key that is present with a null value reaches
            // write, which sends null.
            if (entry == nullptr) throw CoreException(ERROR_ARG_BAD, L"'" + callerName + L"' not found in the list of parameters");
            write(parameter, entry->second, true);
            break;
        }
        case Parameter::PARAM_OUT:
        case Parameter::PARAM_DEFAULT:
            // The undefined item keeps the output's place in the block. With parameters OUT, IN
            // and values 7, 8, the 7 is skipped and the 8 is sent for the second parameter.
            writer->setUndefined();
            // A positional value stands in the output's place: it is passed over.
            if (!m_namedParamstyle && p < m_userValues.size() &&
                !(m_userValues[p] != nullptr && m_userValues[p]->type == Variable::ARRAY))
                ++p;
            else if (!m_namedParamstyle && p < m_userValues.size()) ++q;
            break;
        case Parameter::PARAM_CONSTANT: {
            // A literal argument goes as its value: the server counts one item per argument.
            Variable* own = parameter->m_values.empty() ? nullptr : parameter->m_values[0];
            // Neither p nor q moves, as a literal uses up none of the caller's values: "CALL
            // P(5,?)" with the value 9 sends 5, then 9.
            if (own == nullptr) writer->setNull();
            else if (emptyPositional(own)) writer->setSQLEmptyString();
            else writer->set(own);
            break;
        }
        default: break;  // unknown and the return value send nothing
        }
    }
}

// ---- the executions ----

void Cursor::storedProcedureQuery() {
    {
        // The check and the direct call share one hold of the lock, so the answer cannot go stale
        // between them for cursors that take it too. directExecuteStoredProcedure locks again,
        // which works because the mutex is recursive.
        std::lock_guard<std::recursive_mutex> lock(m_connection->requestLock);
        if (!m_multipleResultSets && statementInUseElsewhere(m_statementId)) {
            // Fetches go by statement id: while another cursor still reads a result under this
            // one, the call runs under an id of its own.
            directExecuteStoredProcedure();
            return;
        }
    }
    if (m_multipleResultSets) {
        if (executeMultipleResultSets(false)) openFirstOfSeveral();
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_connection->requestLock);
    BufferWriter* writer = m_out->getWriter();
    writer->writeHeaderGateway(SQL_STORED_PROCEDURE_QUERY_EXECUTE);
    writer->writeStatementID(m_statementId);
    writer->set(0LL);
    writer->set(static_cast<long long>(m_queryTimeout));
    writer->set(0LL);
    writeStoredProcedureParameters();
    const int sequence = m_connection->getNewSequenceNumber();
    m_out->send(sequence);
    int code = m_in->readMessageSql(sequence, m_statementId, READ_SQL, 0, nullptr, this);
    m_lastError = code;
    // The call ended with the first reply: the function leaves before outputs are read or a result
    // buffer is set up, and callproc has to cope with a null m_procedureOutput.
    if (code == REPLY_NO_MORE_DATA) {
        setEndOfData(true);
        return;
    }
    // The server does not know this id. query404 deals with it while m_resends is still 0; after a
    // resend the same reply is thrown as an error, so the retry cannot go round for ever.
    if (code == REPLY_STATEMENT_NOT_FOUND && m_resends == 0) {
        query404();
        return;
    }
    if (code != REPLY_OK) throwServerError(code);
    // The outputs are in the first reply and the rows in a second one under the same sequence
    // number, so the outputs have to be taken before the next read.
    getOutputParameters(m_in->getReader());
    code = m_in->readMessageSql(sequence, m_statementId, READ_FETCH, 0, nullptr, this);
    m_lastError = code;
    if (isError(code)) throwServerError(code);
    if (code == REPLY_NO_MORE_DATA) setEndOfData(true);
    setUpProcedureResult();
}

void Cursor::storedProcedureUpdate() {
    std::lock_guard<std::recursive_mutex> lock(m_connection->requestLock);
    BufferWriter* writer = m_out->getWriter();
    writer->writeHeaderGateway(SQL_STORED_PROCEDURE_UPDATE_EXECUTE);
    writer->writeStatementID(m_statementId);
    writer->set(0LL);
    writer->set(0LL);
    writer->set(0LL);
    writeStoredProcedureParameters();
    const int sequence = m_connection->getNewSequenceNumber();
    m_out->send(sequence);
    const int code = m_in->readMessageSql(sequence, m_statementId, READ_SQL, 0, nullptr, this);
    m_lastError = code;
    // Unlike in storedProcedureQuery, the end of data is a normal answer here, and the outputs are
    // read from it all the same.
    if (code == REPLY_OK || code == REPLY_NO_MORE_DATA) {
        getOutputParameters(m_in->getReader());
    } else if (code == REPLY_STATEMENT_NOT_FOUND && m_resends == 0) {
        update404();
    } else {
        throwServerError(code);
    }
}

bool Cursor::directExecuteStoredProcedure() {
    std::lock_guard<std::recursive_mutex> lock(m_connection->requestLock);
    m_statementId = m_connection->getStatementID();
    BufferWriter* writer = m_out->getWriter();
    writer->writeHeaderGateway(SQL_DIRECT_STORED_PROCEDURE);
    writer->writeStatementID(m_statementId);
    writer->set(m_sql);
    writer->set(0LL);
    writer->set(static_cast<long long>(m_queryTimeout));
    writer->set(0LL);
    // The block is built from the preparsed list, as no description exists yet. The reply then
    // brings the description and, behind it, the outputs in the same body, so both are read in
    // turn from one reader.
    writeStoredProcedureParameters();
    const int sequence = m_connection->getNewSequenceNumber();
    m_out->send(sequence);
    int code = m_in->readMessageSql(sequence, m_statementId, READ_SQL, 0, nullptr, this);
    m_lastError = code;
    if (isError(code)) throwServerError(code);
    BufferReader* reply = m_in->getReader();
    processStoredProcedureMetaData(reply, true);
    if (m_multipleResultSets) {
        // "MS" runs it; the first result set, when it is one, is opened by the caller.
        return executeMultipleResultSets(false);
    }
    m_connection->addCachedPrepare(this);
    if (code == REPLY_NO_MORE_DATA) {
        setEndOfData(true);
        return true;
    }
    getOutputParameters(reply);
    // An update has no second message, and waiting for one would stall the call. The reader stays
    // where the row count begins, for runProcedure to read.
    if (m_statementType == STATEMENT_UPDATE || m_statementType == STATEMENT_PROC_DIRECT_UPDATE ||
        m_statementType == STATEMENT_PROC_UPDATE)
        return false;
    code = m_in->readMessageSql(sequence, m_statementId, READ_FETCH, 0, nullptr, this);
    m_lastError = code;
    if (isError(code)) throwServerError(code);
    if (code == REPLY_NO_MORE_DATA) setEndOfData(true);
    setUpProcedureResult();
    return true;
}

void Cursor::setUpProcedureResult() {
    // The reply becomes the result's first buffer; the stream reads on into one of its own (a
    // row cut at the end of this body goes on in the next one, see switchBuffer).
    BufferReader* reply = m_in->takeReader();
    m_replyBuffers.erase(std::remove(m_replyBuffers.begin(), m_replyBuffers.end(), reply), m_replyBuffers.end());
    // The reply was taken off the buffer list just above, so that dropping the earlier result
    // cannot take the new buffer with it. It goes back on the list afterwards.
    dropResult();
    m_replyBuffers.push_back(reply);
    m_currentBuffer = reply;
    m_bufferIndex = 0;
    ++m_resultCount;
    // The rows begin where the reader stands now, so nothing may be read from the reply between
    // taking it over and this call.
    newRowIndex(reply->getOffset());
}

} // namespace karvo
