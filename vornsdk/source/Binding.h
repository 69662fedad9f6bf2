#pragma once

// What every part of the vornsdk extension module shares: the core-call bracket, the map
// from core objects to their Python wrappers, the instance records of the module's types,
// value conversion and error mapping. The module reaches the core only through the flat
// interface (karvocore.h) and the exported members of karvo::Variable.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <memory>
#include <new>
#include <mutex>
#include <utility>

#include "karvocore.h"

namespace vornsdk {

using karvo::CoreObject;
using karvo::MetaType;
using karvo::Variable;

// ---- the core-call bracket ----
//
// The interpreter lock is released around every core call. The thread state this thread
// saved lives in thread-local storage, so nothing is left behind when a thread ends and a
// call costs two stores and a load beside the lock itself. A callback that the core makes
// on this thread while it waits takes the lock back from this slot and saves its state
// there again before it returns into the core, so the state is read back from the slot
// after the call, never kept in a local.
extern thread_local constinit PyThreadState* savedThreadState;

template <class Call>
inline decltype(auto) coreCall(Call&& call) {
    savedThreadState = PyEval_SaveThread();
    struct Retake {
        ~Retake() { PyEval_RestoreThread(savedThreadState); }
    } retake;
    return call();
}

// The same with an object's lock held across the call. The lock is taken only after the
// interpreter lock is released (a thread that waits for it never holds the interpreter
// lock, so nobody can deadlock on the pair), and it is recursive, so a call that reaches
// the same object again on this thread goes on.
template <class Call>
inline decltype(auto) coreCallLocked(std::recursive_mutex& lock, Call&& call) {
    return coreCall([&]() -> decltype(auto) {
        std::lock_guard<std::recursive_mutex> held(lock);
        return call();
    });
}

template <class Call>
inline decltype(auto) coreCallLocked(std::recursive_mutex& first, std::recursive_mutex* second, Call&& call) {
    if (second == nullptr || second == &first) return coreCallLocked(first, call);
    return coreCall([&]() -> decltype(auto) {
        std::scoped_lock held(first, *second);
        return call();
    });
}

// The dispatcher callable handed to initialize (one reference), null before.
extern PyObject* pythonCallback;

// Gateway threads between their codes 0 and 1 (they run Python code).
extern std::atomic<int> gatewayThreads;

// The host callback handed to the core.
Variable* extensionCallback(karvo::ExtensionCallbackCode code, Variable* first, Variable* second);

// ---- values owned by the caller ----
struct VariableDeleter {
    void operator()(Variable* v) const { delete v; }
};
using Value = std::unique_ptr<Variable, VariableDeleter>;

// ---- instance records ----
struct VORNListObject {
    PyObject_HEAD
    // Written only under the lock (by a new initialisation); read under the lock by the core
    // calls and with the interpreter lock held everywhere else.
    std::atomic<CoreObject*> handle;
    std::recursive_mutex lock;  // constructed by tp_new, destroyed by the deallocation
};

struct VORNConnectionObject {
    PyObject_HEAD
    // Read and written only with the interpreter lock held; a call holds a counted
    // reference of its own (ConnectionHold) while the lock is released.
    CoreObject* handle;
    PyObject* outputRedirectHandler;
};

struct VORNBody {
    PyObject_HEAD
    PyObject* connection;
    // Written only under the lock (by a new initialisation); read under the lock by the core
    // calls and with the interpreter lock held everywhere else.
    std::atomic<CoreObject*> handle;
    // The core connection the core object was made on (the core object holds a reference).
    CoreObject* coreConnection;
    // Calls of this object in progress, under the lock: above 0 when a call reaches the same
    // object again on its own thread (from a callback), which its one set of message buffers
    // cannot serve.
    int busy;
    std::recursive_mutex lock;  // constructed by tp_new, destroyed by the deallocation
};

struct VORNObjectBody {
    PyObject_HEAD
    PyObject* connection;
    PyObject* oref;
    PyObject* vorn;
    char closed;
    // What the release gives back, fixed when the proxy was made: the core connection whose
    // registry may hold this object's bare pointer (one counted reference, null once
    // released) and the OREF number under which it does. The writable attributes above do
    // not change them.
    CoreObject* boundConnection;
    unsigned long long boundOref;
};

struct VORNReferenceObject {
    PyObject_HEAD
    // As for VORNListObject: the holder has no lock of its own in the core.
    std::atomic<CoreObject*> handle;
    std::recursive_mutex lock;
};

struct CursorBody {
    PyObject_HEAD
    CoreObject* handle;
};

struct DataRowBody {
    PyObject_HEAD
    PyObject* cursor;
    CoreObject* handle;
    long long length;
};

struct DataRowIterBody {
    PyObject_HEAD
    PyObject* row;
    long long length;
    long long index;
};

extern PyTypeObject VORNType;
extern PyTypeObject VORNConnectionType;
extern PyTypeObject VORNListType;
extern PyTypeObject VORNObjectType;
extern PyTypeObject VORNReferenceType;
extern PyTypeObject dbapiCursorType;
extern PyTypeObject dbapiDataRowType;
extern PyTypeObject dbapiDataRowIterType;
extern PyTypeObject ConstantType;
extern PyTypeObject GatewayContextType;

// A static type of the module with its name, record, deallocation and documentation, made by
// the generic allocation; subclassable unless flags say otherwise.
inline PyTypeObject moduleType(char const* name, Py_ssize_t size, destructor dealloc, char const* doc,
                               unsigned long flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE) {
    PyTypeObject t = {};
    t.ob_base.ob_base.ob_refcnt = 1;
    t.tp_name = name;
    t.tp_basicsize = size;
    t.tp_dealloc = dealloc;
    t.tp_doc = doc;
    t.tp_flags = flags;
    t.tp_new = PyType_GenericNew;
    return t;
}

// ValueError "_handle is NULL": every operation on an object made without its initialisation.
PyObject* handleIsNull();

// Allocation and deallocation of the records whose core object has no lock of its own
// (VORNListObject, VORNReferenceObject): the handle and the object's lock.
template <class Record>
PyObject* lockedRecord_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* object = type->tp_alloc(type, 0);
    if (object == nullptr) return nullptr;
    auto* record = reinterpret_cast<Record*>(object);
    new (&record->handle) std::atomic<CoreObject*>(nullptr);
    new (&record->lock) std::recursive_mutex();
    return object;
}

