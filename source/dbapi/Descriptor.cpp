#include "Descriptor.h"

#include "Column.h"

namespace karvo {

Descriptor::~Descriptor() = default;

void Descriptor::cloneMe(Descriptor* source) {
    m_sqlType = source->m_sqlType;
    m_precision = source->m_precision;
    m_scale = source->m_scale;
    m_nullable = source->m_nullable;
    m_name = source->m_name;
    m_ordinal = source->m_ordinal;
}

Column::~Column() = default;

Column* Column::clone() {
    auto* copy = new Column();
    copy->cloneMe(this);
    copy->m_flag11 = m_flag11;
    return copy;
}

} // namespace karvo
