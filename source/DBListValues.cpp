/*
 * Turns list items into Variable objects or plain C++ values, writes Variable objects back as
 * items, and renders a list as debug text. Reading wraps the item in an ItemView and branches on
 * its kind; numbers too large for a long long travel as digits beside the value. Writing goes by
 * the type tag of the Variable, and maxEncodedSize mirrors that switch so that room can be
 * reserved before set runs. BORROW_BUFFER_ELEMENTS decides whether narrow and byte payloads may
 * point into the buffer, and CHAR16_OUT picks the character type of wide strings in a Variable.
 */
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "CoreException.h"
#include "CoreOption.h"
#include "DBList.h"
#include "ItemView.h"
#include "ListFormat.h"
#include "TypeConversions.h"
#include "UnicodeText.h"
#include "Variable.h"

// Tagged values to and from list items, over the typed decode layer.

namespace karvo {

namespace {

// Being noreturn, it lets the switches below end in a default case without a return value.
[[noreturn]] void unsupportedType(ListType type) {
    throw CoreException(ERROR_LIST_FORMAT, "type detected : " + std::to_string(static_cast<int>(type)));
}

bool isInteger(ListType t) { return t == ITEM_POSINT || t == ITEM_NEGINT; }
bool isDecimal(ListType t) { return t == ITEM_POSDECIMAL || t == ITEM_NEGDECIMAL; }
bool isDouble(ListType t) { return t == ITEM_DOUBLE || t == ITEM_COMPACT_DOUBLE; }

bool isNumber(ItemKind k) { return k == ItemKind::Integer || k == ItemKind::Decimal || k == ItemKind::Double; }

// An owned payload is handed over to the Variable; a borrowed one must outlive it.
Variable::Mode modeOf(bool owned) { return owned ? Variable::TRANSFER : Variable::BORROW; }

// reset releases the previous payload through the deleter, so it has to run while the flag still
// describes that payload. Only then may the flag be set for p.
template <class R, class T>
void assign(R& out, T* p, bool owned) {
    out.reset(p);
    out.get_deleter().owned = owned;
}

// The item's 8-bit bytes as a value's payload: borrowed from the buffer with
// BORROW_BUFFER_ELEMENTS, else a terminated copy. Owned tells which.
const char* payloadOf(const TextSpan& text, bool& owned) {
    owned = !CoreOption::get_BORROW_BUFFER_ELEMENTS();
    // These bytes are not terminated, since the next item may follow them directly; the size has
    // to be passed along.
    if (!owned) return text.chars();
    char* copy = new char[text.size + 1];
    if (text.size != 0) std::memcpy(copy, text.bytes, text.size);
    copy[text.size] = 0;
    return copy;
}

// The 8-bit text of a number item, as TypeConversions writes it.
size_t numberText(const ItemView& v, const char** out) {
    // Whichever branch runs, *out becomes an array that the caller must delete[]. The result is
    // its length.
    if (v.kind() == ItemKind::Integer) return TypeConversions::toString(v.decodeInt(), out);
    if (v.kind() == ItemKind::Decimal) {
        int exponent = 0;
        long long mantissa = v.decodeDecimal(exponent);
        return TypeConversions::toString(mantissa, exponent, out);
    }
    return TypeConversions::toString(v.decodeDouble(), out);
}

// Widens byte by byte with no character set involved, which suits number text. The caller owns the
// terminated array.
template <class Unit>
Unit* widened(const char* text, size_t n) {
    Unit* out = new Unit[n + 1];
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<Unit>(static_cast<unsigned char>(text[i]));
    out[n] = 0;
    return out;
}

// The units of a UTF-16 item as wide text for the number parsers, one element per unit; short
// texts (every number) on the stack.
class WideText {
public:
    explicit WideText(const ItemView& v) : n(v.size() / 2) {
        wchar_t* out = local;
        // 128 bytes of payload make 64 units and stay in local; 130 bytes make 65 and go to the
        // heap.
        if (n > sizeof local / sizeof local[0]) {
            heap.reset(new wchar_t[n]);
            out = heap.get();
        }
        const TextSpan text = v.decodeText();
        for (size_t i = 0; i < n; ++i) out[i] = text.unit(i);
    }
    // The pointer may lead into the object itself, so the WideText must stay alive while a parser
    // reads from it.
    const wchar_t* data() const { return heap ? heap.get() : local; }
    size_t size() const { return n; }

private:
    wchar_t local[64];
    std::unique_ptr<wchar_t[]> heap;
    size_t n;
};

// Writes mantissa times ten to the power of exponent in plain digits, without ever using an E
// notation: 12 with exponent 3 becomes "12000".
std::wstring wideDecimal(long long mantissa, int exponent) {
    bool negative = mantissa < 0;
    // Formed in unsigned arithmetic because negating the smallest long long would overflow.
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(mantissa)
                                            : static_cast<unsigned long long>(mantissa);
    std::string digits = std::to_string(magnitude);
    std::string text;
    if (exponent > 0) {
        text = digits + std::string(static_cast<size_t>(exponent), '0');
    } else {
        // Widened before the sign is changed, as the smallest int has no positive counterpart in
        // int.
        size_t k = static_cast<size_t>(-static_cast<long long>(exponent));
        // -5 with exponent -2 is padded to "05", split into "" and "05", and comes out as "-.05";
        // 1234 with exponent -2 gives "12.34". No zero is put before the point.
        if (digits.size() < k) digits.insert(0, k - digits.size(), '0');
        text = digits.substr(0, digits.size() - k) + "." + digits.substr(digits.size() - k);
    }
    if (negative) text.insert(text.begin(), '-');
    return std::wstring(text.begin(), text.end());
}

std::wstring wideDouble(double value) {
    // The longest result has 309 digits before the point, six after it, the point and a sign, 317
    // characters in all, so the conversion cannot run out of room and r.ec need not be looked at.
    char text[400];
    auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
    return std::wstring(text, r.ptr);
}

template <class Str>
void numberInto(Str& out, const ItemView& v) {
    const char* text = nullptr;
    size_t n = numberText(v, &text);
    // Takes over the array from numberText, so it is freed even if resize throws.
    std::unique_ptr<const char[]> hold(text);
    out.resize(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<typename Str::value_type>(static_cast<unsigned char>(text[i]));
}

// Each byte becomes one unit, so n is the length before and after. The decoded array passes to the
// Variable and is never borrowed, because the buffer does not hold this form.
Variable* decodedText(bool oref, const char* bytes, size_t n, VORNLocale locale) {
    if (CoreOption::get_CHAR16_OUT()) return Variable::new_string_TRANSFER(oref, decode8BitUnits(bytes, n, locale), n);
    return Variable::new_string_TRANSFER(oref, decode8BitWide(bytes, n, locale), n);
}

// n comes back from the decoder in units, while v.size() counts bytes. A high surrogate without
// its low half makes the decoder throw.
Variable* utf16Text(bool oref, const ItemView& v) {
    size_t n = 0;
    if (CoreOption::get_CHAR16_OUT()) {
        const char16_t* units = decodeUtf16Units(v.data(), v.size(), n);
        return Variable::new_string_TRANSFER(oref, units, n);
    }
    const wchar_t* text = decodeUtf16Wide(v.data(), v.size(), n);
    return Variable::new_string_TRANSFER(oref, text, n);
}

// 8-bit text of 7-bit characters as CCHARS (CCHARS_OREF when oref), borrowed or copied.
Variable* asciiValue(bool oref, const TextSpan& text) {
    bool owned = false;
    const char* payload = payloadOf(text, owned);
    return Variable::new_string(oref, payload, text.size, modeOf(owned));
}

// The only caller passes one of the three date types, so the default stands for MetaType_DATETIME.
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

// ---- the typed decode layer, out of line ----

void ItemView::outside(long long dataStart, long long dataLength, size_t size) {
    // A negative length means that not even the type byte was there, so it is reported ahead of
    // data that runs past the end.
    if (dataLength < 0) throwListFormat("Item at offset " + std::to_string(dataStart) + " has no type byte");
    throwListFormat(itemPastEnd(dataStart, size));
}

// Runs the general decoder on a cursor of its own and returns the resulting fields, so an
// exception leaves the position of the caller untouched.
ItemView::Stepped ItemView::nextLongWay(const uint8_t* buffer, size_t size, int32_t next) {
    ListItem cursor(buffer, size);
    cursor.next = next;
    DBList::getListElement(&cursor);
    // From before a message body (-1) the decoder only moves to its first item.
    if (next == -1) DBList::getListElement(&cursor);
    return {cursor.dataStart, cursor.dataLength, cursor.next, cursor.type, cursor.isNull};
}

void ItemView::notText() { throw CoreException(ERROR_INTERNAL, "The item you try to read is not a string"); }

// Converts an item of any supported kind to an integer. digits is passed to the conversions from
// text, decimal and double, for a number that a long long cannot hold; the null and integer
// branches leave it alone. A caller that tests digits afterwards must therefore pass in an empty
// string.
long long ItemView::integerSlow(const uint8_t* data, uint32_t size, ListType type, int8_t null, std::string& digits) {
    const ItemView v(data, size, type, null);
    switch (v.kind()) {
    case ItemKind::Undefined:
    case ItemKind::Null: return 0;
    case ItemKind::Text8: return TypeConversions::parseInt(digits, reinterpret_cast<const char*>(v.data_), v.size_);
    case ItemKind::Text16: {
        WideText text(v);
        return TypeConversions::parseInt(digits, text.data(), text.size());
    }
    case ItemKind::Integer: {
        // Longer than 8 bytes: the reader says so.
        long long value = 0;
        DBList::read(value, v.data_, v.size_, v.type_);
        return value;
    }
    case ItemKind::Decimal: {
        int exponent = 0;
        long long mantissa = v.decodeDecimal(exponent);
        return TypeConversions::toInteger(mantissa, exponent, digits);
    }
    case ItemKind::Double: {
        double d = v.decodeDouble();
        // Neither infinity nor NaN has an integer value, so both are refused before toInteger sees
        // them, each with its own error.
        if (std::isinf(d)) throw CoreException(ERROR_DATA_INF_TO_INTEGER);
        if (std::isnan(d)) throw CoreException(ERROR_DATA_NAN_TO_INTEGER);
        return TypeConversions::toInteger(d, digits);
    }
    default: unsupportedType(v.type_);
    }
}

// For callers that want the long long alone: digits is dropped on return.
long long ItemView::integerSlow(const uint8_t* data, uint32_t size, ListType type, int8_t null) {
    std::string digits;
    return integerSlow(data, size, type, null, digits);
}

// The counterpart of integerSlow for double. Null and undefined items read as 0.0, and text is
// parsed as a number.
double ItemView::doubleSlow(const uint8_t* data, uint32_t size, ListType type, int8_t null) {
    const ItemView v(data, size, type, null);
    switch (v.kind()) {
    case ItemKind::Undefined:
    case ItemKind::Null: return 0.0;
    case ItemKind::Text8: return TypeConversions::parseDouble(reinterpret_cast<const char*>(v.data_), v.size_);
    case ItemKind::Text16: {
        WideText text(v);
        return TypeConversions::parseDouble(text.data(), text.size());
    }
    // Integers beyond 2 to the power of 53 are rounded: 9007199254740993 becomes 9007199254740992.
    case ItemKind::Integer: return static_cast<double>(v.decodeInt());
    case ItemKind::Decimal: {
        int exponent = 0;
        long long mantissa = v.decodeDecimal(exponent);
        return TypeConversions::toDouble(mantissa, exponent);
    }
    case ItemKind::Double: {
        // Longer than 8 bytes: the reader says so.
        double value = 0.0;
        DBList::read(value, v.data_, v.size_, v.type_);
        return value;
    }
    default: unsupportedType(v.type_);
    }
}

// The value is the returned mantissa times ten to the power of exponent, so 12.34 is 1234 with
// exponent -2. A number too long for the mantissa is left in digits, which the branches for null,
// integer and decimal items do not touch; callers start with it empty.
long long ItemView::decimalSlow(const uint8_t* data, uint32_t size, ListType type, int8_t null, int& exponent, std::string& digits) {
    const ItemView v(data, size, type, null);
    switch (v.kind()) {
    case ItemKind::Undefined:
    case ItemKind::Null: exponent = 0; return 0;
    case ItemKind::Text8:
        return TypeConversions::parseDecimal(exponent, digits, reinterpret_cast<const char*>(v.data_), v.size_);
    case ItemKind::Text16: {
        WideText text(v);
        return TypeConversions::parseDecimal(exponent, digits, text.data(), text.size());
    }
    case ItemKind::Integer: {
        long long value = v.decodeInt();
        // Set after the item has been read, so a failing read does not change the exponent.
        exponent = 0;
        return value;
    }
    case ItemKind::Decimal: {
        // Without its exponent byte, or longer than 9 bytes: the reader says so.
        long long mantissa = 0;
        DBList::read(mantissa, exponent, v.data_, v.size_, v.type_);
        return mantissa;
    }
    case ItemKind::Double: return TypeConversions::toDecimal(exponent, v.decodeDouble(), digits);
    default: unsupportedType(v.type_);
    }
}

// Drops digits; what is left is the mantissa and the exponent.
long long ItemView::decimalSlow(const uint8_t* data, uint32_t size, ListType type, int8_t null, int& exponent) {
    std::string digits;
    return decimalSlow(data, size, type, null, exponent, digits);
}

// Numbers are true when they differ from zero, and text is judged by the number it contains, not
// by being non-empty.
bool ItemView::boolSlow(const uint8_t* data, uint32_t size, ListType type, int8_t null) {
    const ItemView v(data, size, type, null);
    switch (v.kind()) {
    case ItemKind::Integer: return v.decodeInt() != 0;
    case ItemKind::Decimal:
    // A comparison with NaN is unequal, so NaN counts as true.
    case ItemKind::Double: return v.decodeDouble() != 0.0;
    case ItemKind::Text8:
    case ItemKind::Text16: {
        int exponent = 0;
        std::string digits;
        long long mantissa = v.decodeDecimal(exponent, digits);
        // A number too long for the mantissa arrives in digits, so a non-empty digits counts as
        // true whatever the mantissa is.
        return mantissa != 0 || !digits.empty();
    }
    // Null and undefined items are false; so is a kind not listed above, which the other
    // conversions refuse with an exception.
    default: return false;
    }
}

// ---- decoding into a new value ----

Variable* DBList::get(ListItem* item, VORNLocale locale, bool raw) {
    // nullptr means that there is no item data at all, as opposed to a null item, which gives a
    // Variable of its own.
    if (item->dataLength < 0) return nullptr;
    ItemView v(*item);
    // raw skips all decoding: the payload is copied as bytes for any item type, null items
    // included, and does not depend on the borrow option.
    if (raw) return Variable::new_bytes_COPY(v.data(), v.size());
    switch (v.kind()) {
    case ItemKind::Undefined:
    case ItemKind::Null: return Variable::new_none();
    case ItemKind::Text8: {
        TextSpan text = v.decodeText();
        // Pure 7-bit text reads the same in narrow and wide form, so it stays narrow and can be
        // borrowed. A single byte from 0x80 up sends the whole text through the character set into
        // a new wide array.
        if (isSevenBit(text.bytes, text.size)) return asciiValue(text.oref(), text);
        return decodedText(text.oref(), text.chars(), text.size, locale);
    }
    case ItemKind::Text16: {
        bool oref = v.type() == ITEM_OREF_UNICODE;
        // A UTF-16 item of one zero byte is the empty string, not half a unit.
        if (v.size() == 1 && v.data()[0] == 0) {
            // Static because the Variable only borrows the pointer and may live longer than this
            // call.
            static const char16_t emptyUnits[1] = {0};
            if (CoreOption::get_CHAR16_OUT()) return Variable::new_string(oref, emptyUnits, 0, Variable::BORROW);
            return Variable::new_string(oref, emptyWString.c_str(), 0, Variable::BORROW);
        }
        return utf16Text(oref, v);
    }
    case ItemKind::Integer: return Variable::new_integer(v.decodeInt());
    case ItemKind::Decimal: {
        int exponent = 0;
        long long mantissa = v.decodeDecimal(exponent);
        return Variable::new_decimal(mantissa, exponent);
    }
    case ItemKind::Double: return Variable::new_double(v.decodeDouble());
    default: unsupportedType(v.type());
    }
}

// Decodes the item as the type the caller asked for, converting between kinds where needed. The
// early tests settle missing, undefined and null items, so the switch sees a null item only for
// the NOTNULL types.
Variable* DBList::get(MetaType type, ListItem* item, VORNLocale locale, bool raw) {
    if (item->dataLength < 0) return nullptr;
    // Comes before the NOTNULL test, so an undefined item gives none even for a NOTNULL type.
    if (item->type == ITEM_UNDEFINED) return Variable::new_none();
    if (type == MetaType_NONE) return Variable::new_none();
    // Relies on MetaType_NONE being the lowest enumerator and MetaType_TIME the highest; a type
    // added outside that range would end up here.
    if (type == MetaType_TUPLE || type < MetaType_NONE || type > MetaType_TIME)
        return item->isNull ? Variable::new_none() : nullptr;
    // The NOTNULL types must stay consecutive in the enumeration. A null item, other than an
    // undefined one, gives none for MetaType_INTEGER but goes on to the integer conversion for
    // MetaType_INTEGER_NOTNULL.
    bool notNullForm = type >= MetaType_BOOL_NOTNULL && type <= MetaType_VARIANT_NOTNULL;
    if (!notNullForm && item->isNull) return Variable::new_none();

    switch (type) {
    case MetaType_BOOL:
    case MetaType_BOOL_NOTNULL: return Variable::new_bool(ItemView(*item).decodeBool());
    case MetaType_BYTES:
    case MetaType_BYTES_NOTNULL: {
        ByteResult bytes(nullptr);
        size_t n = 0;
        bool isUnicode = false;
        get(bytes, n, item, isUnicode);
        // release below stops the ByteResult from freeing the payload; the flag tells the Variable
        // whether it has to free it instead. isUnicode is dropped, so UTF-16 text comes out as its
        // raw bytes.
        bool owned = bytes.get_deleter().owned;
        return Variable::new_bytes(bytes.release(), n, modeOf(owned));
    }
    case MetaType_INTEGER:
    case MetaType_INTEGER_NOTNULL: {
        std::string digits;
        long long value = ItemView(*item).decodeInt(digits);
        // digits is filled for an integer that a long long cannot hold; the Variable then keeps
        // the text and value is ignored.
        if (!digits.empty()) return Variable::new_integer(digits.c_str());
        return Variable::new_integer(value);
    }
    case MetaType_DOUBLE:
    case MetaType_DOUBLE_NOTNULL: return Variable::new_double(ItemView(*item).decodeDouble());
    case MetaType_DECIMAL:
    case MetaType_DECIMAL_NOTNULL: {
        int exponent = 0;
        std::string digits;
        long long mantissa = ItemView(*item).decodeDecimal(exponent, digits);
        // The exponent belongs to digits as well, so it is passed in both forms.
        if (!digits.empty()) return Variable::new_decimal(digits.c_str(), exponent);
        return Variable::new_decimal(mantissa, exponent);
    }
    case MetaType_STRING:
    case MetaType_STRING_NOTNULL: {
        // By the type byte: the null item 02 01 is the empty 8-bit text here.
        ItemView v(*item);
        if (v.type() == ITEM_ASCII || v.type() == ITEM_OREF_ASCII) {
            TextSpan text = v.decodeText();
            // The OREF flavour of the item is dropped here, unlike in the untyped get. Text with
            // other bytes falls through and is decoded to wide characters below.
            if (isSevenBit(text.bytes, text.size)) return asciiValue(false, text);
        }
        // Also reached by numbers, which become their text, and by UTF-16 items. The array from
        // get is always a new one, so TRANSFER is right in both branches.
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
        ItemView v(*item);
        // An embedded list is read straight from the message into the new list.
        if (v.kind() == ItemKind::Text8) return Variable::new_vornlist_TRANSFER(newListObject(v.data(), v.size(), locale));
        // Other kinds become bytes first, so a number is taken by its text. bytes is released on
        // return, so nothing may go on pointing into it.
        ByteResult bytes(nullptr);
        size_t n = 0;
        bool isUnicode = false;
        get(bytes, n, item, isUnicode);
        return Variable::new_vornlist_TRANSFER(newListObject(bytes.get(), n, locale));
    }
    case MetaType_VARIANT:
    case MetaType_VARIANT_NOTNULL: {
        ItemView v(*item);
        // Plain 8-bit text stays undecoded, with the locale passed along beside it. An 8-bit OREF
        // item does not match and keeps its type through the untyped get.
        if (v.type() == ITEM_ASCII) {
            bool owned = false;
            auto* bytes = reinterpret_cast<const unsigned char*>(payloadOf(v.decodeText(), owned));
            return owned ? Variable::new_rawbytes_TRANSFER(bytes, v.size(), locale)
                         : Variable::new_rawbytes_BORROW(bytes, v.size(), locale);
        }
        return get(item, locale, raw);
    }
    case MetaType_DATETIME:
    case MetaType_DATE:
    case MetaType_TIME: {
        // Goes through the narrow get, so a number item yields its text and a UTF-16 item is
        // refused.
        CharResult text(nullptr);
        size_t n = 0;
        get(text, n, item, locale);
        bool owned = text.get_deleter().owned;
        return Variable::new_datetime_str_common(text.release(), n, dateTag(type), modeOf(owned));
    }
    default:
        // A type inside the accepted range but without a case above; the caller gets nullptr and
        // no exception.
        return nullptr;
    }
}

// ---- plain results ----

void DBList::get(bool& value, ListItem* item) { value = ItemView(*item).decodeBool(); }

// A non-empty digits holds the number when it does not fit value, so the caller has to look at
// digits first. It should be empty on entry.
void DBList::get(long long& value, std::string& digits, ListItem* item) { value = ItemView(*item).decodeInt(digits); }

// The cast wraps around, so -1 becomes the largest unsigned long.
void DBList::get(unsigned long& value, ListItem* item) {
    value = static_cast<unsigned long>(ItemView(*item).decodeInt());
}

void DBList::get(double& value, ListItem* item) { value = ItemView(*item).decodeDouble(); }

// As with integers, a non-empty digits takes the place of the mantissa; exponent applies to
// either.
void DBList::get(long long& mantissa, int& exponent, std::string& digits, ListItem* item) {
    mantissa = ItemView(*item).decodeDecimal(exponent, digits);
}

// Gives the bytes of text, or of a number's text. n counts bytes for UTF-16 as well, and isUnicode
// tells the caller how to interpret them.
void DBList::get(ByteResult& out, size_t& n, ListItem* item, bool& isUnicode) {
    ItemView v(*item);
    isUnicode = v.kind() == ItemKind::Text16;
    // The pointer is valid even for a null item: it leads to one zero byte, while n is 0. In
    // borrow mode that byte belongs to a static string, so nothing is allocated.
    if (v.isNull()) {
        n = 0;
        if (CoreOption::get_BORROW_BUFFER_ELEMENTS())
            assign(out, reinterpret_cast<const uint8_t*>(emptyString.c_str()), false);
        else
            assign(out, new uint8_t[1]{0}, true);
        return;
    }
    if (v.kind() == ItemKind::Text8 || isNumber(v.kind())) {
        // The narrow get ignores its locale, so the one passed has no effect; the bytes stay in
        // the server's character set. Its ownership flag must move along with the pointer, since a
        // number's text is owned even in borrow mode.
        CharResult text(nullptr);
        get(text, n, item, LOCALE_UNICODE);
        bool owned = text.get_deleter().owned;
        assign(out, reinterpret_cast<const uint8_t*>(text.release()), owned);
        return;
    }
    if (v.kind() == ItemKind::Text16) {
        n = v.size();
        if (CoreOption::get_BORROW_BUFFER_ELEMENTS()) {
            assign(out, v.data(), false);
            return;
        }
        // An empty payload still gets one element, but unlike the narrow get no terminator is
        // added to a copy.
        auto* copy = new uint8_t[n != 0 ? n : 1];
        if (n != 0) std::memcpy(copy, v.data(), n);
        assign(out, copy, true);
        return;
    }
    throw CoreException(ERROR_DATA_INVALID_NUMBER, "item = ListType::ITEM_UNICODE. 22008");
}

// Hands out 8-bit text untranslated, which is why the locale has no name here. The result may lack
// a terminator in borrow mode, so callers must use n.
void DBList::get(CharResult& out, size_t& n, ListItem* item, VORNLocale) {
    ItemView v(*item);
    if (v.isNull()) {
        n = 0;
        if (CoreOption::get_BORROW_BUFFER_ELEMENTS())
            assign(out, emptyString.c_str(), false);
        else
            assign(out, new char[1]{0}, true);
        return;
    }
    if (v.kind() == ItemKind::Text8) {
        read(out, n, v.data(), v.size(), v.type());
        return;
    }
    if (v.kind() == ItemKind::Text16) throw CoreException(ERROR_DATA_ENCODING, "Could not convert unicode to ascii string");
    if (isNumber(v.kind())) {
        const char* text = nullptr;
        n = numberText(v, &text);
        // Owned in both modes: the text was made just now and does not exist in the buffer.
        assign(out, text, true);
        return;
    }
    unsupportedType(v.type());
}

// Serves both wide forms. *out is always a new, terminated array that the caller must delete[],
// whatever the borrow option says, and n counts units without the terminator.
template <class Unit>
static void unitsOfItem(const Unit** out, size_t& n, ListItem* item, VORNLocale locale) {
    if (out == nullptr) throw CoreException(ERROR_INTERNAL, "Cannot read data in nullptr");
    ItemView v(*item);
    if (v.isNull()) {
        n = 0;
        *out = new Unit[1]{0};
    } else if (isNumber(v.kind())) {
        const char* text = nullptr;
        n = numberText(v, &text);
        // Frees the narrow text after it has been widened, also when the allocation for the wide
        // one throws.
        std::unique_ptr<const char[]> hold(text);
        *out = widened<Unit>(text, n);
    } else if (v.kind() == ItemKind::Text8) {
        // One unit for each byte, so the size of the item is the length of the result.
        n = v.size();
        if constexpr (sizeof(Unit) == sizeof(wchar_t))
            *out = decode8BitWide(reinterpret_cast<const char*>(v.data()), n, locale);
        else
            *out = decode8BitUnits(reinterpret_cast<const char*>(v.data()), n, locale);
    } else if (v.kind() == ItemKind::Text16) {
        if constexpr (sizeof(Unit) == sizeof(wchar_t))
            *out = decodeUtf16Wide(v.data(), v.size(), n);
        else
            *out = decodeUtf16Units(v.data(), v.size(), n);
    } else {
        unsupportedType(v.type());
    }
}

void DBList::get(const char16_t** out, size_t& n, ListItem* item, VORNLocale locale) {
    unitsOfItem(out, n, item, locale);
}

void DBList::get(const wchar_t** out, size_t& n, ListItem* item, VORNLocale locale) {
    unitsOfItem(out, n, item, locale);
}

void DBList::get(std::string& out, ListItem* item, VORNLocale locale) {
    // 8-bit bytes are stored untranslated. Null items and numbers take the way through CharResult,
    // and UTF-16 text throws there.
    ItemView v(*item);
    if (v.kind() == ItemKind::Text8) {
        // Straight from the buffer into the string.
        out.assign(reinterpret_cast<const char*>(v.data()), v.size());
        return;
    }
    CharResult text(nullptr);
    size_t n = 0;
    get(text, n, item, locale);
    out.assign(text.get(), n);
}

// Accepts any item the std::string overload does; the OREF type is not required here, whereas the
// read overload for COREF insists on it.
void DBList::get(COREF& out, ListItem* item, VORNLocale locale) { get(static_cast<std::string&>(out), item, locale); }

// Text of an item into a string: null items empty, 8-bit text through the character set,
// UTF-16 as its units (no surrogate check), numbers as numbers renders them.
template <class Str, class Numbers>
static void textInto(Str& out, ListItem* item, VORNLocale locale, Numbers numbers) {
    // Reuses the storage of out and needs no array in between for text. The number branch is a
    // parameter because the two string types format numbers differently.
    ItemView v(*item);
    switch (v.kind()) {
    case ItemKind::Undefined:
    case ItemKind::Null: out.clear(); return;
    case ItemKind::Text8: decode8BitInto(out, reinterpret_cast<const char*>(v.data()), v.size(), locale); return;
    case ItemKind::Text16: DBList::read(out, v.data(), v.size(), v.type()); return;
    case ItemKind::Integer:
    case ItemKind::Decimal:
    case ItemKind::Double: numbers(out, v); return;
    default: unsupportedType(v.type());
    }
}

// Numbers use the text of TypeConversions, as in the narrow get.
void DBList::get(std::u16string& out, ListItem* item, VORNLocale locale) {
    textInto(out, item, locale, [](std::u16string& text, const ItemView& v) { numberInto(text, v); });
}

void DBList::get(UOREF& out, ListItem* item, VORNLocale locale) {
    get(static_cast<std::u16string&>(out), item, locale);
}

void DBList::get(std::wstring& out, ListItem* item, VORNLocale locale) {
    // Numbers have a format of their own here: a double has six decimals, so 1.5 gives "1.500000",
    // and a decimal below one has no zero before its point. Routing this through numberInto would
    // change the text callers receive.
    textInto(out, item, locale, [](std::wstring& text, const ItemView& v) {
        if (v.kind() == ItemKind::Integer) {
            text = std::to_wstring(v.decodeInt());
        } else if (v.kind() == ItemKind::Double) {
            text = wideDouble(v.decodeDouble());
        } else {
            int exponent = 0;
            long long mantissa = v.decodeDecimal(exponent);
            text = wideDecimal(mantissa, exponent);
        }
    });
}

void DBList::get(WOREF& out, ListItem* item, VORNLocale locale) {
    get(static_cast<std::wstring&>(out), item, locale);
}

// ---- encoding a value ----

void DBList::set(const Variable* value, uint8_t* buffer, int& offset, VORNLocale locale, bool compactDouble) {
    // A null pointer and a NONE value produce the same null item.
    if (value == nullptr) {
        setNull(buffer, offset);
        return;
    }
    switch (value->type) {
    case Variable::NONE:
        setNull(buffer, offset);
        return;
    case Variable::BOOL: {
        // There is no item type for truth values in this switch, so they are written as the
        // integers 1 and 0.
        long long n = value->as_bool() ? 1 : 0;
        stuffInt(n, buffer, offset);
        return;
    }
    case Variable::INTEGER:
        stuffInt(value->value.integer, buffer, offset);
        return;
    // These hold narrow text, and the overload called throws on any byte from 0x80 up.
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
    // extra carries the decimal exponent, for the mantissa here and for the digits of DECIMAL_STR
    // below.
    case Variable::DECIMAL:
        set(value->value.integer, value->extra, buffer, offset);
        return;
    case Variable::DECIMAL_STR:
        set(value->as<const char>(), payloadSize(value), value->extra, buffer, offset);
        return;
    // Written as 8-bit text without checking, so any byte value passes; this is the difference
    // from CCHARS.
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
        // The elements become items of the same list, one after the other, with nothing to mark
        // where the array began or ended. An empty array writes nothing. If an element throws,
        // offset has already moved past those before it.
        for (size_t i = 0; i < payloadSize(value); ++i) set(value->items()[i], buffer, offset, locale, compactDouble);
        return;
    case Variable::VORNLIST: {
        // The list's own bytes, written in place: no copy of them is made.
        EncodedList list = encodedList(value->core_object());
        // The bytes are copied as they are and cannot be converted on the way, so a list
        // containing compact doubles is refused when the caller does not allow them.
        if (!compactDouble && list.compactDouble) throw CoreException(ERROR_LIST_COMPACT_DOUBLE);
        set(list.bytes, list.bytes != nullptr ? list.size : 0, false, buffer, offset, false);
        return;
    }
    default:
        throw CoreException(ERROR_LIST_UNKNOWN_TYPE);
    }
}

// An upper bound for what set writes, not the exact size. The two switches belong together: a type
// added to set without a case here would be given no room, and nothing in set checks the buffer.
size_t DBList::maxEncodedSize(const Variable* value) {
    constexpr size_t prefix = 8;  // the longest length prefix and the type byte
    // A length byte and a type byte, the whole of a null item.
    if (value == nullptr) return 2;
    switch (value->type) {
    case Variable::NONE: return 2;
    // Two header bytes and at most eight of payload.
    case Variable::BOOL:
    case Variable::INTEGER:
    case Variable::DOUBLE: return 10;
    // One byte more than the other numbers, for the exponent.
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
    // Counts a character above U+FFFF as two units. "abc" gives 2 * 3 + 8 = 14, although it will
    // be stored in 8 bits and need less.
    case Variable::WCHARS_OREF: return 2 * utf16Length(value->as<const wchar_t>(), payloadSize(value)) + prefix;
    case Variable::UCHARS:
    // Assumes that the text cannot be narrowed, which costs two bytes for each unit.
    case Variable::UCHARS_OREF: return 2 * payloadSize(value) + prefix;
    case Variable::ARRAY: {
        size_t total = 0;
        // Matches the flat way in which set writes arrays: no room is added for the array itself.
        for (size_t i = 0; i < payloadSize(value); ++i) total += maxEncodedSize(value->items()[i]);
        return total;
    }
    case Variable::VORNLIST: return encodedList(value->core_object()).size + prefix;
    // set throws for these types before writing anything.
    default: return 0;
    }
}

// ---- debug text ----

int DBList::toStringHelper(char* out, size_t& outLength, const uint8_t* buffer, int offset, size_t end, const char*) {
    // Tested between items only, so the text can grow beyond it by one item; longer texts are
    // replaced by dots further down. The capacity below is the hard bound.
    constexpr size_t limit = 512;
    // Room is kept for the closing parenthesis and the terminator of the caller.
    const size_t capacity = debugTextCapacity - 2;
    // Cuts the text off instead of overflowing. The first test also keeps the subtraction in the
    // second from wrapping around, since the lengths are unsigned.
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
        // Stops early with dots and returns the offset of the first item not shown.
        if (outLength > limit) {
            append("...", 3);
            return item.next;
        }
        try {
            // A malformed item ends the text. -1 reports it, and what was appended before stays in
            // out.
            getListElement(&item);
        } catch (const CoreException&) {
            return -1;
        }
        char number[32];
        const char* text;
        size_t n;
        ListType type = static_cast<ListType>(item.type);
        // Tested ahead of isNull so that undefined items print as null and other null items as
        // empty.
        if (type == ITEM_UNDEFINED) {
            text = "null";
            n = 4;
        } else if (item.isNull) {
            text = "empty";
            n = 5;
        } else if (item.dataLength >= 0 && (type == ITEM_ASCII || type == ITEM_UNICODE)) {
            // The raw payload, without quotes or translation; UTF-16 text therefore shows up as
            // two bytes for each unit.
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
                    // A long long has at most 20 characters with its sign, so the result of
                    // snprintf is the real length and fits number.
                    n = static_cast<size_t>(std::snprintf(number, sizeof number, "%lli", value));
                } else {
                    // Decimals are shown as doubles too, and %g keeps six significant digits:
                    // 1234.5678 prints as 1234.57.
                    double value;
                    get(value, &item);
                    n = static_cast<size_t>(std::snprintf(number, sizeof number, "%g", value));
                }
            } catch (const CoreException&) {
                return -1;
            }
            text = number;
        } else {
            // OREF text and types not handled above end the rendering here.
            return -1;
        }
        // Written only once the item has been rendered, so a failing item leaves no comma at the
        // end.
        if (!first) append(",", 1);
        first = false;
        append(text, n);
    }
    return item.next;
}

// Three items might give "$lb(1,abc,null)". The text is meant for reading, not for parsing back:
// strings are not quoted and long ones are left out.
std::string DBList::toString(const uint8_t* buffer, size_t length, const char* text) {
    char work[debugTextCapacity];
    std::memcpy(work, "$lb(", 4);
    size_t n = 4;
    // The result is not looked at, so a list that fails part of the way yields the items before
    // the failure, closed like a complete one.
    toStringHelper(work, n, buffer, 0, length, text);
    // Cannot run past work, because the helper stops two characters short of its end.
    work[n++] = ')';
    return std::string(work, n);
}

} // namespace karvo
