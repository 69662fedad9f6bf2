/*
 * Walks a text one character at a time and cuts lexemes out of it for a tokenizer. The shared
 * state is a cursor, the class of the character under it, and a start mark: a reading method sets
 * the mark, advances with NextToken, and returns the text from the mark up to but excluding the
 * cursor. An upper-cased copy of the text runs parallel to the original, so the same two offsets
 * cut either form. Results that don't fit the return value, numberValid and delimited, stay in
 * members until a later read overwrites them, so callers must look at them straight after the
 * call.
 */
#include "Scanner.h"

#include <array>

namespace karvo {

namespace {

constexpr std::array<ParseToken, 128> makeClassTable() {
    std::array<ParseToken, 128> t{};
    // Fills the table before the specific entries are set, so that control characters not named
    // below count as PARSE_OTHER and not as whichever class has the value zero.
    for (auto& entry : t) entry = PARSE_OTHER;
    t[9] = PARSE_TAB;
    t[10] = PARSE_LINE_FEED;
    t[13] = PARSE_CARRIAGE_RETURN;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = PARSE_LETTER;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = PARSE_LETTER;
    for (int c = '0'; c <= '9'; ++c) t[c] = PARSE_DIGIT;
    t[' '] = PARSE_SPACE;
    t['!'] = PARSE_EXCLAMATION;
    t['"'] = PARSE_DOUBLE_QUOTE;
    t['#'] = PARSE_HASH;
    t['$'] = PARSE_DOLLAR;
    t['%'] = PARSE_PERCENT;
    t['&'] = PARSE_AMPERSAND;
    t['\''] = PARSE_QUOTE;
    t['('] = PARSE_OPEN_PAREN;
    t[')'] = PARSE_CLOSE_PAREN;
    t['*'] = PARSE_STAR;
    t['+'] = PARSE_PLUS;
    t[','] = PARSE_COMMA;
    t['-'] = PARSE_MINUS;
    t['.'] = PARSE_DOT;
    t['/'] = PARSE_SLASH;
    t[':'] = PARSE_COLON;
    t[';'] = PARSE_SEMICOLON;
    t['<'] = PARSE_LESS;
    t['='] = PARSE_EQUALS;
    t['>'] = PARSE_GREATER;
    t['?'] = PARSE_QUESTION;
    t['@'] = PARSE_AT;
    t['['] = PARSE_OPEN_BRACKET;
    t['\\'] = PARSE_BACKSLASH;
    t[']'] = PARSE_CLOSE_BRACKET;
    t['^'] = PARSE_CARET;
    t['_'] = PARSE_UNDERSCORE;
    t['`'] = PARSE_BACKQUOTE;
    t['{'] = PARSE_OPEN_BRACE;
    t['|'] = PARSE_BAR;
    t['}'] = PARSE_CLOSE_BRACE;
    t['~'] = PARSE_TILDE;
    t[127] = PARSE_OTHER;
    return t;
}

// Built at compile time; each scanner copies it into its own classTable.
constexpr std::array<ParseToken, 128> kClassTable = makeClassTable();

} // namespace

Scanner::Scanner() : classTable(kClassTable.begin(), kClassTable.end()) { Initialize(std::wstring()); }

Scanner::Scanner(std::wstring const& text) : classTable(kClassTable.begin(), kClassTable.end()) { Initialize(text); }

Scanner::~Scanner() = default;

// Changes a to z only. The length therefore never changes, which lets EndUpperLexeme apply offsets
// taken from the original text to the upper-cased copy.
std::wstring Scanner::UpperCase(std::wstring const& text) {
    std::wstring upper(text);
    for (wchar_t& c : upper)
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    return upper;
}

void Scanner::Initialize(std::wstring const& sql) {
    text = sql;
    upperText = UpperCase(sql);
    length = static_cast<int>(text.size());
    // Starts one before the text so that the NextToken below lands on index 0 and classifies it.
    // With an empty text that same call gives PARSE_END at once.
    position = -1;
    lexemeStart = 0;
    NextToken();
}

ParseToken Scanner::Classify(wchar_t c) const {
    // Characters beyond ASCII count as letters, so they can start and continue identifiers; the
    // test also keeps the index inside the 128 entries where wchar_t is signed.
    if (c < 0 || c > 127) return PARSE_LETTER;
    return classTable[static_cast<size_t>(c)];
}

ParseToken Scanner::CurrentTokenGet() const { return current; }

// Overrides the class without moving the cursor. The next NextToken that moves replaces it, and
// the peek methods don't see it because they classify the text afresh.
void Scanner::CurrentTokenSet(ParseToken token) { current = token; }

wchar_t Scanner::CurrentChar() const { return PeekAheadChar(0); }

ParseToken Scanner::NextToken() {
    // The cursor stops at length, one past the last character. Further calls leave it there with
    // PARSE_END, so Skip(2) near the end can't run out of the text.
    if (position < length) {
        ++position;
        current = position >= length ? PARSE_END : Classify(text[static_cast<size_t>(position)]);
    }
    return CurrentTokenGet();
}

ParseToken Scanner::PeekAhead(int n) const {
    // Widened before adding, so that a large n can't overflow int. Offsets before the start or
    // past the end both read as PARSE_END here and as 0 in PeekAheadChar.
    long long at = static_cast<long long>(position) + n;
    if (at < 0 || at >= length) return PARSE_END;
    return Classify(text[static_cast<size_t>(at)]);
}

wchar_t Scanner::PeekAheadChar(int n) const {
    long long at = static_cast<long long>(position) + n;
    if (at < 0 || at >= length) return 0;
    return text[static_cast<size_t>(at)];
}

ParseToken Scanner::PeekNextToken() const { return PeekAhead(1); }
ParseToken Scanner::PeekNextNextToken() const { return PeekAhead(2); }
wchar_t Scanner::PeekNextChar() const { return PeekAheadChar(1); }
wchar_t Scanner::PeekNextNextChar() const { return PeekAheadChar(2); }

CheckPoint Scanner::CreateCheckPoint() const { return CheckPoint{position, lexemeStart}; }

void Scanner::RestoreCheckPoint(CheckPoint const& checkPoint) {
    // A position outside the text would index before its start.
    int at = checkPoint.position < 0 ? 0 : (checkPoint.position > length ? length : checkPoint.position);
    // Steps one back so that NextToken lands on the wanted index and recomputes the current class,
    // which a checkpoint doesn't hold. For index 5, position becomes 4 and then 5.
    position = at - 1;
    lexemeStart = checkPoint.lexemeStart;
    NextToken();
}

void Scanner::BeginLexeme() { lexemeStart = position; }

std::wstring Scanner::EndLexeme() const {
    // An unmoved cursor gives an empty string; Identifier and Variable rely on this to report that
    // nothing matched. The method changes no state, so both forms of one lexeme can be fetched in
    // turn.
    if (position <= lexemeStart || lexemeStart < 0) return std::wstring();
    return text.substr(static_cast<size_t>(lexemeStart), static_cast<size_t>(position - lexemeStart));
}

std::wstring Scanner::EndUpperLexeme() const {
    if (position <= lexemeStart || lexemeStart < 0) return std::wstring();
    return upperText.substr(static_cast<size_t>(lexemeStart), static_cast<size_t>(position - lexemeStart));
}

bool Scanner::IsNewLine(ParseToken token) const {
    return token == PARSE_LINE_FEED || token == PARSE_CARRIAGE_RETURN || token == PARSE_LINE_BREAK;
}

bool Scanner::IsWhitespace(ParseToken token) const {
    return token == PARSE_LINE_FEED || token == PARSE_TAB || token == PARSE_CARRIAGE_RETURN ||
           token == PARSE_SPACE || token == PARSE_LINE_BREAK;
}

void Scanner::SkipWhitespace() {
    while (IsWhitespace(CurrentTokenGet())) NextToken();
}

// Stops on the line break itself and leaves it for the caller's whitespace skipping.
void Scanner::SkipToEndOfLine() {
    while (CurrentTokenGet() != PARSE_END && !IsNewLine(CurrentTokenGet())) NextToken();
}

void Scanner::Skip(int n) {
    for (int i = 0; i < n; ++i) NextToken();
}

std::wstring Scanner::Keyword() {
    BeginLexeme();
    while (CurrentTokenGet() == PARSE_LETTER) NextToken();
    return EndLexeme();
}

bool Scanner::Comment() {
    for (;;) {
        ParseToken c = CurrentTokenGet();
        if (c == PARSE_END) return false;
        if (c == PARSE_STAR && PeekNextToken() == PARSE_SLASH) {
            Skip(2);
            return true;
        }
        NextToken();
    }
}

// Reads an optional sign, digits, an optional fraction and an optional exponent, and stops at the
// first character that doesn't fit: "1.5e+3)" gives "1.5e+3" and leaves the parenthesis.
std::wstring Scanner::Number() {
    numberValid = true;
    BeginLexeme();
    if (CurrentTokenGet() == PARSE_MINUS || CurrentTokenGet() == PARSE_PLUS) NextToken();
    while (CurrentTokenGet() == PARSE_DIGIT) NextToken();
    if (CurrentTokenGet() == PARSE_DOT) {
        NextToken();
        while (CurrentTokenGet() == PARSE_DIGIT) NextToken();
    }
    if (CurrentTokenGet() == PARSE_LETTER && (CurrentChar() == L'E' || CurrentChar() == L'e')) {
        NextToken();
        if (CurrentTokenGet() == PARSE_PLUS || CurrentTokenGet() == PARSE_MINUS) NextToken();
        // An exponent mark needs at least one digit after it: "12E+" is consumed whole but flagged
        // invalid, and the caller decides whether to raise an error.
        if (CurrentTokenGet() != PARSE_DIGIT) numberValid = false;
        while (CurrentTokenGet() == PARSE_DIGIT) NextToken();
    }
    return EndLexeme();
}

std::wstring Scanner::Hex() {
    numberValid = true;
    // Setting bit 32 folds X to x, so both "0x" and "0X" are recognised.
    if (CurrentChar() == L'0' && (PeekNextChar() | 32) == L'x') {
        BeginLexeme();
        do {
            NextToken();
        } while (CurrentTokenGet() == PARSE_DIGIT || CurrentTokenGet() == PARSE_LETTER);
    } else {
        numberValid = false;
    }
    return EndLexeme();
}

// Returns the lexeme with its quotes and with doubled quotes left as written. Text that ends
// before the closing quote is returned as far as it goes, without an error.
std::wstring Scanner::String(bool delimitedIdentifiers) {
    delimited = 0;
    BeginLexeme();
    ParseToken quote = CurrentTokenGet();
    NextToken();
    for (;;) {
        ParseToken c = CurrentTokenGet();
        if (c == PARSE_END) break;
        if (c != quote) {
            NextToken();
        } else if (PeekNextToken() == quote) {
            // A doubled quote is content, so both characters are passed: in 'it''s' the scan goes
            // on to the last quote.
            Skip(2);
        } else {
            NextToken();
            break;
        }
    }
    std::wstring lexeme = EndLexeme();
    // Empty quotes are never a delimited name, whatever the setting. Otherwise only a
    // double-quoted lexeme counts as one, and only when the caller allows delimited identifiers.
    if (lexeme == L"\"\"" || lexeme == L"''") delimited = 0;
    else delimited = (delimitedIdentifiers && !lexeme.empty() && lexeme[0] != L'\'') ? 1 : 0;
    return lexeme;
}

std::wstring Scanner::ParseBrackets(bool) {
    delimited = 0;
    NextToken();
    BeginLexeme();
    while (CurrentTokenGet() != PARSE_CLOSE_BRACKET && CurrentTokenGet() != PARSE_END) NextToken();
    std::wstring inner = EndLexeme();
    NextToken();
    delimited = 1;
    // Rewrites the bracketed form as a double-quoted one: [a b] comes back as "a b" including the
    // quotes.
    return L"\"" + inner + L"\"";
}

std::wstring Scanner::Variable() {
    BeginLexeme();
    if (CurrentTokenGet() == PARSE_LETTER) {
        while (CurrentTokenGet() == PARSE_LETTER || CurrentTokenGet() == PARSE_DIGIT ||
               CurrentTokenGet() == PARSE_UNDERSCORE)
            NextToken();
    }
    return EndLexeme();
}

std::wstring Scanner::Identifier() {
    BeginLexeme();
    ParseToken c = CurrentTokenGet();
    // A percent sign is accepted only as the first character, while digits, @ and & are accepted
    // only after it. If the first character doesn't fit, the cursor stays put and the result is
    // empty.
    if (c == PARSE_LETTER || c == PARSE_DOLLAR || c == PARSE_PERCENT || c == PARSE_HASH || c == PARSE_UNDERSCORE) {
        NextToken();
        for (;;) {
            c = CurrentTokenGet();
            if (c == PARSE_LETTER || c == PARSE_DIGIT || c == PARSE_AT || c == PARSE_DOLLAR || c == PARSE_HASH ||
                c == PARSE_UNDERSCORE || c == PARSE_AMPERSAND)
                NextToken();
            else
                break;
        }
    }
    return EndLexeme();
}

// Must follow directly on the Identifier call that read the word: it sets no new mark, so the
// lexeme still begins at that word. "NOT=" comes back whole, while "NOT =" gives just "NOT"
// because a space follows.
std::wstring Scanner::checkForNotPredicates() {
    ParseToken c = CurrentTokenGet();
    if (!IsWhitespace(c) && (c == PARSE_EQUALS || c == PARSE_LESS || c == PARSE_GREATER || c == PARSE_OPEN_BRACKET ||
                             c == PARSE_CLOSE_BRACKET || c == PARSE_EXCLAMATION))
        NextToken();
    return EndLexeme();
}

} // namespace karvo
