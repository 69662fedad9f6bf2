// The metadata cache: CRC-32 keys of the name texts, hits and misses by argument count,
// separate maps for constructors, methods and properties, its bound, and its records freed
// with it (the sanitized build checks the last).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "MetaCache.h"
#include "TestSupport.h"
#include "Variable.h"

using karvo::MetaCache;
using karvo::MetaData;
using karvo::Variable;
using Value = std::unique_ptr<Variable>;
using namespace vorn_test::values;

namespace {

MetaData* record(karvo::MetaType type = karvo::MetaType_VARIANT, unsigned long arguments = 0) {
    karvo::MetaType* types = arguments != 0 ? new karvo::MetaType[arguments] : nullptr;
    for (unsigned long i = 0; i < arguments; ++i) types[i] = karvo::MetaType_INTEGER;
    Value hint(S8("Sample.Person"));
    return new MetaData(type, hint.get(), types);
}

Value descriptor(const char* cls, const char* member) {
    return Value(A({S8(cls), Variable::new_extension_object(nullptr), S8(member)}));
}

} // namespace

TEST(MetaCache, Crc32IsTheCommonOneOverTheBytesOfTheText) {
    EXPECT_EQ(MetaCache::crc32("123456789", 9), 0xCBF43926u);  // the standard check value
    EXPECT_EQ(MetaCache::crc32("", 0), 0u);
    EXPECT_EQ(karvo::crc_32_tab[1], 0x77073096u);
    Value narrow(S8("Sample")), wide(S(L"Sample")), sixteen(Variable::new_string(u"Sample"));
    EXPECT_EQ(MetaCache::crc32(narrow.get()), MetaCache::crc32("Sample", 6));
    // Four bytes per wide character, two per 16-bit unit, little-endian.
    EXPECT_EQ(MetaCache::crc32(wide.get()), MetaCache::crc32("S\0\0\0a\0\0\0m\0\0\0p\0\0\0l\0\0\0e\0\0\0", 24));
    EXPECT_EQ(MetaCache::crc32(sixteen.get()), MetaCache::crc32("S\0a\0m\0p\0l\0e\0", 12));
    EXPECT_NE(MetaCache::crc32(narrow.get()), MetaCache::crc32(wide.get()));
    Value empty(S8("")), none(None()), number(I(12));
    for (Variable* v : {empty.get(), none.get(), number.get()}) EXPECT_EQ(MetaCache::crc32(v), 0u);
    EXPECT_EQ(MetaCache::crc32(nullptr), 0u);
}

TEST(MetaCache, FindsByNameAndArgumentCount) {
    MetaCache cache;
    Value cls(S8("Counter"));
    Value add = descriptor("Counter", "add"), other = descriptor("Counter", "name");
    EXPECT_EQ(cache.find_method_meta(add.get(), 2), nullptr);
    MetaData* two = record(karvo::MetaType_INTEGER, 2);
    ASSERT_TRUE(cache.insert_method_meta(add.get(), 2, two));
    EXPECT_EQ(cache.find_method_meta(add.get(), 2), two);
    EXPECT_EQ(cache.find_method_meta(add.get(), 3), nullptr);
    EXPECT_EQ(cache.find_method_meta(other.get(), 2), nullptr);
    // The same names in another descriptor find the same record: names are keys, not objects.
    Value again = descriptor("Counter", "add");
    EXPECT_EQ(cache.find_method_meta(again.get(), 2), two);
    // A property and a method of one name have entries of their own.
    Value value = descriptor("Counter", "add");
    EXPECT_EQ(cache.find_property_meta(value.get()), nullptr);
    MetaData* property = record(karvo::MetaType_STRING);
    ASSERT_TRUE(cache.insert_property_meta(value.get(), property));
    EXPECT_EQ(cache.find_property_meta(value.get()), property);
    EXPECT_EQ(cache.find_method_meta(value.get(), 2), two);
    EXPECT_EQ(cache.find_constructor_meta(cls.get(), 2), nullptr);
    MetaData* constructor = record(karvo::MetaType_NONE, 1);
    ASSERT_TRUE(cache.insert_constructor_meta(cls.get(), 1, constructor));
    EXPECT_EQ(cache.find_constructor_meta(cls.get(), 1), constructor);
    EXPECT_EQ(cache.size(), 3u);
    // The cache goes with its records, hints and argument arrays.
}

TEST(MetaCache, PeerChosenCountsCannotGrowItWithoutBound) {
    MetaCache cache;
    Value kinds = descriptor("Echo", "kinds");
    for (unsigned long n = 0; n < MetaCache::LIMIT; ++n) ASSERT_TRUE(cache.insert_method_meta(kinds.get(), n, record()));
    std::unique_ptr<MetaData> refused(record());
    EXPECT_FALSE(cache.insert_method_meta(kinds.get(), MetaCache::LIMIT, refused.get()));
    EXPECT_EQ(cache.find_method_meta(kinds.get(), MetaCache::LIMIT), nullptr);
    Value cls(S8("Other"));
    EXPECT_FALSE(cache.insert_constructor_meta(cls.get(), 0, refused.get()));
    EXPECT_FALSE(cache.insert_property_meta(kinds.get(), refused.get()));
    EXPECT_EQ(cache.size(), MetaCache::LIMIT);
}
