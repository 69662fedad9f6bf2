#pragma once

// The row index of one result set, and the rows it hands out.
//
// Rows in a reply body. The rows begin where the cursor's reader stands after the fields it
// read from the reply, and follow one another to the end of the body: no count, no separator.
// A plain row is one list item per column. A fast-select row is one item whose data is a list
// of all the row's fields in ordinal order; the columns are a selection of those fields.
//
// Liveness. Every row holds a counted reference on its row index, and the row index stands
// for the result: while the result is open a row reads its values from the reply body its
// offsets point into (the cursor keeps the bodies of an open result); once the cursor ends the
// result (endResult: re-execute, next result, close) every read of every row of it fails with
// 1013, and nothing is read from the freed bodies. The index itself lives on until its last
// row is gone.
//
// Values are decoded only when read, by a reader per column chosen from the column's SQL type
// when the index is made (readerFor), so nothing is looked up per value.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CoreObject.h"
#include "Export.h"
#include "ItemView.h"
#include "ListItem.h"

namespace karvo {

class Column;
class Cursor;
class ItemView;
class ListReader;
class Variable;

// The SQL type codes that give a column's values their meaning.
enum SQLType : int {
    SQLTYPE_RESULT_SET = -51,
    SQLTYPE_MINUS_12 = -12,
    SQLTYPE_GUID = -11,
    SQLTYPE_BIT = -7,
    SQLTYPE_TINYINT = -6,
    SQLTYPE_BIGINT = -5,
    SQLTYPE_LONGVARBINARY = -4,
    SQLTYPE_VARBINARY = -3,
    SQLTYPE_BINARY = -2,
    SQLTYPE_LONGVARCHAR = -1,
    SQLTYPE_INTEGER = 4,
    SQLTYPE_SMALLINT = 5,
    SQLTYPE_FLOAT = 6,
    SQLTYPE_DOUBLE = 8,
    SQLTYPE_TIMESTAMP = 11,
    SQLTYPE_TIME_92 = 92,
    SQLTYPE_DATE = 1091,
    SQLTYPE_TIME = 1092,
    SQLTYPE_POSIXTIME = 1093,
};

class KARVO_EXPORT ResultSetRow : public CoreObject {
public:
    class DataRow;

    // Makes the value of one column from the view of its item; cursor (may be null) reads
    // long columns. item is a cursor standing on that item (the generic decoders read it).
    using ColumnReader = Variable* (*)(const ItemView& view, ListItem& item, Cursor* cursor);

    // What indexing a row found.
    enum Walk : int {
        WALK_ROW = 0,  // a whole row
        WALK_END = 1,  // the body ended before the row's first item
        WALK_CUT = 2,  // the body ended between two items of the row
    };

    // A plain result set of columnCount items per row.
    ResultSetRow(unsigned long columnCount, int startOffset, std::vector<Column*> const& columns, Cursor* cursor);
    // A fast-select result set: fieldCount fields per row item, the columns chosen by their
    // ordinals (1 to fieldCount; anything else, or a negative count, is refused with 1039).
    ResultSetRow(std::vector<Column*> const& columns, long long fieldCount, int startOffset, Cursor* cursor);
    // A list of itemCount items that reader reads from its next item on; indexed at once.
    ResultSetRow(int itemCount, ListReader* reader, Cursor* cursor);
    // A list of itemCount items at the start of bytes; indexed at once.
    ResultSetRow(int itemCount, unsigned char const* bytes, unsigned long length, Cursor* cursor);
    ~ResultSetRow() override;

    // Indexes the next plain row of the body, from startOffset.
    virtual bool indexRow(const unsigned char* body, unsigned long length, int startOffset);
    // Indexes the next plain row of the body (item, may be null, is the reader's item cursor).
    // True when a row was indexed: offsets replaced and, for a result set, a new current row.
    // False when the body ended first (rowCut tells whether inside a row). A position or an
    // item beyond the body fails with 1002 "ResultSetRow::indexRow offset out of range.".
    virtual bool indexRow(const unsigned char* body, unsigned long length, ListItem* item);
    // Indexes the fields of one fast-select row item whose data lies in [start, end) of body;
    // false when the data is empty. The caller keeps the bounds within the body.
    virtual bool indexRowFastSelect(const unsigned char* body, int start, int end);
    // Entry index of offsets; 1002 for an entry that is not there.
    virtual int getOffset(int index);
    // The end of the current row; 1002 when nothing was indexed.
    virtual int getLastOffset();
    // Stores the offsets of a freshly indexed row (fast select: the fields' offsets, -1 for
    // an absent field; entries beyond the vector count as absent).
    void Update(const std::vector<int>& offsets, int end);

