#pragma once

// The SQL cursor: one statement at a time on a connection, with its text, parameters and
// metadata, the reply buffers of its result, the rows handed out, and the state of fetching,
// batches, procedure calls and streams.
//
// Used by one thread at a time; it has no lock of its own. Every exchange with the server
// takes the connection's request lock, and so do the look-ups in the connection's caches.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Connection.h"
#include "CoreException.h"
#include "CoreObject.h"
#include "Export.h"
#include "ParameterDictionary.h"
#include "ResultSetRow.h"
#include "StatementType.h"

namespace karvo {

class BufferReader;
class BufferWriter;
class Column;
class Connection;
class InStream;
class ListReader;
class OutStream;
class Parameter;
class ParameterCollection;
class Parser;
class SQLException;
class Variable;

// Prepare ("PP"), the server's text of an error code ("OE") and the four executions: a
// prepared query or update ("PQ", "PU") and one prepared and run in one exchange ("DQ", "DU").
inline constexpr unsigned char SQL_PREPARE[3] = {'P', 'P', 0};
inline constexpr unsigned char SQL_GET_SERVER_ERROR[3] = {'O', 'E', 0};
inline constexpr unsigned char SQL_PREPARED_QUERY_EXECUTE[3] = {'P', 'Q', 0};
inline constexpr unsigned char SQL_DIRECT_QUERY[3] = {'D', 'Q', 0};
inline constexpr unsigned char SQL_PREPARED_UPDATE_EXECUTE[3] = {'P', 'U', 0};
inline constexpr unsigned char SQL_DIRECT_UPDATE[3] = {'D', 'U', 0};
// Fetch requests; none of them has a body except "FR".
inline constexpr unsigned char SQL_FETCH_DATA[3] = {'F', 'D', 0};
inline constexpr unsigned char SQL_GET_RESULT_SET_OBJECT[3] = {'F', 'R', 0};
inline constexpr unsigned char SQL_STORED_PROCEDURE_FETCH_DATA[3] = {'S', 'F', 0};
inline constexpr unsigned char SQL_MULTIPLE_RESULT_SETS_FETCH_DATA[3] = {'M', 'D', 0};
// Closes the streams of the cursor's statement; body: the integer 0; no reply.
inline constexpr unsigned char SQL_CLOSE_STREAM[3] = {'C', 'S', 0};
// Streams: uploads of long parameter values in chunks, the size and the bytes of a stream.
inline constexpr unsigned char SQL_STORE_BINARY_STREAM[3] = {'S', 'B', 0};
inline constexpr unsigned char SQL_STORE_CHARACTER_STREAM[3] = {'S', 'M', 0};
inline constexpr unsigned char SQL_GET_STREAM_SIZE[3] = {'S', 'S', 0};
inline constexpr unsigned char SQL_READ_STREAM[3] = {'J', 'S', 0};
// Stored procedures: prepare, the query and update executions, the direct call, several
// results and the next of them.
inline constexpr unsigned char SQL_PREPARE_STORED_PROCEDURE[3] = {'S', 'P', 0};
inline constexpr unsigned char SQL_STORED_PROCEDURE_QUERY_EXECUTE[3] = {'S', 'Q', 0};
inline constexpr unsigned char SQL_STORED_PROCEDURE_UPDATE_EXECUTE[3] = {'S', 'U', 0};
inline constexpr unsigned char SQL_DIRECT_STORED_PROCEDURE[3] = {'D', 'S', 0};
inline constexpr unsigned char SQL_EXECUTE_MULTIPLE_RESULT_SETS[3] = {'M', 'S', 0};
inline constexpr unsigned char SQL_GET_MORE_RESULTS[3] = {'M', 'R', 0};

// The codes of an SQL reply header; any other code is an SQL error, whose text "OE" fetches.
enum ReplyCode : int {
    REPLY_OK = 0,
    REPLY_NO_MORE_DATA = 100,   // the last rows of the result
    REPLY_NO_STREAM = 403,
    REPLY_STATEMENT_NOT_FOUND = 404,  // the server no longer knows the prepared statement
};

class KARVO_EXPORT Cursor : public CoreObject {
public:
    // Where the cursor's next buffer of rows stands. This one state is both the count of
    // outstanding fetches (1 while PREFETCH_REQUESTED, else 0) and the end-of-data flag
    // (PREFETCH_END_OF_DATA): a fetch is only asked for after rows with more to come, and the
    // end is only learnt by reading a reply, so the two never hold at once.
    enum PrefetchState : int {
        PREFETCH_NONE = 0,         // no fetch request is outstanding
        PREFETCH_REQUESTED = 1,    // a fetch request was sent and its reply is not yet being read
        PREFETCH_END_OF_DATA = 2,  // the server has sent the last rows: nothing more is fetched
    };

