// vornsdk.VORN: the native API of one connection. Every method turns its arguments into one
// native request of the core object (karvocore_executeNative) through VORN_common.
//
// One core object owns one set of message buffers and the result of a call may point into
// them, so calls on one object are serialised by its recursive lock, taken after the
// interpreter lock is released and held until the result is converted. A call that reaches
// the same object again on its own thread (from a callback, or a finaliser run meanwhile)
// is refused with a clear error instead of overwriting the buffers of the call under way.

#include <new>
#include <thread>
#include <vector>

#include "Binding.h"

namespace vornsdk {

namespace {

VORNBody* self(PyObject* object) { return reinterpret_cast<VORNBody*>(object); }

// Raised both by VORN_common, for a nested call, and by VORN_init, for a nested initialisation.
constexpr char const* busyMessage =
    "this VORN object is inside a call on this thread already (one set of message buffers serves one call at a "
    "time): make the inner call on a VORN object of its own, vorn.VORN(connection)";

// A bytearray goes as a byte string to the global-node operations and as a host object,
// which the server can write into, to the calls of server code.
bool bytearrayAsBytes(int code) {
    // Codes that are not listed fall to true. For example, set(bytearray(b"ab"), "g") sends
    // NATIVE_SET, so the bytearray goes as bytes, while the same object given to classMethodValue
    // goes as a host object. A new code that calls server code has to be added to the list.
    switch (code) {
    case karvo::NATIVE_FUNCTION:
    case karvo::NATIVE_CLASS_METHOD_VALUE:
    case karvo::NATIVE_CLASS_METHOD_VOID:
    case karvo::NATIVE_PROCEDURE:
    case karvo::NATIVE_PROCEDURE_WITH_ARGS:
    case karvo::NATIVE_OBJECT_INVOKE:
    case karvo::NATIVE_OBJECT_INVOKE_VOID:
    case karvo::NATIVE_OBJECT_GET:
    case karvo::NATIVE_OBJECT_SET: return false;
    default: return true;
    }
}

// Takes the object's lock and the locks of the lists and holders among the arguments, all at
// once: each attempt blocks on one lock only and takes the others without waiting, so two
// calls that need overlapping sets never wait for each other while holding one.
class HeldLocks {
public:
    // Keeps a reference to the caller's vector, adds to it and removes duplicates from it. The
    // vector must outlive this object and stay unchanged until the destructor has run, and its
    // pointers must not be null.
    HeldLocks(std::recursive_mutex& own, std::vector<std::recursive_mutex*>& more) : more_(more) {
        // With no list or holder among the arguments there is one lock to take, so a plain
        // blocking lock cannot form a cycle.
        if (more_.empty()) {
            own.lock();
            own_ = &own;
            return;
        }
        more_.push_back(&own);
        // Drops repeated pointers, so that one mutex is locked once and unlocked once. A call
        // given the same list twice starts as [L, L, own] and becomes [L, own]. After an erase j
        // stays where it is, because the next entry has moved into its place.
        for (std::size_t i = 0; i < more_.size(); ++i)
            for (std::size_t j = i + 1; j < more_.size();)
                if (more_[j] == more_[i]) more_.erase(more_.begin() + static_cast<std::ptrdiff_t>(j));
                else ++j;
        // Example with [A, B, own]: the first round blocks on A, gets B and finds own taken, so
        // failed is 2. B and A are let go, and the next round blocks on own and then tries A and
        // B. Waiting on the lock that was busy avoids spinning over the others.
        std::size_t first = 0;
        for (;;) {
            more_[first]->lock();
            // The size of the vector stands for "none failed", as it is no valid index. The loop
            // below stops as soon as failed holds a real one.
            std::size_t failed = more_.size();
            for (std::size_t i = 0; i < more_.size() && failed == more_.size(); ++i)
                if (i != first && !more_[i]->try_lock()) failed = i;
            if (failed == more_.size()) return;
            // The entries before failed were taken in this round, and those after it were not
            // tried. first is left out here and unlocked separately, because it can lie on either
            // side: with first 2 and failed 0 this loop frees nothing, yet entry 2 is held.
            for (std::size_t i = 0; i < failed; ++i)
                if (i != first) more_[i]->unlock();
            more_[first]->unlock();
            first = failed;
            std::this_thread::yield();
        }
    }
    HeldLocks(HeldLocks const&) = delete;
    HeldLocks& operator=(HeldLocks const&) = delete;
    ~HeldLocks() {
        // own_ is set only on the path with a single lock. Otherwise the object's own lock is one
        // of the entries of more_, so unlocking own_ as well would release it twice.
        if (own_ != nullptr) {
            own_->unlock();
            return;
        }
        for (std::recursive_mutex* m : more_) m->unlock();
    }

private:
    // Null when the locks were taken through more_. The destructor chooses its path by this.
    std::recursive_mutex* own_ = nullptr;
    std::vector<std::recursive_mutex*>& more_;
};

// The host objects inside a result carry one reference each on the core's behalf; the
// Python result holds its own, so those go back.
void giveBackHostReferences(Variable const* result) {
    // Needs the interpreter lock for Py_DECREF, which may run finalisers. Null items and extension
    // objects without a pointer are passed over.
    auto giveBack = [](Variable const* v) {
        if (v != nullptr && v->type == Variable::EXTENSION_OBJECT && v->value.pointer != nullptr)
            Py_DECREF(static_cast<PyObject*>(v->value.pointer));
    };
    // Looks one level deep: the items of an array result, such as the tuple forms, or else the
    // lone value.
    if (result->type == Variable::ARRAY) {
        for (unsigned long long i = 0; i < result->size; ++i) giveBack(result->items()[i]);
    } else {
        giveBack(result);
    }
}

} // namespace

// Returns a new reference, or null with a Python error set. It is entered with the interpreter
// lock held and works in three steps: convert the request's Python objects, run the core call
// under the locks, and convert the result before the locks go. The request's pointers are
// borrowed, so the caller keeps the objects alive until this returns.
PyObject* VORN_common(PyObject* object, NativeRequest const& request) {
    VORNBody* vorn = self(object);
    // An early refusal before conversion work. The handle is loaded again under the lock for the
    // call itself, since VORN_init on another thread may replace it in between.
    if (vorn->handle.load(std::memory_order_relaxed) == nullptr) return handleIsNull();
    bool flag = bytearrayAsBytes(request.code);
    // keep stands before the converted values so that it is destroyed after them. argumentLocks
    // likewise stands before the HeldLocks object that refers to it.
    KeepAlive keep;
    std::vector<std::recursive_mutex*> argumentLocks;
    // Converts one item and notes its lock if it has one. Conversion happens while the interpreter
    // lock is held and before any of the locks is taken. Null means that the conversion failed,
    // and the callers below return at once.
    auto convert = [&](PyObject* item, bool withFlag) -> Variable* {
        Variable* value = pyobject_to_variable_BORROW(item, keep, withFlag);
        // The core reads a list and writes into a holder: their locks are taken for the call.
        if (value != nullptr && (value->type == Variable::VORNLIST || value->type == Variable::VORNREFERENCE))
            argumentLocks.push_back(argumentLock(item));
        return value;
    };
    // Parts that the request does not use stay empty and reach the core as null pointers.
    Value target, method, arguments, extra;
    // target and method are converted without the bytearray flag, whatever the code is. The flag
    // applies to the arguments and the extras.
    if (request.target != nullptr && !(target = Value(convert(request.target, false)))) return nullptr;
    if (request.method != nullptr && !(method = Value(convert(request.method, false)))) return nullptr;
    if (request.hasArguments) {
        // One argument goes as itself: the core sends a lone value as a count of one, and a
        // converted argument is never an array.
        if (request.count == 1) {
            if (!(arguments = Value(convert(request.args[0], flag)))) return nullptr;
        } else {
            // A count of zero comes here too and sends an empty array. So get("g") sends an array
            // of no subscripts, get("g", 1) sends the bare 1, and get("g", 1, 2) sends an array of
            // two. A request without hasArguments, such as tStart, sends null instead.
            arguments.reset(Variable::new_array(static_cast<unsigned long>(request.count)));
            for (Py_ssize_t i = 0; i < request.count; ++i) {
                Variable* item = convert(request.args[i], flag);
                if (item == nullptr) return nullptr;
                arguments->set_array_item(static_cast<unsigned long>(i), item);
            }
        }
    }
    // Two extras travel as one array in the order extra1, extra2, and one travels as itself. A
    // request that sets extra2 must set extra1 as well, because extra1 is converted here without a
    // test for null.
    if (request.extra2 != nullptr) {
        Value first(convert(request.extra1, flag));
        if (!first) return nullptr;
        // Both values stay in their own holders until both conversions have succeeded, so a
        // failure of the second frees the first.
        Value second(convert(request.extra2, flag));
        if (!second) return nullptr;
        extra.reset(Variable::new_array(2, first.release(), second.release()));
    } else if (request.extra1 != nullptr) {
        if (!(extra = Value(convert(request.extra1, flag)))) return nullptr;
    }

    // Stays null when the call is refused, fails in the core or cannot be converted. In these
    // cases an error is set instead.
    PyObject* converted = nullptr;
    bool busy = false;
    {
        // The interpreter lock must go before the object's lock is awaited. The thread that holds
        // the object's lock needs the interpreter lock to convert its result, so waiting with it
        // held would stop both threads for good.
        savedThreadState = PyEval_SaveThread();
        HeldLocks held(vorn->lock, argumentLocks);
        // The lock is recursive, so it lets its own thread in a second time and cannot tell a
        // nested call by itself. As busy is raised only while the lock is held, a count above zero
        // seen here means an outer call on this same thread.
        if (vorn->busy > 0) {
            busy = true;
            PyEval_RestoreThread(savedThreadState);
        } else {
            // busy is changed only under the lock and stays raised through the conversion and the
            // give-back below. Both can run Python code that calls this object again, and that
            // inner call must be refused while the reply is still being read.
            ++vorn->busy;
            // The handle cannot change during this call: VORN_init swaps it under the same lock,
            // and a nested VORN_init sees busy and backs off.
            Variable* result = karvocore_executeNative(vorn->handle.load(std::memory_order_relaxed), request.code,
                                                       request.metatype, target.get(), method.get(),
                                                       arguments.get(), extra.get());
            // The result may point into the object's reply buffer: it is converted before the
            // next call may use the buffer.
            PyEval_RestoreThread(savedThreadState);
            if (result == nullptr) {
                set_PyRuntimeError_from_core(false);
            } else {
                // Owns the variable until the end of this block, so it is freed after the
                // conversion and the give-back and while the locks are still held.
                Value owned(result);
                converted = variable_to_pyobject(result);
                // Runs after the conversion, because dropping these references earlier could free
                // a host object that the Python result is about to take. It also runs when the
                // conversion returned null, or the references would leak.
                giveBackHostReferences(result);
            }
            --vorn->busy;
        }
    }
    // The nested call has changed nothing, so the outer call goes on undisturbed. The error is
    // raised once the inner hold on the locks has ended.
    if (busy) PyErr_SetString(PyExc_RuntimeError, busyMessage);
    return converted;
}

namespace {

// Returns null so that a method can raise and leave in one statement. The methods below call it
// before they read args, which has no more than nargs entries.
PyObject* insufficient() {
    PyErr_SetString(PyExc_TypeError, "Insufficient number of arguments.");
    return nullptr;
}

// Takes a real bool and nothing else, so a global name put first by mistake is refused and not
// read as true. out is left alone on failure.
bool reversedFlag(PyObject* reversed, bool& out) {
    if (!PyBool_Check(reversed)) {
        PyErr_SetString(PyExc_TypeError, "reversed must be a bool");
        return false;
    }
    out = reversed == Py_True;
    return true;
}

// Python texts made once (interpreter lock held): names the methods send.
PyObject* constantText(PyObject*& slot, char const* text) {
    // The slot keeps the reference for later calls and the caller gets it borrowed, so it must not
    // be released. If the text cannot be made, the slot stays null, the error is set and the next
    // call tries again.
    if (slot == nullptr) slot = PyUnicode_InternFromString(text);
    return slot;
}

// ---- construction ----

PyObject* VORN_new(PyTypeObject* type, PyObject*, PyObject*) {
    // tp_alloc gives plain zeroed memory and runs no C++ constructors, so the atomic and the mutex
    // are constructed in place below. The handle stays null until VORN_init succeeds, and until
    // then calls end in handleIsNull.
    PyObject* object = type->tp_alloc(type, 0);
    if (object == nullptr) return nullptr;
    VORNBody* vorn = self(object);
    vorn->connection = nullptr;
    new (&vorn->handle) std::atomic<CoreObject*>(nullptr);
    vorn->coreConnection = nullptr;
    vorn->busy = 0;
    new (&vorn->lock) std::recursive_mutex();
    return object;
}

// The core object goes before the connection's wrapper: the core object holds its own
// reference on the connection, so nothing it uses goes first.
void VORN_dealloc(PyObject* object) {
    VORNBody* vorn = self(object);
    // Null when the object was never initialised with success. The map entry is removed before the
    // core object is deleted, so no lookup can lead from a deleted core object to this dying
    // wrapper.
    if (CoreObject* handle = vorn->handle.exchange(nullptr)) {
        coreobjectmap_remove(handle, object);
        coreCall([&] { karvocore_deleteObject(handle); });
    }
    vorn->coreConnection = nullptr;
    Py_CLEAR(vorn->connection);
    // The counterpart of the placement new in VORN_new, needed because tp_free releases the memory
    // without running destructors. It comes after the last step that could use the lock.
    vorn->lock.~recursive_mutex();
    Py_TYPE(object)->tp_free(object);
}

// May run more than once on one object. The new core object is made first and swapped in under the
// lock, and the old one is deleted last, so a failure on the way leaves the object working as it
// did before.
int VORN_init(PyObject* object, PyObject* args, PyObject* kwargs) {
    static char const* keywords[] = {"connection", nullptr};
    PyObject* connection = nullptr;
    // O! accepts a VORNConnection or a subclass and gives a borrowed reference. Another type
    // raises a TypeError.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!:VORN", const_cast<char**>(keywords), &VORNConnectionType,
                                     &connection))
        return -1;
    CoreObject* coreConnection = reinterpret_cast<VORNConnectionObject*>(connection)->handle;
    if (coreConnection == nullptr) {
        PyErr_SetString(PyExc_ValueError, "Connection required");
        return -1;
    }
    // Covers the core connection while the new core object is being made. It is released inside
    // the call, after karvocore_createVORN has returned, whether or not that succeeded.
    ConnectionHold hold(coreConnection);
    CoreObject* made = coreCall([&] {
        CoreObject* m = karvocore_createVORN(coreConnection);
        hold.release();
        return m;
    });
    if (made == nullptr) {
        set_PyRuntimeError_from_core(false);
        return -1;
    }
    VORNBody* vorn = self(object);
    // A call of this object under way on this thread (an initialisation from a callback)
    // still uses the core object it has: it is not replaced under that call.
    bool busy = false;
    // Waits for a call on another thread to finish before the swap. If the call under way is on
    // this thread, the lock lets it in and busy shows it. The value returned in that case is not
    // used as an earlier handle, because the flag is tested first.
    CoreObject* earlier = coreCallLocked(vorn->lock, [&]() -> CoreObject* {
        if (vorn->busy > 0) {
            busy = true;
            return made;
        }
        return vorn->handle.exchange(made);
    });
    if (busy) {
        // The new core object was not bound to this object or entered in the map, so deleting it
        // here is the whole clean-up.
        coreCall([&] { karvocore_deleteObject(made); });
        PyErr_SetString(PyExc_RuntimeError, busyMessage);
        return -1;
    }
    // The parsed pointer is borrowed, so the object takes a reference of its own. Taking it before
    // the old one is dropped keeps the connection alive when the same connection is passed again.
    Py_INCREF(connection);
    Py_XSETREF(vorn->connection, connection);
    // A plain pointer without a reference of its own. It stays valid through the core object just
    // bound, and setConnection and fromConnection rely on it.
    vorn->coreConnection = coreConnection;
    // The replaced core object is deleted after the new handle is in place, so calls that start
    // meanwhile find the new one.
    if (earlier != nullptr) {
        coreobjectmap_remove(earlier, object);
        coreCall([&] { karvocore_deleteObject(earlier); });
    }
    coreobjectmap_add_core_python_pair(made, object);
    return 0;
}

