// dbapiCursor: the DB-API cursor behind vorn.dbapi.Cursor. It turns SQL text and Python
// parameters into values, sends the named-parameter flag ahead of every statement, wraps
// fetched rows into vorn.dbapi.DataRow objects and raises the vorn.dbapi errors. Results,
// descriptions and counts live in the core cursor.
//
// Calls on one cursor (and on its rows) are serialised by the cursor's recursive lock, taken
// after the interpreter lock is released; the handle is read under that lock, so a new
// initialisation on another thread cannot free the core cursor under a call.

#include <cstring>
#include <memory>
#include <vector>

#include "Binding.h"
#include "DBAPI.h"
#include "ParameterDictionary.h"

namespace vornsdk {

namespace {

CursorBody* self(PyObject* object) { return reinterpret_cast<CursorBody*>(object); }

bool unbound(PyObject* object) { return self(object)->handle.load() == nullptr; }

PyObject* typeError(char const* text) {
    PyErr_SetString(PyExc_TypeError, text);
    return nullptr;
}

PyObject* valueError(char const* text) {
    PyErr_SetString(PyExc_ValueError, text);
    return nullptr;
}

char const* const wrongShape = "Provide parameters in list or tuple format";

// The named parameters of one call: the maps and every key and value in them, owned until
// the call has returned. The core only reads them.
class NamedParameters {
public:
    NamedParameters() = default;
    NamedParameters(NamedParameters const&) = delete;
    NamedParameters& operator=(NamedParameters const&) = delete;
    ~NamedParameters() {
        for (auto& map : maps_)
            for (auto& entry : map->entries) {
                delete entry.first;
                delete entry.second;
            }
    }

