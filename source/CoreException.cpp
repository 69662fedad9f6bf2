/*
 * Turns error codes into fixed texts and builds the exceptions that carry them. A constructor
 * given a code looks up its text and appends the details, if there are any; one given only a text
 * stores it unchanged under the general error code. Narrow text is widened byte by byte on the way
 * in. The lookup table sits behind a function and is built on first use, so an exception thrown
 * while other static objects are still being set up finds it complete. SQL errors share one
 * library code and keep a second number beside it.
 */
#include "CoreException.h"

#include <cstring>

namespace karvo {

namespace {

// The text is a pointer to a literal, which lives as long as the program, so rows and map can hold
// it without owning it.
struct ErrorRow {
    ErrorCode code;
    const wchar_t* text;
};

// Rows that consist of a bare tag, such as the one for ERROR_SQL, leave it to the details to say
// what happened.
constexpr ErrorRow errorRows[] = {
    {ERROR_NONE, L"<NO ERROR> No error"},
    {ERROR_GENERAL, L"<GENERAL ERROR> General error"},
    {ERROR_SYSTEM, L"<SYSTEM ERROR> System exception"},
    {ERROR_INTERNAL, L"<INTERNAL ERROR> Internal error"},
    {ERROR_LINK_TIMEOUT, L"<COMMUNICATION LINK ERROR> Server timed out"},
    {ERROR_LINK_SHARED_CONNECTION, L"<COMMUNICATION LINK ERROR> Shared connection error"},
    {ERROR_LINK_CONNECT_FAILED, L"<COMMUNICATION LINK ERROR> Failed to connect to server"},
    {ERROR_LINK_ACCEPT_FAILED, L"<COMMUNICATION LINK ERROR> Failed to accept connection"},
    {ERROR_LINK_SEND_FAILED, L"<COMMUNICATION LINK ERROR> Failed to send message"},
    {ERROR_LINK_RECEIVE_FAILED, L"<COMMUNICATION LINK ERROR> Failed to receive message"},
    {ERROR_LINK_START_FAILED, L"<COMMUNICATION LINK ERROR> Failed to start server"},
    {ERROR_LINK_DISCONNECTED, L"<COMMUNICATION LINK ERROR> Server disconnected"},
    {ERROR_LINK_FAILURE, L"<COMMUNICATION LINK ERROR> Communication link failure"},
    {ERROR_LINK_CONNECTION_CLOSED, L"<COMMUNICATION LINK ERROR> Connection closed"},
    {ERROR_LINK_CURSOR_CLOSED, L"<COMMUNICATION LINK ERROR> Cursor closed"},
    {ERROR_ARG_BAD, L"<ARGUMENT ERROR> Bad argument given"},
    {ERROR_ARG_TOO_LARGE, L"<ARGUMENT ERROR> Argument value too large"},
    {ERROR_ARG_EMPTY, L"<ARGUMENT ERROR> Empty argument given"},
    {ERROR_ARG_WRONG_POSITION, L"<ARGUMENT ERROR> Argument in wrong position"},
    {ERROR_ARG_UNTERMINATED, L"<ARGUMENT ERROR> Parameter unterminated"},
    {ERROR_DATA_INVALID_NUMBER, L"<DATA ERROR> Invalid number"},
    {ERROR_DATA_TO_DOUBLE, L"<DATA ERROR> Error converting to double"},
    {ERROR_DATA_TO_FLOAT, L"<DATA ERROR> Error converting to float"},
    {ERROR_DATA_DECIMAL_RANGE, L"<DATA ERROR> Decimal out of range"},
    {ERROR_DATA_NAN_TO_INTEGER, L"<DATA ERROR> Cannot convert NAN to integer"},
    {ERROR_DATA_INF_TO_INTEGER, L"<DATA ERROR> Cannot convert INF to integer"},
    {ERROR_DATA_ENCODING, L"<DATA ERROR> String encoding/decoding error"},
    {ERROR_SUPPORT_PROTOCOL, L"<SUPPORT ERROR> connection failed: VORN xDBC protocol is not compatible"},
    {ERROR_SUPPORT_8BIT_SERVER, L"<SUPPORT ERROR> Cannot connect to 8 bit server"},
    {ERROR_SUPPORT_UNIMPLEMENTED, L"<SUPPORT ERROR> Unimplemented method"},
    {ERROR_SUPPORT_FEATURE, L"<SUPPORT ERROR> Feature is not supported"},
    {ERROR_SUPPORT_UNKNOWN, L"<SUPPORT ERROR> Unknown error occured"},
    {ERROR_LIST_NOT_A_LIST, L"<LIST ERROR> Buffer does not contain an VORN list"},
    {ERROR_LIST_INDEX, L"<LIST ERROR> List index out of bounds"},
    {ERROR_LIST_FORMAT, L"<LIST ERROR> Incorrect list format, unsupported type for VORNList"},
    {ERROR_LIST_UNKNOWN_TYPE, L"<LIST ERROR> Cannot write argument in list: unknown list type detected"},
    {ERROR_LIST_END, L"<LIST ERROR> List index out of bounds: End of list"},
    {ERROR_LIST_UNDEFINED, L"<LIST ERROR> List item is undefined"},
    {ERROR_LIST_COMPACT_DOUBLE, L"<LIST ERROR> Cannot embed an VORNList with Compact Double enabled into an VORNList with Compact Double disabled"},
    {ERROR_COMM_UNKNOWN_TYPE, L"<COMMUNICATION ERROR> Unknown Message type"},
    {ERROR_COMM_INVALID_MESSAGE, L"<COMMUNICATION ERROR> Invalid Message received"},
    {ERROR_COMM_OUT_OF_ORDER, L"<COMMUNICATION ERROR> Message out of order"},
    {ERROR_COMM_TOO_LARGE, L"<COMMUNICATION ERROR> Message too large"},
    {ERROR_BUFFER_OVERFLOW, L"<BUFFER ERROR> Buffer overflowed, buffer size too small"},
    {ERROR_BUFFER_NO_REALLOC, L"<BUFFER ERROR> Memory can not be reallocated, see used constructor"},
    {ERROR_SQL, L"<SQL ERROR>"},
    {ERROR_PARAMETER, L"<PARAMETER ERROR>"},
    {ERROR_SQL_STATEMENT, L"<SQL STATEMENT ERROR>"},
    {ERROR_USAGE, L"<USAGE ERROR>"},
};
// Adding or removing a row stops the build until this number is changed too. It checks the count
// only, not whether a code occurs twice.
static_assert(sizeof(errorRows) / sizeof(errorRows[0]) == 49, "the error table has 49 rows");

// The reference stays valid until static objects are destroyed at exit. The language also makes
// the first call safe when several threads arrive at once.
const std::map<ErrorCode, const wchar_t*>& buildTable() {
    // Function-local static: built on first use, safe whatever the order of static initialisers.
    static const std::map<ErrorCode, const wchar_t*> table = [] {
        std::map<ErrorCode, const wchar_t*> m;
        // emplace keeps the first row if a code is repeated, so a later duplicate would have no
        // effect.
        for (const ErrorRow& row : errorRows) m.emplace(row.code, row.text);
        return m;
    }();
    return table;
}

// A null pointer means that there are no details. An empty string is different: it still adds ";
// Details: " with nothing behind it.
std::wstring compose(int code, std::wstring const* details) {
    std::wstring text = CoreException::fixedText(code);
    if (details != nullptr) {
        text += L"; Details: ";
        text += *details;
    }
    return text;
}

} // namespace

// This reference is bound during static initialisation, so code that may run earlier has to call
// buildTable(), as fixedText does.
const std::map<ErrorCode, const wchar_t*>& errorCodeDescription = buildTable();

std::wstring widenBytes(char const* text, size_t length) {
    std::wstring wide;
    wide.resize(length);
    // The step through unsigned char matters where char is signed: byte 0xE9 becomes 0x00E9 and
    // not a sign-extended value. Nothing is decoded, so a UTF-8 character of two bytes becomes two
    // wide characters.
    for (size_t i = 0; i < length; ++i) wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
    return wide;
}

// Uses the stored size, so zero bytes inside the text are kept, unlike in the constructor that
// takes a plain pointer.
std::wstring widenBytes(std::string const& text) { return widenBytes(text.data(), text.size()); }

std::wstring CoreException::fixedText(int code) {
    const auto& table = buildTable();
    auto it = table.find(static_cast<ErrorCode>(code));
    // A code without a row gets the text of the general error. That row has to stay in the table,
    // because the iterator is dereferenced without another test.
    if (it == table.end()) it = table.find(ERROR_GENERAL);
    return it->second;
}

// Leaves the message empty, whereas passing ERROR_GENERAL explicitly fills in the fixed text.
CoreException::CoreException() : std::runtime_error(""), errorCode(ERROR_GENERAL) {}

// A null pointer is accepted and gives an empty message; strlen is reached only for a real one.
CoreException::CoreException(char const* text)
    : std::runtime_error(""), errorCode(ERROR_GENERAL),
      message(text ? widenBytes(text, std::strlen(text)) : std::wstring()) {}

CoreException::CoreException(std::string const& text)
    : std::runtime_error(""), errorCode(ERROR_GENERAL), message(widenBytes(text)) {}

// The text becomes the whole message, with no fixed text in front.
CoreException::CoreException(std::wstring const& text)
    : std::runtime_error(""), errorCode(ERROR_GENERAL), message(text) {}

CoreException::CoreException(ErrorCode code)
    : std::runtime_error(""), errorCode(code), message(compose(code, nullptr)) {}

CoreException::CoreException(ErrorCode code, std::wstring const& details)
    : std::runtime_error(""), errorCode(code), message(compose(code, &details)) {}

// The details are widened into a named string first, because compose takes a pointer and the
// string must live until it returns.
CoreException::CoreException(ErrorCode code, std::string const& details)
    : std::runtime_error(""), errorCode(code) {
    std::wstring wide = widenBytes(details);
    message = compose(code, &wide);
}

// As in the other constructors, the runtime_error part gets an empty string, and the wide message
// alone carries the text.
CoreException::CoreException(CoreException const& other)
    : std::runtime_error(""), errorCode(other.errorCode), message(other.message) {}

// The base part is not assigned. It holds an empty text in both objects, so nothing is lost.
CoreException& CoreException::operator=(CoreException const& other) {
    if (this != &other) {
        errorCode = other.errorCode;
        message = other.message;
    }
    return *this;
}

CoreException::~CoreException() = default;

// errorCode is ERROR_SQL whatever the argument is, and the given number goes to sqlCode only. It
// is not added to the message, so a caller who wants it there must put it into the details.
SQLException::SQLException(int code, std::wstring const& details)
    : CoreException(ERROR_SQL, details), sqlCode(code) {}

SQLException::SQLException(int code, std::string const& details)
    : CoreException(ERROR_SQL, details), sqlCode(code) {}

SQLException::~SQLException() = default;

} // namespace karvo