// ---- methods ----

#define FAST(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))
using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);

// globalName, subscripts...
template <int code, int metatype>
PyObject* nodeCall(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
    // The global name is required and the subscripts are optional. For get("g", 1, 2) target is
    // "g", args points at 1 and count is 2. The same body serves the get family, kill and
    // isDefined.
    if (nargs < 1) return insufficient();
    NativeRequest r{code, metatype};
    r.target = args[0];
    r.hasArguments = true;
    r.args = args + 1;
    r.count = nargs - 1;
    // isDefined is the one operation here that sends an extra value. The integer is made for the
    // call and released afterwards, since the request only borrows it.
    if constexpr (code == karvo::NATIVE_IS_DEFINED) {
        PyObject* zero = PyLong_FromLong(0);
        if (zero == nullptr) return nullptr;
        r.extra1 = zero;
        PyObject* result = VORN_common(object, r);
        Py_DECREF(zero);
        return result;
    } else {
        return VORN_common(object, r);
    }
}

// value, globalName, subscripts...
template <int code, int metatype>
PyObject* valueNodeCall(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
    // Python callers give the value first, and it travels as the extra. set(5, "g", 1) becomes
    // extra 5, target "g" and one argument, 1. increment uses the same layout with the amount as
    // the extra.
    if (nargs < 2) return insufficient();
    NativeRequest r{code, metatype};
    r.extra1 = args[0];
    r.target = args[1];
    r.hasArguments = true;
    r.args = args + 2;
    r.count = nargs - 2;
    return VORN_common(object, r);
}

