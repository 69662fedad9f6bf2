/*
 * Rewrites an SQL statement so that its constants travel as parameters and the text holds numbered
 * :%qpar(n) markers in their place. PreParse tokenizes first, then Resolve picks a path by the
 * first word: the text unchanged, a rewrite of its own, or the main loop. In the main loop Run
 * walks the token list once, retypes tokens in place and adds to the caller's ParameterCollection
 * as it goes. A second walk then writes the tokens out and numbers the host tokens. Both walks
 * must agree on which tokens are parameters, and a count at the end checks this.
 */
#include "PreParser.h"

#include <charconv>
#include <cstdio>

#include "CoreException.h"
#include "ParameterCollection.h"
#include "PreParserSupport.h"

namespace karvo {

using namespace preparse;

namespace {

// These words end an ORDER BY list. Literals after them are no longer column positions, so the
// usual literal rules apply again.
bool isOrderEnd(Token const* t) {
    return t->UpperEquals(L"UNION") || t->UpperEquals(L"LIMIT") || t->UpperEquals(L"OFFSET") ||
           t->UpperEquals(L"FETCH") || t->UpperEquals(L"TO_VECTOR");
}

// In a query, literals behind the first comma of these calls stay in the text; identifier() starts
// that state and literal() acts on it.
bool isFormatFunction(Token const* t) {
    return t->UpperEquals(L"ROUND") || t->UpperEquals(L"TO_CHAR") || t->UpperEquals(L"TO_DATE") ||
           t->UpperEquals(L"TO_TIMESTAMP") || t->UpperEquals(L"TO_POSIXTIME");
}

// A literal given as the first argument of these calls names a date part and has to stay in the
// text; datePart() sees to it.
bool isDatePartFunction(Token const* t) {
    return t->UpperEquals(L"DATEPART") || t->UpperEquals(L"TIMESTAMPADD") || t->UpperEquals(L"TIMESTAMPDIFF") ||
           t->UpperEquals(L"DATEADD") || t->UpperEquals(L"DATENAME") || t->UpperEquals(L"DATEDIFF") ||
           t->UpperEquals(L"DATE_TRUNC");
}

// Judges by an optional sign and the one character after it: -.5 and 12 pass, a lone - does not.
// The rest of the text is not looked at.
bool looksNumeric(std::wstring const& s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == L'-' || s[i] == L'+')) ++i;
    return i < s.size() && ((s[i] >= L'0' && s[i] <= L'9') || s[i] == L'.');
}

// The type code that the parameter information carries for a literal.
int literalTypeCode(std::wstring const& text) {
    // Quotes are tested first, so '1.5' gets 4 while a bare 1.5 or 1e3 gets 11 and 42 gets 10. A
    // whole number of 22 or more characters, or of 21 with a leading minus, gets 4 instead of 10.
    if (isQuoted(text)) return 4;
    if (text.find_first_of(L".eE") != std::wstring::npos) return 11;
    if (text.size() >= 22 || (text.size() == 21 && text[0] == L'-')) return 4;
    return 10;
}

// Drops the outer quotes and folds each doubled quote of the same kind into one: 'it''s' gives
// it's. A quote character of the other kind is copied as it stands.
std::wstring unquote(std::wstring const& text) {
    if (!isTerminatedQuote(text)) throw CoreException(ERROR_SQL_STATEMENT, L"unmatched quote in " + text);
    wchar_t q = text[0];
    std::wstring inner = text.substr(1, text.size() - 2);
    std::wstring value;
    value.reserve(inner.size());
    for (size_t i = 0; i < inner.size(); ++i) {
        value += inner[i];
        if (inner[i] == q && i + 1 < inner.size() && inner[i + 1] == q) ++i;
    }
    return value;
}

// Brings a number with an exponent into the shortest form that reads back as the same double:
// 1.50E2 becomes 150. The whole text has to parse, so 1e5x throws, and so does a value outside the
// range of a double.
std::wstring reprintDouble(std::wstring const& text) {
    std::string narrow;
    narrow.reserve(text.size());
    for (wchar_t c : text) {
        if (c > 127) throw CoreException(ERROR_DATA_INVALID_NUMBER, L"Invalid number " + text);
        narrow += static_cast<char>(c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c);
    }
    // from_chars does not accept a leading plus sign.
    if (!narrow.empty() && narrow[0] == '+') narrow.erase(0, 1);
    double d = 0;
    auto [end, ec] = std::from_chars(narrow.data(), narrow.data() + narrow.size(), d);
    if (ec != std::errc() || end != narrow.data() + narrow.size())
        throw CoreException(ERROR_DATA_INVALID_NUMBER, L"Invalid number " + text);
    char buffer[64];
    auto [out, ec2] = std::to_chars(buffer, buffer + sizeof buffer, d);
    if (ec2 != std::errc()) throw CoreException(ERROR_DATA_INVALID_NUMBER, L"Invalid number " + text);
    return widenBytes(buffer, static_cast<size_t>(out - buffer));
}

