// Python objects to tagged values and back, and type objects to and from MetaType. Everything
// here runs with the interpreter lock held; the core is never called.

#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "Binding.h"

// The datetime C API pointer is private to each translation unit that includes this header;
// conversion_init sets this file's copy before the module exists, and every use below goes
// through dateTimeApi(), which imports it again should it ever be missing.
#include <datetime.h>

namespace vornsdk {

namespace {

// Returns the pointer that the PyDate and PyDateTime macros read in this file. PyDateTime_IMPORT
// assigns it, and on failure leaves it null with a Python error set, so a caller that gets null
// only has to return null.
PyDateTime_CAPI* dateTimeApi() {
    if (PyDateTimeAPI == nullptr) PyDateTime_IMPORT;
    return PyDateTimeAPI;
}

// decimal.Decimal and uuid.UUID, looked up once and kept for the life of the process.
PyObject* classOf(PyObject*& cache, char const* module, char const* name) {
    // The cache owns one reference and callers get it borrowed, so they must not release it. When
    // the import or the attribute lookup fails the cache stays null with the error set, and the
    // next call tries again.
    if (cache != nullptr) return cache;
    PyObject* imported = PyImport_ImportModule(module);
    if (imported == nullptr) return nullptr;
    cache = PyObject_GetAttrString(imported, name);
    Py_DECREF(imported);
    return cache;
}

PyObject* decimalClassCache = nullptr;
PyObject* uuidClassCache = nullptr;
PyObject* decimalClass() { return classOf(decimalClassCache, "decimal", "Decimal"); }
PyObject* uuidClass() { return classOf(uuidClassCache, "uuid", "UUID"); }

// 1 when object is an instance of the class, 0 when not, -1 with an error set.
int isInstance(PyObject* object, PyObject* cls) {
    // A null class means the lookup in classOf failed and has already set the error. Accepting it
    // here lets a caller write isInstance(object, decimalClass()) and test for failure once.
    if (cls == nullptr) return -1;
    return PyObject_IsInstance(object, cls);
}

// The ASCII text of str(object) as a new value of the given tag; what names the object in the
// error text when it is not ASCII.
Variable* asciiTextValue(PyObject* object, Variable::Type tag, char const* what) {
    // str() can run Python code and can fail, for instance on an int with more digits than the
    // interpreter agrees to print; its error is passed on unchanged.
    PyObject* text = PyObject_Str(object);
    if (text == nullptr) return nullptr;
    Variable* value = nullptr;
    if (!PyUnicode_IS_ASCII(text)) {
        PyErr_Format(PyExc_ValueError, "Unexpected unicode characters in %s", what);
    } else {
        Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        // An ASCII str stores one byte per character with a closing NUL, so its buffer serves
        // directly as C text. The buffer belongs to text, which is released below, hence the COPY
        // mode for the date and time tags.
        char const* bytes = reinterpret_cast<char const*>(PyUnicode_1BYTE_DATA(text));
        switch (tag) {
        case Variable::INTEGER_STR: value = Variable::new_integer(bytes); break;
        case Variable::GUID: value = Variable::new_guid_COPY(bytes); break;
        default: value = Variable::new_datetime_str_common(bytes, static_cast<unsigned long>(n), tag, Variable::COPY);
        }
    }
    Py_DECREF(text);
    return value;
}

// A str as WCHARS, or as UTF-16 UCHARS when it holds a character above U+FFFF; always a copy.
Variable* textValue(PyObject* object) {
    // The kind and data macros below are valid only once the str is in its ready form.
    if (PyUnicode_READY(object) < 0) return nullptr;
    Py_ssize_t n = PyUnicode_GET_LENGTH(object);
    int kind = PyUnicode_KIND(object);
    void const* data = PyUnicode_DATA(object);
    // CPython picks the kind from the widest character, so a four-byte str holds at least one
    // character above U+FFFF and needs surrogate pairs. The narrower kinds never do and go to the
    // wchar_t branch.
    if (kind == PyUnicode_4BYTE_KIND) {
        auto const* chars = static_cast<Py_UCS4 const*>(data);
        Py_ssize_t units = n;
        // Each character above U+FFFF takes two units, so this first pass sizes the array exactly:
        // three characters with one of them above U+FFFF give four units.
        for (Py_ssize_t i = 0; i < n; ++i) units += chars[i] > 0xFFFF;
        auto* out = new char16_t[static_cast<std::size_t>(units)];
        Py_ssize_t u = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 c = chars[i];
            if (c > 0xFFFF) {
                // The 20 bits left after the subtraction are split in two halves. U+1F600 becomes
                // 0xF600; its upper bits 0x3D give 0xD83D and its lower ten bits 0x200 give
                // 0xDE00.
                c -= 0x10000;
                out[u++] = static_cast<char16_t>(0xD800 + (c >> 10));
                out[u++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
            } else {
                out[u++] = static_cast<char16_t>(c);
            }
        }
        // The TRANSFER factory takes over the array made with new[], so it is not deleted here.
        // The length passed is in units, not in characters of the str.
        return Variable::new_string_TRANSFER(false, out, static_cast<unsigned long>(units));
    }
    auto* out = new wchar_t[static_cast<std::size_t>(n)];
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = static_cast<wchar_t>(PyUnicode_READ(kind, data, i));
    return Variable::new_string_TRANSFER(false, out, static_cast<unsigned long>(n));
}

// A Decimal with its significand taken exactly from as_tuple() (no rounding by the current
// context): DECIMAL when it fits 64 bits, else DECIMAL_STR of its digits.
Variable* decimalValue(PyObject* object) {
    // Decimal("-12.50") comes back as sign 1, digits (1, 2, 5, 0) and exponent -2, and ends up as
    // mantissa -1250 with exponent -2. The trailing zero survives because no arithmetic touches
    // the number.
    PyObject* parts = PyObject_CallMethod(object, "as_tuple", nullptr);
    if (parts == nullptr) return nullptr;
    // Releases the tuple on each of the many returns below, and also when the string throws for
    // lack of memory. digits and exponent are borrowed from parts and live only as long as it
    // does.
    struct Release {
        PyObject* p;
        ~Release() { Py_DECREF(p); }
    } release{parts};
    if (!PyTuple_Check(parts) || PyTuple_GET_SIZE(parts) != 3 || !PyTuple_Check(PyTuple_GET_ITEM(parts, 1))) {
        PyErr_SetString(PyExc_ValueError, "decimal.Decimal.as_tuple() gave no (sign, digits, exponent)");
        return nullptr;
    }
    int negative = PyObject_IsTrue(PyTuple_GET_ITEM(parts, 0));
    if (negative < 0) return nullptr;
    PyObject* digits = PyTuple_GET_ITEM(parts, 1);
    PyObject* exponent = PyTuple_GET_ITEM(parts, 2);
    // Special values carry a letter in place of a numeric exponent: "n" and "N" for the two NaN
    // kinds, "F" for infinity. Both NaN kinds become the same text, and a NaN payload in the
    // digits is dropped.
    if (PyUnicode_Check(exponent)) {
        if (!PyUnicode_IS_ASCII(exponent)) {
            PyErr_SetString(PyExc_ValueError, "Unexpected unicode characters in decimal.Decimal scale");
            return nullptr;
        }
        char const* code = PyUnicode_AsUTF8(exponent);
        if (std::strcmp(code, "n") == 0 || std::strcmp(code, "N") == 0)
            return Variable::new_decimal(negative ? "-NAN" : "NAN", 0);
        if (std::strcmp(code, "F") == 0) return Variable::new_decimal(negative ? "-INF" : "INF", 0);
        PyErr_SetString(PyExc_ValueError, "Unrecognized scale value");
        return nullptr;
    }
    int e = 0;
    if (!int32Of(exponent, e, "decimal.Decimal exponent beyond the range of a decimal value")) return nullptr;
    Py_ssize_t count = PyTuple_GET_SIZE(digits);
    std::string text;
    text.reserve(static_cast<std::size_t>(count) + 1);
    if (negative) text.push_back('-');
    // The number is built in two forms at once: magnitude for the 64-bit case and text for longer
    // ones. Which one counts is known only after the last digit.
    unsigned long long magnitude = 0;
    int significant = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        long d = PyLong_AsLong(PyTuple_GET_ITEM(digits, i));
        if (d == -1 && PyErr_Occurred()) return nullptr;
        if (d < 0 || d > 9) {
            PyErr_SetString(PyExc_ValueError, "decimal.Decimal.as_tuple() gave a digit outside 0 to 9");
            return nullptr;
        }
        // Leading zeros must not use up the 19-digit allowance. A plain zero leaves significant
        // and magnitude at 0 and takes the integer path below with its exponent.
        if (significant == 0 && d == 0) continue;  // leading zeros
        ++significant;
        text.push_back(static_cast<char>('0' + d));
        // Nineteen nines still fit an unsigned 64-bit number, so this cannot overflow. From the
        // twentieth digit on magnitude is incomplete, and the tests below then choose text.
        if (significant <= 19) magnitude = magnitude * 10 + static_cast<unsigned long long>(d);
    }
    // Any 18-digit number fits a signed 64-bit mantissa; with 19 digits the value decides.
    // 9223372036854775807 passes, while 9223372036854775808 does not.
    if (significant <= 18 || (significant == 19 && magnitude <= static_cast<unsigned long long>(LLONG_MAX))) {
        long long mantissa = static_cast<long long>(magnitude);
        return Variable::new_decimal(negative ? -mantissa : mantissa, e);
    }
    // The lowest 64-bit value has a magnitude one above LLONG_MAX, so it cannot be made by
    // negating a positive long long and is passed as the constant.
    if (significant == 19 && negative && magnitude == static_cast<unsigned long long>(LLONG_MAX) + 1)
        return Variable::new_decimal(LLONG_MIN, e);
    return Variable::new_decimal(text.c_str(), e);
}

// The cast is unchecked: the caller must have tested the object against VORNListType first. A null
// handle is possible and is handled by convertObject.
CoreObject* handleOfList(PyObject* object) { return reinterpret_cast<VORNListObject*>(object)->handle.load(); }
CoreObject* handleOfReference(PyObject* object) {
    return reinterpret_cast<VORNReferenceObject*>(object)->handle.load();
}

// Tests run from cheap exact type comparisons to checks that may import a module or run Python
// code. With a keep, the result may point into Python objects that keep holds, so it must not be
// used after keep is gone. Failure gives null with a Python error set.
Variable* convertObject(PyObject* object, KeepAlive* keep, bool bytearrayAsBytes) {
    if (object == nullptr) {
        PyErr_SetString(PyExc_ValueError, "PyObject* is NULL");
        return nullptr;
    }
    if (object == Py_None) return Variable::new_none();
    PyTypeObject* type = Py_TYPE(object);
    // bool, int and float are matched by exact type, so a subclass such as an IntEnum member is
    // not turned into a plain number but falls through to the host object case at the end.
    if (type == &PyBool_Type) return Variable::new_bool(object == Py_True);
    if (type == &PyLong_Type) {
        int overflow = 0;
        // Overflow is reported through the flag without raising an error, so a real -1 is told
        // apart by overflow being 0. An int such as 2**63 does not fit and travels as its decimal
        // digits instead.
        long long n = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (overflow == 0) return Variable::new_integer(n);
        return asciiTextValue(object, Variable::INTEGER_STR, "int object");
    }
    if (type == &PyFloat_Type) return Variable::new_double(PyFloat_AS_DOUBLE(object));
    if (PyBytes_Check(object)) {
        auto const* bytes = reinterpret_cast<unsigned char const*>(PyBytes_AS_STRING(object));
        auto n = static_cast<unsigned long>(PyBytes_GET_SIZE(object));
        // With no keep nothing would hold the bytes object alive, so its content is copied. With
        // one, the value can borrow: a bytes object never changes or moves its buffer while it is
        // referenced.
        if (keep == nullptr) return Variable::new_bytes_COPY(bytes, n);
        keep->hold(object);
        return Variable::new_bytes_BORROW(bytes, n);
    }
    // Copied even when keep is given, since a bytearray can be resized later and its buffer would
    // then move. Without the flag a bytearray is passed as a host object.
    if (bytearrayAsBytes && PyByteArray_Check(object))
        return Variable::new_bytes_COPY(reinterpret_cast<unsigned char const*>(PyByteArray_AS_STRING(object)),
                                        static_cast<unsigned long>(PyByteArray_GET_SIZE(object)));
    if (PyUnicode_Check(object)) return textValue(object);
    // Subclasses of Decimal count too, unlike for the numbers above. The first call imports the
    // module, and -1 from the check means an error is already set.
    int found = isInstance(object, decimalClass());
    if (found < 0) return nullptr;
    if (found) return decimalValue(object);
    PyDateTime_CAPI* api = dateTimeApi();
    if (api == nullptr) return nullptr;
    // Exact types are compared because datetime is a subclass of date: an instance check here
    // would turn a datetime into a date. Subclasses of these three end up as host objects.
    if (type == api->DateType) return asciiTextValue(object, Variable::DATE_STR, "datetime.date object");
    if (type == api->TimeType) return asciiTextValue(object, Variable::TIME_STR, "datetime.time object");
    if (type == api->DateTimeType)
        return asciiTextValue(object, Variable::DATETIME_STR, "datetime.datetime object");
    found = isInstance(object, uuidClass());
    if (found < 0) return nullptr;
    if (found) return asciiTextValue(object, Variable::GUID, "uuid.UUID object");
    if (PyObject_TypeCheck(object, &VORNListType)) {
        CoreObject* list = handleOfList(object);
        if (list == nullptr) return handleIsNull(), nullptr;
        return Variable::new_vornlist(list);
    }
    if (PyObject_TypeCheck(object, &VORNReferenceType)) {
        CoreObject* holder = handleOfReference(object);
        if (holder == nullptr) return handleIsNull(), nullptr;
        return Variable::new_vornreference(holder);
    }
    // A host object: the value holds its pointer without a reference.
    if (keep != nullptr) keep->hold(object);
    return Variable::new_extension_object(object);
}

// Turns a tuple or list into an ARRAY value; anything else goes to convertObject as a single
// value. With nested false only the outer level is taken apart, and an inner tuple or list is
// stored as a host object.
Variable* convertArray(PyObject* object, KeepAlive* keep, bool nested) {
    if (!PyTuple_Check(object) && !PyList_Check(object)) return convertObject(object, keep, false);
    // A list is read from a snapshot: converting an item may run Python code that changes it.
    PyObject* items = PyTuple_Check(object) ? Py_NewRef(object) : PyList_AsTuple(object);
    if (items == nullptr) return nullptr;
    struct Release {
        PyObject* p;
        ~Release() { Py_DECREF(p); }
    } release{items};
    // Bounds the depth, so a list that contains itself ends in a Python RecursionError rather than
    // exhausting the C stack. Leave is created only after a successful entry, which keeps the two
    // calls paired on every return.
    if (Py_EnterRecursiveCall(" while converting nested tuples and lists") != 0) return nullptr;
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    Py_ssize_t n = PyTuple_GET_SIZE(items);
    // The array is owned by a Value while it is being filled, so a failing item or an exception
    // frees it; only release() at the end hands it to the caller.
    Value array(Variable::new_array(static_cast<unsigned long>(n)));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(items, i);
        Variable* slot = nested ? convertArray(item, keep, true) : convertObject(item, keep, false);
        if (slot == nullptr) return nullptr;
        array->set_array_item(static_cast<unsigned long>(i), slot);
    }
    return array.release();
}

