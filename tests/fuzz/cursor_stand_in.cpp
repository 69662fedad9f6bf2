// The one cursor member the row values call (a long column's stream): the fuzz build links no
// cursor, connection or transport, and its rows have no cursor to read a stream through.

#include "CoreException.h"
#include "Cursor.h"
#include "Variable.h"

namespace karvo {

Variable* Cursor::getStream(Variable*, bool) {
    throw CoreException(ERROR_LINK_CONNECTION_CLOSED, L"no connection in the fuzz build");
}

} // namespace karvo
