// vornsdk.VORNObject: the proxy of one server object. Its properties and methods go through
// its own VORN object (native object requests); the server object is released once, on
// close() or when the proxy is finalised.
//
// The connection's registry of proxies holds the proxy's bare pointer under its OREF, so the
// release always removes the entry of the connection and OREF the proxy was made with,
// whatever the writable attributes say by then, and runs from tp_finalize: a thread that
// finds the proxy in the registry meanwhile and takes a reference resurrects a live object,
// never a freed one.

#include <cwctype>

#include "Binding.h"

namespace vornsdk {

namespace {

VORNObjectBody* self(PyObject* object) { return reinterpret_cast<VORNObjectBody*>(object); }

// The leading decimal number of an OREF text ("12" or "12@Class"), 0 without one.
unsigned long long orefNumber(PyObject* text) {
    unsigned long long n = 0;
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
        if (c < '0' || c > '9') break;
        if (n > (~0ULL - 9) / 10) return 0;
        n = n * 10 + (c - '0');
    }
    return n;
}

// Gives back the binding the proxy was made with: its registry entry goes and its OREF is
// queued for release on the server. Nothing when it was released before.
void releaseBinding(VORNObjectBody* proxy) {
    CoreObject* connection = proxy->boundConnection;
    if (connection == nullptr) return;
    proxy->boundConnection = nullptr;
    unsigned long long oref = proxy->boundOref;
    proxy->boundOref = 0;
    Value number(oref != 0 ? Variable::new_integer(static_cast<long long>(oref)) : nullptr);
    coreCall([&] {
        if (number) karvocore_removeVORNObject(connection, number.get());
        karvocore_decrementReferenceCount(connection);
    });
}

PyObject* VORNObject_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* object = type->tp_alloc(type, 0);
    if (object == nullptr) return nullptr;
    VORNObjectBody* proxy = self(object);
    proxy->boundConnection = nullptr;
    proxy->boundOref = 0;
    return object;
}

int VORNObject_init(PyObject* object, PyObject* args, PyObject* kwargs) {
    static char const* keywords[] = {"connection", "oref", nullptr};
    PyObject* connection = nullptr;
    PyObject* oref = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!U:VORNObject", const_cast<char**>(keywords),
                                     &VORNConnectionType, &connection, &oref))
        return -1;
    VORNObjectBody* proxy = self(object);
    // A second initialisation first gives back what the first one bound.
    releaseBinding(proxy);
    Py_INCREF(connection);
    Py_XSETREF(proxy->connection, connection);
    Py_INCREF(oref);
    Py_XSETREF(proxy->oref, oref);
    if (CoreObject* core = reinterpret_cast<VORNConnectionObject*>(connection)->handle) {
        karvocore_incrementReferenceCount(core);
        proxy->boundConnection = core;
        proxy->boundOref = orefNumber(oref);
    }
    PyObject* module = PyImport_ImportModule("vorn");
    if (module == nullptr) return -1;
    PyObject* vorn = PyObject_CallMethod(module, "VORN", "O", connection);
    Py_DECREF(module);
    if (vorn == nullptr) return -1;
    Py_XSETREF(proxy->vorn, vorn);
    return 0;
}

void VORNObject_finalize(PyObject* object) {
    VORNObjectBody* proxy = self(object);
    if (proxy->boundConnection == nullptr) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    releaseBinding(proxy);
    proxy->closed = 1;
    PyErr_Restore(type, value, traceback);
}

void VORNObject_dealloc(PyObject* object) {
    if (PyObject_CallFinalizerFromDealloc(object) < 0) return;  // resurrected
    VORNObjectBody* proxy = self(object);
    Py_CLEAR(proxy->connection);
    Py_CLEAR(proxy->oref);
    Py_CLEAR(proxy->vorn);
    Py_TYPE(object)->tp_free(object);
}

