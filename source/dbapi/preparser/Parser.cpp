/*
 * Keeps one SQL text with its parameter collection, has a PreParser rewrite the text, and answers
 * from the outcome. preparse() comes first: until it stores a result, the type reads as an update
 * and the text as empty. Exec parameters are kept apart from the ordinary ones.
 */
#include "Parser.h"

#include "CoreException.h"

namespace karvo {

Parser::Parser(std::wstring const& text, bool delimitedIdentifiers, int rowIdMode)
    : parameters(std::make_unique<ParameterCollection>()),
      preParser(std::make_unique<PreParser>(delimitedIdentifiers, rowIdMode)),
      sql(text) {}

Parser::~Parser() = default;

void Parser::preparse() {
    std::unique_ptr<PreParseResult> fresh = preParser->PreParse(sql, parameters.get());
    // A null outcome leaves the result of an earlier run in place.
    if (fresh) result = std::move(fresh);
}

StatementType Parser::getStatementType() { return result ? result->type : STATEMENT_UPDATE; }

std::wstring Parser::getPreparsedSQL() { return result ? result->text : std::wstring(); }

std::wstring Parser::getOptionName() {
    throw CoreException(ERROR_SUPPORT_UNIMPLEMENTED, L"getOptionName Not Supported");
}

std::wstring Parser::getOptionValue() {
    throw CoreException(ERROR_SUPPORT_UNIMPLEMENTED, L"getOptionValue Not Supported");
}

// Exec parameters sit in the same collection, so their number is taken off.
int Parser::getParametersCount() {
    return static_cast<int>(parameters->size()) - preParser->execParameterCount;
}

std::vector<Parser::ParserParameter> Parser::getParameters() {
    std::vector<ParserParameter> list;
    for (unsigned long i = 0; i < parameters->size(); ++i) {
        Parameter* p = parameters->get(i);
        if (p->isExecParam()) continue;
        list.push_back(ParserParameter{p->GetParamType(), p->GetValue()});
    }
    return list;
}

ListWriter* Parser::getParamInfo() { return preParser->ParamInfoGet(); }

// Returns null, not an empty collection, when there is no exec parameter. Names are updated once,
// after the last copy is in.
std::unique_ptr<ParameterCollection> Parser::getExecParams() {
    std::unique_ptr<ParameterCollection> copies;
    for (unsigned long i = 0; i < parameters->size(); ++i) {
        Parameter* p = parameters->get(i);
        if (!p->isExecParam()) continue;
        if (!copies) copies = std::make_unique<ParameterCollection>();
        copies->add(new Parameter(p));
    }
    if (copies) copies->updateNames();
    return copies;
}

} // namespace karvo
