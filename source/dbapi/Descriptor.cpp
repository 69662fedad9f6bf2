/*
 * Copies and compares column descriptions and changes the case of names. Column::clone has cloneMe
 * copy the fields of Descriptor and adds m_flag11 itself, so a new field must be added there and
 * in sameAs too.
 */
#include "Descriptor.h"

#include <cwctype>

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

bool Column::sameAs(Column const& other) const {
    return m_sqlType == other.m_sqlType && m_precision == other.m_precision && m_scale == other.m_scale &&
           m_nullable == other.m_nullable && m_ordinal == other.m_ordinal && m_flag11 == other.m_flag11 &&
           m_name == other.m_name;
}

Column* Column::clone() {
    auto* copy = new Column();
    copy->cloneMe(this);
    copy->m_flag11 = m_flag11;
    return copy;
}

std::wstring Descriptor::nameInCase(std::wstring const& name, bool upper) {
    std::wstring out(name);
    for (wchar_t& c : out) {
        // ASCII letters are shifted by hand, so 'i' becomes 'I' even under a Turkish locale; only
        // characters from 128 up go through the C locale's tables.
        if (c < 128) {
            if (upper && c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
            else if (!upper && c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
        } else {
            c = static_cast<wchar_t>(upper ? std::towupper(static_cast<wint_t>(c)) : std::towlower(static_cast<wint_t>(c)));
        }
    }
    return out;
}

} // namespace karvo
