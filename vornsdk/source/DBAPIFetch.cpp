// fetchmany and fetchall: the rows of the core's fetch as a tuple of tuples, built directly.
//
// The core writes the rows as cells (an integer, a double or a null in place; any other value
// as the value its column reader makes), a chunk of rows per core call; the tuples are built
// from the cells with the interpreter lock held. The chunk keeps the copy between the core and
// Python small however many rows a fetchall brings: about 64 KiB of cells.

#include <vector>

#include "Binding.h"
#include "DBAPI.h"

namespace vornsdk {

namespace {

constexpr long long CHUNK_CELLS = 4096;

void releaseValues(karvocore_cell* cells, long long from, long long to) {
    for (long long i = from; i < to; ++i)
        if (cells[i].kind == KARVOCORE_CELL_VALUE) {
            delete cells[i].u.value;
            cells[i].kind = KARVOCORE_CELL_NULL;
        }
}

// The rows of one chunk appended to rows; false with the error set (every value given up).
bool appendRows(PyObject* rows, karvocore_cell* cells, long long count, long long columns) {
    const long long total = count * columns;
    for (long long r = 0; r < count; ++r) {
        PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(columns));
        if (tuple == nullptr) return releaseValues(cells, r * columns, total), false;
        karvocore_cell* row = cells + r * columns;
        for (long long c = 0; c < columns; ++c) {
            PyObject* item = cellObject(row[c]);
            if (item == nullptr) {
                Py_DECREF(tuple);
                releaseValues(cells, r * columns + c, total);
                return false;
            }
            PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(c), item);
        }
        int appended = PyList_Append(rows, tuple);
        Py_DECREF(tuple);
        if (appended < 0) return releaseValues(cells, (r + 1) * columns, total), false;
    }
    return true;
}

} // namespace

PyObject* fetchRows(PyObject* cursor, int code, long long count) {
    CursorBody* body = reinterpret_cast<CursorBody*>(cursor);
    const bool all = code == karvo::DBAPI_FETCHALL;
    std::vector<karvocore_cell> cells(static_cast<size_t>(CHUNK_CELLS));
    PyObject* rows = PyList_New(0);
    if (rows == nullptr) return nullptr;
    long long left = all ? -1 : count;
    for (;;) {
        long long columns = 0;
        int done = 0;
        bool noHandle = false;
        long long got = coreCallLocked(body->lock, [&]() -> long long {
            CoreObject* handle = body->handle.load(std::memory_order_relaxed);
            if (handle == nullptr) return noHandle = true, -1;
            return karvocore_executeDBAPI_fetchCells(handle, left, cells.data(), CHUNK_CELLS, &columns, &done);
        });
        if (got < 0) {
            Py_DECREF(rows);
            return noHandle ? handleIsNull() : set_PyRuntimeError_from_core(true);
        }
        if (!appendRows(rows, cells.data(), got, columns)) {
            Py_DECREF(rows);
            return nullptr;
        }
        if (!all) left -= got;
        if (done || got == 0 || (!all && left <= 0)) break;
    }
    PyObject* tuple = PyList_AsTuple(rows);
    Py_DECREF(rows);
    return tuple;
}

} // namespace vornsdk
