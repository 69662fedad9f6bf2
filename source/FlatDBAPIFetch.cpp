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
