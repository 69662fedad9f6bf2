// vornsdk.VORNList: one core list object, reached only through karvocore_executeVORNList.
// Calls on one list are serialised by the object's own lock (taken after the interpreter
// lock is released), since the core list has none and the interpreter lock is let go
// during the call.

#include "Binding.h"

namespace vornsdk {

namespace {

VORNListObject* self(PyObject* object) { return reinterpret_cast<VORNListObject*>(object); }

// Gives the caller ownership of a new integer variable. The callers wrap it in a Value, so it is
// freed once the core call it was made for is over.
Variable* newIndex(int index) { return Variable::new_integer(index); }

// One list operation on this list, with a second list locked too when the value reads one.
// Returns the new result value, or null with the core's error raised.
Variable* execute(PyObject* object, int code, int type, Variable* index, Variable* value, PyObject* other = nullptr) {
    // other is the Python object that value was made from. vornlistLock answers null when it is
    // not a list, so add(5) takes this list's lock alone, while add(otherList) takes both.
    VORNListObject* list = self(object);
    std::recursive_mutex* second = other != nullptr ? vornlistLock(other) : nullptr;
    Variable* result = coreCallLocked(list->lock, second, [&] {
        // The handle is read inside the locked call. VORNList_init swaps it under the same lock,
        // so this call works on either the old list or the new one for its whole length. The lock
        // already orders the two, which is why a relaxed load is enough.
        return karvocore_executeVORNList(code, list->handle.load(std::memory_order_relaxed), type, index, value);
    });
    if (result == nullptr) set_PyRuntimeError_from_core(false);
    return result;
}

// Ends the methods that change the list. The core's result only tells success, so it is freed and
// the list itself is returned as a new reference, which lets calls be chained: l.add(1).add(2). A
// null result means execute has already raised the error.
PyObject* returnSelf(PyObject* object, Variable* result) {
    if (result == nullptr) return nullptr;
    delete result;
    return Py_NewRef(object);
}

// Ends the methods that return a value. The variable is owned here and freed after the conversion,
// also when the conversion fails. A null result is passed on with the error execute raised.
PyObject* convertResult(Variable* result) {
    if (result == nullptr) return nullptr;
    Value owned(result);
    return variable_to_pyobject(owned.get());
}

// ---- construction ----

bool exactBool(PyObject* value, char const* message) {
    // A null value means the argument was left out and is accepted. Integers and None are refused,
    // so the comparisons with Py_True in VORNList_init see a real bool or nothing.
    if (value != nullptr && !PyBool_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return false;
    }
    return true;
}

int VORNList_init(PyObject* object, PyObject* args, PyObject* kwargs) {
    static char const* keywords[] = {"buffer", "locale", "is_unicode", "compact_double", nullptr};
    PyObject* buffer = nullptr;
    PyObject* locale = nullptr;
    PyObject* isUnicode = nullptr;
    PyObject* compactDouble = nullptr;
    // The four arguments are optional and stay null when left out. The U format demands a str for
    // locale, so passing None there is a TypeError. The parsed pointers are borrowed.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OUOO:VORNList", const_cast<char**>(keywords), &buffer, &locale,
                                     &isUnicode, &compactDouble))
        return -1;
    Value localeItem;
    if (locale != nullptr) {
        char const* name = PyUnicode_AsUTF8(locale);
        if (name == nullptr) return -1;
        localeItem.reset(Variable::new_integer(static_cast<int>(convert_to_VORNLocale(name))));
    } else {
        localeItem.reset(Variable::new_none());
    }
    if (!exactBool(isUnicode, "is_unicode must be a bool")) return -1;
    // This must follow the locale block, because is_unicode=True overrides a locale that was given
    // too. False, or leaving it out, keeps the item chosen above.
    if (isUnicode == Py_True) localeItem.reset(Variable::new_integer(static_cast<int>(karvo::LOCALE_UNICODE)));
    // Declared before the values that are built with it, so it is destroyed after them and what it
    // holds lasts through the core call below.
    KeepAlive keep;
    Value bufferItem;
    if (buffer != nullptr) {
        bufferItem.reset(pyobject_to_variable_BORROW(buffer, keep));
        if (bufferItem == nullptr) return -1;
    }
    if (!exactBool(compactDouble, "compact_double must be a bool")) return -1;
    Value compactItem;
    if (compactDouble != nullptr) compactItem.reset(Variable::new_bool(compactDouble == Py_True));
    // The core takes the construction arguments as one array in the fixed order buffer, locale,
    // compact_double. A buffer or compact_double that was left out goes as a null slot, while a
    // missing locale goes as a none variable.
    Value shape(Variable::new_array(3, bufferItem.release(), localeItem.release(), compactItem.release()));

