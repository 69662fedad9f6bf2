// Preparse and parameter matching: the caller's statement text and values become the
// statement's parameters, from the preparser or from the connection's pre-parse cache.

#include <cstring>
#include <memory>
#include <mutex>

#include "Connection.h"
#include "CoreException.h"
#include "Cursor.h"
#include "ListWriter.h"
#include "ParameterCollection.h"
#include "Parser.h"
#include "Variable.h"

namespace karvo {

namespace {

[[noreturn]] void badArgument(wchar_t const* details) { throw CoreException(ERROR_ARG_BAD, details); }

[[noreturn]] void missingValue() { throw CoreException(ERROR_ARG_EMPTY, L"Missing value"); }

bool isText(unsigned int type) { return type == Variable::CCHARS || type == Variable::WCHARS || type == Variable::UCHARS; }

// Values that never stand for one parameter value (inside a batch row, in a dictionary).
bool refusedAsValue(unsigned int type) {
    switch (type) {
    case Variable::EXTENSION_OBJECT:
    case Variable::CORE_OBJECT:
    case Variable::ARRAY:
    case Variable::VORNLIST:
    case Variable::VORNREFERENCE:
    case Variable::RAWBYTES:
    case Variable::METATYPE: return true;
    default: return false;
    }
}

// Values refused as a positional value of their own (an array is a batch row).
bool refusedAlone(unsigned int type) {
    // RAWBYTES and METATYPE pass here although refusedAsValue turns them down inside a row or a
    // dictionary. ARRAY is absent because checkValueShapes deals with it before asking.
    return type == Variable::EXTENSION_OBJECT || type == Variable::CORE_OBJECT || type == Variable::VORNLIST ||
           type == Variable::VORNREFERENCE;
}

// A null pointer and a value of type NONE count alike; matchValues uses this to recognise a
// procedure argument meant as an output.
bool isNone(Variable const* v) { return v == nullptr || v->type == Variable::NONE; }

bool isArray(Variable const* v) { return v != nullptr && v->type == Variable::ARRAY; }

// The parameters the statement text made, in order.
std::vector<Parameter*> parsedParameters(ParameterCollection* parameters) {
    // The result borrows its pointers from the collection and is valid only while the collection
    // keeps those parameters.
    std::vector<Parameter*> parsed;
    if (parameters == nullptr) return parsed;
    for (Parameter* p : parameters->m_parameterList)
        if (p != nullptr && p->m_origin != Parameter::ORIGIN_NONE) parsed.push_back(p);
    return parsed;
}

unsigned char* copyBytes(unsigned char const* bytes, int n) {
    // Nothing to copy gives null, and the callers set the length to 0 whenever they get null, so
    // pointer and length agree.
    if (bytes == nullptr || n <= 0) return nullptr;
    auto* copy = new unsigned char[static_cast<size_t>(n)];
    std::memcpy(copy, bytes, static_cast<size_t>(n));
    return copy;
}

} // namespace

// Runs before the statement is parsed, so it can judge only the form of the values, not whether
// they fit the text. An empty batch row is therefore not an error yet: true is returned, and
// preparse raises "Missing value" once it knows that the statement has parameters.
bool Cursor::checkValueShapes() {
    bool missing = false;
    if (!m_namedParamstyle) {
        // -1 means that no row has been seen. The first row sets the size for the others: sizes 2,
        // 2, 3 fail at the third. A plain value counts as 1, so a plain value beside a one-element
        // row passes here and is refused later by matchValues.
        long long first = -1;
        for (Variable* v : m_userValues) {
            long long rowSize = 1;
            if (isArray(v)) {
                // Outside a batch there are no rows, so an array has no meaning as a value.
                if (!m_batch) badArgument(L"Unsupported argument type");
                for (unsigned long long i = 0; i < v->size; ++i) {
                    Variable const* element = v->items()[i];
                    if (element != nullptr && refusedAsValue(element->type)) badArgument(L"Unsupported argument type");
                }
                rowSize = static_cast<long long>(v->size);
                if (rowSize == 0) missing = true;
            } else if (v != nullptr && refusedAlone(v->type)) {
                badArgument(L"Unsupported argument type");
            }
            if (first < 0) first = rowSize;
            else if (rowSize != first) badArgument(L"Parameter count does not match");
        }
        return missing;
    }
    if (m_userValues.empty()) throw CoreException(ERROR_SYSTEM, L"Named parameters without a dictionary of values");
    // A dictionary appears among the user values as an EXTENSION_OBJECT; its contents are read
    // from m_dictionaries. Only the first value's type is looked at here.
    if (m_userValues[0] == nullptr || m_userValues[0]->type != Variable::EXTENSION_OBJECT)
        badArgument(L"Unsupported syntax for named parameters, use a dictionary");
    long long first = -1;
    for (ParameterDictionary* dictionary : m_dictionaries) {
        if (dictionary == nullptr) throw CoreException(ERROR_INTERNAL, L"null pointer exception");
        // Moves with the loop and so ends on the last dictionary; matchValues points it back to
        // the first when it matches by name.
        m_currentDictionary = dictionary;
        if (dictionary->empty()) {
            // A procedure called with one empty dictionary: every argument is an output.
            if (m_mode == 2 && !m_batch && m_userValues.size() == 1 && m_dictionaries.size() == 1) return missing;
            throw CoreException(ERROR_ARG_EMPTY, L"Dictionary is empty");
        }
        for (auto const& entry : dictionary->entries) {
            // Parameters are looked up by name, so a key that is not text could never be found.
            if (entry.first == nullptr || !isText(entry.first->type))
                badArgument(L"Dictionary keys should be of string type");
            if (entry.second != nullptr && refusedAsValue(entry.second->type)) badArgument(L"Unsupported argument type");
        }
        auto size = static_cast<long long>(dictionary->size());
        // Only the number of pairs is compared. A dictionary of the right size with a wrong name
        // passes and fails when its row is written and the name is looked up.
        if (first < 0) first = size;
        else if (size != first) badArgument(L"Number of key/value pairs in each dictionary do not match");
    }
    return missing;
}

// Turns the text into m_sql, the statement type and m_parameters, either by copying a cached parse
// or by running the parser. Both ways end in matchValues, so the same text is checked against the
// new values on each run, cached or not.
void Cursor::preparse(std::wstring const& sql) {
    if (m_connection == nullptr) throw CoreException(ERROR_LINK_CONNECTION_CLOSED);
    // The pointers set below are assigned without freeing what they held, so the previous
    // statement has to be gone first.
    deleteStatement();
    m_preparseKey = sql;
    const bool missing = checkValueShapes();

    // Only the parse is taken from the cache: the values are matched to it as on its first run.
    bool hit = false;
    {
        // The entry belongs to the connection and may be read only under the lock. What the cursor
        // needs is copied inside this block, so the matching afterwards can run without it.
        std::lock_guard<std::recursive_mutex> lock(m_connection->requestLock);
        auto it = m_connection->preParseCache.find(sql);
        if (it != m_connection->preParseCache.end() && it->second != nullptr) {
            Connection::CachedSQL const* entry = it->second;
            m_returnValueState = entry->returnValueState;
            m_statementType = entry->statementType;
            m_sql = entry->sql;
            m_parameters = entry->parameters != nullptr ? new ParameterCollection(entry->parameters, false)
                                                        : new ParameterCollection();
            m_parameterInfo = copyBytes(entry->encodedStatement, entry->encodedLength);
            m_parameterInfoLength = m_parameterInfo != nullptr ? entry->encodedLength : 0;
            hit = true;
        }
    }
    if (hit) {
        // The same test as after a fresh parse, here on the copied parameters: an empty row is an
        // error only if the statement takes parameters.
        if (missing && !parsedParameters(m_parameters).empty()) missingValue();
        matchValues();
        return;
    }

    m_parameters = new ParameterCollection();
    bool delimited = m_connection->getConnectionInformation().delimitedIdentifiers == 1;
    m_parser = new Parser(sql, delimited, 0);
    m_parser->preparse();
    // release passes the EXEC arguments from the parser to the cursor, where getExecParamByName
    // finds them by name.
    m_execParameters = m_parser->getExecParams().release();
    if (ListWriter* info = m_parser->getParamInfo(); info != nullptr) {
        // The buffer belongs to the parser's writer, while m_parameterInfo is sent later with the
        // statement, so the cursor keeps a copy of its own.
        m_parameterInfo = copyBytes(info->getBuffer(), info->getOffset());
        m_parameterInfoLength = m_parameterInfo != nullptr ? info->getOffset() : 0;
    }
    m_statementType = m_parser->getStatementType();
    // From here there are two texts: m_sql is what goes to the server and keys the
    // prepared-statement cache, while the caller's sql keys the pre-parse cache.
    m_sql = m_parser->getPreparsedSQL();
    if (missing && m_parser->getParametersCount() != 0) missingValue();
    if (m_statementType == STATEMENT_CALL_RETURN) m_returnValueState = 2;
    else if (m_statementType == STATEMENT_CALL) m_returnValueState = 0;
    // Ends in matchValues, which throws on values that do not fit. A statement whose first run
    // fails there is therefore not added to the cache below.
    updateParameters(m_parser);
    if (m_statementType != STATEMENT_DDL_ALTER && m_statementType != STATEMENT_DDL && m_statementType != STATEMENT_USE) {
        std::lock_guard<std::recursive_mutex> lock(m_connection->requestLock);
        m_connection->addPreParseCache(sql, this);
    }
}

void Cursor::updateParameters(Parser* parser) {
    if (parser == nullptr) throw CoreException(ERROR_INTERNAL, L"null pointer exception");
    if (m_parameters == nullptr) m_parameters = new ParameterCollection();
    const int n = parser->getParametersCount();
    // Without parameters there is nothing to build.
    if (n <= 0) return;
    // The parser's own parameters beside its list of kinds and values (both leave the EXEC
    // arguments out): modes and names are read from the former.
    std::vector<Parameter*> parsed;
    // EXEC arguments are dropped here just as getParameters drops them, so that parsed[i] and
    // entries[i] describe the same parameter. The pairing in the loop below rests on this.
    for (unsigned long i = 0; i < parser->parameters->size(); ++i) {
        Parameter* p = parser->parameters->get(i);
        if (p != nullptr && !p->isExecParam()) parsed.push_back(p);
    }
    std::vector<Parser::ParserParameter> entries = parser->getParameters();
    // Slot 0 stays unused. For the arguments (?, 5, ?) the table becomes -1, 0, 2, -1 and the user
    // count 2: the second user parameter stands at index 2 because the literal takes index 1. The
    // index holds since each entry adds exactly one parameter.
    m_parameters->m_userPositions.assign(static_cast<size_t>(n) + 1, -1);
    int user = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        Parameter* source = i < parsed.size() ? parsed[i] : nullptr;
        Variable* value = entries[i].value;
        std::unique_ptr<Parameter> made;
        switch (entries[i].kind) {
        case L'd':
            made = std::make_unique<Parameter>(Parameter::PARAM_DEFAULT);
            made->m_origin = Parameter::ORIGIN_DEFAULT;
            m_parameters->add(made.release());
            break;
        case L'c':
            // NULL of the text is a default argument without a value, sent as undefined.
            if (value == nullptr || (source != nullptr && source->GetMode() == Parameter::PARAM_DEFAULT)) {
                made = std::make_unique<Parameter>(Parameter::PARAM_DEFAULT);
                made->m_origin = Parameter::ORIGIN_DEFAULT;
            } else {
                // The unique_ptr gives the copy up only after the Parameter is constructed; if the
                // constructor throws, the copy is still freed.
                std::unique_ptr<Variable> copy(value->make_clone_COPY());
                made = std::make_unique<Parameter>(copy.get());
                copy.release();
                made->m_paramType = L'c';
                made->m_origin = Parameter::ORIGIN_CONSTANT;
            }
            m_parameters->add(made.release());
            break;
        case L'?':
            // A return value is filled by the procedure, not by the caller, so it is added without
            // being counted as a user parameter.
            if (m_mode == 2 && source != nullptr && source->GetMode() == Parameter::PARAM_RETURN_VALUE) {
                made = std::make_unique<Parameter>(Parameter::PARAM_RETURN_VALUE, L'?');
                made->m_origin = Parameter::ORIGIN_RETURN_VALUE;
                m_parameters->add(made.release());
                break;
            }
            made = std::make_unique<Parameter>(Parameter::PARAM_IN, L'?');
            made->m_origin = Parameter::ORIGIN_PLACEHOLDER;
            if (source != nullptr && !source->GetName().empty()) {
                made->SetName(source->GetName());
                // Kept apart from the name, which the server's metadata may replace later;
                // matchValues looks values up by this one.
                made->m_placeholderName = source->GetName();
            }
            m_parameters->addUserParam(made.release());
            ++user;
            m_parameters->m_userPositions[static_cast<size_t>(user)] = static_cast<int>(i);
            break;
        default: throw CoreException(ERROR_INTERNAL, L"Should not have gotten here...");
        }
    }
    m_parameters->m_userCount = user;
    matchValues();
}

