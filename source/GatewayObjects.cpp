// The server's calls on host objects: construct ("YA"), call a method ("YU"), read a
// property ("YV") and write one ("YB"), with the closed-OREF list that leads each of them.

#include <exception>
#include <memory>
#include <string>

#include "BufferReader.h"
#include "BufferWriter.h"
#include "Connection.h"
#include "Gateway.h"
#include "GatewayValues.h"
#include "InStream.h"
#include "MetaCache.h"
#include "OutStream.h"
#include "Variable.h"

namespace karvo {

namespace {

// Target text that executeMethod answers itself when it knows the method name. Any other name
// under it falls through to the collection methods and then to the host, like that of an ordinary
// class.
constexpr char UTILITY[] = "**Utility**";

bool isText(Variable const* v) {
    return v != nullptr && (v->type == Variable::CCHARS || v->type == Variable::WCHARS || v->type == Variable::UCHARS);
}

// Reads through unsigned types, so a byte above 127 comes out as 128 to 255 and never as a
// negative number that would upset the digit tests. The index is not checked here: callers keep it
// below size and have passed the text through isText, since the default case takes the rest for
// wide text.
unsigned long unitAt(Variable const* text, unsigned long long i) {
    switch (text->type) {
    case Variable::CCHARS: return text->as<unsigned char>()[i];
    case Variable::UCHARS: return text->as<char16_t>()[i];
    default: return static_cast<unsigned long>(static_cast<unsigned int>(text->as<wchar_t>()[i]));
    }
}

// Gives empty text for a null variable or one that converts to nothing, so the log lines can use
// it on optional names. The converted variable belongs to this function and is freed after the
// copy.
std::wstring textOf(Variable const* v) {
    if (v == nullptr) return std::wstring();
    std::unique_ptr<Variable> wide(v->convert_to_wstring_variable());
    if (wide == nullptr || wide->value.pointer == nullptr) return std::wstring();
    return std::wstring(wide->as<wchar_t>(), static_cast<size_t>(wide->size));
}

// Stands a NONE variable in for a null pointer, so the callers can look at the type without a null
// test of their own.
Variable* orNone(Variable* v) { return v != nullptr ? v : Variable::new_none(); }

// The class name and host object a call addresses. A class call keeps the target text as its
// class name; an object call takes the cast type registered with the object.
Variable* resolveTarget(Connection* c, std::unique_ptr<Variable>& target, void*& object) {
    unsigned long long oref = get_oref_from_primary_scope(target.get());
    object = nullptr;
    // A class call hands the text itself on: the caller's target is null from here, and the
    // returned pointer must be taken over, as newDescriptor does.
    if (oref == 0) return target.release();
    object = c->registry_NetRemoteObject_get_object_from_oref(oref);
    // Going on without the object would call the host with no class and no object.
    if (object == nullptr)
        throw CoreException(ERROR_ARG_BAD, L"No host object is registered under the object reference " +
                                               std::to_wstring(oref));
    // The cast type becomes the class name in the descriptor. An object registered without one
    // gets NONE, and the object pointer alone then tells the host what is meant.
    std::unique_ptr<Variable> type(c->registry_NetRemoteObject_get_type_from_oref(oref));
    return type != nullptr ? type->make_clone_COPY() : Variable::new_none();
}

// [class name, host object (null for a class call), member name]; takes both texts over.
Variable* newDescriptor(Variable* className, void* object, Variable* member) {
    // Both texts get an owner before the array is allocated, so neither is lost if that allocation
    // throws.
    std::unique_ptr<Variable> cls(className), name(member);
    std::unique_ptr<Variable> descriptor(Variable::new_array(3));
    descriptor->set_array_item(0, cls.release());
    descriptor->set_array_item(1, Variable::new_extension_object(object));
    descriptor->set_array_item(2, name.release());
    return descriptor.release();
}

enum class Pseudo { LENGTH, GET, SET, GET_ALL, SET_ALL };

// One row for each collection method: the name as the server sends it and the exact number of
// arguments it takes.
struct PseudoMethod {
    char const* name;
    Pseudo kind;
    unsigned long count;
};

constexpr PseudoMethod pseudoMethods[] = {{"%len", Pseudo::LENGTH, 0},
                                          {"%get", Pseudo::GET, 1},
                                          {"%set", Pseudo::SET, 2},
                                          {"%getall", Pseudo::GET_ALL, 0},
                                          {"%setall", Pseudo::SET_ALL, 1}};

// Puts the count sent into the message: "%get" with 3 arguments reads "Method not found: %get(3)".
std::wstring notFound(char const* name, unsigned long n) {
    return L"Method not found: " + widenBytes(name) + L"(" + std::to_wstring(n) + L")";
}

} // namespace

unsigned long long get_oref_from_primary_scope(Variable* target) {
    if (target == nullptr || target->type == Variable::NONE)
        throw CoreException(ERROR_ARG_BAD, L"Classname or OREF cannot be null");
    if (!isText(target)) throw CoreException(ERROR_ARG_BAD, L"Invalid Classname or OREF");
    unsigned long long oref = 0;
    unsigned long long i = 0;
    for (; i < target->size; ++i) {
        unsigned long c = unitAt(target, i);
        if (c < '0' || c > '9') break;
        oref = oref * 10 + (c - '0');
    }
    if (i == 0) return 0;
    // Digits count as a reference only when they fill the text or end at '@'. In "7up" the scan
    // stops at 'u', so the whole text is a class name.
    if (i < target->size && unitAt(target, i) != '@') return 0;
    return oref;
}

// Must come before any other read of a request, because the closed list leads the message and
// reading it moves the reader on to the call itself.
void Gateway::releaseClosedObjects() {
    Connection* c = connection();
    BufferReader* reader = m_inStream->getReader();
    unsigned long n = readCount();
    // Each closed proxy goes, whatever becomes of the others.
    std::exception_ptr first;
    for (unsigned long i = 0; i < n; ++i) {
        // The read stays outside the try: a failed removal still lets the loop consume all n
        // references, but a failed read ends it at once, since the position in the message is then
        // unknown.
        unsigned long long oref = static_cast<unsigned long long>(reader->getInt());
        try {
            c->registry_NetRemoteObject_remove_by_oref(oref);
        } catch (...) {
            // Keeps the first failure to report once the list is done; later ones are dropped.
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

// Writes the two undefined values that close the replies of all four calls.
void Gateway::redirectOutput() {
    BufferWriter* writer = m_outStream->getWriter();
    writer->setUndefined();
    writer->setUndefined();
}

// The server picks the reference and sends it ahead of the class name; the new object is filed
// under that number, so the reply carries no object, just the end mark and the redirect values.
void Gateway::executeConstructor() {
    Connection* c = connection();
    releaseClosedObjects();
    BufferReader* reader = m_inStream->getReader();
    unsigned long long oref = static_cast<unsigned long long>(reader->getInt());
    std::unique_ptr<Variable> className(orNone(reader->getVariable(MetaType_STRING)));
    unsigned long n = readCount();
    log(L" >> EXECUTE_CONSTRUCTOR: " + textOf(className.get()));
    std::unique_ptr<MetaData> spare;
    MetaData* meta = getConstructorMetaInfo(className.get(), n, spare);
    Variable* arguments = dynamicUnmarshalParameters(n, meta->argumentTypes);
    // Covers the ways out by exception; on success run() does the work earlier. The array is owned
    // inside the lambda, so it is freed even when releasing its parameters throws.
    OnExit releaseArguments([&] {
        std::unique_ptr<Variable> owned(arguments);
        dynamicReleaseParameters(n, arguments);
    });
    HostResult made(callExtensionCallback(CALLBACK_CONSTRUCT, className.get(), arguments));
    // Tested before the registry insert, so that no reference ever leads to a missing object.
    if (made->type != Variable::EXTENSION_OBJECT || made->value.pointer == nullptr)
        throw CoreException(std::wstring(L"Invalid object returned by EXECUTE_CONSTRUCTOR"));
    releaseArguments.run();
    c->registry_NetRemoteObject_insert(oref, made.get(), className.get());
    // Comes before startReply here and in the other three calls, so a failure in it is raised
    // before a success reply has been begun.
    c->release_closed_OREFs(false);
    startReply(GW_MESSAGE_DYNAMIC_EXECUTE_CONSTRUCTOR);
    m_outStream->getWriter()->set("end");
    redirectOutput();
    made.release();
}

// Tries three kinds of call in turn: the utility methods answered here, the collection methods
// from the table, then an ordinary host method. The flag done carries the outcome from one to the
// next. Arguments are still unread when the kind is chosen, so each branch must take its own from
// the message.
void Gateway::executeMethod() {
    Connection* c = connection();
    releaseClosedObjects();
    BufferReader* reader = m_inStream->getReader();
    std::unique_ptr<Variable> target(orNone(reader->getVariable(MetaType_STRING_NOTNULL)));
    std::unique_ptr<Variable> method(orNone(reader->getVariable(MetaType_STRING)));
    if (method->type == Variable::NONE) throw CoreException(ERROR_ARG_BAD, L"Method name cannot be null");
    unsigned long n = readCount();
    void* object = nullptr;
    Variable* className = resolveTarget(c, target, object);
    log(L" >> EXECUTE_METHOD: " + textOf(method.get()));
    // The descriptor takes over both the class name and the method text; method is null after this
    // line.
    std::unique_ptr<Variable> descriptor(newDescriptor(className, object, method.release()));
    // Borrowed from the descriptor, in the slots newDescriptor filled; valid as long as the
    // descriptor lives.
    Variable* cls = descriptor->items()[0];
    Variable* name = descriptor->items()[2];

    HostResult result;
    // Stays null for utility and collection results, which have no method metadata behind them.
    Variable const* hint = nullptr;
    // Declared out here and not in the last branch, because hint points at something taken from
    // the metadata and is still needed when the reply is written.
    std::unique_ptr<MetaData> spare;
    // The collection kind of a "%getall", whose reply is the whole collection.
    bool allOfCollection = false;
    CollectionType collection = COLLECTION_NONE;
    bool done = false;
    if (cls->equals(UTILITY)) {
        done = true;
        if (name->equals("getGatewayThreadCount")) {
            result.reset(Variable::new_integer(static_cast<long long>(getActiveThreadCount())));
        } else if (name->equals("dumpProxyMaps")) {
            result.reset(Variable::new_string(c->dump_proxy_maps()));
        } else if (name->equals("flushClosedVORNObjects")) {
            c->release_closed_OREFs(true);
            result.reset(Variable::new_bool(true));
        } else if (name->equals("castAs")) {
            // Reads its three arguments with fixed types, without asking for metadata: the object,
            // the class text to cast to and the reference number to file it under.
            Variable* arguments = Variable::new_array(3);
            OnExit releaseArguments([&] {
                std::unique_ptr<Variable> owned(arguments);
                dynamicReleaseParameters(3, arguments);
            });
            arguments->set_array_item(0, dynamicUnmarshalOneParameter(MetaType_VARIANT));
            arguments->set_array_item(1, dynamicUnmarshalOneParameter(MetaType_STRING));
            arguments->set_array_item(2, dynamicUnmarshalOneParameter(MetaType_INTEGER));
            Variable* hostObject = arguments->items()[0];
            if (hostObject->type != Variable::EXTENSION_OBJECT || hostObject->value.pointer == nullptr)
                throw CoreException(ERROR_SUPPORT_FEATURE, L"castAs: the first argument is no host object");
            long long number = arguments->items()[2]->convert_to_int64();
            // Zero cannot serve as a reference, because get_oref_from_primary_scope returns it for
            // a class name.
            if (number == 0) throw CoreException(ERROR_ARG_BAD, L"castAs: no object reference given");
            // The insert uses items that belong to the argument array, so it has to come before
            // the release.
            c->registry_NetRemoteObject_insert(static_cast<unsigned long long>(number), hostObject, arguments->items()[1]);
            releaseArguments.run();
            result.reset(Variable::new_bool(true));
        } else {
            // An unknown utility name is put back in play for the steps below.
            done = false;
        }
    }
    if (!done) {
        for (PseudoMethod const& p : pseudoMethods) {
            if (!name->equals(p.name)) continue;
            done = true;
            // The collection methods belong to objects, and each takes its own count of arguments.
            if (object == nullptr || n != p.count) throw CoreException(ERROR_ARG_BAD, notFound(p.name, n));
            // The argument count has already been matched against the table, so each case can read
            // exactly what it needs from the message.
            switch (p.kind) {
            case Pseudo::LENGTH:
                result.reset(callExtensionCallback(CALLBACK_COLLECTION_LENGTH, descriptor.get()));
                break;
            case Pseudo::GET: {
                std::unique_ptr<Variable> index(dynamicUnmarshalOneParameter(MetaType_VARIANT));
                // Declared after index and so destroyed before it: when the host call throws, the
                // parameter is released while the variable still exists.
                OnExit releaseIndex([&] { dynamicReleaseOneParameter(index.get()); });
                result.reset(callExtensionCallback(CALLBACK_COLLECTION_GET_ITEM, descriptor.get(), index.get()));
                releaseIndex.run();
                break;
            }
            case Pseudo::SET: {
                Variable* pair = Variable::new_array(2);
                OnExit releasePair([&] {
                    std::unique_ptr<Variable> owned(pair);
                    dynamicReleaseParameters(2, pair);
                });
                pair->set_array_item(0, dynamicUnmarshalOneParameter(MetaType_VARIANT));
                pair->set_array_item(1, dynamicUnmarshalOneParameter(MetaType_VARIANT));
                // The old item is fetched before the write, since it is what the call returns.
                // With 5 stored at key "a", setting 9 there replies 5.
                result.reset(callExtensionCallback(CALLBACK_COLLECTION_GET_ITEM, descriptor.get(), pair->items()[0]));
                HostResult(callExtensionCallback(CALLBACK_COLLECTION_SET_ITEM, descriptor.get(), pair)).release();
                // Only now: the value may be a new proxy whose one reference is the argument's.
                releasePair.run();
                break;
            }
            case Pseudo::GET_ALL: {
                HostResult kind(callExtensionCallback(CALLBACK_COLLECTION_TYPE, descriptor.get()));
                long long type = kind->convert_to_int64();
                // An object the host does not class as a collection is answered as though it had
                // no such method.
                if (type == COLLECTION_NONE) throw CoreException(ERROR_ARG_BAD, notFound("%getall", 0));
                kind.release();
                // Out of range stays out of range when narrowed.
                collection = static_cast<CollectionType>(type >= BINARY_STREAM && type <= MIXED_LIST ? type : -1);
                // Leaves result empty on purpose: the reply is then built from the descriptor and
                // the kind.
                allOfCollection = true;
                break;
            }
            case Pseudo::SET_ALL: {
                WOREF reference;
                // The argument is a reference text rather than a variable, so it is read straight
                // from the reader. An empty one is refused before the reference is touched.
                reader->getWideString(reference);
                if (reference.empty()) throw CoreException(ERROR_ARG_BAD, L"Argument is invalid");
                c->close_unused_OREF(reference);
                dynamicUnmarshalCollectionParameter(descriptor.get(), reference);
                result.reset(Variable::new_none());
                break;
            }
            }
            break;
        }
    }
    if (!done) {
        // Looked up by descriptor and argument count, and needed first, because its argument types
        // say how to decode the values that follow.
        MetaData* meta = getMethodMetaInfo(descriptor.get(), n, spare);
        Variable* arguments = dynamicUnmarshalParameters(n, meta->argumentTypes);
        OnExit releaseArguments([&] {
            std::unique_ptr<Variable> owned(arguments);
            dynamicReleaseParameters(n, arguments);
        });
        result.reset(callExtensionCallback(CALLBACK_INVOKE_METHOD, descriptor.get(), arguments));
        releaseArguments.run();
        hint = meta->typeHint;
    }
    c->release_closed_OREFs(false);
    startReply(GW_MESSAGE_DYNAMIC_EXECUTE_METHOD);
    if (allOfCollection) dynamicMarshalCollectionReturnValue(descriptor.get(), collection);
    else dynamicMarshalReturnValue(result.get(), hint);
    m_outStream->getWriter()->set("end");
    redirectOutput();
    // Let go only after marshalling, which reads the value to write the reply.
    result.release();
}

// The common first half of reading and writing a property: closed list, target, property name,
// then the descriptor, which the caller owns. nullCodeless chooses whether a missing name is
// raised without an error code, as the write does, or with one, as the read does.
Variable* Gateway::propertyDescriptor(Connection* c, wchar_t const* logText, bool nullCodeless) {
    releaseClosedObjects();
    BufferReader* reader = m_inStream->getReader();
    std::unique_ptr<Variable> target(orNone(reader->getVariable(MetaType_STRING)));
    std::unique_ptr<Variable> property(orNone(reader->getVariable(MetaType_STRING)));
    if (property->type == Variable::NONE) {
        if (nullCodeless) throw CoreException(std::wstring(L"Property name cannot be null"));
        throw CoreException(ERROR_ARG_BAD, L"Property name cannot be null");
    }
    void* object = nullptr;
    Variable* className = resolveTarget(c, target, object);
    log(logText + textOf(property.get()));
    return newDescriptor(className, object, property.release());
}

// The reply holds the value and the redirect values, with no "end" text between them as in the
// method reply; the peer reads by position, so the two layouts must not be mixed up.
void Gateway::executeGet() {
    Connection* c = connection();
    std::unique_ptr<Variable> descriptor(propertyDescriptor(c, L" >> EXECUTE_GET_PROPERTY: ", false));
    std::unique_ptr<MetaData> spare;
    MetaData* meta = getPropertyMetaInfo(descriptor.get(), spare);
    HostResult value(callExtensionCallback(CALLBACK_GET_ATTRIBUTE, descriptor.get()));
    c->release_closed_OREFs(false);
    startReply(GW_MESSAGE_DYNAMIC_EXECUTE_GET);
    dynamicMarshalReturnValue(value.get(), meta->typeHint);
    redirectOutput();
    value.release();
}

void Gateway::executeSet() {
    Connection* c = connection();
    std::unique_ptr<Variable> descriptor(propertyDescriptor(c, L" >> EXECUTE_SET_PROPERTY: ", true));
    std::unique_ptr<MetaData> spare;
    MetaData* meta = getPropertyMetaInfo(descriptor.get(), spare);
    // Reads the new value according to the property's own type, which is why the metadata lookup
    // has to come first.
    std::unique_ptr<Variable> value(dynamicUnmarshalOneParameter(meta->metaType));
    OnExit releaseValue([&] { dynamicReleaseOneParameter(value.get()); });
    HostResult(callExtensionCallback(CALLBACK_SET_ATTRIBUTE, descriptor.get(), value.get())).release();
    // Releases the value before the reply starts, so a failure in the release is raised instead of
    // following a success message.
    releaseValue.run();
    c->release_closed_OREFs(false);
    startReply(GW_MESSAGE_DYNAMIC_EXECUTE_SET);
    redirectOutput();
}

} // namespace karvo