// ---- values to Python ----

PyObject* decimalFromText(char const* text) {
    // The Decimal constructor keeps every digit of the text, whatever precision the current
    // context has, so the way back is as exact as decimalValue.
    PyObject* cls = decimalClass();
    if (cls == nullptr) return nullptr;
    return PyObject_CallFunction(cls, "s", text);
}

PyObject* utf16ToStr(char16_t const* units, unsigned long long count) {
    // A fixed byte order of -1 means little-endian and makes the decoder keep a leading U+FEFF as
    // a character instead of consuming it as a byte order mark.
    int littleEndian = -1;
    return PyUnicode_DecodeUTF16(reinterpret_cast<char const*>(units), static_cast<Py_ssize_t>(count * 2), nullptr,
                                 &littleEndian);
}

PyObject* wideToStr(wchar_t const* chars, unsigned long long count) {
    // A wide string can hold real code points or UTF-16 units stored one per wchar_t. A value from
    // 0xD800 to 0xDFFF shows the second form: 0xD83D followed by 0xDE00 must become the one
    // character U+1F600.
    bool surrogates = false;
    for (unsigned long long i = 0; i < count && !surrogates; ++i)
        surrogates = chars[i] >= 0xD800 && chars[i] <= 0xDFFF;
    // The characters are read as four-byte units, which relies on a 32-bit wchar_t. Python then
    // stores the str in the narrowest kind that fits.
    if (!surrogates)
        return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars, static_cast<Py_ssize_t>(count));
    // Pairs of UTF-16 units in wide characters: narrowed and decoded as UTF-16.
    std::u16string units(static_cast<std::size_t>(count), u'\0');
    for (unsigned long long i = 0; i < count; ++i) units[i] = static_cast<char16_t>(chars[i]);
    return utf16ToStr(units.data(), count);
}