// reversed, globalName, subscripts... with the order flags of the subscript or node form.
template <int flags, int metatype>
PyObject* orderCall(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 2) return insufficient();
    bool backwards = false;
    if (!reversedFlag(args[0], backwards)) return nullptr;
    // The flags are added together, which equals combining bits as long as the flags of the
    // template do not contain ORDER_FLAG_REVERSE already. An instantiation must therefore leave
    // that flag out.
    PyObject* sent = PyLong_FromLong(flags + (backwards ? karvo::ORDER_FLAG_REVERSE : 0));
    if (sent == nullptr) return nullptr;
    NativeRequest r{karvo::NATIVE_ORDER, metatype};
    r.target = args[1];
    r.hasArguments = true;
    r.args = args + 2;
    r.count = nargs - 2;
    r.extra1 = sent;
    PyObject* result = VORN_common(object, r);
    // Released on success and on failure alike, as VORN_common does not take over the request's
    // objects.
    Py_DECREF(sent);
    return result;
}

PyObject* nextSubscript(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
    // Asks for the subscript as a string, whatever its kind on the server, by the order call that
    // has no node flag.
    PyObject* result = orderCall<karvo::ORDER_FLAG_BASE, karvo::MetaType_STRING_NOTNULL>(object, args, nargs);
    // An empty string marks the end of the traversal and becomes None for the caller. An error
    // passes through as null.
    if (result != nullptr && PyUnicode_Check(result) && PyUnicode_GET_LENGTH(result) == 0) {
        Py_DECREF(result);
        Py_RETURN_NONE;
    }
    return result;
}

