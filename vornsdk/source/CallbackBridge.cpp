// The host callback handed to the core, and GatewayContext.
//
// The callback runs on a thread that is inside a core call of its own (the thread state its
// bracket saved is in savedThreadState) or on a gateway thread after code 0 made its state:
// it takes the interpreter lock back with that state, does the code's work and saves the
// state again before it returns into the core.
//
// Everything the server sends is outside input: descriptors, positions and lengths are
// checked before use, member names that begin and end with "__" are refused, modules and
// classes are resolved only through the companion's allow-lists (its dispatcher), and no
// Python error is ever left pending on the thread when the code returns.

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "Binding.h"

namespace vornsdk {

namespace {

// A code refused on a thread that could not enter the interpreter; its text is what the
// core's next code 26 on this thread gets.
thread_local constinit int refusedCode = -1;

Variable* refusedText() {
    std::wstring text = L"RuntimeError: callback code " + std::to_wstring(refusedCode) +
                        L" reached a thread without Python state";
    refusedCode = -1;
    return Variable::new_string(text);
}

Variable* argumentError() {
    PyErr_SetString(PyExc_RuntimeError, "Callback argument error.");
    return nullptr;
}

// A new reference to the dispatcher's result, or null with its error.
PyObject* callDispatcher(char const* verb, PyObject* first = nullptr, PyObject* second = nullptr,
                         PyObject* third = nullptr, PyObject* fourth = nullptr) {
    if (pythonCallback == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "no dispatcher: vornsdk.initialize was not called");
        return nullptr;
    }
    PyObject* name = PyUnicode_FromString(verb);
    if (name == nullptr) return nullptr;
    PyObject* args[5] = {name, first, second, third, fourth};
    std::size_t count = 1;
    while (count < 5 && args[count] != nullptr) ++count;
    PyObject* result = PyObject_Vectorcall(pythonCallback, args, count, nullptr);
    Py_DECREF(name);
    return result;
}

Variable* dispatchDropped(char const* verb, PyObject* first = nullptr, PyObject* second = nullptr) {
    PyObject* result = callDispatcher(verb, first, second);
    if (result == nullptr) return nullptr;
    Py_DECREF(result);
    return Variable::new_none();
}

// A failure that no code result can carry (thread start and end): reported, then cleared.
void reportAndClear(char const* where) {
    if (!PyErr_Occurred()) return;
    PyObject* context = PyUnicode_FromString(where);
    PyErr_WriteUnraisable(context);
    Py_XDECREF(context);
    PyErr_Clear();
}

// The pending Python error as "Type: text", taken out of the interpreter; null without one.
// A str that fails is reported and cleared, so nothing stray stays on the thread.
Variable* errorText() {
    if (!PyErr_Occurred()) return nullptr;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Py_XDECREF(traceback);
    std::wstring text;
    char const* name = type != nullptr ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "Exception";
    for (char const* p = name; *p != '\0'; ++p) text += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    bool failed = false;
    if (value != nullptr && value != Py_None) {
        PyObject* shown = PyObject_Str(value);
        wchar_t* wide = shown != nullptr ? PyUnicode_AsWideCharString(shown, nullptr) : nullptr;
        if (wide != nullptr) {
            text += L": ";
            text += wide;
            PyMem_Free(wide);
        } else {
            failed = true;
            reportAndClear("str() of an exception raised for the server");
        }
        Py_XDECREF(shown);
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    if (failed) return nullptr;
    return Variable::new_string(text);
}

bool isByteArray(PyObject* o) { return PyByteArray_Check(o); }
bool isByteLike(PyObject* o) { return PyByteArray_Check(o) || PyBytes_Check(o); }

// A Python result as a value the core owns: a host object keeps the reference the result
// holds (the core gives it back with code 20); anything else lets the result go.
Variable* resultValue(PyObject* result) {
    if (result == nullptr) return nullptr;
    Variable* value = pyobject_to_variable_COPY(result);
    if (value == nullptr || value->type != Variable::EXTENSION_OBJECT) Py_DECREF(result);
    return value;
}

// The three items of a call descriptor; false when it is none.
bool descriptorOf(Variable const* descriptor, Variable*& cls, Variable*& object, Variable*& member) {
    if (descriptor == nullptr || descriptor->type != Variable::ARRAY || descriptor->size != 3) return false;
    cls = descriptor->items()[0];
    object = descriptor->items()[1];
    member = descriptor->items()[2];
    return cls != nullptr && object != nullptr && member != nullptr;
}

// The host object of a descriptor (borrowed), or null with RuntimeError.
PyObject* objectOf(Variable const* descriptor) {
    Variable *cls, *object, *member;
    if (!descriptorOf(descriptor, cls, object, member) || object->type != Variable::EXTENSION_OBJECT ||
        object->value.pointer == nullptr) {
        argumentError();
        return nullptr;
    }
    return static_cast<PyObject*>(object->value.pointer);
}

PyObject* findClass(PyObject* name) {
    return callDispatcher("find-class", name);
}

// The target of a member call: the class of a class-level call, else the object.
PyObject* targetOf(Variable* cls, Variable* object) {
    if (object->type == Variable::EXTENSION_OBJECT && object->value.pointer == nullptr) {
        PyObject* name = variable_to_pyobject(cls);
        if (name == nullptr) return nullptr;
        PyObject* found = findClass(name);
        Py_DECREF(name);
        return found;
    }
    return variable_to_pyobject(object);
}

// Names the server may not reach through a host object: "__class__", "__globals__" and the
// like lead from any object to the interpreter's internals.
bool isDunder(PyObject* name) {
    if (!PyUnicode_Check(name)) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    return n >= 4 && PyUnicode_READ_CHAR(name, 0) == '_' && PyUnicode_READ_CHAR(name, 1) == '_' &&
           PyUnicode_READ_CHAR(name, n - 1) == '_' && PyUnicode_READ_CHAR(name, n - 2) == '_';
}

PyObject* methodNotFound(PyObject* name) {
    PyErr_Format(PyExc_AttributeError, "Method not found: %S", name);
    return nullptr;
}

// Codes 10, 11 and 12: the target and the member name (new references), or false.
bool memberCall(Variable* descriptor, PyObject*& target, PyObject*& name) {
    Variable *cls, *object, *member;
    if (!descriptorOf(descriptor, cls, object, member)) {
        argumentError();
        return false;
    }
    name = variable_to_pyobject(member);
    if (name == nullptr) return false;
    if (!PyUnicode_Check(name) || isDunder(name)) {
        methodNotFound(name);
        Py_DECREF(name);
        return false;
    }
    target = targetOf(cls, object);
    if (target == nullptr) {
        Py_DECREF(name);
        return false;
    }
    return true;
}

// The items of an argument array as a new tuple.
PyObject* argumentTuple(Variable const* arguments) {
    if (arguments == nullptr || arguments->type != Variable::ARRAY) {
        argumentError();
        return nullptr;
    }
    Py_ssize_t n = static_cast<Py_ssize_t>(arguments->size);
    PyObject* tuple = PyTuple_New(n);
    if (tuple == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Variable const* item = arguments->items()[i];
        PyObject* converted = item != nullptr ? variable_to_pyobject(item) : Py_NewRef(Py_None);
        if (converted == nullptr) {
            Py_DECREF(tuple);
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple, i, converted);
    }
    return tuple;
}

Variable* construct(Variable* className, Variable* arguments) {
    PyObject* name = variable_to_pyobject(className);
    if (name == nullptr) return nullptr;
    PyObject* args = argumentTuple(arguments);
    if (args == nullptr) {
        Py_DECREF(name);
        return nullptr;
    }
    PyObject* made = nullptr;
    if (PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) == 2 && PyUnicode_CompareWithASCIIString(name, "[]") == 0) {
        made = PySequence_List(args);
    } else if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "()") == 0) {
        made = Py_NewRef(args);
    } else if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "{}") == 0) {
        made = PySet_New(args);
    } else {
        PyObject* cls = findClass(name);
        if (cls != nullptr) {
            made = PyObject_Call(cls, args, nullptr);
            Py_DECREF(cls);
        }
    }
    Py_DECREF(args);
    Py_DECREF(name);
    if (made == nullptr) return nullptr;
    return Variable::new_extension_object(made);  // owns the creation reference
}

