/*
 * Holds the tokens of a statement in a doubly linked list that can be edited in place. The list
 * owns its nodes and each node owns its token, while the links and the pointers handed out are
 * plain borrowed ones. A node pointer stays valid through insertions elsewhere and dies with
 * Remove or with the list. The enumerator only borrows the list and its current node, so neither
 * may be destroyed while it is in use.
 */
#include "Token.h"

#include "CoreException.h"
#include "PreParser.h"

namespace karvo {

Token::Token() = default;

Token::Token(TOKEN k) : kind(k) {}

// Takes the text unchanged as its upper form too, so UpperEquals on such a token is case-sensitive
// unless the caller passed upper-case text.
Token::Token(TOKEN k, std::wstring const& t) : text(t), upper(t), kind(k) {}

// A reserved keyword is stored in upper case in both forms, so "select" becomes "SELECT" if it is
// in the set; other words keep their spelling in text.
Token::Token(TOKEN k, std::wstring const& t, std::wstring const& u)
    : text(PreParser::s_ReservedKeywords.count(u) != 0 ? u : t), upper(u), kind(k) {}

Token::~Token() = default;

Token::TOKEN Token::TokenTypeGet() const { return kind; }
void Token::TokenTypeSet(TOKEN k) { kind = k; }
bool Token::UpperEquals(std::wstring const& s) const { return upper == s; }
bool Token::UpperContains(std::wstring const& s) const { return upper.find(s) != std::wstring::npos; }

TokenListNode::TokenListNode(std::unique_ptr<Token> token) : value(std::move(token)) {}
TokenListNode::~TokenListNode() = default;
Token* TokenListNode::GetValue() const { return value.get(); }
// Destroys the former token, so pointers taken earlier from GetValue must not be used afterwards.
void TokenListNode::SetValue(std::unique_ptr<Token> token) { value = std::move(token); }
TokenListNode* TokenListNode::Previous() const { return previous; }
TokenListNode* TokenListNode::Next() const { return next; }
void TokenListNode::SetPrevious(TokenListNode* node) { previous = node; }
void TokenListNode::SetNext(TokenListNode* node) { next = node; }

TokenList::TokenList() = default;

TokenList::~TokenList() {
    TokenListNode* node = first;
    while (node != nullptr) {
        // Read before the delete, since the link lives inside the node being freed.
        TokenListNode* following = node->Next();
        delete node;
        node = following;
    }
}

int TokenList::Count() const { return count; }
TokenListNode* TokenList::First() const { return first; }
TokenListNode* TokenList::Last() const { return last; }

// Walks from the head, so the cost grows with the index; the enumerator is cheaper for visiting
// the whole list. An empty list or an index at or beyond count throws.
TokenListNode* TokenList::NodeAt(int index) const {
    if (count == 0 || index >= count)
        throw CoreException(ERROR_INTERNAL, L"index " + std::to_wstring(index) + L" ArgumentOutOfRange_Index");
    TokenListNode* node = first;
    for (int i = 0; i < index; ++i) node = node->Next();
    return node;
}

Token* TokenList::GetToken(int index) const { return NodeAt(index)->GetValue(); }

void TokenList::SetToken(int index, std::unique_ptr<Token> token) { NodeAt(index)->SetValue(std::move(token)); }

LinkedListEnumerator TokenList::GetEnumerator() const { return LinkedListEnumerator(this); }

TokenListNode* TokenList::Append(std::unique_ptr<Token> token) {
    auto* node = new TokenListNode(std::move(token));
    // Safe for an empty list too, where last is null. First and last are either both null or both
    // set, and each edit has to keep it so.
    node->SetPrevious(last);
    if (last != nullptr) last->SetNext(node);
    else first = node;
    last = node;
    ++count;
    return node;
}

TokenListNode* TokenList::Prepend(std::unique_ptr<Token> token) {
    auto* node = new TokenListNode(std::move(token));
    node->SetNext(first);
    if (first != nullptr) first->SetPrevious(node);
    else last = node;
    first = node;
    ++count;
    return node;
}

TokenListNode* TokenList::InsertBefore(TokenListNode* node, std::unique_ptr<Token> token) {
    if (node == nullptr) throw CoreException(ERROR_INTERNAL, L"Attempt to insert next to null node, TokenListNode");
    // The first node has no predecessor; handing it to Prepend is what allows before to be
    // dereferenced below without a test.
    if (node == first) return Prepend(std::move(token));
    auto* added = new TokenListNode(std::move(token));
    TokenListNode* before = node->Previous();
    added->SetPrevious(before);
    added->SetNext(node);
    before->SetNext(added);
    node->SetPrevious(added);
    ++count;
    return added;
}

TokenListNode* TokenList::InsertAfter(TokenListNode* node, std::unique_ptr<Token> token) {
    if (node == nullptr) throw CoreException(ERROR_INTERNAL, L"Attempt to insert next to null node, TokenListNode");
    // The last node has no successor, so Append handles it and after is never null below.
    if (node == last) return Append(std::move(token));
    auto* added = new TokenListNode(std::move(token));
    TokenListNode* after = node->Next();
    added->SetPrevious(node);
    added->SetNext(after);
    after->SetPrevious(added);
    node->SetNext(added);
    ++count;
    return added;
}

void TokenList::Remove(TokenListNode* node) {
    if (node == nullptr) throw CoreException(ERROR_INTERNAL, L"Attempt to remove null node, TokenListNode");
    if (count == 0) throw CoreException(ERROR_INTERNAL, L"Attempt to remove node from empty list, TokenListNode");
    TokenListNode* before = node->Previous();
    TokenListNode* after = node->Next();
    // A missing neighbour means the node was an end of the list, so first or last moves instead.
    // Removing the only node takes both else branches and leaves both null.
    if (before != nullptr) before->SetNext(after);
    else first = after;
    if (after != nullptr) after->SetPrevious(before);
    else last = before;
    --count;
    delete node;
}

LinkedListEnumerator::LinkedListEnumerator(TokenList const* l) : list(l) {}

bool LinkedListEnumerator::MoveNext() {
    if (finished) return false;
    // A null current means not started, so the first call goes to the head, or to the tail in
    // MovePrevious. The finished flag tells this apart from having run off the end; without it the
    // next call would start over.
    current = current == nullptr ? list->First() : current->Next();
    if (current == nullptr) finished = true;
    return current != nullptr;
}

bool LinkedListEnumerator::MovePrevious() {
    if (finished) return false;
    current = current == nullptr ? list->Last() : current->Previous();
    if (current == nullptr) finished = true;
    return current != nullptr;
}

Token* LinkedListEnumerator::Current() const { return current != nullptr ? current->GetValue() : nullptr; }

int LinkedListEnumerator::Count() const { return list->Count(); }

// Needed before a second pass, because once either direction has run out both return false.
void LinkedListEnumerator::Reset() {
    current = nullptr;
    finished = false;
}

} // namespace karvo
