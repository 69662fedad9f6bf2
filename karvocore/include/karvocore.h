#pragma once

// The flat interface of libkarvocore: plain exported functions that take operation
// codes and tagged values. Later layers add their entry points here.

#include "Export.h"

namespace karvo {
class CoreObject;
class Variable;
}

extern "C" {

// Reference counts of core objects handed out by the core.
KARVO_EXPORT void karvocore_incrementReferenceCount(karvo::CoreObject* object);
KARVO_EXPORT int karvocore_decrementReferenceCount(karvo::CoreObject* object);

}