// Removes a plus sign and leading zeros only: +007 gives 7, -007 gives -7 and 0.50 gives .50. Text
// of nothing but zeros gives 0, and -0 loses its sign as well.
std::wstring stripZeros(std::wstring s) {
    if (!s.empty() && s[0] == L'+') s.erase(0, 1);
    bool negative = !s.empty() && s[0] == L'-';
    size_t start = negative ? 1 : 0;
    size_t firstKept = s.find_first_not_of(L'0', start);
    if (firstKept == std::wstring::npos) return L"0";
    return (negative ? L"-" : L"") + s.substr(firstKept);
}

// The value that a literal of the SQL text stands for.
std::wstring literalValue(std::wstring const& text) {
    // Quotes are tested before digits, so '007' keeps its zeros while a bare 007 becomes 7.
    if (isQuoted(text)) return unquote(text);
    if (!looksNumeric(text)) return text;
    // Only numbers with an exponent go through a double; other numbers stay text, so no digit is
    // lost to rounding.
    if (text.find_first_of(L"eE") != std::wstring::npos) return reprintDouble(text);
    return stripZeros(text);
}

int hexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    return -1;
}

} // namespace

// Working state of one run of the main loop.
struct PreParser::Run {
    PreParser& pp;
    ParameterCollection* params;
    // The number of parameters in the collection before the run. Zero means that the run also has
    // to add one for each ? it meets.
    int callerCount;
    // The place in the collection of the next parameter. It moves on by one with each token that
    // takes a parameter, which keeps the collection in the order of the text.
    int index = 0;
    // Open parentheses at the current token. A rule that consumes a parenthesis without its
    // partner has to count it here, because the loop will not see it.
    int depth = 0;
    // 0 outside a format function, 1 from its name up to a comma, 2 after that comma.
    int funcState = 0;
    // Parentheses opened while funcState is above 0; at 1 the walk is directly in the function's
    // own argument list.
    int funcDepth = 0;
    Token* previous = nullptr;
    // The token that the ORDER BY list has reached: first the BY, then moved along by loop(). Null
    // after a word that ends the list.
    Token* orderMark = nullptr;
    int orderDepth = 0;

    bool inserting() const { return callerCount != 0; }
    void place(Parameter* p) { placeParameter(params, inserting(), index, p); }

    void openParen() {
        ++depth;
        if (funcState > 0) ++funcDepth;
    }
    void closeParen() {
        --depth;
        if (funcState > 0) --funcDepth;
    }

    // Parameters brought by the caller already include the one for this ?, so only the index
    // moves. For a = ? AND b = 5 with one such parameter, the ? takes index from 0 to 1 and the 5
    // is then placed at 1.
    void placeholder() {
        if (callerCount == 0) params->add(new Parameter(L"?", Parameter::PARAM_UNKNOWN, L'?'));
        ++index;
    }
    void atVariable(Token* t) {
        if (!pp.matchUpParam(params, t->text, index)) place(new Parameter(t->text, Parameter::PARAM_UNKNOWN, L'c'));
        ++index;
    }
    void colonVariable(Token* t) {
        auto* p = new Parameter(L"?", Parameter::PARAM_UNKNOWN, L'?');
        // The name goes without its colon: :id is named id.
        p->SetName(t->text.substr(1));
        place(p);
        ++index;
    }
    void hex(Token* t) {
        unsigned long length = 0;
        unsigned char* bytes = HexStringToByteArray(t->text, length);
        // Kind "c": the bytes come from the text and travel as a constant, like other literals.
        place(new Parameter(bytes, length, Parameter::PARAM_CONSTANT, -2, L'c'));
        // The output walk goes by the token type, so this is what puts a marker in place of the
        // hex text.
        t->TokenTypeSet(Token::TOKEN_PARAMETER);
        t->replaced = true;
        ++index;
    }
    // A placeholder or host variable that a rule passes over still gets its parameter,
    // since the output numbers it.
    void passed(Token* t) {
        switch (t->TokenTypeGet()) {
        case Token::TOKEN_PARAMETER: placeholder(); break;
        case Token::TOKEN_AT_VARIABLE: atVariable(t); break;
        case Token::TOKEN_COLON_VARIABLE: colonVariable(t); break;
        default: break;
        }
    }

    void loop(TokenListNode* first);
    // Each of these rules returns the last node it has used up, and the loop goes on with the one
    // after it. Returning the node it was given means that nothing more was consumed.
    TokenListNode* literal(TokenListNode* node);
    TokenListNode* identifier(TokenListNode* node);
    TokenListNode* openParenRule(TokenListNode* node);
    TokenListNode* collation(TokenListNode* node);
    TokenListNode* rows(TokenListNode* node);
    TokenListNode* nestedOrderBy(TokenListNode* byNode);
    TokenListNode* toClosingParen(TokenListNode* from, bool stopAtOrderEnd, void (Run::*each)(Token*));
    void asText(Token* t);
    TokenListNode* json(TokenListNode* node);
    TokenListNode* datePart(TokenListNode* node);
    TokenListNode* balanced(TokenListNode* open);
};

