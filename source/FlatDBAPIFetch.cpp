// Row values as cells: each integer, double and null column value written straight into the
// caller's cell instead of a value of its own. Every other value is read by the column's own
// reader, so a cell always stands for exactly the value the row would give.

#include <memory>
#include <string>
#include <vector>

#include "Column.h"
#include "CoreException.h"
#include "Cursor.h"
#include "FlatInterface.h"
#include "ItemView.h"
#include "ListItem.h"
#include "ResultSetRow.h"
#include "Variable.h"

using karvo::CoreException;
using karvo::CoreObject;
using karvo::Cursor;
using karvo::ItemKind;
using karvo::ItemView;
using karvo::ResultSetRow;
using karvo::Variable;
using karvo::flat::guard;
using karvo::flat::need;

namespace {

using Row = ResultSetRow::DataRow;

enum class ColumnKind { Integer, Double, Other };

// The kind of a column by the reader its values get.
ColumnKind kindOf(ResultSetRow& index, size_t column) {
    long long type = column < index.columns.size() && index.columns[column] != nullptr
                         ? index.columns[column]->m_sqlType
                         : 0;
    ResultSetRow::ColumnReader reader = ResultSetRow::readerFor(type);
    if (reader == ResultSetRow::readerFor(karvo::SQLTYPE_INTEGER)) return ColumnKind::Integer;
    if (reader == ResultSetRow::readerFor(karvo::SQLTYPE_DOUBLE)) return ColumnKind::Double;
    return ColumnKind::Other;
}

// The cell of column c of a ready row.
void fillCell(Row& row, size_t c, ColumnKind columnKind, karvocore_cell& cell) {
    const int offset = row.offsets[c];
    if (offset < 0) {  // an absent field of a fast-select row
        cell.kind = KARVOCORE_CELL_NULL;
        return;
    }
    karvo::ListItem item(row.listItem.buffer, row.listItem.size);
    item.next = offset;
    const ItemView view = ItemView::next(item);
    const ItemKind kind = view.kind();
    if (columnKind == ColumnKind::Integer && kind == ItemKind::Integer) {
        cell.u.integer = view.decodeInt();
        cell.kind = KARVOCORE_CELL_INTEGER;
    } else if (columnKind == ColumnKind::Double && kind == ItemKind::Double) {
        cell.u.real = view.decodeDouble();
        cell.kind = KARVOCORE_CELL_DOUBLE;
    } else if (kind == ItemKind::Null) {
        cell.kind = KARVOCORE_CELL_NULL;  // every reader reads the null item as NONE
    } else {
        cell.u.value = row.getRsRow()->readColumn(c, row.listItem.buffer, row.listItem.size, offset);
        cell.kind = KARVOCORE_CELL_VALUE;
    }
}

struct RowRelease {
    void operator()(Row* row) const { row->decrement_reference_count(); }
};

// The cells of one row; offsets are the row's (ready), body its bytes.
// Gives up the values of the cells written so far (after a failure).
void releaseCells(karvocore_cell* cells, long long count) {
    for (long long i = 0; i < count; ++i)
        if (cells[i].kind == KARVOCORE_CELL_VALUE) delete cells[i].u.value;
}

} // namespace

extern "C" int karvocore_executeDBAPI_fetchcell(CoreObject* object, long long position, karvocore_cell* cell) {
    return guard([&]() -> int {
        auto* row = static_cast<Row*>(need(object, L"row handle"));
        need(cell, L"cell");
        ResultSetRow* index = row->getRsRow();
        if (index == nullptr || !index->isOpen() || (index->fastSelect && row->offsets.empty())) {
            // Not ready yet (or no longer readable): the row's own read, with its errors.
            cell->u.value = (*row)[position];
            cell->kind = KARVOCORE_CELL_VALUE;
            return 1;
        }
        const auto n = static_cast<long long>(row->offsets.size());
        if (position < -n || position >= n)
            throw CoreException(karvo::ERROR_ARG_BAD, L"Column index " + std::to_wstring(position) + L" is out of range");
        const auto c = static_cast<size_t>(position < 0 ? position + n : position);
        fillCell(*row, c, kindOf(*index, c), *cell);
        return 1;
    });
}

extern "C" long long karvocore_executeDBAPI_fetchCells(CoreObject* object, long long limit, karvocore_cell* cells,
                                                       long long capacity, long long* columns, int* done) {
    return guard([&]() -> long long {
        auto* cursor = static_cast<Cursor*>(need(object, L"cursor handle"));
        need(cells, L"cells");
        need(columns, L"columns");
        need(done, L"done");
        *columns = 0;
        *done = 0;
        // The checks of fetchmany and fetchall come with the first fetchone; a cursor without a
        // row index has had no result.
        const bool all = limit < 0;
        if (cursor->m_rsRow == nullptr || cursor->m_replyBuffers.empty()) {
            Row* none = cursor->fetchone();  // raises the closed and no-result errors
            if (none != nullptr) none->decrement_reference_count();
            *done = 1;
            return 0;
        }
        std::vector<ColumnKind> kinds;
        const size_t n = cursor->m_rsRow->readerCount();
        kinds.reserve(n);
        for (size_t c = 0; c < n; ++c) kinds.push_back(kindOf(*cursor->m_rsRow, c));
        *columns = static_cast<long long>(n);
        long long rows = n == 0 ? capacity : capacity / static_cast<long long>(n);
        if (!all && limit < rows) rows = limit;
        if (rows <= 0) throw karvo::CoreException(karvo::ERROR_ARG_BAD, L"The cells hold no row");
        // fetchall stops when the rows of the buffers end (the kept rows are not read again).
        const bool fromBuffers = cursor->m_currentBuffer != nullptr;
        long long written = 0;
        try {
            while (written < rows) {
                std::unique_ptr<Row, RowRelease> row(cursor->fetchone());
                if (!row) {
                    *done = 1;
                    break;
                }
                if (cursor->m_rsRow != nullptr && cursor->m_rsRow->currentRow == row.get())
                    cursor->m_rsRow->currentRow = nullptr;
                // Makes the row ready (a fast-select row finds its fields on its first read).
                row->columnCount();
                karvocore_cell* rowCells = cells + written * static_cast<long long>(n);
                size_t c = 0;
                try {
                    for (; c < n && c < row->offsets.size(); ++c) fillCell(*row, c, kinds[c], rowCells[c]);
                    for (; c < n; ++c) rowCells[c].kind = KARVOCORE_CELL_NULL;
                } catch (...) {
                    releaseCells(rowCells, static_cast<long long>(c));
                    throw;
                }
                ++written;
                if (all && fromBuffers && cursor->m_currentBuffer == nullptr) {
                    *done = 1;
                    break;
                }
            }
        } catch (...) {
            releaseCells(cells, written * static_cast<long long>(n));
            throw;
        }
        if (!all && written == limit) *done = 1;
        return written;
    });
}