    // 1012 when connection is null or closed; otherwise takes a reference on it and makes the
    // cursor's own message streams on it.
    explicit Cursor(Connection* connection);
    // Closes the cursor. Never throws: a close that fails (a broken connection) is traced,
    // and the connection is closed when a reply it still owes could no longer be read in step.
    ~Cursor() override;

    // ---- lifecycle ----

    // Ends the cursor: reads the reply of a fetch still in flight, closes the streams of the
    // result, releases rows, buffers, columns and the connection. A second call does nothing.
    // A failure while replies are read or the streams are closed is passed on and leaves the
    // cursor open (a later close starts again).
    void close();
    // Discards the previous statement before a new execution.
    void cleanUp();
    // Discards the previous result: its rows (every row of it reads 1013 from now on), row
    // index, reply buffers and columns; reads the reply of a fetch still in flight.
    void cleanUpQuery();
    // "CS" for the cursor's statement (no reply is read).
    void closeAllStreams();
    // 1013 when closed, 1012 without an open connection.
    void throwIfClosed();
    Variable* isClosed();
    Variable* get_rowcount();
    Variable* getQueryTimeout();
    // An integer (or bool) value: 1014 for a negative one or another type, 1002 for null.
    void setQueryTimeout(Variable const* value);
    // The current row index (null when there is none); 1013 when the cursor is closed.
    ResultSetRow* get_rsRow();
    // A BOOL value sets whether parameters come by name; other types are ignored; null: 1002.
    void setNamedParamstyle(Variable const* value);

    // ---- preparse and parameter matching ----

    // Turns sql and the caller's values (m_userValues, m_dictionaries) into the statement's
    // parameters: preparses the text (or takes the parse from the connection's pre-parse
    // cache, looked up by sql as the caller gave it) and matches the values to it.
    void preparse(std::wstring const& sql);
    // Builds m_parameters from the parser and matches the caller's values to them.
    virtual void updateParameters(Parser* parser);
    // Before an unprepared execution: every parameter IN, CONSTANT or DEFAULT.
    void validateParameters();
    // Before a prepared execution: no parameter of unknown direction (named ones default).
    void validatePreparedParameters();
    void isNotDefaultOrReplaced(int index);
    // Binds the EXEC arguments to the statement's parameters by name.
    void bindExecParameters();
    Parameter* getExecParamByName(std::wstring const& name);

    // ---- prepare and statement metadata ----

    // Prepares m_sql: from the connection's prepared-statement cache when it holds the text
    // (never for DDL), else with "PP".
    void prepare();
    // "PP" under a new statement id; the statement enters the cache when the server allows.
    void prepareNew();
    // Takes a cache entry over (no message); false when it cannot be used, and remove set
    // when the entry no longer fits the statement.
    bool prepareCached(Connection::CachedPrepare const* entry, bool& remove);
    // The cache part of prepare, whatever the statement's kind.
    bool getCachedInfo();
    // The server's text of an error code ("OE" under the request lock).
    std::wstring getErrorInfo(int code);
    // The error exchange of every SQL request meeting an error code: "OE", then SQLException.
    [[noreturn]] void throwServerError(int code);
    // Readers of the prepare reply (also of the direct and procedure replies).
    void checkStatementFeature(BufferReader* reader);
    void columnInfo(BufferReader* reader);
    void parameterInfo(BufferReader* reader);
    void readParameterData(BufferReader* reader, long long count, bool procedureMode);