PyObject* close(PyObject* object, PyObject*) {
    VORNObjectBody* proxy = self(object);
    releaseBinding(proxy);
    proxy->closed = 1;
    Py_RETURN_NONE;
}

PyObject* getConnection(PyObject* object, PyObject*) {
    PyObject* connection = self(object)->connection;
    return Py_NewRef(connection != nullptr ? connection : Py_None);
}

PyObject* getOREF(PyObject* object, PyObject*) {
    PyObject* oref = self(object)->oref;
    return Py_NewRef(oref != nullptr ? oref : Py_None);
}

// The proxy's VORN object for a call, or null with the error: a proxy made without its
// initialisation, or released, reaches nothing.
PyObject* callable(PyObject* object) {
    VORNObjectBody* proxy = self(object);
    if (proxy->vorn == nullptr) return handleIsNull();
    if (proxy->boundConnection == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "this VORNObject is closed: its server object was released");
        return nullptr;
    }
    return proxy->vorn;
}

template <int metatype>
PyObject* getProperty(PyObject* object, PyObject* name) {
    PyObject* vorn = callable(object);
    if (vorn == nullptr) return nullptr;
    NativeRequest r{karvo::NATIVE_OBJECT_GET, metatype};
    r.target = object;
    r.method = name;
    return VORN_common(vorn, r);
}

PyObject* setProperty(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "set() takes exactly 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    PyObject* vorn = callable(object);
    if (vorn == nullptr) return nullptr;
    NativeRequest r{karvo::NATIVE_OBJECT_SET, karvo::MetaType_NONE};
    r.target = object;
    r.method = args[0];
    r.extra1 = args[1];
    return VORN_common(vorn, r);
}

template <int code, int metatype>
PyObject* invokeMethod(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "Insufficient number of arguments.");
        return nullptr;
    }
    PyObject* vorn = callable(object);
    if (vorn == nullptr) return nullptr;
    NativeRequest r{code, metatype};
    r.target = object;
    r.method = args[0];
    r.hasArguments = true;
    r.args = args + 1;
    r.count = nargs - 1;
    PyObject* result = VORN_common(vorn, r);
    if (code == karvo::NATIVE_OBJECT_INVOKE_VOID && result != nullptr) {
        Py_DECREF(result);
        Py_RETURN_NONE;
    }
    return result;
}

#define FAST(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))
#define GETTER(name, type, phrase)                                                                            \
    {name, getProperty<type>, METH_O, "Fetches the value of a property of the VORNObject object" phrase "."}
#define CALLER(name, type, phrase)                                                                            \
    {name, FAST((invokeMethod<karvo::NATIVE_OBJECT_INVOKE, type>)), METH_FASTCALL,                             \
     "Invoke a method of the VORNObject object that returns a value" phrase "."}

