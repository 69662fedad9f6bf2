// dbapiDataRow and its iterator: a view on one fetched core row, read by position, column
// name and slice. The row holds no values; its length is asked from the core once, each value
// when it is read.
//
// Reads run under the lock of the row's cursor. A read that cannot reach the connection (the
// row has no long column, which alone is read through stream requests) runs with the
// interpreter lock held when the cursor's lock is free at once; any other read goes through
// the core-call bracket, so a server request met meanwhile finds the thread's saved state.

#include "Binding.h"
#include "DBAPI.h"

namespace vornsdk {

namespace {

DataRowBody* self(PyObject* object) { return reinterpret_cast<DataRowBody*>(object); }

PyObject* indexError() {
    PyErr_SetString(PyExc_IndexError, "Index out of range");
    return nullptr;
}

// One read of the row's core object under its cursor's lock; noHandle is set when the row
// lost its core row meanwhile (a new initialisation on another thread).
template <class Read>
Variable* rowRead(PyObject* object, bool local, bool& noHandle, Read&& read) {
    DataRowBody* row = self(object);
    PyObject* cursor = row->cursor;
    if (cursor == nullptr) return noHandle = true, nullptr;
    Py_INCREF(cursor);  // a new initialisation may swap the cursor while the lock is released
    struct Release {
        PyObject* p;
        ~Release() { Py_DECREF(p); }
    } release{cursor};
    std::recursive_mutex& lock = cursorLock(cursor);
    auto work = [&]() -> Variable* {
        CoreObject* handle = row->handle.load(std::memory_order_relaxed);
        if (handle == nullptr) return noHandle = true, nullptr;
        return read(handle);
    };
    if (local && lock.try_lock()) {
        std::lock_guard<std::recursive_mutex> held(lock, std::adopt_lock);
        return work();
    }
    return coreCallLocked(lock, work);
}

// The column count, asked once; -1 with the error raised.
long long rowLength(PyObject* object) {
    DataRowBody* row = self(object);
    if (row->handle.load() == nullptr) return handleIsNull(), -1;
    if (row->length != -1) return row->length;
    bool noHandle = false;
    int local = 0;
    Variable* result = rowRead(object, true, noHandle, [&](CoreObject* handle) -> Variable* {
        local = karvocore_executeDBAPI_dataRowIsLocal(handle);
        return karvocore_executeDBAPI_dataRowLength(handle);
    });
    if (noHandle) return handleIsNull(), -1;
    if (result == nullptr) return set_PyRuntimeError_from_core(true), -1;
    Value owned(result);
    row->length = result->as_integer();
    row->local = local == 1;
    return row->length;
}

// Known once the length was asked; until then every read takes the bracket.
bool isLocal(PyObject* object) { return self(object)->local; }

// fetchvalue with [key] (the key value is taken over); the converted value.
PyObject* readKey(PyObject* object, Variable* key) {
    Value argument(Variable::new_array(1));
    argument->set_array_item(0, key);
    bool noHandle = false;
    Variable* result = rowRead(object, isLocal(object), noHandle, [&](CoreObject* handle) {
        return karvocore_executeDBAPI_fetchvalue(handle, argument.get());
    });
    if (noHandle) return handleIsNull();
    if (result == nullptr) return set_PyRuntimeError_from_core(true);
    Value owned(result);
    return variable_to_pyobject(result);
}

// The value at a position in range, read as a cell: no value is made for an integer, a
// double or a null.
PyObject* readPosition(PyObject* object, long long position) {
    karvocore_cell cell;
    cell.kind = KARVOCORE_CELL_NULL;
    bool noHandle = false;
    int read = 0;
    rowRead(object, isLocal(object), noHandle, [&](CoreObject* handle) -> Variable* {
        read = karvocore_executeDBAPI_fetchcell(handle, position, &cell);
        return nullptr;
    });
    if (noHandle) return handleIsNull();
    if (read == 0) return set_PyRuntimeError_from_core(true);
    return cellObject(cell);
}

Py_ssize_t length(PyObject* object) {
    long long n = rowLength(object);
    return n < 0 ? -1 : static_cast<Py_ssize_t>(n);
}

PyObject* item(PyObject* object, Py_ssize_t position) {
    long long n = rowLength(object);
    if (n < 0) return nullptr;
    if (position < 0 || position >= n) return indexError();
    return readPosition(object, static_cast<long long>(position));
}

PyObject* subscript(PyObject* object, PyObject* key) {
    if (self(object)->handle.load() == nullptr) return handleIsNull();
    if (PyLong_Check(key)) {
        long long k = PyLong_AsLongLong(key);
        if (k == -1 && PyErr_Occurred()) return nullptr;
        long long n = rowLength(object);
        if (n < 0) return nullptr;
        if (k < -n || k >= n) return indexError();
        if (PyLong_CheckExact(key)) return readPosition(object, k);
        // A bool or another subclass of int goes as the conversion makes it: the core refuses it.
        KeepAlive keep;
        Variable* value = pyobject_to_variable_BORROW(key, keep);
        if (value == nullptr) return nullptr;
        return readKey(object, value);
    }
    if (PyUnicode_Check(key)) {
        KeepAlive keep;
        Variable* value = pyobject_to_variable_BORROW(key, keep);
        if (value == nullptr) return nullptr;
        return readKey(object, value);
    }
    if (PySlice_Check(key)) {
        Py_ssize_t start = 0, stop = 0, step = 0;
        if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
        long long n = rowLength(object);
        if (n < 0) return nullptr;
        Py_ssize_t count = PySlice_AdjustIndices(static_cast<Py_ssize_t>(n), &start, &stop, step);
        Value slice(Variable::new_array(4));
        slice->set_array_item(0, Variable::new_integer(static_cast<long long>(start)));
        slice->set_array_item(1, Variable::new_integer(static_cast<long long>(stop)));
        slice->set_array_item(2, Variable::new_integer(static_cast<long long>(step)));
        slice->set_array_item(3, Variable::new_integer(static_cast<long long>(count)));
        return readKey(object, slice.release());
    }
    PyErr_SetString(PyExc_TypeError, "Key must be int, str, or slice");
    return nullptr;
}

PyObject* iterate(PyObject* object) {
    auto* iterator = PyObject_New(DataRowIterBody, &dbapiDataRowIterType);
    if (iterator == nullptr) return nullptr;
    iterator->row = nullptr;
    iterator->length = 0;
    iterator->index = 0;
    long long n = rowLength(object);
    if (n < 0) {
        Py_DECREF(iterator);
        return nullptr;
    }
    iterator->length = n;
    iterator->row = Py_NewRef(object);
    return reinterpret_cast<PyObject*>(iterator);
}

// Gives up the row's core object under the lock of the cursor it belongs to.
void releaseRow(DataRowBody* row, PyObject* cursor) {
    if (row->handle.load() == nullptr) return;
    CoreObject* held = nullptr;
    if (cursor != nullptr)
        held = coreCallLocked(cursorLock(cursor), [&] { return row->handle.exchange(nullptr); });
    else
        held = row->handle.exchange(nullptr);
    if (held != nullptr) coreCall([&] { karvocore_deleteObject(held); });
}

int DataRow_init(PyObject* object, PyObject* args, PyObject* kwargs) {
    static char const* names[] = {"cursor", nullptr};
    PyObject* cursor = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!:dbapiDataRow", const_cast<char**>(names), &dbapiCursorType,
                                     &cursor))
        return -1;
    DataRowBody* row = self(object);
    PyObject* earlier = row->cursor;
    releaseRow(row, earlier);
    row->cursor = Py_NewRef(cursor);
    Py_XDECREF(earlier);
    row->length = -1;
    row->local = false;
    return 0;
}