    // Finds the row that begins at start: its count item starts into entries (count + 1
    // entries; the last is the end of the row). Nothing of the index changes, so kept rows can
    // be found again from their start alone. Failures as indexRow.
    static Walk walkRow(const unsigned char* body, unsigned long length, long long start, size_t count, int* entries);
    // A new row (one reference, the caller's) over the row that lies in [start, end) of body:
    // a plain row found again from its start, or a fast-select row item's data.
    DataRow* rowAt(const unsigned char* body, unsigned long length, int start, int end);

    // ---- the result ----

    // Ends the result: from now on every row of it reads 1013. Called by the cursor before it
    // frees the result's reply bodies or columns.
    void endResult();
    // An ended plain index that no row holds any more (one reference, the cursor's) set up as
    // the index of a new plain result, as the constructor makes one.
    void reopen(unsigned long columnCount, int startOffset, std::vector<Column*> const& columns, Cursor* cursor);
    bool isOpen() const { return open.load(std::memory_order_acquire); }

    // The reader for values of an SQL type (the generic decoding for codes without a rule).
    static ColumnReader readerFor(long long sqlType);
    // The value of column column from the item at offset of body (-1: an absent field, read
    // as NONE); the caller has checked that the result is open and the column exists.
    Variable* readColumn(size_t column, const unsigned char* body, size_t size, int offset);
    // The number of columns whose values rows read.
    size_t readerCount() const { return readers.size(); }

    // What a read straight into a caller's number found (DataRow::readInteger, readDouble).
    enum ColumnRead : int {
        READ_VALUE = 0,  // the column reads as that kind of value: stored
        READ_NULL = 1,   // the column reads as NONE
        READ_OTHER = 2,  // anything else: operator[] makes the value (nothing was stored)
    };
    // The column's value into value when it reads as an INTEGER (readInteger) or DOUBLE
    // (readDouble) value, the very value readColumn would make; nothing is allocated.
    ColumnRead readInteger(size_t column, const unsigned char* body, size_t size, int offset, long long& value) const;
    ColumnRead readDouble(size_t column, const unsigned char* body, size_t size, int offset, double& value) const;

    // Column position of a name (compared in lower case), or -1.
    int columnPosition(std::wstring const& name) const;
    // Lower case one character at a time (ASCII by the fixed rule, so that no locale changes it).
    static std::wstring lowerName(std::wstring const& name);

    // ---- the index ----
    std::vector<int> offsets;
    std::vector<long long> fieldMap;
    std::vector<int> mappedOffsets;
    // The row made for the last row indexed in the plain form; no reference held on it.
    DataRow* currentRow = nullptr;
    // The item cursor of the body being indexed, as the last indexing call gave it; not owned.
    ListItem* listItem = nullptr;
    std::vector<Column*> columns;  // the cursor's; emptied when the result ends
    int startOffset;
    bool fastSelect = false;
    bool restart = true;
    // The last indexing ran out of body inside a row (the streams carry the rest over).
    bool rowCut = false;
    // Where the cut row begins in its body (valid while rowCut is set).
    long long cutStart = 0;
    unsigned long columnCount;
    // Lower-case name -> position, made at the first look-up by name (most results never
    // have one).
    mutable std::map<std::wstring, int> columnNames;
    std::mutex mutex;
    Cursor* cursor;  // not owned; cleared when the result ends

private:
    void initColumns(std::vector<Column*> const& given);
    // The plain form's set-up, shared by the constructor and reopen.
    void setUpPlain(unsigned long columnCount, int startOffset, std::vector<Column*> const& columns, Cursor* cursor);
    mutable std::mutex namesLock;
    mutable bool namesMade = false;
    [[noreturn]] static void outOfRange();

    std::atomic<bool> open{true};
    // A list form indexes a parameter list: no columns, no row objects.
    bool listForm = false;
    // The body and its length of the last indexing; plain rows read from it.
    const unsigned char* body = nullptr;
    unsigned long bodyLength = 0;
    // Fast select: fields that have to be walked (the largest ordinal a column names).
    size_t fieldsNeeded = 0;
    std::vector<ColumnReader> readers;
    // Per column, whose reader makes an INTEGER of an integer item (NUMBER_INTEGER) or a DOUBLE
    // of a double item (NUMBER_DOUBLE): the reads straight into a number take these.
    enum NumberKind : unsigned char { NUMBER_NONE = 0, NUMBER_INTEGER = 1, NUMBER_DOUBLE = 2 };
    std::vector<unsigned char> numberKinds;
    void chooseNumberKinds();
    // The checked reads of both kinds: decode gives the value of a view of the kind wanted.
    template <class T, class Decode>
    ColumnRead readNumber(size_t column, unsigned char kind, ItemKind wanted, const unsigned char* body, size_t size,
                          int offset, T& value, Decode decode) const;
    // The entries of the row being indexed (reused: indexing allocates nothing per row).
    std::vector<int> working;
};

// One row as the caller sees it: the offsets of its items in a reply body, read on demand.
class KARVO_EXPORT ResultSetRow::DataRow : public CoreObject {
public:
    // A plain row over the row index's current offsets (without the end), or an empty
    // fast-select row whose item cursor and bounds the cursor sets.
    DataRow(ResultSetRow* rsRow, bool fastSelect);
    // A copy on the same row index (the cursor keeps such copies).
    DataRow(DataRow const& other);
    DataRow& operator=(DataRow const&) = delete;
    ~DataRow() override;
    // A row is made and freed for every row fetched: the memory of a few freed rows is kept
    // per thread for the next ones.
    static void* operator new(size_t size);
    static void operator delete(void* block, size_t size);

