#pragma once

#include <string>
#include <vector>

#include "Descriptor.h"

namespace karvo {

class Variable;

// One parameter of a statement: its direction, its kind character and its values.
// The parameter owns m_value and every value in m_values.
class Parameter : public Descriptor {
public:
    enum ParameterMode : int {
        PARAM_UNKNOWN = 0,
        PARAM_IN = 1,
        PARAM_INOUT = 2,
        PARAM_OUT = 4,
        PARAM_CONSTANT = 5,
        PARAM_DEFAULT = 6,
        PARAM_RETURN_VALUE = 7,
    };

    Parameter();
    explicit Parameter(ParameterMode mode);
    // Takes ownership of value, which becomes the single row value of a constant.
    explicit Parameter(Variable* value);
    Parameter(std::wstring const& text, ParameterMode mode);
    Parameter(ParameterMode mode, wchar_t kind);
    Parameter(std::wstring const& text, ParameterMode mode, wchar_t kind);
    // Takes over bytes (allocated with new[]).
    Parameter(unsigned char const* bytes, unsigned long length, ParameterMode mode, int sqlType, wchar_t kind);
    explicit Parameter(Parameter* source);
    Parameter(Parameter const&) = delete;
    Parameter& operator=(Parameter const&) = delete;
    ~Parameter() override;

    virtual void copyCachedInfo(Parameter* source, bool copyConstant);
    // Binds value (ownership passes to the parameter, also when the bind fails) for a
    // 0-based batch row; returns the new mode.
    virtual int bind(Variable* value, int row);
    virtual void SetName(std::wstring const& name);
    virtual std::wstring GetName();
    virtual ParameterMode GetMode();
    virtual void SetMode(ParameterMode mode);
    virtual Variable* GetValue();
    virtual std::vector<Variable*> GetValues();
    virtual bool GetBound();
    virtual wchar_t GetParamType();
    virtual bool isExecParam();
    virtual void SetExecParam(bool flag);

    // What the statement text made of a parameter of the cursor's statement: a placeholder
    // whose value the caller gives, a "? =" return value, a literal or a default. Parameters
    // added later (by procedure reconciliation) have none. The collection's copies keep it, so
    // that a statement taken from the pre-parse cache is matched to new values as on its
    // first run.
    enum Origin : unsigned char {
        ORIGIN_NONE = 0,
        ORIGIN_PLACEHOLDER = 1,
        ORIGIN_RETURN_VALUE = 2,
        ORIGIN_CONSTANT = 3,
        ORIGIN_DEFAULT = 4,
    };

    std::vector<Variable*> m_values;
    Variable* m_value = nullptr;
    ParameterMode m_mode = PARAM_UNKNOWN;
    bool m_bound = false;
    wchar_t m_paramType = 0;
    bool m_execParam = false;
    Origin m_origin = ORIGIN_NONE;
    // The name a named placeholder has in the statement text (a procedure's parameters later
    // take the server's names; matching values by name keeps the caller's).
    std::wstring m_placeholderName;

private:
    void releaseValues();
};

} // namespace karvo
