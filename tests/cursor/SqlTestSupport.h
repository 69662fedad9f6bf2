#pragma once

// Helpers of the cursor's end-to-end tests: a test server that records what it receives, a
// logged-in connection with a cursor, execute and directExecute with values the test builds,
// the rows of a result's first buffer, and the SQL messages the server received.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <thread>
#include <chrono>

#include "BufferReader.h"
#include "Connection.h"
#include "CoreException.h"
#include "CursorTestSupport.h"
#include "ListWriter.h"
#include "ParameterDictionary.h"
#include "ResultSetRow.h"
#include "Variable.h"
#include "VornTestServer.h"

namespace sql_test {

using cursor_test::Bytes;
using cursor_test::describe;
using cursor_test::hex;
using karvo::Variable;
using Value = std::unique_ptr<Variable>;
using namespace vorn_test::values;

// Items as the client's list writer writes them: one item per value, then their bytes.
inline Bytes items(std::initializer_list<Variable*> values) {
    Bytes out;
    for (Variable* v : values) {
        Bytes one = cursor_test::item(v);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}
inline Bytes undefinedItem() { return {0x01}; }
inline Bytes nullItem() { return {0x02, 0x01}; }
inline Bytes sqlEmpty() { return {0x03, 0x01, 0x00}; }
inline Bytes wide(std::wstring const& s) {
    karvo::ListWriter w(karvo::LOCALE_UNICODE, false);
    w.set(s);
    return Bytes(w.getBuffer(), w.getBuffer() + w.getOffset());
}

// The SQL exception a call raised (none when it raised nothing or something else).
inline std::optional<karvo::SQLException> sqlError(std::function<void()> const& f) {
    try {
        f();
    } catch (karvo::SQLException const& e) {
        return e;
    } catch (karvo::CoreException const& e) {
        ADD_FAILURE() << "a core error, no SQL error: " << vorn_test::narrow(e.wwhat());
        return std::nullopt;
    }
    ADD_FAILURE() << "no SQL error raised";
    return std::nullopt;
}

// "CODE details" of a core error, the form the tables compare.
inline std::string failure(karvo::CoreException const& e) {
    return std::to_string(e.code()) + " " + vorn_test::narrow(vorn_test::details(e));
}

// What f raised: "SQL code text" for a server error, "CODE details" for a core error.
inline std::string failureOf(std::function<void()> const& f) {
    try {
        f();
    } catch (karvo::SQLException const& e) {
        return "SQL " + std::to_string(e.getSqlCode()) + " " + vorn_test::narrow(vorn_test::details(e));
    } catch (karvo::CoreException const& e) {
        return failure(e);
    } catch (std::out_of_range const&) {
        return "out of range";
    }
    return "none";
}

// A test server recording every message, one connection and one cursor on it.
class SqlSession {
public:
    explicit SqlSession(std::vector<std::string> const& options = {}, std::wstring const& features = L"")
        : server(options, vorn_test::Recording::on) {
        connection = karvo::Connection::createConnection();
        connection->connect(server.whost(), server.port(), L"USER", L"_SYSTEM", L"SYS", 10, false, L"", nullptr,
                            true, 0, features);
        cursor = newCursor();
        mark();
    }
    ~SqlSession() {
        for (karvo::Cursor* c : cursors) c->decrement_reference_count();
        connection->decrement_reference_count();
    }
    SqlSession(SqlSession const&) = delete;
    SqlSession& operator=(SqlSession const&) = delete;

    // Another cursor on the same connection (released with the session).
    karvo::Cursor* newCursor() {
        cursors.push_back(new karvo::Cursor(connection));
        return cursors.back();
    }

    // execute (or directExecute) of sql with values: none (no second argument), or the
    // values as the array of parameters. Returns the row count.
    long long run(std::wstring const& sql, std::optional<std::vector<Variable*>> values = std::nullopt,
                  bool direct = false, karvo::Cursor* on = nullptr) {
        Value args(values ? A({S(sql), array(*values)}) : A({S(sql)}));
        karvo::Cursor* c = on != nullptr ? on : cursor;
        Value count(direct ? c->directExecute(args.get()) : c->execute(args.get()));
        return count->as_integer();
    }
    long long exec(std::wstring const& sql, std::vector<Variable*> values = {}, karvo::Cursor* on = nullptr) {
        return run(sql, values, false, on);
    }
    long long direct(std::wstring const& sql, std::vector<Variable*> values = {}, karvo::Cursor* on = nullptr) {
        return run(sql, values, true, on);
    }
    // With a dictionary of named values (named parameters switched on for the call).
    long long named(std::wstring const& sql, std::vector<std::pair<Variable*, Variable*>> entries, bool directly = false) {
        karvo::ParameterDictionary dictionary;
        std::vector<Value> owned;
        for (auto& e : entries) {
            owned.emplace_back(e.first);
            owned.emplace_back(e.second);
            dictionary.entries.emplace_back(e.first, e.second);
        }
        Value flag(B(true));
        cursor->setNamedParamstyle(flag.get());
        Value args(A({S(sql), Variable::new_extension_object(&dictionary)}));
        struct Off {
            karvo::Cursor* c;
            ~Off() {
                Value off(B(false));
                c->setNamedParamstyle(off.get());
            }
        } off{cursor};
        Value count(directly ? cursor->directExecute(args.get()) : cursor->execute(args.get()));
        return count->as_integer();
    }

    // The values of every row of the result's first buffer.
    static std::vector<Value> rowValues(karvo::Cursor& c) {
        std::vector<Value> out;
        karvo::ResultSetRow* index = c.get_rsRow();
        karvo::BufferReader* buffer = c.m_currentBuffer;
        if (index == nullptr || buffer == nullptr) return out;
        karvo::ListItem* item = buffer->getListItem();
        if (index->fastSelect) {
            while (item->hasNext()) {
                karvo::DBList::getListElement(item);
                cursor_test::Row row(new karvo::ResultSetRow::DataRow(index, true));
                row->setListItemFS(item);
                row->setOffsetsFS(item->dataStart, item->dataStart + item->dataLength);
                out.emplace_back(row->getValues());
            }
            return out;
        }
        while (index->indexRow(buffer->getDataBuffer(), item->size, item)) {
            cursor_test::Row row(index->currentRow);
            out.emplace_back(row->getValues());
        }
        return out;
    }
    // The same, each row as the description of its values.
    static std::vector<std::string> rows(karvo::Cursor& c) {
        std::vector<std::string> out;
        for (Value const& v : rowValues(c)) out.push_back(describe(v.get()));
        return out;
    }
    std::vector<std::string> rows() { return rows(*cursor); }

    // The messages the server received since the last mark (and the mark moved past them).
    std::vector<vorn_test::RecordedMessage> sinceMark() {
        auto all = server.recorded();
        std::vector<vorn_test::RecordedMessage> fresh(all.begin() + static_cast<long>(std::min(marked, all.size())), all.end());
        marked = all.size();
        return fresh;
    }
    std::vector<std::string> typesSinceMark() {
        std::vector<std::string> types;
        for (auto const& m : sinceMark()) types.push_back(m.type);
        return types;
    }
    void mark() { marked = server.recorded().size(); }

    vorn_test::VornTestServer server;
    karvo::Connection* connection = nullptr;
    karvo::Cursor* cursor = nullptr;

private:
    static Variable* array(std::vector<Variable*> const& values) {
        Variable* a = Variable::new_array(values.size());
        for (size_t i = 0; i < values.size(); ++i) a->set_array_item(i, values[i]);
        return a;
    }
    std::vector<karvo::Cursor*> cursors;
    size_t marked = 0;
};

// Waits until the server has recorded `count` messages of a type since the mark (the client
// has sent them already; the server writes each down as it arrives).
inline bool recordedSoon(SqlSession& s, std::string const& type, size_t count) {
    for (int i = 0; i < 500; ++i) {
        size_t n = 0;
        for (auto const& m : s.server.recorded()) n += m.type == type;
        if (n >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace sql_test