    // ---- execution ----

    // args: [SQL text (WCHARS or UCHARS), optionally the parameters (an ARRAY, or a
    // dictionary when named parameters are on)]. Prepares (unless cached) and runs the
    // statement; a new INTEGER: the row count (-1 after a query).
    Variable* execute(Variable const* args);
    // The same, without a prepare of its own: "DQ"/"DU", or "PQ"/"PU" of a cached statement.
    Variable* directExecute(Variable const* args);
    // The query road or the update road by the statement's kind.
    void executeSwitcher();
    void executeQuery();
    void executeUpdate();
    // The four exchanges.
    void preparedQueryExecute();
    void sendDirectQueryRequest();
    void preparedUpdateExecute();
    void sendDirectUpdateRequest();
    // A statement the server no longer knows (404) goes again directly, once per execution.
    void query404();
    void update404();
    void handleError100(int code);
    void handleError504(int code);
    // The reply now in the input stream becomes the result: its only buffer, and a new row
    // index from where its reader stands (the fast-select form under feature 1).
    void setUpResult();

    // ---- batches ----

    // args: [SQL text, rows]: one "PU" with every row; a new ARRAY with one result per row
    // (an update count, 1, or the text of a failed row). No rows: nothing is sent.
    Variable* executemany(Variable const* args);
    // 1013 when closed; otherwise counts a row (every execution starts the count again).
    void addBatch();

    // ---- stored procedures ----

    // args: [name or call text, optionally the parameters]; the parameters after the call
    // (IN values as sent, INOUT, OUT and return values filled in), NONE when there are none.
    Variable* callproc(Variable const* args);
    virtual void prepareStoredProcedure();
    virtual int processStoredProcedureMetaData(BufferReader* reader, bool strict);
    virtual bool storedProcedureParameterInfo(BufferReader* reader, bool hasReturnValue, bool strict);
    virtual void writeStoredProcedureParameters();
    virtual void storedProcedureQuery();
    virtual void storedProcedureUpdate();
    virtual bool directExecuteStoredProcedure();
    // The rows reply of "SQ" or "DS" now in the input stream becomes the result.
    void setUpProcedureResult();

    // ---- output parameters and several results ----

    virtual void getOutputParameters(BufferReader* reader);
    Variable* processReturnValues();
    virtual int multipleResultSetsMetaData(BufferReader* reader, bool hasReturnValue, bool strict);
    virtual bool executeMultipleResultSets(bool validate);
    // Opens the rows of a result-set value (the cursor keeps its own copy of it).
    virtual void getResultSet(Variable* value);
    bool getMoreResults();
    // BOOL true when a further result set was opened, else NONE.
    Variable* nextset();

    // ---- parameter writing and conversion ----

    // The parameter block of "PQ"/"DQ" and of "PU"/"DU" into the output stream's message.
    void writeParameters();
    void writeUpdateParameters();
    // Brings the value of a DATE, TIME or POSIXTIME parameter into the server's form.
    void convertParameterValue(Parameter* parameter);
    // A long parameter value as it is written: the value itself when it goes inline
    // (madeNew false), else the handle of its upload (madeNew true: the caller deletes it).
    Variable* sendStream(long long sqlType, Variable* value, bool& madeNew);

    // ---- results ----

    // Ends the open result: every row of it reads 1013 from now on; the kept rows, the row
    // index and the reply buffers are released, and a fetch reply the connection read ahead
    // for the statement is discarded. Every place that lets go of a result goes through here.
    void endResult();
    // Keeps a copy of a result-set object's identifying value (owned; freed by every clean-up).
    void keepResultSetObject(Variable const* value);
    // The content of the stream a long column's item names (binary or characters).
    Variable* getStream(Variable* handle, bool binary);

    // ---- what the message streams ask of the cursor ----
    // They reach the cursor only through these, so that the cursor's own state is its own.

