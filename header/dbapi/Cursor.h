#pragma once

// The SQL cursor. So far only the pending-fetch hand-off with the message streams and the
// statement facts that the connection's caches copy are here: the fields the streams and the
// connection read and write, the two fetch operations and get_rsRow. The rest of the cursor
// (statements, parameters, rows) is added with the SQL cursor itself, under the same names.

#include <map>
#include <string>
#include <vector>

#include "CoreObject.h"
#include "Export.h"
#include "StatementType.h"

namespace karvo {

class BufferReader;
class Column;
class InStream;
class MessageChannel;
class OutStream;
class ParameterCollection;
class ResultSetRow;
class Variable;

// Fetch requests; none of them has a body except "FR".
inline constexpr unsigned char SQL_FETCH_DATA[3] = {'F', 'D', 0};
inline constexpr unsigned char SQL_GET_RESULT_SET_OBJECT[3] = {'F', 'R', 0};
inline constexpr unsigned char SQL_STORED_PROCEDURE_FETCH_DATA[3] = {'S', 'F', 0};
inline constexpr unsigned char SQL_MULTIPLE_RESULT_SETS_FETCH_DATA[3] = {'M', 'D', 0};

class KARVO_EXPORT Cursor : public CoreObject {
public:
    // Where the cursor's next buffer of rows stands.
    enum PrefetchState : int {
        PREFETCH_NONE = 0,         // no fetch request is outstanding
        PREFETCH_REQUESTED = 1,    // a fetch request was sent and its reply is not yet being read
        PREFETCH_END_OF_DATA = 2,  // the server has sent the last rows: nothing more is fetched
    };

    // Creates the cursor's own message streams on the connection.
    explicit Cursor(MessageChannel* connection);
    ~Cursor() override;

    // ---- what the message streams ask of the cursor ----
    // They reach the cursor only through these, so that the cursor's own state is its own.

    // A read for this cursor starts: an outstanding fetch is being answered by it.
    void replyReadStarts() {
        if (m_prefetch == PREFETCH_REQUESTED) m_prefetch = PREFETCH_NONE;
    }
    // A fetch request is on its way and its reply is unread.
    bool fetchOutstanding() const { return m_prefetch == PREFETCH_REQUESTED; }
    // Before another message leaves: the outstanding fetch of a cursor that is reading rows
    // must be read first (and parked), as the server answers in order.
    bool fetchToReadFirst();
    // The last buffer of rows ended inside a row: its unread bytes go in front of the next.
    bool rowCutPending();
    // Keeps a reply buffer whose rows the cursor still uses (owned from now on).
    void keepReplyBuffer(BufferReader* reader);
    bool isEndOfData() const { return m_prefetch == PREFETCH_END_OF_DATA; }

    // Asks for the next buffer of rows under the given sequence number (the caller holds
    // the connection's request lock and took the number from the connection).
    void requestFetch(int sequenceNumber);
    // Reads the reply of the outstanding fetch ahead of other traffic and parks it in the
    // connection under the statement id; true when rows arrived (code 0).
    bool readOOBFetch();
    // The current row index (null when there is none); 1013 when the cursor is closed.
    ResultSetRow* get_rsRow();

    ParameterCollection* m_parameters = nullptr;      // owned
    ParameterCollection* m_execParameters = nullptr;  // owned
    unsigned char* m_parameterInfo = nullptr;         // owned (new[])
    int m_parameterInfoLength = 0;
    int m_statementType = STATEMENT_UPDATE;
    std::wstring m_sql;
    int m_statementId = 0;
    long long m_feature = 0;
    long long m_featureArgument = 0;
    std::vector<Column*> m_columns;  // owned
    bool m_multipleResultSets = false;
    int m_returnValueState = 0;
    std::map<std::wstring, std::wstring> m_parameterNames;
    bool m_hasLongColumns = false;
    PrefetchState m_prefetch = PREFETCH_NONE;
    MessageChannel* m_connection;
    InStream* m_in;
    OutStream* m_out;
    int m_mode = 0;  // 2: procedure call
    bool m_closed = false;
    // Every reply buffer whose rows the cursor still uses (owned).
    std::vector<BufferReader*> m_replyBuffers;
    ResultSetRow* m_rsRow = nullptr;  // one reference held
    int m_lastError = 0;
    int m_fetchSequence = 0;
    bool m_fromResultSetObject = false;
    Variable* m_resultSetObject = nullptr;  // not owned
};

} // namespace karvo
