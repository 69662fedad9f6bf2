// The entry of the extension module: its definition and execution step, the module
// functions, the Constant class and what every type shares (the saved thread state, the
// dispatcher, argument parsing).

#include <chrono>
#include <cstring>
#include <thread>

#include "Binding.h"

namespace vornsdk {

// Sets up the extension module and offers its functions to Python. PyInit_vornsdk prepares the
// conversions and returns the definition; the interpreter then runs exec_vornsdk, which adds the
// functions, readies and publishes the types and fills Constant. The functions check and convert
// their arguments while working with Python objects, then enter the core through coreCall, and a
// failed gateway start comes back as a Python exception. The saved thread state is separate for
// each thread and starts null, whereas the callback is shared by the whole process.
thread_local constinit PyThreadState* savedThreadState = nullptr;
// An owned reference, null until initialize has run and replaced by each later call of it.
PyObject* pythonCallback = nullptr;

// Always returns null, so a function returning an object can raise and leave in one statement.
PyObject* handleIsNull() {
    PyErr_SetString(PyExc_ValueError, "_handle is NULL");
    return nullptr;
}

// Accepts int and its subclasses, so True gives 1, while a float is a TypeError. On failure an
// exception is set and out is left untouched.
bool int32Of(PyObject* object, int& out, char const* overflowMessage) {
    if (!PyLong_Check(object)) {
        PyErr_Format(PyExc_TypeError, "an integer is required (got type %.200s)", Py_TYPE(object)->tp_name);
        return false;
    }
    int overflow = 0;
    // This variant reports a value beyond long long through the flag without raising, so 2**70 and
    // 2**31, which fits long long but not 32 bits, both end in the caller's overflow message.
    long long n = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (n == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || n < INT32_MIN || n > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, overflowMessage);
        return false;
    }
    out = static_cast<int>(n);
    return true;
}

// Follows the vectorcall layout: args holds the positional values, then the keyword values in the
// order of kwnames. The required names must come first in names, and out needs room for count
// entries. What it receives are borrowed references, with null for an optional argument that was
// not given.
bool parseFastArgs(char const* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   char const* const* names, int count, int required, PyObject** out) {
    // Only positional arguments are counted here. A surplus keyword must be unknown or name a slot
    // already filled, and the loop below refuses both.
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %d argument%s (%zd given)", function, count,
                     count == 1 ? "" : "s", nargs);
        return false;
    }
    // Every slot is set before the keywords are read, since null is what the duplicate and
    // required checks take as "not given".
    for (int i = 0; i < count; ++i) out[i] = i < nargs ? args[i] : nullptr;
    Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        char const* name = PyUnicode_AsUTF8(key);
        if (name == nullptr) return false;
        int slot = -1;
        for (int i = 0; i < count; ++i)
            if (std::strcmp(name, names[i]) == 0) slot = i;
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", function, name);
            return false;
        }
        // With the first name "a", a call f(1, a=2) finds slot 0 filled by position and is
        // refused, with the position reported as 1.
        if (out[slot] != nullptr) {
            PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%d)", function, name,
                         slot + 1);
            return false;
        }
        // Keyword values start right after the positional ones: with two positional arguments the
        // first keyword's value is args[2].
        out[slot] = args[nargs + k];
    }
    for (int i = 0; i < required; ++i)
        if (out[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %d)", function, names[i], i + 1);
            return false;
        }
    return true;
}