template <class Record>
void lockedRecord_dealloc(PyObject* object);

// The lock of a VORNList wrapper, null for any other object.
std::recursive_mutex* vornlistLock(PyObject* object);
// The lock of a VORNList or VORNReference wrapper, whose core object a call reads or writes;
// null for any other object.
std::recursive_mutex* argumentLock(PyObject* object);

// A counted reference on a core connection for one core call, taken with the interpreter
// lock held: a reconnect or a new initialisation on another thread meanwhile cannot free
// the connection under the call. Given back inside the call's bracket (the last one
// disconnects).
class ConnectionHold {
public:
    explicit ConnectionHold(CoreObject* connection) : connection_(connection) {
        if (connection_ != nullptr) karvocore_incrementReferenceCount(connection_);
    }
    ConnectionHold(ConnectionHold const&) = delete;
    ConnectionHold& operator=(ConnectionHold const&) = delete;
    ~ConnectionHold() { release(); }
    CoreObject* get() const { return connection_; }
    // Call inside the bracket, after the work.
    void release() {
        if (connection_ != nullptr) karvocore_decrementReferenceCount(std::exchange(connection_, nullptr));
    }

private:
    CoreObject* connection_;
};

// One operation of the connection dispatcher on a connection wrapper (the attributes of
// VORNConnection and VORN's _is_unicode and _locale): RuntimeError "Connection not
// established" without a core connection, the core's error in the family dbapi names.
PyObject* VORNConnection_common(PyObject* connection, int code, bool dbapi);
// The same on a core connection.
PyObject* connection_operation(CoreObject* connection, int code, bool dbapi);

// One native request from Python objects: target, method and the extra values are null when
// absent; with hasArguments the count objects at args travel as the call arguments or
// subscripts (an empty array for none), without it no arguments value is sent.
struct NativeRequest {
    int code;
    int metatype;
    PyObject* target = nullptr;
    PyObject* method = nullptr;
    bool hasArguments = false;
    PyObject* const* args = nullptr;
    Py_ssize_t count = 0;
    PyObject* extra1 = nullptr;
    PyObject* extra2 = nullptr;
};

