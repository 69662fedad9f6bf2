#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "CoreObject.h"
#include "CoreTypes.h"
#include "ListItem.h"
#include "Variable.h"

namespace karvo {

// A list value held in list encoding, with an index of the byte offset of every item so
// that items are addressed by position, counting from 1. Reference-counted.
class VORNList : public CoreObject {
public:
    VORNList(VORNLocale locale, bool compactDouble);
    // A copy of the bytes, indexed; 1031 when they are not a list (every item must lie
    // inside them). A null pointer gives the empty list.
    VORNList(unsigned char const* bytes, unsigned long size, VORNLocale locale, bool compactDouble);
    VORNList(VORNList const& other);
    VORNList& operator=(VORNList const&) = delete;
    ~VORNList() override;

    // ---- reading ----
    int count() const { return static_cast<int>(offsets.size()); }
    unsigned long size() const { return listSize; }
    // Item index (from 1) as a new value converted as type asks; 1032 outside 1 to count().
    Variable* get(int index, MetaType type);
    // Positions the cursor on item index and returns it; 1032 when there is no such item.
    int getItem(int index);
    // A new array (delete[]) with a copy of the encoded bytes; null without a buffer.
    unsigned char* getBuffer() const;
    // The encoded bytes themselves, size() of them, without a copy; null without a buffer.
    // Valid until the list is next changed.
    unsigned char const* bytes() const { return buffer; }
    bool equals(VORNList* other) const;
    std::wstring toString() const;

    VORNLocale getCharSet() const { return locale; }
    void setCharSet(VORNLocale l) { locale = l; }
    bool isCompactDoubleEnabled() const { return compactDouble; }
    void setCompactDouble(bool on) { compactDouble = on; }

    // ---- writing; a failed write leaves the list as it was ----
    void add(Variable const* value);
    void addNull();
    void addEmpty();
    void addUndefined();
    // Replaces item index (from 1); beyond the end the gap is filled with undefined items.
    // 1032 "Index in getItem" below 1.
    void set(int index, Variable const* value);
    void setNull(int index);
    void setEmpty(int index);
    void setUndefined(int index);
    // False, and nothing changed, when there is no item index. Never raises.
    bool remove(int index);
    void clear();

    // ---- services of the above ----
    void checkBufferSize(unsigned long n);
    void growBuffer(unsigned long n);
    void storeOffset();
    int copyExtraForSet(int index, bool fill);
    void shiftOffsets(int index);
    void applyExtra(unsigned long n);
    void updateListSize();
    static unsigned long getbytesForLength(unsigned long n);

    // Bytes per element by value type, for the room of an append.
    static const std::map<Variable::Type, unsigned long> estimateSizeMap;

private:
    unsigned char* buffer;
    std::vector<unsigned char> tail;
    std::vector<int32_t> offsets;
    ListItem* cursor;
    unsigned long offsetsReservation;
    unsigned long capacity;
    unsigned long listSize;
    unsigned long initialCapacity;
    int insertionIndex;
    int currentIndex;
    VORNLocale locale;
    bool compactDouble;

    unsigned long roomFor(Variable const* value) const;
    void makeBufferAndCursor();
    // Appends bytes already encoded as one item.
    void appendEncoded(unsigned char const* item, unsigned long n);
    // Replaces item index by the encoded item.
    void replace(int index, std::vector<unsigned char> const& item);
    std::wstring text(int depth) const;
};

bool operator==(VORNList const& a, VORNList const& b);

} // namespace karvo
