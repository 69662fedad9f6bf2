#pragma once

#include <string>
#include <vector>

namespace karvo {

// Character class of one SQL character.
enum ParseToken : int {
    PARSE_OTHER = 0,
    PARSE_END = 3,
    PARSE_LINE_FEED = 4,
    PARSE_TAB = 5,
    PARSE_CARRIAGE_RETURN = 6,
    PARSE_LETTER = 8,
    PARSE_DIGIT = 9,
    PARSE_DOT = 10,
    PARSE_CARET = 11,
    PARSE_AT = 12,
    PARSE_DOUBLE_QUOTE = 13,
    PARSE_OPEN_PAREN = 14,
    PARSE_DOLLAR = 15,
    PARSE_PERCENT = 16,
    PARSE_QUOTE = 17,
    PARSE_MINUS = 18,
    PARSE_PLUS = 19,
    PARSE_CLOSE_PAREN = 20,
    PARSE_COMMA = 21,
    PARSE_SPACE = 22,
    PARSE_SEMICOLON = 23,
    PARSE_STAR = 24,
    PARSE_SLASH = 25,
    PARSE_HASH = 26,
    PARSE_BACKSLASH = 27,
    PARSE_UNDERSCORE = 28,
    PARSE_EQUALS = 29,
    PARSE_LESS = 30,
    PARSE_GREATER = 31,
    PARSE_OPEN_BRACKET = 32,
    PARSE_CLOSE_BRACKET = 33,
    PARSE_AMPERSAND = 34,
    PARSE_EXCLAMATION = 35,
    PARSE_QUESTION = 36,
    PARSE_COLON = 37,
    PARSE_BAR = 38,
    PARSE_OPEN_BRACE = 39,
    PARSE_CLOSE_BRACE = 40,
    PARSE_BACKQUOTE = 41,
    PARSE_TILDE = 42,
    PARSE_LINE_BREAK = 43,
};

struct CheckPoint {
    int position;
    int lexemeStart;
};

// Walks one SQL text a character at a time and captures lexemes; decides nothing about SQL.
class Scanner {
public:
    Scanner();
    explicit Scanner(std::wstring const& text);
    virtual ~Scanner();

    virtual ParseToken CurrentTokenGet() const;
    virtual wchar_t CurrentChar() const;
    virtual CheckPoint CreateCheckPoint() const;
    virtual void RestoreCheckPoint(CheckPoint const& checkPoint);
    virtual void BeginLexeme();
    virtual std::wstring EndLexeme() const;
    virtual std::wstring EndUpperLexeme() const;
    virtual ParseToken NextToken();
    virtual ParseToken PeekNextToken() const;
    virtual ParseToken PeekNextNextToken() const;
    virtual wchar_t PeekNextChar() const;
    virtual wchar_t PeekNextNextChar() const;
    virtual void SkipToEndOfLine();
    virtual bool IsNewLine(ParseToken token) const;
    virtual bool IsWhitespace(ParseToken token) const;
    virtual void SkipWhitespace();
    virtual void Skip(int n);
    virtual std::wstring Keyword();
    virtual bool Comment();
    virtual std::wstring Number();
    virtual std::wstring Hex();
    virtual std::wstring String(bool delimitedIdentifiers);
    virtual std::wstring ParseBrackets(bool delimitedIdentifiers);
    virtual std::wstring Variable();
    virtual std::wstring Identifier();
    virtual std::wstring checkForNotPredicates();

    void Initialize(std::wstring const& text);
    void CurrentTokenSet(ParseToken token);
    ParseToken Classify(wchar_t c) const;
    ParseToken PeekAhead(int n) const;
    wchar_t PeekAheadChar(int n) const;

    // Upper-cases ASCII letters only, so that keywords are found whatever the process locale.
    static std::wstring UpperCase(std::wstring const& text);

private:
    std::wstring text;
    std::wstring upperText;
    int position = -1;
    int length = 0;
    int lexemeStart = 0;

public:
    // Set by String and ParseBrackets: 1 when the text just scanned is a delimited identifier.
    int delimited = 0;
    // Set by Number and Hex: false when the literal just scanned is malformed.
    bool numberValid = false;

private:
    std::vector<ParseToken> classTable;
    ParseToken current = PARSE_END;
};

} // namespace karvo