void PreParser::Run::loop(TokenListNode* first) {
    for (TokenListNode* node = first; node != nullptr; node = node->Next()) {
        Token* t = node->GetValue();
        if (node == first && t->UpperEquals(L"{"))
            throw CoreException(ERROR_SQL_STATEMENT, L"'{' encountered at the beginning of the statement");
        // Carries the mark from token to token, so that literal() finds previous equal to
        // orderMark and leaves the 2 of ORDER BY 2 in the text. Once depth falls below orderDepth
        // the mark stays behind and the list is over.
        if (previous != nullptr && previous == orderMark && depth >= orderDepth) previous = orderMark = t;
        Token::TOKEN kind = t->TokenTypeGet();
        switch (kind) {
        case Token::TOKEN_LITERAL: node = literal(node); break;
        case Token::TOKEN_PARAMETER: placeholder(); break;
        case Token::TOKEN_AT_VARIABLE: atVariable(t); break;
        case Token::TOKEN_COLON_VARIABLE: colonVariable(t); break;
        case Token::TOKEN_HEX: hex(t); break;
        case Token::TOKEN_NULL: {
            TokenListNode* before = node->Previous();
            if (before != nullptr) {
                Token::TOKEN k = kindOf(before);
                // NULL stays a keyword after these tokens, as in IS NULL, NOT NULL or a list of
                // values. Elsewhere, as in a = NULL, it becomes a parameter. A NULL with no token
                // before it is left alone too.
                if (k != Token::TOKEN_NOT && k != Token::TOKEN_IS && k != Token::TOKEN_THEN && k != Token::TOKEN_ELSE &&
                    k != Token::TOKEN_COMMA && k != Token::TOKEN_OPEN_PAREN && !upperIs(before, L"SELECT"))
                    index = pp.Null(inserting(), t, index, params);
            }
            break;
        }
        case Token::TOKEN_OPEN_PAREN: node = openParenRule(node); break;
        case Token::TOKEN_CLOSE_PAREN: closeParen(); break;
        case Token::TOKEN_COMMA:
            if (funcState == 1) funcState = 2;
            break;
        case Token::TOKEN_OPERATOR: {
            TokenListNode* a = node->Next();
            TokenListNode* b = a != nullptr ? a->Next() : nullptr;
            TokenListNode* c = b != nullptr ? b->Next() : nullptr;
            // A single literal in parentheses right after an operator, as in = (5), stays in the
            // text. Both parentheses are skipped together, so depth needs no change.
            if (isKind(a, Token::TOKEN_OPEN_PAREN) && isKind(b, Token::TOKEN_LITERAL) && isKind(c, Token::TOKEN_CLOSE_PAREN))
                node = c;
            break;
        }
        case Token::TOKEN_DATATYPE:
            // Skipping the parentheses keeps the length in a type such as VARCHAR(20) as text.
            if (isKind(node->Next(), Token::TOKEN_OPEN_PAREN)) node = balanced(node->Next());
            break;
        case Token::TOKEN_COLLATION: node = collation(node); break;
        case Token::TOKEN_IDENTIFIER: node = identifier(node); break;
        default: break;
        }
        if (kind != Token::TOKEN_OPEN_PAREN && kind != Token::TOKEN_CLOSE_PAREN && kind != Token::TOKEN_COMMA) previous = t;
    }
}

TokenListNode* PreParser::Run::literal(TokenListNode* node) {
    Token* t = node->GetValue();
    TokenListNode* next = node->Next();
    // In ROUND(x, 2) the 2 is met with funcState 2 and funcDepth 1 and stays in the text. With no
    // comma behind it the argument list is done, and both values go back to 0, so the closing
    // parenthesis then changes depth alone.
    if (funcState == 2 && funcDepth == 1) {
        if (!isKind(next, Token::TOKEN_COMMA)) funcState = funcDepth = 0;
        return node;
    }
    if (orderMark != nullptr && previous == orderMark) return node;
    if (isKind(next, Token::TOKEN_CLOSE_PAREN)) {
        TokenListNode* back = node->Previous();
        // A minus sign may stand between the parenthesis and the number, so (-5) is treated like
        // (5).
        if (back != nullptr && !back->GetValue()->text.empty() && back->GetValue()->text[0] == L'-') back = back->Previous();
        if (isKind(back, Token::TOKEN_OPEN_PAREN)) {
            TokenListNode* front = back->Previous();
            // The lone literal stays when nothing precedes the parenthesis, when something other
            // than an identifier does, or when the name before it occurs in s_replaceparm. After
            // another name it goes on to become a parameter.
            bool keep = front == nullptr || kindOf(front) != Token::TOKEN_IDENTIFIER || front->GetValue()->upper.empty() ||
                        s_replaceparm.find(front->GetValue()->upper) != std::wstring::npos;
            if (keep) {
                // The closing parenthesis is used up here and the loop steps past it, so it has to
                // be counted now.
                closeParen();
                return next;
            }
        }
    }
    if (isQuoted(t->text) && !isTerminatedQuote(t->text))
        throw CoreException(ERROR_SQL_STATEMENT, L"unmatched quote in " + t->text);
    // The code is worked out before DynamicVariable, which overwrites the text with a question
    // mark.
    t->typeCode = literalTypeCode(t->text);
    index = pp.DynamicVariable(inserting(), t, index, params);
    return node;
}

