#pragma once

// Small helpers shared by the resolving steps of the pre-parser.

#include <string>

#include "ParameterCollection.h"
#include "Token.h"

namespace karvo::preparse {

inline Token::TOKEN kindOf(TokenListNode const* node) { return node->GetValue()->TokenTypeGet(); }

inline bool isKind(TokenListNode const* node, Token::TOKEN kind) { return node != nullptr && kindOf(node) == kind; }

inline bool upperIs(TokenListNode const* node, wchar_t const* word) {
    return node != nullptr && node->GetValue()->UpperEquals(word);
}

// A block comment token.
inline bool isComment(TokenListNode const* node) {
    Token const* t = node->GetValue();
    return t->TokenTypeGet() == Token::TOKEN_OTHER && t->upper.size() >= 2 && t->upper.compare(0, 2, L"/*") == 0;
}

inline TokenListNode* skipComments(TokenListNode* node) {
    while (node != nullptr && isComment(node)) node = node->Next();
    return node;
}

inline bool isStatementWord(TokenListNode const* node) {
    return upperIs(node, L"SELECT") || upperIs(node, L"UPDATE") || upperIs(node, L"INSERT");
}

inline bool isHostToken(Token::TOKEN kind) {
    return kind == Token::TOKEN_PARAMETER || kind == Token::TOKEN_AT_VARIABLE || kind == Token::TOKEN_COLON_VARIABLE;
}

inline bool isQuoted(std::wstring const& text) { return !text.empty() && (text[0] == L'\'' || text[0] == L'"'); }

// A quoted text is complete when its closing quote is its last character, doubled
// quotes inside it standing for one.
inline bool isTerminatedQuote(std::wstring const& text) {
    if (text.size() < 2) return false;
    wchar_t q = text[0];
    size_t i = 1;
    while (i < text.size()) {
        if (text[i] != q) {
            ++i;
        } else if (i + 1 < text.size() && text[i + 1] == q) {
            i += 2;
        } else {
            return i == text.size() - 1;
        }
    }
    return false;
}

// Appends p, or inserts it at index when the caller already bound values, so that the
// collection keeps the order of the placeholders in the text.
inline void placeParameter(ParameterCollection* parameters, bool insert, int index, Parameter* p) {
    if (insert && index >= 0 && static_cast<unsigned long>(index) < parameters->size()) parameters->add(index, p);
    else parameters->add(p);
}

} // namespace karvo::preparse
