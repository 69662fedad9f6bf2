// vornsdk.VORNConnection: one core connection. Connects with a connection string or the
// host, port and namespace, answers the connection's properties, commits, rolls back and
// switches auto-commit through karvocore_executeVORNConnection.
//
// The password and the access token reach only the core: no error text, repr or trace of
// this module holds them, and their wide copies are wiped before they are freed.

#include <cstring>
#include <cwchar>

#include "Binding.h"

namespace vornsdk {

namespace {

VORNConnectionObject* self(PyObject* object) { return reinterpret_cast<VORNConnectionObject*>(object); }

// A wide copy of a str for the core, wiped and freed with PyMem_Free.
class WideText {
public:
    WideText() = default;
    WideText(WideText const&) = delete;
    WideText& operator=(WideText const&) = delete;
    ~WideText() {
        if (text_ != nullptr) {
            volatile wchar_t* p = text_;
            for (Py_ssize_t i = 0; i < length_; ++i) p[i] = 0;
            PyMem_Free(text_);
        }
    }
    bool from(PyObject* object) {
        text_ = PyUnicode_AsWideCharString(object, &length_);
        return text_ != nullptr;
    }
    wchar_t const* get() const { return text_; }
    bool empty() const { return text_ == nullptr || length_ == 0; }

private:
    wchar_t* text_ = nullptr;
    Py_ssize_t length_ = 0;
};

// A str or None (or absent) for an optional text argument; TypeError with message otherwise.
bool optionalText(PyObject* object, WideText& out, char const* message) {
    if (object == nullptr || object == Py_None) return true;
    if (!PyUnicode_Check(object)) {
        PyErr_SetString(PyExc_TypeError, message);
        return false;
    }
    return out.from(object);
}

bool textEmpty(PyObject* object) {
    return object == nullptr || object == Py_None || (PyUnicode_Check(object) && PyUnicode_GET_LENGTH(object) == 0);
}

// Reads the port of a connection string as strtol does in base 10 (leading white space and
// one sign, digits up to the first other character); false without digits or beyond 32 bits.
bool portOf(wchar_t const* text, std::size_t length, int& port) {
    std::size_t i = 0;
    while (i < length && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
    bool negative = false;
    if (i < length && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    long long value = 0;
    bool digits = false;
    for (; i < length && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        digits = true;
        value = value * 10 + (text[i] - L'0');
        if (value > 2147483648LL) return false;
    }
    if (!digits) return false;
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return false;
    port = static_cast<int>(value);
    return true;
}

struct ConnectArguments {
    PyObject* connectionString = nullptr;
    PyObject* hostname = nullptr;
    int port = 0;
    PyObject* namespaceName = nullptr;
    PyObject* username = nullptr;
    PyObject* password = nullptr;
    int timeout = 5;
    int sharedMemory = 1;
    PyObject* logfile = nullptr;
    PyObject* sslconfig = nullptr;
    int autoCommit = 1;
    int isolationLevel = 0;
    PyObject* featureOptions = nullptr;
    PyObject* accessToken = nullptr;
};

bool parseFirstForm(PyObject* args, PyObject* kwargs, ConnectArguments& a) {
    static char const* keywords[] = {"connectionstr", "username", "password", "timeout", "sharedmemory",
                                     "logfile", "sslconfig", "autoCommit", "isolationLevel", "featureOptions",
                                     "accessToken", nullptr};
    return PyArg_ParseTupleAndKeywords(args, kwargs, "U|OOipOOpiOU:connect", const_cast<char**>(keywords),
                                       &a.connectionString, &a.username, &a.password, &a.timeout, &a.sharedMemory,
                                       &a.logfile, &a.sslconfig, &a.autoCommit, &a.isolationLevel,
                                       &a.featureOptions, &a.accessToken) != 0;
}

bool parseSecondForm(PyObject* args, PyObject* kwargs, ConnectArguments& a) {
    static char const* keywords[] = {"hostname",  "port",         "namespace",      "username",
                                     "password",  "timeout",      "sharedmemory",   "logfile",
                                     "sslconfig", "autoCommit",   "isolationLevel", "featureOptions",
                                     "accessToken", nullptr};
    return PyArg_ParseTupleAndKeywords(args, kwargs, "UiU|OOipOOpiOU:connect", const_cast<char**>(keywords),
                                       &a.hostname, &a.port, &a.namespaceName, &a.username, &a.password, &a.timeout,
                                       &a.sharedMemory, &a.logfile, &a.sslconfig, &a.autoCommit, &a.isolationLevel,
                                       &a.featureOptions, &a.accessToken) != 0;
}

PyObject* valueError(char const* message) {
    PyErr_SetString(PyExc_ValueError, message);
    return nullptr;
}

PyObject* connectHelper(PyObject* object, bool dbapi, PyObject* args, PyObject* kwargs) {
    ConnectArguments a;
    Py_ssize_t positional = PyTuple_GET_SIZE(args);
    if (positional > 0) {
        PyObject* first = PyTuple_GET_ITEM(args, 0);
        if (!PyUnicode_Check(first)) {
            PyErr_SetString(PyExc_TypeError, "connectionstr or hostname must be a string.");
            return nullptr;
        }
        // A first text holding ":" is a connection string (also "::1" given with a port and a
        // namespace after it: the host, port and namespace of an IPv6 address go as keywords).
        bool ok = PyUnicode_FindChar(first, ':', 0, PyUnicode_GET_LENGTH(first), 1) >= 0
                      ? parseFirstForm(args, kwargs, a)
                      : parseSecondForm(args, kwargs, a);
        if (!ok) return nullptr;
    } else if (!parseFirstForm(args, kwargs, a)) {
        PyErr_Clear();
        a = ConnectArguments{};
        if (!parseSecondForm(args, kwargs, a)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError,
                            "invalid arguments: connectionstr or hostname, port and namespace are required. timeout, "
                            "sharedmemory, logfile, sslconfig, autoCommit, isolationLevel, featureOptions and "
                            "accessToken are optional.");
            return nullptr;
        }
    }

    std::wstring host, namespaceName;
    int port = a.port;
    if (a.connectionString != nullptr) {
        WideText whole;
        if (!whole.from(a.connectionString)) return nullptr;
        std::wstring text(whole.get());
        std::size_t colon = text.rfind(L':');
        std::size_t slash = text.rfind(L'/');
        if (colon == std::wstring::npos || slash == std::wstring::npos || colon > slash)
            return valueError("invalid connection string: format is hostname:port/namespace");
        host = text.substr(0, colon);
        std::wstring portText = text.substr(colon + 1, slash - colon - 1);
        namespaceName = text.substr(slash + 1);
        if (host.empty()) return valueError("invalid hostname in connectionstr");
        if (portText.empty() || !portOf(portText.data(), portText.size(), port))
            return valueError("invalid port in connectionstr");
        if (namespaceName.empty()) return valueError("invalid namespace in connectionstr");
    } else {
        WideText h, n;
        if (!h.from(a.hostname) || !n.from(a.namespaceName)) return nullptr;
        host = h.get();
        namespaceName = n.get();
    }

    WideText user, secret, logfile, features, tls;
    if (!optionalText(a.username, user, "username must be a string or None")) return nullptr;
    if (a.accessToken == nullptr) {
        if (!optionalText(a.password, secret, "password must be a string or None")) return nullptr;
    } else {
        // Both must be checked for their type too: a wrong one is no empty text.
        WideText unused;
        if (!optionalText(a.password, unused, "password must be a string or None")) return nullptr;
        if (!textEmpty(a.username) || !textEmpty(a.password)) {
            PyErr_SetString(PyExc_TypeError,
                            "when accessToken is used, username and password must be None or empty strings");
            return nullptr;
        }
        if (!secret.from(a.accessToken)) return nullptr;
    }
    if (!optionalText(a.logfile, logfile, "logfile must be a string or None")) return nullptr;
    if (a.featureOptions != nullptr) {
        if (PyUnicode_Check(a.featureOptions)) {
            if (!features.from(a.featureOptions)) return nullptr;
        } else if (PyLong_CheckExact(a.featureOptions)) {
            PyObject* digits = PyObject_Str(a.featureOptions);
            if (digits == nullptr) return nullptr;
            bool made = features.from(digits);
            Py_DECREF(digits);
            if (!made) return nullptr;
        } else {
            PyErr_SetString(PyExc_TypeError, "featureOptions must be a string or int");
            return nullptr;
        }
    }
    if (a.sslconfig != nullptr && a.sslconfig != Py_None && a.sslconfig != Py_False) {
        if (a.sslconfig == Py_True)
            return valueError("This value (True) is not allowed on Unix machines. Please provide a configuration name "
                              "or \"False\" (default)");
        if (!PyUnicode_Check(a.sslconfig)) {
            PyErr_SetString(PyExc_TypeError, "sslconfig must be a string or bool");
            return nullptr;
        }
        if (!tls.from(a.sslconfig)) return nullptr;
    }

    CoreObject* made = coreCall([&] {
        return karvocore_createConnection(extensionCallback, host.c_str(), port, namespaceName.c_str(), user.get(),
                                          secret.get(), a.timeout, a.sharedMemory != 0, logfile.get(), tls.get(),
                                          a.autoCommit != 0, a.isolationLevel, features.get());
    });
    if (made == nullptr) return set_PyRuntimeError_from_core(dbapi);

    VORNConnectionObject* connection = self(object);
    if (CoreObject* earlier = std::exchange(connection->handle, nullptr)) {
        coreobjectmap_remove(earlier, object);
        coreCall([&] { karvocore_decrementReferenceCount(earlier); });
    }
    connection->handle = made;
    coreobjectmap_add_core_python_pair(made, object);
    Py_RETURN_NONE;
}

PyObject* connectBuiltin(PyObject* object, PyObject* args, PyObject* kwargs) {
    return connectHelper(object, false, args, kwargs);
}

PyObject* connectDbapi(PyObject* object, PyObject* args, PyObject* kwargs) {
    return connectHelper(object, true, args, kwargs);
}

// ---- operations ----

template <int code, bool dbapi = false>
PyObject* operation(PyObject* object, PyObject* = nullptr) {
    return VORNConnection_common(object, code, dbapi);
}

template <int code, bool dbapi = false>
PyObject* attribute(PyObject* object, void*) {
    return VORNConnection_common(object, code, dbapi);
}

PyObject* enter(PyObject* object, PyObject*) { return Py_NewRef(object); }

PyObject* exitContext(PyObject* object, PyObject*) {
    PyObject* closed = VORNConnection_common(object, karvo::CONNECTION_CLOSE, false);
    if (closed == nullptr) return nullptr;
    Py_DECREF(closed);
    Py_RETURN_NONE;
}

PyObject* cursor(PyObject* object, PyObject*) {
    if (self(object)->handle == nullptr) return handleIsNull();
    PyObject* dbapi = PyImport_ImportModule("vorn.dbapi");
    if (dbapi == nullptr) return nullptr;
    PyObject* cls = PyObject_GetAttrString(dbapi, "NotSupportedError");
    Py_DECREF(dbapi);
    if (cls == nullptr) return nullptr;
    PyErr_SetString(cls, "VORNConnection.cursor() is not supported yet: the DB-API cursor comes with a later release");
    Py_DECREF(cls);
    return nullptr;
}

PyObject* setAutoCommitOf(PyObject* object, PyObject* value) {
    if (!PyBool_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "auto-commit setting must be a bool");
        return nullptr;
    }
    CoreObject* handle = self(object)->handle;
    if (handle == nullptr) return handleIsNull();
    Value on(Variable::new_bool(value == Py_True));
    ConnectionHold hold(handle);
    Variable* result = coreCall([&] {
        Variable* r = karvocore_executeVORNConnection(handle, karvo::CONNECTION_SET_AUTOCOMMIT, on.get());
        hold.release();
        return r;
    });
    if (result == nullptr) return set_PyRuntimeError_from_core(true);
    Value owned(result);
    return variable_to_pyobject(result);
}

PyObject* setAutoCommit(PyObject* object, PyObject* value) { return setAutoCommitOf(object, value); }

int setAutocommitAttribute(PyObject* object, PyObject* value, void*) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "attribute 'autocommit' cannot be deleted");
        return -1;
    }
    PyObject* result = setAutoCommitOf(object, value);
    if (result == nullptr) return -1;
    Py_DECREF(result);
    return 0;
}

