/*
 * Carries out one server call at a time: the call code, target, method and arguments are written
 * to the output stream, the message is sent, and the result is read from the input stream. Values
 * that the server returns for by-reference arguments follow the result and are stored back in
 * their holders. Reading has no labels to go by, so it must follow the order of writing exactly.
 * Both streams are reused by the next call, and object references pass through the connection's
 * registry, which maps them to host objects and back.
 */
#include "VORN.h"

#include <memory>
#include <string>

#include "BufferReader.h"
#include "BufferWriter.h"
#include "Connection.h"
#include "CoreException.h"
#include "CoreOption.h"
#include "Device.h"
#include "Gateway.h"
#include "InStream.h"
#include "ListItem.h"
#include "OutStream.h"
#include "VORNList.h"
#include "VORNReference.h"
#include "Variable.h"

namespace karvo {

namespace {

// The server's status for a node that is not defined; a NATIVE_GET answers it with NONE.
constexpr int STATUS_UNDEFINED = 1009;

bool isOrefText(unsigned int tag) {
    return tag == Variable::CCHARS_OREF || tag == Variable::WCHARS_OREF || tag == Variable::UCHARS_OREF;
}

// The object number at the start of an object-reference text ("12@Sample.Person").
unsigned long long orefNumber(Variable const* text) {
    unsigned long long number = 0;
    bool digits = false;
    for (unsigned long long i = 0; i < text->size; ++i) {
        unsigned long c;
        if (text->type == Variable::CCHARS_OREF) c = static_cast<unsigned char>(text->as<char>()[i]);
        else if (text->type == Variable::WCHARS_OREF) c = static_cast<unsigned long>(text->as<wchar_t>()[i]);
        else c = text->as<char16_t>()[i];
        if (c < '0' || c > '9') break;
        unsigned long long next = number * 10 + (c - '0');
        // Unsigned arithmetic wraps silently. A wrapped sum is smaller than number * 10, so
        // dividing it by 10 no longer gives the number back.
        if (next / 10 != number) throw CoreException(ERROR_COMM_INVALID_MESSAGE, L"Object reference out of range");
        number = next;
        digits = true;
    }
    if (!digits) throw CoreException(ERROR_COMM_INVALID_MESSAGE, L"Object reference without a number");
    return number;
}

// A result that nobody receives: the host references its host objects carry go back
// (a tuple holds them among its items).
void discardResult(Variable* result) {
    if (result == nullptr) return;
    // A tuple stays owned here and is deleted on return, with a fresh wrapper made for each host
    // object in it. A lone host object is instead handed over as it is, hence the release below,
    // which keeps it from being deleted a second time.
    std::unique_ptr<Variable> owned(result);
    try {
        if (result->type == Variable::ARRAY) {
            for (unsigned long long i = 0; i < result->size; ++i) {
                Variable const* item = result->items()[i];
                if (item != nullptr && item->type == Variable::EXTENSION_OBJECT && item->value.pointer != nullptr)
                    Gateway::deleteExtensionVariable(Variable::new_extension_object(item->value.pointer));
            }
        } else if (result->type == Variable::EXTENSION_OBJECT && result->value.pointer != nullptr) {
            Gateway::deleteExtensionVariable(owned.release());
        }
    } catch (...) {
        // The failure that made the result unwanted is the one to report.
    }
}

} // namespace

VORN* Connection::createVorn() {
    // Either sign of life is enough: an open device or the connected flag. The caller owns the new
    // object.
    bool open = device != nullptr && !device->isClosed();
    if (!open && !connected) throw CoreException(ERROR_LINK_CONNECTION_CLOSED);
    return new VORN(this);
}

VORN::VORN(Connection* connection)
    : connection(connection), inStream(new InStream(connection)), outStream(new OutStream(connection)) {
    // Held for the object's life: whoever made it may let the connection go first.
    connection->increment_reference_count();
}

VORN::~VORN() {
    delete inStream;
    delete outStream;
    // The last reference disconnects; the streams on it are gone by then.
    connection->decrement_reference_count();
}

// Returns a result that the caller owns; type selects how the reply is decoded. A null target,
// method, arguments or extra is left out of the message altogether.
Variable* VORN::execute(NativeCode code, MetaType type, Variable* target, Variable* method, Variable* arguments,
                        Variable* extra) {
    // Checked before anything is written, so a closed connection leaves the writer untouched.
    if (connection->isClosed()) throw CoreException(ERROR_LINK_CONNECTION_CLOSED);
    bool global = is_code_global(code);
    BufferWriter* writer = outStream->getWriter();
    try {
        connection->release_closed_OREFs(false);

        writer->writeHeaderSysio(code);
        // A host object cannot travel itself; the reference the registry holds for it is written
        // instead.
        if (target != nullptr) {
            if (target->type == Variable::EXTENSION_OBJECT)
                writer->setAsOref(connection->registry_VORNObject_get_oref_from_object(target->value.pointer));
            else
                writer->set(target);
        }
        if (method != nullptr) writer->set(method);
        if (arguments != nullptr) marshal_parameters(arguments, global);
        if (extra != nullptr) {
            // Unlike the arguments, these values go out without a count in front of them.
            if (extra->type == Variable::ARRAY) {
                for (unsigned long long i = 0; i < extra->size; ++i) marshal_one_parameter(extra->items()[i], global);
            } else {
                marshal_one_parameter(extra, global);
            }
        }

        // With NATIVE_GET an undefined node is an ordinary answer. A nonzero status that comes
        // back means there is no result to read, so the reply is left alone and NONE is returned.
        int allowed = code == NATIVE_GET ? STATUS_UNDEFINED : 0;
        if (connection->send_and_receive_sysio(outStream, inStream, allowed) != 0) return Variable::new_none();

        Variable* result;
        // A tuple is two consecutive reply values, a string and then a variant. Missing ones
        // become NONE so that neither slot is null. If reading the second fails, the first is
        // already in the array and is given back with it.
        if (type == MetaType_TUPLE) {
            result = Variable::new_array(2);
            try {
                Variable* first = unmarshal_returnvalue(MetaType_STRING_NOTNULL);
                result->set_array_item(0, first != nullptr ? first : Variable::new_none());
                Variable* second = unmarshal_returnvalue(MetaType_VARIANT_NOTNULL);
                result->set_array_item(1, second != nullptr ? second : Variable::new_none());
            } catch (...) {
                discardResult(result);
                throw;
            }
        } else {
            result = unmarshal_returnvalue(type);
        }
        // These values stand behind the result in the reply, so they can be read just now. Calls
        // on globals do not mark arguments as by-reference and have none to read.
        if (arguments != nullptr && !global) {
            try {
                process_reference_parameters(arguments, global);
            } catch (...) {
                discardResult(result);
                throw;
            }
        }
        return result;
    } catch (...) {
        // The next call starts with an empty message, whatever this one left behind.
        writer->reset();
        throw;
    }
}

// The count goes first, then the values: an array of three writes 3 and its items, while a single
// value is sent as a count of 1.
void VORN::marshal_parameters(Variable* arguments, bool global) {
    BufferWriter* writer = outStream->getWriter();
    if (arguments->type == Variable::ARRAY) {
        writer->set(static_cast<long long>(arguments->size));
        for (unsigned long long i = 0; i < arguments->size; ++i) marshal_one_parameter(arguments->items()[i], global);
    } else {
        writer->set(1LL);
        marshal_one_parameter(arguments, global);
    }
}

void VORN::marshal_one_parameter(Variable* value, bool global) {
    BufferWriter* writer = outStream->getWriter();
    bool byReference = false;
    // The reference is swapped for the value it holds, which is then written like any other. The
    // offset is saved before that, because the value's type can be marked as by-reference just
    // after it has been written.
    if (!global && value != nullptr && value->type == Variable::VORNREFERENCE && value->value.pointer != nullptr) {
        byReference = true;
        writer->save_current_offset();
        value = const_cast<Variable*>(static_cast<VORNReference*>(value->core_object())->heldValue());
    }
    // The order of these tests matters: plain data and lists are accepted for globals too, whereas
    // objects are refused for globals before the host-object case is reached. A null value is
    // written along with the plain data.
    if (value == nullptr || value->is_datatype()) {
        writer->set(static_cast<Variable const*>(value));
    } else if (value->type == Variable::VORNLIST && value->value.pointer != nullptr) {
        writer->set(*static_cast<VORNList*>(value->core_object()));
    } else if (global) {
        throw CoreException(ERROR_SUPPORT_FEATURE, L"Object as global subscript not supported");
    } else if (value->type == Variable::EXTENSION_OBJECT && value->value.pointer != nullptr) {
        writer->setAsOref(connection->registry_NetRemoteObject_VORNObject_get_oref_from_object(value, nullptr));
    } else {
        // Only host objects have a server proxy: anything else handed to the host as an object
        // (an array, a date record, a core object) would be taken for one.
        throw CoreException(ERROR_SUPPORT_FEATURE,
                            L"Value of type " + std::to_wstring(value->type) + L" not supported as an argument");
    }
    if (byReference) writer->set_saved_offset_type_as_pass_by_reference();
}

// Returns null when the reply holds nothing more, which differs from the NONE given when no value
// was asked for.
Variable* VORN::unmarshal_returnvalue(MetaType type) {
    if (type == MetaType_NONE) return Variable::new_none();
    BufferReader* reader = inStream->getReader();
    if (reader->isEnd()) return nullptr;
    if (type == MetaType_VARIANT || type == MetaType_VARIANT_NOTNULL) {
        Variable* value = reader->getVariable(type);
        // A variant may be an object: reference text is turned into the host object registered for
        // its number, and other values are returned as they are.
        if (value == nullptr || !isOrefText(value->type)) return value;
        unsigned long long oref;
        try {
            // The number must be taken before the text is deleted, and bad text throws, so both
            // paths delete the value.
            oref = orefNumber(value);
        } catch (...) {
            delete value;
            throw;
        }
        delete value;
        return Variable::new_extension_object(connection->registry_map_oref_to_object(oref));
    }
    // Filled in by the reader if the value was an object reference although a plain type was
    // requested.
    WOREF reference;
    Variable* value = reader->getVariable(type, reference);
    if (!reference.empty()) {
        // The caller gets a plain value and keeps no proxy: the server may free the object.
        try {
            connection->close_unused_OREF(static_cast<std::wstring const&>(reference));
        } catch (...) {
            delete value;
            throw;
        }
    }
    return value;
}

void VORN::process_reference_parameters(Variable* arguments, bool global) {
    if (arguments->type == Variable::ARRAY) {
        // Goes in argument order, the same order in which the arguments were written.
        for (unsigned long long i = 0; i < arguments->size; ++i)
            process_reference_one_parameter(arguments->items()[i], global);
    } else {
        process_reference_one_parameter(arguments, global);
    }
}

void VORN::process_reference_one_parameter(Variable* value, bool) {
    // This test must match the by-reference test used when writing. Skipping an argument consumes
    // nothing from the reply, so a mismatch would give later holders the wrong values.
    if (value == nullptr || value->type != Variable::VORNREFERENCE || value->value.pointer == nullptr) return;
    auto* holder = static_cast<VORNReference*>(value->core_object());
    Variable* returned = unmarshal_returnvalue(MetaType_VARIANT);
    // The reply buffer is reused by the next call.
    if (returned != nullptr && CoreOption::get_BORROW_BUFFER_ELEMENTS()) returned->persist();
    holder->replaceValue(returned);
}

} // namespace karvo
