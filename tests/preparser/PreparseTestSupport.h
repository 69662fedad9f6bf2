#pragma once

// Helpers shared by the preparser tests: readable renderings of parameters and a
// check for the code and detail text of a core error.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CoreException.h"
#include "ListWriter.h"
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

// The parameter-information list, items in the one-byte form only: integers as decimal
// text, 8-bit texts as they are.
inline std::vector<std::wstring> decodeInfo(std::vector<uint8_t> const& b) {
    std::vector<std::wstring> items;
    size_t at = 0;
    while (at < b.size()) {
        size_t length = b[at];
        EXPECT_GE(length, 2u) << "unexpected item form at " << at;
        if (length < 2 || at + length > b.size()) break;
        uint8_t type = b[at + 1];
        if (type == 1) {
            items.push_back(std::wstring(b.begin() + static_cast<long>(at) + 2, b.begin() + static_cast<long>(at + length)));
        } else if (type == 4 || type == 5) {
            long long v = type == 5 ? -1 : 0;
            for (size_t i = length - 2; i > 0; --i) v = (v << 8) | b[at + 1 + i];
            items.push_back(std::to_wstring(v));
        } else {
            ADD_FAILURE() << "unexpected item type " << int(type);
            break;
        }
        at += length;
    }
    return items;
}

inline std::vector<std::wstring> paramInfoOf(karvo::ListWriter* w) {
    auto* p = reinterpret_cast<uint8_t const*>(w->getBuffer());
    return decodeInfo(std::vector<uint8_t>(p, p + w->getOffset()));
}

struct Outcome {
    std::wstring text;
    karvo::StatementType type;
    std::vector<std::wstring> parameters;
    std::vector<std::wstring> info;
    int parametersCount;
    std::vector<wchar_t> modes;  // of the parameters the caller sees, '0' + mode
};

inline Outcome preparse(std::wstring const& sql, bool delimited = false, int rowIdMode = 0) {
    karvo::Parser parser(sql, delimited, rowIdMode);
    parser.preparse();
    std::vector<wchar_t> modes;
    for (unsigned long i = 0; i < parser.parameters->size(); ++i)
        if (!parser.parameters->get(i)->isExecParam())
            modes.push_back(static_cast<wchar_t>(L'0' + parser.parameters->get(i)->GetMode()));
    return Outcome{parser.getPreparsedSQL(), parser.getStatementType(), describeAll(parser.parameters.get()),
                   paramInfoOf(parser.getParamInfo()), parser.getParametersCount(), modes};
}

// The server reads as many descriptions as the count announces, one per parameter the
// caller sees, "c" exactly for the values taken from the text (constants and defaults).
inline void expectInfoMatchesParameters(Outcome const& got) {
    ASSERT_FALSE(got.info.empty());
    EXPECT_EQ(got.info[0], std::to_wstring(got.parametersCount));
    ASSERT_EQ(got.info.size(), 1 + 2 * got.modes.size());
    for (size_t i = 0; i < got.modes.size(); ++i) {
        bool fromText = got.modes[i] == L'5' || got.modes[i] == L'6';
        EXPECT_EQ(got.info[1 + 2 * i], fromText ? L"c" : L"?") << "description " << i;
    }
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
        expectInfoMatchesParameters(got);
    }
}

// One statement that must fail, with the code and detail text it must fail with.
struct ErrorCase {
    const wchar_t* sql;
    int code;
    const wchar_t* details;
};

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
