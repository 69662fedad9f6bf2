/*
 * Keeps two plain static flags, written and read without a lock, so set them before other threads
 * read them.
 */
#pragma once

#include "Export.h"

namespace karvo {

// Process-wide switches, set once at start-up.
class KARVO_EXPORT CoreOption {
public:
    static void set_CHAR16_OUT(bool on) { bool_CHAR16_OUT = on; }
    static bool get_CHAR16_OUT() { return bool_CHAR16_OUT; }
    static void set_BORROW_BUFFER_ELEMENTS(bool on) { bool_BORROW_BUFFER_ELEMENTS = on; }
    static bool get_BORROW_BUFFER_ELEMENTS() { return bool_BORROW_BUFFER_ELEMENTS; }

    static bool bool_CHAR16_OUT;
    // When true, DBList's 8-bit text reads lend unterminated bytes, so callers must use the
    // returned length.
    static bool bool_BORROW_BUFFER_ELEMENTS;
};

} // namespace karvo
