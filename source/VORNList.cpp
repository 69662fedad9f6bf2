/*
 * Keeps a list as one block of encoded bytes, together with a table of where each item starts and
 * a cursor that decodes items. Reads look up the start, place the cursor there and decode, so they
 * move the cursor as well. Writes append at the end and then walk the new bytes to index them.
 * Changing an item in the middle cuts the list there, sets the following bytes aside, appends the
 * replacement, moves the later offsets and puts the saved bytes back. Between calls the insertion
 * index stands at the end of the list.
 */
#include "VORNList.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "CoreException.h"
#include "CoreOption.h"
#include "DBList.h"
#include "ListFormat.h"

namespace karvo {

namespace {

// Offsets and cursor positions are signed 32-bit numbers, so no list may grow past what they can
// address.
constexpr unsigned long maxListBytes = static_cast<unsigned long>(std::numeric_limits<int32_t>::max());

// Nested lists shown inside the text of a list; deeper ones show as their own text, so that
// a deeply nested list from the server cannot exhaust the stack.
constexpr int maxTextDepth = 64;

// An empty item takes two bytes, the second being its type; an undefined one is a single byte
// without a type.
const unsigned char nullItem[] = {2, ITEM_ASCII};
const unsigned char undefinedItem[] = {1};

} // namespace

// ---- the list object as the list encoding reaches it (ListFormat.h) ----

EncodedList encodedList(const VORNList& list) { return {list.bytes(), list.size(), list.isCompactDoubleEnabled()}; }

// The cast is unchecked, so the object has to be a VORNList; null is treated as an empty list.
EncodedList encodedList(const CoreObject* list) {
    if (list == nullptr) return {nullptr, 0, false};
    return encodedList(*static_cast<const VORNList*>(list));
}

// The bytes are copied, so the caller may free its own. The list is reference counted and is given
// back through releaseList rather than deleted.
VORNList* newList(const uint8_t* bytes, size_t size, VORNLocale locale) {
    return new VORNList(bytes, size, locale, false);
}

CoreObject* newListObject(const uint8_t* bytes, size_t size, VORNLocale locale) {
    return newList(bytes, size, locale);
}

void releaseList(VORNList* list) { list->decrement_reference_count(); }

// Bytes per element, used for a first estimate of an item's size. Types not listed count as 0 and
// depend on the exact size that roomFor also asks for.
const std::map<Variable::Type, unsigned long> VORNList::estimateSizeMap = {
    {Variable::NONE, 0},        {Variable::BOOL, 1},         {Variable::INTEGER, 8},
    {Variable::INTEGER_STR, 1}, {Variable::DOUBLE, 8},       {Variable::DECIMAL, 9},
    {Variable::DECIMAL_STR, 9}, {Variable::BYTES, 1},        {Variable::CCHARS, 1},
    {Variable::CCHARS_OREF, 1}, {Variable::WCHARS, 2},       {Variable::WCHARS_OREF, 2},
    {Variable::UCHARS, 2},      {Variable::UCHARS_OREF, 2},  {Variable::RAWBYTES, 1},
};

// Nothing is allocated for the bytes yet; capacity is the size the buffer will get at the first
// write.
VORNList::VORNList(VORNLocale locale, bool compactDouble)
    : buffer(nullptr),
      cursor(nullptr),
      offsetsReservation(100),
      capacity(1024),
      listSize(0),
      initialCapacity(1024),
      insertionIndex(0),
      currentIndex(0),
      locale(locale),
      compactDouble(compactDouble) {
    offsets.reserve(offsetsReservation);
}

VORNList::VORNList(unsigned char const* bytes, unsigned long size, VORNLocale locale, bool compactDouble)
    : VORNList(locale, compactDouble) {
    // Null bytes give an ordinary empty list, whatever size says.
    if (bytes == nullptr) return;
    if (size > maxListBytes)
        throw CoreException(ERROR_LIST_NOT_A_LIST, "A list of " + std::to_string(size) + " bytes is too large");
    // On a throw below the destructor frees buffer and cursor (the delegated constructor
    // has completed).
    buffer = new unsigned char[size];
    if (size != 0) std::memcpy(buffer, bytes, size);
    capacity = size;
    listSize = size;
    cursor = new ListItem(buffer, size);
    while (cursor->hasNext()) {
        // Decoding moves the cursor on to the next item, so the start has to be noted beforehand,
        // for the table and for the error message.
        int at = cursor->next;
        offsets.push_back(at);
        try {
            DBList::getListElement(cursor);
        } catch (const CoreException&) {
            throw CoreException(ERROR_LIST_NOT_A_LIST, "Item at offset " + std::to_string(at) +
                                                           " runs past the end of the bytes (" +
                                                           std::to_string(size) + ")");
        }
    }
    insertionIndex = count();
}

// The copy gets its own bytes, sized exactly to the content, so its first append has to grow the
// buffer. The saved tail is not copied, as it matters just during a change.
VORNList::VORNList(VORNList const& other)
    : CoreObject(),
      buffer(nullptr),
      offsets(other.offsets),
      cursor(nullptr),
      offsetsReservation(other.offsetsReservation),
      capacity(other.listSize),
      listSize(other.listSize),
      initialCapacity(other.initialCapacity),
      insertionIndex(other.insertionIndex),
      currentIndex(other.currentIndex),
      locale(other.locale),
      compactDouble(other.compactDouble) {
    if (other.buffer == nullptr) return;
    buffer = new unsigned char[listSize];
    if (listSize != 0) std::memcpy(buffer, other.buffer, listSize);
    // A copied cursor still points into the other list's buffer until it is redirected below.
    cursor = other.cursor != nullptr ? new ListItem(*other.cursor) : new ListItem(buffer, listSize);
    cursor->buffer = buffer;
}

VORNList::~VORNList() {
    delete[] buffer;
    delete cursor;
}

// ---- reading ----

Variable* VORNList::get(int index, MetaType type) {
    // An empty list has a count of 0 and fails here, before the cursor, which may not exist yet,
    // is used.
    if (index < 1 || index > count()) throw CoreException(ERROR_LIST_INDEX);
    // Earlier calls leave the cursor anywhere, so its size and position are both set anew.
    cursor->size = listSize;
    cursor->next = offsets[index - 1];
    DBList::getListElement(cursor);
    currentIndex = index - 1;
    Variable* value = DBList::get(type, cursor, locale, false);
    // The buffer moves when the list grows: a value borrowing from it must own its bytes.
    if (value != nullptr && CoreOption::get_BORROW_BUFFER_ELEMENTS()) value->persist();
    return value;
}

// Places the cursor on the item without building a value. Indexes start at 1, while currentIndex
// starts at 0.
int VORNList::getItem(int index) {
    if (index < 1 || cursor == nullptr || listSize == 0 || index > count()) throw CoreException(ERROR_LIST_INDEX);
    cursor->size = listSize;
    cursor->next = offsets[index - 1];
    DBList::getListElement(cursor);
    currentIndex = index - 1;
    return index;
}

// The caller owns the copy and must free it with delete[]; its length is the list's size.
unsigned char* VORNList::getBuffer() const {
    if (buffer == nullptr) return nullptr;
    auto* copy = new unsigned char[listSize];
    if (listSize != 0) std::memcpy(copy, buffer, listSize);
    return copy;
}

// Compares encodings, not values: the same number stored as an integer and as text makes two lists
// unequal. Empty lists match without touching the buffers, which may be null.
bool VORNList::equals(VORNList* other) const {
    if (other == nullptr) return false;
    if (count() != other->count() || listSize != other->listSize) return false;
    return listSize == 0 || std::memcmp(buffer, other->buffer, listSize) == 0;
}

bool operator==(VORNList const& a, VORNList const& b) { return a.equals(const_cast<VORNList*>(&b)); }

std::wstring VORNList::toString() const { return text(0); }

std::wstring VORNList::text(int depth) const {
    std::wstring out = L"$lb(";
    if (buffer != nullptr && listSize != 0) {
        // A cursor of its own lets this const method walk the items without moving the shared one.
        ListItem item(buffer, listSize);
        bool any = false;
        while (item.hasNext()) {
            DBList::getListElement(&item);
            std::unique_ptr<Variable> value(DBList::get(&item, locale, false));
            bool plainText = value != nullptr && (value->type == Variable::CCHARS || value->type == Variable::WCHARS ||
                                                  value->type == Variable::UCHARS);
            bool utf16 = item.type == ITEM_UNICODE || item.type == ITEM_OREF_UNICODE;
            if (value == nullptr) {
                out += L"(null)";
            } else if (value->type == Variable::NONE) {
                out += L"\"\"";
            } else if (plainText && !utf16 && depth < maxTextDepth) {
                try {
                    // Whether text is really a nested list can be learned just by trying: the
                    // constructor throws unless the bytes divide cleanly into items. Nothing has
                    // been added to the output by then, so the plain text can take its place.
                    VORNList nested(item.data(), static_cast<unsigned long>(item.dataLength), LOCALE_UNICODE, false);
                    out += nested.text(depth + 1);
                } catch (const CoreException&) {
                    out += value->toString();
                }
            } else {
                out += value->toString();
            }
            out += L',';
            any = true;
        }
        // Drops the comma after the last item; an empty list shows as "$lb()".
        if (any) out.pop_back();
    }
    out += L')';
    return out;
}

// ---- writing ----

unsigned long VORNList::getbytesForLength(unsigned long n) { return lengthPrefixBytes(n); }

// Estimates from above how many bytes the encoded value takes: data, length prefix and one type
// byte. Ten WCHARS elements count as 20 bytes of data, and a size of 0 counts as one element, so a
// DOUBLE still gets 8.
unsigned long VORNList::roomFor(Variable const* value) const {
    unsigned long estimate = 0;
    if (value != nullptr && value->type == Variable::VORNLIST) {
        auto* list = static_cast<VORNList*>(value->core_object());
        estimate = list != nullptr ? list->size() : 0;
    } else if (value != nullptr) {
        auto row = estimateSizeMap.find(static_cast<Variable::Type>(value->type));
        unsigned long perElement = row != estimateSizeMap.end() ? row->second : 0;
        estimate = perElement * (value->size != 0 ? value->size : 1);
    }
    unsigned long room = estimate + getbytesForLength(estimate) + 1;
    // Arrays, date texts and text that takes more than the table says get their real size.
    return std::max<unsigned long>(room, DBList::maxEncodedSize(value));
}

void VORNList::makeBufferAndCursor() {
    if (buffer == nullptr) buffer = new unsigned char[capacity];
    if (cursor == nullptr) cursor = new ListItem(buffer, listSize);
}

// Makes room for n bytes beyond the current content. The buffer may move, so pointers into it must
// be taken afterwards.
void VORNList::checkBufferSize(unsigned long n) {
    makeBufferAndCursor();
    // Testing n by itself first keeps the sum from wrapping around for huge values.
    if (n > maxListBytes || listSize + n > maxListBytes)
        throw CoreException(ERROR_ARG_TOO_LARGE, "A list cannot hold more than 2147483647 bytes");
    if (listSize + n > capacity) growBuffer(listSize + n);
}

void VORNList::growBuffer(unsigned long n) {
    makeBufferAndCursor();
    if (n > maxListBytes) throw CoreException(ERROR_ARG_TOO_LARGE, "A list cannot hold more than 2147483647 bytes");
    if (n <= capacity) return;
    // Here n is the total size needed, not the increase. Doubling keeps repeated appends cheap:
    // from 1024 with 3000 needed, the capacity becomes 2048 and then 4096. A copied empty list has
    // capacity 0, which doubling could not raise, so it starts at 1.
    unsigned long newCapacity = capacity != 0 ? capacity : 1;
    while (newCapacity < n) newCapacity *= 2;
    // The old buffer is freed after the copy, so a failed allocation leaves the list as it was.
    auto* grown = new unsigned char[newCapacity];
    if (listSize != 0) std::memcpy(grown, buffer, listSize);
    delete[] buffer;
    buffer = grown;
    capacity = newCapacity;
    cursor->buffer = buffer;
    cursor->size = listSize;
}

// Records the item at the cursor. Inserting instead of appending puts a replaced item's entry
// ahead of those for the items behind it.
void VORNList::storeOffset() {
    offsets.insert(offsets.begin() + insertionIndex, cursor->next);
    ++insertionIndex;
}

// Relies on the cursor having stopped just behind the last item.
void VORNList::updateListSize() {
    listSize = static_cast<unsigned long>(cursor->next);
    cursor->size = listSize;
}

// Writes at listSize even for a change in the middle, because the list has been cut there
// beforehand.
void VORNList::appendEncoded(unsigned char const* item, unsigned long n) {
    checkBufferSize(n);
    if (n != 0) std::memcpy(buffer + listSize, item, n);
    // One offset per item written: an array value writes one item per element.
    int end = static_cast<int>(listSize + n);
    cursor->size = static_cast<size_t>(end);
    cursor->next = static_cast<int>(listSize);
    while (cursor->next < end) {
        storeOffset();
        DBList::getListElement(cursor);
    }
    updateListSize();
}

void VORNList::add(Variable const* value) {
    if (value != nullptr && value->type == Variable::NONE) {
        addUndefined();
        return;
    }
    checkBufferSize(roomFor(value));
    // DBList::set advances end past what it writes. The list size is not raised until the items
    // are indexed, so if encoding throws, the list still ends where it did.
    int end = static_cast<int>(listSize);
    DBList::set(value, buffer, end, locale, compactDouble);
    // Written in place; the bytes are now indexed like any appended item.
    int start = static_cast<int>(listSize);
    cursor->size = static_cast<size_t>(end);
    cursor->next = start;
    while (cursor->next < end) {
        storeOffset();
        DBList::getListElement(cursor);
    }
    updateListSize();
}

// Null and empty are stored as the same two bytes, so a reader cannot tell them apart.
void VORNList::addNull() { appendEncoded(nullItem, sizeof nullItem); }

void VORNList::addEmpty() { appendEncoded(nullItem, sizeof nullItem); }

void VORNList::addUndefined() { appendEncoded(undefinedItem, sizeof undefinedItem); }

// Cuts the list before the item, drops that item and saves what follows in tail, returning its
// length. With items at 0, 4 and 9 and a size of 12, index 2 saves 3 bytes, sets the size to 4 and
// leaves offsets 0 and 9. The 9 is out of date until shiftOffsets runs.
int VORNList::copyExtraForSet(int index, bool fill) {
    if (index < 1) throw CoreException(ERROR_LIST_INDEX, "Index in getItem");
    makeBufferAndCursor();
    tail.clear();
    int n = count();
    if (index <= n) {
        int start = offsets[index - 1];
        unsigned long end = index < n ? static_cast<unsigned long>(offsets[index]) : listSize;
        tail.assign(buffer + end, buffer + listSize);
        cursor->next = start;
        currentIndex = index - 1;
        listSize = static_cast<unsigned long>(start);
        cursor->size = listSize;
        insertionIndex = index - 1;
        offsets.erase(offsets.begin() + (index - 1));
        return static_cast<int>(tail.size());
    }
    // Past the end, the gap is filled with undefined items: setting index 6 in a list of three
    // adds two, and the new value becomes the sixth.
    if (fill)
        for (int gap = index - 1 - n; gap > 0; --gap) addUndefined();
    return 0;
}

void VORNList::shiftOffsets(int index) {
    if (index < 0 || index >= count()) return;
    // Must run after the new item is appended and before the tail returns, since just then
    // listSize is where the tail will start. If a 6-byte item was written at 4, the size is 10 and
    // the old offset 9 moves by 1. After a removal the difference is negative.
    long long delta = static_cast<long long>(listSize) - offsets[index];
    for (size_t i = static_cast<size_t>(index); i < offsets.size(); ++i)
        offsets[i] = static_cast<int32_t>(offsets[i] + delta);
}

void VORNList::applyExtra(unsigned long n) {
    n = std::min<unsigned long>(n, tail.size());
    checkBufferSize(n);
    if (n != 0) std::memcpy(buffer + listSize, tail.data(), n);
    // The tail's items already have their offsets, so the cursor jumps to the end instead of
    // indexing them again.
    cursor->next = static_cast<int>(listSize + n);
    updateListSize();
    insertionIndex = count();
    tail.clear();
}

// One item may be replaced by several, since an array value encodes one item per element, or by
// none if the encoding is empty.
void VORNList::replace(int index, std::vector<unsigned char> const& item) {
    int tailLength = copyExtraForSet(index, true);
    appendEncoded(item.data(), item.size());
    // The entries of the items behind the new ones still hold their old offsets.
    if (insertionIndex < count()) shiftOffsets(insertionIndex);
    if (tailLength > 0) applyExtra(static_cast<unsigned long>(tailLength));
    insertionIndex = count();
}

void VORNList::set(int index, Variable const* value) {
    if (index < 1) throw CoreException(ERROR_LIST_INDEX, "Index in getItem");
    // Encoded aside first, so that a value that cannot be written changes nothing.
    std::vector<unsigned char> item;
    if (value != nullptr && value->type == Variable::NONE) {
        item.assign(undefinedItem, undefinedItem + sizeof undefinedItem);
    } else {
        // Sized for the largest encoding, then trimmed to what was really written.
        item.resize(roomFor(value));
        int end = 0;
        DBList::set(value, item.data(), end, locale, compactDouble);
        item.resize(static_cast<size_t>(end));
    }
    replace(index, item);
}

void VORNList::setNull(int index) {
    if (index < 1) throw CoreException(ERROR_LIST_INDEX, "Index in getItem");
    replace(index, std::vector<unsigned char>(nullItem, nullItem + sizeof nullItem));
}

void VORNList::setEmpty(int index) { setNull(index); }

void VORNList::setUndefined(int index) {
    if (index < 1) throw CoreException(ERROR_LIST_INDEX, "Index in getItem");
    replace(index, std::vector<unsigned char>(undefinedItem, undefinedItem + sizeof undefinedItem));
}

// Reports failure by returning false: an index outside the list, an empty list and an exception on
// the way all end that way.
bool VORNList::remove(int index) {
    try {
        if (listSize == 0 || cursor == nullptr) return false;
        if (index < 1 || index > count()) return false;
        int tailLength = copyExtraForSet(index, false);
        // No item was appended, so the first saved one now belongs exactly at the cut.
        if (count() > index - 1) shiftOffsets(index - 1);
        if (tailLength > 0) applyExtra(static_cast<unsigned long>(tailLength));
        insertionIndex = count();
        return true;
    } catch (...) {
        return false;
    }
}

void VORNList::clear() {
    offsets.clear();
    tail.clear();
    insertionIndex = 0;
    currentIndex = 0;
    listSize = 0;
    if (buffer != nullptr) {
        delete[] buffer;
        // Set to null before allocating, so that if the allocation throws, the destructor does not
        // free the old buffer again.
        buffer = nullptr;
        buffer = new unsigned char[initialCapacity];
        capacity = initialCapacity;
    }
    // The cursor still refers to the freed bytes and must be pointed at the new buffer.
    if (cursor != nullptr) {
        cursor->buffer = buffer;
        cursor->reset(0);
    }
}

} // namespace karvo