PyObject* setOutputRedirectHandler(PyObject* object, PyObject* args) {
    PyObject* className = nullptr;
    PyObject* methodName = nullptr;
    if (!PyArg_ParseTuple(args, "UU:setOutputRedirectHandler", &className, &methodName)) return nullptr;
    if (pythonCallback == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "no dispatcher: vornsdk.initialize was not called");
        return nullptr;
    }
    PyObject* cls = PyObject_CallFunction(pythonCallback, "sO", "find-class", className);
    if (cls == nullptr) return nullptr;
    PyObject* handler = PyObject_GetAttr(cls, methodName);
    Py_DECREF(cls);
    if (handler == nullptr) return nullptr;
    Py_XSETREF(self(object)->outputRedirectHandler, handler);
    Py_RETURN_NONE;
}

PyObject* getHandle(PyObject* object, void*) { return PyLong_FromVoidPtr(self(object)->handle); }

PyObject* getOutputRedirectHandler(PyObject* object, void*) {
    return Py_NewRef(self(object)->outputRedirectHandler);
}

// ---- construction ----

PyObject* VORNConnection_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* object = type->tp_alloc(type, 0);
    if (object == nullptr) return nullptr;
    self(object)->handle = nullptr;
    self(object)->outputRedirectHandler = Py_NewRef(Py_None);
    return object;
}