    // A list given as buffer is read by the core: its lock is held for the copy.
    std::recursive_mutex* source = buffer != nullptr ? vornlistLock(buffer) : nullptr;
    Variable* made = source != nullptr ? coreCallLocked(*source, [&] {
        return karvocore_executeVORNList(LIST_NEW, nullptr, 0, nullptr, shape.get());
    })
                                       : coreCall([&] {
                                             return karvocore_executeVORNList(LIST_NEW, nullptr, 0, nullptr,
                                                                              shape.get());
                                         });
    // Nothing of this object has been touched yet, so a repeated initialisation that fails here
    // leaves the list bound before in place.
    if (made == nullptr) {
        set_PyRuntimeError_from_core(false);
        return -1;
    }
    Value result(made);
    VORNListObject* list = self(object);
    CoreObject* core = result->core_object();
    karvocore_incrementReferenceCount(core);  // the wrapper's own reference
    // The new list replaces one bound before under the object's lock, so no call in flight on
    // another thread still uses the old one; the old one is given back with the interpreter
    // lock held, so no conversion that read the old handle can be between its read and its
    // own reference.
    CoreObject* earlier = coreCallLocked(list->lock, [&] { return list->handle.exchange(core); });
    // Set when __init__ runs again on a list that already has a core object. The map entry goes
    // before the core reference, so the map does not lead from a released core object to this
    // wrapper.
    if (earlier != nullptr) {
        coreobjectmap_remove(earlier, object);
        karvocore_deleteObject(earlier);
    }
    coreobjectmap_add_core_python_pair(core, object);
    return 0;  // result goes here, giving up the reference it carried
}

// ---- methods ----

PyObject* indexArgument(char const* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, int& index) {
    static char const* const names[] = {"index"};
    PyObject* given = nullptr;
    if (!parseFastArgs(name, args, nargs, kwnames, names, 1, 1, &given)) return nullptr;
    if (!int32Of(given, index)) return nullptr;
    return Py_None;
}

// Each getter asks for its MetaType's non-null form, so a null item is converted too.
constexpr char const* getterNames[] = {"getBoolean", "getBytes",  "getInteger",  "getFloat",
                                       "getDecimal", "getString", "getVORNList", "get"};

// One body serves the eight getters. The name used in argument errors is found by distance from
// MetaType_BOOL_NOTNULL: that type itself gives 0, "getBoolean". getterNames must therefore keep
// the order of the MetaType values.
template <int metatype>
PyObject* getTyped(PyObject* object, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Keeps the subtraction below inside getterNames, at compile time.
    static_assert(metatype >= karvo::MetaType_BOOL_NOTNULL && metatype <= karvo::MetaType_VARIANT_NOTNULL);
    int index = 0;
    if (indexArgument(getterNames[metatype - karvo::MetaType_BOOL_NOTNULL], args, nargs, kwnames, index) == nullptr)
        return nullptr;
    // Arguments are checked first and the handle second, so a bad index raises its own error even
    // on a list without a core object.
    if (self(object)->handle.load() == nullptr) return handleIsNull();
    Value at(newIndex(index));
    return convertResult(execute(object, LIST_GET, metatype, at.get(), nullptr));
}

PyObject* add(PyObject* object, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static char const* const names[] = {"value"};
    PyObject* given = nullptr;
    if (!parseFastArgs("add", args, nargs, kwnames, names, 1, 1, &given)) return nullptr;
    if (self(object)->handle.load() == nullptr) return handleIsNull();
    KeepAlive keep;
    // The last argument asks for a bytearray to be converted as a byte string. keep is declared
    // first and so outlives value.
    Value value(pyobject_to_variable_BORROW(given, keep, true));
    if (value == nullptr) return nullptr;
    // given goes along so that execute can lock it too when it is a list the core has to read.
    return returnSelf(object, execute(object, LIST_ADD, 0, nullptr, value.get(), given));
}

// Replaces the item at index. The index is parsed before the value is converted, so a bad index is
// reported before a value that cannot be converted.
PyObject* set(PyObject* object, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static char const* const names[] = {"index", "value"};
    PyObject* given[2] = {nullptr, nullptr};
    if (!parseFastArgs("set", args, nargs, kwnames, names, 2, 2, given)) return nullptr;
    int index = 0;
    if (!int32Of(given[0], index)) return nullptr;
    if (self(object)->handle.load() == nullptr) return handleIsNull();
    KeepAlive keep;
    Value value(pyobject_to_variable_BORROW(given[1], keep, true));
    if (value == nullptr) return nullptr;
    Value at(newIndex(index));
    return returnSelf(object, execute(object, LIST_SET, 0, at.get(), value.get(), given[1]));
}

PyObject* remove(PyObject* object, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    int index = 0;
    if (indexArgument("remove", args, nargs, kwnames, index) == nullptr) return nullptr;
    if (self(object)->handle.load() == nullptr) return handleIsNull();
    Value at(newIndex(index));
    return returnSelf(object, execute(object, LIST_REMOVE, 0, at.get(), nullptr));
}

PyObject* clear(PyObject* object, PyObject*) {
    if (self(object)->handle.load() == nullptr) return handleIsNull();
    return returnSelf(object, execute(object, LIST_CLEAR, 0, nullptr, nullptr));
}