// A time or timestamp text cut to at most limit characters and, with a fraction after the
// seconds, padded with zeros to six fraction digits.
PyObject* isoTimeText(PyObject* cls, char const* text, unsigned long long size, unsigned long long whole,
                      unsigned long long limit) {
    // Both callers pass limits, 15 and 26, that fit this buffer, and taken never exceeds the
    // limit. A new caller must keep its limit within 32.
    char buffer[32];
    unsigned long long taken = size < limit ? size : limit;
    std::memcpy(buffer, text, static_cast<std::size_t>(taken));
    // whole is the length up to the seconds: 8 for a time, 19 for a timestamp. "12:30:45.5" is
    // padded to "12:30:45.500000" and "12:30:45.123456789" is cut to "12:30:45.123456", while
    // "12:30:45" stays as it is. Older fromisoformat versions accept only three or six fraction
    // digits.
    if (taken > whole) {
        while (taken < limit) buffer[taken++] = '0';
    }
    return PyObject_CallMethod(cls, "fromisoformat", "s#", buffer, static_cast<Py_ssize_t>(taken));
}

// Guards the narrowing to int in convertValue: without it a huge field could wrap round to a
// believable one. Whether a month or an hour is valid is left to the datetime constructors.
bool fitsInt(long long n) { return n >= INT_MIN && n <= INT_MAX; }

