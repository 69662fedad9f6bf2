// The parameter-information list of a preparsed statement.

#include "CoreException.h"
#include "ListWriter.h"
#include "ParameterCollection.h"
#include "PreParser.h"
#include "PreParserSupport.h"

namespace karvo {

using namespace preparse;

PreParser::PreParser(bool delimited, int mode) : delimitedIdentifiers(delimited), rowIdMode(mode) {}

PreParser::~PreParser() = default;

ListWriter* PreParser::ParamInfoGet() const { return paramInfo.get(); }

// Must run before either of the Write methods, since both use paramInfo unchecked. Later calls
// empty the same object, so a pointer from ParamInfoGet stays usable.
void PreParser::ResetParamInfo() {
    if (!paramInfo) paramInfo = std::make_unique<ListWriter>(LOCALE_UNICODE, false);
    else paramInfo->clear();
}

// Describes four fixed "c" entries, one with code 2 and three with code 1; the leading 4 has to
// match their number.
void PreParser::WriteExplainParamInfo() {
    paramInfo->set(4LL);
    paramInfo->set("c");
    paramInfo->set(2LL);
    for (int i = 0; i < 3; ++i) {
        paramInfo->set("c");
        paramInfo->set(1LL);
    }
}

void PreParser::WriteParamInfo(ParameterCollection* parameters) {
    // Parameters made by Exec are not announced: with 3 entries, all from Exec, the count is 0 and
    // no token is described.
    long long count = static_cast<long long>(parameters->size()) - execParameterCount;
    paramInfo->set(count);
    long long pairs = 0;
    // Stops at count, so surplus host tokens are ignored, while too few make the check below
    // throw.
    for (TokenListNode* n = tokens->First(); n != nullptr && pairs < count; n = n->Next()) {
        Token* t = n->GetValue();
        if (!isHostToken(t->TokenTypeGet())) continue;
        paramInfo->set(t->replaced ? "c" : "?");
        paramInfo->set(static_cast<long long>(t->typeCode));
        ++pairs;
    }
    // The server reads as many descriptions as the count announces.
    if (pairs != (count > 0 ? count : 0))
        throw CoreException(ERROR_PARAMETER, L"The statement has " + std::to_wstring(count) + L" parameters but only " +
                                                 std::to_wstring(pairs) + L" descriptions");
}

} // namespace karvo
