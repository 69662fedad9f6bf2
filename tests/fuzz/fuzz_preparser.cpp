// Fuzz target: statement text through the parser as a program could hand it over, with
// every combination of delimited identifiers and row-id mode taken from the first byte.
// The text is built from whole SQL fragments as well as single characters, so that the
// fuzzer reaches the statement rules and not only the scanner. A refused statement raises
// CoreException; anything else (a crash, a hang, a sanitizer report) is a finding.

#include <cstddef>
#include <cstdint>
#include <string>

#include "CoreException.h"
#include "ListWriter.h"
#include "Parser.h"

namespace {

const wchar_t* const fragments[] = {
    L"SELECT ", L"INSERT INTO t VALUES(", L"UPDATE t SET a=", L"DELETE FROM t WHERE ", L"CALL p(",
    L"{? = call p(", L"{call p(", L"EXEC p ", L"EXEC @rc = p ", L"EXPLAIN ", L"SET OPTION x = ", L"WITH c AS (",
    L" ORDER BY ", L" ROWS ", L"JSON_OBJECT('k':", L"JSON_ARRAY(", L"DATEPART(", L"%SQLUPPER(", L"TOP ",
    L"?", L":name", L":h.v", L"NULL", L"'it''s'", L"\"Q\"", L"0x0AFF", L"-12.5E3", L"+7", L"/* c */", L"-- c\n",
    L"(", L")", L",", L" = ", L"}", L" AND ", L" IS ", L" IN (", L"%ID", L"%%",
};
constexpr size_t fragmentCount = sizeof fragments / sizeof fragments[0];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    bool delimited = (data[0] & 1) != 0;
    int rowIdMode = (data[0] >> 1) & 3;
    std::wstring sql;
    for (size_t i = 1; i < size; ++i) {
        uint8_t b = data[i];
        if (b >= 0xC0) sql += fragments[(b - 0xC0) % fragmentCount];
        else if (b >= 0x80 && i + 1 < size) sql += static_cast<wchar_t>(((b & 0x3F) << 8) | data[++i]);
        else sql += static_cast<wchar_t>(b);
    }
    try {
        karvo::Parser parser(sql, delimited, rowIdMode);
        parser.preparse();
        (void)parser.getStatementType();
        (void)parser.getPreparsedSQL();
        (void)parser.getParametersCount();
        (void)parser.getParameters();
        if (karvo::ListWriter* info = parser.getParamInfo()) (void)info->getOffset();
        (void)parser.getExecParams();
    } catch (const karvo::CoreException&) {
    }
    return 0;
}