// Decides for each placeholder whether it is an input or an output and checks that the number and
// form of the values fit. It relies on checkValueShapes having run, and it must stay repeatable,
// because a cached parse passes through it again with other values.
void Cursor::matchValues() {
    std::vector<Parameter*> parsed = parsedParameters(m_parameters);
    const size_t n = parsed.size();
    if (n == 0) return;
    size_t placeholders = 0;
    for (Parameter* p : parsed) {
        if (p->m_origin != Parameter::ORIGIN_PLACEHOLDER) continue;
        ++placeholders;
        // Each run's values decide the direction anew (a cached copy carries the first run's).
        p->m_mode = Parameter::PARAM_IN;
        if (!p->m_placeholderName.empty() && !m_namedParamstyle) {
            // A lone named placeholder turns the style to named even though no dictionary was
            // announced. This lets a batch of plain values through, one per row; a single run
            // still has to pass the dictionary check further down. With two or more parameters,
            // plain values are refused.
            if (n == 1) m_namedParamstyle = true;
            else badArgument(L"Unsupported syntax for named parameters, use a dictionary");
        }
    }

    if (m_batch) {
        if (m_userValues.empty()) return;
        if (!m_namedParamstyle) {
            // The first row decides the form for all of them. With two placeholders the rows (1,
            // 2) and (3, 4) pass, while plain values fail at once, since a plain value can fill
            // only one placeholder.
            const bool rows = isArray(m_userValues[0]);
            if (!rows && placeholders != 1) badArgument(L"Parameter mismatch");
            for (Variable const* v : m_userValues) {
                if (isArray(v) != rows) badArgument(L"Inconsistent type in user parameters");
                if (rows && v->size != placeholders) badArgument(L"Parameter mismatch");
            }
        } else if (m_userValues[0] != nullptr && m_userValues[0]->type == Variable::EXTENSION_OBJECT) {
            if (m_dictionaries.empty() || m_dictionaries[0] == nullptr)
                badArgument(L"Parameter mismatch for batched named parameters");
            m_currentDictionary = m_dictionaries[0];
            // Checking the first dictionary is enough, because checkValueShapes has already
            // required the same size of the others.
            if (m_currentDictionary->size() != placeholders) badArgument(L"Parameter mismatch for batched named parameters");
        }
        return;
    }

    if (m_namedParamstyle) {
        if (m_userValues.size() != 1 || m_userValues[0] == nullptr || m_userValues[0]->type != Variable::EXTENSION_OBJECT)
            badArgument(L"Incorrect syntax/unsupported type for non-batch SQL statements with named parameters");
        if (m_dictionaries.empty() || m_dictionaries[0] == nullptr)
            badArgument(L"Unsupported syntax for named parameters, use a dictionary");
        m_currentDictionary = m_dictionaries[0];
    }
    if (m_mode != 2) {
        // Only placeholders take a value: the arguments (?, 5, ?) need exactly two.
        if (!m_namedParamstyle && placeholders != m_userValues.size()) badArgument(L"Incorrect number of parameters");
        if (m_namedParamstyle && placeholders != m_currentDictionary->size())
            badArgument(L"Incorrect number of named parameters");
        return;
    }
    // A procedure's arguments that get no value, or a NONE value, are outputs. The arguments
    // are counted as the statement lists them (defaults and the return value aside); a
    // literal keeps its value and stays what it is.
    const size_t supplied = m_namedParamstyle ? m_currentDictionary->size() : m_userValues.size();
    if (supplied > n) return;
    size_t k = 0;
    for (Parameter* p : parsed) {
        if (p->m_origin == Parameter::ORIGIN_DEFAULT || p->m_origin == Parameter::ORIGIN_RETURN_VALUE) continue;
        const size_t index = k++;
        if (p->m_origin != Parameter::ORIGIN_PLACEHOLDER) continue;
        // For (?, ?, ?) with the values 7 and NONE, the first stays an input, the second becomes
        // an output because of its NONE, and the third because its index 2 is not below the 2
        // values supplied.
        bool output = supplied < n && index >= supplied;
        if (!output && index < supplied) {
            if (!m_namedParamstyle) {
                output = isNone(m_userValues[index]);
            } else {
                std::unique_ptr<Variable> key(Variable::new_string(p->m_placeholderName));
                ParameterDictionary::Entry const* entry = m_currentDictionary->find(key.get());
                // A name missing from the dictionary does not make an output. The placeholder
                // stays an input, and the lookup at writing time reports the name.
                output = entry != nullptr && isNone(entry->second);
            }
        }
        if (output) p->m_mode = Parameter::PARAM_OUT;
    }
}