// From an opening parenthesis to the one that closes it; placeholders inside get their parameters.
TokenListNode* PreParser::Run::balanced(TokenListNode* open) {
    // Expects open to be an opening parenthesis. Literals inside stay in the text. Both ends are
    // consumed, so depth is left alone; if the closing one is missing, the walk ends on the last
    // token.
    int count = 0;
    TokenListNode* node = open;
    for (TokenListNode* n = open; n != nullptr; n = n->Next()) {
        node = n;
        Token::TOKEN k = kindOf(n);
        if (k == Token::TOKEN_OPEN_PAREN) ++count;
        else if (k == Token::TOKEN_CLOSE_PAREN) --count;
        else passed(n->GetValue());
        if (count == 0) break;
    }
    return node;
}

// Keeps the content of a doubled parenthesis in the text when it is one literal, as in ((5)), or a
// group in braces. Any other content is left to the loop, which then meets the inner parenthesis
// itself.
TokenListNode* PreParser::Run::openParenRule(TokenListNode* node) {
    openParen();
    TokenListNode* inner = node->Next();
    if (!isKind(inner, Token::TOKEN_OPEN_PAREN)) return node;
    TokenListNode* start = inner->Next();
    TokenListNode* end = nullptr;
    if (isKind(start, Token::TOKEN_LITERAL)) {
        end = start;
    } else if (start != nullptr && start->GetValue()->text == L"{") {
        for (TokenListNode* n = start->Next(); n != nullptr; n = n->Next())
            if (n->GetValue()->text == L"}") {
                end = n;
                break;
            }
    }
    if (end == nullptr) return node;
    TokenListNode* close1 = end->Next();
    TokenListNode* close2 = close1 != nullptr ? close1->Next() : nullptr;
    if (!isKind(close1, Token::TOKEN_CLOSE_PAREN) || !isKind(close2, Token::TOKEN_CLOSE_PAREN)) return node;
    for (TokenListNode* n = start; n != close1; n = n->Next()) passed(n->GetValue());
    // Only the outer parenthesis was counted on entry, so one step down balances all four.
    closeParen();
    return close2;
}

// Consumes the operand of a collation: one token, or a whole parenthesised argument list. Literals
// of the first argument become parameters, those after a comma at the top level stay in the text.
// The nesting is counted in d, and the run's depth stays as it was because both parentheses are
// used up here.
TokenListNode* PreParser::Run::collation(TokenListNode* node) {
    int d = 0;
    bool orderBySeen = false;
    Token* lastScanned = nullptr;
    TokenListNode* n = node->Next();
    while (n != nullptr) {
        Token* t = n->GetValue();
        if (lastScanned != nullptr && lastScanned->UpperEquals(L"ORDER") && t->UpperEquals(L"BY")) orderBySeen = true;
        lastScanned = t;
        Token::TOKEN k = t->TokenTypeGet();
        if (k == Token::TOKEN_OPEN_PAREN) {
            ++d;
        } else if (k == Token::TOKEN_CLOSE_PAREN) {
            if (d <= 0) return node;  // closes an outer parenthesis: the main loop takes it
            if (d == 1) return n;
            --d;
        } else if (k == Token::TOKEN_LITERAL) {
            bool alone = d >= 2 && isKind(n->Previous(), Token::TOKEN_OPEN_PAREN) && isKind(n->Next(), Token::TOKEN_CLOSE_PAREN);
            // Two kinds of literal are passed over: those behind an ORDER BY, where a number can
            // be a column position, and one that stands alone in an inner pair of parentheses.
            if (!orderBySeen && !alone) index = pp.DynamicVariable(inserting(), t, index, params);
        } else if (k == Token::TOKEN_COMMA && d == 1) {
            // Format arguments after the first comma stay in the text.
            TokenListNode* m = n->Next();
            for (; m != nullptr; m = m->Next()) {
                Token::TOKEN mk = kindOf(m);
                if (mk == Token::TOKEN_OPEN_PAREN) {
                    ++d;
                } else if (mk == Token::TOKEN_CLOSE_PAREN) {
                    if (d == 1) return m;
                    --d;
                } else if (mk == Token::TOKEN_LITERAL) {
                    m->GetValue()->TokenTypeSet(Token::TOKEN_IDENTIFIER);
                    // Back at the function's own level the outer walk takes over again; a further
                    // comma leads back into this loop.
                    if (d == 1) break;
                } else {
                    passed(m->GetValue());
                }
            }
            if (m == nullptr) {
                TokenListNode* last = n;
                while (last->Next() != nullptr) last = last->Next();
                return last;
            }
            lastScanned = m->GetValue();
            n = m;
        } else {
            passed(t);
        }
        node = n;
        if (d == 0) return node;
        n = n->Next();
    }
    return node;
}

