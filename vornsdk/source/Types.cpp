// The module's other types, readied at start-up with their records, deallocation and the
// `_handle` attribute; their methods come with the DB-API and gateway work.

#include "Binding.h"

namespace vornsdk {

namespace {

template <class Body>
Body* body(PyObject* object) {
    return reinterpret_cast<Body*>(object);
}

// Gives back the wrapper's core reference, its map entry first.
void releaseCore(CoreObject*& handle, PyObject* wrapper) {
    CoreObject* held = handle;
    if (held == nullptr) return;
    handle = nullptr;
    coreobjectmap_remove(held, wrapper);
    coreCall([&] { karvocore_deleteObject(held); });
}

template <class Body>
PyObject* handleOf(PyObject* object, void*) {
    return PyLong_FromVoidPtr(body<Body>(object)->handle);
}

template <class Body>
PyGetSetDef handleAttribute[] = {
    {"_handle", handleOf<Body>, nullptr, "_handle", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- dbapiCursor ----

template <class Body>
void handleOnly_dealloc(PyObject* object) {
    releaseCore(body<Body>(object)->handle, object);
    Py_TYPE(object)->tp_free(object);
}

// ---- dbapiDataRow, dbapiDataRowIter ----

PyObject* DataRow_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* object = type->tp_alloc(type, 0);
    if (object == nullptr) return nullptr;
    body<DataRowBody>(object)->length = -1;
    return object;
}

void DataRow_dealloc(PyObject* object) {
    auto* row = body<DataRowBody>(object);
    Py_CLEAR(row->cursor);
    releaseCore(row->handle, object);
    Py_TYPE(object)->tp_free(object);
}

void DataRowIter_dealloc(PyObject* object) {
    Py_CLEAR(body<DataRowIterBody>(object)->row);
    Py_TYPE(object)->tp_free(object);
}

// The next value in column order; the row is given up once the end is reached.
PyObject* DataRowIter_next(PyObject* object) {
    auto* iterator = body<DataRowIterBody>(object);
    if (iterator->row == nullptr || iterator->index >= iterator->length) {
        Py_CLEAR(iterator->row);
        return nullptr;
    }
    Py_ssize_t at = static_cast<Py_ssize_t>(iterator->index++);
    return PySequence_GetItem(iterator->row, at);
}

PyObject* DataRowIter_length_hint(PyObject* object, PyObject*) {
    auto* iterator = body<DataRowIterBody>(object);
    long long left = iterator->length - iterator->index;
    return PyLong_FromLongLong(left > 0 ? left : 0);
}

PyMethodDef dataRowIterMethods[] = {
    {"__length_hint__", DataRowIter_length_hint, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

namespace {
template <class Body>
PyTypeObject withHandle(PyTypeObject t) {
    t.tp_getset = handleAttribute<Body>;
    return t;
}
} // namespace

PyTypeObject dbapiCursorType = withHandle<CursorBody>(
    moduleType("vornsdk.dbapiCursor", sizeof(CursorBody), handleOnly_dealloc<CursorBody>, "dbapiCursor"));

PyTypeObject dbapiDataRowType = [] {
    PyTypeObject t = withHandle<DataRowBody>(
        moduleType("vornsdk.dbapiDataRow", sizeof(DataRowBody), DataRow_dealloc, "dbapiDataRow"));
    t.tp_new = DataRow_new;
    return t;
}();

PyTypeObject dbapiDataRowIterType = [] {
    PyTypeObject t = moduleType("vornsdk.dbapiDataRowIter", sizeof(DataRowIterBody), DataRowIter_dealloc,
                                "dbapiDataRowIter", Py_TPFLAGS_DEFAULT);
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = DataRowIter_next;
    t.tp_methods = dataRowIterMethods;
    return t;
}();



} // namespace vornsdk
