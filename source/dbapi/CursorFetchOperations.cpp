// The read operations of the cursor: fetchone, fetchmany, fetchall, scroll and description.
// New rows come from the fetch machinery; rows handed out before come again from the rows the
// cursor keeps, so scroll moves both ways without asking the server.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Column.h"
#include "CoreException.h"
#include "Cursor.h"
#include "ResultSetRow.h"
#include "Variable.h"

namespace karvo {

namespace {

using Row = ResultSetRow::DataRow;

void release(Row* row) {
    if (row != nullptr) row->decrement_reference_count();
}

// Rows obtained for their values only: each released once, whatever happens.
struct Obtained {
    std::vector<Variable*> values;
    ~Obtained() {
        for (Variable* v : values) delete v;
    }
};

[[noreturn]] void badArgument(wchar_t const* text) { throw CoreException(ERROR_ARG_BAD, text); }

// The common first steps of the fetch operations.
void throwUnlessResult(Cursor& cursor) {
    cursor.throwIfClosed();
    if (cursor.m_replyBuffers.empty())
        throw CoreException(ERROR_USAGE, L"Either execute has not yet been called, or the previous call of execute "
                                         L"did not return a result set");
}

bool isEmptyText(Variable const* v) {
    return (v->type == Variable::CCHARS || v->type == Variable::WCHARS || v->type == Variable::UCHARS) && v->size == 0;
}

} // namespace

// ---- fetchone ----

ResultSetRow::DataRow* Cursor::fetchone() {
    throwUnlessResult(*this);
    const auto indexed = static_cast<long long>(m_keptRows.size());
    if (m_currentBuffer == nullptr && (m_mode == 2 || m_rowNumber >= indexed)) {
        m_scrolled = false;
        return nullptr;
    }
    if (Row* kept = keptRow(m_rowNumber)) {
        ++m_rowNumber;
        return kept;
    }
    if (m_scrolled) {
        // A forward scroll beyond the kept rows: read on to its target.
        if (m_scrollPosition < m_rowNumber) {
            m_scrolled = false;
            return nullptr;
        }
        Row* last = nullptr;
        while (m_rowNumber <= m_scrollPosition) {
            release(last);
            last = nullptr;
            if (!fetchoneHelper()) break;
            last = m_rsRow->currentRow;
        }
        m_scrolled = false;
        return last;
    }
    return fetchoneHelper() ? m_rsRow->currentRow : nullptr;
}

// ---- fetchmany and fetchall ----

namespace {

constexpr unsigned long long NO_LIMIT = ~0ull;

} // namespace

Variable* Cursor::fetchRows(unsigned long long limit) {
    Cursor& cursor = *this;
    Obtained got;
    if (cursor.m_currentBuffer != nullptr) {
        while (got.values.size() < limit) {
            Row* row = cursor.fetchone();
            if (row == nullptr) break;
            std::unique_ptr<Row, void (*)(Row*)> held(row, release);
            got.values.push_back(row->getValues());
            // fetchall reads while more buffers may come.
            if (limit == NO_LIMIT && cursor.m_currentBuffer == nullptr) break;
        }
        return Cursor::convert_vector_to_array(got.values);
    }
    const auto indexed = static_cast<long long>(cursor.m_keptRows.size());
    if (cursor.m_rowNumber >= indexed) return Variable::new_none();
    while (got.values.size() < limit && cursor.m_rowNumber < indexed) {
        got.values.push_back(keptValues(cursor.m_rowNumber));
        ++cursor.m_rowNumber;
    }
    return Cursor::convert_vector_to_array(got.values);
}

Variable* Cursor::fetchmany(Variable const* count) {
    throwUnlessResult(*this);
    if (count == nullptr) throw CoreException(ERROR_INTERNAL, L"null pointer exception");
    return fetchRows(static_cast<unsigned long long>(count->value.integer));
}

Variable* Cursor::fetchall() {
    throwUnlessResult(*this);
    return fetchRows(NO_LIMIT);
}

// ---- scroll ----

ResultSetRow::DataRow* Cursor::scroll(Variable const* args) {
    throwIfClosed();
    if (args == nullptr || args->type != Variable::ARRAY || args->size < 1 || args->size > 2)
        badArgument(L"Incorrect number of arguments");
    Variable const* value = args->items()[0];
    if (value == nullptr || value->type != Variable::INTEGER)
        badArgument(L"Unsupported argument type for 'value', only 'int' accepted");
    bool absolute = false;
    if (args->size == 2) {
        Variable const* mode = args->items()[1];
        if (mode != nullptr && mode->type != Variable::NONE && !isEmptyText(mode)) {
            if (mode->equals("absolute")) absolute = true;
            else if (!mode->equals("relative"))
                badArgument(L"This mode is not supported - use 'relative' or 'absolute'");
        }
    }
    const long long v = value->value.integer;
    if (v < 0) {
        if (absolute) badArgument(L"Negative values with absolute scrolling are not allowed.");
        long long t = m_rowNumber + v - 1;
        if (m_rowNumber + v <= 0) {
            // Before the first row: the target counts from the end of the result.
            while (m_currentBuffer != nullptr) {
                Row* row = fetchone();
                if (row == nullptr) break;
                release(row);
            }
            t += static_cast<long long>(m_keptRows.size());
        }
        if (t < 0 || static_cast<unsigned long long>(t) >= m_keptRows.size())
            throw std::out_of_range("scroll: row " + std::to_string(t) + " is not among the " +
                                    std::to_string(m_keptRows.size()) + " rows read");
        m_scrollPosition = t;
        m_rowNumber = t + 1;
        m_scrolled = false;
        return keptRow(t);
    }
    // The rows of a procedure call are not kept: the first row not yet indexed is the next.
    const long long indexed = m_mode == 2 ? m_rowNumber : static_cast<long long>(m_keptRows.size());
    const long long base = absolute ? 0 : m_rowNumber;
    if (absolute) m_rowNumber = 0;
    const long long t = base + v - 1;
    if (t < 0) {
        // Before the first row: no row, and the next fetch gives the first.
        m_scrolled = false;
        m_rowNumber = 0;
        return nullptr;
    }
    m_scrollPosition = t;
    if (Row* kept = keptRow(t)) {
        m_scrolled = false;
        m_rowNumber = t + 1;
        return kept;
    }
    // Beyond the rows read so far: on from the first row not yet indexed, to the target.
    m_scrolled = true;
    m_rowNumber = indexed;
    return fetchone();
}

// ---- description ----

Variable* Cursor::description() {
    if (m_columns.empty()) return Variable::new_none();
    std::vector<Variable*> entries;
    Obtained owned;
    for (Column* c : m_columns) {
        if (c == nullptr) throw CoreException(ERROR_INTERNAL, L"null pointer exception");
        std::vector<Variable*> items;
        items.push_back(Variable::new_string(c->m_name));
        items.push_back(Variable::new_integer(c->m_flag11 ? static_cast<long long>(SQLTYPE_MINUS_12) : c->m_sqlType));
        items.push_back(Variable::new_none());
        items.push_back(Variable::new_none());
        items.push_back(Variable::new_integer(c->m_precision));
        items.push_back(Variable::new_integer(c->m_scale));
        items.push_back(Variable::new_integer(c->m_nullable));
        owned.values.push_back(convert_vector_to_array(items));
    }
    return convert_vector_to_array(owned.values);
}

} // namespace karvo
