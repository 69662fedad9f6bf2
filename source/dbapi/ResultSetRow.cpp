#include "ResultSetRow.h"

#include <algorithm>
#include <climits>
#include <memory>

#include "Column.h"
#include "CoreException.h"
#include "ListReader.h"

// Finding the rows of a result set in a reply body. Only the length bytes of the items are
// read here; every position comes from the server and is checked against the body first.

namespace karvo {

namespace {

// The length of the item at p, of which left bytes remain in the body (left > 0); -1 when its
// length field does not fit. First byte 1 to 255: that many bytes; 0 and a 16-bit length v
// that is not 0: v + 3; 0, 0, 0 and a 32-bit length v: v + 7.
long long itemLength(const unsigned char* p, unsigned long long left) {
    const unsigned first = p[0];
    if (first != 0) return first;
    if (left < 3) return -1;
    const unsigned short16 = static_cast<unsigned>(p[1]) | (static_cast<unsigned>(p[2]) << 8);
    if (short16 != 0) return static_cast<long long>(short16) + 3;
    if (left < 7) return -1;
    const unsigned long long long32 = static_cast<unsigned long long>(p[3]) | (static_cast<unsigned long long>(p[4]) << 8) |
                                      (static_cast<unsigned long long>(p[5]) << 16) |
                                      (static_cast<unsigned long long>(p[6]) << 24);
    return static_cast<long long>(long32) + 7;
}

} // namespace

void ResultSetRow::outOfRange() { throw CoreException(ERROR_INTERNAL, L"ResultSetRow::indexRow offset out of range."); }

ResultSetRow::Walk ResultSetRow::walkRow(const unsigned char* body, unsigned long length, long long start, size_t count,
                                         int* entries) {
    // Offsets are 32-bit: a body beyond that cannot be indexed (messages are far smaller).
    if (length > static_cast<unsigned long>(INT_MAX) || start < 0 || static_cast<unsigned long long>(start) > length)
        outOfRange();
    long long at = start;
    if (static_cast<unsigned long long>(at) == length) return WALK_END;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0 && static_cast<unsigned long long>(at) == length) return WALK_CUT;
        entries[i] = static_cast<int>(at);
        const long long n = itemLength(body + at, length - static_cast<unsigned long long>(at));
        if (n < 0 || static_cast<unsigned long long>(at + n) > length) outOfRange();
        at += n;
    }
    entries[count] = static_cast<int>(at);
    return WALK_ROW;
}

std::wstring ResultSetRow::lowerName(std::wstring const& name) { return Descriptor::nameInCase(name, false); }

void ResultSetRow::initColumns(std::vector<Column*> const& given) { columns = given; }

ResultSetRow::ResultSetRow(unsigned long count, int start, std::vector<Column*> const& given, Cursor* owner)
    : startOffset(start), columnCount(count), cursor(owner) {
    setUpPlain(count, start, given, owner);
}

void ResultSetRow::setUpPlain(unsigned long count, int start, std::vector<Column*> const& given, Cursor* owner) {
    startOffset = start;
    columnCount = count;
    cursor = owner;
    initColumns(given);
    readers.clear();
    readers.reserve(count);
    for (unsigned long i = 0; i < count; ++i)
        readers.push_back(readerFor(i < given.size() && given[i] != nullptr ? given[i]->m_sqlType : 0));
    chooseNumberKinds();
}

void ResultSetRow::reopen(unsigned long count, int start, std::vector<Column*> const& given, Cursor* owner) {
    if (fastSelect || listForm || get_reference_count() != 1)
        throw CoreException(ERROR_INTERNAL, L"ResultSetRow::reopen of an index in use.");
    offsets.clear();
    currentRow = nullptr;
    listItem = nullptr;
    restart = true;
    rowCut = false;
    body = nullptr;
    bodyLength = 0;
    {
        std::lock_guard<std::mutex> lock(namesLock);
        columnNames.clear();
        namesMade = false;
    }
    setUpPlain(count, start, given, owner);
    open.store(true, std::memory_order_release);
}

ResultSetRow::ResultSetRow(std::vector<Column*> const& given, long long fieldCount, int start, Cursor* owner)
    : startOffset(start), fastSelect(true), columnCount(0), cursor(owner) {
    if (fieldCount < 0)
        throw CoreException(ERROR_COMM_INVALID_MESSAGE, L"Invalid fast select field count " + std::to_wstring(fieldCount));
    columnCount = static_cast<unsigned long>(fieldCount);
    fieldMap.reserve(given.size());
    readers.reserve(given.size());
    for (Column* c : given) {
        long long ordinal = c != nullptr ? c->m_ordinal : 0;
        if (ordinal < 1 || ordinal > fieldCount)
            throw CoreException(ERROR_COMM_INVALID_MESSAGE, L"Invalid fast select field ordinal " + std::to_wstring(ordinal) +
                                                                L" of " + std::to_wstring(fieldCount) + L" fields");
        fieldMap.push_back(ordinal - 1);
        fieldsNeeded = std::max(fieldsNeeded, static_cast<size_t>(ordinal));
        readers.push_back(readerFor(c->m_sqlType));
    }
    chooseNumberKinds();
    initColumns(given);
}

ResultSetRow::ResultSetRow(int itemCount, ListReader* reader, Cursor* owner)
    : startOffset(0), columnCount(itemCount > 0 ? static_cast<unsigned long>(itemCount) : 0), cursor(owner) {
    listForm = true;
    ListItem* item = reader->getListItem();
    startOffset = item->next;
    indexRow(item->buffer, static_cast<unsigned long>(item->size), item);
}

