// The list, by-reference holder and connection dispatchers of the flat interface: each code
// reads the arguments it needs, calls one member function and wraps its result as a new value.

#include <memory>
#include <string>

#include "Connection.h"
#include "CoreObject.h"
#include "FlatInterface.h"
#include "VORN.h"
#include "VORNList.h"
#include "VORNReference.h"
#include "Variable.h"

using karvo::Connection;
using karvo::CoreException;
using karvo::CoreObject;
using karvo::MetaType;
using karvo::Variable;
using karvo::VORNList;
using karvo::VORNReference;
using karvo::flat::guard;
using karvo::flat::need;

namespace {

// Codes are compared as unsigned numbers: a negative code is out of range too.
void checkCode(int code, unsigned last, wchar_t const* set) {
    // The cast turns -1 into 4294967295, which is above any last code, so one comparison covers
    // both ends. The switches below count on this check: their default branch answers for the last
    // code of the set, so a number outside the set must not get that far.
    if (static_cast<unsigned>(code) > last)
        throw CoreException(karvo::ERROR_SUPPORT_FEATURE, std::wstring(L"Unsupported ") + set + L": " + std::to_wstring(code));
}

// Operations without a result answer with a NONE value, because a null pointer tells the caller
// that the call failed.
Variable* none() { return Variable::new_none(); }

// ---- lists ----

CoreException badListFormat() { return CoreException(karvo::ERROR_ARG_BAD, L"Invalid argument format for VORNList"); }

// A null pointer and a NONE value both count as an argument left out.
bool given(Variable const* item) { return item != nullptr && item->type != Variable::NONE; }

// A new list from nothing, from [buffer, locale, compact double] or as a copy of a list.
Variable* newList(Variable const* value) {
    // No argument array at all gives an empty Unicode list without compact doubles.
    if (value == nullptr) return karvo::flat::transferToValue(Variable::VORNLIST, new VORNList(karvo::LOCALE_UNICODE, false));
    // The shape is checked before items() is read: the three slots below exist only in an array of
    // size 3 with data behind it.
    if (value->type != Variable::ARRAY || value->size != 3 || value->value.pointer == nullptr) throw badListFormat();
    Variable const* buffer = value->items()[0];
    Variable const* locale = value->items()[1];
    Variable const* compact = value->items()[2];
    // A list in the buffer slot selects the copy form. A locale or compact flag beside it is
    // refused rather than silently ignored.
    if (given(buffer) && buffer->type == Variable::VORNLIST) {
        if (given(locale) || given(compact) || buffer->value.pointer == nullptr) throw badListFormat();
        auto const* source = static_cast<VORNList const*>(buffer->core_object());
        return karvo::flat::transferToValue(Variable::VORNLIST, new VORNList(*source));
    }
    // Each slot that is given must have its exact type, since the lines below read the value word
    // directly and would take the bits of a double or a pointer for a number.
    if (given(buffer) && buffer->type != Variable::BYTES) throw badListFormat();
    if (given(locale) && locale->type != Variable::INTEGER) throw badListFormat();
    if (given(compact) && compact->type != Variable::BOOL) throw badListFormat();
    // An absent locale becomes locale number 0, and an absent flag becomes false.
    auto charSet = static_cast<karvo::VORNLocale>(given(locale) ? static_cast<int>(locale->value.integer) : 0);
    bool compactDouble = given(compact) && compact->value.integer != 0;
    // A BYTES value without data is no buffer either.
    unsigned char const* bytes = given(buffer) && buffer->size != 0 ? buffer->as<unsigned char>() : nullptr;
    // Without bytes the result is an empty list, but the given locale and compact flag still apply
    // to it. For example, [NONE, NONE, true] makes an empty list with compact doubles on.
    if (bytes == nullptr) return karvo::flat::transferToValue(Variable::VORNLIST, new VORNList(charSet, compactDouble));
    return karvo::flat::transferToValue(
        Variable::VORNLIST,
        new VORNList(bytes, static_cast<unsigned long>(buffer->size), charSet, compactDouble));
}

// An index must fit 32 bits. Cut to its low bits, 4294967296 would become 0 and name another item,
// so it is refused with the list index error instead.
int listIndex(Variable const* index) { return karvo::flat::int32Argument(index, L"list index", karvo::ERROR_LIST_INDEX); }

Variable* listOperation(int code, VORNList* list, MetaType type, Variable* index, Variable* value) {
    // Only the cases that use index or value look at them, so callers may pass null for the rest.
    // Every result leaves as a value of its own or as NONE.
    switch (code) {
    // A null from get would read as a failure with no error recorded, so it is changed to NONE.
    case LIST_GET: return karvo::flat::orNone(list->get(listIndex(index), type));
    case LIST_ADD: list->add(value); return none();
    case LIST_SET: list->set(listIndex(index), value); return none();
    case LIST_REMOVE:
        // remove reports an index it cannot serve by returning false; this is turned into an error
        // here so that the caller does not take the NONE below for a success.
        if (!list->remove(listIndex(index)))
            throw CoreException(karvo::ERROR_ARG_BAD, L"Could not remove item from this index.");
        return none();
    case LIST_CLEAR: list->clear(); return none();
    case LIST_COUNT: return Variable::new_integer(list->count());
    case LIST_SIZE: return Variable::new_integer(list->size());
    case LIST_EQUALS:
        // The type and the pointer are tested first because the static_cast below checks nothing
        // itself.
        if (value == nullptr || value->type != Variable::VORNLIST || value->value.pointer == nullptr)
            throw CoreException(karvo::ERROR_ARG_BAD, L"Invalid argument: Argument should be an VORNList.");
        return Variable::new_bool(list->equals(static_cast<VORNList*>(value->core_object())));
    case LIST_TO_STRING: return Variable::new_string(list->toString());
    case LIST_GET_BUFFER: {
        // The array stays with the unique_ptr until the bytes value exists. If making the value
        // throws, the array is freed here; once it is made, release() gives up this claim so that
        // the array is not freed twice.
        std::unique_ptr<unsigned char[]> bytes(list->getBuffer());
        // A null buffer is answered with a bytes value of size 0, whatever size() would say.
        unsigned long size = bytes ? list->size() : 0;
        Variable* result = Variable::new_bytes_TRANSFER(bytes.get(), size);
        bytes.release();
        return result;
    }
    case LIST_IS_COMPACT_DOUBLE_ENABLED: return Variable::new_bool(list->isCompactDoubleEnabled());
    // A code added to the set needs a case of its own above; without one it would land here and be
    // answered with the character set.
    default: return Variable::new_integer(list->getCharSet());  // LIST_GET_CHARSET
    }
}

// ---- by-reference holders ----

Variable* referenceOperation(int code, VORNReference* holder, MetaType type, Variable* value) {
    switch (code) {
    case REFERENCE_GET_VALUE: {
        // The holder lends its own data for a plain read; the caller's value must outlive a
        // later REFERENCE_SET_VALUE, so it gets its own copy.
        std::unique_ptr<Variable> held(holder->getValue(type));
        // A holder without a value gives NONE, not null.
        if (held == nullptr) return none();
        // A value that owns its data can go to the caller as it is. Otherwise the clone is made
        // first, and the lent wrapper is deleted when held goes out of scope.
        if (held->owned) return held.release();
        return held->make_clone_COPY();
    }
    case REFERENCE_SET_VALUE: return holder->setValue(value);
    case REFERENCE_GET_TYPE: return holder->getType();
    default: return holder->setType(type);  // REFERENCE_SET_TYPE
    }
}

// ---- connections ----

Variable* connectionOperation(Connection* c, int code, Variable* argument) {
    // The property cases read stored fields without asking whether the connection is open, so they
    // can answer after a close as well. The cases that act on the connection leave such checks to
    // the member function they call.
    switch (code) {
    case karvo::CONNECTION_HOSTNAME: return Variable::new_string(c->parameters.host);
    case karvo::CONNECTION_PORT: return Variable::new_integer(c->parameters.port);
    case karvo::CONNECTION_NAMESPACE: return Variable::new_string(c->parameters.namespaceName);
    case karvo::CONNECTION_TIMEOUT: return Variable::new_integer(c->parameters.timeout);
    case karvo::CONNECTION_SHAREDMEMORY: return Variable::new_bool(c->parameters.sharedMemory);
    case karvo::CONNECTION_LOGFILE: return Variable::new_string(c->parameters.logFile);
    case karvo::CONNECTION_PROTOCOL_VERSION: return Variable::new_integer(c->information.protocolVersion);
    case karvo::CONNECTION_SERVER_VERSION: return Variable::new_string(c->information.serverVersion);
    case karvo::CONNECTION_IS_UNICODE: return Variable::new_bool(c->information.locale == karvo::LOCALE_UNICODE);
    case karvo::CONNECTION_LOCALE: return Variable::new_integer(c->information.locale);
    case karvo::CONNECTION_COMPACT_DOUBLE: return Variable::new_bool(c->information.compactDouble);
    // The channel of a closed connection is gone, whatever the login chose.
    case karvo::CONNECTION_IS_USING_SHARED_MEMORY: return Variable::new_bool(c->isUsingSharedMemory() && !c->isClosed());
    case karvo::CONNECTION_IS_CLOSED: return Variable::new_bool(c->isClosed());
    // The argument must be an INTEGER or BOOL that fits 32 bits; anything else is refused before
    // setTimeout runs. The answer is the number setTimeout returns.
    case karvo::CONNECTION_SET_TIMEOUT:
        return Variable::new_integer(
            c->setTimeout(karvo::flat::int32Argument(argument, L"timeout", karvo::ERROR_ARG_BAD)));
    // createVorn's one reference moves into the value, and is given back if the value cannot be
    // made.
    case karvo::CONNECTION_CREATE_VORN: return karvo::flat::transferToValue(Variable::CORE_OBJECT, c->createVorn());
    case karvo::CONNECTION_CLOSE: c->disconnect(); return none();
    case karvo::CONNECTION_TO_STRING: return Variable::new_string(c->toString());
    case karvo::CONNECTION_DUMP_PROXY_MAPS: return Variable::new_string(c->dump_proxy_maps());
    case karvo::CONNECTION_CHECK_XDBC_INITIALIZATION: c->check_xdbc_initialization(); return none();
    case karvo::CONNECTION_COMMIT: c->commit(); return none();
    case karvo::CONNECTION_ROLLBACK: c->rollback(); return none();
    case karvo::CONNECTION_SET_AUTOCOMMIT: c->setAutoCommit(argument); return none();
    default: return Variable::new_bool(c->parameters.autoCommit);  // CONNECTION_GET_AUTOCOMMIT
    }
}

} // namespace

