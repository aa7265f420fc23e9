// Unsigned 128-bit arithmetic for the exact float conversions of the
// formatter: the compiler's type where there is one, otherwise a pair of
// 64-bit halves with the same operators (slower, and used only on targets
// that have no native type).
#pragma once

#include <cstdint>
#include <type_traits>

#include "platform/KRCompiler.h"

namespace kr {

// Always compiled, so it can be checked against the native type.
class UInt128Pair {
public:
    constexpr UInt128Pair() = default;
    // Converts from any integer as the native type does: negative values
    // wrap modulo 2^128.
    template <class T, typename std::enable_if<std::is_integral<T>::value, int>::type = 0>
    constexpr UInt128Pair(T v) // NOLINT: implicit, like an integer
        : lo(static_cast<uint64_t>(v)), hi(std::is_signed<T>::value && v < T(0) ? ~0ull : 0) {}
    static constexpr UInt128Pair fromHalves(uint64_t high, uint64_t low) {
        UInt128Pair r;
        r.hi = high;
        r.lo = low;
        return r;
    }

    constexpr uint64_t high() const { return hi; }
    constexpr uint64_t low() const { return lo; }
    constexpr explicit operator uint64_t() const { return lo; }

    friend constexpr bool operator==(UInt128Pair a, UInt128Pair b) { return a.hi == b.hi && a.lo == b.lo; }
    friend constexpr bool operator!=(UInt128Pair a, UInt128Pair b) { return !(a == b); }
    friend constexpr bool operator<(UInt128Pair a, UInt128Pair b) { return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo; }
    friend constexpr bool operator>(UInt128Pair a, UInt128Pair b) { return b < a; }
    friend constexpr bool operator<=(UInt128Pair a, UInt128Pair b) { return !(b < a); }
    friend constexpr bool operator>=(UInt128Pair a, UInt128Pair b) { return !(a < b); }

    friend constexpr UInt128Pair operator~(UInt128Pair a) { return fromHalves(~a.hi, ~a.lo); }
    friend constexpr UInt128Pair operator&(UInt128Pair a, UInt128Pair b) { return fromHalves(a.hi & b.hi, a.lo & b.lo); }
    friend constexpr UInt128Pair operator|(UInt128Pair a, UInt128Pair b) { return fromHalves(a.hi | b.hi, a.lo | b.lo); }

    friend constexpr UInt128Pair operator+(UInt128Pair a, UInt128Pair b) {
        const uint64_t low = a.lo + b.lo;
        return fromHalves(a.hi + b.hi + (low < a.lo ? 1 : 0), low);
    }
    friend constexpr UInt128Pair operator-(UInt128Pair a, UInt128Pair b) {
        return fromHalves(a.hi - b.hi - (a.lo < b.lo ? 1 : 0), a.lo - b.lo);
    }
    friend constexpr UInt128Pair operator<<(UInt128Pair a, int n) {
        if (n <= 0) return a;
        if (n >= 128) return UInt128Pair();
        if (n >= 64) return fromHalves(a.lo << (n - 64), 0);
        return fromHalves((a.hi << n) | (a.lo >> (64 - n)), a.lo << n);
    }
    friend constexpr UInt128Pair operator>>(UInt128Pair a, int n) {
        if (n <= 0) return a;
        if (n >= 128) return UInt128Pair();
        if (n >= 64) return fromHalves(0, a.hi >> (n - 64));
        return fromHalves(a.hi >> n, (a.lo >> n) | (a.hi << (64 - n)));
    }
    // The low 128 bits of the product, as unsigned arithmetic wraps.
    friend constexpr UInt128Pair operator*(UInt128Pair a, UInt128Pair b) {
        UInt128Pair r = mul64(a.lo, b.lo);
        r.hi += a.hi * b.lo + a.lo * b.hi;
        return r;
    }
    friend constexpr UInt128Pair operator/(UInt128Pair a, UInt128Pair b) { return divide(a, b, nullptr); }
    friend constexpr UInt128Pair operator%(UInt128Pair a, UInt128Pair b) {
        UInt128Pair rest;
        divide(a, b, &rest);
        return rest;
    }

    constexpr UInt128Pair& operator*=(UInt128Pair b) { return *this = *this * b; }
    constexpr UInt128Pair& operator/=(UInt128Pair b) { return *this = *this / b; }
    constexpr UInt128Pair& operator+=(UInt128Pair b) { return *this = *this + b; }
    constexpr UInt128Pair& operator-=(UInt128Pair b) { return *this = *this - b; }
    constexpr UInt128Pair& operator++() { return *this = *this + UInt128Pair(1ull); }

private:
    static constexpr UInt128Pair mul64(uint64_t a, uint64_t b) {
        const uint64_t a0 = a & 0xffffffffull, a1 = a >> 32;
        const uint64_t b0 = b & 0xffffffffull, b1 = b >> 32;
        const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
        // Middle column: never overflows 64 bits (at most 3 * (2^32 - 1)).
        const uint64_t mid = (p00 >> 32) + (p01 & 0xffffffffull) + (p10 & 0xffffffffull);
        return fromHalves(p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (p00 & 0xffffffffull));
    }
    static constexpr int bitLength(UInt128Pair v) {
        int n = 0;
        uint64_t word = v.hi != 0 ? v.hi : v.lo;
        if (v.hi != 0) n = 64;
        while (word != 0) {
            ++n;
            word >>= 1;
        }
        return n;
    }
    // Division by zero gives zero here; the formatter never divides by zero.
    static constexpr UInt128Pair divide(UInt128Pair a, UInt128Pair b, UInt128Pair* rest) {
        if (b == UInt128Pair()) {
            if (rest != nullptr) *rest = UInt128Pair();
            return UInt128Pair();
        }
        if (a.hi == 0 && b.hi == 0) {
            if (rest != nullptr) *rest = UInt128Pair(a.lo % b.lo);
            return UInt128Pair(a.lo / b.lo);
        }
        if (a < b) {
            if (rest != nullptr) *rest = a;
            return UInt128Pair();
        }
        // Binary long division from the divisor's alignment under the dividend.
        const int shift = bitLength(a) - bitLength(b);
        UInt128Pair d = b << shift;
        UInt128Pair q;
        for (int i = 0; i <= shift; ++i) {
            q = q << 1;
            if (a >= d) {
                a = a - d;
                q.lo |= 1;
            }
            d = d >> 1;
        }
        if (rest != nullptr) *rest = a;
        return q;
    }

    uint64_t lo = 0;
    uint64_t hi = 0;
};

#if KR_HAVE_INT128
__extension__ typedef unsigned __int128 UInt128;
constexpr uint64_t high64(UInt128 v) { return static_cast<uint64_t>(v >> 64); }
#else
using UInt128 = UInt128Pair;
constexpr uint64_t high64(UInt128 v) { return v.high(); }
#endif

} // namespace kr
