#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "Parameter.h"

namespace karvo {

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
    std::vector<int> m_userPositions;
    int m_userCount = 0;
    std::vector<int> m_defaultPositions;
    int m_defaultCount = 0;
    bool m_namedLookup = false;

private:
    int positionOf(std::wstring const& name) const;
};

} // namespace karvo
