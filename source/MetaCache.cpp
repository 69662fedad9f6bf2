// The gateway's cache of the host's answers about constructors, methods and properties.

#include "MetaCache.h"

#include "Variable.h"

namespace karvo {

namespace {

// One step of the table-driven CRC-32: the low byte of crc xor the input byte picks the table
// entry, and the rest of crc moves down eight bits.
uint32_t step(uint32_t crc, unsigned char byte) { return crc_32_tab[(crc ^ byte) & 0xFF] ^ (crc >> 8); }

// Item i of a call descriptor, or null.
Variable const* descriptorItem(Variable const* descriptor, unsigned long i) {
    // A descriptor that is no array, or too short, yields null, which crc32 turns into key 0
    // instead of reading past the items.
    if (descriptor == nullptr || descriptor->type != Variable::ARRAY || i >= descriptor->size) return nullptr;
    return descriptor->items()[i];
}

} // namespace

// The hint is cloned and the clone is deleted with the record. The argumentTypes array is taken
// over as it is, so it must come from new[] or be null, and the caller must not free it.
MetaData::MetaData(MetaType type, Variable const* hint, MetaType* argumentTypes)
    : metaType(type), typeHint(hint != nullptr ? hint->make_clone_COPY() : nullptr), argumentTypes(argumentTypes) {}

MetaData::~MetaData() {
    delete typeHint;
    delete[] argumentTypes;
}

// The maps own the records stored in them, so a pointer returned by a find method must not be
// deleted by the caller or used after the cache is gone.
MetaCache::~MetaCache() {
    for (auto& byClass : constructors)
        for (auto& byCount : byClass.second) delete byCount.second;
    for (auto& byClass : methods)
        for (auto& byMethod : byClass.second)
            for (auto& byCount : byMethod.second) delete byCount.second;
    for (auto& byClass : properties)
        for (auto& byProperty : byClass.second) delete byProperty.second;
}

uint32_t MetaCache::crc32(char const* bytes, unsigned long length) {
    // 0 is also what the loop would give for no bytes, since ~0xFFFFFFFF is 0.
    if (length == 0 || bytes == nullptr) return 0;
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned long i = 0; i < length; ++i) crc = step(crc, static_cast<unsigned char>(bytes[i]));
    return ~crc;
}

uint32_t MetaCache::crc32(Variable const* name) {
    // Null, empty and non-string names share key 0.
    if (name == nullptr || name->size == 0 || name->value.pointer == nullptr) return 0;
    switch (name->type) {
    case Variable::CCHARS: return crc32(name->as<char>(), static_cast<unsigned long>(name->size));
    case Variable::WCHARS:
    case Variable::UCHARS: {
        unsigned width = name->type == Variable::WCHARS ? 4 : 2;
        uint32_t crc = 0xFFFFFFFFu;
        for (unsigned long long i = 0; i < name->size; ++i) {
            uint32_t unit = width == 4 ? static_cast<uint32_t>(name->as<wchar_t>()[i])
                                       : static_cast<uint32_t>(name->as<char16_t>()[i]);
            // Units are fed low byte first, whatever the machine's byte order: 'A' gives 41 00 as
            // UCHARS and 41 00 00 00 as WCHARS. The string kind thus enters the key, and a lookup
            // should use the kind used at insertion.
            for (unsigned b = 0; b < width; ++b) crc = step(crc, static_cast<unsigned char>(unit >> (8 * b)));
        }
        return ~crc;
    }
    default: return 0;
    }
}

bool MetaCache::insert_constructor_meta(Variable* className, unsigned long argumentCount, MetaData* data) {
    // At LIMIT nothing is stored and data still belongs to the caller; after true it belongs to
    // the cache.
    if (records >= LIMIT) return false;
    constructors[crc32(className)][argumentCount] = data;
    ++records;
    return true;
}

MetaData* MetaCache::find_constructor_meta(Variable* className, unsigned long argumentCount) {
    // find, unlike operator[], adds no empty inner map on a miss.
    auto byClass = constructors.find(crc32(className));
    if (byClass == constructors.end()) return nullptr;
    auto byCount = byClass->second.find(argumentCount);
    return byCount == byClass->second.end() ? nullptr : byCount->second;
}

bool MetaCache::insert_method_meta(Variable* descriptor, unsigned long argumentCount, MetaData* data) {
    if (records >= LIMIT) return false;
    // Items 0 and 2 of the descriptor form the key, followed by the argument count.
    // find_method_meta must read the same items.
    methods[crc32(descriptorItem(descriptor, 0))][crc32(descriptorItem(descriptor, 2))][argumentCount] = data;
    ++records;
    return true;
}

MetaData* MetaCache::find_method_meta(Variable* descriptor, unsigned long argumentCount) {
    auto byClass = methods.find(crc32(descriptorItem(descriptor, 0)));
    if (byClass == methods.end()) return nullptr;
    auto byMethod = byClass->second.find(crc32(descriptorItem(descriptor, 2)));
    if (byMethod == byClass->second.end()) return nullptr;
    auto byCount = byMethod->second.find(argumentCount);
    return byCount == byMethod->second.end() ? nullptr : byCount->second;
}

bool MetaCache::insert_property_meta(Variable* descriptor, MetaData* data) {
    if (records >= LIMIT) return false;
    properties[crc32(descriptorItem(descriptor, 0))][crc32(descriptorItem(descriptor, 2))] = data;
    ++records;
    return true;
}

MetaData* MetaCache::find_property_meta(Variable* descriptor) {
    auto byClass = properties.find(crc32(descriptorItem(descriptor, 0)));
    if (byClass == properties.end()) return nullptr;
    auto byProperty = byClass->second.find(crc32(descriptorItem(descriptor, 2)));
    return byProperty == byClass->second.end() ? nullptr : byProperty->second;
}

} // namespace karvo
