/*
 * The constructor installs one static callback, which locks the current host and passes requests
 * to a switch that acts on the object table. Objects travel to the core as raw addresses, and
 * their counts follow a fixed pattern: a new object's first reference goes to whoever receives it,
 * a further hand-out adds one, and a stored value holds its own. Dead objects stay in the table
 * until the host is destroyed, so misuse can be recorded instead of crashing. A failing request
 * returns null and parks a text that the core collects with a separate request. Tests read the
 * counters and the problem list afterwards.
 */
#pragma once

// A host program with a small object model, answering the 28 callback codes as a real host
// would: classes with constructors, methods, properties and collections, reference counts on
// every object, server proxies, thread and exit hooks. It checks the core as it goes: a call
// on an object whose last reference is gone, a reference given back twice, or an unknown
// thread token is recorded as a problem. One host at a time.
//
// Classes (as the server names them):
//   Counter(start)      methods add(n) -> value, name(), self(), twin(), value(), fail(text),
//                       raise(text), callServer(); properties value (integer), label (string)
//   Bag(items...)       a mixed list (collection kind 5); method push(x)
//   Numbers(n)          a list of data values 0..n-1 (kind 3)
//   Things(n)           a list of n new Counters (kind 4)
//   Blob(size)          a byte array (kind 1): byte i is i % 251; methods sum(), size()
//   Plain()             an object that is no collection
//   Liar(kind)          a collection of that kind that claims 2^40 items
//   Broken(...)         its constructor answers a text instead of an object
//   Echo                class methods echo(x), kinds(...), asInt(x), whoIs(x), make(), wrong(), nothing()
//   **Utility**         class method hello()

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Gateway.h"
#include "TransportText.h"
#include "Variable.h"
#include "karvocore.h"

namespace vorn_test {

class ObjectHost {
public:
    // One record serves all the classes; which fields matter depends on the class and the
    // collection kind. Its address is the handle the core sees.
    struct Object {
        std::string cls;
        // Starts at 1 for the first holder. At 0 the object is dead but its memory remains, so
        // later use can be detected.
        int refs = 1;
        bool proxy = false;
        std::wstring oref;                        // of a proxy
        karvo::CoreObject* connection = nullptr;  // of a proxy, not counted
        long long value = 0;
        std::wstring label;
        std::vector<karvo::Variable*> items;  // owned; an object item holds a reference
        std::string bytes;
        // Filled by array writes whose chunk is not narrow bytes, and read back by the stream
        // method "text".
        std::wstring text;
        karvo::CollectionType kind = karvo::COLLECTION_NONE;
        // Negative means that the real element or byte count is reported.
        long long claimedLength = -1;  // what a Liar says its length is
    };

    // The current host is set before the callback is installed, so a call that arrives finds an
    // object to go to.
    ObjectHost() {
        current() = this;
        karvo::Gateway::functionPointer_extensionCallback = &callback;
    }
    ~ObjectHost() {
        // The callback is removed first, so nothing enters the host while it is taken apart.
        karvo::Gateway::functionPointer_extensionCallback = nullptr;
        current() = nullptr;
        // The values are deleted without giving back references: the objects they point to go with
        // the table anyway. Objects that died earlier have already emptied their lists.
        for (auto& o : objects)
            for (karvo::Variable* v : o->items) delete v;
    }
    ObjectHost(ObjectHost const&) = delete;
    ObjectHost& operator=(ObjectHost const&) = delete;

    static karvo::ExtensionCallbackFunction function() { return &callback; }