// The tokens after from, up to the parenthesis that closes the one open before them (which
// closes it here too) or, when stopAtOrderEnd, up to the end of an ORDER BY list; every
// other token goes to each. Returns the last token walked.
TokenListNode* PreParser::Run::toClosingParen(TokenListNode* from, bool stopAtOrderEnd, void (Run::*each)(Token*)) {
    TokenListNode* node = from;
    int count = 0;
    for (TokenListNode* n = from->Next(); n != nullptr; n = n->Next()) {
        Token* t = n->GetValue();
        // Stops before the ending word, so the loop meets it next and identifier() can clear the
        // ORDER BY mark.
        if (stopAtOrderEnd && isOrderEnd(t)) break;
        node = n;
        Token::TOKEN k = t->TokenTypeGet();
        if (k == Token::TOKEN_OPEN_PAREN) {
            ++count;
        } else if (k == Token::TOKEN_CLOSE_PAREN) {
            if (count == 0) {
                // The loop never sees this parenthesis, so the run's depth is lowered here.
                closeParen();
                break;
            }
            --count;
        } else {
            (this->*each)(t);
        }
    }
    return node;
}

// Within a ROWS clause a host token is written out as its own text: once retyped, it gets neither
// a parameter nor a number.
void PreParser::Run::asText(Token* t) {
    if (isHostToken(t->TokenTypeGet())) t->TokenTypeSet(Token::TOKEN_OTHER);
}

TokenListNode* PreParser::Run::rows(TokenListNode* node) { return toClosingParen(node, false, &Run::asText); }

TokenListNode* PreParser::Run::nestedOrderBy(TokenListNode* byNode) { return toClosingParen(byNode, true, &Run::passed); }

// Literals in the argument list of a JSON function stay in the text; question marks and host
// variables get their parameters. The list is consumed with both parentheses, so depth does not
// change. Without a parenthesis behind the name nothing is consumed.
TokenListNode* PreParser::Run::json(TokenListNode* node) {
    TokenListNode* open = node->Next();
    if (!isKind(open, Token::TOKEN_OPEN_PAREN)) return node;
    int count = 0;
    for (TokenListNode* n = open; n != nullptr; n = n->Next()) {
        node = n;
        Token* t = n->GetValue();
        Token::TOKEN k = t->TokenTypeGet();
        if (k == Token::TOKEN_OPEN_PAREN) {
            ++count;
        } else if (k == Token::TOKEN_CLOSE_PAREN) {
            --count;
        } else if (k == Token::TOKEN_PARAMETER && t->UpperEquals(L":")) {
            // A lone colon here separates a key from its value.
            t->TokenTypeSet(Token::TOKEN_OTHER);
            t->text = L":";
        } else if (k == Token::TOKEN_PARAMETER || k == Token::TOKEN_AT_VARIABLE) {
            placeholder();
        } else if (k == Token::TOKEN_COLON_VARIABLE) {
            colonVariable(t);
        }
        if (count == 0) break;
    }
    return node;
}

// Walks only as far as the first literal, comma or closing parenthesis and leaves the other
// arguments to the loop. In DATEADD('day', 5, d) the 'day' stays in the text and the 5 can still
// become a parameter. As the walk can stop inside the call, its parentheses are counted in depth.
TokenListNode* PreParser::Run::datePart(TokenListNode* node) {
    TokenListNode* open = node->Next();
    if (!isKind(open, Token::TOKEN_OPEN_PAREN)) return node;
    openParen();
    node = open;
    for (TokenListNode* n = open->Next(); n != nullptr; n = n->Next()) {
        node = n;
        Token* t = n->GetValue();
        Token::TOKEN k = t->TokenTypeGet();
        if (k == Token::TOKEN_LITERAL) {
            t->TokenTypeSet(Token::TOKEN_IDENTIFIER);
            break;
        }
        if (k == Token::TOKEN_COMMA) break;
        if (k == Token::TOKEN_CLOSE_PAREN) {
            closeParen();
            break;
        }
        if (k == Token::TOKEN_OPEN_PAREN) openParen();
        else passed(t);
    }
    return node;
}