PyObject* DataRow_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* object = type->tp_alloc(type, 0);
    if (object == nullptr) return nullptr;
    new (&self(object)->handle) std::atomic<CoreObject*>(nullptr);
    self(object)->length = -1;
    return object;
}

void DataRow_dealloc(PyObject* object) {
    DataRowBody* row = self(object);
    if (CoreObject* held = row->handle.exchange(nullptr)) {
        // Giving up a core row frees memory only and takes no other lock, but it touches the
        // result the cursor reads: under the cursor's lock, with the interpreter lock kept when
        // that lock is free at once, as a local read does.
        std::recursive_mutex* lock = row->cursor != nullptr ? &cursorLock(row->cursor) : nullptr;
        if (lock != nullptr && lock->try_lock()) {
            std::lock_guard<std::recursive_mutex> taken(*lock, std::adopt_lock);
            karvocore_deleteObject(held);
        } else if (lock != nullptr) {
            coreCallLocked(*lock, [&] { karvocore_deleteObject(held); });
        } else {
            coreCall([&] { karvocore_deleteObject(held); });
        }
    }
    Py_CLEAR(row->cursor);
    Py_TYPE(object)->tp_free(object);
}

PyObject* getHandle(PyObject* object, void*) { return PyLong_FromVoidPtr(self(object)->handle.load()); }

