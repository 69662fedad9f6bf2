#pragma once

#include <climits>

// Scaling of 64-bit decimal mantissas, shared by the list encoding and the conversions;
// not part of the core's interface.

namespace karvo {

// 10^0 to 10^18: every power of ten a long long holds.
inline constexpr long long powersOfTen[19] = {
    1LL,
    10LL,
    100LL,
    1000LL,
    10000LL,
    100000LL,
    1000000LL,
    10000000LL,
    100000000LL,
    1000000000LL,
    10000000000LL,
    100000000000LL,
    1000000000000LL,
    10000000000000LL,
    100000000000000LL,
    1000000000000000LL,
    10000000000000000LL,
    100000000000000000LL,
    1000000000000000000LL,
};

// mantissa * 10^k into product; false when k is outside 0..18 or the product leaves 64 bits.
inline bool scaleByPowerOfTen(long long mantissa, long long k, long long& product) {
    if (k < 0 || k > 18) return false;
    return !__builtin_mul_overflow(mantissa, powersOfTen[k], &product);
}

// Moves a signed mantissa one unit away from zero; false when that would leave 64 bits.
inline bool awayFromZero(long long& mantissa, bool negative) {
    if (negative) {
        if (mantissa == LLONG_MIN) return false;
        --mantissa;
    } else {
        if (mantissa == LLONG_MAX) return false;
        ++mantissa;
    }
    return true;
}

} // namespace karvo
