#pragma once

// The index of the rows of a reply buffer. So far only what the message streams read is
// here; the row index itself is added with the SQL cursor.

#include "CoreObject.h"
#include "Export.h"

namespace karvo {

class KARVO_EXPORT ResultSetRow : public CoreObject {
public:
    ResultSetRow() = default;
    ~ResultSetRow() override;

    // A buffer ended inside a row: the stream carries the buffer's unread bytes in front
    // of the next rows reply.
    bool rowCut = false;
};

} // namespace karvo
