#pragma once

#include "CoreObject.h"
#include "CoreTypes.h"
#include "Export.h"

namespace karvo {

class Variable;

// A by-reference argument: holds a private copy of a value that a non-global native call
// sends and then replaces with what the server returned for it. It travels inside argument
// values as a VORNREFERENCE value. No lock: it belongs to one host wrapper.
class KARVO_EXPORT VORNReference : public CoreObject {
public:
    // Keeps a copy of value (a NONE value for null) and type as given, 0 included.
    VORNReference(Variable* value, MetaType type);
    ~VORNReference() override;

    // The held value as type asks (0: the declared type, or VARIANT when that is 0 too).
    // Bool to list are new converted values; every other type a new value that borrows the
    // held value's data, valid until the value is replaced or the holder destroyed.
    Variable* getValue(MetaType type);
    // Keeps a copy of value; returns a new NONE value.
    Variable* setValue(Variable* value);
    // A new integer value of the declared type.
    Variable* getType();
    // Returns a new NONE value.
    Variable* setType(MetaType type);

    // What a native call writes back: takes over replacement (a NONE value for null).
    void replaceValue(Variable* replacement);

    Variable const* heldValue() const { return value; }
    MetaType declaredType() const { return type; }

private:
    Variable* value;
    MetaType type;
};

} // namespace karvo