    // ---- what the tests read ----
    int count(karvo::ExtensionCallbackCode code) {
        std::lock_guard<std::recursive_mutex> g(lock);
        // A code that was not called yet reads as 0.
        return counts[code];
    }
    // CALLBACK_METHOD_META / CALLBACK_PROPERTY_META asked about "Class.member".
    int metaAsked(std::string const& member) {
        std::lock_guard<std::recursive_mutex> g(lock);
        // Methods are stored as "Counter.add", while properties carry a prefix, as in "property
        // Counter.value"; a test must ask with the same key.
        return metaCounts[member];
    }
    std::vector<std::string> problems() {
        std::lock_guard<std::recursive_mutex> g(lock);
        return trouble;
    }
    // Objects whose last reference is not given back yet (proxies included).
    size_t live() {
        std::lock_guard<std::recursive_mutex> g(lock);
        size_t n = 0;
        for (auto& o : objects) n += o->refs > 0 ? 1 : 0;
        return n;
    }
    size_t made() {
        std::lock_guard<std::recursive_mutex> g(lock);
        // Counts objects that are already dead too, since decref does not remove them from the
        // table.
        return objects.size();
    }
    std::vector<std::wstring> modules() {
        std::lock_guard<std::recursive_mutex> g(lock);
        return loaded;
    }
    std::set<void*> registered() {
        std::lock_guard<std::recursive_mutex> g(lock);
        return inRegistry;
    }
    int refsOf(void* p) {
        std::lock_guard<std::recursive_mutex> g(lock);
        // The pointer is not checked: it must be a handle made by this host.
        return static_cast<Object*>(p)->refs;
    }
    // The pointers stay valid until the host is destroyed, even for objects that die or when more
    // are added.
    std::vector<Object*> all() {
        std::lock_guard<std::recursive_mutex> g(lock);
        std::vector<Object*> out;
        for (auto& o : objects) out.push_back(o.get());
        return out;
    }
    // Sessions that began (INIT_THREAD) and have not ended (END_THREAD).
    int openSessions() {
        std::lock_guard<std::recursive_mutex> g(lock);
        return static_cast<int>(tokens.size());
    }
    // Written to the standard output (buffered) by the process exit handlers.
    const char* exitHandlerOutput = nullptr;
    // What callServer(text) asks the server: a class method of the server with the text.
    std::wstring serverClass = L"%Test.Gateway";
    std::wstring serverMethod = L"Inner";

private:
    using V = karvo::Variable;

    static ObjectHost*& current() {
        static ObjectHost* host = nullptr;
        return host;
    }

    // ---- values ----
    static bool isText(V const* v) {
        return v != nullptr && (v->type == V::CCHARS || v->type == V::WCHARS || v->type == V::UCHARS);
    }
    static std::wstring textOf(V const* v) {
        // Null and NONE both read as empty text, so a missing argument needs no check in the
        // callers.
        if (v == nullptr || v->type == V::NONE) return L"";
        // The conversion yields a new variable that this function must delete; the unique_ptr does
        // so after the text is copied.
        std::unique_ptr<V> w(v->convert_to_wstring_variable());
        return w && w->value.pointer ? std::wstring(w->as<wchar_t>(), w->size) : L"";
    }
    // For comparing class and member names, which are ASCII here; any other character becomes '?',
    // so "Zähler" would give "Z?hler".
    static std::string narrowOf(V const* v) {
        std::string out;
        for (wchar_t c : textOf(v)) out += c < 0x80 ? static_cast<char>(c) : '?';
        return out;
    }
    // A missing number counts as 0, so a Counter made without arguments starts at 0.
    static long long intOf(V* v) { return v == nullptr ? 0 : v->convert_to_int64(); }
    // Gives null for a missing array, a value of another type or an index past the end. The
    // handlers rely on this to read arguments without checking how many came.
    static V* item(V* array, unsigned long long i) {
        return array != nullptr && array->type == V::ARRAY && i < array->size ? array->items()[i] : nullptr;
    }
    static unsigned long long sizeOf(V* array) { return array != nullptr && array->type == V::ARRAY ? array->size : 0; }
    static V* marker(karvo::MetaType m, char const* hint = nullptr) {
        return V::new_metatype(m, hint != nullptr ? V::new_string(hint) : nullptr);
    }
    // An empty list gives an array of size 0, which is not the same answer as the NONE value
    // returned for members without metadata.
    static V* markers(std::initializer_list<karvo::MetaType> types) {
        V* a = V::new_array(types.size());
        unsigned long i = 0;
        for (karvo::MetaType t : types) a->set_array_item(i++, marker(t));
        return a;
    }
    // Slot 0 holds the result marker and slot 1 the array of argument markers: Counter.add becomes
    // [INTEGER, [INTEGER]].
    static V* methodMeta(karvo::MetaType result, std::initializer_list<karvo::MetaType> args, char const* hint = nullptr) {
        V* a = V::new_array(2);
        a->set_array_item(0, marker(result, hint));
        a->set_array_item(1, markers(args));
        return a;
    }