Variable* invoke(Variable* descriptor, Variable* arguments) {
    if (arguments == nullptr || arguments->type != Variable::ARRAY) return argumentError();
    PyObject *target, *name;
    if (!memberCall(descriptor, target, name)) return nullptr;
    PyObject* method = PyObject_GetAttr(target, name);
    Py_DECREF(target);
    if (method == nullptr) {
        PyErr_Clear();
        methodNotFound(name);
        Py_DECREF(name);
        return nullptr;
    }
    Py_DECREF(name);
    PyObject* args = argumentTuple(arguments);
    PyObject* result = args != nullptr ? PyObject_Call(method, args, nullptr) : nullptr;
    Py_XDECREF(args);
    Py_DECREF(method);
    return resultValue(result);
}

Variable* getAttribute(Variable* descriptor) {
    PyObject *target, *name;
    if (!memberCall(descriptor, target, name)) return nullptr;
    PyObject* result = PyObject_GetAttr(target, name);
    Py_DECREF(target);
    Py_DECREF(name);
    return resultValue(result);
}

Variable* setAttribute(Variable* descriptor, Variable* value) {
    if (value == nullptr) return argumentError();
    PyObject *target, *name;
    if (!memberCall(descriptor, target, name)) return nullptr;
    PyObject* converted = variable_to_pyobject(value);
    int failed = converted != nullptr ? PyObject_SetAttr(target, name, converted) : -1;
    Py_XDECREF(converted);
    Py_DECREF(target);
    Py_DECREF(name);
    if (failed != 0) return nullptr;
    return Variable::new_none();
}