PyGetSetDef attributes[] = {
    {"_handle", getHandle, nullptr, "_handle", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PySequenceMethods sequenceMethods = [] {
    PySequenceMethods m = {};
    m.sq_length = length;
    m.sq_item = item;
    return m;
}();

PyMappingMethods mappingMethods = [] {
    PyMappingMethods m = {};
    m.mp_length = length;
    m.mp_subscript = subscript;
    return m;
}();

// ---- the iterator ----

void DataRowIter_dealloc(PyObject* object) {
    Py_CLEAR(reinterpret_cast<DataRowIterBody*>(object)->row);
    Py_TYPE(object)->tp_free(object);
}

// The next value in column order (the position advances first, so a failing read is raised
// once and skipped); the row is given up once the end is reached.
PyObject* DataRowIter_next(PyObject* object) {
    auto* iterator = reinterpret_cast<DataRowIterBody*>(object);
    if (iterator->row == nullptr || iterator->index >= iterator->length) {
        Py_CLEAR(iterator->row);
        return nullptr;
    }
    Py_ssize_t at = static_cast<Py_ssize_t>(iterator->index++);
    return item(iterator->row, at);
}

PyObject* DataRowIter_length_hint(PyObject* object, PyObject*) {
    auto* iterator = reinterpret_cast<DataRowIterBody*>(object);
    long long left = iterator->length - iterator->index;
    return PyLong_FromLongLong(left > 0 ? left : 0);
}

PyMethodDef iteratorMethods[] = {
    {"__length_hint__", DataRowIter_length_hint, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

PyObject* newRow(PyObject* rowClass, PyObject* cursor) {
    auto* type = reinterpret_cast<PyTypeObject*>(rowClass);
    // A class that keeps the row's own construction gets it without the call machinery.
    if (PyType_Check(rowClass) && type->tp_new == DataRow_new && type->tp_init == DataRow_init &&
        PyType_IsSubtype(type, &dbapiDataRowType)) {
        PyObject* object = DataRow_new(type, nullptr, nullptr);
        if (object == nullptr) return nullptr;
        self(object)->cursor = Py_NewRef(cursor);
        self(object)->local = false;
        return object;
    }
    return PyObject_CallOneArg(rowClass, cursor);
}

PyTypeObject dbapiDataRowType = [] {
    PyTypeObject t = moduleType("vornsdk.dbapiDataRow", sizeof(DataRowBody), DataRow_dealloc, "dbapiDataRow");
    t.tp_new = DataRow_new;
    t.tp_init = DataRow_init;
    t.tp_as_sequence = &sequenceMethods;
    t.tp_as_mapping = &mappingMethods;
    t.tp_iter = iterate;
    t.tp_getset = attributes;
    return t;
}();

PyTypeObject dbapiDataRowIterType = [] {
    PyTypeObject t = moduleType("vornsdk.dbapiDataRowIter", sizeof(DataRowIterBody), DataRowIter_dealloc,
                                "dbapiDataRowIter", Py_TPFLAGS_DEFAULT);
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = DataRowIter_next;
    t.tp_methods = iteratorMethods;
    return t;
}();

} // namespace vornsdk