PyMethodDef methods[] = {
    {"close", close, METH_NOARGS, "close"},
    {"getConnection", getConnection, METH_NOARGS, "Returns the connection object"},
    {"getOREF", getOREF, METH_NOARGS, "Returns the VORN object OREF as a string."},
    GETTER("get", karvo::MetaType_VARIANT, ""),
    GETTER("getObject", karvo::MetaType_VARIANT, ""),
    GETTER("getBoolean", karvo::MetaType_BOOL, " as a boolean"),
    GETTER("getBytes", karvo::MetaType_BYTES, " as bytes"),
    GETTER("getInteger", karvo::MetaType_INTEGER, " as an integer"),
    GETTER("getFloat", karvo::MetaType_DOUBLE, " as a float"),
    GETTER("getDecimal", karvo::MetaType_DECIMAL, " as a Decimal"),
    GETTER("getString", karvo::MetaType_STRING, " as a string"),
    GETTER("getVORNList", karvo::MetaType_VORNLIST, " as an VORNList"),
    {"set", FAST(setProperty), METH_FASTCALL, "Set the value of a property of the VORNObject object."},
    CALLER("invoke", karvo::MetaType_VARIANT, ""),
    CALLER("invokeObject", karvo::MetaType_VARIANT, ""),
    CALLER("invokeBoolean", karvo::MetaType_BOOL, " as a boolean"),
    CALLER("invokeBytes", karvo::MetaType_BYTES, " as bytes"),
    CALLER("invokeInteger", karvo::MetaType_INTEGER, " as an integer"),
    CALLER("invokeFloat", karvo::MetaType_DOUBLE, " as a float"),
    CALLER("invokeDecimal", karvo::MetaType_DECIMAL, " as a Decimal"),
    CALLER("invokeString", karvo::MetaType_STRING, " as a string"),
    CALLER("invokeVORNList", karvo::MetaType_VORNLIST, " as an VORNList"),
    {"invokeVoid", FAST((invokeMethod<karvo::NATIVE_OBJECT_INVOKE_VOID, karvo::MetaType_NONE>)), METH_FASTCALL,
     "Invoke a method of the VORNObject object that does not return a value."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- attributes ----

PyObject* held(PyObject* object) { return Py_NewRef(object != nullptr ? object : Py_None); }

PyObject* getConnectionAttribute(PyObject* object, void*) { return held(self(object)->connection); }
PyObject* getOrefAttribute(PyObject* object, void*) { return held(self(object)->oref); }
PyObject* getVornAttribute(PyObject* object, void*) { return held(self(object)->vorn); }
PyObject* getClosedAttribute(PyObject* object, void*) { return PyBool_FromLong(self(object)->closed); }

int setChecked(PyObject*& slot, PyObject* value, char const* name, bool ok, char const* wrongType) {
    if (value == nullptr) {
        PyErr_Format(PyExc_AttributeError, "Cannot delete the %s attribute", name);
        return -1;
    }
    if (!ok) {
        PyErr_SetString(PyExc_TypeError, wrongType);
        return -1;
    }
    Py_INCREF(value);
    Py_XSETREF(slot, value);
    return 0;
}

int setConnectionAttribute(PyObject* object, PyObject* value, void*) {
    return setChecked(self(object)->connection, value, "_connection",
                      value != nullptr && PyObject_TypeCheck(value, &VORNConnectionType),
                      "_connection attribute must be an vorn.VORNConnection");
}

int setOrefAttribute(PyObject* object, PyObject* value, void*) {
    return setChecked(self(object)->oref, value, "_oref", value != nullptr && PyUnicode_Check(value),
                      "_oref attribute must be a str");
}

int setVornAttribute(PyObject* object, PyObject* value, void*) {
    return setChecked(self(object)->vorn, value, "_vorn", value != nullptr && PyObject_TypeCheck(value, &VORNType),
                      "_vorn attribute must be an vorn.VORN");
}

// The flag is what Python reads; the release itself goes by the binding (above).
int setClosedAttribute(PyObject* object, PyObject* value, void*) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "Cannot delete the _closed attribute");
        return -1;
    }
    if (!PyBool_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "_closed must be a bool");
        return -1;
    }
    self(object)->closed = value == Py_True;
    return 0;
}

PyGetSetDef attributes[] = {
    {"_connection", getConnectionAttribute, setConnectionAttribute, "_connection", nullptr},
    {"_oref", getOrefAttribute, setOrefAttribute, "_oref", nullptr},
    {"_vorn", getVornAttribute, setVornAttribute, "_vorn", nullptr},
    {"_closed", getClosedAttribute, setClosedAttribute, "_closed", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

PyTypeObject VORNObjectType = [] {
    PyTypeObject t = moduleType("vornsdk.VORNObject", sizeof(VORNObjectBody), VORNObject_dealloc, "VORNObject");
    t.tp_new = VORNObject_new;
    t.tp_init = VORNObject_init;
    t.tp_finalize = VORNObject_finalize;
    t.tp_methods = methods;
    t.tp_getset = attributes;
    return t;
}();

} // namespace vornsdk
