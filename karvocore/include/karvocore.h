#pragma once

/*
 * The flat interface of libkarvocore: plain exported functions named karvocore_..., the only
 * way into the core from outside it. Together with Variable.h (the tagged value, beside this
 * header) it is all a host program needs; nothing else of the core has to be on its include
 * path.
 *
 * Values cross as karvo::Variable*; core objects (connection, native-call object, list,
 * by-reference holder, cursor, row) as opaque handles. A value the core returns is new and
 * belongs to the caller, who deletes it; argument values stay the caller's (the core copies
 * what it keeps). A returned handle carries one reference that the caller owns and gives
 * back with karvocore_deleteObject or karvocore_decrementReferenceCount.
 *
 * No exception leaves the interface. A failure is recorded in the calling thread's last
 * error (karvocore_getLastError) and the call returns null, 0 or nothing. A success leaves
 * the record as it was: read it only after a failure result. A null handle, or a null value
 * that an operation needs, is refused with 1014 naming the argument; values read as an
 * index, a time-out or a count must be INTEGER or BOOL values (anything else is 1014).
 *
 * Seen from C, the part outside the C++ sections remains: the entry points, with opaque
 * handle and value types, and the codes at global scope. C can call the entry points that
 * take no values (versions, reference counts, the codes of the last error); values are made
 * only from C++, through karvo::Variable.
 */

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "Export.h"

#ifdef __cplusplus
#include <cstddef>
#include <string>
#include <type_traits>

#include "Variable.h"
#endif

/* Option numbers of karvocore_setCoreOption and karvocore_getCoreOption. */
typedef enum CoreOptionCode {
    CHAR16_OUT = 0,                    /* decoded text as 16-bit strings */
    CLOSED_PROXY_UPDATE_THRESHOLD = 1, /* closed server objects collected before their release */
    BORROW_BUFFER_ELEMENTS = 2         /* decoded strings point into the received message */
} CoreOptionCode;

/* Operations of karvocore_executeVORNList; indexes count from 1. */
typedef enum VORNListCode {
    LIST_NEW = 0,
    LIST_GET = 1,
    LIST_ADD = 2,
    LIST_SET = 3,
    LIST_REMOVE = 4,
    LIST_CLEAR = 5,
    LIST_COUNT = 6,
    LIST_SIZE = 7,
    LIST_EQUALS = 8,
    LIST_TO_STRING = 9,
    LIST_GET_BUFFER = 10,
    LIST_IS_COMPACT_DOUBLE_ENABLED = 11,
    LIST_GET_CHARSET = 12
} VORNListCode;

/* Operations of karvocore_executeVORNReference. */
typedef enum VORNReferenceCode {
    REFERENCE_NEW = 0,
    REFERENCE_GET_VALUE = 1,
    REFERENCE_SET_VALUE = 2,
    REFERENCE_GET_TYPE = 3,
    REFERENCE_SET_TYPE = 4
} VORNReferenceCode;

