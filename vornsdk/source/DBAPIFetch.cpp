// fetchmany and fetchall: the rows of one core call as a tuple of tuples.

#include "Binding.h"
#include "DBAPI.h"

namespace vornsdk {

PyObject* fetchRows(PyObject* cursor, int code, long long count) {
    Value argument(count >= 0 ? Variable::new_integer(count) : nullptr);
    CursorBody* body = reinterpret_cast<CursorBody*>(cursor);
    bool noHandle = false;
    Variable* result = coreCallLocked(body->lock, [&]() -> Variable* {
        CoreObject* handle = body->handle.load(std::memory_order_relaxed);
        if (handle == nullptr) return noHandle = true, nullptr;
        return karvocore_executeDBAPI(code, handle, argument.get());
    });
    if (noHandle) return handleIsNull();
    if (result == nullptr) return set_PyRuntimeError_from_core(true);
    Value owned(result);
    // Once every row has been handed out the core answers none: no more rows is an empty
    // sequence to the caller.
    if (result->type == Variable::NONE) return PyTuple_New(0);
    return variable_to_pyobject(result);
}

} // namespace vornsdk