    Object* objectOf(V const* v) {
        // Only the type and null are checked; the address itself is taken as one of this host's
        // objects.
        if (v == nullptr || v->type != V::EXTENSION_OBJECT || v->value.pointer == nullptr) return nullptr;
        return static_cast<Object*>(v->value.pointer);
    }
    // An object the core hands in must be alive.
    Object* use(V const* v, char const* what) {
        Object* o = objectOf(v);
        // The problem is recorded and the call goes on with the dead object, whose memory is still
        // there; the test fails on the list, not on a crash.
        if (o != nullptr && o->refs <= 0) trouble.push_back(std::string(what) + " on a dead " + o->cls);
        return o;
    }
    Object* newObject(std::string cls) {
        objects.push_back(std::make_unique<Object>());
        Object* o = objects.back().get();
        o->cls = std::move(cls);
        return o;
    }
    // A value the host keeps: an object in it gets a reference of the host's.
    V* keep(V const* v) {
        // The added reference is what drop() later gives back, so the two must stay paired for
        // whatever sits in an item list.
        if (Object* o = use(v, "keep")) ++o->refs;
        return v != nullptr ? v->make_clone_COPY() : V::new_none();
    }
    void drop(V* v) {
        // The handle is read and its reference given back before the variable that carries it is
        // deleted.
        if (Object* o = objectOf(v)) decref(o);
        delete v;
    }
    void decref(Object* o) {
        if (o->refs <= 0) {
            // The count stays where it is, so a surplus release neither goes negative nor runs the
            // clean-up below a second time.
            trouble.push_back("reference given back twice on " + o->cls);
            return;
        }
        if (--o->refs > 0) return;
        // A proxy that goes tells its connection, as a host's proxy object does when it is freed.
        if (o->proxy && o->connection != nullptr) {
            std::unique_ptr<V> oref(V::new_string(o->oref));
            // Runs inside the host's lock and uses the stored connection pointer, which holds no
            // reference; the connection must therefore outlive its proxies.
            karvocore_removeVORNObject(o->connection, oref.get());
        }
        std::vector<V*> items;
        // The list is emptied before the items are dropped, so a nested release that comes back to
        // this object finds nothing left to free. For Things(3), the last release takes its three
        // Counters from 1 to 0 as well.
        items.swap(o->items);
        for (V* v : items) drop(v);
    }
    // A result that is an object carries one reference for the core.
    V* give(Object* o) {
        ++o->refs;
        return V::new_extension_object(o);
    }
    V* fresh(Object* o) { return V::new_extension_object(o); }  // its first reference is the core's
    // Parks the text and returns null, the sign of failure to the core. There is one slot, so a
    // second failure before the text is fetched replaces the first.
    V* fail(std::wstring const& text) {
        pendingError = text;
        return nullptr;
    }

