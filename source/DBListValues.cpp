#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "CoreException.h"
#include "CoreOption.h"
#include "DBList.h"
#include "ListFormat.h"
#include "TypeConversions.h"
#include "VORNList.h"
#include "Variable.h"

// Tagged values to and from list items.

namespace karvo {

namespace {

struct ItemView {
    const uint8_t* data;
    size_t length;
    ListType type;
    bool isNull;
};

// The current item's data, checked against the cursor so that no reader leaves the list.
ItemView view(const ListItem* item) {
    if (item->dataLength < 0)
        throwListFormat("Item at offset " + std::to_string(item->dataStart) + " has no type byte");
    long long start = item->dataStart;
    long long end = start + item->dataLength;
    // The end-of-list item sits at the end with no data; any other item lies inside.
    if (start < 0 || (item->dataLength > 0 && end > static_cast<long long>(item->size)))
        throwListFormat(itemPastEnd(start, item->size));
    return {item->buffer + start, static_cast<size_t>(item->dataLength), static_cast<ListType>(item->type),
            item->isNull};
}

[[noreturn]] void unsupportedType(ListType type) {
    throw CoreException(ERROR_LIST_FORMAT, "type detected : " + std::to_string(static_cast<int>(type)));
}

bool isText8(ListType t) { return t == ITEM_ASCII || t == ITEM_OREF_ASCII; }
bool isText16(ListType t) { return t == ITEM_UNICODE || t == ITEM_OREF_UNICODE; }
bool isInteger(ListType t) { return t == ITEM_POSINT || t == ITEM_NEGINT; }
bool isDecimal(ListType t) { return t == ITEM_POSDECIMAL || t == ITEM_NEGDECIMAL; }
bool isDouble(ListType t) { return t == ITEM_DOUBLE || t == ITEM_COMPACT_DOUBLE; }
bool isNumber(ListType t) { return isInteger(t) || isDecimal(t) || isDouble(t); }

bool allAscii(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
    return true;
}

Variable::Mode modeOf(bool owned) { return owned ? Variable::TRANSFER : Variable::BORROW; }

template <class R, class T>
void assign(R& out, T* p, bool owned) {
    out.reset(p);
    out.get_deleter().owned = owned;
}

// The 8-bit text of a number item, as TypeConversions writes it.
size_t numberText(const ItemView& v, const char** out) {
    if (isInteger(v.type)) {
        long long value;
        DBList::read(value, v.data, v.length, v.type);
        return TypeConversions::toString(value, out);
    }
    if (isDecimal(v.type)) {
        long long mantissa;
        int exponent;
        DBList::read(mantissa, exponent, v.data, v.length, v.type);
        return TypeConversions::toString(mantissa, exponent, out);
    }
    double value;
    DBList::read(value, v.data, v.length, v.type);
    return TypeConversions::toString(value, out);
}

template <class Unit>
Unit* widened(const char* text, size_t n) {
    Unit* out = new Unit[n + 1];
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<Unit>(static_cast<unsigned char>(text[i]));
    out[n] = 0;
    return out;
}

// Wide text of a UTF-16 item, one element per unit.
std::unique_ptr<const wchar_t[]> wideOf(const ItemView& v, size_t& n) {
    const wchar_t* text = nullptr;
    DBList::read(&text, n, v.data, v.length, v.type);
    return std::unique_ptr<const wchar_t[]>(text);
}

std::wstring wideDecimal(long long mantissa, int exponent) {
    bool negative = mantissa < 0;
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(mantissa)
                                            : static_cast<unsigned long long>(mantissa);
    std::string digits = std::to_string(magnitude);
    std::string text;
    if (exponent > 0) {
        text = digits + std::string(static_cast<size_t>(exponent), '0');
    } else {
        size_t k = static_cast<size_t>(-static_cast<long long>(exponent));
        if (digits.size() < k) digits.insert(0, k - digits.size(), '0');
        text = digits.substr(0, digits.size() - k) + "." + digits.substr(digits.size() - k);
    }
    if (negative) text.insert(text.begin(), '-');
    return std::wstring(text.begin(), text.end());
}

std::wstring wideDouble(double value) {
    char text[400];
    auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
    return std::wstring(text, r.ptr);
}

template <class Str>
void numberInto(Str& out, const ItemView& v) {
    const char* text = nullptr;
    size_t n = numberText(v, &text);
    std::unique_ptr<const char[]> hold(text);
    out.resize(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<typename Str::value_type>(static_cast<unsigned char>(text[i]));
}

Variable* decodedText(bool oref, const char* bytes, size_t n, VORNLocale locale) {
    if (CoreOption::get_CHAR16_OUT()) return Variable::new_string_TRANSFER(oref, decode8BitUnits(bytes, n, locale), n);
    return Variable::new_string_TRANSFER(oref, decode8BitWide(bytes, n, locale), n);
}

Variable* utf16Text(bool oref, const ItemView& v) {
    size_t n = 0;
    if (CoreOption::get_CHAR16_OUT()) {
        const char16_t* units = decodeUtf16Units(v.data, v.length, n);
        return Variable::new_string_TRANSFER(oref, units, n);
    }
    const wchar_t* text = decodeUtf16Wide(v.data, v.length, n);
    return Variable::new_string_TRANSFER(oref, text, n);
}

Variable::Type dateTag(MetaType type) {
    switch (type) {
    case MetaType_DATE: return Variable::DATE_STR;
    case MetaType_TIME: return Variable::TIME_STR;
    default: return Variable::DATETIME_STR;
    }
}

// Payload size of a buffer value; a null payload counts as empty.
size_t payloadSize(const Variable* v) { return v->value.pointer != nullptr ? v->size : 0; }

} // namespace

// ---- decoding into a new value ----

Variable* DBList::get(ListItem* item, VORNLocale locale, bool raw) {
    if (item->dataLength < 0) return nullptr;
    ItemView v = view(item);
    if (raw) return Variable::new_bytes_COPY(v.data, v.length);
    if (v.isNull) return Variable::new_none();
    if (isText8(v.type)) {
        CharResult text(nullptr);
        size_t n = 0;
        read(text, n, v.data, v.length, v.type);
        bool oref = v.type == ITEM_OREF_ASCII;
        if (allAscii(text.get(), n)) {
            bool owned = text.get_deleter().owned;
            return Variable::new_string(oref, text.release(), n, modeOf(owned));
        }
        return decodedText(oref, text.get(), n, locale);
    }
    if (isText16(v.type)) {
        bool oref = v.type == ITEM_OREF_UNICODE;
        if (v.length == 1 && v.data[0] == 0) {
            static const char16_t emptyUnits[1] = {0};
            if (CoreOption::get_CHAR16_OUT()) return Variable::new_string(oref, emptyUnits, 0, Variable::BORROW);
            return Variable::new_string(oref, emptyWString.c_str(), 0, Variable::BORROW);
        }
        return utf16Text(oref, v);
    }
    if (isInteger(v.type)) {
        long long value;
        read(value, v.data, v.length, v.type);
        return Variable::new_integer(value);
    }
    if (isDecimal(v.type)) {
        long long mantissa;
        int exponent;
        read(mantissa, exponent, v.data, v.length, v.type);
        return Variable::new_decimal(mantissa, exponent);
    }
    if (isDouble(v.type)) {
        double value;
        read(value, v.data, v.length, v.type);
        return Variable::new_double(value);
    }
    unsupportedType(v.type);
}

Variable* DBList::get(MetaType type, ListItem* item, VORNLocale locale, bool raw) {
    if (item->dataLength < 0) return nullptr;
    if (item->type == ITEM_UNDEFINED) return Variable::new_none();
    if (type == MetaType_NONE) return Variable::new_none();
    if (type == MetaType_TUPLE || type < MetaType_NONE || type > MetaType_TIME)
        return item->isNull ? Variable::new_none() : nullptr;
    bool notNullForm = type >= MetaType_BOOL_NOTNULL && type <= MetaType_VARIANT_NOTNULL;
    if (!notNullForm && item->isNull) return Variable::new_none();

    switch (type) {
    case MetaType_BOOL:
    case MetaType_BOOL_NOTNULL: {
        bool value = false;
        get(value, item);
        return Variable::new_bool(value);
    }
    case MetaType_BYTES:
    case MetaType_BYTES_NOTNULL: {
        ByteResult bytes(nullptr);
        size_t n = 0;
        bool isUnicode = false;
        get(bytes, n, item, isUnicode);
        bool owned = bytes.get_deleter().owned;
        return Variable::new_bytes(bytes.release(), n, modeOf(owned));
    }
    case MetaType_INTEGER:
    case MetaType_INTEGER_NOTNULL: {
        long long value = 0;
        std::string digits;
        get(value, digits, item);
        if (!digits.empty()) return Variable::new_integer(digits.c_str());
        return Variable::new_integer(value);
    }
    case MetaType_DOUBLE:
    case MetaType_DOUBLE_NOTNULL: {
        double value = 0;
        get(value, item);
        return Variable::new_double(value);
    }
    case MetaType_DECIMAL:
    case MetaType_DECIMAL_NOTNULL: {
        long long mantissa = 0;
        int exponent = 0;
        std::string digits;
        get(mantissa, exponent, digits, item);
        if (!digits.empty()) return Variable::new_decimal(digits.c_str(), exponent);
        return Variable::new_decimal(mantissa, exponent);
    }
    case MetaType_STRING:
    case MetaType_STRING_NOTNULL: {
        ItemView v = view(item);
        if (isText8(v.type)) {
            CharResult text(nullptr);
            size_t n = 0;
            read(text, n, v.data, v.length, v.type);
            if (allAscii(text.get(), n)) {
                bool owned = text.get_deleter().owned;
                return Variable::new_string(false, text.release(), n, modeOf(owned));
            }
        }
        size_t n = 0;
        if (CoreOption::get_CHAR16_OUT()) {
            const char16_t* text = nullptr;
            get(&text, n, item, locale);
            return Variable::new_string_TRANSFER(text, n);
        }
        const wchar_t* text = nullptr;
        get(&text, n, item, locale);
        return Variable::new_string_TRANSFER(text, n);
    }
    case MetaType_VORNLIST:
    case MetaType_VORNLIST_NOTNULL: {
        ByteResult bytes(nullptr);
        size_t n = 0;
        bool isUnicode = false;
        get(bytes, n, item, isUnicode);
        auto* list = new VORNList(bytes.get(), n, locale, false);
        return Variable::new_vornlist_TRANSFER(list);
    }
    case MetaType_VARIANT:
    case MetaType_VARIANT_NOTNULL: {
        ItemView v = view(item);
        if (v.type == ITEM_ASCII) {
            CharResult text(nullptr);
            size_t n = 0;
            read(text, n, v.data, v.length, v.type);
            bool owned = text.get_deleter().owned;
            auto* bytes = reinterpret_cast<const unsigned char*>(text.release());
            return owned ? Variable::new_rawbytes_TRANSFER(bytes, n, locale)
                         : Variable::new_rawbytes_BORROW(bytes, n, locale);
        }
        return get(item, locale, raw);
    }
    case MetaType_DATETIME:
    case MetaType_DATE:
    case MetaType_TIME: {
        CharResult text(nullptr);
        size_t n = 0;
        get(text, n, item, locale);
        bool owned = text.get_deleter().owned;
        return Variable::new_datetime_str_common(text.release(), n, dateTag(type), modeOf(owned));
    }
    default:
        return nullptr;
    }
}

// ---- plain results ----

void DBList::get(bool& value, ListItem* item) {
    ItemView v = view(item);
    value = false;
    if (v.isNull) return;
    if (isInteger(v.type)) {
        long long n;
        read(n, v.data, v.length, v.type);
        value = n != 0;
    } else if (isDecimal(v.type) || isDouble(v.type)) {
        double d = 0;
        get(d, item);
        value = d != 0.0;
    } else if (isText8(v.type) || isText16(v.type)) {
        long long mantissa = 0;
        int exponent = 0;
        std::string digits;
        get(mantissa, exponent, digits, item);
        value = mantissa != 0 || !digits.empty();
    }
}

void DBList::get(long long& value, std::string& digits, ListItem* item) {
    ItemView v = view(item);
    if (v.isNull) {
        value = 0;
    } else if (isText8(v.type)) {
        value = TypeConversions::parseInt(digits, reinterpret_cast<const char*>(v.data), v.length);
    } else if (isText16(v.type)) {
        size_t n = 0;
        auto text = wideOf(v, n);
        value = TypeConversions::parseInt(digits, text.get(), n);
    } else if (isInteger(v.type)) {
        read(value, v.data, v.length, v.type);
    } else if (isDecimal(v.type)) {
        long long mantissa;
        int exponent;
        read(mantissa, exponent, v.data, v.length, v.type);
        value = TypeConversions::toInteger(mantissa, exponent, digits);
    } else if (isDouble(v.type)) {
        double d;
        read(d, v.data, v.length, v.type);
        if (std::isinf(d)) throw CoreException(ERROR_DATA_INF_TO_INTEGER);
        if (std::isnan(d)) throw CoreException(ERROR_DATA_NAN_TO_INTEGER);
        value = TypeConversions::toInteger(d, digits);
    } else {
        unsupportedType(v.type);
    }
}

void DBList::get(unsigned long& value, ListItem* item) {
    long long n = 0;
    std::string digits;
    get(n, digits, item);
    value = static_cast<unsigned long>(n);
}

void DBList::get(double& value, ListItem* item) {
    ItemView v = view(item);
    if (v.isNull) {
        value = 0.0;
    } else if (isText8(v.type)) {
        value = TypeConversions::parseDouble(reinterpret_cast<const char*>(v.data), v.length);
    } else if (isText16(v.type)) {
        size_t n = 0;
        auto text = wideOf(v, n);
        value = TypeConversions::parseDouble(text.get(), n);
    } else if (isInteger(v.type)) {
        long long n;
        read(n, v.data, v.length, v.type);
        value = static_cast<double>(n);
    } else if (isDecimal(v.type)) {
        long long mantissa;
        int exponent;
        read(mantissa, exponent, v.data, v.length, v.type);
        value = TypeConversions::toDouble(mantissa, exponent);
    } else if (isDouble(v.type)) {
        read(value, v.data, v.length, v.type);
    } else {
        unsupportedType(v.type);
    }
}

void DBList::get(long long& mantissa, int& exponent, std::string& digits, ListItem* item) {
    ItemView v = view(item);
    if (v.isNull) {
        mantissa = 0;
        exponent = 0;
    } else if (isText8(v.type)) {
        mantissa = TypeConversions::parseDecimal(exponent, digits, reinterpret_cast<const char*>(v.data), v.length);
    } else if (isText16(v.type)) {
        size_t n = 0;
        auto text = wideOf(v, n);
        mantissa = TypeConversions::parseDecimal(exponent, digits, text.get(), n);
    } else if (isInteger(v.type)) {
        read(mantissa, v.data, v.length, v.type);
        exponent = 0;
    } else if (isDecimal(v.type)) {
        read(mantissa, exponent, v.data, v.length, v.type);
    } else if (isDouble(v.type)) {
        double d;
        read(d, v.data, v.length, v.type);
        mantissa = TypeConversions::toDecimal(exponent, d, digits);
    } else {
        unsupportedType(v.type);
    }
}

void DBList::get(ByteResult& out, size_t& n, ListItem* item, bool& isUnicode) {
    ItemView v = view(item);
    isUnicode = isText16(v.type);
    if (v.isNull) {
        n = 0;
        if (CoreOption::get_BORROW_BUFFER_ELEMENTS())
            assign(out, reinterpret_cast<const uint8_t*>(emptyString.c_str()), false);
        else
            assign(out, new uint8_t[1]{0}, true);
        return;
    }
    if (isText8(v.type) || isNumber(v.type)) {
        CharResult text(nullptr);
        get(text, n, item, LOCALE_UNICODE);
        bool owned = text.get_deleter().owned;
        assign(out, reinterpret_cast<const uint8_t*>(text.release()), owned);
        return;
    }
    if (isText16(v.type)) {
        n = v.length;
        if (CoreOption::get_BORROW_BUFFER_ELEMENTS()) {
            assign(out, v.data, false);
            return;
        }
        auto* copy = new uint8_t[n != 0 ? n : 1];
        if (n != 0) std::memcpy(copy, v.data, n);
        assign(out, copy, true);
        return;
    }
    throw CoreException(ERROR_DATA_INVALID_NUMBER, "item = ListType::ITEM_UNICODE. 22008");
}

void DBList::get(CharResult& out, size_t& n, ListItem* item, VORNLocale) {
    ItemView v = view(item);
    if (v.isNull) {
        n = 0;
        if (CoreOption::get_BORROW_BUFFER_ELEMENTS())
            assign(out, emptyString.c_str(), false);
        else
            assign(out, new char[1]{0}, true);
        return;
    }
    if (isText8(v.type)) {
        read(out, n, v.data, v.length, v.type);
        return;
    }
    if (isText16(v.type)) throw CoreException(ERROR_DATA_ENCODING, "Could not convert unicode to ascii string");
    if (isNumber(v.type)) {
        const char* text = nullptr;
        n = numberText(v, &text);
        assign(out, text, true);
        return;
    }
    unsupportedType(v.type);
}

template <class Unit>
static void unitsOfItem(const Unit** out, size_t& n, ListItem* item, VORNLocale locale) {
    if (out == nullptr) throw CoreException(ERROR_INTERNAL, "Cannot read data in nullptr");
    ItemView v = view(item);
    if (v.isNull) {
        n = 0;
        *out = new Unit[1]{0};
    } else if (isNumber(v.type)) {
        const char* text = nullptr;
        n = numberText(v, &text);
        std::unique_ptr<const char[]> hold(text);
        *out = widened<Unit>(text, n);
    } else if (isText8(v.type)) {
        n = v.length;
        if constexpr (sizeof(Unit) == sizeof(wchar_t))
            *out = decode8BitWide(reinterpret_cast<const char*>(v.data), n, locale);
        else
            *out = decode8BitUnits(reinterpret_cast<const char*>(v.data), n, locale);
    } else if (isText16(v.type)) {
        if constexpr (sizeof(Unit) == sizeof(wchar_t))
            *out = decodeUtf16Wide(v.data, v.length, n);
        else
            *out = decodeUtf16Units(v.data, v.length, n);
    } else {
        unsupportedType(v.type);
    }
}

void DBList::get(const char16_t** out, size_t& n, ListItem* item, VORNLocale locale) {
    unitsOfItem(out, n, item, locale);
}

void DBList::get(const wchar_t** out, size_t& n, ListItem* item, VORNLocale locale) {
    unitsOfItem(out, n, item, locale);
}

void DBList::get(std::string& out, ListItem* item, VORNLocale locale) {
    CharResult text(nullptr);
    size_t n = 0;
    get(text, n, item, locale);
    out.assign(text.get(), n);
}

void DBList::get(COREF& out, ListItem* item, VORNLocale locale) { get(static_cast<std::string&>(out), item, locale); }

void DBList::get(std::u16string& out, ListItem* item, VORNLocale locale) {
    ItemView v = view(item);
    if (v.isNull) {
        out.clear();
    } else if (isText8(v.type)) {
        const char* bytes = reinterpret_cast<const char*>(v.data);
        std::unique_ptr<const char16_t[]> text(decode8BitUnits(bytes, v.length, locale));
        out.assign(text.get(), v.length);
    } else if (isText16(v.type)) {
        read(out, v.data, v.length, v.type);
    } else if (isNumber(v.type)) {
        numberInto(out, v);
    } else {
        unsupportedType(v.type);
    }
}

void DBList::get(UOREF& out, ListItem* item, VORNLocale locale) {
    get(static_cast<std::u16string&>(out), item, locale);
}

void DBList::get(std::wstring& out, ListItem* item, VORNLocale locale) {
    ItemView v = view(item);
    if (v.isNull) {
        out.clear();
    } else if (isText8(v.type)) {
        std::unique_ptr<const wchar_t[]> text(decode8BitWide(reinterpret_cast<const char*>(v.data), v.length, locale));
        out.assign(text.get(), v.length);
    } else if (isText16(v.type)) {
        read(out, v.data, v.length, v.type);
    } else if (isInteger(v.type)) {
        long long value;
        read(value, v.data, v.length, v.type);
        out = std::to_wstring(value);
    } else if (isDouble(v.type)) {
        double value;
        read(value, v.data, v.length, v.type);
        out = wideDouble(value);
    } else if (isDecimal(v.type)) {
        long long mantissa;
        int exponent;
        read(mantissa, exponent, v.data, v.length, v.type);
        out = wideDecimal(mantissa, exponent);
    } else {
        unsupportedType(v.type);
    }
}

void DBList::get(WOREF& out, ListItem* item, VORNLocale locale) {
    get(static_cast<std::wstring&>(out), item, locale);
}

// ---- encoding a value ----

void DBList::set(const Variable* value, uint8_t* buffer, int& offset, VORNLocale locale, bool compactDouble) {
    if (value == nullptr) {
        setNull(buffer, offset);
        return;
    }
    switch (value->type) {
    case Variable::NONE:
        setNull(buffer, offset);
        return;
    case Variable::BOOL: {
        long long n = value->as_bool() ? 1 : 0;
        stuffInt(n, buffer, offset);
        return;
    }
    case Variable::INTEGER:
        stuffInt(value->value.integer, buffer, offset);
        return;
    case Variable::INTEGER_STR:
    case Variable::DATE_STR:
    case Variable::TIME_STR:
    case Variable::DATETIME_STR:
    case Variable::GUID:
        set(value->as<const char>(), payloadSize(value), buffer, offset, false, locale);
        return;
    case Variable::DOUBLE:
        set(value->value.real, buffer, offset, compactDouble);
        return;
    case Variable::DECIMAL:
        set(value->value.integer, value->extra, buffer, offset);
        return;
    case Variable::DECIMAL_STR:
        set(value->as<const char>(), payloadSize(value), value->extra, buffer, offset);
        return;
    case Variable::BYTES:
    case Variable::RAWBYTES:
        set(value->as<const uint8_t>(), payloadSize(value), false, buffer, offset, false);
        return;
    case Variable::CCHARS:
    case Variable::CCHARS_OREF:
        set(value->as<const char>(), payloadSize(value), buffer, offset, value->type == Variable::CCHARS_OREF, locale);
        return;
    case Variable::WCHARS:
    case Variable::WCHARS_OREF:
        set(value->as<const wchar_t>(), payloadSize(value), buffer, offset, value->type == Variable::WCHARS_OREF,
            locale);
        return;
    case Variable::UCHARS:
    case Variable::UCHARS_OREF:
        set(value->as<const char16_t>(), payloadSize(value), buffer, offset, value->type == Variable::UCHARS_OREF,
            locale);
        return;
    case Variable::ARRAY:
        for (size_t i = 0; i < payloadSize(value); ++i) set(value->items()[i], buffer, offset, locale, compactDouble);
        return;
    case Variable::VORNLIST: {
        auto* list = static_cast<VORNList*>(value->core_object());
        if (list != nullptr && !compactDouble && list->isCompactDoubleEnabled())
            throw CoreException(ERROR_LIST_COMPACT_DOUBLE);
        std::unique_ptr<unsigned char[]> bytes(list != nullptr ? list->getBuffer() : nullptr);
        size_t n = bytes != nullptr ? list->size() : 0;
        set(bytes.get(), n, false, buffer, offset, false);
        return;
    }
    default:
        throw CoreException(ERROR_LIST_UNKNOWN_TYPE);
    }
}

size_t DBList::maxEncodedSize(const Variable* value) {
    constexpr size_t prefix = 8;  // the longest length prefix and the type byte
    if (value == nullptr) return 2;
    switch (value->type) {
    case Variable::NONE: return 2;
    case Variable::BOOL:
    case Variable::INTEGER:
    case Variable::DOUBLE: return 10;
    case Variable::DECIMAL:
    case Variable::DECIMAL_STR: return 11;
    case Variable::INTEGER_STR:
    case Variable::DATE_STR:
    case Variable::TIME_STR:
    case Variable::DATETIME_STR:
    case Variable::GUID:
    case Variable::BYTES:
    case Variable::RAWBYTES:
    case Variable::CCHARS:
    case Variable::CCHARS_OREF: return payloadSize(value) + prefix;
    case Variable::WCHARS:
    case Variable::WCHARS_OREF: {
        size_t units = payloadSize(value);
        const wchar_t* text = value->as<const wchar_t>();
        for (size_t i = 0; i < payloadSize(value); ++i)
            if (static_cast<uint32_t>(text[i]) > 0xFFFF) ++units;
        return 2 * units + prefix;
    }
    case Variable::UCHARS:
    case Variable::UCHARS_OREF: return 2 * payloadSize(value) + prefix;
    case Variable::ARRAY: {
        size_t total = 0;
        for (size_t i = 0; i < payloadSize(value); ++i) total += maxEncodedSize(value->items()[i]);
        return total;
    }
    case Variable::VORNLIST: {
        auto* list = static_cast<VORNList*>(value->core_object());
        return (list != nullptr ? list->size() : 0) + prefix;
    }
    default: return 0;
    }
}

// ---- debug text ----

int DBList::toStringHelper(char* out, size_t& outLength, const uint8_t* buffer, int offset, size_t end, const char*) {
    constexpr size_t limit = 512;
    // Room is kept for the closing parenthesis and the terminator of the caller.
    const size_t capacity = debugTextCapacity - 2;
    auto append = [&](const char* text, size_t n) {
        if (outLength >= capacity) return;
        if (n > capacity - outLength) n = capacity - outLength;
        std::memcpy(out + outLength, text, n);
        outLength += n;
    };
    ListItem item(buffer, end);
    item.next = offset;
    bool first = true;
    while (item.hasNext()) {
        if (outLength > limit) {
            append("...", 3);
            return item.next;
        }
        try {
            getListElement(&item);
        } catch (const CoreException&) {
            return -1;
        }
        char number[32];
        const char* text;
        size_t n;
        ListType type = static_cast<ListType>(item.type);
        if (type == ITEM_UNDEFINED) {
            text = "null";
            n = 4;
        } else if (item.isNull) {
            text = "empty";
            n = 5;
        } else if (item.dataLength >= 0 && (type == ITEM_ASCII || type == ITEM_UNICODE)) {
            text = reinterpret_cast<const char*>(item.data());
            n = static_cast<size_t>(item.dataLength);
            if (n > limit) {
                text = "...";
                n = 3;
            }
        } else if (item.dataLength >= 0 && (isInteger(type) || isDecimal(type) || isDouble(type))) {
            try {
                if (isInteger(type)) {
                    long long value;
                    read(value, item.data(), static_cast<size_t>(item.dataLength), type);
                    n = static_cast<size_t>(std::snprintf(number, sizeof number, "%lli", value));
                } else {
                    double value;
                    get(value, &item);
                    n = static_cast<size_t>(std::snprintf(number, sizeof number, "%g", value));
                }
            } catch (const CoreException&) {
                return -1;
            }
            text = number;
        } else {
            return -1;
        }
        if (!first) append(",", 1);
        first = false;
        append(text, n);
    }
    return item.next;
}

std::string DBList::toString(const uint8_t* buffer, size_t length, const char* text) {
    char work[debugTextCapacity];
    std::memcpy(work, "$lb(", 4);
    size_t n = 4;
    toStringHelper(work, n, buffer, 0, length, text);
    work[n++] = ')';
    return std::string(work, n);
}

} // namespace karvo