// An integer item of an argument array (positions, lengths, indexes).
bool integerItem(Variable const* array, unsigned long long at, long long& out) {
    if (array == nullptr || array->type != Variable::ARRAY || at >= array->size) return false;
    Variable const* item = array->items()[at];
    if (item == nullptr || (item->type != Variable::INTEGER && item->type != Variable::BOOL)) return false;
    out = item->as_integer();
    return true;
}

// A sequence index from the server: refused outside the object's items (the interpreter
// would read a negative one from the end).
bool indexInRange(PyObject* object, PyObject* index) {
    if (!PyList_Check(object) && !PyTuple_Check(object) && !isByteLike(object)) return true;
    if (!PyLong_Check(index)) return true;  // the interpreter's TypeError
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_ssize_t n = PyObject_Length(object);
    if (n < 0) return false;
    if (overflow != 0 || i < 0 || i >= n) {
        PyErr_Format(PyExc_IndexError, "index %S is out of range for %zd items", index, n);
        return false;
    }
    return true;
}

Variable* collectionGetItem(Variable* descriptor, Variable* index) {
    PyObject* object = objectOf(descriptor);
    if (object == nullptr) return nullptr;
    if (index == nullptr) return argumentError();
    PyObject* key = variable_to_pyobject(index);
    if (key == nullptr) return nullptr;
    PyObject* item = indexInRange(object, key) ? PyObject_GetItem(object, key) : nullptr;
    Py_DECREF(key);
    if (item != nullptr && isByteLike(object)) {
        long byte = PyLong_AsLong(item);
        Py_DECREF(item);
        if (byte == -1 && PyErr_Occurred()) return nullptr;
        item = PyUnicode_FromOrdinal(static_cast<int>(byte));
    }
    return resultValue(item);
}