    // Builds an object by class name, with one reference for the caller to pass on. Null means an
    // unknown class, which the construct request turns into an error text.
    Object* make(std::string const& cls, V* args) {
        if (cls == "Counter") {
            Object* o = newObject(cls);
            o->value = intOf(item(args, 0));
            return o;
        }
        if (cls == "Bag") {
            Object* o = newObject(cls);
            o->kind = karvo::MIXED_LIST;
            // Arguments belong to the caller, so the bag stores clones and takes its own reference
            // on objects among them.
            for (unsigned long long i = 0; i < sizeOf(args); ++i) o->items.push_back(keep(item(args, i)));
            return o;
        }
        if (cls == "Numbers") {
            Object* o = newObject(cls);
            o->kind = karvo::DATATYPE_LIST;
            // A count of zero or less leaves the list empty.
            for (long long i = 0; i < intOf(item(args, 0)); ++i) o->items.push_back(V::new_integer(i));
            return o;
        }
        if (cls == "Things") {
            Object* o = newObject(cls);
            o->kind = karvo::OBJECT_LIST;
            for (long long i = 0; i < intOf(item(args, 0)); ++i) {
                Object* c = newObject("Counter");
                c->value = i;
                // The list itself takes over the Counter's first reference, so nothing is added:
                // Things(3) holds Counters 0, 1 and 2 with one reference each.
                o->items.push_back(fresh(c));
            }
            return o;
        }
        if (cls == "Blob") {
            Object* o = newObject(cls);
            o->kind = karvo::BINARY_STREAM;
            long long n = intOf(item(args, 0));
            o->bytes.resize(static_cast<size_t>(n));
            // Byte 250 is 250 and byte 251 starts again at 0. As 251 does not divide a power of
            // two, a chunk that lands 256 bytes off shows up as different content.
            for (long long i = 0; i < n; ++i) o->bytes[static_cast<size_t>(i)] = static_cast<char>(i % 251);
            return o;
        }
        if (cls == "Plain") return newObject(cls);
        if (cls == "Liar") {
            Object* o = newObject(cls);
            o->kind = static_cast<karvo::CollectionType>(intOf(item(args, 0)));
            // No items are stored, so the claimed 1099511627776 is met by a failure as soon as an
            // item or a byte is asked for.
            o->claimedLength = 1LL << 40;
            return o;
        }
        return nullptr;
    }

    V* constructorMeta(std::string const& cls, long long n) {
        if (cls == "Counter") return markers({karvo::MetaType_INTEGER});
        if (cls == "Numbers" || cls == "Things" || cls == "Blob" || cls == "Liar") return markers({karvo::MetaType_INTEGER});
        (void)n;
        // The argument count plays no part in the answer; classes not named above get no
        // constructor metadata.
        return V::new_none();
    }

    V* methodMetaOf(std::string const& member) {
        using karvo::MetaType_INTEGER;
        using karvo::MetaType_STRING;
        using karvo::MetaType_VARIANT;
        if (member == "Counter.add") return methodMeta(MetaType_INTEGER, {MetaType_INTEGER});
        if (member == "Counter.name") return methodMeta(MetaType_STRING, {});
        // The hint names the class of the returned object, which the VARIANT marker alone does not
        // tell.
        if (member == "Counter.self" || member == "Counter.twin") return methodMeta(MetaType_VARIANT, {}, "Counter");
        if (member == "Echo.echo" || member == "Echo.whoIs") return methodMeta(MetaType_VARIANT, {MetaType_VARIANT});
        if (member == "Echo.asInt") return methodMeta(MetaType_INTEGER, {MetaType_INTEGER});
        if (member == "Echo.make") return methodMeta(MetaType_VARIANT, {}, "Counter");
        // Members left out on purpose or unknown look alike here: the core gets NONE.
        return V::new_none();
    }

    V* propertyMetaOf(std::string const& member) {
        if (member == "Counter.value") return marker(karvo::MetaType_INTEGER);
        if (member == "Counter.label") return marker(karvo::MetaType_STRING);
        return V::new_none();
    }

    std::wstring whoIs(V* v) {
        Object* o = use(v, "whoIs");
        if (o == nullptr) return L"value " + textOf(v);
        if (o->proxy) return L"proxy " + o->oref;
        // A Counter holding 7 reads "Counter 7", a plain number 5 reads "value 5". Copying the
        // class name character by character works because class names are ASCII.
        return std::wstring(o->cls.begin(), o->cls.end()) + L" " + std::to_wstring(o->value);
    }

