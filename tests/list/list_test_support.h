#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "CoreTestSupport.h"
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