// One character of a text value as a byte: at most U+00FF, else TypeError.
bool narrowUnit(unsigned long unit, unsigned char& out) {
    if (unit > 0xFF) {
        char text[64];
        std::snprintf(text, sizeof text, "character U+%04lX does not fit a byte", unit);
        PyErr_SetString(PyExc_TypeError, text);
        return false;
    }
    out = static_cast<unsigned char>(unit);
    return true;
}

unsigned long unitAt(Variable const* text, unsigned long long i) {
    switch (text->type) {
    case Variable::WCHARS: return static_cast<unsigned long>(text->as<wchar_t const>()[i]);
    case Variable::UCHARS: return text->as<char16_t const>()[i];
    default: return text->as<unsigned char const>()[i];
    }
}

bool isText(Variable const* v, bool bytesToo) {
    return v->type == Variable::CCHARS || v->type == Variable::WCHARS || v->type == Variable::UCHARS ||
           (bytesToo && (v->type == Variable::BYTES || v->type == Variable::RAWBYTES));
}

Variable* collectionSetItem(Variable* descriptor, Variable* pair) {
    PyObject* object = objectOf(descriptor);
    if (object == nullptr) return nullptr;
    if (pair == nullptr || pair->type != Variable::ARRAY || pair->size < 2 || pair->items()[0] == nullptr ||
        pair->items()[1] == nullptr)
        return argumentError();
    Variable const* value = pair->items()[1];
    PyObject* key = variable_to_pyobject(pair->items()[0]);
    if (key == nullptr) return nullptr;
    PyObject* stored = nullptr;
    if (isByteLike(object)) {
        if (!isText(value, true)) {
            PyErr_SetString(PyExc_TypeError, "a byte is set from a text or byte-string value");
        } else if (value->size == 0 || value->value.pointer == nullptr) {
            PyErr_SetString(PyExc_ValueError, "an empty value has no first byte");
        } else {
            unsigned char byte = 0;
            if (narrowUnit(unitAt(value, 0), byte)) stored = PyLong_FromLong(byte);
        }
    } else {
        stored = variable_to_pyobject(value);
    }
    int failed = -1;
    if (stored != nullptr && indexInRange(object, key)) failed = PyObject_SetItem(object, key, stored);
    Py_XDECREF(stored);
    Py_DECREF(key);
    if (failed != 0) return nullptr;
    return Variable::new_none();
}

// A slice within the object's current bytes: the bytes of an immutable bytes object are
// lent; a bytearray's are copied, since another thread may resize it once the interpreter
// lock is released and before the core has copied them.
Variable* bytesSlice(Variable* descriptor, Variable* range) {
    PyObject* object = objectOf(descriptor);
    if (object == nullptr) return nullptr;
    if (!isByteLike(object)) {
        PyErr_SetString(PyExc_TypeError, "Object is not bytes or bytearray");
        return nullptr;
    }
    long long offset = 0, length = 0;
    if (!integerItem(range, 0, offset) || !integerItem(range, 1, length)) return argumentError();
    Py_ssize_t size = PyBytes_Check(object) ? PyBytes_GET_SIZE(object) : PyByteArray_GET_SIZE(object);
    if (offset < 0 || length < 0 || offset > size || length > size - offset) {
        PyErr_Format(PyExc_ValueError, "slice [%lld, %lld bytes] lies outside the object's %zd bytes", offset, length,
                     size);
        return nullptr;
    }
    auto const* start = reinterpret_cast<unsigned char const*>(
        PyBytes_Check(object) ? PyBytes_AS_STRING(object) : PyByteArray_AS_STRING(object));
    unsigned long n = static_cast<unsigned long>(length);
    if (n == 0) return Variable::new_bytes_COPY(reinterpret_cast<unsigned char const*>(""), 0);
    if (PyBytes_Check(object)) return Variable::new_bytes_BORROW(start + offset, n);
    return Variable::new_bytes_COPY(start + offset, n);
}