ResultSetRow::ResultSetRow(int itemCount, unsigned char const* bytes, unsigned long length, Cursor* owner)
    : startOffset(0), columnCount(itemCount > 0 ? static_cast<unsigned long>(itemCount) : 0), cursor(owner) {
    listForm = true;
    indexRow(bytes, length, static_cast<ListItem*>(nullptr));
}

// Rows hold a reference on their index, so none is left when it goes.
ResultSetRow::~ResultSetRow() = default;

void ResultSetRow::endResult() {
    open.store(false, std::memory_order_release);
    columns.clear();
    cursor = nullptr;
    listItem = nullptr;
}

int ResultSetRow::columnPosition(std::wstring const& name) const {
    std::lock_guard<std::mutex> lock(namesLock);
    if (!namesMade) {
        for (size_t i = 0; i < columns.size(); ++i) {
            if (columns[i] == nullptr) continue;
            // The first column of a name keeps it.
            columnNames.emplace(lowerName(columns[i]->m_name), static_cast<int>(i));
        }
        namesMade = true;
    }
    auto it = columnNames.find(lowerName(name));
    return it == columnNames.end() ? -1 : it->second;
}

bool ResultSetRow::indexRow(const unsigned char* bytes, unsigned long length, int start) {
    startOffset = start;
    restart = true;
    return indexRow(bytes, length, static_cast<ListItem*>(nullptr));
}

bool ResultSetRow::indexRow(const unsigned char* bytes, unsigned long length, ListItem* item) {
    listItem = item;
    body = bytes;
    bodyLength = length;
    long long at = 0;
    if (restart) {
        at = startOffset;
        startOffset = 0;
    } else if (!offsets.empty()) {
        at = offsets.back();
    }
    rowCut = false;
    // A row of no columns takes no bytes: a result set without columns can hold no rows, and
    // bytes where its rows would be are not a reply the server sends.
    if (!listForm && columnCount == 0) {
        if (at < 0 || static_cast<unsigned long long>(at) > length) outOfRange();
        if (static_cast<unsigned long long>(at) < length)
            throw CoreException(ERROR_COMM_INVALID_MESSAGE, L"Row data for a result without columns");
        if (!offsets.empty()) offsets.back() = 0;
        return false;
    }
    working.resize(columnCount + 1);
    switch (walkRow(bytes, length, at, columnCount, working.data())) {
    case WALK_END:
        if (!offsets.empty()) offsets.back() = 0;
        return false;
    case WALK_CUT:
        rowCut = true;
        cutStart = at;
        // Without restart the last offset still is the end of the previous row, the first
        // byte of the cut row: the bytes from there are carried over into the next body.
        if (restart && !offsets.empty()) offsets.back() = 0;
        return false;
    case WALK_ROW: break;
    }
    // The new entries change places with the old ones (which the next walk overwrites).
    restart = false;
    std::lock_guard<std::mutex> lock(mutex);
    offsets.swap(working);
    if (!listForm) currentRow = new DataRow(this, false);
    return true;
}

bool ResultSetRow::indexRowFastSelect(const unsigned char* bytes, int start, int end) {
    if (start < 0 || end < start) outOfRange();
    if (start == end) {
        if (!offsets.empty()) offsets.back() = 0;
        return false;
    }
    // Only the fields up to the largest ordinal a column names are walked; the others are
    // never read.
    std::vector<int> working(fieldsNeeded + 1, -1);
    long long at = start;
    for (size_t i = 0; i < fieldsNeeded; ++i) {
        if (at == end) break;  // this field and the ones after it are absent
        working[i] = static_cast<int>(at);
        const long long n = itemLength(bytes + at, static_cast<unsigned long long>(end - at));
        if (n < 0 || at + n > end) outOfRange();
        at += n;
    }
    Update(working, end);
    return true;
}

ResultSetRow::DataRow* ResultSetRow::rowAt(const unsigned char* bytes, unsigned long length, int start, int end) {
    if (start < 0 || end < start || static_cast<unsigned long>(end) > length) outOfRange();
    std::unique_ptr<DataRow> row(new DataRow(this, true));
    ListItem item(bytes, length);
    row->setListItem(&item);
    if (fastSelect) {
        row->setOffsetsFS(start, end);
        // An item without data: every field absent.
        if (start == end) row->offsets.assign(readers.size(), -1);
        return row.release();
    }
    row->offsets.resize(columnCount + 1);
    if (walkRow(bytes, length, start, columnCount, row->offsets.data()) != WALK_ROW) outOfRange();
    row->offsets.pop_back();
    return row.release();
}

int ResultSetRow::getOffset(int index) {
    if (index < 0 || static_cast<size_t>(index) >= offsets.size())
        throw CoreException(ERROR_INTERNAL, L"ResultSetRow::getOffset " + std::to_wstring(index) + L" out of range.");
    return offsets[static_cast<size_t>(index)];
}

int ResultSetRow::getLastOffset() {
    if (offsets.empty()) throw CoreException(ERROR_INTERNAL, L"ResultSetRow::getLastOffset without a row.");
    return offsets.back();
}

void ResultSetRow::Update(const std::vector<int>& given, int end) {
    if (fastSelect) {
        std::vector<int> mapped;
        mapped.reserve(fieldMap.size() + 1);
        for (long long field : fieldMap)
            mapped.push_back(static_cast<size_t>(field) < given.size() ? given[static_cast<size_t>(field)] : -1);
        mapped.push_back(end);
        mappedOffsets = mapped;
        std::lock_guard<std::mutex> lock(mutex);
        offsets = std::move(mapped);
        return;
    }
    restart = false;
    std::lock_guard<std::mutex> lock(mutex);
    offsets = given;
    if (!listForm) currentRow = new DataRow(this, false);
}

} // namespace karvo
