// The DB-API dispatchers of the flat interface: each operation code calls one member of the
// SQL cursor (or, for a new cursor, makes one on a connection), and a row's values are read
// by position, name or slice. Everything runs inside the guard, so a failure is recorded in
// the calling thread's last error and the result is null.

#include <memory>
#include <string>

#include "Column.h"
#include "Connection.h"
#include "CoreObject.h"
#include "Cursor.h"
#include "FlatInterface.h"
#include "ResultSetRow.h"
#include "Variable.h"

using karvo::CoreException;
using karvo::CoreObject;
using karvo::Cursor;
using karvo::Variable;
using karvo::flat::guard;
using karvo::flat::need;
using karvo::flat::orNone;
using DataRow = karvo::ResultSetRow::DataRow;

namespace {

CoreException invalidKey() { return CoreException(karvo::ERROR_ARG_BAD, L"Invalid argument type"); }

bool isPlainText(unsigned int type) {
    return type == Variable::CCHARS || type == Variable::WCHARS || type == Variable::UCHARS;
}

// The key of a row read: a column position, a column name or a slice [start, stop, step,
// length], always as item 0 of a one-item array.
Variable const* rowKey(Variable const* argument) {
    if (argument == nullptr || argument->type != Variable::ARRAY || argument->size == 0 ||
        argument->value.pointer == nullptr)
        throw invalidKey();
    Variable const* key = argument->items()[0];
    if (key == nullptr) throw invalidKey();
    if (key->type == Variable::INTEGER || isPlainText(key->type)) return key;
    if (key->type != Variable::ARRAY || key->size != 4 || key->value.pointer == nullptr) throw invalidKey();
    for (unsigned long long i = 0; i < 4; ++i) {
        Variable const* part = key->items()[i];
        if (part == nullptr || part->type != Variable::INTEGER) throw invalidKey();
    }
    return key;
}

Variable* readKey(DataRow* row, Variable const* key) {
    if (key->type == Variable::INTEGER) return (*row)[key->value.integer];
    if (key->type == Variable::ARRAY) {
        Variable* const* parts = key->items();
        long long length = parts[3]->value.integer;
        // A slice length is a count: a negative one selects nothing the row could give.
        if (length < 0) throw invalidKey();
        return row->getSlice(parts[0]->value.integer, parts[1]->value.integer, parts[2]->value.integer,
                             static_cast<unsigned long>(length));
    }
    std::unique_ptr<Variable> wide(key->convert_to_wstring_variable());
    if (!wide || wide->type != Variable::WCHARS) throw invalidKey();
    return (*row)[std::wstring(wide->as<wchar_t>(), wide->size)];
}

Variable* newCursor(CoreObject* object) {
    auto* connection = static_cast<karvo::Connection*>(need(object, L"connection handle"));
    if (connection->isClosed()) throw CoreException(karvo::ERROR_LINK_CONNECTION_CLOSED);
    return karvo::flat::transferToValue(Variable::CORE_OBJECT, new Cursor(connection));
}

Variable* none() { return Variable::new_none(); }

// A row handed out: a CORE_OBJECT value that takes over its one reference, or one without an
// object when there is no row.
Variable* rowResult(DataRow* row) {
    if (row == nullptr) return Variable::new_core_object_TRANSFER(nullptr);
    return karvo::flat::transferToValue(Variable::CORE_OBJECT, row);
}

Variable* onCursor(int code, Cursor* cursor, Variable* argument) {
    switch (code) {
    case karvo::DBAPI_DIRECT_EXECUTE: return orNone(cursor->directExecute(argument));
    case karvo::DBAPI_EXECUTE: return orNone(cursor->execute(argument));
    case karvo::DBAPI_EXECUTEMANY: return orNone(cursor->executemany(argument));
    case karvo::DBAPI_CALLPROC: return orNone(cursor->callproc(argument));
    case karvo::DBAPI_NEXTSET: return orNone(cursor->nextset());
    case karvo::DBAPI_FETCHONE: return rowResult(cursor->fetchone());
    case karvo::DBAPI_FETCHMANY: return orNone(cursor->fetchmany(argument));
    case karvo::DBAPI_FETCHALL: return orNone(cursor->fetchall());
    case karvo::DBAPI_SCROLL: return rowResult(cursor->scroll(argument));
    case karvo::DBAPI_DESCRIPTION: return orNone(cursor->description());
    case karvo::DBAPI_ROWCOUNT: return cursor->get_rowcount();
    case karvo::DBAPI_CLOSE: cursor->close(); return none();
    case karvo::DBAPI_IS_CLOSED: return cursor->isClosed();
    case karvo::DBAPI_GET_QUERY_TIMEOUT: return cursor->getQueryTimeout();
    case karvo::DBAPI_SET_QUERY_TIMEOUT: cursor->setQueryTimeout(argument); return none();
    case karvo::DBAPI_SET_NAMED_PARAMSTYLE: cursor->setNamedParamstyle(argument); return none();
    default: throw karvo::flat::notBuilt(L"karvocore_executeDBAPI", L"this cursor operation");
    }
}

} // namespace

extern "C" {

Variable* karvocore_executeDBAPI(int code, CoreObject* object, Variable* argument) {
    return guard([&]() -> Variable* {
        if (static_cast<unsigned>(code) > karvo::DBAPI_SET_NAMED_PARAMSTYLE)
            throw CoreException(karvo::ERROR_SUPPORT_FEATURE, L"Unsupported DBAPICode: " + std::to_wstring(code));
        if (code == karvo::DBAPI_NEW_CURSOR) return newCursor(object);
        return onCursor(code, static_cast<Cursor*>(need(object, L"cursor handle")), argument);
    });
}

Variable* karvocore_executeDBAPI_fetchvalue(CoreObject* row, Variable* argument) {
    return guard([&]() -> Variable* {
        CoreObject* handle = need(row, L"row handle");
        Variable const* key = rowKey(argument);
        return readKey(static_cast<DataRow*>(handle), key);
    });
}

Variable* karvocore_executeDBAPI_dataRowLength(CoreObject* row) {
    return guard([&]() -> Variable* { return static_cast<DataRow*>(need(row, L"row handle"))->getDataRowLength(); });
}

int karvocore_executeDBAPI_dataRowIsLocal(CoreObject* row) {
    if (row == nullptr) return 0;
    karvo::ResultSetRow* index = static_cast<DataRow*>(row)->getRsRow();
    if (index == nullptr || !index->isOpen()) return 0;
    for (karvo::Column* column : index->columns) {
        if (column == nullptr) return 0;
        long long type = column->m_sqlType;
        if (type == karvo::SQLTYPE_LONGVARCHAR || type == karvo::SQLTYPE_LONGVARBINARY) return 0;
    }
    return 1;
}

}