Variable* byteArrayWrite(Variable* descriptor, Variable* chunkPair) {
    PyObject* object = objectOf(descriptor);
    if (object == nullptr) return nullptr;
    if (!isByteArray(object)) {
        PyErr_SetString(PyExc_TypeError, "Object is not bytearray");
        return nullptr;
    }
    long long position = 0;
    if (!integerItem(chunkPair, 0, position) || chunkPair->size < 2 || chunkPair->items()[1] == nullptr)
        return argumentError();
    Variable const* chunk = chunkPair->items()[1];
    // With CHAR16_OUT a wide text arrives as 16-bit units.
    if (!isText(chunk, false)) {
        PyErr_SetString(PyExc_TypeError, "Argument is not CCHARS or WCHARS");
        return nullptr;
    }
    if (position < 0) {
        PyErr_Format(PyExc_ValueError, "position %lld lies before the bytearray", position);
        return nullptr;
    }
    Py_ssize_t size = PyByteArray_GET_SIZE(object);
    if (position >= size) return Variable::new_none();
    unsigned long long room = static_cast<unsigned long long>(size - position);
    unsigned long long n = chunk->size < room ? chunk->size : room;
    unsigned char* to = reinterpret_cast<unsigned char*>(PyByteArray_AS_STRING(object)) + position;
    if (chunk->type == Variable::CCHARS) {
        if (n > 0) std::memcpy(to, chunk->value.pointer, n);
        return Variable::new_none();
    }
    // Every character is checked before any is written, so a refused chunk changes nothing.
    for (unsigned long long i = 0; i < n; ++i) {
        unsigned char byte;
        if (!narrowUnit(unitAt(chunk, i), byte)) return nullptr;
    }
    for (unsigned long long i = 0; i < n; ++i) to[i] = static_cast<unsigned char>(unitAt(chunk, i));
    return Variable::new_none();
}

Variable* outputRedirect(char const* method) {
    PyObject* module = PyImport_ImportModule("vorn._PrintStream");
    if (module == nullptr) return nullptr;
    PyObject* stream = PyObject_GetAttrString(module, "_PrintStream");
    Py_DECREF(module);
    if (stream == nullptr) return nullptr;
    PyObject* result = PyObject_CallMethod(stream, method, nullptr);
    Py_DECREF(stream);
    if (result == nullptr) return nullptr;
    Py_DECREF(result);
    return Variable::new_none();
}

Variable* newServerProxy(Variable* connection, Variable* oref) {
    if (connection == nullptr || connection->type != Variable::CORE_OBJECT || oref == nullptr) return argumentError();
    PyObject* wrapper = coreobjectmap_get_python_connection(connection->core_object());
    if (wrapper == nullptr) return nullptr;
    PyObject* text = variable_to_pyobject(oref);
    PyObject* made = nullptr;
    if (text != nullptr) {
        PyObject* vorn = PyImport_ImportModule("vorn");
        if (vorn != nullptr) {
            made = PyObject_CallMethod(vorn, "VORNObject", "OO", wrapper, text);
            Py_DECREF(vorn);
        }
        Py_DECREF(text);
    }
    Py_DECREF(wrapper);
    if (made == nullptr) return nullptr;
    return Variable::new_extension_object(made);
}

} // namespace

std::atomic<int> gatewayThreads{0};

