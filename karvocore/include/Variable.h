#pragma once

#include <cstddef>
#include <string>

#include "CoreTypes.h"
#include "DateTimeRecord.h"
#include "Export.h"

namespace karvo {

class CoreObject;

// The tagged value that crosses every interface of the core: a type tag, an element
// count, an ownership flag, an extra integer and one 8-byte word.
class KARVO_EXPORT Variable {
public:
    enum Type : unsigned int {
        NONE = 0,
        BOOL = 1,
        INTEGER = 2,
        INTEGER_STR = 3,
        DOUBLE = 4,
        DECIMAL = 5,
        DECIMAL_STR = 6,
        BYTES = 7,
        CCHARS = 8,
        CCHARS_OREF = 9,
        WCHARS = 10,
        WCHARS_OREF = 11,
        UCHARS = 12,
        UCHARS_OREF = 13,
        EXTENSION_OBJECT = 14,
        CORE_OBJECT = 15,
        ARRAY = 16,
        VORNLIST = 17,
        VORNREFERENCE = 18,
        DATE_STR = 19,
        TIME_STR = 20,
        DATETIME_STR = 21,
        DATE_OBJ = 22,
        TIME_OBJ = 23,
        DATETIME_OBJ = 24,
        RAWBYTES = 25,
        METATYPE = 26,
        GUID = 27,
    };

    enum Mode : int {
        COPY = 0,
        BORROW = 1,
        TRANSFER = 2,
    };

    union Word {
        long long integer;  // bools are stored here as 0 or 1
        double real;
        void* pointer;
    };

    unsigned int type;
    unsigned long long size;
    bool owned;
    int extra;
    Word value;

    explicit Variable(Type t);
    ~Variable();
    Variable(Variable const&) = delete;
    Variable& operator=(Variable const&) = delete;

    // Values are made and destroyed per decoded item: their records come from a free list
    // of the calling thread (each record is an allocation of the global operator new of its
    // own, so a record freed on another thread, or with plain delete, is still sound). Sanitized
    // builds take every record from the global operator new, so that use after free is caught.
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size) noexcept;

    // Typed views of the value word.
    bool as_bool() const { return value.integer != 0; }
    long long as_integer() const { return value.integer; }
    double as_double() const { return value.real; }
    template <class T>
    T* as() const { return static_cast<T*>(value.pointer); }
    Variable** items() const { return static_cast<Variable**>(value.pointer); }
    DateTimeRecord* record() const { return static_cast<DateTimeRecord*>(value.pointer); }
    CoreObject* core_object() const { return static_cast<CoreObject*>(value.pointer); }

    // Scalars.
    static Variable* new_none();
    static Variable* new_bool(bool b);
    static Variable* new_integer(int n);
    static Variable* new_integer(long n);
    static Variable* new_integer(long long n);
    static Variable* new_integer(unsigned long n);
    static Variable* new_integer(MetaType m);
    static Variable* new_integer(VORNLocale l);
    static Variable* new_integer(CollectionType c);
    static Variable* new_integer(char const* digits);
    static Variable* new_double(double d);
    static Variable* new_decimal(int mantissa, int exponent);
    static Variable* new_decimal(long mantissa, int exponent);
    static Variable* new_decimal(long long mantissa, int exponent);
    static Variable* new_decimal(char const* digits, int exponent);
    static Variable* new_extension_object(void* object);
    static Variable* new_metatype(MetaType m);
    static Variable* new_metatype(MetaType m, Variable* inner);

    // Byte strings and raw server text.
    static Variable* new_bytes_COPY(unsigned char const* p, unsigned long n);
    static Variable* new_bytes(unsigned char const* p, unsigned long n, Mode m);
    static Variable* new_bytes_BORROW(unsigned char const* p, unsigned long n);
    static Variable* new_bytes_TRANSFER(unsigned char const* p, unsigned long n);
    static Variable* new_rawbytes_BORROW(unsigned char const* p, unsigned long n, VORNLocale l);
    static Variable* new_rawbytes_TRANSFER(unsigned char const* p, unsigned long n, VORNLocale l);

    // 8-bit text.
    static Variable* new_string(char const* s);
    static Variable* new_string(char const* p, unsigned long n);
    static Variable* new_string(std::string const& s);
    static Variable* new_string(char const* p, unsigned long n, Mode m);
    static Variable* new_string_BORROW(char const* p, unsigned long n);
    static Variable* new_string_TRANSFER(char const* p, unsigned long n);
    static Variable* new_string(bool oref, char const* p, unsigned long n, Mode m);

    // Wide (4-byte) text.
    static Variable* new_string(wchar_t const* s);
    static Variable* new_string(wchar_t const* p, unsigned long n);
    static Variable* new_string(std::wstring const& s);
    static Variable* new_string_BORROW(wchar_t const* p, unsigned long n);
    static Variable* new_string_TRANSFER(wchar_t const* p, unsigned long n);
    static Variable* new_string(bool oref, wchar_t const* p, unsigned long n, Mode m);
    static Variable* new_string_TRANSFER(bool oref, wchar_t const* p, unsigned long n);

