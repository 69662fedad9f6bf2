#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Parameter.h"

namespace karvo {

class Cursor;
class ListReader;
class ResultSetRow;

// The ordered, owning list of the parameters of one statement, with an index from
// upper-cased names to positions and the positions of the user parameters.
class ParameterCollection {
public:
    using iterator_type = std::vector<Parameter*>::iterator;

    ParameterCollection();
    explicit ParameterCollection(int n);
    // A deep copy of source: fresh parameters that take source's cached information.
    ParameterCollection(ParameterCollection* source, bool);
    ParameterCollection(ParameterCollection const&) = delete;
    ParameterCollection& operator=(ParameterCollection const&) = delete;
    virtual ~ParameterCollection();

    virtual void addUserParam(Parameter* p);
    // Inserts p before position index; a position past the end appends.
    virtual void add(int index, Parameter* p);
    virtual Parameter* get(std::wstring const& name);
    virtual Parameter* getUserParameter(int n);
    virtual int getUserParameterNumber(std::wstring const& name) const;
    virtual int getParameterIndex(std::wstring const& name);
    virtual int getUserParameterIndex(int n) const;
    // Offsets of the items of the list prepListIndex indexed: of the parameter named so, of
    // item n, of the item of user parameter n. 1045 for a position the index does not hold
    // (every position when no list was indexed, or the list held fewer items than parameters).
    virtual int getListOffset(std::wstring const& name);
    virtual int getListOffset(int n) const;
    virtual int getUserListOffset(int n) const;
    // Indexes the list that reader reads from its next item on, one item per parameter.
    virtual void prepListIndex(ListReader* reader, Cursor* cursor);
    // Takes the next item of reader, a list of count default markers, and notes for each
    // formal position from start on whether it is a default (0), an explicit value (-2) or
    // nothing (-1); then the 1-based parameter that fills each position by its ordinal.
    virtual void prepDefault(ListReader* reader, int count, int start, Cursor* cursor);
    virtual bool hasNamedParameters() const;
    virtual int userParametersSize() const;
    virtual void updateNames();
    virtual void updateParameterInfo(ParameterCollection* source);

    unsigned long size() const { return static_cast<unsigned long>(m_parameterList.size()); }
    bool isEmpty() const { return m_parameterList.empty(); }
    Parameter* get(unsigned long index) { return m_parameterList[index]; }
    bool add(Parameter* p);
    void remove(unsigned long index);
    void clear();

    bool contains(Parameter const* p) const;
    int indexOf(Parameter const* p) const;
    int lastIndexOf(Parameter const* p) const;
    void remove(Parameter const* p);
    void set(int index, Parameter* p);
    std::vector<Parameter*> subList(int from, int to) const;
    iterator_type iterator();
    iterator_type listIterator();
    iterator_type listIterator(int index);

    // Upper-cases a parameter name the same way whatever the process locale.
    static std::wstring upperName(std::wstring const& name);

    std::vector<Parameter*> m_parameterList;
    std::unordered_map<std::wstring, int> m_nameIndex;
    ResultSetRow* m_listIndex = nullptr;      // one reference held
    ResultSetRow* m_defaultsIndex = nullptr;  // one reference held, shared with copies
    std::vector<int> m_userPositions;
    int m_userCount = 0;
    // The bytes of the default markers, shared with the copies that share the index over them.
    std::shared_ptr<unsigned char[]> m_defaultsBytes;
    unsigned long m_defaultsLength = 0;
    std::vector<int> m_defaultPositions;
    int m_defaultCount = 0;
    bool m_namedLookup = false;

private:
    int positionOf(std::wstring const& name) const;
    // The offset of item index of m_listIndex; 1045 naming n when there is none.
    int listOffset(int index, int n) const;
    // Shares source's default markers (the index with one more reference).
    void takeDefaults(ParameterCollection const& source);
};

} // namespace karvo