extern "C" {

// A failure inside is recorded by guard and comes back as null. The type argument matters only to
// LIST_GET.
Variable* karvocore_executeVORNList(int code, CoreObject* list, int type, Variable* index, Variable* value) {
    return guard([&] {
        checkCode(code, LIST_GET_CHARSET, L"VORNListCode");
        // A new list has no handle yet, so this branch must come before the null check of the
        // handle.
        if (code == LIST_NEW) return newList(value);
        // need refuses only a null handle. The cast relies on the caller to pass a list, not some
        // other core object.
        return listOperation(code, static_cast<VORNList*>(need(list, L"list handle")), static_cast<MetaType>(type),
                             index, value);
    });
}

Variable* karvocore_executeVORNReference(int code, CoreObject* holder, int type, Variable* value) {
    return guard([&] {
        checkCode(code, REFERENCE_SET_TYPE, L"VORNReferenceCode");
        if (code == REFERENCE_NEW) {
            // A holder made without a declared type is declared VARIANT.
            auto declared = static_cast<MetaType>(type == karvo::MetaType_NONE ? karvo::MetaType_VARIANT : type);
            return karvo::flat::transferToValue(Variable::VORNREFERENCE, new VORNReference(value, declared));
        }
        // Every code but REFERENCE_NEW works on an existing holder, so a null handle is an error
        // from here on.
        return referenceOperation(code, static_cast<VORNReference*>(need(holder, L"reference handle")),
                                  static_cast<MetaType>(type), value);
    });
}

// No code here creates a connection, so the handle is needed for every one of them. The argument
// is used only by the set-timeout and set-autocommit codes.
Variable* karvocore_executeVORNConnection(CoreObject* connection, int code, Variable* argument) {
    return guard([&] {
        checkCode(code, karvo::CONNECTION_GET_AUTOCOMMIT, L"VORNConnectionCode");
        return connectionOperation(static_cast<Connection*>(need(connection, L"connection handle")), code, argument);
    });
}

}
