// The host callback handed to the core. It runs on a thread that is inside a core call of its
// own (the thread state its bracket saved is in savedThreadState): it takes the interpreter
// lock back with that state, does the code's work and saves the state again before it
// returns into the core.
//
// Served here: the thread data of a client thread that meets its first server request (2),
// the reference counts and registrations of host objects in a connection's registry (19 to
// 22), the text of a failure (26) and clearing it (27). A server object as a result (23) and
// the gateway's codes are refused with a clear error. A thread without a saved state (the
// gateway's own threads, codes 0 and 1) has no interpreter state to use: its codes are
// refused without touching the interpreter.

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
    std::wstring text = L"NotImplementedError: callback code " + std::to_wstring(refusedCode) +
                        L" is not supported yet on a thread without Python state (the gateway's threads)";
    refusedCode = -1;
    return Variable::new_string(text);
}

PyObject* hostObjectOf(Variable const* value) {
    if (value == nullptr || value->type != Variable::EXTENSION_OBJECT || value->value.pointer == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "Callback argument error.");
        return nullptr;
    }
    return static_cast<PyObject*>(value->value.pointer);
}

Variable* dispatch(char const* verb) {
    if (pythonCallback == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "no dispatcher: vornsdk.initialize was not called");
        return nullptr;
    }
    PyObject* result = PyObject_CallFunction(pythonCallback, "s", verb);
    if (result == nullptr) return nullptr;
    Py_DECREF(result);
    return Variable::new_none();
}

// The pending Python error as "Type: text", taken out of the interpreter; null without one.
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
            PyErr_Clear();  // nothing stray is left on the thread
        }
        Py_XDECREF(shown);
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    if (failed) return nullptr;
    return Variable::new_string(text);
}

Variable* serve(karvo::ExtensionCallbackCode code, Variable* first, Variable*) {
    switch (code) {
    case karvo::CALLBACK_INIT_THREAD_DATA: return dispatch("initialize-thread-data");
    case karvo::CALLBACK_INCREF:
    case karvo::CALLBACK_DECREF: {
        PyObject* object = hostObjectOf(first);
        if (object == nullptr) return nullptr;
        Variable* done = Variable::new_none();
        if (code == karvo::CALLBACK_INCREF) Py_INCREF(object);
        else Py_DECREF(object);  // may run a finaliser
        return done;
    }
    case karvo::CALLBACK_REGISTER_OBJECT:
    case karvo::CALLBACK_UNREGISTER_OBJECT: return Variable::new_none();
    case karvo::CALLBACK_NEW_SERVER_PROXY:
        PyErr_SetString(PyExc_NotImplementedError,
                        "a server object as a result is not supported yet (proxies of server objects come with a "
                        "later release)");
        return nullptr;
    case karvo::CALLBACK_GET_ERROR_TEXT: return errorText();
    case karvo::CALLBACK_CLEAR_ERROR: PyErr_Clear(); return Variable::new_none();
    default: break;
    }
    if (static_cast<int>(code) < 0 || static_cast<int>(code) > karvo::CALLBACK_CLEAR_ERROR) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown extensionCallback code.");
        return nullptr;
    }
    PyErr_Format(PyExc_NotImplementedError,
                 "callback code %d of the gateway (the server driving Python objects) is not supported yet",
                 static_cast<int>(code));
    return nullptr;
}

} // namespace

Variable* extensionCallback(karvo::ExtensionCallbackCode code, Variable* first, Variable* second) {
    if (code == karvo::CALLBACK_GET_ERROR_TEXT && refusedCode >= 0) return refusedText();
    PyThreadState* state = savedThreadState;
    if (state == nullptr || code == karvo::CALLBACK_INIT_THREAD || code == karvo::CALLBACK_END_THREAD) {
        if (code == karvo::CALLBACK_GET_ERROR_TEXT) return nullptr;
        if (code == karvo::CALLBACK_CLEAR_ERROR) {
            refusedCode = -1;
            return Variable::new_none();
        }
        refusedCode = static_cast<int>(code);
        return nullptr;
    }
    PyEval_RestoreThread(state);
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
    savedThreadState = PyEval_SaveThread();
    return result;
}

} // namespace vornsdk
