// The module's other types: the server-object proxy's record and the gateway context.

#include "Binding.h"

namespace vornsdk {

namespace {

template <class Body>
Body* body(PyObject* object) {
    return reinterpret_cast<Body*>(object);
}

// ---- VORNObject ----

void VORNObject_dealloc(PyObject* object) {
    auto* proxy = body<VORNObjectBody>(object);
    Py_CLEAR(proxy->connection);
    Py_CLEAR(proxy->oref);
    Py_CLEAR(proxy->vorn);
    Py_TYPE(object)->tp_free(object);
}

} // namespace

PyTypeObject VORNObjectType = moduleType("vornsdk.VORNObject", sizeof(VORNObjectBody), VORNObject_dealloc, "VORNObject");

// Static methods only; instances cannot be made.
PyTypeObject GatewayContextType = [] {
    PyTypeObject t = moduleType("vornsdk.GatewayContext", sizeof(PyObject), nullptr, "GatewayContext",
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION);
    t.tp_new = nullptr;
    return t;
}();

} // namespace vornsdk
