#pragma once

// Small rules the cursor's source files share: the statement text of an argument array, the
// null-pointer failure, what counts as an error code, and the procedure statement kinds.

#include <string>

#include "CoreException.h"
#include "Cursor.h"
#include "StatementType.h"
#include "Variable.h"

namespace karvo::cursor_support {

[[noreturn]] inline void nullPointer() { throw CoreException(ERROR_INTERNAL, L"null pointer exception"); }

// WCHARS as it is, UCHARS widened unit by unit (a surrogate pair stays two characters).
inline std::wstring sqlText(Variable const* value) {
    if (value->type == Variable::WCHARS) return std::wstring(value->as<wchar_t>(), value->size);
    if (value->type == Variable::UCHARS) {
        char16_t const* units = value->as<char16_t>();
        std::wstring text(value->size, L'\0');
        for (unsigned long long i = 0; i < value->size; ++i) text[i] = static_cast<wchar_t>(units[i]);
        return text;
    }
    throw CoreException(ERROR_ARG_BAD, L"Invalid SQL string type");
}

inline bool isError(int code) { return code != REPLY_OK && code != REPLY_NO_MORE_DATA; }

// Statements that run a stored procedure: CALL, "? = CALL" and the kinds procedure handling
// gives them.
inline bool procedureKind(int statementType) {
    switch (statementType) {
    case STATEMENT_CALL:
    case STATEMENT_CALL_RETURN:
    case STATEMENT_PROC_DIRECT_QUERY:
    case STATEMENT_PROC_DIRECT_UPDATE:
    case STATEMENT_PROC_QUERY:
    case STATEMENT_PROC_UPDATE: return true;
    default: return false;
    }
}

inline bool procedureQueryKind(int statementType) {
    return statementType == STATEMENT_PROC_QUERY || statementType == STATEMENT_PROC_DIRECT_QUERY;
}

} // namespace karvo::cursor_support