// Throws unless the parameter only sends something: inputs, constants and also defaults pass,
// while outputs, return values and parameters of unknown mode are refused.
void Cursor::isNotDefaultOrReplaced(int index) {
    if (m_parameters == nullptr || index < 0 || static_cast<unsigned long>(index) >= m_parameters->size())
        throw CoreException(ERROR_INTERNAL, L"null pointer exception");
    Parameter* p = m_parameters->get(static_cast<unsigned long>(index));
    if (p == nullptr) throw CoreException(ERROR_INTERNAL, L"null pointer exception");
    Parameter::ParameterMode mode = p->GetMode();
    if (mode != Parameter::PARAM_IN && mode != Parameter::PARAM_CONSTANT && mode != Parameter::PARAM_DEFAULT)
        throw CoreException(ERROR_PARAMETER, L"Parameters not allowed in Cursor class.");
}

void Cursor::validateParameters() {
    if (m_parameters == nullptr) return;
    // A mismatch is tolerated when the parameters are looked up by name, since their order then
    // does not matter.
    if (m_parameterListMismatch && !m_parameters->m_namedLookup)
        throw CoreException(ERROR_PARAMETER, L"Parameter list mismatch.");
    for (unsigned long i = 0; i < m_parameters->size(); ++i) isNotDefaultOrReplaced(static_cast<int>(i));
}

