// vornsdk.VORNReference: a holder of one value for by-reference arguments of native calls,
// reached through karvocore_executeVORNReference. The core holder has no lock, so calls on
// one holder (and the native calls that write into it) are serialised by the object's own
// lock, taken after the interpreter lock is released.

#include "Binding.h"

namespace vornsdk {

namespace {

VORNReferenceObject* self(PyObject* object) { return reinterpret_cast<VORNReferenceObject*>(object); }

// One holder operation, with the lock of a list or holder given as its value held too.
// The new result value, or null with the core's error raised.
Variable* execute(PyObject* object, int code, int type, Variable* value, PyObject* valueObject = nullptr) {
    VORNReferenceObject* reference = self(object);
    Variable* result = coreCallLocked(reference->lock, argumentLock(valueObject), [&] {
        return karvocore_executeVORNReference(code, reference->handle.load(std::memory_order_relaxed), type, value);
    });
    if (result == nullptr) set_PyRuntimeError_from_core(false);
    return result;
}

int VORNReference_init(PyObject* object, PyObject* args, PyObject* kwargs) {
    static char const* keywords[] = {"value", "type", nullptr};
    PyObject* value = nullptr;
    PyObject* type = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:VORNReference", const_cast<char**>(keywords), &value, &type))
        return -1;
    MetaType declared = pyobject_to_meta(type);
    KeepAlive keep;
    Value held(pyobject_to_variable_BORROW(value, keep));
    if (held == nullptr) return -1;
    std::recursive_mutex* source = argumentLock(value);
    auto make = [&] { return karvocore_executeVORNReference(REFERENCE_NEW, nullptr, declared, held.get()); };
    Variable* made = source != nullptr ? coreCallLocked(*source, make) : coreCall(make);
    if (made == nullptr) {
        set_PyRuntimeError_from_core(false);
        return -1;
    }
    Value result(made);
    VORNReferenceObject* reference = self(object);
    CoreObject* core = result->core_object();
    karvocore_incrementReferenceCount(core);  // the wrapper's own; the result's goes with it
    // A holder bound before is replaced under the lock, so no call on another thread still
    // uses it when it is given back.
    CoreObject* earlier = coreCallLocked(reference->lock, [&] { return reference->handle.exchange(core); });
    if (earlier != nullptr) {
        coreobjectmap_remove(earlier, object);
        coreCall([&] { karvocore_deleteObject(earlier); });
    }
    coreobjectmap_add_core_python_pair(core, object);
    return 0;
}

PyObject* converted(Variable* result) {
    if (result == nullptr) return nullptr;
    Value owned(result);
    return variable_to_pyobject(result);
}

template <int metatype>
PyObject* getValue(PyObject* object, PyObject*) {
    if (self(object)->handle.load() == nullptr) return handleIsNull();
    return converted(execute(object, REFERENCE_GET_VALUE, metatype, nullptr));
}

PyObject* setValue(PyObject* object, PyObject* value) {
    if (self(object)->handle.load() == nullptr) return handleIsNull();
    KeepAlive keep;
    Value held(pyobject_to_variable_BORROW(value, keep));
    if (held == nullptr) return nullptr;
    Variable* result = execute(object, REFERENCE_SET_VALUE, 0, held.get(), value);
    if (result == nullptr) return nullptr;
    delete result;
    Py_RETURN_NONE;
}

PyObject* getType(PyObject* object, PyObject*) {
    if (self(object)->handle.load() == nullptr) return handleIsNull();
    Variable* result = execute(object, REFERENCE_GET_TYPE, 0, nullptr);
    if (result == nullptr) return nullptr;
    Value owned(result);
    return meta_to_pyobject(static_cast<int>(result->as_integer()));
}

PyObject* setType(PyObject* object, PyObject* type) {
    if (self(object)->handle.load() == nullptr) return handleIsNull();
    Variable* result = execute(object, REFERENCE_SET_TYPE, pyobject_to_meta(type), nullptr);
    if (result == nullptr) return nullptr;
    delete result;
    Py_RETURN_NONE;
}

PyObject* VORNReference_str(PyObject*) { return PyUnicode_FromString("(returned from __str__)"); }

PyObject* getHandle(PyObject* object, void*) { return PyLong_FromVoidPtr(self(object)->handle.load()); }

PyMethodDef methods[] = {
    {"getValue", getValue<karvo::MetaType_NONE>, METH_NOARGS, "getValue"},
    {"get_value", getValue<karvo::MetaType_NONE>, METH_NOARGS, "get_value"},
    {"getObject", getValue<karvo::MetaType_NONE>, METH_NOARGS, "getObject"},
    {"getBoolean", getValue<karvo::MetaType_BOOL>, METH_NOARGS, "getBoolean"},
    {"getBytes", getValue<karvo::MetaType_BYTES>, METH_NOARGS, "getBytes"},
    {"getInteger", getValue<karvo::MetaType_INTEGER>, METH_NOARGS, "getInteger"},
    {"getFloat", getValue<karvo::MetaType_DOUBLE>, METH_NOARGS, "getFloat"},
    {"getDecimal", getValue<karvo::MetaType_DECIMAL>, METH_NOARGS, "getDecimal"},
    {"getString", getValue<karvo::MetaType_STRING>, METH_NOARGS, "getString"},
    {"getVORNList", getValue<karvo::MetaType_VORNLIST>, METH_NOARGS, "getVORNList"},
    {"setValue", setValue, METH_O, "setValue"},
    {"set_value", setValue, METH_O, "set_value"},
    {"get_type", getType, METH_NOARGS, "get_type"},
    {"set_type", setType, METH_O, "set_type"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef attributes[] = {
    {"_handle", getHandle, nullptr, "_handle", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

std::recursive_mutex* argumentLock(PyObject* object) {
    if (object == nullptr) return nullptr;
    if (std::recursive_mutex* list = vornlistLock(object)) return list;
    if (PyObject_TypeCheck(object, &VORNReferenceType)) return &self(object)->lock;
    return nullptr;
}

PyTypeObject VORNReferenceType = [] {
    PyTypeObject t = moduleType("vornsdk.VORNReference", sizeof(VORNReferenceObject),
                                lockedRecord_dealloc<VORNReferenceObject>, "VORNReference");
    t.tp_new = lockedRecord_new<VORNReferenceObject>;
    t.tp_init = VORNReference_init;
    t.tp_str = VORNReference_str;
    t.tp_methods = methods;
    t.tp_getset = attributes;
    return t;
}();

} // namespace vornsdk
