// The map from core objects to their one Python wrapper. It is touched only with the
// interpreter lock held and holds no reference on either side: a wrapper erases its entry
// before it is freed, and the wrapper's own core reference keeps the core object alive.

#include <unordered_map>
#include <utility>

#include "Binding.h"

namespace vornsdk {

namespace {

std::unordered_map<CoreObject const*, PyObject*>& coreToPython() {
    static auto* map = new std::unordered_map<CoreObject const*, PyObject*>();  // lives until exit
    return *map;
}

// A new object of the companion class vorn.<name>, checked to be of the binding's type,
// since the binding writes into its record.
PyObject* newCompanion(char const* name, PyTypeObject* base) {
    PyObject* vorn = PyImport_ImportModule("vorn");
    if (vorn == nullptr) return nullptr;
    PyObject* made = PyObject_CallMethod(vorn, name, nullptr);
    Py_DECREF(vorn);
    if (made == nullptr) return nullptr;
    if (!PyObject_TypeCheck(made, base)) {
        PyErr_Format(PyExc_TypeError, "vorn.%s() gave a %.200s, not a %s", name, Py_TYPE(made)->tp_name,
                     base->tp_name);
        Py_DECREF(made);
        return nullptr;
    }
    return made;
}

CoreObject* exchangeHandle(CoreObject*& handle, CoreObject* next) { return std::exchange(handle, next); }
CoreObject* exchangeHandle(std::atomic<CoreObject*>& handle, CoreObject* next) { return handle.exchange(next); }

// The one wrapper of a core connection or list: the known one, or a new object of the
// companion class bound to it. Whatever core object the new object bound while it was made
// (a list's own empty list, or a connection a companion class bound) is given up with its
// entry first, so nothing is silently rebound and no entry outlives its binding.
template <class Record>
PyObject* wrapperOf(CoreObject* core, char const* companion, PyTypeObject* base) {
    if (core == nullptr) Py_RETURN_NONE;
    if (PyObject* known = coreobjectmap_find(core)) return Py_NewRef(known);
    PyObject* made = newCompanion(companion, base);
    if (made == nullptr) return nullptr;
    // Making it ran Python code, which may have let another thread bind this core object.
    if (PyObject* known = coreobjectmap_find(core)) {
        Py_DECREF(made);
        return Py_NewRef(known);
    }
    auto* record = reinterpret_cast<Record*>(made);
    if (CoreObject* earlier = exchangeHandle(record->handle, nullptr)) {
        coreobjectmap_remove(earlier, made);
        coreCall([&] { karvocore_decrementReferenceCount(earlier); });
    }
    exchangeHandle(record->handle, core);
    coreobjectmap_add_core_python_pair(core, made);
    coreCall([&] { karvocore_incrementReferenceCount(core); });
    return made;
}

} // namespace

void coreobjectmap_add_core_python_pair(CoreObject* core, PyObject* wrapper) { coreToPython()[core] = wrapper; }

void coreobjectmap_remove(CoreObject* core, PyObject* wrapper) {
    auto& map = coreToPython();
    auto found = map.find(core);
    if (found != map.end() && found->second == wrapper) map.erase(found);
}

PyObject* coreobjectmap_find(CoreObject* core) {
    auto& map = coreToPython();
    auto found = map.find(core);
    return found != map.end() ? found->second : nullptr;
}

std::size_t coreobjectmap_size() { return coreToPython().size(); }

PyObject* coreobjectmap_get_python_connection(CoreObject* core) {
    return wrapperOf<VORNConnectionObject>(core, "VORNConnection", &VORNConnectionType);
}

PyObject* coreobjectmap_get_python_vornlist(CoreObject* core) {
    return wrapperOf<VORNListObject>(core, "VORNList", &VORNListType);
}

} // namespace vornsdk
