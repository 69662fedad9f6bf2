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

    long long m_sqlType = 0;
    long long m_precision = 0;
    long long m_scale = 0;
    long long m_nullable = 0;
    std::wstring m_name;
    long long m_ordinal = 0;
};

} // namespace karvo