PyObject* recordFieldsOutOfRange() {
    PyErr_SetString(PyExc_ValueError, "date or time field out of range");
    return nullptr;
}

// Returns a new reference, or null with a Python error set. ARRAY and RAWBYTES values call back
// into this function for their contents.
PyObject* convertValue(Variable const* value) {
    if (value == nullptr) {
        PyErr_SetString(PyExc_ValueError, "karvo::Variable* is nullptr");
        return nullptr;
    }
    switch (value->type) {
    case Variable::NONE: Py_RETURN_NONE;
    case Variable::BOOL: return PyBool_FromLong(value->as_bool());
    case Variable::INTEGER: return PyLong_FromLongLong(value->as_integer());
    case Variable::INTEGER_STR: {
        // The stored text is delimited by size, whereas PyLong_FromString reads up to a NUL; the
        // copy supplies one.
        std::string digits(value->as<char const>(), static_cast<std::size_t>(value->size));
        return PyLong_FromString(digits.c_str(), nullptr, 10);
    }
    case Variable::DOUBLE: return PyFloat_FromDouble(value->as_double());
    case Variable::DECIMAL: {
        // Room enough for the longest case: 20 characters of mantissa, the E, 11 of exponent and
        // the NUL. Mantissa -1250 with extra -2 gives "-1250E-2", which Decimal reads as -12.50.
        char text[48];
        std::snprintf(text, sizeof text, "%lldE%d", value->as_integer(), value->extra);
        return decimalFromText(text);
    }
    case Variable::DECIMAL_STR: {
        std::string text(value->as<char const>(), static_cast<std::size_t>(value->size));
        // A zero exponent is left off, which also keeps the special texts readable: Decimal
        // accepts "NAN" but not "NANE0".
        if (value->extra != 0) text += "E" + std::to_string(value->extra);
        return decimalFromText(text.c_str());
    }
    case Variable::BYTES:
        if (value->size > static_cast<unsigned long long>(PY_SSIZE_T_MAX)) {
            PyErr_SetString(PyExc_OverflowError, "BYTES object is longer than PY_SSIZE_T_MAX");
            return nullptr;
        }
        return PyBytes_FromStringAndSize(value->as<char const>(), static_cast<Py_ssize_t>(value->size));
    case Variable::CCHARS:
        // A null error mode means strict decoding, so malformed UTF-8 raises UnicodeDecodeError.
        return PyUnicode_DecodeUTF8(value->as<char const>(), static_cast<Py_ssize_t>(value->size), nullptr);
    case Variable::WCHARS: return wideToStr(value->as<wchar_t const>(), value->size);
    case Variable::UCHARS: return utf16ToStr(value->as<char16_t const>(), value->size);
    case Variable::EXTENSION_OBJECT:
        if (value->value.pointer == nullptr) {
            PyErr_SetString(PyExc_ValueError, "Extension object is NULL");
            return nullptr;
        }
        // The value holds its pointer without a reference, so the caller gets a fresh one. The
        // object must still be alive at this point.
        return Py_NewRef(value->as<PyObject>());
    // Only the address is given out, as an int; it carries no ownership of the core object.
    case Variable::CORE_OBJECT: return PyLong_FromVoidPtr(value->value.pointer);
    case Variable::ARRAY: {
        if (Py_EnterRecursiveCall(" while converting nested arrays") != 0) return nullptr;
        struct Leave {
            ~Leave() { Py_LeaveRecursiveCall(); }
        } leave;
        PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(value->size));
        if (tuple == nullptr) return nullptr;
        for (unsigned long long i = 0; i < value->size; ++i) {
            PyObject* item = convertValue(value->items()[i]);
            if (item == nullptr) {
                // Slots not yet filled are null and are skipped when the tuple is released, so a
                // failure halfway frees just the items already stored.
                Py_DECREF(tuple);
                return nullptr;
            }
            // The tuple takes over the reference to item, so there is no release after it.
            PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), item);
        }
        return tuple;
    }
    case Variable::VORNLIST: return coreobjectmap_get_python_vornlist(value->core_object());
    case Variable::DATE_STR: {
        PyDateTime_CAPI* api = dateTimeApi();
        if (api == nullptr) return nullptr;
        return PyObject_CallMethod(reinterpret_cast<PyObject*>(api->DateType), "fromisoformat", "s#",
                                   value->as<char const>(), static_cast<Py_ssize_t>(value->size));
    }
    case Variable::TIME_STR: {
        PyDateTime_CAPI* api = dateTimeApi();
        if (api == nullptr) return nullptr;
        return isoTimeText(reinterpret_cast<PyObject*>(api->TimeType), value->as<char const>(), value->size, 8, 15);
    }
    case Variable::DATETIME_STR: {
        PyDateTime_CAPI* api = dateTimeApi();
        if (api == nullptr) return nullptr;
        return isoTimeText(reinterpret_cast<PyObject*>(api->DateTimeType), value->as<char const>(), value->size, 19,
                           26);
    }
    case Variable::DATE_OBJ:
    case Variable::TIME_OBJ:
    case Variable::DATETIME_OBJ: {
        // The PyDate, PyTime and PyDateTime macros below read the API pointer without checking it,
        // so it must be confirmed here first.
        PyDateTime_CAPI* api = dateTimeApi();
        if (api == nullptr) return nullptr;
        karvo::DateTimeRecord const* r = value->record();
        if (r == nullptr) return recordFieldsOutOfRange();
        // Python keeps microseconds only, so the rest is cut off, not rounded: 1999 nanoseconds
        // become 1.
        long long micro = r->nanosecond / 1000;
        for (long long field : {r->year, r->month, r->day, r->hour, r->minute, r->second, micro})
            if (!fitsInt(field)) return recordFieldsOutOfRange();
        auto i = [](long long n) { return static_cast<int>(n); };
        if (value->type == Variable::DATE_OBJ) return PyDate_FromDate(i(r->year), i(r->month), i(r->day));
        if (value->type == Variable::TIME_OBJ)
            return PyTime_FromTime(i(r->hour), i(r->minute), i(r->second), i(micro));
        return PyDateTime_FromDateAndTime(i(r->year), i(r->month), i(r->day), i(r->hour), i(r->minute),
                                          i(r->second), i(micro));
    }
    case Variable::RAWBYTES: {
        // Raw bytes are first turned into a string value, which the recursive call converts; text
        // frees that temporary on return. A null result leaves the switch and ends in the error at
        // the bottom.
        Value text(value->convert_to_string_variable());
        if (text == nullptr) break;
        return convertValue(text.get());
    }
    case Variable::GUID: {
        PyObject* cls = uuidClass();
        if (cls == nullptr) return nullptr;
        return PyObject_CallFunction(cls, "s#", value->as<char const>(), static_cast<Py_ssize_t>(value->size));
    }
    default: break;
    }
    PyErr_SetString(PyExc_RuntimeError, "Invalid Variable type");
    return nullptr;
}