// The dispatcher's type hints as markers: n + 1 items, item i the int at i of the hints
// (MetaType_VARIANT where there is none); a method's result is [VARIANT, markers].
Variable* get_meta_method(Variable* className, Variable* object, Variable* methodName, Variable* count,
                          bool method) {
    if (className == nullptr || methodName == nullptr || count == nullptr) return argumentError();
    PyObject* cls = variable_to_pyobject(className);
    PyObject* name = cls != nullptr ? variable_to_pyobject(methodName) : nullptr;
    PyObject* n = name != nullptr ? variable_to_pyobject(count) : nullptr;
    PyObject* target = nullptr;
    if (n != nullptr) {
        if (object == nullptr || (object->type == Variable::EXTENSION_OBJECT && object->value.pointer == nullptr))
            target = Py_NewRef(Py_None);
        else
            target = variable_to_pyobject(object);
    }
    PyObject* hints = target != nullptr ? callDispatcher("get-type-hints", cls, target, name, n) : nullptr;
    Py_XDECREF(cls);
    Py_XDECREF(name);
    Py_XDECREF(n);
    Py_XDECREF(target);
    if (hints == nullptr) return nullptr;
    unsigned long items = static_cast<unsigned long>(static_cast<unsigned int>(count->as_integer())) + 1;
    Value markers(Variable::new_array(items));
    bool isList = PyList_Check(hints);
    for (unsigned long i = 0; i < items; ++i) {
        long long type = karvo::MetaType_VARIANT;
        if (isList && static_cast<Py_ssize_t>(i) < PyList_GET_SIZE(hints)) {
            PyObject* hint = PyList_GET_ITEM(hints, static_cast<Py_ssize_t>(i));
            if (PyLong_Check(hint)) {
                type = PyLong_AsLongLong(hint);
                if (type == -1 && PyErr_Occurred()) {
                    Py_DECREF(hints);
                    return nullptr;
                }
                // The core reads only its own MetaType values.
                if (type < karvo::MetaType_NONE || type > karvo::MetaType_TIME) type = karvo::MetaType_VARIANT;
            }
        }
        markers->set_array_item(i, Variable::new_metatype(static_cast<MetaType>(type)));
    }
    Py_DECREF(hints);
    if (!method) return markers.release();
    return Variable::new_array(2, Variable::new_metatype(karvo::MetaType_VARIANT), markers.release());
}