    ResultSetRow* getRsRow() const { return rsRow; }
    // Moves the row to another row index (null detaches it: every read fails with 1013).
    void setRsRow(ResultSetRow* index);
    // The item cursor over the row's body (the row's own copy of body and size).
    ListItem* getListItem() { return &listItem; }
    void setListItem(ListItem* item);
    void setListItemFS(ListItem* item) { setListItem(item); }
    void setOffsetsFS(int start, int end) {
        startFS = start;
        endFS = end;
    }

    // A new value of the column at index (negative positions count from the end).
    Variable* operator[](long long index);
    // A new value of the column of that name (compared in lower case; the first such column).
    Variable* operator[](const std::wstring& name);
    // A new ARRAY of length values: the columns at start, start + step, ... before stop.
    Variable* getSlice(long long start, long long stop, long long step, unsigned long length);
    Variable* getValues();
    Variable* getDataRowLength();

    // The column at index (negative positions count from the end) straight into value, without
    // making a Variable: READ_VALUE when operator[] would give an INTEGER (readInteger) or a
    // DOUBLE (readDouble) of that value, READ_NULL when it would give NONE, READ_OTHER when it
    // would give something else (then nothing is stored: read it with operator[]). The checks
    // and errors are those of operator[] (1013 once the result has ended, a position outside).
    ColumnRead readInteger(long long index, long long& value);
    ColumnRead readDouble(long long index, double& value);
    // Every other case of the two reads (the inline forms take an integer or double item of
    // the one-byte form in a column of that kind).
    ColumnRead readIntegerChecked(long long index, long long& value);
    ColumnRead readDoubleChecked(long long index, double& value);
    // The number of columns, without making a Variable (getDataRowLength's value).
    size_t columnCount() {
        ready();
        return offsets.size();
    }

    std::vector<int> offsets;
    int startFS = 0;
    int endFS = 0;
    ResultSetRow* rsRow;  // one reference held
    ListItem listItem;

private:
    // 1013 unless the row's result is open; indexes a fast-select row on its first read.
    void ready();
    // The checked position of a column (negative positions count from the end).
    size_t position(long long index) const;
    // The item of the column at index when the inline reads take it: the row open, the column
    // of that kind, its item of the one-byte form and of type or type + 1 (else null).
    const unsigned char* plainItem(long long index, unsigned char kind, unsigned type) const;
    Variable* column(long long position);
};

// The common cases of the reads straight into a number, inline: an open row (a fast-select
// row already indexed), a column of that kind, an item of the one-byte form of that kind. The
// bounds are checked as ItemView::next checks them; everything else takes the checked way.
inline const unsigned char* ResultSetRow::DataRow::plainItem(long long index, unsigned char kind, unsigned type) const {
    ResultSetRow const* index_ = rsRow;
    const auto at = static_cast<size_t>(index);
    if (index_ == nullptr || at >= offsets.size() || at >= index_->numberKinds.size() ||
        index_->numberKinds[at] != kind || !index_->isOpen())
        return nullptr;
    const int offset = offsets[at];
    if (offset < 0 || static_cast<size_t>(offset) >= listItem.size) return nullptr;
    const unsigned char* p = listItem.buffer + offset;
    const unsigned length = p[0];
    if (length < 2 || length > 10 || static_cast<size_t>(offset) + length > listItem.size || (p[1] & ~1u) != type)
        return nullptr;
    return p;
}

inline ResultSetRow::ColumnRead ResultSetRow::DataRow::readInteger(long long index, long long& value) {
    if (const unsigned char* p = plainItem(index, NUMBER_INTEGER, ITEM_POSINT)) {
        value = ItemView::littleEndian(p + 2, p[0] - 2u, p[1] == ITEM_NEGINT);
        return READ_VALUE;
    }
    return readIntegerChecked(index, value);
}

inline ResultSetRow::ColumnRead ResultSetRow::DataRow::readDouble(long long index, double& value) {
    if (const unsigned char* p = plainItem(index, NUMBER_DOUBLE, ITEM_DOUBLE)) {
        value = ItemView::doubleOf(p + 2, p[0] - 2u, p[1] == ITEM_COMPACT_DOUBLE);
        return READ_VALUE;
    }
    return readDoubleChecked(index, value);
}

} // namespace karvo
