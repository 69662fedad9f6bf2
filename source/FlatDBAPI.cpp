// The DB-API dispatchers of the flat interface. The SQL cursor they dispatch to is not
// built yet: each entry point checks what it is given (the code, the handle, the shape of
// a row key) and then fails with 1028 naming what is missing.

#include <string>

#include "Connection.h"
#include "CoreObject.h"
#include "FlatInterface.h"
#include "Variable.h"

using karvo::CoreException;
using karvo::CoreObject;
using karvo::Variable;
using karvo::flat::guard;
using karvo::flat::need;

namespace {

CoreException invalidKey() { return CoreException(karvo::ERROR_ARG_BAD, L"Invalid argument type"); }

bool isPlainText(unsigned int type) {
    return type == Variable::CCHARS || type == Variable::WCHARS || type == Variable::UCHARS;
}

// The key of a row read: a column position, a column name or a slice [start, stop, step,
// length], always as item 0 of a one-item array.
void checkRowKey(Variable const* argument) {
    if (argument == nullptr || argument->type != Variable::ARRAY || argument->size == 0 ||
        argument->value.pointer == nullptr)
        throw invalidKey();
    Variable const* key = argument->items()[0];
    if (key == nullptr) throw invalidKey();
    if (key->type == Variable::INTEGER || isPlainText(key->type)) return;
    if (key->type != Variable::ARRAY || key->size != 4 || key->value.pointer == nullptr) throw invalidKey();
    for (unsigned long long i = 0; i < 4; ++i) {
        Variable const* part = key->items()[i];
        if (part == nullptr || part->type != Variable::INTEGER) throw invalidKey();
    }
}

} // namespace

extern "C" {

Variable* karvocore_executeDBAPI(int code, CoreObject* object, Variable*) {
    return guard([&]() -> Variable* {
        if (static_cast<unsigned>(code) > karvo::DBAPI_SET_NAMED_PARAMSTYLE)
            throw CoreException(karvo::ERROR_SUPPORT_FEATURE, L"Unsupported DBAPICode: " + std::to_wstring(code));
        if (code == karvo::DBAPI_NEW_CURSOR) {
            auto* connection = static_cast<karvo::Connection*>(need(object, L"connection handle"));
            if (connection->isClosed()) throw CoreException(karvo::ERROR_LINK_CONNECTION_CLOSED);
        } else {
            need(object, L"cursor handle");
        }
        throw karvo::flat::notBuilt(L"karvocore_executeDBAPI", L"the SQL cursor");
    });
}

Variable* karvocore_executeDBAPI_fetchvalue(CoreObject* row, Variable* argument) {
    return guard([&]() -> Variable* {
        need(row, L"row handle");
        checkRowKey(argument);
        throw karvo::flat::notBuilt(L"karvocore_executeDBAPI_fetchvalue", L"the SQL cursor");
    });
}

Variable* karvocore_executeDBAPI_dataRowLength(CoreObject* row) {
    return guard([&]() -> Variable* {
        need(row, L"row handle");
        throw karvo::flat::notBuilt(L"karvocore_executeDBAPI_dataRowLength", L"the SQL cursor");
    });
}

}
