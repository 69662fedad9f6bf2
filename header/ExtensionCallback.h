#pragma once

namespace karvo {

class Variable;

// Requests from the core to the host program (the Python side).
enum ExtensionCallbackCode : int {
    CALLBACK_INIT_THREAD = 0,
    CALLBACK_END_THREAD = 1,
    CALLBACK_INIT_THREAD_DATA = 2,
    CALLBACK_REGISTER_OUTPUT_REDIRECT = 3,
    CALLBACK_UNREGISTER_OUTPUT_REDIRECT = 4,
    CALLBACK_LOAD_MODULE = 5,
    CALLBACK_CONSTRUCTOR_META = 6,
    CALLBACK_METHOD_META = 7,
    CALLBACK_PROPERTY_META = 8,
    CALLBACK_CONSTRUCT = 9,
    CALLBACK_INVOKE_METHOD = 10,
    CALLBACK_GET_ATTRIBUTE = 11,
    CALLBACK_SET_ATTRIBUTE = 12,
    CALLBACK_COLLECTION_TYPE = 13,
    CALLBACK_COLLECTION_LENGTH = 14,
    CALLBACK_COLLECTION_GET_ITEM = 15,
    CALLBACK_COLLECTION_SET_ITEM = 16,
    CALLBACK_BYTES_SLICE = 17,
    CALLBACK_BYTEARRAY_WRITE = 18,
    CALLBACK_INCREF = 19,
    CALLBACK_DECREF = 20,
    CALLBACK_REGISTER_OBJECT = 21,
    CALLBACK_UNREGISTER_OBJECT = 22,
    CALLBACK_NEW_SERVER_PROXY = 23,
    CALLBACK_THREAD_EXIT_HANDLERS = 24,
    CALLBACK_PROCESS_EXIT_HANDLERS = 25,
    CALLBACK_GET_ERROR_TEXT = 26,
    CALLBACK_CLEAR_ERROR = 27,
};

// The host callback: arguments stay the caller's; a non-null result is a new value the
// core owns; null means the host failed and holds an error text.
using ExtensionCallbackFunction = Variable* (*)(ExtensionCallbackCode code, Variable* first, Variable* second);

} // namespace karvo