void Cursor::validatePreparedParameters() {
    if (m_parameters == nullptr) return;
    if (m_parameterListMismatch && !m_parameters->m_namedLookup)
        throw CoreException(ERROR_PARAMETER, L"Parameter list mismatch.");
    // In states 1 and 3 index 0 holds the return value, which the caller does not bind, so the
    // check starts after it.
    const unsigned long first = (m_returnValueState == 1 || m_returnValueState == 3) ? 1 : 0;
    for (unsigned long i = first; i < m_parameters->size(); ++i) {
        Parameter* p = m_parameters->get(i);
        if (p == nullptr) throw CoreException(ERROR_INTERNAL, L"null pointer exception");
        if (p->GetMode() != Parameter::PARAM_UNKNOWN) continue;
        if (!m_parameters->hasNamedParameters())
            throw CoreException(ERROR_PARAMETER, L"Not all parameters bound/registered.");
        // With named parameters an argument may be left out; as a default it is sent as undefined.
        // Without names a gap cannot be told from a forgotten value, so the line above throws.
        p->SetMode(Parameter::PARAM_DEFAULT);
    }
}

Parameter* Cursor::getExecParamByName(std::wstring const& name) {
    if (m_execParameters == nullptr) throw CoreException(ERROR_PARAMETER, L"No such parameter: " + name);
    return m_execParameters->get(name);
}