    // Dispatches in order: static classes by the requested name, then instance methods by the
    // object's own class or collection kind. A name that matches nothing falls through to the
    // error at the end, such as "No method Echo.foo".
    V* invoke(std::string const& cls, Object* self, std::string const& name, V* args) {
        std::string member = cls + "." + name;
        if (cls == "Echo") {
            if (name == "echo") return keepResult(item(args, 0));
            if (name == "kinds") {
                std::wstring text;
                // Lists the type number of each argument as the host received it, separated by
                // commas; an empty slot shows as 99.
                for (unsigned long long i = 0; i < sizeOf(args); ++i)
                    text += (i ? L"," : L"") + std::to_wstring(item(args, i) ? item(args, i)->type : 99);
                return V::new_string(text);
            }
            // Doubled, so 21 answers 42 and an argument merely passed back can be told from one
            // that was read as a number.
            if (name == "asInt") return V::new_integer(intOf(item(args, 0)) * 2);
            if (name == "whoIs") return V::new_string(whoIs(item(args, 0)));
            if (name == "make") {
                Object* o = newObject("Counter");
                o->value = 7;
                return fresh(o);
            }
            if (name == "wrong") return V::new_array(0);
            if (name == "nothing") return V::new_none();
        }
        if (cls == "**Utility**" && name == "hello") return V::new_string(L"hello from the host");
        if (self != nullptr && self->cls == "Counter") {
            if (name == "add") {
                self->value += intOf(item(args, 0));
                return V::new_integer(self->value);
            }
            // The umlaut makes the result non-ASCII, so it also exercises the text conversion.
            if (name == "name") return V::new_string(L"Zähler " + std::to_wstring(self->value));
            // The same object goes out again and needs one more reference; with fresh() the core's
            // later release would use up a reference that someone else holds.
            if (name == "self") return give(self);
            if (name == "twin") {
                Object* o = newObject("Counter");
                o->value = self->value;
                return fresh(o);
            }
            // Ten times the property of the same name: for a Counter of 7 the method answers 70
            // and the property 7, which shows which route was taken.
            if (name == "value") return V::new_integer(self->value * 10);
            if (name == "fail") return fail(textOf(item(args, 0)));
            // Leaves the callback as a C++ exception instead of a null result with a parked text;
            // the host's lock is released as the stack unwinds.
            if (name == "raise") throw std::runtime_error(karvo::traceBytes(textOf(item(args, 0))));
            if (name == "callServer") return callServer(item(args, 0));
        }
        // Matched by kind and not by class, so a Liar of this kind accepts a push too, although
        // its claimed length does not change.
        if (self != nullptr && self->kind == karvo::MIXED_LIST && name == "push") {
            self->items.push_back(keep(item(args, 0)));
            return V::new_integer(static_cast<long long>(self->items.size()));
        }
        if (self != nullptr && self->kind == karvo::BINARY_STREAM) {
            if (name == "sum") {
                long long sum = 0;
                // Read as unsigned, or bytes above 127 would count as negative where char is
                // signed. Blob(4) gives 0+1+2+3 = 6.
                for (unsigned char c : self->bytes) sum += c;
                return V::new_integer(sum);
            }
            if (name == "size") return V::new_integer(static_cast<long long>(self->bytes.size()));
            if (name == "text") return V::new_string(self->text);
        }
        return fail(L"No method " + std::wstring(member.begin(), member.end()));
    }

    // An object goes back with a reference added, any other value as a clone, because the original
    // stays with the caller or the list. List reads pass through here too, so a dead item is
    // reported as "echo on a dead ...".
    V* keepResult(V* v) {
        if (Object* o = use(v, "echo")) return give(o);
        return v != nullptr ? v->make_clone_COPY() : V::new_none();
    }

    // The host calls the server on the connection whose request it serves, as host code does
    // through the flat interface, and then reads its argument again.
    V* callServer(V* argument);

