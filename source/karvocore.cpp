// The flat interface's own state: versions, the last-error record and its guard, the
// reference counts and the argument checks. Nothing here reaches beyond the value layer.

#include "karvocore.h"

#include <climits>

#include "CoreObject.h"
#include "FlatInterface.h"
#include "Variable.h"

// One record per thread, so a failure on one thread doesn't overwrite what another is about to
// read.
thread_local karvo::ErrorDescriptor coreLastError;

namespace karvo::flat {

// Call it only from inside a catch handler: the bare throw rethrows the exception being handled,
// and with none active the program terminates. The first matching handler wins, so the types that
// carry an SQL code come before the general ones.
void recordCurrentException() noexcept {
    karvo::ErrorDescriptor& record = coreLastError;
    try {
        try {
            throw;
        } catch (SQLException const& e) {
            // The code is stored before the text, because building the text may itself throw and
            // the outer handler then keeps the code.
            record.code = e.code();
            record.sqlcode = e.getSqlCode();
            record.message = e.wwhat();
        } catch (CausedBySQLException const& e) {
            record.code = e.code();
            record.sqlcode = e.getSqlCode();
            record.message = e.wwhat();
        } catch (CoreException const& e) {
            record.code = e.code();
            record.message = e.wwhat();
        } catch (std::exception const& e) {
            record.code = ERROR_SYSTEM;
            record.message = widenBytes(e.what() != nullptr ? e.what() : "");
        } catch (...) {
            // A foreign object (a host callback may throw anything): still no exception leaves.
            record.code = ERROR_SYSTEM;
            record.message = CoreException(ERROR_SYSTEM, L"an exception that is not a std::exception").wwhat();
        }
    } catch (...) {
        // No room for the text: the code is recorded all the same.
        record.message.clear();
    }
}

// A BOOL is read through the same integer member as an INTEGER, so both come back as a plain
// number.
long long integerArgument(Variable const* value, wchar_t const* name) {
    need(value, name);
    if (value->type != Variable::INTEGER && value->type != Variable::BOOL)
        throw CoreException(ERROR_ARG_BAD, std::wstring(name) + L" must be an INTEGER or BOOL value, not of type " +
                                               std::to_wstring(value->type));
    return value->value.integer;
}

// The given error code is used only for the range: 2147483648 raises it, whereas a wrong type
// raises ERROR_ARG_BAD from integerArgument.
int int32Argument(Variable const* value, wchar_t const* name, ErrorCode error) {
    long long n = integerArgument(value, name);
    if (n < INT_MIN || n > INT_MAX)
        throw CoreException(error, std::wstring(name) + L" " + std::to_wstring(n) + L" does not fit 32 bits");
    return static_cast<int>(n);
}

// Takes over the caller's reference in every outcome. On success it passes to the new value; on
// failure it is released here, so the caller must not release it again.
Variable* transferToValue(unsigned int type, CoreObject* object) {
    try {
        return type == Variable::VORNLIST        ? Variable::new_vornlist_TRANSFER(object)
               : type == Variable::VORNREFERENCE ? Variable::new_vornreference_TRANSFER(object)
                                                 : Variable::new_core_object_TRANSFER(object);
    } catch (...) {
        object->decrement_reference_count();
        throw;
    }
}

// Returns the exception without throwing it; the throw is left to the caller.
CoreException notBuilt(wchar_t const* entryPoint, wchar_t const* missing) {
    return CoreException(ERROR_SUPPORT_UNIMPLEMENTED,
                         std::wstring(entryPoint) + L": " + missing + L" is not built yet");
}

} // namespace karvo::flat

extern "C" {

int karvocore_getMajorVersion(void) { return 2; }
int karvocore_getMinorVersion(void) { return 4; }
int karvocore_getPatchVersion(void) { return 0; }

// Points to the calling thread's record, which its next recorded failure overwrites.
karvo::ErrorDescriptor* karvocore_getLastError(void) { return &coreLastError; }

void karvocore_incrementReferenceCount(karvo::CoreObject* object) {
    if (object != nullptr) object->increment_reference_count();
}

int karvocore_decrementReferenceCount(karvo::CoreObject* object) {
    return object != nullptr ? object->decrement_reference_count() : 0;
}

// Gives up one reference and no more, so other holders keep theirs.
int karvocore_deleteObject(karvo::CoreObject* object) { return karvocore_decrementReferenceCount(object); }

}
