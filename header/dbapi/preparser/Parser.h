#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ParameterCollection.h"
#include "PreParser.h"
#include "StatementType.h"

namespace karvo {

class ListWriter;
class Variable;

// The entry point of the preparser: one parser per distinct SQL text.
class Parser {
public:
    struct ParserParameter {
        wchar_t kind;
        Variable* value;  // borrowed from the parameter
    };

    Parser(std::wstring const& sql, bool delimitedIdentifiers, int rowIdMode);
    Parser(Parser const&) = delete;
    Parser& operator=(Parser const&) = delete;
    virtual ~Parser();

    virtual void preparse();
    virtual StatementType getStatementType();
    virtual std::wstring getOptionName();
    virtual std::wstring getOptionValue();
    virtual int getParametersCount();
    virtual std::wstring getPreparsedSQL();
    // One entry per parameter that is not an EXEC argument, in statement order.
    virtual std::vector<ParserParameter> getParameters();
    // Borrowed; valid until the next preparse or the parser's destruction.
    virtual ListWriter* getParamInfo();
    // Copies of the EXEC arguments with their name index, or null when there are none.
    virtual std::unique_ptr<ParameterCollection> getExecParams();

    // Read directly by the cursor.
    std::unique_ptr<ParameterCollection> parameters;

private:
    std::unique_ptr<PreParser> preParser;
    std::unique_ptr<PreParseResult> result;
    std::wstring sql;
};

} // namespace karvo