// reversed, stop, globalName, subscripts...
PyObject* nextNodeWithStop(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 3) return insufficient();
    bool backwards = false;
    if (!reversedFlag(args[0], backwards)) return nullptr;
    // Adds the node and stop flags to the base. Since extra2 is set too, the core receives the
    // pair [flags, stop], whereas orderCall sends the flags alone.
    PyObject* sent = PyLong_FromLong(karvo::ORDER_FLAG_BASE + karvo::ORDER_FLAG_NODE + karvo::ORDER_FLAG_STOP +
                                     (backwards ? karvo::ORDER_FLAG_REVERSE : 0));
    if (sent == nullptr) return nullptr;
    NativeRequest r{karvo::NATIVE_ORDER, karvo::MetaType_TUPLE};
    r.target = args[2];
    r.hasArguments = true;
    r.args = args + 3;
    r.count = nargs - 3;
    r.extra1 = sent;
    // stop is the second argument in Python but the second half of the extra pair here. It is not
    // checked in this function, so its conversion in VORN_common decides whether it is accepted.
    r.extra2 = args[1];
    PyObject* result = VORN_common(object, r);
    Py_DECREF(sent);
    return result;
}

// lockMode, timeout, globalName, subscripts...
PyObject* lock(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
    // Mode and timeout travel together as the extra pair. lock("S", 10, "g", 1) gives the extra
    // ["S", 10], the target "g" and the single argument 1. The MetaType asks for no value back.
    if (nargs < 3) return insufficient();
    NativeRequest r{karvo::NATIVE_LOCK, karvo::MetaType_NONE};
    r.extra1 = args[0];
    r.extra2 = args[1];
    r.target = args[2];
    r.hasArguments = true;
    r.args = args + 3;
    r.count = nargs - 3;
    return VORN_common(object, r);
}

// lockMode, globalName, subscripts...
PyObject* unlock(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
    // Unlike lock there is no timeout, so the mode alone is the extra and goes as itself, not in
    // an array. The global name is therefore the second argument.
    if (nargs < 2) return insufficient();
    NativeRequest r{karvo::NATIVE_UNLOCK, karvo::MetaType_NONE};
    r.extra1 = args[0];
    r.target = args[1];
    r.hasArguments = true;
    r.args = args + 2;
    r.count = nargs - 2;
    return VORN_common(object, r);
}

// For operations that need nothing but their code, such as the transaction calls. The other fields
// of the request keep their defaults, so target, method, arguments and extra reach the core as
// null.
template <int code, int metatype>
PyObject* plainCall(PyObject* object, PyObject*) {
    return VORN_common(object, NativeRequest{code, metatype});
}

// name, routine or method, args...
template <int code, int metatype>
PyObject* serverCall(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
    // The first name goes as target and the second as method, for both kinds of server code:
    // function("f", "R", 1) sends target "f", method "R" and the argument 1, and a class method
    // sends its class as target.
    if (nargs < 2) return insufficient();
    NativeRequest r{code, metatype};
    r.target = args[0];
    r.method = args[1];
    r.hasArguments = true;
    r.args = args + 2;
    r.count = nargs - 2;
    return VORN_common(object, r);
}

PyObject* procedure(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
    // Without arguments a procedure has an operation code of its own. Fewer than two arguments go
    // to the other form, whose check raises the error.
    if (nargs == 2) return serverCall<karvo::NATIVE_PROCEDURE, karvo::MetaType_NONE>(object, args, nargs);
    return serverCall<karvo::NATIVE_PROCEDURE_WITH_ARGS, karvo::MetaType_NONE>(object, args, nargs);
}

// These four slots are empty until sortOrder2 or getServerVersion first runs. The texts are then
// kept and shared by the VORN objects in the process, under the interpreter lock.
PyObject* gatewayClass = nullptr;
PyObject* sortOrderMethod = nullptr;
PyObject* versionClass = nullptr;
PyObject* versionMethod = nullptr;

PyObject* sortOrder2(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
    // The caller's arguments are passed on whole as the arguments of a fixed server class method.
    // No name is taken from them, unlike in serverCall.
    if (nargs < 3) return insufficient();
    NativeRequest r{karvo::NATIVE_CLASS_METHOD_VALUE, karvo::MetaType_INTEGER_NOTNULL};
    if (!(r.target = constantText(gatewayClass, "%Net.Remote.Gateway"))) return nullptr;
    if (!(r.method = constantText(sortOrderMethod, "%SubscriptSortOrder"))) return nullptr;
    r.hasArguments = true;
    r.args = args;
    r.count = nargs;
    return VORN_common(object, r);
}