// Serves the methods without arguments that return a value: count, size and getBuffer differ only
// in the code sent to the core.
template <int code>
PyObject* query(PyObject* object, PyObject*) {
    if (self(object)->handle.load() == nullptr) return handleIsNull();
    return convertResult(execute(object, code, 0, nullptr, nullptr));
}

PyObject* equals(PyObject* object, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static char const* const names[] = {"vornlist2"};
    PyObject* other = nullptr;
    if (!parseFastArgs("equals", args, nargs, kwnames, names, 1, 1, &other)) return nullptr;
    // Another type raises a TypeError here and does not count as unequal. Subclasses of VORNList
    // pass the check.
    if (!PyObject_TypeCheck(other, &VORNListType)) {
        PyErr_Format(PyExc_TypeError, "equals() argument 1 must be vornsdk.VORNList, not %.200s",
                     Py_TYPE(other)->tp_name);
        return nullptr;
    }
    if (self(object)->handle.load() == nullptr) return handleIsNull();
    KeepAlive keep;
    Value value(pyobject_to_variable_BORROW(other, keep));
    if (value == nullptr) return nullptr;
    // other is passed as the second list, so neither list can be changed through this type by
    // another thread while the core compares them.
    return convertResult(execute(object, LIST_EQUALS, 0, nullptr, value.get(), other));
}

PyObject* VORNList_str(PyObject* object) {
    if (self(object)->handle.load() == nullptr) return handleIsNull();
    return convertResult(execute(object, LIST_TO_STRING, 0, nullptr, nullptr));
}

// A list without a core object gives 0. The number carries no reference, so it does not keep the
// core object alive.
PyObject* getHandle(PyObject* object, void*) { return PyLong_FromVoidPtr(self(object)->handle.load()); }

// The step through void (*)() lets functions with differing parameter lists be stored as
// PyCFunction. Python casts them back according to the METH_ flags, so the flags in the table must
// match the real signature.
#define FAST(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyMethodDef methods[] = {
    {"get", FAST(getTyped<karvo::MetaType_VARIANT_NOTNULL>), METH_FASTCALL | METH_KEYWORDS, "get"},
    {"getBoolean", FAST(getTyped<karvo::MetaType_BOOL_NOTNULL>), METH_FASTCALL | METH_KEYWORDS, "getBoolean"},
    {"getBytes", FAST(getTyped<karvo::MetaType_BYTES_NOTNULL>), METH_FASTCALL | METH_KEYWORDS, "getBytes"},
    {"getInteger", FAST(getTyped<karvo::MetaType_INTEGER_NOTNULL>), METH_FASTCALL | METH_KEYWORDS, "getInteger"},
    {"getFloat", FAST(getTyped<karvo::MetaType_DOUBLE_NOTNULL>), METH_FASTCALL | METH_KEYWORDS, "getFloat"},
    {"getDecimal", FAST(getTyped<karvo::MetaType_DECIMAL_NOTNULL>), METH_FASTCALL | METH_KEYWORDS, "getDecimal"},
    {"getString", FAST(getTyped<karvo::MetaType_STRING_NOTNULL>), METH_FASTCALL | METH_KEYWORDS, "getString"},
    {"getVORNList", FAST(getTyped<karvo::MetaType_VORNLIST_NOTNULL>), METH_FASTCALL | METH_KEYWORDS,
     "getVORNList"},
    {"add", FAST(add), METH_FASTCALL | METH_KEYWORDS, "add"},
    {"set", FAST(set), METH_FASTCALL | METH_KEYWORDS, "set"},
    {"remove", FAST(remove), METH_FASTCALL | METH_KEYWORDS, "remove"},
    {"clear", clear, METH_NOARGS, "clear"},
    {"count", query<LIST_COUNT>, METH_NOARGS, "count"},
    {"size", query<LIST_SIZE>, METH_NOARGS, "size"},
    {"equals", FAST(equals), METH_FASTCALL | METH_KEYWORDS, "equals"},
    {"getBuffer", query<LIST_GET_BUFFER>, METH_NOARGS, "getBuffer"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef attributes[] = {
    {"_handle", getHandle, nullptr, "_handle", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

// The mutex lives inside the Python object, so the caller must hold a reference to that object for
// as long as it uses the pointer. Null means there is no list to lock.
std::recursive_mutex* vornlistLock(PyObject* object) {
    if (object == nullptr || !PyObject_TypeCheck(object, &VORNListType)) return nullptr;
    return &self(object)->lock;
}

// lockedRecord_new and lockedRecord_dealloc are instantiated for the same struct whose size is
// given here. The three must change together if the object's layout is replaced.
PyTypeObject VORNListType = [] {
    PyTypeObject t =
        moduleType("vornsdk.VORNList", sizeof(VORNListObject), lockedRecord_dealloc<VORNListObject>, "VORNList");
    t.tp_str = VORNList_str;
    t.tp_methods = methods;
    t.tp_getset = attributes;
    t.tp_init = VORNList_init;
    t.tp_new = lockedRecord_new<VORNListObject>;
    return t;
}();

} // namespace vornsdk
