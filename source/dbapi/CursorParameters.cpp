// Parameter writing: the block of parameter values that every execute request carries, the
// caller's values matched to the statement's parameters in order or by name.

#include <memory>
#include <string>

#include "BufferWriter.h"
#include "CoreException.h"
#include "Cursor.h"
#include "OutStream.h"
#include "ParameterCollection.h"
#include "ParameterDictionary.h"
#include "Variable.h"

namespace karvo {

namespace {

[[noreturn]] void missingValue() { throw CoreException(ERROR_ARG_EMPTY, L"Missing value"); }

// An empty text or byte value goes as the SQL empty string (03 01 00): written as an ordinary
// item it would be the null item, and the server would store NULL where '' or b'' was meant.
// The object-reference texts never take the rule (empty, they name no object).
bool sqlEmpty(Variable const* value) {
    if (value->size != 0) return false;
    switch (value->type) {
    case Variable::BYTES:
    case Variable::CCHARS:
    case Variable::WCHARS:
    case Variable::UCHARS:
    case Variable::RAWBYTES: return true;
    default: return false;
    }
}

bool isLong(long long sqlType) { return sqlType == SQLTYPE_LONGVARCHAR || sqlType == SQLTYPE_LONGVARBINARY; }

bool isDateOrTime(long long sqlType) {
    return sqlType == SQLTYPE_DATE || sqlType == SQLTYPE_TIME || sqlType == SQLTYPE_POSIXTIME;
}

} // namespace

Variable* Cursor::dictionaryValue(Parameter* parameter, size_t row, bool update) {
    ParameterDictionary* dictionary = m_dictionaries.at(row);
    if (dictionary == nullptr) throw CoreException(ERROR_INTERNAL, L"null pointer exception");
    m_currentDictionary = dictionary;
    std::wstring name = parameter->GetName();
    std::unique_ptr<Variable> key(Variable::new_string_BORROW(name.data(), name.size()));
    ParameterDictionary::Entry const* entry = dictionary->find(key.get());
    if (entry == nullptr) {
        if (update && name.empty()) throw CoreException(ERROR_SQL_STATEMENT, L"Parameter name not found in the SQL");
        throw CoreException(ERROR_ARG_BAD, L"'" + name + L"' not found in the list of parameters");
    }
    return entry->second;
}

void Cursor::checkNamedValues(bool update) {
    if (!m_namedParamstyle || m_batch || m_parameters == nullptr || m_dictionaries.size() != 1) return;
    for (Parameter* parameter : m_parameters->m_parameterList)
        if (parameter != nullptr && parameter->GetMode() == Parameter::PARAM_IN) dictionaryValue(parameter, 0, update);
}

void Cursor::writeParameters() { writeParameterBlock(false); }

void Cursor::writeUpdateParameters() { writeParameterBlock(true); }

void Cursor::writeParameterBlock(bool update) {
    BufferWriter* writer = m_out->getWriter();
    const long long rows = m_batchRows == 0 ? 1 : m_batchRows;
    const unsigned long count = m_parameters != nullptr ? m_parameters->size() : 0;
    writer->set(rows);
    writer->set(static_cast<long long>(count));

    // One caller value, written by the rules of its kind.
    auto write = [&](Parameter* parameter, Variable* value) {
        if (value == nullptr) {
            writer->setNull();
        } else if (sqlEmpty(value)) {
            writer->setSQLEmptyString();
        } else if (isLong(parameter->m_sqlType)) {
            bool madeNew = false;
            Variable* sent = sendStream(parameter->m_sqlType, value, madeNew);
            std::unique_ptr<Variable> made(madeNew ? sent : nullptr);
            writer->set(sent);
        } else if (isDateOrTime(parameter->m_sqlType)) {
            // The parameter holds its own copy, which the conversion may replace.
            std::unique_ptr<Variable> copy(value->make_clone_COPY());
            for (Variable* old : parameter->m_values) delete old;
            parameter->m_values.assign(1, copy.release());
            convertParameterValue(parameter);
            writer->set(parameter->m_values[0]);
        } else {
            // Nothing to convert: the caller's value is written as it is, without a copy.
            writer->set(value);
        }
    };

    for (long long r = 0; r < rows; ++r) {
        // Positional: a row begins at the r-th caller value; an array there is the row.
        size_t position = static_cast<size_t>(r);
        size_t inner = 0;
        for (unsigned long i = 0; i < count; ++i) {
            Parameter* parameter = m_parameters->get(i);
            if (parameter == nullptr) throw CoreException(ERROR_INTERNAL, L"null pointer exception");
            switch (parameter->GetMode()) {
            case Parameter::PARAM_IN: {
                if (m_userValues.empty()) missingValue();
                Variable* value = nullptr;
                if (!m_namedParamstyle) {
                    if (position >= m_userValues.size()) missingValue();
                    value = m_userValues[position];
                    if (value != nullptr && value->type == Variable::ARRAY) {
                        if (inner >= value->size) missingValue();
                        value = value->items()[inner++];
                    } else {
                        ++position;
                    }
                    write(parameter, value);
                    break;
                }
                if (!update) {
                    if (m_batch) throw CoreException(ERROR_ARG_BAD, L"Batch query with named parameters is not supported");
                    if (m_userValues.size() != 1) throw CoreException(ERROR_ARG_BAD, L"Only one dictionary expected");
                } else if (!m_batch) {
                    if (m_userValues.size() != 1) throw CoreException(ERROR_ARG_BAD, L"Only one dictionary expected");
                } else if (count == 1 && m_dictionaries.empty()) {
                    // One named parameter in a batch: the rows are plain values.
                    if (position >= m_userValues.size()) missingValue();
                    value = m_userValues[position++];
                    if (value != nullptr && value->type == Variable::ARRAY)
                        throw CoreException(ERROR_ARG_BAD, L"Incorrect syntax: batched updates with single named parameter "
                                                           L"expects a list with values or a list of dictionaries");
                    write(parameter, value);
                    break;
                }
                write(parameter, dictionaryValue(parameter, static_cast<size_t>(r), update));
                break;
            }
            case Parameter::PARAM_CONSTANT: {
                Variable* own = parameter->m_values.empty() ? nullptr : parameter->m_values[0];
                if (own == nullptr) {
                    writer->setNull();
                } else if (sqlEmpty(own)) {
                    writer->setSQLEmptyString();
                } else {
                    convertParameterValue(parameter);
                    writer->set(parameter->m_values[0]);
                }
                break;
            }
            case Parameter::PARAM_DEFAULT: writer->setUndefined(); break;
            default: break;  // unknown, INOUT, OUT and the return value send nothing
            }
        }
    }
}

} // namespace karvo