    // A read for this cursor starts: an outstanding fetch is being answered by it.
    void replyReadStarts() {
        if (m_prefetch == PREFETCH_REQUESTED) m_prefetch = PREFETCH_NONE;
    }
    // A fetch request is on its way and its reply is unread.
    bool fetchOutstanding() const { return m_prefetch == PREFETCH_REQUESTED; }
    int outstandingFetches() const { return m_prefetch == PREFETCH_REQUESTED ? 1 : 0; }
    // Before another message leaves: the outstanding fetch of a cursor that is reading rows
    // must be read first (and parked), as the server answers in order.
    bool fetchToReadFirst();
    // The last buffer of rows ended inside a row: its unread bytes go in front of the next.
    bool rowCutPending();
    // Keeps a reply buffer whose rows the cursor still uses (owned from now on).
    void keepReplyBuffer(BufferReader* reader);
    bool isEndOfData() const { return m_prefetch == PREFETCH_END_OF_DATA; }
    // The end-of-data flag (a fetch still in flight stays so: its reply is read first).
    void setEndOfData(bool end) {
        if (m_prefetch == PREFETCH_REQUESTED) return;
        m_prefetch = end ? PREFETCH_END_OF_DATA : PREFETCH_NONE;
    }

    // Asks for the next buffer of rows under the given sequence number (the caller holds
    // the connection's request lock and took the number from the connection).
    void requestFetch(int sequenceNumber);
    // Reads the reply of the outstanding fetch ahead of other traffic and parks it in the
    // connection under the statement id of the fetch, with its reply code in its header: an
    // error in it is raised on this cursor's next buffer step, never into the request that
    // made the early read. True when rows arrived (code 0).
    bool readOOBFetch();

    // ---- fetching ----

    // Where a kept row lies: its reply buffer (an index into m_replyBuffers) and the bounds of
    // its bytes (a fast-select row: its item's data). Rows objects are made from this only
    // when a row is handed out again, so a kept row costs these twelve bytes.
    struct KeptRow {
        int buffer;
        int start;
        int end;
    };

    // Indexes the next row of the result, stepping to the next buffer when the current one
    // has no more; true when a row was indexed (it is then m_rsRow's currentRow, one
    // reference that the caller takes over).
    bool fetchoneHelper();
    // Makes the next buffer of the result the one being indexed: a reply read ahead for it,
    // or the reply of its fetch (sent now when none is in flight). None left: m_currentBuffer
    // becomes null. A failed fetch raises its error, then again on every later step.
    void switchBuffer();
    // A new row object for kept row n (the caller's reference), or null when n is not kept.
    ResultSetRow::DataRow* keptRow(long long n);
    // Reads the reply of a fetch of this cursor still in flight.
    void cleanUpFetches();
    // A new ARRAY taking over values; 1002 when it cannot be made.
    static Variable* convert_vector_to_array(std::vector<Variable*>& values);

    // ---- fetch operations ----

    // The next row (the caller's reference), or null.
    ResultSetRow::DataRow* fetchone();
    // Up to count (its value word, unsigned) rows as value arrays; NONE once every row has
    // been handed out.
    Variable* fetchmany(Variable const* count);
    Variable* fetchall();
    // args: [value] or [value, mode], mode "relative" (the default) or "absolute".
    ResultSetRow::DataRow* scroll(Variable const* args);
    // One 7-element ARRAY per column, or NONE without columns.
    Variable* description();

    // ---- state ----