// The core's values and factories throw only when memory runs out; nothing may cross into the
// interpreter as a C++ exception.
template <class Call>
auto guarded(Call&& call) -> decltype(call()) {
    // The call must return a pointer, since null is what reports failure. Locals that own
    // something, such as Release, Leave and Value, are unwound before a handler sets the error.
    try {
        return call();
    } catch (std::bad_alloc const&) {
        // std::bad_alloc derives from std::exception, so its handler has to come first for Python
        // to see a MemoryError.
        PyErr_NoMemory();
    } catch (std::exception const& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception in value conversion");
    }
    return nullptr;
}

} // namespace

KeepAlive::~KeepAlive() {
    // count_ covers both stores: the first inlineSlots references sit in slots_, the rest in
    // more_. Releasing one may run Python finalizers, so the interpreter lock must be held here as
    // well.
    int inlined = count_ < inlineSlots ? count_ : inlineSlots;
    for (int i = 0; i < inlined; ++i) Py_DECREF(slots_[i]);
    for (int i = inlineSlots; i < count_; ++i) Py_DECREF(more_[i - inlineSlots]);
}

void KeepAlive::hold(PyObject* object) {
    if (count_ < inlineSlots) {
        // Each call takes its own reference, so an object held twice fills two slots and is
        // released twice.
        slots_[count_++] = Py_NewRef(object);
        return;
    }
    int spilled = count_ - inlineSlots;
    // The spill array starts at 16 and doubles: with 16 spilled it grows to 32. The new array is
    // allocated before any member changes, so if that throws, the references held so far are still
    // recorded and released by the destructor.
    if (spilled == capacity_) {
        int grown = capacity_ == 0 ? 16 : capacity_ * 2;
        std::unique_ptr<PyObject*[]> bigger(new PyObject*[static_cast<std::size_t>(grown)]);
        for (int i = 0; i < spilled; ++i) bigger[i] = more_[i];
        more_ = std::move(bigger);
        capacity_ = grown;
    }
    more_[spilled] = Py_NewRef(object);
    ++count_;
}

