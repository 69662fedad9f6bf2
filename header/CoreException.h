#pragma once

#include <map>
#include <stdexcept>
#include <string>

#include "Export.h"

namespace karvo {

enum ErrorCode : int {
    ERROR_NONE = 0,
    ERROR_GENERAL = 1000,
    ERROR_SYSTEM = 1001,
    ERROR_INTERNAL = 1002,
    ERROR_LINK_TIMEOUT = 1003,
    ERROR_LINK_SHARED_CONNECTION = 1004,
    ERROR_LINK_CONNECT_FAILED = 1005,
    ERROR_LINK_ACCEPT_FAILED = 1006,
    ERROR_LINK_SEND_FAILED = 1007,
    ERROR_LINK_RECEIVE_FAILED = 1008,
    ERROR_LINK_START_FAILED = 1009,
    ERROR_LINK_DISCONNECTED = 1010,
    ERROR_LINK_FAILURE = 1011,
    ERROR_LINK_CONNECTION_CLOSED = 1012,
    ERROR_LINK_CURSOR_CLOSED = 1013,
    ERROR_ARG_BAD = 1014,
    ERROR_ARG_TOO_LARGE = 1015,
    ERROR_ARG_EMPTY = 1016,
    ERROR_ARG_WRONG_POSITION = 1017,
    ERROR_ARG_UNTERMINATED = 1018,
    ERROR_DATA_INVALID_NUMBER = 1019,
    ERROR_DATA_TO_DOUBLE = 1020,
    ERROR_DATA_TO_FLOAT = 1021,
    ERROR_DATA_DECIMAL_RANGE = 1022,
    ERROR_DATA_NAN_TO_INTEGER = 1023,
    ERROR_DATA_INF_TO_INTEGER = 1024,
    ERROR_DATA_ENCODING = 1025,
    ERROR_SUPPORT_PROTOCOL = 1026,
    ERROR_SUPPORT_8BIT_SERVER = 1027,
    ERROR_SUPPORT_UNIMPLEMENTED = 1028,
    ERROR_SUPPORT_FEATURE = 1029,
    ERROR_SUPPORT_UNKNOWN = 1030,
    ERROR_LIST_NOT_A_LIST = 1031,
    ERROR_LIST_INDEX = 1032,
    ERROR_LIST_FORMAT = 1033,
    ERROR_LIST_UNKNOWN_TYPE = 1034,
    ERROR_LIST_END = 1035,
    ERROR_LIST_UNDEFINED = 1036,
    ERROR_LIST_COMPACT_DOUBLE = 1037,
    ERROR_COMM_UNKNOWN_TYPE = 1038,
    ERROR_COMM_INVALID_MESSAGE = 1039,
    ERROR_COMM_OUT_OF_ORDER = 1040,
    ERROR_COMM_TOO_LARGE = 1041,
    ERROR_BUFFER_OVERFLOW = 1042,
    ERROR_BUFFER_NO_REALLOC = 1043,
    ERROR_SQL = 1044,
    ERROR_PARAMETER = 1045,
    ERROR_SQL_STATEMENT = 1046,
    ERROR_USAGE = 1047,
};

// Fixed texts by code, built once at load from a constant table.
KARVO_EXPORT extern const std::map<ErrorCode, const wchar_t*>& errorCodeDescription;

// The one exception type of the core. what() is always empty; the message is wwhat().
class KARVO_EXPORT CoreException : public std::runtime_error {
public:
    CoreException();
    explicit CoreException(char const* text);
    explicit CoreException(std::string const& text);
    explicit CoreException(std::wstring const& text);
    CoreException(ErrorCode code);
    CoreException(ErrorCode code, std::wstring const& details);
    CoreException(ErrorCode code, std::string const& details);
    CoreException(ErrorCode code, wchar_t const* details) : CoreException(code, std::wstring(details)) {}
    CoreException(ErrorCode code, char const* details) : CoreException(code, std::string(details)) {}
    CoreException(CoreException const& other);
    CoreException& operator=(CoreException const& other);
    ~CoreException() override;

    std::wstring wwhat() const { return message; }
    int code() const { return errorCode; }

    // The fixed text of a code, or the general text for a code without a row.
    static std::wstring fixedText(int code);

protected:
    int errorCode;
    std::wstring message;
};

// An error the server reported for an SQL statement; code 1044 plus the server's SQL code.
class KARVO_EXPORT SQLException : public CoreException {
public:
    SQLException(int sqlCode, std::wstring const& details);
    SQLException(int sqlCode, std::string const& details);
    SQLException(SQLException const& other) = default;
    SQLException& operator=(SQLException const& other) = default;
    ~SQLException() override;

    int getSqlCode() const { return sqlCode; }

private:
    int sqlCode;
};

// A core error that an SQL error of the server caused (a failed stream upload): its code and
// text are the core error's own, and the server's SQL code goes with it to the last-error record.
class KARVO_EXPORT CausedBySQLException : public CoreException {
public:
    CausedBySQLException(ErrorCode code, std::wstring const& details, int sqlCode)
        : CoreException(code, details), sqlCode(sqlCode) {}
    int getSqlCode() const { return sqlCode; }

private:
    int sqlCode;
};

// Every byte becomes one wide character of the same value (0 to 255).
KARVO_EXPORT std::wstring widenBytes(std::string const& text);
KARVO_EXPORT std::wstring widenBytes(char const* text, size_t length);

} // namespace karvo
