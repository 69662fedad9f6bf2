/*
 * Holds one statement parameter: its description, a single value in m_value and the values bound
 * row by row in m_values. The object owns both and deletes them in its destructor. bind fills
 * m_values from row 0 upwards, while copyCachedInfo takes the description from another parameter
 * and, under conditions, its mode and constant.
 */
#include "Parameter.h"

#include "CoreException.h"
#include "Variable.h"

namespace karvo {

Parameter::Parameter() : m_value(Variable::new_none()) { m_scale = -1; }

Parameter::Parameter(ParameterMode mode) : m_mode(mode), m_paramType(L'c') {}

Parameter::Parameter(Variable* value) : m_mode(PARAM_CONSTANT) { m_values.push_back(value); }

Parameter::Parameter(std::wstring const& text, ParameterMode mode)
    : m_value(Variable::new_string(text)), m_mode(mode), m_paramType(L'c') {}

Parameter::Parameter(ParameterMode mode, wchar_t kind) : m_value(Variable::new_none()), m_mode(mode), m_paramType(kind) {}

Parameter::Parameter(std::wstring const& text, ParameterMode mode, wchar_t kind)
    : m_value(Variable::new_string(text)), m_mode(mode), m_paramType(kind) {}

Parameter::Parameter(unsigned char const* bytes, unsigned long length, ParameterMode mode, int sqlType, wchar_t kind)
    : m_value(Variable::new_bytes_TRANSFER(bytes, length)), m_mode(mode), m_paramType(kind) {
    m_sqlType = sqlType;
}

// m_value is cloned because each of the two destructors deletes its own.
Parameter::Parameter(Parameter* source)
    : m_value(source->m_value != nullptr ? source->m_value->make_clone_COPY() : nullptr),
      m_mode(source->m_mode),
      m_bound(source->m_bound),
      m_paramType(source->m_paramType) {
    m_name = source->m_name;
    m_sqlType = source->m_sqlType;
}

Parameter::~Parameter() {
    releaseValues();
    delete m_value;
}

void Parameter::releaseValues() {
    for (Variable* v : m_values) delete v;
    m_values.clear();
}

void Parameter::copyCachedInfo(Parameter* source, bool copyConstant) {
    m_sqlType = source->m_sqlType;
    m_precision = source->m_precision;
    m_scale = source->m_scale;
    m_nullable = source->m_nullable;
    m_name = source->m_name;
    // A constant or OUT parameter keeps its mode, and an unknown or constant source mode is not
    // taken here. An IN parameter whose source says INOUT becomes INOUT.
    if (m_mode != PARAM_CONSTANT && source->m_mode != PARAM_UNKNOWN && source->m_mode != PARAM_CONSTANT &&
        m_mode != PARAM_OUT)
        m_mode = source->m_mode;
    if (copyConstant && source->m_mode == PARAM_CONSTANT) {
        m_mode = PARAM_CONSTANT;
        releaseValues();
        // A constant made from the SQL text holds its value in m_value, not in m_values.
        if (!source->m_values.empty() && source->m_values.front() != nullptr)
            m_values.push_back(source->m_values.front()->make_clone_COPY());
    }
}

// Owns value from the call on, even when it throws. Rows must come in order: with two values held,
// row 2 appends, row 1 replaces the last value, row 0 starts over and row 3 throws.
int Parameter::bind(Variable* value, int row) {
    if (value != nullptr && value->type == Variable::ARRAY) {
        releaseValues();
        delete value;
    } else {
        if (row == 0) releaseValues();
        auto held = static_cast<long long>(m_values.size());
        if (row < 0 || (held != row && held != static_cast<long long>(row) + 1)) {
            delete value;
            throw CoreException(ERROR_PARAMETER, L"Not all parameters bound for this set.");
        }
        if (held == row) {
            m_values.push_back(value);
        } else {
            delete m_values.back();
            m_values.back() = value;
        }
    }
    m_bound = true;
    // Binding an OUT parameter gives it an input side as well, hence INOUT; a constant or unknown
    // one becomes IN.
    m_mode = (m_mode == PARAM_INOUT || m_mode == PARAM_OUT) ? PARAM_INOUT : PARAM_IN;
    return m_mode;
}

void Parameter::SetName(std::wstring const& name) { m_name = name; }
std::wstring Parameter::GetName() { return m_name; }
Parameter::ParameterMode Parameter::GetMode() { return m_mode; }
void Parameter::SetMode(ParameterMode mode) { m_mode = mode; }
Variable* Parameter::GetValue() { return m_value; }
// The vector is a copy but its pointers are not: they stay owned here and die when bind or
// releaseValues drops the values.
std::vector<Variable*> Parameter::GetValues() { return m_values; }
bool Parameter::GetBound() { return m_bound; }
wchar_t Parameter::GetParamType() { return m_paramType; }
bool Parameter::isExecParam() { return m_execParam; }
void Parameter::SetExecParam(bool flag) { m_execParam = flag; }

} // namespace karvo
