#pragma once

// What the entry points of the flat interface share: the thread's last-error record, the
// guard that turns every escaping exception into a recorded error and a failure result,
// and the checks of handles and arguments.

#include <exception>
#include <string>
#include <type_traits>

#include "CoreException.h"
#include "karvocore.h"

// The last error of the calling thread, made on its first use there.
extern thread_local karvo::ErrorDescriptor coreLastError;

namespace karvo::flat {

// Records the exception being handled (called inside a catch block): an SQL error with its
// SQL code, a core error with its code, any other exception as 1001. Never throws.
void recordCurrentException() noexcept;

// Runs work; whatever it throws is recorded and the failure result (null, 0 or nothing) is
// returned instead, so no exception crosses the interface.
template <class Work>
auto guard(Work&& work) noexcept -> std::invoke_result_t<Work> {
    using Result = std::invoke_result_t<Work>;
    try {
        return work();
    } catch (...) {
        recordCurrentException();
    }
    if constexpr (!std::is_void_v<Result>) return Result{};
}

// The handle or value, or 1014 naming the argument when it is null.
template <class T>
T* need(T* pointer, wchar_t const* name) {
    if (pointer == nullptr) throw CoreException(ERROR_ARG_BAD, std::wstring(name) + L" is null");
    return pointer;
}

// The number an INTEGER or BOOL value holds; 1014 naming the argument for a null or any
// other type (a double or a text is never read as the bits of its value word).
long long integerArgument(Variable const* value, wchar_t const* name);

// The same, refused with error when it does not fit 32 bits (it would name another item
// or time-out if cut to its low bits).
int int32Argument(Variable const* value, wchar_t const* name, ErrorCode error);

// A value that wraps a new core object and takes over its one reference; the object is
// released again when the value cannot be made.
Variable* transferToValue(unsigned int type, CoreObject* object);

// A success gives a value, never null: null reads as a failure with nothing recorded.
inline Variable* orNone(Variable* result) { return result != nullptr ? result : Variable::new_none(); }

// 1028 for an entry point whose subsystem is not built yet.
CoreException notBuilt(wchar_t const* entryPoint, wchar_t const* missing);

} // namespace karvo::flat