// Entry point for single values. A C++ exception raised inside comes out as null with a Python
// error, exactly like an ordinary conversion failure.
Variable* pyobject_to_variable(PyObject* object, KeepAlive* keep, bool bytearrayAsBytes) {
    return guarded([&] { return convertObject(object, keep, bytearrayAsBytes); });
}

Variable* pyobject_tuplelist_to_variable_array(PyObject* object, KeepAlive* keep, bool nested) {
    return guarded([&] { return convertArray(object, keep, nested); });
}

PyObject* variable_to_pyobject(Variable const* value) {
    return guarded([&] { return convertValue(value); });
}

MetaType pyobject_to_meta(PyObject* object) {
    // This mapping never raises: null, an instance instead of a type, and an unlisted type all
    // give VARIANT.
    if (object == nullptr || !PyType_Check(object)) return karvo::MetaType_VARIANT;
    auto* type = reinterpret_cast<PyTypeObject*>(object);
    // Only the exact types match; a subclass of int, for example, is reported as VARIANT.
    if (type == &PyBool_Type) return karvo::MetaType_BOOL;
    if (type == &PyBytes_Type) return karvo::MetaType_BYTES;
    if (type == &PyFloat_Type) return karvo::MetaType_DOUBLE;
    if (type == &PyLong_Type) return karvo::MetaType_INTEGER;
    if (type == &PyUnicode_Type) return karvo::MetaType_STRING;
    // Comparing the type's name avoids importing decimal, which could fail in a function that has
    // no way to report an error.
    if (std::strcmp(type->tp_name, "decimal.Decimal") == 0) return karvo::MetaType_DECIMAL;
    if (std::strcmp(type->tp_name, "VORNList") == 0) return karvo::MetaType_VORNLIST;
    return karvo::MetaType_VARIANT;
}