#ifdef __cplusplus
namespace karvo {

class CoreObject;

// The last error of one thread: code 0 and SQL code 0 until a failure is recorded.
struct ErrorDescriptor {
    int32_t code = 0;     // the core's error code (1000 to 1047)
    int32_t sqlcode = 0;  // the server's SQL code of the last SQL failure
    std::wstring message;
};

// The operation of a native call (karvocore_executeNative).
enum NativeCode : int {
    NATIVE_GET = 1,
    NATIVE_SET = 2,
    NATIVE_KILL = 3,
    NATIVE_ORDER = 5,
    NATIVE_INCREMENT = 6,
    NATIVE_FUNCTION = 8,
    NATIVE_IS_DEFINED = 9,
    NATIVE_CLASS_METHOD_VALUE = 11,
    NATIVE_CLASS_METHOD_VOID = 12,
    NATIVE_PROCEDURE = 13,
    NATIVE_LOCK = 14,
    NATIVE_UNLOCK = 15,
    NATIVE_RELEASE_ALL_LOCKS = 16,
    NATIVE_TSTART = 17,
    NATIVE_TCOMMIT = 18,
    NATIVE_TROLLBACK = 19,
    NATIVE_TROLLBACK_ONE = 20,
    NATIVE_GET_TLEVEL = 21,
    NATIVE_PROCEDURE_WITH_ARGS = 26,
    NATIVE_OBJECT_INVOKE = 27,
    NATIVE_OBJECT_INVOKE_VOID = 28,
    NATIVE_OBJECT_GET = 29,
    NATIVE_OBJECT_SET = 30,
};

// The order flags of NATIVE_ORDER (its extra value): the base, plus the node form that
// gives (subscript, value), plus reverse order, plus a stop subscript that follows.
inline constexpr int ORDER_FLAG_BASE = 2;
inline constexpr int ORDER_FLAG_NODE = 1;
inline constexpr int ORDER_FLAG_REVERSE = 4;
inline constexpr int ORDER_FLAG_STOP = 8;

// True when a native code addresses a global (or the lock and transaction state) rather
// than calling server code; such calls take no by-reference arguments and no objects.
// False exactly for 8, 11, 12, 13 and 26 to 30.
constexpr bool is_code_global(NativeCode code) {
    unsigned offset = static_cast<unsigned>(code) - 8U;
    return offset > 22U || ((0x3FFC6U >> offset) & 1U) != 0;
}

// Operations of karvocore_executeVORNConnection.
enum VORNConnectionCode : int {
    CONNECTION_HOSTNAME = 0,
    CONNECTION_PORT = 1,
    CONNECTION_NAMESPACE = 2,
    CONNECTION_TIMEOUT = 3,
    CONNECTION_SHAREDMEMORY = 4,
    CONNECTION_LOGFILE = 5,
    CONNECTION_PROTOCOL_VERSION = 6,
    CONNECTION_SERVER_VERSION = 7,
    CONNECTION_IS_UNICODE = 8,
    CONNECTION_LOCALE = 9,
    CONNECTION_COMPACT_DOUBLE = 10,
    CONNECTION_IS_USING_SHARED_MEMORY = 11,
    CONNECTION_IS_CLOSED = 12,
    CONNECTION_SET_TIMEOUT = 13,
    CONNECTION_CREATE_VORN = 14,
    CONNECTION_CLOSE = 15,
    CONNECTION_TO_STRING = 16,
    CONNECTION_DUMP_PROXY_MAPS = 17,
    CONNECTION_CHECK_XDBC_INITIALIZATION = 18,
    CONNECTION_COMMIT = 19,
    CONNECTION_ROLLBACK = 20,
    CONNECTION_SET_AUTOCOMMIT = 21,
    CONNECTION_GET_AUTOCOMMIT = 22,
};

// Operations of karvocore_executeDBAPI.
enum DBAPICode : int {
    DBAPI_NEW_CURSOR = 0,
    DBAPI_DIRECT_EXECUTE = 1,
    DBAPI_EXECUTE = 2,
    DBAPI_EXECUTEMANY = 3,
    DBAPI_FETCHONE = 4,
    DBAPI_FETCHMANY = 5,
    DBAPI_FETCHALL = 6,
    DBAPI_SCROLL = 7,
    DBAPI_CALLPROC = 8,
    DBAPI_NEXTSET = 9,
    DBAPI_DESCRIPTION = 10,
    DBAPI_ROWCOUNT = 11,
    DBAPI_CLOSE = 12,
    DBAPI_IS_CLOSED = 13,
    DBAPI_GET_QUERY_TIMEOUT = 14,
    DBAPI_SET_QUERY_TIMEOUT = 15,
    DBAPI_SET_NAMED_PARAMSTYLE = 16,
};

// Requests from the core to the host program, through the one host callback.
enum ExtensionCallbackCode : int {
    CALLBACK_INIT_THREAD = 0,
    CALLBACK_END_THREAD = 1,
    CALLBACK_INIT_THREAD_DATA = 2,
    CALLBACK_REGISTER_OUTPUT_REDIRECT = 3,
    CALLBACK_UNREGISTER_OUTPUT_REDIRECT = 4,
    CALLBACK_LOAD_MODULE = 5,
    CALLBACK_CONSTRUCTOR_META = 6,
    CALLBACK_METHOD_META = 7,
    CALLBACK_PROPERTY_META = 8,
    CALLBACK_CONSTRUCT = 9,
    CALLBACK_INVOKE_METHOD = 10,
    CALLBACK_GET_ATTRIBUTE = 11,
    CALLBACK_SET_ATTRIBUTE = 12,
    CALLBACK_COLLECTION_TYPE = 13,
    CALLBACK_COLLECTION_LENGTH = 14,
    CALLBACK_COLLECTION_GET_ITEM = 15,
    CALLBACK_COLLECTION_SET_ITEM = 16,
    CALLBACK_BYTES_SLICE = 17,
    CALLBACK_BYTEARRAY_WRITE = 18,
    CALLBACK_INCREF = 19,
    CALLBACK_DECREF = 20,
    CALLBACK_REGISTER_OBJECT = 21,
    CALLBACK_UNREGISTER_OBJECT = 22,
    CALLBACK_NEW_SERVER_PROXY = 23,
    CALLBACK_THREAD_EXIT_HANDLERS = 24,
    CALLBACK_PROCESS_EXIT_HANDLERS = 25,
    CALLBACK_GET_ERROR_TEXT = 26,
    CALLBACK_CLEAR_ERROR = 27,
};

// The host callback: arguments stay the caller's; a non-null result is a new value the
// core owns; null means the host failed and holds an error text (CALLBACK_GET_ERROR_TEXT).
using ExtensionCallbackFunction = Variable* (*)(ExtensionCallbackCode code, Variable* first, Variable* second);

namespace flat_check {

// Each list holds every member of its enum in order; the members must count 0, 1, 2, ...
// without gap or repeat, the numbers the binding sends and answers.
template <class E, std::size_t N>
constexpr bool countsFromZero(E const (&members)[N]) {
    for (std::size_t i = 0; i < N; ++i)
        if (static_cast<std::size_t>(members[i]) != i) return false;
    return true;
}

constexpr CoreOptionCode coreOptions[] = {CHAR16_OUT, CLOSED_PROXY_UPDATE_THRESHOLD, BORROW_BUFFER_ELEMENTS};
constexpr VORNListCode listCodes[] = {LIST_NEW,    LIST_GET,       LIST_ADD,        LIST_SET,
                                      LIST_REMOVE, LIST_CLEAR,     LIST_COUNT,      LIST_SIZE,
                                      LIST_EQUALS, LIST_TO_STRING, LIST_GET_BUFFER, LIST_IS_COMPACT_DOUBLE_ENABLED,
                                      LIST_GET_CHARSET};
constexpr VORNReferenceCode referenceCodes[] = {REFERENCE_NEW, REFERENCE_GET_VALUE, REFERENCE_SET_VALUE,
                                                REFERENCE_GET_TYPE, REFERENCE_SET_TYPE};
constexpr VORNConnectionCode connectionCodes[] = {
    CONNECTION_HOSTNAME,         CONNECTION_PORT,
    CONNECTION_NAMESPACE,        CONNECTION_TIMEOUT,
    CONNECTION_SHAREDMEMORY,     CONNECTION_LOGFILE,
    CONNECTION_PROTOCOL_VERSION, CONNECTION_SERVER_VERSION,
    CONNECTION_IS_UNICODE,       CONNECTION_LOCALE,
    CONNECTION_COMPACT_DOUBLE,   CONNECTION_IS_USING_SHARED_MEMORY,
    CONNECTION_IS_CLOSED,        CONNECTION_SET_TIMEOUT,
    CONNECTION_CREATE_VORN,      CONNECTION_CLOSE,
    CONNECTION_TO_STRING,        CONNECTION_DUMP_PROXY_MAPS,
    CONNECTION_CHECK_XDBC_INITIALIZATION, CONNECTION_COMMIT,
    CONNECTION_ROLLBACK,         CONNECTION_SET_AUTOCOMMIT,
    CONNECTION_GET_AUTOCOMMIT};
constexpr DBAPICode dbapiCodes[] = {DBAPI_NEW_CURSOR,        DBAPI_DIRECT_EXECUTE,      DBAPI_EXECUTE,
                                    DBAPI_EXECUTEMANY,       DBAPI_FETCHONE,            DBAPI_FETCHMANY,
                                    DBAPI_FETCHALL,          DBAPI_SCROLL,              DBAPI_CALLPROC,
                                    DBAPI_NEXTSET,           DBAPI_DESCRIPTION,         DBAPI_ROWCOUNT,
                                    DBAPI_CLOSE,             DBAPI_IS_CLOSED,           DBAPI_GET_QUERY_TIMEOUT,
                                    DBAPI_SET_QUERY_TIMEOUT, DBAPI_SET_NAMED_PARAMSTYLE};
constexpr ExtensionCallbackCode callbackCodes[] = {
    CALLBACK_INIT_THREAD,          CALLBACK_END_THREAD,          CALLBACK_INIT_THREAD_DATA,
    CALLBACK_REGISTER_OUTPUT_REDIRECT, CALLBACK_UNREGISTER_OUTPUT_REDIRECT, CALLBACK_LOAD_MODULE,
    CALLBACK_CONSTRUCTOR_META,     CALLBACK_METHOD_META,         CALLBACK_PROPERTY_META,
    CALLBACK_CONSTRUCT,            CALLBACK_INVOKE_METHOD,       CALLBACK_GET_ATTRIBUTE,
    CALLBACK_SET_ATTRIBUTE,        CALLBACK_COLLECTION_TYPE,     CALLBACK_COLLECTION_LENGTH,
    CALLBACK_COLLECTION_GET_ITEM,  CALLBACK_COLLECTION_SET_ITEM, CALLBACK_BYTES_SLICE,
    CALLBACK_BYTEARRAY_WRITE,      CALLBACK_INCREF,              CALLBACK_DECREF,
    CALLBACK_REGISTER_OBJECT,      CALLBACK_UNREGISTER_OBJECT,   CALLBACK_NEW_SERVER_PROXY,
    CALLBACK_THREAD_EXIT_HANDLERS, CALLBACK_PROCESS_EXIT_HANDLERS, CALLBACK_GET_ERROR_TEXT,
    CALLBACK_CLEAR_ERROR};

static_assert(countsFromZero(coreOptions) && std::size(coreOptions) == 3, "CoreOptionCode is 0 to 2");
static_assert(countsFromZero(listCodes) && std::size(listCodes) == 13, "VORNListCode is 0 to 12");
static_assert(countsFromZero(referenceCodes) && std::size(referenceCodes) == 5, "VORNReferenceCode is 0 to 4");
static_assert(countsFromZero(connectionCodes) && std::size(connectionCodes) == 23, "VORNConnectionCode is 0 to 22");
static_assert(countsFromZero(dbapiCodes) && std::size(dbapiCodes) == 17, "DBAPICode is 0 to 16");
static_assert(countsFromZero(callbackCodes) && std::size(callbackCodes) == 28, "ExtensionCallbackCode is 0 to 27");

// The native codes are sparse: each member with its number and whether it calls server code.
struct NativeRow {
    NativeCode code;
    int number;
    bool callsServerCode;
};
constexpr NativeRow nativeRows[] = {
    {NATIVE_GET, 1, false},
    {NATIVE_SET, 2, false},
    {NATIVE_KILL, 3, false},
    {NATIVE_ORDER, 5, false},
    {NATIVE_INCREMENT, 6, false},
    {NATIVE_FUNCTION, 8, true},
    {NATIVE_IS_DEFINED, 9, false},
    {NATIVE_CLASS_METHOD_VALUE, 11, true},
    {NATIVE_CLASS_METHOD_VOID, 12, true},
    {NATIVE_PROCEDURE, 13, true},
    {NATIVE_LOCK, 14, false},
    {NATIVE_UNLOCK, 15, false},
    {NATIVE_RELEASE_ALL_LOCKS, 16, false},
    {NATIVE_TSTART, 17, false},
    {NATIVE_TCOMMIT, 18, false},
    {NATIVE_TROLLBACK, 19, false},
    {NATIVE_TROLLBACK_ONE, 20, false},
    {NATIVE_GET_TLEVEL, 21, false},
    {NATIVE_PROCEDURE_WITH_ARGS, 26, true},
    {NATIVE_OBJECT_INVOKE, 27, true},
    {NATIVE_OBJECT_INVOKE_VOID, 28, true},
    {NATIVE_OBJECT_GET, 29, true},
    {NATIVE_OBJECT_SET, 30, true},
};
constexpr bool nativeRowsHold() {
    for (NativeRow const& row : nativeRows)
        if (static_cast<int>(row.code) != row.number || is_code_global(row.code) == row.callsServerCode) return false;
    for (int unused : {-1, 0, 4, 7, 10, 22, 23, 24, 25, 31})
        if (!is_code_global(static_cast<NativeCode>(unused))) return false;
    return true;
}
static_assert(nativeRowsHold(), "NativeCode numbers and is_code_global");

// C reads the two codes of the record through a struct of just those fields.
static_assert(std::is_standard_layout_v<ErrorDescriptor> && offsetof(ErrorDescriptor, code) == 0 &&
                  offsetof(ErrorDescriptor, sqlcode) == 4,
              "the codes lead the last-error record");

} // namespace flat_check

} // namespace karvo

