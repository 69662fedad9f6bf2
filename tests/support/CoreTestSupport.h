#pragma once

// Helpers of the tests of the core's values and encodings: bytes written as hex text,
// the code and text of a thrown core error, exact-size copies for the sanitizer, the
// process-wide switches and the elements of a value.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CoreException.h"
#include "CoreObject.h"
#include "CoreOption.h"
#include "DateTimeRecord.h"
#include "Variable.h"

namespace coretest {

using Bytes = std::vector<uint8_t>;
using V = std::unique_ptr<karvo::Variable>;

// "03 04 7F" -> {0x03, 0x04, 0x7F}
inline Bytes hex(const char* text) {
    Bytes out;
    unsigned value = 0;
    int digits = 0;
    for (const char* p = text; *p != 0; ++p) {
        char c = *p;
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) continue;
        value = value * 16 + static_cast<unsigned>(d);
        if (++digits == 2) {
            out.push_back(static_cast<uint8_t>(value));
            value = 0;
            digits = 0;
        }
    }
    return out;
}

inline std::string show(const Bytes& b) {
    std::string out;
    char part[4];
    for (uint8_t x : b) {
        std::snprintf(part, sizeof part, "%02X ", x);
        out += part;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

// The code of the CoreException f throws, 0 when it throws none.
inline int errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const karvo::CoreException& e) {
        return e.code();
    }
    return 0;
}

inline std::wstring messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const karvo::CoreException& e) {
        return e.wwhat();
    }
    return L"";
}

// A copy of bytes on the heap of exactly their size, so the sanitizer sees any read past them.
struct Exact {
    explicit Exact(const Bytes& b) : size(b.size()), data(new uint8_t[b.size() != 0 ? b.size() : 1]) {
        for (size_t i = 0; i < b.size(); ++i) data[i] = b[i];
    }
    // The first n of the bytes.
    Exact(const Bytes& b, size_t n) : Exact(Bytes(b.begin(), b.begin() + static_cast<long>(n))) {}
    size_t size;
    std::unique_ptr<uint8_t[]> data;
};

// Restores the process-wide switches after a test changes them.
struct Options {
    Options(bool char16, bool borrow) {
        karvo::CoreOption::set_CHAR16_OUT(char16);
        karvo::CoreOption::set_BORROW_BUFFER_ELEMENTS(borrow);
    }
    ~Options() {
        karvo::CoreOption::set_CHAR16_OUT(false);
        karvo::CoreOption::set_BORROW_BUFFER_ELEMENTS(false);
    }
};

// The elements of a text, byte or digit value as wide characters of their values.
inline std::wstring wideOf(const karvo::Variable& v) {
    std::wstring out;
    if (v.value.pointer == nullptr) return out;
    switch (karvo::Variable::element_width(v.type)) {
    case 4: return std::wstring(v.as<wchar_t>(), v.size);
    case 2:
        for (size_t i = 0; i < v.size; ++i) out += static_cast<wchar_t>(v.as<char16_t>()[i]);
        return out;
    default:
        for (size_t i = 0; i < v.size; ++i) out += static_cast<wchar_t>(v.as<unsigned char>()[i]);
        return out;
    }
}

inline std::string bytesOf(const karvo::Variable& v) {
    return v.value.pointer != nullptr ? std::string(v.as<char>(), v.size) : std::string();
}

inline std::string recordText(const karvo::DateTimeRecord& r) {
    return std::to_string(r.year) + "-" + std::to_string(r.month) + "-" + std::to_string(r.day) + " " +
           std::to_string(r.hour) + ":" + std::to_string(r.minute) + ":" + std::to_string(r.second) + " +" +
           std::to_string(r.nanosecond) + "ns";
}

// Every field of a date and time record; a mismatch shows both records whole.
inline ::testing::AssertionResult sameRecord(const karvo::DateTimeRecord& got, const karvo::DateTimeRecord& want) {
    if (got.year == want.year && got.month == want.month && got.day == want.day && got.hour == want.hour &&
        got.minute == want.minute && got.second == want.second && got.nanosecond == want.nanosecond)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "record " << recordText(got) << ", expected " << recordText(want);
}

} // namespace coretest
