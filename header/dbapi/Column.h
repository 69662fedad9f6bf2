#pragma once

#include "Descriptor.h"

namespace karvo {

// A result column as a prepare reply describes it.
class Column : public Descriptor {
public:
    Column() = default;
    ~Column() override;

    // A new column, owned by the caller, with this column's descriptor fields and flag.
    Column* clone();
    // Every field the same as other's (a clone of it, or of a column like it).
    bool sameAs(Column const& other) const;

    // Character 11 of the column's flag text has the code 1.
    bool m_flag11 = false;
};

} // namespace karvo
