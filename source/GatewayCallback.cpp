// The host callback and its wrappers, the output redirection, and the gateway context of
// each thread.

#include <memory>

#include "Connection.h"
#include "Gateway.h"
#include "GatewayContext.h"
#include "Variable.h"

namespace karvo {

std::atomic<ExtensionCallbackFunction> Gateway::functionPointer_extensionCallback{nullptr};

Variable* Gateway::callExtensionCallback(ExtensionCallbackCode code) { return callExtensionCallback(code, nullptr, nullptr); }

Variable* Gateway::callExtensionCallback(ExtensionCallbackCode code, Variable* argument) {
    return callExtensionCallback(code, argument, nullptr);
}

Variable* Gateway::callExtensionCallback(ExtensionCallbackCode code, Variable* first, Variable* second) {
    ExtensionCallbackFunction callback = functionPointer_extensionCallback.load();
    if (callback == nullptr) throw CoreException(std::wstring(L"Unknown Extension Error"));
    Variable* result = callback(code, first, second);
    if (result == nullptr) throw extensionCallbackException();
    return result;
}

CoreException Gateway::extensionCallbackException() {
    ExtensionCallbackFunction callback = functionPointer_extensionCallback.load();
    Variable* text = callback != nullptr ? callback(CALLBACK_GET_ERROR_TEXT, nullptr, nullptr) : nullptr;
    if (text == nullptr) return CoreException(std::wstring(L"Unknown Extension Error"));
    std::wstring message;
    if (text->type == Variable::WCHARS && text->value.pointer != nullptr) message.assign(text->as<wchar_t>(), text->size);
    else message = text->toString();
    try {
        deleteExtensionVariable(text);
    } catch (const CoreException&) {
        // The error text is what matters; a failed release of it must not replace it.
    }
    return CoreException(message);
}

void Gateway::deleteExtensionVariable(Variable* value) {
    if (value == nullptr) return;
    std::unique_ptr<Variable> owned(value);
    if (value->type == Variable::EXTENSION_OBJECT && value->value.pointer != nullptr) {
        Variable* released = callExtensionCallback(CALLBACK_DECREF, value, nullptr);
        delete released;
    }
}

void Gateway::registerOutputRedirect() {
    Connection* c = connection();
    if (c->information.disableOutputRedirect) return;
    GatewayContext::set_output_connection(c);
    deleteExtensionVariable(callExtensionCallback(CALLBACK_REGISTER_OUTPUT_REDIRECT));
    m_redirected = true;
}

void Gateway::unregisterOutputRedirect() {
    // Only a host that was told to redirect is told to stop.
    if (!m_redirected) return;
    m_redirected = false;
    deleteExtensionVariable(callExtensionCallback(CALLBACK_UNREGISTER_OUTPUT_REDIRECT));
}

// ---- the gateway context ----

namespace {

// One slot of a thread's context: a connection and the reference it holds, given back when
// the thread ends.
struct Slot {
    Connection* connection = nullptr;
    ~Slot() { release(replace(nullptr)); }
    // Stores c with a reference of its own; the previous connection comes back with its
    // reference, which the caller now owns.
    Connection* replace(Connection* c) {
        if (c != nullptr) c->increment_reference_count();
        Connection* previous = connection;
        connection = c;
        return previous;
    }
    void release(Connection* c) {
        if (c != nullptr) c->decrement_reference_count();
    }
};

thread_local Slot contextSlot;
thread_local Slot outputSlot;

Variable* valueOf(Connection* connection) {
    if (connection == nullptr) throw CoreException(ERROR_USAGE, L"Gateway Context does not exist");
    connection->check_xdbc_initialization();
    return Variable::new_core_object(connection);
}

} // namespace

Connection* GatewayContext::set_connection(Connection* connection) { return contextSlot.replace(connection); }

Variable* GatewayContext::get_connection() { return valueOf(contextSlot.connection); }

void GatewayContext::set_output_connection(Connection* connection) {
    outputSlot.release(outputSlot.replace(connection));
}

Variable* GatewayContext::get_output_connection() { return valueOf(outputSlot.connection); }

void GatewayContext::cleanup() {
    contextSlot.release(contextSlot.replace(nullptr));
    outputSlot.release(outputSlot.replace(nullptr));
}

Connection* GatewayContext::current() { return contextSlot.connection; }

Connection* GatewayContext::output() { return outputSlot.connection; }

} // namespace karvo