PyObject* getServerVersion(PyObject* object, PyObject*) {
    NativeRequest r{karvo::NATIVE_CLASS_METHOD_VALUE, karvo::MetaType_STRING_NOTNULL};
    if (!(r.target = constantText(versionClass, "%SYSTEM.Version"))) return nullptr;
    if (!(r.method = constantText(versionMethod, "GetVersion"))) return nullptr;
    // With no count given this sends an empty argument array, the same as classMethodValue called
    // with two names and nothing more.
    r.hasArguments = true;
    return VORN_common(object, r);
}

// iterator() and node(): the companion's class called with the object and every argument.
template <char const* name>
PyObject* companionOf(PyObject* object, PyObject* const* args, Py_ssize_t nargs) {
    // The module is looked up at call time, so it need not be loaded when this type is set up.
    // Later calls find it in Python's table of loaded modules.
    PyObject* vorn = PyImport_ImportModule("vorn");
    if (vorn == nullptr) return nullptr;
    PyObject* cls = PyObject_GetAttrString(vorn, name);
    Py_DECREF(vorn);
    if (cls == nullptr) return nullptr;
    // One slot more than the caller's arguments, for the object itself: node("g", 1) calls the
    // class with (object, "g", 1). The entries are borrowed, which is enough because the caller
    // holds them during the call.
    std::vector<PyObject*> all(static_cast<std::size_t>(nargs) + 1);
    all[0] = object;
    for (Py_ssize_t i = 0; i < nargs; ++i) all[static_cast<std::size_t>(i) + 1] = args[i];
    // The count goes without the offset flag, so the called code may not borrow the slot before
    // the first argument, which this vector does not have.
    PyObject* result = PyObject_Vectorcall(cls, all.data(), all.size(), nullptr);
    Py_DECREF(cls);
    return result;
}
// Named arrays at namespace scope, because a string literal cannot be a template argument of
// companionOf.
constexpr char legacyIteratorName[] = "LegacyIterator";
constexpr char globalNodeName[] = "VORNGlobalNode";

PyObject* close(PyObject*, PyObject*) { Py_RETURN_NONE; }

// Registered as a static method, so it needs no object and no connection. The text is "5.4.0",
// fixed in the client, while getServerVersion asks the server.
PyObject* getProductVersion(PyObject*, PyObject*) { return PyUnicode_FromFormat("%d.%d.%d", 5, 4, 0); }
PyObject* getAPIVersion(PyObject*, PyObject*) { return PyUnicode_FromString("3.0.0"); }

// ---- documentation ----

#define NODE_LINES "globalName : global node name.\nsubscripts... : global subscripts, optional, variable length."
// The documentation macros expand to adjacent string literals, which the compiler joins into one.
// Their arguments must therefore be literals, or macros that end in literals.
#define CALL_LINES                                                                                             \
    "args... : zero or more arguments to be passed to the function, optional, variable length.\nNone is "     \
    "projected as empty string($$$NULLOREF) in VORN.\nbool, bytes, Decimal, float, int, str, and VORNList are " \
    "projected as literals in VORN.\nall other types are projected as proxy objects."
#define FUNCTION_LINES "functionName : name of a function.\nroutineName : name of an VORN routine.\n" CALL_LINES
#define CLASS_LINES "className : name of a class.\nmethodName : name of a method.\n" CALL_LINES
// Sets the common layout: summary, signature, parameters and return value under underlined
// headings. Methods without parameters use the shorter form below.
#define DOC(summary, signature, parameters, returns)                                                          \
    summary "\n\n" signature "\n\nParameters\n----------\n" parameters "\n\nReturn Value\n------------\n" returns
#define DOC_NO_PARAMETERS(summary, signature, returns) summary "\n\n" signature "\n\nReturn Value\n------------\n" returns

// The name is turned into text for the signature. The second argument follows the summary
// directly, so it must bring its own leading space or be a bare full stop: " as bytes." or ".".
#define READER_DOC(name, as, returns)                                                                          \
    DOC("Fetches the value of a global node" as, #name "(globalName, subscripts...)", NODE_LINES,              \
        "Returns None if the node is undefined; otherwise, returns " returns)
#define FUNCTION_RETURNS(what) "Returns None if VORN empty string($$$NULLOREF) is returned; otherwise, returns " what
// Shares the shape of READER_DOC, but its return text says that an empty string comes back as
// None.
#define FUNCTION_DOC(name, as, returns)                                                                        \
    DOC("Calls a function that returns a value" as, #name "(functionName, routineName, args...)", FUNCTION_LINES, \
        FUNCTION_RETURNS(returns))
#define CLASS_DOC(name, as, returns)                                                                           \
    DOC("Invoke a classmethod that returns a value" as, #name "(className, methodName, args...)", CLASS_LINES,  \
        FUNCTION_RETURNS(returns))
#define ANY_RETURNS "bytes, Decimal, float, int, or str."

// The static_cast picks the template instance and makes the compiler check its signature before
// FAST removes the type. Functions with a comma in their template arguments are given in
// parentheses, as the preprocessor would otherwise split them into two macro arguments.
#define FAST_ENTRY(name, function, doc) {name, FAST(static_cast<FastMethod>(function)), METH_FASTCALL, doc}

using karvo::MetaType_BOOL;
using karvo::MetaType_BYTES;
using karvo::MetaType_DECIMAL;
using karvo::MetaType_DOUBLE;
using karvo::MetaType_INTEGER;
using karvo::MetaType_NONE;
using karvo::MetaType_STRING;
using karvo::MetaType_VARIANT;
using karvo::MetaType_VORNLIST;

// Short names for the table below. They must remain compile-time constants because they are used
// as template arguments.
constexpr int GET = karvo::NATIVE_GET;
constexpr int FUNCTION = karvo::NATIVE_FUNCTION;
constexpr int CLASS_VALUE = karvo::NATIVE_CLASS_METHOD_VALUE;

