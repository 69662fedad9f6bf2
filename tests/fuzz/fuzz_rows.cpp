// Fuzz target: rows reply bodies through the row index and every way of reading a row, in
// the plain and the fast-select form, with column types taken from the input; and the same
// bytes as a parameter collection's output-value and default-marker lists. Every position and
// length comes from the "server": a refused body raises CoreException; anything else (a crash,
// a hang, a sanitizer report) is a finding.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Column.h"
#include "CoreException.h"
#include "DBList.h"
#include "ListReader.h"
#include "ParameterCollection.h"
#include "ResultSetRow.h"
#include "Variable.h"

namespace {

const long long sqlTypes[] = {-51, -12, -11, -7, -6, -5, -3, -2, 2, 4, 5, 6, 8, 11, 12, 92, 1091, 1092, 1093};
constexpr size_t typeCount = sizeof sqlTypes / sizeof sqlTypes[0];

using Row = karvo::ResultSetRow::DataRow;

template <class Read>
void attempt(Read read) {
    try {
        delete read();
    } catch (const karvo::CoreException&) {
    }
}

void readAll(Row* row) {
    attempt([&] { return row->getDataRowLength(); });
    attempt([&] { return row->getValues(); });
    attempt([&] { return (*row)[-1]; });
    attempt([&] { return (*row)[std::wstring(L"C0")]; });
    attempt([&] { return row->getSlice(3, -1, -1, 4); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const size_t columnCount = data[0] % 6 + 1;
    const bool fastSelect = (data[1] & 1) != 0;
    const long long fieldCount = data[1] >> 1;
    if (size < 2 + columnCount) return 0;
    std::vector<karvo::Column*> columns;
    for (size_t i = 0; i < columnCount; ++i) {
        auto* c = new karvo::Column();
        c->m_name = L"c" + std::to_wstring(i);
        c->m_sqlType = sqlTypes[data[2 + i] % typeCount];
        c->m_ordinal = data[2 + i] >> 4;
        columns.push_back(c);
    }
    const size_t at = 2 + columnCount;
    std::vector<uint8_t> body(data + at, data + size);  // exactly the body: a read past it is caught
    try {
        if (!fastSelect) {
            auto* index = new karvo::ResultSetRow(columnCount, 0, columns, nullptr);
            try {
                karvo::ListItem item(body.data(), body.size());
                while (index->indexRow(body.data(), body.size(), &item)) {
                    Row* row = index->currentRow;
                    readAll(row);
                    row->decrement_reference_count();
                }
            } catch (const karvo::CoreException&) {
            }
            index->decrement_reference_count();
        } else {
            auto* index = new karvo::ResultSetRow(columns, fieldCount, 0, nullptr);
            try {
                karvo::ListItem item(body.data(), body.size());
                while (item.hasNext()) {
                    karvo::DBList::getListElement(&item);
                    auto* row = new Row(index, true);
                    row->setListItemFS(&item);
                    row->setOffsetsFS(item.dataStart, item.dataStart + (item.dataLength > 0 ? item.dataLength : 0));
                    readAll(row);
                    row->decrement_reference_count();
                }
            } catch (const karvo::CoreException&) {
            }
            index->decrement_reference_count();
        }
    } catch (const karvo::CoreException&) {
    }
    // The same bytes as lists a procedure's parameters index.
    try {
        karvo::ParameterCollection parameters;
        for (size_t i = 0; i < columnCount; ++i) parameters.add(new karvo::Parameter(karvo::Parameter::PARAM_OUT));
        parameters.m_userPositions = {-1, 0};
        parameters.m_userCount = 1;
        karvo::ListReader outputs(body.data(), static_cast<unsigned long>(body.size()), karvo::LOCALE_UNICODE);
        parameters.prepListIndex(&outputs, nullptr);
        for (int n = -1; n <= static_cast<int>(columnCount) + 1; ++n) {
            try {
                delete outputs.getAtOffset(parameters.getListOffset(n));
            } catch (const karvo::CoreException&) {
            }
        }
        karvo::ListReader defaults(body.data(), static_cast<unsigned long>(body.size()), karvo::LOCALE_UNICODE);
        parameters.prepDefault(&defaults, static_cast<int>(fieldCount % 9), data[1] % 3, nullptr);
    } catch (const karvo::CoreException&) {
    }
    for (karvo::Column* c : columns) delete c;
    return 0;
}