TokenListNode* PreParser::Run::identifier(TokenListNode* node) {
    Token* t = node->GetValue();
    // Settled before the branches and acted on after them, so a word such as LIMIT is not taken
    // for one more word of the list.
    bool ending = orderMark != nullptr && isOrderEnd(t);
    TokenListNode* next = node->Next();
    if (t->UpperEquals(L"ROWS")) {
        Token* n = next != nullptr ? next->GetValue() : nullptr;
        // Before these words ROWS belongs to a row limit, as in OFFSET 5 ROWS FETCH, and the loop
        // carries on as usual. Otherwise it opens a clause that runs to the enclosing parenthesis.
        if (n != nullptr && !n->UpperEquals(L"FETCH") && !n->UpperEquals(L"LIMIT") && !n->UpperEquals(L"OFFSET") &&
            !n->UpperEquals(L"TO_VECTOR"))
            node = rows(node);
    } else if (orderMark == t && !ending) {
        // A word of the ORDER BY list.
    } else if (t->UpperEquals(L"ORDER") && upperIs(next, L"BY")) {
        orderMark = next->GetValue();
        // At the top level the loop walks the list itself with the help of the mark. Inside
        // parentheses the list is walked at once, up to its end word or the closing parenthesis.
        if (depth == 0) {
            orderDepth = 0;
        } else {
            // Saved first, because nestedOrderBy lowers depth when it consumes the closing
            // parenthesis.
            int at = depth;
            node = nestedOrderBy(next);
            orderDepth = at;
        }
    } else if (t->UpperContains(L"JSON_") || t->UpperContains(L"_JSON")) {
        node = json(node);
    } else if (isFormatFunction(t)) {
        // A format function inside another one does not restart the state, so the outer call's
        // count of parentheses holds.
        if (pp.statementKind == STATEMENT_QUERY && funcState == 0) funcState = 1;
    } else if (isDatePartFunction(t)) {
        node = datePart(node);
    }
    if (ending) orderMark = nullptr;
    return node;
}

bool PreParser::CacheOnServerGet() const { return cacheOnServer; }
void PreParser::CacheOnServerSet(bool flag) { cacheOnServer = flag; }

std::unique_ptr<PreParseResult> PreParser::PreParse(std::wstring const& sql, ParameterCollection* parameters) {
    // Resolve reads the token list that this call builds, so the order is fixed.
    Tokenize(sql);
    return Resolve(sql, parameters);
}

// Finds no match, so atVariable() places a new parameter for the variable.
bool PreParser::matchUpParam(ParameterCollection*, std::wstring const&, int) { return false; }

// Turns the NULL token into a placeholder backed by a default parameter and returns the index for
// the next one.
int PreParser::Null(bool insert, Token* token, int index, ParameterCollection* parameters) {
    placeParameter(parameters, insert, index, new Parameter(Parameter::PARAM_DEFAULT));
    token->text = L"?";
    token->TokenTypeSet(Token::TOKEN_PARAMETER);
    token->replaced = true;
    return index + 1;
}

int PreParser::DynamicVariable(bool insert, Token* token, int index, ParameterCollection* parameters) {
    // The value has to be read before the token's text is replaced.
    std::wstring value = literalValue(token->text);
    placeParameter(parameters, insert, index, new Parameter(value, Parameter::PARAM_CONSTANT));
    token->text = L"?";
    token->TokenTypeSet(Token::TOKEN_PARAMETER);
    token->replaced = true;
    return index + 1;
}