    // Member requests pack their target into the first value as an array of class name, object and
    // member name; the second value carries the arguments. Requests about one object or one name
    // pass it directly.
    V* answer(karvo::ExtensionCallbackCode code, V* a, V* b) {
        using namespace karvo;
        // Counted before the work, so requests that fail are included.
        ++counts[code];
        switch (code) {
        case CALLBACK_INIT_THREAD:
            // Tokens start at 1, so a missing token, which reads as 0, cannot match an open
            // session.
            tokens.insert(++nextToken);
            return V::new_integer(nextToken);
        case CALLBACK_END_THREAD:
            // erase returns 1 only for a token that is still open, so ending the same session
            // twice is also reported.
            if (a == nullptr || tokens.erase(intOf(a)) != 1) trouble.push_back("END_THREAD without its INIT_THREAD token");
            return V::new_none();
        case CALLBACK_LOAD_MODULE:
            if (textOf(a) == L"missing") return fail(L"No module named missing");
            // A module "tools" is logged as "tools", or as "tools:system" when the second value is
            // true.
            loaded.push_back(textOf(a) + (b != nullptr && b->as_bool() ? L":system" : L""));
            return V::new_none();
        case CALLBACK_CONSTRUCTOR_META: return constructorMeta(narrowOf(a), intOf(b));
        case CALLBACK_METHOD_META: {
            std::string member = narrowOf(item(a, 0)) + "." + narrowOf(item(a, 2));
            ++metaCounts[member];
            return methodMetaOf(member);
        }
        case CALLBACK_PROPERTY_META: {
            std::string member = narrowOf(item(a, 0)) + "." + narrowOf(item(a, 2));
            // The prefix keeps the property Counter.value apart from the method of that name.
            ++metaCounts["property " + member];
            return propertyMetaOf(member);
        }
        case CALLBACK_CONSTRUCT: {
            std::string cls = narrowOf(a);
            // Called only for the check: a dead object among the arguments is recorded even if the
            // constructor ignores it.
            for (unsigned long long i = 0; i < sizeOf(b); ++i) use(item(b, i), "constructor argument");
            // Handled before make(), which does not know this class and would lead to an ordinary
            // error instead of a result of the wrong type.
            if (cls == "Broken") return V::new_string("not an object");
            Object* o = make(cls, b);
            if (o == nullptr) return fail(L"No class " + textOf(a));
            return fresh(o);
        }
        case CALLBACK_INVOKE_METHOD: {
            Object* self = use(item(a, 1), "method");
            for (unsigned long long i = 0; i < sizeOf(b); ++i) use(item(b, i), "method argument");
            return invoke(narrowOf(item(a, 0)), self, narrowOf(item(a, 2)), b);
        }
        case CALLBACK_GET_ATTRIBUTE: {
            Object* self = use(item(a, 1), "get");
            std::string name = narrowOf(item(a, 2));
            // Any object answers these two names whatever its class; a Plain reports 0 and an
            // empty label.
            if (self != nullptr && name == "value") return V::new_integer(self->value);
            if (self != nullptr && name == "label") return V::new_string(self->label);
            return fail(L"No property " + textOf(item(a, 2)));
        }
        case CALLBACK_SET_ATTRIBUTE: {
            Object* self = use(item(a, 1), "set");
            use(b, "set value");
            std::string name = narrowOf(item(a, 2));
            // Only the number or the text is copied, so no reference to an assigned object is
            // kept.
            if (self != nullptr && name == "value") self->value = intOf(b);
            else if (self != nullptr && name == "label") self->label = textOf(b);
            else return fail(L"No property " + textOf(item(a, 2)));
            return V::new_none();
        }
        case CALLBACK_COLLECTION_TYPE: {
            Object* self = use(item(a, 1), "collection type");
            return V::new_integer(self != nullptr ? self->kind : COLLECTION_NONE);
        }
        case CALLBACK_COLLECTION_LENGTH: {
            Object* self = use(item(a, 1), "length");
            if (self == nullptr) return fail(L"no object");
            // The claim goes ahead of the real size; objects that are no collection have no items
            // and answer 0.
            if (self->claimedLength >= 0) return V::new_integer(self->claimedLength);
            size_t n = self->kind == BINARY_STREAM ? self->bytes.size() : self->items.size();
            return V::new_integer(static_cast<long long>(n));
        }
        case CALLBACK_COLLECTION_GET_ITEM: {
            Object* self = use(item(a, 1), "get item");
            long long i = intOf(b);
            // Checked against the stored items and not the claimed length, so a Liar fails at
            // index 0. A Blob does too, as its content is reached by slices.
            if (self == nullptr || i < 0 || static_cast<size_t>(i) >= self->items.size())
                return fail(L"index out of range: " + std::to_wstring(i));
            return keepResult(self->items[static_cast<size_t>(i)]);
        }
        case CALLBACK_COLLECTION_SET_ITEM: {
            Object* self = use(item(a, 1), "set item");
            long long i = intOf(item(b, 0));
            if (self == nullptr || i < 0 || static_cast<size_t>(i) >= self->items.size())
                return fail(L"index out of range: " + std::to_wstring(i));
            // The new value is kept before the old one is dropped. If both are the same object
            // with one reference, it goes from 1 to 2 and back to 1; the other order would kill it
            // on the way.
            V* kept = keep(item(b, 1));
            drop(self->items[static_cast<size_t>(i)]);
            self->items[static_cast<size_t>(i)] = kept;
            return V::new_none();
        }
        case CALLBACK_BYTES_SLICE: {
            Object* self = use(item(a, 1), "slice");
            long long at = intOf(item(b, 0)), n = intOf(item(b, 1));
            ++slices;
            // Logged before the range check, so refused slices appear as well.
            sliceLog.push_back({at, n});
            // The end may equal the size: of 10 bytes, offset 8 with length 2 is granted and
            // length 3 is refused.
            if (self == nullptr || at < 0 || n < 0 || static_cast<size_t>(at + n) > self->bytes.size())
                return fail(L"slice out of range");
            // Points straight into the object's buffer with no copy made here; a later write that
            // grows the buffer may move it.
            return V::new_bytes_BORROW(reinterpret_cast<unsigned char const*>(self->bytes.data()) + at,
                                       static_cast<unsigned long>(n));
        }
        case CALLBACK_BYTEARRAY_WRITE: {
            Object* self = use(item(a, 1), "write");
            long long at = intOf(item(b, 0));
            V* chunk = item(b, 1);
            if (self == nullptr || at < 0 || chunk == nullptr) return fail(L"bad write");
            if (chunk->type == V::CCHARS) {
                std::string bytes(chunk->as<char>(), chunk->size);
                // Grows the array when needed and never shrinks it, with zeros in any gap: 3 bytes
                // written at offset 5 of a 4-byte array give 8 bytes, and byte 4 is 0.
                if (self->bytes.size() < static_cast<size_t>(at) + bytes.size()) self->bytes.resize(at + bytes.size());
                self->bytes.replace(static_cast<size_t>(at), bytes.size(), bytes);
            } else {
                // Any other chunk is handled as text, with the offset counted in wide characters
                // and not in bytes.
                std::wstring text = textOf(chunk);
                if (self->text.size() < static_cast<size_t>(at) + text.size()) self->text.resize(at + text.size());
                self->text.replace(static_cast<size_t>(at), text.size(), text);
            }
            return V::new_none();
        }
        case CALLBACK_INCREF: {
            // A dead object is reported here and still gets its count raised, so it would show as
            // live afterwards.
            Object* o = use(a, "INCREF");
            if (o != nullptr) ++o->refs;
            return V::new_none();
        }
        case CALLBACK_DECREF: {
            // Uses the plain lookup because decref() reports a dead object itself; going through
            // use() would record the same mistake twice.
            Object* o = objectOf(a);
            if (o != nullptr) decref(o);
            return V::new_none();
        }
        case CALLBACK_REGISTER_OBJECT:
            // A set of addresses: registering twice leaves one entry, and no reference is taken.
            inRegistry.insert(a != nullptr ? a->value.pointer : nullptr);
            return V::new_none();
        case CALLBACK_UNREGISTER_OBJECT:
            inRegistry.erase(a != nullptr ? a->value.pointer : nullptr);
            return V::new_none();
        case CALLBACK_NEW_SERVER_PROXY: {
            Object* o = newObject("%proxy");
            o->proxy = true;
            o->oref = textOf(b);
            // Without a connection value the pointer stays null, and the proxy's end is then not
            // reported to the core.
            if (a != nullptr && a->type == V::CORE_OBJECT) o->connection = a->core_object();
            return fresh(o);
        }
        case CALLBACK_PROCESS_EXIT_HANDLERS:
            if (exitHandlerOutput != nullptr) std::printf("%s", exitHandlerOutput);
            return V::new_none();
        default: return V::new_none();
        }
    }