// Texts that are long or shared. For example, get and getObject use the same text as well as the
// same function.
#define GET_DOC READER_DOC(get, ".", ANY_RETURNS)
#define GET_INTEGER_DOC READER_DOC(getInteger, " as an integer.", "int.")
#define FUNCTION_ANY_DOC FUNCTION_DOC(function, ".", ANY_RETURNS)
#define CLASS_ANY_DOC CLASS_DOC(classMethodValue, ".", ANY_RETURNS)

// The get family asks for the non-null MetaTypes and the function and class method families for
// the plain ones, whose documentation promises None for an empty string. FAST_ENTRY sets
// METH_FASTCALL without keywords, so Python itself refuses named arguments for these methods. The
// entry of nulls ends the table.
PyMethodDef methods[] = {
    {"getProductVersion", getProductVersion, METH_NOARGS | METH_STATIC,
     DOC_NO_PARAMETERS("Returns the product version string.", "getProductVersion()",
                       "Returns the product version string")},
    {"getAPIVersion", getAPIVersion, METH_NOARGS | METH_STATIC,
     DOC_NO_PARAMETERS("Returns the version string of the VORN Native API.", "getAPIVersion()",
                       "Returns the API version string")},
    {"getServerVersion", getServerVersion, METH_NOARGS,
     DOC_NO_PARAMETERS("Returns the version string of the VORN server.", "getServerVersion()",
                       "Returns the server version string")},

    FAST_ENTRY("get", (nodeCall<GET, karvo::MetaType_VARIANT_NOTNULL>), GET_DOC),
    FAST_ENTRY("getObject", (nodeCall<GET, karvo::MetaType_VARIANT_NOTNULL>), GET_DOC),
    FAST_ENTRY("getBoolean", (nodeCall<GET, karvo::MetaType_BOOL_NOTNULL>),
               READER_DOC(getBoolean, " as a boolean.", "bool.")),
    FAST_ENTRY("getBytes", (nodeCall<GET, karvo::MetaType_BYTES_NOTNULL>),
               READER_DOC(getBytes, " as bytes.", "bytes.")),
    FAST_ENTRY("getDecimal", (nodeCall<GET, karvo::MetaType_DECIMAL_NOTNULL>),
               READER_DOC(getDecimal, " as a decimal.", "Decimal.")),
    FAST_ENTRY("getFloat", (nodeCall<GET, karvo::MetaType_DOUBLE_NOTNULL>),
               READER_DOC(getFloat, " as a float", "float.")),
    FAST_ENTRY("getInteger", (nodeCall<GET, karvo::MetaType_INTEGER_NOTNULL>), GET_INTEGER_DOC),
    FAST_ENTRY("getLong", (nodeCall<GET, karvo::MetaType_INTEGER_NOTNULL>),
               "This method has been deprecated. Please use getInteger() instead."),
    FAST_ENTRY("getString", (nodeCall<GET, karvo::MetaType_STRING_NOTNULL>),
               READER_DOC(getString, " as a string.", "str.")),
    FAST_ENTRY("getVORNList", (nodeCall<GET, karvo::MetaType_VORNLIST_NOTNULL>),
               READER_DOC(getVORNList, " as a VORNList.", "VORNList.")),

    FAST_ENTRY("set", (valueNodeCall<karvo::NATIVE_SET, MetaType_NONE>),
               DOC("Sets the value of a global node.", "set(value, globalName, subscripts...)",
                   "value : new value of the global node.The new value may be bool, bytes, bytearray, Decimal, "
                   "float, int, str, or VORNList.\n" NODE_LINES,
                   "Returns None.")),
    FAST_ENTRY("kill", (nodeCall<karvo::NATIVE_KILL, MetaType_NONE>),
               DOC("Kills a global node including any descendants.", "kill(globalName, subscripts...)", NODE_LINES,
                   "Returns None.")),
    FAST_ENTRY("increment", (valueNodeCall<karvo::NATIVE_INCREMENT, karvo::MetaType_VARIANT_NOTNULL>),
               DOC("Increments a global node by the value argument.", "increment(value, globalName, subscripts...)",
                   "value : amount by which to increment.\n" NODE_LINES,
                   "Returns the new value of the global node.The new value may be Decimal, float, or int.")),
    FAST_ENTRY("isDefined", (nodeCall<karvo::NATIVE_IS_DEFINED, karvo::MetaType_INTEGER_NOTNULL>),
               DOC("Returns whether a global node contains data and whether it has children. This method is "
                   "similar to $DATA in VORN.",
                   "isDefined(globalName, subscripts...)", NODE_LINES,
                   "Returns one of the following four integers : \n0 if the node is undefinedand has no "
                   "children\n1 if the node is definedand has no children\n10 if the node is undefinedand has "
                   "children\n11 if the node is definedand has children.")),
    FAST_ENTRY("nextSubscript", nextSubscript,
               DOC("Returns the next subscript of a global node. This method is similar to $ORDER in VORN.",
                   "nextSubscript(reversed, globalName, subscripts...)",
                   "reversed : boolean to indicate if traversing is reversed\n" NODE_LINES,
                   "Returns the next subscript that is the sibling of the last subscript.Returns None if it "
                   "reaches the end.")),
    FAST_ENTRY("_nextNode", (orderCall<karvo::ORDER_FLAG_BASE + karvo::ORDER_FLAG_NODE, karvo::MetaType_TUPLE>),
               "internal method"),
    FAST_ENTRY("_nextNodeWithStop", nextNodeWithStop, "internal method"),
    FAST_ENTRY("iterator", companionOf<legacyIteratorName>,
               DOC("This method is deprecated, please use node() instead.\n\nReturns an iterator which can iterate "
                   "over the immediate children of a global node.\n\nThe iterator can be set to move forwards or "
                   "backwards, and to return the subscript, the value or both in the iteration.This is similar to "
                   "using the $ORDER function in Taloran.",
                   "iterator(globalName, subscripts...)", NODE_LINES, "Returns an iterator")),
    FAST_ENTRY("node", companionOf<globalNodeName>,
               DOC("Returns an VORNGlobalNode object which is an iterable object behaves like a virtual dictionary "
                   "representing the immediate children of a global node.\n\nVORNGLobalNode is iterable, "
                   "reversable, indexableand sliceable.Please refer to VORNGLobalNode for more details.",
                   "node(globalName, subscripts...)", NODE_LINES, "Returns an VORNGLobalNode object.")),
    FAST_ENTRY("_sortOrder2", sortOrder2, "internal method"),
    FAST_ENTRY("lock", lock,
               DOC("Locks a global node. It performs an incremental lock and not the implicit unlock before lock "
                   "feature that is also offered in VORN. Throws a <TIMEOUT> exception if the timeout is reached "
                   "waiting to acquire the lock.",
                   "lock(lockMode, timeout, globalName, subscripts...)",
                   "lockMode : a string containing zero or more of the following characters\nS for shared lock, E "
                   "for escalating lock.\nAn empty string is the default mode(exclusive and non - "
                   "escalating).\ntimeout : number of seconds to wait to acquire the lock\n" NODE_LINES,
                   "Returns None.")),
    FAST_ENTRY("unlock", unlock,
               DOC("Unlock a global node. It perform an incremental unlock and not the implicit unlock before lock "
                   "feature that is also offered in VORN.",
                   "unlock(lockMode, globalName, subscripts...)",
                   "lockMode : a string containing zero or more of the following characters : \nS for shared lock, "
                   "E for escalating lock, I for immediate unlock, D for deferred unlock.\nAn empty string is the "
                   "default mode(exclusive, non - escalating, always defers releasing an unlocked lock to the end "
                   "of the current transaction).\n" NODE_LINES,
                   "Returns None.")),
    {"releaseAllLocks", plainCall<karvo::NATIVE_RELEASE_ALL_LOCKS, MetaType_NONE>, METH_NOARGS,
     DOC_NO_PARAMETERS("Releases all locks associated with the session (i.e. connection).", "releaseAllLocks()",
                       "Returns None.")},
    {"tStart", plainCall<karvo::NATIVE_TSTART, MetaType_NONE>, METH_NOARGS,
     DOC_NO_PARAMETERS("Starts an VORN transaction.", "tStart()", "Returns None.")},
    {"tCommit", plainCall<karvo::NATIVE_TCOMMIT, MetaType_NONE>, METH_NOARGS,
     DOC_NO_PARAMETERS("Commits the current VORN transaction.", "tCommit()", "Returns None.")},
    {"tRollback", plainCall<karvo::NATIVE_TROLLBACK, MetaType_NONE>, METH_NOARGS,
     DOC_NO_PARAMETERS("Rolls back all open VORN transactions in the session (i.e. connection).", "tRollback()",
                       "Returns None.")},
    {"tRollbackOne", plainCall<karvo::NATIVE_TROLLBACK_ONE, MetaType_NONE>, METH_NOARGS,
     DOC_NO_PARAMETERS("Rolls back the current level of VORN transaction. This method is intended for nested "
                       "transactions, when the caller only wants to roll back one level.",
                       "tRollbackOne()", "Returns None.")},
    {"getTLevel", plainCall<karvo::NATIVE_GET_TLEVEL, karvo::MetaType_INTEGER_NOTNULL>, METH_NOARGS,
     DOC_NO_PARAMETERS("Returns the number of nested transactions currently open in the session (i.e. connection). "
                       "This is equivalent to fetching the value of the $TLEVEL special variable in VORN.",
                       "getTLevel()",
                       "Returns an integer indicates the the number of open transactions in the current "
                       "session(i.e.connection).Returns 0 if there are no transactions open.")},

    FAST_ENTRY("function", (serverCall<FUNCTION, MetaType_VARIANT>), FUNCTION_ANY_DOC),
    FAST_ENTRY("functionObject", (serverCall<FUNCTION, MetaType_VARIANT>), FUNCTION_ANY_DOC),
    FAST_ENTRY("functionBoolean", (serverCall<FUNCTION, MetaType_BOOL>),
               FUNCTION_DOC(functionBoolean, " as a boolean.", "a bool.")),
    FAST_ENTRY("functionBytes", (serverCall<FUNCTION, MetaType_BYTES>),
               FUNCTION_DOC(functionBytes, " as bytes.", "bytes.")),
    FAST_ENTRY("functionDecimal", (serverCall<FUNCTION, MetaType_DECIMAL>),
               FUNCTION_DOC(functionDecimal, " as a Decimal.", "a Decimal.")),
    FAST_ENTRY("functionFloat", (serverCall<FUNCTION, MetaType_DOUBLE>),
               FUNCTION_DOC(functionFloat, " as a float.", "a float.")),
    FAST_ENTRY("functionInteger", (serverCall<FUNCTION, MetaType_INTEGER>),
               FUNCTION_DOC(functionInteger, " as an integer.", "an int.")),
    FAST_ENTRY("functionString", (serverCall<FUNCTION, MetaType_STRING>),
               FUNCTION_DOC(functionString, " as a string.", "a str.")),
    FAST_ENTRY("functionVORNList", (serverCall<FUNCTION, MetaType_VORNLIST>),
               FUNCTION_DOC(functionVORNList, " as an VORNList.", "an VORNList.")),
    FAST_ENTRY("procedure", procedure,
               DOC("Calls a procedure that does not return a value.", "procedure(procedureName, routineName, args...)",
                   "procedureName : name of a procedure.\nroutineName : name of an VORN routine.\n" CALL_LINES,
                   "Returns None.")),

    FAST_ENTRY("classMethodValue", (serverCall<CLASS_VALUE, MetaType_VARIANT>), CLASS_ANY_DOC),
    FAST_ENTRY("classMethodObject", (serverCall<CLASS_VALUE, MetaType_VARIANT>), CLASS_ANY_DOC),
    FAST_ENTRY("classMethodBoolean", (serverCall<CLASS_VALUE, MetaType_BOOL>),
               CLASS_DOC(classMethodBoolean, " as a boolean.", "a bool.")),
    FAST_ENTRY("classMethodBytes", (serverCall<CLASS_VALUE, MetaType_BYTES>),
               CLASS_DOC(classMethodBytes, " as bytes.", "bytes.")),
    FAST_ENTRY("classMethodDecimal", (serverCall<CLASS_VALUE, MetaType_DECIMAL>),
               CLASS_DOC(classMethodDecimal, " as a Decimal.", "a Decimal.")),
    FAST_ENTRY("classMethodFloat", (serverCall<CLASS_VALUE, MetaType_DOUBLE>),
               CLASS_DOC(classMethodFloat, " as a float.", "a float.")),
    FAST_ENTRY("classMethodInteger", (serverCall<CLASS_VALUE, MetaType_INTEGER>),
               CLASS_DOC(classMethodInteger, " as a integer.", "a int.")),
    FAST_ENTRY("classMethodString", (serverCall<CLASS_VALUE, MetaType_STRING>),
               CLASS_DOC(classMethodString, " as a string.", "a string.")),
    FAST_ENTRY("classMethodVORNList", (serverCall<CLASS_VALUE, MetaType_VORNLIST>),
               CLASS_DOC(classMethodVORNList, " as an VORNList.", "an VORNList.")),
    FAST_ENTRY("classMethodVoid", (serverCall<karvo::NATIVE_CLASS_METHOD_VOID, MetaType_NONE>),
               DOC("Invoke a classmethod that does not return a value.", "classMethodVoid(className, methodName, args...)",
                   CLASS_LINES, "Returns None.")),
    {"close", close, METH_NOARGS, DOC_NO_PARAMETERS("Close the VORN Native object.", "close()", "Returns None")},
    {nullptr, nullptr, 0, nullptr},
};

