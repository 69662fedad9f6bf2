#include "karvocore.h"

#include "CoreObject.h"

extern "C" {

void karvocore_incrementReferenceCount(karvo::CoreObject* object) { object->increment_reference_count(); }

int karvocore_decrementReferenceCount(karvo::CoreObject* object) { return object->decrement_reference_count(); }

}
