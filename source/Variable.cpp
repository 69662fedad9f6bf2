/*
 * Implements the tagged value that carries numbers, texts, byte buffers, arrays, date records and
 * counted objects. The type tag says how the payload is read, copied and freed, and the owned flag
 * tells the destructor whether it has anything to release. Factories fill in tag, payload and
 * ownership; a COPY clone then gets a payload or reference of its own, while a BORROW clone
 * depends on its source. persist turns a borrowed buffer into an owned one. The Variable blocks
 * themselves are recycled through a list per thread, except in sanitizer builds.
 */
#include "Variable.h"

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <limits>

#include "CoreObject.h"
#include "TypeConversions.h"
#include "karvocore.h"

namespace karvo {

namespace {

// A null source with a nonzero count gives a zeroed block instead of reading from null. A count of
// zero still allocates, so the result is not null even for empty input.
template <class T>
T* copyElements(T const* p, unsigned long n) {
    T* copy = new T[n];
    if (p != nullptr && n != 0) std::memcpy(copy, p, n * sizeof(T));
    else if (n != 0) std::memset(copy, 0, n * sizeof(T));
    return copy;
}

// The count is in elements, not bytes: three wide characters of 4 bytes give size 3 and a copy of
// 12 bytes, with no terminator added. TRANSFER hands the buffer to the destructor, which uses
// delete[], so it must come from new[]. With BORROW the caller must keep the buffer alive as long
// as the value uses it.
template <class T>
Variable* bufferValue(Variable::Type tag, T const* p, unsigned long n, Variable::Mode m) {
    auto* v = new Variable(tag);
    v->size = n;
    switch (m) {
    case Variable::COPY:
        v->value.pointer = copyElements(p, n);
        v->owned = true;
        break;
    case Variable::BORROW:
        v->value.pointer = const_cast<T*>(p);
        v->owned = false;
        break;
    case Variable::TRANSFER:
        v->value.pointer = const_cast<T*>(p);
        v->owned = true;
        break;
    }
    return v;
}

// Counts elements before the terminator; null counts as empty, so the factories taking a bare
// pointer accept it.
template <class T>
size_t measure(T const* s) {
    size_t n = 0;
    if (s != nullptr)
        while (s[n] != 0) ++n;
    return n;
}

// COPY takes a new reference and TRANSFER adopts the one the caller holds; the destructor later
// gives one back. A null object is accepted and skipped on both sides.
Variable* coreValue(Variable::Type tag, CoreObject* o, Variable::Mode m) {
    auto* v = new Variable(tag);
    if (m == Variable::COPY && o != nullptr) o->increment_reference_count();
    v->value.pointer = o;
    v->owned = true;
    return v;
}

// The width is derived from the tag alone, so a tag may change during a value's life only to
// another of the same width.
void freeBuffer(unsigned int type, void* p) {
    switch (Variable::element_width(type)) {
    case 4: delete[] static_cast<wchar_t*>(p); break;
    case 2: delete[] static_cast<char16_t*>(p); break;
    default: delete[] static_cast<unsigned char*>(p); break;
    }
}

void* copyBuffer(unsigned int type, void const* p, unsigned long long n) {
    switch (Variable::element_width(type)) {
    case 4: return copyElements(static_cast<wchar_t const*>(p), n);
    case 2: return copyElements(static_cast<char16_t const*>(p), n);
    default: return copyElements(static_cast<unsigned char const*>(p), n);
    }
}

bool isPlainText(unsigned int t) { return t == Variable::CCHARS || t == Variable::WCHARS || t == Variable::UCHARS; }
bool isOrefText(unsigned int t) {
    return t == Variable::CCHARS_OREF || t == Variable::WCHARS_OREF || t == Variable::UCHARS_OREF;
}

// One element of a text in its own width, as a number; 8-bit elements are signed.
long long textElement(Variable const& v, unsigned long long i) {
    switch (Variable::element_width(v.type)) {
    case 4: return static_cast<wchar_t const*>(v.value.pointer)[i];
    case 2: return static_cast<char16_t const*>(v.value.pointer)[i];
    default: return static_cast<signed char const*>(v.value.pointer)[i];
    }
}

// Compares numbers element by element and decodes nothing, so texts of different widths can match.
// An 8-bit A equals a wide A, but the byte 0xE9 reads as -23 and differs from the wide element
// 0xE9, which is 233.
bool textsEqual(Variable const& a, Variable const& b) {
    if (a.size != b.size) return false;
    for (unsigned long long i = 0; i < a.size; ++i)
        if (textElement(a, i) != textElement(b, i)) return false;
    return true;
}

// Reads the first value's size for both, so the caller must have compared the sizes already. The
// early return also keeps null pointers of empty buffers away from memcmp, which does not allow
// them even for length zero.
bool bytesEqual(Variable const& a, Variable const& b) {
    if (a.size == 0) return true;
    return std::memcmp(a.value.pointer, b.value.pointer, a.size) == 0;
}

bool recordsEqual(DateTimeRecord const* a, DateTimeRecord const* b) {
    // Covers two null records as well, which count as equal; the next line then rejects a single
    // null.
    if (a == b) return true;
    if (a == nullptr || b == nullptr) return false;
    return a->year == b->year && a->month == b->month && a->day == b->day && a->hour == b->hour &&
           a->minute == b->minute && a->second == b->second && a->nanosecond == b->nanosecond;
}

Variable* timeValue(long long hour, long long minute, long long second, long long nanosecond) {
    auto* v = new Variable(Variable::TIME_OBJ);
    v->value.pointer = new DateTimeRecord{0, 0, 0, hour, minute, second, nanosecond};
    v->owned = true;
    return v;
}

// Double to 64-bit integer without undefined behaviour for values out of range.
long long truncateToInt64(double d) {
    // NaN fails both range comparisons below, so it has to be caught before the cast.
    if (std::isnan(d)) return 0;
    // The literal rounds to 2^63 as a double, one past the largest integer. The comparison must
    // therefore include equality: 2^63 itself does not fit, while the next double below it, 2^63 -
    // 1024, does.
    if (d >= 9223372036854775807.0) return std::numeric_limits<long long>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<long long>::min();
    return static_cast<long long>(d);
}

} // namespace

// ---- records ----

#if defined(VORN_SANITIZE) || defined(__SANITIZE_ADDRESS__)
#define VORN_PLAIN_RECORDS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
// A recycled block is still allocated in the sanitizer's view, which would hide a use after
// delete. These builds therefore return each block to the heap.
#define VORN_PLAIN_RECORDS 1
#endif
#endif

#if !defined(VORN_PLAIN_RECORDS)
namespace {

// Freed records kept per thread, for the next values made on it; beyond this they go back.
constexpr unsigned keptRecords = 4096;

// Laid over the memory of a deleted Variable, so the list needs no storage of its own.
struct FreeRecord {
    FreeRecord* next;
};

// Plain data, so that it is usable at every point of a thread's life, its end included.
struct RecordList {
    FreeRecord* head;
    unsigned count;
    bool watched;  // the thread's end gives the records back
    bool ended;    // the thread is ending: records go straight back
};

// Needs no lock, since a thread touches just its own list. A Variable deleted on a thread other
// than the one that made it joins the deleting thread's list.
thread_local RecordList records;

// Gives a thread's kept records back when the thread ends.
struct RecordListEnd {
    ~RecordListEnd() {
        while (records.head != nullptr) {
            FreeRecord* r = records.head;
            records.head = r->next;
            ::operator delete(r);
        }
        records.count = 0;
        // Other thread-local destructors may still delete Variables after this one. The flag sends
        // those straight to the heap, as nothing would empty the list again.
        records.ended = true;
    }
};

// A thread_local inside a function is constructed when control first passes it, and that registers
// its destructor for the current thread. A thread that keeps no records thus registers nothing.
[[gnu::noinline]] void watchThreadEnd() {
    thread_local RecordListEnd end;
    (void)end;
    records.watched = true;
}

} // namespace
#endif

void* Variable::operator new(std::size_t size) {
#if !defined(VORN_PLAIN_RECORDS)
    RecordList& list = records;
    // The list holds blocks of exactly this size, so a request of another size, such as for a
    // larger derived class, must go to the heap. The block freed last is handed out first.
    if (size == sizeof(Variable) && list.head != nullptr) {
        FreeRecord* r = list.head;
        list.head = r->next;
        --list.count;
        return r;
    }
#endif
    return ::operator new(size);
}

void Variable::operator delete(void* p, std::size_t size) noexcept {
    if (p == nullptr) return;
#if !defined(VORN_PLAIN_RECORDS)
    RecordList& list = records;
    // With 4096 records kept, the next one freed goes back to the heap, which bounds the memory an
    // idle thread can hold.
    if (size == sizeof(Variable) && list.count < keptRecords && !list.ended) {
        // Has to happen before the first record is kept, or the list would be lost when the thread
        // ends.
        if (!list.watched) watchThreadEnd();
        auto* r = static_cast<FreeRecord*>(p);
        r->next = list.head;
        list.head = r;
        ++list.count;
        return;
    }
#else
    (void)size;
#endif
    ::operator delete(p);
}

// Tests ranges of tag numbers, so the order of the tags in Variable::Type matters: a tag inserted
// inside a range is treated as a buffer by the destructor and by make_clone_COPY.
bool Variable::is_buffer_type(unsigned int t) {
    return t == INTEGER_STR || (t >= DECIMAL_STR && t <= UCHARS_OREF) || (t >= DATE_STR && t <= DATETIME_STR) ||
           t == RAWBYTES || t == GUID;
}

unsigned int Variable::element_width(unsigned int t) {
    if (t == WCHARS || t == WCHARS_OREF) return sizeof(wchar_t);
    if (t == UCHARS || t == UCHARS_OREF) return sizeof(char16_t);
    return 1;
}

// Starts unowned and zeroed, so a value can be destroyed before a factory has given it a payload.
// A factory that hands over something to release must set owned itself.
Variable::Variable(Type t) : type(t), size(0), owned(false), extra(0) { value.integer = 0; }

Variable::~Variable() {
    // Borrowed values and newly made scalars stop here. A scalar from make_clone_COPY is marked
    // owned, but reaches the default case, where nothing is freed.
    if (!owned) return;
    if (is_buffer_type(type)) {
        if (value.pointer != nullptr) freeBuffer(type, value.pointer);
        return;
    }
    switch (type) {
    case CORE_OBJECT:
    case VORNLIST:
    case VORNREFERENCE:
        if (value.pointer != nullptr) karvocore_decrementReferenceCount(core_object());
        break;
    case ARRAY:
        if (value.pointer != nullptr) {
            Variable** slots = items();
            // An array owns its items, so an item must not sit in two slots or be deleted
            // elsewhere. Empty slots are null, which delete ignores.
            for (unsigned long long i = 0; i < size; ++i) delete slots[i];
            delete[] slots;
        }
        break;
    case DATE_OBJ:
    case TIME_OBJ:
    case DATETIME_OBJ:
        delete record();
        break;
    case METATYPE:
        delete static_cast<Variable*>(value.pointer);
        break;
    default:
        break;
    }
}

// ---- scalars ----

Variable* Variable::new_none() { return new Variable(NONE); }

Variable* Variable::new_bool(bool b) {
    auto* v = new Variable(BOOL);
    v->value.integer = b ? 1 : 0;
    return v;
}

Variable* Variable::new_integer(long long n) {
    auto* v = new Variable(INTEGER);
    v->value.integer = n;
    return v;
}

Variable* Variable::new_integer(int n) { return new_integer(static_cast<long long>(n)); }
Variable* Variable::new_integer(long n) { return new_integer(static_cast<long long>(n)); }
// Where unsigned long has 64 bits, values above 2^63 - 1 come out negative.
Variable* Variable::new_integer(unsigned long n) { return new_integer(static_cast<long long>(n)); }
Variable* Variable::new_integer(MetaType m) { return new_integer(static_cast<long long>(m)); }
Variable* Variable::new_integer(VORNLocale l) { return new_integer(static_cast<long long>(l)); }
Variable* Variable::new_integer(CollectionType c) { return new_integer(static_cast<long long>(c)); }

// The digits are kept as text without being parsed or checked, so their number is not limited by
// the range of long long.
Variable* Variable::new_integer(char const* digits) {
    return bufferValue(INTEGER_STR, digits, measure(digits), COPY);
}

Variable* Variable::new_double(double d) {
    auto* v = new Variable(DOUBLE);
    v->value.real = d;
    return v;
}

Variable* Variable::new_decimal(long long mantissa, int exponent) {
    auto* v = new Variable(DECIMAL);
    v->value.integer = mantissa;
    v->extra = exponent;
    return v;
}

Variable* Variable::new_decimal(int mantissa, int exponent) { return new_decimal(static_cast<long long>(mantissa), exponent); }
Variable* Variable::new_decimal(long mantissa, int exponent) { return new_decimal(static_cast<long long>(mantissa), exponent); }

Variable* Variable::new_decimal(char const* digits, int exponent) {
    Variable* v = bufferValue(DECIMAL_STR, digits, measure(digits), COPY);
    v->extra = exponent;
    return v;
}

// The pointer is stored as it is and shared by clones; neither the destructor nor the clone
// methods free or count the object, so its lifetime stays with the caller.
Variable* Variable::new_extension_object(void* object) {
    auto* v = new Variable(EXTENSION_OBJECT);
    v->value.pointer = object;
    return v;
}

Variable* Variable::new_metatype(MetaType m) { return new_metatype(m, nullptr); }

// Takes over the inner value, which is deleted together with this one. Null means there is no
// inner value.
Variable* Variable::new_metatype(MetaType m, Variable* inner) {
    auto* v = new Variable(METATYPE);
    v->extra = m;
    v->value.pointer = inner;
    v->owned = true;
    return v;
}

// ---- bytes ----

Variable* Variable::new_bytes_COPY(unsigned char const* p, unsigned long n) { return bufferValue(BYTES, p, n, COPY); }
Variable* Variable::new_bytes(unsigned char const* p, unsigned long n, Mode m) { return bufferValue(BYTES, p, n, m); }
Variable* Variable::new_bytes_BORROW(unsigned char const* p, unsigned long n) { return bufferValue(BYTES, p, n, BORROW); }
Variable* Variable::new_bytes_TRANSFER(unsigned char const* p, unsigned long n) { return bufferValue(BYTES, p, n, TRANSFER); }

Variable* Variable::new_rawbytes_BORROW(unsigned char const* p, unsigned long n, VORNLocale l) {
    Variable* v = bufferValue(RAWBYTES, p, n, BORROW);
    // The locale travels in extra: both kinds of clone keep it, and equals treats the same bytes
    // under different locales as different.
    v->extra = l;
    return v;
}

Variable* Variable::new_rawbytes_TRANSFER(unsigned char const* p, unsigned long n, VORNLocale l) {
    Variable* v = bufferValue(RAWBYTES, p, n, TRANSFER);
    v->extra = l;
    return v;
}

// ---- 8-bit text ----

Variable* Variable::new_string(char const* s) { return bufferValue(CCHARS, s, measure(s), COPY); }
Variable* Variable::new_string(char const* p, unsigned long n) { return bufferValue(CCHARS, p, n, COPY); }
Variable* Variable::new_string(std::string const& s) { return bufferValue(CCHARS, s.data(), s.size(), COPY); }
Variable* Variable::new_string(char const* p, unsigned long n, Mode m) { return bufferValue(CCHARS, p, n, m); }
Variable* Variable::new_string_BORROW(char const* p, unsigned long n) { return bufferValue(CCHARS, p, n, BORROW); }
Variable* Variable::new_string_TRANSFER(char const* p, unsigned long n) { return bufferValue(CCHARS, p, n, TRANSFER); }
// The flag selects a separate family of tags, and equals does not match a text of one family with
// a text of the other.
Variable* Variable::new_string(bool oref, char const* p, unsigned long n, Mode m) {
    return bufferValue(oref ? CCHARS_OREF : CCHARS, p, n, m);
}

// ---- wide text ----

Variable* Variable::new_string(wchar_t const* s) { return bufferValue(WCHARS, s, measure(s), COPY); }
Variable* Variable::new_string(wchar_t const* p, unsigned long n) { return bufferValue(WCHARS, p, n, COPY); }
Variable* Variable::new_string(std::wstring const& s) { return bufferValue(WCHARS, s.data(), s.size(), COPY); }
Variable* Variable::new_string_BORROW(wchar_t const* p, unsigned long n) { return bufferValue(WCHARS, p, n, BORROW); }
Variable* Variable::new_string_TRANSFER(wchar_t const* p, unsigned long n) { return bufferValue(WCHARS, p, n, TRANSFER); }
Variable* Variable::new_string(bool oref, wchar_t const* p, unsigned long n, Mode m) {
    return bufferValue(oref ? WCHARS_OREF : WCHARS, p, n, m);
}
Variable* Variable::new_string_TRANSFER(bool oref, wchar_t const* p, unsigned long n) {
    return bufferValue(oref ? WCHARS_OREF : WCHARS, p, n, TRANSFER);
}

// ---- 16-bit text ----

Variable* Variable::new_string(char16_t const* s) { return bufferValue(UCHARS, s, measure(s), COPY); }
Variable* Variable::new_string(char16_t const* p, unsigned long n) { return bufferValue(UCHARS, p, n, COPY); }
Variable* Variable::new_string(std::u16string const& s) { return bufferValue(UCHARS, s.data(), s.size(), COPY); }
Variable* Variable::new_string_BORROW(char16_t const* p, unsigned long n) { return bufferValue(UCHARS, p, n, BORROW); }
Variable* Variable::new_string_TRANSFER(char16_t const* p, unsigned long n) { return bufferValue(UCHARS, p, n, TRANSFER); }
Variable* Variable::new_string(bool oref, char16_t const* p, unsigned long n, Mode m) {
    return bufferValue(oref ? UCHARS_OREF : UCHARS, p, n, m);
}
Variable* Variable::new_string_TRANSFER(bool oref, char16_t const* p, unsigned long n) {
    return bufferValue(oref ? UCHARS_OREF : UCHARS, p, n, TRANSFER);
}

// ---- date, time, timestamp and GUID texts ----

Variable* Variable::new_datetime_str_common(char const* p, unsigned long n, Type t, Mode m) {
    return bufferValue(t, p, n, m);
}

// The length is measured up to the terminator in all modes, so even a borrowed text must be
// terminated. Its content is not validated.
Variable* Variable::new_date_str(char const* s, Mode m) { return new_datetime_str_common(s, measure(s), DATE_STR, m); }
Variable* Variable::new_date_str_COPY(char const* s) { return new_date_str(s, COPY); }
Variable* Variable::new_date_str_BORROW(char const* s) { return new_date_str(s, BORROW); }
Variable* Variable::new_date_str_TRANSFER(char const* s) { return new_date_str(s, TRANSFER); }

Variable* Variable::new_time_str(char const* s, Mode m) { return new_datetime_str_common(s, measure(s), TIME_STR, m); }
Variable* Variable::new_time_str_COPY(char const* s) { return new_time_str(s, COPY); }
Variable* Variable::new_time_str_BORROW(char const* s) { return new_time_str(s, BORROW); }
Variable* Variable::new_time_str_TRANSFER(char const* s) { return new_time_str(s, TRANSFER); }

Variable* Variable::new_datetime_str(char const* s, Mode m) {
    return new_datetime_str_common(s, measure(s), DATETIME_STR, m);
}
Variable* Variable::new_datetime_str_COPY(char const* s) { return new_datetime_str(s, COPY); }
Variable* Variable::new_datetime_str_BORROW(char const* s) { return new_datetime_str(s, BORROW); }
Variable* Variable::new_datetime_str_TRANSFER(char const* s) { return new_datetime_str(s, TRANSFER); }

Variable* Variable::new_guid(char const* s, Mode m) { return bufferValue(GUID, s, measure(s), m); }
Variable* Variable::new_guid_COPY(char const* s) { return new_guid(s, COPY); }
Variable* Variable::new_guid_BORROW(char const* s) { return new_guid(s, BORROW); }
Variable* Variable::new_guid_TRANSFER(char const* s) { return new_guid(s, TRANSFER); }

// ---- arrays ----

Variable* Variable::new_array(unsigned long n) {
    auto* v = new Variable(ARRAY);
    // The trailing parentheses set the slots to null, so an array that is only partly filled can
    // be cloned or destroyed.
    v->value.pointer = new Variable*[n]();
    v->size = n;
    v->owned = true;
    return v;
}

// The count includes first, and exactly that many arguments of type Variable* must follow the
// count; an empty slot needs a null pointer of that type, not a plain 0. The array takes over the
// items. With a count of zero, first is ignored and stays with the caller.
Variable* Variable::new_array(unsigned long n, Variable* first, ...) {
    Variable* v = new_array(n);
    if (n == 0) return v;
    Variable** slots = v->items();
    slots[0] = first;
    va_list args;
    va_start(args, first);
    for (unsigned long i = 1; i < n; ++i) slots[i] = va_arg(args, Variable*);
    va_end(args);
    return v;
}

// Returns the item that was in the slot, which the caller then has to delete. Null can mean an
// empty slot or a refused call; after a refusal the new item still belongs to the caller.
Variable* Variable::set_array_item(unsigned long i, Variable* item) {
    if (type != ARRAY || i >= size || value.pointer == nullptr) return nullptr;
    Variable** slots = items();
    Variable* previous = slots[i];
    slots[i] = item;
    return previous;
}

// ---- core objects ----

Variable* Variable::new_core_object(CoreObject* o) { return coreValue(CORE_OBJECT, o, COPY); }
Variable* Variable::new_core_object_TRANSFER(CoreObject* o) { return coreValue(CORE_OBJECT, o, TRANSFER); }
Variable* Variable::new_core_object(CoreObject* o, Mode m) { return coreValue(CORE_OBJECT, o, m); }
Variable* Variable::new_vornlist(CoreObject* o) { return coreValue(VORNLIST, o, COPY); }
Variable* Variable::new_vornlist_TRANSFER(CoreObject* o) { return coreValue(VORNLIST, o, TRANSFER); }
Variable* Variable::new_vornlist(CoreObject* o, Mode m) { return coreValue(VORNLIST, o, m); }
Variable* Variable::new_vornreference(CoreObject* o) { return coreValue(VORNREFERENCE, o, COPY); }
Variable* Variable::new_vornreference_TRANSFER(CoreObject* o) { return coreValue(VORNREFERENCE, o, TRANSFER); }
Variable* Variable::new_vornreference(CoreObject* o, Mode m) { return coreValue(VORNREFERENCE, o, m); }

// ---- date and time records ----

Variable* Variable::new_date_obj(long long day) {
    auto* record = new DateTimeRecord{};
    long long month0 = 0;
    TypeConversions::parseDateFromHorolog(day, record->year, month0, record->day);
    // The parser delivers the month counted from zero, while the record counts from one.
    record->month = month0 + 1;
    auto* v = new Variable(DATE_OBJ);
    v->value.pointer = record;
    v->owned = true;
    return v;
}

// 3725 seconds give hour 1, minute 2 and second 5. Whole days are not taken off, so 90000 seconds
// give hour 25.
Variable* Variable::new_time_obj(long long seconds) {
    long long hour = seconds / 3600;
    long long minute = (seconds - hour * 3600) / 60;
    long long second = seconds - hour * 3600 - minute * 60;
    return timeValue(hour, minute, second, 0);
}

Variable* Variable::new_time_obj(long long amount, long long exponent) {
    constexpr long long nanosPerDay = 86400000000000LL;
    // Adding 9 to the exponent turns seconds into nanoseconds: amount 37255 with exponent -1 is
    // 3725.5 seconds, or 3725500000000 nanoseconds, and ends as hour 1, minute 2, second 5 and
    // nanosecond 500000000. An amount too large for 64 bits is clamped before it is split.
    long long t = truncateToInt64(static_cast<double>(amount) * std::pow(10.0, static_cast<double>(exponent + 9)));
    // Drops whole days, unlike the other two overloads, so 90000 seconds give hour 1 here.
    t %= nanosPerDay;
    long long hour = t / 3600000000000LL;
    long long s = t / 1000000000LL;
    long long minute = (s - (s / 3600) * 3600) / 60;
    long long second = s - (s / 3600) * 3600 - minute * 60;
    long long nanosecond = t - s * 1000000000LL;
    return timeValue(hour, minute, second, nanosecond);
}

// The whole seconds are split first and the fraction becomes nanoseconds: 61.25 gives minute 1,
// second 1 and nanosecond 250000000. Both steps cut toward zero, so the parts of a negative input
// do not differ in sign.
Variable* Variable::new_time_obj(double seconds) {
    long long w = truncateToInt64(seconds);
    long long hour = w / 3600;
    long long minute = (w - hour * 3600) / 60;
    long long second = w - hour * 3600 - minute * 60;
    long long nanosecond = truncateToInt64((seconds - static_cast<double>(w)) * 1e9);
    return timeValue(hour, minute, second, nanosecond);
}

Variable* Variable::new_datetime_obj(long long posix) {
    auto* v = new Variable(DATETIME_OBJ);
    // The value adopts the returned record, and the destructor deletes it.
    v->value.pointer = TypeConversions::createDateTimeObjectFromPOSIX(posix);
    v->owned = true;
    return v;
}

// ---- clones ----

Variable* Variable::make_clone_COPY() const {
    // Arrays are copied in depth, item by item, with empty slots left null. They return early
    // because new_array already sets the size, the slots and the ownership.
    if (type == ARRAY) {
        Variable* clone = new_array(static_cast<unsigned long>(size));
        Variable** from = items();
        Variable** to = clone->items();
        for (unsigned long long i = 0; i < size; ++i)
            if (from != nullptr && from[i] != nullptr) to[i] = from[i]->make_clone_COPY();
        return clone;
    }
    auto* clone = new Variable(static_cast<Type>(type));
    clone->size = size;
    // Set whatever the source's own flag says, so the copy of a borrowed buffer outlives the
    // buffer it was made from.
    clone->owned = true;
    switch (type) {
    case BOOL:
    case INTEGER:
    case DOUBLE:
    case EXTENSION_OBJECT:
        clone->value = value;
        break;
    case DECIMAL:
        clone->extra = extra;
        clone->value = value;
        break;
    case DECIMAL_STR:
    case BYTES:
    case RAWBYTES:
        clone->extra = extra;
        clone->value.pointer = copyBuffer(type, value.pointer, size);
        break;
    case CORE_OBJECT:
    case VORNLIST:
    case VORNREFERENCE:
        // The object itself is not duplicated: both values point to it, and this reference
        // balances the one the clone's destructor releases.
        if (value.pointer != nullptr) karvocore_incrementReferenceCount(core_object());
        clone->value = value;
        break;
    case DATE_OBJ:
    case TIME_OBJ:
    case DATETIME_OBJ:
        clone->value.pointer = record() != nullptr ? new DateTimeRecord(*record()) : nullptr;
        break;
    case METATYPE:
        clone->extra = extra;
        if (value.pointer != nullptr) clone->value.pointer = static_cast<Variable*>(value.pointer)->make_clone_COPY();
        break;
    default:
        // Reached by the buffer types that do not use extra, such as texts and dates held as text.
        // A none value has nothing further to copy.
        if (is_buffer_type(type)) clone->value.pointer = copyBuffer(type, value.pointer, size);
        break;
    }
    return clone;
}

// Takes no reference and copies no buffer, so the source has to outlive the clone. As owned is
// false, destroying the clone leaves a shared payload untouched.
Variable* Variable::make_clone_BORROW() const {
    auto* clone = new Variable(static_cast<Type>(type));
    clone->size = size;
    clone->owned = false;
    if ((type >= BOOL && type <= INTEGER_STR) || type == DOUBLE || (type >= CCHARS && type <= DATETIME_OBJ) ||
        type == GUID) {
        clone->value = value;
    } else if (type == DECIMAL || type == DECIMAL_STR || type == BYTES || type == RAWBYTES || type == METATYPE) {
        clone->extra = extra;
        clone->value = value;
    }
    return clone;
}

// Call this while the borrowed buffer is still valid; afterwards the value no longer depends on
// it. The old pointer is not freed, as it belongs to someone else. A tag outside the tested set
// returns unchanged and stays borrowed.
void Variable::persist() {
    if (owned) return;
    bool persistable = (type >= BYTES && type <= UCHARS_OREF) || (type >= DATE_STR && type <= DATETIME_STR) ||
                       type == RAWBYTES || type == GUID;
    if (!persistable) return;
    value.pointer = copyBuffer(type, value.pointer, size);
    owned = true;
}

// ---- equality ----

bool Variable::equals(Variable const* other) const {
    if (other == nullptr) return false;
    // Texts are tried before the tag check because their tags may differ by width alone.
    // Everything else needs the same tag, so integer 1 and double 1.0 are not equal.
    if (isPlainText(type) && isPlainText(other->type)) return textsEqual(*this, *other);
    if (isOrefText(type) && isOrefText(other->type)) return textsEqual(*this, *other);
    if (type != other->type || size != other->size) return false;
    switch (type) {
    case BOOL:
    case INTEGER:
    case EXTENSION_OBJECT:
    case CORE_OBJECT:
    case VORNLIST:
    case VORNREFERENCE:
        // For the object types this compares the stored pointers, so two distinct objects with the
        // same content are not equal.
        return value.integer == other->value.integer;
    case INTEGER_STR:
    case DATE_STR:
    case TIME_STR:
    case DATETIME_STR:
    case GUID:
        return bytesEqual(*this, *other);
    case DOUBLE:
        // Follows the floating-point rules: NaN differs even from itself, and 0.0 equals -0.0.
        return value.real == other->value.real;
    case DECIMAL:
        // Compares the parts as stored, without normalizing: mantissa 10 with exponent -1 differs
        // from mantissa 1 with exponent 0.
        return extra == other->extra && value.integer == other->value.integer;
    case DECIMAL_STR:
    case BYTES:
    case RAWBYTES:
        return extra == other->extra && bytesEqual(*this, *other);
    case ARRAY: {
        Variable** a = items();
        Variable** b = other->items();
        for (unsigned long long i = 0; i < size; ++i) {
            // An empty slot matches just another empty slot, and must not reach the call below.
            if (a[i] == nullptr || b[i] == nullptr) {
                if (a[i] != b[i]) return false;
                continue;
            }
            if (!a[i]->equals(b[i])) return false;
        }
        return true;
    }
    case DATE_OBJ:
    case TIME_OBJ:
    case DATETIME_OBJ:
        return recordsEqual(record(), other->record());
    case METATYPE: {
        if (extra != other->extra) return false;
        auto* a = static_cast<Variable const*>(value.pointer);
        auto* b = static_cast<Variable const*>(other->value.pointer);
        if (a == nullptr || b == nullptr) return a == b;
        return a->equals(b);
    }
    default:
        return true;  // NONE and unknown tags
    }
}

// Matches plain texts of any width but not the OREF tags. The argument ends at its first zero, so
// a value with a zero inside cannot match. Its bytes are read as signed to agree with textElement.
bool Variable::equals(char const* text) const {
    if (text == nullptr || !isPlainText(type)) return false;
    size_t n = std::strlen(text);
    if (size != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (textElement(*this, i) != static_cast<signed char>(text[i])) return false;
    return true;
}

// Depends on the numeric order of the tags, as is_buffer_type does.
bool Variable::is_datatype() const {
    return type <= UCHARS_OREF || (type >= DATE_STR && type <= DATETIME_STR) || type == RAWBYTES || type == GUID;
}

// Changes the tag and keeps buffer, size and ownership, which works because both types have
// elements of one byte. The tag is not checked first: on a wide text, the size would then count
// bytes and the buffer would be freed with the wrong width.
void Variable::change_type_from_cchars_to_bytes() { type = BYTES; }

} // namespace karvo