// ---- attributes ----

PyObject* getConnection(PyObject* object, void*) {
    // Gives None on an object that was not initialised. The caller receives a reference of its own
    // in both cases.
    PyObject* connection = self(object)->connection;
    return Py_NewRef(connection != nullptr ? connection : Py_None);
}

// Only the connection the core object works on may be stored: any other would make the
// attributes and the object's own calls speak of two different sessions.
int setConnection(PyObject* object, PyObject* value, void*) {
    // Python calls the setter with a null value for del, so this test must come before the type
    // check, which reads the object.
    if (value == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "Cannot delete the _connection attribute");
        return -1;
    }
    if (!PyObject_TypeCheck(value, &VORNConnectionType)) {
        PyErr_SetString(PyExc_TypeError, "_connection attribute must be an vorn.VORNConnection");
        return -1;
    }
    VORNBody* vorn = self(object);
    CoreObject* bound = reinterpret_cast<VORNConnectionObject*>(value)->handle;
    // Compares core connections and not Python wrappers. A wrapper that was reconnected has
    // another handle and is refused, while a different wrapper of the same core connection is
    // accepted. Before VORN_init there is nothing to match, so assignment fails.
    if (vorn->coreConnection == nullptr || bound != vorn->coreConnection) {
        PyErr_SetString(PyExc_ValueError,
                        "_connection must be the connection this VORN object works on (a connection that was "
                        "reconnected or another connection needs a VORN object of its own)");
        return -1;
    }
    // The new reference is taken before the old one is dropped, so assigning the connection that
    // is already stored does not free it in between.
    Py_INCREF(value);
    Py_XSETREF(vorn->connection, value);
    return 0;
}

