#pragma once

// Helpers shared by the preparser tests: readable renderings of parameters and a
// check for the code and detail text of a core error.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CoreException.h"
#include "Parameter.h"
#include "ParameterCollection.h"
#include "Parser.h"
#include "Variable.h"

namespace preparser_test {

// The value as text: "null" for no value, "none" for a NONE value, text as it stands,
// bytes as 0x and hex digits.
inline std::wstring valueText(karvo::Variable const* v) {
    if (v == nullptr) return L"null";
    switch (v->type) {
    case karvo::Variable::NONE:
        return L"none";
    case karvo::Variable::WCHARS:
        return std::wstring(v->as<wchar_t>(), static_cast<size_t>(v->size));
    case karvo::Variable::BYTES: {
        static const wchar_t digits[] = L"0123456789ABCDEF";
        std::wstring s = L"0x";
        auto* b = v->as<unsigned char>();
        for (unsigned long long i = 0; i < v->size; ++i) {
            s += digits[b[i] >> 4];
            s += digits[b[i] & 15];
        }
        return s;
    }
    default:
        return L"type" + std::to_wstring(v->type);
    }
}

// kind/mode/value, then /name=... when named, /exec when an EXEC argument, /sql=... for an SQL type.
inline std::wstring describe(karvo::Parameter* p) {
    std::wstring s;
    s += p->GetParamType() == 0 ? L'0' : p->GetParamType();
    s += L"/" + std::to_wstring(p->GetMode()) + L"/" + valueText(p->GetValue());
    if (!p->GetName().empty()) s += L"/name=" + p->GetName();
    if (p->isExecParam()) s += L"/exec";
    if (p->m_sqlType != 0) s += L"/sql=" + std::to_wstring(p->m_sqlType);
    return s;
}

inline std::vector<std::wstring> describeAll(karvo::ParameterCollection* c) {
    std::vector<std::wstring> all;
    for (unsigned long i = 0; i < c->size(); ++i) all.push_back(describe(c->get(i)));
    return all;
}

struct Outcome {
    std::wstring text;
    karvo::StatementType type;
    std::vector<std::wstring> parameters;
};

inline Outcome preparse(std::wstring const& sql, bool delimited = false, int rowIdMode = 0) {
    karvo::Parser parser(sql, delimited, rowIdMode);
    parser.preparse();
    return Outcome{parser.getPreparsedSQL(), parser.getStatementType(), describeAll(parser.parameters.get())};
}

// A statement and what the preparser makes of it.
struct Statement {
    const wchar_t* sql;
    const wchar_t* text;
    karvo::StatementType type;
    std::vector<std::wstring> parameters;
};

inline void check(std::vector<Statement> const& statements, bool delimited = false) {
    for (auto const& c : statements) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.sql)));
        auto got = preparse(c.sql, delimited);
        EXPECT_EQ(got.text, c.text);
        EXPECT_EQ(got.type, c.type);
        EXPECT_EQ(got.parameters, c.parameters);
    }
}

// Runs f and checks that it throws a core error with this code and exactly these details.
inline void expectCoreError(std::function<void()> const& f, int code, std::wstring const& details) {
    try {
        f();
        ADD_FAILURE() << "no error; expected code " << code;
    } catch (karvo::CoreException const& e) {
        EXPECT_EQ(e.code(), code);
        std::wstring message = e.wwhat();
        std::wstring tail = L"; Details: " + details;
        EXPECT_TRUE(message.size() >= tail.size() && message.compare(message.size() - tail.size(), tail.size(), tail) == 0)
            << "message: " << ::testing::PrintToString(message);
    }
}

} // namespace preparser_test