// The native-call dispatcher of VORN and of the server-object proxies: the result as a new
// Python object, or null with the exception set.
PyObject* VORN_common(PyObject* vorn, NativeRequest const& request);

// ---- the map from core objects to their one Python wrapper (interpreter lock held) ----
void coreobjectmap_add_core_python_pair(CoreObject* core, PyObject* wrapper);
// Erases the entry of core only while it still names this wrapper.
void coreobjectmap_remove(CoreObject* core, PyObject* wrapper);
PyObject* coreobjectmap_find(CoreObject* core);
std::size_t coreobjectmap_size();
PyObject* coreobjectmap_get_python_connection(CoreObject* core);
PyObject* coreobjectmap_get_python_vornlist(CoreObject* core);

template <class Record>
void lockedRecord_dealloc(PyObject* object) {
    auto* record = reinterpret_cast<Record*>(object);
    if (CoreObject* handle = record->handle.exchange(nullptr)) {
        coreobjectmap_remove(handle, object);
        coreCall([&] { karvocore_deleteObject(handle); });
    }
    record->lock.~recursive_mutex();
    Py_TYPE(object)->tp_free(object);
}

// ---- value conversion (interpreter lock held) ----

// Strong references to the Python objects whose buffers or pointers borrowed values use,
// given back (interpreter lock held) when the holder goes, after the core is done.
class KeepAlive {
public:
    KeepAlive() = default;
    KeepAlive(KeepAlive const&) = delete;
    KeepAlive& operator=(KeepAlive const&) = delete;
    ~KeepAlive();
    void hold(PyObject* object);

private:
    static constexpr int inlineSlots = 8;
    PyObject* slots_[inlineSlots];
    int count_ = 0;
    std::unique_ptr<PyObject*[]> more_;
    int capacity_ = 0;
};

// Python object to a new value. With keep set the value may borrow the object's buffer
// (bytes) and it keeps every object that a value points at alive; without it everything is
// copied and host objects are the caller's to keep.
Variable* pyobject_to_variable(PyObject* object, KeepAlive* keep, bool bytearrayAsBytes);
inline Variable* pyobject_to_variable_BORROW(PyObject* object, KeepAlive& keep, bool flag = false) {
    return pyobject_to_variable(object, &keep, flag);
}
inline Variable* pyobject_to_variable_COPY(PyObject* object) { return pyobject_to_variable(object, nullptr, false); }

// Tuples and lists to arrays (nested ones too when nested is set); other objects as above.
Variable* pyobject_tuplelist_to_variable_array(PyObject* object, KeepAlive* keep, bool nested);
inline Variable* pyobject_tuplelist_to_variable_array_BORROW(PyObject* object, KeepAlive& keep, bool nested) {
    return pyobject_tuplelist_to_variable_array(object, &keep, nested);
}
inline Variable* pyobject_tuplelist_to_variable_array_COPY(PyObject* object, bool nested) {
    return pyobject_tuplelist_to_variable_array(object, nullptr, nested);
}

PyObject* variable_to_pyobject(Variable const* value);
MetaType pyobject_to_meta(PyObject* object);
PyObject* meta_to_pyobject(int metatype);

// Imports the datetime interface for the conversion's translation unit; false with the
// import error set.
bool conversion_init();

// ---- error mapping ----
// Raises the exception of the calling thread's last core error: built-in classes, or those
// of vorn.dbapi when dbapi is set. Always returns null.
PyObject* set_PyRuntimeError_from_core(bool dbapi);
void set_PyError_from_wstring(PyObject* type, std::wstring const& text);
karvo::VORNLocale convert_to_VORNLocale(char const* name);
char const* convert_from_VORNLocale(int locale);
// The class for a code in either family (a new reference), null with an error set.
PyObject* exception_class_for(int code, int sqlcode, bool dbapi);

// ---- argument parsing for METH_FASTCALL | METH_KEYWORDS methods ----
// Fills out[i] with the borrowed argument of names[i] (null when absent); required counts the
// leading names that must be given. False with the interpreter's TypeError set.
bool parseFastArgs(char const* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   char const* const* names, int count, int required, PyObject** out);

// A Python int as a 32-bit number; false with an error set (OverflowError with the message
// given for one out of range).
bool int32Of(PyObject* object, int& out,
             char const* overflowMessage = "signed integer is greater than maximum or less than minimum");

} // namespace vornsdk
