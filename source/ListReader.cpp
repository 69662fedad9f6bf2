/*
 * Walks a buffer of encoded list items and turns each into a typed value. One ListItem holds the
 * shared position: DBList::getListElement steps it, then DBList::get or an ItemView decodes the
 * item it stands on, so a typed getter both moves and reads. Past the last item get() returns
 * nullptr, while the other typed getters throw ERROR_LIST_END. The overloads that take a reference
 * run the plain getter first and then decode the same item again into that reference. Inner
 * readers and output parameter lists get buffers of their own.
 */
#include "ListReader.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <memory>
#include <string>

#include "CoreException.h"
#include "DBList.h"
#include "ItemView.h"
#include "ListFormat.h"

namespace karvo {

namespace {

constexpr unsigned long defaultSize = 1024;

// Other item types carry no object reference; loadReference leaves the caller's reference alone
// for them.
bool isReference(uint8_t type) { return type == ITEM_OREF_ASCII || type == ITEM_OREF_UNICODE; }

// The item's bytes as a new array of its own (the decoder may hand out borrowed bytes).
unsigned char* ownBytes(ListItem* item, unsigned long& length, bool& isUnicode) {
    // The deleter knows whether the array is owned. An owned one is handed on without a copy; a
    // borrowed one must be copied, because callers free the result with delete[].
    DBList::ByteResult bytes(nullptr);
    size_t n = 0;
    DBList::get(bytes, n, item, isUnicode);
    length = n;
    if (bytes.get_deleter().owned) return const_cast<unsigned char*>(bytes.release());
    // With no bytes the array still has one element, so the caller gets a pointer it can delete[]
    // and a length of 0.
    auto* copy = new unsigned char[n != 0 ? n : 1];
    if (n != 0) std::memcpy(copy, bytes.get(), n);
    return copy;
}

// The end of the list: the decoder marks it with an empty undefined item at the end. A real
// last item may also have its data start there (0, -1, 0.0 carry no data bytes), so the mark
// is told apart by its type and null flag, which no real item of data has.
inline bool pastLastItem(ListItem const* item) {
    return item->type == ITEM_UNDEFINED && item->isNull &&
           static_cast<long long>(item->dataStart) >= static_cast<long long>(item->size);
}

} // namespace

// The reader's own buffers come from malloc, so that the message reader can grow one in
// place (realloc) while a body arrives.
unsigned char* ListReader::allocateBuffer(unsigned long size, bool zeroed) {
    // Size 0 asks for one byte, since malloc(0) may return null and that would be taken for a lack
    // of memory.
    void* p = zeroed ? std::calloc(size != 0 ? size : 1, 1) : std::malloc(size != 0 ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<unsigned char*>(p);
}

// Counterpart of allocateBuffer; these bytes must not go to delete[].
void ListReader::freeBuffer(unsigned char* bytes) { std::free(bytes); }

ListReader::ListReader(VORNLocale locale)
    : buffer(nullptr), item(nullptr), locale(locale), bufferSize(defaultSize), ownsBuffer(true) {
    buffer = allocateBuffer(defaultSize, true);
    try {
        item = new ListItem(buffer, defaultSize);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the buffer has to be freed
        // here.
        freeBuffer(buffer);
        throw;
    }
}

// Given bytes are read in place and stay the caller's, so they must outlive the reader. Null bytes
// make the reader allocate a zeroed buffer of that size, which it owns.
ListReader::ListReader(unsigned char* bytes, unsigned long size, VORNLocale locale)
    : buffer(bytes), item(nullptr), locale(locale), bufferSize(size), ownsBuffer(false) {
    if (bytes == nullptr) {
        buffer = allocateBuffer(size, true);
        ownsBuffer = true;
    }
    try {
        item = new ListItem(buffer, size);
    } catch (...) {
        if (ownsBuffer) freeBuffer(buffer);
        throw;
    }
}

ListReader::~ListReader() {
    if (ownsBuffer) freeBuffer(buffer);
    delete item;
}

// ---- position ----

// The getters step and test here, not through the virtual operations of outside callers.
inline void ListReader::advanceToItem() {
    // Step first, test second: the end mark shows only after the decoder was asked for one more
    // item.
    DBList::getListElement(item);
    if (pastLastItem(item)) throw CoreException(ERROR_LIST_END, "No more data");
}

// Makes no end check; a caller tests isPastLastItem() after the step.
void ListReader::next() { DBList::getListElement(item); }

bool ListReader::isPastLastItem() { return pastLastItem(item); }

// An undefined item inside the list stands for a parameter without a value. At the end the same
// type is the end mark, so that case is excluded.
bool ListReader::isUndefined() { return item->type == ITEM_UNDEFINED && !pastLastItem(item); }

bool ListReader::nextUnlessUndefined() {
    next();
    // Tested on its own because isUndefined() is false at the end, and the call would otherwise
    // return as if an item were there.
    if (isPastLastItem()) throw CoreException(ERROR_LIST_END, "No more data");
    if (isUndefined()) throw CoreException(ERROR_LIST_UNDEFINED, "Output/Default parameter not assigned a value.");
    return false;
}

bool ListReader::isEnd() const { return !item->hasNext(); }

// Sets only the next offset; the item decoded last stays current until the following step.
void ListReader::moveToEnd() { item->next = static_cast<int32_t>(item->size); }

// The offset where the next step starts, not that of the current item. getOutputParameterList
// takes it as the end of its range.
int ListReader::getOffset() const { return item->next; }


// The offset must be the start of an item, since the bytes there are decoded as one. The old
// position is not restored: reading goes on behind the item fetched here.
Variable* ListReader::getAtOffset(int at) {
    if (at < 0) throw CoreException(ERROR_LIST_FORMAT, "Item offset " + std::to_string(at) + " is negative");
    item->next = at;
    return get();
}

// Copies the bytes from start up to the current position into a new reader, which the caller
// deletes. This reader does not move. With start 10, position 25 and an empty first item, the new
// list has 15 + 3 = 18 bytes.
ListReader* ListReader::getOutputParameterList(int start, bool withEmptyFirst) {
    const long long end = item->next;
    // Checked in signed 64-bit before the subtraction below, which is unsigned and would wrap if
    // start lay behind the end.
    if (start < 0 || start > end || end > static_cast<long long>(item->size))
        throw CoreException(ERROR_LIST_FORMAT, "Output parameters from offset " + std::to_string(start) + " to " +
                                                   std::to_string(end) + " lie outside the list of " +
                                                   std::to_string(item->size) + " bytes");
    const unsigned long n = static_cast<unsigned long>(end - start);
    const unsigned long lead = withEmptyFirst ? 3 : 0;
    auto* reader = new ListReader(nullptr, n + lead, locale);
    unsigned char* out = reader->buffer;
    if (withEmptyFirst) {
        // The leading item is three bytes long, and its length byte counts itself. The copied
        // items therefore begin at offset 3.
        out[0] = 3;
        out[1] = ITEM_ASCII;
        out[2] = 0;
    }
    if (n != 0) std::memcpy(out + lead, item->buffer + start, n);
    return reader;
}

// ---- typed getters ----

Variable* ListReader::get() {
    DBList::getListElement(item);
    // Tested before decoding, so that the end mark is not decoded as an undefined value.
    if (pastLastItem(item)) return nullptr;
    return DBList::get(item, locale, false);
}

Variable* ListReader::getVariable(MetaType type) {
    advanceToItem();
    return DBList::get(type, item, locale, false);
}

long long ListReader::getInt() {
    advanceToItem();
    return ItemView(*item).decodeInt();
}

unsigned long ListReader::getSize() {
    advanceToItem();
    return static_cast<unsigned long>(ItemView(*item).decodeInt());
}

// Goes through the double so that a fraction such as 0.5 counts as true instead of being cut to 0.
bool ListReader::getBool() { return getDouble() != 0.0; }

double ListReader::getDouble() {
    advanceToItem();
    return ItemView(*item).decodeDouble();
}

long long ListReader::getDecimal(int& scale) {
    advanceToItem();
    return ItemView(*item).decodeDecimal(scale);
}

// The caller owns the returned array and frees it with delete[].
unsigned char* ListReader::getBytes(unsigned long& length, bool& isUnicode) {
    advanceToItem();
    return ownBytes(item, length, isUnicode);
}

COREF ListReader::getCOREF() {
    advanceToItem();
    COREF ref;
    DBList::get(ref, item, locale);
    return ref;
}

WOREF ListReader::getWOREF() {
    advanceToItem();
    WOREF ref;
    DBList::get(ref, item, locale);
    return ref;
}

UOREF ListReader::getUOREF() {
    advanceToItem();
    UOREF ref;
    DBList::get(ref, item, locale);
    return ref;
}

std::string ListReader::getAsciiString() {
    advanceToItem();
    std::string text;
    DBList::get(text, item, locale);
    return text;
}

std::wstring ListReader::getWideString() {
    advanceToItem();
    std::wstring text;
    DBList::get(text, item, locale);
    return text;
}

std::u16string ListReader::getUnicodeString() {
    advanceToItem();
    std::u16string text;
    DBList::get(text, item, locale);
    return text;
}

VORNList* ListReader::getList() {
    advanceToItem();
    ItemView v(*item);
    // An embedded list goes from the message straight into the new list.
    if (v.kind() == ItemKind::Text8) return newList(v.data(), v.size(), LOCALE_UNICODE);
    // Other encodings are decoded into a temporary array first. It lives until the return, even if
    // newList throws.
    unsigned long n = 0;
    bool isUnicode = false;
    std::unique_ptr<unsigned char[]> bytes(ownBytes(item, n, isUnicode));
    return newList(bytes.get(), n, LOCALE_UNICODE);
}

// The inner reader has its own copy of the bytes, so it stays valid when this one moves on or is
// destroyed; the caller deletes it. A null item gives nullptr, an item with no bytes gives a
// reader over an empty list.
ListReader* ListReader::getInnerList(VORNLocale innerLocale) {
    advanceToItem();
    if (item->isNull) return nullptr;
    ItemView v(*item);
    if (v.kind() == ItemKind::Text8) {
        // Null bytes make the new reader allocate and own exactly this many bytes, which are then
        // filled in.
        auto* inner = new ListReader(nullptr, static_cast<unsigned long>(v.size()), innerLocale);
        if (v.size() != 0) std::memcpy(inner->buffer, v.data(), v.size());
        return inner;
    }
    unsigned long n = 0;
    bool isUnicode = false;
    std::unique_ptr<unsigned char[]> bytes(ownBytes(item, n, isUnicode));
    auto* inner = new ListReader(nullptr, n, innerLocale);
    if (n != 0) std::memcpy(inner->buffer, bytes.get(), n);
    return inner;
}

// ---- getters that also load an object reference ----

template <class Ref>
void ListReader::loadReference(Ref& ref) {
    // Looks at the current item without stepping, so a getter must have run before. For an item
    // that is no reference, ref keeps its old value.
    if (!isReference(item->type) || pastLastItem(item)) return;
    // Decoded into a local first: if that throws, ref is unchanged.
    Ref loaded;
    DBList::get(loaded, item, LOCALE_UNICODE);
    ref = std::move(loaded);
}

void ListReader::loadWOREF(WOREF& ref) { loadReference(ref); }
void ListReader::loadUOREF(UOREF& ref) { loadReference(ref); }

namespace {

// What a getter handed out, freed when loading the reference after it fails.
void release(Variable* value) { delete value; }
void release(unsigned char* bytes) { delete[] bytes; }
void release(VORNList* list) { releaseList(list); }
// Numbers and strings need no release. For the pointer types above the plain overloads win;
// another owning pointer type would land here and leak unless it gets its own overload.
template <class Value>
void release(Value const&) {}

} // namespace

// The read has to come first, because it steps to the item that loadReference then inspects. If
// loading throws, a pointer already read would never reach the caller, so it is released here.
template <class Ref, class Read>
auto ListReader::readThenLoad(Ref& ref, Read read) -> decltype(read()) {
    auto value = read();
    try {
        loadReference(ref);
    } catch (...) {
        release(value);
        throw;
    }
    return value;
}

// The bool is not used. Past the end the result is nullptr and ref stays as it was.
Variable* ListReader::get(WOREF& ref, bool) { return readThenLoad(ref, [&] { return get(); }); }
Variable* ListReader::get(UOREF& ref, bool) { return readThenLoad(ref, [&] { return get(); }); }

Variable* ListReader::getVariable(MetaType type, WOREF& ref) {
    return readThenLoad(ref, [&] { return getVariable(type); });
}

Variable* ListReader::getVariable(MetaType type, UOREF& ref) {
    return readThenLoad(ref, [&] { return getVariable(type); });
}

unsigned long ListReader::getSize(WOREF& ref) { return readThenLoad(ref, [&] { return getSize(); }); }
unsigned long ListReader::getSize(UOREF& ref) { return readThenLoad(ref, [&] { return getSize(); }); }

long long ListReader::getInt(WOREF& ref) { return readThenLoad(ref, [&] { return getInt(); }); }
long long ListReader::getInt(UOREF& ref) { return readThenLoad(ref, [&] { return getInt(); }); }

// getBool() steps once, through getDouble(), so the reference still comes from the item just read.
bool ListReader::getBool(WOREF& ref) { return readThenLoad(ref, [&] { return getBool(); }); }
bool ListReader::getBool(UOREF& ref) { return readThenLoad(ref, [&] { return getBool(); }); }

double ListReader::getDouble(WOREF& ref) { return readThenLoad(ref, [&] { return getDouble(); }); }
double ListReader::getDouble(UOREF& ref) { return readThenLoad(ref, [&] { return getDouble(); }); }

// The scale is set by the read, so it has already changed if loading the reference then throws.
long long ListReader::getDecimal(int& scale, WOREF& ref) {
    return readThenLoad(ref, [&] { return getDecimal(scale); });
}

long long ListReader::getDecimal(int& scale, UOREF& ref) {
    return readThenLoad(ref, [&] { return getDecimal(scale); });
}

// If loading the reference fails, the array is freed with delete[], though length and isUnicode
// are already set.
unsigned char* ListReader::getBytes(unsigned long& length, bool& isUnicode, WOREF& ref) {
    return readThenLoad(ref, [&] { return getBytes(length, isUnicode); });
}

unsigned char* ListReader::getBytes(unsigned long& length, bool& isUnicode, UOREF& ref) {
    return readThenLoad(ref, [&] { return getBytes(length, isUnicode); });
}

std::string ListReader::getAsciiString(WOREF& ref) { return readThenLoad(ref, [&] { return getAsciiString(); }); }
std::string ListReader::getAsciiString(UOREF& ref) { return readThenLoad(ref, [&] { return getAsciiString(); }); }

std::wstring ListReader::getWideString(WOREF& ref) { return readThenLoad(ref, [&] { return getWideString(); }); }
std::wstring ListReader::getWideString(UOREF& ref) { return readThenLoad(ref, [&] { return getWideString(); }); }

std::u16string ListReader::getUnicodeString(WOREF& ref) {
    return readThenLoad(ref, [&] { return getUnicodeString(); });
}

std::u16string ListReader::getUnicodeString(UOREF& ref) {
    return readThenLoad(ref, [&] { return getUnicodeString(); });
}

// A list whose reference cannot be loaded goes back through releaseList, not delete.
VORNList* ListReader::getList(WOREF& ref) { return readThenLoad(ref, [&] { return getList(); }); }
VORNList* ListReader::getList(UOREF& ref) { return readThenLoad(ref, [&] { return getList(); }); }

} // namespace karvo
