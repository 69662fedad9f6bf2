#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "CoreTestSupport.h"
#include "CoreTypes.h"
#include "DBList.h"

namespace listtest {

using namespace coretest;

// What a writer leaves in a fresh buffer, up to the offset it reports.
inline Bytes written(const std::function<void(uint8_t*, int&)>& write, size_t capacity = 256) {
    Bytes buffer(capacity, 0xEE);
    int offset = 0;
    write(buffer.data(), offset);
    buffer.resize(static_cast<size_t>(offset));
    return buffer;
}

// Every type a list item can be asked for as.
inline constexpr karvo::MetaType allTypes[] = {
    karvo::MetaType_NONE,           karvo::MetaType_BOOL,            karvo::MetaType_BYTES,
    karvo::MetaType_INTEGER,        karvo::MetaType_DOUBLE,          karvo::MetaType_DECIMAL,
    karvo::MetaType_STRING,         karvo::MetaType_VORNLIST,        karvo::MetaType_VARIANT,
    karvo::MetaType_BOOL_NOTNULL,   karvo::MetaType_BYTES_NOTNULL,   karvo::MetaType_INTEGER_NOTNULL,
    karvo::MetaType_DOUBLE_NOTNULL, karvo::MetaType_DECIMAL_NOTNULL, karvo::MetaType_STRING_NOTNULL,
    karvo::MetaType_VORNLIST_NOTNULL, karvo::MetaType_VARIANT_NOTNULL, karvo::MetaType_TUPLE,
    karvo::MetaType_DATETIME,       karvo::MetaType_DATE,            karvo::MetaType_TIME,
};

// Cursor on the first item of bytes.
struct FirstItem {
    explicit FirstItem(const Bytes& b) : bytes(b), item(bytes.data.get(), bytes.size) {
        karvo::DBList::getListElement(&item);
    }
    Exact bytes;
    karvo::ListItem item;
    karvo::ListItem* operator->() { return &item; }
    karvo::ListItem* get() { return &item; }
};

} // namespace listtest
