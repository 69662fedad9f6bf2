#pragma once

#include <string>

namespace karvo {

// Metadata shared by result columns and statement parameters.
class Descriptor {
public:
    Descriptor() = default;
    virtual ~Descriptor();
    // Copies the six descriptor fields of source.
    virtual void cloneMe(Descriptor* source);

    // A name in upper or lower case, one character at a time: ASCII letters by the fixed
    // rule, so that no locale (a Turkish one) changes them, the others by the wide mapping.
    static std::wstring nameInCase(std::wstring const& name, bool upper);

    long long m_sqlType = 0;
    long long m_precision = 0;
    long long m_scale = 0;
    long long m_nullable = 0;
    std::wstring m_name;
    long long m_ordinal = 0;
};

} // namespace karvo