    // A new EXTENSION_OBJECT value carrying a map of the dict's items in its order; null with
    // the conversion's error set.
    Variable* add(PyObject* dict, KeepAlive& keep) {
        // A snapshot: converting a value may run Python code that changes the dict.
        PyObject* items = PyDict_Items(dict);
        if (items == nullptr) return nullptr;
        struct Release {
            PyObject* p;
            ~Release() { Py_DECREF(p); }
        } release{items};
        maps_.push_back(std::make_unique<karvo::ParameterDictionary>());
        karvo::ParameterDictionary& map = *maps_.back();
        Py_ssize_t n = PyList_GET_SIZE(items);
        map.entries.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* pair = PyList_GET_ITEM(items, i);
            Value key(pyobject_to_variable_BORROW(PyTuple_GET_ITEM(pair, 0), keep));
            if (!key) return nullptr;
            Value value(pyobject_to_variable_BORROW(PyTuple_GET_ITEM(pair, 1), keep));
            if (!value) return nullptr;
            map.entries.emplace_back(key.release(), value.release());
        }
        return Variable::new_extension_object(&map);
    }

private:
    std::vector<std::unique_ptr<karvo::ParameterDictionary>> maps_;
};

// Whatever one call converts: the objects borrowed values point into, the named maps and the
// argument value. Destroyed in this order with the interpreter lock held, after the core call.
struct CallValues {
    KeepAlive keep;
    NamedParameters named;
    Value argument;
    bool isNamed = false;
};

// The conversion of the argument tuple (first, second) with nesting.
Variable* pairValue(PyObject* first, PyObject* second, KeepAlive& keep) {
    PyObject* pair = PyTuple_Pack(2, first, second);
    if (pair == nullptr) return nullptr;
    Variable* value = pyobject_tuplelist_to_variable_array_BORROW(pair, keep, true);
    Py_DECREF(pair);
    return value;
}

Variable* singleValue(PyObject* first, KeepAlive& keep) {
    Value array(Variable::new_array(1));
    Variable* item = pyobject_to_variable_BORROW(first, keep);
    if (item == nullptr) return nullptr;
    array->set_array_item(0, item);
    return array.release();
}

// [first, map] for named parameters.
bool namedArgument(PyObject* first, PyObject* dict, CallValues& values) {
    Value array(Variable::new_array(2));
    Variable* head = pyobject_to_variable_BORROW(first, values.keep);
    if (head == nullptr) return false;
    array->set_array_item(0, head);
    Variable* map = values.named.add(dict, values.keep);
    if (map == nullptr) return false;
    array->set_array_item(1, map);
    values.argument.reset(array.release());
    values.isNamed = true;
    return true;
}

// [first, params] with params positional; TypeError unless params became an array.
bool positionalArgument(PyObject* first, PyObject* params, CallValues& values) {
    values.argument.reset(pairValue(first, params, values.keep));
    if (!values.argument) return false;
    if (values.argument->items()[1]->type != Variable::ARRAY) {
        values.argument.reset();
        typeError(wrongShape);
        return false;
    }
    return true;
}

bool isSequence(PyObject* object) { return PyList_Check(object) || PyTuple_Check(object); }

// The one item of a list or tuple of length one, else null.
PyObject* onlyItem(PyObject* params) {
    if (PyTuple_Check(params)) return PyTuple_GET_SIZE(params) == 1 ? PyTuple_GET_ITEM(params, 0) : nullptr;
    if (PyList_Check(params)) return PyList_GET_SIZE(params) == 1 ? PyList_GET_ITEM(params, 0) : nullptr;
    return nullptr;
}

// The parameters of execute and direct_execute.
bool executeArgument(PyObject* sql, PyObject* params, CallValues& values) {
    if (params == nullptr) {
        values.argument.reset(singleValue(sql, values.keep));
        return static_cast<bool>(values.argument);
    }
    if (PyDict_Check(params)) return namedArgument(sql, params, values);
    if (PyObject* item = onlyItem(params)) {
        if (PyDict_Check(item)) {
            // The list is held across the conversion: its one item could be replaced meanwhile.
            Py_INCREF(item);
            bool made = namedArgument(sql, item, values);
            Py_DECREF(item);
            return made;
        }
    }
    return positionalArgument(sql, params, values);
}

bool executemanyArgument(PyObject* sql, PyObject* rows, CallValues& values) {
    if (!isSequence(rows)) return typeError(wrongShape), false;
    PyObject* snapshot = PySequence_Tuple(rows);
    if (snapshot == nullptr) return false;
    struct Release {
        PyObject* p;
        ~Release() { Py_DECREF(p); }
    } release{snapshot};
    Py_ssize_t n = PyTuple_GET_SIZE(snapshot);
    bool named = n > 0 && PyDict_Check(PyTuple_GET_ITEM(snapshot, 0));
    for (Py_ssize_t i = 1; i < n; ++i)
        if (static_cast<bool>(PyDict_Check(PyTuple_GET_ITEM(snapshot, i))) != named)
            return typeError("Unsupported syntax, all items should be dictionaries for named parameters"), false;
    if (!named) {
        values.argument.reset(pairValue(sql, snapshot, values.keep));
        return static_cast<bool>(values.argument);
    }
    Value maps(Variable::new_array(static_cast<unsigned long>(n)));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Variable* map = values.named.add(PyTuple_GET_ITEM(snapshot, i), values.keep);
        if (map == nullptr) return false;
        maps->set_array_item(static_cast<unsigned long>(i), map);
    }
    Value array(Variable::new_array(2));
    Variable* head = pyobject_to_variable_BORROW(sql, values.keep);
    if (head == nullptr) return false;
    array->set_array_item(0, head);
    array->set_array_item(1, maps.release());
    values.argument.reset(array.release());
    values.isNamed = true;
    return true;
}

bool callprocArgument(PyObject* name, PyObject* params, CallValues& values) {
    if (params == nullptr) {
        values.argument.reset(singleValue(name, values.keep));
        return static_cast<bool>(values.argument);
    }
    if (PyDict_Check(params)) return namedArgument(name, params, values);
    return positionalArgument(name, params, values);
}

// The result of a core call, converted; null with the error raised for a failure.
PyObject* converted(Variable* result, bool noHandle) {
    if (noHandle) return handleIsNull();
    if (result == nullptr) return set_PyRuntimeError_from_core(true);
    Value owned(result);
    return variable_to_pyobject(result);
}

// One operation code on the cursor, inside one bracket with the cursor's lock.
Variable* cursorCode(PyObject* object, int code, Variable* argument, bool& noHandle) {
    CursorBody* cursor = self(object);
    return coreCallLocked(cursor->lock, [&]() -> Variable* {
        CoreObject* handle = cursor->handle.load(std::memory_order_relaxed);
        if (handle == nullptr) return noHandle = true, nullptr;
        return karvocore_executeDBAPI(code, handle, argument);
    });
}

PyObject* simple(PyObject* object, int code, Variable* argument = nullptr) {
    if (unbound(object)) return handleIsNull();
    bool noHandle = false;
    Variable* result = cursorCode(object, code, argument, noHandle);
    return converted(result, noHandle);
}

