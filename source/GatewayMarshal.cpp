// What the host wants (metadata, cached per gateway), arguments from request items and their
// release, results and whole collections into the reply, and host collections filled from a
// server list or stream.

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "BufferReader.h"
#include "BufferWriter.h"
#include "Connection.h"
#include "Gateway.h"
#include "GatewayValues.h"
#include "InStream.h"
#include "MessageHeader.h"
#include "MetaCache.h"
#include "OutStream.h"
#include "VORNList.h"
#include "Variable.h"

namespace karvo {

namespace {

// Upper bound on the bytes asked from the host in one BYTES_SLICE call, so a long stream crosses
// in pieces. It also keeps each piece small enough for the cast to unsigned long where the slice
// is written.
constexpr unsigned long long STREAM_CHUNK = 3000000;
// The class names are compared with the end of a reference text. The leading '@' ties the match to
// the whole name after the digits: "12@%Library.ListOfObjects" matches, a class whose name merely
// ends the same way does not.
constexpr wchar_t BINARY_STREAM_CLASS[] = L"@%Library.GlobalBinaryStream";
constexpr wchar_t CHARACTER_STREAM_CLASS[] = L"@%Library.GlobalCharacterStream";
constexpr wchar_t DATATYPES_LIST_CLASS[] = L"@%Library.ListOfDataTypes";
constexpr wchar_t OBJECTS_LIST_CLASS[] = L"@%Library.ListOfObjects";

bool isReferenceText(Variable const* v) {
    return v->type == Variable::CCHARS_OREF || v->type == Variable::WCHARS_OREF || v->type == Variable::UCHARS_OREF;
}

// The OREF digits at the start of a reference text ("12@Sample.Person").
unsigned long long orefOfText(Variable const* v) {
    unsigned long long oref = 0;
    bool digits = false;
    for (unsigned long long i = 0; i < v->size; ++i) {
        // The character width depends on the type of the text, so each kind is read through its
        // own pointer type before the digit test.
        unsigned long c = v->type == Variable::CCHARS_OREF   ? v->as<unsigned char>()[i]
                          : v->type == Variable::UCHARS_OREF ? v->as<char16_t>()[i]
                                                             : static_cast<unsigned int>(v->as<wchar_t>()[i]);
        if (c < '0' || c > '9') break;
        // Tested before multiplying, because the unsigned product would wrap silently. With 64
        // bits, 1844674407370955161 followed by 5 is just accepted as the largest value, while
        // followed by 6 it throws.
        if (oref > (~0ULL - (c - '0')) / 10) throw CoreException(ERROR_COMM_INVALID_MESSAGE, L"Object reference out of range");
        oref = oref * 10 + (c - '0');
        digits = true;
    }
    // An empty text, a text that starts with no digit and the number 0 are all refused, so callers
    // get a nonzero OREF or an exception.
    if (!digits || oref == 0) throw CoreException(ERROR_COMM_INVALID_MESSAGE, L"Object reference without a number");
    return oref;
}

// The MetaType a type marker carries; anything else asks for the value as it comes.
MetaType markedType(Variable const* v) {
    return v != nullptr && v->type == Variable::METATYPE ? static_cast<MetaType>(v->extra) : MetaType_VARIANT;
}

// The hint is a pointer borrowed from the marker, or null when v is no marker. It must be used
// while the answer that holds the marker is still alive.
Variable const* markedHint(Variable const* v) {
    return v != nullptr && v->type == Variable::METATYPE ? static_cast<Variable const*>(v->value.pointer) : nullptr;
}

// Every argument starts as VARIANT, so whatever the host leaves unsaid is passed as it comes. For
// n of 0 the result is null and nothing is allocated.
std::unique_ptr<MetaType[]> variantTypes(unsigned long n) {
    std::unique_ptr<MetaType[]> types(n != 0 ? new MetaType[n] : nullptr);
    for (unsigned long i = 0; i < n; ++i) types[i] = MetaType_VARIANT;
    return types;
}

// Argument i takes the marker's type of item i of an array answer, as far as both reach.
void takeArgumentTypes(Variable const* answer, MetaType* types, unsigned long n) {
    if (answer == nullptr || answer->type != Variable::ARRAY) return;
    // With three arguments and two markers, the third argument keeps its VARIANT; surplus markers
    // are ignored.
    unsigned long long reach = std::min<unsigned long long>(n, answer->size);
    for (unsigned long long i = 0; i < reach; ++i) types[i] = markedType(answer->items()[i]);
}

// A length the host gave: a count, never below zero.
unsigned long long countOf(Variable* v) {
    // A negative length becomes 0 here; cast directly, -1 would turn into a huge unsigned count.
    long long n = v->convert_to_int64();
    return n > 0 ? static_cast<unsigned long long>(n) : 0;
}

// The record goes into the cache, or, once the cache is full, stays with spare for the request.
template <class Insert>
MetaData* keep(std::unique_ptr<MetaData> data, std::unique_ptr<MetaData>& spare, Insert insert) {
    // The raw pointer is taken first because data gives up ownership on both paths. The caller can
    // use it either way, but a record held by spare lives only as long as spare does.
    MetaData* raw = data.get();
    if (insert(raw)) data.release();
    else spare = std::move(data);
    return raw;
}

// Throws if the reply written so far plus more bytes would pass the limit. Callers with a known
// size call it before writing the payload; more may be 0 to test only what is already written.
void checkReplySize(BufferWriter* writer, unsigned long long more) {
    if (static_cast<unsigned long long>(writer->dataSize()) + more > MAX_MESSAGE_LENGTH)
        throw CoreException(ERROR_COMM_TOO_LARGE, L"The reply would exceed " + std::to_wstring(MAX_MESSAGE_LENGTH) +
                                                      L" bytes");
}

// [integer a, value b] with b taken over.
Variable* pairOf(unsigned long long a, Variable* b) {
    // b is owned before the array is created, so it is freed if that allocation throws.
    std::unique_ptr<Variable> second(b);
    std::unique_ptr<Variable> pair(Variable::new_array(2));
    pair->set_array_item(0, Variable::new_integer(static_cast<long long>(a)));
    pair->set_array_item(1, second.release());
    return pair.release();
}

} // namespace

// ---- metadata ----

MetaData* Gateway::getConstructorMetaInfo(Variable* className, unsigned long argumentCount,
                                          std::unique_ptr<MetaData>& spare) {
    // A hit costs no host call and leaves spare untouched. The argument count is part of the key
    // because the record holds one type per argument.
    if (MetaData* found = m_metaCache->find_constructor_meta(className, argumentCount)) return found;
    std::unique_ptr<MetaType[]> types = variantTypes(argumentCount);
    std::unique_ptr<Variable> count(Variable::new_integer(static_cast<unsigned long>(argumentCount)));
    HostResult answer(callExtensionCallback(CALLBACK_CONSTRUCTOR_META, className, count.get()));
    takeArgumentTypes(answer.get(), types.get(), argumentCount);
    answer.release();
    // Only the argument types matter for a constructor, so the record has no result type and no
    // hint.
    std::unique_ptr<MetaData> data(new MetaData(MetaType_NONE, nullptr, types.release()));
    return keep(std::move(data), spare, [&](MetaData* raw) { return m_metaCache->insert_constructor_meta(className, argumentCount, raw); });
}

// The host answers with an array: item 0 is the marker of the result, item 1 an array of argument
// markers. An answer that is shorter or no array leaves the missing types at VARIANT.
MetaData* Gateway::getMethodMetaInfo(Variable* descriptor, unsigned long argumentCount,
                                     std::unique_ptr<MetaData>& spare) {
    if (MetaData* found = m_metaCache->find_method_meta(descriptor, argumentCount)) return found;
    std::unique_ptr<MetaType[]> types = variantTypes(argumentCount);
    std::unique_ptr<Variable> count(Variable::new_integer(static_cast<unsigned long>(argumentCount)));
    HostResult answer(callExtensionCallback(CALLBACK_METHOD_META, descriptor, count.get()));
    MetaType resultType = MetaType_VARIANT;
    Variable const* hint = nullptr;
    if (answer->type == Variable::ARRAY) {
        Variable* const* items = answer->items();
        if (answer->size > 0) {
            resultType = markedType(items[0]);
            hint = markedHint(items[0]);
        }
        if (answer->size > 1) takeArgumentTypes(items[1], types.get(), argumentCount);
    }
    // The hint points into the answer, so the record is built before the answer is released.
    std::unique_ptr<MetaData> data(new MetaData(resultType, hint, types.release()));
    answer.release();
    return keep(std::move(data), spare, [&](MetaData* raw) { return m_metaCache->insert_method_meta(descriptor, argumentCount, raw); });
}

// Here the answer itself is the marker, not an array, and the record carries no argument types. As
// with methods, it is built while the hint's owner is still alive.
MetaData* Gateway::getPropertyMetaInfo(Variable* descriptor, std::unique_ptr<MetaData>& spare) {
    if (MetaData* found = m_metaCache->find_property_meta(descriptor)) return found;
    HostResult answer(callExtensionCallback(CALLBACK_PROPERTY_META, descriptor));
    std::unique_ptr<MetaData> data(new MetaData(markedType(answer.get()), markedHint(answer.get()), nullptr));
    answer.release();
    return keep(std::move(data), spare, [&](MetaData* raw) { return m_metaCache->insert_property_meta(descriptor, raw); });
}

// ---- arguments in ----

Variable* Gateway::dynamicUnmarshalParameters(unsigned long count, MetaType const* types) {
    // Reads count arguments in request order, since each read moves the same reader forward. A
    // null types means VARIANT for all of them. The caller owns the returned array and gives the
    // host references back through dynamicReleaseParameters.
    std::unique_ptr<Variable> arguments(Variable::new_array(count));
    try {
        for (unsigned long i = 0; i < count; ++i)
            arguments->set_array_item(i, dynamicUnmarshalOneParameter(types != nullptr ? types[i] : MetaType_VARIANT));
    } catch (...) {
        // The arguments read so far give back what they hold.
        try {
            // A failure during this release is swallowed so that the exception which stopped the
            // reading is the one that reaches the caller.
            dynamicReleaseParameters(count, arguments.get());
        } catch (...) {
        }
        throw;
    }
    return arguments.release();
}

Variable* Gateway::dynamicUnmarshalOneParameter(MetaType type) {
    BufferReader* reader = m_inStream->getReader();
    // A definite type lets the reader convert the value, with any object reference reported
    // separately. The two variant types take the other path, where a reference becomes a host
    // object.
    if (type != MetaType_VARIANT && type != MetaType_VARIANT_NOTNULL) {
        WOREF reference;
        std::unique_ptr<Variable> value(reader->getVariable(type, reference));
        // The host wants a plain value: the server's object is not kept.
        if (!reference.empty()) connection()->close_unused_OREF(reference);
        return value != nullptr ? value.release() : Variable::new_none();
    }
    return hostValueOf(reader->getVariable(MetaType_VARIANT));
}

Variable* Gateway::hostValueOf(Variable* read) {
    std::unique_ptr<Variable> value(read != nullptr ? read : Variable::new_none());
    if (!isReferenceText(value.get())) return value.release();
    void* object = connection()->registry_map_oref_to_object(orefOfText(value.get()));
    return Variable::new_extension_object(object);
}

// Gives back the host reference only; the Variable itself stays with its owner. Null items and
// plain values hold no host reference and are skipped, which lets a partly filled argument array
// be released too.
void Gateway::dynamicReleaseOneParameter(Variable* argument) {
    if (argument == nullptr || argument->type != Variable::EXTENSION_OBJECT || argument->value.pointer == nullptr) return;
    HostResult(callExtensionCallback(CALLBACK_DECREF, argument)).release();
}

void Gateway::dynamicReleaseParameters(unsigned long count, Variable* arguments) {
    if (arguments == nullptr || arguments->type != Variable::ARRAY) return;
    // The smaller of the two counts keeps the loop inside the array.
    unsigned long long reach = std::min<unsigned long long>(count, arguments->size);
    // Every argument gives back its reference, whatever becomes of the others.
    std::exception_ptr first;
    for (unsigned long long i = 0; i < reach; ++i) {
        try {
            dynamicReleaseOneParameter(arguments->items()[i]);
        } catch (...) {
            // Only the first failure is kept and it is rethrown after the loop, so one failing
            // release does not leave the later references held.
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

// ---- results out ----

unsigned long long Gateway::orefOfHostObject(Variable* value, Variable const* castTypeHint) {
    // Only a host object may stand for an object: any other value's word is no host pointer.
    if (value->type != Variable::EXTENSION_OBJECT || value->value.pointer == nullptr)
        throw CoreException(ERROR_SUPPORT_FEATURE, L"A value of type " + std::to_wstring(value->type) +
                                                       L" cannot be sent to the server as an object");
    return connection()->registry_NetRemoteObject_VORNObject_get_oref_from_object(value, castTypeHint);
}

// Writes a tag and then the payload, so the reader knows which form follows: "value" for null,
// plain data and lists, "object" for an OREF.
void Gateway::dynamicMarshalReturnValue(Variable* value, Variable const* castTypeHint) {
    BufferWriter* writer = m_outStream->getWriter();
    if (value == nullptr || value->is_datatype()) {
        writer->set("value");
        writer->set(value);
        return;
    }
    if (value->type == Variable::VORNLIST) {
        writer->set("value");
        writer->set(*static_cast<VORNList*>(value->core_object()));
        return;
    }
    // The OREF is found before the tag is written, so a value that cannot be sent leaves no
    // "object" tag without a number in the reply.
    unsigned long long oref = orefOfHostObject(value, castTypeHint);
    writer->set("object");
    writer->setAsOref(oref);
}

void Gateway::dynamicMarshalCollectionReturnValue(Variable* descriptor, CollectionType type) {
    // The range test relies on BINARY_STREAM being the first and MIXED_LIST the last of the
    // supported enumerators; CHAR_STREAM lies between them and is refused separately.
    if (type < BINARY_STREAM || type > MIXED_LIST) throw CoreException(ERROR_SUPPORT_FEATURE, L"Collection type not supported");
    if (type == CHAR_STREAM) throw CoreException(ERROR_SUPPORT_UNIMPLEMENTED, L"Collection CHAR_STREAM not implemented yet");
    BufferWriter* writer = m_outStream->getWriter();
    HostResult length(callExtensionCallback(CALLBACK_COLLECTION_LENGTH, descriptor));
    unsigned long long n = countOf(length.get());
    if (type == BINARY_STREAM) {
        writer->set("bstream");
        // The full length is checked before the first slice is fetched, so an oversized stream
        // fails without copying its data.
        checkReplySize(writer, n);
        writer->set(static_cast<long long>(n));
        // A stream of 7000000 bytes is fetched as 3000000 at offset 0, 3000000 at 3000000 and
        // 1000000 at 6000000. An empty stream sends its length 0 and asks for no slice.
        for (unsigned long long offset = 0; offset < n;) {
            unsigned long long chunk = std::min(STREAM_CHUNK, n - offset);
            std::unique_ptr<Variable> range(Variable::new_array(2));
            range->set_array_item(0, Variable::new_integer(static_cast<long long>(offset)));
            range->set_array_item(1, Variable::new_integer(static_cast<long long>(chunk)));
            HostResult slice(callExtensionCallback(CALLBACK_BYTES_SLICE, descriptor, range.get()));
            // The total length is already in the reply, so each slice must have exactly the size
            // asked for; a shorter or longer one would shift everything the receiver reads after
            // it.
            if ((slice->type != Variable::BYTES && slice->type != Variable::RAWBYTES) || slice->size != chunk ||
                (chunk != 0 && slice->value.pointer == nullptr))
                throw CoreException(ERROR_SUPPORT_FEATURE, L"BYTES_SLICE gave no slice of " + std::to_wstring(chunk) +
                                                               L" bytes at offset " + std::to_wstring(offset));
            writer->set(slice->as<unsigned char>(), static_cast<unsigned long>(chunk));
            slice.release();
            offset += chunk;
        }
        length.release();
        return;
    }
    bool mixed = type == MIXED_LIST;
    // The other types have returned or thrown by now, so the last choice can only be MIXED_LIST.
    writer->set(type == DATATYPE_LIST ? "vlist" : type == OBJECT_LIST ? "olist" : "mlist");
    // n counts elements here, not bytes, so this is only an early rough test; the check after each
    // element measures the real size.
    checkReplySize(writer, n);
    writer->set(static_cast<long long>(n));
    for (unsigned long long i = 0; i < n; ++i) {
        std::unique_ptr<Variable> index(Variable::new_integer(static_cast<long long>(i)));
        HostResult element(callExtensionCallback(CALLBACK_COLLECTION_GET_ITEM, descriptor, index.get()));
        Variable* e = element.get();
        if (e->is_datatype() || e->type == Variable::VORNLIST) {
            // In a mixed list each element carries a prefix, null before a value and "obj" before
            // an OREF. The other lists write the elements without one.
            if (mixed) writer->setNull();
            if (e->type == Variable::VORNLIST) writer->set(*static_cast<VORNList*>(e->core_object()));
            else writer->set(e);
        } else {
            // Resolved ahead of the "obj" prefix, for the same reason as in
            // dynamicMarshalReturnValue.
            unsigned long long oref = orefOfHostObject(e, nullptr);
            if (mixed) writer->set("obj");
            writer->set(static_cast<long long>(oref));
        }
        element.release();
        // An element's written size is known only afterwards, so the limit is tested on every pass
        // and a long list stops soon after passing it.
        checkReplySize(writer, 0);
    }
    length.release();
}

// ---- collections in ----

void Gateway::fetchFromServer(unsigned char const* letters, std::wstring const& referenceText) {
    Connection* c = connection();
    {
        // The lock covers building, sending and reading, so no other thread that takes it can put
        // its own request between this one and the reply with the same sequence number.
        std::lock_guard<std::recursive_mutex> lock(c->requestLock);
        BufferWriter* writer = m_outStream->getWriter();
        writer->writeHeaderGateway(letters);
        writer->writeStatementID(0);
        writer->set(referenceText);
        int sequence = c->getNewSequenceNumber();
        m_outStream->send(sequence);
        m_inStream->readMessageGateway(sequence);
    }
    BufferReader* reader = m_inStream->getReader();
    // The first string of the reply is its status, and "error" is followed by the message to
    // throw. Otherwise the reader is left at the count that the callers read next.
    if (reader->getWideString() == L"error") throw CoreException(reader->getWideString());
}

void Gateway::dynamicUnmarshalCollectionParameter(Variable* descriptor, std::wstring const& referenceText) {
    bool binary = ends_with(referenceText, BINARY_STREAM_CLASS);
    if (binary || ends_with(referenceText, CHARACTER_STREAM_CLASS)) {
        fetchFromServer(GW_MESSAGE_GET_STREAM, referenceText);
        BufferReader* reader = m_inStream->getReader();
        long long total = reader->getInt();
        // The server sends the content in pieces of its own size. With a total of 10 and pieces of
        // 6 and 4, the host is told to write at positions 0 and 6. Positions count bytes for a
        // binary stream and characters for a character stream.
        for (long long position = 0; position < total;) {
            std::unique_ptr<Variable> chunk;
            unsigned long long length = 0;
            if (binary) {
                unsigned long n = 0;
                bool unicode = false;
                std::unique_ptr<unsigned char[]> bytes(reader->getBytes(n, unicode));
                chunk.reset(Variable::new_string(reinterpret_cast<char const*>(bytes.get()), n));
                length = n;
            } else {
                std::wstring text = reader->getWideString();
                chunk.reset(Variable::new_string(text));
                length = text.size();
            }
            std::unique_ptr<Variable> write(pairOf(static_cast<unsigned long long>(position), chunk.release()));
            HostResult(callExtensionCallback(CALLBACK_BYTEARRAY_WRITE, descriptor, write.get())).release();
            position += static_cast<long long>(length);
        }
        return;
    }
    // Anything that is neither of the two streams nor one of the two lists is refused before a
    // request goes out.
    if (!ends_with(referenceText, DATATYPES_LIST_CLASS) && !ends_with(referenceText, OBJECTS_LIST_CLASS))
        throw CoreException(ERROR_ARG_BAD, L"Argument is invalid");
    fetchFromServer(GW_MESSAGE_GET_LIST, referenceText);
    BufferReader* reader = m_inStream->getReader();
    long long serverCount = reader->getInt();
    HostResult length(callExtensionCallback(CALLBACK_COLLECTION_LENGTH, descriptor));
    unsigned long long hostCount = countOf(length.get());
    // The host collection never grows: only as many items as both hold are copied.
    unsigned long long n = std::min(serverCount > 0 ? static_cast<unsigned long long>(serverCount) : 0ULL, hostCount);
    for (unsigned long long i = 0; i < n; ++i) {
        Variable* item = pairOf(i, hostValueOf(reader->getVariable(MetaType_VARIANT)));
        // The guard also covers an exception from the host call. The pair is owned first, so its
        // memory is freed even if giving back the reference throws. Of its two items the index
        // holds no reference; only an object value needs the DECREF.
        OnExit releaseItem([&] {
            std::unique_ptr<Variable> owned(item);
            dynamicReleaseParameters(2, item);
        });
        HostResult(callExtensionCallback(CALLBACK_COLLECTION_SET_ITEM, descriptor, item)).release();
        // Releases the pair within the pass, before the next item is read, instead of leaving it
        // to the guard's end of scope.
        releaseItem.run();
    }
    length.release();
}

} // namespace karvo
