/*
 * Keeps a statement's parameters in one list, which it owns, and finds them by list position, name
 * or user number. Names lead to positions through m_nameIndex, which updateNames rebuilds, and
 * user numbers through m_userPositions. The offsets and default markers of server lists sit in
 * reference-counted ResultSetRow indexes. prepListIndex has to run before a list offset is asked
 * for.
 */
#include "ParameterCollection.h"

#include <exception>

#include "CoreException.h"
#include "ListReader.h"
#include "ResultSetRow.h"

namespace karvo {

namespace {

[[noreturn]] void noSuchParameter(std::wstring const& name) {
    throw CoreException(ERROR_PARAMETER, L"No such parameter: " + name);
}

[[noreturn]] void invalidNumber(int n) {
    throw CoreException(ERROR_PARAMETER, L"Invalid parameter number: " + std::to_wstring(n));
}

} // namespace

ParameterCollection::ParameterCollection() = default;

// The slots start out null, so code that walks the list has to check for null.
ParameterCollection::ParameterCollection(int n) : m_parameterList(n > 0 ? static_cast<size_t>(n) : 0, nullptr) {}

ParameterCollection::ParameterCollection(ParameterCollection* source, bool) {
    m_parameterList.reserve(source->m_parameterList.size());
    for (Parameter* p : source->m_parameterList) {
        // A null slot of the source becomes an empty parameter here rather than being skipped:
        // positions stay the same, so m_userPositions can be copied unchanged.
        auto* copy = new Parameter();
        m_parameterList.push_back(copy);
        if (p == nullptr) continue;
        // With true a constant's value is cloned as well; values bound to other parameters stay
        // behind.
        copy->copyCachedInfo(p, true);
        copy->m_origin = p->m_origin;
        copy->m_placeholderName = p->m_placeholderName;
    }
    m_userCount = source->m_userCount;
    m_userPositions = source->m_userPositions;
    takeDefaults(*source);
    if (source->hasNamedParameters()) updateNames();
}

ParameterCollection::~ParameterCollection() {
    for (Parameter* p : m_parameterList) delete p;
    if (m_listIndex != nullptr) m_listIndex->decrement_reference_count();
    if (m_defaultsIndex != nullptr) m_defaultsIndex->decrement_reference_count();
}

void ParameterCollection::takeDefaults(ParameterCollection const& source) {
    // The new reference is taken before the old one is given up: if both collections share one
    // index, the other order could drop its last reference in between.
    if (source.m_defaultsIndex != nullptr) source.m_defaultsIndex->increment_reference_count();
    if (m_defaultsIndex != nullptr) m_defaultsIndex->decrement_reference_count();
    m_defaultsIndex = source.m_defaultsIndex;
    m_defaultsBytes = source.m_defaultsBytes;
    m_defaultsLength = source.m_defaultsLength;
    m_defaultPositions = source.m_defaultPositions;
    m_defaultCount = source.m_defaultCount;
}

// "id" and "ID" meet under every locale.
std::wstring ParameterCollection::upperName(std::wstring const& name) { return Descriptor::nameInCase(name, true); }

int ParameterCollection::positionOf(std::wstring const& name) const {
    auto it = m_nameIndex.find(upperName(name));
    if (it == m_nameIndex.end()) return -1;
    return it->second;
}

void ParameterCollection::addUserParam(Parameter* p) {
    m_parameterList.push_back(p);
    ++m_userCount;
}

// An index below 0 inserts at the front, one past the end appends. Inserting moves the later
// parameters up by one, while m_nameIndex keeps the old positions until updateNames runs.
void ParameterCollection::add(int index, Parameter* p) {
    if (index < 0) index = 0;
    if (static_cast<size_t>(index) >= m_parameterList.size()) m_parameterList.push_back(p);
    else m_parameterList.insert(m_parameterList.begin() + index, p);
}

bool ParameterCollection::add(Parameter* p) {
    m_parameterList.push_back(p);
    return true;
}

Parameter* ParameterCollection::get(std::wstring const& name) {
    // Set before the lookup, so a name that is not found counts as a named lookup too.
    m_namedLookup = true;
    int position = positionOf(name);
    if (position < 0 || static_cast<size_t>(position) >= m_parameterList.size()) noSuchParameter(name);
    return m_parameterList[position];
}

int ParameterCollection::getParameterIndex(std::wstring const& name) {
    m_namedLookup = true;
    int position = positionOf(name);
    if (position < 0) noSuchParameter(name);
    return position;
}

// Turns a name into a user number by searching m_userPositions backwards from position to number.
// With m_userCount 2 and m_userPositions {-1, 0, 2}, a name at position 2 gives 2, and one at
// position 1 throws.
int ParameterCollection::getUserParameterNumber(std::wstring const& name) const {
    int position = positionOf(name);
    if (position >= 0) {
        for (int k = 1; k <= m_userCount && static_cast<size_t>(k) < m_userPositions.size(); ++k)
            if (m_userPositions[k] == position) return k;
    }
    noSuchParameter(name);
}

// Entry -1 marks a number that has no parameter, so it fails like a number outside the table.
int ParameterCollection::getUserParameterIndex(int n) const {
    if (n < 0 || static_cast<size_t>(n) >= m_userPositions.size() || m_userPositions[n] == -1) invalidNumber(n);
    return m_userPositions[n];
}

Parameter* ParameterCollection::getUserParameter(int n) {
    int position = getUserParameterIndex(n);
    if (position < 0 || static_cast<size_t>(position) >= m_parameterList.size()) invalidNumber(n);
    return m_parameterList[position];
}

bool ParameterCollection::hasNamedParameters() const { return !m_nameIndex.empty(); }

// Without a position table the whole list counts as user parameters.
int ParameterCollection::userParametersSize() const {
    return m_userPositions.empty() ? static_cast<int>(m_parameterList.size()) : m_userCount;
}

void ParameterCollection::updateNames() {
    m_nameIndex = std::unordered_map<std::wstring, int>();
    m_nameIndex.max_load_factor(1.0f);
    m_nameIndex.rehash(m_parameterList.size() + 1);
    for (size_t i = 0; i < m_parameterList.size(); ++i) {
        Parameter* p = m_parameterList[i];
        if (p == nullptr) continue;
        // emplace leaves an existing key alone: of two names that differ only in case, the first
        // position wins.
        m_nameIndex.emplace(upperName(p->m_name), static_cast<int>(i));
    }
}

// Takes over descriptions slot by slot. With three parameters here and two in the source, the
// first two are updated before index 2 throws, reported as a parameter mismatch. A longer source
// passes and its surplus is ignored.
void ParameterCollection::updateParameterInfo(ParameterCollection* source) {
    bool sameSize = source->m_parameterList.size() == m_parameterList.size();
    try {
        for (size_t i = 0; i < m_parameterList.size(); ++i) {
            if (i >= source->m_parameterList.size())
                throw CoreException(ERROR_INTERNAL, L"index " + std::to_wstring(i) + L" ArgumentOutOfRange_Index");
            if (m_parameterList[i] != nullptr && source->m_parameterList[i] != nullptr)
                m_parameterList[i]->copyCachedInfo(source->m_parameterList[i], false);
        }
    } catch (CoreException const& e) {
        if (sameSize) throw;
        throw CoreException(ERROR_PARAMETER, L"Parameter mismatch: " + e.wwhat());
    } catch (std::exception const& e) {
        if (sameSize) throw;
        throw CoreException(ERROR_PARAMETER, L"Parameter mismatch: " + widenBytes(e.what()));
    }
    if (source->m_parameterList.size() != static_cast<size_t>(m_userCount)) {
        m_userCount = source->m_userCount;
        m_userPositions = source->m_userPositions;
    }
    // copyCachedInfo has just overwritten the names, so the old index no longer fits them.
    if (source->hasNamedParameters()) updateNames();
    takeDefaults(*source);
}

// index picks the entry; n serves only the error text, so that getUserListOffset can report the
// caller's own number instead of a list position.
int ParameterCollection::listOffset(int index, int n) const {
    if (m_listIndex == nullptr || index < 0 || static_cast<size_t>(index) >= m_listIndex->offsets.size())
        invalidNumber(n);
    return m_listIndex->offsets[static_cast<size_t>(index)];
}

int ParameterCollection::getListOffset(int n) const { return listOffset(n, n); }

int ParameterCollection::getListOffset(std::wstring const& name) {
    int position = getParameterIndex(name);
    return listOffset(position, position);
}

int ParameterCollection::getUserListOffset(int n) const { return listOffset(getUserParameterIndex(n), n); }

void ParameterCollection::prepListIndex(ListReader* reader, Cursor* cursor) {
    if (reader == nullptr) throw CoreException(ERROR_INTERNAL, L"null pointer exception");
    // Built before the old index is released: if the constructor throws, the old one stays in
    // place.
    auto* index = new ResultSetRow(static_cast<int>(size()), reader, cursor);
    if (m_listIndex != nullptr) m_listIndex->decrement_reference_count();
    m_listIndex = index;
}

// Fills m_defaultPositions, one entry per ordinal. With count 3, start 1 and offsets {0, 1, 3, 8},
// entry 0 stays -1, entry 1 becomes 0 if its type byte is ITEM_ASCII, and entry 2 becomes -2. A
// parameter in slot 0 with ordinal 1 then sets entry 0 to 1.
void ParameterCollection::prepDefault(ListReader* reader, int count, int start, Cursor* cursor) {
    if (reader == nullptr) throw CoreException(ERROR_INTERNAL, L"null pointer exception");
    if (count < 0) count = 0;
    unsigned long length = 0;
    bool isUnicode = false;
    std::shared_ptr<unsigned char[]> bytes(reader->getBytes(length, isUnicode));
    auto* index = new ResultSetRow(count, bytes.get(), length, cursor);
    if (m_defaultsIndex != nullptr) m_defaultsIndex->decrement_reference_count();
    m_defaultsIndex = index;
    // The index keeps only a raw pointer into these bytes, so they must live as long as it does.
    m_defaultsBytes = bytes;
    m_defaultsLength = length;
    m_defaultCount = 1;
    m_defaultPositions.assign(static_cast<size_t>(count), -1);
    if (start < 0) start = 0;
    if (start < count) {
        std::vector<int> const& at = index->offsets;
        // The markers are the server's: a list shorter than it says is a message error.
        if (at.size() < static_cast<size_t>(count) + 1)
            throw CoreException(ERROR_COMM_INVALID_MESSAGE, L"The list of default markers holds fewer than " +
                                                                std::to_wstring(count) + L" items");
        for (int i = start; i < count; ++i) {
            // The offsets hold one entry more than there are items, the end of the last, so i + 1
            // is valid for the last item too.
            int itemLength = at[i + 1] - at[i];
            // Such an item is just its length byte and a type byte. Testing the length first keeps
            // the read of the second byte inside the item.
            if (itemLength == 2 && bytes[static_cast<size_t>(at[i]) + 1] == ITEM_ASCII) {
                m_defaultPositions[i] = 0;
                ++m_defaultCount;
            } else if (itemLength >= 2) {
                m_defaultPositions[i] = -2;
            }
        }
    }
    // Runs after the markers, so a parameter present in the list overrides the marker of its
    // ordinal. Storing k + 1 keeps slot 0 distinct from the marker value 0.
    for (size_t k = 0; k < m_parameterList.size(); ++k) {
        Parameter* p = m_parameterList[k];
        if (p != nullptr && p->m_ordinal >= 1 && p->m_ordinal <= count)
            m_defaultPositions[static_cast<size_t>(p->m_ordinal - 1)] = static_cast<int>(k + 1);
    }
}

void ParameterCollection::remove(unsigned long index) {
    if (index >= m_parameterList.size()) return;
    delete m_parameterList[index];
    m_parameterList.erase(m_parameterList.begin() + static_cast<long>(index));
}

// m_userCount, m_userPositions and both server list indexes are left as they are.
void ParameterCollection::clear() {
    for (Parameter* p : m_parameterList) delete p;
    m_parameterList.clear();
    m_nameIndex.clear();
    m_namedLookup = false;
}

bool ParameterCollection::contains(Parameter const* p) const { return indexOf(p) >= 0; }

int ParameterCollection::indexOf(Parameter const* p) const {
    for (size_t i = 0; i < m_parameterList.size(); ++i)
        if (m_parameterList[i] == p) return static_cast<int>(i);
    return -1;
}

int ParameterCollection::lastIndexOf(Parameter const* p) const {
    for (size_t i = m_parameterList.size(); i > 0; --i)
        if (m_parameterList[i - 1] == p) return static_cast<int>(i - 1);
    return -1;
}

// Matches by address and deletes the parameter, so p must not be used after a hit.
void ParameterCollection::remove(Parameter const* p) {
    int i = indexOf(p);
    if (i >= 0) remove(static_cast<unsigned long>(i));
}

// The parameter formerly in the slot is not deleted, and with an index out of range p stays with
// the caller.
void ParameterCollection::set(int index, Parameter* p) {
    if (index >= 0 && static_cast<size_t>(index) < m_parameterList.size()) m_parameterList[index] = p;
}

// Bounds are clipped: with three parameters, -1 to 5 gives all three and 2 to 2 none. The pointers
// remain owned by the collection.
std::vector<Parameter*> ParameterCollection::subList(int from, int to) const {
    auto n = static_cast<int>(m_parameterList.size());
    if (from < 0) from = 0;
    if (to > n) to = n;
    if (from >= to) return {};
    return std::vector<Parameter*>(m_parameterList.begin() + from, m_parameterList.begin() + to);
}

ParameterCollection::iterator_type ParameterCollection::iterator() { return m_parameterList.begin(); }
ParameterCollection::iterator_type ParameterCollection::listIterator() { return m_parameterList.begin(); }

// Like other vector iterators, the result goes stale when the list grows or shrinks.
ParameterCollection::iterator_type ParameterCollection::listIterator(int index) {
    auto n = static_cast<int>(m_parameterList.size());
    if (index < 0) index = 0;
    if (index > n) index = n;
    return m_parameterList.begin() + index;
}

} // namespace karvo
