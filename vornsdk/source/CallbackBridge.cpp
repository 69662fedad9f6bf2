// The host callback handed to the core. Until the bridge to Python is built, every request
// of the core is refused with a clear error text, without touching the interpreter (the
// core may call on threads that hold no interpreter state).

#include <string>

#include "Binding.h"

namespace vornsdk {

namespace {
thread_local constinit int refusedCode = -1;
}

Variable* extensionCallback(karvo::ExtensionCallbackCode code, Variable*, Variable*) {
    if (code == karvo::CALLBACK_GET_ERROR_TEXT) {
        if (refusedCode < 0) return nullptr;
        std::wstring text = L"NotImplementedError: the Python callback bridge is not built yet (callback code " +
                            std::to_wstring(refusedCode) + L")";
        refusedCode = -1;
        return Variable::new_string(text);
    }
    if (code == karvo::CALLBACK_CLEAR_ERROR) {
        refusedCode = -1;
        return Variable::new_none();
    }
    refusedCode = code;
    return nullptr;
}

} // namespace vornsdk
