#include <memory>

#include "Gateway.h"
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

} // namespace karvo