// The named-parameter flag, then the statement, in one bracket; the statement is sent only
// when the flag was taken.
PyObject* statement(PyObject* object, int code, CallValues& values) {
    CursorBody* cursor = self(object);
    Value flag(Variable::new_bool(values.isNamed));
    Variable* flagResult = nullptr;
    bool noHandle = false;
    Variable* result = coreCallLocked(cursor->lock, [&]() -> Variable* {
        CoreObject* handle = cursor->handle.load(std::memory_order_relaxed);
        if (handle == nullptr) return noHandle = true, nullptr;
        flagResult = karvocore_executeDBAPI(karvo::DBAPI_SET_NAMED_PARAMSTYLE, handle, flag.get());
        if (flagResult == nullptr) return nullptr;
        return karvocore_executeDBAPI(code, handle, values.argument.get());
    });
    Value flagOwned(flagResult);
    return converted(result, noHandle);
}

// ---- methods ----

PyObject* runStatement(PyObject* object, PyObject* args, int code, char const* format,
                       bool (*build)(PyObject*, PyObject*, CallValues&)) {
    if (unbound(object)) return handleIsNull();
    PyObject* first = nullptr;
    PyObject* params = nullptr;
    if (!PyArg_ParseTuple(args, format, &first, &params)) return nullptr;
    CallValues values;
    if (!build(first, params, values)) return nullptr;
    return statement(object, code, values);
}

PyObject* execute(PyObject* object, PyObject* args) {
    return runStatement(object, args, karvo::DBAPI_EXECUTE, "U|O:execute", executeArgument);
}

PyObject* direct_execute(PyObject* object, PyObject* args) {
    return runStatement(object, args, karvo::DBAPI_DIRECT_EXECUTE, "U|O:direct_execute", executeArgument);
}

PyObject* executemany(PyObject* object, PyObject* args) {
    PyObject* result = runStatement(object, args, karvo::DBAPI_EXECUTEMANY, "UO:executemany", executemanyArgument);
    // One result per row, always as a tuple.
    if (result == nullptr || PyTuple_Check(result)) return result;
    if (result == Py_None) {
        Py_DECREF(result);
        return PyTuple_New(0);
    }
    PyObject* tuple = PySequence_Tuple(result);
    Py_DECREF(result);
    return tuple;
}

PyObject* callproc(PyObject* object, PyObject* args) {
    return runStatement(object, args, karvo::DBAPI_CALLPROC, "U|O:callproc", callprocArgument);
}

} // namespace

namespace {
// The row class of the cursor (borrowed), looked up once.
PyObject* cursorRowClass(PyObject* object) {
    CursorBody* cursor = self(object);
    if (cursor->rowClass != nullptr) return cursor->rowClass;
    PyObject* module = PyImport_ImportModule("vorn.dbapi");
    if (module == nullptr) return nullptr;
    cursor->rowClass = PyObject_GetAttrString(module, "DataRow");
    Py_DECREF(module);
    return cursor->rowClass;
}
} // namespace

// A fetched row result (a CORE_OBJECT value, owned here) as a new row object, or None.
PyObject* wrapRow(PyObject* object, Variable* result) {
    Value owned(result);
    if (result->type != Variable::CORE_OBJECT || result->value.pointer == nullptr) Py_RETURN_NONE;
    PyObject* rowClass = cursorRowClass(object);
    if (rowClass == nullptr) return nullptr;
    PyObject* row = newRow(rowClass, object);
    if (row == nullptr) return nullptr;
    if (!PyObject_TypeCheck(row, &dbapiDataRowType)) {
        Py_DECREF(row);
        return typeError("vorn.dbapi.DataRow made an object that is not a vornsdk.dbapiDataRow");
    }
    // The row takes over the reference the value carried: the same count as adding one and
    // dropping the value's, without two more core calls.
    auto* body = reinterpret_cast<DataRowBody*>(row);
    CoreObject* core = result->core_object();
    result->value.pointer = nullptr;
    CoreObject* earlier = body->handle.exchange(core);
    body->length = -1;
    if (earlier != nullptr) coreCall([&] { karvocore_deleteObject(earlier); });
    return row;
}