namespace {

Variable* serve(karvo::ExtensionCallbackCode code, Variable* first, Variable* second) {
    switch (code) {
    case karvo::CALLBACK_INIT_THREAD_DATA: return dispatchDropped("initialize-thread-data");
    case karvo::CALLBACK_REGISTER_OUTPUT_REDIRECT: return outputRedirect("_register");
    case karvo::CALLBACK_UNREGISTER_OUTPUT_REDIRECT: return outputRedirect("_unregister");
    case karvo::CALLBACK_LOAD_MODULE: {
        if (first == nullptr || second == nullptr) return argumentError();
        PyObject* name = variable_to_pyobject(first);
        PyObject* system = name != nullptr ? variable_to_pyobject(second) : nullptr;
        Variable* done = system != nullptr ? dispatchDropped("load_module", name, system) : nullptr;
        Py_XDECREF(name);
        Py_XDECREF(system);
        return done;
    }
    case karvo::CALLBACK_CONSTRUCTOR_META: {
        Value init(Variable::new_string("__init__"));
        return get_meta_method(first, nullptr, init.get(), second, false);
    }
    case karvo::CALLBACK_METHOD_META: {
        if (first == nullptr || first->type != Variable::ARRAY || first->size == 0) return argumentError();
        Variable* const* items = first->items();
        return get_meta_method(items[0], first->size > 1 ? items[1] : nullptr, first->size > 2 ? items[2] : nullptr,
                               second, true);
    }
    case karvo::CALLBACK_PROPERTY_META: return Variable::new_metatype(karvo::MetaType_VARIANT);
    case karvo::CALLBACK_CONSTRUCT:
        if (first == nullptr) return argumentError();
        return construct(first, second);
    case karvo::CALLBACK_INVOKE_METHOD: return invoke(first, second);
    case karvo::CALLBACK_GET_ATTRIBUTE: return getAttribute(first);
    case karvo::CALLBACK_SET_ATTRIBUTE: return setAttribute(first, second);
    case karvo::CALLBACK_COLLECTION_TYPE: {
        PyObject* object = objectOf(first);
        if (object == nullptr) return nullptr;
        if (PyList_Check(object) || PyTuple_Check(object)) return Variable::new_integer(karvo::MIXED_LIST);
        if (isByteArray(object)) return Variable::new_integer(karvo::BINARY_STREAM);
        return Variable::new_integer(karvo::COLLECTION_NONE);
    }
    case karvo::CALLBACK_COLLECTION_LENGTH: {
        PyObject* object = objectOf(first);
        if (object == nullptr) return nullptr;
        long long n = 0;
        if (isByteArray(object)) n = PyByteArray_GET_SIZE(object);
        else if (PyList_Check(object)) n = PyList_GET_SIZE(object);
        else if (PyTuple_Check(object)) n = PyTuple_GET_SIZE(object);
        return Variable::new_integer(n);
    }
    case karvo::CALLBACK_COLLECTION_GET_ITEM: return collectionGetItem(first, second);
    case karvo::CALLBACK_COLLECTION_SET_ITEM: return collectionSetItem(first, second);
    case karvo::CALLBACK_BYTES_SLICE: return bytesSlice(first, second);
    case karvo::CALLBACK_BYTEARRAY_WRITE: return byteArrayWrite(first, second);
    case karvo::CALLBACK_INCREF:
    case karvo::CALLBACK_DECREF: {
        if (first == nullptr || first->type != Variable::EXTENSION_OBJECT || first->value.pointer == nullptr)
            return argumentError();
        auto* object = static_cast<PyObject*>(first->value.pointer);
        Variable* done = Variable::new_none();
        if (code == karvo::CALLBACK_INCREF) Py_INCREF(object);
        else Py_DECREF(object);  // may run a finaliser
        return done;
    }
    case karvo::CALLBACK_REGISTER_OBJECT:
    case karvo::CALLBACK_UNREGISTER_OBJECT: return Variable::new_none();
    case karvo::CALLBACK_NEW_SERVER_PROXY: return newServerProxy(first, second);
    case karvo::CALLBACK_THREAD_EXIT_HANDLERS: return dispatchDropped("call-gateway-thread-exit-handlers");
    case karvo::CALLBACK_PROCESS_EXIT_HANDLERS: return dispatchDropped("call-gateway-process-exit-handlers");
    case karvo::CALLBACK_GET_ERROR_TEXT: return errorText();
    case karvo::CALLBACK_CLEAR_ERROR: PyErr_Clear(); return Variable::new_none();
    default: break;
    }
    PyErr_SetString(PyExc_RuntimeError, "Unknown extensionCallback code.");
    return nullptr;
}

Variable* guarded(karvo::ExtensionCallbackCode code, Variable* first, Variable* second) {
    Variable* result;
    try {
        result = serve(code, first, second);
    } catch (std::bad_alloc const&) {
        PyErr_NoMemory();
        result = nullptr;
    } catch (std::exception const& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        result = nullptr;
    }
    // A result with an error still set would leave it stray on the thread.
    if (result != nullptr) reportAndClear("vornsdk callback");
    return result;
}

// Code 0: a gateway thread's own interpreter state, made and kept until code 1.
Variable* initThread() {
    // An interpreter on its way out would end this thread inside the core: the session
    // ends at once instead (a null result, no further callback).
    if (_Py_IsFinalizing()) return nullptr;
    PyGILState_STATE state = PyGILState_Ensure();
    gatewayThreads.fetch_add(1);
    PyObject* done = callDispatcher("initialize-thread-data");
    if (done == nullptr) reportAndClear("initialize-thread-data of a gateway thread");
    Py_XDECREF(done);
    Variable* result = nullptr;
    try {
        result = Variable::new_integer(static_cast<long long>(state));
    } catch (...) {
        result = nullptr;
    }
    savedThreadState = PyEval_SaveThread();
    return result;
}

// Code 1: always a value, so no error is left for a code 26 on a thread without state.
Variable* endThread(Variable* first) {
    PyThreadState* state = savedThreadState;
    if (state == nullptr) return Variable::new_none();
    PyEval_RestoreThread(state);
    PyObject* done = callDispatcher("terminate-thread-data");
    if (done == nullptr) reportAndClear("terminate-thread-data of a gateway thread");
    Py_XDECREF(done);
    long long gil = first != nullptr ? first->as_integer() : static_cast<long long>(PyGILState_UNLOCKED);
    savedThreadState = nullptr;
    PyGILState_Release(static_cast<PyGILState_STATE>(gil));
    gatewayThreads.fetch_sub(1);
    return Variable::new_none();
}

} // namespace