    Parser* m_parser = nullptr;                       // owned; null when the parse came from the cache
    ParameterCollection* m_parameters = nullptr;      // owned
    ParameterCollection* m_execParameters = nullptr;  // owned
    unsigned char* m_parameterInfo = nullptr;         // owned (new[])
    int m_parameterInfoLength = 0;
    int m_statementType = STATEMENT_UPDATE;
    std::wstring m_sql;  // preparsed text; key of the prepared-statement cache
    int m_statementId = 0;
    long long m_feature = 0;  // 1 fast select, 2 fast insert
    long long m_featureArgument = 0;
    bool m_noBatchRowResults = false;  // bit 2 of the prepare flags
    bool m_cacheable = false;          // bit 0 of the prepare flags
    std::vector<Column*> m_columns;    // owned
    bool m_multipleResultSets = false;
    int m_returnValueState = 0;
    // m_outstandingFetches and m_endOfData: the one prefetch state (above).
    PrefetchState m_prefetch = PREFETCH_NONE;
    std::map<std::wstring, std::wstring> m_parameterNames;  // server's name to the caller's
    bool m_hasLongColumns = false;
    Connection* m_connection = nullptr;  // one reference held
    InStream* m_in = nullptr;            // owned
    OutStream* m_out = nullptr;          // owned
    int m_mode = 0;                      // 0 direct execute, 1 execute (many), 2 procedure call
    bool m_closed = false;
    int m_batchRows = 0;
    BufferReader* m_currentBuffer = nullptr;  // one of m_replyBuffers
    std::vector<BufferReader*> m_replyBuffers;  // owned
    int m_bufferIndex = -1;
    long long m_rowcount = -1;
    ResultSetRow* m_rsRow = nullptr;  // one reference held
    int m_lastError = 0;
    long long m_queryTimeout = 0;
    int m_fetchSequence = 0;
    bool m_batch = false;
    std::vector<long long> m_batchRowResults;
    std::vector<std::wstring> m_batchRowErrors;
    std::vector<Variable*> m_userValues;  // the caller's
    long long m_rowNumber = 0;
    long long m_lastRowNumber = 0;
    long long m_scrollPosition = 0;
    bool m_scrolled = false;
    // Every row indexed so far, in order (row n is m_keptRows[n]); none in procedure mode.
    std::vector<KeptRow> m_keptRows;
    bool m_noMoreResults = false;
    bool m_parameterListMismatch = false;
    ListReader* m_procedureOutput = nullptr;  // owned
    bool m_fromResultSetObject = false;
    Variable* m_resultSetObject = nullptr;  // owned (keepResultSetObject); cleared by every clean-up
    long long m_resultCount = 0;
    bool m_namedParamstyle = false;
    ParameterDictionary* m_currentDictionary = nullptr;  // the caller's
    std::vector<ParameterDictionary*> m_dictionaries;    // the caller's
    bool m_streamsOpen = false;
    // The text as the caller gave it to preparse: the key of the pre-parse cache.
    std::wstring m_preparseKey;
    // Re-sends after a 404 that the running execution has made (one at most).
    int m_resends = 0;
    // The statement id of the last stream upload: kept apart, so that the statement keeps
    // its own id for its execution, its fetches and the statement cache.
    int m_streamStatementId = 0;

