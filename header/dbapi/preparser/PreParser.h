#pragma once

#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "Scanner.h"
#include "StatementType.h"
#include "Token.h"

namespace karvo {

class ListWriter;
class ParameterCollection;

// The rewritten statement and its kind.
struct PreParseResult {
    std::wstring text;
    StatementType type = STATEMENT_UPDATE;
};

// Growable wide text for the rewritten statement.
class StringBuilder {
public:
    StringBuilder& append(std::wstring const& s) {
        value += s;
        return *this;
    }
    void clear() { value.clear(); }
    bool empty() const { return value.empty(); }
    std::wstring const& str() const { return value; }

private:
    std::wstring value;
};

// Tokenises one SQL text and resolves it into the rewritten text, its kind, its
// parameters and the parameter information sent with a prepare.
class PreParser {
public:
    PreParser(bool delimitedIdentifiers, int rowIdMode);
    PreParser(PreParser const&) = delete;
    PreParser& operator=(PreParser const&) = delete;
    virtual ~PreParser();

    virtual bool CacheOnServerGet() const;
    virtual ListWriter* ParamInfoGet() const;
    virtual std::unique_ptr<PreParseResult> PreParse(std::wstring const& sql, ParameterCollection* parameters);
    virtual int Null(bool insert, Token* token, int index, ParameterCollection* parameters);
    virtual bool Call(StringBuilder& out, ParameterCollection* parameters);
    virtual bool matchUpParam(ParameterCollection* parameters, std::wstring const& name, int count);
    virtual bool Exec(StringBuilder& out, ParameterCollection* parameters);
    virtual int DynamicVariable(bool insert, Token* token, int index, ParameterCollection* parameters);

    void CacheOnServerSet(bool flag);
    void Tokenize(std::wstring const& sql);
    std::unique_ptr<PreParseResult> Resolve(std::wstring const& sql, ParameterCollection* parameters);
    StatementType GetTypeForCTE(LinkedListEnumerator e);
    static unsigned char* HexStringToByteArray(std::wstring const& hex, unsigned long& length);
    void appendRowId(StringBuilder& out) const;
    void appendIdAdded(StringBuilder& out) const;

    // The token list of the last Tokenize.
    TokenList const* TokensGet() const { return tokens.get(); }

    static const std::unordered_map<std::wstring, Token::TOKEN> s_KeywordTable;
    static const std::unordered_map<std::wstring, StatementType> s_StatementTable;
    static const std::unordered_map<std::wstring, StatementType> s_ParsedStatements;
    static const std::unordered_map<std::wstring, bool> s_TransactionStatements;
    static const std::set<std::wstring> s_ReservedKeywords;
    static const std::wstring s_replaceparm;

private:
    friend class Parser;
    struct Run;

    // Writes the count and the description pairs into paramInfo.
    void WriteParamInfo(ParameterCollection* parameters);
    // Writes the fixed description of a rewritten EXPLAIN.
    void WriteExplainParamInfo();
    void ResetParamInfo();

    std::unique_ptr<Scanner> scanner;
    bool delimitedIdentifiers;
    std::unique_ptr<TokenList> tokens;
    int execParameterCount = 0;
    StatementType statementKind = STATEMENT_UPDATE;
    int rowIdMode;
    bool cacheOnServer = false;
    std::unique_ptr<ListWriter> paramInfo;
};

} // namespace karvo