Variable* extensionCallback(karvo::ExtensionCallbackCode code, Variable* first, Variable* second) {
    if (code == karvo::CALLBACK_INIT_THREAD) return initThread();
    if (code == karvo::CALLBACK_END_THREAD) return endThread(first);
    if (code == karvo::CALLBACK_GET_ERROR_TEXT && refusedCode >= 0) return refusedText();
    PyThreadState* state = savedThreadState;
    if (state == nullptr) {
        if (code == karvo::CALLBACK_GET_ERROR_TEXT) return nullptr;
        if (code == karvo::CALLBACK_CLEAR_ERROR) {
            refusedCode = -1;
            return Variable::new_none();
        }
        refusedCode = static_cast<int>(code);
        return nullptr;
    }
    PyEval_RestoreThread(state);
    Variable* result = guarded(code, first, second);
    savedThreadState = PyEval_SaveThread();
    return result;
}

// ---- GatewayContext ----

namespace {

// The connection wrapper of one context slot (None when the value holds none), or null with
// the core's error.
PyObject* contextConnection(bool output) {
    Variable* value = coreCall([&] { return output ? karvocore_getOutputConnection() : karvocore_getContextConnection(); });
    if (value == nullptr) return set_PyRuntimeError_from_core(false);
    Value owned(value);
    CoreObject* core = value->type == Variable::CORE_OBJECT ? value->core_object() : nullptr;
    return coreobjectmap_get_python_connection(core);
}

PyObject* vornOf(PyObject* connection) {
    if (connection == nullptr) return nullptr;
    if (connection == Py_None) return connection;
    PyObject* module = PyImport_ImportModule("vorn");
    PyObject* made = module != nullptr ? PyObject_CallMethod(module, "VORN", "O", connection) : nullptr;
    Py_XDECREF(module);
    Py_DECREF(connection);
    return made;
}

PyObject* GatewayContext_getConnection(PyObject*, PyObject*) { return contextConnection(false); }
PyObject* GatewayContext_getVORN(PyObject*, PyObject*) { return vornOf(contextConnection(false)); }
PyObject* GatewayContext_getOutputVORN(PyObject*, PyObject*) { return vornOf(contextConnection(true)); }
PyObject* GatewayContext_findClass(PyObject*, PyObject* name) { return findClass(name); }

PyMethodDef gatewayContextMethods[] = {
    {"getConnection", GatewayContext_getConnection, METH_NOARGS | METH_STATIC, "getConnection"},
    {"getVORN", GatewayContext_getVORN, METH_NOARGS | METH_STATIC, "getVORN"},
    {"getOutputVORN", GatewayContext_getOutputVORN, METH_NOARGS | METH_STATIC, "getOutputVORN"},
    {"findClass", GatewayContext_findClass, METH_O | METH_STATIC, "findClass"},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

// Static methods only; instances cannot be made.
PyTypeObject GatewayContextType = [] {
    PyTypeObject t = moduleType("vornsdk.GatewayContext", sizeof(PyObject), nullptr, "GatewayContext",
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION);
    t.tp_new = nullptr;
    t.tp_methods = gatewayContextMethods;
    return t;
}();

} // namespace vornsdk