typedef karvo::CoreObject karvocore_object;
typedef karvo::Variable karvocore_value;
typedef karvo::ErrorDescriptor karvocore_error;
typedef karvo::ExtensionCallbackFunction karvocore_callback;

extern "C" {
#else
typedef struct karvocore_object karvocore_object;
typedef struct karvocore_value karvocore_value;
/* The leading fields of the last-error record; C reads them through the pointer that
   karvocore_getLastError gives and never makes or copies a record. */
typedef struct karvocore_error {
    int32_t code;
    int32_t sqlcode;
} karvocore_error;
typedef karvocore_value* (*karvocore_callback)(int code, karvocore_value* first, karvocore_value* second);
#endif

/* ---- versions: 2.4.0 ---- */
KARVO_EXPORT int karvocore_getMajorVersion(void);
KARVO_EXPORT int karvocore_getMinorVersion(void);
KARVO_EXPORT int karvocore_getPatchVersion(void);

/* ---- core options (CoreOptionCode) ----
   0 and 2 are switched by whether the value is non-zero; 1 sets the threshold, where a
   negative number counts as 0 (release at once). The value must be a BOOL or INTEGER
   value; other option numbers are ignored. getCoreOption gives a BOOL value for 0 and 2
   and a NONE value for every other option. */
KARVO_EXPORT void karvocore_setCoreOption(int option, karvocore_value* value);
KARVO_EXPORT karvocore_value* karvocore_getCoreOption(int option);

/* ---- connections and native calls ----
   createConnection stores the callback as the one callback of the process (the latest call
   applies to every connection), then connects and logs in. Null texts count as empty; a null
   TLS configuration means none. */
KARVO_EXPORT karvocore_object* karvocore_createConnection(karvocore_callback callback, const wchar_t* host, int port,
                                                          const wchar_t* namespaceName, const wchar_t* user,
                                                          const wchar_t* password, int timeout, bool sharedMemory,
                                                          const wchar_t* logFile, const wchar_t* tlsConfiguration,
                                                          bool autoCommit, int isolationLevel,
                                                          const wchar_t* featureOptions);
KARVO_EXPORT karvocore_object* karvocore_createVORN(karvocore_object* connection);
/* code is a karvo::NativeCode, type a karvo::MetaType; each value may be null. */
KARVO_EXPORT karvocore_value* karvocore_executeNative(karvocore_object* native, int code, int type,
                                                      karvocore_value* target, karvocore_value* method,
                                                      karvocore_value* arguments, karvocore_value* extra);
/* Sends host output to the server; a failure is recorded, the call returns normally. */
KARVO_EXPORT void karvocore_writeRedirectedOutput(karvocore_object* native, int kind, karvocore_value* text);
/* Forgets the host proxy of a server object and queues its reference for release. */
KARVO_EXPORT void karvocore_removeVORNObject(karvocore_object* connection, karvocore_value* oref);

/* ---- the gateway ----
   startGatewayServer stores the callback, checks the TLS argument ("" or "ssl:<name>"),
   the passphrase in VORN_GATEWAY_PASSPHRASE (16 hexadecimal digits, or unset) and the port
   (1 to 65535), then listens on the calling thread until a stop request (result 1) or a
   failure (0). Without a passphrase only a loopback host is accepted (null or empty: the
   loopback addresses). The context getters give the connection whose request the calling
   thread serves, and the one its output goes to; outside a request they record 1047. */
KARVO_EXPORT int karvocore_startGatewayServer(karvocore_callback callback, const wchar_t* port, const wchar_t* logFile,
                                              const wchar_t* serverName, const wchar_t* host,
                                              const wchar_t* tlsArgument);
KARVO_EXPORT karvocore_value* karvocore_getContextConnection(void);
KARVO_EXPORT karvocore_value* karvocore_getOutputConnection(void);

/* ---- reference counts; a null handle is ignored and gives 0 ---- */
KARVO_EXPORT int karvocore_deleteObject(karvocore_object* object);
KARVO_EXPORT void karvocore_incrementReferenceCount(karvocore_object* object);
KARVO_EXPORT int karvocore_decrementReferenceCount(karvocore_object* object);

/* ---- the last error of the calling thread, valid until the thread ends ---- */
KARVO_EXPORT karvocore_error* karvocore_getLastError(void);

/* ---- dispatchers ----
   An operation code outside its enum records 1029 and returns null. */
KARVO_EXPORT karvocore_value* karvocore_executeVORNList(int code, karvocore_object* list, int type,
                                                        karvocore_value* index, karvocore_value* value);
KARVO_EXPORT karvocore_value* karvocore_executeVORNReference(int code, karvocore_object* holder, int type,
                                                             karvocore_value* value);
KARVO_EXPORT karvocore_value* karvocore_executeVORNConnection(karvocore_object* connection, int code,
                                                              karvocore_value* argument);
/* The SQL cursor's operations (object: the connection for DBAPI_NEW_CURSOR, else a cursor); an
   operation code outside DBAPICode records 1029 and returns null. */
KARVO_EXPORT karvocore_value* karvocore_executeDBAPI(int code, karvocore_object* object, karvocore_value* argument);
/* A fetched row's value: argument is [position], [name] or [[start, stop, step, length]]. */
KARVO_EXPORT karvocore_value* karvocore_executeDBAPI_fetchvalue(karvocore_object* row, karvocore_value* argument);
KARVO_EXPORT karvocore_value* karvocore_executeDBAPI_dataRowLength(karvocore_object* row);
/* 1 when no value of the row is read through the connection (it has no long column, whose
   values come by stream requests), so a read can meet no server request; 0 otherwise, for a
   null row and for a row whose result has ended. Records nothing. */
KARVO_EXPORT int karvocore_executeDBAPI_dataRowIsLocal(karvocore_object* row);

/* A column value as a cell, for a host that builds its own values: an integer, a double or a
   null in place, or a value (a new karvocore_value the caller takes over) for every other
   column type or item, as the column's value reader reads it. The kinds: */
enum karvocore_cell_kind { KARVOCORE_CELL_NULL = 0, KARVOCORE_CELL_INTEGER = 1, KARVOCORE_CELL_DOUBLE = 2,
                           KARVOCORE_CELL_VALUE = 3 };
typedef struct karvocore_cell {
    int kind;
    union {
        long long integer;
        double real;
        karvocore_value* value;
    } u;
} karvocore_cell;
/* The value of the row's column at position (negative positions count from the end) as
   karvocore_executeDBAPI_fetchvalue reads it with [position], written into *cell; 1, or 0
   after recording the error. */
KARVO_EXPORT int karvocore_executeDBAPI_fetchcell(karvocore_object* row, long long position, karvocore_cell* cell);
/* The rows of fetchmany (limit rows) or, with limit -1, of fetchall as cells, row after row,
   at most capacity / columns rows per call; *columns receives the column count and *done is
   set once the operation has no more rows to give. The rows written, or -1 after recording. */
KARVO_EXPORT long long karvocore_executeDBAPI_fetchCells(karvocore_object* cursor, long long limit,
                                                         karvocore_cell* cells, long long capacity, long long* columns,
                                                         int* done);

#ifdef __cplusplus
}
#endif
