/*
 * Recognises a procedure call in the token list, writes the procedure name to out and turns the
 * arguments into entries of the ParameterCollection. Exec handles EXEC and EXECUTE statements and
 * flags its parameters with SetExecParam, counting them in execParameterCount. Call handles the
 * CALL form, with or without braces, and keeps the collection in step with the parameter tokens,
 * adding or retyping tokens where needed. Both work on the shared tokens list and set
 * statementKind; false means that the statement was not taken as a call. WriteParamInfo relies on
 * this bookkeeping, so it has to run afterwards.
 */
#include "CoreException.h"
#include "ParameterCollection.h"
#include "PreParser.h"
#include "PreParserSupport.h"

namespace karvo {

using namespace preparse;

// For EXEC @r = p 1, @b = 2 an empty collection ends with three entries: the return value at 0, an
// unnamed 1, and b with the value 2; execParameterCount rises by 3. The name is appended to out,
// which is not cleared here, so the caller must pass it empty.
bool PreParser::Exec(StringBuilder& out, ParameterCollection* parameters) {
    statementKind = STATEMENT_UPDATE;
    TokenListNode* node = tokens->First();
    if (node == nullptr || !(upperIs(node, L"EXEC") || upperIs(node, L"EXECUTE"))) return false;
    statementKind = STATEMENT_CALL;
    node = skipComments(node->Next());
    if (node == nullptr || isStatementWord(node)) return false;

    bool returnValue = false;
    TokenListNode* name = node;
    // After a leading variable the procedure name is the token behind "=". A variable without "="
    // and a further token is rejected.
    if (kindOf(node) == Token::TOKEN_AT_VARIABLE) {
        TokenListNode* equals = node->Next();
        if (equals == nullptr || equals->GetValue()->text != L"=" || equals->Next() == nullptr) return false;
        returnValue = true;
        name = equals->Next();
    }

    out.append(name->GetValue()->text);
    TokenListNode* current = name->Next();
    if (current != nullptr) {
        // An omitted middle part is kept: in db..p 1 the first dot is followed by another dot, not
        // an identifier, so the loop goes round again and out becomes db..p.
        while (current != nullptr && current->GetValue()->text == L".") {
            out.append(L".");
            current = current->Next();
            if (current == nullptr) return false;
            if (kindOf(current) == Token::TOKEN_IDENTIFIER) {
                out.append(current->GetValue()->text);
                current = current->Next();
                if (current == nullptr) return false;
            }
        }
    }

    // Appends the value at valueNode as a parameter and returns the first token it did not
    // consume, where the loop below goes on. An empty argument name stands for a positional
    // argument.
    auto addValue = [this, parameters](TokenListNode* valueNode, std::wstring const& argument) {
        Token* value = valueNode->GetValue();
        TokenListNode* after = valueNode->Next();
        // The sign is an operator token of its own, so "-" and "5" are joined to "-5" under the
        // type of the second token, and both nodes are consumed.
        if (value->TokenTypeGet() == Token::TOKEN_OPERATOR && value->text == L"-" && after != nullptr) {
            Token joined(after->GetValue()->TokenTypeGet(), L"-" + after->GetValue()->text);
            DynamicVariable(false, &joined, 0, parameters);
            after = after->Next();
        } else if (value->TokenTypeGet() == Token::TOKEN_HEX) {
            // As everywhere else the bytes travel as bytes; read as a number, "0x0A" would lose its zero.
            unsigned long length = 0;
            unsigned char* bytes = HexStringToByteArray(value->text, length);
            parameters->add(new Parameter(bytes, length, Parameter::PARAM_CONSTANT, -2, L'c'));
        } else {
            DynamicVariable(false, value, 0, parameters);
        }
        // Takes the last entry, so the branch above must have appended its parameter at the end.
        Parameter* p = parameters->get(parameters->size() - 1);
        p->SetName(argument);
        p->SetExecParam(true);
        ++execParameterCount;
        return after;
    };

    while (current != nullptr) {
        Token* t = current->GetValue();
        Token::TOKEN kind = t->TokenTypeGet();
        if (kind == Token::TOKEN_COMMA) {
            current = current->Next();
        } else if (t->UpperEquals(L"WITH") && upperIs(current->Next(), L"RECOMPILE")) {
            break;
        } else if (kind == Token::TOKEN_AT_VARIABLE) {
            // Drops the "@": @a = 5 gives a parameter named a with the value 5. Without "=" the
            // variable itself is the argument and becomes a PARAM_INOUT entry with a name but no
            // value.
            std::wstring argument = t->text.substr(1);
            TokenListNode* equals = current->Next();
            if (equals != nullptr && equals->GetValue()->text == L"=") {
                if (equals->Next() == nullptr)
                    throw CoreException(ERROR_SQL_STATEMENT, L"Unexpected End-Of-Statement");
                current = addValue(equals->Next(), argument);
            } else {
                auto* p = new Parameter(Parameter::PARAM_INOUT);
                p->SetName(argument);
                p->SetExecParam(true);
                parameters->add(p);
                ++execParameterCount;
                current = equals;
            }
        } else if (kind == Token::TOKEN_OTHER || kind == Token::TOKEN_PARAMETER || kind == Token::TOKEN_OPEN_PAREN ||
                   kind == Token::TOKEN_CLOSE_PAREN || kind == Token::TOKEN_COLON_VARIABLE) {
            current = current->Next();
        } else {
            current = addValue(current, std::wstring());
        }
    }

    // The return value is kept however the argument list ends.
    if (returnValue) {
        statementKind = STATEMENT_CALL_RETURN;
        auto* p = new Parameter(Parameter::PARAM_UNKNOWN);
        p->SetExecParam(true);
        // Goes in front, so the arguments collected above move up by one.
        parameters->add(0, p);
        ++execParameterCount;
    } else {
        statementKind = STATEMENT_CALL;
    }
    return true;
}

// Accepts forms such as {? = call p(1, ?)}; at least one token must follow the name. The checks
// come before the first change to parameters or tokens, so a false result leaves both untouched,
// out empty and statementKind at STATEMENT_UPDATE.
bool PreParser::Call(StringBuilder& out, ParameterCollection* parameters) {
    statementKind = STATEMENT_UPDATE;
    out.clear();
    TokenListNode* node = skipComments(tokens->First());
    if (node == nullptr) return false;
    if (!node->GetValue()->text.empty() && node->GetValue()->text[0] == L'{') {
        node = node->Next();
        if (node == nullptr) return false;
    }

    bool returnValue = false;
    if (kindOf(node) == Token::TOKEN_PARAMETER) {
        TokenListNode* equals = node->Next();
        if (equals == nullptr || equals->GetValue()->text.empty() || equals->GetValue()->text[0] != L'=' ||
            equals->Next() == nullptr)
            return false;
        returnValue = true;
        node = equals->Next();
    }

    // The keyword may be missing only after "? =", where this token is then the procedure name
    // itself.
    if (upperIs(node, L"CALL") || upperIs(node, L"EXEC") || upperIs(node, L"EXECUTE")) {
        node = node->Next();
        if (node == nullptr) return false;
    } else if (!returnValue || kindOf(node) == Token::TOKEN_COLLATION) {
        return false;
    }

    if (isStatementWord(node)) return false;
    TokenListNode* current = node->Next();
    if (current == nullptr || isStatementWord(current)) return false;
    out.append(node->GetValue()->text);
    while (current != nullptr && current->GetValue()->text == L".") {
        out.append(L".");
        current = current->Next();
        if (current != nullptr && kindOf(current) == Token::TOKEN_IDENTIFIER) {
            out.append(current->GetValue()->text);
            current = current->Next();
        }
    }

    // An argument that is an expression (an operator, or a call of its own) cannot travel
    // as one parameter; such a call goes through the statement rewriting instead.
    int depth = 0;
    // The first parenthesis is met at depth 0 and opens the argument list; in p(f(1)) the second
    // is met at depth 1 and rejects the call.
    for (TokenListNode* n = current; n != nullptr; n = n->Next()) {
        Token::TOKEN kind = kindOf(n);
        if (kind == Token::TOKEN_OPERATOR || (kind == Token::TOKEN_OPEN_PAREN && depth > 0)) {
            out.clear();
            return false;
        }
        if (kind == Token::TOKEN_OPEN_PAREN) ++depth;
        else if (kind == Token::TOKEN_CLOSE_PAREN) --depth;
    }

    // Counted before the return value is added, because insert must tell only whether the caller
    // supplied parameters. If so, constants from the text have to go between them at index; if
    // not, appending in token order is enough.
    auto callerCount = static_cast<int>(parameters->size());
    bool insert = callerCount != 0;
    int index = 0;
    if (returnValue) {
        // A return value the caller already put first is reused. Either way slot 0 is taken, so
        // the arguments start at index 1.
        if (callerCount == 0 || parameters->get(0ul)->GetMode() != Parameter::PARAM_RETURN_VALUE)
            parameters->add(0, new Parameter(L"?", Parameter::PARAM_RETURN_VALUE, L'?'));
        index = 1;
    }

    Token::TOKEN previousKind = Token::TOKEN_OTHER;
    for (TokenListNode* n = current; n != nullptr; n = n->Next()) {
        Token* t = n->GetValue();
        Token::TOKEN kind = t->TokenTypeGet();
        switch (kind) {
        case Token::TOKEN_LITERAL:
        case Token::TOKEN_IDENTIFIER:
            index = DynamicVariable(insert, t, index, parameters);
            break;
        case Token::TOKEN_PARAMETER:
            // A caller's own parameter is already in the collection and is only stepped over.
            if (callerCount == 0) parameters->add(new Parameter(L"?", Parameter::PARAM_UNKNOWN, L'?'));
            ++index;
            break;
        case Token::TOKEN_COMMA:
        case Token::TOKEN_CLOSE_PAREN:
            // In p(1,,3) the second comma directly follows a comma, so a default is placed between
            // 1 and 3.
            if (previousKind == Token::TOKEN_OPEN_PAREN || previousKind == Token::TOKEN_COMMA) {
                placeParameter(parameters, insert, index, new Parameter(Parameter::PARAM_DEFAULT, L'd'));
                ++index;
                // The default gets a token of its own so that its description is sent too.
                auto marker = std::make_unique<Token>(Token::TOKEN_PARAMETER, L"?");
                marker->replaced = true;
                // The marker goes before n, which the loop has already reached, so it is not
                // visited and counted a second time.
                tokens->InsertBefore(n, std::move(marker));
            }
            break;
        case Token::TOKEN_NULL:
            index = Null(insert, t, index, parameters);
            break;
        case Token::TOKEN_AT_VARIABLE:
            placeParameter(parameters, insert, index, new Parameter(t->text, Parameter::PARAM_UNKNOWN, L'c'));
            ++index;
            break;
        case Token::TOKEN_COLON_VARIABLE: {
            auto* p = new Parameter(L"?", Parameter::PARAM_UNKNOWN, L'?');
            p->SetName(t->text.substr(1));
            placeParameter(parameters, insert, index, p);
            ++index;
            break;
        }
        case Token::TOKEN_HEX: {
            unsigned long length = 0;
            unsigned char* bytes = HexStringToByteArray(t->text, length);
            placeParameter(parameters, insert, index, new Parameter(bytes, length, Parameter::PARAM_CONSTANT, -2, L'c'));
            // Retyped and marked as replaced, the token gets a "c" description in WriteParamInfo
            // to match the parameter just placed.
            t->TokenTypeSet(Token::TOKEN_PARAMETER);
            t->replaced = true;
            ++index;
            break;
        }
        default:
            break;
        }
        previousKind = kind;
    }

    statementKind = returnValue ? STATEMENT_CALL_RETURN : STATEMENT_CALL;
    return true;
}

} // namespace karvo