// Gives 0 when no core object is bound. The number does not keep the core object alive.
PyObject* getHandle(PyObject* object, void*) { return PyLong_FromVoidPtr(self(object)->handle.load()); }

// Read from the core connection the object works on, which its core object keeps.
PyObject* fromConnection(PyObject* object, int code) {
    VORNBody* vorn = self(object);
    // Both fields are null until VORN_init has succeeded, so the attributes raise an error on such
    // an object and do not reach the core with a null connection.
    if (vorn->connection == nullptr || vorn->coreConnection == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "Connection not established");
        return nullptr;
    }
    return connection_operation(vorn->coreConnection, code, false);
}

PyObject* isUnicode(PyObject* object, void*) { return fromConnection(object, karvo::CONNECTION_IS_UNICODE); }

// Fetches the locale as a number and turns it into its name. The number object is released before
// the value is examined, so it does not leak on the error path.
PyObject* locale(PyObject* object, void*) {
    PyObject* number = fromConnection(object, karvo::CONNECTION_LOCALE);
    if (number == nullptr) return nullptr;
    long value = PyLong_AsLong(number);
    Py_DECREF(number);
    // -1 alone does not prove a failure, because it can also be a converted value. The pending
    // error settles it.
    if (value == -1 && PyErr_Occurred()) return nullptr;
    return PyUnicode_FromString(convert_from_VORNLocale(static_cast<int>(value)));
}

// _connection is the one attribute with a setter. Assigning to the others raises an AttributeError
// in Python itself.
PyGetSetDef attributes[] = {
    {"_connection", getConnection, setConnection, "_connection", nullptr},
    {"_handle", getHandle, nullptr, "_handle", nullptr},
    {"_is_unicode", isUnicode, nullptr, "_is_unicode", nullptr},
    {"_locale", locale, nullptr, "_locale", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

// VORN_new and VORN_dealloc must stay a pair, since one constructs the mutex in place and the
// other destroys it. The size given here must be that of the struct both of them use.
PyTypeObject VORNType = [] {
    PyTypeObject t = moduleType(
        "vornsdk.VORN", sizeof(VORNBody), VORN_dealloc,
        "A way to execute basic Taloran commands on an VORN server.\n\nThis class has methods to work with globals and "
        "to call class methodsand routines.Any errors on the server generate Runtime Errors.");
    t.tp_new = VORN_new;
    t.tp_init = VORN_init;
    t.tp_methods = methods;
    t.tp_getset = attributes;
    return t;
}();

} // namespace vornsdk
