/*
 * Holds SQL text as a chain of tokens that can be reclassified, replaced, inserted or removed in
 * place. The list works through nodes, and each node owns its token through a unique_ptr, so the
 * Token pointers handed out are borrowed. An enumerator walks the same nodes in either direction
 * without owning them, so it must not outlive the list or stay on a node that has been removed.
 */
#pragma once

#include <memory>
#include <string>

namespace karvo {

// One token of an SQL text: the text written back and an upper-case form for comparisons.
class Token {
public:
    enum TOKEN : int {
        TOKEN_LITERAL = 0,
        TOKEN_IDENTIFIER = 1,
        TOKEN_OPERATOR = 2,
        TOKEN_OTHER = 3,
        TOKEN_UNUSED_4 = 4,
        TOKEN_PARAMETER = 5,
        TOKEN_ESCAPE = 6,
        TOKEN_OPEN_PAREN = 7,
        TOKEN_CLOSE_PAREN = 8,
        TOKEN_COMMA = 9,
        TOKEN_NULL = 10,
        TOKEN_NOT = 11,
        TOKEN_IS = 12,
        TOKEN_THEN = 13,
        TOKEN_DATATYPE = 14,
        TOKEN_AT_VARIABLE = 15,
        TOKEN_HEX = 16,
        TOKEN_COLLATION = 17,
        TOKEN_ELSE = 18,
        TOKEN_COLON_VARIABLE = 19,
    };

    Token();
    explicit Token(TOKEN kind);
    // The upper-case form is the text as given.
    Token(TOKEN kind, std::wstring const& text);
    // A reserved word is written back in its upper-case form.
    Token(TOKEN kind, std::wstring const& text, std::wstring const& upper);
    virtual TOKEN TokenTypeGet() const;
    virtual void TokenTypeSet(TOKEN kind);
    virtual ~Token();
    virtual bool UpperEquals(std::wstring const& s) const;
    virtual bool UpperContains(std::wstring const& s) const;

    std::wstring text;
    std::wstring upper;
    bool replaced = false;
    int typeCode = 0;

private:
    // Private, unlike the texts, so a change of kind goes through TokenTypeSet and leaves text and
    // upper for the caller to keep in step.
    TOKEN kind = TOKEN_OTHER;
};

class TokenListNode {
public:
    explicit TokenListNode(std::unique_ptr<Token> token);
    virtual ~TokenListNode();
    virtual Token* GetValue() const;
    virtual void SetValue(std::unique_ptr<Token> token);
    virtual TokenListNode* Previous() const;
    virtual TokenListNode* Next() const;
    virtual void SetPrevious(TokenListNode* node);
    virtual void SetNext(TokenListNode* node);

private:
    // Plain pointers, since neighbours refer to each other and owning links both ways would form a
    // cycle.
    TokenListNode* previous = nullptr;
    TokenListNode* next = nullptr;
    std::unique_ptr<Token> value;
};

// Declared early because GetEnumerator names it as its return type before the class is defined.
class LinkedListEnumerator;

// Owning doubly linked list of tokens; positions count from 0.
class TokenList {
public:
    TokenList();
    // A memberwise copy would leave two lists owning the same nodes.
    TokenList(TokenList const&) = delete;
    TokenList& operator=(TokenList const&) = delete;
    virtual ~TokenList();
    virtual int Count() const;
    virtual Token* GetToken(int index) const;
    virtual void SetToken(int index, std::unique_ptr<Token> token);
    virtual LinkedListEnumerator GetEnumerator() const;
    virtual TokenListNode* Append(std::unique_ptr<Token> token);
    virtual TokenListNode* Prepend(std::unique_ptr<Token> token);
    // The node must belong to this list, whose count and ends describe its own chain.
    virtual TokenListNode* InsertBefore(TokenListNode* node, std::unique_ptr<Token> token);
    virtual TokenListNode* InsertAfter(TokenListNode* node, std::unique_ptr<Token> token);
    virtual void Remove(TokenListNode* node);
    virtual TokenListNode* First() const;
    virtual TokenListNode* Last() const;

private:
    // Nodes carry no index, so a position is found by following links; prefer an enumerator for
    // full walks.
    TokenListNode* NodeAt(int index) const;

    int count = 0;
    TokenListNode* first = nullptr;
    TokenListNode* last = nullptr;
};

// A small copyable cursor: a copy passed by value, as to GetTypeForCTE, moves without disturbing
// the caller's position.
class LinkedListEnumerator {
public:
    explicit LinkedListEnumerator(TokenList const* list);
    bool MoveNext();
    bool MovePrevious();
    Token* Current() const;
    int Count() const;
    void Reset();

private:
    TokenList const* list;
    TokenListNode* current = nullptr;
    bool finished = false;
};

} // namespace karvo
