#pragma once

// What the DB-API cursor and row types share.

#include "Binding.h"

namespace vornsdk {

// The lock that serialises calls on a cursor and on its rows.
std::recursive_mutex& cursorLock(PyObject* cursor);

// A fetched row result (a CORE_OBJECT value, taken over) as a new vorn.dbapi.DataRow of the
// cursor, or None when it carries no row.
PyObject* wrapRow(PyObject* cursor, Variable* result);

// fetchmany (count rows) and fetchall (count -1): a tuple of tuples of column values.
PyObject* fetchRows(PyObject* cursor, int code, long long count);

} // namespace vornsdk
