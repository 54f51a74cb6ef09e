/*
** The report's fast conversions: a 32-bit integer as printf's %d, and a
** double that is a float of magnitude below 2^32 as printf's %f (six
** decimals, rounded to nearest, ties to even), in integer arithmetic and
** exactly.  Each writes at out and returns the end; putFixed declines any
** other value with null, and the caller has the runtime format it.
**
** Inline, so that a report line (output.h) formats its values where it
** copies its literal bytes, without a call per value.
*/
#ifndef QUORVEL_DECIMAL_H
#define QUORVEL_DECIMAL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "config.h"

namespace quorvel {
namespace decimal {

/* "00" to "99": two digits per division. */
inline constexpr char kDigitPairs[] =
    "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546474849"
    "5051525354555657585960616263646566676869707172737475767778798081828384858687888990919293949596979899";

QUORVEL_ALWAYS_INLINE void putPair(char* at, uint32_t pair) { memcpy(at, kDigitPairs + 2 * pair, 2); }

/* The digits of value, at most 10: the count by comparisons, which a
** branch predictor learns for values of one size, then two digits per
** division from the last. */
QUORVEL_ALWAYS_INLINE int digitCount(uint32_t value) {
    if (value < 10) return 1;
    if (value < 100) return 2;
    if (value < 1000) return 3;
    if (value < 10000) return 4;
    if (value < 100000) return 5;
    if (value < 1000000) return 6;
    if (value < 10000000) return 7;
    if (value < 100000000) return 8;
    return value < 1000000000 ? 9 : 10;
}

QUORVEL_ALWAYS_INLINE char* putDigits(char* out, uint32_t value) {
    char* end = out + digitCount(value);
    char* at = end;
    while (value >= 100) {
        at -= 2;
        putPair(at, value % 100);
        value /= 100;
    }
    if (value >= 10) putPair(at - 2, value);
    else at[-1] = static_cast<char>('0' + value);
    return end;
}

/* Exactly six digits, leading zeros kept. */
QUORVEL_ALWAYS_INLINE char* putSixDigits(char* out, uint32_t value) {
    uint32_t high = value / 10000, low = value % 10000;
    putPair(out, high);
    putPair(out + 2, low / 100);
    putPair(out + 4, low % 100);
    return out + 6;
}

inline constexpr uint32_t kMillion = 1000000;

QUORVEL_ALWAYS_INLINE char* intDecimal(char* out, int32_t value) {
    uint32_t magnitude = static_cast<uint32_t>(value);
    if (value < 0) {
        *out++ = '-';
        magnitude = 0u - magnitude;
    }
    return putDigits(out, magnitude);
}

/* round(fraction / 2^shift * 10^6), ties to even, for fraction < 2^24 and
** shift > 0: the product needs 44 bits, so from a shift of 45 on the
** result is below one half and rounds to 0. */
QUORVEL_ALWAYS_INLINE uint32_t roundedMillionths(uint32_t fraction, int shift) {
    if (shift >= 45) return 0;
    uint64_t scaled = static_cast<uint64_t>(fraction) * kMillion;
    uint64_t quotient = scaled >> shift;
    uint64_t remainder = scaled & ((uint64_t(1) << shift) - 1);
    uint64_t half = uint64_t(1) << (shift - 1);
    /* up or not by a selection: which it is depends on the value's last
    ** bits, which no branch predictor can foresee */
    quotient += (remainder > half) | ((remainder == half) & (quotient & 1));
    return static_cast<uint32_t>(quotient);
}

/* A float is M * 2^e with a 24-bit M; below 2^32 its whole part fits 32
** bits and, where e < 0, its fraction has at most 24 bits, so its decimal
** form rounded to six places comes out of integer arithmetic exactly.
** printf prints '-' whenever the sign bit is set, on zero too. */
QUORVEL_ALWAYS_INLINE char* fixedDecimal(char* out, double value) {
    if (!(value > -4294967296.0 && value < 4294967296.0)) return nullptr; /* NaN too */
    float narrow = static_cast<float>(value);
    if (static_cast<double>(narrow) != value) return nullptr;
    uint32_t bits;
    memcpy(&bits, &narrow, sizeof bits);
    *out = '-';
    out += bits >> 31;
    uint32_t biased = (bits >> 23) & 0xFF;
    uint32_t mantissa = bits & 0x7FFFFF;
    if (biased != 0) mantissa |= 0x800000;
    int exponent = biased != 0 ? static_cast<int>(biased) - 150 : -149;

    uint32_t whole;
    uint32_t millionths;
    if (exponent >= 0) {
        whole = mantissa << exponent;
        millionths = 0;
    } else {
        int shift = -exponent;
        whole = shift < 32 ? mantissa >> shift : 0;
        uint32_t fraction = shift < 32 ? mantissa & ((1u << shift) - 1) : mantissa;
        millionths = roundedMillionths(fraction, shift);
        /* A million, only below 2^23 where whole + 1 fits, is rare: a
        ** branch, which keeps the rounding off the path to where the next
        ** byte goes. */
        if (millionths == kMillion) {
            whole += 1;
            millionths = 0;
        }
    }
    out = putDigits(out, whole);
    *out++ = '.';
    return putSixDigits(out, millionths);
}

} // namespace decimal

/* At most 11 bytes. */
QUORVEL_ALWAYS_INLINE char* putInt(char* out, int32_t value) { return decimal::intDecimal(out, value); }
/* At most 18 bytes, or null. */
QUORVEL_ALWAYS_INLINE char* putFixed(char* out, double value) { return decimal::fixedDecimal(out, value); }
constexpr ptrdiff_t kIntRoom = 11;
constexpr ptrdiff_t kFixedRoom = 18;

} // namespace quorvel

#endif