    // 16-bit (UTF-16) text.
    static Variable* new_string(char16_t const* s);
    static Variable* new_string(char16_t const* p, unsigned long n);
    static Variable* new_string(std::u16string const& s);
    static Variable* new_string_BORROW(char16_t const* p, unsigned long n);
    static Variable* new_string_TRANSFER(char16_t const* p, unsigned long n);
    static Variable* new_string(bool oref, char16_t const* p, unsigned long n, Mode m);
    static Variable* new_string_TRANSFER(bool oref, char16_t const* p, unsigned long n);

    // Date, time and timestamp texts, and GUID text (NUL-terminated arguments).
    static Variable* new_date_str_COPY(char const* s);
    static Variable* new_date_str_BORROW(char const* s);
    static Variable* new_date_str_TRANSFER(char const* s);
    static Variable* new_date_str(char const* s, Mode m);
    static Variable* new_time_str_COPY(char const* s);
    static Variable* new_time_str_BORROW(char const* s);
    static Variable* new_time_str_TRANSFER(char const* s);
    static Variable* new_time_str(char const* s, Mode m);
    static Variable* new_datetime_str_COPY(char const* s);
    static Variable* new_datetime_str_BORROW(char const* s);
    static Variable* new_datetime_str_TRANSFER(char const* s);
    static Variable* new_datetime_str(char const* s, Mode m);
    static Variable* new_datetime_str_common(char const* p, unsigned long n, Type t, Mode m);
    static Variable* new_guid_COPY(char const* s);
    static Variable* new_guid_BORROW(char const* s);
    static Variable* new_guid_TRANSFER(char const* s);
    static Variable* new_guid(char const* s, Mode m);

    // Arrays own their items.
    static Variable* new_array(unsigned long n);
    static Variable* new_array(unsigned long n, Variable* first, ...);
    Variable* set_array_item(unsigned long i, Variable* item);

    // Core objects: COPY adds a reference, BORROW and TRANSFER take the caller's.
    static Variable* new_core_object(CoreObject* o);
    static Variable* new_core_object_TRANSFER(CoreObject* o);
    static Variable* new_core_object(CoreObject* o, Mode m);
    static Variable* new_vornlist(CoreObject* o);
    static Variable* new_vornlist_TRANSFER(CoreObject* o);
    static Variable* new_vornlist(CoreObject* o, Mode m);
    static Variable* new_vornreference(CoreObject* o);
    static Variable* new_vornreference_TRANSFER(CoreObject* o);
    static Variable* new_vornreference(CoreObject* o, Mode m);

    // Date and time records.
    static Variable* new_date_obj(long long day);
    static Variable* new_time_obj(long long seconds);
    static Variable* new_time_obj(long long amount, long long exponent);
    static Variable* new_time_obj(double seconds);
    static Variable* new_datetime_obj(long long posix);

    Variable* make_clone_COPY() const;
    Variable* make_clone_BORROW() const;
    void persist();
    bool equals(Variable const* other) const;
    bool equals(char const* text) const;
    bool is_datatype() const;
    void change_type_from_cchars_to_bytes();

    std::wstring toString() const;

    // ---- conversions ----
    // Each returns a new value owned by the caller, or null when the tag has no such
    // conversion; the source is never changed. Parse and decoding errors are thrown.
    Variable* convert_to_bool_variable() const;
    Variable* convert_to_integer_variable() const;
    // 0 without a conversion; 1015 for an integer beyond 64 bits.
    long long convert_to_int64();
    Variable* convert_to_double_variable() const;
    // 0.0 without a conversion.
    double convert_to_double();
    Variable* convert_to_decimal_variable() const;
    Variable* convert_to_bytes_variable() const;
    // 8-bit text, or decoded text (UCHARS with CHAR16_OUT, else WCHARS).
    Variable* convert_to_string_variable() const;
    Variable* convert_to_wstring_variable() const;
    Variable* convert_to_vornlist_variable() const;
    // A decimal equal to this number rounded to mantissa * 10^exponent.
    Variable* rescale_decimal(long long exponent) const;
    // The wide text and a terminating 0 into buffer; its length, or -1 (nothing written) when
    // it does not fit capacity characters or the tag has no text.
    int output_to_wstring(wchar_t* buffer, unsigned long capacity) const;
    // The same as a value borrowing buffer; null for -1.
    Variable* output_to_wstring_as_variable(wchar_t* buffer, unsigned long capacity) const;

    // Tags whose payload is an array of elements (text, bytes, digit text).
    static bool is_buffer_type(unsigned int t);
    // Element width in bytes of a buffer tag.
    static unsigned int element_width(unsigned int t);
};

// A new owned wide text of n characters, each byte widened to the character of its value;
// text is freed (delete[]) afterwards when freeSource is set.
KARVO_EXPORT Variable* widen_to_wstring(char const* text, unsigned long n, bool freeSource);

} // namespace karvo