    static karvo::Variable* callback(karvo::ExtensionCallbackCode code, karvo::Variable* a, karvo::Variable* b) {
        ObjectHost* h = current();
        if (h == nullptr) return nullptr;
        // Held for the whole request, so requests from several threads are answered one after
        // another.
        std::unique_lock<std::recursive_mutex> g(h->lock);
        if (code == karvo::CALLBACK_GET_ERROR_TEXT) {
            if (h->pendingError.empty()) return nullptr;
            std::wstring text;
            // Swapping empties the slot, so a text is handed out once and a second ask gets null.
            // These asks return before the counting.
            text.swap(h->pendingError);
            return karvo::Variable::new_string(text);
        }
        return h->answer(code, a, b);
    }

public:
    // The slices asked for, in order: (offset, length).
    std::vector<std::pair<long long, long long>> sliceLog;
    // Matches the size of the log above. Tests read both without the lock, so only when no request
    // is running.
    int slices = 0;

private:
    // Recursive because a request can lead to another on the same thread, as callServer() does; a
    // plain mutex would deadlock.
    std::recursive_mutex lock;
    // Owns the objects through pointers, so growth of the vector leaves the addresses held by the
    // core unchanged.
    std::vector<std::unique_ptr<Object>> objects;
    std::map<int, int> counts;
    std::map<std::string, int> metaCounts;
    std::vector<std::string> trouble;
    std::vector<std::wstring> loaded;
    std::set<void*> inRegistry;
    std::set<long long> tokens;
    long long nextToken = 0;
    std::wstring pendingError;
};

inline karvo::Variable* ObjectHost::callServer(V* argument) {
    // The host's lock is held by this thread (a recursive lock): the requests that the server
    // sends meanwhile reach this same host on this thread.
    karvocore_value* context = karvocore_getContextConnection();
    if (context == nullptr) return fail(karvocore_getLastError()->message);
    // Takes over the context value, so it is deleted on each way out from here.
    std::unique_ptr<V> connectionValue(context);
    karvocore_object* native = karvocore_createVORN(connectionValue->core_object());
    if (native == nullptr) return fail(karvocore_getLastError()->message);
    std::unique_ptr<V> cls(V::new_string(serverClass)), method(V::new_string(serverMethod));
    V* result = karvocore_executeNative(native, karvo::NATIVE_CLASS_METHOD_VALUE, karvo::MetaType_STRING, cls.get(),
                                        method.get(), argument, nullptr);
    // A result may point into the native-call object's message: it is read before that goes.
    std::wstring answer = result != nullptr ? textOf(result) : L"";
    // Deleted before the native-call object because it may refer to that object's message;
    // deleting null is harmless, so a failed call takes the same path.
    delete result;
    karvocore_deleteObject(native);
    if (result == nullptr) return fail(karvocore_getLastError()->message);
    // The argument is read only now, after the nested requests, so damage to it would show in the
    // answer: "hi" with a server reply "yo" gives "hi yo".
    return V::new_string(textOf(argument) + L" " + answer);
}

} // namespace vorn_test