void VORNConnection_dealloc(PyObject* object) {
    VORNConnectionObject* connection = self(object);
    if (CoreObject* held = std::exchange(connection->handle, nullptr)) {
        coreobjectmap_remove(held, object);
        coreCall([&] { karvocore_decrementReferenceCount(held); });
    }
    Py_CLEAR(connection->outputRedirectHandler);
    Py_TYPE(object)->tp_free(object);
}

#define KEYWORDS(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

PyMethodDef methods[] = {
    {"_connect", KEYWORDS(connectBuiltin), METH_VARARGS | METH_KEYWORDS, "_connect"},
    {"_connect_dbapi", KEYWORDS(connectDbapi), METH_VARARGS | METH_KEYWORDS, "_connect_dbapi"},
    {"_protocol_version", operation<karvo::CONNECTION_PROTOCOL_VERSION>, METH_NOARGS, "_protocol_version"},
    {"_dump_proxy_maps", operation<karvo::CONNECTION_DUMP_PROXY_MAPS>, METH_NOARGS, "_dump_proxy_maps"},
    {"close", operation<karvo::CONNECTION_CLOSE>, METH_NOARGS,
     "Close the connection to the VORN instance if it is open.\n\nclose()\n\nDo nothing if the connection is already "
     "closed.\n\nReturn Value\n------------\nNone."},
    {"isClosed", operation<karvo::CONNECTION_IS_CLOSED>, METH_NOARGS,
     "Return True if the connection is closed.\n\nisClosed()\n\nReturns\n-------\nbool\nTrue if the connection is "
     "closed,\nFalse if it is open."},
    {"isUsingSharedMemory", operation<karvo::CONNECTION_IS_USING_SHARED_MEMORY>, METH_NOARGS,
     "Return True if the connection is open and using shared memory.\n\nisUsingSharedMemory()\n\nReturns\n-------\n"
     "bool\nTrue if the connection has an open shared memory connection,\nFalse otherwise."},
    {"cursor", cursor, METH_NOARGS, "cursor"},
    {"__enter__", enter, METH_NOARGS, nullptr},
    {"__exit__", exitContext, METH_VARARGS, nullptr},
    {"commit", operation<karvo::CONNECTION_COMMIT, true>, METH_NOARGS, "commit"},
    {"rollback", operation<karvo::CONNECTION_ROLLBACK, true>, METH_NOARGS, "rollback"},
    {"setAutoCommit", setAutoCommit, METH_O, "setAutoCommit"},
    {"setOutputRedirectHandler", setOutputRedirectHandler, METH_VARARGS, "setOutputRedirectHandler"},
    {"_check_xdbc_initialization", operation<karvo::CONNECTION_CHECK_XDBC_INITIALIZATION>, METH_NOARGS,
     "_check_xdbc_initialization"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef attributes[] = {
    {"_handle", getHandle, nullptr, "_handle", nullptr},
    {"hostname", attribute<karvo::CONNECTION_HOSTNAME>, nullptr, "hostname", nullptr},
    {"port", attribute<karvo::CONNECTION_PORT>, nullptr, "port", nullptr},
    {"namespace", attribute<karvo::CONNECTION_NAMESPACE>, nullptr, "namespace", nullptr},
    {"timeout", attribute<karvo::CONNECTION_TIMEOUT>, nullptr, "timeout", nullptr},
    {"sharedmemory", attribute<karvo::CONNECTION_SHAREDMEMORY>, nullptr, "sharedmemory", nullptr},
    {"logfile", attribute<karvo::CONNECTION_LOGFILE>, nullptr, "logfile", nullptr},
    {"compact_double", attribute<karvo::CONNECTION_COMPACT_DOUBLE>, nullptr, "compact_double", nullptr},
    {"_output_redirect_handler", getOutputRedirectHandler, nullptr, "_output_redirect_handler", nullptr},
    {"autocommit", attribute<karvo::CONNECTION_GET_AUTOCOMMIT, true>, setAutocommitAttribute, "autocommit", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

PyObject* connection_operation(CoreObject* connection, int code, bool dbapi) {
    ConnectionHold hold(connection);
    Variable* result = coreCall([&] {
        Variable* r = karvocore_executeVORNConnection(connection, code, nullptr);
        hold.release();
        return r;
    });
    if (result == nullptr) return set_PyRuntimeError_from_core(dbapi);
    Value owned(result);
    PyObject* converted = variable_to_pyobject(result);
    if (result->type == Variable::EXTENSION_OBJECT && result->value.pointer != nullptr)
        Py_DECREF(static_cast<PyObject*>(result->value.pointer));
    return converted;
}

PyObject* VORNConnection_common(PyObject* connection, int code, bool dbapi) {
    CoreObject* handle = self(connection)->handle;
    if (handle == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "Connection not established");
        return nullptr;
    }
    return connection_operation(handle, code, dbapi);
}

PyTypeObject VORNConnectionType = [] {
    PyTypeObject t = moduleType(
        "vornsdk.VORNConnection", sizeof(VORNConnectionObject), VORNConnection_dealloc,
        "A connection to an VORN instance.\n\nCreate one by calling the vorn.createConnection method.The "
        "hostname, port, namespace, timeout, and logfile from the last successful connection attempt are "
        "saved as properties of the connection object.");
    t.tp_new = VORNConnection_new;  // its own allocation, no init
    t.tp_methods = methods;
    t.tp_getset = attributes;
    return t;
}();

} // namespace vornsdk
