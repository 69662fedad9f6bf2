#pragma once

// Helpers of the cursor tests: list items built by hand, result columns, an open connection
// that needs no server (for what the cursor does without a message), values described as
// short texts, and the caller's values and dictionaries held for a call.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Column.h"
#include "Connection.h"
#include "CoreTestSupport.h"
#include "Cursor.h"
#include "DateTimeRecord.h"
#include "ListWriter.h"
#include "ParameterDictionary.h"
#include "TestSupport.h"
#include "Variable.h"

namespace cursor_test {

using coretest::Bytes;
using coretest::hex;
using vorn_test::details;
using vorn_test::thrown;

inline Bytes operator+(Bytes a, Bytes const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One item of 8-bit text (the shortest length form).
inline Bytes text(std::string const& s) {
    karvo::ListWriter w(karvo::LOCALE_UNICODE, false);
    w.set(s);
    return Bytes(w.getBuffer(), w.getBuffer() + w.getOffset());
}

// One item of a value as the list writer encodes it.
inline Bytes item(karvo::Variable* value) {
    std::unique_ptr<karvo::Variable> hold(value);
    karvo::ListWriter w(karvo::LOCALE_UNICODE, false);
    w.set(hold.get());
    return Bytes(w.getBuffer(), w.getBuffer() + w.getOffset());
}

inline Bytes integer(long long n) { return item(karvo::Variable::new_integer(n)); }

// A column of a result: name, SQL type and (fast select) the 1-based field ordinal.
inline karvo::Column* column(std::wstring const& name, long long sqlType, long long ordinal = 0) {
    auto* c = new karvo::Column();
    c->m_name = name;
    c->m_sqlType = sqlType;
    c->m_ordinal = ordinal;
    return c;
}

// The columns of a result, owned as the cursor owns them.
struct Columns {
    std::vector<karvo::Column*> list;
    Columns(std::initializer_list<karvo::Column*> given) : list(given) {}
    ~Columns() {
        for (karvo::Column* c : list) delete c;
    }
    Columns(Columns const&) = delete;
    Columns& operator=(Columns const&) = delete;
};

// A row index made by a test; released at the end (rows keep it while they live).
struct Index {
    karvo::ResultSetRow* index;
    explicit Index(karvo::ResultSetRow* made) : index(made) {}
    ~Index() { index->decrement_reference_count(); }
    karvo::ResultSetRow* operator->() const { return index; }
    Index(Index const&) = delete;
    Index& operator=(Index const&) = delete;
};

// A row the test holds one reference of.
struct Row {
    karvo::ResultSetRow::DataRow* row;
    explicit Row(karvo::ResultSetRow::DataRow* taken) : row(taken) {}
    ~Row() {
        if (row != nullptr) row->decrement_reference_count();
    }
    karvo::ResultSetRow::DataRow* operator->() const { return row; }
    Row(Row const&) = delete;
    Row& operator=(Row const&) = delete;
};

// A connection that counts as open without a server: enough for everything the cursor does
// without sending a message (preparse, matching, rows, the clean-ups of a cursor that has
// nothing in flight).
struct OpenConnection {
    karvo::Connection* c = karvo::Connection::createConnection();
    OpenConnection() { c->connected = true; }
    ~OpenConnection() { c->decrement_reference_count(); }
    OpenConnection(OpenConnection const&) = delete;
    OpenConnection& operator=(OpenConnection const&) = delete;
};

// A value as a short text: its type and what it holds.
inline std::string describe(karvo::Variable const* v) {
    using karvo::Variable;
    if (v == nullptr) return "<null>";
    auto record = [&] { return coretest::recordText(*v->record()); };
    switch (v->type) {
    case Variable::NONE: return "NONE";
    case Variable::BOOL: return v->as_bool() ? "BOOL true" : "BOOL false";
    case Variable::INTEGER: return "INTEGER " + std::to_string(v->as_integer());
    case Variable::DOUBLE: {
        char out[64];
        std::snprintf(out, sizeof out, "DOUBLE %g", v->as_double());
        return out;
    }
    case Variable::DECIMAL: return "DECIMAL " + std::to_string(v->as_integer()) + "e" + std::to_string(v->extra);
    case Variable::BYTES: return "BYTES " + coretest::show(Bytes(v->as<uint8_t>(), v->as<uint8_t>() + v->size));
    case Variable::CCHARS: return "CCHARS " + coretest::bytesOf(*v);
    case Variable::WCHARS: return "WCHARS " + vorn_test::narrow(coretest::wideOf(*v));
    case Variable::UCHARS: return "UCHARS " + vorn_test::narrow(coretest::wideOf(*v));
    case Variable::DATETIME_STR: return "DATETIME_STR " + coretest::bytesOf(*v);
    case Variable::GUID: return "GUID " + coretest::bytesOf(*v);
    case Variable::DATE_OBJ: return "DATE_OBJ " + record();
    case Variable::TIME_OBJ: return "TIME_OBJ " + record();
    case Variable::DATETIME_OBJ: return "DATETIME_OBJ " + record();
    case Variable::ARRAY: {
        std::string out = "[";
        for (unsigned long long i = 0; i < v->size; ++i) out += (i > 0 ? ", " : "") + describe(v->items()[i]);
        return out + "]";
    }
    default: return "type " + std::to_string(v->type);
    }
}

inline std::string describe(std::unique_ptr<karvo::Variable> const& v) { return describe(v.get()); }

// The caller's values of one call, as execute hands them to the cursor: positional values,
// or dictionaries with the EXTENSION_OBJECT values that carry them. The test owns them all.
struct CallValues {
    std::vector<std::unique_ptr<karvo::Variable>> owned;
    std::vector<std::unique_ptr<karvo::ParameterDictionary>> dictionaries;

    karvo::Variable* keep(karvo::Variable* v) {
        owned.emplace_back(v);
        return v;
    }
    // A dictionary of text keys; keys and values are kept here.
    karvo::ParameterDictionary* dictionary(std::vector<std::pair<karvo::Variable*, karvo::Variable*>> entries) {
        auto d = std::make_unique<karvo::ParameterDictionary>();
        for (auto& e : entries) d->entries.emplace_back(keep(e.first), keep(e.second));
        dictionaries.push_back(std::move(d));
        return dictionaries.back().get();
    }
    // Hands the values to the cursor, positional.
    void positional(karvo::Cursor& cursor, std::vector<karvo::Variable*> values) {
        cursor.m_userValues.clear();
        for (karvo::Variable* v : values) cursor.m_userValues.push_back(keep(v));
    }
    // Hands dictionaries to the cursor, named.
    void named(karvo::Cursor& cursor, std::vector<karvo::ParameterDictionary*> rows) {
        cursor.m_userValues.clear();
        cursor.m_dictionaries.clear();
        for (karvo::ParameterDictionary* d : rows) {
            cursor.m_userValues.push_back(keep(karvo::Variable::new_extension_object(d)));
            cursor.m_dictionaries.push_back(d);
        }
    }
};

// A cursor on an open connection, with the caller's values of its calls:
// auto& [connection, cursor, values] = open;
struct OpenCursor {
    OpenConnection connection;
    karvo::Cursor cursor{connection.c};
    CallValues values;
};

} // namespace cursor_test