// Skips a prefix of two characters and reads two digits to a byte: 0x1F gives one byte, 1 * 16 +
// 15 = 31. A bare prefix gives length 0. The array comes from new[] and is handed to the caller.
unsigned char* PreParser::HexStringToByteArray(std::wstring const& hex, unsigned long& length) {
    if (hex.size() % 2 != 0)
        throw CoreException(ERROR_SQL_STATEMENT, L"The binary key cannot have an odd number of digits");
    unsigned long n = hex.size() >= 2 ? static_cast<unsigned long>((hex.size() - 2) / 2) : 0;
    // All digits are checked before the array is allocated, so a bad one throws without leaving
    // memory behind.
    for (size_t i = 2; i < hex.size(); ++i)
        if (hexDigit(hex[i]) < 0)
            throw CoreException(ERROR_SQL_STATEMENT, L"The binary key holds a character that is not a hexadecimal digit: " + hex);
    auto* bytes = new unsigned char[n];
    for (unsigned long i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>(hexDigit(hex[2 + 2 * i]) * 16 + hexDigit(hex[3 + 2 * i]));
    length = n;
    return bytes;
}

// Called after each SELECT written out: with a mode other than 0, SELECT a becomes SELECT %ID ,a.
void PreParser::appendRowId(StringBuilder& out) const {
    if (rowIdMode != 0) out.append(L"%ID ,");
}

void PreParser::appendIdAdded(StringBuilder& out) const {
    if (rowIdMode == 2) out.append(L"%IDADDED ");
}

// Finds the type of a WITH statement from the word after its last named query. Expects e to stand
// on the WITH. WITH a AS (SELECT 1), b AS (SELECT 2) SELECT steps over both bodies and gives a
// query; another word there, or a text that ends early, gives an update.
StatementType PreParser::GetTypeForCTE(LinkedListEnumerator e) {
    if (!e.MoveNext()) return STATEMENT_UPDATE;
    for (;;) {
        do {
            // Moves on before it tests, so the name of the query is not itself compared with AS.
            if (!e.MoveNext()) return STATEMENT_UPDATE;
        } while (!e.Current()->UpperEquals(L"AS"));
        if (!e.MoveNext()) return STATEMENT_UPDATE;
        int count = 0;
        for (;;) {
            Token::TOKEN k = e.Current()->TokenTypeGet();
            if (k == Token::TOKEN_OPEN_PAREN) ++count;
            else if (k == Token::TOKEN_CLOSE_PAREN) --count;
            // Zero again means that the body's own closing parenthesis is reached; inner pairs
            // have cancelled out.
            if (count == 0) break;
            if (!e.MoveNext()) return STATEMENT_UPDATE;
        }
        if (!e.MoveNext()) return STATEMENT_UPDATE;
        Token* after = e.Current();
        if (after->TokenTypeGet() == Token::TOKEN_COMMA) {
            if (!e.MoveNext()) return STATEMENT_UPDATE;
            continue;
        }
        return after->UpperEquals(L"SELECT") ? STATEMENT_QUERY : STATEMENT_UPDATE;
    }
}

std::unique_ptr<PreParseResult> PreParser::Resolve(std::wstring const& sql, ParameterCollection* parameters) {
    auto result = std::make_unique<PreParseResult>();
    if (!tokens) tokens = std::make_unique<TokenList>();
    ResetParamInfo();
    // Taken before the run adds anything, because it decides whether a ? already has a parameter.
    auto callerCount = static_cast<int>(parameters->size());
    TokenListNode* first = tokens->First();

    // Text of one token or none goes out unchanged. Below this point there are at least two
    // tokens, so first is not null.
    if (tokens->Count() <= 1) {
        result->text = sql;
        WriteParamInfo(parameters);
        return result;
    }

    // Leading comments do not count for the choice of path, yet the output walk starts at first
    // and still writes them.
    TokenListNode* wordNode = skipComments(first);
    std::wstring firstWord = wordNode != nullptr ? wordNode->GetValue()->upper : std::wstring();

    bool mainLoop = false;
    auto parsed = s_ParsedStatements.find(firstWord);
    if (parsed != s_ParsedStatements.end()) {
        StatementType kind = parsed->second;
        if (kind == STATEMENT_WITH) {
            LinkedListEnumerator e = tokens->GetEnumerator();
            // Brings the enumerator to the WITH itself, past any leading comments, as
            // GetTypeForCTE expects.
            while (e.MoveNext() && e.Current() != wordNode->GetValue()) {}
            kind = GetTypeForCTE(e);
        }
        result->type = kind;
        // Must be set before the loop runs: identifier() treats format functions specially only in
        // a query.
        statementKind = kind;
        cacheOnServer = true;
        mainLoop = true;
    } else if (auto listed = s_StatementTable.find(firstWord); listed != s_StatementTable.end()) {
        result->type = listed->second;
        result->text = sql;
        // EXPLAIN is turned into a query on the plan function, with the statement itself as a
        // parameter. EXPLAIN ALT SELECT 1 leaves " SELECT 1" as the statement and ShowPlanAlt as
        // the mode. If nothing but ALT and STAT follows, the text goes out unchanged.
        if (firstWord == L"EXPLAIN" && result->type == STATEMENT_CALL_RETURN) {
            std::wstring statement;
            size_t at = Scanner::UpperCase(sql).find(L"EXPLAIN");
            if (at != std::wstring::npos) statement = sql.substr(at + 7);
            std::wstring planMode = L"ShowPlan";
            std::wstring statistics = L"0";
            for (TokenListNode* n = wordNode->Next(); n != nullptr; n = n->Next()) {
                Token* t = n->GetValue();
                bool alt = t->UpperEquals(L"ALT");
                if (alt || t->UpperEquals(L"STAT")) {
                    wchar_t const* word = alt ? L"ALT" : L"STAT";
                    // The word is searched for in an upper-case copy but cut from the original, so
                    // the statement keeps its own case.
                    size_t cut = Scanner::UpperCase(statement).find(word);
                    if (cut != std::wstring::npos) statement = statement.substr(cut + (alt ? 3 : 4));
                    if (alt) planMode = L"ShowPlanAlt";
                    else statistics = L"1";
                    continue;
                }
                // The first token that is not an option ends the scan. The caller's parameters are
                // dropped, and the four new ones must keep this order to match markers 1 to 4.
                parameters->clear();
                parameters->add(new Parameter(statement, Parameter::PARAM_CONSTANT));
                parameters->add(new Parameter(statistics, Parameter::PARAM_CONSTANT));
                parameters->add(new Parameter(planMode, Parameter::PARAM_CONSTANT));
                parameters->add(new Parameter(std::wstring(), Parameter::PARAM_CONSTANT));
                result->text =
                    L"select %SYSTEM . QUERY_PLAN ( :%qpar(1) , :%qpar(2) , :%qpar(3) , :%qpar(4) ) as Plan";
                result->type = STATEMENT_QUERY;
                WriteExplainParamInfo();
                cacheOnServer = false;
                return result;
            }
        }
    } else {
        if (s_TransactionStatements.count(firstWord) != 0) {
            cacheOnServer = true;
        } else if (firstWord == L"(" && wordNode->Next() != nullptr) {
            if (wordNode->Next()->GetValue()->UpperEquals(L"SELECT")) result->type = STATEMENT_QUERY;
            cacheOnServer = true;
        }
        // A SET statement is only joined again with a space after each token; its literals stay in
        // the text.
        if (first->GetValue()->UpperEquals(L"SET")) {
            std::wstring text;
            for (TokenListNode* n = first; n != nullptr; n = n->Next()) text += n->GetValue()->text + L" ";
            result->text = text;
        } else {
            StringBuilder out;
            // Exec and Call are tried only for a statement not yet marked for the cache. If
            // neither takes it, the main loop does.
            if (!cacheOnServer && (Exec(out, parameters) || Call(out, parameters))) {
                cacheOnServer = true;
                result->type = statementKind;
                result->text = out.str();
            } else {
                mainLoop = true;
            }
        }
    }

    if (mainLoop) {
        // An open quote runs to the end of the text, so only the last token can hold one.
        Token* last = tokens->Last()->GetValue();
        if (last->TokenTypeGet() != Token::TOKEN_OTHER && isQuoted(last->text) && !isTerminatedQuote(last->text))
            throw CoreException(ERROR_SQL_STATEMENT, L"unmatched quote in " + last->text);

        Run run{*this, parameters, callerCount};
        run.loop(first);

        StringBuilder out;
        int number = 1;
        int position = 0;
        bool executeFirst = first->GetValue()->UpperEquals(L"EXECUTE");
        // Numbers are given in token order, the same order in which the loop placed the
        // parameters, so marker n belongs to parameter n.
        auto write = [&out, &number](Token* t) {
            if (isHostToken(t->TokenTypeGet())) {
                wchar_t buffer[32];
                std::swprintf(buffer, 32, L":%%qpar(%d)", number++);
                out.append(buffer);
            } else {
                out.append(t->text);
            }
            out.append(L" ");
        };
        for (TokenListNode* n = first; n != nullptr; n = n->Next()) {
            Token* t = n->GetValue();
            // EXECUTE in front of a SELECT, UPDATE or INSERT is dropped: clearing the output at
            // the second token removes just that word, and the type follows the real statement.
            if (++position == 2 && executeFirst) {
                if (t->UpperEquals(L"SELECT")) {
                    out.clear();
                    result->type = STATEMENT_QUERY;
                } else if (t->UpperEquals(L"UPDATE") || t->UpperEquals(L"INSERT")) {
                    out.clear();
                    result->type = STATEMENT_UPDATE;
                }
            }
            write(t);
            if (t->UpperEquals(L"SELECT")) {
                appendRowId(out);
            } else if (t->UpperEquals(L"ORDER") && n->Next() != nullptr) {
                // The word after ORDER is written here too, so that %IDADDED can go directly
                // behind BY. position counts it as well, to stay equal to the number of tokens
                // taken.
                n = n->Next();
                ++position;
                write(n->GetValue());
                if (n->GetValue()->UpperEquals(L"BY")) appendIdAdded(out);
            }
        }
        std::wstring text = out.str();
        if (!text.empty() && text.back() == L' ') text.pop_back();
        result->text = text;

        // Every numbered placeholder must have its own parameter, or values would shift.
        long long expected = static_cast<long long>(parameters->size()) - execParameterCount;
        // number stands one past the last marker: a = ? AND b = 5 ends with 3, which is two
        // markers against two parameters. Exec parameters have no marker and are left out of the
        // count.
        if (number - 1 != expected)
            throw CoreException(ERROR_PARAMETER, L"The statement has " + std::to_wstring(number - 1) +
                                                     L" placeholders but " + std::to_wstring(expected) + L" parameters");
    }

    WriteParamInfo(parameters);
    return result;
}

} // namespace karvo
