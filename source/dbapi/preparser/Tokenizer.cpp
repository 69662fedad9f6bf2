/*
 * Turns a statement's text into the token list that the pre-parser works on. The loop picks a
 * branch by the class of the current character; the branch has the scanner read a lexeme and
 * usually appends one token. Whitespace and line comments leave no token, whereas block comments
 * are kept. Whether a sign belongs to a number depends on the token appended before it, so tokens
 * must be appended strictly in text order. Malformed numbers, host variable names starting with a
 * digit and unclosed block comments throw, leaving the tokens read so far in the list.
 */
#include "CoreException.h"
#include "PreParser.h"

namespace karvo {

namespace {

// The upper form equals the text here, so names and quoted text passed this way keep their case in
// comparisons.
std::unique_ptr<Token> plain(Token::TOKEN kind, std::wstring const& text) {
    return std::make_unique<Token>(kind, text);
}

std::unique_ptr<Token> withUpper(Token::TOKEN kind, std::wstring const& text) {
    return std::make_unique<Token>(kind, text, Scanner::UpperCase(text));
}

} // namespace

void PreParser::Tokenize(std::wstring const& sql) {
    // Scanner and list are both replaced, so nodes from an earlier call are gone after this.
    scanner = std::make_unique<Scanner>(sql);
    tokens = std::make_unique<TokenList>();
    Scanner& s = *scanner;

    // A sign joins the number after it only where a value, not a difference, can start.
    auto signAllowed = [this, &s]() {
        TokenListNode* last = tokens->Last();
        if (last == nullptr) return false;
        Token::TOKEN k = last->GetValue()->TokenTypeGet();
        // In "a = -1" the last token is an operator and "-1" becomes one literal; in "a -1" it is
        // an identifier, so the minus stays an operator. At the very start no sign is joined.
        if (k != Token::TOKEN_OPERATOR && k != Token::TOKEN_OPEN_PAREN && k != Token::TOKEN_COMMA) return false;
        return s.PeekNextToken() == PARSE_DIGIT || (s.PeekNextToken() == PARSE_DOT && s.PeekNextNextToken() == PARSE_DIGIT);
    };
    auto number = [this, &s]() {
        std::wstring text = s.Number();
        if (!s.numberValid) throw CoreException(ERROR_DATA_INVALID_NUMBER, L"Invalid Numeric Constant");
        tokens->Append(plain(Token::TOKEN_LITERAL, text));
    };
    // Reads the name behind the mark and keeps the mark as part of the token text. A mark with no
    // name behind it turns into a "?" placeholder.
    auto hostVariable = [this, &s](Token::TOKEN kind, wchar_t mark) {
        s.NextToken();
        if (s.CurrentTokenGet() == PARSE_DIGIT)
            throw CoreException(ERROR_PARAMETER,
                                std::wstring(L"Parameter Name error, First value cannot be a digit: ") + s.CurrentChar());
        std::wstring name = s.Identifier();
        if (!name.empty()) tokens->Append(plain(kind, std::wstring(1, mark) + name));
        else if (mark == L':') tokens->Append(std::make_unique<Token>(Token::TOKEN_PARAMETER, L"?", L":"));
        else tokens->Append(plain(Token::TOKEN_PARAMETER, L"?"));
    };
    // One character, or two when the second is one of the given ones.
    auto op = [this, &s](wchar_t second1, wchar_t second2) {
        std::wstring text(1, s.CurrentChar());
        s.NextToken();
        wchar_t c = s.CurrentChar();
        // CurrentChar gives 0 at the end of the text, which must not be taken for a second
        // character. With '=' and '>' given, "<>" is one operator, while "<5" yields "<" and
        // leaves the digit.
        if (c != 0 && (c == second1 || c == second2)) {
            text += c;
            s.NextToken();
        }
        tokens->Append(plain(Token::TOKEN_OPERATOR, text));
    };

    while (s.CurrentTokenGet() != PARSE_END) {
        s.SkipWhitespace();
        ParseToken c = s.CurrentTokenGet();
        switch (c) {
        // Reached when the text is empty after the whitespace skip, as with trailing blanks; the
        // loop condition then ends the scan.
        case PARSE_END:
            break;
        case PARSE_LETTER:
        case PARSE_DOLLAR:
        case PARSE_PERCENT:
        case PARSE_HASH:
        case PARSE_UNDERSCORE: {
            std::wstring text = s.Identifier();
            // Works because Identifier leaves its start mark and the cursor in place, so this cuts
            // the same range from the upper-cased text.
            std::wstring upper = s.EndUpperLexeme();
            auto found = s_KeywordTable.find(upper);
            Token::TOKEN kind = found != s_KeywordTable.end() ? found->second : Token::TOKEN_IDENTIFIER;
            if (kind == Token::TOKEN_NOT) {
                // A comparison sign or bracket directly behind the word joins it, so "NOT=" is one
                // token. The upper form has to be rebuilt because the text may have grown.
                text = s.checkForNotPredicates();
                upper = Scanner::UpperCase(text);
            }
            tokens->Append(std::make_unique<Token>(kind, text, upper));
            break;
        }
        case PARSE_DIGIT:
            if (s.CurrentChar() == L'0' && (s.PeekNextChar() == L'x' || s.PeekNextChar() == L'X'))
                tokens->Append(plain(Token::TOKEN_HEX, s.Hex()));
            else
                number();
            break;
        case PARSE_DOT:
            // Tells a fraction such as ".5" from the separator in "a.b".
            if (s.PeekNextToken() == PARSE_DIGIT) {
                number();
            } else {
                s.NextToken();
                tokens->Append(withUpper(Token::TOKEN_OTHER, L"."));
            }
            break;
        case PARSE_AT:
            hostVariable(Token::TOKEN_AT_VARIABLE, L'@');
            break;
        case PARSE_COLON:
            hostVariable(Token::TOKEN_COLON_VARIABLE, L':');
            break;
        case PARSE_DOUBLE_QUOTE:
        case PARSE_QUOTE: {
            std::wstring text = s.String(delimitedIdentifiers);
            // The flag was set by the String call just above. With delimited identifiers on,
            // "Name" in double quotes is an identifier; in single quotes it is a literal.
            tokens->Append(plain(s.delimited != 0 ? Token::TOKEN_IDENTIFIER : Token::TOKEN_LITERAL, text));
            break;
        }
        case PARSE_OPEN_PAREN:
            s.NextToken();
            tokens->Append(plain(Token::TOKEN_OPEN_PAREN, L"("));
            break;
        case PARSE_CLOSE_PAREN:
            s.NextToken();
            tokens->Append(plain(Token::TOKEN_CLOSE_PAREN, L")"));
            break;
        case PARSE_COMMA:
            s.NextToken();
            tokens->Append(plain(Token::TOKEN_COMMA, L","));
            break;
        case PARSE_QUESTION:
            s.NextToken();
            tokens->Append(plain(Token::TOKEN_PARAMETER, L"?"));
            break;
        case PARSE_MINUS:
            // Tested before the sign rule, so "a--1" starts a line comment and doesn't subtract a
            // negative number.
            if (s.PeekNextToken() == PARSE_MINUS) {
                s.Skip(2);
                s.SkipToEndOfLine();
            } else if (s.PeekNextToken() == PARSE_GREATER) {
                s.Skip(2);
                tokens->Append(plain(Token::TOKEN_OPERATOR, L"->"));
            } else if (signAllowed()) {
                number();
            } else {
                s.NextToken();
                tokens->Append(plain(Token::TOKEN_OPERATOR, L"-"));
            }
            break;
        case PARSE_PLUS:
            if (signAllowed()) {
                number();
            } else {
                s.NextToken();
                tokens->Append(plain(Token::TOKEN_OPERATOR, L"+"));
            }
            break;
        case PARSE_STAR:
        case PARSE_GREATER:
        case PARSE_EXCLAMATION:
            op(L'=', L'=');
            break;
        case PARSE_EQUALS:
            op(L'*', L'*');
            break;
        case PARSE_LESS:
            op(L'=', L'>');
            break;
        case PARSE_SLASH:
            if (s.PeekNextToken() == PARSE_STAR) {
                s.BeginLexeme();
                s.Skip(2);
                if (!s.Comment()) throw CoreException(ERROR_SQL_STATEMENT, L"Unexpected End-Of-Statement");
                tokens->Append(std::make_unique<Token>(Token::TOKEN_OTHER, s.EndLexeme(), s.EndUpperLexeme()));
            } else {
                s.NextToken();
                tokens->Append(withUpper(Token::TOKEN_OPERATOR, L"/"));
            }
            break;
        case PARSE_BAR:
            if (s.PeekNextToken() == PARSE_BAR) {
                s.Skip(2);
                tokens->Append(withUpper(Token::TOKEN_OPERATOR, L"||"));
            } else {
                s.NextToken();
                tokens->Append(withUpper(Token::TOKEN_OTHER, L"|"));
            }
            break;
        case PARSE_OPEN_BRACE: {
            s.NextToken();
            // Taken behind the brace, because the word after it may turn out to be no escape and
            // must then be read again as ordinary text.
            CheckPoint afterBrace = s.CreateCheckPoint();
            s.SkipWhitespace();
            std::wstring run = s.Keyword();
            tokens->Append(plain(Token::TOKEN_OTHER, L"{"));
            // Lower case only. "{ts '...'" gives "{" and an escape token "ts"; for "{fn" the
            // cursor goes back and "fn" is read by the identifier branch on the next round.
            if (run == L"d" || run == L"ds" || run == L"t" || run == L"ts")
                tokens->Append(plain(Token::TOKEN_ESCAPE, run));
            else
                s.RestoreCheckPoint(afterBrace);
            break;
        }
        // Characters without a branch of their own, such as brackets, semicolons and closing
        // braces, become one token each. Consuming the character is what keeps the loop moving.
        default: {
            std::wstring text(1, s.CurrentChar());
            s.NextToken();
            tokens->Append(withUpper(Token::TOKEN_OTHER, text));
            break;
        }
        }
    }
}

} // namespace karvo
