#pragma once

// What the DB-API cursor and row types share.

#include "Binding.h"

namespace vornsdk {

// The lock that serialises calls on a cursor and on its rows.
std::recursive_mutex& cursorLock(PyObject* cursor);

// A fetched row result (a CORE_OBJECT value, taken over) as a new vorn.dbapi.DataRow of the
// cursor, or None when it carries no row.
PyObject* wrapRow(PyObject* cursor, Variable* result);

// A new row of the row class for the cursor, as rowClass(cursor) makes it.
PyObject* newRow(PyObject* rowClass, PyObject* cursor);

// The Python object of a cell; a value cell's value is given up here (interpreter lock held).
inline PyObject* cellObject(karvocore_cell& cell) {
    switch (cell.kind) {
    case KARVOCORE_CELL_INTEGER: return PyLong_FromLongLong(cell.u.integer);
    case KARVOCORE_CELL_DOUBLE: return PyFloat_FromDouble(cell.u.real);
    case KARVOCORE_CELL_VALUE: {
        Value owned(cell.u.value);
        cell.kind = KARVOCORE_CELL_NULL;
        return variable_to_pyobject(owned.get());
    }
    default: Py_RETURN_NONE;
    }
}

// fetchmany (count rows) and fetchall (count -1): a tuple of tuples of column values.
PyObject* fetchRows(PyObject* cursor, int code, long long count);

} // namespace vornsdk
