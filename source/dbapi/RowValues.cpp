// Row values: what a column's item reads as, by the column's SQL type, and the row objects
// that hand them out.

#include <cstring>
#include <memory>
#include <string>

#include "CoreOption.h"
#include "CoreException.h"
#include "Cursor.h"
#include "DBList.h"
#include "ItemView.h"
#include "ResultSetRow.h"
#include "UnicodeText.h"
#include "Variable.h"

namespace karvo {

namespace {

// ---- one reader per kind of column ----
//
// A null item reads as NONE under every code. The decoded value is the item as DBList::get
// gives it with locale 0 (each byte of 8-bit text one character). The server sends an empty
// string as 8-bit text of the single byte 0: as decoded, or after a conversion that keeps the
// kind, it reads as an empty wide string (empty bytes for a byte value); a value that a code
// turns into a type of its own is returned as made.

Variable* decoded(ListItem& item) { return DBList::get(&item, LOCALE_UNICODE, false); }

bool isEmptyStringItem(const ItemView& v) { return v.type() == ITEM_ASCII && v.size() == 1 && v.data()[0] == 0; }

// The empty-string rule on a value already made.
Variable* emptyRule(Variable* v) {
    if (v == nullptr || v->size != 1 || (v->type != Variable::CCHARS && v->type != Variable::BYTES)) return v;
    if (v->as<const unsigned char>()[0] != 0) return v;
    const bool bytes = v->type == Variable::BYTES;
    delete v;
    return bytes ? Variable::new_bytes_COPY(nullptr, 0) : Variable::new_string(std::wstring());
}

// The decoded value converted by convert; a value without such a form stays as decoded.
template <class Convert>
Variable* converted(ListItem& item, Convert convert) {
    std::unique_ptr<Variable> value(decoded(item));
    if (value == nullptr || value->type == Variable::NONE) return value.release();
    Variable* made = convert(*value);
    if (made == nullptr) return emptyRule(value.release());
    return emptyRule(made);
}

// 8-bit text of 7-bit characters, the one form that the text-made types take.
bool isSevenBitText(const ItemView& v) { return v.kind() == ItemKind::Text8 && isSevenBit(v.data(), v.size()); }

// A terminated copy of the item's bytes.
char* terminatedCopy(const ItemView& v) {
    char* text = new char[v.size() + 1];
    if (v.size() != 0) std::memcpy(text, v.data(), v.size());
    text[v.size()] = 0;
    return text;
}

Variable* readDecoded(const ItemView& v, ListItem& item, Cursor*) {
    if (isEmptyStringItem(v)) return Variable::new_string(std::wstring());
    return decoded(item);
}

Variable* readIntegerValue(const ItemView& v, ListItem& item, Cursor*) {
    if (v.kind() == ItemKind::Integer) return Variable::new_integer(v.decodeInt());
    if (v.isNull()) return Variable::new_none();
    return converted(item, [](Variable const& d) { return d.convert_to_integer_variable(); });
}

Variable* readDoubleValue(const ItemView& v, ListItem& item, Cursor*) {
    if (v.kind() == ItemKind::Double) return Variable::new_double(v.decodeDouble());
    if (v.isNull()) return Variable::new_none();
    return converted(item, [](Variable const& d) { return d.convert_to_double_variable(); });
}

Variable* readBit(const ItemView& v, ListItem&, Cursor*) {
    if (v.isNull()) return Variable::new_none();
    return Variable::new_bool(v.decodeBool());
}

Variable* readBinary(const ItemView& v, ListItem& item, Cursor*) {
    if (v.isNull()) return Variable::new_none();
    if (v.kind() == ItemKind::Text8) {
        // The item's bytes as they are (8-bit text relabelled as bytes).
        if (v.size() == 1 && v.data()[0] == 0) return Variable::new_bytes_COPY(nullptr, 0);
        if (CoreOption::get_BORROW_BUFFER_ELEMENTS()) return Variable::new_bytes_BORROW(v.data(), v.size());
        return Variable::new_bytes_COPY(v.data(), v.size());
    }
    return converted(item, [](Variable const& d) { return d.convert_to_bytes_variable(); });
}

template <bool Binary>
Variable* readStream(const ItemView& v, ListItem& item, Cursor* cursor) {
    if (v.isNull()) return Variable::new_none();
    if (cursor == nullptr) throw CoreException(ERROR_LINK_CURSOR_CLOSED, L"DataRow is inaccessible and/or Cursor is closed");
    std::unique_ptr<Variable> handle(decoded(item));
    return cursor->getStream(handle.get(), Binary);
}

Variable* readTimestamp(const ItemView& v, ListItem& item, Cursor*) {
    if (isSevenBitText(v)) return Variable::new_datetime_str_common(terminatedCopy(v), v.size(), Variable::DATETIME_STR, Variable::TRANSFER);
    return readDecoded(v, item, nullptr);
}

Variable* readGuid(const ItemView& v, ListItem& item, Cursor*) {
    if (isSevenBitText(v)) return Variable::new_guid_TRANSFER(terminatedCopy(v));
    return readDecoded(v, item, nullptr);
}

Variable* readDate(const ItemView& v, ListItem& item, Cursor*) {
    // A day number: its low 32 bits, signed.
    if (v.kind() == ItemKind::Integer) return Variable::new_date_obj(static_cast<int32_t>(v.decodeInt()));
    return readDecoded(v, item, nullptr);
}

Variable* readTime(const ItemView& v, ListItem& item, Cursor*) {
    switch (v.kind()) {
    case ItemKind::Integer: return Variable::new_time_obj(static_cast<long long>(v.decodeInt()));
    case ItemKind::Decimal: {
        int exponent = 0;
        long long mantissa = v.decodeDecimal(exponent);
        return Variable::new_time_obj(mantissa, static_cast<long long>(exponent));
    }
    case ItemKind::Double: return Variable::new_time_obj(v.decodeDouble());
    default: return readDecoded(v, item, nullptr);
    }
}

Variable* readPosixTime(const ItemView& v, ListItem& item, Cursor*) {
    if (v.kind() == ItemKind::Integer) return Variable::new_datetime_obj(v.decodeInt());
    return readDecoded(v, item, nullptr);
}

[[noreturn]] void inaccessible() {
    throw CoreException(ERROR_LINK_CURSOR_CLOSED, L"DataRow is inaccessible and/or Cursor is closed");
}

std::wstring sliceText(long long start, long long stop, long long step) {
    return std::to_wstring(start) + L":" + std::to_wstring(stop) + L":" + std::to_wstring(step);
}

} // namespace

ResultSetRow::ColumnReader ResultSetRow::readerFor(long long sqlType) {
    switch (sqlType) {
    case SQLTYPE_GUID: return readGuid;
    case SQLTYPE_BIT: return readBit;
    case SQLTYPE_TINYINT:
    case SQLTYPE_BIGINT:
    case SQLTYPE_INTEGER:
    case SQLTYPE_SMALLINT: return readIntegerValue;
    case SQLTYPE_LONGVARBINARY: return readStream<true>;
    case SQLTYPE_VARBINARY:
    case SQLTYPE_BINARY: return readBinary;
    case SQLTYPE_LONGVARCHAR: return readStream<false>;
    case SQLTYPE_FLOAT:
    case SQLTYPE_DOUBLE: return readDoubleValue;
    case SQLTYPE_TIMESTAMP: return readTimestamp;
    case SQLTYPE_DATE: return readDate;
    case SQLTYPE_TIME: return readTime;
    case SQLTYPE_POSIXTIME: return readPosixTime;
    default: return readDecoded;  // the result-set identifier, -12, TIME_92, texts and the rest
    }
}

Variable* ResultSetRow::readColumn(size_t column, const unsigned char* bytes, size_t size, int offset) {
    // An absent field of a fast-select row reads as NULL.
    if (offset < 0) return Variable::new_none();
    ListItem item(bytes, size);
    item.next = offset;
    const ItemView view = ItemView::next(item);
    return (column < readers.size() ? readers[column] : readDecoded)(view, item, cursor);
}

void ResultSetRow::chooseNumberKinds() {
    numberKinds.assign(readers.size(), NUMBER_NONE);
    for (size_t i = 0; i < readers.size(); ++i)
        numberKinds[i] = readers[i] == readIntegerValue  ? NUMBER_INTEGER
                         : readers[i] == readDoubleValue ? NUMBER_DOUBLE
                                                         : NUMBER_NONE;
}

template <class T, class Decode>
ResultSetRow::ColumnRead ResultSetRow::readNumber(size_t column, unsigned char kind, ItemKind wanted,
                                                  const unsigned char* bytes, size_t size, int offset, T& value,
                                                  Decode decode) const {
    if (offset < 0) return READ_NULL;
    if (column >= numberKinds.size() || numberKinds[column] != kind) return READ_OTHER;
    ListItem item(bytes, size);
    item.next = offset;
    const ItemView view = ItemView::next(item);
    if (view.kind() == wanted) {
        value = decode(view);
        return READ_VALUE;
    }
    return view.isNull() ? READ_NULL : READ_OTHER;
}

ResultSetRow::ColumnRead ResultSetRow::readInteger(size_t column, const unsigned char* bytes, size_t size, int offset,
                                                   long long& value) const {
    return readNumber(column, NUMBER_INTEGER, ItemKind::Integer, bytes, size, offset, value,
                      [](ItemView const& v) { return v.decodeInt(); });
}

ResultSetRow::ColumnRead ResultSetRow::readDouble(size_t column, const unsigned char* bytes, size_t size, int offset,
                                                  double& value) const {
    return readNumber(column, NUMBER_DOUBLE, ItemKind::Double, bytes, size, offset, value,
                      [](ItemView const& v) { return v.decodeDouble(); });
}

// ---- rows ----

namespace {

// The memory of the last rows a thread freed, for its next rows. Plain thread-locals, valid
// until the thread's end; the drain returns them when the thread ends and closes the pool
// (-1). The address sanitizer sees every row freed at once.
#if defined(__SANITIZE_ADDRESS__)
constexpr int ROW_POOL = 0;
#else
constexpr int ROW_POOL = 16;
#endif
thread_local void* t_rowBlocks[ROW_POOL > 0 ? ROW_POOL : 1];
thread_local int t_rowCount = 0;
struct RowPoolDrain {
    ~RowPoolDrain() {
        while (t_rowCount > 0) ::operator delete(t_rowBlocks[--t_rowCount]);
        t_rowCount = -1;
    }
};
thread_local RowPoolDrain t_rowDrain;

} // namespace

void* ResultSetRow::DataRow::operator new(size_t size) {
    if (size == sizeof(DataRow) && t_rowCount > 0) return t_rowBlocks[--t_rowCount];
    return ::operator new(size);
}

void ResultSetRow::DataRow::operator delete(void* block, size_t size) {
    if (size == sizeof(DataRow) && t_rowCount >= 0 && t_rowCount < ROW_POOL) {
        (void)&t_rowDrain;  // registers the drain of this thread
        t_rowBlocks[t_rowCount++] = block;
        return;
    }
    ::operator delete(block);
}

ResultSetRow::DataRow::DataRow(ResultSetRow* index, bool fastSelect) : rsRow(index), listItem(nullptr, 0) {
    if (rsRow == nullptr) return;
    rsRow->increment_reference_count();
    if (fastSelect) return;
    if (!rsRow->offsets.empty()) offsets.assign(rsRow->offsets.begin(), rsRow->offsets.end() - 1);
    listItem = ListItem(rsRow->body, rsRow->bodyLength);
}

ResultSetRow::DataRow::DataRow(DataRow const& other)
    : CoreObject(), offsets(other.offsets), startFS(other.startFS), endFS(other.endFS), rsRow(other.rsRow),
      listItem(other.listItem) {
    if (rsRow != nullptr) rsRow->increment_reference_count();
}

ResultSetRow::DataRow::~DataRow() { setRsRow(nullptr); }

void ResultSetRow::DataRow::setRsRow(ResultSetRow* index) {
    if (index == rsRow) return;
    if (index != nullptr) index->increment_reference_count();
    ResultSetRow* previous = rsRow;
    rsRow = index;
    if (previous != nullptr) {
        if (previous->currentRow == this) previous->currentRow = nullptr;
        previous->decrement_reference_count();
    }
}

void ResultSetRow::DataRow::setListItem(ListItem* item) {
    if (item == nullptr) listItem = ListItem(nullptr, 0);
    else listItem = *item;
}

void ResultSetRow::DataRow::ready() {
    if (rsRow == nullptr || !rsRow->isOpen()) inaccessible();
    if (!rsRow->fastSelect || !offsets.empty()) return;
    // A fast-select row finds its fields on its first read (again while its item is empty).
    if (startFS < 0 || endFS < startFS || static_cast<size_t>(endFS) > listItem.size)
        throw CoreException(ERROR_INTERNAL, L"ResultSetRow::indexRow offset out of range.");
    if (!rsRow->indexRowFastSelect(listItem.buffer, startFS, endFS) || rsRow->columns.empty()) return;
    size_t n = rsRow->readers.size();
    offsets.assign(rsRow->offsets.begin(), rsRow->offsets.begin() + static_cast<long>(n));
}

size_t ResultSetRow::DataRow::position(long long index) const {
    const auto n = static_cast<long long>(offsets.size());
    if (index < -n || index >= n)
        throw CoreException(ERROR_ARG_BAD, L"Column index " + std::to_wstring(index) + L" is out of range");
    return static_cast<size_t>(index < 0 ? index + n : index);
}

Variable* ResultSetRow::DataRow::column(long long index) {
    const size_t p = position(index);
    return rsRow->readColumn(p, listItem.buffer, listItem.size, offsets[p]);
}

ResultSetRow::ColumnRead ResultSetRow::DataRow::readIntegerChecked(long long index, long long& value) {
    ready();
    const size_t p = position(index);
    return rsRow->readInteger(p, listItem.buffer, listItem.size, offsets[p], value);
}

ResultSetRow::ColumnRead ResultSetRow::DataRow::readDoubleChecked(long long index, double& value) {
    ready();
    const size_t p = position(index);
    return rsRow->readDouble(p, listItem.buffer, listItem.size, offsets[p], value);
}

Variable* ResultSetRow::DataRow::operator[](long long index) {
    ready();
    return column(index);
}

Variable* ResultSetRow::DataRow::operator[](const std::wstring& name) {
    ready();
    int position = rsRow->columnPosition(name);
    if (position < 0) throw CoreException(ERROR_ARG_BAD, L"Column does not exist");
    return column(position);
}

Variable* ResultSetRow::DataRow::getSlice(long long start, long long stop, long long step, unsigned long length) {
    ready();
    const auto n = static_cast<long long>(offsets.size());
    if (start < -1 || step == 0 || stop > n || stop < -1 || start > n)
        throw CoreException(ERROR_ARG_BAD, L"Invalid slice [" + sliceText(start, stop, step) + L"]");
    // The walk visits at most n + 1 positions: no more slots than that are made, whatever
    // length says (a longer one cannot be filled and fails below, as it would anyway).
    const unsigned long slots = std::min<unsigned long>(length, static_cast<unsigned long>(n) + 1);
    std::unique_ptr<Variable> array(Variable::new_array(slots));
    unsigned long count = 0;
    long long position = start;
    while (count < slots && ((step > 0 && position < stop) || (step < 0 && position > stop))) {
        array->set_array_item(count, column(position));
        position += step;
        ++count;
    }
    if (count != length)
        throw CoreException(ERROR_ARG_BAD, L"count=" + std::to_wstring(length) + L" does not match slice [" +
                                               sliceText(start, stop, step) + L"] given row length " +
                                               std::to_wstring(n));
    return array.release();
}

Variable* ResultSetRow::DataRow::getValues() {
    ready();
    const auto n = static_cast<unsigned long>(offsets.size());
    return getSlice(0, static_cast<long long>(n), 1, n);
}

Variable* ResultSetRow::DataRow::getDataRowLength() {
    ready();
    return Variable::new_integer(static_cast<long long>(offsets.size()));
}

} // namespace karvo
