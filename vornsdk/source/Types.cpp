// The module's other types, readied at start-up with their records, deallocation and the
// `_handle` attribute; their methods come with the connection, native API, DB-API and
// gateway work.

#include "Binding.h"

namespace vornsdk {

namespace {

template <class Body>
Body* body(PyObject* object) {
    return reinterpret_cast<Body*>(object);
}

// Gives back the wrapper's core reference, its map entry first.
void releaseCore(CoreObject*& handle, PyObject* wrapper, bool connection) {
    CoreObject* held = handle;
    if (held == nullptr) return;
    handle = nullptr;
    coreobjectmap_remove(held, wrapper);
    coreCall([&] {
        if (connection)
            karvocore_decrementReferenceCount(held);
        else
            karvocore_deleteObject(held);
    });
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

// ---- VORNConnection ----

PyObject* VORNConnection_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* object = type->tp_alloc(type, 0);
    if (object == nullptr) return nullptr;
    body<VORNConnectionObject>(object)->handle = nullptr;
    body<VORNConnectionObject>(object)->outputRedirectHandler = Py_NewRef(Py_None);
    return object;
}

void VORNConnection_dealloc(PyObject* object) {
    auto* connection = body<VORNConnectionObject>(object);
    releaseCore(connection->handle, object, true);
    Py_CLEAR(connection->outputRedirectHandler);
    Py_TYPE(object)->tp_free(object);
}

// ---- VORN ----

void VORN_dealloc(PyObject* object) {
    auto* vorn = body<VORNBody>(object);
    releaseCore(vorn->handle, object, false);
    Py_CLEAR(vorn->connection);
    Py_TYPE(object)->tp_free(object);
}

// ---- VORNObject ----

void VORNObject_dealloc(PyObject* object) {
    auto* proxy = body<VORNObjectBody>(object);
    Py_CLEAR(proxy->connection);
    Py_CLEAR(proxy->oref);
    Py_CLEAR(proxy->vorn);
    Py_TYPE(object)->tp_free(object);
}

// ---- VORNReference, dbapiCursor ----

template <class Body>
void handleOnly_dealloc(PyObject* object) {
    releaseCore(body<Body>(object)->handle, object, false);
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
    releaseCore(row->handle, object, false);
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

PyTypeObject VORNConnectionType = [] {
    PyTypeObject t = staticTypeHead();
    t.tp_name = "vornsdk.VORNConnection";
    t.tp_basicsize = sizeof(VORNConnectionObject);
    t.tp_dealloc = VORNConnection_dealloc;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc = "A connection to an VORN instance.\n\nCreate one by calling the vorn.createConnection method.The "
               "hostname, port, namespace, timeout, and logfile from the last successful connection attempt are "
               "saved as properties of the connection object.";
    t.tp_getset = handleAttribute<VORNConnectionObject>;
    t.tp_new = VORNConnection_new;
    return t;
}();

PyTypeObject VORNType = [] {
    PyTypeObject t = staticTypeHead();
    t.tp_name = "vornsdk.VORN";
    t.tp_basicsize = sizeof(VORNBody);
    t.tp_dealloc = VORN_dealloc;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc = "A way to execute basic Taloran commands on an VORN server.\n\nThis class has methods to work with "
               "globals and to call class methodsand routines.Any errors on the server generate Runtime Errors.";
    t.tp_getset = handleAttribute<VORNBody>;
    t.tp_new = PyType_GenericNew;
    return t;
}();

PyTypeObject VORNObjectType = [] {
    PyTypeObject t = staticTypeHead();
    t.tp_name = "vornsdk.VORNObject";
    t.tp_basicsize = sizeof(VORNObjectBody);
    t.tp_dealloc = VORNObject_dealloc;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc = "VORNObject";
    t.tp_new = PyType_GenericNew;
    return t;
}();

PyTypeObject VORNReferenceType = [] {
    PyTypeObject t = staticTypeHead();
    t.tp_name = "vornsdk.VORNReference";
    t.tp_basicsize = sizeof(VORNReferenceObject);
    t.tp_dealloc = handleOnly_dealloc<VORNReferenceObject>;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc = "VORNReference";
    t.tp_getset = handleAttribute<VORNReferenceObject>;
    t.tp_new = PyType_GenericNew;
    return t;
}();

PyTypeObject dbapiCursorType = [] {
    PyTypeObject t = staticTypeHead();
    t.tp_name = "vornsdk.dbapiCursor";
    t.tp_basicsize = sizeof(CursorBody);
    t.tp_dealloc = handleOnly_dealloc<CursorBody>;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc = "dbapiCursor";
    t.tp_getset = handleAttribute<CursorBody>;
    t.tp_new = PyType_GenericNew;
    return t;
}();

PyTypeObject dbapiDataRowType = [] {
    PyTypeObject t = staticTypeHead();
    t.tp_name = "vornsdk.dbapiDataRow";
    t.tp_basicsize = sizeof(DataRowBody);
    t.tp_dealloc = DataRow_dealloc;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc = "dbapiDataRow";
    t.tp_getset = handleAttribute<DataRowBody>;
    t.tp_new = DataRow_new;
    return t;
}();

PyTypeObject dbapiDataRowIterType = [] {
    PyTypeObject t = staticTypeHead();
    t.tp_name = "vornsdk.dbapiDataRowIter";
    t.tp_basicsize = sizeof(DataRowIterBody);
    t.tp_dealloc = DataRowIter_dealloc;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "dbapiDataRowIter";
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = DataRowIter_next;
    t.tp_methods = dataRowIterMethods;
    t.tp_new = PyType_GenericNew;
    return t;
}();

// Static methods only; instances cannot be made.
PyTypeObject GatewayContextType = [] {
    PyTypeObject t = staticTypeHead();
    t.tp_name = "vornsdk.GatewayContext";
    t.tp_basicsize = sizeof(PyObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    t.tp_doc = "GatewayContext";
    return t;
}();

} // namespace vornsdk