namespace {

// The row fetch of fetchone, scroll and iteration; arguments may be null.
PyObject* rowFetch(PyObject* object, int code, PyObject* const* arguments, Py_ssize_t count) {
    if (unbound(object)) return handleIsNull();
    KeepAlive keep;
    Value argument;
    if (count > 0) {
        argument.reset(Variable::new_array(static_cast<unsigned long>(count)));
        for (Py_ssize_t i = 0; i < count; ++i) {
            Variable* item = pyobject_to_variable_BORROW(arguments[i], keep);
            if (item == nullptr) return nullptr;
            argument->set_array_item(static_cast<unsigned long>(i), item);
        }
    }
    bool noHandle = false;
    Variable* result = cursorCode(object, code, argument.get(), noHandle);
    if (noHandle) return handleIsNull();
    if (result == nullptr) return set_PyRuntimeError_from_core(true);
    return wrapRow(object, result);
}

PyObject* fetchone(PyObject* object, PyObject*) { return rowFetch(object, karvo::DBAPI_FETCHONE, nullptr, 0); }

PyObject* next(PyObject* object) {
    PyObject* row = rowFetch(object, karvo::DBAPI_FETCHONE, nullptr, 0);
    if (row == Py_None) {
        Py_DECREF(row);
        return nullptr;  // StopIteration
    }
    return row;
}

PyObject* scroll(PyObject* object, PyObject* args, PyObject* kwargs) {
    static char const* names[] = {"", "mode", nullptr};
    PyObject* value = nullptr;
    PyObject* mode = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|U:scroll", const_cast<char**>(names), &value, &mode))
        return nullptr;
    char text[9] = "relative";
    if (mode != nullptr && PyUnicode_GET_LENGTH(mode) != 0) {
        bool fits = PyUnicode_GET_LENGTH(mode) == 8;
        for (Py_ssize_t i = 0; fits && i < 8; ++i) {
            Py_UCS4 c = PyUnicode_READ_CHAR(mode, i);
            if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
            fits = c < 128;
            text[i] = static_cast<char>(c);
        }
        if (!fits || (std::strcmp(text, "relative") != 0 && std::strcmp(text, "absolute") != 0))
            return valueError("mode must be \"relative\" or \"absolute\"");
    }
    PyObject* lowered = PyUnicode_FromString(text);
    if (lowered == nullptr) return nullptr;
    PyObject* arguments[2] = {value, lowered};
    PyObject* row = rowFetch(object, karvo::DBAPI_SCROLL, arguments, 2);
    Py_DECREF(lowered);
    return row;
}

PyObject* fetchmany(PyObject* object, PyObject* args) {
    if (unbound(object)) return handleIsNull();
    long long size = self(object)->arraysize;
    if (!PyArg_ParseTuple(args, "|L:fetchmany", &size)) return nullptr;
    if (size <= 0) return valueError("Out of range for parameter 'arraysize'");
    return fetchRows(object, karvo::DBAPI_FETCHMANY, size);
}

PyObject* fetchall(PyObject* object, PyObject*) {
    if (unbound(object)) return handleIsNull();
    return fetchRows(object, karvo::DBAPI_FETCHALL, -1);
}

PyObject* nextset(PyObject* object, PyObject*) { return simple(object, karvo::DBAPI_NEXTSET); }
PyObject* close(PyObject* object, PyObject*) { return simple(object, karvo::DBAPI_CLOSE); }
PyObject* isClosed(PyObject* object, PyObject*) { return simple(object, karvo::DBAPI_IS_CLOSED); }
PyObject* getQueryTimeout(PyObject* object, PyObject*) { return simple(object, karvo::DBAPI_GET_QUERY_TIMEOUT); }

PyObject* enter(PyObject* object, PyObject*) { return Py_NewRef(object); }

PyObject* exitContext(PyObject* object, PyObject*) {
    PyObject* result = simple(object, karvo::DBAPI_CLOSE);
    if (result == nullptr) return nullptr;
    Py_DECREF(result);
    Py_RETURN_NONE;
}

PyObject* setQueryTimeout(PyObject* object, PyObject* value) {
    if (unbound(object)) return handleIsNull();
    if (!PyLong_Check(value)) return typeError("Value of 'query timeout' must be an int");
    KeepAlive keep;
    Value timeout(pyobject_to_variable_BORROW(value, keep));
    if (!timeout) return nullptr;
    return simple(object, karvo::DBAPI_SET_QUERY_TIMEOUT, timeout.get());
}

// ---- attributes ----

PyObject* getHandle(PyObject* object, void*) { return PyLong_FromVoidPtr(self(object)->handle.load()); }

PyObject* getArraysize(PyObject* object, void*) { return PyLong_FromLong(self(object)->arraysize); }

int setArraysize(PyObject* object, PyObject* value, void*) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "Attribute 'arraysize' cannot be deleted");
        return -1;
    }
    if (!PyLong_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "Attribute 'arraysize' must be an int");
        return -1;
    }
    long long size = PyLong_AsLongLong(value);
    if (size == -1 && PyErr_Occurred()) return -1;
    if (size < 1 || size > 2147483647LL) {
        PyErr_SetString(PyExc_ValueError, "Out of range for attribute 'arraysize'");
        return -1;
    }
    self(object)->arraysize = static_cast<int>(size);
    return 0;
}