    // A reply buffer of an ended result, for the next result's reply (owned; null when none).
    BufferReader* m_spareBuffer = nullptr;
    // The row index of an ended plain result that no row held any more, for the next plain
    // result (one reference; null when none).
    ResultSetRow* m_spareRsRow = nullptr;
    // The columns of the last ended result (owned; freed with the columns).
    std::vector<Column*> m_spareColumns;
    // The largest buffer kept as the spare (larger ones are freed with their result).
    static constexpr unsigned long SPARE_BUFFER_LIMIT = 1ul << 20;
    // The statement id of the open result and of its last fetch request (replies read ahead
    // are parked under the latter).
    int m_resultStatementId = 0;
    int m_fetchStatementId = 0;
    // The error of a failed fetch of the open result, raised again by every later step.
    std::shared_ptr<SQLException> m_fetchFailure;

private:
    // The head of "PP", "DQ" and "DU" under a new statement id: header, 1, the preparsed text
    // and the parameter descriptions; the writer, for the rest of the request.
    BufferWriter* writeStatementText(unsigned char const* type);
    // The rest of an update request ("PU", "DU": null, 0, the parameter block), sent; the
    // reply's code (also in m_lastError), its body in the input stream.
    int exchangeUpdate(BufferWriter* writer);
    // Empties the caller's values when a call ends: no pointer to them outlives it.
    struct ForgetCallerValues {
        Cursor* cursor;
        ~ForgetCallerValues() {
            cursor->m_userValues.clear();
            cursor->m_dictionaries.clear();
            cursor->m_currentDictionary = nullptr;
        }
    };
    // The caller's parameters of execute and callproc (an ARRAY, or a dictionary when named
    // parameters are on) into m_userValues and m_dictionaries.
    void takeCallerParameters(Variable* parameters);
    // A new row index over the current result from start (the fast-select form under feature 1).
    void newRowIndex(int start);
    // The procedure road of execute and directExecute (a CALL or EXEC statement).
    void runProcedure();
    // The rest of the open result's rows (fetchall), an empty list when none are left.
    Variable* resultRows();
    // Reads the first result set that follows a result type of -1 in the reply in hand.
    void openFirstOfSeveral();
    // The failure of an upload, wrapped as "Error writing stream:" (the server's code kept).
    [[noreturn]] void streamFailure(CoreException const& cause);
    // execute (mode 1) and directExecute (mode 0).
    Variable* run(Variable const* args, int mode);
    // The parameter block; update selects the rules of writeUpdateParameters.
    void writeParameterBlock(bool update);
    // The value of a named parameter in the dictionary of the row (the writers' rules).
    Variable* dictionaryValue(Parameter* parameter, size_t row, bool update);
    // Before anything is sent: every named parameter has its entry in the one dictionary.
    void checkNamedValues(bool update);
    // A prepared statement of the cache under m_sql taken over, or false (an entry that no
    // longer fits is erased). The caller holds the request lock.
    bool takeCachedStatement();
    // The result's rows, row index and buffers let go (no read-ahead reply is discarded).
    void dropResult();
    // The open result registered with the connection under its statement id, and let go.
    void openedResult();
    void closedResult();
    // Another cursor of the connection may still fetch under the statement id.
    bool statementInUseElsewhere(int statementId) const;
    // A further buffer of the result can come (in flight, read ahead, or yet to be asked for).
    bool moreBuffers() const;
    // Raises the error of a fetch reply (and keeps it for the later steps).
    [[noreturn]] void fetchFailed(int code);
    // The input stream reads into a reader of its own, never into a buffer that holds rows.
    void freshReader();
    // The rows come from a procedure ("SF"/"MD" fetches), where a row may be cut between buffers.
    bool procedureRows() const;
    // A cut row goes on in the next buffer: its own buffer back in the input stream for the
    // read (which carries the row's bytes over), or its bytes put in front of a reply read
    // ahead. The joined buffer is new; the cut one stays the cursor's.
    void carryCutRow();
    BufferReader* joinCutRow(BufferReader const& next);
    // The values of kept row n, as a fetch of many rows hands them out.
    Variable* keptValues(long long n);
    // fetchmany and fetchall: up to limit rows as value arrays.
    Variable* fetchRows(unsigned long long limit);
    // The value-dependent steps of matching, over the parameters the statement text made:
    // named placeholders, directions of procedure arguments, the counts. The same on a
    // pre-parse cache hit as on the first run.
    void matchValues();
    // The shapes of the caller's values; true when a batch row is empty.
    bool checkValueShapes();
    // Reads the reply of a fetch still in flight (under the request lock), or gives it up
    // when the connection is closed and nothing can come.
    void drainFetch();
    // Releases every kept row once and empties both containers.
    void releaseKeptRows();
    void deleteColumns();
    // The columns of a cached statement as the cursor's (clones, unless the cursor holds
    // columns the same as them already).
    void takeColumns(std::vector<Column*> const& cached);
    // The columns of an ended result put aside (m_spareColumns) for the next run to take.
    void setColumnsAside();
    void deleteStatement();
    // Deletes every reply buffer (the input stream first lets go of one it still reads).
    void deleteReplyBuffers();
    void deleteResultSetObject();
    // What cleanUp and close both reset: the statement's values, settings and flags.
    void resetStatement();
    // What close() frees after its exchanges, without any exchange.
    void releaseAll();
};

} // namespace karvo
