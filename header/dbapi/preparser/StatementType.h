#pragma once

namespace karvo {

// The kind of an SQL statement as the preparser (and later the cursor) classifies it.
enum StatementType : int {
    STATEMENT_UPDATE = 0,
    STATEMENT_QUERY = 1,
    STATEMENT_CALL = 2,
    STATEMENT_SYNC_COMMIT_ON = 3,
    STATEMENT_SYNC_COMMIT_OFF = 4,
    STATEMENT_BLOB_SUPPORT_OFF = 5,
    STATEMENT_BLOB_SUPPORT_ON = 6,
    STATEMENT_CALL_RETURN = 7,
    STATEMENT_DDL_ALTER = 8,
    STATEMENT_DDL = 9,
    STATEMENT_PROC_DIRECT_QUERY = 10,
    STATEMENT_PROC_DIRECT_UPDATE = 11,
    STATEMENT_PROC_QUERY = 12,
    STATEMENT_PROC_UPDATE = 13,
    STATEMENT_USE = 15,
    STATEMENT_WITH = 16,
};

} // namespace karvo
