#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "Variable.h"

namespace karvo {

// The named parameter values of one row that a caller hands to the SQL cursor: key and
// value pairs in the caller's order (the keys are texts). The cursor walks the entries in
// this order, counts them and finds an entry by comparing keys with Variable::equals. It is
// passed as an EXTENSION_OBJECT value whose payload is its address; the dictionary, its keys
// and its values stay the caller's.
struct ParameterDictionary {
    using Entry = std::pair<Variable*, Variable*>;
    std::vector<Entry> entries;

    size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
    // The first entry whose key equals key, or null when there is none.
    Entry const* find(Variable const* key) const {
        for (Entry const& entry : entries)
            if (entry.first != nullptr && entry.first->equals(key)) return &entry;
        return nullptr;
    }
};

} // namespace karvo