namespace {

// ---- module functions ----

PyObject* initialize(PyObject*, PyObject* callback) {
    if (!PyCallable_Check(callback)) {
        PyErr_SetString(PyExc_TypeError, "parameter must be callable");
        return nullptr;
    }
    // The argument is borrowed, so a reference is taken before it is stored. Py_XSETREF puts the
    // new callable in place before it releases the old one, so code run by that release already
    // sees the new one.
    Py_INCREF(callback);
    Py_XSETREF(pythonCallback, callback);
    // One value serves both options and stays owned here until the core call is over.
    Value on(Variable::new_bool(true));
    coreCall([&] {
        karvocore_setCoreOption(CHAR16_OUT, on.get());
        karvocore_setCoreOption(BORROW_BUFFER_ELEMENTS, on.get());
    });
    Py_RETURN_NONE;
}

// Calls the VORN class of the Python package vorn, imported at the time of the call. A null result
// is passed on with its exception set.
PyObject* createVORN(PyObject*, PyObject* args, PyObject* kwargs) {
    static char const* keywords[] = {"connection", nullptr};
    PyObject* connection = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:createVORN", const_cast<char**>(keywords), &connection))
        return nullptr;
    PyObject* vorn = PyImport_ImportModule("vorn");
    if (vorn == nullptr) return nullptr;
    PyObject* result = PyObject_CallMethod(vorn, "VORN", "O", connection);
    Py_DECREF(vorn);
    return result;
}

// A wide copy of a str, freed with PyMem_Free.
struct WideText {
    // Null stands for an argument that was not given; PyMem_Free accepts it, so the destructor
    // needs no check.
    wchar_t* text = nullptr;
    ~WideText() { PyMem_Free(text); }
    // To be called once per object, as a second call would lose the first buffer. With no size
    // asked for, Python refuses a str holding a null character with ValueError, so text is never
    // cut short silently.
    bool from(PyObject* object) {
        text = PyUnicode_AsWideCharString(object, nullptr);
        return text != nullptr;
    }
};

// Takes positional arguments only, and only the port is required. The logfile is parsed as a plain
// object because None is allowed for it; the other arguments must be str.
PyObject* startGatewayServer(PyObject*, PyObject* args) {
    PyObject* port = nullptr;
    PyObject* logfile = nullptr;
    PyObject* serverName = nullptr;
    PyObject* host = nullptr;
    PyObject* ssl = nullptr;
    if (!PyArg_ParseTuple(args, "U|OUUU:startGatewayServer", &port, &logfile, &serverName, &host, &ssl))
        return nullptr;
    // These buffers must live until the core call returns; their destructors free them on every
    // way out. Those left unfilled reach the core as null.
    WideText portText, logText, nameText, hostText, sslText;
    if (!portText.from(port)) return nullptr;
    if (logfile != nullptr && logfile != Py_None) {
        if (!PyUnicode_Check(logfile)) {
            PyErr_SetString(PyExc_TypeError, "invalid arguments: logfile must be a string or None");
            return nullptr;
        }
        if (!logText.from(logfile)) return nullptr;
    }
    if (serverName != nullptr && !nameText.from(serverName)) return nullptr;
    if (host != nullptr && !hostText.from(host)) return nullptr;
    if (ssl != nullptr && !sslText.from(ssl)) return nullptr;
    int stopped = coreCall([&] {
        return karvocore_startGatewayServer(extensionCallback, portText.text, logText.text, nameText.text,
                                            hostText.text, sslText.text);
    });
    if (!stopped) {
        // A listener that failed (Ctrl-C) does not wait for its sessions: their threads get a
        // moment to finish before the interpreter may go on to exit under them.
        coreCall([] {
            // At most 200 waits of 10 ms, about two seconds, ending early once no gateway thread
            // is left. The wait sits inside the core-call bracket so that those threads can take
            // the interpreter lock and finish.
            for (int i = 0; i < 200 && gatewayThreads.load() > 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
        // Ctrl-C stops the listener through the core's own handler, which leaves Python's
        // flag untouched: the interrupt is raised here, with the core's error as its context.
        karvo::ErrorDescriptor const* record = coreCall([] { return karvocore_getLastError(); });
        // Both the code and the text must match; any other failure leaves the core's error as the
        // exception raised.
        bool interrupted = record != nullptr && record->code == 1011 &&
                           record->message.find(L"There is no connection available listening") != std::wstring::npos;
        // Without DB-API classes, code 1011 is raised as RuntimeError, which becomes the context
        // of the interrupt.
        set_PyRuntimeError_from_core(false);
        if (interrupted) {
            PyObject *type, *value, *traceback;
            PyErr_Fetch(&type, &value, &traceback);
            // Fetching clears the pending exception and hands over its references. Normalising
            // makes the value a real exception instance, which setting a context requires.
            PyErr_NormalizeException(&type, &value, &traceback);
            Py_XDECREF(type);
            Py_XDECREF(traceback);
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            PyObject *itype, *ivalue, *itraceback;
            PyErr_Fetch(&itype, &ivalue, &itraceback);
            PyErr_NormalizeException(&itype, &ivalue, &itraceback);
            // PyException_SetContext takes over the reference to value, so it is released here
            // only when it was not handed on.
            if (ivalue != nullptr && value != nullptr) PyException_SetContext(ivalue, value);
            else Py_XDECREF(value);
            // Restoring takes over all three references, so none of them is released afterwards.
            PyErr_Restore(itype, ivalue, itraceback);
        }
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* writeRedirectedOutput(PyObject*, PyObject* args, PyObject* kwargs) {
    static char const* keywords[] = {"native", "type", "value", nullptr};
    PyObject* native = nullptr;
    int type = 0;
    PyObject* value = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OiU:writeRedirectedOutput", const_cast<char**>(keywords),
                                     &native, &type, &value))
        return nullptr;
    // The type check must precede the cast below, which reads the handle at its place in VORNBody;
    // subclasses of VORN pass too.
    if (!PyObject_TypeCheck(native, &VORNType)) {
        PyErr_Format(PyExc_TypeError, "native must be a vorn.VORN object, not %.200s", Py_TYPE(native)->tp_name);
        return nullptr;
    }
    CoreObject* handle = reinterpret_cast<VORNBody*>(native)->handle;
    if (handle == nullptr) return handleIsNull();
    WideText text;
    if (!text.from(value)) return nullptr;
    // Declared after the text and so destroyed before it; both outlive the core call that uses the
    // line.
    Value line(Variable::new_string(text.text));
    coreCall([&] { karvocore_writeRedirectedOutput(handle, type, line.get()); });
    Py_RETURN_NONE;
}

// The flags must match each signature, since the interpreter chooses how to call from them:
// METH_KEYWORDS is what makes the three-parameter functions valid behind the PyCFunction cast.
PyMethodDef moduleFunctions[] = {
    {"initialize", initialize, METH_O, "initialize(callback)"},
    {"createVORN", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(createVORN)),
     METH_VARARGS | METH_KEYWORDS, "createVORN(connection)"},
    {"startGatewayServer", startGatewayServer, METH_VARARGS, "startGatewayServer(arguments)"},
    {"writeRedirectedOutput", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(writeRedirectedOutput)),
     METH_VARARGS | METH_KEYWORDS, "writeRedirectedOutput(arguments)"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Constant ----

struct MetaTypeConstant {
    char const* name;
    long value;
};
// Each row becomes an attribute of Constant, with its number taken from the core's enumeration
// rather than written out again.
constexpr MetaTypeConstant metaTypeConstants[] = {
    {"MetaType_NONE", karvo::MetaType_NONE},         {"MetaType_BOOL", karvo::MetaType_BOOL},
    {"MetaType_BYTES", karvo::MetaType_BYTES},       {"MetaType_INTEGER", karvo::MetaType_INTEGER},
    {"MetaType_DOUBLE", karvo::MetaType_DOUBLE},     {"MetaType_DECIMAL", karvo::MetaType_DECIMAL},
    {"MetaType_STRING", karvo::MetaType_STRING},     {"MetaType_VORNLIST", karvo::MetaType_VORNLIST},
    {"MetaType_VARIANT", karvo::MetaType_VARIANT},   {"MetaType_DATE", karvo::MetaType_DATE},
    {"MetaType_TIME", karvo::MetaType_TIME},         {"MetaType_DATETIME", karvo::MetaType_DATETIME},
    {"MetaType_TUPLE", karvo::MetaType_TUPLE},
};

// A static type is immutable, so attribute assignment is refused: the values go straight into
// its dictionary once it is ready.
int Constant_init_static_attributes() {
    // The dictionary is there only after PyType_Ready, so this must run after the type loop in
    // exec_vornsdk.
    PyObject* dictionary = ConstantType.tp_dict;
    for (MetaTypeConstant const& constant : metaTypeConstants) {
        PyObject* number = PyLong_FromLong(constant.value);
        if (number == nullptr) return -1;
        // The dictionary takes its own reference, so ours is dropped whether or not the insertion
        // worked.
        int failed = PyDict_SetItemString(dictionary, constant.name, number);
        Py_DECREF(number);
        if (failed != 0) return -1;
    }
    // Writing to the dictionary directly bypasses the type's attribute cache, which has to be
    // invalidated by hand.
    PyType_Modified(&ConstantType);
    return 0;
}

// Any failing step returns -1 with an exception set, which makes the import fail.
int exec_vornsdk(PyObject* module) {
    if (PyModule_AddFunctions(module, moduleFunctions) != 0) return -1;
    struct Entry {
        char const* name;
        PyTypeObject* type;
    };
    Entry const types[] = {
        {"VORN", &VORNType},
        {"VORNConnection", &VORNConnectionType},
        {"VORNList", &VORNListType},
        {"VORNObject", &VORNObjectType},
        {"VORNReference", &VORNReferenceType},
        {"dbapiCursor", &dbapiCursorType},
        {"dbapiDataRow", &dbapiDataRowType},
        {"dbapiDataRowIter", &dbapiDataRowIterType},
        {"Constant", &ConstantType},
    };
    for (Entry const& entry : types) {
        // A static type must be ready before Python code can use it, so it is published only after
        // that. PyModule_AddObjectRef does not take over a reference, which suits static types.
        if (PyType_Ready(entry.type) != 0) return -1;
        if (PyModule_AddObjectRef(module, entry.name, reinterpret_cast<PyObject*>(entry.type)) != 0) return -1;
    }
    if (Constant_init_static_attributes() != 0) return -1;
    if (PyType_Ready(&GatewayContextType) != 0) return -1;
    if (PyModule_AddObjectRef(module, "GatewayContext", reinterpret_cast<PyObject*>(&GatewayContextType)) != 0)
        return -1;
    return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_vornsdk)},
    {0, nullptr},
};

// The zero is the size of per-module state: none is kept, as the shared state is in C++ globals.
// Initialisation through slots requires this size not to be negative.
PyModuleDef vornsdk_def = {
    PyModuleDef_HEAD_INIT,
    "vornsdk",
    "The vornsdk module",
    0,
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

// Instances have no fields beyond the object header; the type serves as a holder for the MetaType
// values added during module execution.
PyTypeObject ConstantType = moduleType("vornsdk.Constant", sizeof(PyObject), nullptr, "Constant");

} // namespace vornsdk

// The interpreter finds this function by name, so the part after PyInit_ must equal the module's
// name, and the symbol must stay visible with C linkage. It returns the definition, not a finished
// module: the interpreter creates the module from it and then runs the execution slot.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_vornsdk() {
    if (!vornsdk::conversion_init()) return nullptr;
    return PyModuleDef_Init(&vornsdk::vornsdk_def);
}
