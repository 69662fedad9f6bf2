/*
 * Keeps one Variable behind a reference and hands it out converted to the requested type. A
 * missing value is stored as a none value by the constructor and both setters, so getValue can use
 * the held pointer without a null check.
 */
#include "VORNReference.h"

#include "CoreException.h"
#include "Variable.h"

namespace karvo {

VORNReference::VORNReference(Variable* value, MetaType type)
    : value(value != nullptr ? value->make_clone_COPY() : Variable::new_none()), type(type) {}

VORNReference::~VORNReference() { delete value; }

Variable* VORNReference::getValue(MetaType requested) {
    // The request wins over the stored type, and MetaType_VARIANT ends in the default case. The
    // BORROW clone made there can share the held value's buffer, so use it before the next
    // setValue or replaceValue.
    MetaType as = requested != MetaType_NONE ? requested : (type != MetaType_NONE ? type : MetaType_VARIANT);
    Variable* result = nullptr;
    switch (as) {
    case MetaType_BOOL: result = value->convert_to_bool_variable(); break;
    case MetaType_BYTES: result = value->convert_to_bytes_variable(); break;
    case MetaType_INTEGER: result = value->convert_to_integer_variable(); break;
    case MetaType_DOUBLE: result = value->convert_to_double_variable(); break;
    case MetaType_DECIMAL: result = value->convert_to_decimal_variable(); break;
    case MetaType_STRING: result = value->convert_to_string_variable(); break;
    case MetaType_VORNLIST: result = value->convert_to_vornlist_variable(); break;
    default: return value->make_clone_BORROW();
    }
    // A value without such a conversion (a host object asked as a number, say) is an error
    // of its own: a bare null would read as a failure without a reason.
    if (result == nullptr)
        throw CoreException(ERROR_ARG_BAD, L"The held value cannot be converted to MetaType " +
                                               std::to_wstring(static_cast<int>(as)));
    return result;
}

Variable* VORNReference::setValue(Variable* replacement) {
    // Cloning comes before the delete, so a replacement that is the held value itself can still be
    // read.
    Variable* copy = replacement != nullptr ? replacement->make_clone_COPY() : Variable::new_none();
    delete value;
    value = copy;
    return Variable::new_none();
}

Variable* VORNReference::getType() { return Variable::new_integer(type); }

// Affects later getValue calls without a request; the held value is not converted.
Variable* VORNReference::setType(MetaType newType) {
    type = newType;
    return Variable::new_none();
}

// Takes over the replacement without cloning, so it must not be the value already held, which is
// deleted first.
void VORNReference::replaceValue(Variable* replacement) {
    if (replacement == nullptr) replacement = Variable::new_none();
    delete value;
    value = replacement;
}

} // namespace karvo