PyObject* getDescription(PyObject* object, void*) { return simple(object, karvo::DBAPI_DESCRIPTION); }
PyObject* getRowcount(PyObject* object, void*) { return simple(object, karvo::DBAPI_ROWCOUNT); }

PyObject* getLastrowid(PyObject* object, void*) {
    if (unbound(object)) return handleIsNull();
    Value argument(Variable::new_array(1));
    argument->set_array_item(0, Variable::new_string(L"? = CALL %SYSTEM.SQL_GetROWID()"));
    bool noHandle = false;
    Variable* result = cursorCode(object, karvo::DBAPI_CALLPROC, argument.get(), noHandle);
    if (noHandle) return handleIsNull();
    if (result == nullptr) return set_PyRuntimeError_from_core(true);
    Value owned(result);
    if (result->type != Variable::ARRAY || result->size != 1)
        return valueError("Unexpected return from procedure %SYSTEM.SQL_GetROWID()");
    Value number(result->items()[0] == nullptr ? nullptr : result->items()[0]->convert_to_integer_variable());
    return variable_to_pyobject(number.get());
}

// ---- the type ----

// Any arguments are accepted and ignored; a core cursor held before is given up.
int Cursor_init(PyObject* object, PyObject*, PyObject*) {
    CursorBody* cursor = self(object);
    if (cursor->handle.load() != nullptr) {
        CoreObject* earlier = coreCallLocked(cursor->lock, [&] { return cursor->handle.exchange(nullptr); });
        if (earlier != nullptr) coreCall([&] { karvocore_deleteObject(earlier); });
    }
    cursor->arraysize = 1;
    return 0;
}

void Cursor_dealloc(PyObject* object) {
    CursorBody* cursor = self(object);
    if (CoreObject* handle = cursor->handle.exchange(nullptr)) coreCall([&] { karvocore_deleteObject(handle); });
    Py_CLEAR(cursor->rowClass);
    cursor->lock.~recursive_mutex();
    Py_TYPE(object)->tp_free(object);
}

PyMethodDef methods[] = {
    {"execute", execute, METH_VARARGS, "execute"},
    {"direct_execute", direct_execute, METH_VARARGS, "direct_execute"},
    {"executemany", executemany, METH_VARARGS, "executemany"},
    {"callproc", callproc, METH_VARARGS, "callproc"},
    {"fetchone", fetchone, METH_NOARGS, "fetchone"},
    {"fetchmany", fetchmany, METH_VARARGS, "fetchmany"},
    {"fetchall", fetchall, METH_NOARGS, "fetchall"},
    {"scroll", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scroll)), METH_VARARGS | METH_KEYWORDS,
     "scroll"},
    {"nextset", nextset, METH_NOARGS, "nextset"},
    {"close", close, METH_NOARGS, "close"},
    {"isClosed", isClosed, METH_NOARGS, "isClosed"},
    {"__enter__", enter, METH_NOARGS, nullptr},
    {"__exit__", exitContext, METH_VARARGS, nullptr},
    {"getQueryTimeout", getQueryTimeout, METH_NOARGS, "getQueryTimeout"},
    {"setQueryTimeout", setQueryTimeout, METH_O, "setQueryTimeout"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef attributes[] = {
    {"_handle", getHandle, nullptr, "_handle", nullptr},
    {"arraysize", getArraysize, setArraysize, "arraysize", nullptr},
    {"description", getDescription, nullptr, "description", nullptr},
    {"rowcount", getRowcount, nullptr, "rowcount", nullptr},
    {"lastrowid", getLastrowid, nullptr, "lastrowid", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

std::recursive_mutex& cursorLock(PyObject* cursor) { return self(cursor)->lock; }

PyTypeObject dbapiCursorType = [] {
    PyTypeObject t = moduleType("vornsdk.dbapiCursor", sizeof(CursorBody), Cursor_dealloc, "dbapiCursor");
    t.tp_new = lockedRecord_new<CursorBody>;
    t.tp_init = Cursor_init;
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = next;
    t.tp_methods = methods;
    t.tp_getset = attributes;
    return t;
}();

} // namespace vornsdk
