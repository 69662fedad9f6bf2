#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>

#include "CoreTypes.h"
#include "Export.h"

namespace karvo {

class Variable;

// What the host said about one constructor, method or property: the result's (or the
// property's) MetaType, the cast-type hint of a returned object, and one MetaType per
// argument.
struct KARVO_EXPORT MetaData {
    // Copies hint (may be null); takes over argumentTypes (new[], may be null).
    MetaData(MetaType type, Variable const* hint, MetaType* argumentTypes);
    ~MetaData();
    MetaData(MetaData const&) = delete;
    MetaData& operator=(MetaData const&) = delete;

    MetaType metaType;
    Variable* typeHint;
    MetaType* argumentTypes;
};

// The host's answers per gateway, so that each member is asked about once per argument
// count. Keys are CRC-32 values of the name texts: names are not compared, and two names
// with the same CRC share an entry. The server chooses names and counts, so the cache
// keeps at most LIMIT records; an insert beyond that is refused and the record stays the
// caller's. Used by one thread only.
class KARVO_EXPORT MetaCache {
public:
    static constexpr size_t LIMIT = 4096;

    MetaCache() = default;
    ~MetaCache();
    MetaCache(MetaCache const&) = delete;
    MetaCache& operator=(MetaCache const&) = delete;

    // Each insert takes the record over and returns true, or returns false (the cache is
    // full) and leaves it to the caller.
    bool insert_constructor_meta(Variable* className, unsigned long argumentCount, MetaData* data);
    MetaData* find_constructor_meta(Variable* className, unsigned long argumentCount);
    // descriptor: [class name, host object, member name].
    bool insert_method_meta(Variable* descriptor, unsigned long argumentCount, MetaData* data);
    MetaData* find_method_meta(Variable* descriptor, unsigned long argumentCount);
    bool insert_property_meta(Variable* descriptor, MetaData* data);
    MetaData* find_property_meta(Variable* descriptor);

    size_t size() const { return records; }

    // The CRC-32 of the bytes of a text as the value holds them (8-bit: one byte per
    // character; wide: four, 16-bit: two, each little-endian); 0 for an empty text and for
    // any other value.
    static uint32_t crc32(Variable const* name);
    // The common CRC-32 of a byte stream (reflected polynomial 0xEDB88320); 0 for no bytes.
    static uint32_t crc32(char const* bytes, unsigned long length);

private:
    std::map<uint32_t, std::map<unsigned long long, MetaData*>> constructors;
    std::map<uint32_t, std::map<uint32_t, std::map<unsigned long long, MetaData*>>> methods;
    std::map<uint32_t, std::map<uint32_t, MetaData*>> properties;
    size_t records = 0;
};

// The 256 entries of the CRC-32 table of the reflected polynomial 0xEDB88320.
constexpr std::array<uint32_t, 256> makeCrc32Table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
inline constexpr std::array<uint32_t, 256> crc_32_tab = makeCrc32Table();

} // namespace karvo
