/*
 * Gives the message tests the coretest helpers and a raw-memory copy.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "CoreTestSupport.h"

namespace msgtest {

using namespace coretest;

inline Bytes range(const unsigned char* p, size_t n) { return Bytes(p, p + n); }

} // namespace msgtest
