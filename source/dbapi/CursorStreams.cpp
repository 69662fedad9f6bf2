// Long values as streams. Reading a stream column and uploading a long parameter value need
// the stream requests, which come with the cursor's stream support; until then both are
// refused clearly. Long parameter values short enough to go inline are written as they are.

#include "CoreException.h"
#include "Cursor.h"
#include "Variable.h"

namespace karvo {

namespace {

// The most elements (bytes, characters or UTF-16 units) a long value carries inline.
constexpr unsigned long long INLINE_STREAM_LIMIT = 100000;

} // namespace

Variable* Cursor::getStream(Variable*, bool binary) {
    throw CoreException(ERROR_SUPPORT_UNIMPLEMENTED, binary ? L"Reading a LONGVARBINARY column is not supported yet"
                                                            : L"Reading a LONGVARCHAR column is not supported yet");
}

Variable* Cursor::sendStream(long long, Variable* value, bool& madeNew) {
    if (value == nullptr) throw CoreException(ERROR_INTERNAL, L"null pointer exception");
    madeNew = false;
    // Numbers and other scalars (size 0) and texts or bytes up to the limit go inline.
    if (value->size <= INLINE_STREAM_LIMIT) return value;
    throw CoreException(ERROR_SUPPORT_UNIMPLEMENTED, L"Sending a long parameter value of " +
                                                         std::to_wstring(value->size) +
                                                         L" elements (more than 100000) as a stream is not supported yet");
}

} // namespace karvo
