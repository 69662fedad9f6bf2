// Entry points of the flat interface that do one thing each: core options, connections and
// native-call objects, native calls, redirected output, the removal of server-object
// proxies, and the gateway server with its context getters.

#include <memory>
#include <string>

#include "Connection.h"
#include "CoreObject.h"
#include "CoreOption.h"
#include "FlatInterface.h"
#include "Gateway.h"
#include "GatewayContext.h"
#include "VORN.h"
#include "Variable.h"

using karvo::Connection;
using karvo::CoreException;
using karvo::CoreObject;
using karvo::Variable;
using karvo::flat::guard;
using karvo::flat::need;

namespace {

// Building a std::wstring from a null pointer is undefined, so a text left out is passed on as an
// empty one.
std::wstring textOrEmpty(wchar_t const* text) { return text != nullptr ? std::wstring(text) : std::wstring(); }

// Only null is refused here; the cast relies on the caller to pass a handle of the right class.
// The same holds for nativeOf.
Connection* connectionOf(CoreObject* handle) { return static_cast<Connection*>(need(handle, L"connection handle")); }

karvo::VORN* nativeOf(CoreObject* handle) { return static_cast<karvo::VORN*>(need(handle, L"native-call handle")); }

} // namespace

extern "C" {

// An option number without a case is ignored and its value is not even checked. For the known
// ones, a null value or one that is neither INTEGER nor BOOL is an error that leaves the option
// unchanged.
void karvocore_setCoreOption(int option, Variable* value) {
    guard([&] {
        switch (option) {
        case CHAR16_OUT:
            karvo::CoreOption::set_CHAR16_OUT(karvo::flat::integerArgument(value, L"option value") != 0);
            break;
        case CLOSED_PROXY_UPDATE_THRESHOLD: {
            // Cast without the clamp, -1 would become 18446744073709551615, a count no queue
            // reaches, so nothing would be released; with it the threshold is 0.
            long long threshold = karvo::flat::integerArgument(value, L"option value");
            // The threshold is a count: below zero means release at once.
            Connection::closed_proxy_update_threshold = threshold < 0 ? 0ULL : static_cast<unsigned long long>(threshold);
            break;
        }
        case BORROW_BUFFER_ELEMENTS:
            karvo::CoreOption::set_BORROW_BUFFER_ELEMENTS(karvo::flat::integerArgument(value, L"option value") != 0);
            break;
        default: break;
        }
    });
}

Variable* karvocore_getCoreOption(int option) {
    return guard([&] {
        if (option == CHAR16_OUT) return Variable::new_bool(karvo::CoreOption::get_CHAR16_OUT());
        if (option == BORROW_BUFFER_ELEMENTS) return Variable::new_bool(karvo::CoreOption::get_BORROW_BUFFER_ELEMENTS());
        // Only the two switches above can be read back. Any other option, the closed-proxy
        // threshold included, gives NONE and no error.
        return Variable::new_none();
    });
}

CoreObject* karvocore_createConnection(karvo::ExtensionCallbackFunction callback, wchar_t const* host, int port,
                                       wchar_t const* namespaceName, wchar_t const* user, wchar_t const* password,
                                       int timeout, bool sharedMemory, wchar_t const* logFile,
                                       wchar_t const* tlsConfiguration, bool autoCommit, int isolationLevel,
                                       wchar_t const* featureOptions) {
    return guard([&]() -> CoreObject* {
        // The callback is a static member of Gateway, so each call replaces the previous one, and
        // it stays set even when connecting fails. It is set before connect so that it is in place
        // for requests the server sends while the connection is being made.
        karvo::Gateway::functionPointer_extensionCallback = callback;
        Connection* connection = Connection::createConnection();
        try {
            // tlsConfiguration is the one text handed on as it came, so null and an empty text
            // stay distinct for connect.
            connection->connect(textOrEmpty(host), port, textOrEmpty(namespaceName), textOrEmpty(user),
                                textOrEmpty(password), timeout, sharedMemory, textOrEmpty(logFile), tlsConfiguration,
                                autoCommit, isolationLevel, textOrEmpty(featureOptions));
        } catch (...) {
            // The half-made connection goes before the failure is recorded.
            connection->decrement_reference_count();
            // The rethrown exception reaches guard, which records it and returns null to the
            // caller.
            throw;
        }
        // The reference from createConnection now belongs to the caller.
        return connection;
    });
}

CoreObject* karvocore_createVORN(CoreObject* connection) {
    // The new object is returned as a bare handle with its reference, not wrapped in a value as
    // the CONNECTION_CREATE_VORN code does.
    return guard([&]() -> CoreObject* { return connectionOf(connection)->createVorn(); });
}

Variable* karvocore_executeNative(CoreObject* native, int code, int type, Variable* target, Variable* method,
                                  Variable* arguments, Variable* extra) {
    return guard([&] {
        // A native call may give no result. orNone turns that into a NONE value, so null is left
        // to mean failure.
        return karvo::flat::orNone(nativeOf(native)->execute(static_cast<karvo::NativeCode>(code),
                                                             static_cast<karvo::MetaType>(type), target, method,
                                                             arguments, extra));
    });
}

// Sends text to the server by calling a class method there, with the text as its argument. The int
// parameter has no name because it plays no part.
void karvocore_writeRedirectedOutput(CoreObject* native, int, Variable* text) {
    guard([&] {
        karvo::VORN* vorn = nativeOf(native);
        need(text, L"output text");
        // The names and the result are held by unique_ptrs, so they are freed even when execute
        // throws. The text is only lent and stays with the caller.
        std::unique_ptr<Variable> target(Variable::new_string("%Net.Remote.Gateway"));
        std::unique_ptr<Variable> method(Variable::new_string("%WriteOutput"));
        std::unique_ptr<Variable> result(vorn->execute(karvo::NATIVE_CLASS_METHOD_VOID, karvo::MetaType_NONE,
                                                       target.get(), method.get(), text, nullptr));
    });
}

void karvocore_removeVORNObject(CoreObject* connection, Variable* oref) {
    guard([&] {
        Connection* c = connectionOf(connection);
        // The connection is checked before the reference, so with both null the error names the
        // connection handle.
        long long number = need(oref, L"object reference")->convert_to_int64();
        // Every value without a number reads as 0, which names no object: queueing it would
        // ask the server to release something nobody holds.
        if (number == 0) throw CoreException(karvo::ERROR_ARG_BAD, L"Invalid object reference: " + oref->toString());
        c->registry_VORNObject_remove_by_oref(static_cast<unsigned long long>(number));
    });
}

int karvocore_startGatewayServer(karvo::ExtensionCallbackFunction callback, wchar_t const* port,
                                 wchar_t const* logFile, wchar_t const* serverName, wchar_t const* host,
                                 wchar_t const* tlsArgument) {
    return guard([&] {
        karvo::Gateway::functionPointer_extensionCallback = callback;
        karvo::Gateway::createGateway(port, logFile, serverName, host, tlsArgument);
        // Reached only when createGateway returns normally. An exception makes guard return 0, so
        // 1 and 0 tell success from failure.
        return 1;
    });
}

Variable* karvocore_getContextConnection(void) {
    // No handle is needed: the connection comes from GatewayContext, where the gateway puts its
    // own while it serves a request and restores the previous one afterwards.
    return guard([]() -> Variable* { return karvo::GatewayContext::get_connection(); });
}

Variable* karvocore_getOutputConnection(void) {
    // The output connection is kept apart from the context connection and is not tied to one
    // request; Gateway::cleanup clears it when it still names the connection being let go.
    return guard([]() -> Variable* { return karvo::GatewayContext::get_output_connection(); });
}

}