// Carries what was bound to the EXEC arguments over to the statement's parameters, matched by name
// and not by position.
void Cursor::bindExecParameters() {
    if (m_parameters == nullptr) return;
    for (unsigned long i = 0; i < m_parameters->size(); ++i) {
        Parameter* p = m_parameters->get(i);
        if (p == nullptr) throw CoreException(ERROR_INTERNAL, L"null pointer exception");
        Parameter* argument = getExecParamByName(p->GetName());
        Parameter::ParameterMode mode = argument->GetMode();
        // An argument that was never given a mode leaves the statement's parameter as it is.
        if (mode == Parameter::PARAM_UNKNOWN) continue;
        p->SetMode(mode);
        if (mode == Parameter::PARAM_OUT) {
            // An output shares the caller's bound object, so that the result can reach it. An
            // input gets a clone instead, and a missing value becomes an explicit NONE.
            p->m_bound = argument->GetBound();
        } else {
            Variable* value = argument->GetValue();
            p->bind(value != nullptr ? value->make_clone_COPY() : Variable::new_none(), m_batchRows);
        }
        // -1 means that the argument has no scale of its own, so the parameter's present scale is
        // kept.
        if (argument->m_scale != -1) p->m_scale = argument->m_scale;
    }
}

} // namespace karvo
