// Fuzz target: a byte stream as a peer would send it, read message by message through the
// message reader, every body item by item through the list reader's getters, the decoded
// values through the conversions and back through the list writer. Bad bytes may raise
// CoreException; anything else (a crash, a sanitizer report, another exception) is a finding.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "BufferReader.h"
#include "CoreException.h"
#include "CoreObject.h"
#include "ListReader.h"
#include "ListWriter.h"
#include "VORNList.h"
#include "Variable.h"

using namespace karvo;

namespace {

using V = std::unique_ptr<Variable>;

const VORNLocale locales[] = {LOCALE_UNICODE, LOCALE_ASCII, LOCALE_UTF8, LOCALE_ISO8859_5, LOCALE_CP1252, LOCALE_THAI};

constexpr int maxDepth = 4;
constexpr int maxItems = 4096;

void releaseList(VORNList* list) {
    if (list != nullptr) list->decrement_reference_count();
}

// Conversions may refuse a value; the documented refusals are CoreException and the
// standard range error of digit texts beyond 64 bits.
template <class F>
void tolerant(F&& f) {
    try {
        f();
    } catch (const CoreException&) {
    } catch (const std::out_of_range&) {
    }
}

void convertAll(Variable* value, VORNLocale locale) {
    if (value == nullptr) return;
    tolerant([&] { V(value->convert_to_bool_variable()); });
    tolerant([&] { V(value->convert_to_integer_variable()); });
    tolerant([&] { V(value->convert_to_double_variable()); });
    tolerant([&] { V(value->convert_to_decimal_variable()); });
    tolerant([&] { V(value->convert_to_bytes_variable()); });
    tolerant([&] { V(value->convert_to_string_variable()); });
    tolerant([&] { V(value->convert_to_wstring_variable()); });
    tolerant([&] { V(value->convert_to_vornlist_variable()); });
    tolerant([&] { V(value->rescale_decimal(-2)); });
    tolerant([&] { V(value->rescale_decimal(3)); });
    tolerant([&] { value->convert_to_int64(); });
    wchar_t text[64];
    tolerant([&] { value->output_to_wstring(text, 64); });
    tolerant([&] { (void)value->toString(); });
    // Whatever was decoded can be written again, within the writer's room.
    tolerant([&] {
        ListWriter writer(nullptr, 0, locale, false);
        writer.set(value);
        ListReader again(writer.getBuffer(), static_cast<unsigned long>(writer.getOffset()), locale);
        V(again.get());
    });
}

void readList(VORNList* list) {
    if (list == nullptr) return;
    tolerant([&] { (void)list->toString(); });
    for (int i = 1; i <= list->count() && i <= 64; ++i)
        tolerant([&] { V(list->get(i, static_cast<MetaType>(i % 21))); });
}

void readItems(ListReader& reader, uint8_t seed, int depth);

// One getter, chosen by op, on the next item.
void readOne(ListReader& reader, unsigned op, int depth) {
    const VORNLocale locale = reader.getLocale();
    switch (op % 20) {
    case 0: {
        V value(reader.get());
        convertAll(value.get(), locale);
        break;
    }
    case 1: {
        V value(reader.getVariable(static_cast<MetaType>((op / 20) % 22)));
        convertAll(value.get(), locale);
        break;
    }
    case 2: reader.getInt(); break;
    case 3: reader.getSize(); break;
    case 4: reader.getBool(); break;
    case 5: reader.getDouble(); break;
    case 6: {
        int scale = 0;
        reader.getDecimal(scale);
        break;
    }
    case 7: {
        unsigned long n = 0;
        bool isUnicode = false;
        delete[] reader.getBytes(n, isUnicode);
        break;
    }
    case 8: reader.getAsciiString(); break;
    case 9: reader.getWideString(); break;
    case 10: reader.getUnicodeString(); break;
    case 11: {
        WOREF ref;
        V value(reader.get(ref, true));
        break;
    }
    case 12: {
        UOREF ref;
        reader.getWideString(ref);
        break;
    }
    case 13: {
        VORNList* list = reader.getList();
        readList(list);
        releaseList(list);
        break;
    }
    case 14: {
        std::unique_ptr<ListReader> inner(reader.getInnerList(locales[op % 6]));
        if (inner != nullptr && depth < maxDepth) readItems(*inner, static_cast<uint8_t>(op), depth + 1);
        break;
    }
    case 15: reader.nextUnlessUndefined(); break;
    case 16: {
        int start = reader.getOffset();
        reader.next();
        std::unique_ptr<ListReader> outputs(reader.getOutputParameterList(start, (op & 1) != 0));
        if (depth < maxDepth) readItems(*outputs, static_cast<uint8_t>(op >> 1), depth + 1);
        break;
    }
    case 17: {
        V value(reader.getAtOffset(reader.getOffset()));
        break;
    }
    case 18: reader.getCOREF(); break;
    default: {
        reader.next();
        reader.isPastLastItem();
        reader.isUndefined();
        break;
    }
    }
}

void readItems(ListReader& reader, uint8_t seed, int depth) {
    unsigned op = seed;
    for (int i = 0; i < maxItems && !reader.isEnd(); ++i) {
        try {
            readOne(reader, op, depth);
        } catch (const CoreException&) {
            // A malformed item: the rest of the list cannot be trusted.
            return;
        }
        op = op * 31 + 7;
    }
    // Past the end every getter refuses instead of reading on.
    try {
        reader.getInt();
    } catch (const CoreException&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BufferReader reader(LOCALE_UNICODE);
    size_t at = 0;
    for (int message = 0; message < 64 && size - at >= static_cast<size_t>(MESSAGE_HEADER_SIZE); ++message) {
        std::memcpy(reader.getMessageBuffer(), data + at, MESSAGE_HEADER_SIZE);
        at += MESSAGE_HEADER_SIZE;
        unsigned long length = 0;
        try {
            length = static_cast<unsigned long>(reader.readDataLength());
        } catch (const CoreException&) {
            break;  // a length no peer may send
        }
        // A stream would wait for the rest; here the body is what arrived.
        if (length > size - at) length = size - at;
        ConnectionInformation information;
        information.locale = locales[data[at - 1] % 6];
        reader.setConnectionInfo(information);
        // Alternate messages get a buffer of exactly their size, so that the sanitizer sees
        // any read past the body; the others go through the reader's own sizing.
        if ((message & 1) == 0) reader.replaceBuffer(length);
        else reader.resizeBuffer(length);
        const size_t half = length / 2;
        reader.transferBuffer(data + at, half, 0);
        reader.transferBuffer(data + at + half, length - half, half);
        at += length;

        reader.readSequenceNumber();
        reader.readStatementID();
        reader.getHighBit();
        const uint8_t plan = static_cast<uint8_t>(reader.readMessageType());
        if ((plan & 3) == 0) {
            try {
                reader.getRawBytes(static_cast<int>(plan >> 2));
            } catch (const CoreException&) {
            }
        }
        if ((plan & 7) == 1) {
            BufferReader copy(reader);
            readItems(copy, static_cast<uint8_t>(plan >> 3), 0);
        }
        readItems(reader, plan, 0);

        // The same body through a plain list reader over an exact copy.
        std::unique_ptr<unsigned char[]> body(new unsigned char[length != 0 ? length : 1]);
        if (length != 0) std::memcpy(body.get(), data + at - length, length);
        ListReader list(body.get(), length, reader.getLocale());
        readItems(list, static_cast<uint8_t>(plan + 1), 0);
    }
    return 0;
}
