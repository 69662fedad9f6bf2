// Long values as streams. Reading a stream column needs the stream requests, which come
// with the cursor's stream support; until then such a column is refused clearly.

#include "CoreException.h"
#include "Cursor.h"

namespace karvo {

Variable* Cursor::getStream(Variable*, bool binary) {
    throw CoreException(ERROR_SUPPORT_UNIMPLEMENTED, binary ? L"Reading a LONGVARBINARY column is not supported yet"
                                                            : L"Reading a LONGVARCHAR column is not supported yet");
}

} // namespace karvo
