/*
 * Defines two process-wide switches, both false until something sets them.
 */
#include "CoreOption.h"

namespace karvo {

bool CoreOption::bool_CHAR16_OUT = false;
bool CoreOption::bool_BORROW_BUFFER_ELEMENTS = false;

} // namespace karvo
