#pragma once

#include <atomic>

#include "CoreException.h"
#include "Export.h"
#include "ExtensionCallback.h"

namespace karvo {

class Variable;

// Serves the server's requests on host objects. The process-wide host callback and
// the wrappers through which the core calls it live here.
class KARVO_EXPORT Gateway {
public:
    // The one callback of the process; the latest store applies to every connection.
    static std::atomic<ExtensionCallbackFunction> functionPointer_extensionCallback;

    // Call the host; a null result is thrown as the host's error (code 1000).
    static Variable* callExtensionCallback(ExtensionCallbackCode code);
    static Variable* callExtensionCallback(ExtensionCallbackCode code, Variable* argument);
    static Variable* callExtensionCallback(ExtensionCallbackCode code, Variable* first, Variable* second);

    // The host's pending error as an exception, or "Unknown Extension Error".
    static CoreException extensionCallbackException();

    // Releases a callback result, giving back the host reference a host object carries.
    static void deleteExtensionVariable(Variable* value);
};

} // namespace karvo