// Returns a new reference in each case, None included, so the caller always has one to release.
// Null appears only when an import or attribute lookup fails, with its error set. None for an
// unlisted metatype does not map back: pyobject_to_meta reads it as VARIANT.
PyObject* meta_to_pyobject(int metatype) {
    auto attributeOf = [](char const* module, char const* name) -> PyObject* {
        PyObject* imported = PyImport_ImportModule(module);
        if (imported == nullptr) return nullptr;
        PyObject* found = PyObject_GetAttrString(imported, name);
        Py_DECREF(imported);
        return found;
    };
    switch (metatype) {
    case karvo::MetaType_BOOL: return Py_NewRef(reinterpret_cast<PyObject*>(&PyBool_Type));
    case karvo::MetaType_BYTES: return Py_NewRef(reinterpret_cast<PyObject*>(&PyBytes_Type));
    case karvo::MetaType_INTEGER: return Py_NewRef(reinterpret_cast<PyObject*>(&PyLong_Type));
    case karvo::MetaType_DOUBLE: return Py_NewRef(reinterpret_cast<PyObject*>(&PyFloat_Type));
    case karvo::MetaType_DECIMAL: return attributeOf("decimal", "Decimal");
    case karvo::MetaType_STRING: return Py_NewRef(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    case karvo::MetaType_VORNLIST: return attributeOf("vorn", "VORNList");
    default: Py_RETURN_NONE;
    }
}

// On false the import error is still set, so the caller can let it propagate.
bool conversion_init() { return dateTimeApi() != nullptr; }

} // namespace vornsdk
